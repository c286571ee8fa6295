/*
 * What a node's programs ask of their own node beside its files: its nid,
 * address and init, the address of an interface, the kernel's log. Under a
 * node root the machine launcher recorded the nid and init in the root, the
 * node's interconnect IP device "nt" is the node's loopback address and its
 * kernel log is the root's .simnode/klog; elsewhere they are the real
 * system's.
 */
#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

/* Reads the first line of a small file under the root; false when absent. */
bool read_root_file(const char *rel, char *buf, size_t len)
{
    const char *root = sr_root();
    if (!root)
        return false;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s%s", root, rel) >= (int)sizeof path)
        return false;
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    bool ok = fgets(buf, (int)len, f) != nullptr;
    fclose(f);
    return ok;
}

/* The recorded nid: 1 with *nid set, 0 when none is recorded, -1 when the record names no nid of
 * the machine (the text is left in buf). */
int recorded_nid(char *buf, size_t len, int *nid)
{
    if (!read_root_file(SR_NID_FILE, buf, len))
        return 0;
    buf[strcspn(buf, "\n")] = 0;
    char *end;
    errno = 0;
    long v = strtol(buf, &end, 10);
    if (end == buf || errno || v < 0 || v > SR_NID_MAX)
        return -1;
    *nid = (int)v;
    return 1;
}

} // namespace

int sr_node_nid(void)
{
    char buf[32];
    int nid;
    return recorded_nid(buf, sizeof buf, &nid) == 1 ? nid : -1;
}

struct in_addr sr_net_base(void)
{
    /* Two machines on one host each own a block: a fixed one would let the
     * second bind nothing and talk to the first. */
    in_addr base{};
    char buf[32];
    const char *net = getenv(SR_NET_ENV);
    if (net && *net && inet_pton(AF_INET, net, &base) == 1)
        return base;
    if (read_root_file(SR_NET_FILE, buf, sizeof buf)) {
        buf[strcspn(buf, " \t\r\n")] = '\0';
        if (inet_pton(AF_INET, buf, &base) == 1)
            return base;
    }
    inet_pton(AF_INET, SR_NET_DEFAULT, &base);
    return base;
}

struct in_addr sr_nid_addr(int nid)
{
    in_addr a{};
    /* Beyond the machine the address would be another node's, or none at all. */
    if (nid < 0 || nid > SR_NID_MAX)
        a.s_addr = htonl(INADDR_NONE);
    else
        a.s_addr = htonl(ntohl(sr_net_base().s_addr) + (unsigned)nid);
    return a;
}

struct in_addr sr_node_addr(void)
{
    char buf[32];
    int nid = -1;
    int got = recorded_nid(buf, sizeof buf, &nid);
    if (got == 1)
        return sr_nid_addr(nid);
    in_addr a{};
    if (got == 0) {
        a.s_addr = htonl(INADDR_ANY);
        return a;
    }
    static bool told;
    if (!told) {
        told = true;
        fprintf(stderr,
                "sysroot: %s%s records nid \"%s\", which is no nid of the machine (0 to %d): the "
                "node has no address\n",
                sr_root(), SR_NID_FILE, buf, SR_NID_MAX);
    }
    a.s_addr = htonl(INADDR_NONE);
    return a;
}

pid_t sr_init_pid(void)
{
    char buf[32];
    if (!read_root_file(SR_INIT_FILE, buf, sizeof buf))
        return 1;
    long v = strtol(buf, nullptr, 10);
    return v > 0 ? (pid_t)v : 1;
}

int sr_if_addr(const char *ifname, struct in_addr *addr)
{
    if (sr_root() && strcmp(ifname, "nt") == 0 && sr_node_nid() >= 0) {
        *addr = sr_node_addr();
        return 0;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int rc = ioctl(s, SIOCGIFADDR, &ifr);
    int e = errno;
    close(s);
    if (rc < 0) {
        errno = e;
        return -1;
    }
    *addr = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr;
    return 0;
}

int sr_klog_read_all(char *buf, int len)
{
    const char *root = sr_root();
    if (!root)
        return klogctl(3, buf, len); /* SYSLOG_ACTION_READ_ALL */
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/.simnode/klog", root);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    /* The newest len bytes, as the kernel's ring gives them. */
    off_t size = lseek(fd, 0, SEEK_END);
    off_t from = size > len ? size - len : 0;
    ssize_t n = size > 0 ? pread(fd, buf, static_cast<size_t>(size - from), from) : 0;
    close(fd);
    return static_cast<int>(n);
}
