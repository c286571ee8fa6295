/*
 * tcplinkd: gives the kernel transport of the single-system image its TCP
 * connections. It listens on this node's map address for the other nodes'
 * links and hands each accepted socket to the kernel; a send daemon waits in
 * the kernel for commands to connect to a node, connects from a short-lived
 * child and hands the connected socket back. The node map is copied into the
 * kernel at start and again whenever the map file changes.
 */
#include "vdx/ssiproc.h"
#include "vdx/wmt.h"

#include <sysroot/sysroot.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr int MAX_LINKS = 2048;
constexpr int MAX_NODES = 1024;
constexpr int DEFAULT_SERVER_PORT = 853;
constexpr int DEFAULT_CLIENT_PORT = 854;
constexpr int RCV_STACK = 64 * 1024;

// These numbers travel through the status argument of RQ_SEND_IOCTL in both directions. The kernel
// gives LINK_CONNECT and LINK_EXIT as commands; the daemon reports LINK_READY or LINK_BAD, and a
// connect child reports LINK_CONNECTED or LINK_FAILED.
enum link_status {
    LINK_READY = 0,
    LINK_CONNECT = 1,
    LINK_EXIT = 2,
    LINK_CONNECTED = 3,
    LINK_BAD = 4,
    LINK_FAILED = 6,
};

// The slot of one node, indexed by node id. hostname is an owned strdup copy, and null there marks
// an id without a complete map line.
struct link_entry {
    int fd;
    char *hostname;
    sockaddr_in addr;
    int connected;
};

link_entry links[MAX_LINKS];
int nlinks;
int timeout_secs = 15;
/* Ports in network byte order, as they go into socket addresses. */
in_port_t server_port, client_port;
bool verbose, foreground, retry_bind;
int wait_secs;
int listen_fd = -1;
// This node's map address with the client port; main fills it before the fork, so the connect
// children inherit it.
sockaddr_in source_addr;
time_t map_mtime;
bool have_map_mtime;
volatile sig_atomic_t alarm_fired;

// The text goes to syslog through %s, so a percent sign in a host name or map field is not taken
// as a directive.
void emit(int level, const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
    if (!foreground)
        syslog(level, "%s", text);
}

/* Formats into a growing buffer; the finished text is printed as data. */
char *format(const char *who, const char *fmt, va_list ap)
{
    // The caller frees the result. A 300-character message does not fit 256 bytes, vsnprintf
    // returns 300, and the second pass succeeds with 301. Each pass needs its own va_copy because
    // vsnprintf uses up the list it is given.
    size_t size = 256;
    char *buf = (char *)malloc(size);
    if (!buf) {
        if (!foreground)
            syslog(LOG_ERR, "%s: buf malloc failed", who);
        exit(1);
    }
    for (;;) {
        va_list copy;
        va_copy(copy, ap);
        int n = vsnprintf(buf, size, fmt, copy);
        va_end(copy);
        if (n >= 0 && (size_t)n < size)
            return buf;
        size = n >= 0 ? (size_t)n + 1 : size * 2;
        char *bigger = (char *)realloc(buf, size);
        if (!bigger) {
            if (!foreground)
                syslog(LOG_ERR, "%s: buf realloc failed", who);
            exit(1);
        }
        buf = bigger;
    }
}

__attribute__((format(printf, 2, 3))) void log_msg(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *buf = format("log_msg", fmt, ap);
    va_end(ap);
    emit(level, buf);
    free(buf);
}

__attribute__((format(printf, 2, 3))) void log_perror(int level, const char *fmt, ...)
{
    int err = errno;
    va_list ap;
    va_start(ap, fmt);
    char *buf = format("log_perror", fmt, ap);
    va_end(ap);
    size_t len = strlen(buf);
    const char *text = strerror(err);
    char *full = (char *)realloc(buf, len + strlen(text) + 4);
    if (!full) {
        if (!foreground)
            syslog(LOG_ERR, "log_perror: buf realloc failed");
        exit(1);
    }
    snprintf(full + len, strlen(text) + 4, ": %s\n", text);
    emit(level, full);
    free(full);
}

#define trace(...)                                                                                 \
    do {                                                                                           \
        if (verbose)                                                                               \
            log_msg(LOG_INFO, __VA_ARGS__);                                                        \
    } while (0)

