// PUT between two real application processes, each through the user-kernel
// bridge of its node, launched through zlinit on a booted simulated machine
// of two nodes: once with a process on each node, once with both on one
// node. Beside them, in the same run: UCX's ucx_perftest over shared memory
// (tag_lat with 8 bytes, tag_bw with 1 MiB) and memcpy of 1 MiB. Prints
// the ratios against the goals (between two nodes: 8-byte latency within
// 30x tag_lat, 1 MiB at least 0.5x tag_bw; on one node 1 MiB at least 0.5x
// memcpy) and what bounds them; never fails on them.
//
//   bridge_put_bench
//
// Each machine it boots takes a block of loopback addresses of its own, so
// it runs beside the main job and the machine tests; its figures then share
// the host's cores with them.
#include "baseline.h"
#include "blade.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct Pair {
    const char *name = "";
    std::vector<int> pe_nid;
    double lat_us = 0, bw_gbs = 0, call_us = 0;
    std::string why;
};

} // namespace

int main()
{
    sim::blade_take_signals();

    Pair pairs[2];
    pairs[0].name = "two nodes";
    pairs[0].pe_nid = {0, 1};
    pairs[1].name = "one node";
    pairs[1].pe_nid = {0, 0};
    {
        sim::BladeOptions o;
        o.nodes = 2;
        sim::Blade blade(o);
        std::string why;
        if (!blade.prepare(&why) || !blade.boot()) {
            printf("bridge_put_bench: the machine did not boot%s%s; nothing measured\n",
                   why.empty() ? "" : ": ", why.c_str());
            return 0;
        }
        uint64_t apid = 2000;
        for (Pair &p : pairs) {
            std::string out;
            p.why = blade.launch(apid++, BRIDGE_BENCH_APP, p.pe_nid, &out);
            size_t at = out.find("pingpong:");
            if (p.why.empty() &&
                (at == std::string::npos ||
                 sscanf(out.c_str() + at,
                        "pingpong: latency_us %lf bandwidth_gbs %lf put_call_us %lf", &p.lat_us,
                        &p.bw_gbs, &p.call_us) != 3))
                p.why = "no figures in its output: " + out;
            if (sim::blade_stop_signal)
                return 0;
        }
        blade.shut_down();
    }

    int port = 20000 + getpid() % 10000;
    double tag_lat = baseline::perftest("tag_lat", 8, 20000, port++);
    double tag_bw = baseline::perftest("tag_bw", 1 << 20, 500, port++) * 1048576.0 / 1e9;
    double mem = baseline::memcpy_gbs(1 << 20);

    printf("\nPUT between two application processes through their nodes' bridges\n");
    printf("baselines: ucx tag_lat (8 B) %.2f us, ucx tag_bw (1 MiB) %.3f GB/s, memcpy (1 MiB) "
           "%.3f GB/s\n",
           tag_lat, tag_bw, mem);
    printf("%10s %12s %10s %12s %12s %12s %12s\n", "between", "8 B lat us", "lat/tag", "1 MiB GB/s",
           "bw/tag_bw", "bw/memcpy", "1 MiB call us");
    for (const Pair &p : pairs) {
        if (!p.why.empty()) {
            printf("%10s  failed: %s\n", p.name, p.why.c_str());
            continue;
        }
        printf("%10s %12.2f %10.1f %12.3f %12.2f %12.3f %12.1f\n", p.name, p.lat_us,
               tag_lat > 0 ? p.lat_us / tag_lat : 0.0, p.bw_gbs,
               tag_bw > 0 ? p.bw_gbs / tag_bw : 0.0, p.bw_gbs / mem, p.call_us);
    }
    auto goal = [](const char *what, double k, bool met) {
        printf("%s %.2f: %s\n", what, k, met ? "met" : "missed");
    };
    if (pairs[0].why.empty() && tag_lat > 0 && tag_bw > 0) {
        double l = pairs[0].lat_us / tag_lat, b = pairs[0].bw_gbs / tag_bw;
        goal("two nodes: 8-byte latency over tag_lat (goal: at most 30)", l, l <= 30);
        goal("two nodes: 1 MiB bandwidth over tag_bw (goal: at least 0.5)", b, b >= 0.5);
    }
    if (pairs[1].why.empty() && mem > 0) {
        double b = pairs[1].bw_gbs / mem;
        goal("one node: 1 MiB bandwidth over memcpy (goal: at least 0.5)", b, b >= 0.5);
    }
    printf("what bounds the latency: every PUT is an ioctl forwarded through the node host to "
           "the node\n"
           "kernel; the driver's thread carries the command out itself when the chip's firmware "
           "sleeps,\n"
           "and the thread that delivers an arrival runs the interrupt handler; between nodes the\n"
           "fabric's progress threads hand over to UCX on each side, and the sender's \"payload "
           "out\"\n"
           "event still wakes its node's interrupt thread. Each hand-off to a thread that has "
           "gone to\n"
           "sleep costs a wake-up, tens to hundreds of microseconds on a busy host. What bounds "
           "the\n"
           "bandwidth: the sender's 1 MiB PUT call (the last column), which spends its time in "
           "the node\n"
           "host, not in the chip; the chip's copies of 1 MiB take under 100 us each\n"
           "(WYRM_CHIP_TRACE=<dir> stamps every chip step, to see where time goes)\n");
    return 0;
}
