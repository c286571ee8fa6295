// A simulated machine at scale: how long N node hosts with the demo's modules
// (and the controller hub) take to become ready and to stop, the memory (PSS)
// each node host holds and the CPU an idle machine burns, beside the time to
// start 2N plain processes and wait for their exec, measured in the same run.
// The idle cost is set beside a process that only wakes at 250 Hz, measured
// over the same seconds. Prints its figures and ratios against the goals;
// never fails on them.
//
//   machine_start_bench [-b] [N]...     (default: 64 256)
//
// -b starts bare node hosts: no modules and no hub.
//
// MACHINE_BENCH_HOST names another node host executable (an older build, to
// compare against); the default is the one built beside this.
#include "machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Starts n processes that exec and then wait, and returns once every exec has
// happened (posix_spawn returns after the child's exec); then ends them.
double plain_start(int n)
{
    std::vector<pid_t> pids;
    pids.reserve(n);
    char sleep_path[] = "/bin/sleep", arg[] = "60";
    char *argv[] = {sleep_path, arg, nullptr};
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        pid_t pid;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
            pids.push_back(pid);
    }
    double took = seconds_since(t0);
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    return took;
}

// A "Key:   N kB" field summed over /proc/<pid>/smaps_rollup.
long rollup_kb(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    size_t klen = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':')
            return atol(line.c_str() + klen + 1);
    return 0;
}

// Nanoseconds of CPU a process's threads have used (the scheduler's own
// count: finer than the clock ticks of /proc/<pid>/stat).
long long cpu_ns(pid_t pid)
{
    long long sum = 0;
    std::error_code ec;
    for (const auto &t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        long long ns = 0;
        if (in >> ns)
            sum += ns;
    }
    return sum;
}

// The baseline for idle cost: a process whose one thread wakes HZ (250) times
// a second and does nothing, as a node clock that ticks whether or not a
// timer is due.
pid_t start_ticking_process()
{
    pid_t pid = fork();
    if (pid == 0) {
        auto next = Clock::now();
        for (;;) {
            next += std::chrono::microseconds(4000);
            std::this_thread::sleep_until(next);
        }
    }
    return pid;
}

pid_t host_pid(const std::string &root)
{
    std::ifstream in(root + "/.simnode/ready");
    pid_t pid = -1;
    in >> pid;
    return pid;
}

void run(int n, bool bare)
{
    double plain = plain_start(2 * n);

    std::string dir =
        (fs::temp_directory_path() / ("machine_start_bench." + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    sim::MachineConfig cfg;
    cfg.dir = dir;
    if (!bare)
        cfg.hub = MACHINE_BENCH_HUB;
    if (const char *host = getenv("MACHINE_BENCH_HOST"))
        cfg.host = host;
    // Time is what is measured here: a loaded host is given all it needs.
    cfg.ready_timeout_ms = 600 * 1000;
    for (int nid = 0; nid < n; nid++)
        cfg.nids.push_back(nid);
    // The demo's modules, as scripts/demo.sh loads them (without the cold
    // start by a blade controller).
    cfg.host_args = {"--mem", "256M"};
    if (!bare)
        cfg.host_args.insert(cfg.host_args.end(),
                             {"l0chan", "hub=" + dir + "/hub.sock", "nid=%n", "ryk", "wyrmnet",
                              "jobfs", "dummy", "numdummies=2"});
    sim::Machine m(cfg);

    auto t0 = Clock::now();
    bool up = m.start();
    double ready = seconds_since(t0);
    if (!up) {
        printf("%5d %s nodes: did not start: %s\n", n, bare ? "bare" : "demo", m.error().c_str());
        fs::remove_all(dir);
        return;
    }
    std::vector<pid_t> hosts;
    for (int nid : cfg.nids)
        hosts.push_back(host_pid(m.root(nid)));

    // At rest: memory held, and CPU used over a few seconds of doing
    // nothing, beside a process that only ticks.
    pid_t ticking = start_ticking_process();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long pss = 0, rss = 0;
    long long idle0 = 0, idle1 = 0;
    for (pid_t h : hosts) {
        pss += rollup_kb(h, "Pss");
        rss += rollup_kb(h, "Rss");
        idle0 += cpu_ns(h);
    }
    long long tick0 = ticking > 0 ? cpu_ns(ticking) : 0;
    pid_t hub = m.hub_pid();
    long long hub0 = hub > 0 ? cpu_ns(hub) : 0;
    auto i0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (pid_t h : hosts)
        idle1 += cpu_ns(h);
    long long tick1 = ticking > 0 ? cpu_ns(ticking) : 0;
    long long hub1 = hub > 0 ? cpu_ns(hub) : 0;
    double idle_s = seconds_since(i0);
    if (ticking > 0) {
        kill(ticking, SIGKILL);
        waitpid(ticking, nullptr, 0);
    }
    double idle_cpus = double(idle1 - idle0) / 1e9 / idle_s;
    double tick_cpus = double(tick1 - tick0) / 1e9 / idle_s;
    double hub_cpus = double(hub1 - hub0) / 1e9 / idle_s;

    auto t1 = Clock::now();
    bool clean = m.stop();
    double stop = seconds_since(t1);
    fs::remove_all(dir);

    double ratio = ready / plain;
    printf("%5d %s nodes: ready %.2f s (%.2f ms a node); %d plain processes %.3f s (%.3f ms each); "
           "ratio %.1fx (goal 10x: %s)\n",
           n, bare ? "bare" : "demo", ready, 1000 * ready / n, 2 * n, plain, 1000 * plain / (2 * n),
           ratio,
           ratio <= 10 ? "met"
                       : ("missed by " + std::to_string(ratio / 10).substr(0, 4) + "x").c_str());
    printf("%5s        memory a node host: PSS %.1f MB, RSS %.1f MB (goal PSS 12 MB: %s)\n", "",
           pss / 1024.0 / n, rss / 1024.0 / n, pss / 1024.0 / n <= 12 ? "met" : "missed");
    double machine_cpus = idle_cpus * 1024 / n + hub_cpus;
    printf("%5s        idle: %.4f CPUs in all node hosts, %.4f%% of a CPU a node, hub %.4f CPUs "
           "(goal under 1 "
           "CPU at 1024 nodes: %.3f CPUs there with the hub: %s)\n",
           "", idle_cpus, 100 * idle_cpus / n, hub_cpus, machine_cpus,
           machine_cpus < 1 ? "met" : "missed");
    if (tick_cpus > 0)
        printf("%5s        idle node host / a process ticking at 250 Hz (baseline): %.3fx (%.4f%% "
               "of a CPU)\n",
               "", idle_cpus / n / tick_cpus, 100 * tick_cpus);
    printf("%5s        stop %.2f s (%.2f ms a node)%s\n", "", stop, 1000 * stop / n,
           clean ? "" : ", not every host ended cleanly");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> counts;
    bool bare = false;
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]) == "-b")
            bare = true;
        else if (int n = atoi(argv[i]); n > 0)
            counts.push_back(n);
    if (counts.empty())
        counts = {64, 256};
    double load[3] = {};
    if (getloadavg(load, 3) > 0)
        printf("load average at start: %.2f %.2f %.2f on %ld CPUs\n", load[0], load[1], load[2],
               sysconf(_SC_NPROCESSORS_ONLN));
    for (int n : counts)
        run(n, bare);
    return 0;
}
