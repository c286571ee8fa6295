/*
 * Node-failure events through the real resiliency agent: three nodes with
 * ryk loaded and the controller hub between them, zlinit on each, and an
 * application over all three (the head with two branches). The hub
 * reports a node failed or halted as the controllers would, to every node
 * that asked for it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testnode.h"
#include "zlnode.h"
#include "zlpeer.h"

namespace
{

/* Generous: a slow build (sanitizers) on a loaded machine forks daemons and shepherds slowly. */
constexpr int kWaitMs = 60000;
constexpr uint64_t kApid = 7;
constexpr int kNodeHalt = 0x4040000b;

class NodeFailure : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!testnode::can_run_programs())
            GTEST_SKIP()
                << "zlinit binds port 607 and the nodes need job containers: root and cgroups only";
        int base = zltest::nidBase(count_);
        for (int i = 0; i < count_; i++)
            nids_.push_back(base + i);
        machine_ = std::make_unique<testnode::Machine>(nids_);
        ASSERT_TRUE(machine_->start()) << machine_->error();
        chmod(out_.path().c_str(), 0777); /* the PEs report there */
        for (int nid : nids_) {
            nodes_.push_back(
                std::make_unique<zltest::ZlNode>(machine_->root(nid), nid, nids_, false));
            /* -D 0x803: the watch's subscriptions are logged. */
            ASSERT_TRUE(nodes_.back()->start({}, "0x803")) << nodes_.back()->log();
        }
    }
    void TearDown() override
    {
        nodes_.clear();
        machine_.reset();
    }

    /*
     * Launches the application with both node layouts watched and waits until it runs and watches.
     * Each watched node in both layouts, but the head knows its controller (the launcher) in one:
     * with three nodes, five node watches on the head, two on each branch (its head).
     */
    void launch(int fanout = 0, std::vector<size_t> want = {5, 2, 2})
    {
        zlpeer::LaunchDescription app;
        app.apid = kApid;
        app.uid = app.gid = 1000;
        app.flags = 0x100;
        app.pe_nid = nids_;
        app.pe_cmd.assign(count_, 0);
        app.pe_cpus.assign(count_, 0x1);
        app.fanout = fanout;
        app.cmds = {
            {ZL_APPROBE, "approbe", "out=" + out_.path().string(), "identity", "sleep=120000"}};
        std::string err;
        auto l = zlpeer::Link::connect(nodes_[0]->addr(), 607, &err);
        ASSERT_TRUE(l) << err;
        link_.emplace(std::move(*l));
        ASSERT_TRUE(link_->send(zlpeer::launch_request(app)));
        for (int rank = 0; rank < count_; rank++)
            ASSERT_TRUE(testsupport::wait_until(
                [&] {
                    return std::filesystem::exists(out_.path() / ("pe" + std::to_string(rank)));
                },
                kWaitMs))
                << "PE " << rank << " never started\n"
                << nodes_[0]->log();
        for (int i = 0; i < count_; i++)
            ASSERT_TRUE(testsupport::wait_until([&] { return subscribed(i) == want[i]; }, kWaitMs))
                << nodes_[i]->log();
        for (auto &n : nodes_)
            EXPECT_EQ(n->log().find("event subscribe for nid"), std::string::npos) << n->log();
    }

    size_t subscribed(int node) const
    {
        std::string log = nodes_[node]->log(), mark = "RYK event subscribe ";
        size_t n = 0;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            n++;
        return n;
    }

    /*
     * Has the hub report an event until it says `want`: a subscription
     * travels to the hub a little after the call that made it.
     */
    bool report(const std::string &what, const std::string &want)
    {
        return testsupport::wait_until(
            [&] {
                std::string said;
                return machine_->hub_ctl(what, &said) == 0 && said.find(want) != std::string::npos;
            },
            kWaitMs);
    }

    /* The launcher's messages until the exit, the link's close or the deadline: the msgfatal texts.
     */
    std::vector<std::string> fatalsUntilTheEnd()
    {
        std::vector<std::string> texts;
        while (auto r = link_->next(kWaitMs)) {
            if (r->msg.type() == "msgfatal")
                texts.push_back(r->msg.get_string("msgtext").value_or(""));
            if (r->msg.type() == "exit") {
                link_->close(); /* as the launcher does: the head lets the application go then */
                break;
            }
        }
        return texts;
    }

    /* Every node lets the application go: no record, and its cpuset (which outlives no PE) removed.
     */
    void expectGoneEverywhere()
    {
        std::string cpuset = "dev/cpuset/" + std::to_string(kApid);
        for (auto &n : nodes_) {
            EXPECT_TRUE(testsupport::wait_until([&] { return !n->exists(cpuset); }, kWaitMs))
                << "node " << n->nid() << " still runs the application\n"
                << n->log();
            EXPECT_TRUE(testsupport::wait_until(
                [&] {
                    std::string e;
                    auto l = zlpeer::Link::connect(n->addr(), 607, &e);
                    if (!l || !l->send(zlpeer::status_request()))
                        return false;
                    auto r = l->next(kWaitMs);
                    return r && r->msg.get_strings("apid")
                                    .value_or(std::vector<std::string>{"x"})
                                    .empty();
                },
                kWaitMs))
                << "node " << n->nid() << " still holds the application";
        }
    }

    std::string received(int nid, const char *name) const
    {
        return "Apid 7 RYK " + std::string(name) + " event(" +
               std::to_string(std::string(name) == "ec_node_failed" ? ec_node_failed : kNodeHalt) +
               ") received for nid " + std::to_string(nid);
    }

    int count_ = 3;
    testsupport::TempDir out_{"zlevout"};
    std::vector<int> nids_;
    std::unique_ptr<testnode::Machine> machine_;
    std::vector<std::unique_ptr<zltest::ZlNode>> nodes_;
    std::optional<zlpeer::Link> link_;
};

