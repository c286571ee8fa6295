/* The daemon's node facts, its two sockets on the daemon port, the intake of requests and the main
 * loop. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include <string>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

struct zlDaemon zd;

namespace
{

// Only sets a flag, which is all a handler may simply do here; waiting for the child is left to
// ordinary code.
void onChild(int)
{
    zd.reapNeeded = 1;
}
// An empty handler instead of SIG_IGN: the signal still interrupts poll() and so wakes the main
// loop, while a write to a closed connection returns EPIPE and does not kill the daemon.
void onWake(int) {}
// The main loop tests running between iterations, so the iteration in progress is finished first.
void onStop(int)
{
    zd.running = 0;
}
// Ends the process when a guarded read, as in get_seginfo(), hangs past its alarm. _exit() is used
// because exit() would run stdio cleanup, which is not allowed in a signal handler.
void onAlarm(int)
{
    _exit(1);
}

// Leaves sa_flags at zero, so without SA_RESTART interrupted calls such as accept4() return EINTR
// and callers must expect it.
void install(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    int sigerr = sigaction(sig, &sa, nullptr);
    if (sigerr != 0)
        PANIC("assertion failed: %s\n", "sigerr == 0");
}

// Returns a static buffer that the next call overwrites, so use it at most once in a log statement
// and do not keep the pointer.
const char *dotted(const struct sockaddr_in *a)
{
    static char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
}

/* The daemon's sockets and the connections it accepts never reach an application. */
void setSocketFlags(int fd)
{
    // Linger switched off lets close() return at once while the kernel still sends what is queued.
    struct linger lg = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
        LOGERR(errno, "SO_LINGER\n");
    if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0)
        LOGERR(errno, "O_NONBLOCK\n");
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        LOGERR(errno, "FD_CLOEXEC\n");
}

// Descriptor 0 or below counts as no connection, so records that hold -1 are not polled.
bool isLinkRecord(const struct apInfo *ap)
{
    return ap->apid == 0 && ap->controlFd > 0;
}

/* The address the daemon binds: the wildcard address, or the node's own in the simulation. */
struct sockaddr_in bindAddr()
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = sr_node_addr();
    a.sin_port = htons(static_cast<uint16_t>(zd.port));
    return a;
}

