// Four node processes on a fabric that misbehaves at random: every node
// delays what it sends by up to a few milliseconds (traffic to different
// nodes overtakes, each pair keeps its order, as the chip allows), drops
// messages as CAM overflows at their receivers, and has its own forced flow
// control switched on again and again, as a resend that found the chip full
// would, and off a few milliseconds later, as that resend's retry would once
// the chip drained. Meanwhile every node runs request-and-bulk traffic to the others
// picked at random: a small PUT with an acknowledgement (the request), then
// a bulk GET of 256 KiB and now and then a bulk PUT. Every operation must
// complete within a few cleanup periods, the reliability layer's
// retransmission period: never by the peer failure after 80 of them.
//
// The drops are drawn among the messages whose loss the reliability layer
// recovers by a NAK: those that need an explicit release (requests, GETs,
// replies, bulk PUTs) and NAKs. The seed is printed; WYRM_CHAOS_SEED repeats
// a run.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node_procs.h"

#include "fabric.h"
#include "machine.h"
#include "nautrel/chip.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "testsupport/temp_dir.h"
#include "kclient.h"
#include "vozu.h"

namespace
{

using kclient::Buffer;
using kclient::Iface;

constexpr unsigned kNodes = 4;
constexpr u16 kPid = 50;
constexpr u16 kPortal = 4;
constexpr u64 kExposed = 100; // what the bulk GETs read
constexpr size_t kBulk = 256 << 10;
constexpr size_t kBulkPut = 200 << 10;
constexpr size_t kRequest = 64;
constexpr auto kTraffic = std::chrono::seconds(20);
// One cleanup period is the reliability layer's retransmission period.
constexpr int kPeriodMs = VOZU_CLEANUP_JIFFIES * 1000 / 250;

u8 pattern(u32 nid, size_t i)
{
    return u8(nid * 29 + i * 3 + (i >> 11));
}

int node_main(u32 nid, const std::string &dir, uint64_t seed)
{
    nk::NodeConfig cfg;
    cfg.nid = int(nid);
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    NODE_CHECK(nk::module_load("wyrmnet") == 0, "wyrmnet does not load");
    // A few cleanup periods, longer in the slow builds.
    const int bound_ms = 5 * kPeriodMs * sim::slow_build_factor();
    int rc = 0;
    {
        fabric::ChipLink link(nid, dir, dir + "/" + std::to_string(nid) + ".stats");
        Iface me(kPid);
        // Requests from node n land at bits n; bulk PUTs at bits 10 + n.
        Buffer requests(kNodes * 4096), bulk_in(kNodes * kBulkPut), exposed(kBulk);
        for (u32 n = 1; n <= kNodes; n++) {
            me.attach(kPortal, n, {{requests.data() + (n - 1) * 4096, 4096}}, -1,
                      PTL_MD_OP_PUT | PTL_MD_MANAGE_REMOTE);
            me.attach(kPortal, 10 + n, {{bulk_in.data() + (n - 1) * kBulkPut, kBulkPut}}, -1,
                      PTL_MD_OP_PUT | PTL_MD_MANAGE_REMOTE);
        }
        for (size_t i = 0; i < kBulk; i++)
            exposed.data()[i] = pattern(nid, i);
        // Every request reads the whole region: the offset is the request's.
        me.attach(kPortal, kExposed, {{exposed.data(), kBulk}}, -1,
                  PTL_MD_OP_GET | PTL_MD_MANAGE_REMOTE);
        Buffer out(kBulkPut), got(kBulk);
        for (size_t i = 0; i < kBulkPut; i++)
            out.data()[i] = pattern(nid, i);
        const u32 request_md = me.bind({{out.data(), kRequest}});
        const u32 bulk_put_md = me.bind({{out.data(), kBulkPut}});
        const u32 get_md = me.bind({{got.data(), kBulk}});

        std::ofstream(dir + "/" + std::to_string(nid) + ".ready").put('1');
        for (unsigned n = 1; n <= kNodes; n++)
            NODE_CHECK(sim::wait_file(dir + "/" + std::to_string(n) + ".ready", 60000),
                       "peers never came up");

        fabric::Chaos chaos;
        chaos.seed = seed * 1000003 + nid;
        chaos.drop = 0.04;
        chaos.drop_types = 1u << PTL_MSG_PUT | 1u << PTL_MSG_GET | 1u << PTL_MSG_REPLY;
        chaos.max_delay = std::chrono::microseconds(3000);
        link.fabric().chaos(chaos);

        // Forced flow control, switched on at random moments for a few
        // milliseconds. The retry that ends a real one comes from the node's
        // own traffic or its cleanup tick; a node that waits on a peer has
        // neither, and a flag left on would refuse that peer's first-contact
        // NOP every time it came again, each waiting on the other for good.
        std::atomic<bool> stop{false};
        std::thread forcer([&] {
            std::mt19937_64 rng(seed * 7 + nid);
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
                __atomic_store_n(&vozu_force_flow_control, 1, __ATOMIC_RELAXED);
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 20));
                __atomic_store_n(&vozu_force_flow_control, 0, __ATOMIC_RELAXED);
            }
        });

        std::mt19937_64 rng(seed * 13 + nid);
        int worst_ms = 0, ops = 0;
        std::string failed;
        // Waits for one completion, timed; false past the bound (the
        // 240 s failure would be far beyond it).
        auto timed = [&](u32 kind, const char *what, auto started) {
            bool ok = me.wait(kind, nullptr, bound_ms + 2000);
            int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count());
            worst_ms = ms > worst_ms ? ms : worst_ms;
            if (!ok || ms > bound_ms)
                failed = std::string(what) + " took " + std::to_string(ms) + " ms";
            return failed.empty();
        };
        auto end = std::chrono::steady_clock::now() + kTraffic;
        while (failed.empty() && std::chrono::steady_clock::now() < end) {
            u32 peer = 1 + u32(rng() % (kNodes - 1));
            if (peer >= nid)
                peer++;
            ptl_process_id to{peer, kPid, 0};
            auto t0 = std::chrono::steady_clock::now();
            NODE_CHECK(me.put(request_md, to, kPortal, nid, true, (ops % 64) * kRequest) == PTL_OK,
                       "request");
            if (!timed(PTL_EVENT_ACK, "a request", t0))
                break;
            std::memset(got.data(), 0, kBulk);
            t0 = std::chrono::steady_clock::now();
            NODE_CHECK(me.get(get_md, to, kPortal, kExposed) == PTL_OK, "bulk get");
            if (!timed(PTL_EVENT_REPLY_END, "a bulk GET", t0))
                break;
            for (size_t i = 0; i < kBulk; i += 509)
                NODE_CHECK(got.data()[i] == pattern(peer, i), "a bulk GET brought wrong bytes");
            if (ops % 3 == 0) {
                t0 = std::chrono::steady_clock::now();
                NODE_CHECK(me.put(bulk_put_md, to, kPortal, 10 + nid, true) == PTL_OK, "bulk put");
                if (!timed(PTL_EVENT_ACK, "a bulk PUT", t0))
                    break;
            }
            ops++;
        }
        stop = true;
        forcer.join();
        fabric::Counts c = link.fabric().counts();
        std::fprintf(stderr,
                     "node %u: %d rounds, slowest %d ms (bound %d ms); %" PRIu64 " sent, %" PRIu64
                     " dropped, %" PRIu64 " lost\n",
                     nid, ops, worst_ms, bound_ms, c.sent, c.dropped, c.lost());
        if (!failed.empty()) // where each peer stands, for the report
            for (u32 n = 1; n <= kNodes; n++) {
                vozu_lock_node(n);
                std::fprintf(stderr, "node %u: to %u: state %#x pending %d tx %u rx %u\n", nid, n,
                             vozu_nodes[n].state, vozu_nodes[n].npending, vozu_nodes[n].tx_seq,
                             vozu_nodes[n].rx_seq);
                vozu_unlock_node(n);
            }
        NODE_CHECK(failed.empty(), failed);
        NODE_CHECK(ops >= 5, "hardly any traffic went");
        NODE_CHECK(c.lost() == 0, "the carrier lost messages");
        for (const ptl_event &e : me.events())
            NODE_CHECK(e.ni_fail_type == 0, "a message failed");
        NODE_CHECK(nk::printk_log().find("unresponsive") == std::string::npos,
                   "a peer was failed as unresponsive");

        // Stay until everyone is done: the others may still ask us.
        std::ofstream(dir + "/" + std::to_string(nid) + ".done").put('1');
        for (unsigned n = 1; n <= kNodes; n++)
            NODE_CHECK(sim::wait_file(dir + "/" + std::to_string(n) + ".done", 90000),
                       "a peer never finished");
        NODE_CHECK(nautrel::chip().violations().empty(), "the chip saw contract violations");
    }
    // The link left its counts behind: a line for each peer it sent to.
    std::ifstream stats(dir + "/" + std::to_string(nid) + ".stats");
    std::string line;
    int peers = -1;
    while (std::getline(stats, line))
        peers++;
    NODE_CHECK(peers == int(kNodes) - 1, "the fabric's counts were not kept");
    nk::module_unload("wyrmnet");
    return rc;
}

TEST(FabricChaosMachine, RequestAndBulkTrafficSurvivesRandomDropsDelaysAndForcedFlow)
{
    uint64_t seed = std::random_device()();
    if (const char *s = std::getenv("WYRM_CHAOS_SEED"))
        seed = std::strtoull(s, nullptr, 0);
    std::printf("chaos seed %" PRIu64 " (WYRM_CHAOS_SEED=%" PRIu64 " repeats it)\n", seed, seed);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    testsupport::TempDir dir;
    std::string d = dir.path().string();
    sim::NodeProcs nodes(std::chrono::seconds(180));
    for (unsigned nid = 1; nid <= kNodes; nid++)
        ASSERT_TRUE(nodes.start(nid, "chaos_node",
                                {"--node", std::to_string(nid), d, std::to_string(seed)}));
    nodes.wait_all();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == "--node")
        return node_main(u32(atoi(argv[2])), argv[3], std::strtoull(argv[4], nullptr, 0));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
