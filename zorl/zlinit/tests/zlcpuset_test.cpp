/* The application cpuset: which cpus and memory nodes an application gets, and how the files take
 * them. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "apinfo.h"
#include "numaseg.h"
#include "sysroot/sysroot.h"
#include "testsupport/fake_device.h"
#include "testsupport/temp_dir.h"
#include "zlcpuset.h"
#include "zldaemon.h"
#include "zllog.h"

namespace
{

// Checks how an application's cpus and memory nodes are worked out and written to its cpuset's
// control files. SetUp puts a small made-up node into the global zd, 8 cpus and 4000 MiB on each
// of 2 NUMA nodes, and keeps the old contents for TearDown to put back. app() builds the one
// application record from a test's masks and sizes, and the cpuset functions then work on it below
// a throwaway root.
class Cpuset : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zlLog.toStdout = 1;
        saved_ = zd;
        zd.cpuCount = 8;
        zd.numaCount = 2;
        zd.memPerNumaMiB = 4000;
        // A string literal behind a plain char pointer: it must be neither written nor freed while
        // the test has it in zd.
        zd.numaList = const_cast<char *>("0,1");
        zd.alarmSecs = 60;
        root_.write("dev/cpuset/cpus", "0-7\n");
        root_.write("dev/cpuset/mems", "0-1\n");
        ASSERT_EQ(sr_mkdir("/dev/cpuset/21", 0755), 0);
    }
    void TearDown() override
    {
        freeApInfo(ap_);
        zd = saved_;
    }

    // Goes through XML and back, so that launchReq is a parsed message, as in a real launch. An
    // empty cpus leaves the pe_cpus field out altogether. The fixture owns the record and frees
    // the previous one, so a pointer from an earlier call is dead. threads may have at most
    // zd.numaCount entries; nodes it does not name keep 0.
    struct apInfo *app(std::vector<int> cpus, int first, int pes, int mem = 0,
                       std::vector<int> threads = {})
    {
        XMLRPC_REQUEST m = lz_createMsg("launch");
        int f;
        if (!cpus.empty())
            lz_setIntArray(m, "pe_cpus", cpus.data(), static_cast<int>(cpus.size()), &f);
        int len = 0;
        char *xml = lz_msgToXML(m, &len);
        lz_freeMsg(m);
        freeApInfo(ap_);
        ap_ = newApInfo();
        ap_->apid = 21;
        ap_->launchReq = lz_parseMsg(xml, len);
        free(xml);
        ap_->cpusetDir = strdup("/dev/cpuset/21");
        ap_->firstPeHere = first;
        ap_->pesHere = pes;
        ap_->memPerPe = mem;
        ap_->numaSegs = static_cast<struct numaSeg *>(
            calloc(static_cast<size_t>(zd.numaCount), sizeof(struct numaSeg)));
        for (size_t j = 0; j < threads.size(); j++)
            ap_->numaSegs[j].threads = threads[j];
        return ap_;
    }

    struct zlDaemon saved_;
    testsupport::NodeRoot root_;
    struct apInfo *ap_ = nullptr;
};

TEST_F(Cpuset, WholeNumaNodesOfCpusAndTheMemoryThePesNeed)
{
    // With 8 cpus on 2 nodes, cpus 0-3 are node 0 and 4-7 node 1, so mask 0x10 (cpu 4) brings in
    // 4-7. Memory counts for all PEs together: 2 x 3000 is over the 4000 of one node and takes
    // both, 2 x 1000 stays on node 0. With mem 0 both nodes are expected. The 9000 row starts on
    // node 1 and is not expected to reach back to node 0.
    struct Case {
        const char *name;
        int cpuCount, numaCount;
        std::vector<int> masks;
        int mem;
        std::vector<int> threads;
        const char *cpus, *mems;
    } cases[] = {
        {"two cpus of node 0", 8, 2, {0x01, 0x02}, 0, {2, 0}, "0,1,2,3", "0,1"},
        {"a cpu on each node", 8, 2, {0x01, 0x10}, 0, {1, 1}, "0,1,2,3,4,5,6,7", "0,1"},
        {"memory past node 0", 8, 2, {0x01, 0x02}, 3000, {2, 0}, "0,1,2,3", "0,1"},
        {"memory that fits", 8, 2, {0x01, 0x02}, 1000, {2, 0}, "0,1,2,3", "0"},
        {"more memory than the node has", 8, 2, {0x10, 0x20}, 9000, {0, 2}, "4,5,6,7", "1"},
        {"the last node holds fewer cpus", 7, 2, {0x10}, 0, {0, 1}, "4,5,6", "0,1"},
    };
    for (const auto &c : cases) {
        // The node's shape has to be set before app(), which sizes numaSegs by zd.numaCount.
        zd.cpuCount = c.cpuCount;
        zd.numaCount = c.numaCount;
        app(c.masks, 0, static_cast<int>(c.masks.size()), c.mem, c.threads);
        char *cpus = nullptr, *mems = nullptr;
        EXPECT_EQ(get_cpuset_cpus(ap_, &cpus), nullptr) << c.name;
        EXPECT_EQ(get_cpuset_mem(ap_, &mems), nullptr) << c.name;
        EXPECT_STREQ(cpus, c.cpus) << c.name;
        EXPECT_STREQ(mems, c.mems) << c.name;
        free(cpus);
        free(mems);
    }
}

TEST_F(Cpuset, CreatedCpusetHoldsTheShepherd)
{
    // Three masks but only two PEs here: the third, cpu 4, belongs to a PE elsewhere and must not
    // bring in cpus 4-7.
    app({0x01, 0x02, 0x10}, 0, 2, 3000, {2, 0});
    EXPECT_STREQ(createAppCpuset(ap_), nullptr);
    EXPECT_EQ(root_.read("dev/cpuset/21/cpu_exclusive"), "1\n");
    EXPECT_EQ(root_.read("dev/cpuset/21/mem_exclusive"), "1\n");
    EXPECT_EQ(root_.read("dev/cpuset/21/cpus"), "0,1,2,3\n");
    EXPECT_EQ(root_.read("dev/cpuset/21/mems"), "0,1\n");
    EXPECT_EQ(root_.read("dev/cpuset/21/tasks"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(ap_->numaSegs[0].inUse, 1);
    // Node 1 runs no thread here but counts as in use, since 2 x 3000 MiB spills over to it.
    EXPECT_EQ(ap_->numaSegs[1].inUse, 1);
}

TEST_F(Cpuset, RefusalsSayWhy)
{
    app({}, 0, 1);
    EXPECT_STREQ(createAppCpuset(ap_),
                 "Unable to derive cpuset cpus value: No PECPUS field in placement list");
    // PEs 1 and 2 would need three masks, and the list has two.
    app({1, 1}, 1, 2);
    EXPECT_STREQ(createAppCpuset(ap_), "Unable to derive cpuset cpus value: firstPeHere 1, pesHere "
                                       "2 greater than cpumask array len 2");
    app({1}, 0, 1);
    free(ap_->cpusetDir);
    // This directory was never made, so the first control file to be opened fails.
    ap_->cpusetDir = strdup("/dev/cpuset/22");
    EXPECT_STREQ(createAppCpuset(ap_),
                 "Cpuset file /dev/cpuset/22/cpu_exclusive open failed, errno No such file or "
                 "directory");
    EXPECT_STREQ(write_cpuset_value("/dev/cpuset/21/cpus", nullptr),
                 "Cpuset file /dev/cpuset/21/cpus value NULL");
    EXPECT_STREQ(write_cpuset_value(nullptr, "1"), "Cpuset file name NULL");
}

/* A control file served by a stand-in that takes a value whole only from the nth write on. */
struct ShortFile {
    explicit ShortFile(const std::filesystem::path &at, int whole_from)
        : whole_from(whole_from),
          dev(at,
              [this](testsupport::FakeDevice::Conn &,
                     const sr_request &r) -> testsupport::DeviceReply {
                  if (r.op == SR_OP_OPEN)
                      return {0};
                  if (r.op != SR_OP_WRITE)
                      return {-ENOTTY};
                  // A count of 1 is a short write, and arg[1] is the full length. The member is
                  // named through this because the constructor's parameter hides it.
                  return {++writes >= this->whole_from ? static_cast<int64_t>(r.arg[1]) : 1};
              })
    {
    }
    // Both fields stand before dev because its handler uses them: members are built in this order
    // and destroyed in reverse.
    int whole_from;
    std::atomic<int> writes{0};
    testsupport::FakeDevice dev;
};

