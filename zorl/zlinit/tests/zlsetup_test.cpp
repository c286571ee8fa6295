/* A launch turned into this node's identity and the processes' limits, and reaped processes
 * recorded. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "apinfo.h"
#include "job/jobctl.h"
#include "testsupport/fake_device.h"
#include "testsupport/temp_dir.h"
#include "lz.h"
#include "zldaemon.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"
#include "zltest_util.h"

namespace
{

/* What a launch may carry that these helpers read; a field left empty is not sent. */
struct Launch {
    // Two PEs on nid 5 with CPU mask 1, enough for fixLocalIdentity to accept the launch; a test
    // changes just the member it is about.
    std::vector<int> nid{5, 5}, cpus{1, 1};
    // -1 stands for "not sent", so a launch that must carry a negative base uses another value,
    // such as -5.
    int start = -1, base = -1;
    bool cmds = true;
    int cmdcount = 1;
    int mem = 0;
    std::vector<std::pair<const char *, const char *>> limits;
};

// Builds a launch from placement alone; the command entry keeps its defaults, one command without
// a memory size.
Launch placed(std::vector<int> nid, std::vector<int> cpus, int start = -1, int base = -1)
{
    Launch l;
    l.nid = std::move(nid);
    l.cpus = std::move(cpus);
    l.start = start;
    l.base = base;
    return l;
}

// Holds one apInfo at a time, built by app() and freed by TearDown. app() overwrites ap_ without
// freeing it, so a test that builds several frees the old one first.
class Setup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zlLog.toStdout = 1;
        // Shows up in the expected refusals as the prefix "[NID 00009] ".
        zlLog.nid = 9;
    }
    void TearDown() override
    {
        freeApInfo(ap_);
        zlLog.nid = -1;
    }

    // Sends the launch through XML and back, so the code under test reads a parsed request and not
    // the structure built here. The result belongs to the fixture.
    struct apInfo *app(const Launch &l)
    {
        XMLRPC_REQUEST m = lz_createMsg("launch");
        int f;
        // An empty vector leaves the member out altogether, which is how the tests for missing
        // placement fields are made.
        if (!l.nid.empty())
            lz_setIntArray(m, "pe_nid", l.nid.data(), static_cast<int>(l.nid.size()), &f);
        if (!l.cpus.empty())
            lz_setIntArray(m, "pe_cpus", l.cpus.data(), static_cast<int>(l.cpus.size()), &f);
        if (l.start != -1)
            lz_setInt(m, "_tfStart", l.start, &f);
        if (l.base != -1)
            lz_setInt(m, "_tfBase", l.base, &f);
        if (l.cmds) {
            XMLRPC_VALUE c = lz_setStruct(m, "cmds", &f);
            lz_structSetInt(c, "cmdcount", l.cmdcount);
            XMLRPC_VALUE info = lz_structSetStruct(c, "cmdinfo0");
            // A size of 0 is not sent, so cmdinfo0 exists but has no "mem" member.
            if (l.mem)
                lz_structSetInt(info, "mem", l.mem);
        }
        for (const auto &[name, value] : l.limits)
            lz_setString(m, name, value, &f);
        int len = 0;
        char *xml = lz_msgToXML(m, &len);
        lz_freeMsg(m);
        ap_ = newApInfo();
        ap_->apid = 21;
        ap_->launchReq = lz_parseMsg(xml, len);
        // What the code sends to the launcher through controlFd can be read at link_.far.
        ap_->controlFd = link_.near;
        free(xml);
        return ap_;
    }

    zltest::Link link_;
    struct apInfo *ap_ = nullptr;
};

