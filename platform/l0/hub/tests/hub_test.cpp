// The controller hub with one real node in this process (ryk over the
// channel's node side, node memory mapped from its file as the controller
// maps it) and fake connections standing for the other nodes.
#include <cstdlib>
#include <testsupport/wait.h>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "l0hub/hub.h"
#include "rykt/fixture.h"
#include "nk/mem.h"

#include <linux/errno.h>
#include <linux/sched.h>

using namespace rykt;

int rykd_hb_pid(void);

namespace
{

std::string g_memfile;

// Node memory in a file the hub maps, as the controller would.
class MemoryEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/l0hub_mem_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        g_memfile = tmpl;
        nk::MemConfig cfg;
        cfg.path = g_memfile;
        ASSERT_EQ(nk::mem_boot(cfg), 0);
    }
    void TearDown() override { unlink(g_memfile.c_str()); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new MemoryEnv);

// This process's node: down batches go to the channel's thread.
struct RealNode : l0hub::NodeLink {
    l0hub::MemoryFile mem{g_memfile};
    void down(const std::vector<l0hub::Event> &batch) override
    {
        std::vector<l0ch::Event> b(batch.begin(), batch.end());
        l0ch::deliver(std::move(b));
    }
    bool read(uint64_t phys, void *buf, size_t len) override { return mem.read(phys, buf, len); }
    bool write(uint64_t phys, const void *buf, size_t len) override
    {
        return mem.write(phys, buf, len);
    }
};

// Another node, seen only through its connection.
struct FakeNode : l0hub::NodeLink {
    std::vector<l0hub::Event> got;
    uint32_t beat = 0;
    void down(const std::vector<l0hub::Event> &batch) override
    {
        got.insert(got.end(), batch.begin(), batch.end());
    }
    bool read(uint64_t phys, void *buf, size_t len) override
    {
        if (phys != l0hub::kHeartbeatPhys || len != 4)
            return false;
        std::memcpy(buf, &beat, 4);
        return true;
    }
    bool write(uint64_t, const void *, size_t) override { return true; }
    std::vector<int> codes()
    {
        std::vector<int> c;
        for (auto &e : got)
            c.push_back(as_event(e).ev_id);
        got.clear();
        return c;
    }
};

class HubTest : public RykTest
{
  protected:
    void before_load() override
    {
        hub.set_time(1700000000, 250000);
        l0hub::MeshData mesh;
        mesh.coords = {{0, 0, 0}, {1, 2, 3}};
        mesh.topology = 3;
        mesh.sysnodes = {node_word(1), node_word(2)};
        mesh.boot[14] = 9;
        hub.set_mesh(mesh);
        hub.connect(kNid, real);
        hub.connect(26, fake26);
        hub.connect(27, fake27);
        l0ch::set_uplink([this](const l0ch::Event &e) { return hub.up(kNid, e); });
    }
    void TearDown() override
    {
        RykTest::TearDown();
        l0ch::reset();
    }
    // A forwarding request as a node's agent sends it.
    void forward(unsigned nid, int evcode, int code, vk_service_id_t filter)
    {
        vk_event_t ev{};
        ev.ev_id = evcode;
        ev.ev_gen = filter;
        int32_t d[3] = {0, 1, code};
        std::memcpy(ev.ev_data, d, 12);
        ev.ev_len = 12;
        ASSERT_EQ(hub.up(nid, raw(ev)), 0);
    }
    l0hub::Hub hub;
    std::shared_ptr<RealNode> real = std::make_shared<RealNode>();
    std::shared_ptr<FakeNode> fake26 = std::make_shared<FakeNode>();
    std::shared_ptr<FakeNode> fake27 = std::make_shared<FakeNode>();
};

TEST_F(HubTest, MeshBufferIsFilledAtLoad)
{
    Proc p(500);
    ASSERT_EQ(p.open(), 0);
    ryk_meshcoord c{1, 0, 0};
    ASSERT_EQ(p.ioctl(RYK_IOC_GET_MESHCOORD, (unsigned long)&c), 0);
    EXPECT_EQ(c.z, 3);
    int v = 0;
    ASSERT_EQ(p.ioctl(RYK_IOC_GET_NUM_SYSNODES, (unsigned long)&v), 0);
    EXPECT_EQ(v, 2);
    std::vector<unsigned char> boot(RYK_BOOT_CFG_LEN);
    ASSERT_EQ(p.ioctl(RYK_IOC_GET_BOOT_CFG, (unsigned long)boot.data()), 0);
    EXPECT_EQ(boot[14], 9);
}

