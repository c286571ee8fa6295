// ryk_dispatcher as a process of a node: an ec_run_command runs the entry
// its name chooses with the event's environment, and a stop signal ends it.
#include "testnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace testnode;

namespace
{

constexpr int kNid = 6;

std::string run_payload(const std::string &strings)
{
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
            EXPECT_EQ(ear.send(ec_run_command, target,
                               run_payload(
                                   std::string("dump\0FOO=1\0LD_PRELOAD=/x.so\0PATH=/tmp\0", 38))),
                      0);
            return eventually([&] { return fs::exists(envfile); }, 1s);
        },
        30s))
        << d.err();
    auto env = lines(read_file(envfile));
    for (const char *want : {"PATH=/bin:/usr/bin:/usr/sbin:/sbin", "_SRC_NID=6", "FOO=1"})
        EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    for (const std::string &e : env)
        EXPECT_NE(e.rfind("LD_PRELOAD", 0), 0u);
    EXPECT_NE(d.err().find("ryk_dispatcher: unknown command 'dumper'\n"), std::string::npos)
        << d.err();
    EXPECT_NE(d.err().find("refused environment entry 'LD_PRELOAD=/x.so'"), std::string::npos)
        << d.err();
    EXPECT_FALSE(fs::exists(m.file("other")));

    ASSERT_EQ(kill(d.pid(), SIGUSR1), 0);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_EQ(d.out(), "Interrupted\n");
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
