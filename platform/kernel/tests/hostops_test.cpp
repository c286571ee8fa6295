// The host table on Linux: every operation present, and the ones whose
// contract is more than the system call they wrap.
#include <atomic>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "host/hostops.h"

namespace
{

const nk::host::Ops &h = nk::host::ops;

// An entry left out of the table's initializer is a null pointer that only
// faults when the kernel first needs it.
TEST(HostOps, EveryOperationIsThere)
{
    static_assert(sizeof(nk::host::Ops) % sizeof(void (*)()) == 0);
    void (*entries[sizeof(nk::host::Ops) / sizeof(void (*)())])();
    std::memcpy(entries, &h, sizeof entries);
    for (size_t i = 0; i < std::size(entries); i++)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// Node memory's file only grows (another process may have written past what
// this one asks for), and a punched range reads as zeros through a mapping.
TEST(HostOps, MemoryFileGrowsOnlyAndPunchedRangesReadZero)
{
    int fd = h.mem_file_open(nullptr);
    ASSERT_GE(fd, 0);
    const size_t len = 1 << 20;
    ASSERT_EQ(h.file_grow(fd, 2 * len), 0);
    ASSERT_EQ(h.file_grow(fd, len), 0);
    EXPECT_EQ(h.file_size(fd), static_cast<long long>(2 * len));

    void *at = h.reserve(len);
    ASSERT_NE(at, nullptr);
    ASSERT_EQ(h.map_file_at(at, len, fd, len), 0);
    auto *p = static_cast<unsigned char *>(at);
    std::memset(p, 0xA5, len);
    ASSERT_EQ(h.file_punch(fd, len + 4096, 65536), 0);
    EXPECT_EQ(p[4095], 0xA5);
    EXPECT_EQ(p[4096], 0);
    EXPECT_EQ(p[4096 + 65535], 0);
    EXPECT_EQ(p[4096 + 65536], 0xA5);

    ASSERT_EQ(h.unreserve_at(at, len), 0);
    EXPECT_EQ(h.unmap(at, len), 0);
    h.fd_close(fd);
}

// The pieces of the other process's memory are filled in order from one
// buffer, as a page-split copy to user memory needs.
TEST(HostOps, ProcessMemoryPiecesAreCopiedInOrder)
{
    char remote[16] = {};
    const char *msg = "abcdefgh";
    nk::host::Span pieces[] = {{reinterpret_cast<unsigned long>(remote + 8), 4},
                               {reinterpret_cast<unsigned long>(remote), 4}};
    int self = static_cast<int>(::getpid());
    ASSERT_EQ(h.process_write(self, msg, 8, pieces, 2), 8);
    EXPECT_EQ(std::string(remote, 4), "efgh");
    EXPECT_EQ(std::string(remote + 8, 4), "abcd");

    char back[8];
    ASSERT_EQ(h.process_read(self, back, 8, pieces, 2), 8);
    EXPECT_EQ(std::string(back, 8), msg);
    EXPECT_GE(h.process_span_max(), 2u);
}

TEST(HostOps, AWakeDescriptorReadsReadyUntilDrained)
{
    int fd = h.event_open();
    ASSERT_GE(fd, 0);
    nk::host::PollFd p{fd, nk::host::kPollIn, 0};
    EXPECT_EQ(h.poll(&p, 1, 0), 0);
    h.event_post(fd);
    h.event_post(fd);
    EXPECT_EQ(h.poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & nk::host::kPollIn);
    h.event_drain(fd);
    p.revents = 0;
    EXPECT_EQ(h.poll(&p, 1, 0), 0);
    h.fd_close(fd);
}

TEST(HostOps, ThreadsRunJoinedOrDetachedWithTheirNames)
{
    struct Seen {
        std::atomic<bool> ran{false};
        char name[16] = {};
        std::promise<void> done;
    };
    auto body = [](void *p) {
        auto *s = static_cast<Seen *>(p);
        h.thread_set_name("a-rather-long-thread-name");
        h.thread_get_name(s->name, sizeof s->name);
        s->ran = true;
        s->done.set_value();
    };

    Seen joined;
    nk::host::Thread *t = h.thread_spawn(body, &joined);
    ASSERT_NE(t, nullptr);
    h.thread_join(t);
    EXPECT_TRUE(joined.ran);
    EXPECT_STREQ(joined.name, "a-rather-long-t"); // the host keeps 15 bytes

    // Outlives the test: the thread may still be leaving set_value.
    static Seen detached;
    std::future<void> done = detached.done.get_future();
    ASSERT_EQ(h.thread_start(body, &detached), 0);
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(HostOps, SleepEndsAtTheMonotonicDeadline)
{
    long long start = h.monotonic_ns();
    h.sleep_until_ns(start + 2000000);
    EXPECT_GE(h.monotonic_ns(), start + 2000000);
    h.sleep_until_ns(start); // a deadline already past returns at once
}

} // namespace
