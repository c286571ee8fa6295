/*
 * Drives readControlMsg with one apInfo standing between a controller and up to three branches. A
 * test writes a message to the far end of a link, has readControlMsg take it from the near end,
 * and then reads the far ends to see what was relayed, answered or held back. The local actions
 * behind shepOps are replaced by fakes that note their calls in one shared record, so SetUp clears
 * that record before each test and TearDown puts the real table back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"

using namespace zltest;

namespace
{

// switchResult is an input, the answer a test wants from fakeSwitch; the other fields record what
// the router called.
struct Calls {
    int ctxsw = 0;
    int lastAction = 0;
    int switchResult = CTXSW_DONE;
    int barrier = 0;
    int presence = 0;
    int aoutBlocks = 0;
} calls;

int fakeSwitch(apInfo *, int action)
{
    calls.ctxsw++;
    calls.lastAction = action;
    return calls.switchResult;
}
int fakePresent(apInfo *)
{
    calls.presence++;
    return 0;
}
void fakeBarrier(apInfo *)
{
    calls.barrier++;
}
const char *fakeAout(apInfo *, const msgHdr *, const char *, int)
{
    calls.aoutBlocks++;
    return nullptr;
}
// Fills every slot asked for, so two local PEs get pids 500 and 501.
int fakePids(apInfo *, int32_t *pids, int max)
{
    for (int i = 0; i < max; i++)
        pids[i] = 500 + i;
    return max;
}

struct ApDeleter {
    void operator()(apInfo *ap) const { freeApInfo(ap); }
};

class Router : public ::testing::Test
{
  protected:
    Link up;
    Link br[3];
    std::unique_ptr<apInfo, ApDeleter> ap{newApInfo()};
    // Member initializers run before SetUp, so this copy is taken before the fakes go in.
    struct shepOps saved = shepOps;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        zlLog.nid = 7;
        zlLog.toStdout = 1;
        zlLog.debugMask = 0;
        lz_limits.frameMs = 2000;
        calls = Calls();
        shepOps.contextSwitch = fakeSwitch;
        shepOps.localPresent = fakePresent;
        shepOps.exitBarrier = fakeBarrier;
        shepOps.localAout = fakeAout;
        shepOps.getLocalPids = fakePids;
        ap->apid = 99;
        ap->controlFd = up.near;
    }
    void TearDown() override { shepOps = saved; }

    // n may be at most 3, the size of br. Branch i gets target 20 + i, and calling this again also
    // resets the switch state of those branches.
    void branches(int n)
    {
        for (int i = 0; i < n; i++) {
            ap->branch[i].targ = 20 + i;
            ap->branch[i].fd = br[i].near;
            ap->branch[i].ctxswState = CTXSW_DONE; /* no switch open */
        }
    }
    // An apid of 0 leaves the field out of the message altogether, rather than sending a zero.
    static XMLRPC_REQUEST msg(const char *type, uint64_t apid = 99)
    {
        XMLRPC_REQUEST m = lz_createMsg(type);
        int f;
        if (apid)
            lz_setU64(m, "apid", apid, &f);
        return m;
    }
    /* Sends from the controller (-1) or a branch and routes it. */
    void route(int from, XMLRPC_REQUEST m)
    {
        int peer = from < 0 ? up.far : br[from].far;
        int near = from < 0 ? up.near : br[from].near;
        sendMsg(peer, m);
        // A failed ASSERT here leaves route but not the calling test, which goes on.
        ASSERT_EQ(readControlMsg(near, ap.get()), 1);
    }
    bool quietUp() { return !readable(up.far, 50); }
};

TEST_F(Router, CtxswFromControllerWithoutBranchesSwitchesAndAnswers)
{
    // With no branch to wait for, the answer goes out in the same call and carries the local
    // result.
    XMLRPC_REQUEST m = msg(ZORLMSG_CTXSW);
    int f;
    lz_setInt(m, "action", CTXSW_OUT, &f);
    route(-1, m);
    EXPECT_EQ(calls.ctxsw, 1);
    EXPECT_EQ(calls.lastAction, CTXSW_OUT);
    Msg r = recvMsg(up.far);
    EXPECT_EQ(r.type(), ZORLMSG_CTXSW);
    EXPECT_EQ(r.integer("action"), CTXSW_DONE);
}

