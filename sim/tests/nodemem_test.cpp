// Node memory in real processes: a child of this test is a program of the
// node that binds its buffers and maps a device through the seam, while the
// test module pins, reads and writes them with the kernel's own addresses.
#include "one_node.h"
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "memtest.h"
#include "testsupport/child.h"
#include "testsupport/wait.h"

namespace
{

// At 6000 bytes this spans more than one 4096-byte page and does not fill its last one, so binding
// it has to keep whatever static data shares those pages.
char static_buf[6000];

// One node serves the whole suite, and its counters carry on from test to test. Each test
// therefore takes a baseline first and compares with that, not with fixed numbers. The work under
// test runs in forked children, while the fixture's own descriptor is for reading the counters
// from outside them.
class NodeMemory : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        node_ = new sim::OneNode({NHTEST_HOST, {"memtest"}});
        ASSERT_TRUE(node_->start()) << node_->error();
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(node_->stop());
        delete node_;
    }

    void SetUp() override
    {
        // Opened before a test takes its baseline, so whatever this open file costs the node is in
        // both the before and the after count.
        fd_ = sr_open("/dev/memtest", O_RDWR);
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    void TearDown() override { sr_close(fd_); }

    // A failed ioctl comes back as a negative number and not as a count, which is why the first
    // test asserts that its baseline is above zero.
    long free_pages() { return sr_ioctl(fd_, MEMTEST_FREE_PAGES, nullptr); }
    // A running count over the life of the node, so only the difference between two readings tells
    // a test anything.
    long closes() { return sr_ioctl(fd_, MEMTEST_CLOSES, nullptr); }

    // Waits (bounded) until the node's free frames are back at `before`.
    bool frames_back(long before)
    {
        // Polls because frames may come back only after the child has gone. The comparison is for
        // equality: a frame too many fails the test just as a lost one does.
        return testsupport::wait_until([&] { return free_pages() == before; });
    }

    int fd_ = -1;
    static sim::OneNode *node_;
};

sim::OneNode *NodeMemory::node_;

using testsupport::in_child;

// Byte i is pattern + i cut to eight bits, so with 0x11 the bytes run 0x11, 0x12 and on, byte 238
// is 0xff and byte 239 wraps to 0x00. The module's fill commands must write the same sequence,
// because holds() checks their output too.
void fill(char *p, size_t len, unsigned char pattern)
{
    for (size_t i = 0; i < len; i++)
        p[i] = static_cast<char>(pattern + i);
}

// Two different patterns differ at every position, so bytes left from an earlier step fail at
// once. A length of zero holds trivially.
bool holds(const char *p, size_t len, unsigned char pattern)
{
    for (size_t i = 0; i < len; i++)
        if (p[i] != static_cast<char>(pattern + i))
            return false;
    return true;
}

// Pins [p, p + len) through the test device: the slot, or -errno.
int pin(int fd, void *p, size_t len)
{
    // The errno is folded into the return value so that a caller can compare or print it later,
    // after other calls have changed errno. Zero is a valid slot, hence the tests for s < 0.
    memtest_req r{reinterpret_cast<unsigned long>(p), len, 0, 0, 0};
    int s = sr_ioctl(fd, MEMTEST_PIN, &r);
    return s < 0 ? -errno : s;
}

// Gives back the raw ioctl result and leaves errno alone. Commands that use no pattern or output
// buffer take the defaults, and the MEMTEST_MAP_ commands, which work on a mapping and not on a
// pin, are sent with slot 0.
int on_slot(int fd, unsigned long cmd, int slot, unsigned char pattern = 0, void *out = nullptr)
{
    memtest_req r{0, 0, slot, pattern, reinterpret_cast<unsigned long>(out)};
    return sr_ioctl(fd, cmd, &r);
}

