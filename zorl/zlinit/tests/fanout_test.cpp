/* This node's share of a launch's placement list and its branches in the control tree. */
#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include <string>
#include <tuple>
#include <vector>

#include "zldaemon.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"

namespace
{

// The node the tests run as; SetUp stores it in zlLog.nid, against which the placement list is
// compared.
constexpr int kOwnNid = 100;

using Branch = std::tuple<int, int, int>; /* targ, tIndex, tLen */

class FanOut : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string hosts;
        for (int nid = 100; nid <= 300; nid++)
            hosts += "127.1.0." + std::to_string(nid % 250) + " nid" +
                     std::to_string(100000 + nid).substr(1) + "\n";
        root_.write("etc/hosts", hosts);
        zlLog.nid = kOwnNid;
    }
    void TearDown() override
    {
        zlLog.nid = -1;
        freeApInfo(ap_);
    }

    /* Runs the set-up on a launch of these PEs, as a received message. */
    const char *setup(const std::vector<int> &peNid, int fanout, int start = -1, int ents = -1,
                      int cmd = 0, const std::vector<const char *> &argv = {"/bin/app", "app", ""},
                      int flags = 0)
    {
        XMLRPC_REQUEST m = lz_createMsg("launch");
        int f;
        std::vector<int> cmds(peNid.size(), cmd), cpus(peNid.size(), 1);
        lz_setIntArray(m, "pe_nid", peNid.data(), static_cast<int>(peNid.size()), &f);
        lz_setIntArray(m, "pe_cmd", cmds.data(), static_cast<int>(cmds.size()), &f);
        lz_setIntArray(m, "pe_cpus", cpus.data(), static_cast<int>(cpus.size()), &f);
        lz_setStringArray(m, "argv", argv.data(), static_cast<int>(argv.size()), &f);
        // A fanout of 0 leaves the argument out of the message, which tests the default; a
        // negative start or ents does the same for its own argument.
        if (fanout)
            lz_setInt(m, "fanout", fanout, &f);
        if (start >= 0)
            lz_setInt(m, "_tfStart", start, &f);
        if (ents >= 0)
            lz_setInt(m, "_tfEnts", ents, &f);
        int len = 0;
        char *xml = lz_msgToXML(m, &len);
        lz_freeMsg(m);
        // Replaces ap_ without freeing it, so a test that calls setup() in a loop must free the
        // record after each round.
        ap_ = newApInfo();
        ap_->apid = 9;
        ap_->placementFlags = static_cast<uint32_t>(flags);
        ap_->launchReq = lz_parseMsg(xml, len);
        free(xml);
        // Null means the set-up succeeded; otherwise the result is the text of the refusal.
        return fanOutSetup(ap_);
    }

    std::vector<Branch> branches() const
    {
        std::vector<Branch> out;
        for (const auto &b : ap_->branch)
            if (b.targ >= 0)
                out.emplace_back(b.targ, b.tIndex, b.tLen);
        return out;
    }

    static std::vector<int> oneEach(int remote)
    {
        // Entry 0 is this node, so the remote entries start at index 1: oneEach(2) gives 100, 101,
        // 102.
        std::vector<int> v{kOwnNid};
        for (int i = 1; i <= remote; i++)
            v.push_back(kOwnNid + i);
        return v;
    }

    testsupport::NodeRoot root_;
    struct apInfo *ap_ = nullptr;
};

