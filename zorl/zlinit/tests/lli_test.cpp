/*
 * The shepherd's side of the pipe channel, in this process: the test writes
 * requests on 108 as PEs would (well-behaved or not) and reads the replies on
 * 110. The shepherd must never wait inside a request or a reply: a watchdog
 * ends the test when a call does.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <zorl/appif.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apinfo.h"
#include "lli.h"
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

struct Reply {
    int status = -1;
    int pid = 0;
    std::string payload;
};

std::string header(int code, int pid, uint64_t length)
{
    struct lliRequestHdr h = {code, pid, length};
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

std::string ints(std::vector<int32_t> v)
{
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 4);
}

class Channel : public ::testing::Test
{
  protected:
    Link up;
    std::unique_ptr<apInfo, ApDeleter> ap{newApInfo()};

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        /* A call that waits on the PEs never returns: end the test instead of hanging. */
        signal(SIGALRM, SIG_DFL);
        alarm(30);
        zlLog.nid = 7;
        zlLog.toStdout = 1;
        zlLog.debugMask = 0;
        ap->apid = 0x12d;
        ap->totalPEs = 1;
        ap->pesHere = 1;
        ap->controlFd = up.near;
        lliStallMs = LLI_STALL_MS;
        ASSERT_EQ(lliSetupPipes(), 0);
    }
    void TearDown() override
    {
        for (int fd = ZORL_APP_LLI_REQ_WRITE; fd <= ZORL_APP_LLI_REPLY_WRITE; fd++)
            close(fd);
        alarm(0);
    }

    static void put(const std::string &bytes)
    {
        ASSERT_EQ(lliWriteAll(ZORL_APP_LLI_REQ_WRITE, bytes.data(), bytes.size()), 0);
    }

    /* The shepherd's loop over the channel alone, until done() or ms have passed. */
    bool serveUntil(const std::function<bool()> &done, int ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            int wait = lliWaitMs();
            struct pollfd p[2] = {{ZORL_APP_LLI_REQ_READ, POLLIN, 0},
                                  {ZORL_APP_LLI_REPLY_WRITE, POLLOUT, 0}};
            int n = lliRepliesWaiting() ? 2 : 1;
            poll(p, n, wait >= 0 && wait < 20 ? wait : 20);
            if (p[0].revents & POLLIN) {
                EXPECT_EQ(getLliMessage(ap.get()), 0);
            }
            if (n == 2 && (p[1].revents & POLLOUT))
                lliFlushReplies();
            lliCheckStall(ap.get());
        }
        return true;
    }

    /* The next reply on 110, or status -1 when none is there. */
    static Reply reply(int ms = 0)
    {
        Reply r;
        if (!readable(ZORL_APP_LLI_REPLY_READ, ms))
            return r;
        struct lliReplyHdr h;
        if (lliReadAll(ZORL_APP_LLI_REPLY_READ, &h, sizeof h) < 0)
            return r;
        r.status = h.status;
        r.pid = h.pid;
        r.payload.resize(h.length);
        if (h.length && lliReadAll(ZORL_APP_LLI_REPLY_READ, &r.payload[0], h.length) < 0)
            r.status = -2;
        return r;
    }

    /* Serves until a reply is there and takes it. */
    Reply served(int ms = 5000)
    {
        serveUntil([] { return readable(ZORL_APP_LLI_REPLY_READ, 0); }, ms);
        return reply();
    }
};

std::string apidBytes(uint64_t apid)
{
    return std::string(reinterpret_cast<const char *>(&apid), sizeof apid);
}

TEST_F(Channel, ARequestArrivingInPiecesIsServedWithoutWaitingForTheRest)
{
    /* Half a header: the intake takes it and returns at once. */
    std::string whole = header(ZORL_APP_LLI_ZORL_REQ_APID, 4001, 0);
    put(whole.substr(0, 8));
    ASSERT_TRUE(readable(ZORL_APP_LLI_REQ_READ, 1000));
    EXPECT_EQ(getLliMessage(ap.get()), 0);
    EXPECT_GE(lliWaitMs(), 0) << "a request is under way";
    EXPECT_EQ(reply().status, -1);
    put(whole.substr(8));
    Reply r = served();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.pid, 4001);
    EXPECT_EQ(r.payload, apidBytes(0x12d));
    EXPECT_EQ(lliWaitMs(), -1);

    /* A payload in pieces, with the next request right behind its last piece. */
    std::string sig = header(ZORL_APP_LLI_ZORL_REQ_SIGNAL, 4002, 8) + ints({10, 0});
    put(sig.substr(0, 19));
    ASSERT_TRUE(serveUntil([] { return lliWaitMs() >= 0; }));
    put(sig.substr(19) + header(ZORL_APP_LLI_ZORL_REQ_EXIT, 4003, 0));
    r = served();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.pid, 4002);
    r = served();
    EXPECT_EQ(r.pid, 4003);
    EXPECT_EQ(ap->exitNotices, 1);
    Msg m = recvMsg(up.far);
    ASSERT_TRUE(m);
    EXPECT_EQ(m.integer("signal"), 10);
    EXPECT_EQ(m.ints("target"), std::vector<int>{0});
}

