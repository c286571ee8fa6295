/*
 * The shepherd with real PEs: the test plays the daemon (it forks the
 * shepherd with one end of a socketpair as the link to its controller) on a
 * node whose host serves job containers, and the application-runtime probe
 * plays the PEs.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysroot/sysroot.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apinfo.h"
#include "lli.h"
#include "machine.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlpeer.h"
#include "zlsetup.h"

namespace
{

constexpr int kWaitMs = 60000; /* generous: sanitizer builds on a loaded machine */
constexpr int kNid = 21;

class Shepherd : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        dir_ = new testsupport::TempDir("shep");
        chmod(dir_->path().c_str(), 0755); /* the PEs write their reports below it */
        sim::MachineConfig cfg;
        cfg.dir = dir_->path().string();
        cfg.nids = {kNid};
        cfg.host_args = {"jobfs"};
        machine_ = new sim::Machine(cfg);
        ASSERT_TRUE(machine_->start()) << machine_->error();
        std::string root = machine_->root(kNid);
        std::filesystem::create_directories(root + "/var/spool/zorl");
        /* The node's top cpuset, which the applications' cpusets are made under. */
        std::filesystem::create_directories(root + "/dev/cpuset");
        std::ofstream(root + "/dev/cpuset/cpus") << "0-7\n";
        std::ofstream(root + "/dev/cpuset/mems") << "0\n";
        /* The node's huge-page pool, set at every launch. */
        std::filesystem::create_directories(root + "/proc/sys/vm");
        std::ofstream(root + "/proc/sys/vm/nr_hugepages") << "0\n";
        std::ofstream(root + "/proc/sys/vm/drop_caches") << "0\n";
        std::ofstream(root + "/proc/meminfo") << "MemTotal:        8388608 kB\n";
    }
    static void TearDownTestSuite()
    {
        if (machine_) {
            EXPECT_TRUE(machine_->stop());
        }
        delete machine_;
        delete dir_;
        machine_ = nullptr;
        dir_ = nullptr;
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "PEs change their user and groups: root only";
        static int seq;
        out_ = dir_->path() / ("out" + std::to_string(getpid()) + "_" + std::to_string(seq++));
        std::filesystem::create_directories(out_);
        chmod(out_.c_str(), 0777);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    zlpeer::LaunchDescription app(uint64_t apid, int pes, std::vector<std::string> steps)
    {
        zlpeer::LaunchDescription d;
        d.apid = apid;
        d.uid = d.gid = 1000;
        d.pe_nid.assign(pes, kNid);
        d.pe_cmd.assign(pes, 0);
        for (int i = 0; i < pes; i++)
            d.pe_cpus.push_back(0x3 << (2 * i));
        std::vector<std::string> cmd = {ZL_APPROBE, "approbe", "out=" + out_.string()};
        cmd.insert(cmd.end(), steps.begin(), steps.end());
        d.cmds = {cmd};
        d.env = {"PROBE=1"};
        return d;
    }

    /* Forks the shepherd for a launch; the link to it is the controller's end. */
    zlpeer::Link start(const zlpeer::LaunchDescription &d,
                       const std::vector<int> &fileContexts = {})
    {
        apid_ = d.apid;
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        zlpeer::LaunchDescription withCtx = d;
        withCtx.file_contexts = fileContexts;
        zlpeer::Msg m = zlpeer::launch_request(withCtx);
        std::string xml = m.to_xml();
        std::string log = (out_ / "shepherd.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(sv[0]);
            setenv(SR_ROOT_ENV, machine_->root(kNid).c_str(), 1);
            FILE *f = fopen(log.c_str(), "w");
            zlLog.stream = f ? f : stdout;
            zlLog.nid = kNid;
            zlLog.toStdout = 1;
            zlLog.debugMask = 0x1;
            zlDaemonDefaults();
            if (readNodeFacts() < 0)
                _exit(122);
            zd.alarmSecs = 20;
            if (stallMs_ > 0)
                lliStallMs = stallMs_;
            zd.diagSignal = diagSignal_;
            zd.affinity = affinity_;
            zd.noAbort = noAbort_;
            struct apInfo *ap = newApInfo();
            ap->launchReq = lz_parseMsg(xml.data(), static_cast<int>(xml.size()));
            ap->apid = d.apid;
            ap->uid = d.uid;
            ap->gid = d.gid;
            ap->pagg = d.pagg;
            ap->controlFd = sv[1];
            ap->controllerNid = kNid;
            ap->comBlockIx = -1;
            ap->aout.aoutState = APINFO_AOUT_READY;
            ap->aout.path = strdup(ZL_APPROBE);
            linkApInfo(&apList, ap);
            /* The daemon makes the application's cpuset; the shepherd fills it. */
            std::string cpuset = std::string(ZL_CPUSET_DIR) + "/" + std::to_string(d.apid);
            if (sr_mkdir(cpuset.c_str(), 0755) != 0 && errno != EEXIST)
                _exit(121);
            ap->cpusetDir = strdup(cpuset.c_str());
            if (!fixLocalIdentity(ap, kNid))
                _exit(120);
            startLaunchShepherd(ap, kNid);
        }
        ::close(sv[1]);
        return zlpeer::Link(sv[0]);
    }

    /* The shepherd's exit code, or -1 when it did not end in time. */
    int shepherdExit()
    {
        int st = 0;
        bool ended =
            testsupport::wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, kWaitMs);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    /* What PE rank reported, one "key value" a line; later lines of a key win. */
    std::map<std::string, std::string> report(int rank)
    {
        std::ifstream f(out_ / ("pe" + std::to_string(rank)));
        std::map<std::string, std::string> r;
        std::string line;
        while (std::getline(f, line)) {
            size_t sp = line.find(' ');
            std::string key = line.substr(0, sp);
            if ((key == "lli" || key == "limit") && sp != std::string::npos) {
                /* Keyed by their first word too: "lli 3", "limit cpu". */
                size_t sp2 = line.find(' ', sp + 1);
                key = line.substr(0, sp2);
                sp = sp2;
            }
            r[key] = sp == std::string::npos ? "" : line.substr(sp + 1);
        }
        return r;
    }

    /* The pids of the PEs, from the nidpid that went up. */
    static std::vector<int> pesOf(zlpeer::Link &link)
    {
        while (auto m = link.next(kWaitMs))
            if (m->msg.type() == "nidpid")
                return m->msg.get_ints("pid").value_or(std::vector<int>{});
        return {};
    }

    std::string shepherdLog() const
    {
        std::ifstream f(out_ / "shepherd.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static testsupport::TempDir *dir_;
    static sim::Machine *machine_;
    std::filesystem::path out_;
    pid_t pid_ = -1;
    uint64_t apid_ = 0;
    int stallMs_ = 0; /* the shepherd's limit for an incomplete pipe-channel request */
    int diagSignal_ = 0, affinity_ = 0, noAbort_ = 0; /* the daemon's -S, -a and -n */
};

testsupport::TempDir *Shepherd::dir_;
sim::Machine *Shepherd::machine_;

TEST_F(Shepherd, ThePesLearnWhoTheyAreAndGetTheWholeListAfterTheStartUpExchange)
{
    zlpeer::LaunchDescription d = app(301, 3,
                                      {"report", "nidpid=" + std::to_string(kNid), "list", "lli=3",
                                       "lli=4", "lli=9", "lli=1,15", "end=3,5,s9"});
    d.sigmask = 1ull << (SIGUSR1 - 1);
    d.groups = {1000, 1001};
    d.umask = 027;
    zlpeer::Link link = start(d);
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(shepherdExit(), 0);

    /* nidpid went up with every local PE; the answer reached each PE on 104. */
    ASSERT_EQ(t.pe.size(), 3u);
    std::string list;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(t.nid[i], kNid);
        list += (i ? " " : "") + std::to_string(kNid) + ":" + std::to_string(t.pid[i]) + ":" +
                std::to_string(t.pe[i]);
    }
    for (int rank = 0; rank < 3; rank++) {
        auto r = report(rank);
        SCOPED_TRACE("rank " + std::to_string(rank));
        EXPECT_EQ(r["identity"], "3 " + std::to_string(rank) + " 0")
            << "total, rank, then end of file";
        EXPECT_EQ(r["list"], list);
        EXPECT_EQ(r["sigmask"], "200");
        EXPECT_EQ(r["umask"], "27");
        EXPECT_EQ(r["groups"], "1000 1001");
        EXPECT_EQ(r["ids"], "1000 1000");
        EXPECT_EQ(r["env"], "PROBE=1");
        EXPECT_EQ(r["fixed"], "100 102 104 108 110") << "the shepherd's own descriptors stay out";
        /* Without file contexts 0-2 are closed; every PE but the first reads /dev/null. */
        EXPECT_EQ(r["fd0"], rank == 0 ? "closed" : "/dev/null");
        EXPECT_EQ(r["fd1"], "closed");
        EXPECT_EQ(r["fd2"], "closed");
        /* The pipe channel: apid, the node's cpu set, an undefined request, a short signal request.
         */
        EXPECT_EQ(r["lli 3"], "0 0 0 2d01000000000000");
        EXPECT_EQ(r["lli 4"], "0 0 0 3f00000000000000");
        EXPECT_EQ(r["lli 9"], "-1 32 1 0000000000000000");
        EXPECT_EQ(r["lli 1"], "-1 32 2 0000000000000000");
    }
    /* Exit codes and the signal reach "exit"; a PE that died unannounced brings a kill order. */
    EXPECT_EQ(t.exit_codes.at(0) + t.exit_codes.at(1), 8);
    EXPECT_EQ(t.signals.at(0), 9);
    EXPECT_NE(std::find(t.types.begin(), t.types.end(), "killapid"), t.types.end());
}

TEST_F(Shepherd, AStartRequestIsAnsweredWhenTheBarrierIsReleased)
{
    /*
     * The PEs write no pairs: the start request alone completes the local
     * registration. Had they written pairs as well, the barrier could see
     * every pair before the first request and rightly send "nidpid".
     */
    zlpeer::Link link = start(app(302, 2, {"lli=5", "lli=2", "exit=0"}));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(shepherdExit(), 0);
    EXPECT_NE(std::find(t.types.begin(), t.types.end(), "exported"), t.types.end());
    EXPECT_EQ(std::find(t.types.begin(), t.types.end(), "nidpid"), t.types.end());
    for (int rank = 0; rank < 2; rank++) {
        auto r = report(rank);
        /* The second PE asks after the release: answered at once. */
        EXPECT_EQ(r["lli 5"], "0 0 0 0000000000000000") << rank;
        EXPECT_EQ(r["lli 2"], "0 0 0 0000000000000000") << rank;
    }
    /* Both exits were announced: no kill order. */
    EXPECT_EQ(std::find(t.types.begin(), t.types.end(), "killapid"), t.types.end());
}

TEST_F(Shepherd, LosingTheControllerKillsThePes)
{
    zlpeer::Link link = start(app(303, 2, {"nidpid=" + std::to_string(kNid), "sleep=60000"}));
    std::vector<int> pids;
    for (;;) {
        auto m = link.next(kWaitMs);
        ASSERT_TRUE(m) << shepherdLog();
        if (m->msg.type() == "nidpid") {
            pids = m->msg.get_ints("pid").value_or(std::vector<int>{});
            break;
        }
    }
    ASSERT_EQ(pids.size(), 2u);
    link.close();
    EXPECT_EQ(shepherdExit(), 0) << shepherdLog();
    for (int pid : pids)
        EXPECT_TRUE(testsupport::wait_until([&] { return kill(pid, 0) < 0; }, kWaitMs)) << pid;
}

TEST_F(Shepherd, ADaemonisedChildIsKilledAtTheNextPresenceCheck)
{
    zlpeer::Link link =
        start(app(304, 1, {"nidpid=" + std::to_string(kNid), "daemon", "sleep=60000"}));
    int daemon = 0;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto r = report(0);
            daemon = r.count("daemon") ? std::stoi(r["daemon"]) : 0;
            return daemon > 0;
        },
        kWaitMs))
        << shepherdLog();
    /* Polls come every 10 s once the barrier has passed with one PE: a kill order makes one sooner.
     */
    auto up = link.next(kWaitMs);
    ASSERT_TRUE(up);
    ASSERT_TRUE(link.send(zlpeer::killapid_request(304, 15, 3)));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(t.signals.at(0), 15);
    EXPECT_TRUE(testsupport::wait_until([&] { return kill(daemon, 0) < 0; }, kWaitMs));
    EXPECT_EQ(shepherdExit(), 0);
}

