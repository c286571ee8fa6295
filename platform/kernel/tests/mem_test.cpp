// Page allocator, kmalloc, vmalloc and physical addresses, on an anonymous
// node memory file whose arena straddles the I/O hole and 4 GB.
#include "nk/inject.h"
#include "nk/mem.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

// Kernel headers last: their annotations take names the C++ library uses.
#include <asm/io.h>
#include <linux/bootmem.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

namespace
{

// With 512 MiB from here the arena ends at 0x110000000: 256 MiB of the range lie below 4 GB, the
// I/O hole included, and 256 MiB above.
constexpr unsigned long kBase = 0xF0000000UL;
constexpr unsigned long k4G = 1UL << 32;

// The tests share this one arena, so those that look for leaks compare the free page count with a
// value they took themselves at the start.
class Boot : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        nk::MemConfig c;
        c.base = kBase;
        c.size = 512UL << 20;
        ASSERT_EQ(nk::mem_boot(c), 0);
    }
};
// GoogleTest owns and deletes the environment; the variable exists so that the registration runs
// during static initialisation.
const auto *boot = ::testing::AddGlobalTestEnvironment(new Boot);

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

bool in_io_hole(unsigned long phys)
{
    // The upper end is exclusive: 0xFF77FFFF is outside the hole, 0xFFFFFFE4 inside, and 4 GB
    // itself outside again.
    return phys >= 0xFF780000UL && phys < k4G;
}

