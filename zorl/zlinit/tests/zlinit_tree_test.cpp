/* zlinit on several simulated nodes: a launch forwarded down the control tree and its exit back up. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zlnode.h"
#include "zlpeer.h"

namespace {

/* Generous: a slow build (sanitizers) on a loaded machine forks daemons and shepherds slowly. */
constexpr int kWaitMs = 30000;

TEST(ControlTree, LaunchGoesDownInBranchesOfTheFanoutAndTheExitComesBackUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "zlinit binds port 607 and takes requests from reserved ports: root only";
    constexpr int kNodes = 5;
    int base = zltest::nidBase(kNodes);
    std::vector<int> nids;
    for (int i = 0; i < kNodes; i++)
        nids.push_back(base + i);
    testsupport::TempDir dir("zltree");
    std::vector<std::unique_ptr<zltest::ZlNode>> nodes;
    for (int nid : nids) {
        nodes.push_back(std::make_unique<zltest::ZlNode>(dir.path() / zltest::nidName(nid), nid, nids));
        std::filesystem::create_directories(nodes.back()->root());
    }
    for (auto &n : nodes)
        ASSERT_TRUE(n->start()) << n->nid();

    /* The head, then four nodes of one PE each: with fanout 2 the head takes two branches of two. */
    zlpeer::LaunchDescription app;
    app.apid = 7;
    app.uid = app.gid = 1000;
    app.fanout = 2;
    app.pe_nid = nids;
    app.pe_cmd.assign(kNodes, 0);
    app.pe_cpus.assign(kNodes, 0x3);
    app.cmds = {{ZL_APPROBE, "approbe", "sleep=60000"}}; /* lives until it is signalled */
    std::string err;
    auto launch = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(launch) << err;
    ASSERT_TRUE(launch->send(zlpeer::launch_request(app)));

    /* Who forwarded to whom: head -> 1 and 3; 1 -> 2; 3 -> 4. */
    const int parent[kNodes] = {-1, 0, 1, 0, 3};
    for (int i = 1; i < kNodes; i++) {
        std::string from = "Apid 7 controller " + zltest::nidName(nids[parent[i]]);
        EXPECT_TRUE(testsupport::wait_until([&] { return nodes[i]->log().find(from) != std::string::npos; }, kWaitMs))
            << "node " << i << " expected its launch from node " << parent[i];
    }
    EXPECT_NE(nodes[0]->log().find("last branch[1].tLen 2"), std::string::npos);

    /* A kill order from the launcher reaches every node; the exits gather into one at the head. */
    ASSERT_TRUE(launch->send(zlpeer::killapid_request(7, 15, 3)));
    zlpeer::Transcript t = launch->run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited);
    ASSERT_FALSE(t.signals.empty());
    EXPECT_EQ(t.signals[0], 15);
    for (auto &n : nodes) {
        EXPECT_TRUE(testsupport::wait_until([&] {
            std::string e;
            auto l = zlpeer::Link::connect(n->addr(), 607, &e);
            if (!l || !l->send(zlpeer::status_request()))
                return false;
            auto r = l->next(kWaitMs);
            return r && r->msg.get_strings("apid").value_or(std::vector<std::string>{"x"}).empty();
        }, kWaitMs)) << "node " << n->nid() << " still holds the application";
        EXPECT_FALSE(n->exists("dev/cpuset/7"));
        EXPECT_TRUE(n->stop());
    }
}

} // namespace