TEST_F(FanOut, BranchesTakeWholeRunsAndTheFanoutIsEvenAndAtMost32)
{
    // The share of a branch is rounded up: ten remote entries over 4 branches give 3, 3, 3 and 1.
    // An odd fanout of 7 drops to 6, so twelve entries go out in twos, while 1 is raised to 2.
    // tIndex counts from the start of the whole list, so the first branch begins at 1, behind this
    // node's own entry.
    struct Case {
        const char *name;
        std::vector<int> peNid;
        int fanout;
        std::vector<Branch> expect;
    } cases[] = {
        {"ten nodes, fanout 4",
         oneEach(10),
         4,
         {{101, 1, 3}, {104, 4, 3}, {107, 7, 3}, {110, 10, 1}}},
        {"fanout 7 is 6",
         oneEach(12),
         7,
         {{101, 1, 2}, {103, 3, 2}, {105, 5, 2}, {107, 7, 2}, {109, 9, 2}, {111, 11, 2}}},
        {"fanout 1 is 2", oneEach(4), 1, {{101, 1, 2}, {103, 3, 2}}},
        {"only this node", {100, 100}, 2, {}},
        {"runs are not split", {100, 101, 101, 102, 103, 103, 103}, 2, {{101, 1, 3}, {103, 4, 3}}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(setup(c.peNid, c.fanout), nullptr) << c.name;
        EXPECT_EQ(branches(), c.expect) << c.name;
        freeApInfo(ap_);
        // TearDown frees ap_ as well, so a stale pointer would be freed twice.
        ap_ = nullptr;
    }
    // Both the default and a value over the limit end up at 32 branches, so 64 remote entries are
    // shared out in twos: 101 at index 1, 103 at index 3, and so on.
    for (int fanout : {0, 33}) {
        ASSERT_EQ(setup(oneEach(64), fanout), nullptr);
        auto b = branches();
        ASSERT_EQ(b.size(), 32u) << "fanout " << fanout;
        for (size_t i = 0; i < b.size(); i++)
            EXPECT_EQ(b[i], Branch(101 + 2 * static_cast<int>(i), 1 + 2 * static_cast<int>(i), 2));
        freeApInfo(ap_);
        ap_ = nullptr;
    }
}

TEST_F(FanOut, AForwardedShareCoversOnlyItsRange)
{
    // Start 1 with 4 entries covers indices 1 to 4, which hold 100, 100, 101, 102; nodes 200 and
    // 300 at the ends belong to others. The branches still carry indices into the full list, 3 and
    // 4, not offsets within the range.
    ASSERT_EQ(setup({200, 100, 100, 101, 102, 300}, 0, 1, 4), nullptr);
    EXPECT_EQ(ap_->firstPeHere, 1);
    EXPECT_EQ(ap_->pesHere, 2);
    EXPECT_EQ(branches(), (std::vector<Branch>{{101, 3, 1}, {102, 4, 1}}));
}

TEST_F(FanOut, Refusals)
{
    // An empty string ends a command in argv, so these lists hold one command and 0 is the only
    // valid index. Only the dot-name case sets PLACE_SEND_AOUT, under which the executable needs a
    // usable file name.
    struct Case {
        const char *name;
        std::vector<int> peNid;
        int start, ents, cmd;
        std::vector<const char *> argv;
        int flags;
        std::string text;
    } cases[] = {
        {"range past the end",
         {100},
         1,
         1,
         0,
         {"/bin/app", ""},
         0,
         "placement range 1 + 1 is outside pe_nid of 1 entries"},
        {"range too long",
         {100, 101},
         1,
         5,
         0,
         {"/bin/app", ""},
         0,
         "placement range 1 + 5 is outside pe_nid of 2 entries"},
        {"negative command",
         {100},
         -1,
         -1,
         -1,
         {"/bin/app", ""},
         0,
         "pe_cmd -1 is not a command index"},
        {"command index with no command",
         {100},
         -1,
         -1,
         2,
         {"/bin/app", ""},
         0,
         "pe_cmd 2 is not a command index"},
        {"dot name",
         {100},
         -1,
         -1,
         0,
         {"/x/.", ""},
         PLACE_SEND_AOUT,
         "executable name \".\" names no file"},
        {"other node", {101}, -1, -1, 0, {"/bin/app", ""}, 0, "target node 101 this node 100"},
    };
    for (const auto &c : cases) {
        const char *err = setup(c.peNid, 0, c.start, c.ents, c.cmd, c.argv, c.flags);
        // A launch that is wrongly accepted returns null; "(none)" turns that into a readable
        // mismatch.
        EXPECT_EQ(err ? err : "(none)", c.text) << c.name;
        freeApInfo(ap_);
        ap_ = nullptr;
    }
}

} // namespace