TEST_F(HubTest, EventsGoToNodesThatForwardedThemNeverBack)
{
    auto any = any_filter();
    forward(26, ec_l0_subscribe, ec_service_failed, any);
    forward(26, ec_l0_subscribe, ec_service_failed, any); // a second process, same pair
    forward(kNid, ec_l0_subscribe, ec_service_failed, any);
    {
        Proc p(510);
        ASSERT_EQ(p.open(), 0);
        ASSERT_EQ(p.reg(0x77, 1), 0);
    }
    settle();
    EXPECT_EQ(fake26->codes(), std::vector<int>{ec_service_failed});
    EXPECT_TRUE(fake27->codes().empty());
    forward(26, ec_l0_unsubscribe, ec_service_failed, any);
    EXPECT_EQ(hub.forwardings(26, ec_service_failed, any), 1);
    {
        Proc p(511);
        ASSERT_EQ(p.open(), 0);
        ASSERT_EQ(p.reg(0x77, 2), 0);
    }
    settle();
    EXPECT_EQ(fake26->codes(), std::vector<int>{ec_service_failed});
    forward(26, ec_l0_unsubscribe, ec_service_failed, any);
    {
        Proc p(512);
        ASSERT_EQ(p.open(), 0);
        ASSERT_EQ(p.reg(0x77, 3), 0);
    }
    settle();
    EXPECT_TRUE(fake26->codes().empty());
}

TEST_F(HubTest, ForwardedSubscriptionReceivesAnotherNodesEvent)
{
    Proc z(520);
    ASSERT_EQ(z.open(), 0);
    auto nb = svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, node_word(26));
    ASSERT_EQ(z.subscribe(ec_service_started, nb), 0);
    settle();
    EXPECT_EQ(hub.forwardings(kNid, ec_service_started, nb), 1);
    // Node 26's agent sends; the hub routes it to this node only.
    vk_event_t ev = down_event(ec_service_started, {svid(4, 0x55, node_word(26))}, "svc");
    ASSERT_EQ(hub.up(26, raw(ev)), 0);
    l0ch::sync();
    vk_event_t got{};
    ASSERT_EQ(z.get(&got), 0);
    EXPECT_EQ(got.ev_gen.svid_inst, 4u);
    EXPECT_EQ(std::string((char *)got.ev_data, got.ev_len), "svc");
    EXPECT_TRUE(fake27->codes().empty());
}

TEST_F(HubTest, ControllerTimeAndInjectedEvents)
{
    Proc h(530);
    ASSERT_EQ(h.open(), 0);
    vk_service_id_t l0 = svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, node_word(kNid, rt_l0));
    ASSERT_EQ(h.subscribe(ec_l0_time, l0), 0);
    ASSERT_EQ(h.subscribe(ec_node_failed, any_filter()), 0);
    vk_event_t ask = event(ec_l0_time, svid(0, 0, node_word(kNid, rt_l0)), std::string(4, '\0'));
    ASSERT_EQ(h.send(ask), 0);
    l0ch::sync();
    // The request itself matches too; the reply carries the controller's time.
    vk_event_t got{};
    bool seen = false;
    while (h.check() == 1) {
        ASSERT_EQ(h.get(&got), 0);
        if (got._ev_stp.tv_sec == 1700000000) {
            seen = true;
            EXPECT_EQ(got.ev_gen.svid_node.vk_node_s._node_type, (unsigned)rt_l0);
        }
    }
    EXPECT_TRUE(seen);

    hub.inject(kNid, ec_node_failed, {svid(0, 0, node_word(40)), svid(0, 0, node_word(41))});
    l0ch::sync();
    std::vector<unsigned> nids;
    while (h.check() == 1) {
        ASSERT_EQ(h.get(&got), 0);
        nids.push_back(got.ev_gen.svid_node.vk_node_s._node_id);
        int32_t n;
        std::memcpy(&n, got.ev_data, 4);
        EXPECT_EQ(n, 2);
    }
    EXPECT_EQ(nids, (std::vector<unsigned>{40, 41}));

    // Malformed events from the controller are refused; the node goes on.
    l0hub::Event bad{};
    int32_t huge = 1000;
    std::memcpy(bad.data() + 68, &huge, 4);
    int32_t len = 256;
    std::memcpy(bad.data() + 64, &len, 4);
    hub.inject_raw(kNid, bad);
    l0ch::sync();
    EXPECT_EQ(h.check(), 0);
    EXPECT_FALSE(nk::node_dead());
}