// Returns a non-blocking, close-on-exec socket, or -1 after logging. The chain stops at the first
// option that fails and falls through to the close(), so no descriptor leaks.
int portSocket(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGERR(errno, "socket\n");
        return -1;
    }
    int on = 1;
    struct linger lg = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        LOGERR(errno, "SO_REUSEADDR\n");
    } else if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) {
        LOGERR(errno, "SO_LINGER\n");
    } else if (fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        LOGERR(errno, "O_NONBLOCK\n");
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// Tries bind() five times with two seconds between tries, about eight seconds in all, which gives
// an exiting instance time to let go of the port. On failure tcpFd may stay open; openZorlPort()
// closes it.
bool openTcp()
{
    zd.tcpFd = portSocket(SOCK_STREAM);
    if (zd.tcpFd < 0)
        return false;
    struct sockaddr_in a = bindAddr();
    for (int retry = 0;; retry++) {
        if (bind(zd.tcpFd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0)
            break;
        LOGERR(errno, "TCP bind socket %d retry %d\n", zd.tcpFd, retry);
        if (retry + 1 >= 5) {
            LOG("Max TCP bind retry %d\n", retry + 1);
            return false;
        }
        sleep(2);
    }
    // The kernel cuts this backlog down to its own configured maximum.
    if (listen(zd.tcpFd, 2147483647) < 0) {
        LOGERR(errno, "listen\n");
        return false;
    }
    return true;
}

// Looks the port up in /proc/net/udp before binding. On Linux, two UDP sockets that both set
// SO_REUSEADDR can bind the same port, so a successful bind() alone would not reveal another
// instance. A lookup that fails is retried just like a port in use.
bool openUdp()
{
    struct sockaddr_in a = bindAddr();
    const char *err = nullptr;
    bool clean = false;
    int retry;
    for (retry = 0; retry < 5; retry++) {
        if (retry)
            sleep(2);
        int inUse = lz_udpPortInUse("/proc/net/udp", &a, &err);
        if (inUse)
            LOG("Zlinit UDP port %d is already in use, retry %d\n", zd.port, retry);
        else if (err)
            LOG("Unable to determine if zlinit UDP port %d is already in use: %s, retry %d\n",
                zd.port, err, retry);
        else {
            clean = true;
            break;
        }
    }
    if (!clean) {
        if (err)
            LOG("Unable to determine if zlinit port %d is already in use: %s, maximum retry %d\n",
                zd.port, err, retry);
        else
            LOG("Zlinit UDP port %d is already in use, max retry %d\n", zd.port, retry);
        return false;
    }
    zd.udpFd = portSocket(SOCK_DGRAM);
    if (zd.udpFd < 0)
        return false;
    if (bind(zd.udpFd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) < 0) {
        LOGERR(errno, "bind\n");
        return false;
    }
    return true;
}

// Frees the record, so the caller must not touch ap afterwards. The shared UDP socket is left
// open, since closing it would cut off requests from every other sender.
void dropLink(struct apInfo *ap)
{
    if (ap->controlFd > 0 && ap->controlFd != zd.udpFd)
        close(ap->controlFd);
    ap->controlFd = -1;
    unlinkApInfo(ap);
    freeApInfo(ap);
}

} // namespace

void zlDaemonDefaults(void)
{
    zd.pollMs = 10000;
    zd.alarmSecs = 20;
    zd.port = ZLINIT_PORT;
    zd.tcpFd = zd.udpFd = -1;
    zd.msgFd = -1;
    zd.daemonPid = getpid();
    zd.forkFn = fork;
    // A second call resets the settings but keeps the ring already allocated.
    if (!zd.exited) {
        zd.exitedSize = ZL_EXIT_RING;
        zd.exited = static_cast<uint64_t *>(calloc(zd.exitedSize, sizeof(uint64_t)));
        if (!zd.exited)
            PANIC("No memory\n");
    }
}

void installDaemonSignals(void)
{
    install(SIGCHLD, onChild);
    install(SIGHUP, onWake);
    install(SIGPIPE, onWake);
    install(SIGUSR1, onWake);
    install(SIGUSR2, onWake);
    install(SIGINT, onStop);
    install(SIGTERM, onStop);
    install(SIGQUIT, onStop);
    install(SIGALRM, onAlarm);
    install(SIGTTIN, SIG_IGN);
}

// Looks for "qvsim=" on the kernel command line and, if found, marks the machine as simulated and
// shortens the alarm from 20 to 10 seconds. An unreadable or empty command line leaves the
// defaults.
void checkQvsim(void)
{
    int fd = sr_open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return;
    char buf[4097];
    ssize_t n = sr_read(fd, buf, 4096);
    sr_close(fd);
    if (n <= 0)
        return;
    buf[n] = '\0';
    if (strstr(buf, "qvsim=")) {
        zd.pollMs = 10000;
        zd.alarmSecs = 10;
        zd.simMachine = 1;
    }
}

// Returns the number from the first line that starts with key, or -1 if the file, the line or the
// number is missing. With key "MemTotal", the line "MemTotal: 16384000 kB" gives 16384000. The
// match is by prefix, so a short key can hit an earlier, longer name.
long get_meminfo(const char *key)
{
    FILE *f = fopen(sysroot::path("/proc/meminfo").c_str(), "re");
    if (!f)
        return -1;
    char line[128];
    long v = -1;
    size_t klen = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, klen) != 0)
            continue;
        int n = sscanf(line, "%*s %ld", &v);
        if (n != 1) {
            fprintf(stderr, "get_meminfo: scanned %d of 1 items from \"%s\"\n", n, line);
            v = -1;
        }
        break;
    }
    fclose(f);
    return v;
}

