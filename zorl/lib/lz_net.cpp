/* The node's nid, host names and the sockets of the launch protocol. */
#include "lz.h"
#include "lz_priv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

// Finds the node's number in a proc file, forms host names from node numbers and opens the sockets
// of the launch protocol: a connected UDP socket, or a TCP listener from which
// lz_acceptControlConn takes one connection. The sockets are set non-blocking, as the deadlines of
// the framing code expect. Error texts and host names handed out here point into static buffers,
// so the next call that fills the same buffer overwrites them and the caller must not free them.
#define NID_FILE "/proc/halvern_vyx/nid"
#define NO_NID_FILE_NID 99998

// lz_getTcpInfo asks the kernel for 92 bytes, so a smaller record must stop the build.
static_assert(sizeof(struct tcp_info) >= 92, "the TCP information record holds 92 bytes");

namespace
{

char nidErr[512];
char tcpErr[512];
char udpErr[8192];
char host606[64];
char host607[64];

int setNonBlock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

} // namespace

const char *lz_readNid(int *nid)
{
    int fd = sr_open(NID_FILE, O_RDONLY);
    if (fd < 0) {
        // A node without the file is no error: the fixed number is used and null, meaning success,
        // is returned.
        if (errno == ENOENT) {
            *nid = NO_NID_FILE_NID;
            return nullptr;
        }
        snprintf(nidErr, sizeof nidErr, "Unable to open %s: %s", NID_FILE, strerror(errno));
        return nidErr;
    }
    char buf[65];
    ssize_t n;
    do {
        n = sr_read(fd, buf, 64);
    } while (n < 0 && errno == EINTR);
    // Closing may change errno, so the read's error is saved first.
    int err = errno;
    sr_close(fd);
    if (n < 0) {
        snprintf(nidErr, sizeof nidErr, "Unable to read %s: %s", NID_FILE, strerror(err));
        return nidErr;
    }
    if (n == 0) {
        snprintf(nidErr, sizeof nidErr, "Zero length read %s", NID_FILE);
        return nidErr;
    }
    buf[n] = '\0';
    // strtol sets errno only on failure, so an old value must be cleared. A text of -5 leaves it
    // 0, and the message then uses ERANGE.
    errno = 0;
    long v = strtol(buf, nullptr, 10);
    if (v < 0 || errno) {
        snprintf(nidErr, sizeof nidErr, "Strtol %s error: %s", NID_FILE,
                 strerror(errno ? errno : ERANGE));
        return nidErr;
    }
    *nid = static_cast<int>(v);
    return nullptr;
}

// Node 42 gives nid00042. The function for port 607 has a buffer of its own, so a name from each
// can be held at once.
void lz_hostPort606(char **host, int *port, int nid)
{
    snprintf(host606, sizeof host606, "nid%05d", nid);
    *host = host606;
    *port = 606;
}

void lz_hostPort607(char **host, int *port, int nid)
{
    snprintf(host607, sizeof host607, "nid%05d", nid);
    *host = host607;
    *port = 607;
}