// Binds, pins and checks one buffer both ways; "" when every step held.
std::string round_trip(int fd, const char *name, char *buf, size_t len)
{
    std::string n = name;
    // Filled before the bind, so the check after it shows that the contents survived when the
    // range was moved onto node memory.
    fill(buf, len, 0x11);
    if (sr_node_memory_bind(buf, len) != 0)
        return n + ": bind: " + strerror(errno);
    if (!holds(buf, len, 0x11))
        return n + ": the bytes changed in the move";
    // Has to come after the bind: pinning memory that was never bound gives -EFAULT, as a later
    // test checks.
    int slot = pin(fd, buf, len);
    if (slot < 0)
        return n + ": pin: " + strerror(-slot);
    std::vector<char> seen(len);
    // From here on the first failure is recorded instead of returned, so the unpin at the end runs
    // on every path that got a slot.
    std::string why;
    if (on_slot(fd, MEMTEST_KREAD, slot, 0, seen.data()) != 0 || !holds(seen.data(), len, 0x11))
        why = n + ": the kernel does not read what was there";
    // Written through the process's own pointer with no new bind or pin. The kernel can see 0x22
    // only if the process and the slot share the same pages.
    fill(buf, len, 0x22);
    if (why.empty() &&
        (on_slot(fd, MEMTEST_KREAD, slot, 0, seen.data()) != 0 || !holds(seen.data(), len, 0x22)))
        why = n + ": the kernel does not read what the process wrote";
    // The opposite direction. On success the buffer is left holding pattern 0x33, which the
    // second-bind check in the heap test relies on.
    if (why.empty() && (on_slot(fd, MEMTEST_FILL, slot, 0x33) != 0 || !holds(buf, len, 0x33)))
        why = n + ": the process does not see what the kernel wrote";
    on_slot(fd, MEMTEST_UNPIN, slot);
    return why;
}

TEST_F(NodeMemory, HeapStackAndStaticBuffersAreTheBytesTheKernelPins)
{
    long before = free_pages();
    ASSERT_GT(before, 0);
    EXPECT_EQ(in_child([] {
                  int fd = sr_open("/dev/memtest", O_RDWR);
                  if (fd < 0)
                      return std::string("open: ") + strerror(errno);
                  // Neither the 5000 bytes here nor the 10000 on the heap are a multiple of 4096,
                  // so partly used pages are bound as well.
                  char stack_buf[5000];
                  auto *heap = static_cast<char *>(malloc(10000));
                  std::string why = round_trip(fd, "heap", heap, 10000);
                  if (why.empty())
                      why = round_trip(fd, "stack", stack_buf, sizeof stack_buf);
                  if (why.empty())
                      why = round_trip(fd, "static", static_buf, sizeof static_buf);
                  // A second bind leaves the pages (and their bytes) as they are.
                  if (why.empty() &&
                      (sr_node_memory_bind(heap, 10000) != 0 || !holds(heap, 10000, 0x33)))
                      why = "heap: a second bind changed the bytes";
                  // The whole cycle again on memory that is already bound and was pinned once, to
                  // show that neither state blocks a new pin.
                  if (why.empty())
                      why = round_trip(fd, "heap again", heap, 10000);
                  free(heap);
                  sr_close(fd);
                  return why;
              }),
              "");
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
}

TEST_F(NodeMemory, MemoryNotBoundOrNotMappedIsRefused)
{
    long before = free_pages();
    EXPECT_EQ(in_child([] {
                  int fd = sr_open("/dev/memtest", O_RDWR);
                  // Writing ones makes these pages present and readable, so the missing bind is
                  // the only reason left for the pin to fail.
                  std::vector<char> plain(8192, 1);
                  int slot = pin(fd, plain.data(), plain.size());
                  if (slot != -EFAULT)
                      return "pinning memory never bound gave " + std::to_string(slot);
                  void *hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                  // The refused pin above left EFAULT in errno; clearing it makes sure the value
                  // checked next comes from this bind.
                  errno = 0;
                  if (sr_node_memory_bind(hole, 4096) != -1 || errno != EFAULT)
                      return std::string("binding unreadable memory: ") + strerror(errno);
                  // The same address is tried again after the unmap: first a mapping without read
                  // permission, then no mapping at all. Both must give EFAULT.
                  munmap(hole, 4096);
                  errno = 0;
                  if (sr_node_memory_bind(hole, 4096) != -1 || errno != EFAULT)
                      return std::string("binding unmapped memory: ") + strerror(errno);
                  sr_close(fd);
                  return std::string();
              }),
              "");
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
}