// Counts the elements in a list of numbers and ranges, or returns -1 if a piece is malformed.
// "0-3,8" gives 4 for the range and 1 for the single number, so 5. Overlaps are not merged:
// "0-3,2" also gives 5.
int parse_cpuset_str(const char *text)
{
    std::string copy = text;
    int count = 0;
    size_t at = 0;
    auto number = [&](const std::string &piece, const char *trail) -> long {
        const char *p = piece.c_str();
        while (*p == ' ' || *p == '\t')
            p++;
        char *end = nullptr;
        // Requiring a leading digit turns away signs and empty pieces, which strtol() would
        // otherwise accept or read as 0.
        long v = (*p >= '0' && *p <= '9') ? strtol(p, &end, 0) : -1;
        if (v < 0 || (end && *end && *end != ' ' && *end != '\t' && *end != '\n')) {
            LOG("Invalid value %s within %s%s\n", piece.c_str(), text, trail);
            return -1;
        }
        return v;
    };
    // The test is <= so that the empty piece after a trailing comma, or an entirely empty text, is
    // still examined and rejected.
    while (at <= copy.size()) {
        size_t comma = copy.find(',', at);
        std::string piece =
            copy.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            if (number(piece, "") < 0)
                return -1;
            count += 1;
        } else {
            long a = number(piece.substr(0, dash), "");
            if (a < 0)
                return -1;
            long b = number(piece.substr(dash + 1), " ");
            if (b < 0)
                return -1;
            if (b < a) {
                LOG("Invalid value %s within %s \n", piece.c_str(), text);
                return -1;
            }
            count += static_cast<int>(b - a + 1);
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return count;
}

// Returns the file's first line as a strdup() copy that the caller owns, with its element count in
// count. On failure it returns null and count stays 0.
char *get_seginfo(const char *path, int *count)
{
    *count = 0;
    // Bounds the open and read: if they hang, SIGALRM ends the process. Each path out clears the
    // alarm, or it would fire later during normal work.
    alarm(zd.alarmSecs);
    int fd = sr_open(path, O_RDONLY);
    if (fd < 0) {
        alarm(0);
        LOGERR(errno, "Open of file %s failed\n", path);
        return nullptr;
    }
    char buf[129];
    ssize_t n = sr_read(fd, buf, 128);
    // Kept now because the close and alarm calls that follow may change errno before it is logged.
    int err = errno;
    sr_close(fd);
    alarm(0);
    if (n <= 0) {
        LOGERR(n < 0 ? err : 0, "Read of %s failed\n", path);
        return nullptr;
    }
    buf[n] = '\0';
    if (buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    int c = parse_cpuset_str(buf);
    DEBUG(DBG_GENERAL, "Element count %d from file %s, value %s\n", c, path, buf);
    if (c <= 0)
        return nullptr;
    *count = c;
    return strdup(buf);
}

// Fills the node's memory, NUMA and CPU facts in zd, returning -1 as soon as one cannot be read.
// numaCount is at least 1 after get_seginfo() succeeds, so the division below cannot be by zero.
int readNodeFacts(void)
{
    long kb = get_meminfo("MemTotal");
    if (kb <= 0) {
        fprintf(stderr, "%s Cannot read /proc/meminfo MemTotal\n", zlLog.progName);
        return -1;
    }
    zd.memTotalKb = kb;
    zd.memMiB = static_cast<int>(kb >> 10);
    zd.numaList = get_seginfo(ZL_CPUSET_DIR "/mems", &zd.numaCount);
    if (!zd.numaList) {
        fprintf(stderr, "%s Cannot read /dev/cpuset/mems\n", zlLog.progName);
        return -1;
    }
    zd.cpuList = get_seginfo(ZL_CPUSET_DIR "/cpus", &zd.cpuCount);
    if (!zd.cpuList) {
        fprintf(stderr, "%s Cannot read /dev/cpuset/cpus\n", zlLog.progName);
        return -1;
    }
    // Rounds up: 1000 MiB over 3 NUMA nodes gives (1000 + 2) / 3 = 334.
    zd.memPerNumaMiB = (zd.memMiB + zd.numaCount - 1) / zd.numaCount;
    struct stat st;
    // A per-node count file under node0 is taken as the sign that huge pages can be set for each
    // NUMA node.
    zd.hugeNuma =
        stat(sysroot::path("/sys/devices/system/node/node0/nr_hugepages").c_str(), &st) == 0;
    LOG("node has %d NUMA nodes: %s, %d cpus: %s, node memory %dmB, per NUMA node mem %dmB, huge "
        "NUMA capable? %s\n",
        zd.numaCount, zd.numaList, zd.cpuCount, zd.cpuList, zd.memMiB, zd.memPerNumaMiB,
        zd.hugeNuma ? "yes" : "no");
    return 0;
}

void closePorts(void)
{
    if (zd.tcpFd >= 0)
        close(zd.tcpFd);
    if (zd.udpFd >= 0)
        close(zd.udpFd);
    zd.tcpFd = zd.udpFd = -1;
}

// Opens both sockets or neither, and does nothing if both are open. The caller learns of a bind
// failure from the descriptors, which closePorts() sets back to -1.
void openZorlPort(void)
{
    if (zd.tcpFd >= 0 && zd.udpFd >= 0)
        return;
    int nid = -1;
    const char *err = lz_readNid(&nid);
    if (err)
        STOP("%s\n", err);
    zlLog.nid = nid;
    DEBUG(DBG_GENERAL, "node number is %d\n", nid);
    if (const char *env = getenv("ZORL_ZLINIT_PORT")) {
        char *end;
        errno = 0;
        long p = strtol(env, &end, 10);
        // The whole value must be a decimal number from 1 to 65535; "80x" or an empty value keeps
        // the default port.
        if (errno || end == env || *end || p < 1 || p > 65535) {
            LOG("ZORL_ZLINIT_PORT has a bad port number. Ignored.\n");
        } else {
            zd.port = static_cast<int>(p);
            zlLog.port = zd.port;
            DEBUG(DBG_GENERAL, "Changing listening port number to %d\n", zd.port);
        }
    }
    if (!openTcp() || !openUdp()) {
        closePorts();
        return;
    }
    struct sockaddr_in a = bindAddr();
    DEBUG(DBG_DETAIL, "Open addr %s port %d node %d physModule %d\n", dotted(&a), zd.port,
          zlLog.nid, 0);
    if (zlLog.nid < 0)
        PANIC("Node number is not set\n");
}

// Detaches the first record that holds fd, freeing it if it is a bare link; a record with an apid
// only loses its descriptor. It does not close fd, which is left to the caller. The loop must end
// here because ap may be gone.
void releaseMatchingLink(int fd)
{
    for (struct apInfo *ap = apList.first; ap; ap = ap->next)
        if (ap->controlFd == fd && fd >= 0) {
            ap->controlFd = -1;
            if (ap->apid == 0) {
                unlinkApInfo(ap);
                freeApInfo(ap);
            }
            return;
        }
}

/* Closes the current request's connection unless it is the UDP socket or already gone. */
static void closeMsgFd(void)
{
    if (zd.msgFd > 0 && zd.msgFd != zd.udpFd)
        close(zd.msgFd);
    zd.msgFd = -1;
}

// Accepts one connection and reads one request from it. If newMessage() takes the request, the
// connection stays open and only msgFd is cleared; otherwise a record that holds it is released
// and it is closed.
void checkZorlPort(void)
{
    struct sockaddr_in peer;
    int fd = -1;
    for (int tries = 0;; tries++) {
        socklen_t len = sizeof peer;
        memset(&peer, 0, sizeof peer);
        fd = accept4(zd.tcpFd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            DEBUG(DBG_PORTS, "checking zorlPortfd %d msgFd %d tries %d\n", zd.tcpFd, fd, tries);
            break;
        }
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && errno != EPROTO) {
            LOGERR(errno, "accept\n");
            return;
        }
        /* The connection announced may have gone: wait a little for another, then go back to the
         * loop. */
        if (tries >= 3)
            return;
        struct pollfd p = {zd.tcpFd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 && errno != EINTR)
            return;
    }
    // On Linux, binding a source port below 1024 normally takes privilege, so the port serves as
    // the sender's credential. It is tested before anything is read.
    if (ntohs(peer.sin_port) >= 1024) {
        LOG("Authentication failed for TCP connection from %s, port %d\n", dotted(&peer),
            ntohs(peer.sin_port));
        close(fd);
        return;
    }
    setSocketFlags(fd);
    zd.msgFd = fd;
    zd.msgPortAddr = peer;
    int status = 0;
    struct msgHdr *hdr = nullptr;
    struct sockaddr_in unused;
    char *payload = recvAttMsg(fd, &status, &hdr, &unused);
    free(hdr);
    if (payload) {
        if (newMessage(payload, status) >= 0) {
            zd.msgFd = -1;
            return;
        }
        releaseMatchingLink(fd);
    } else {
        const char *text = recvAttMsgErr("checkZorlPort", status, fd, "TCP", &peer, 0);
        if (text)
            replyMsgFatal(fd, text);
    }
    closeMsgFd();
}

// The sender is known only once the datagram has been read, so the port test follows the receive
// and has to free the payload itself. The socket is shared by all senders and stays open whatever
// the outcome.
void checkZorlPortUdp(void)
{
    DEBUG(DBG_PORTS, "checking zorlPortFdUdp %d\n", zd.udpFd);
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    int status = 0;
    struct msgHdr *hdr = nullptr;
    char *payload = recvAttMsg(zd.udpFd, &status, &hdr, &from);
    free(hdr);
    if (!payload) {
        recvAttMsgErr("checkZorlPortUdp", status, zd.udpFd, "UDP", &from, 0);
        return;
    }
    if (ntohs(from.sin_port) >= 1024) {
        LOG("Authentication failed for connection from %s, port %d\n", dotted(&from),
            ntohs(from.sin_port));
        free(payload);
        return;
    }
    zd.msgFd = zd.udpFd;
    zd.msgPortAddr = from;
    if (newMessage(payload, status) < 0) {
        releaseMatchingLink(zd.udpFd);
        DEBUG(DBG_GENERAL, "Message failure on zorlPortFdUdp %d\n", zd.udpFd);
    }
    zd.msgFd = -1;
}

// Reads the next request on an established link. On failure any reply goes out first, then the
// record lets go of the descriptor and the connection is closed; a record left with a closed
// number would be polled again and could match a later connection.
void checkZlrunPort(int fd)
{
    zd.msgFd = fd;
    socklen_t len = sizeof zd.msgPortAddr;
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&zd.msgPortAddr), &len) < 0) {
        // An error equal to the last one recorded is not logged again, and a success clears the
        // record.
        if (errno != zd.lastPeerErr)
            LOGERR(errno, "getpeername\n");
        zd.lastPeerErr = errno;
    } else {
        zd.lastPeerErr = 0;
    }
    DEBUG(DBG_PORTS, "checking zlrunPort msgFd %d, msgPortAddr %s\n", fd, dotted(&zd.msgPortAddr));
    int status = 0;
    struct msgHdr *hdr = nullptr;
    struct sockaddr_in unused;
    char *payload = recvAttMsg(fd, &status, &hdr, &unused);
    free(hdr);
    if (payload) {
        if (newMessage(payload, status) >= 0) {
            zd.msgFd = -1;
            return;
        }
    } else {
        const char *text = recvAttMsgErr("checkZlrunPort", status, fd, "TCP", &zd.msgPortAddr, 0);
        if (text)
            replyMsgFatal(fd, text);
    }
    releaseMatchingLink(fd);
    closeMsgFd();
}