// The second argument, 9, is what appBase falls back to when the launch carries no usable base.
TEST_F(Setup, IdentityOfTheNodeWithinTheApplication)
{
    // Nodes are counted as runs in pe_nid: 5,5 then 7 then 5 gives three, though nid 5 is there
    // twice. pesHere is the run that begins at the start index, so start 0 gives 2 and start 2
    // gives 1. peWidth is the number of bits in the first local PE's mask: 3 gives 2 and 0x1f
    // gives 5. In 0x301 bits 8 and 9 do not count, so the width is 1.
    struct Case {
        const char *name;
        Launch launch;
        int firstPeHere, pesHere, totalNodes, peWidth, appBase;
    } cases[] = {
        {"a nid that comes back counts again", placed({5, 5, 7, 5}, {3, 3, 1, 1}), 0, 2, 3, 2, 9},
        {"a later run", placed({5, 5, 7, 5}, {3, 3, 0x1f, 1}, 2, 4), 2, 1, 3, 5, 4},
        {"a negative base counts as missing", placed({5, 5, 7, 5}, {3, 3, 1, 0x301}, 3, -5), 3, 1,
         3, 1, 9},
    };
    for (const auto &c : cases) {
        struct apInfo *ap = app(c.launch);
        ASSERT_EQ(fixLocalIdentity(ap, 9), 1) << c.name;
        EXPECT_EQ(ap->firstPeHere, c.firstPeHere) << c.name;
        EXPECT_EQ(ap->pesHere, c.pesHere) << c.name;
        EXPECT_EQ(ap->totalNodes, c.totalNodes) << c.name;
        EXPECT_EQ(ap->peWidth, c.peWidth) << c.name;
        EXPECT_EQ(ap->appBase, c.appBase) << c.name;
        EXPECT_EQ(ap->totalPEs, 4) << c.name;
        // Makes room for the next app() call; the null keeps TearDown from freeing the same apInfo
        // again.
        freeApInfo(ap_);
        ap_ = nullptr;
    }
}

// A refusal has two halves, both checked: the return value 0 and a fatal message on the control
// link that carries the reason.
TEST_F(Setup, RefusedIdentityReachesTheLauncher)
{
    // noEntry stays a default launch; its fault comes from cmdIndex 1 in the table, which a
    // cmdcount of 1 does not reach.
    Launch noCpus, noCmds, shortCount, noEntry, pastEnd, noNids, shortNids;
    noCpus.cpus.clear();
    noCmds.cmds = false;
    shortCount.cmdcount = 0;
    // Two PEs have indexes 0 and 1, so 2 is the first start value out of range.
    pastEnd.start = 2;
    noNids.nid.clear();
    // The number of PEs is taken from pe_cpus, which still has two entries, so one nid is too few.
    shortNids.nid = {5};
    struct Case {
        const char *name;
        Launch launch;
        int cmdIndex;
        const char *text;
    } cases[] = {
        {"no pe_cpus", noCpus, 0, "Apid 21: no pe_cpus field in the placement list"},
        {"no cmds", noCmds, 0, "Missing cmds array in placement msg"},
        {"cmdcount short", shortCount, 0,
         "Apid 21 cmdcount value 0 is less than the command index 0"},
        {"no entry for the command", noEntry, 1,
         "Apid 21 cmdcount value 1 is less than the command index 1"},
        {"first PE past the end", pastEnd, 0, "Apid 21: firstPeHere 2 not less than totalPEs 2"},
        {"no pe_nid", noNids, 0, "Apid 21: no pe_nid field in the placement list"},
        {"pe_nid short", shortNids, 0, "Apid 21: pe_nid has 1 entries for 2 PEs"},
    };
    for (const auto &c : cases) {
        struct apInfo *ap = app(c.launch);
        // Set after app(), which makes a fresh apInfo for each case.
        ap->cmdIndex = c.cmdIndex;
        EXPECT_EQ(fixLocalIdentity(ap, 9), 0) << c.name;
        // Reading one frame per case also empties the link, so a message cannot be mistaken for
        // the answer to the next case.
        zltest::Msg m = zltest::recvMsg(link_.far);
        EXPECT_EQ(m.type(), ZORLMSG_MSGFATAL) << c.name;
        EXPECT_EQ(m.text("msgtext"), std::string("[NID 00009] ") + c.text) << c.name;
        freeApInfo(ap_);
        ap_ = nullptr;
    }
}

