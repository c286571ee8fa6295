// The main job headless on a blade of four nodes: every phase runs, a ping
// crosses the interconnect, the sample application (launched through zlinit)
// has its messages arrive and the machine stops cleanly, with a transcript,
// each rank's output and an index of every log in the logs; a kept machine
// restarts a killed service through rykd_svcs, lists every node in vdxstat
// and stops on SIGINT; a node failed on purpose ends the application, and
// the run has gone as planned; options that cannot run say why; an
// interrupted boot leaves nothing behind; a checkpointed application
// restarts through zlinit and zlrestart, and a restart that fails on one
// node is held on all of them; a user's program launched on a kept machine
// with simblade --launch has its output and exit status come back, a shell
// on a node ends with the machine, and plain tools in it read the node's
// /proc as files.
#include <gtest/gtest.h>

#include "left_behind.h"
#include "netblock.h"
#include "simblade_proc.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using sim::BladeRun;
using sim::left_behind;
using sim::read_file;
using sim::spawn;

// Waits until a --keep run says the machine keeps running, or the run ends
// (one that fails on the way need not be waited out); false at the limit.
bool kept_or_ended(BladeRun &run)
{
    return testsupport::wait_until(
        [&] { return run.out().find("keeps running") != std::string::npos || !run.running(); },
        240000);
}

const char *const kPhases[] = {
    "cold start by the blade controller",
    "node kernels booted, modules loaded",
    "node map given to the Vdx modules",
    "every node up in every node's Vdx modules",
    "rykd_svcs started the services, zlinit serves",
    "node heartbeats beating at the hub",
    "vdxstat lists every node",
    "IP ping nid0 -> nid1 over the interconnect",
    "sample application launched on every node",
    "sample application: ring and all-to-all",
    "shut down",
};

void expect_every_phase_done(const std::string &out)
{
    for (const char *p : kPhases)
        EXPECT_NE(out.find(std::string("ok  ") + p), std::string::npos) << p << "\n" << out;
}

// The main job's transcript: every line it showed, every detail in full.
std::string transcript(const fs::path &dir)
{
    return read_file(dir / "m/logs/simblade.log");
}

int zlinit_pid(const fs::path &root)
{
    int pid = 0;
    std::istringstream(read_file(root / "var/run/zlinit.pid")) >> pid;
    return pid;
}

