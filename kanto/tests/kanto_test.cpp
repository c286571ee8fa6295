/*
 * Tests the library against a fake driver plugged in through job_use_transport. The fixture
 * installs the fake for one test; each ioctl then lands in fake_ioctl, which saves the record's
 * bytes before the test's answer function may change them. Tests compare those bytes with images
 * built by le, cat and zeros, and check return values, errno and messages. The tables drive one
 * body over many inputs, clearing the recorded calls before each case.
 */
#include "job_internal.h"
#include "job/jobctl.h"
#include "kanto/kanto.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

/* A job-container driver that records every call and answers as a test says. */
struct FakeDriver {
    struct Call {
        unsigned nr;
        std::vector<uint8_t> in; /* the record as the library sent it */
        // A copy of the CPU list. The record holds only its address, and the library frees the
        // array once the ioctl returns.
        std::vector<int32_t> cpus;
    };
    std::vector<Call> calls;
    int opens = 0;
    int fd = -1;
    // When nonzero, fake_open fails with this errno and creates no descriptor.
    int open_errno = 0;
    int ncpus = 4;
    /* Fills the record's outputs; answers 0 or the errno to fail with. */
    std::function<int(unsigned nr, void *rec)> answer;

    // Adds the comparison result, 0 or 1, for each recorded call.
    int count(unsigned nr) const
    {
        int n = 0;
        for (const Call &c : calls)
            n += c.nr == nr;
        return n;
    }
};

// The transport's functions are plain pointers without a context argument, so they find the
// current test's driver here. It is valid only between SetUp and TearDown.
FakeDriver *fake;

int fake_open(const char *path, int flags)
{
    EXPECT_STREQ(path, "/proc/job");
    EXPECT_EQ(flags, O_RDONLY);
    fake->opens++;
    if (fake->open_errno) {
        errno = fake->open_errno;
        return -1;
    }
    // A real descriptor is needed because the library calls fcntl on it directly, not through the
    // transport.
    fake->fd = open("/dev/null", O_RDONLY);
    return fake->fd;
}

