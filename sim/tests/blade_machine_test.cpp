// The main job headless on a blade of four nodes: every phase runs, a ping
// crosses the interconnect, the sample application (launched through zlinit)
// has its messages arrive and the machine stops cleanly; a kept
// machine restarts a killed service through rykd_svcs, lists every node in
// vdxstat and stops on SIGINT; a node failed on purpose ends the application;
// an interrupted boot leaves nothing behind; a checkpointed application
// restarts through zlinit and zlrestart, and a restart that fails on one
// node is held on all of them.
#include <gtest/gtest.h>

#include "left_behind.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using sim::left_behind;
using sim::read_file;

// simblade run with its output in a file, killed at the end if still running.
class BladeRun
{
  public:
    BladeRun(const fs::path &dir, std::vector<std::string> args) : out_(dir / "simblade.out")
    {
        args.insert(args.begin(), {SIMBLADE, "--dir", (dir / "m").string()});
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~BladeRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Its exit status, or -1 when it still runs at the limit.
    int wait(int ms)
    {
        if (!testsupport::wait_until([&] { return !running(); }, ms))
            return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    void signal(int sig)
    {
        if (running())
            kill(pid_, sig);
    }
    // Whether it still runs (a run that ended is reaped here).
    bool running()
    {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }
    std::string out() const { return read_file(out_); }

  private:
    fs::path out_;
    pid_t pid_ = -1;
    int status_ = 0;
};

const char *const kPhases[] = {
    "cold start by the blade controller",
    "node kernels booted, modules loaded",
    "node map given to the Vdx modules",
    "rykd_svcs started the services, zlinit serves",
    "node heartbeats beating at the hub",
    "vdxstat lists every node",
    "IP ping nid0 -> nid1 over the interconnect",
    "sample application: ring and all-to-all",
    "shut down",
};

void expect_every_phase_done(const std::string &out)
{
    for (const char *p : kPhases)
        EXPECT_NE(out.find(std::string("ok  ") + p), std::string::npos) << p << "\n" << out;
}

int zlinit_pid(const fs::path &root)
{
    int pid = 0;
    std::istringstream(read_file(root / "var/run/zlinit.pid")) >> pid;
    return pid;
}

TEST(Blade, BootsFourNodesAndStopsCleanly)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {});
    ASSERT_EQ(run.wait(240000), 0) << run.out();
    std::string out = run.out();
    expect_every_phase_done(out);
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
    // Plain lines when not on a terminal, and the logs named at both ends.
    EXPECT_EQ(out.find('\r'), std::string::npos);
    std::string logs = "logs under " + (dir.path() / "m/logs").string();
    EXPECT_NE(out.find("a machine of 4 nodes; " + logs), std::string::npos) << out;
    EXPECT_NE(out.find("done; " + logs), std::string::npos) << out;
    for (int nid = 0; nid < 4; nid++) {
        EXPECT_NE(
            out.find("nid" + std::to_string(nid) + ": nid " + std::to_string(nid) + ", cname"),
            std::string::npos)
            << out;
        EXPECT_TRUE(fs::exists(dir.path() / "m/logs" / ("nid" + std::to_string(nid) + ".log")));
    }
    // IPv4 crossed the interconnect both ways, small and Ethernet-sized.
    for (const char *len : {"56", "1472"})
        EXPECT_NE(out.find(std::string("pinged nid1 (10.128.0.1) over nt: ") + len +
                           " data bytes, answered"),
                  std::string::npos)
            << out;
    // Every rank printed what it received around the ring and from the all-to-all.
    for (int r = 0; r < 4; r++) {
        std::string rank = std::to_string(r), prev = std::to_string((r + 3) % 4);
        EXPECT_NE(out.find("rank " + rank + " of 4 on nid " + rank + " received:\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(
            out.find("from rank " + prev + "  ring: hello from rank " + prev + " on nid " + prev),
            std::string::npos)
            << out;
        for (int from = 0; from < 4; from++) {
            std::string text = "all-to-all: rank " + std::to_string(from) + " on nid " +
                               std::to_string(from) + " to rank " + rank;
            if (from != r) {
                EXPECT_NE(out.find(text), std::string::npos) << out;
            }
        }
    }
}

TEST(Blade, KeptMachineRestartsAKilledServiceAndStopsOnSigint)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--keep"});
    // A run that fails on the way ends: no need to wait out the limit.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return run.out().find("keeps running") != std::string::npos || !run.running(); },
        240000));
    ASSERT_TRUE(run.running()) << run.out();
    fs::path node2 = dir.path() / "m/nid2";

    // vdxstat, run on a node as the message says, lists every node.
    std::string cmd = std::string(SIMBLADE) + " --on " + node2.string() + " " + VDXSTAT + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string listed;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        listed += buf;
    EXPECT_EQ(pclose(p), 0) << listed;
    for (int nid = 0; nid < 4; nid++)
        EXPECT_NE(listed.find("\n" + std::to_string(nid) + " "), std::string::npos) << listed;

    // zlinit killed on node 2 comes back under rykd_svcs, serving again.
    int first = zlinit_pid(node2);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            int now = zlinit_pid(node2);
            return now > 0 && now != first && kill(now, 0) == 0;
        },
        60000))
        << read_file(dir.path() / "m/logs/nid2-rykd_svcs.log");

    // Ctrl-C is how a kept machine ends: everything stops cleanly.
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(60000), 0) << run.out();
    EXPECT_NE(run.out().find("stopping the kept machine on INT"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("ok  shut down"), std::string::npos) << run.out();
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
}

