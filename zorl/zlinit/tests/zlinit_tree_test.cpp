/* zlinit on several simulated nodes: a launch forwarded down the control tree and its exit back up.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zlnode.h"
#include "zlpeer.h"

namespace
{

/* Generous: a slow build (sanitizers) on a loaded machine forks daemons and shepherds slowly. */
constexpr int kWaitMs = 30000;

// Five daemons on one machine take a launch that reaches two of them only through other nodes. The
// daemons' logs show the route, and the launcher's single link shows that the exits come together.
TEST(ControlTree, LaunchGoesDownInBranchesOfTheFanoutAndTheExitComesBackUp)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "zlinit binds port 607 and takes requests from reserved ports: root only";
    constexpr int kNodes = 5;
    int base = zltest::nidBase(kNodes);
    std::vector<int> nids;
    for (int i = 0; i < kNodes; i++)
        nids.push_back(base + i);
    testsupport::TempDir dir("zltree");
    std::vector<std::unique_ptr<zltest::ZlNode>> nodes;
    // Each node has its own directory and the full list of nids, since any of them may have to
    // forward to another.
    for (int nid : nids) {
        nodes.push_back(
            std::make_unique<zltest::ZlNode>(dir.path() / zltest::nidName(nid), nid, nids));
        std::filesystem::create_directories(nodes.back()->root());
    }
    // Every daemon has to be listening before the launch: a forwarding step to a node that is not
    // up would fail it.
    for (auto &n : nodes)
        ASSERT_TRUE(n->start()) << n->nid();

    /* The head, then four nodes of one PE each: with fanout 2 the head takes two branches of two.
     */
    zlpeer::LaunchDescription app;
    app.apid = 7;
    app.uid = app.gid = 1000;
    app.fanout = 2;
    // One PE on each node, in nid order, so an index into nids is also the position in the launch.
    app.pe_nid = nids;
    app.pe_cmd.assign(kNodes, 0);
    app.pe_cpus.assign(kNodes, 0x3);
    app.cmds = {{ZL_APPROBE, "approbe", "sleep=60000"}}; /* lives until it is signalled */
    std::string err;
    auto launch = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(launch) << err;
    ASSERT_TRUE(launch->send(zlpeer::launch_request(app)));

    /* Who forwarded to whom: head -> 1 and 3; 1 -> 2; 3 -> 4. */
    const int parent[kNodes] = {-1, 0, 1, 0, 3};
    // Starts at 1 because the head gets its launch from the test. The four others split into {1,
    // 2} and {3, 4}; the first of each pair passes the launch on to the second.
    for (int i = 1; i < kNodes; i++) {
        // For node 4 this looks for the name of nids[3] as the controller, not the head's.
        std::string from = "Apid 7 controller " + zltest::nidName(nids[parent[i]]);
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return nodes[i]->log().find(from) != std::string::npos; }, kWaitMs))
            << "node " << i << " expected its launch from node " << parent[i];
    }
    // The second branch has index 1 and holds nodes 3 and 4, hence a length of 2.
    EXPECT_NE(nodes[0]->log().find("last branch[1].tLen 2"), std::string::npos);

    /* A kill order from the launcher reaches every node; the exits gather into one at the head. */
    ASSERT_TRUE(launch->send(zlpeer::killapid_request(7, 15, 3)));
    // One exit is read from one link although five nodes had a PE, so the head must have waited
    // for its branches.
    zlpeer::Transcript t = launch->run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited);
    ASSERT_FALSE(t.signals.empty());
    EXPECT_EQ(t.signals[0], 15);
    for (auto &n : nodes) {
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                std::string e;
                auto l = zlpeer::Link::connect(n->addr(), 607, &e);
                if (!l || !l->send(zlpeer::status_request()))
                    return false;
                auto r = l->next(kWaitMs);
                // A reply without the apid field becomes {"x"} and counts as not empty. Only a
                // list that is present and empty ends the wait.
                return r &&
                       r->msg.get_strings("apid").value_or(std::vector<std::string>{"x"}).empty();
            },
            kWaitMs))
            << "node " << n->nid() << " still holds the application";
        EXPECT_FALSE(n->exists("dev/cpuset/7"));
        EXPECT_TRUE(n->stop());
    }
}