TEST_F(NodeMemory, ForkedChildWritesItsOwnCopyNotThePinnedPages)
{
    long before = free_pages();
    EXPECT_EQ(in_child([] {
                  int fd = sr_open("/dev/memtest", O_RDWR);
                  auto *buf = static_cast<char *>(malloc(9000));
                  if (sr_node_memory_bind(buf, 9000) != 0)
                      return std::string("bind: ") + strerror(errno);
                  int slot = pin(fd, buf, 9000);
                  if (slot < 0)
                      return std::string("pin: ") + strerror(-slot);
                  // The kernel writes this pattern, so the child can find it in its copy only if
                  // the fork copied what was in the pinned pages.
                  on_slot(fd, MEMTEST_FILL, slot, 0x44);
                  std::string why = in_child([buf] {
                      if (!holds(buf, 9000, 0x44))
                          return std::string("the child's copy is not the parent's bytes");
                      fill(buf, 9000, 0x55);
                      return std::string();
                  });
                  // The child has ended by now. Its 0x55 must show up neither in the pinned pages,
                  // read through the slot, nor in the parent's buffer.
                  std::vector<char> seen(9000);
                  on_slot(fd, MEMTEST_KREAD, slot, 0, seen.data());
                  if (why.empty() && !holds(seen.data(), 9000, 0x44))
                      why = "the child's writes reached the pinned pages";
                  if (why.empty() && !holds(buf, 9000, 0x44))
                      why = "the child's writes reached the parent";
                  // A new pattern is needed here: a parent that had been given a private copy at
                  // the fork would still hold 0x44 and pass the check above. Only one still on the
                  // pinned pages sees 0x66.
                  on_slot(fd, MEMTEST_FILL, slot, 0x66);
                  if (why.empty() && !holds(buf, 9000, 0x66))
                      why = "after the fork the parent no longer sees the kernel's writes";
                  on_slot(fd, MEMTEST_UNPIN, slot);
                  sr_close(fd);
                  return why;
              }),
              "");
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
}

// The device's own node memory mapped into a process: written by the kernel,
// read by the process and back; munmap reaches the driver's close once.
std::string map_device(int fd, char **area)
{
    // Callers unmap the same 3 * 4096 bytes. *area is set only once the mapping exists, so a
    // non-null pointer tells them to unmap even when a later check returned an error.
    size_t len = 3 * 4096;
    auto *p = static_cast<char *>(sr_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED)
        return std::string("mmap: ") + strerror(errno);
    *area = p;
    memtest_req r{0, 0, 0, 0x77, 0};
    if (sr_ioctl(fd, MEMTEST_MAP_FILL, &r) != 0 || !holds(p, len, 0x77))
        return "the process does not see the kernel's writes";
    fill(p, len, 0x88);
    std::vector<char> seen(len);
    r.out = reinterpret_cast<unsigned long>(seen.data());
    if (sr_ioctl(fd, MEMTEST_MAP_KREAD, &r) != 0 || !holds(seen.data(), len, 0x88))
        return "the kernel does not see the process's writes";
    return "";
}

TEST_F(NodeMemory, DeviceMemoryMapsIntoTheProcessAndUnmapClosesIt)
{
    long before = free_pages(), closed = closes();
    EXPECT_EQ(in_child([] {
                  int fd = sr_open("/dev/memtest", O_RDWR);
                  char *p = nullptr;
                  std::string why = map_device(fd, &p);
                  // Unmaps after a failed check too, and appends its own error, so both problems
                  // show in one message.
                  if (p && sr_munmap(p, 3 * 4096) != 0)
                      why += std::string(" munmap: ") + strerror(errno);
                  // A shared writable mapping needs a file open for writing, so this one must be
                  // refused with EACCES.
                  int ro = sr_open("/dev/memtest", O_RDONLY);
                  errno = 0;
                  if (why.empty() && (sr_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro,
                                              0) != MAP_FAILED ||
                                      errno != EACCES))
                      why = "a read-only file mapped shared and writable";
                  sr_close(ro);
                  sr_close(fd);
                  return why;
              }),
              "");
    // Exactly one: the munmap of the good mapping. The refused mapping must not reach the driver's
    // close. No wait is needed, as the munmap was done before the child ended.
    EXPECT_EQ(closes(), closed + 1);
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
}