TEST_F(NodeFailure, AFailedBranchEndsTheApplicationAndTheLauncherIsTold)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    /* Routed as the controllers route it: only the head watches its first branch. */
    ASSERT_TRUE(report("inject-node-failed " + std::to_string(nids_[1]), "ok: to 1 nodes"));

    std::vector<std::string> fatals = fatalsUntilTheEnd();
    std::string text = "[NID " + zltest::nidName(nids_[0]).substr(3) +
                       "] Apid 7 killed. Received node failed or "
                       "halted event for nid " +
                       std::to_string(nids_[1]);
    EXPECT_NE(std::find(fatals.begin(), fatals.end(), text), fatals.end())
        << (fatals.empty() ? "no msgfatal" : fatals[0]) << "\n"
        << nodes_[0]->log();
    EXPECT_NE(nodes_[0]->log().find(received(nids_[1], "ec_node_failed")), std::string::npos)
        << nodes_[0]->log();
    expectGoneEverywhere();
}

TEST_F(NodeFailure, AHaltedControllerEndsTheApplicationBelowItWithoutAWord)
{
    ASSERT_NO_FATAL_FAILURE(launch());
    /*
     * Both branches watch the head (the head's own controller is the launcher). Each is told
     * directly: routed, the event could reach one branch before the other's watch is known.
     */
    for (int i : {1, 2})
        ASSERT_TRUE(report("inject-event " + std::to_string(kNodeHalt) + " " +
                               std::to_string(nids_[0]) + " --to " + std::to_string(nids_[i]),
                           "ok: to node " + std::to_string(nids_[i])));

    for (int i : {1, 2})
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return nodes_[i]->log().find(received(nids_[0], "ec_node_halt")) !=
                       std::string::npos;
            },
            kWaitMs))
            << nodes_[i]->log();
    /* The head sees its branches go, and says so; nothing below it speaks of the event. */
    std::vector<std::string> fatals = fatalsUntilTheEnd();
    for (const std::string &t : fatals)
        EXPECT_EQ(t.find("Received node failed or halted event"), std::string::npos) << t;
    EXPECT_EQ(nodes_[0]->log().find("RYK ec_node_halt"), std::string::npos) << nodes_[0]->log();
    expectGoneEverywhere();
}

/* Four nodes with fanout 2: the head's first branch is itself the controller of the third node. */
class NodeFailureBelowTheHead : public NodeFailure
{
  protected:
    NodeFailureBelowTheHead() { count_ = 4; }
};

TEST_F(NodeFailureBelowTheHead, ABranchNodeWhoseOwnBranchFailsTellsTheLauncherThroughTheHead)
{
    /* The middle node watches the head in both layouts and its own branch in both. */
    ASSERT_NO_FATAL_FAILURE(launch(2, {5, 4, 2, 2}));
    ASSERT_TRUE(report("inject-event " + std::to_string(ec_node_failed) + " " +
                           std::to_string(nids_[2]) + " --to " + std::to_string(nids_[1]),
                       "ok: to node " + std::to_string(nids_[1])));

    /* The middle node's text reaches the launcher through the head; the launcher then ends it. */
    std::string text = "[NID " + zltest::nidName(nids_[1]).substr(3) +
                       "] Apid 7 killed. Received node failed or halted event for nid " +
                       std::to_string(nids_[2]);
    bool told = false, killed = false;
    std::vector<std::string> fatals;
    while (auto r = link_->next(kWaitMs)) {
        if (r->msg.type() == "msgfatal") {
            fatals.push_back(r->msg.get_string("msgtext").value_or(""));
            told |= fatals.back() == text;
        }
        if (told && !killed) {
            killed = link_->send(zlpeer::killapid_request(kApid, 9, 3));
        }
        if (r->msg.type() == "exit") {
            link_->close();
            break;
        }
    }
    EXPECT_TRUE(told) << (fatals.empty() ? "no msgfatal" : fatals[0]) << "\n" << nodes_[1]->log();
    EXPECT_NE(nodes_[1]->log().find(received(nids_[2], "ec_node_failed")), std::string::npos)
        << nodes_[1]->log();
    /* Nobody else was told of the event; the head only relayed. */
    for (int i : {0, 2, 3})
        EXPECT_EQ(nodes_[i]->log().find("RYK ec_node_failed"), std::string::npos)
            << nodes_[i]->log();
    expectGoneEverywhere();
}

} // namespace
