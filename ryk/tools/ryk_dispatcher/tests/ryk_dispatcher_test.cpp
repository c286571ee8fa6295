// ryk_dispatcher as a process of a node: an ec_run_command runs the entry
// its name chooses with the event's environment, and a stop signal ends it.
#include "testnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace testnode;

namespace
{

// Drives the dispatcher as a real process on a one-node machine and judges it by exit status,
// captured output and the files its commands leave. The first test sends it events through a
// listener on the same node, waits for a command to write its environment to a file, then stops it
// by signal. The others check the usage text and a start without configuration.
constexpr int kNid = 6;

std::string run_payload(const std::string &strings)
{
    // Four zero bytes come before the strings; the command name is the first string after them.
    return std::string(4, '\0') + strings;
}

TEST(RykDispatcher, RunsTheNamedCommandWithTheEventsEnvironment)
{
    if (!can_run_programs())
        GTEST_SKIP() << "programs on a node need root and the pids cgroup";
    Machine m({kNid});
    ASSERT_TRUE(m.start()) << m.error();
    const std::string envfile = m.file("env");
    fs::create_directories(m.root(kNid) + "/etc");
    // The stream is a temporary, so the file is closed and complete before the dispatcher starts.
    // The command writes a .tmp file and renames it, so envfile never exists half written.
    std::ofstream(m.root(kNid) + "/etc/ryk_dispatcher.conf")
        << "dump: /bin/sh -c 'env > " + envfile + ".tmp; mv " + envfile + ".tmp " + envfile + "'\n"
        << "other: /bin/touch " + m.file("other") + "\n";
    Program d(m, kNid, {RYK_DISPATCHER});
    Listener ear(m, kNid);
    ASSERT_TRUE(ear.ok());

    // Sent again until one is seen: the dispatcher may not have subscribed yet.
    vk_service_id_t target = svid(1, 0x300, ear.node());
    ASSERT_TRUE(eventually(
        [&] {
            EXPECT_EQ(ear.send(ec_run_command, target, run_payload("dumper")), 0);
            // 67 counts every byte of the literal, its last \0 included: 5+6+17+10+11+12+6.
            // Without the length the string would end at the first \0, after "dump".
            EXPECT_EQ(ear.send(ec_run_command, target,
                               run_payload(std::string("dump\0FOO=1\0LD_PRELOAD=/x.so\0PATH=/tmp\0"
                                                       "_SRC_NID=0\0PERL5OPT=-d\0FOO=2\0",
                                                       67))),
                      0);
            return eventually([&] { return fs::exists(envfile); }, 1s);
        },
        30s))
        << d.err();
    auto env = lines(read_file(envfile));
    // The listener sends from node 6, hence _SRC_NID=6, and PATH is the dispatcher's own instead
    // of the /tmp that was sent.
    for (const char *want : {"PATH=/bin:/usr/bin:/usr/sbin:/sbin", "_SRC_NID=6", "FOO=1"})
        EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    // The sender may neither restate the source the agent stamped nor
    // replace an earlier value, nor steer an interpreter.
    for (const char *unwanted : {"LD_PRELOAD", "_SRC_NID=0", "PERL5OPT", "FOO=2"})
        for (const std::string &e : env)
            EXPECT_NE(e.rfind(unwanted, 0), 0u) << e;
    EXPECT_NE(d.err().find("ryk_dispatcher: unknown command 'dumper'\n"), std::string::npos)
        << d.err();
    EXPECT_NE(d.err().find("refused environment entry 'LD_PRELOAD=/x.so'"), std::string::npos)
        << d.err();
    // Only the named entry may run, so the second line of the configuration must leave no file.
    EXPECT_FALSE(fs::exists(m.file("other")));

    ASSERT_EQ(kill(d.pid(), SIGUSR1), 0);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(d.out(), "Interrupted\n");
}

TEST(RykDispatcher, ItsUsageStatesTheEnvironmentRule)
{
    auto run = [](const std::string &args, int *status) {
        // An unstarted popen gives -1, which WIFEXITED does not take for an exit, so the status
        // checks fail then too.
        std::string out;
        FILE *p = popen((std::string(RYK_DISPATCHER) + " " + args + " 2>&1").c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        *status = p ? pclose(p) : -1;
        return out;
    };
    int status;
    std::string text = run("-h", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char *part : {"Usage: ryk_dispatcher", "_SRC_", "PERL", "NODE_", "OPTIONS"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    // An unknown option prints exactly the help text and differs only in its exit status.
    EXPECT_EQ(run("-x", &status), text);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST(RykDispatcher, WithoutItsConfigurationItDoesNotStart)
{
    if (!can_run_programs())
        GTEST_SKIP() << "programs on a node need root and the pids cgroup";
    Machine m({kNid});
    ASSERT_TRUE(m.start()) << m.error();
    Program d(m, kNid, {RYK_DISPATCHER});
    EXPECT_EQ(d.wait(), 1);
    EXPECT_NE(d.err().find("ryk_dispatcher: cannot open configuration file"), std::string::npos)
        << d.err();
}

} // namespace