// The head has two PEs and each branch one, so start-up, output and exit codes have to be combined
// both within a node and across nodes.
TEST(ControlTree, AThreeNodeLaunchRunsItsPesAndLeavesNothingBehind)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "zlinit binds port 607 and takes requests from reserved ports: root only";
    int base = zltest::nidBase(3);
    std::vector<int> nids = {base, base + 1, base + 2};
    testsupport::TempDir dir("zl3");
    std::filesystem::path out = dir.path() / "out";
    std::filesystem::create_directories(out);
    // The PEs run as an ordinary user and must be able to pass through this directory to reach
    // their output.
    chmod(dir.path().c_str(), 0755);
    chmod(out.c_str(), 0777); /* the PEs write their reports there */
    std::vector<std::unique_ptr<zltest::ZlNode>> nodes;
    for (int nid : nids)
        nodes.push_back(
            std::make_unique<zltest::ZlNode>(dir.path() / zltest::nidName(nid), nid, nids));
    for (auto &n : nodes)
        ASSERT_TRUE(n->start()) << n->nid();

    /* Two PEs on the head, one on each branch; every PE prints and registers, then ends its own
     * way. */
    zlpeer::LaunchDescription app;
    app.apid = 9;
    app.uid = app.gid = 1000;
    // The first two PEs share a node, so they are given different CPUs, 0x1 and 0x2; on the other
    // nodes 0x1 is free again.
    app.pe_nid = {nids[0], nids[0], nids[1], nids[2]};
    app.pe_cmd.assign(4, 0);
    app.pe_cpus = {0x1, 0x2, 0x1, 0x1};
    app.file_contexts = {0, 1, 2};
    // One nid for each rank, in rank order, so the head's nid appears twice.
    std::string nidList = std::to_string(nids[0]) + "," + std::to_string(nids[0]) + "," +
                          std::to_string(nids[1]) + "," + std::to_string(nids[2]);
    // The values after "end=" go by rank: rank 2, on the first branch, ends with 7 and the others
    // with 0.
    app.cmds = {{ZL_APPROBE, "approbe", "out=" + out.string(), "nidpid=" + nidList, "list",
                 "burst=100", "end=0,0,7,0"}};
    std::string err;
    auto launch = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(launch) << err;
    ASSERT_TRUE(launch->send(zlpeer::launch_request(app)));
    zlpeer::Transcript t = launch->run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << nodes[0]->log() << nodes[1]->log() << nodes[2]->log();

    /* The start-up barrier gathered every PE, and each got the whole list. */
    ASSERT_EQ(t.pe.size(), 4u);
    for (int rank = 0; rank < 4; rank++) {
        std::ifstream f(out / ("pe" + std::to_string(rank)));
        std::string line, list;
        // Keeps the last line that starts with "list "; if there is none, the list stays empty and
        // the count below fails.
        while (std::getline(f, line))
            if (line.rfind("list ", 0) == 0)
                list = line;
        // Four entries with two colons each make 8, so a rank that got a partial list falls short.
        EXPECT_EQ(std::count(list.begin(), list.end(), ':'), 8) << "rank " << rank << ": " << list;
    }
    // Four PEs print 100 lines each.
    EXPECT_EQ(t.out.size(), 400u) << "every PE's output is relayed";
    // The 7 comes from rank 2 but stands first, so the places in this list do not follow the
    // ranks.
    EXPECT_EQ(t.exit_codes, std::vector<int>({7, 0, 0, 0}));

    for (auto &n : nodes) {
        // The launcher can see the exit before the nodes have cleaned up, so each node is given
        // time.
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return !n->exists("var/spool/zorl/places9") && !n->exists("var/spool/zorl/9") &&
                       !n->exists("dev/cpuset/9");
            },
            kWaitMs))
            << "node " << n->nid() << " kept what the application left";
        EXPECT_TRUE(n->stop());
    }
}

