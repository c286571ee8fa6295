// Two and four node processes on the fabric: each boots a node kernel with
// the chip, loads wyrmnet, joins the fabric over UCX through the machine
// directory, and runs a kernel client that sends every kind of operation
// to its neighbour in a ring while serving the one before it. All start
// sending at once, so first contact happens both ways together. Two more
// node processes ping each other over the IP device "nt" at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "node_procs.h"

#include <linux/netdevice.h>

#include "fabric.h"
#include "nautrel/chip.h"
#include "nk/modules.h"
#include "nk/net.h"
#include "nk/node.h"
#include "kclient.h"
#include "testsupport/temp_dir.h"

namespace
{

using kclient::Buffer;
using kclient::Iface;

constexpr u16 kPid = 50;
constexpr u16 kPortal = 4;
constexpr size_t kBig = 1 << 20;

// What node `nid` puts where: a pattern both ends can compute.
u8 pattern(u32 nid, size_t i)
{
    return u8(nid * 31 + i * 7 + (i >> 9));
}

// One node's part. Serves puts, gets and atomics from `prev`; sends them to
// `next`; exits 0 when everything it sent and received checked out.
int node_main(u32 nid, u32 prev, u32 next, const std::string &dir, unsigned nodes)
{
    nk::NodeConfig cfg;
    cfg.nid = int(nid);
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    NODE_CHECK(nk::module_load("wyrmnet") == 0, "wyrmnet does not load");
    int rc = 0;
    {
        fabric::ChipLink link(nid, dir);
        Iface me(kPid);
        ptl_process_id to{next, kPid, 0};

        // What prev sends lands here; what next asks for comes from here.
        Buffer inbox(3 * kBig), exposed(4096), words(64);
        for (size_t i = 0; i < 4096; i++)
            exposed.data()[i] = pattern(nid, i);
        u64 w0 = 1000, w1 = 7, w2 = 0xFFFFFFFF;
        std::memcpy(words.data(), &w0, 8);
        std::memcpy(words.data() + 8, &w1, 8);
        std::memcpy(words.data() + 16, &w2, 8);
        me.attach(kPortal, 1, {{inbox.data() + 1, 8}}, 1);
        me.attach(kPortal, 2, {{inbox.data() + 4096, 4000}}, 1);
        me.attach(kPortal, 3, {{inbox.data() + 8192, 300}, {inbox.data() + 12288, 1703}}, 1);
        me.attach(kPortal, 4, {{inbox.data() + kBig, kBig}}, 1);
        me.attach(kPortal, 5, {{exposed.data(), 40}}, -1);
        me.attach(kPortal, 6, {{words.data(), 8}}, 1);
        me.attach(kPortal, 7, {{words.data() + 8, 8}}, 1);
        me.attach(kPortal, 8, {{words.data() + 16, 4}}, 1);
        std::ofstream(dir + "/" + std::to_string(nid) + ".ready").put('1');
        for (unsigned n = 1; n <= nodes; n++)
            NODE_CHECK(sim::wait_file(dir + "/" + std::to_string(n) + ".ready", 60000),
                       "peers never came up");

        Buffer out(2 * kBig);
        for (size_t i = 0; i < 2 * kBig; i++)
            out.data()[i] = pattern(nid, i);
        NODE_CHECK(me.put(me.bind({{out.data() + 3, 8}}), to, kPortal, 1, true) == PTL_OK, "put 8");
        NODE_CHECK(me.put(me.bind({{out.data() + 1, 4000}}), to, kPortal, 2, true) == PTL_OK,
                   "put 4000");
        NODE_CHECK(me.put(me.bind({{out.data() + 2, 1002}, {out.data() + 2048, 1001}}), to, kPortal,
                          3, true) == PTL_OK,
                   "put list");
        NODE_CHECK(me.put(me.bind({{out.data(), kBig}}), to, kPortal, 4, true) == PTL_OK,
                   "put 1 MiB");
        for (int k = 0; k < 4; k++)
            NODE_CHECK(me.wait(PTL_EVENT_ACK, nullptr, 20000), "an ACK is missing");

        Buffer got(4096);
        NODE_CHECK(me.get(me.bind({{got.data() + 1, 40}}), to, kPortal, 5) == PTL_OK, "get");
        NODE_CHECK(me.wait(PTL_EVENT_REPLY_END, nullptr, 20000), "no reply");
        for (size_t i = 0; i < 40; i++)
            NODE_CHECK(got.data()[1 + i] == pattern(next, i), "get brought the wrong bytes");

        // GETPUT 8 on 1000 with 55; CGETPUT 8 on 7 (equal) with 9; GETADD 4
        // on 0xFFFFFFFF plus 1.
        Buffer old(64), val(64);
        u64 v55 = 55, v7 = 7, v9 = 9, v1 = 1;
        std::memcpy(val.data(), &v55, 8);
        std::memcpy(val.data() + 8, &v7, 8);
        std::memcpy(val.data() + 16, &v9, 8);
        std::memcpy(val.data() + 24, &v1, 8);
        NODE_CHECK(me.atomic(PTL_MSG_GETPUT, me.bind({{old.data(), 8}}), me.bind({{val.data(), 8}}),
                             PTL_HANDLE_NONE, 8, to, kPortal, 6) == PTL_OK,
                   "getput");
        NODE_CHECK(me.wait(PTL_EVENT_REPLY_END, nullptr, 20000), "no getput reply");
        NODE_CHECK(me.atomic(PTL_MSG_CGETPUT, me.bind({{old.data() + 8, 8}}),
                             me.bind({{val.data() + 16, 8}}), me.bind({{val.data() + 8, 8}}), 8, to,
                             kPortal, 7) == PTL_OK,
                   "cgetput");
        NODE_CHECK(me.wait(PTL_EVENT_REPLY_END, nullptr, 20000), "no cgetput reply");
        NODE_CHECK(me.atomic(PTL_MSG_GETADD, me.bind({{old.data() + 16, 4}}), PTL_HANDLE_NONE,
                             me.bind({{val.data() + 24, 4}}), 4, to, kPortal, 8) == PTL_OK,
                   "getadd");
        NODE_CHECK(me.wait(PTL_EVENT_REPLY_END, nullptr, 20000), "no getadd reply");
        u64 o[3] = {0, 0, 0};
        std::memcpy(&o[0], old.data(), 8);
        std::memcpy(&o[1], old.data() + 8, 8);
        std::memcpy(&o[2], old.data() + 16, 4);
        NODE_CHECK(o[0] == 1000 && o[1] == 7 && o[2] == 0xFFFFFFFF,
                   "atomics brought wrong old values");

        // What prev sent, and what its atomics did here.
        for (int k = 0; k < 4; k++)
            NODE_CHECK(me.wait(PTL_EVENT_PUT_END, nullptr, 20000), "a put never arrived");
        for (int k = 0; k < 3; k++)
            NODE_CHECK(
                me.wait(k == 2 ? PTL_EVENT_GETADD_END : PTL_EVENT_GETPUT_END, nullptr, 20000),
                "an atomic never arrived");
        for (size_t i = 0; i < 8; i++)
            NODE_CHECK(inbox.data()[1 + i] == pattern(prev, 3 + i), "put 8 wrong");
        for (size_t i = 0; i < 4000; i++)
            NODE_CHECK(inbox.data()[4096 + i] == pattern(prev, 1 + i), "put 4000 wrong");
        std::vector<u8> sent_list, got_list;
        for (size_t i = 0; i < 1002; i++)
            sent_list.push_back(pattern(prev, 2 + i));
        for (size_t i = 0; i < 1001; i++)
            sent_list.push_back(pattern(prev, 2048 + i));
        got_list.assign(inbox.data() + 8192, inbox.data() + 8492);
        got_list.insert(got_list.end(), inbox.data() + 12288, inbox.data() + 12288 + 1703);
        NODE_CHECK(got_list == sent_list, "put list wrong");
        for (size_t i = 0; i < kBig; i++)
            NODE_CHECK(inbox.data()[kBig + i] == pattern(prev, i), "put 1 MiB wrong");
        std::memcpy(&o[0], words.data(), 8);
        std::memcpy(&o[1], words.data() + 8, 8);
        std::memcpy(&o[2], words.data() + 16, 8);
        NODE_CHECK(o[0] == 55 && o[1] == 9 && o[2] == 0, "atomics left wrong values");

        // Stay until everyone is done: the others may still ask us.
        std::ofstream(dir + "/" + std::to_string(nid) + ".done").put('1');
        for (unsigned n = 1; n <= nodes; n++)
            NODE_CHECK(sim::wait_file(dir + "/" + std::to_string(n) + ".done", 90000),
                       "a peer never finished");
        NODE_CHECK(nautrel::chip().violations().empty(), "the chip saw contract violations");
    }
    nk::module_unload("wyrmnet");
    return rc;
}

uint32_t ip_of(u32 nid)
{
    return htonl(0x0A000000u | nid);
} // 10.0.0.nid

// Pings `to` with `len` data bytes until one comes back (bounded).
bool ping_until(net_device *dev, u32 to, unsigned len, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (nk::ping(dev, ip_of(to), len, 5000))
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// One node of the IP pair: "nt" up with address 10.0.0.nid and a static ARP
// entry for the peer (its nid is its hardware address); pings the peer with
// small, Ethernet-sized and jumbo packets up to the MTU while the peer pings
// back, then waits for the peer to finish.
int ip_node_main(u32 nid, u32 peer, const std::string &dir)
{
    nk::NodeConfig cfg;
    cfg.nid = int(nid);
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    NODE_CHECK(nk::module_load("wyrmnet", "user_tx_credits=16") == 0, "wyrmnet does not load");
    {
        fabric::ChipLink link(nid, dir);
        net_device *dev = dev_get_by_name("nt");
        NODE_CHECK(dev != nullptr, "no nt device");
        NODE_CHECK(nk::dev_open(dev) == 0, "nt does not open");
        nk::inet_add(dev, ip_of(nid));
        const unsigned char ha[6] = {u8(peer >> 24), u8(peer >> 16), u8(peer >> 8), u8(peer), 0, 0};
        nk::arp_add(dev, ip_of(peer), ha);
        std::ofstream(dir + "/" + std::to_string(nid) + ".ready").put('1');
        NODE_CHECK(sim::wait_file(dir + "/" + std::to_string(peer) + ".ready", 60000),
                   "the peer never came up");

        // Lengths off a 32-bit word too: the frames carry them padded.
        for (unsigned len : {56u, 57u, 1472u, 1473u, 9000u, 15971u, 16000u - 28u})
            NODE_CHECK(ping_until(dev, peer, len, 30000), "a ping went unanswered");

        std::ofstream(dir + "/" + std::to_string(nid) + ".done").put('1');
        NODE_CHECK(sim::wait_file(dir + "/" + std::to_string(peer) + ".done", 90000),
                   "the peer never finished");
        // Our pings and our answers to the peer's went over the fabric, and
        // so did theirs (the device's own counters may still be moving).
        NODE_CHECK(link.fabric().counts_to(peer).sent >= 8 && link.fabric().counts().received >= 8,
                   "the frames never crossed the fabric");
        net_device_stats *s = dev->get_stats(dev);
        NODE_CHECK(s->rx_errors == 0 && s->rx_fifo_errors == 0, "receive errors");
        NODE_CHECK(nk::dev_close(dev) == 0, "nt does not stop");
        NODE_CHECK(nautrel::chip().violations().empty(), "the chip saw contract violations");
        nk::arp_clear();
    }
    nk::module_unload("wyrmnet");
    return 0;
}

// Starts `n` node processes in a ring (or, with `ip`, the IP pair) and
// waits for all of them (bounded).
void run_machine(unsigned n, bool ip = false)
{
    testsupport::TempDir dir;
    std::string d = dir.path().string();
    sim::NodeProcs nodes(std::chrono::seconds(150));
    for (unsigned nid = 1; nid <= n; nid++) {
        std::string a = std::to_string(nid), p = std::to_string(nid == 1 ? n : nid - 1),
                    x = std::to_string(nid == n ? 1 : nid + 1), c = std::to_string(n);
        if (ip)
            ASSERT_TRUE(nodes.start(nid, "fabric_node", {"--ip-node", a, x, d}));
        else
            ASSERT_TRUE(nodes.start(nid, "fabric_node", {"--node", a, p, x, d, c}));
    }
    nodes.wait_all();
}

TEST(FabricMachine, TwoNodesCarryEveryOperation)
{
    run_machine(2);
}

TEST(FabricMachine, FourNodesCarryEveryOperation)
{
    run_machine(4);
}

TEST(FabricMachine, TwoNodesPingEachOtherOverTheIpDevice)
{
    run_machine(2, true);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::string(argv[1]) == "--node")
        return node_main(u32(atoi(argv[2])), u32(atoi(argv[3])), u32(atoi(argv[4])), argv[5],
                         unsigned(atoi(argv[6])));
    if (argc == 5 && std::string(argv[1]) == "--ip-node")
        return ip_node_main(u32(atoi(argv[2])), u32(atoi(argv[3])), argv[4]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
