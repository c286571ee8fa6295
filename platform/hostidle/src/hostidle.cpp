/*
 * Keeps one process-wide answer to whether polling is worthwhile. idle_cores() compares a coarse
 * monotonic clock with the time of the last refresh. The thread whose compare-exchange claims the
 * new time reads /proc/loadavg through read_runnable() and parse_loadavg(), then stores the
 * verdict of may_poll(). Threads that lose that race return the stored flag as it stands, so no
 * lock is needed.
 */
#include "hostidle/hostidle.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace hostidle
{

namespace
{

constexpr long long kRefreshNs = 10'000'000;

long long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

unsigned host_cores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1;
}

bool read_runnable(unsigned *runnable)
{
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[128];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return parse_loadavg(buf, runnable);
}

// The last answer and when it was taken; one thread refreshes it while the
// others go on with the one they see.
std::atomic<long long> checked_at{-kRefreshNs - 1};
std::atomic<bool> idle{true};

} // namespace

bool parse_loadavg(const char *text, unsigned *runnable)
{
    // "0.52 0.58 0.59 3/1234 5678": three averages, then runnable/total.
    const char *p = text;
    for (int field = 0; field < 3; field++) {
        char *end;
        strtod(p, &end);
        if (end == p || *end != ' ')
            return false;
        p = end + 1;
    }
    char *end;
    errno = 0;
    unsigned long r = strtoul(p, &end, 10);
    if (end == p || *end != '/' || errno || r > 0xffffffffUL)
        return false;
    *runnable = unsigned(r);
    return true;
}

bool idle_cores()
{
    long long now = now_ns();
    long long at = checked_at.load(std::memory_order_relaxed);
    // checked_at starts at -10000001, so even a clock reading of 0 gives a difference of 10000001
    // and the first call refreshes.
    if (now - at >= kRefreshNs &&
        checked_at.compare_exchange_strong(at, now, std::memory_order_relaxed)) {
        static const unsigned cores = host_cores();
        unsigned runnable;
        // The short circuit matters: runnable is set only when the read succeeds, and a failed
        // read stores true.
        idle.store(!read_runnable(&runnable) || may_poll(runnable, cores),
                   std::memory_order_relaxed);
    }
    return idle.load(std::memory_order_relaxed);
}

} // namespace hostidle
