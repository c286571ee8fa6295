/*
 * System calls that act on the node rather than on the machine under it.
 * With no node root they are the system calls. Under one the node is a tree
 * of processes on a shared host: its clock is a file of the root that the
 * node host reads, its memory is the host's to page (locking it would pin
 * what every node shares), its syslog is the node's /var/log/messages, and
 * its root runs within the hard limits the host gave it.
 */
#include "sysroot/sysroot.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

std::string log_ident;
int log_option;

} // namespace

int sr_settimeofday(const struct timeval *tv)
{
    const char *root = sr_root();
    if (!root) {
        struct timezone tz {
        };
        return settimeofday(tv, &tz);
    }
    std::string path = std::string(root) + SR_CLOCK_FILE;
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return -1;
    fprintf(f, "%lld.%06ld\n", (long long)tv->tv_sec, (long)tv->tv_usec);
    return fclose(f) == 0 ? 0 : -1;
}

int sr_mlockall(int flags)
{
    if (sr_root())
        return 0;
    return mlockall(flags);
}

int sr_setrlimit(int resource, const struct rlimit *rl)
{
    auto res = static_cast<__rlimit_resource_t>(resource);
    if (setrlimit(res, rl) == 0)
        return 0;
    struct rlimit hard;
    if (errno != EPERM || !sr_root() || getrlimit(res, &hard) < 0)
        return -1;
    struct rlimit within = *rl;
    if (within.rlim_max > hard.rlim_max)
        within.rlim_max = hard.rlim_max;
    if (within.rlim_cur > within.rlim_max)
        within.rlim_cur = within.rlim_max;
    return setrlimit(res, &within);
}

void sr_openlog(const char *ident, int option, int facility)
{
    log_ident = ident ? ident : "";
    log_option = option;
    if (!sr_root())
        openlog(ident, option, facility);
}

void sr_syslog(int priority, const char *text)
{
    if (!sr_root()) {
        syslog(priority, "%s", text);
        return;
    }
    std::string path = sysroot::path("/var/log/messages");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (FILE *f = fopen(path.c_str(), "ae")) {
        if (log_option & LOG_PID)
            fprintf(f, "%s[%d]: %s\n", log_ident.c_str(), (int)getpid(), text);
        else
            fprintf(f, "%s: %s\n", log_ident.c_str(), text);
        fclose(f);
    }
}