TEST_F(Shepherd, AnOutputBurstArrivesWholeAndInOrder)
{
    zlpeer::Link link =
        start(app(305, 1, {"report", "nidpid=" + std::to_string(kNid), "burst=40960", "exit=0"}),
              {0, 1, 2});
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(shepherdExit(), 0);
    std::string want(40960, 0);
    for (size_t k = 0; k < want.size(); k++)
        want[k] = static_cast<char>('a' + (k / 64) % 26);
    EXPECT_EQ(t.out.size(), want.size());
    EXPECT_TRUE(t.out == want) << "the output came out of order or changed";
    auto r = report(0);
    EXPECT_EQ(r["fd1"].rfind("tty:/dev/pts/", 0), 0u) << r["fd1"];
    EXPECT_EQ(r["fd2"].rfind("tty:/dev/pts/", 0), 0u) << r["fd2"];
    EXPECT_EQ(r["fd0"], "closed") << "input comes from the launcher to the head node only";
}

TEST_F(Shepherd, AContextSwitchStopsAndContinuesThePes)
{
    zlpeer::Link link = start(app(306, 2, {"nidpid=" + std::to_string(kNid), "sleep=60000"}));
    std::vector<int> pids;
    while (pids.empty()) {
        auto m = link.next(kWaitMs);
        ASSERT_TRUE(m) << shepherdLog();
        if (m->msg.type() == "nidpid")
            pids = m->msg.get_ints("pid").value_or(std::vector<int>{});
    }
    auto state = [](int pid) {
        char st = 0;
        int ppid;
        return readProcStat(pid, &st, &ppid, nullptr, nullptr) ? st : '?';
    };
    for (int action : {2, 1}) {
        ASSERT_TRUE(link.send(zlpeer::ctxsw_request(306, action)));
        std::optional<zlpeer::Received> m;
        do
            m = link.next(kWaitMs);
        while (m && m->msg.type() != "ctxsw");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->msg.get_int("action").value_or(0), 3);
        for (int pid : pids)
            EXPECT_TRUE(testsupport::wait_until(
                [&] { return (state(pid) == 'T') == (action == 2); }, kWaitMs))
                << pid << " action " << action;
    }
    ASSERT_TRUE(link.send(zlpeer::killapid_request(306, 15, 3)));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited);
    EXPECT_EQ(shepherdExit(), 0);
}