TEST(Mem, PhysicalAddressesRoundTrip)
{
    // Address 0 lies below the arena and two others lie in the I/O hole, so translation must work
    // for addresses that have no page behind them.
    for (unsigned long phys : {0UL, kBase, 0xFFFA0000UL, 0xFFFFFFE4UL, k4G + 0x123456})
        EXPECT_EQ(__pa(__va(phys)), phys) << std::hex << phys;
    // Below 4 GB the low 32 bits of a direct-mapped address are physical.
    EXPECT_EQ(static_cast<u32>(reinterpret_cast<unsigned long>(__va(0xFFFFFFE4UL))), 0xFFFFFFE4u);

    void *p = kmalloc(100, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(phys_to_virt(virt_to_phys(p)), p);
    struct page *page = virt_to_page(p);
    EXPECT_EQ(page_to_pfn(page), virt_to_phys(p) >> PAGE_SHIFT);
    // The page supplies the address with the offset cleared; adding the offset back to
    // page_address must lead to p again.
    EXPECT_EQ(page_to_phys(page), virt_to_phys(p) & PAGE_MASK);
    EXPECT_EQ(static_cast<char *>(page_address(page)) + (virt_to_phys(p) & ~PAGE_MASK), p);
    EXPECT_TRUE(virt_addr_valid(p));
    kfree(p);

    int on_stack = 0;
    // The stack is ordinary host memory outside the direct mapping.
    EXPECT_FALSE(virt_addr_valid(&on_stack));
    // The valid range is half open: the base frame counts, the one before it and the one at base
    // plus 512 MiB do not. A frame in the I/O hole is invalid although the arena spans it.
    EXPECT_TRUE(pfn_valid(kBase >> PAGE_SHIFT));
    EXPECT_FALSE(pfn_valid((kBase >> PAGE_SHIFT) - 1));
    EXPECT_FALSE(pfn_valid(0xFFFFFFE4UL >> PAGE_SHIFT));
    EXPECT_FALSE(pfn_valid((kBase + (512UL << 20)) >> PAGE_SHIFT));
}

TEST(Mem, ChipWindowsAreNodeMemory)
{
    void __iomem *chip = ioremap_nocache(0xFFFA0000UL, 0x60000);
    void __iomem *dma = ioremap_nocache(0xFFE00000UL, 0x30000);
    ASSERT_NE(chip, nullptr);
    ASSERT_NE(dma, nullptr);
    EXPECT_EQ(virt_to_phys(chip), 0xFFFA0000UL);
    // 0xFFFA0000 + 0x5FFE4 is 0xFFFFFFE4, so a write through the window must show at the
    // direct-mapped address read next.
    writel(0xabcd, static_cast<char *>(chip) + 0x5FFE4);
    EXPECT_EQ(*static_cast<volatile u32 *>(__va(0xFFFFFFE4UL)), 0xabcdu);
    iounmap(chip);
    iounmap(dma);
    // Eight bytes starting four before the end of node memory run past it, so the mapping is
    // refused, as is one of length zero.
    EXPECT_EQ(ioremap(nk::mem_file_size() - 4, 8), nullptr);
    EXPECT_EQ(ioremap(0x1000, 0), nullptr);
}

TEST(Mem, EveryOrderComesBackAlignedAndZeroedWhenAsked)
{
    const unsigned long before = nk::mem_free_pages();
    for (unsigned order = 0; order < MAX_ORDER; order++) {
        unsigned long bytes = PAGE_SIZE << order;
        unsigned long dirty = __get_free_pages(GFP_KERNEL, order);
        ASSERT_NE(dirty, 0ul) << order;
        // Leaves known dirt behind, so that the zero check below cannot pass on memory that merely
        // happened to be clean. This works because the same block comes back, which is checked
        // too.
        memset(reinterpret_cast<void *>(dirty), 0xAA, bytes);
        free_pages(dirty, order);

        struct page *page = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
        ASSERT_NE(page, nullptr) << order;
        // A block is aligned to its own size: order 3 is 8 pages and starts at a multiple of 8 *
        // PAGE_SIZE.
        EXPECT_EQ(page_to_phys(page) % bytes, 0u) << order;
        EXPECT_EQ(page_address(page), reinterpret_cast<void *>(dirty))
            << "freed block is reused first";
        EXPECT_TRUE(all_zero(page_address(page), bytes)) << order;
        __free_pages(page, order);
    }
    // Valid orders run from 0 to MAX_ORDER - 1.
    EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
    EXPECT_EQ(nk::mem_free_pages(), before);
    unsigned long zeroed = get_zeroed_page(GFP_KERNEL);
    EXPECT_TRUE(all_zero(reinterpret_cast<void *>(zeroed), PAGE_SIZE));
    free_page(zeroed);
}

TEST(Mem, ZonesBelowAndAbove4G)
{
    const unsigned long before = nk::mem_free_pages();
    for (gfp_t gfp : {GFP_DMA32, GFP_DMA, GFP_ATOMIC | __GFP_DMA32}) {
        unsigned long phys = __pa(__get_free_pages(gfp, 7));
        // Checks the end of the 128-page block, not just its start. The strict bound holds because
        // the I/O hole fills the top of the range below 4 GB.
        EXPECT_LT(phys + (PAGE_SIZE << 7), k4G);
        EXPECT_FALSE(in_io_hole(phys));
        free_pages(reinterpret_cast<unsigned long>(__va(phys)), 7);
    }
    // Ordinary requests take memory above 4 GB first, then fall back below.
    std::vector<struct page *> blocks;
    // Blocks are kept, not freed, so the loop drains the memory above 4 GB until one comes from
    // below. With 4 KiB pages an order 12 block is 16 MiB, so at most 16 fit up there.
    for (;;) {
        struct page *p = alloc_pages(GFP_KERNEL, 12);
        ASSERT_NE(p, nullptr);
        blocks.push_back(p);
        if (page_to_phys(p) < k4G)
            break;
    }
    ASSERT_GT(blocks.size(), 1u);
    // The last block is the one that fell back, so it is left out here and checked against the I/O
    // hole instead.
    for (size_t i = 0; i + 1 < blocks.size(); i++)
        EXPECT_GE(page_to_phys(blocks[i]), k4G);
    EXPECT_FALSE(in_io_hole(page_to_phys(blocks.back())));
    for (struct page *p : blocks)
        __free_pages(p, 12);
    EXPECT_EQ(nk::mem_free_pages(), before) << "freed blocks merge back";
}

TEST(Mem, ReferencesKeepPagesAlive)
{
    const unsigned long before = nk::mem_free_pages();
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    ASSERT_NE(head, nullptr);
    // Order 2 is 4 pages, so head + 3 is the last. A reference taken through a tail page is
    // counted on the head.
    struct page *tail = head + 3;
    EXPECT_TRUE(PageCompound(tail));
    EXPECT_EQ(compound_head(tail), head);
    get_page(tail);
    EXPECT_EQ(page_count(head), 2);
    EXPECT_EQ(page_mapcount(tail), 0);
    put_page(head);
    // The allocation's own reference is gone, but the one taken through the tail still holds all 4
    // pages.
    EXPECT_EQ(nk::mem_free_pages(), before - 4);
    put_page(tail);
    EXPECT_EQ(nk::mem_free_pages(), before);

    struct page *plain = alloc_page(GFP_KERNEL);
    get_page(plain);
    // Drops one reference instead of freeing outright, so the page survives with a count of 1
    // until put_page.
    __free_page(plain);
    EXPECT_EQ(page_count(plain), 1);
    put_page(plain);
    EXPECT_EQ(nk::mem_free_pages(), before);
}

TEST(Mem, KmallocSizeClasses)
{
    size_t n = 0;
    // An entry with cs_size 0 ends the table, so n counts the real classes and n - 1 is the
    // largest.
    while (malloc_sizes[n].cs_size)
        n++;
    ASSERT_GT(n, 1u);
    EXPECT_EQ(malloc_sizes[0].cs_size, 32u);
    EXPECT_EQ(malloc_sizes[n - 1].cs_size, 131072u);
    for (size_t i = 1; i < n; i++)
        EXPECT_LT(malloc_sizes[i - 1].cs_size, malloc_sizes[i].cs_size);

    // The first round may take pages for the small classes for good, so the free count is noted
    // only when it ends; the second round must then leave that count unchanged.
    unsigned long steady = 0;
    for (int round = 0; round < 2; round++) {
        // Size 0 must also give a real block that can be freed, not null.
        for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{192}, size_t{4096},
                            size_t{5000}, size_t{131072}}) {
            char *p = static_cast<char *>(kmalloc(size, GFP_KERNEL));
            ASSERT_NE(p, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 8, 0u);
            memset(p, 0x5A, size);
            kfree(p);
            // The block just freed is the first given out again, cleared when asked.
            char *z = static_cast<char *>(kzalloc(size, GFP_KERNEL));
            EXPECT_EQ(z, p);
            EXPECT_TRUE(all_zero(z, size));
            kfree(z);
        }
        if (round == 0)
            steady = nk::mem_free_pages();
    }
    // Small classes keep the pages they carved; page-sized ones give theirs back.
    EXPECT_EQ(nk::mem_free_pages(), steady);
    // 131073 is one byte past the largest class, and the kcalloc product below does not fit in
    // size_t; both requests must give null.
    EXPECT_EQ(kmalloc(131073, GFP_KERNEL), nullptr);
    EXPECT_EQ(kcalloc(~size_t{0} / 2, 4, GFP_KERNEL), nullptr);
    for (size_t size : {size_t{64}, size_t{8192}}) {
        void *low = kmalloc(size, GFP_DMA32);
        EXPECT_LT(virt_to_phys(low), k4G);
        kfree(low);
    }
    kfree(nullptr);
}

