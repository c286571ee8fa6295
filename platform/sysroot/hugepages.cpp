/*
 * The huge-page count files under a node root. The kernel answers a write of
 * a page count with what it could get: the file then reads the granted
 * count, which may be less than asked (memory is fragmented) or, on a node
 * where another application left pages behind, more. A node root's
 * ".simnode/hugepages" says how its kernel grants, one line per count file:
 *
 *   global max 10      (proc/sys/vm/nr_hugepages: at most 10 pages)
 *   node1 extra 2      (sys/devices/system/node/node1/nr_hugepages: 2 more than asked)
 *
 * A file without a line grants what is asked.
 */
#include "sysroot/sysroot.h"
#include "seam.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char kGlobalCount[] = "/proc/sys/vm/nr_hugepages";
const char kNodePrefix[] = "/sys/devices/system/node/node";
const char kNodeSuffix[] = "/nr_hugepages";

/* The policy name of the count file fd is open on ("global", "node<N>"), or false. */
bool count_file_name(int fd, char *name, size_t len)
{
    const char *root = sr_root();
    struct stat st;
    if (!root || fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        return false;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    size_t rl = strlen(root);
    while (rl > 1 && root[rl - 1] == '/')
        rl--;
    if (strncmp(target, root, rl) != 0)
        return false;
    const char *rel = target + rl;
    if (strcmp(rel, kGlobalCount) == 0) {
        snprintf(name, len, "global");
        return true;
    }
    size_t pn = sizeof kNodePrefix - 1, sn = sizeof kNodeSuffix - 1;
    size_t rn = strlen(rel);
    if (rn <= pn + sn || strncmp(rel, kNodePrefix, pn) != 0 ||
        strcmp(rel + rn - sn, kNodeSuffix) != 0)
        return false;
    size_t digits = rn - pn - sn;
    for (size_t i = 0; i < digits; i++)
        if (rel[pn + i] < '0' || rel[pn + i] > '9')
            return false;
    snprintf(name, len, "node%.*s", static_cast<int>(digits), rel + pn);
    return true;
}

/* The count the policy grants for one asked for. */
long granted(const char *name, long asked)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/.simnode/hugepages", sr_root());
    FILE *f = fopen(path, "re");
    if (!f)
        return asked;
    char line[128], who[32], rule[16];
    long n;
    long out = asked;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "%31s %15s %ld", who, rule, &n) == 3 && strcmp(who, name) == 0) {
            if (strcmp(rule, "max") == 0 && asked > n)
                out = n;
            else if (strcmp(rule, "extra") == 0)
                out = asked + n;
        }
    fclose(f);
    return out;
}

} // namespace

bool sr_hugepage_write(int fd, const void *buf, size_t count, ssize_t *result)
{
    char name[32];
    if (count == 0 || count > 64 || !count_file_name(fd, name, sizeof name))
        return false;
    char text[72];
    memcpy(text, buf, count);
    text[count] = '\0';
    char *end;
    errno = 0;
    long asked = strtol(text, &end, 0);
    if (errno || end == text || asked < 0) {
        errno = EINVAL;
        *result = -1;
        return true;
    }
    long got = granted(name, asked);
    if (got < 0)
        got = 0;
    char out[32];
    int len = snprintf(out, sizeof out, "%ld\n", got);
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (pwrite(fd, out, static_cast<size_t>(len), 0) != len || ftruncate(fd, len) < 0) {
        *result = -1;
        return true;
    }
    if (at >= 0)
        lseek(fd, at + static_cast<off_t>(count), SEEK_SET);
    *result = static_cast<ssize_t>(count);
    return true;
}