// One pass: wait, serve requests, then clean up and answer shepherds. Slots 0 and 1 are the TCP
// and UDP sockets, slots 2 up to links are launcher links, and the rest are connect-backs. The
// closing steps run even after a timeout or an interrupted poll().
void mainLoopIteration(void)
{
    struct pollfd fds[ZL_POLL_SET];
    int n = 0;
    fds[n++] = {zd.tcpFd, POLLIN | POLLPRI, 0};
    fds[n++] = {zd.udpFd, POLLIN | POLLPRI, 0};
    for (struct apInfo *ap = apList.first; ap && n < ZL_POLL_SET; ap = ap->next)
        if (isLinkRecord(ap))
            fds[n++] = {ap->controlFd, POLLIN | POLLPRI, 0};
    int links = n;
    int timeout = zd.pollMs;
    // Receives the timeout by address, so pending connect-backs can change how long poll() waits.
    n = addConnectBackPolls(fds, n, ZL_POLL_SET, &timeout);
    int r = poll(fds, n, timeout);
    if (r < 0 && errno != EINTR)
        PANIC("poll() error %s\n", strerror(errno));
    if (r == 0)
        zd.errIterations = 0;
    if (r > 0) {
        bool errIteration = false;
        if (fds[0].revents & (POLLIN | POLLPRI | POLLHUP))
            checkZorlPort();
        if (fds[1].revents & (POLLIN | POLLPRI | POLLHUP))
            checkZorlPortUdp();
        for (int i = 2; i < links; i++) {
            short ev = fds[i].revents;
            if (!ev)
                continue;
            /* A request on an earlier link may have released this one. */
            struct apInfo *link = nullptr;
            // Searches the list again by descriptor instead of keeping pointers from before
            // poll(), because those records may have been freed.
            for (struct apInfo *ap = apList.first; ap; ap = ap->next)
                if (isLinkRecord(ap) && ap->controlFd == fds[i].fd)
                    link = ap;
            if (ev & (POLLERR | POLLNVAL)) {
                errIteration = true;
                // Counts successive passes with a bad link descriptor, so a descriptor that never
                // recovers cannot keep the loop spinning. A timeout or a pass without such an
                // error resets the count; an interrupted poll() leaves it alone.
                if (zd.errIterations > 100)
                    PANIC("POLLERR or POLLNVAL (0x%x) on fd %d\n", ev, fds[i].fd);
            }
            if (!link)
                continue;
            // Input is tested before hang-up, so a request sent just before the peer closed is
            // still read.
            if (ev & (POLLIN | POLLPRI))
                checkZlrunPort(fds[i].fd);
            else if (ev & (POLLERR | POLLHUP | POLLNVAL))
                dropLink(link);
        }
        zd.errIterations = errIteration ? zd.errIterations + 1 : 0;
        if (errIteration)
            DEBUG(DBG_GENERAL, "Poll error count is %d\n", zd.errIterations);
    }
    /* A connect-back's failure is the launcher's, not a fault of the daemon's descriptors. */
    if (r >= 0)
        checkConnectBacks(fds + links, n - links);
    cleanUpApps();
    for (int ix = nextShepReply(-1); ix >= 0; ix = nextShepReply(ix))
        shepReply(ix);
}