TEST(Mem, VmallocAliasesItsPages)
{
    void *k = kmalloc(64, GFP_KERNEL);
    EXPECT_FALSE(is_vmalloc_addr(k));
    kfree(k);
    const unsigned long before = nk::mem_free_pages();
    // 3 pages and 100 bytes round up to 4 pages: the loop below visits pages 0 to 3, and page 4 is
    // the guard.
    const unsigned long size = 3 * PAGE_SIZE + 100;
    auto *v = static_cast<unsigned char *>(vmalloc(size));
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(v));
    EXPECT_TRUE(is_vmalloc_addr(v + size - 1));
    for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
        struct page *page = vmalloc_to_page(v + off + 7);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(vmalloc_to_pfn(v + off), page_to_pfn(page));
        auto *direct = static_cast<unsigned char *>(page_address(page));
        // Byte 7 is written through the vmalloc address and read through the direct one; byte 8
        // goes the other way. Both must reach the same frame.
        v[off + 7] = static_cast<unsigned char>(off >> PAGE_SHIFT) + 1;
        EXPECT_EQ(direct[7], v[off + 7]);
        direct[8] = 0x77;
        EXPECT_EQ(v[off + 8], 0x77);
    }
    EXPECT_EQ(vmalloc_to_page(v + 4 * PAGE_SIZE), nullptr) << "guard page";
    vfree(v);
    EXPECT_EQ(nk::mem_free_pages(), before);

    auto *low = static_cast<char *>(vmalloc_32(2 * PAGE_SIZE));
    ASSERT_NE(low, nullptr);
    // The frames of a vmalloc area need not be adjacent, so the second page is checked in its own
    // right.
    EXPECT_LT(page_to_phys(vmalloc_to_page(low + PAGE_SIZE)), k4G);
    vfree(low);
    EXPECT_EQ(vmalloc(0), nullptr);
    vfree(nullptr);
}

