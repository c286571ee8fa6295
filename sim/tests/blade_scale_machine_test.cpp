// Sixty-four nodes of the main job's machine: the blade controllers
// cold-start them, every node host loads all its modules, rykd_svcs starts
// zlinit on each, an application launched on nid0 goes down zlinit's tree to
// one process on every node, and the machine stops with nothing of it left:
// no process, no node memory file, no job-container cgroup.
#include <gtest/gtest.h>

#include "blade.h"
#include "jobfs/cgroups.h"
#include "left_behind.h"
#include "sysroot/sysroot.h"
#include "testsupport/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

constexpr int kNodes = 64;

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
    EXPECT_EQ(sim::left_behind(dir.path()), std::vector<std::string>{});
    for (const std::string &f : memory)
        EXPECT_FALSE(fs::exists(f)) << f;
    for (int nid = 0; nid < kNodes; nid++) {
        EXPECT_FALSE(fs::exists(cgroups[size_t(nid)])) << cgroups[size_t(nid)];
        EXPECT_FALSE(fs::exists(o.dir + "/nid" + std::to_string(nid) + jobfs::cgroup_marker))
            << nid;
    }
}

} // namespace