TEST_F(Shepherd, APeStoppedHalfWayThroughARequestDoesNotStopSupervision)
{
    /* Long enough that the kill order arrives while the request is still incomplete. */
    stallMs_ = 30000;
    zlpeer::Link link = start(
        app(307, 2,
            {"nidpid=" + std::to_string(kNid), "only=0", "lli-half=3", "only=all", "sleep=60000"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return report(0).count("lli-half"); }, kWaitMs))
        << shepherdLog();
    ASSERT_TRUE(link.send(zlpeer::killapid_request(307, 15, 3)));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(t.signals.at(0), 15);
    EXPECT_EQ(shepherdExit(), 0);
}

TEST_F(Shepherd, AHalfWrittenRequestIsRefusedOnTimeAndTheChannelServesTheNext)
{
    stallMs_ = 300;
    zlpeer::Link link = start(app(308, 2,
                                  {"nidpid=" + std::to_string(kNid), "only=0", "lli-half=3",
                                   "sleep=60000", "only=1", "sleep=3000", "lli=3", "exit=0"}));
    ASSERT_TRUE(testsupport::wait_until([&] { return report(1).count("lli 3"); }, kWaitMs))
        << shepherdLog();
    /* Rank 1 was answered in full after rank 0's fragment was refused. */
    EXPECT_EQ(report(1)["lli 3"], "0 0 0 3401000000000000");
    std::string log = shepherdLog();
    EXPECT_NE(log.find("low-level request 3 from pid"), std::string::npos) << log;
    EXPECT_NE(log.find("stopped after 8 bytes: refused"), std::string::npos) << log;
    ASSERT_TRUE(link.send(zlpeer::killapid_request(308, 15, 3)));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(shepherdExit(), 0);
}

