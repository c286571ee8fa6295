// The cost of a device call from a real process through the node host (an
// ioctl on the node host's test device, which goes through the caller's call
// area), beside a plain read() system call and a bare Unix-socket round trip
// of the same sizes measured in the same run, with one client and with eight
// client processes at once.
#include "machine.h"
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nhtest.h"

namespace
{

// Stays -1 until main has started the machine and opened the device. BM_SeamIoctl calls through
// this file; the children of BM_SeamIoctlProcesses open their own instead.
int device = -1; // /dev/nhtest through the seam

// The cost of one bare system call, which main divides the ioctl's rate into. /dev/zero neither
// ends nor blocks, so each iteration copies the same number of bytes, the size of the ioctl's
// argument.
void BM_PlainRead(benchmark::State &state)
{
    int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    char buf[sizeof(nhtest_sum)];
    for (auto _ : state)
        benchmark::DoNotOptimize(read(fd, buf, sizeof buf));
    close(fd);
    state.SetItemsProcessed(state.iterations());
}
// UseRealTime also puts "/real_time" at the end of the run's name, and main looks the rate up
// under that full name.
BENCHMARK(BM_PlainRead)->UseRealTime();

// A request out and a reply back over a Unix socket, answered by a thread.
void BM_UnixRoundTrip(benchmark::State &state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The echo thread serves until recv comes back short, which is how it learns of the shutdown
    // below. MSG_WAITALL is needed because a stream socket may hand over a message in pieces.
    std::thread echo([fd = sv[1]] {
        sr_request req;
        sr_reply rep{};
        while (recv(fd, &req, sizeof req, MSG_WAITALL) == (ssize_t)sizeof req)
            if (send(fd, &rep, sizeof rep, MSG_NOSIGNAL) != (ssize_t)sizeof rep)
                break;
    });
    sr_request req{};
    sr_reply rep;
    for (auto _ : state) {
        if (send(sv[0], &req, sizeof req, MSG_NOSIGNAL) != (ssize_t)sizeof req ||
            recv(sv[0], &rep, sizeof rep, MSG_WAITALL) != (ssize_t)sizeof rep) {
            state.SkipWithError("round trip");
            break;
        }
    }
    // The thread may be blocked in recv, so the shutdown has to come before the join, or the join
    // would wait forever. The descriptors are closed only after the join, when the thread can no
    // longer use them.
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    state.SetItemsProcessed(state.iterations());
}
// Wall time matters here: much of a round trip is spent waiting for the other thread, which this
// thread's CPU time would leave out.
BENCHMARK(BM_UnixRoundTrip)->UseRealTime();

void BM_SeamIoctl(benchmark::State &state)
{
    // The argument lies on the caller's stack. By the note main prints, one placed elsewhere costs
    // the host further system calls.
    nhtest_sum s{1, 2, 0};
    for (auto _ : state)
        if (sr_ioctl(device, NHTEST_SUM, &s) != 0) {
            state.SkipWithError("ioctl");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeamIoctl)->UseRealTime();

// state.range(0) processes, each with its own open file, calling at once. The
// clock runs from the moment every one of them is ready (file open, first
// call made) until the last has made its calls.
void BM_SeamIoctlProcesses(benchmark::State &state)
{
    const int procs = static_cast<int>(state.range(0)), calls = 5000;
    for (auto _ : state) {
        // Over ready, each child sends one byte once it is set up. Nothing is ever written to go:
        // its end of file is the start signal.
        int ready[2], go[2];
        if (pipe2(ready, O_CLOEXEC) < 0 || pipe2(go, O_CLOEXEC) < 0) {
            state.SkipWithError("pipe");
            break;
        }
        std::vector<pid_t> kids;
        for (int p = 0; p < procs; p++) {
            pid_t child = fork();
            if (child == 0) {
                close(ready[0]);
                // A child that kept its copy of the write end would hold the pipe open and never
                // see the end of file it waits for.
                close(go[1]);
                int fd = sr_open("/dev/nhtest", O_RDWR);
                nhtest_sum s{1, 2, 0};
                // The first call is made before reporting, so whatever it costs to set up stays
                // off the clock. An 'x' tells the parent that the open or the call failed.
                char c = fd >= 0 && sr_ioctl(fd, NHTEST_SUM, &s) == 0 ? 'r' : 'x';
                // The read returns 0 only when the last write end of go is closed, which releases
                // all waiting children together. Leaving by _exit keeps a child from running the
                // parent's exit handlers or flushing its copied stdio buffers.
                if (write(ready[1], &c, 1) != 1 || c != 'r' || read(go[0], &c, 1) != 0)
                    _exit(1);
                for (int i = 0; i < calls; i++)
                    if (sr_ioctl(fd, NHTEST_SUM, &s) != 0)
                        _exit(1);
                _exit(0);
            }
            kids.push_back(child);
        }
        close(ready[1]);
        close(go[0]);
        bool ok = true;
        // Stops at the first bad report, but the code below still closes go and waits for the
        // children, so a failed round leaves none of them blocked.
        for (int p = 0; p < procs && ok; p++) {
            char c = 0;
            ok = read(ready[0], &c, 1) == 1 && c == 'r';
        }
        // Read before the close, since a child may start calling before close returns.
        auto t0 = std::chrono::steady_clock::now();
        close(go[1]); // every child reads the end: go
        for (pid_t child : kids) {
            int st = 0;
            // ok stands last so that waitpid runs even after a failure; put first, it would
            // short-circuit and leave children unreaped.
            ok = waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0 && ok;
        }
        auto t1 = std::chrono::steady_clock::now();
        close(ready[0]);
        if (!ok) {
            state.SkipWithError("a client failed");
            break;
        }
        // Only this span counts as the iteration's time, which keeps the forks and opens out of
        // the rate.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // The rate is that of all processes together: 3 iterations of 8 processes make 3 * 8 * 5000 =
    // 120000 calls.
    state.SetItemsProcessed(state.iterations() * procs * calls);
}
// The argument, the fixed iteration count and the manual clock all become part of the run's name.
// Changing any of them means changing the names main looks up.
BENCHMARK(BM_SeamIoctlProcesses)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3);

// Keeps each run's rate (items per second) for the ratios.
class RateReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> rate;
    // The console output is left to the base class. A run without the counter, which
    // SetItemsProcessed supplies, gets no entry.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                rate[r.benchmark_name()] = it->second.value;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "/tmp/seambenchXXXXXX";
    std::string dir = mkdtemp(tmpl);
    sim::MachineConfig cfg;
    cfg.dir = dir;
    cfg.nids = {0};
    cfg.host = NHTEST_HOST;
    cfg.host_args = {"nhtest"};
    int status = 0;
    {
        // The inner scope ends the machine's life before its directory is removed.
        sim::Machine machine(cfg);
        if (!machine.start()) {
            fprintf(stderr, "seam_call_bench: %s\n", machine.error().c_str());
            status = 1;
        } else {
            // Set before the first sr_open, and inherited by the children that the process
            // benchmark forks.
            setenv(SR_ROOT_ENV, machine.root(0).c_str(), 1);
            device = sr_open("/dev/nhtest", O_RDWR);
            if (device < 0) {
                perror("seam_call_bench: /dev/nhtest");
                status = 1;
            } else {
                RateReporter rep;
                benchmark::RunSpecifiedBenchmarks(&rep);
                // A run that was filtered out or failed reads as 0. The tests for > 0 below then
                // skip its summary and keep the divisions from having a zero divisor.
                auto r = [&rep](const char *name) {
                    auto it = rep.rate.find(name);
                    return it == rep.rate.end() ? 0.0 : it->second;
                };
                double plain = r("BM_PlainRead/real_time"),
                       unix_rt = r("BM_UnixRoundTrip/real_time"), one = r("BM_SeamIoctl/real_time");
                double p1 = r("BM_SeamIoctlProcesses/1/iterations:3/manual_time");
                double p8 = r("BM_SeamIoctlProcesses/8/iterations:3/manual_time");
                if (plain > 0 && unix_rt > 0 && one > 0) {
                    // Rates are calls per second, so a ratio of costs is the inverse ratio of
                    // rates. With 2,000,000 reads/s and 200,000 ioctls/s this prints 5.0 us and
                    // 10.0x.
                    printf(
                        "one client: %.1f us an ioctl through the node host, %.1fx a plain read() "
                        "(goal 20x or less), %.1fx a bare Unix-socket round trip\n",
                        1e6 / one, plain / one, unix_rt / one);
                    // The miss is relative to the goal: 25x gives 25 / 20 - 1, printed as 25%. A
                    // missed goal is only reported and leaves the exit status at 0.
                    if (plain / one > 20)
                        printf("  missed by %.0f%%: a call makes two system calls in the host "
                               "for the caller's ids and capabilities (and reaches its memory "
                               "with more for an argument off its stack) beside the hand-over "
                               "through the call area\n",
                               (plain / one / 20 - 1) * 100);
                }
                if (p1 > 0 && p8 > 0) {
                    printf("8 client processes: %.0f calls/s, %.1fx one client process's %.0f "
                           "(goal 6x or more)\n",
                           p8, p8 / p1, p1);
                    // Here the miss is a plain difference: 10,000 calls/s for one process and
                    // 45,000 for eight make 4.5x, missed by 1.5x.
                    if (p8 / p1 < 6)
                        printf("  missed by %.1fx: a call keeps the caller and the host's thread "
                               "for its call area running, so %u processors run at most %.0f "
                               "callers at one caller's speed, and the host's threads stop "
                               "spinning once no core is idle\n",
                               6 - p8 / p1, std::thread::hardware_concurrency(),
                               std::thread::hardware_concurrency() / 2.0);
                }
                double load[1];
                // getloadavg returns how many averages it filled in, so load[0] is read only when
                // that is 1. It is the one-minute average and includes the load of the benchmarks
                // themselves.
                if (getloadavg(load, 1) == 1 && load[0] > std::thread::hardware_concurrency())
                    printf("note: load average %.1f on %u processors; the figures are not the "
                           "seam's alone\n",
                           load[0], std::thread::hardware_concurrency());
                sr_close(device);
            }
            machine.stop();
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
