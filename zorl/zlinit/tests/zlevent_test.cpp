/*
 * A shepherd's watch on the nodes of its tree, against a /dev/ryk that
 * records subscriptions and hands out the events a test queues.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <ryk/ryk_ioctl.h>

#include "apinfo.h"
#include "testsupport/fake_device.h"
#include "testsupport/temp_dir.h"
#include "zldaemon.h"
#include "zlevent.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"

namespace
{

/* The agent's side of /dev/ryk as far as subscriptions and delivery go. */
struct Agent {
    // Guards both containers, which the device callback and the test bodies use.
    std::mutex mu;
    std::vector<ryk_sub_req> subs;
    std::deque<vk_event_t> queued;

    // A negative errno in the reply is a failure. Opening succeeds, and any operation other than
    // an ioctl gets `-ENOTTY`.
    testsupport::DeviceReply call(const sr_request &r)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (r.op == SR_OP_OPEN)
            return {0};
        if (r.op != SR_OP_IOCTL)
            return {-ENOTTY};
        switch (static_cast<uint32_t>(r.arg[0])) {
        case RYK_IOC_SUBSCRIBE: {
            ryk_sub_req req;
            // The request lies in the caller's memory, so it is copied in from there and, once it
            // has its handle, copied back.
            if (!testsupport::FakeDevice::peek(r.pid, r.arg[1], &req, sizeof req))
                return {-EFAULT};
            // Handles count from 1: the third subscription gets 3, and 0 is never given out.
            req.handle = subs.size() + 1;
            subs.push_back(req);
            testsupport::FakeDevice::poke(r.pid, r.arg[1], &req, sizeof req);
            return {0};
        }
        case RYK_IOC_CHECK_MESSAGE:
            // Answers whether something waits, not how much: three queued events still give 1.
            return {queued.empty() ? 0 : 1};
        case RYK_IOC_GET_MESSAGE: {
            if (queued.empty())
                return {-EAGAIN};
            // The event is copied out before it is popped, as the reference to the front ends with
            // the pop.
            testsupport::FakeDevice::poke(r.pid, r.arg[1], &queued.front(), sizeof(vk_event_t));
            queued.pop_front();
            return {0};
        }
        default:
            return {-ENOTTY};
        }
    }
    void event(int code, int nid)
    {
        // Everything but the code and the node id stays zero.
        vk_event_t ev;
        memset(&ev, 0, sizeof ev);
        ev.ev_id = code;
        ev.ev_gen.svid_node.vk_node_s._node_id = static_cast<uint32_t>(nid);
        std::lock_guard<std::mutex> lock(mu);
        queued.push_back(ev);
    }
};

int presentCalls;
int countPresent(struct apInfo *)
{
    // The comma counts the call and then returns 1 whatever the count was.
    return presentCalls++, 1;
}

/* The library keeps /dev/ryk open for the process: one node and one agent for every test here. */
class NodeEvents : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The device's path lies under the root and its callback uses the agent, so both must
        // exist first; the teardown deletes them in reverse.
        root_ = new testsupport::NodeRoot();
        agent_ = new Agent();
        dev_ = new testsupport::FakeDevice(
            root_->path() / "dev/ryk",
            [](testsupport::FakeDevice::Conn &, const sr_request &r) { return agent_->call(r); });
    }
    static void TearDownTestSuite()
    {
        delete dev_;
        delete agent_;
        delete root_;
    }
    void SetUp() override
    {
        zlLog.toStdout = 1;
        zlLog.nid = 9;
        // `shepOps` is global, so the whole table is kept and put back after each test.
        savedOps_ = shepOps;
        shepOps.localPresent = countPresent;
        presentCalls = 0;
        {
            std::lock_guard<std::mutex> lock(agent_->mu);
            // The agent outlives the single test; without this, subscriptions from an earlier test
            // would upset the counts.
            agent_->subs.clear();
            agent_->queued.clear();
        }
        ap_ = newApInfo();
        ap_->apid = 21;
        ap_->controllerNid = 4;
        // A duplicate, because the event handler may give up this descriptor while `link_` still
        // holds its own.
        ap_->controlFd = dup(link_.near);
        for (auto &b : ap_->branch)
            b.targ = b.fd = -1;
        // Branch 1 gets a node but no descriptor, so the tests also cover a branch that is known
        // but not connected.
        ap_->branch[0].targ = 6;
        ap_->branch[1].targ = 7;
        ap_->branch[0].fd = dup(branchLink_.near);
    }
    void TearDown() override
    {
        if (ap_->controlFd >= 0)
            close(ap_->controlFd);
        // Skips -1, which marks a branch never connected or already dropped by the handler.
        for (auto &b : ap_->branch)
            if (b.fd > 0)
                close(b.fd);
        freeApInfo(ap_);
        shepOps = savedOps_;
        zlLog.nid = -1;
    }

    static testsupport::NodeRoot *root_;
    static Agent *agent_;
    static testsupport::FakeDevice *dev_;
    struct shepOps savedOps_;
    zltest::Link link_, branchLink_;
    struct apInfo *ap_ = nullptr;
};
testsupport::NodeRoot *NodeEvents::root_;
Agent *NodeEvents::agent_;
testsupport::FakeDevice *NodeEvents::dev_;