int fake_ioctl(int fd, unsigned long request, void *arg)
{
    EXPECT_EQ(fd, fake->fd);
    // Undoes JOB_IOCTL to get back the bare number that the tests compare with.
    unsigned nr = (unsigned)(request - JOB_IOCTL_BASE);
    // The size decides how many bytes are copied; 0 marks a number that has no known record.
    size_t size = job_record_size(nr);
    EXPECT_NE(size, 0u) << "ioctl " << std::hex << request;
    const uint8_t *p = static_cast<const uint8_t *>(arg);
    FakeDriver::Call call{nr, std::vector<uint8_t>(p, p + size), {}};
    if (nr == JOB_SET_AFFINITY) {
        auto *rec = static_cast<job_set_affinity_rec *>(arg);
        // Keyword modes send no list, so the copy stays empty. The size is in bytes, hence the
        // division: 16 bytes are 4 CPUs.
        if (rec->cpus)
            call.cpus.assign(rec->cpus, rec->cpus + rec->cpus_bytes / 4);
    }
    // Recorded before answer runs, so the saved bytes hold only what the library sent, and refused
    // calls are recorded too.
    fake->calls.push_back(call);
    int e = fake->answer ? fake->answer(nr, arg) : 0;
    // Written after answer, so a successful CPU query reports ncpus whatever answer put there.
    if (!e && nr == JOB_CPUS_AVAILABLE)
        static_cast<job_cpus_available_rec *>(arg)->r = fake->ncpus;
    // Follows the system call's convention: errno is set and -1 returned, which job_ioctl turns
    // into the negative errno.
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

int fake_close(int fd)
{
    return close(fd);
}

const job_transport fake_transport = {fake_open, fake_ioctl, fake_close};

// Gives each test its own driver. Switching the transport also resets the library's descriptor, so
// each test starts with /proc/job unopened and its count of opens starts from zero.
class Kanto : public ::testing::Test
{
  protected:
    FakeDriver driver;
    void SetUp() override
    {
        fake = &driver;
        job_use_transport(&fake_transport);
    }
    void TearDown() override
    {
        // Closes the test's descriptor through fake_close and puts the system transport back, so
        // nothing later reaches a driver that is gone.
        job_use_transport(nullptr);
        fake = nullptr;
    }
};

// Spells a value as its bytes, lowest first, at the width of T. For example, le<int32_t>(4242) is
// 0x92, 0x10, 0, 0, since 4242 is 0x1092. The width must match the field, or everything after it
// in an image shifts.
template <typename T> std::vector<uint8_t> le(T v)
{
    std::vector<uint8_t> b(sizeof v);
    for (size_t i = 0; i < sizeof v; i++)
        b[i] = (uint8_t)((uint64_t)v >> (8 * i));
    return b;
}

// Joins the fields of an expected record in order; gaps between fields have to be given explicitly
// with zeros.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

/* ---- job_set_affinity ---- */

constexpr int no_call = -1;

// One request and all that should come of it. ret and err describe the call's failure, while mode
// and cpus describe what the driver should have received.
struct AffinityCase {
    const char *list;      /* nullptr: none given */
    const char *placement; /* "@exists" stands for a file that can be read */
    int ncpus;
    // Applies to the affinity call only, so a listed case still gets its CPU count first.
    int driver_errno; /* how the driver answers the affinity call */
    int ret;
    int err;             /* errno after a failure */
    std::string message; /* "" for none */
    int mode;            /* no_call: nothing reaches the driver */
    std::vector<int32_t> cpus;
};

/* The out-of-range warning naming from, from + step ... until it fills its 127 characters. */
std::string full_warning(long from, long step)
{
    std::string s = "ignoring out of range cpu value(s): " + std::to_string(from);
    // Adds whole numbers until the text is long enough, then cuts it the way snprintf does in the
    // library. full_warning(4, 1) reaches 125 characters with 35, adds ",36" for 128 and is cut to
    // 127, so it ends in "35,3".
    for (long v = from + step; s.size() < 127; v += step)
        s += "," + std::to_string(v);
    return s.substr(0, 127);
}

// With 4 CPUs the valid numbers are 0 to 3. So "2-5,7" sends 2 and 3 and warns about 4, 5 and 7,
// while "9,12" leaves nothing to send and fails. Order is kept: "3-1,x" arrives as 3, 2, 1 and the
// placeholder -1. A warning alone does not make the call fail.
const AffinityCase affinity_cases[] = {
    {"3-1,x", nullptr, 4, 0, 0, 0, "", JOB_AFFINITY_LIST, {3, 2, 1, -1}},
    {"0,9", nullptr, 4, 0, 0, 0, "ignoring out of range cpu value(s): 9", JOB_AFFINITY_LIST, {0}},
    {"2-5,7",
     nullptr,
     4,
     0,
     0,
     0,
     "ignoring out of range cpu value(s): 4,5,7",
     JOB_AFFINITY_LIST,
     {2, 3}},
    {"0x2,03,1", nullptr, 4, 0, 0, 0, "", JOB_AFFINITY_LIST, {2, 3, 1}},
    {"1 junk", nullptr, 4, 0, 0, 0, "", JOB_AFFINITY_LIST, {1}},
    {"9,12", nullptr, 4, 0, -1, ERANGE, "all cpu values out of range", no_call, {}},
    {"0-", nullptr, 4, 0, -1, EINVAL, "missing cpu argument ''", no_call, {}},
    {"a", nullptr, 4, 0, -1, EINVAL, "invalid cpu description 'a'", no_call, {}},
    {"xy", nullptr, 4, 0, -1, EINVAL, "invalid cpu description 'y'", no_call, {}},
    {"1,", nullptr, 4, 0, -1, EINVAL, "invalid cpu description ''", no_call, {}},
    {"cpu", nullptr, 4, 0, 0, 0, "", JOB_AFFINITY_CPU, {}},
    {"cpus", nullptr, 4, 0, -1, EINVAL, "invalid cpu description 'cpus'", no_call, {}},
    {"none", nullptr, 4, 0, 0, 0, "", JOB_AFFINITY_NONE, {}},
    {"numa_node", nullptr, 4, 0, 0, 0, "", JOB_AFFINITY_NUMA_NODE, {}},
    {nullptr,
     nullptr,
     4,
     0,
     -1,
     ENOENT,
     "must specify cpu list/keyword or placement file",
     no_call,
     {}},
    {"0", "@exists", 4, 0, -1, EPERM, "placement file currently unsupported", no_call, {}},
    {"0",
     "/nonexistent/places1",
     4,
     0,
     -1,
     ENOENT,
     "failed to open placement file /nonexistent/places1",
     no_call,
     {}},
    {"0",
     nullptr,
     0,
     0,
     -1,
     EINVAL,
     "failed to determine the cpus available for pid 4242",
     no_call,
     {}},
    /* Negative numbers are no CPUs; only the x placeholder sends -1. */
    {"-1,0", nullptr, 4, 0, 0, 0, "ignoring out of range cpu value(s): -1", JOB_AFFINITY_LIST, {0}},
    {"1--1",
     nullptr,
     4,
     0,
     0,
     0,
     "ignoring out of range cpu value(s): -1",
     JOB_AFFINITY_LIST,
     {1, 0}},
    /* Huge ranges end once the warning is full instead of walking every value. */
    {"2-9999999999999", nullptr, 4, 0, 0, 0, full_warning(4, 1), JOB_AFFINITY_LIST, {2, 3}},
    {"-9999999999999-1",
     nullptr,
     4,
     0,
     0,
     0,
     full_warning(-9999999999999, 1),
     JOB_AFFINITY_LIST,
     {0, 1}},
    {"9999999999999-2",
     nullptr,
     4,
     0,
     0,
     0,
     full_warning(9999999999999, -1),
     JOB_AFFINITY_LIST,
     {3, 2}},
    /* The driver's refusal replaces a warning already given. */
    {"0,9", nullptr, 4, EIO, -EIO, EIO, "jobctl failed", JOB_AFFINITY_LIST, {0}},
};

TEST_F(Kanto, SetAffinityTable)
{
    char placement[] = "/tmp/kanto_placesXXXXXX";
    // Creates a readable file for the "@exists" case and fills in its name. Only its existence
    // matters, so the descriptor is closed at once.
    int pfd = mkstemp(placement);
    ASSERT_GE(pfd, 0);
    close(pfd);

    for (const AffinityCase &c : affinity_cases) {
        SCOPED_TRACE(c.list ? c.list : "(no list)");
        driver.calls.clear();
        driver.ncpus = c.ncpus;
        // Captures the current case by reference and is replaced on every pass, so it does not
        // outlive that case.
        driver.answer = [&](unsigned nr, void *) {
            return nr == JOB_SET_AFFINITY ? c.driver_errno : 0;
        };

        /* The message is out only: whatever the caller left there is not the library's. */
        static char stale[] = "stale";
        // stale is a static array, not heap memory, so the library must overwrite this pointer
        // without freeing it.
        affinity_info req{1, 2, 3, c.list, nullptr, stale};
        if (c.placement)
            req.placement_file = strcmp(c.placement, "@exists") == 0 ? placement : c.placement;
        errno = 0;
        int r = job_set_affinity(77, 4242, &req);

        EXPECT_EQ(r, c.ret);
        // errno means something only after a failure; a successful call is not required to leave
        // it at 0.
        if (c.ret) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(req.message ? std::string(req.message) : std::string(), c.message);
        free(req.message);

        // The CPU count is queried only when a list is about to be parsed. Keywords, a missing
        // list and a placement file skip it, but malformed text such as "a" does not, since the
        // query comes before parsing.
        bool listed = c.list && c.mode != JOB_AFFINITY_CPU && c.mode != JOB_AFFINITY_NONE &&
                      c.mode != JOB_AFFINITY_NUMA_NODE && !c.placement;
        EXPECT_EQ(driver.count(JOB_CPUS_AVAILABLE), listed ? 1 : 0);
        // Must stop the test on a mismatch, because the code below relies on the affinity call
        // being there and being the last one recorded.
        ASSERT_EQ(driver.count(JOB_SET_AFFINITY), c.mode == no_call ? 0 : 1);
        if (c.mode != no_call) {
            const FakeDriver::Call &call = driver.calls.back();
            job_set_affinity_rec rec;
            // Copies the bytes into a proper record. Its cpus pointer refers to memory already
            // freed, so the list is compared through call.cpus instead.
            memcpy(&rec, call.in.data(), sizeof rec);
            EXPECT_EQ(rec.mode, c.mode);
            EXPECT_EQ(rec.cpus_bytes, (int32_t)(c.cpus.size() * 4));
            EXPECT_EQ(call.cpus, c.cpus);
        }
    }
    unlink(placement);
}

// Checks the exact bytes of both calls made for a list. The request's 1, 2 and 3 differ, so
// swapping two of those fields would show.
TEST_F(Kanto, SetAffinityRecordImage)
{
    affinity_info req{1, 2, 3, "3-1,x", nullptr, nullptr};
    ASSERT_EQ(job_set_affinity(0x0102030405060708ull, 4242, &req), 0);
    ASSERT_EQ(driver.calls.size(), 2u);

    std::vector<uint8_t> avail = cat({le<int32_t>(4242), le<int32_t>(0)});
    EXPECT_EQ(driver.calls[0].in, avail);

    std::vector<uint8_t> image = driver.calls[1].in;
    // The address changes from run to run, so its eight bytes at offset 32 are cleared before
    // comparing.
    std::fill(image.begin() + 32, image.begin() + 40, 0); /* the list's address */
    // The fields up to the address add up to 32 bytes, including four zero bytes in front of it.
    // The 16 after it is the list size in bytes, for 4 entries.
    std::vector<uint8_t> want = cat(
        {le<uint64_t>(0x0102030405060708ull), le<int32_t>(4242), le<int32_t>(3), le<uint32_t>(1),
         le<uint32_t>(2), le<uint32_t>(3), zeros(4), zeros(8), le<int32_t>(16), zeros(4)});
    EXPECT_EQ(image, want);
}

/* ---- records and result shapes ---- */

TEST_F(Kanto, CreateHalvernRecordImage)
{
    // Fills the result after the input was recorded, so the expected image below still has zeros
    // in that place.
    driver.answer = [](unsigned, void *rec) {
        static_cast<job_create_halvern_rec *>(rec)->r = 0xabc;
        return 0;
    };
    EXPECT_EQ(job_create_halvern(0, 0x1122334455667788ull, 1000, 5), 0xabcu);
    ASSERT_EQ(driver.calls.size(), 1u);
    EXPECT_EQ(driver.calls[0].nr, (unsigned)JOB_CREATE_HALVERN);
    // The result and the jid, passed as 0, come first, and pagg comes last although it is the
    // second argument. Its eight different bytes would show a wrong width or byte order.
    EXPECT_EQ(driver.calls[0].in, cat({zeros(8), zeros(8), le<int32_t>(1000), le<int32_t>(5),
                                       le<uint64_t>(0x1122334455667788ull)}));
}

TEST_F(Kanto, AbortInfoRecordAndText)
{
    std::string text = "node 7 out of memory";
    driver.answer = [&](unsigned, void *rec) {
        // The extra byte copies the terminating NUL, so the returned text ends there and not at
        // the end of the record.
        memcpy(static_cast<job_abort_info_rec *>(rec)->text, text.c_str(), text.size() + 1);
        return 0;
    };
    char *got = nullptr;
    ASSERT_EQ(job_get_abort_info(0x55, &got), 0);
    EXPECT_STREQ(got, text.c_str());
    free(got);
    // Only the jid is an input; the rest of the record must reach the driver as zeros.
    EXPECT_EQ(driver.calls[0].in, cat({le<uint64_t>(0x55), zeros(4), zeros(132)}));

    /* A text that fills the record has no NUL: the copy stops at the record's end. */
    driver.answer = [](unsigned, void *rec) {
        memset(static_cast<job_abort_info_rec *>(rec)->text, 'A', JOB_ABORT_TEXT_LEN);
        return 0;
    };
    ASSERT_EQ(job_get_abort_info(0x55, &got), 0);
    EXPECT_EQ(std::string(got), std::string(JOB_ABORT_TEXT_LEN, 'A'));
    free(got);

    // A NULL text pointer has to be refused before the driver is asked, so the number of calls may
    // not grow.
    size_t before = driver.calls.size();
    EXPECT_EQ(job_get_abort_info(0x55, nullptr), -EFAULT);
    EXPECT_EQ(driver.calls.size(), before);
}

// One call for each kind of return value, run once against a refusing driver and once against a
// succeeding one. Results are widened to int64_t, so an all-ones id compares equal to -1.
struct ShapeCase {
    const char *name;
    unsigned nr;
    std::function<int64_t()> call;
    int64_t failed;    /* answer when the driver refuses */
    int64_t succeeded; /* answer when the driver puts 7 in the record's first word */
};

// job_attachpid answers 99, the jid it was given, even though the driver writes 7. job_getapid is
// the one that fails with 0, and the setter, text and affinity calls give the negative errno.
const ShapeCase shape_cases[] = {
    {"u64 result", JOB_GETJID, [] { return (int64_t)job_getjid(12); }, -1, 7},
    {"i32 result", JOB_GETPIDCNT, [] { return (int64_t)job_getpidcnt(3); }, -1, 7},
    {"the jid given", JOB_ATTACHPID, [] { return (int64_t)job_attachpid(12, 99); }, -1, 99},
    {"apid", JOB_GETAPID, [] { return (int64_t)job_getapid(12); }, 0, 7},
    {"setter", JOB_SETAPID, [] { return (int64_t)job_setapid(12, 5); }, -ENODATA, 0},
    {"text", JOB_GET_ABORT_INFO,
     [] {
         // t stays NULL when the call fails, so it can be freed in both runs.
         char *t = nullptr;
         int r = job_get_abort_info(3, &t);
         free(t);
         return (int64_t)r;
     },
     -ENODATA, 0},
    {"affinity", JOB_SET_AFFINITY,
     [] {
         // A keyword is used because a CPU list would add a query, and the test expects exactly
         // one call.
         affinity_info req{0, 0, 0, "cpu", nullptr, nullptr};
         int r = job_set_affinity(3, 12, &req);
         free(req.message);
         return (int64_t)r;
     },
     -ENODATA, 0},
};

TEST_F(Kanto, ResultShapes)
{
    for (const ShapeCase &c : shape_cases) {
        SCOPED_TRACE(c.name);
        driver.calls.clear();
        driver.answer = [](unsigned, void *) { return ENODATA; };
        errno = 0;
        EXPECT_EQ(c.call(), c.failed);
        EXPECT_EQ(errno, ENODATA);
        ASSERT_EQ(driver.calls.size(), 1u);
        EXPECT_EQ(driver.calls[0].nr, c.nr);

        driver.answer = [](unsigned nr, void *rec) {
            // The text and affinity calls do not take their result from the first word, so their
            // records are left alone.
            if (nr != JOB_GET_ABORT_INFO && nr != JOB_SET_AFFINITY) {
                // Clears four bytes and sets the lowest to 7. That reads as 7 in a 32-bit field
                // and also in a 64-bit one, whose upper half the library sent as zero.
                memset(rec, 0, 4);
                *static_cast<uint8_t *>(rec) = 7;
            }
            return 0;
        };
        EXPECT_EQ(c.call(), c.succeeded);
    }
}

/* Every export reaches the driver with its own number and its inputs where the driver reads them.
 */
TEST_F(Kanto, ExportsReachTheirRecords)
{
    jid_t ids[4];
    pid_t pids[3];
    int status = 0;
    // in is the full record expected at the driver, including the zeros where results will go.
    struct Expect {
        unsigned nr;
        std::function<void()> call;
        std::vector<uint8_t> in;
    };
    // The list calls turn byte sizes into entries: four 8-byte ids are sent as 4 and three 4-byte
    // pids as 3. Getters send their key after a zeroed result, while job_setacctid and job_setapid
    // put the new value first and the pid second. The hid 0xdeadbeef has its top bit set, so the
    // zeros above it show that it is widened without a sign.
    const Expect cases[] = {
        {JOB_CREATE, [] { job_create(9, 100, 2); },
         cat({zeros(8), le<uint64_t>(9), le<int32_t>(100), le<int32_t>(2)})},
        {JOB_GETJID, [] { job_getjid(12); }, cat({zeros(8), le<int32_t>(12), zeros(4)})},
        {JOB_WAITJID, [&] { job_waitjid(9, &status, 1); },
         cat({zeros(8), le<uint64_t>(9), zeros(4), le<int32_t>(1)})},
        {JOB_KILLJID, [] { job_killjid(9, 15); },
         cat({zeros(8), le<uint64_t>(9), le<int32_t>(15), zeros(4)})},
        {JOB_GETJIDCNT, [] { job_getjidcnt(); }, zeros(4)},
        {JOB_GETJIDLIST, [&] { job_getjidlist(ids, sizeof ids); },
         cat({le<int32_t>(4), zeros(4), le((uintptr_t)ids)})},
        {JOB_GETPIDCNT, [] { job_getpidcnt(9); }, cat({zeros(8), le<uint64_t>(9)})},
        {JOB_GETPIDLIST, [&] { job_getpidlist(9, pids, sizeof pids); },
         cat({le<int32_t>(3), zeros(4), le((uintptr_t)pids), le<uint64_t>(9)})},
        {JOB_GETUID, [] { job_getuid(9); }, cat({zeros(8), le<uint64_t>(9)})},
        {JOB_GETPRIMEPID, [] { job_getprimepid(9); }, cat({zeros(8), le<uint64_t>(9)})},
        {JOB_SETHID, [] { job_sethid(0xdeadbeef); }, cat({zeros(8), le<uint64_t>(0xdeadbeef)})},
        {JOB_DETACHJID, [] { job_detachjid(9); }, cat({zeros(8), le<uint64_t>(9)})},
        {JOB_DETACHPID, [] { job_detachpid(12); }, cat({zeros(8), le<int32_t>(12), zeros(4)})},
        {JOB_ATTACHPID, [] { job_attachpid(12, 9); },
         cat({le<uint64_t>(9), le<int32_t>(12), zeros(4)})},
        {JOB_GETACCTID, [] { job_getacctid(12); }, cat({zeros(8), le<int64_t>(12)})},
        {JOB_GETAPID, [] { job_getapid(12); }, cat({zeros(8), le<int64_t>(12)})},
        {JOB_GETAPJID, [] { job_getapjid(5); }, cat({zeros(8), le<uint64_t>(5)})},
        {JOB_GETPJID, [] { job_getpjid(9); }, cat({zeros(8), le<uint64_t>(9)})},
        {JOB_SETACCTID, [] { job_setacctid(12, 6); }, cat({le<uint64_t>(6), le<int64_t>(12)})},
        {JOB_SETAPID, [] { job_setapid(12, 5); }, cat({le<uint64_t>(5), le<int64_t>(12)})},
        {JOB_SETPJID, [] { job_setpjid(9, 8); }, cat({le<uint64_t>(8), le<uint64_t>(9)})},
        {JOB_RESET_AFFINITY, [] { job_reset_affinity(9, 12); },
         cat({le<uint64_t>(9), le<int32_t>(12), zeros(4)})},
    };
    for (const Expect &c : cases) {
        SCOPED_TRACE(c.nr);
        driver.calls.clear();
        c.call();
        // Stops the test if nothing was recorded, since calls[0] is read next.
        ASSERT_EQ(driver.calls.size(), 1u);
        EXPECT_EQ(driver.calls[0].nr, c.nr);
        EXPECT_EQ(driver.calls[0].in, c.in);
    }

    // The loop above ran without an answer function, so this separate call checks that the
    // driver's status is copied out to the caller.
    driver.answer = [](unsigned, void *rec) {
        static_cast<job_waitjid_rec *>(rec)->status = 0x0f00;
        return 0;
    };
    job_waitjid(9, &status, 0);
    EXPECT_EQ(status, 0x0f00);
}

/* ---- /proc/job ---- */

TEST_F(Kanto, OpensOnceCloseOnExec)
{
    // Two different calls must share one open. The flag is then read from the real descriptor,
    // which fake_open opened without close-on-exec, so the library must have added it.
    job_getjid(1);
    job_getapid(1);
    EXPECT_EQ(driver.opens, 1);
    EXPECT_EQ(fcntl(driver.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(Kanto, OpenFailurePrintsOnceThenEveryCallFailsSilently)
{
    driver.open_errno = ENOENT;

    testing::internal::CaptureStderr();
    // The call that tries to open reports the real cause and prints the message.
    EXPECT_EQ(job_setapid(12, 5), -ENOENT);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open proc file /proc/job\n");

    testing::internal::CaptureStderr();
    // Later calls find the failed open remembered and get EBADF instead of ENOENT. Each still
    // answers with its own failure value, which is 0 for job_getapid, and prints nothing.
    EXPECT_EQ(job_setacctid(12, 6), -EBADF);
    EXPECT_EQ(job_getjid(12), (jid_t)-1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(job_getapid(12), 0u);
    EXPECT_EQ(job_getpidcnt(3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // One attempt in total, and no ioctl was tried without a descriptor.
    EXPECT_EQ(driver.opens, 1);
    EXPECT_TRUE(driver.calls.empty());
}

} // namespace
