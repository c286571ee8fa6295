// Sixty-four nodes of the main job's machine: the blade controllers
// cold-start them, every node host loads all its modules, rykd_svcs starts
// zlinit on each, an application launched on nid0 goes down zlinit's tree to
// one process on every node, and the machine stops with nothing of it left:
// no process, no node memory file, no job-container cgroup. Then the whole
// main job on as many nodes: every phase, the sample application's ring and
// all-to-all over 64 ranks, status 0 and nothing left.
#include <gtest/gtest.h>

#include "blade.h"
#include "jobfs/cgroups.h"
#include "left_behind.h"
#include "machine.h"
#include "simblade_proc.h"
#include "sysroot/sysroot.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

constexpr int kNodes = 64;

// What is left of a machine in dir/m once it has stopped, beyond its logs:
// processes, node memory files (the ones given), job-container cgroups.
void expect_nothing_left(const fs::path &dir, const std::vector<std::string> &memory)
{
    EXPECT_EQ(sim::left_behind(dir), std::vector<std::string>{});
    for (const std::string &f : memory)
        EXPECT_FALSE(fs::exists(f)) << f;
    for (int nid = 0; nid < kNodes; nid++) {
        std::string root = (dir / "m" / ("nid" + std::to_string(nid))).string();
        std::string cgroup = jobfs::cgroup_base("/sys/fs/cgroup/pids", root, nid);
        EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
        EXPECT_FALSE(fs::exists(root + jobfs::cgroup_marker)) << nid;
    }
}

TEST(BladeScale, SixtyFourNodesBootLaunchOnEveryNodeAndLeaveNothing)
{
    testsupport::TempDir dir;
    sim::BladeOptions o;
    o.nodes = kNodes;
    o.dir = (dir.path() / "m").string();
    sim::Blade blade(o);
    std::string why;
    ASSERT_TRUE(blade.prepare(&why)) << why;
    ASSERT_TRUE(blade.boot());

    // What the running machine holds on this host.
    std::vector<std::string> memory, cgroups;
    for (int nid = 0; nid < kNodes; nid++) {
        std::string root = o.dir + "/nid" + std::to_string(nid);
        std::error_code ec;
        std::string f = fs::canonical(root + SR_MEM_FILE, ec).string();
        EXPECT_EQ(f.rfind("/dev/shm/", 0), 0u) << root << ": " << f;
        memory.push_back(f);
        cgroups.push_back(jobfs::cgroup_base("/sys/fs/cgroup/pids", root, nid));
        if (geteuid() == 0) {
            EXPECT_TRUE(fs::exists(cgroups.back())) << cgroups.back();
        }
    }

    // Rank r on nid r: launch() checks that every rank registered from its
    // own node and that every process passed the start barrier and ended
    // well.
    std::vector<int> pe_nid;
    for (int nid = 0; nid < kNodes; nid++)
        pe_nid.push_back(nid);
    std::string out;
    EXPECT_EQ(blade.launch(7, STARTONLY, pe_nid, &out), "") << out;

    EXPECT_TRUE(blade.shut_down());
    expect_nothing_left(dir.path(), memory);
}

// simblade --nodes 64 from power-on to shut down. Its closing table has a
// row per phase, each done on every node (the ping on its two); each rank's
// log holds the ring's message from its predecessor and the all-to-all's
// from every other rank.
TEST(BladeScale, SixtyFourNodesRunTheWholeMainJob)
{
    testsupport::TempDir dir;
    sim::BladeRun run(dir.path(), {"--nodes", std::to_string(kNodes)});
    const fs::path m = dir.path() / "m";
    // The node memories, named once the cold start has found them all.
    std::vector<std::string> memory;
    const int limit_ms = 400000 * sim::slow_build_factor();
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return run.out().find("ok  cold start") != std::string::npos || !run.running(); },
        limit_ms));
    for (int nid = 0; nid < kNodes; nid++) {
        std::error_code ec;
        fs::path f = fs::read_symlink(m / ("nid" + std::to_string(nid)) / ".simnode/memory", ec);
        EXPECT_FALSE(ec) << nid << ": " << ec.message();
        memory.push_back(f.string());
    }
    ASSERT_EQ(run.wait(limit_ms), 0) << run.out();

    const std::string out = run.out();
    size_t table = out.find("\n      phase ");
    ASSERT_NE(table, std::string::npos) << out;
    std::istringstream rows(out.substr(table + 1));
    std::string row;
    std::getline(rows, row);
    int phases = 0;
    while (std::getline(rows, row) && row.find("in all") == std::string::npos) {
        bool ping = row.find("IP ping") != std::string::npos;
        std::string all = ping ? " 2/2 " : " 64/64 ";
        EXPECT_EQ(row.rfind("  ok  ", 0), 0u) << row;
        EXPECT_NE(row.find(all), std::string::npos) << row;
        phases++;
    }
    EXPECT_EQ(phases, 11) << out;
    for (int r = 0; r < kNodes; r++) {
        std::string rank = std::to_string(r), prev = std::to_string((r + kNodes - 1) % kNodes);
        std::string got = sim::read_file(m / "logs/app1-ptlring" / ("rank" + rank + ".log"));
        EXPECT_EQ(got.rfind("rank " + rank + " of 64 on nid " + rank + " received:\n", 0), 0u)
            << got;
        EXPECT_NE(got.find("from rank " + prev + "  ring: hello from rank " + prev + " on nid " +
                           prev + "\n"),
                  std::string::npos)
            << got;
        for (int from = 0; from < kNodes; from++)
            if (from != r) {
                std::string f = std::to_string(from);
                EXPECT_NE(got.find("from rank " + f + "  all-to-all: rank " + f + " on nid " + f +
                                   " to rank " + rank + "\n"),
                          std::string::npos)
                    << r << " from " << from;
            }
    }
    expect_nothing_left(dir.path(), memory);
}

} // namespace
