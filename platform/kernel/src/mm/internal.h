// Node memory internals shared by the allocators.
#pragma once

#include <linux/mm.h>

#include <sanitizer/asan_interface.h>

namespace nk::mm
{

constexpr unsigned long k4G = 1UL << 32;
// Neither the chip nor the serial interface reaches this range below 4 GB;
// it holds the chip windows and is never handed out.
constexpr unsigned long kIoHoleStart = 0xFF780000UL;

struct Arena {
    int fd = -1;
    unsigned long file_size = 0;
    char *direct = nullptr; // direct mapping of the whole file
    unsigned long first_pfn = 0;
    unsigned long npages = 0;
    struct page *pages = nullptr; // one per frame of [base, base + size)
};

// Node memory, booted with the defaults on first use.
Arena &arena();

// Kernel BUG for the allocators until the node kernel's own is wired in:
// report and stop the node.
[[noreturn]] void bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Zeroes node memory without touching it when the range is large.
void zero_phys(unsigned long phys, unsigned long len);
// Gives the host back the memory behind a range nobody uses any more (it
// reads as zeros after). Areas smaller than kReleaseMin are not worth it.
void release_phys(unsigned long phys, unsigned long len);
constexpr unsigned long kReleaseMin = 64UL << 10;

// Page allocator without injection points: the other allocators' source.
struct page *take_pages(gfp_t gfp, unsigned order);
void give_pages(struct page *page, unsigned order); // drops the last reference
void page_alloc_init(Arena &a, unsigned long reserved_end);
unsigned long free_page_count();

// Freed node memory is poisoned in ASan builds so that a use after free in
// kernel code is caught.
inline void poison(const void *p, unsigned long n)
{
    ASAN_POISON_MEMORY_REGION(p, n);
}
inline void unpoison(const void *p, unsigned long n)
{
    ASAN_UNPOISON_MEMORY_REGION(p, n);
}

} // namespace nk::mm