TEST_F(HubTest, HeartbeatWatch)
{
    task_struct *t = nullptr;
    ASSERT_TRUE(testsupport::wait_until([&] { return (t = find_task_by_pid(rykd_hb_pid())); }));
    uint64_t ms = 0;
    hub.sample(ms);
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(testsupport::wait_until([&] { return nk::task_sleeping(t); }));
        uint32_t w = hub.heartbeat(kNid);
        nk::clock_advance(HZ);
        ASSERT_TRUE(testsupport::wait_until([&] {
            hub.sample(ms);
            return hub.heartbeat(kNid) != w;
        }));
        ms += 1000;
        hub.sample(ms);
    }
    EXPECT_NEAR(hub.rate(kNid), 1.0, 0.21);
    EXPECT_FALSE(hub.stalled(kNid, 3000));
    for (int i = 0; i < 4; i++) {
        ms += 1000;
        hub.sample(ms);
    }
    EXPECT_TRUE(hub.stalled(26, 3000)); // the fake node never beats
}

// A forwarding request as a node's agent sends it.
l0hub::Event forwarding(int evcode, int code, vk_service_id_t filter)
{
    vk_event_t ev{};
    ev.ev_id = evcode;
    ev.ev_gen = filter;
    int32_t d[3] = {0, 1, code};
    std::memcpy(ev.ev_data, d, 12);
    ev.ev_len = 12;
    return raw(ev);
}

// However long the machine runs, the hub keeps a ring of each node's
// heartbeat samples and events, and a bounded set of its forwardings.
TEST(HubKeep, WhatANodeLeavesStaysBounded)
{
    l0hub::Hub hub(64);
    auto n26 = std::make_shared<FakeNode>(), n27 = std::make_shared<FakeNode>();
    hub.connect(26, n26);
    hub.connect(27, n27);
    vk_event_t ev{};
    ev.ev_id = ec_log_msg;
    for (uint32_t i = 0; i < 100000; i++) {
        n26->beat = i;
        hub.sample(i * 100ull);
        ev.ev_priority = int32_t(i);
        ASSERT_EQ(hub.up(i % 2 ? 27 : 26, raw(ev)), 0);
    }
    for (unsigned nid : {26u, 27u}) {
        EXPECT_EQ(hub.kept(nid).samples, 64u);
        EXPECT_EQ(hub.kept(nid).events, 64u);
    }
    EXPECT_EQ(hub.heartbeat(26), 99999u);
    EXPECT_NEAR(hub.rate(26), 10.0, 0.01); // one beat a sample, ten samples a second
    EXPECT_FALSE(hub.stalled(26, 3000));   // the ring spans less than the window
    // The newest events of both nodes, in the order they came.
    auto got = hub.received();
    ASSERT_EQ(got.size(), 128u);
    for (size_t i = 0; i < got.size(); i++) {
        int32_t want = int32_t(100000 - 128 + i);
        EXPECT_EQ(as_event(got[i].second).ev_priority, want);
        EXPECT_EQ(got[i].first, want % 2 ? 27u : 26u);
    }

    auto any = any_filter();
    for (size_t i = 0; i < l0hub::kMaxForwardings + 10; i++)
        ASSERT_EQ(hub.up(27, forwarding(ec_l0_subscribe, ec_service_failed, any)), 0);
    EXPECT_EQ(hub.kept(27).forwardings, l0hub::kMaxForwardings);
    EXPECT_EQ(hub.forwardings_refused(), 10u);
}

// A node's link that drops and comes back keeps what the node forwarded; a
// channel loaded afresh starts over. Controller events reach the nodes that
// forwarded them, and a node whose link is down gets nothing.
TEST(HubKeep, ResumedLinkKeepsForwardings)
{
    l0hub::Hub hub;
    auto n26 = std::make_shared<FakeNode>(), n27 = std::make_shared<FakeNode>();
    hub.connect(26, n26);
    hub.connect(27, n27);
    auto any = any_filter();
    ASSERT_EQ(hub.up(26, forwarding(ec_l0_subscribe, ec_node_failed, any)), 0);
    std::vector<vk_service_id_t> dead = {svid(0, 0, node_word(40))};
    EXPECT_EQ(hub.publish(ec_node_failed, dead), 1);
    EXPECT_EQ(n26->codes(), std::vector<int>{ec_node_failed});
    EXPECT_TRUE(n27->codes().empty());

    hub.disconnect(26);
    EXPECT_EQ(hub.up(26, forwarding(ec_l0_subscribe, ec_node_failed, any)), -1);
    EXPECT_EQ(hub.publish(ec_node_failed, dead), 0);
    EXPECT_TRUE(n26->codes().empty());
    hub.connect(26, n26, true);
    EXPECT_EQ(hub.publish(ec_node_failed, dead), 1);
    EXPECT_EQ(n26->codes(), std::vector<int>{ec_node_failed});

    hub.disconnect(26);
    hub.connect(26, n26);
    EXPECT_EQ(hub.publish(ec_node_failed, dead), 0);
    EXPECT_EQ(hub.publish(ec_node_failed, {}), -1);
}

} // namespace