TEST_F(Router, CtxswWhileABranchIsStillOpenIsRejected)
{
    branches(1);
    // State 0 marks a switch the branch has not answered yet. A new request is then refused with
    // CTXSW_STARTING, without a local switch or a relay.
    ap->branch[0].ctxswState = 0;
    XMLRPC_REQUEST m = msg(ZORLMSG_CTXSW);
    int f;
    lz_setInt(m, "action", CTXSW_IN, &f);
    route(-1, m);
    EXPECT_EQ(calls.ctxsw, 0);
    EXPECT_EQ(recvMsg(up.far).integer("action"), CTXSW_STARTING);
    EXPECT_FALSE(readable(br[0].far, 50));
}

TEST_F(Router, CtxswBranchAnswersCombine)
{
    struct Case {
        int a, b, local, want;
    };
    // Columns are the two branch answers, the local result and the combined answer. CTXSW_STARTING
    // outranks CTXSW_FAIL, and CTXSW_FAIL outranks CTXSW_DONE: in the second row DONE, STARTING
    // and a local FAIL give STARTING.
    const Case cases[] = {
        {CTXSW_DONE, CTXSW_FAIL, CTXSW_DONE, CTXSW_FAIL},
        {CTXSW_DONE, CTXSW_STARTING, CTXSW_FAIL, CTXSW_STARTING},
        {CTXSW_DONE, CTXSW_DONE, CTXSW_DONE, CTXSW_DONE},
        {CTXSW_DONE, CTXSW_DONE, CTXSW_FAIL, CTXSW_FAIL},
    };
    branches(2);
    for (const Case &c : cases) {
        calls.switchResult = c.local;
        XMLRPC_REQUEST m = msg(ZORLMSG_CTXSW);
        int f;
        lz_setInt(m, "action", CTXSW_IN, &f);
        route(-1, m);
        // Reading the relayed requests here keeps them from being taken for the next round's.
        EXPECT_EQ(recvMsg(br[0].far).type(), ZORLMSG_CTXSW);
        EXPECT_EQ(recvMsg(br[1].far).type(), ZORLMSG_CTXSW);
        // An answer has the same type as the request; coming from a branch is what makes it one.
        m = msg(ZORLMSG_CTXSW);
        lz_setInt(m, "action", c.a, &f);
        route(0, m);
        EXPECT_TRUE(quietUp()) << "no answer before every branch has answered";
        m = msg(ZORLMSG_CTXSW);
        lz_setInt(m, "action", c.b, &f);
        route(1, m);
        EXPECT_EQ(recvMsg(up.far).integer("action"), c.want) << c.a << " " << c.b << " " << c.local;
    }
}

TEST_F(Router, KillapidFromABranchIsPassedUpOnce)
{
    branches(1);
    for (int i = 0; i < 2; i++) {
        XMLRPC_REQUEST m = msg(ZORLMSG_KILLAPID);
        int f;
        lz_setInt(m, "flags", KILL_SIGNALED, &f);
        route(0, m);
    }
    EXPECT_EQ(recvMsg(up.far).type(), ZORLMSG_KILLAPID);
    // The receive above took one message, so silence here means the second kill was absorbed.
    EXPECT_TRUE(quietUp());
}

TEST_F(Router, KillapidFromControllerWithoutSignalUsesSigint)
{
    branches(1);
    route(-1, msg(ZORLMSG_KILLAPID));
    EXPECT_EQ(ap->pendingSignal, KILL_DEFAULT_SIGNAL);
    EXPECT_TRUE(ap->killApidSent & KILL_TAKEN);
    EXPECT_EQ(ap->aout.aoutState, APINFO_AOUT_ABANDONED);
    EXPECT_EQ(recvMsg(br[0].far).type(), ZORLMSG_KILLAPID);
    EXPECT_EQ(calls.presence, 1);
}

TEST_F(Router, ChkpntRefusalsAnswerAndRelayNothing)
{
    branches(1);
    struct Case {
        uint64_t apid;
        int flags;
        const char *why;
    };
    const Case cases[] = {
        {99, CHKPNT_KILL | CHKPNT_PERIODIC, "kill and periodic flags set"},
        {99, 0, "with bad flags"},
        {98, CHKPNT_BEGIN, "with bad apid"},
    };
    for (const Case &c : cases) {
        XMLRPC_REQUEST m = msg(ZORLMSG_CHKPNT, c.apid);
        int f;
        lz_setInt(m, "flags", c.flags, &f);
        route(-1, m);
        Msg r = recvMsg(up.far);
        EXPECT_EQ(r.type(), ZORLMSG_CHKPNTREP);
        // The text names ap's own apid, so the third case still says 99 although the message
        // carried 98.
        EXPECT_EQ(r.text("msg"), std::string("[NID 7] Apid 99 ZORLMSG_CHKPNT message ") + c.why);
        EXPECT_EQ(ap->chkpntState, 1);
        EXPECT_FALSE(readable(br[0].far, 20));
    }
}

