// The machine launcher: nodes up with their roots, addresses and init, and
// nothing left running once it stops, whether the start worked or not.
#include "machine.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

pid_t read_pid(const std::string &file)
{
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

bool gone(pid_t pid) { return kill(pid, 0) < 0 && errno == ESRCH; }

TEST(Machine, FourNodesStartAndStopCleanly)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {0, 1, 2, 300};
    cfg.host_args = {"--mem", "64M", "dummy", "numdummies=1"};
    sim::Machine m(cfg);
    ASSERT_TRUE(m.start()) << m.error();

    std::vector<pid_t> procs;
    for (int nid : cfg.nids) {
        std::string root = m.root(nid);
        setenv(SR_ROOT_ENV, root.c_str(), 1);
        EXPECT_EQ(sr_node_nid(), nid);
        EXPECT_EQ(sr_init_pid(), m.init_pid(nid));
        in_addr a{};
        ASSERT_EQ(sr_host_lookup("nid00300", &a), 0);
        EXPECT_STREQ(inet_ntoa(a), "127.1.1.44");
        EXPECT_TRUE(fs::exists(root + "/.simnode/memory"));
        procs.push_back(m.init_pid(nid));
        procs.push_back(read_pid(root + "/.simnode/ready"));
    }
    unsetenv(SR_ROOT_ENV);
    EXPECT_TRUE(m.stop());
    for (pid_t p : procs)
        EXPECT_TRUE(p > 0 && gone(p)) << p;
    for (int nid : cfg.nids)
        EXPECT_FALSE(fs::exists(m.root(nid) + SR_INIT_FILE));
}

TEST(Machine, NodeThatCannotLoadItsModulesFailsTheStartAndStopsTheRest)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {0, 1};
    cfg.host_args = {"--mem", "64M", "no_such_module"};
    sim::Machine m(cfg);
    EXPECT_FALSE(m.start());
    EXPECT_NE(m.error(), "");
    EXPECT_EQ(m.init_pid(0), -1);
    EXPECT_EQ(m.init_pid(1), -1);
}

// Orphans of the node are adopted by its init, and go when the node goes.
TEST(Machine, NodeInitAdoptsOrphansAndStopsThemAtTheEnd)
{
    TempDir dir;
    std::string root = dir.path().string() + "/nid0";
    fs::create_directories(root + "/.simnode");
    std::string orphan_file = dir.path().string() + "/orphan";
    std::string script = "sh -c 'sleep 30 & echo $! > " + orphan_file + "'; exec sleep 30";
    pid_t init = fork();
    if (init == 0) {
        execl(SIM_NODEINIT, "nodeinit", root.c_str(), "sh", "-c", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    pid_t orphan = -1;
    for (int i = 0; i < 500 && orphan <= 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        orphan = read_pid(orphan_file);
    }
    ASSERT_GT(orphan, 0);
    EXPECT_EQ(read_pid(root + SR_INIT_FILE), init);
    pid_t ppid = -1;
    for (int i = 0; i < 500 && ppid != init; i++) {
        std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state >> ppid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ppid, init);
    kill(init, SIGTERM);
    int st;
    ASSERT_EQ(waitpid(init, &st, 0), init);
    EXPECT_TRUE(gone(orphan));
}

} // namespace