TEST_F(Cpuset, ShortWritesAreTriedAgain)
{
    unlink((root_.path() / "dev/cpuset/21/cpus").c_str());
    {
        ShortFile f(root_.path() / "dev/cpuset/21/cpus", 3);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(write_cpuset_value("/dev/cpuset/21/cpus", "0-3"), nullptr);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        EXPECT_EQ(f.writes, 3);
        EXPECT_GE(ms, 100) << "one pause after the retry that fell short";
    }
    unlink((root_.path() / "dev/cpuset/21/cpus").c_str());
    ShortFile never(root_.path() / "dev/cpuset/21/cpus", 1000);
    // The 4 bytes are the value and its newline.
    EXPECT_STREQ(write_cpuset_value("/dev/cpuset/21/cpus", "0-3"),
                 "Cpuset file /dev/cpuset/21/cpus wrote 1 of 4");
    // The first write and ten retries, after which it gives up.
    EXPECT_EQ(never.writes, 11);
}

TEST_F(Cpuset, TasksOtherThanTheCaller)
{
    app({1}, 0, 1);
    // A value that cannot be the answer, so the 0 below must have been stored by the call.
    uint32_t n = 99;
    EXPECT_EQ(getCpusetTasks(ap_, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // The caller's own pid sits between two others, so dropping it must still leave a well-formed
    // list.
    root_.write("dev/cpuset/21/tasks", "1\n" + std::to_string(getpid()) + "\n33\n");
    char *list = getCpusetTasks(ap_, &n);
    EXPECT_STREQ(list, "1,33");
    EXPECT_EQ(n, 2u);
    free(list);
    free(ap_->cpusetDir);
    ap_->cpusetDir = nullptr;
    EXPECT_EQ(getCpusetTasks(ap_, &n), nullptr);
}

} // namespace