TEST_F(Shepherd, ASignalRequestIsTakenWhateverTheNumberOfTargets)
{
    /* One PE, three targets, one of them negative: every PE is meant. */
    zlpeer::Link link = start(
        app(309, 1, {"nidpid=" + std::to_string(kNid), "lli=1,15,3,-2,7", "lli=2", "exit=0"}));
    std::optional<zlpeer::Received> m;
    do
        m = link.next(kWaitMs);
    while (m && m->msg.type() != "applli");
    ASSERT_TRUE(m) << shepherdLog();
    EXPECT_EQ(m->msg.get_int("signal").value_or(0), 15);
    EXPECT_EQ(m->msg.get_ints("target").value_or(std::vector<int>{}), std::vector<int>{-1});
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(shepherdExit(), 0);
    EXPECT_EQ(report(0)["lli 1"], "0 0 0 0000000000000000");
}

TEST_F(Shepherd, ARefusedRequestLeavesTheChannelToTheOtherPes)
{
    /* Rank 0's payload is above any request's; rank 1 asks once rank 0 holds the channel. */
    zlpeer::Link link = start(app(310, 2,
                                  {"nidpid=" + std::to_string(kNid), "only=0", "lli-pad=1,300000",
                                   "only=1", "sleep=300", "lli=3", "only=all", "lli=2", "exit=0"}));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(shepherdExit(), 0);
    EXPECT_EQ(report(0)["lli 1"], "-1 32 2 0000000000000000") << "refused, and said so";
    EXPECT_EQ(report(1)["lli 3"], "0 0 0 3601000000000000") << "served after the refusal";
    EXPECT_EQ(report(0)["lli 2"], "0 0 0 0000000000000000");
    EXPECT_EQ(report(1)["lli 2"], "0 0 0 0000000000000000");
}

