/*
 * zlrestart: started by the launch daemon in place of each PE of an
 * application being restarted from a checkpoint. The node's first PE joins
 * a TCP tree that mirrors the launch fan-out, passes a start barrier
 * through it and becomes cr_restart; cr_restart's hooks run zlrestart
 * again in helper mode to report the local result to a forked collector,
 * which gathers the tree's results, passes the launcher's answer down and
 * releases (or holds) the local restart.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <kanto/kanto.h>
#include <sysroot/sysroot.h>

#include "zorlutil.h"

#define RESTART_LOG "/tmp/zlrestart.log"
#define VYXAPI_FD_IDENTITY 100
#define LLI_REQUEST_FD 108
#define LLI_REPLY_FD 110
#define LLI_REQ_EXIT 2
#define LLI_REQ_REBIND 6
// The result the failure hook carries in its -R option. It travels up the tree unchanged, and
// being nonzero is what stops the restart.
#define RESTART_FAILED 2362
// Bounds the child array, the handshake's seen flags and the collector's poll slots. The handshake
// cuts its target count to this before it accepts anyone.
#define MAX_CHILDREN 32
#define CONNECT_PAUSE_MS 5000

namespace
{

// The process's one shared state. The forked collector inherits a copy, with the children's
// sockets, the log and the token. A hook is a newly executed zlrestart, so it starts from the
// defaults here and gets the port, result and token through its options.
struct Restart {
    FILE *log = nullptr;
    bool append = false;
    bool echo = false;
    bool helper = false;
    /* Opened without truncating: this process does not own the node's log (yet). */
    bool keepLog = false;
    const char *ctxDir = ".";
    int nchild = 0;
    int child[MAX_CHILDREN];
    // How many bytes of the kernel's log save_log adds to a kept log, set with -k. Zero or less
    // leaves that part out.
    int klogSize = 1024;
    uint64_t token = 0;
} rs;

