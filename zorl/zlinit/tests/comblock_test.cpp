/*
 * Drives the shared-memory blocks through which the daemon hands a command to a shepherd and
 * returns the answer to an admin requester. The fixture claims a block, forks a child as the
 * shepherd and records its pid. post() fills the block and wakes the child, doMasterCommand()
 * answers in the shared page, and shepReply() passes the result to the requester and makes the
 * block idle again. Parent and child share the page but not the application record, of which each
 * has its own copy after the fork.
 */
#include "comblock.h"

#include <gtest/gtest.h>
#include <testsupport/wait.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"

using namespace zltest;

namespace
{

void wake(int) {}

/*
 * A forked child plays the shepherd: it waits for SIGHUP and answers through
 * its block as a shepherd does, then reports the pending signal it was given
 * as its exit status when told to stop.
 */
class ComBlocks : public ::testing::Test
{
  protected:
    Link requester;  /* the admin requester's connection, kept in the block */
    Link controller; /* the shepherd's link up the tree */
    apInfo *ap = nullptr;
    pid_t shep = -1;
    int ix = -1;
    sigset_t saved;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        signal(SIGHUP, wake); /* as in the daemon: the shepherd's wake-up only interrupts */
        // Appears in the expected replies as five digits, "[NID 00003]".
        zlLog.nid = 3;
        zlLog.toStdout = 1;
        zlLog.debugMask = 0;
        // The page outlives a single test, so it is set up once per process, and before the fork
        // so that the child shares it.
        if (!comPage)
            initSharedMem();
        sigset_t hup;
        sigemptyset(&hup);
        sigaddset(&hup, SIGHUP);
        sigaddset(&hup, SIGTERM);
        // Blocked before the fork so that the child inherits the mask: a SIGHUP or SIGTERM sent
        // before it reaches sigwait() stays pending instead of being lost or ending it.
        sigprocmask(SIG_BLOCK, &hup, &saved);
        ap = newApInfo();
        ap->apid = 777;
        ap->controlFd = controller.near;
        ix = claimComBlock(ap->apid);
        ASSERT_GE(ix, 0);
        // Set before the fork, since the child finds its block through its own copy of the record.
        ap->comBlockIx = ix;
        linkApInfo(&apList, ap);
        shep = fork();
        ASSERT_GE(shep, 0);
        if (shep == 0)
            shepherd();
        // Has to precede the first request: makeShepRequest() panics while the block's shepherd
        // pid is 0.
        setComShepherd(ix, shep);
    }

    [[noreturn]] void shepherd()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGTERM);
        for (;;) {
            int sig = 0;
            sigwait(&set, &sig);
            // The pending signal is set in the child's private copy of the record, so the parent
            // can learn it only through the exit status.
            if (sig == SIGTERM)
                _exit(ap->pendingSignal);
            doMasterCommand(ap);
        }
    }

    void TearDown() override
    {
        if (shep > 0) {
            kill(shep, SIGKILL);
            waitpid(shep, nullptr, 0);
        }
        if (ix >= 0) {
            if (comPage->blocks[ix].replyFd == requester.near)
                comPage->blocks[ix].replyFd = -1; /* the Link closes it */
            releaseComBlock(ix, ap->apid);
        }
        unlinkApInfo(ap);
        freeApInfo(ap);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
    }

    /* Posts a command as the daemon does and waits for the shepherd's reply. */
    bool post(uint32_t cmd, int arg)
    {
        if (!isComIdle(ix))
            return false;
        prepareComBlock(ix);
        // The block gets a duplicate, so closing the block's descriptor leaves requester.near open
        // for the next command.
        comPage->blocks[ix].replyFd = dup(requester.near);
        comPage->blocks[ix].argument = arg;
        // Comes last because the shepherd may act at once and needs the argument already in place.
        makeShepRequest(ix, cmd);
        return testsupport::wait_until([&] { return isReplyPresent(ix) != 0; });
    }
};

TEST(ComPage, TwentySixBlocksInAPage)
{
    zlLog.toStdout = 1;
    if (!comPage)
        initSharedMem();
    ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
    EXPECT_EQ(comPage->count, 26);
    std::vector<int> claimed;
    for (int i = 0; i < 26; i++) {
        int got = claimComBlock(1000 + i);
        if (got < 0)
            break;
        claimed.push_back(got);
    }
    EXPECT_EQ(claimed.size(), 26u);
    EXPECT_EQ(claimComBlock(2000), -1) << "the 27th application finds no block";
    for (size_t i = 0; i < claimed.size(); i++)
        releaseComBlock(claimed[i], 1000 + i);
    // With all 26 blocks given back, the search starts again at the lowest index.
    EXPECT_EQ(claimComBlock(3000), 0);
    releaseComBlock(0, 3000);
}