TEST_F(Router, ChkpntRoundTripAnswersOnceEveryBranchReplied)
{
    branches(2);
    XMLRPC_REQUEST m = msg(ZORLMSG_CHKPNT);
    int f;
    lz_setInt(m, "flags", CHKPNT_BEGIN | CHKPNT_KILL, &f);
    route(-1, m);
    EXPECT_EQ(recvMsg(br[0].far).type(), ZORLMSG_CHKPNT);
    EXPECT_EQ(recvMsg(br[1].far).type(), ZORLMSG_CHKPNT);
    route(0, msg(ZORLMSG_CHKPNTREP));
    EXPECT_TRUE(quietUp());
    route(1, msg(ZORLMSG_CHKPNTREP));
    EXPECT_EQ(recvMsg(up.far).type(), ZORLMSG_CHKPNTREP);
    EXPECT_EQ(ap->chkpntState, 2);
}

TEST_F(Router, MsgwarnIsThrottledPerClass)
{
    // The second 2 is dropped as a repeat, while 1 is another class and still gets through.
    const int throttles[] = {2, 2, 1};
    for (int t : throttles) {
        XMLRPC_REQUEST m = msg(ZORLMSG_MSGWARN, 0);
        int f;
        lz_setInt(m, "throttle", t, &f);
        route(-1, m);
    }
    EXPECT_EQ(recvMsg(up.far).integer("throttle"), 2);
    EXPECT_EQ(recvMsg(up.far).integer("throttle"), 1);
    EXPECT_TRUE(quietUp());
}

TEST_F(Router, ProcmapGathersAndMismatchedReplyStillCounts)
{
    branches(2);
    ap->firstPeHere = 4;
    ap->pesHere = 2;
    route(-1, msg(ZORLMSG_PROCMAP, 0));
    EXPECT_EQ(recvMsg(br[0].far).type(), ZORLMSG_PROCMAP);
    EXPECT_EQ(recvMsg(br[1].far).type(), ZORLMSG_PROCMAP);

    XMLRPC_REQUEST m = msg(ZORLMSG_PROCMAPREP);
    int f;
    // One nid against two PEs makes this reply inconsistent: its entries are left out of the
    // result, yet branch 0 counts as having answered, or the gathering would never finish.
    int one[] = {20}, two[] = {0, 1};
    lz_setIntArray(m, "nid", one, 1, &f);
    lz_setIntArray(m, "pe", two, 2, &f);
    lz_setIntArray(m, "pid", two, 2, &f);
    route(0, m);
    EXPECT_TRUE(quietUp());
    m = msg(ZORLMSG_PROCMAPREP);
    int nid[] = {21}, pe[] = {6}, pid[] = {77};
    lz_setIntArray(m, "nid", nid, 1, &f);
    lz_setIntArray(m, "pe", pe, 1, &f);
    lz_setIntArray(m, "pid", pid, 1, &f);
    route(1, m);
    Msg r = recvMsg(up.far);
    EXPECT_EQ(r.type(), ZORLMSG_PROCMAPREP);
    EXPECT_EQ(r.ints("pe"), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(r.ints("pid"), (std::vector<int>{500, 501, 77}));
    EXPECT_EQ(r.ints("nid"), (std::vector<int>{7, 7, 21}));
}

TEST_F(Router, ApplliTargets)
{
    branches(1);
    ap->firstPeHere = 8;
    ap->pesHere = 4;
    struct Case {
        std::vector<int> targets;
        int want;
    };
    // PEs 8 to 11 are here. A target of -1 means all, 9 falls inside the range, and 0 and 12 fall
    // outside, 12 being one past the end.
    const Case cases[] = {{{-1}, 12}, {{3, 9}, 12}, {{0, 12}, 0}};
    for (const Case &c : cases) {
        // Otherwise the 12 from an earlier case would still stand in the last one, which expects
        // 0.
        ap->pendingSignal = 0;
        XMLRPC_REQUEST m = msg(ZORLMSG_APPLLI, 0);
        int f;
        lz_setInt(m, "request", APPLLI_SIGNAL, &f);
        lz_setInt(m, "signal", 12, &f);
        lz_setIntArray(m, "target", c.targets.data(), static_cast<int>(c.targets.size()), &f);
        route(-1, m);
        EXPECT_EQ(ap->pendingSignal, c.want);
        EXPECT_EQ(recvMsg(br[0].far).type(), ZORLMSG_APPLLI)
            << "relayed down first, whatever it asks";
    }
}

TEST_F(Router, BlockForAnotherCommandIsRelayedNotStored)
{
    branches(1);
    ap->cmdIndex = 1;
    ap->xfer = &ap->aout;
    // With cmdIndex 1, the block for command 2 is just relayed, while those for 1 and for
    // LZ_BLK_ALLCMDS are relayed and also handed to localAout, which makes two calls.
    const int16_t cmds[] = {2, 1, LZ_BLK_ALLCMDS};
    for (int16_t cmd : cmds) {
        msgHdr h{};
        memcpy(h.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN);
        h.length = 4;
        h.blockNum = 3;
        h.blockCmd = cmd;
        lz_send_msg(up.far, nullptr, "abcd", 4, &h);
        ASSERT_EQ(readControlMsg(up.near, ap.get()), 1);
        int status;
        msgHdr *got = nullptr;
        sockaddr_in from;
        ASSERT_TRUE(readable(br[0].far, 2000));
        char *p = recvAttMsg(br[0].far, &status, &got, &from);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->blockCmd, cmd);
        EXPECT_EQ(got->blockNum, 3);
        EXPECT_EQ(std::string(p, 4), "abcd");
        free(p);
        free(got);
    }
    EXPECT_EQ(calls.aoutBlocks, 2);

    /* Executables come only from the controller: one from a branch goes nowhere. */
    branches(2);
    msgHdr h{};
    memcpy(h.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN);
    h.length = 4;
    h.blockCmd = LZ_BLK_ALLCMDS;
    lz_send_msg(br[1].far, nullptr, "evil", 4, &h);
    ASSERT_EQ(readControlMsg(br[1].near, ap.get()), 1);
    EXPECT_EQ(calls.aoutBlocks, 2);
    EXPECT_FALSE(readable(br[0].far, 50));
    EXPECT_TRUE(quietUp());
}