void restart_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens the log at the first line written, so helper and keepLog must be settled before the first
// call. If the open fails the line is dropped, and the next call tries again.
void restart_log(const char *fmt, ...)
{
    if (!rs.log) {
        char path[512];
        int fd = sr_map_tmp_path(RESTART_LOG, path, sizeof path) < 0
                     ? -1
                     : open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        /*
         * The name is fixed and /tmp is everyone's: write only into a file of our own.
         * The collector and the helper write to it at once: every line goes at its end.
         */
        struct stat st;
        // The checks are made on the opened descriptor and not on the name, so they hold for the
        // very file that will be written. errno is set by hand because a successful fstat leaves
        // no reason for perror to print.
        if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
            close(fd);
            fd = -1;
            errno = EPERM;
        }
        bool fresh = !rs.helper && !rs.keepLog;
        // fdopen does not truncate, not even with "w+", so a fresh log has to be cut here. The
        // helper, the extra processes and a process that doesn't yet know its place skip this and
        // keep what is there.
        if (fd >= 0 && fresh && ftruncate(fd, 0) < 0) {
            close(fd);
            fd = -1;
        }
        rs.log = fd >= 0 ? fdopen(fd, fresh ? "w+" : "a+") : nullptr;
        if (!rs.log) {
            perror("zlrestart: fopen failed");
            if (fd >= 0)
                close(fd);
            return;
        }
        if (fresh)
            fputs("zlrestart: log started\n", rs.log);
    }
    if (rs.append) {
        fseek(rs.log, 0, SEEK_END);
        rs.append = false;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(rs.log, fmt, ap);
    va_end(ap);
    // Flushed after each line, so that text doesn't sit in the buffer at a fork, where both
    // processes would write it, or at an exec, where it would be lost.
    fflush(rs.log);
    if (rs.echo) {
        // The argument list has to be started again, because the first vfprintf has used it up.
        va_start(ap, fmt);
        vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
}

int inet_send(int fd, const void *buf, size_t n)
{
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return. Without it SIGPIPE would end
        // the process, and the collector could no longer tell the other nodes anything.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (w <= 0) {
            restart_log("inet_send: send error %d\n", errno);
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Reads exactly n bytes or fails. An end of file midway is a failure too, and the number in its
// log line is how many bytes were still missing: 4 if the peer closed before any part of an int
// arrived.
int inet_recv(int fd, void *buf, size_t n)
{
    char *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r < 0) {
            restart_log("inet_recv: recv error %d\n", errno);
            return -1;
        }
        if (r == 0) {
            restart_log("inet_recv: unexpected EOF %d\n", static_cast<int>(n));
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Integers cross the tree as four bytes in the sender's own order, so the nodes and the launcher
// must agree on byte order and int size.
int send_int(int fd, int v)
{
    return inet_send(fd, &v, sizeof v);
}
int recv_int(int fd, int *v)
{
    return inet_recv(fd, v, sizeof *v);
}

int inet_set_opts(int fd)
{
    int on = 1, size = 0x100000;
    // The exchange consists of single small values, each awaited by the other side, so TCP must
    // not hold them back to gather more. This option and the buffer sizes are only improvements:
    // their failure is logged and the socket is used all the same. The linger setting below is
    // required.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        restart_log("inet_set_opts: set setsockopt(TCP_NODELAY) failed %d\n", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
        restart_log("inet_set_opts: set setsockopt(SO_SNDBUF) failed%d\n", errno);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
        restart_log("inet_set_opts: set setsockopt(SO_RCVBUF) failed %d\n", errno);
    /* A close resets the connection: a peer never waits on a half-closed link. */
    struct linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) {
        restart_log("inet_set_opts: set setsockopt(SO_LINGER) failed %d\n", errno);
        return -1;
    }
    return 0;
}

int inet_create(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        restart_log("inet_create: error opening socket %d\n", errno);
    return fd;
}

/* A listening socket at addr (none: the "nt" device's address) and port (0: one the system picks,
 * written back). */
int inet_setup_listen_socket(const struct in_addr *addr, int *port, int backlog)
{
    int fd = inet_create();
    if (fd < 0) {
        restart_log("inet_setup_listen_socket: socket create failed\n");
        return -1;
    }
    // Set before listen, because on Linux accepted sockets take these options over from the
    // listening one. inet_accept sets none itself.
    if (inet_set_opts(fd) < 0) {
        restart_log("inet_setup_listen_socket: set sockopts failed\n");
        close(fd);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        restart_log("inet_listen_socket_setup: set setsockopt(SO_REUSEADDR) failed%d\n", errno);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(*port));
    if (addr) {
        sa.sin_addr = *addr;
    } else if (sr_if_addr("nt", &sa.sin_addr) < 0) {
        restart_log("inet_ipaddr_from_dev: ioctl SIOCGIFADDR call failed %d\n", errno);
        restart_log("WARNING: inet_listen_socket_setup using wildcard bind IP addr\n");
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        if (errno == EADDRINUSE || errno == EADDRNOTAVAIL)
            restart_log("inet_setup_listen_socket: bind failed port %d in use\n", *port);
        else
            restart_log("inet_setup_listen_socket: bind failed rc = %d %d listen_sock = %d\n", -1,
                        errno, fd);
        close(fd);
        return -1;
    }
    if (listen(fd, backlog) < 0) {
        restart_log("inet_setup_listen_socket: listen failed %d\n", errno);
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    // A caller that passes port 0 learns the chosen port here. The collector's helper socket
    // depends on it, since that number goes into the hooks' command lines.
    if (*port == 0 && getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)
        *port = ntohs(sa.sin_port);
    return fd;
}

/* Accepts one connection and reads the peer's first value; the peer's address in *from. */
int inet_accept(int lfd, int *value, struct in_addr *from)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    int fd;
    while ((fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&sa), &len, SOCK_CLOEXEC)) < 0 &&
           errno == EINTR) {
    }
    if (fd < 0) {
        restart_log("inet_accept: accept failed %d\n", errno);
        return -1;
    }
    if (recv_int(fd, value) < 0) {
        restart_log("inet_accept: inet_recv returned error\n");
        close(fd);
        return -1;
    }
    if (from)
        *from = sa.sin_addr;
    return fd;
}

/*
 * The pause before a refused connection is tried again. The test build takes
 * it from ZLRESTART_PAUSE_MS so that its trees need not wait out the pause.
 */