// Uses the errno value as exit status, and 1 when errno is 0, so that a failure is not reported as
// success.
[[noreturn]] void die_errno(const char *what)
{
    int err = errno;
    log_perror(LOG_ERR, "%s", what);
    exit(err ? err : 1);
}

void usage(const char *prog)
{
    fprintf(
        stderr,
        "usage: %s [-t timeout] [-w wait_secs] [-P server port] [-p client port] [-r] [-v] [-f]\n",
        prog);
}

/* A port from the services database, or the default. */
in_port_t service_port(const char *name, int fallback)
{
    servent *s = getservbyname(name, "tcp");
    if (!s)
        return htons((in_port_t)fallback);
    int port = ntohs((in_port_t)s->s_port);
    if (port > 1024) {
        log_msg(LOG_WARNING, "Invalid port number %d\n", port);
        exit(1);
    }
    return (in_port_t)s->s_port;
}

// On the first call the table is all zero and free gets null pointers. fd must be -1 afterwards,
// as 0 would name a real descriptor.
void clear_links()
{
    for (link_entry &l : links) {
        free(l.hostname);
        l = link_entry{};
        l.fd = -1;
    }
    nlinks = 0;
}

// Brings the kernel and links up to date with the map file. It does nothing while the file's
// modification time is unchanged, so it is cheap to call before each connect. If the file cannot
// be examined, the old table stays in use.
void read_map_file()
{
    char path[4096];
    struct stat st;
    if (sr_map_path("/etc/rmx/node-map", path, sizeof path) < 0 || stat(path, &st) < 0) {
        log_msg(LOG_ERR, "Cannot stat node-map file\n");
        return;
    }
    if (have_map_mtime && st.st_mtime == map_mtime)
        return;
    map_mtime = st.st_mtime;
    have_map_mtime = true;

    if (ssiproc_add_nodes() < 0)
        log_msg(LOG_ERR, "ssiproc_add_nodes FAILED\n");
    // ssiproc_add_nodes leaves the parsed map marked as not loaded, so this call reads the size
    // and node_map afresh; both can differ from the values before the copy.
    int n = ssiproc_get_max_nodes();
    if (n == 0) {
        log_msg(LOG_ERR, "read_map_file: Kernel map file corrupt - max_nodes not set\n");
        exit(1);
    }
    /* The whole table goes: a shorter map leaves no stale entry behind. */
    clear_links();
    nlinks = n < MAX_LINKS ? n : MAX_LINKS;
    trace("Adding new nodes...\n");
    for (int id = 0; id < nlinks; id++) {
        link_entry &l = links[id];
        // Ids without a full line keep the cleared slot; their null hostname makes in_node_map
        // skip them and get_connection report LINK_FAILED.
        if (!node_map[id].name || !node_map[id].tok)
            continue;
        l.hostname = strdup(node_map[id].name);
        if (!l.hostname) {
            log_perror(LOG_ERR, "read_map_file: malloc of hostname entry failed");
            exit(1);
        }
        if (inet_pton(AF_INET, node_map[id].tok, &l.addr.sin_addr) != 1)
            log_msg(LOG_ERR, "read_map_file: tok[%s] for nodeid[%d] not valid ip format\n",
                    node_map[id].tok, id);
        l.addr.sin_family = AF_INET;
        l.addr.sin_port = server_port;
        trace("read_map_file: nodeid[%d] name[%s] addr[%d]\n", id, l.hostname,
              (int)l.addr.sin_addr.s_addr);
    }
}

bool in_node_map(const sockaddr_in &peer)
{
    for (int id = 0; id < nlinks; id++)
        if (links[id].hostname && links[id].addr.sin_addr.s_addr == peer.sin_addr.s_addr)
            return true;
    return false;
}

/* A connected child's report carries its socket along with the call. */
int send_ioctl(int *status, int *node, int *fd)
{
    // status, node and fd go as addresses, so the kernel can write its next command over them. A
    // status other than LINK_CONNECTED passes -1, which sends the call without a descriptor.
    return wlxctl_passing(RQ_SEND_IOCTL, (uint64_t)(uintptr_t)status, (uint64_t)(uintptr_t)node,
                          (uint64_t)(uintptr_t)fd, *status == LINK_CONNECTED ? *fd : -1);
}

void on_alarm(int)
{
    alarm_fired = 1;
}

void set_link_options(int fd, const char *tos_msg)
{
    int tos = IPTOS_THROUGHPUT, one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
        log_perror(LOG_ERR, "%s", tos_msg);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0)
        log_perror(LOG_ERR, "setsockopt(TCP_NODELAY)");
}

