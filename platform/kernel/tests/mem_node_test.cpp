// Node memory as a file other processes map: boot checks, what boot keeps,
// the host region, node facts and a second process meeting the node in its
// mailbox.
#include "nk/mem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <asm/io.h>
#include <linux/bootmem.h>
#include <linux/mm.h>
#include <linux/slab.h>

namespace
{

constexpr unsigned long kBase = 0x10000000UL;
constexpr unsigned long kMailbox = 0xFFFFFFE0UL;

std::string memory_path;

class NodeMemoryFile : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/nk_memory_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        memory_path = tmpl;
    }
    void TearDown() override { unlink(memory_path.c_str()); }
};
const auto *file_env = ::testing::AddGlobalTestEnvironment(new NodeMemoryFile);

// Reads a u32 of node memory the way another process does.
int read_word(unsigned long phys, unsigned int *out)
{
    int fd = open(memory_path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    void *m =
        mmap(nullptr, PAGE_SIZE, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(phys & PAGE_MASK));
    close(fd);
    if (m == MAP_FAILED)
        return -1;
    *out = *reinterpret_cast<volatile unsigned int *>(static_cast<char *>(m) + (phys & ~PAGE_MASK));
    munmap(m, PAGE_SIZE);
    return 0;
}

constexpr unsigned int kLoaded = 0x600dc0de;

nk::MemConfig node_config()
{
    nk::MemConfig c;
    c.path = memory_path;
    c.base = kBase;
    c.size = 64UL << 20;
    return c;
}

// Boot refuses a layout only while node memory is down, so these checks run in
// a process of their own; it exits with the number of checks that failed.
int boot_checks()
{
    int failed = 0;
    auto check = [&failed](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            failed++;
        }
    };
    struct Bad {
        unsigned long base, size, host;
        std::string path;
        int err;
        const char *what;
    };
    const Bad bad[] = {
        {kBase + 1, 64UL << 20, 0, memory_path, -EINVAL, "unaligned base"},
        {kBase, 0, 0, memory_path, -EINVAL, "empty arena"},
        {kBase, 1UL << 20, 2UL << 20, memory_path, -EINVAL, "host region beyond the arena"},
        // The host region must lie within the two 256 MiB pages from its start.
        {0x18000000UL, 1UL << 30, 512UL << 20, memory_path, -EINVAL,
         "host region across 256 MiB pages"},
        {0xFF000000UL, 64UL << 20, 32UL << 20, memory_path, -EINVAL, "arena in the I/O hole"},
        {kBase, 64UL << 20, 0, "/nonexistent/dir/memory", -ENOENT, "file in a missing directory"},
    };
    for (const Bad &b : bad) {
        nk::MemConfig c;
        c.base = b.base;
        c.size = b.size;
        c.host_size = b.host;
        c.path = b.path;
        check(nk::mem_boot(c) == b.err, b.what);
    }

    // The blade controller may load node memory before the node boots.
    int fd = open(memory_path.c_str(), O_RDWR);
    check(fd >= 0 && pwrite(fd, &kLoaded, 4, kMailbox + 8) == 4, "controller writes before boot");
    close(fd);

    check(nk::mem_boot(node_config()) == 0, "boot");
    check(nk::mem_boot(node_config()) == -EBUSY, "second boot is busy");
    check(readl(__va(kMailbox + 8)) == kLoaded, "boot keeps what the file held");
    check(nk::mem_free_pages() == (32UL << 20) >> PAGE_SHIFT,
          "the arena past the host region is free");
    // Frames nobody has used cost no memory for their records either.
    {
        const unsigned long host_frames = (32UL << 20) >> PAGE_SHIFT, free_frames = host_frames;
        unsigned long lo =
            reinterpret_cast<unsigned long>(pfn_to_page((kBase >> PAGE_SHIFT) + host_frames));
        unsigned long hi = lo + free_frames * sizeof(struct page);
        lo &= PAGE_MASK;
        std::vector<unsigned char> in((hi - lo + PAGE_SIZE - 1) / PAGE_SIZE);
        size_t resident = 0;
        if (mincore(reinterpret_cast<void *>(lo), hi - lo, in.data()) == 0)
            for (unsigned char v : in)
                resident += v & 1;
        check(resident <= 4, "records of free frames take no memory");
    }

    struct stat st;
    check(stat(memory_path.c_str(), &st) == 0, "stat");
    check(static_cast<unsigned long>(st.st_size) == 1UL << 32, "file covers 4 GiB");
    check(nk::mem_file_size() == 1UL << 32, "mem_file_size");
    check(st.st_blocks * 512 < 1L << 20, "node memory stays sparse");
    unlink(memory_path.c_str()); // this process's own file; its environment never tears down
    return failed;
}

TEST(MemNodeDeathTest, BootChecksTheLayoutAndKeepsWhatIsInTheFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(boot_checks()), ::testing::ExitedWithCode(0), "");
}

// The other tests share one node memory booted from the file.
class MemNode : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(nk::mem_boot(node_config()), 0); }
};

TEST_F(MemNode, HostRegionIsReservedAtTheArenaStart)
{
    EXPECT_EQ(portals_host_memory, reinterpret_cast<unsigned long>(__va(kBase)));
    EXPECT_EQ(portals_host_size, 32UL << 20);
    EXPECT_TRUE(PageReserved(virt_to_page(portals_host_memory)));
    EXPECT_TRUE(PageReserved(virt_to_page(portals_host_memory + portals_host_size - 1)));
}

TEST_F(MemNode, NodeFacts)
{
    EXPECT_GT(cpu_khz, 0u);
    nk::set_node_facts(2, 2400000);
    EXPECT_EQ(nautrel_revision, 2);
    EXPECT_EQ(cpu_khz, 2400000u);
}

TEST_F(MemNode, AnotherProcessSharesNodeMemory)
{
    void __iomem *mailbox = ioremap_nocache(kMailbox, 16);
    ASSERT_NE(mailbox, nullptr);
    writel(0x1234abcd, static_cast<char *>(mailbox) + 4);
    char *buf = static_cast<char *>(kmalloc(64, GFP_KERNEL));
    ASSERT_NE(buf, nullptr);
    *reinterpret_cast<unsigned int *>(buf) = 0xfeedbeef;
    const unsigned long buf_phys = virt_to_phys(buf);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The blade controller's view: a mapping of the file by physical address.
        unsigned int hb = 0, word = 0;
        if (read_word(kMailbox + 4, &hb) || hb != 0x1234abcd)
            _exit(1);
        if (read_word(buf_phys, &word) || word != 0xfeedbeef)
            _exit(2);
        int fd = open(memory_path.c_str(), O_RDWR);
        void *m =
            mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kMailbox & PAGE_MASK);
        if (fd < 0 || m == MAP_FAILED)
            _exit(3);
        *reinterpret_cast<volatile unsigned int *>(static_cast<char *>(m) +
                                                   (kMailbox & ~PAGE_MASK)) = 0x5;
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readl(mailbox), 0x5u);
    kfree(buf);
    iounmap(mailbox);
}

} // namespace