TEST_F(NodeEvents, BothLayoutsOfEveryTreeNodeAreWatched)
{
    ap_->placementFlags = PLACE_QV_WATCH;
    subscribeTreeNodes(ap_);
    std::lock_guard<std::mutex> lock(agent_->mu);
    ASSERT_EQ(agent_->subs.size(), 12u) << "controller and two branches, two layouts, two events";
    struct Want {
        int nid;
        int arch;
    } order[] = {{4, 0}, {4, 2}, {6, 0}, {6, 2}, {7, 0}, {7, 2}};
    // The subscriptions come in pairs, failed before halt, by node and then by layout: i = 3 reads
    // entries 6 and 7, which are node 6 in layout 2.
    for (size_t i = 0; i < 6; i++) {
        const ryk_sub_req &failed = agent_->subs[2 * i], &halt = agent_->subs[2 * i + 1];
        EXPECT_EQ(failed.code, ec_node_failed);
        EXPECT_EQ(halt.code, ec_node_halt);
        EXPECT_EQ(failed.filter.svid_inst, VK_SVID_INST_ANY);
        EXPECT_EQ(failed.filter.svid_type, VK_SVID_TYPE_ANY);
        EXPECT_EQ(failed.filter.svid_node.vk_node_s._node_id, static_cast<uint32_t>(order[i].nid))
            << i;
        EXPECT_EQ(failed.filter.svid_node.vk_node_s._node_arch,
                  static_cast<uint32_t>(order[i].arch))
            << i;
        if (order[i].arch == 2) {
            EXPECT_EQ(failed.filter.svid_node.vk_node_sq7._node_comp_type, 15u);
        }
        // Compares every byte, so the two filters of a pair may differ in nothing; only the event
        // code outside them does.
        EXPECT_EQ(memcmp(&failed.filter, &halt.filter, sizeof failed.filter), 0);
    }
}

TEST_F(NodeEvents, QvOnlyTreesWatchOneLayout)
{
    // Three nodes in one layout with two events each make 6, and all of them must name layout 2.
    ap_->placementFlags = PLACE_QV_ONLY;
    subscribeTreeNodes(ap_);
    std::lock_guard<std::mutex> lock(agent_->mu);
    ASSERT_EQ(agent_->subs.size(), 6u);
    for (const auto &s : agent_->subs)
        EXPECT_EQ(s.filter.svid_node.vk_node_s._node_arch, 2u);
}

TEST_F(NodeEvents, FailedBranchKillsTheApplicationAndTellsTheLauncher)
{
    // Node 99 is neither the controller nor a branch. Its event must be used up without effect, or
    // the next call would not reach the one for node 6.
    agent_->event(ec_node_halt, 99);
    EXPECT_EQ(handleNodeEvent(ap_), 0);
    EXPECT_EQ(ap_->pendingSignal, 0) << "an unrelated nid changes nothing";
    EXPECT_GE(ap_->controlFd, 0);

    agent_->event(ec_node_failed, 6);
    EXPECT_EQ(handleNodeEvent(ap_), 0);
    EXPECT_EQ(ap_->pendingSignal, 9);
    // Counts over both events, so it also shows that the unrelated one never got as far as the
    // local processes.
    EXPECT_EQ(presentCalls, 1) << "the local processes get the signal";
    EXPECT_EQ(ap_->aout.aoutState, APINFO_AOUT_ABANDONED);
    EXPECT_EQ(ap_->branch[0].targ, -1);
    EXPECT_EQ(ap_->branch[0].fd, -1);
    EXPECT_EQ(ap_->controlFd, -1) << "the shepherd's own link goes too";
    // The text was written before the link was given up, so it can still be read from the far end.
    zltest::Msg m = zltest::recvMsg(link_.far);
    EXPECT_EQ(m.type(), ZORLMSG_MSGFATAL);
    EXPECT_EQ(m.text("msgtext"),
              "[NID 00009] Apid 21 killed. Received node failed or halted event for nid 6");
}

TEST_F(NodeEvents, FailedControllerKillsSilently)
{
    // Node 4 is the controller, so the way up is lost: the signal is set as for a branch, but no
    // message is sent and no branch is dropped.
    agent_->event(0x1234, 4); /* any code for a watched nid */
    EXPECT_EQ(handleNodeEvent(ap_), 0);
    EXPECT_EQ(ap_->pendingSignal, 9);
    EXPECT_EQ(ap_->controlFd, -1);
    EXPECT_EQ(ap_->branch[0].targ, 6) << "the branches stay";
    // `link_` still holds its near end open, so the far end sees no end of file that could pass
    // for data.
    EXPECT_FALSE(zltest::readable(link_.far, 100)) << "nothing can reach the launcher";

    // The link is already gone here. Had the event been handled, branch 1 would have lost its
    // node, as branch 0 does in the test above.
    agent_->event(ec_node_failed, 7);
    EXPECT_EQ(handleNodeEvent(ap_), 0) << "without a link the events wait";
    EXPECT_EQ(ap_->branch[1].targ, 7);
}

} // namespace