/* In the connect child: one attempt, reported to the kernel. */
void get_connection(int node)
{
    // Starting from failure means that an empty id or a failed socket call still gives the kernel
    // an answer for this node.
    int status = LINK_FAILED, fd = -1;
    link_entry &l = links[node];
    if (l.hostname) {
        if (l.connected) {
            close(l.fd);
            l.fd = -1;
            l.connected = 0;
        }
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            log_msg(LOG_ERR, "could not get socket for node %d\n", node);
        } else {
            struct sigaction sa {
            };
            sa.sa_handler = on_alarm;
            sigaction(SIGALRM, &sa, nullptr); /* no SA_RESTART: the alarm ends connect */
            // Cleared before the alarm is set, so that a set flag after connect means this attempt
            // ran out of time.
            alarm_fired = 0;
            alarm((unsigned)timeout_secs);
            int one = 1;
            // Links to several nodes use the same source address and port, which bind would refuse
            // without this option.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // The accepting side drops a peer whose source port is not its client port, so the
            // port must be bound before connect.
            if (bind(fd, (sockaddr *)&source_addr, sizeof source_addr) < 0)
                log_perror(LOG_ERR, "Could not bind source address\n");
            trace("Connecting to port %d node %s\n", ntohs(server_port), l.hostname);
            if (connect(fd, (sockaddr *)&l.addr, sizeof l.addr) == 0) {
                alarm(0);
                set_link_options(fd, "IPTOS_THROUGHPUT failed");
                status = LINK_CONNECTED;
            } else if (errno == EISCONN) {
                alarm(0);
                status = LINK_CONNECTED;
            } else {
                int err = errno;
                // A refused or unreachable host is ordinary while a node is down, so those two
                // errors are logged only under -v.
                if (alarm_fired)
                    trace("Connection timeout for node %d\n", node);
                else if (verbose || (err != ECONNREFUSED && err != EHOSTUNREACH)) {
                    errno = err;
                    log_perror(LOG_INFO, "Connection failed for node %d host %s error (%d) ", node,
                               l.hostname, err);
                }
                close(fd);
                alarm(0);
                fd = -1;
            }
        }
    }
    if (status == LINK_CONNECTED)
        trace("connection started for node %d hostname %s addr %s\n", node, l.hostname,
              inet_ntoa(l.addr.sin_addr));
    int n = node;
    if (send_ioctl(&status, &n, &fd) < 0)
        log_perror(LOG_ERR, "thread wlxctl(RQ_SEND_IOCTL)");
}

int start_get_connection(int node)
{
    // With SIGCHLD ignored the system reaps finished children itself; the daemon does not wait for
    // them.
    signal(SIGCHLD, SIG_IGN);
    trace("start_get_connection: pid %d calling fork()\n", getpid());
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        trace("start_get_connection: child pid %d calling get_connection()\n", getpid());
        get_connection(node);
        trace("start_get_connection: child pid %d exiting\n", getpid());
        // _exit skips the exit handlers and stdio buffers inherited from the daemon.
        _exit(0);
    }
    return 0;
}

// Each round reports the outcome of the last command and waits in the kernel for the next. For
// example, LINK_CONNECT for node 5 forks a child, the daemon's next call reports LINK_READY for 5
// without waiting for it, and the child reports LINK_CONNECTED or LINK_FAILED for 5 separately.
[[noreturn]] void send_daemon()
{
    for (link_entry &l : links) {
        l.fd = -1;
        l.connected = 0;
    }
    /* Each report names the node of the command it answers. */
    int status = LINK_READY, node = 0;
    for (;;) {
        int fd = -1;
        int cmd = status;
        if (send_ioctl(&cmd, &node, &fd) < 0) {
            log_perror(LOG_ERR, "wlxctl(RQ_SEND_IOCTL)");
            exit(1);
        }
        if (cmd == LINK_EXIT)
            exit(0);
        // The range check keeps the child's links[node] within the table; other commands and ids
        // are answered with LINK_BAD.
        if (cmd == LINK_CONNECT && node >= 0 && node < MAX_LINKS) {
            // Read before the fork so that the child gets the current addresses.
            read_map_file();
            status = start_get_connection(node) == 0 ? LINK_READY : LINK_BAD;
        } else {
            status = LINK_BAD;
        }
    }
}