// What the driver maps into its caller from inside the kernel appears in the
// process at the address the kernel chose, over the driver's pages; the
// driver's own unmap removes it there, and the process's munmap and its end
// each reach the driver's close.
TEST_F(NodeMemory, DriverMadeMappingsFollowTheKernel)
{
    long before = free_pages(), closed = closes();
    EXPECT_EQ(in_child([] {
                  const size_t len = 3 * 4096;
                  int fd = sr_open("/dev/memtest", O_RDWR);
                  unsigned long addr = 0;
                  memtest_req r{0, len, 0, 0, reinterpret_cast<unsigned long>(&addr)};
                  // The driver writes the chosen address through r.out, which points at addr. Each
                  // call overwrites it, so after the second call addr names the second mapping,
                  // the one handed to MEMTEST_KUNMAP.
                  auto kmap = [&]() -> char * {
                      addr = 0;
                      return sr_ioctl(fd, MEMTEST_KMAP, &r) == 0 ? reinterpret_cast<char *>(addr)
                                                                 : nullptr;
                  };
                  char *p = kmap();
                  if (!p)
                      return std::string("kmap: ") + strerror(errno);
                  std::vector<char> seen(len);
                  if (on_slot(fd, MEMTEST_MAP_FILL, 0, 0x11) != 0 || !holds(p, len, 0x11))
                      return std::string("the process does not see what the driver wrote");
                  fill(p, len, 0x22);
                  if (on_slot(fd, MEMTEST_MAP_KREAD, 0, 0, seen.data()) != 0 ||
                      !holds(seen.data(), len, 0x22))
                      return std::string("the driver does not see what the process wrote");
                  if (sr_munmap(p, len) != 0)
                      return std::string("munmap: ") + strerror(errno);

                  char *q = kmap();
                  if (!q)
                      return std::string("second kmap: ") + strerror(errno);
                  memtest_req u{addr, len, 0, 0, 0};
                  if (sr_ioctl(fd, MEMTEST_KUNMAP, &u) != 0)
                      return std::string("kunmap: ") + strerror(errno);
                  unsigned char v;
                  // mincore fails with ENOMEM when the range contains unmapped pages, so it probes
                  // the address without touching it; a plain read would kill the child.
                  if (mincore(q, 4096, &v) == 0 || errno != ENOMEM)
                      return std::string("the driver's unmap left the pages mapped");
                  // The third stays for the process's end.
                  return kmap() ? std::string() : std::string("third kmap");
              }),
              "");
    // Three mappings, three closes: one by the process's munmap, one by the driver's unmap and one
    // by the process's end. The last can come after the child's result is in, hence the wait.
    EXPECT_TRUE(testsupport::wait_until([&] { return closes() == closed + 3; }, 5000))
        << closes() - closed;
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
}

// A thread that did not open the file gets its replies, the node memory
// file's descriptor included, on a reply channel; a child forked after a bind
// calls on the inherited descriptor over a channel of its own.
TEST_F(NodeMemory, MappingsAndBindsWorkOverReplyChannels)
{
    long before = free_pages(), closed = closes();
    EXPECT_EQ(in_child([] {
                  int fd = sr_open("/dev/memtest", O_RDWR);
                  std::string why;
                  // Joined at once, so the thread and its creator never use why at the same time;
                  // what matters is only that another thread makes the calls.
                  std::thread([&] {
                      char *p = nullptr;
                      why = map_device(fd, &p);
                      if (p && sr_munmap(p, 3 * 4096) != 0)
                          why += std::string(" munmap: ") + strerror(errno);
                  }).join();
                  auto *buf = static_cast<char *>(malloc(3 * 4096));
                  if (why.empty() && sr_node_memory_bind(buf, 3 * 4096) != 0)
                      why = std::string("bind: ") + strerror(errno);
                  // The -1 is only a filler when an earlier step failed; every later use of slot
                  // is behind why.empty().
                  int slot = why.empty() ? pin(fd, buf, 3 * 4096) : -1;
                  if (why.empty() && slot < 0)
                      why = std::string("pin: ") + strerror(-slot);
                  if (why.empty()) {
                      on_slot(fd, MEMTEST_FILL, slot, 0x21);
                      why = in_child([fd, buf] {
                          if (!holds(buf, 3 * 4096, 0x21))
                              return std::string("the child's copy is not the parent's bytes");
                          if (sr_ioctl(fd, MEMTEST_FREE_PAGES, nullptr) < 0)
                              return std::string("the child's call: ") + strerror(errno);
                          return std::string();
                      });
                      on_slot(fd, MEMTEST_UNPIN, slot);
                  }
                  sr_close(fd);
                  return why;
              }),
              "");
    // Only the device mapping made in the thread counts as a close; the bind and the pin add none.
    EXPECT_EQ(closes(), closed + 1);
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
}

