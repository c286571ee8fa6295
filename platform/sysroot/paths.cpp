/*
 * Platform paths: the system's fixed /proc, /sys, /dev, /etc, /var,
 * /usr/sbin and /sbin paths under the node root, and the node's own /tmp.
 * With no root set every path is itself.
 */
#include "sysroot/sysroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char *const platform_prefixes[] = {"/proc", "/sys",      "/dev", "/etc",
                                         "/var",  "/usr/sbin", "/sbin"};

bool has_prefix(const char *path, const char *prefix)
{
    size_t n = strlen(prefix);
    return strncmp(path, prefix, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

bool is_platform_path(const char *path)
{
    /* The nodes share the host's network stack, each on its own address:
     * its sockets are the host's to list. */
    if (has_prefix(path, "/proc/net"))
        return false;
    for (const char *p : platform_prefixes)
        if (has_prefix(path, p))
            return true;
    return false;
}

/* Whether path, absolute, moves under a root. */
bool mapped(const char *path)
{
    return path[0] == '/' && is_platform_path(path);
}

int copy_path(char *buf, size_t len, const char *root, const char *path)
{
    int n = root ? snprintf(buf, len, "%s%s", root, path) : snprintf(buf, len, "%s", path);
    if (n < 0 || (size_t)n >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

} // namespace

const char *sr_root(void)
{
    const char *r = getenv(SR_ROOT_ENV);
    return (r && *r) ? r : nullptr;
}

int sr_map_path(const char *path, char *buf, size_t len)
{
    const char *root = sr_root();
    return copy_path(buf, len, root && mapped(path) ? root : nullptr, path);
}

int sr_map_tmp_path(const char *path, char *buf, size_t len)
{
    const char *root = sr_root();
    return copy_path(buf, len, root && strncmp(path, "/tmp/", 5) == 0 ? root : nullptr, path);
}

std::string sysroot::path(const std::string &p)
{
    const char *root = sr_root();
    if (root && mapped(p.c_str()))
        return root + p;
    return p;
}