int do_rcv(void *)
{
    // This child is meant to stay inside the ioctl, so a return is logged as an error even when
    // the call succeeded.
    trace("do_rcv: receive thread pid: %d\n", getpid());
    if (wlxctl(RQ_RCV_IOCTL, 0, 0, 0) < 0)
        log_perror(LOG_ERR, "wlxct(RQ_RCV_IOCTL)");
    else
        log_msg(LOG_ERR, "do_rcv: receive thread done?!?\n");
    _exit(0);
}

/* Errors of accept that concern one connection or a passing shortage. */
bool accept_error_is_transient(int err)
{
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

[[noreturn]] void accept_loop()
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept(listen_fd, (sockaddr *)&peer, &len);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (accept_error_is_transient(err)) {
                log_perror(LOG_WARNING, "accept");
                // ECONNABORTED and EPROTO concern a single connection and are retried at once. The
                // rest may persist, EMFILE for example, and the pause keeps the loop from
                // spinning.
                if (err != ECONNABORTED && err != EPROTO)
                    sleep(1);
                continue;
            }
            log_perror(LOG_ERR, "accept");
            exit(err);
        }
        trace("main: server %d got connection from %s:%d on fd %d\n", getpid(),
              inet_ntoa(peer.sin_addr), ntohs(peer.sin_port), fd);
        // Matches the source port that get_connection binds on the other node, so all nodes must
        // agree on the client port.
        if (peer.sin_port != client_port) {
            log_msg(LOG_WARNING, "Illegal source port %d from host %s - connection ignored\n",
                    ntohs(peer.sin_port), inet_ntoa(peer.sin_addr));
            close(fd);
            continue;
        }
        if (!in_node_map(peer)) {
            log_msg(LOG_WARNING, "Host %s is not in the node map - connection ignored\n",
                    inet_ntoa(peer.sin_addr));
            close(fd);
            continue;
        }
        set_link_options(fd, "setsockopt(IPTOS_THROUGHPUT)");
        trace("main: pid %d passing fd %d to recv thread\n", getpid(), fd);
        // The descriptor goes both as a number and as the passed file. After success the kernel
        // takes the socket over by number, so it is closed here only on failure.
        if (wlxctl_passing(RQ_RCV_CONN_IOCTL, (uint64_t)fd, 0, 0, fd) < 0) {
            log_perror(LOG_ERR, "wlxctl(RQ_RCV_CONN_IOCTL)");
            close(fd);
        }
    }
}

int parse_port(const char *text)
{
    char *end;
    long v = strtol(text, &end, 10);
    // Empty text and trailing characters are refused as well: 85x stops at the x, so *end is not
    // zero. 0 and 1024 are accepted, and overflow gives an extreme long, which fails the range
    // check.
    if (*end || end == text || v < 0 || v > 1024) {
        fprintf(stderr, "Invalid port number %ld\n", v);
        exit(22);
    }
    return (int)v;
}

/* The parent under -w: the daemon's early death is the command's failure. */
[[noreturn]] void wait_for_daemon(pid_t child)
{
    // waitpid can give no exit status while SIGCHLD is ignored, a setting that may be inherited
    // from the caller.
    signal(SIGCHLD, SIG_DFL);
    for (int i = 0; i < wait_secs; i++) {
        sleep(1);
        int st;
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child) {
            // An exit with 22 is passed on as 22. An exit with 0 and a death by signal both give 0
            // here and leave as 10, because any end within the wait counts as failure.
            int code = WIFEXITED(st) ? WEXITSTATUS(st) : 0;
            log_msg(LOG_ERR, "child process exited prematurely with %d", code);
            exit(code ? code : 10);
        }
        if (r < 0) {
            int err = errno;
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
            errno = err;
            log_perror(LOG_ERR, "waitpid");
            exit(err);
        }
    }
    exit(0);
}