TEST_F(NodeMemory, AKilledProcessGivesBackItsMappingsAndFrames)
{
    long before = free_pages(), closed = closes();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A plain fork and not in_child, because the child has to stay alive, holding its mapping and
    // its bound heap, while the parent counts frames and then kills it.
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = sr_open("/dev/memtest", O_RDWR);
        char *p = nullptr;
        std::string why = map_device(fd, &p);
        auto *heap = static_cast<char *>(malloc(20000));
        if (why.empty() && sr_node_memory_bind(heap, 20000) != 0)
            why = std::string("bind: ") + strerror(errno);
        // Success sends text as well, so the parent's read returns more than zero bytes whenever
        // the child got this far.
        if (why.empty())
            why = "ok";
        if (write(ready[1], why.data(), why.size()) < 0)
            _exit(2);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(ready[1]);
    char buf[256] = {};
    ASSERT_GT(read(ready[0], buf, sizeof buf - 1), 0);
    close(ready[0]);
    EXPECT_STREQ(buf, "ok");
    // Shows that the child really holds frames; without this the later check that they came back
    // could pass with nothing to give back.
    EXPECT_LT(free_pages(), before);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(frames_back(before)) << free_pages() << " free, " << before << " before";
    EXPECT_EQ(closes(), closed + 1);
}

TEST_F(NodeMemory, MalformedNodeMemoryRequestsAreRefusedAndTheHostGoesOn)
{
    std::string path = node_->root() + SR_MEM_SOCKET;
    // Talks to the host's memory socket directly, so that the test controls every field of the
    // request, including malformed ones.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
    uint64_t frames[4];
    // Builds a record with a usable frame list in this process; each case then spoils one thing,
    // such as a start one byte past a page boundary or a length of 100.
    auto req = [&frames](uint64_t addr, uint64_t len, uint32_t prot) {
        return sr_map{addr, len, 0, prot, 0, reinterpret_cast<uintptr_t>(frames)};
    };
    sr_map unaligned = req(0x10000001, 4096, PROT_READ), odd_len = req(0x10000000, 100, PROT_READ),
           no_read = req(0x10000000, 4096, PROT_WRITE),
           huge = req(0x10000000, 1UL << 40, PROT_READ),
           bad_list = req(0x10000000, 4096, PROT_READ);
    bad_list.frames = 8;
    // For bind and mmap, arg0 is the address of a record; for munmap, arg0 and arg1 are the range
    // itself. The mmap case reuses the unaligned record yet expects -EBADF, so the missing file
    // has to be noticed before the alignment.
    struct Case {
        const char *what;
        uint32_t op;
        uint64_t arg0, arg1;
        int64_t result;
    } cases[] = {
        {"a request record that is not there", SR_OP_MEMBIND, 8, 0, -EFAULT},
        {"an unaligned range", SR_OP_MEMBIND, reinterpret_cast<uintptr_t>(&unaligned), 0, -EINVAL},
        {"a length not in pages", SR_OP_MEMBIND, reinterpret_cast<uintptr_t>(&odd_len), 0, -EINVAL},
        {"memory that cannot be read", SR_OP_MEMBIND, reinterpret_cast<uintptr_t>(&no_read), 0,
         -EINVAL},
        {"more than node memory", SR_OP_MEMBIND, reinterpret_cast<uintptr_t>(&huge), 0, -EINVAL},
        {"a frame list that is not there", SR_OP_MEMBIND, reinterpret_cast<uintptr_t>(&bad_list), 0,
         -EFAULT},
        {"a device mapping with no open file", SR_OP_MMAP, reinterpret_cast<uintptr_t>(&unaligned),
         0, -EBADF},
        {"an unaligned unmap", SR_OP_MUNMAP, 0x10000001, 4096, -EINVAL},
    };
    uint32_t seq = 0;
    // All cases share one connection. If the host dropped it after a refusal, the next write or
    // read would fail, so reaching the end shows that it goes on serving. The echoed seq ties each
    // reply to its own request.
    for (const Case &c : cases) {
        sr_request r{SR_PROTO_MAGIC, c.op, getpid(), ++seq, {c.arg0, c.arg1, 0}, 0, -1};
        ASSERT_EQ(write(s, &r, sizeof r), static_cast<ssize_t>(sizeof r));
        sr_reply rep{};
        ASSERT_EQ(read(s, &rep, sizeof rep), static_cast<ssize_t>(sizeof rep)) << c.what;
        EXPECT_EQ(rep.seq, seq) << c.what;
        EXPECT_EQ(rep.result, c.result) << c.what;
    }
    close(s);
    // The frames bound before the list could not be written are gone again.
    EXPECT_EQ(pin(fd_, reinterpret_cast<void *>(0x10000000), 4096), -EFAULT);
}

} // namespace
