/*
 * Host names: the node root's etc/hosts first (where the simulated machine
 * lists its "nid%05d" names), then the system's resolver. A simulated node's
 * names and addresses are the machine's alone: no resolver is asked for them.
 */
#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <strings.h>

namespace
{

/* "nid" and a number ("nid%05d" of any nid, sensible or not): a node of the simulated machine. */
bool is_node_name(const char *name)
{
    if (strncasecmp(name, "nid", 3) != 0)
        return false;
    const char *p = name + 3;
    if (*p == '-')
        p++;
    if (!*p)
        return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

/*
 * Walks the root's etc/hosts: line(address, names, arg) for each line with
 * an address, until it answers non-zero, which is then the answer. 0 when
 * no line answered or there is no file.
 */
template <typename Fn> int each_host_line(const char *root, Fn line)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/etc/hosts", root) >= (int)sizeof path)
        return 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char text[512];
    int rc = 0;
    while (!rc && fgets(text, sizeof text, f)) {
        if (char *hash = strchr(text, '#'))
            *hash = '\0';
        char *save = nullptr;
        char *a = strtok_r(text, " \t\r\n", &save);
        in_addr ia{};
        if (!a || inet_pton(AF_INET, a, &ia) != 1)
            continue;
        rc = line(ia, save);
    }
    fclose(f);
    return rc;
}

} // namespace

int sr_host_lookup(const char *name, struct in_addr *addr)
{
    const char *root = sr_root();
    if (root) {
        int found = each_host_line(root, [&](in_addr ia, char *save) {
            for (char *h; (h = strtok_r(nullptr, " \t\r\n", &save));) {
                if (strcasecmp(h, name) == 0) {
                    *addr = ia;
                    return 1;
                }
            }
            return 0;
        });
        if (found)
            return 0;
        if (is_node_name(name)) {
            errno = ENOENT;
            return -1;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
        return 0;
    }
    errno = ENOENT;
    return -1;
}

int sr_host_name(struct in_addr addr, char *name, size_t len)
{
    const char *root = sr_root();
    if (root) {
        /* The first name on the address's first line with one. */
        int rc = each_host_line(root, [&](in_addr ia, char *save) {
            if (ia.s_addr != addr.s_addr)
                return 0;
            char *h = strtok_r(nullptr, " \t\r\n", &save);
            if (!h)
                return 0;
            return snprintf(name, len, "%s", h) < (int)len ? 1 : -1;
        });
        if (rc > 0)
            return 0;
        if (rc < 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if ((ntohl(addr.s_addr) & 0xffff0000u) == (ntohl(sr_net_base().s_addr) & 0xffff0000u)) {
            errno = ENOENT;
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        if (snprintf(name, len, "%s", host) < (int)len)
            return 0;
        errno = ENAMETOOLONG;
        return -1;
    }
    errno = ENOENT;
    return -1;
}