// The second half proves that a missing "mem" gives 0 and is no reason to refuse the launch.
TEST_F(Setup, MemoryPerPeComesFromTheCommandEntry)
{
    Launch l;
    l.mem = 300;
    ASSERT_EQ(fixLocalIdentity(app(l), 5), 1);
    EXPECT_EQ(ap_->memPerPe, 300);
    // app() in the next line replaces ap_, so the first apInfo has to go now.
    freeApInfo(ap_);
    ASSERT_EQ(fixLocalIdentity(app(Launch{}), 5), 1);
    EXPECT_EQ(ap_->memPerPe, 0);
}

constexpr uint64_t kUnl = ZL_RLIM_UNLIMITED;

// userLimitPairs turns the limit texts of the launch into one soft and hard pair per limit. RSS
// and MEMLOCK depend on each other and on the memory per PE, so the cases vary these three
// together.
TEST_F(Setup, LimitPairsTheProcessesGet)
{
    // Indexes into both the pair array and rlimitNames; the last two checks of the test tie them
    // to the names.
    int rss = 5, memlock = 8;
    // The MEMLOCK numbers asked for are not used: "1 1" becomes the RSS pair 100 200, and without
    // RSS "7 7" becomes unlimited. Memory per PE is in units of 2^20 bytes, so 4096 gives
    // 4294967296, one more than 32 bits can hold. It replaces an RSS pair that was sent but does
    // not create one, and with PLACE_HUGEPAGES the pair stays as asked.
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, const char *>> limits;
        int mem;
        uint32_t flags;
        uint64_t rssSoft, rssHard, lockSoft, lockHard;
        int rssGiven, lockGiven;
    } cases[] = {
        {"MEMLOCK without RSS is unlimited",
         {{"RLIMIT_MEMLOCK", "65536 65536"}},
         0,
         0,
         0,
         0,
         kUnl,
         kUnl,
         0,
         1},
        {"MEMLOCK takes the RSS pair",
         {{"RLIMIT_RSS", "100 200"}, {"RLIMIT_MEMLOCK", "1 1"}},
         0,
         0,
         100,
         200,
         100,
         200,
         1,
         1},
        {"memory per PE replaces RSS, in 64 bits",
         {{"RLIMIT_RSS", "100 200"}, {"RLIMIT_MEMLOCK", "1 1"}},
         4096,
         0,
         4096ull << 20,
         4096ull << 20,
         4096ull << 20,
         4096ull << 20,
         1,
         1},
        {"huge pages as memory keep the RSS asked for",
         {{"RLIMIT_RSS", "100 200"}},
         4096,
         PLACE_HUGEPAGES,
         100,
         200,
         0,
         0,
         1,
         0},
        {"memory per PE without an RSS member changes nothing",
         {{"RLIMIT_MEMLOCK", "7 7"}},
         64,
         0,
         0,
         0,
         kUnl,
         kUnl,
         0,
         1},
    };
    for (const auto &c : cases) {
        Launch l;
        l.limits = c.limits;
        struct apInfo *ap = app(l);
        // Set directly and not through the command entry, since fixLocalIdentity does not run in
        // this test.
        ap->memPerPe = c.mem;
        ap->placementFlags = c.flags;
        struct limitPair p[ZL_RLIMITS];
        ASSERT_EQ(userLimitPairs(ap, p), 0) << c.name;
        EXPECT_EQ(p[rss].given, c.rssGiven) << c.name;
        EXPECT_EQ(p[memlock].given, c.lockGiven) << c.name;
        // Numbers are compared just for a limit that was given; the zeros in the other rows are
        // fillers.
        if (c.rssGiven) {
            EXPECT_EQ(p[rss].soft, c.rssSoft) << c.name;
            EXPECT_EQ(p[rss].hard, c.rssHard) << c.name;
        }
        if (c.lockGiven) {
            EXPECT_EQ(p[memlock].soft, c.lockSoft) << c.name;
            EXPECT_EQ(p[memlock].hard, c.lockHard) << c.name;
        }
        freeApInfo(ap_);
        ap_ = nullptr;
    }
    EXPECT_STREQ(rlimitNames[rss].name, "RLIMIT_RSS");
    EXPECT_STREQ(rlimitNames[memlock].name, "RLIMIT_MEMLOCK");
}

