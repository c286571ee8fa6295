/*
 * What a node's programs ask of their own node beside its files: the
 * address of an interface, the kernel's log, the node's own /tmp. Under a
 * node root the node's interconnect IP device "nt" is the node's loopback
 * address, its kernel log is the root's .simnode/klog and its /tmp is the
 * root's tmp/; elsewhere they are the real system's.
 */
#include "sysroot/sysroot.h"

#include <cerrno>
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

int sr_map_tmp_path(const char *path, char *buf, size_t len)
{
    const char *root = sr_root();
    bool tmp = strncmp(path, "/tmp/", 5) == 0;
    int n = root && tmp ? snprintf(buf, len, "%s%s", root, path) : snprintf(buf, len, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}