TEST_F(Channel, ARequestThatStopsHalfWayIsRefusedAndTheChannelGoesOn)
{
    lliStallMs = 100;
    struct Case {
        const char *what;
        std::string bytes;
        int answeredPid; /* 0: the pid never arrived, nobody is answered */
    };
    const Case cases[] = {
        {"half a header", header(ZORL_APP_LLI_ZORL_REQ_APID, 4101, 0).substr(0, 8), 4101},
        {"four header bytes", header(ZORL_APP_LLI_ZORL_REQ_APID, 4102, 0).substr(0, 4), 0},
        {"half a payload", header(ZORL_APP_LLI_ZORL_REQ_SIGNAL, 4103, 12) + ints({15}), 4103},
        {"a refused payload that stops",
         header(ZORL_APP_LLI_ZORL_REQ_SIGNAL, 4104, LLI_MAX_PAYLOAD + 4) + std::string(100, 'x'),
         4104},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(c.bytes);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(serveUntil([] { return readable(ZORL_APP_LLI_REPLY_READ, 0); }, 1000) ==
                    (c.answeredPid != 0));
        if (c.answeredPid) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
            Reply r = reply();
            EXPECT_EQ(r.status, ZORL_APP_LLI_BAD_REQUEST);
            EXPECT_EQ(r.pid, c.answeredPid);
        }
        EXPECT_EQ(lliWaitMs(), -1) << "the stalled request is gone";
        /* The next request starts a fresh header and is served. */
        put(header(ZORL_APP_LLI_ZORL_REQ_APID, 4200, 0));
        Reply r = served();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.pid, 4200);
        EXPECT_EQ(r.payload, apidBytes(0x12d));
    }
    EXPECT_FALSE(recvMsg(up.far, 0)) << "no applli for a refused request";
}

TEST_F(Channel, AnOversizedPayloadIsSkippedAndTheRequestBehindItIsServed)
{
    /* One request too large, the largest that is taken, then one queued behind them. */
    std::vector<int32_t> big(LLI_MAX_PAYLOAD / 4, 3);
    big[0] = 12;
    std::string bytes = header(ZORL_APP_LLI_ZORL_REQ_SIGNAL, 4301, LLI_MAX_PAYLOAD + 4) +
                        std::string(LLI_MAX_PAYLOAD + 4, 'z') +
                        header(ZORL_APP_LLI_ZORL_REQ_SIGNAL, 4302, LLI_MAX_PAYLOAD) + ints(big) +
                        header(ZORL_APP_LLI_ZORL_REQ_APID, 4303, 0);
    std::thread writer([&] { put(bytes); });
    /* The applli for 65536 targets is larger than the link's buffer: the launcher reads it. */
    Msg m;
    std::thread launcher([&] { m = recvMsg(up.far, 20000); });
    std::vector<Reply> got;
    serveUntil([&] {
        while (readable(ZORL_APP_LLI_REPLY_READ, 0))
            got.push_back(reply());
        return got.size() >= 3;
    });
    writer.join();
    launcher.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pid, 4301);
    EXPECT_EQ(got[0].status, ZORL_APP_LLI_BAD_REQUEST);
    EXPECT_EQ(got[1].pid, 4302);
    EXPECT_EQ(got[1].status, 0);
    EXPECT_EQ(got[2].pid, 4303);
    EXPECT_EQ(got[2].payload, apidBytes(0x12d));
    ASSERT_TRUE(m) << "the largest payload is taken";
    EXPECT_EQ(m.integer("signal"), 12);
    EXPECT_EQ(m.ints("target").size(), LLI_MAX_PAYLOAD / 4 - 1);
}

TEST_F(Channel, TheSignalRequestIsBoundedByItsShapeNotByTheApplicationSize)
{
    /* One PE in the application; the targets are passed up as given. */
    struct Case {
        std::vector<int32_t> payload;
        int status;
        std::vector<int> targets; /* empty: no applli */
    };
    const Case cases[] = {
        {{15, 3, -2, 7}, 0, {-1}},
        {{15, 0}, 0, {0}},
        {{9, 4, 5, 6, 7, 8}, 0, {4, 5, 6, 7, 8}},
        {{15}, ZORL_APP_LLI_BAD_REQUEST, {}},
        {{}, ZORL_APP_LLI_BAD_REQUEST, {}},
    };
    int pid = 4400;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        put(header(ZORL_APP_LLI_ZORL_REQ_SIGNAL, ++pid, c.payload.size() * 4) + ints(c.payload));
        Reply r = served();
        EXPECT_EQ(r.pid, pid);
        EXPECT_EQ(r.status, c.status);
        Msg m = recvMsg(up.far, c.targets.empty() ? 0 : 2000);
        ASSERT_EQ(static_cast<bool>(m), !c.targets.empty());
        if (m) {
            EXPECT_EQ(m.type(), ZORLMSG_APPLLI);
            EXPECT_EQ(m.integer("signal"), c.payload[0]);
            EXPECT_EQ(m.ints("target"), c.targets);
        }
    }
}

TEST_F(Channel, RepliesThatNobodyReadsNeverHoldTheShepherd)
{
    /* More replies than the reply pipe holds, none read while they are made. */
    const int n = 6000;
    std::string bytes;
    for (int i = 0; i < n; i++)
        bytes += header(ZORL_APP_LLI_ZORL_REQ_EXIT, 5000 + i, 0);
    std::thread writer([&] { put(bytes); });
    ASSERT_TRUE(serveUntil([&] { return ap->exitNotices == n; }));
    writer.join();
    EXPECT_TRUE(lliRepliesWaiting());
    /* Read now, every reply arrives whole and in order. */
    int next = 5000;
    serveUntil([&] {
        while (readable(ZORL_APP_LLI_REPLY_READ, 0)) {
            Reply r = reply();
            EXPECT_EQ(r.pid, next) << "reply " << next - 5000;
            EXPECT_EQ(r.status, 0);
            next++;
        }
        return next == 5000 + n;
    });
    EXPECT_EQ(next, 5000 + n);
    EXPECT_FALSE(lliRepliesWaiting());
}

} // namespace
