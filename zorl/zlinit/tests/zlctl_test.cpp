/*
 * Fills in an application record, has the control message writers send from it, and reads the
 * result back from the other end of a link, so that the writer and the parser are checked against
 * each other. The fixture gives the record one end as its `controlFd`; a test calls the writer and
 * takes the message from the far end. Two tests need no link: one turns a user message into XML
 * and parses it in memory, the other checks the merging of exit codes and signals as a plain
 * table. The log settings are global, and the node id set there shows up in the message text.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <memory>

#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"

using namespace zltest;

namespace
{

struct ApDeleter {
    void operator()(apInfo *ap) const { freeApInfo(ap); }
};
using ApPtr = std::unique_ptr<apInfo, ApDeleter>;

class Writers : public ::testing::Test
{
  protected:
    Link up;
    ApPtr ap{newApInfo()};
    void SetUp() override
    {
        // A write to a link whose reader has closed must return an error; with the default action
        // the signal would end the whole test program.
        signal(SIGPIPE, SIG_IGN);
        zlLog.nid = 7;
        zlLog.toStdout = 1;
        zlLog.debugMask = 0;
        lz_limits.frameMs = 2000;
        ap->apid = 4242;
        ap->controlFd = up.near;
    }
};

TEST_F(Writers, EveryControlTypeParsesBackWithItsMembers)
{
    ap->lliRequest = APPLLI_SIGNAL;
    ap->lliSignal = 10;
    int targets[] = {-1};
    ap->lliTargets = static_cast<int32_t *>(malloc(sizeof targets));
    memcpy(ap->lliTargets, targets, sizeof targets);
    ap->lliTargetCount = 1;
    ap->utime = 5;
    ap->stime = 6;
    ap->exitCodes[0] = 1;
    // The 11 stands behind the 9 with an empty slot between them. The exit message has to bring
    // them out as {11, 0, 9, 0}: the two change places and the gap stays.
    ap->exitSignals[0] = 9;
    ap->exitSignals[2] = 11;
    ap->outputFd = 2;
    int32_t pe[] = {0, 1}, nid[] = {7, 7}, pid[] = {100, 101};
    mergeNidPid(&ap->gatherMap, 2, 1, pe, nid, pid);

    struct Case {
        const char *type;
        const char *text;
        // What `n` means depends on the type: the text length for stdout and stderr, the action
        // for ctxsw, and 0 in the other rows.
        int n;
        std::vector<const char *> members;
    };
    // All rows share one record, so their order counts: the process map filled above must still be
    // whole when the procmaprep row comes, and that row empties it.
    const Case cases[] = {
        {ZORLMSG_APPLLI, nullptr, 0, {"nid", "request", "signal", "target"}},
        {ZORLMSG_CTXSW, nullptr, CTXSW_DONE, {"action", "apid"}},
        {ZORLMSG_EXPORTED, nullptr, 0, {"apid"}},
        {ZORLMSG_EXIT, nullptr, 0, {"apid", "utime", "stime", "exitarray", "sigarray"}},
        {ZORLMSG_KILLAPID, nullptr, 0, {"apid", "flags", "nid", "signal"}},
        {ZORLMSG_NIDPID, nullptr, 0, {"nid", "pe", "pid"}},
        {ZORLMSG_PROCMAPREP, nullptr, 0, {"apid", "nid", "pe", "pid"}},
        {ZORLMSG_STATUSREP, nullptr, 0, {"apid"}},
        {ZORLMSG_STDOUT, "hello", 5, {"msgtext", "nid", "fd"}},
        {ZORLMSG_STDERR, "oops", 4, {"msgtext", "nid", "fd"}},
        {ZORLMSG_TOOLHELPREP, "done", 0, {"msgtext"}},
        {ZORLMSG_CHKPNTREP, "why", 0, {"apid", "msg", "flags"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        formControlMsg(c.type, ap.get(), c.text, c.n);
        Msg m = recvMsg(up.far);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.type(), c.type);
        // Only presence is checked, so a member added to a message does not fail here until it is
        // listed.
        for (const char *member : c.members)
            EXPECT_TRUE(m.has(member)) << member;
        if (!strcmp(c.type, ZORLMSG_EXIT)) {
            EXPECT_EQ(m.ints("sigarray"), (std::vector<int>{11, 0, 9, 0}));
            EXPECT_EQ(m.text("utime"), "5");
        }
        if (!strcmp(c.type, ZORLMSG_PROCMAPREP)) {
            EXPECT_EQ(m.ints("pid"), (std::vector<int>{100, 101}));
            EXPECT_EQ(ap->gatherMap.count, 0) << "the gathered map is emptied once sent";
        }
        if (!strcmp(c.type, ZORLMSG_STDOUT)) {
            int len = 0;
            const char *b = lz_getBase64(m.req, "msgtext", &len);
            EXPECT_EQ(std::string(b, len), "hello");
        }
    }
    // Each call must have written exactly one message; a second one from the last call would still
    // be waiting here.
    EXPECT_FALSE(readable(up.far, 0));
}

TEST_F(Writers, KillapidFlagsFollowHowProcessesEnded)
{
    // Bit 1 of `ifSignaled` gives flag 2 and bit 2 gives flag 1, so 3 gives 3. With no bit set the
    // flags are still 1, not 0.
    const std::array<std::pair<uint32_t, int>, 4> cases = {{{0, 0}, {1, 2}, {2, 1}, {3, 3}}};
    for (auto [bits, flags] : cases) {
        ap->ifSignaled = bits;
        // Cleared so that the value found after the call comes from this case and not from the one
        // before.
        ap->killApidSent = 0;
        formControlMsg(ZORLMSG_KILLAPID, ap.get(), nullptr, 0);
        Msg m = recvMsg(up.far);
        ASSERT_TRUE(m);
        EXPECT_EQ(m.integer("flags"), flags) << bits;
        EXPECT_EQ(m.integer("signal"), 9);
        EXPECT_EQ(ap->killApidSent, bits);
    }
}

TEST_F(Writers, UserMessageTextIsCutAt4095)
{
    // The limit covers the prefix too: "[NID 00007] " takes 12 characters, which leaves room for
    // 4083 of the 5000.
    std::string longText(5000, 'x');
    XMLRPC_REQUEST msg = formUserMsg(ZORLMSG_MSGFATAL, "%s", longText.c_str());
    int len = 0;
    char *xml = lz_msgToXML(msg, &len);
    lz_freeMsg(msg);
    Msg m(lz_parseMsg(xml, len));
    // The parsed message is read after its XML is freed, so it must not depend on that buffer.
    free(xml);
    std::string text = m.text("msgtext");
    EXPECT_EQ(text.size(), 4095u);
    EXPECT_EQ(text.rfind("[NID 00007] xxx", 0), 0u);
}

TEST_F(Writers, StatusrepOfOnlyALinkRecordIsEmpty)
{
    // A record straight from `newApInfo`, with no apid set, stands for a link. The list is global,
    // so it must be unlinked before it is freed.
    apInfo *link = newApInfo();
    linkApInfo(&apList, link);
    formControlMsg(ZORLMSG_STATUSREP, ap.get(), nullptr, 0);
    unlinkApInfo(link);
    freeApInfo(link);
    Msg m = recvMsg(up.far);
    ASSERT_TRUE(m);
    // Starts at -1 so that the 0 expected below can only come from the call.
    int n = -1;
    free(lz_getStringArray(m.req, "apid", &n, 0));
    EXPECT_EQ(n, 0);
}

TEST_F(Writers, DistributeWritesEveryLiveBranchAndNamesTheDeadOne)
{
    Link b0, b1, b2;
    Link *links[] = {&b0, &b1, &b2};
    for (int i = 0; i < 3; i++) {
        ap->branch[i].targ = 10 + i;
        ap->branch[i].fd = links[i]->near;
    }
    // The middle branch is the broken one: a message at `b2` then proves that the loop goes on
    // after a failure. The -1 keeps the stale descriptor number from being used again.
    close(b1.far);
    b1.far = -1;
    XMLRPC_REQUEST msg = formUserMsg(ZORLMSG_MSGINFO, "to all");
    char *err = nullptr;
    EXPECT_EQ(distributeControlMsg(ap.get(), msg, nullptr, 0, nullptr, &err), -1);
    lz_freeMsg(msg);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err).find("write failure to node 11"), std::string::npos) << err;
    free(err);
    EXPECT_EQ(recvMsg(b0.far).type(), ZORLMSG_MSGINFO);
    EXPECT_EQ(recvMsg(b2.far).type(), ZORLMSG_MSGINFO);
}

TEST(MergeInfo, Table)
{
    zlLog.toStdout = 1;
    using Set = std::array<uint32_t, 4>;
    struct Case {
        Set set;
        Set src;
        int count;
        int kind;
        Set want;
    };
    // In the signal rows 15 and 6 take the place of a 9, while 11 keeps the front. A new exit code
    // needs a free slot, so 5 is dropped from a full set, and a source of 3 entries against a set
    // of 4 is ignored. With no source at all the signals are still reordered.
    const Case cases[] = {
        {{9, 0, 0, 0}, {15, 0, 0, 0}, 4, MERGE_SIGNALS, {15, 0, 0, 0}},
        {{11, 9, 0, 0}, {6, 0, 0, 0}, 4, MERGE_SIGNALS, {11, 6, 0, 0}},
        {{1, 2, 3, 4}, {5, 0, 0, 0}, 4, MERGE_EXIT_CODES, {1, 2, 3, 4}},
        {{1, 0, 0, 0}, {5, 0, 0, 0}, 3, MERGE_EXIT_CODES, {1, 0, 0, 0}},
        {{9, 0, 11, 0}, {}, 0, MERGE_SIGNALS, {11, 0, 9, 0}},
        /* A value already held further on is not taken again into a free slot. */
        {{0, 3, 0, 0}, {3, 0, 0, 0}, 4, MERGE_EXIT_CODES, {0, 3, 0, 0}},
        {{2, 0, 0, 0}, {2, 4, 2, 0}, 4, MERGE_EXIT_CODES, {2, 4, 0, 0}},
    };
    for (const Case &c : cases) {
        Set s = c.set;
        mergeInfo(s.data(), 4, c.count ? c.src.data() : nullptr, c.count, c.kind);
        EXPECT_EQ(s, c.want);
    }
}

} // namespace