// Every log of a run is in the index the logs directory holds, by its path
// in the machine's directory.
void expect_every_log_indexed(const fs::path &machine)
{
    std::string index = read_file(machine / "logs/index");
    std::vector<std::string> logs;
    for (const auto &e : fs::recursive_directory_iterator(machine / "logs"))
        if (e.is_regular_file() && e.path().filename() != "index")
            logs.push_back(fs::relative(e.path(), machine).string());
    for (const auto &e : fs::directory_iterator(machine))
        if (e.path().filename().string().rfind("nid", 0) == 0)
            for (const char *dir : {"var/log/zorl", "tmp"})
                if (fs::is_directory(e.path() / dir))
                    for (const auto &f : fs::directory_iterator(e.path() / dir))
                        logs.push_back(fs::relative(f.path(), machine).string());
    EXPECT_GT(logs.size(), 10u);
    for (const std::string &log : logs)
        EXPECT_NE(index.find("\n" + log + " "), std::string::npos) << log << "\n" << index;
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
    // What the screen showed is in the transcript, the summary table too.
    const std::string all = transcript(dir.path());
    EXPECT_NE(all.find("a machine of 4 nodes; " + logs), std::string::npos) << all;
    for (const char *p : kPhases)
        EXPECT_NE(all.find(std::string("ok  ") + p), std::string::npos) << p << "\n" << all;
    EXPECT_NE(out.find("\n      phase "), std::string::npos) << out;
    EXPECT_NE(out.find("      in all "), std::string::npos) << out;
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
    // Every rank printed what it received around the ring and from the
    // all-to-all, into its own log as well.
    for (int r = 0; r < 4; r++) {
        std::string rank = std::to_string(r), prev = std::to_string((r + 3) % 4);
        EXPECT_NE(out.find("rank " + rank + " of 4 on nid " + rank + " received:\n"),
                  std::string::npos)
            << out;
        std::string own = read_file(dir.path() / ("m/logs/app1-ptlring/rank" + rank + ".log"));
        EXPECT_EQ(own.rfind("rank " + rank + " of 4 on nid " + rank + " received:\n", 0), 0u)
            << own;
        EXPECT_NE(own.find("from rank " + prev + "  ring: hello from rank " + prev),
                  std::string::npos)
            << own;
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
    // Every log is in the index. zlinit's readiness is seen without a
    // connection it would take for an intruder's, and every task that the
    // Vdx modules' start-up runs on has its process-table entry.
    const fs::path m = dir.path() / "m";
    expect_every_log_indexed(m);
    for (int nid = 0; nid < 4; nid++) {
        fs::path zorl = m / ("nid" + std::to_string(nid)) / "var/log/zorl";
        for (const auto &f : fs::directory_iterator(zorl))
            EXPECT_EQ(read_file(f.path()).find("Authentication failed"), std::string::npos)
                << f.path();
        std::string host = read_file(m / "logs" / ("nid" + std::to_string(nid) + ".log"));
        EXPECT_EQ(host.find("capture_context"), std::string::npos) << host;
    }
}

TEST(Blade, KeptMachineRestartsAKilledServiceAndStopsOnSigint)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--keep"});
    // A run that fails on the way ends: no need to wait out the limit.
    ASSERT_TRUE(kept_or_ended(run));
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

TEST(Blade, APlannedNodeFailureIsARunThatWentWell)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--fail", "2"});
    ASSERT_EQ(run.wait(240000), 0) << run.out();
    // Nothing of the machine outlives the main job, the failed node's
    // services and shepherd included.
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
    std::string out = run.out();
    EXPECT_NE(out.find("failing node 2: the hub says ok"), std::string::npos) << out;
    EXPECT_NE(out.find("node 2 died: node host killed by SIGKILL"), std::string::npos) << out;
    EXPECT_NE(out.find("ok  sample application killed when nid2 fails"), std::string::npos) << out;
    EXPECT_NE(out.find("Apid 1 killed. Received node failed or halted event for nid 2"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("application killed as planned: node 2 failed while it ran"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ok  shut down                                        3/3"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("received:"), std::string::npos) << out;
}

// Options that cannot run end at once with status 2 and say what would.
TEST(Blade, OptionErrorsSayWhatWouldDo)
{
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--fail", "2000"}, "simblade: --fail 2000: the machine has nids 0 to 3\n"},
        {{"--fail", "8", "--nodes", "8"}, "simblade: --fail 8: the machine has nids 0 to 7\n"},
        {{"--fail", "two"}, "simblade: --fail two: not a nid; the machine has nids 0 to 3\n"},
        {{"--fail", "-1"}, "simblade: --fail -1: the machine has nids 0 to 3\n"},
        {{"--checkpoint", "--bad-context", "7"},
         "simblade: --bad-context 7: the machine has nids 0 to 3\n"},
        {{"--bad-context", "1"}, "simblade: --bad-context wants --checkpoint\n"},
        {{"--fail", "1", "--checkpoint"},
         "simblade: --fail ends the run's applications: it does not go with --checkpoint\n"},
    };
    for (const auto &c : cases) {
        testsupport::TempDir dir;
        BladeRun run(dir.path(), c.args);
        EXPECT_EQ(run.wait(10000), 2) << c.said;
        EXPECT_EQ(run.out(), c.said);
        EXPECT_FALSE(fs::exists(dir.path() / "m")) << c.said;
    }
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

// Every node's zlrestart log, for a restart that went otherwise than
// planned: the machine's directory goes with the test.
std::string restart_logs(const fs::path &dir)
{
    std::string all;
    for (int nid = 0; nid < 4; nid++)
        all += "---- nid" + std::to_string(nid) + " tmp/zlrestart.log\n" +
               node_file(dir, nid, "tmp/zlrestart.log");
    return all;
}

TEST(Blade, CheckpointedApplicationRestartsThroughZlrestart)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--checkpoint"});
    ASSERT_EQ(run.wait(300000), 0) << run.out() << restart_logs(dir.path());
    // The phases on the screen, what the applications printed in full in
    // the transcript.
    expect_every_phase_done(run.out());
    std::string out = transcript(dir.path());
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
    expect_every_log_indexed(dir.path() / "m");
}

TEST(Blade, FailedLocalRestartIsReportedAndHeldOnEveryNode)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--checkpoint", "--bad-context", "2"});
    // A restart that fails where it was meant to is a run that went well.
    ASSERT_EQ(run.wait(300000), 0) << run.out() << restart_logs(dir.path());
    std::string out = transcript(dir.path());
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
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
    expect_every_log_indexed(dir.path() / "m");
}

// A command run to its end, its stdout and stderr apart.
struct Ran {
    int status = -1;
    std::string out, err;
};

Ran run_to_end(const fs::path &dir, std::vector<std::string> args)
{
    const fs::path out = dir / "cmd.out", err = dir / "cmd.err";
    pid_t pid = spawn(std::move(args), out, err);
    Ran r;
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// The README's way to run your own program: simblade --launch on a kept
// machine, through zlinit. Each rank's lines come back headed by its rank on
// the stream it wrote them to, the rank knows its node's root, nid and rank,
// the exit status is the application's, a Portals program runs across every
// node, and one that outlives its limit is killed.
TEST(Blade, KeptMachineLaunchesAUserProgram)
{
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--keep"});
    ASSERT_TRUE(kept_or_ended(run));
    ASSERT_TRUE(run.running()) << run.out();
    const std::string machine = (dir.path() / "m").string();
    EXPECT_NE(run.out().find("--launch " + machine), std::string::npos) << run.out();

    Ran r = run_to_end(dir.path(),
                       {SIMBLADE, "--launch", machine, "-n", "1,3", "-t", "30", "/bin/sh", "-c",
                        "echo rank $WYRM_RANK of $WYRM_SIZE nid $WYRM_NID root $SIMNODE_ROOT; "
                        "echo warned $WYRM_RANK >&2; exit $((WYRM_RANK + 4))"});
    EXPECT_EQ(r.status, 4) << r.out << r.err; // the first rank's nonzero code
    for (int rank : {0, 1}) {
        std::string nid = rank ? "3" : "1";
        std::string line = std::to_string(rank) + ": rank " + std::to_string(rank) + " of 2 nid " +
                           nid + " root " + machine + "/nid" + nid + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        std::string warned = std::to_string(rank) + ": warned " + std::to_string(rank) + "\n";
        EXPECT_NE(r.err.find(warned), std::string::npos) << warned << r.err;
    }

    r = run_to_end(dir.path(), {SIMBLADE, "--launch", machine, PTLRING});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (int rank = 0; rank < 4; rank++) {
        std::string line = std::to_string(rank) + ": rank " + std::to_string(rank) +
                           " of 4 on nid " + std::to_string(rank) + " received:\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }

    r = run_to_end(dir.path(), {SIMBLADE, "--launch", machine, "-t", "2", "/bin/sleep", "60"});
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    EXPECT_NE(r.err.find("killed after 2 s"), std::string::npos) << r.err;

    r = run_to_end(dir.path(), {SIMBLADE, "--launch", machine, "-n", "4", "/bin/true"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "simblade: -n 4: not a list of nids; the machine has nids 0 to 3\n");

    // A shell on a node, which ignores SIGTERM as an interactive one does,
    // ends with the machine.
    const fs::path shell_err = dir.path() / "shell.err";
    pid_t shell = fork();
    if (shell == 0) {
        int e = open(shell_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        execl(SIMBLADE, SIMBLADE, "--on", (machine + "/nid1").c_str(), "/bin/sh", "-c",
              "trap '' TERM; echo up >&2; while :; do sleep 0.1; done", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(shell, 0);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return read_file(shell_err).find("up\n") != std::string::npos; }, 10000));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(60000), 0) << run.out();
    int st = 0;
    EXPECT_TRUE(
        testsupport::wait_until([&] { return waitpid(shell, &st, WNOHANG) == shell; }, 10000))
        << "the shell outlived the machine";
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, WNOHANG);
    EXPECT_NE(read_file(shell_err).find("ending /bin/sh"), std::string::npos)
        << read_file(shell_err);
    // Once the machine has stopped, its block may be another machine's:
    // nothing is launched there.
    r = run_to_end(dir.path(), {SIMBLADE, "--launch", machine, "/bin/true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "simblade: the machine at " + machine + " is not running: start it with --keep\n");
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
}

// Why a command on a node can have no view of the node here: /dev/fuse does
// not open, or no mount namespace of its own (with a user namespace of its
// own when not root) can be had. Empty when it can.
std::string why_no_node_view()
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse: ") + strerror(errno);
    close(fd);
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "no mount namespace of its own";
    return "";
}

// The view's servers still running for a machine's directory.
std::vector<std::string> view_servers(const fs::path &dir)
{
    std::vector<std::string> found;
    for (const std::string &p : left_behind(dir))
        if (p.find("nodeview ") != std::string::npos)
            found.push_back(p);
    return found;
}

// A command on a node of a kept machine reads and writes the node's /proc
// and /dev with plain tools, in the view simblade --on mounts over them (and
// at $SIMNODE_VIEW): the root's plain files and the node host's entries
// alike, answered as the system's tools are, and the host's for what the
// node lacks. The view is the command's alone (the host's mounts do not
// show it) and ends with it.
TEST(Blade, ShellOnANodeReadsItsProcWithPlainTools)
{
    std::string why = why_no_node_view();
    if (!why.empty())
        GTEST_SKIP() << "no view of a node on this host: " << why;
    testsupport::TempDir dir;
    BladeRun run(dir.path(), {"--keep"});
    ASSERT_TRUE(kept_or_ended(run));
    ASSERT_TRUE(run.running()) << run.out();
    const fs::path node2 = dir.path() / "m/nid2";

    Ran r = run_to_end(dir.path(),
                       {SIMBLADE, "--on", node2.string(), "/bin/sh", "-c",
                        "echo \"nid $(cat /proc/halvern_vyx/nid)\" && "
                        "echo \"nodeid $(cat /proc/sys/wmt/nodeid)\" && "
                        "echo \"max-nodes $(cat /proc/wmt/max-nodes)\" && "
                        "echo 0x5 > /proc/wmt/debug && echo \"debug $(cat /proc/wmt/debug)\" && "
                        "echo 0x0 > /proc/wmt/debug && echo \"debug $(cat /proc/wmt/debug)\" && "
                        "ls /dev | grep -x ryk && test -f /dev/ryk && "
                        "echo \"under the view $(cat \"$SIMNODE_VIEW/proc/halvern_vyx/nid\")\" && "
                        // What the node lacks is the host's.
                        "echo gone > /dev/null && grep -q \"^Pid:.$$\" /proc/$$/status && "
                        "test \"$(cat /proc/self/comm)\" = cat && echo host"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "nid 2\nnodeid 2\nmax-nodes 4\ndebug 0x5\ndebug 0x0\nryk\n"
                     "under the view 2\nhost\n")
        << r.err;
    EXPECT_EQ(read_file("/proc/self/mountinfo").find("fuse.nodeview"), std::string::npos);
    EXPECT_TRUE(testsupport::wait_until([&] { return view_servers(dir.path()).empty(); }, 5000))
        << view_servers(dir.path())[0];

    // Another user in the shell is refused the node's entries, which the
    // view opens as the shell's user, and not the host's.
    if (geteuid() == 0) {
        const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        r = run_to_end(dir.path(), {SIMBLADE, "--on", node2.string(), "/bin/sh", "-c",
                                    as_nobody + "cat /proc/wmt/max-nodes; " + as_nobody +
                                        "cat /proc/self/comm"});
        EXPECT_EQ(r.out, "cat\n") << r.err;
        EXPECT_NE(r.err.find("/proc/wmt/max-nodes: Permission denied"), std::string::npos) << r.err;
    }

    // The node's kernel refuses what it refuses through the view too.
    r = run_to_end(dir.path(), {SIMBLADE, "--on", node2.string(), "/bin/sh", "-c",
                                "echo 3 > /proc/ukbridge/debug"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("I/O error"), std::string::npos) << r.err;

    run.signal(SIGINT);
    EXPECT_EQ(run.wait(60000), 0) << run.out();
    EXPECT_EQ(left_behind(dir.path()), std::vector<std::string>{});
}

// The sockets of this host bound in the loopback block whose first address
// is base ("127.B.0.0"): each TCP listener and UDP socket, as "proto addr:port".
std::vector<std::string> bound_in_block(std::string base)
{
    while (!base.empty() && base.back() == '\n')
        base.pop_back();
    std::string prefix = base.substr(0, base.rfind(".0.0") + 1);
    std::vector<std::string> found;
    for (const char *proto : {"tcp", "udp"}) {
        std::istringstream table(read_file(std::string("/proc/net/") + proto));
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state;
            f >> slot >> local >> remote >> state;
            // TCP's connections that closed linger in TIME_WAIT, owned by no one.
            if (proto == std::string("tcp") && state != "0A")
                continue;
            in_addr a{};
            a.s_addr = uint32_t(strtoul(local.substr(0, 8).c_str(), nullptr, 16));
            std::string addr = inet_ntoa(a);
            if (addr.rfind(prefix, 0) == 0)
                found.push_back(std::string(proto) + " " + addr + ":" +
                                std::to_string(strtoul(local.substr(9).c_str(), nullptr, 16)));
        }
    }
    return found;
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
    // Each served its launch from its own block.
    for (auto [out, net] : {std::pair{run1.out(), net1}, std::pair{run2.out(), net2}})
        EXPECT_NE(out.find("serving " + net.substr(0, net.size() - 1) + ":607"), std::string::npos)
            << net << out;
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
    ASSERT_TRUE(kept_or_ended(run));
    ASSERT_TRUE(run.running()) << run.out();
    std::vector<std::string> memory;
    for (int nid = 0; nid < 4; nid++)
        memory.push_back(
            fs::read_symlink(dir.path() / "m" / ("nid" + std::to_string(nid)) / ".simnode/memory")
                .string());
    ASSERT_GT(zlinit_pid(dir.path() / "m/nid0"), 0);

    const std::string net = read_file(dir.path() / "m/net");
    ASSERT_FALSE(bound_in_block(net).empty()) << net;

    run.signal(SIGKILL);
    EXPECT_EQ(run.wait(10000), 128 + SIGKILL);
    std::vector<std::string> left;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            left = left_behind(dir.path());
            for (const std::string &b : bound_in_block(net))
                left.push_back(b);
            return left.empty();
        },
        5000))
        << left.size() << " left, first " << left[0];
    // The block is free for the next machine once the keeper is done.
    const fs::path lock = fs::path(sim::kNetLockDir) / net.substr(0, net.size() - 1);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return read_file(lock).find(dir.path().string()) == std::string::npos; }, 5000))
        << read_file(lock);
    for (const std::string &f : memory)
        EXPECT_TRUE(testsupport::wait_until([&] { return !fs::exists(f); }, 5000)) << f;
    std::string swept = read_file(dir.path() / "m/keeper.log");
    for (const char *what : {"(rykd_svcs)", "(svinfod)", "(zlinit)"})
        EXPECT_NE(swept.find(what), std::string::npos) << swept;
}
