// Launch through zlinit's fan-out tree on a booted simulated machine, beside
// a flat start of the same number of processes on this host, measured in the
// same run. One machine is booted as the main job boots it (blade
// controllers, node hosts, rykd_svcs and zlinit on every node), with as many
// nodes as the largest shape wants; each shape MxP launches P processes on
// each of the first M nodes, waits for them to pass the start barrier and
// end, and takes the exit that comes back to the launcher. The flat start
// forks and execs the same count of processes from one parent and reaps
// them. Prints the times and ratios against the goals (within 3x the flat
// start at 64 nodes; growing with log M, not M); never fails on them.
//
// Growth in M is judged two ways against the shape with the fewest nodes:
// the launch time itself, between shapes of the same P; and the launch's
// ratio to the flat start, between any two shapes. Every node of this
// machine shares this host's processors, so making M times the processes
// costs M times as much here however the tree spreads them (on the machine
// each node has processors of its own); the ratio takes that cost out and
// leaves what the tree adds as it grows.
//
//   launch_bench [MxP]...     (default: the goals' shapes 4x8 16x8 64x4
//                              256x1, a few minutes)
//
// Each machine it boots takes a block of loopback addresses of its own, so
// it runs beside the main job and the machine tests; its figures then share
// the host's cores with them.
#include "blade.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3; // the best of these is reported

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Shape {
    int nodes, per_node;
    int procs() const { return nodes * per_node; }
};

// n processes of /bin/true forked and exec'd one after the other by this
// process, then all reaped.
double flat_start(int n)
{
    std::vector<pid_t> pids;
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", nullptr);
            _exit(127);
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
    return seconds_since(t0);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Shape> shapes;
    for (int i = 1; i < argc; i++) {
        Shape s{};
        char x = 0;
        if (sscanf(argv[i], "%d%c%d", &s.nodes, &x, &s.per_node) != 3 || x != 'x' || s.nodes < 1 ||
            s.nodes > 1000 || s.per_node < 1 || s.per_node > 64) {
            fprintf(stderr, "usage: launch_bench [MxP]...  (M nodes of 1..1000, P processes a node "
                            "of 1..64)\n");
            return 2;
        }
        shapes.push_back(s);
    }
    if (shapes.empty())
        shapes = {{4, 8}, {16, 8}, {64, 4}, {256, 1}};

    sim::blade_take_signals();

    sim::BladeOptions o;
    for (const Shape &s : shapes)
        o.nodes = std::max(o.nodes, s.nodes);
    sim::Blade blade(o);
    std::string why;
    if (!blade.prepare(&why)) {
        fprintf(stderr, "launch_bench: %s\n", why.c_str());
        return 0;
    }
    if (!blade.boot()) {
        printf("launch_bench: the machine did not boot; nothing measured\n");
        return 0;
    }

    struct Row {
        Shape shape{};
        double launch = 0, flat = 0;
        std::string why;
    };
    std::vector<Row> rows;
    uint64_t apid = 1000;
    for (const Shape &s : shapes) {
        Row r;
        r.shape = s;
        std::vector<int> pe_nid;
        for (int nid = 0; nid < s.nodes; nid++)
            pe_nid.insert(pe_nid.end(), size_t(s.per_node), nid);
        for (int round = 0; round < kRounds && r.why.empty() && !sim::blade_stop_signal; round++) {
            auto t0 = Clock::now();
            r.why = blade.launch(apid++, LAUNCH_BENCH_APP, pe_nid);
            double took = seconds_since(t0);
            double flat = flat_start(s.procs());
            r.launch = round == 0 ? took : std::min(r.launch, took);
            r.flat = round == 0 ? flat : std::min(r.flat, flat);
        }
        rows.push_back(r);
        if (sim::blade_stop_signal)
            break;
    }
    blade.shut_down();

    printf(
        "\nlaunch and reap through zlinit's tree against a flat fork/exec (best of %d; seconds)\n",
        kRounds);
    printf("%8s %6s %10s %10s %8s %14s\n", "shape", "procs", "zlinit", "flat", "ratio",
           "zlinit/log2 M");
    for (const Row &r : rows) {
        std::string shape = std::to_string(r.shape.nodes) + "x" + std::to_string(r.shape.per_node);
        if (!r.why.empty()) {
            printf("%8s %6d  failed: %s\n", shape.c_str(), r.shape.procs(), r.why.c_str());
            continue;
        }
        printf("%8s %6d %10.4f %10.4f %8.1f %14.4f\n", shape.c_str(), r.shape.procs(), r.launch,
               r.flat, r.launch / r.flat,
               r.launch / std::max(1.0, std::log2(double(r.shape.nodes))));
    }
    // Growth in M, closer to log M when below the geometric mean of log M's
    // growth and M's.
    auto growth = [](const char *what, const Row &r, const Row &base, double grew) {
        double logm =
            std::log2(double(r.shape.nodes)) / std::max(1.0, std::log2(double(base.shape.nodes)));
        double m = double(r.shape.nodes) / base.shape.nodes;
        printf("%dx%d over %dx%d: %s %.2fx for %.0fx the nodes (log M: %.2fx, M: %.0fx): %s\n",
               r.shape.nodes, r.shape.per_node, base.shape.nodes, base.shape.per_node, what, grew,
               m, logm, m, grew <= std::sqrt(logm * m) ? "closer to log M" : "closer to M");
    };
    // The launch time against the shape of the same P with the fewest nodes;
    // the ratio to the flat start against the shape with the fewest nodes.
    auto fewest = [&](const Row &r, bool same_p) {
        const Row *base = nullptr;
        for (const Row &b : rows)
            if (b.why.empty() && b.shape.nodes < r.shape.nodes &&
                (!same_p || b.shape.per_node == r.shape.per_node) &&
                (!base || b.shape.nodes < base->shape.nodes))
                base = &b;
        return base;
    };
    for (const Row &r : rows) {
        if (!r.why.empty())
            continue;
        if (const Row *base = fewest(r, true))
            growth("launch time", r, *base, r.launch / base->launch);
        if (const Row *base = fewest(r, false))
            growth("ratio to the flat start", r, *base,
                   (r.launch / r.flat) / (base->launch / base->flat));
    }
    for (const Row &r : rows)
        if (r.why.empty() && r.shape.nodes == 64)
            printf("64 nodes: %.1fx the flat start (goal: at most 3x): %s\n", r.launch / r.flat,
                   r.launch <= 3 * r.flat ? "met" : "missed");
    return 0;
}
