// PUT between two node processes through the whole stack (kernel client,
// library, driver, chip model, fabric over UCX, interrupt, library, event),
// beside what the same run measures underneath it: the fabric's raw UCX
// carrier between the same two processes, UCX's own ucx_perftest (tag_lat
// and tag_bw over shared memory) and memcpy of the same bytes. It prints
// the ratios against the goal (the carrier alone at least 0.8x tag_bw at
// 1 MiB), the PUT figures beside them, and the thread wake-ups per 8-byte
// message (node 1's voluntary context switches per round trip: one
// message's sending side and the other's receiving side); it never fails.
//
//   fabric_put_bench            runs node 1 and starts node 2 itself
//   fabric_put_bench --carrier  the carrier and tag_bw only
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "baseline.h"
#include "fabric.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "kclient.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr u16 kPid = 50;
constexpr u16 kPortal = 4;
constexpr size_t kMax = 4 << 20;
constexpr u32 kRawA = 1001, kRawB = 1002;
const size_t kSizes[] = {4096, 65536, 1 << 20, 4 << 20};
constexpr int kRounds = 3;

double secs(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

bool wait_file(const std::string &p, int ms)
{
    for (int t = 0; t < ms; t += 5) {
        if (fs::exists(p))
            return true;
        usleep(5000);
    }
    return false;
}

struct Node {
    explicit Node(u32 nid)
    {
        nk::NodeConfig cfg;
        cfg.nid = int(nid);
        cfg.clock = nk::ClockMode::RealTime;
        nk::node_boot(cfg);
        if (nk::module_load("wyrmnet") != 0)
            throw std::runtime_error("wyrmnet does not load");
    }
    ~Node()
    {
        nk::module_unload("wyrmnet");
        nk::node_halt();
    }
};

// Node 2: a 4 MiB target for PUTs and a raw carrier that answers an end
// marker, until node 1 says stop.
int target_main(const std::string &dir)
{
    Node node(2);
    {
        fabric::ChipLink link(2, dir);
        kclient::Iface me(kPid);
        kclient::Buffer inbox(kMax);
        me.attach(kPortal, 1, {{inbox.data(), kMax}}, -1, PTL_MD_OP_PUT | PTL_MD_MANAGE_REMOTE);
        // The end marker carries how many data messages node 1 has sent in
        // all; it is answered once that many have arrived (a large payload
        // may still be on its way when the marker arrives).
        fabric::UcxCarrier raw(kRawB, dir);
        std::mutex mu;
        uint32_t received = 0, want = 0;
        auto answer = [&raw] {
            nautrel::WireMsg done;
            done.source = kRawB;
            done.destination = kRawA;
            done.image[0] = 2;
            raw.carry(std::move(done), false);
        };
        raw.set_sink([&](nautrel::WireMsg &&m, bool) {
            std::lock_guard g(mu);
            if (m.image[0] == 1)
                std::memcpy(&want, &m.image[4], 4);
            else
                received++;
            if (want && received >= want) {
                want = 0;
                answer();
            }
        });
        std::ofstream(dir + "/target.ready").put('1');
        wait_file(dir + "/stop", 600000);
    }
    return 0;
}

int bench_main(const std::string &self, bool carrier_only)
{
    char tmpl[] = "/tmp/wyrm-fabric-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    pid_t target = fork();
    if (target == 0) {
        execl(self.c_str(), "fabric_put_bench", "--target", dir.c_str(), nullptr);
        _exit(127);
    }
    struct Row {
        size_t size;
        double put = 0, raw = 0, ucx = 0, mem = 0;
    };
    std::vector<Row> rows;
    double put_lat = 0, ucx_lat = 0, wakes = 0;
    {
        Node node(1);
        fabric::ChipLink link(1, dir);
        kclient::Iface me(kPid, 4096);
        if (!wait_file(dir + "/target.ready", 30000)) {
            fprintf(stderr, "fabric_put_bench: node 2 never came up\n");
            kill(target, SIGKILL);
            waitpid(target, nullptr, 0);
            return 0;
        }
        ptl_process_id to{2, kPid, 0};
        kclient::Buffer out(kMax);
        std::memset(out.data(), 'p', kMax);

        // Latency: 8-byte PUT, acknowledged, one at a time; half the round trip.
        if (!carrier_only) {
            u32 md8 = me.bind({{out.data(), 8}});
            for (int i = 0; i < 200; i++) { // warm-up: first contact, caches
                me.put(md8, to, kPortal, 1, true);
                me.wait(PTL_EVENT_ACK);
            }
            const int lat_iters = 5000;
            rusage ru0{}, ru1{};
            getrusage(RUSAGE_SELF, &ru0);
            auto t0 = Clock::now();
            for (int i = 0; i < lat_iters; i++) {
                me.put(md8, to, kPortal, 1, true);
                me.wait(PTL_EVENT_ACK);
            }
            put_lat = secs(Clock::now() - t0) / lat_iters / 2 * 1e6;
            getrusage(RUSAGE_SELF, &ru1);
            wakes = double(ru1.ru_nvcsw - ru0.ru_nvcsw) / lat_iters;
        }

        // Bandwidth: PUTs back to back, the last one acknowledged.
        fabric::UcxCarrier raw(kRawA, dir);
        std::atomic<int> done{0};
        uint32_t raw_sent = 0;
        raw.set_sink([&](nautrel::WireMsg &&m, bool) {
            if (m.image[0] == 2)
                done++;
        });
        for (size_t size : kSizes) {
            Row r;
            r.size = size;
            int iters = int(std::min<size_t>(2000, std::max<size_t>(16, (512u << 20) / size)));
            auto t = Clock::now();
            if (!carrier_only) {
                u32 md = me.bind({{out.data(), size}});
                for (int i = 0; i < iters; i++)
                    me.put(md, to, kPortal, 1, i == iters - 1);
                me.wait(PTL_EVENT_ACK, nullptr, 60000);
                r.put = double(size) * iters / secs(Clock::now() - t) / 1e9;
            }

            // The carrier and tag_bw are each taken as the best of a few
            // rounds: on a shared host one round of either may fall on a
            // burst of other work.
            for (int round = 0; round < kRounds; round++) {
                int want = done + 1;
                t = Clock::now();
                for (int i = 0; i <= iters; i++) {
                    nautrel::WireMsg m;
                    m.source = kRawA;
                    m.destination = kRawB;
                    m.kind = nautrel::WireKind::Dma;
                    if (i < iters) {
                        // As the chip's gather makes it: one copy.
                        m.payload.resize(size);
                        std::memcpy(m.payload.data(), out.data(), size);
                        raw_sent++;
                    } else {
                        m.image[0] = 1;
                        std::memcpy(&m.image[4], &raw_sent, 4);
                    }
                    raw.carry(std::move(m), false);
                }
                for (int w = 0; done < want && w < 60000; w++)
                    usleep(1000);
                r.raw =
                    std::max<double>(r.raw, double(size) * iters / secs(Clock::now() - t) / 1e9);
            }
            rows.push_back(r);
        }
    }
    std::ofstream(dir + "/stop").put('1');
    waitpid(target, nullptr, 0);

    int port = 20000 + getpid() % 10000;
    if (!carrier_only)
        ucx_lat = baseline::perftest("tag_lat", 8, 20000, port++);
    for (Row &r : rows) {
        for (int round = 0; round < kRounds; round++)
            r.ucx = std::max<double>(
                r.ucx,
                baseline::perftest("tag_bw", r.size,
                                   int(std::min<size_t>(2000, (512u << 20) / r.size)), port++) *
                    1048576.0 / 1e9);
        r.mem = baseline::memcpy_gbs(r.size);
    }
    fs::remove_all(dir);

    printf("PUT between two node processes (GB/s; ratios against the same run)\n");
    printf("%10s %10s %10s %10s %10s %10s %10s %10s\n", "size", "put", "fabric", "tag_bw", "memcpy",
           "put/tag_bw", "put/memcpy", "fab/tag_bw");
    for (const Row &r : rows)
        printf("%10zu %10.3f %10.3f %10.3f %10.3f %10.2f %10.3f %10.2f\n", r.size, r.put, r.raw,
               r.ucx, r.mem, r.ucx > 0 ? r.put / r.ucx : 0.0, r.put / r.mem,
               r.ucx > 0 ? r.raw / r.ucx : 0.0);
    if (!carrier_only)
        printf("8-byte PUT latency %.2f us, ucx tag_lat %.2f us, ratio %.1f; %.2f thread wake-ups "
               "a message\n",
               put_lat, ucx_lat, ucx_lat > 0 ? put_lat / ucx_lat : 0.0, wakes);
    for (const Row &r : rows)
        if (r.size == (1 << 20)) {
            double k = r.ucx > 0 ? r.raw / r.ucx : 0.0;
            printf("1 MiB through the fabric's carrier over tag_bw: %.2f (goal: at least 0.8): "
                   "%s\n",
                   k, k >= 0.8 ? "met" : "missed");
            printf("1 MiB PUT over tag_bw: %.2f\n", r.ucx > 0 ? r.put / r.ucx : 0.0);
        }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--target")
        return target_main(argv[2]);
    bool carrier_only = argc == 2 && std::string(argv[1]) == "--carrier";
    return bench_main(fs::read_symlink("/proc/self/exe"), carrier_only);
}