TEST(Mem, VmallocPagesOutliveTheAreaWhileReferenced)
{
    auto *v = static_cast<char *>(vmalloc(PAGE_SIZE));
    struct page *page = vmalloc_to_page(v);
    // This reference keeps the frame once vfree drops the area's own. The text is then read
    // through the direct address, since v is no longer mapped.
    get_page(page);
    strcpy(v, "kept");
    vfree(v);
    EXPECT_STREQ(static_cast<char *>(page_address(page)), "kept");
    put_page(page);
}

// The host gives the frames of a large area memory again only when they are
// next written: what the area alone held costs nothing once it is freed,
// what another reference holds stays as it is.
TEST(Mem, FreedVmallocAreaGivesItsMemoryBack)
{
    const unsigned long n = 64;
    auto *v = static_cast<char *>(vmalloc(n * PAGE_SIZE));
    ASSERT_NE(v, nullptr);
    std::memset(v, 0xa5, n * PAGE_SIZE);
    std::vector<struct page *> pages;
    for (unsigned long i = 0; i < n; i++)
        pages.push_back(vmalloc_to_page(v + i * PAGE_SIZE));
    // Page 32 of 64, so the memory on both sides of it has to be given back without disturbing it.
    struct page *kept = pages[n / 2];
    get_page(kept);
    vfree(v);
    auto resident = [](struct page *p) {
        // mincore sets the low bit of the byte for a resident page. It needs a page-aligned
        // address, which page_address gives.
        unsigned char in = 0;
        EXPECT_EQ(mincore(page_address(p), PAGE_SIZE, &in), 0);
        return in & 1;
    };
    unsigned long held = 0;
    for (struct page *p : pages)
        held += resident(p);
    EXPECT_EQ(held, 1u);
    EXPECT_TRUE(resident(kept));
    const auto *k = static_cast<const unsigned char *>(page_address(kept));
    EXPECT_TRUE(std::all_of(k, k + PAGE_SIZE, [](unsigned char c) { return c == 0xa5; }));
    put_page(kept);
}

TEST(Mem, InjectedFailuresFailExactlyTheCallsAsked)
{
    // Each call makes one allocation, frees whatever it got and tells whether it succeeded, so a
    // case leaves nothing allocated whichever calls fail.
    struct Case {
        const char *point;
        unsigned count, skip;
        bool (*call)();
    };
    static const Case cases[] = {
        {"alloc_pages", 1, 0,
         [] {
             // A failed allocation gives 0 here, so free_page has to accept it.
             unsigned long a = __get_free_page(GFP_KERNEL);
             free_page(a);
             return a != 0;
         }},
        {"alloc_pages", 2, 1,
         [] {
             struct page *p = alloc_pages(GFP_KERNEL, 5);
             if (p)
                 __free_pages(p, 5);
             return p != nullptr;
         }},
        {"alloc_pages:order3", 1, 2,
         [] {
             unsigned long a = __get_free_pages(GFP_KERNEL, 3);
             free_pages(a, 3);
             return a != 0;
         }},
        {"kmalloc", 2, 0,
         [] {
             void *p = kzalloc(10, GFP_KERNEL);
             kfree(p);
             return p != nullptr;
         }},
        {"vmalloc", 1, 1,
         [] {
             void *p = vmalloc(10 * PAGE_SIZE);
             vfree(p);
             return p != nullptr;
         }},
    };
    for (const Case &c : cases) {
        nk::InjectScope scope(c.point, c.count, c.skip);
        // Goes two calls past the failing window to see success return. With count 2 and skip 1, i
        // runs from 0 to 4 and calls 1 and 2 fail.
        for (unsigned i = 0; i < c.skip + c.count + 2; i++) {
            bool should_fail = i >= c.skip && i < c.skip + c.count;
            EXPECT_EQ(c.call(), !should_fail) << c.point << " call " << i;
        }
    }
    {
        // Other orders pass an order's point; the allocators' own page
        // allocations are not injection points.
        nk::InjectScope scope("alloc_pages:order3", 100);
        unsigned long a = __get_free_pages(GFP_KERNEL, 2);
        EXPECT_NE(a, 0ul);
        free_pages(a, 2);
        nk::inject_fail("alloc_pages", 100);
        // alloc_pages is armed at this point, so if kmalloc or vmalloc went through it they would
        // return null and raise this count.
        unsigned calls = nk::inject_calls("alloc_pages");
        void *k = kmalloc(32768, GFP_KERNEL);
        void *v = vmalloc(PAGE_SIZE * 8);
        EXPECT_NE(k, nullptr);
        EXPECT_NE(v, nullptr);
        kfree(k);
        vfree(v);
        EXPECT_EQ(nk::inject_calls("alloc_pages"), calls);
    }
}