TEST_F(Router, ExitAggregationEntersTheBarrierOnce)
{
    branches(2);
    auto exitMsg = [](bool withUtime, int code) {
        XMLRPC_REQUEST m = msg(ZORLMSG_EXIT);
        int f;
        if (withUtime)
            lz_setU64(m, "utime", 3, &f);
        lz_setU64(m, "stime", 1, &f);
        int codes[] = {code, 0, 0, 0}, sigs[] = {9, 0, 0, 0};
        lz_setIntArray(m, "exitarray", codes, 4, &f);
        lz_setIntArray(m, "sigarray", sigs, 4, &f);
        return m;
    };
    route(0, exitMsg(true, 2));
    EXPECT_EQ(calls.barrier, 0);
    /* A report without utime still counts the branch as exited. */
    route(1, exitMsg(false, 5));
    // The barrier is entered when the last branch reports, even though that report lacked a field.
    EXPECT_EQ(calls.barrier, 1);
    EXPECT_EQ(ap->utime, 3u);
    // Stays 2 from the first report: the code 5 of the report without utime is not taken over.
    EXPECT_EQ(ap->exitCodes[0], 2u);
    EXPECT_EQ(ap->exitSignals[0], 9u);
}

TEST_F(Router, ClosedLinkReadsNothingAndMalformedInputIsSurvived)
{
    sendMsg(up.far, lz_createMsg("nosuchtype"));
    // An unknown type or unparsable text costs just that message: the call still returns 1, and 0
    // is the result for a closed peer.
    EXPECT_EQ(readControlMsg(up.near, ap.get()), 1);
    const char junk[] = "ZORLXML\0\x05\0\0\0\0\0\0\0";
    msgHdr h{};
    memcpy(h.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN);
    h.length = 5;
    (void)junk;
    lz_send_msg(up.far, nullptr, "<bad>", 5, &h);
    EXPECT_EQ(readControlMsg(up.near, ap.get()), 1);
    branches(1);
    close(br[0].far);
    br[0].far = -1;
    EXPECT_EQ(readControlMsg(br[0].near, ap.get()), 0);
}

} // namespace
