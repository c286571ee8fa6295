/* The clean-up pass: what an exited application leaves on the node, and when it goes. */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <sysroot/sysroot.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"

namespace fs = std::filesystem;

namespace
{

// Runs the daemon's clean-up pass against a throwaway node root, so that cpuset, spool and log
// paths are plain files a test can set up and inspect. A test builds applications with app(),
// marks them exited and calls pass(), then looks at what is left in the record list, in comPage
// and on disk. The list, comPage and zd are global and outlive a test, so TearDown empties them
// for the next one.
class Cleanup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const char *d : {"dev/cpuset", "var/spool/zorl", "var/log", "usr/sbin"})
            fs::create_directories(root_.path() / d);
        fs::copy_file(ZL_ACCT_STANDIN, root_.path() / "usr/sbin/csanodeacct");
        zlDaemonDefaults();
        zlLog.nid = 3;
        zlLog.toStdout = 1;
        // comPage stays for the life of the process, so only the first test sets it up.
        if (!comPage)
            initSharedMem();
    }
    void TearDown() override
    {
        // The head is read afresh each round, and a record leaves the list before it is freed.
        while (struct apInfo *ap = apList.first) {
            unlinkApInfo(ap);
            freeApInfo(ap);
        }
        memset(comPage->blocks, 0, comPage->count * sizeof(struct comBlock));
        memset(zd.exited, 0, zd.exitedSize * sizeof(uint64_t));
        zd.acctPid = 0;
        zd.acctOwed = 0;
        zlLog.nid = -1;
    }

    /* An application as a launch leaves it: record, block, spool and cpuset directories. */
    struct apInfo *app(uint64_t apid)
    {
        struct apInfo *ap = newApInfo();
        ap->apid = apid;
        ap->comBlockIx = claimComBlock(apid);
        char path[64];
        snprintf(path, sizeof path, "/var/spool/zorl/%llu", (unsigned long long)apid);
        ap->spoolDir = strdup(path);
        snprintf(path, sizeof path, "/dev/cpuset/%llu", (unsigned long long)apid);
        ap->cpusetDir = strdup(path);
        EXPECT_EQ(sr_mkdir(ap->spoolDir, 0500), 0);
        EXPECT_EQ(sr_mkdir(ap->cpusetDir, 0755), 0);
        linkApInfo(&apList, ap);
        return ap;
    }

    /* One pass, with the accounting program it may start reaped. */
    void pass()
    {
        zd.reapNeeded = 1;
        cleanUpApps();
        // Waiting here lets the program finish before accountingRuns() reads its file; the status
        // then goes to appDeleteMarker along with the pid.
        if (zd.acctPid > 0) {
            int status;
            waitpid(zd.acctPid, &status, 0);
            appDeleteMarker(zd.acctPid, status);
        }
    }

    // Counts one run for each line of the file; a file not made yet gives 0.
    int accountingRuns() const
    {
        std::ifstream f(root_.path() / "var/log/csanodeacct.runs");
        int n = 0;
        for (std::string line; std::getline(f, line);)
            n++;
        return n;
    }

    testsupport::NodeRoot root_;
};

TEST_F(Cleanup, ABusyCpusetKeepsItsApplicationAndTwoRemovalsAccountOnce)
{
    // The order matters: the checks below expect 5 to hold block 0 and 6 to hold block 1.
    app(5);
    app(6);
    app(8);
    root_.write("dev/cpuset/5/tasks", std::to_string(getpid()) + "\n");
    markAppExited(5);
    markAppExited(6);
    markAppExited(8);
    pass();
    EXPECT_TRUE(findApInfo(&apList, 5)) << "a process still in the cpuset";
    EXPECT_FALSE(findApInfo(&apList, 6));
    EXPECT_FALSE(findApInfo(&apList, 8));
    EXPECT_FALSE(fs::exists(root_.path() / "var/spool/zorl/6"));
    EXPECT_EQ(comPage->blocks[1].apid, 0u);
    EXPECT_EQ(accountingRuns(), 1);

    // 5 is not marked again: its first mark has to outlast the pass that could not remove it.
    root_.write("dev/cpuset/5/tasks", "");
    pass();
    EXPECT_FALSE(findApInfo(&apList, 5));
    EXPECT_FALSE(fs::exists(root_.path() / "dev/cpuset/5"));
    EXPECT_EQ(comPage->blocks[0].apid, 0u);
    EXPECT_EQ(accountingRuns(), 2);
}

TEST_F(Cleanup, EveryExitIsKeptWhateverTheirNumber)
{
    /* More applications wait for removal than the ring first holds: none is lost. */
    for (uint64_t apid = 1000; apid < 1300; apid++)
        markAppExited(apid);
    // A repeated apid must not take a second slot, or the count below would be 301.
    markAppExited(1000);
    int held = 0;
    // The size is read after the marks, as the ring may have grown; a slot holding 0 is free.
    for (int i = 0; i < zd.exitedSize; i++)
        held += zd.exited[i] != 0;
    EXPECT_EQ(held, 300);
    pass(); /* none has a record: every slot is freed */
    for (int i = 0; i < zd.exitedSize; i++)
        EXPECT_EQ(zd.exited[i], 0u);
}

TEST_F(Cleanup, SpoolTreeIsRemovedWithoutFollowingLinks)
{
    struct apInfo *ap = app(7);
    fs::path spool = root_.path() / "var/spool/zorl/7";
    fs::path elsewhere = root_.path() / "precious";
    fs::create_directories(elsewhere / "sub");
    root_.write("precious/sub/file", "keep");
    // app() makes this directory 0500; without write permission an ordinary user could not build
    // the tree below.
    fs::permissions(spool, fs::perms::owner_all);
    fs::create_directories(spool / "a/b/c");
    root_.write("var/spool/zorl/7/a/b/c/f", "x");
    // One link to a directory deep in the tree and one to a file at its top: following the first
    // would delete precious/sub.
    fs::create_directory_symlink(elsewhere, spool / "a/link");
    fs::create_symlink(elsewhere / "sub/file", spool / "flink");
    (void)ap;
    markAppExited(7);
    pass();
    EXPECT_FALSE(fs::exists(spool));
    EXPECT_EQ(root_.read("precious/sub/file"), "keep");
}

} // namespace