// The same tool request is made twice, first without running anything and then with the tool's
// file, so that a fault in the forwarding shows up before one in storing or running.
TEST(ControlTree, AToolHelperFollowsTheApplicationToBothNodes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "zlinit binds port 607 and takes requests from reserved ports: root only";
    int base = zltest::nidBase(2);
    std::vector<int> nids = {base, base + 1};
    testsupport::TempDir dir("zltool");
    std::filesystem::path out = dir.path() / "out";
    std::filesystem::create_directories(out);
    chmod(dir.path().c_str(),
          0755); /* the tool runs as the application's user from the nodes' spools */
    chmod(out.c_str(), 0777);
    std::vector<std::unique_ptr<zltest::ZlNode>> nodes;
    for (int nid : nids)
        nodes.push_back(
            std::make_unique<zltest::ZlNode>(dir.path() / zltest::nidName(nid), nid, nids));
    for (auto &n : nodes)
        ASSERT_TRUE(n->start()) << n->nid();

    zlpeer::LaunchDescription app;
    app.apid = 11;
    app.uid = app.gid = 1000;
    app.pe_nid = nids;
    app.pe_cmd.assign(2, 0);
    app.pe_cpus.assign(2, 0x1);
    // The script calls id by its bare name and finds it through this PATH.
    app.env = {"PATH=/usr/bin:/bin"};
    app.cmds = {{ZL_APPROBE, "approbe", "sleep=120000"}};
    std::string err;
    auto launch = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(launch) << err;
    ASSERT_TRUE(launch->send(zlpeer::launch_request(app)));
    // Both nodes must have the helper directory before a tool request is sent, since the branch
    // gets its launch later than the head.
    for (auto &n : nodes)
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return n->exists("var/spool/zorl/11/toolhelper11"); }, kWaitMs))
            << n->log();

    /* Flags 0: the request goes down the tree and the answer comes back; nothing runs. */
    auto quiet = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(quiet) << err;
    ASSERT_TRUE(quiet->send(zlpeer::toolhelp_request(11, 0, "/bin/true", 5, 77, 0)));
    auto r = quiet->next(kWaitMs);
    ASSERT_TRUE(r) << nodes[0]->log();
    EXPECT_EQ(r->msg.type(), "toolhelprep");
    // A missing text and an empty one are both accepted as no problem.
    EXPECT_EQ(r->msg.get_string("msgtext").value_or(""), "") << "no node had a problem";
    // The reply alone does not show that the branch took part; its log does.
    for (auto &n : nodes)
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return n->log().find("Apid 11 starting tool helper /bin/true on pid") !=
                       std::string::npos;
            },
            kWaitMs))
            << n->log();

    /* Flags 3: the tool's file is sent, stored on each node and run there as the application's
     * user. */
    std::string script = "#!/bin/sh\nid -u > \"$1/tool.$$\"\n";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before gzip reads it.
    std::ofstream((dir.path() / "marker").string()) << script;
    std::string gz;
    {
        FILE *p = popen(("gzip -c " + (dir.path() / "marker").string()).c_str(), "r");
        ASSERT_TRUE(p);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            gz.append(buf, n);
        ASSERT_EQ(pclose(p), 0);
    }
    auto run = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(run) << err;
    // The script writes the output of id to a file named after its own pid, so the two nodes'
    // copies, running on one machine, do not overwrite each other.
    ASSERT_TRUE(run->send(
        zlpeer::toolhelp_request(11, 3, "/opt/tool/marker " + out.string(), 5, 77, 1000)));
    ASSERT_TRUE(run->send_executable(gz, 0));
    r = run->next(kWaitMs);
    ASSERT_TRUE(r) << nodes[0]->log();
    EXPECT_EQ(r->msg.type(), "toolhelprep");
    EXPECT_EQ(r->msg.get_string("msgtext").value_or(""), "") << nodes[0]->log() << nodes[1]->log();
    // Collects the first line of every file in the output directory. A file that the shell has
    // created but id has not yet filled gives an empty string.
    auto ran = [&] {
        std::vector<std::string> got;
        for (auto &e : std::filesystem::directory_iterator(out)) {
            std::ifstream f(e.path());
            std::string uid;
            std::getline(f, uid);
            got.push_back(uid);
        }
        return got;
    };
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            // Needs exactly two files with the application's uid. An unfinished file makes the
            // lists differ, and the wait goes on.
            return ran() == std::vector<std::string>{"1000", "1000"};
        },
        kWaitMs))
        << "the tool ran " << ran().size() << " times\n"
        << nodes[0]->log() << nodes[1]->log();
    // The directory /opt/tool is dropped and only the last part of the path names the stored file.
    // Its content must match the script as it was before packing.
    for (auto &n : nodes)
        EXPECT_EQ(n->read("var/spool/zorl/11/toolhelper11/marker"), script) << "node " << n->nid();

    ASSERT_TRUE(launch->send(zlpeer::killapid_request(11, 9, 0)));
    EXPECT_TRUE(launch->run_to_exit(kWaitMs).exited);
    for (auto &n : nodes)
        EXPECT_TRUE(n->stop());
}