int connect_pause_ms(void)
{
#ifdef ZLRESTART_TEST_PAUSE
    const char *s = getenv("ZLRESTART_PAUSE_MS");
    char *end;
    long ms = s ? strtol(s, &end, 10) : -1;
    // Accepts a whole number from 0 to 5000 and nothing else. "200" gives 200, while "200ms", an
    // empty text or 6000 falls back to the full pause. end is looked at only when there was a text
    // to parse.
    if (s && end != s && !*end && ms >= 0 && ms <= CONNECT_PAUSE_MS)
        return static_cast<int>(ms);
#endif
    return CONNECT_PAUSE_MS;
}

/* Connects and sends the first bytes; a refused connection is tried again after pauseMs. */
int inet_connect(struct in_addr addr, int port, const void *first, size_t n, int pauseMs,
                 int retries)
{
    // Every attempt uses a new socket, as one whose connect has failed can't be relied on for
    // another. Only a refused connection is repeated; any other error ends the call. With retries
    // at 1 there are two attempts with one pause between them.
    for (int attempt = 0;; attempt++) {
        int fd = inet_create();
        if (fd < 0)
            return -1;
        if (inet_set_opts(fd) < 0) {
            close(fd);
            return -1;
        }
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        /* Leave from the node's own address: the parent knows its children by it. */
        sa.sin_addr = sr_node_addr();
        // The port in sa is still 0 here, so the system picks the local one. The same structure is
        // then filled again with the destination.
        if (sa.sin_addr.s_addr != htonl(INADDR_ANY) &&
            bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0)
            restart_log("inet_connect: bind to the node address failed %d\n", errno);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr = addr;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
            if (inet_send(fd, first, n) < 0) {
                restart_log("inet_connect: inet_send returned with -1\n");
                close(fd);
                return -1;
            }
            return fd;
        }
        // Kept aside because close may change errno, and the choice between a retry and giving up
        // depends on it.
        int e = errno;
        close(fd);
        if (e != ECONNREFUSED) {
            restart_log("inet_connect: connect returned with error = %d\n", e);
            return -1;
        }
        if (attempt >= retries) {
            restart_log("inet_connect: connect failed after %d attempts\n", retries + 1);
            return -1;
        }
        // Splits the pause into seconds and nanoseconds: 5000 gives 5 and 0, 200 gives 0 and
        // 200000000. nanosleep writes the time left back into ts, so a signal doesn't lengthen or
        // shorten the pause.
        struct timespec ts = {pauseMs / 1000, (pauseMs % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        }
    }
}