// One bad text fails the whole call, even though RLIMIT_CPU beside it is well formed. The word
// "unlimited" is not accepted as a pair.
TEST_F(Setup, LimitThatIsNotTwoNumbersFailsTheSetup)
{
    Launch l;
    l.limits = {{"RLIMIT_CPU", "100 200"}, {"RLIMIT_CORE", "unlimited"}};
    struct limitPair p[ZL_RLIMITS];
    EXPECT_EQ(userLimitPairs(app(l), p), -1);
}

/* In a child: the limit is the child's own to lower. */
TEST_F(Setup, CpuTimeOfTheApplicationBoundsTheCpuLimit)
{
    struct apInfo *ap = app(Launch{});
    ap->cpuTime = 300;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Soft is unlimited and hard is 100, against an application time of 300. The smallest of
        // the three wins: both limits end at 100, and cpuTime itself drops from 300 to 100.
        const uint64_t pair[2] = {kUnl, 100};
        setUserLimit(pair, RLIMIT_CPU, ap);
        struct rlimit rl;
        getrlimit(RLIMIT_CPU, &rl);
        // The three checks travel back as the exit status, because a failed EXPECT in the child
        // would not reach the parent's results. _exit keeps the child from running the test
        // program's exit handlers.
        _exit(rl.rlim_cur == 100 && rl.rlim_max == 100 && ap->cpuTime == 100 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Adds to Setup an application with room for eight exit records and real children for pidExit to
// collect.
class Reaping : public Setup
{
  protected:
    void SetUp() override
    {
        Setup::SetUp();
        app(Launch{});
        ap_->pesHere = 8;
        // Must match the eight elements allocated in the next line; it bounds what pidExit may
        // record.
        ap_->exitInfoCap = 8;
        ap_->exitInfo = static_cast<struct exitInfo *>(calloc(8, sizeof(struct exitInfo)));
        // Far above the 100 that an unannounced exit sets, so the change can be seen.
        zd.pollMs = 10000;
    }
    /* A child that ends as told: an exit code, or a signal when negative. */
    pid_t child(int how)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // A negative value is a signal number with its sign turned: -15 raises signal 15.
            if (how < 0)
                raise(-how);
            _exit(how);
        }
        // Not waited for here: pidExit is given just the pid, so the status must still be there
        // for it to collect.
        return pid;
    }
};