// Two launches with the same restart path: the first brings the file along, the second does not.
// In both, the program that runs is the one named by the command.
TEST(ControlTree, ARestartShipsItsFileToEveryNodeAndRunsTheCommandItself)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "zlinit binds port 607 and takes requests from reserved ports: root only";
    int base = zltest::nidBase(3);
    std::vector<int> nids = {base, base + 1, base + 2};
    testsupport::TempDir dir("zlrs");
    chmod(dir.path().c_str(), 0755);
    std::vector<std::unique_ptr<zltest::ZlNode>> nodes;
    for (int nid : nids)
        nodes.push_back(
            std::make_unique<zltest::ZlNode>(dir.path() / zltest::nidName(nid), nid, nids));
    for (auto &n : nodes) {
        ASSERT_TRUE(n->start()) << n->nid();
        chmod(n->root().c_str(), 0755);
    }
    /* What the launcher restarts from: not a program, a file the restart program reads. */
    std::string image = "checkpoint image\n";
    // Twelve doublings turn 17 bytes into 17 * 4096 = 69632.
    for (int i = 0; i < 12; i++)
        image += image;
    std::string gz;
    {
        std::string src = (dir.path() / "image").string();
        std::ofstream(src) << image;
        FILE *p = popen(("gzip -c " + src).c_str(), "r");
        ASSERT_TRUE(p);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            gz.append(buf, n);
        ASSERT_EQ(pclose(p), 0);
    }

    zlpeer::LaunchDescription app;
    app.apid = 11;
    app.uid = app.gid = 1000;
    // 0x20 marks the restart and 0x01 says that a file follows; the second launch below keeps only
    // 0x20.
    app.flags = 0x21; /* a restart, its file sent with the launch */
    app.pe_nid = nids;
    app.pe_cmd.assign(3, 0);
    app.pe_cpus.assign(3, 0x1);
    // Only the last part, context.11, is used for the stored file, which goes into the
    // application's own spool directory.
    app.restart_aout = {"/ckpt/old/context.11"};
    std::string nidList =
        std::to_string(nids[0]) + "," + std::to_string(nids[1]) + "," + std::to_string(nids[2]);
    app.cmds = {{ZL_APPROBE, "approbe", "nidpid=" + nidList, "sleep=60000"}};
    std::string err;
    auto launch = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(launch) << err;
    ASSERT_TRUE(launch->send(zlpeer::launch_request(app)));
    // Sent once to the head; the two other nodes can get it only by forwarding.
    ASSERT_TRUE(launch->send_executable(gz, 0, 16384));

    /* Every node stores the file under its restart name; the PEs run the command's program. */
    for (auto &n : nodes)
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                // The content is compared as well, because a file exists from the moment it is
                // created, before all of it has been written.
                return n->exists("var/spool/zorl/11/context.11") &&
                       n->read("var/spool/zorl/11/context.11") == image;
            },
            kWaitMs))
            << "node " << n->nid() << "\n"
            << n->log();
    std::vector<int> pids;
    // Other messages may arrive before the list of pids, so they are read and passed over. The
    // wait applies to each message, and a silent link fails the test.
    while (pids.empty()) {
        auto m = launch->next(kWaitMs);
        ASSERT_TRUE(m) << nodes[0]->log();
        if (m->msg.type() == "nidpid")
            pids = m->msg.get_ints("pid").value_or(std::vector<int>{});
    }
    EXPECT_EQ(pids.size(), 3u) << "every PE started and registered";
    // Sent only after the pids have arrived, so the signal meets PEs that are running.
    ASSERT_TRUE(launch->send(zlpeer::killapid_request(11, 15, 3)));
    zlpeer::Transcript t = launch->run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited);
    EXPECT_EQ(t.signals.at(0), 15) << "the PEs ran until they were told to stop";
    EXPECT_TRUE(t.texts["msgfatal"].empty()) << t.texts["msgfatal"].at(0);
    for (auto &n : nodes)
        EXPECT_TRUE(
            testsupport::wait_until([&] { return !n->exists("var/spool/zorl/11"); }, kWaitMs))
            << "node " << n->nid() << " kept the restart file";

    /* The restarted job itself comes by an ordinary launch: nothing is sent or stored. */
    app.apid = 12;
    // The restart path is still set in the description; without the 0x01 bit no file may be
    // expected or stored for it.
    app.flags = 0x20;
    auto again = zlpeer::Link::connect(nodes[0]->addr(), 607, &err);
    ASSERT_TRUE(again) << err;
    ASSERT_TRUE(again->send(zlpeer::launch_request(app)));
    // The three pids of the first launch are still here. Without this the loop would not run and
    // the old list would pass for the new one.
    pids.clear();
    while (pids.empty()) {
        auto m = again->next(kWaitMs);
        ASSERT_TRUE(m) << nodes[0]->log();
        if (m->msg.type() == "nidpid")
            pids = m->msg.get_ints("pid").value_or(std::vector<int>{});
    }
    EXPECT_EQ(pids.size(), 3u);
    // The PEs have started by now, so a node that was going to store the file would already have
    // done so.
    for (auto &n : nodes)
        EXPECT_FALSE(n->exists("var/spool/zorl/12/context.11")) << n->nid();
    ASSERT_TRUE(again->send(zlpeer::killapid_request(12, 15, 3)));
    t = again->run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited);
    EXPECT_EQ(t.signals.at(0), 15);
    EXPECT_TRUE(t.texts["msgfatal"].empty()) << t.texts["msgfatal"].at(0);
    for (auto &n : nodes)
        EXPECT_TRUE(n->stop());
}

} // namespace