// Called after bind and listen, so their errors still reach the terminal and the command's exit
// status. Only the child returns from here.
void daemonize()
{
    pid_t pid = fork();
    if (pid < 0)
        die_errno("Fork failed.");
    if (pid > 0) {
        trace("main: parent %d - child is %d\n", getpid(), pid);
        if (wait_secs == 0)
            exit(0);
        trace("Waiting %d seconds for child", wait_secs);
        wait_for_daemon(pid);
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If 0, 1 or 2 was closed before, open may have returned one of them, and closing it would
        // undo the dup2.
        if (null > 2)
            close(null);
    }
    // setsid fails for a process group leader; the forked child is not one.
    if (setsid() < 0)
        die_errno("setsid failed");
    if (chdir("/") < 0)
        die_errno("chdir");
    umask(0);
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        fprintf(stderr, "You must be root to run this program.\n");
        return 1;
    }
    int server = -1, client = -1, c;
    opterr = 0;
    while ((c = getopt(argc, argv, "t:P:p:vfw:r")) != -1) {
        switch (c) {
        case 't':
            timeout_secs = atoi(optarg);
            break;
        case 'p':
            server = parse_port(optarg);
            break;
        case 'P':
            client = parse_port(optarg);
            break;
        case 'v':
            verbose = true;
            break;
        case 'f':
            foreground = true;
            break;
        case 'w':
            wait_secs = atoi(optarg);
            break;
        case 'r':
            retry_bind = true;
            break;
        default:
            fprintf(stderr, "Illegal argument %c\n", optopt);
            usage(argv[0]);
            return 22;
        }
    }
    if (foreground && wait_secs) {
        fprintf(stderr, "-f and -w options cannot be combined\n");
        return 22;
    }
    if (!foreground)
        openlog("tcplinkd", LOG_PID, LOG_DAEMON);
    server_port =
        server >= 0 ? htons((in_port_t)server) : service_port("ssiipcs", DEFAULT_SERVER_PORT);
    client_port =
        client >= 0 ? htons((in_port_t)client) : service_port("ssiipcc", DEFAULT_CLIENT_PORT);
    trace("main: pid %d\n", getpid());
    trace("Connection timeout set to: %d\n", timeout_secs);

    // read_map_file returns early when the map cannot be examined, so the table needs its -1
    // descriptors beforehand.
    clear_links();
    read_map_file();
    int me = ssiproc_get_my_nodeid();
    int count = ssiproc_get_max_nodes();
    // The node id is below count, and count is held to 1024 here, so links[me] stays within the
    // 2048 slots.
    if (count > MAX_NODES) {
        log_msg(LOG_ERR, "Found %d nodes, can only support %d\nTransport not started\n", count,
                MAX_NODES);
        return 22;
    }

    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0)
        die_errno("socket");
    int one = 1;
    if (setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        log_perror(LOG_ERR, "setsockopt(SO_REUSEADDR)");
    sockaddr_in self = links[me].addr;
    self.sin_family = AF_INET;
    self.sin_port = server_port;
    trace("Binding port %d to %s\n", ntohs(server_port), inet_ntoa(self.sin_addr));
    while (bind(listen_fd, (sockaddr *)&self, sizeof self) < 0) {
        // With -r an address still in use is tried again every 30 seconds without limit; other
        // errors end the program.
        if (errno == EADDRINUSE && retry_bind) {
            log_msg(LOG_WARNING, "tcplinkd: Address in use - cannot bind to socket - retrying\n");
            sleep(30);
            continue;
        }
        die_errno("bind");
    }
    source_addr = self;
    source_addr.sin_port = client_port;
    if (listen(listen_fd, 100) < 0)
        die_errno("listen");

    if (!foreground)
        daemonize();
    trace("main: main thread %d\n", getpid());
    trace("main: starting %d send daemons\n", 1);
    pid_t sd = fork();
    if (sd < 0)
        die_errno("fork");
    if (sd == 0) {
        // The send daemon does not accept links, and a copy left open would hold the port after
        // the main process ended.
        if (close(listen_fd) < 0)
            log_perror(LOG_ERR, "close");
        send_daemon();
    }
    trace("main: send daemon pid: %d\n", sd);

    signal(SIGCHLD, SIG_IGN);
    // clone is given the top of this block, stack + 65536, because the stack grows downwards;
    // without shared memory the child works on its own copy.
    char *stack = (char *)malloc(RCV_STACK);
    if (!stack)
        die_errno("clone");
    trace("main: parent %d: calling clone for recv thread\n", getpid());
    /* Shares the descriptor table, so the kernel can take accepted sockets
     * out of it by number, but not the memory. */
    if (clone(do_rcv, stack + RCV_STACK, CLONE_FILES | CLONE_FS | SIGCHLD, nullptr) < 0)
        die_errno("clone");
    // Connections arriving during the pause wait in the listen backlog until accept_loop starts.
    sleep(2);
    accept_loop();
}