TEST(Blade, AFailedNodeEndsTheApplicationAndTheRunStops)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--fail", "2"});
    ASSERT_EQ(run.wait(240000), 1) << run.out();
    std::string out = run.out();
    EXPECT_NE(out.find("failing node 2: the hub says ok"), std::string::npos) << out;
    EXPECT_NE(out.find("node 2 died: node host killed by SIGKILL"), std::string::npos) << out;
    EXPECT_NE(out.find("application killed: node 2 failed while it ran"), std::string::npos) << out;
    EXPECT_EQ(out.find("received:"), std::string::npos) << out;
    EXPECT_TRUE(testsupport::wait_until([&] { return left_behind(dir.path()).empty(); }, 10000));
}

TEST(Blade, InterruptedBootStopsEverything)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {});
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            return run.out().find("cold start by the blade controller") != std::string::npos ||
                   !run.running();
        },
        240000));
    ASSERT_TRUE(run.running()) << run.out();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(60000), 128 + SIGINT) << run.out();
    EXPECT_NE(run.out().find("stopping on INT"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("failed; logs under"), std::string::npos) << run.out();
    EXPECT_TRUE(testsupport::wait_until([&] { return left_behind(dir.path()).empty(); }, 10000));
}

const char *const kCheckpointPhases[] = {
    "checkpointed application: every process counting",
    "checkpoint of every process by cr_checkpoint",
    "application ended after its checkpoint",
    "restart: zlrestart tree up to the launcher",
    "restart results up the tree, the answer down",
};

std::string node_file(const fs::path &dir, int nid, const std::string &rel)
{
    return read_file(dir / "m" / ("nid" + std::to_string(nid)) / rel);
}

