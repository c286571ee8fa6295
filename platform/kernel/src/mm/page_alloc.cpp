// Buddy allocator over the arena's frames, one zone below 4 GB and one above.
#include "internal.h"

#include "nk/inject.h"
#include "nk/mem.h"

#include <cstdio>
#include <mutex>
#include <set>

#include <linux/swap.h>

namespace nk::mm
{
namespace
{

constexpr unsigned long k4GPfn = k4G >> PAGE_SHIFT;
constexpr unsigned long kHolePfn = kIoHoleStart >> PAGE_SHIFT;

Arena *node; // set at boot, before any allocation
// Guards free_blocks and the buddy mark and order in the head frames of free blocks; add_free,
// remove_free, add_range and take_from expect it held.
std::mutex mu;
// Free blocks by zone and order, by frame number: the lowest address wins.
std::set<unsigned long> free_blocks[MAX_NR_ZONES][MAX_ORDER];

int zone_of(unsigned long pfn)
{
    return pfn < k4GPfn ? ZONE_DMA32 : ZONE_NORMAL;
}

struct page *frame(unsigned long pfn)
{
    // A pfn below first_pfn wraps to a huge unsigned value, so one comparison rejects both ends.
    // free_block relies on the null when a buddy lies outside the arena.
    return pfn - node->first_pfn < node->npages ? &node->pages[pfn - node->first_pfn] : nullptr;
}

void add_free(unsigned long pfn, unsigned order)
{
    struct page *p = frame(pfn);
    // The order lets free_block tell a buddy that is free as a whole from one whose head only
    // starts a smaller free block.
    p->private_ = order;
    __nk_page_set(p, PG_buddy);
    free_blocks[zone_of(pfn)][order].insert(pfn);
}

void remove_free(unsigned long pfn, unsigned order)
{
    free_blocks[zone_of(pfn)][order].erase(pfn);
    __nk_page_clear(frame(pfn), PG_buddy);
}

// Carves [lo, hi) into the largest aligned blocks.
void add_range(unsigned long lo, unsigned long hi)
{
    while (lo < hi) {
        unsigned order = MAX_ORDER - 1;
        // Order 0 satisfies both tests, so the search ends. For frames 5 to 16 (16 excluded) this
        // gives 5 at order 0, 6 at order 1 and 8 at order 3.
        while ((lo & ((1UL << order) - 1)) || lo + (1UL << order) > hi)
            order--;
        add_free(lo, order);
        lo += 1UL << order;
    }
}

void free_block(unsigned long pfn, unsigned order)
{
    // Must come before the block is listed: afterwards another thread could take it, and the
    // poison would land on memory in use.
    poison(node->direct + (pfn << PAGE_SHIFT), PAGE_SIZE << order);
    std::lock_guard g(mu);
    struct page *p = frame(pfn);
    for (unsigned long i = 0; i < (1UL << order); i++) {
        struct page *q = p + i;
        __atomic_store_n(&q->flags, 0, __ATOMIC_RELEASE);
        q->private_ = 0;
        q->mapping = nullptr;
        q->index = 0;
        q->first_page = q;
    }
    // Buddies differ in one bit of the frame number: an order 1 block at 6 has its buddy at 4, and
    // together they form an order 2 block at 4. The zone test keeps merged blocks from crossing 4
    // GB.
    while (order < MAX_ORDER - 1) {
        unsigned long buddy = pfn ^ (1UL << order);
        struct page *b = frame(buddy);
        if (!b || zone_of(buddy) != zone_of(pfn) || !PageBuddy(b) || b->private_ != order)
            break;
        remove_free(buddy, order);
        pfn &= ~(1UL << order);
        order++;
    }
    add_free(pfn, order);
}

// Takes the lowest block of the smallest order that suffices, or returns -1. Splitting keeps the
// lower half: one frame out of an order 2 block at 8 puts back 10 at order 1 and 9 at order 0, and
// returns 8.
long take_from(int zone, unsigned order)
{
    for (unsigned o = order; o < MAX_ORDER; o++) {
        auto &list = free_blocks[zone][o];
        if (list.empty())
            continue;
        unsigned long pfn = *list.begin();
        remove_free(pfn, o);
        while (o > order) {
            o--;
            add_free(pfn + (1UL << o), o);
        }
        return static_cast<long>(pfn);
    }
    return -1;
}

} // namespace

void page_alloc_init(Arena &a, unsigned long reserved_end)
{
    // add_free reaches frames through node, so this has to precede the add_range calls.
    node = &a;
    unsigned long first = a.first_pfn, end = a.first_pfn + a.npages;
    unsigned long start = std::min(end, std::max(first, reserved_end >> PAGE_SHIFT));
    // The host region and the I/O hole are never free. Free frames keep the
    // zeros they start with: only the head of a free block is written (and
    // every frame once it is handed out), so untouched memory costs nothing.
    auto reserve = [&](unsigned long lo, unsigned long hi) {
        for (unsigned long pfn = std::max(lo, first); pfn < std::min(hi, end); pfn++) {
            struct page *p = &a.pages[pfn - first];
            p->flags = 1UL << PG_reserved;
            p->_count = 1;
            p->_mapcount = -1;
            p->first_page = p;
        }
    };
    reserve(first, start);
    reserve(kHolePfn, k4GPfn);
    std::lock_guard g(mu);
    // The outer maxima turn a range that would end before it starts into an empty one, for
    // instance when the arena ends below 4 GB.
    add_range(start, std::max(start, std::min(end, kHolePfn)));
    add_range(std::max(start, k4GPfn), std::max(end, k4GPfn));
}

unsigned long free_page_count()
{
    std::lock_guard g(mu);
    unsigned long n = 0;
    for (auto &zone : free_blocks)
        for (unsigned o = 0; o < MAX_ORDER; o++)
            n += zone[o].size() << o;
    return n;
}

struct page *take_pages(gfp_t gfp, unsigned order)
{
    // Boots node memory on first use, which runs page_alloc_init. That takes mu itself, so this
    // call cannot move under the lock below.
    arena();
    if (order >= MAX_ORDER)
        return nullptr;
    long pfn = -1;
    struct page *head;
    {
        std::lock_guard g(mu);
        // Requests without a DMA flag try the zone above 4 GB first and fall back to the lower
        // one, which leaves low frames for callers that can use no others.
        if (!(gfp & (__GFP_DMA | __GFP_DMA32)))
            pfn = take_from(ZONE_NORMAL, order);
        if (pfn < 0)
            pfn = take_from(ZONE_DMA32, order);
        if (pfn < 0)
            return nullptr;
        head = frame(static_cast<unsigned long>(pfn));
        bool compound = (gfp & __GFP_COMP) && order > 0;
        for (unsigned long i = 0; i < (1UL << order); i++) {
            struct page *q = head + i;
            q->_mapcount = -1;
            q->first_page = compound ? head : q;
            if (compound)
                __nk_page_set(q, PG_compound);
        }
        // put_page reads the block's order back from here; order is above 0 for a compound block,
        // so the second frame exists.
        if (compound)
            head[1].index = order;
        // One reference on the head stands for the whole block.
        set_page_count(head, 1);
    }
    unsigned long phys = static_cast<unsigned long>(pfn) << PAGE_SHIFT;
    // Has to precede zeroing, which may write through the mapping. The lock is no longer needed,
    // as the block is off the free lists.
    unpoison(node->direct + phys, PAGE_SIZE << order);
    if (gfp & __GFP_ZERO)
        zero_phys(phys, PAGE_SIZE << order);
    return head;
}

void give_pages(struct page *page, unsigned order)
{
    free_block(page_to_pfn(page), order);
}

} // namespace nk::mm