// Nine exits fill both stores beyond their size. exitCodes takes the first four different nonzero
// codes: the second 2 is a repeat, 5 comes too late, and 103 goes to shepherdFailure instead.
// exitInfo takes exits as they come, repeats included, and is full when the ninth, code 0,
// arrives.
TEST_F(Reaping, ExitCodesKeepFourAndSetupFailuresStandApart)
{
    for (int code : {1, 2, 103, 3, 2, 4, 5, 103, 0}) {
        pid_t pid = child(code);
        ASSERT_GT(pid, 0);
        // Reaped one at a time in loop order, which makes exitInfo[2] the first 103.
        pidExit(ap_, pid);
    }
    EXPECT_EQ(std::vector<uint32_t>(ap_->exitCodes, ap_->exitCodes + 4),
              (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(ap_->shepherdFailure, 103);
    EXPECT_EQ(ap_->exitInfoNum, 8);
    EXPECT_EQ(ap_->exitInfo[2].code, 103);
    EXPECT_EQ(ap_->ifSignaled, 2u) << "exits without notice mark the application for killing";
    EXPECT_EQ(zd.pollMs, 100);
}

// With two exits announced, the same calls leave ifSignaled at 1 for the child that died of a
// signal, not at 2, the mark for killing.
TEST_F(Reaping, SignalsAreRecordedAndAnnouncedExitsAreNotKilled)
{
    // One notice for each of the two children below.
    ap_->exitNotices = 2;
    pid_t a = child(0), b = child(-SIGTERM);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    pidExit(ap_, a);
    pidExit(ap_, b);
    EXPECT_EQ(ap_->ifSignaled, 1u);
    EXPECT_EQ(ap_->exitSignals[0], static_cast<uint32_t>(SIGTERM));
    // b is reaped second, so its record is at index 1; a death by signal leaves the exit code
    // there at 0.
    EXPECT_EQ(ap_->exitInfo[1].pid, b);
    EXPECT_EQ(ap_->exitInfo[1].signal, SIGTERM);
    EXPECT_EQ(ap_->exitInfo[1].code, 0);
}

// pidExit has to tell writers from PEs by their pid, and it sets syncLocal when no writer is left.
TEST_F(Reaping, ListWritersAreNotProcessesOfTheApplication)
{
    // Lowered from the fixture's 8 to match the two pipes allocated next; code that walks pipes
    // runs up to pesHere and would read past the array.
    ap_->pesHere = 2;
    ap_->pipes = static_cast<struct pesHere *>(calloc(2, sizeof(struct pesHere)));
    ap_->pipes[0].writerPid = child(0);
    // Ends with 7 so that a writer wrongly taken for a process would show up in exitCodes.
    ap_->pipes[1].writerPid = child(7);
    // The writers go in reverse order, and syncLocal must wait for the other one.
    pidExit(ap_, ap_->pipes[1].writerPid);
    EXPECT_EQ(ap_->syncLocal, 0);
    pidExit(ap_, ap_->pipes[0].writerPid);
    EXPECT_EQ(ap_->syncLocal, 1) << "the last writer gone";
    EXPECT_EQ(ap_->exitInfoNum, 0);
    EXPECT_EQ(ap_->exitCodes[0], 0u);
    EXPECT_EQ(ap_->ifSignaled, 0u);
}

/*
 * The job-container driver of a container that grew after it was counted: two
 * members when counted, four when listed, the list in pid order (a child's pid
 * may be below its parent's once pids wrap). Only whole lists are of use: a
 * member whose parent a cut list left out is taken for one left behind.
 */
TEST(LocalPids, AContainerThatGrewAfterItsCountIsListedWhole)
{
    testsupport::NodeRoot root;
    const std::vector<int32_t> members{210, 4006, 30001, 32700};
    std::filesystem::create_directories(root.path() / "proc");
    // Stands in for the job driver: it answers the open, the count and the list, and refuses other
    // requests with ENOTTY.
    testsupport::FakeDevice dev(
        root.path() / "proc/job",
        [&](testsupport::FakeDevice::Conn &, const sr_request &r) -> testsupport::DeviceReply {
            if (r.op == SR_OP_OPEN)
                return {0};
            if (r.op != SR_OP_IOCTL)
                return {-ENOTTY};
            if (r.arg[0] == JOB_IOCTL(JOB_GETPIDCNT)) {
                // The count is two short of the list below, as if two members had joined since it
                // was taken.
                reinterpret_cast<job_jid_query_rec *>(r.arg[1])->r = 2;
                return {0};
            }
            if (r.arg[0] != JOB_IOCTL(JOB_GETPIDLIST))
                return {-ENOTTY};
            auto *rec = reinterpret_cast<job_getpidlist_rec *>(r.arg[1]);
            // On entry r is the room the caller has, on return the number of pids written. A
            // caller that asks for just the counted 2 gets 210 and 4006, and loses 30001 and
            // 32700.
            int n = std::min<int>(rec->r, static_cast<int>(members.size()));
            std::copy_n(members.begin(), n, rec->pids);
            rec->r = n;
            // A cut list also succeeds; the one sign of it is that r comes back equal to the room
            // offered.
            return {0};
        });
    struct apInfo *ap = newApInfo();
    ap->jid = 77;
    int n = 0;
    // The array returned belongs to the caller, and n receives its length.
    int32_t *pids = getLocalPids(ap, &n, 1, 1);
    ASSERT_NE(pids, nullptr);
    EXPECT_EQ(std::vector<int32_t>(pids, pids + n), members);
    free(pids);
    freeApInfo(ap);
}

} // namespace