TEST_F(Shepherd, TheDiagnosticSignalReportsResourcesInsteadOfReachingThePes)
{
    diagSignal_ = SIGUSR1;
    zlpeer::Link link = start(app(311, 2, {"nidpid=" + std::to_string(kNid), "sleep=60000"}));
    std::vector<int> pids = pesOf(link);
    ASSERT_EQ(pids.size(), 2u) << shepherdLog();
    ASSERT_TRUE(link.send(zlpeer::killapid_request(311, SIGUSR1, 3)));
    std::vector<std::string> diags;
    while (diags.size() < 2) {
        auto m = link.next(kWaitMs);
        ASSERT_TRUE(m) << shepherdLog();
        if (m->msg.type() == "msgdiag")
            diags.push_back(m->msg.get_string("msgtext").value_or(""));
    }
    for (const std::string &d : diags)
        EXPECT_NE(d.find("Application 311 resources: utime "), std::string::npos) << d;
    /* Nothing blocks SIGUSR1 in the PEs: had it been sent, they would be gone. */
    for (int pid : pids) {
        char st = '?';
        int ppid;
        EXPECT_TRUE(readProcStat(pid, &st, &ppid, nullptr, nullptr)) << pid;
        EXPECT_NE(st, 'Z') << pid;
    }
    /* Any other signal reaches them as ever. */
    ASSERT_TRUE(link.send(zlpeer::killapid_request(311, SIGTERM, 3)));
    zlpeer::Transcript t = link.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << shepherdLog();
    EXPECT_EQ(t.signals.at(0), SIGTERM);
    EXPECT_EQ(t.texts["msgdiag"].size(), 0u);
    EXPECT_EQ(shepherdExit(), 0);
}

