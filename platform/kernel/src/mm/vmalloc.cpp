// vmalloc: pages of node memory mapped into the vmalloc range from the node
// memory file, so an area and the direct mapping alias the same frames.
#include "internal.h"

#include "nk/inject.h"

#include <linux/vmalloc.h>

#include <map>
#include <mutex>
#include <vector>

#include "host/hostops.h"

namespace nk::mm
{
namespace
{

struct Area {
    unsigned long len; // mapped bytes; a guard page follows
    std::vector<struct page *> pages;
};

std::mutex mu;
std::map<unsigned long, Area> areas;

void drop_pages(const std::vector<struct page *> &pages)
{
    for (struct page *p : pages)
        __free_pages(p, 0);
}

// Gives the host back the memory of the frames a large area alone holds,
// run of consecutive frames by run, before they go back to the page
// allocator: an area used once (a buffer for a write) then costs nothing
// once freed, however scattered its frames were. A small area is left as
// it is: its punches would cost more than its memory.
void release_pages(const std::vector<struct page *> &pages)
{
    if (pages.size() * PAGE_SIZE < kReleaseMin)
        return;
    auto last = [](struct page *p) { return page_count(p) == 1; };
    for (size_t i = 0; i < pages.size();) {
        if (!last(pages[i])) {
            i++;
            continue;
        }
        size_t j = i + 1;
        while (j < pages.size() && last(pages[j]) &&
               page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1)
            j++;
        release_phys(page_to_pfn(pages[i]) << PAGE_SHIFT, (j - i) * PAGE_SIZE);
        i = j;
    }
}

// Puts the range back to reserved and unmapped.
void unmap_range(unsigned long addr, unsigned long len)
{
    if (nk::host::ops.unreserve_at(reinterpret_cast<void *>(addr), len) < 0)
        bug("vmalloc: cannot unmap %#lx", addr);
}

// First fit with a guard page behind every area.
unsigned long find_range(unsigned long len)
{
    unsigned long at = VMALLOC_START;
    for (const auto &[start, area] : areas) {
        if (start - at >= len + PAGE_SIZE)
            break;
        at = start + area.len + PAGE_SIZE;
    }
    return VMALLOC_END - at >= len + PAGE_SIZE ? at : 0;
}

bool map_pages(unsigned long addr, const std::vector<struct page *> &pages)
{
    int fd = arena().fd;
    // One mapping per run of consecutive frames.
    for (size_t i = 0; i < pages.size();) {
        size_t j = i + 1;
        while (j < pages.size() && page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1)
            j++;
        void *want = reinterpret_cast<void *>(addr + i * PAGE_SIZE);
        if (nk::host::ops.map_file_at(want, (j - i) * PAGE_SIZE, fd,
                                      page_to_pfn(pages[i]) << PAGE_SHIFT) < 0)
            return false;
        i = j;
    }
    return true;
}

void *vm_alloc(unsigned long size, gfp_t gfp)
{
    arena();
    if (size == 0 || size > VMALLOC_END - VMALLOC_START)
        return nullptr;
    unsigned long len = PAGE_ALIGN(size);
    std::vector<struct page *> pages;
    pages.reserve(len >> PAGE_SHIFT);
    while (pages.size() < (len >> PAGE_SHIFT)) {
        struct page *p = take_pages(gfp, 0);
        if (!p) {
            drop_pages(pages);
            return nullptr;
        }
        pages.push_back(p);
    }
    std::lock_guard g(mu);
    unsigned long addr = find_range(len);
    if (!addr || !map_pages(addr, pages)) {
        if (addr)
            unmap_range(addr, len);
        drop_pages(pages);
        return nullptr;
    }
    areas.emplace(addr, Area{len, std::move(pages)});
    return reinterpret_cast<void *>(addr);
}

} // namespace
} // namespace nk::mm

using namespace nk::mm;

void *vmalloc_node(unsigned long size, int node)
{
    (void)node;
    if (nk::inject_should_fail("vmalloc"))
        return nullptr;
    return vm_alloc(size, GFP_KERNEL);
}

void *vmalloc_32(unsigned long size)
{
    if (nk::inject_should_fail("vmalloc"))
        return nullptr;
    return vm_alloc(size, GFP_DMA32);
}

void vfree(void *addr)
{
    if (!addr)
        return;
    std::vector<struct page *> pages;
    {
        std::lock_guard g(mu);
        auto it = areas.find(reinterpret_cast<unsigned long>(addr));
        if (it == areas.end())
            bug("vfree(%p): not a vmalloc area", addr);
        unmap_range(it->first, it->second.len);
        pages = std::move(it->second.pages);
        areas.erase(it);
    }
    release_pages(pages);
    drop_pages(pages);
}

int is_vmalloc_addr(const void *addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a >= VMALLOC_START && a < VMALLOC_END;
}

struct page *vmalloc_to_page(const void *addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    std::lock_guard g(mu);
    auto it = areas.upper_bound(a);
    if (it == areas.begin())
        return nullptr;
    --it;
    if (a - it->first >= it->second.len)
        return nullptr;
    return it->second.pages[(a - it->first) >> PAGE_SHIFT];
}

unsigned long vmalloc_to_pfn(const void *addr)
{
    struct page *page = vmalloc_to_page(addr);
    return page ? page_to_pfn(page) : 0;
}
