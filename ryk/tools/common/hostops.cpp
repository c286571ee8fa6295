/*
 * Sends each host request either to the real system call or to files under the node root, asking
 * simulated() afresh on each call; become_daemon alone does not ask. open_syslog goes before
 * syslog_line: it keeps the ident and option in both modes, because on a simulated node
 * syslog_line builds the line itself from them.
 */
#include "hostops.h"

#include "sysroot/sysroot.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace hostops
{

namespace
{

std::string syslog_ident;
int syslog_option;

bool simulated()
{
    return sr_root() != nullptr;
}

} // namespace

int lock_memory()
{
    if (simulated())
        return 0;
    return mlockall(MCL_CURRENT | MCL_FUTURE);
}

int become_daemon()
{
    return daemon(0, 0);
}

// glibc's openlog keeps the pointer rather than a copy, so ident must stay valid for as long as
// lines are logged.
void open_syslog(const char *ident, int option, int facility)
{
    syslog_ident = ident;
    syslog_option = option;
    if (!simulated())
        openlog(ident, option, facility);
}

void syslog_line(int priority, const char *text)
{
    if (!simulated()) {
        // The fixed "%s" keeps percent signs in text from being read as conversions.
        syslog(priority, "%s", text);
        return;
    }
    std::string path = sysroot::path("/var/log/messages");
    std::error_code ec;
    // The error_code overload does not throw on a file system error; if the directory cannot be
    // made, fopen fails and the line is dropped.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (FILE *f = fopen(path.c_str(), "ae")) {
        if (syslog_option & LOG_PID)
            fprintf(f, "%s[%d]: %s\n", syslog_ident.c_str(), (int)getpid(), text);
        else
            fprintf(f, "%s: %s\n", syslog_ident.c_str(), text);
        fclose(f);
    }
}

int set_clock(const struct timeval &tv)
{
    if (!simulated()) {
        struct timezone tz {
        };
        return settimeofday(&tv, &tz);
    }
    std::string path = std::string(sr_root()) + "/.simnode/clock";
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return -1;
    // Microseconds are padded to six digits: 5 s and 42 us give 5.000042.
    fprintf(f, "%lld.%06ld\n", (long long)tv.tv_sec, (long)tv.tv_usec);
    // Buffered output may fail only when flushed, so the result of fclose decides.
    return fclose(f) == 0 ? 0 : -1;
}

} // namespace hostops