TEST_F(Shepherd, WithAffinityEachPeRunsOnItsOwnCpus)
{
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    for (int c = 0; c < 4; c++)
        if (!CPU_ISSET(c, &own))
            GTEST_SKIP() << "the PEs' masks name cpus 0-3";
    for (int withA : {0, 1}) {
        SCOPED_TRACE(withA ? "-a" : "no -a");
        affinity_ = withA;
        zlpeer::Link link =
            start(app(312 + withA, 2, {"nidpid=" + std::to_string(kNid), "report", "exit=0"}));
        zlpeer::Transcript t = link.run_to_exit(kWaitMs);
        ASSERT_TRUE(t.exited) << shepherdLog();
        EXPECT_EQ(shepherdExit(), 0);
        /* pe_cpus 0x3 and 0xc: -a narrows each PE to its own; without it they share the node's. */
        if (withA) {
            EXPECT_EQ(report(0)["affinity"], "0 1");
            EXPECT_EQ(report(1)["affinity"], "2 3");
        } else {
            EXPECT_EQ(report(0)["affinity"], report(1)["affinity"]);
            EXPECT_EQ(report(0)["affinity"].rfind("0 1 2 3", 0), 0u) << report(0)["affinity"];
        }
        out_ += "_";
        std::filesystem::create_directories(out_);
        chmod(out_.c_str(), 0777);
    }
}

TEST_F(Shepherd, TheHungReadAlarmEndsTheApplicationUnlessOnlyWarned)
{
    for (int warnOnly : {1, 0}) {
        SCOPED_TRACE(warnOnly ? "-n" : "no -n");
        noAbort_ = warnOnly;
        uint64_t apid = 314 + warnOnly;
        zlpeer::Link link = start(app(apid, 1, {"nidpid=" + std::to_string(kNid), "sleep=60000"}));
        ASSERT_EQ(pesOf(link).size(), 1u) << shepherdLog();
        /* As if a /proc read had hung: the alarm the shepherd arms around it goes off. */
        kill(pid_, SIGALRM);
        std::string want = "Apid " + std::to_string(apid) + " /proc/pid read timeout alarm. " +
                           (warnOnly ? "Alarm reset." : "Application aborted.");
        std::optional<zlpeer::Received> m;
        do
            m = link.next(kWaitMs);
        while (m && m->msg.type() != (warnOnly ? "msginfo" : "msgfatal"));
        ASSERT_TRUE(m) << shepherdLog();
        EXPECT_NE(m->msg.get_string("msgtext").value_or("").find(want), std::string::npos)
            << m->msg.get_string("msgtext").value_or("");
        if (warnOnly) {
            /* The shepherd goes on: a kill order is still obeyed. */
            ASSERT_TRUE(link.send(zlpeer::killapid_request(apid, SIGTERM, 3)));
            zlpeer::Transcript t = link.run_to_exit(kWaitMs);
            ASSERT_TRUE(t.exited) << shepherdLog();
            EXPECT_EQ(shepherdExit(), 0);
        } else {
            EXPECT_EQ(shepherdExit(), 101);
        }
    }
}

} // namespace