int read_own_nid(void)
{
    int fd = sr_open("/proc/halvern_vyx/nid", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte more than is read, for the terminator strtol needs. Text after the number, such as
    // the newline, is ignored; no digits or a negative number gives -1.
    char buf[65];
    ssize_t n = sr_read(fd, buf, 64);
    sr_close(fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    char *end;
    long nid = strtol(buf, &end, 10);
    return end == buf || nid < 0 ? -1 : static_cast<int>(nid);
}

// Setting the count to 0 makes a second call harmless. In the parent after the fork this closes
// just that process's copies, and the collector's stay open.
void close_children(void)
{
    for (int i = 0; i < rs.nchild; i++)
        if (rs.child[i] >= 0)
            close(rs.child[i]);
    rs.nchild = 0;
}

/*
 * Builds this node's part of the tree: its children connect first, then it
 * connects to its parent and the start barrier passes. The parent connection,
 * or -1.
 */
int handshake_targets_controller(int port, const struct placeHeader *h, const int32_t *tNid,
                                 const int32_t *tIp, struct in_addr parent, int parentPort)
{
    int nid = read_own_nid();
    if (nid < 0)
        return -1;
    int n = h->numTargets > MAX_CHILDREN ? MAX_CHILDREN : h->numTargets;
    restart_log("cr_inet: network nid %d has %d targets\n", nid, n);
    if (n > 0) {
        int lport = port;
        int lfd = inet_setup_listen_socket(nullptr, &lport, n);
        if (lfd < 0)
            return -1;
        bool seen[MAX_CHILDREN] = {};
        while (rs.nchild < n) {
            int childNid;
            struct in_addr from;
            int fd = inet_accept(lfd, &childNid, &from);
            if (fd < 0) {
                close(lfd);
                close_children();
                return -1;
            }
            /* Only the nodes this node launched are its children. */
            int ix = -1;
            // A peer must match in both nid and address at the same index, since tNid and tIp run
            // in parallel. An index already seen is passed over: with targets 11 and 12, a second
            // connection from 11 finds no match and is refused. rs.child is filled in order of
            // arrival, so its index is not the index in the placement file.
            for (int i = 0; i < n && ix < 0; i++)
                if (!seen[i] && tNid[i] == childNid && static_cast<uint32_t>(tIp[i]) == from.s_addr)
                    ix = i;
            if (ix < 0) {
                restart_log("cr_inet: refused peer %s nid %d\n", inet_ntoa(from), childNid);
                close(fd);
                continue;
            }
            seen[ix] = true;
            restart_log("cr_inet: target nid %d fd %d\n", childNid, fd);
            rs.child[rs.nchild++] = fd;
        }
        close(lfd);
    }
    int pfd = inet_connect(parent, parentPort, &nid, sizeof nid, connect_pause_ms(), 1);
    if (pfd < 0) {
        close_children();
        return -1;
    }
    restart_log("cr_inet: controller fd %d\n", pfd);
    restart_log("cr_inet: handshake with targets/controller\n");
    bool ok = true;
    // The barrier. A child sends its 0 only after its own children have sent theirs, so a 0 from
    // each child means the whole subtree is connected. One 0 then goes to the parent, and the
    // parent's 0 is passed down only after it has come, so no node goes on before the root has had
    // its answer.
    for (int i = 0; i < rs.nchild && ok; i++) {
        int v;
        ok = recv_int(rs.child[i], &v) == 0 && v == 0;
    }
    int answer = -1;
    if (ok) {
        restart_log("cr_inet: sending %d to controller fd %d\n", 0, pfd);
        int rc = send_int(pfd, 0);
        rc = rc < 0 ? rc : recv_int(pfd, &answer);
        restart_log("cr_inet: got %d from controller rc %d\n", answer, rc);
        ok = rc == 0 && answer == 0;
    }
    for (int i = 0; i < rs.nchild && ok; i++)
        ok = send_int(rs.child[i], 0) == 0;
    // A failed node simply closes its links. The parent's and the children's reads then fail in
    // turn, which carries the failure through the tree without a message of its own.
    if (!ok) {
        close(pfd);
        close_children();
        return -1;
    }
    return pfd;
}

/* One pipe-channel request to the node's shepherd, holding the channel's lock from request to
 * reply. */
int lli_request(int code)
{
    struct flock lk;
    memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // The processes of a node use one request pipe and one reply pipe. Without the lock two of
    // them could ask at once and each read the other's reply, or half of it. A signal only repeats
    // the wait.
    while (fcntl(LLI_REQUEST_FD, F_SETLKW, &lk) < 0)
        if (errno != EAGAIN && errno != EINTR)
            return -1;
    struct {
        int32_t code, pid;
        uint64_t len;
    } req = {code, getpid(), 0};
    struct {
        int32_t status, pad;
        uint64_t len;
    } rep = {3, 0, 0};
    int rc = -1;
    if (write(LLI_REQUEST_FD, &req, sizeof req) == static_cast<ssize_t>(sizeof req)) {
        size_t got = 0;
        while (got < sizeof rep) {
            ssize_t r = read(LLI_REPLY_FD, reinterpret_cast<char *>(&rep) + got, sizeof rep - got);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        // Success needs a complete reply with status 0. A short reply, a closed pipe and a nonzero
        // status all come out as -1.
        rc = got == sizeof rep && rep.status == 0 ? 0 : -1;
    }
    lk.l_type = F_UNLCK;
    fcntl(LLI_REQUEST_FD, F_SETLK, &lk);
    return rc;
}

/* Keeps a failed node's log beside its context file, with the end of the kernel's log. */
void save_log(int firstPeHere)
{
    char dst[1024];
    // With the directory /ctx and first PE 2 this is /ctx/zlrestart.log.2, so nodes that share the
    // directory don't write over each other's copies.
    snprintf(dst, sizeof dst, "%s/%s.%d", rs.ctxDir, "zlrestart.log", firstPeHere);
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        restart_log("cr_inet: creat failed with %d\n", errno);
        return;
    }
    fflush(rs.log);
    int in = rs.log ? dup(fileno(rs.log)) : -1;
    // The size is taken once, before copying. Lines added afterwards, among them the one below
    // that reports the copy, stay out of it. pread names its own position and so leaves the log's
    // file offset alone.
    off_t size = in >= 0 ? lseek(in, 0, SEEK_END) : 0;
    long copied = 0;
    char buf[8192];
    for (off_t at = 0; in >= 0 && at < size;) {
        ssize_t r = pread(in, buf, sizeof buf, at);
        if (r <= 0 || write(out, buf, static_cast<size_t>(r)) != r)
            break;
        at += r;
        copied += r;
    }
    if (in >= 0)
        close(in);
    restart_log("cr_inet: %ld of %ld bytes copied to %s\n", copied, static_cast<long>(size), dst);
    if (rs.klogSize > 0) {
        char *k = static_cast<char *>(malloc(static_cast<size_t>(rs.klogSize)));
        int n = k ? sr_klog_read_all(k, rs.klogSize) : -1;
        if (n > 0 && write(out, k, static_cast<size_t>(n)) != n)
            restart_log("cr_inet: kernel log write failed %d\n", errno);
        free(k);
    }
    close(out);
}

/* The forked collector: the local result and the children's, up to the parent, the answer down. */
[[noreturn]] void answer_restart(int helperListen, int parent, int firstPeHere)
{
    struct pollfd fds[1 + MAX_CHILDREN];
    int n = 0;
    // Slot 0 belongs to the local helper and slot i + 1 to child i. Slot 0 begins as the listening
    // socket and becomes the helper's connection once its token has been accepted.
    fds[n++] = {helperListen, POLLIN, 0};
    for (int i = 0; i < rs.nchild; i++)
        fds[n++] = {rs.child[i], POLLIN, 0};
    bool got[1 + MAX_CHILDREN] = {};
    int helperFd = -1;
    int aggregate = 0, pending = n;
    bool localFailed = false;
    restart_log("zlrestart: polling for %d restart results\n", n);
    // Ends at the first nonzero result, whoever it came from. If a child reports 2362 while the
    // local hook is still out, 2362 goes up at once. An aggregate of 0 therefore means that each
    // slot has delivered a 0.
    while (pending > 0 && aggregate == 0) {
        int rc = poll(fds, static_cast<nfds_t>(n), -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            aggregate = -errno;
            localFailed = true;
            break;
        }
        for (int i = 0; i < n && aggregate == 0; i++) {
            if (got[i] || !fds[i].revents)
                continue;
            if (i == 0 && helperFd < 0) {
                int fd = accept4(helperListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                /* Only the hook this restart started knows the token. */
                struct pollfd tp = {fd, POLLIN, 0};
                uint64_t token = 0;
                // The collector serves one connection at a time here, so the wait for the token is
                // limited to 10 seconds. A refused connection leaves slot 0 listening, and the
                // real hook can still come.
                if (poll(&tp, 1, 10000) <= 0 || inet_recv(fd, &token, sizeof token) < 0 ||
                    token != rs.token) {
                    restart_log(
                        "zlrestart: helper connection without the restart's token refused\n");
                    close(fd);
                    continue;
                }
                helperFd = fd;
                close(helperListen);
                // The result is not read here. The slot now polls the connection, and a later
                // round takes the result like a child's.
                fds[0].fd = fd;
                continue;
            }
            int v = 0;
            if (!(fds[i].revents & POLLIN)) {
                // A link that breaks counts as a failure of this node, even if it was a child's.
                // localFailed makes this node keep its log, where the broken link is recorded.
                v = -74;
                localFailed = true;
            } else if (recv_int(fds[i].fd, &v) < 0) {
                v = -101;
                localFailed = true;
            } else if (i == 0) {
                /* The helper wrote to the same log meanwhile: write after it, not over it. */
                rs.append = true;
                restart_log("zlrestart: local restart result %d\n", v);
                localFailed = localFailed || v != 0;
            } else {
                restart_log("zlrestart: remote restart result %d\n", v);
            }
            got[i] = true;
            // poll skips negative descriptors, so a finished slot can't wake the loop again. The
            // descriptor itself stays open, because the answer still has to go out on it.
            fds[i].fd = -1;
            pending--;
            aggregate = v;
        }
    }
    restart_log("zlrestart: aggregate restart result %d\n", aggregate);
    int answer = 0;
    // The aggregate goes up and the parent's answer comes back, and that answer decides here, not
    // the local result. A node whose own restart gave 0 still holds if another one failed. If the
    // parent is lost, the aggregate or -1 takes its place, so the children too are told to hold.
    if (send_int(parent, aggregate) < 0 || recv_int(parent, &answer) < 0) {
        /* Without the parent's word nothing says the tree succeeded. */
        answer = aggregate ? aggregate : -1;
        restart_log("zlrestart: restart xfer w/controller failed\n");
    }
    for (int i = 0; i < rs.nchild; i++)
        send_int(rs.child[i], answer);
    close_children();
    close(parent);
    if (answer != 0) {
        // The node with PE 0 keeps its log on any failure, since the whole tree's result passed
        // through it. Other nodes keep theirs only when the trouble was their own.
        if (localFailed || firstPeHere == 0)
            save_log(firstPeHere);
        // Staying alive keeps the hook's connection open without an acknowledgement. The hook goes
        // on waiting in recv_int, and the restarted processes are not released.
        for (;;)
            pause();
    }
    if (helperFd < 0) {
        restart_log("zlrestart: no restart fd to localhost!\n");
    } else {
        send_int(helperFd, 0);
        close(helperFd);
    }
    exit(0);
}

int helper_main(int port, int result)
{
    restart_log("zlrestart+: sending restart result %d\n", result);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // The token is the first thing sent, as answer_restart reads it before it accepts a result.
    // The result follows on the same connection.
    int fd = inet_connect(lo, port, &rs.token, sizeof rs.token, connect_pause_ms(), 1);
    int ack = -1;
    // The value of the acknowledgement isn't examined. The collector sends one only when the
    // tree's answer was 0, so its arrival is the signal to go on. A closed connection gives -1,
    // which cr_restart sees as a failed hook.
    int rc = fd >= 0 && send_int(fd, result) == 0 && recv_int(fd, &ack) == 0 ? 0 : -1;
    if (fd >= 0)
        close(fd);
    restart_log("zlrestart+: restart ack %d\n", rc);
    return rc;
}

// Gives -1 when there are no leading digits, the same value main uses for an option that was not
// given. Text after the number is ignored, so "12x" is 12.
int intArg(const char *s)
{
    char *end;
    long v = strtol(s, &end, 10);
    return end == s ? -1 : static_cast<int>(v);
}

} // namespace

int main(int argc, char **argv)
{
    const char *launcher = nullptr;
    int lport = -1, tport = -1, result = -1;
    long oldApid = -1;
    rs.echo = getenv("ZORLCPR_DEBUG") != nullptr;
    opterr = 1;
    int c;
    // The leading "+" stops at the first word that isn't an option, so cr_restart's own words stay
    // in place for the argument list built at the end.
    while ((c = getopt(argc, argv, "+I:P:p:R:a:g:u:k:t:")) != -1) {
        switch (c) {
        case 'I':
            launcher = optarg;
            break;
        case 'P':
            lport = intArg(optarg);
            break;
        case 'p':
            tport = intArg(optarg);
            break;
        case 'R':
            result = intArg(optarg);
            break;
        case 'a':
            oldApid = strtol(optarg, nullptr, 10);
            break;
        case 'g':
            // Takes effect while the options are still being read. The group has to come before
            // the user, because after seteuid to an ordinary user the right to change the group is
            // gone. The log is opened later, so its owner is compared with the user set here.
            if (setegid(static_cast<gid_t>(intArg(optarg))) < 0)
                perror("zlrestart: setegid");
            break;
        case 'u':
            if (seteuid(static_cast<uid_t>(intArg(optarg))) < 0)
                perror("zlrestart: seteuid");
            break;
        case 'k':
            rs.klogSize = intArg(optarg);
            break;
        case 't':
            rs.token = strtoull(optarg, nullptr, 16);
            break;
        default:
            /* An option of cr_restart's: it and its word are dropped. */
            if (optind < argc && argv[optind][0] != '-')
                optind++;
            break;
        }
    }
    int words = argc - optind;
    // The last word is the context directory, and any words before it are handed on to cr_restart.
    // Without words the directory is the current one.
    if (words > 0)
        rs.ctxDir = argv[argc - 1];

    // Helper mode needs both a port and a result. The hooks built below always give both: -R 0 for
    // success and -R 2362 for failure.
    if (tport >= 0 && result >= 0) {
        rs.helper = true;
        return helper_main(tport, result);
    }

    /*
     * Every PE of the node runs this, and the log is the node's one file: only
     * the node's first PE starts it afresh. Until this process knows which it
     * is, its first line waits, and a process that is not the first adds its
     * lines at the end without cutting what the first one wrote.
     */
    long apid = static_cast<long>(job_getapid(getpid()));
    auto started = [apid] {
        restart_log("zlrestart: apid %ld pid %d, path %s\n", apid, static_cast<int>(getpid()),
                    rs.ctxDir);
    };
    rs.keepLog = true;
    struct placeHeader h;
    int32_t *tNid = nullptr, *tIp = nullptr;
    if (zorl_get_placement_info(static_cast<uint64_t>(apid), &h, nullptr, &tNid, nullptr, nullptr,
                                &tIp, nullptr, nullptr, nullptr, nullptr) < 0) {
        started();
        fprintf(stderr, "zlrestart: zorl_get_placement_info failed\n");
        return 1;
    }
    int32_t ident[2];
    if (read(VYXAPI_FD_IDENTITY, ident, sizeof ident) != static_cast<ssize_t>(sizeof ident)) {
        started();
        fprintf(stderr, "zlrestart: read(VYXAPI_FD_IDENTITY) failed\n");
        free(tNid);
        free(tIp);
        return 1;
    }
    // This must come before started(), whose line opens the log. For the first PE keepLog becomes
    // false and the log is cut; for any other it stays true and the line is added at the end.
    rs.keepLog = ident[1] != h.firstPeHere;
    started();
    if (ident[1] != h.firstPeHere) {
        restart_log("zlrestart: extra process %d exiting\n", static_cast<int>(getpid()));
        // The shepherd is told that this process leaves on purpose. The outcome is not looked at,
        // because the process ends with 0 either way.
        lli_request(LLI_REQ_EXIT);
        free(tNid);
        free(tIp);
        return 0;
    }
    cpu_set_t all;
    // A mask with every bit set allows all CPUs the system permits. The mask passes through fork
    // and exec, so it also applies to the collector and to cr_restart.
    memset(&all, 0xff, sizeof all);
    sched_setaffinity(0, sizeof all, &all);

    char *onFailure = nullptr, *onSuccess = nullptr;
    if (lport >= 0 && tport >= 0) {
        struct in_addr parent;
        int parentPort;
        parent.s_addr = h.controllerIp;
        // The node with PE 0 is the root of the tree, and its parent is the launcher, at the -I
        // address and the -P port. If -I is missing or unreadable, the placement file's address is
        // used. All other nodes go to their parent node at the tree's common port.
        if (h.firstPeHere == 0) {
            if (launcher && inet_aton(launcher, &parent) == 0)
                parent.s_addr = h.controllerIp;
            parentPort = lport;
        } else {
            parentPort = tport;
        }
        restart_log("zlrestart: controller nid %d addr %u:%s port %d\n", h.controllerNid,
                    parent.s_addr, inet_ntoa(parent), parentPort);
        int pfd = handshake_targets_controller(tport, &h, tNid, tIp, parent, parentPort);
        int helperPort = 0;
        struct in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback only, since the hooks run on this node, and with port 0 so that the system
        // picks a free one. The socket exists before the fork, so a hook can connect even before
        // the collector first polls.
        int hfd = pfd < 0 ? -1
                          : inet_setup_listen_socket(&lo, &helperPort,
                                                     h.numTargets > 0 ? h.numTargets : 1);
        if (pfd < 0 || hfd < 0) {
            restart_log("zlrestart: helper_init_network failed\n");
            return 1;
        }
        restart_log("zlrestart: using local port %d\n", helperPort);
        // Drawn before the fork, so that the collector and the hooks' command lines have the same
        // value. A short result stops the restart instead of going on with a token that is partly
        // zero.
        if (getrandom(&rs.token, sizeof rs.token, 0) != static_cast<ssize_t>(sizeof rs.token))
            return 1;
        fflush(rs.log);
        // The child becomes the collector, while the parent keeps the pid under which the PE was
        // started and later turns into cr_restart.
        pid_t pid = fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            if (lli_request(LLI_REQ_REBIND) < 0)
                restart_log("zlrestart: cpu rebind request failed\n");
            answer_restart(hfd, pfd, h.firstPeHere);
        }
        // These are the parent's copies. The collector still has its own, so the connections stay
        // up and are not reset by these closes.
        close(hfd);
        close(pfd);
        close_children();
        // The token is written as 16 hex digits, and -t reads it back in base 16. With port 40001
        // the failure hook reads: /usr/sbin/zlrestart -p 40001 -R 2362 -t and the digits.
        if (asprintf(&onFailure, "/usr/sbin/zlrestart -p %d -R %d -t %016llx", helperPort,
                     RESTART_FAILED, (unsigned long long)rs.token) < 0 ||
            asprintf(&onSuccess, "/usr/sbin/zlrestart -p %d -R %d -t %016llx", helperPort, 0,
                     (unsigned long long)rs.token) < 0) {
            fprintf(stderr, "zlrestart: asprintf failed\n");
            return 1;
        }
        restart_log("zlrestart: on failure %s\n", onFailure);
        restart_log("zlrestart: on success %s\n", onSuccess);
    }
    free(tNid);
    free(tIp);

    char context[1024], relocate[128];
    if (snprintf(context, sizeof context, "%s/context.%d", rs.ctxDir, h.firstPeHere) >=
        static_cast<int>(sizeof context)) {
        fprintf(stderr, "zlrestart: snprintf failed\n");
        return 1;
    }
    restart_log("zlrestart: cr_restart file %s\n", context);
    if (oldApid >= 0) {
        // Maps the spool directory of the old application id to that of the present one: -a 100
        // under apid 21 gives /var/spool/zorl/100=/var/spool/zorl/21.
        if (snprintf(relocate, sizeof relocate, "/var/spool/zorl/%ld=/var/spool/zorl/%ld", oldApid,
                     apid) >= static_cast<int>(sizeof relocate)) {
            fprintf(stderr, "zlrestart: snprintf failed\n");
            return 1;
        }
        restart_log("zlrestart: cr_restart --relocate %s\n", relocate);
    }
    // Room for the words plus the program name, four hook entries, two for the relocation, the
    // context file and the closing null. calloc has already zeroed the array, so the null needs no
    // line of its own.
    char **av = static_cast<char **>(calloc(static_cast<size_t>(words) + 10, sizeof(char *)));
    if (!av)
        return 1;
    int k = 0;
    av[k++] = const_cast<char *>("cr_restart");
    // Stops before the last word: that is the context directory, and the full path of the context
    // file replaces it at the end of the list.
    for (int i = optind; i < argc - 1; i++)
        av[k++] = argv[i];
    if (onFailure) {
        av[k++] = const_cast<char *>("--run-on-failure");
        av[k++] = onFailure;
        av[k++] = const_cast<char *>("--run-on-success");
        av[k++] = onSuccess;
    }
    if (oldApid >= 0) {
        av[k++] = const_cast<char *>("--relocate");
        av[k++] = relocate;
    }
    av[k++] = context;
    if (rs.log)
        fflush(rs.log);
    // Returns only if it fails. On success the process keeps its pid and goes on as cr_restart,
    // which later runs one of the two hooks.
    execvp("cr_restart", av);
    perror("zlrestart: exec failed");
    return 1;
}