TEST_F(ComBlocks, EveryCommandIsAnswered)
{
    struct Case {
        uint32_t cmd;
        int arg;
        const char *type;
        const char *text;
    };
    // The test command succeeds with argument 1 and fails with 0; command 5 stands for one the
    // shepherd doesn't know, which must still be answered.
    const Case cases[] = {
        {COM_CMD_TEST, 1, ZORLMSG_MSGINFO, "[NID 00003] Request complete"},
        {COM_CMD_TEST, 0, ZORLMSG_MSGFATAL, "[NID 00003] Fatal error on admin request"},
        {COM_CMD_SIGNAL, 15, ZORLMSG_MSGINFO, "[NID 00003] Request complete"},
        {COM_CMD_SWITCH_OUT, 0, ZORLMSG_MSGINFO, "[NID 00003] Request complete"},
        {5, 0, ZORLMSG_MSGFATAL, "[NID 00003] Fatal error on admin request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_TRUE(post(c.cmd, c.arg));
        EXPECT_FALSE(isComIdle(ix)) << "busy until the daemon has answered";
        EXPECT_EQ(nextShepReply(-1), ix);
        shepReply(ix);
        EXPECT_TRUE(isComIdle(ix));
        Msg m = recvMsg(requester.far);
        EXPECT_EQ(m.type(), c.type);
        EXPECT_EQ(m.text("msgtext"), c.text);
        if (c.cmd == COM_CMD_SWITCH_OUT) {
            Msg up = recvMsg(controller.far);
            EXPECT_EQ(up.type(), ZORLMSG_CTXSW);
            EXPECT_EQ(up.integer("action"), CTXSW_OUT);
        }
    }
    /* The signal command left its signal pending in the shepherd. */
    kill(shep, SIGTERM);
    int status = 0;
    waitpid(shep, &status, 0);
    // The child is already reaped; -1 keeps TearDown from signalling a pid that may belong to
    // another process.
    shep = -1;
    EXPECT_EQ(WEXITSTATUS(status), 15);
}

TEST_F(ComBlocks, UnansweredRequestIsCompletedByRelease)
{
    kill(shep, SIGKILL);
    waitpid(shep, nullptr, 0);
    shep = -1;
    prepareComBlock(ix);
    comPage->blocks[ix].replyFd = dup(requester.near);
    // Written directly instead of through makeShepRequest(), which would signal the shepherd that
    // has just been reaped.
    comPage->blocks[ix].command = COM_CMD_TEST;
    releaseComBlock(ix, ap->apid);
    // Keeps TearDown from releasing the block a second time.
    ix = -1;
    EXPECT_EQ(recvMsg(requester.far).text("msgtext"), "[NID 00003] Request complete");
}

TEST_F(ComBlocks, IndexLookups)
{
    int got = -2;
    EXPECT_EQ(getComIndex(ap->apid, &got), nullptr);
    EXPECT_EQ(got, ix);
    EXPECT_STREQ(getComIndex(12345, &got), "Apid 12345 not present");
    // 40 is 0x28, beyond the last index of 25.
    ap->comBlockIx = 40;
    EXPECT_STREQ(getComIndex(ap->apid, &got), "Apid 777 communication block idx corrupt (0x28)");
    ap->comBlockIx = -1;
    EXPECT_STREQ(getComIndex(ap->apid, &got), "Apid 777 has no communication block");
    ap->comBlockIx = ix;
}

/* No shepherd here: a death-test child must not leave a process holding its pipe. */
TEST(ComBlocksDeathTest, InconsistenciesPanic)
{
    // This style runs the test program afresh for each death check, so the child repeats the
    // set-up below before it reaches the failing call.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zlLog.toStdout = 1;
    if (!comPage)
        initSharedMem();
    int ix = claimComBlock(555);
    ASSERT_GE(ix, 0);
    /* The facility writes to standard output; the death matcher reads standard error. */
    EXPECT_DEATH((zlLog.stream = stderr, makeShepRequest(ix, COM_CMD_TEST)),
                 "PANIC: .*makeShepRequest: shepPid 0");
    // The count is one past the last valid index: 26 blocks are numbered 0 to 25.
    EXPECT_DEATH((zlLog.stream = stderr, isComIdle(comPage->count)), "Bad index 26");
    // Apid 1 doesn't own the block, 555 does, so the release is refused and the block is still
    // there for the proper release below.
    EXPECT_DEATH((zlLog.stream = stderr, releaseComBlock(ix, 1)), "apid 1, shmem block");
    releaseComBlock(ix, 555);
}

} // namespace
