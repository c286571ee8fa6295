// ryk-helper as a process of a node of a two-node machine whose controller
// hub gives the node words and mesh: every query's output, the controller's
// clock, and the wait for the boot node's failure.
#include "testnode.h"

#include "sysroot/sysroot.h"
#include "testsupport/child.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;
using namespace testnode;

namespace
{

// The hub's mesh: 25 (c0-0c0s6n1) the primary boot node, 99 (c1-0c0s0n3)
// the backup.
constexpr int kBoot = 25, kBackup = 99;

class RykHelper : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!can_run_programs())
            GTEST_SKIP() << "programs on a node need root and the pids cgroup";
        ASSERT_TRUE(m.start()) << m.error();
        ASSERT_TRUE(eventually([&] { return run(kBackup, {"-m"}).status == 0; })) << "no mesh";
    }
    struct Result {
        int status;
        std::string out, err;
    };
    Result run(int nid, std::vector<std::string> args)
    {
        args.insert(args.begin(), RYK_HELPER);
        Program p(m, nid, args);
        int st = p.wait(60s);
        return {st, p.out(), p.err()};
    }
    Machine m{{kBoot, kBackup}};
};

TEST_F(RykHelper, QueriesPrintWhatTheControllerGave)
{
    const std::string header = "node   arch type state svc  x    sub  row  cage slot mcomp link\n";
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-i"}, "99\n"},
        {{"--id"}, "99\n"},
        {{"-I"}, "c1-0c0s0n3\n"},
        {{"-p"}, "compute\n"},
        {{"-m"}, "2\n"},
        {{"-n"}, "2\n"},
        {{"-s"}, "25\n99\n"},
        {{"-l"},
         "2 entries\n" + header +
             "25     0    0    0     0    0    0    0    0    6    1     0   \n" +
             "99     0    0    0     0    1    0    0    0    0    3     0   \n"},
        {{"-c"}, "25 99 25 25\n"},
        {{"-o"}, "0\n"},
        {{"-a", "c0-0c0s6n1"}, "25\n"},
        {{"--name2nid", "c1-0c0s0n3"}, "99\n"},
        {{"-a", "c5-0c0s0n0"}, ""},
        {{"-x", "25"}, "c0-0c0s6n1\n"},
        {{"-x", "0x63"}, "c1-0c0s0n3\n"},
        {{"-x", "7"}, ""},
        {{"-s", "-i"}, "99\n"}, // the last action counts
    };
    for (const auto &c : cases) {
        Result r = run(kBackup, c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

TEST_F(RykHelper, RefusalsAndUsage)
{
    Result bad = run(kBackup, {"-a", "c1-0c3s0n3"}); // cage 3 is no cage
    EXPECT_EQ(bad.status, 255);
    EXPECT_NE(bad.err.find("Could not process name: c1-0c3s0n3\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find(" failed\n"), std::string::npos);

    // An invalid nid is refused before any query: so also where there is no
    // agent to ask.
    testsupport::TempDir nowhere("rykh");
    for (const std::string &root : {m.root(kBackup), nowhere.path().string()}) {
        setenv(SR_ROOT_ENV, root.c_str(), 1);
        auto r = testsupport::run_child(RYK_HELPER, {"ryk-helper", "-x", "12abc"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: invalid node id: 12abc.\n");
    }
    unsetenv(SR_ROOT_ENV);

    for (const char *opt : {"-h", "-A", "-X"}) {
        Result r = run(kBackup, {opt});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_EQ(r.err.rfind("Usage: ", 0), 0u) << opt;
        EXPECT_NE(r.err.find("   -b:  wait for primary bootnode failure event\n"),
                  std::string::npos);
    }
    Result none = run(kBackup, {});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err.rfind("Error: Please supply a valid option\nUsage: ", 0), 0u) << none.err;
}

TEST_F(RykHelper, TheControllersClock)
{
    time_t before = time(nullptr);
    Result t = run(kBackup, {"-t"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.rfind("Getting time from L0\n", 0), 0u) << t.out;
    EXPECT_NE(t.out.find("L0 time is "), std::string::npos) << t.out;

    // Setting the clock sets the node's, never the host's.
    Result s = run(kBackup, {"-T"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("Setting time to "), std::string::npos) << s.out;
    long long secs = atoll(read_file(m.root(kBackup) + "/.simnode/clock").c_str());
    EXPECT_GE(secs, (long long)before - 5);
    EXPECT_LE(secs, (long long)time(nullptr) + 5);
}

TEST_F(RykHelper, WaitsForTheBootNodesFailureNamedAnywhereInTheList)
{
    Program b(m, kBackup, {RYK_HELPER, "-b"});
    ASSERT_TRUE(eventually([&] {
        return b.out().find("Waiting for bootnode failure (nid 25).\n") == 0;
    })) << b.out()
        << b.err();
    EXPECT_EQ(b.out().find("Warning"), std::string::npos);
    // Another node's failure does not end the wait.
    ASSERT_EQ(m.hub_ctl("inject-node-failed 99 --to 99"), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(b.running());
    ASSERT_EQ(m.hub_ctl("inject-node-failed 99 25 --to 99"), 0);
    EXPECT_EQ(b.wait(), 0) << b.out() << b.err();
    EXPECT_NE(b.out().find("Received bootnode failed event !!!\n"), std::string::npos) << b.out();
    EXPECT_NE(b.out().find(" Continuing...\n"), std::string::npos) << b.out();

    // On another node than the backup it warns and still waits.
    Program elsewhere(m, kBoot, {RYK_HELPER, "-b"});
    EXPECT_TRUE(eventually([&] {
        return elsewhere.out() == "Waiting for bootnode failure (nid 25).\nWarning: should only be "
                                  "run on backup bootnode\n";
    })) << elsewhere.out();
    EXPECT_TRUE(elsewhere.running());
}

} // namespace