using namespace nk::mm;

namespace
{

// Drops one reference of a page; true when it was the last.
bool put_testzero(struct page *page)
{
    // Reserved frames carry a count of 1 from boot, so without this check a stray free would bring
    // them to zero and put them on the free lists.
    if (PageBuddy(page) || PageReserved(page))
        bug("freeing page %#lx, which is %s", page_to_pfn(page),
            PageBuddy(page) ? "free" : "reserved");
    // Of several threads dropping references at once, exactly one sees zero and frees the block.
    int left = __atomic_sub_fetch(&page->_count, 1, __ATOMIC_ACQ_REL);
    if (left < 0)
        bug("freeing page %#lx, which has no references", page_to_pfn(page));
    return left == 0;
}

} // namespace

struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    (void)nid;
    char point[32];
    std::snprintf(point, sizeof point, "alloc_pages:order%u", order);
    // Both points are asked on every call, so both counts advance even when the first one fails.
    // Order 2 asks "alloc_pages" and "alloc_pages:order2".
    bool fail = nk::inject_should_fail("alloc_pages");
    fail |= nk::inject_should_fail(point);
    return fail ? nullptr : take_pages(gfp_mask, order);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    struct page *page = alloc_pages(gfp_mask, order);
    return page ? reinterpret_cast<unsigned long>(page_address(page)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

void __free_pages(struct page *page, unsigned int order)
{
    // A tail frame's first_page is the head, so passing a tail is caught here as well as a wrong
    // order.
    if (PageCompound(page) && (page->first_page != page || page[1].index != order))
        bug("__free_pages(%#lx, %u): not the head of a compound block of that order",
            page_to_pfn(page), order);
    if (put_testzero(page))
        give_pages(page, order);
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr)
        __free_pages(virt_to_page(addr), order);
}

// Any frame of a compound block leads to its head, whose reference is dropped. Other pages count
// as order 0, so a larger block allocated without __GFP_COMP must go back through __free_pages
// with its order.
void put_page(struct page *page)
{
    struct page *head = compound_head(page);
    if (put_testzero(head))
        give_pages(head, PageCompound(head) ? static_cast<unsigned>(head[1].index) : 0);
}

unsigned int nr_free_pages(void)
{
    return static_cast<unsigned int>(nk::mem_free_pages());
}