TEST(Mem, AllocatorsRunConcurrently)
{
    const unsigned long before = nk::mem_free_pages();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) {
                unsigned order = static_cast<unsigned>((i + t) % 4);
                struct page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
                // Sizes run from 16 to 4096 bytes, so the 16-byte memset below fits even the
                // smallest block.
                void *k = kmalloc(static_cast<size_t>(16 << (i % 9)), GFP_KERNEL);
                void *v = i % 10 == 0 ? vmalloc(3 * PAGE_SIZE) : nullptr;
                ASSERT_TRUE(p && k);
                memset(k, t, 16);
                // Takes a reference through the block's last page before the first one is dropped,
                // so the block is freed by the second put. At order 0 both are the same page.
                get_page(p + (1u << order) - 1);
                put_page(p);
                put_page(p + (1u << order) - 1);
                kfree(k);
                vfree(v);
            }
        });
    for (auto &th : threads)
        th.join();
    // kmalloc keeps the small-class pages it carved.
    EXPECT_LE(before - nk::mem_free_pages(), 16u);
}

TEST(MemDeathTest, MisuseStopsTheNode)
{
    // The threadsafe style runs the test binary again for each death test, so the child boots node
    // memory of its own and its misuse leaves the parent's arena alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int on_stack = 0;
    EXPECT_DEATH(__pa(&on_stack), "not a direct-mapped address");
    EXPECT_DEATH(
        {
            unsigned long a = __get_free_page(GFP_KERNEL);
            free_page(a);
            free_page(a);
        },
        "kernel BUG: freeing page");
    EXPECT_DEATH(kfree(&on_stack), "not a kmalloc block");
    EXPECT_DEATH(
        {
            void *p = kmalloc(40, GFP_KERNEL);
            kfree(p);
            kfree(p);
        },
        "not a kmalloc block");
    EXPECT_DEATH(vfree(&on_stack), "not a vmalloc area");
    // The write lands on the first byte past a one-page area, where the guard page sits.
    EXPECT_DEATH(static_cast<volatile char *>(vmalloc(PAGE_SIZE))[PAGE_SIZE] = 1, "");
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
namespace
{

// In ASan builds kernel code that overruns a block or uses freed memory is
// caught like ordinary heap misuse.
TEST(MemDeathTest, FreedAndSlackMemoryIsPoisoned)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto *p = static_cast<volatile char *>(kmalloc(40, GFP_KERNEL));
    // 40 bytes do not fit the 32-byte class, so byte 40 can lie inside a larger block; the
    // poisoning must follow the size asked for, not the class.
    EXPECT_DEATH(p[40] = 1, "use-after-poison");
    kfree(const_cast<char *>(p));
    EXPECT_DEATH((void)p[0], "use-after-poison");
    auto *page = reinterpret_cast<volatile char *>(__get_free_pages(GFP_KERNEL, 1));
    free_pages(reinterpret_cast<unsigned long>(page), 1);
    // Order 1 is two pages; this reads the second, to show that the whole block is poisoned and
    // not just its first page.
    EXPECT_DEATH((void)page[PAGE_SIZE], "use-after-poison");
}

} // namespace
#endif
