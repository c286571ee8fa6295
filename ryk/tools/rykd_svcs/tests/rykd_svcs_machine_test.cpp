// rykd_svcs on two nodes joined by the controller hub: a service's failure
// reaches a subscriber on the other node once, and a shutdown event for one
// node ends only that node's manager.
#include "testnode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace testnode;

namespace
{

constexpr int kA = 1, kB = 2;

class TwoNodes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!can_run_programs())
            GTEST_SKIP() << "programs on a node need root and the pids cgroup";
        ASSERT_TRUE(m.start()) << m.error();
    }
    std::unique_ptr<Program> manager(int nid, std::vector<std::string> args)
    {
        args.insert(args.begin(), {RYKD_SVCS, "-d", "-b", "1"});
        return std::make_unique<Program>(m, nid, args);
    }
    Machine m{{kA, kB}};
};

TEST_F(TwoNodes, AServiceFailureReachesTheOtherNodeOnce)
{
    Listener a(m, kA), b(m, kB);
    ASSERT_TRUE(a.ok() && b.ok());
    // Node A listens for services of type 0x400 on node B only (and for a
    // marker of type 0x401), once the forwardings have reached the hub.
    unsigned long ups = m.frames_up()[kA];
    ASSERT_EQ(a.subscribe(ec_service_failed, svid(VK_SVID_INST_ANY, 0x400, b.node())), 0);
    ASSERT_EQ(a.subscribe(ec_service_failed, svid(VK_SVID_INST_ANY, 0x401, b.node())), 0);
    ASSERT_TRUE(eventually([&] { return m.frames_up()[kA] >= ups + 2; }));
    std::ofstream(m.file("svc.conf"))
        << "gone 0 -1 0 0x400 3 " << RYK_TESTSVC << " " << m.file("gone") << " exit 0\n";
    auto fm = manager(kB, {"-P", std::string(SVINFOD) + " -f " + m.file("svc.conf")});
    ASSERT_TRUE(a.wait_count(ec_service_failed, 0x400, 1, 20s)) << fm->out() << fm->err();
    // Events from B reach A in order: a second copy of the failure, made as
    // the first went out, would come before a marker sent from B now.
    ASSERT_EQ(b.send(ec_service_failed, svid(1, 0x401, b.node()), "mark"), 0);
    ASSERT_TRUE(a.wait_count(ec_service_failed, 0x401, 1));
    auto got = a.of(ec_service_failed, 0x400);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ev_gen.svid_node.vk_node_s._node_id, (unsigned)kB);
    EXPECT_EQ(got[0].ev_gen.svid_inst, 3u);
    EXPECT_EQ(std::string((char *)got[0].ev_data, got[0].ev_len), "gone");
}

TEST_F(TwoNodes, AShutdownForOneNodeEndsOnlyItsManager)
{
    auto fa = manager(kA, {"-D", "-S", "/bin/touch " + m.file("downA")});
    auto fb = manager(kB, {"-D", "-S", "/bin/touch " + m.file("downB")});
    // Injected until B's manager ends: one that comes before its subscription
    // has reached the hub is lost.
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(m.hub_ctl("inject-event " + std::to_string(ec_ryk_shutdown) + " " +
                                std::to_string(kB)),
                      0);
            return fb->wait(1s) != -1;
        },
        30s))
        << fb->err();
    EXPECT_EQ(fb->wait(), 0) << fb->err();
    EXPECT_TRUE(fs::exists(m.file("downB")));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(fa->running());
    EXPECT_FALSE(fs::exists(m.file("downA")));
}

} // namespace