TEST(Blade, CheckpointedApplicationRestartsThroughZlrestart)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--checkpoint"});
    ASSERT_EQ(run.wait(300000), 0) << run.out();
    std::string out = run.out();
    expect_every_phase_done(out);
    for (const char *p : kCheckpointPhases)
        EXPECT_NE(out.find(std::string("ok  ") + p), std::string::npos) << p << "\n" << out;
    EXPECT_NE(out.find("ok  restarted application counts on and exits"), std::string::npos) << out;
    EXPECT_NE(
        out.find("the exit came back through the launcher: every process ended with status 0"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("the launcher received restart result 0 from nid0 and answered 0"),
              std::string::npos)
        << out;
    const fs::path ckpt = dir.path() / "m/ckpt";
    for (int r = 0; r < 4; r++) {
        std::string rank = std::to_string(r);
        // The restored process goes on from the step its context saved, and
        // what it prints comes back through the launcher.
        std::string context = read_file(ckpt / ("context." + rank));
        const std::string saved = "rank " + rank + " size 4 step ";
        size_t at = context.find(saved);
        ASSERT_NE(at, std::string::npos) << context;
        std::string step = context.substr(at + saved.size());
        step = step.substr(0, step.find('\n'));
        EXPECT_NE(out.find("rank " + rank + " of 4 on nid " + rank + ": restarted at step " + step +
                           "\n"),
                  std::string::npos)
            << step << "\n"
            << out;
        EXPECT_NE(out.find("rank " + rank + " of 4 on nid " + rank + ": counted on to step " +
                           std::to_string(std::stol(step) + 50)),
                  std::string::npos)
            << out;
        // Each node ran cr_restart with the hooks and had its result acknowledged.
        std::string args = read_file(ckpt / ("context." + rank + ".args"));
        EXPECT_NE(args.find("--run-on-success\n/usr/sbin/zlrestart -p "), std::string::npos)
            << args;
        EXPECT_NE(args.find("--relocate\n/var/spool/zorl/2=/var/spool/zorl/3\n"), std::string::npos)
            << args;
        std::string log = node_file(dir.path(), r, "tmp/zlrestart.log");
        EXPECT_NE(log.find("zlrestart+: restart ack 0"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(ckpt / ("zlrestart.log." + rank)))
            << "a restart that went well keeps no log";
    }
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
}

TEST(Blade, FailedLocalRestartIsReportedAndHeldOnEveryNode)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--checkpoint", "--bad-context", "2"});
    ASSERT_EQ(run.wait(300000), 1) << run.out();
    std::string out = run.out();
    for (const char *p : kCheckpointPhases)
        EXPECT_NE(out.find(std::string("ok  ") + p), std::string::npos) << p << "\n" << out;
    EXPECT_NE(out.find("the launcher received restart result 2362 from nid0 and answered 2362"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ok  failed restart held on every node"), std::string::npos) << out;
    EXPECT_NE(out.find("restart failed (result 2362) on nid2; logs kept: "), std::string::npos)
        << out;
    EXPECT_NE(out.find("the held restart was killed\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("restarted at step"), std::string::npos) << "no node went on\n" << out;
    // The failed node and the first one keep their logs beside the contexts.
    const fs::path ckpt = dir.path() / "m/ckpt";
    EXPECT_NE(read_file(ckpt / "zlrestart.log.2").find("zlrestart: local restart result 2362"),
              std::string::npos);
    EXPECT_NE(read_file(ckpt / "zlrestart.log.0").find("zlrestart: remote restart result 2362"),
              std::string::npos);
    for (int r : {1, 3})
        EXPECT_FALSE(fs::exists(ckpt / ("zlrestart.log." + std::to_string(r))));
    EXPECT_TRUE(testsupport::wait_until([&] { return left_behind(dir.path()).empty(); }, 10000))
        << testing::PrintToString(left_behind(dir.path())) << out;
}

} // namespace

// Two main jobs at once on one host: each machine owns its addresses, so
// each boots, runs its application on its own nodes and stops cleanly.
TEST(Blade, TwoMachinesAtOnceEachRunTheirOwn)
{
    testsupport::TempDir dir1, dir2;
    BladeRun run1(dir1.path(), {}), run2(dir2.path(), {});
    EXPECT_EQ(run1.wait(240000), 0) << run1.out();
    EXPECT_EQ(run2.wait(240000), 0) << run2.out();
    expect_every_phase_done(run1.out());
    expect_every_phase_done(run2.out());
    std::string net1 = read_file(dir1.path() / "m/net"), net2 = read_file(dir2.path() / "m/net");
    EXPECT_NE(net1, "");
    EXPECT_NE(net1, net2);
    for (const fs::path &d : {dir1.path(), dir2.path()})
        for (int nid = 0; nid < 4; nid++) {
            std::string log = read_file(d / "m/logs" / ("nid" + std::to_string(nid) + ".log"));
            EXPECT_EQ(log.find("Address already in use"), std::string::npos) << log;
        }
    EXPECT_EQ(left_behind(dir1.path()), std::vector<std::string>{});
    EXPECT_EQ(left_behind(dir2.path()), std::vector<std::string>{});
}

// kill -9 of the main job gives it no chance to stop anything: what it
// started on the nodes (rykd_svcs, svinfod, zlinit) goes all the same.
TEST(Blade, KilledMainJobLeavesNothingOfTheMachine)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--keep"});
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return run.out().find("keeps running") != std::string::npos || !run.running(); },
        240000));
    ASSERT_TRUE(run.running()) << run.out();
    std::vector<std::string> memory;
    for (int nid = 0; nid < 4; nid++)
        memory.push_back(
            fs::read_symlink(dir.path() / "m" / ("nid" + std::to_string(nid)) / ".simnode/memory")
                .string());
    ASSERT_GT(zlinit_pid(dir.path() / "m/nid0"), 0);

    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(10000), 128 + SIGKILL);
    std::vector<std::string> left;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            left = left_behind(dir.path());
            return left.empty();
        },
        5000))
        << left.size() << " left, first " << left[0];
    for (const std::string &f : memory)
        EXPECT_TRUE(testsupport::wait_until([&] { return !fs::exists(f); }, 5000)) << f;
    std::string swept = read_file(dir.path() / "m/keeper.log");
    for (const char *what : {"(rykd_svcs)", "(svinfod)", "(zlinit)"})
        EXPECT_NE(swept.find(what), std::string::npos) << swept;
}