int lz_openSocket(const char *host, int port, int myNid, int priv)
{
    LZ_DEBUG("lz_openSocket: host name %s, port %d, priv %d, myNid %d\n", host, port, priv, myNid);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (sr_host_lookup(host, &to.sin_addr) < 0) {
        LZ_DEBUG("lz_openSocket: gethostbyname %s failed, error %s\n", host, strerror(errno));
        return -1;
    }
    LZ_DEBUG("lz_openSocket: remote port %d, addr %s\n", port, inet_ntoa(to.sin_addr));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        LZ_DEBUG("lz_openSocket: socket failed, errno %s\n", strerror(errno));
        return -1;
    }
    if (priv) {
        struct sockaddr_in me;
        memset(&me, 0, sizeof me);
        me.sin_family = AF_INET;
        me.sin_addr = sr_node_addr();
        // bindresvport picks a free port in the reserved range below 1024, which normally needs
        // privilege.
        if (bindresvport(fd, &me) < 0) {
            LZ_DEBUG("lz_openSocket: bindresvport failed, errno %s\n", strerror(errno));
            close(fd);
            return -1;
        }
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, so plain read and write work and
    // datagrams from other senders are filtered out.
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        LZ_DEBUG("lz_openSocket: connect failed %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    if (setNonBlock(fd) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int lz_setup_listenPort(int *port, int nid)
{
    char host[64];
    snprintf(host, sizeof host, "nid%05d", nid);
    struct in_addr unused;
    // The lookup only proves that the node's name resolves; the bind below uses sr_node_addr
    // instead.
    if (sr_host_lookup(host, &unused) < 0) {
        LZ_DEBUG("lz_setup_listenPort: gethostbyname failure, errno %s\n", strerror(errno));
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        LZ_DEBUG("lz_setup_listenPort: socket failed, errno %s\n", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        LZ_DEBUG("lz_setup_listenPort: setsockopt SO_REUSEADDR, errno %s\n", strerror(errno));
    struct sockaddr_in me;
    memset(&me, 0, sizeof me);
    me.sin_family = AF_INET;
    me.sin_addr = sr_node_addr();
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) < 0) {
        LZ_DEBUG("lz_setup_listenPort: bind failed, errno %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    socklen_t len = sizeof me;
    // The bind left the port at 0, so the kernel chose one and getsockname fetches it. The port is
    // handed back in network byte order.
    if (setNonBlock(fd) < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) < 0) {
        LZ_DEBUG("lz_setup_listenPort: getsockname failed, errno %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    *port = me.sin_port;
    LZ_DEBUG("lz_setup_listenPort: listen fd %d, local port %d,\n", fd, ntohs(me.sin_port));
    if (listen(fd, 1) < 0) {
        LZ_DEBUG("lz_setup_listenPort: listen failed, errno %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int lz_acceptControlConn(int listenFd)
{
    struct pollfd p = {listenFd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 10000);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        LZ_DEBUG("lz_acceptControlConn: timed out waiting for a listen connection\n");
        return -1;
    }
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    int fd = accept(listenFd, reinterpret_cast<sockaddr *>(&from), &len);
    if (fd < 0) {
        LZ_DEBUG("lz_acceptControlConn: accept, errno %s\n", strerror(errno));
        return -1;
    }
    LZ_DEBUG("lz_acceptControlConn: accept %s, socket %d\n", inet_ntoa(from.sin_addr), fd);
    // One connection is all that is wanted, so the listener is closed here; on the failure returns
    // above it stays open for the caller.
    close(listenFd);
    // On Linux an accepted socket does not inherit non-blocking mode.
    setNonBlock(fd);
    return fd;
}

const char *lz_getTcpInfo(int fd, void *info)
{
    if (fd < 0) {
        snprintf(tcpErr, sizeof tcpErr, "Invalid socket fd %d", fd);
        return tcpErr;
    }
    socklen_t len = 92;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) < 0) {
        snprintf(tcpErr, sizeof tcpErr, "Socket %d getsockopt TCP_INFO failure: %s", fd,
                 strerror(errno));
        return tcpErr;
    }
    return nullptr;
}

// A result of 0 means unused only when err is null; with err set, the table could not be read or
// understood.
int lz_udpPortInUse(const char *path, const struct sockaddr_in *addr, const char **err)
{
    *err = nullptr;
    char mapped[4096];
    FILE *f = sr_map_path(path, mapped, sizeof mapped) == 0 ? fopen(mapped, "r") : nullptr;
    if (!f) {
        snprintf(udpErr, sizeof udpErr, "fopen of %s failed, errno %s", path, strerror(errno));
        *err = udpErr;
        return 0;
    }
    char line[8192];
    int inUse = 0;
    while (fgets(line, sizeof line, f)) {
        int slot;
        char hexAddr[65];
        unsigned port;
        char rest[8192];
        int items = sscanf(line, "%d: %64[0-9A-Fa-f]:%X, %s\n", &slot, hexAddr, &port, rest);
        // A heading line has no leading number and is skipped.
        if (items <= 0)
            continue;
        if (items < 3) {
            snprintf(udpErr, sizeof udpErr, "file %s sscanf line %.4000s only returned %d items",
                     path, line, items);
            *err = udpErr;
            break;
        }
        /* The table prints the address word as the kernel stores it, in network order. */
        unsigned long fileAddr = strtoul(hexAddr, nullptr, 16);
        if (fileAddr == addr->sin_addr.s_addr && port == ntohs(addr->sin_port)) {
            inUse = 1;
            break;
        }
    }
    fclose(f);
    return inUse;
}
