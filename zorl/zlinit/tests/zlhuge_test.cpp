/* The huge-page pool sized per application against a node kernel whose grants a test sets. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apinfo.h"
#include "numaseg.h"
#include "testsupport/temp_dir.h"
#include "zldaemon.h"
#include "zlhuge.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"

namespace
{

// The planner works on files under a temporary root that stand in for the kernel's page counts,
// the cache limits and the flush switch. A test sets how many pages may be granted, runs the
// planner, and reads back the files, the record and any message on the link.
class Huge : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zlLog.toStdout = 1;
        zlLog.nid = 9;
        // The daemon's state is global and the tests change it, so it is copied here and restored
        // in the teardown.
        saved_ = zd;
        zd.memTotalKb = 8L << 20; /* 8 GiB */
        zd.numaCount = 2;
        zd.hugeNuma = 1;
        root_.write("proc/sys/vm/nr_hugepages", "0\n");
        root_.write("proc/sys/vm/drop_caches", "");
        for (int j = 0; j < 2; j++)
            root_.write("sys/devices/system/node/node" + std::to_string(j) + "/nr_hugepages",
                        "0\n");
        // Two file systems, so that a limit written to only the first one shows.
        root_.write("proc/fs/lustre/llite/fs0-ffff01/max_cached_mb", "0\n");
        root_.write("proc/fs/lustre/llite/fs1-ffff02/max_cached_mb", "0\n");
        ap_ = newApInfo();
        ap_->apid = 21;
        ap_->controlFd = link_.near;
        // One zeroed entry for each of the two NUMA nodes set above; `ask` writes into them by
        // index and must not be given more.
        ap_->numaSegs = static_cast<struct numaSeg *>(calloc(2, sizeof(struct numaSeg)));
    }
    void TearDown() override
    {
        freeApInfo(ap_);
        zd = saved_;
        zlLog.nid = -1;
    }

    /* memPerPe MiB as huge pages for pes PEs, with the threads each NUMA node holds (0: not in
     * use). */
    void ask(int mem, int pes, std::vector<int> threads, uint32_t flags = PLACE_HUGEPAGES,
             int depth = 1)
    {
        // Sets only these fields. `strictMem` and `warningsSent` keep their values between calls,
        // so a test that needs them changed does it itself.
        ap_->memPerPe = mem;
        ap_->pesHere = pes;
        ap_->peDepth = depth;
        ap_->placementFlags = flags;
        for (size_t j = 0; j < threads.size(); j++) {
            ap_->numaSegs[j].threads = threads[j];
            ap_->numaSegs[j].inUse = threads[j] > 0;
        }
    }
    // Each line of the policy names a target and a rule: "node0 max 10" caps node 0 at 10 pages,
    // and "node1 extra 1" makes node 1 give one more than asked.
    void grant(const std::string &policy) { root_.write(".simnode/hugepages", policy); }
    std::string count(const std::string &which) const
    {
        // The raw file text comes back, so what it is compared with needs the newline.
        return which == "global" ? root_.read("proc/sys/vm/nr_hugepages")
                                 : root_.read("sys/devices/system/node/" + which + "/nr_hugepages");
    }
    /* Runs the planner in a child, where a refusal may end the process: its exit code. */
    int plannerExit()
    {
        // The child has its own copy of the record, so changes to `ap_` are lost with it, but the
        // files and the link are shared and the parent can check them.
        pid_t pid = fork();
        if (pid == 0) {
            vyxHandleHugeMemory(ap_);
            // Leaves at once, without running the test program's own exit handlers a second time
            // in the child.
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        // Death by a signal becomes 128 plus its number, 139 for signal 11, so a crash can pass
        // neither for success nor for the refusal code 108.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    struct zlDaemon saved_;
    testsupport::NodeRoot root_;
    zltest::Link link_;
    struct apInfo *ap_ = nullptr;
};

TEST_F(Huge, NothingAskedSetsTheInUseNodesToZeroAndTheCacheToThreeQuarters)
{
    root_.write("sys/devices/system/node/node0/nr_hugepages", "40\n");
    root_.write("sys/devices/system/node/node1/nr_hugepages", "7\n");
    // The flags are 0, so the 100 MiB a PE is not a request for huge pages.
    ask(100, 2, {2, 0}, 0);
    vyxHandleHugeMemory(ap_);
    EXPECT_EQ(count("node0"), "0\n");
    EXPECT_EQ(count("node1"), "7\n") << "a node the application does not use keeps its pages";
    EXPECT_EQ(root_.read("proc/sys/vm/drop_caches"), "") << "no flush without huge pages";
    // Three quarters of the whole memory: 8192 MiB gives 6144.
    EXPECT_EQ(root_.read("proc/fs/lustre/llite/fs0-ffff01/max_cached_mb"), "6144\n");
    EXPECT_EQ(root_.read("proc/fs/lustre/llite/fs1-ffff02/max_cached_mb"), "6144\n");
    EXPECT_FALSE(zltest::readable(link_.far, 0));
}

TEST_F(Huge, GenericPathSetsTheNodeWideCount)
{
    zd.hugeNuma = 0;
    ask(5, 4, {2, 2});
    vyxHandleHugeMemory(ap_);
    // 5 MiB needs 3 pages of 2 MiB, and 4 PEs make 12.
    EXPECT_EQ(count("global"), "12\n") << "5 MiB a PE is 3 pages";
    EXPECT_EQ(root_.read("proc/sys/vm/drop_caches"), "3\n");
    // The 24 MiB of huge pages come off first: three quarters of 8192 - 24 is 6126.
    EXPECT_EQ(root_.read("proc/fs/lustre/llite/fs0-ffff01/max_cached_mb"), "6126\n");

    // Ten pages are 20 MiB where 24 are wanted. Without the advisory flag that ends the process,
    // hence the child.
    grant("global max 10\n");
    EXPECT_EQ(plannerExit(), 108);
    zltest::Msg m = zltest::recvMsg(link_.far);
    EXPECT_EQ(m.type(), ZORLMSG_MSGFATAL);
    EXPECT_EQ(m.text("msgtext"),
              "[NID 00009] Apid 21: unable to acquire enough huge memory: desired 24M, actual 20M");
}

TEST_F(Huge, ShortfallOfMatchedNodesIsSpreadOverThem)
{
    grant("node0 max 10\n");
    // 6 MiB is 3 pages a PE and each node holds 4 PEs, so 12 pages are asked of each. Node 0 stops
    // at 10, and the total of 24 is reached only if node 1 goes to 14.
    ask(6, 8, {4, 4});
    vyxHandleHugeMemory(ap_);
    EXPECT_EQ(count("node0"), "10\n");
    EXPECT_EQ(count("node1"), "14\n") << "node 1 takes the 2 pages node 0 could not give";
    EXPECT_EQ(ap_->numaSegs[0].hugePages, 10);
    EXPECT_EQ(ap_->numaSegs[1].hugePages, 14);
    EXPECT_EQ(ap_->numaSegs[0].matched, 0);
    EXPECT_FALSE(zltest::readable(link_.far, 0)) << "the pages asked for were found";
}

TEST_F(Huge, RefusalsEndTheShepherdWith108)
{
    // The first two rows fail on what the kernel grants: 10 + 12 pages are 44 of 48 MiB when
    // spreading is not allowed, and 13 pages instead of 12 is an error as well. The last two fail
    // on the layout, since one node-wide count cannot serve nodes with unequal threads, even when
    // no memory is asked for.
    struct Case {
        const char *name;
        const char *policy;
        std::vector<int> threads;
        int strict;
        int hugeNuma;
        int mem;
        const char *text;
    } cases[] = {
        {"strict memory does not spread",
         "node0 max 10\n",
         {4, 4},
         1,
         1,
         6,
         "Apid 21: unable to acquire enough huge memory: desired 48M, actual 44M"},
        {"a node grants more than asked",
         "node1 extra 1\n",
         {4, 4},
         0,
         1,
         6,
         "Apid 21: more pages than requested? NUMA node 1, actual 13, requested 12\n"},
        {"uneven PEs without per-node control",
         "",
         {4, 2},
         0,
         0,
         6,
         "Apid 21: kernel support not available for per-NUMA huge page allocation"},
        {"a NUMA node without cpus, nothing asked",
         "",
         {4, 0},
         0,
         0,
         0,
         "Apid 21: kernel support not available for per-NUMA huge page allocation"},
    };
    for (const auto &c : cases) {
        // Every input is set again for each row, so the cap or the strict flag of one row does not
        // reach the next.
        grant(c.policy);
        zd.hugeNuma = c.hugeNuma;
        ask(c.mem, 8, c.threads);
        ap_->strictMem = c.strict;
        EXPECT_EQ(plannerExit(), 108) << c.name;
        zltest::Msg m = zltest::recvMsg(link_.far);
        EXPECT_EQ(m.type(), ZORLMSG_MSGFATAL) << c.name;
        // The text is compared whole, so the newline that ends only the second row's message
        // counts.
        EXPECT_EQ(m.text("msgtext"), std::string("[NID 00009] ") + c.text) << c.name;
    }
}

TEST_F(Huge, AdvisoryShortfallWarnsOnceAndGoesOn)
{
    // Both nodes stop at 10, so no node can make up for the other: 20 pages are 40 of the 48 MiB.
    grant("node0 max 10\nnode1 max 10\n");
    ask(6, 8, {4, 4}, PLACE_HUGEPAGES | PLACE_HUGEPAGES_ADVISORY);
    // Called without a child, because with the advisory flag a shortfall only warns and the
    // planner returns.
    vyxHandleHugeMemory(ap_);
    zltest::Msg m = zltest::recvMsg(link_.far);
    EXPECT_EQ(m.type(), ZORLMSG_MSGWARN);
    EXPECT_EQ(m.text("msgtext"),
              "[NID 00009] Apid 21: unable to acquire enough huge memory: desired 48M, actual 40M");
    EXPECT_EQ(m.integer("throttle"), THROTTLE_HUGEPAGES);
    EXPECT_EQ(ap_->warningsSent & THROTTLE_HUGEPAGES, THROTTLE_HUGEPAGES);
    // Reckoned from the pages obtained, not those wanted: three quarters of 8192 - 40 is 6114,
    // where 48 would give 6108.
    EXPECT_EQ(root_.read("proc/fs/lustre/llite/fs0-ffff01/max_cached_mb"), "6114\n");

    ap_->placementFlags |= PLACE_HUGEPAGES_NOTHROTTLE;
    // Cleared so that the last check shows that a warning sent without throttle leaves no mark.
    ap_->warningsSent = 0;
    vyxHandleHugeMemory(ap_);
    m = zltest::recvMsg(link_.far);
    EXPECT_EQ(m.type(), ZORLMSG_MSGWARN);
    EXPECT_EQ(m.integer("throttle"), -12345) << "sent without throttle";
    EXPECT_EQ(ap_->warningsSent, 0u);
}

TEST_F(Huge, CountFileMissingIsNoPagesAtAll)
{
    // A missing count file is an error and not a grant of 0: the text differs from that of a
    // shortfall, and no pages are taken off the cache limit.
    unlink((root_.path() / "sys/devices/system/node/node0/nr_hugepages").c_str());
    ask(6, 8, {4, 4}, PLACE_HUGEPAGES | PLACE_HUGEPAGES_ADVISORY);
    vyxHandleHugeMemory(ap_);
    zltest::Msg m = zltest::recvMsg(link_.far);
    EXPECT_EQ(m.text("msgtext"),
              "[NID 00009] Apid 21: unable to get/set huge page count, no huge pages allocated");
    EXPECT_EQ(root_.read("proc/fs/lustre/llite/fs0-ffff01/max_cached_mb"), "6144\n")
        << "a failed count leaves the cache all the memory";
}

TEST(HugeCache, LimitIsComputedIn64Bits)
{
    EXPECT_EQ(lustreCacheMiB(8L << 20, 0), 6144);
    // The first argument is in KiB and the second in MiB. 4 TiB is 2^32 KiB, which would not fit
    // in 32 bits.
    EXPECT_EQ(lustreCacheMiB(4L << 30, 1 << 20), 3145728 - 786432)
        << "4 TiB less 1 TiB of huge pages";
    // The result is not held at zero: 1 MiB of memory less 4 MiB of huge pages comes out negative,
    // and a caller has to expect that.
    EXPECT_LT(lustreCacheMiB(1024, 4), 0);
}

} // namespace
