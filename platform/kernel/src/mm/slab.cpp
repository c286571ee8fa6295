// kmalloc: size classes carved from pages of node memory. Classes of a page
// and more take a page block per object, which goes back on kfree.
#include "internal.h"

#include "nk/inject.h"

#include <linux/slab.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

struct cache_sizes malloc_sizes[] = {
    {32},   {64},   {128},   {192},   {256},   {512},    {1024}, {2048},
    {4096}, {8192}, {16384}, {32768}, {65536}, {131072}, {0},
};

namespace nk::mm
{
namespace
{

constexpr unsigned kClasses = sizeof malloc_sizes / sizeof malloc_sizes[0] - 1;

struct Block {
    unsigned cls;
    bool dma;
};

std::mutex mu;
// Free objects of the classes below a page, per zone choice (normal, below 4 GB).
std::vector<void *> free_objects[2][kClasses];
std::unordered_map<const void *, Block> live;

bool carve_page(unsigned cls, bool dma)
{
    struct page *page = take_pages(dma ? GFP_DMA32 : GFP_KERNEL, 0);
    if (!page)
        return false;
    __nk_page_set(page, PG_slab);
    char *base = static_cast<char *>(page_address(page));
    size_t size = malloc_sizes[cls].cs_size;
    size_t n = PAGE_SIZE / size;
    poison(base, PAGE_SIZE);
    // Pushed from the top so the lowest address goes out first.
    for (size_t i = n; i-- > 0;)
        free_objects[dma][cls].push_back(base + i * size);
    return true;
}

} // namespace
} // namespace nk::mm

using namespace nk::mm;

void *kmalloc_node(size_t size, gfp_t flags, int node)
{
    (void)node;
    if (nk::inject_should_fail("kmalloc"))
        return nullptr;
    unsigned cls = 0;
    while (cls < kClasses && malloc_sizes[cls].cs_size < size)
        cls++;
    if (cls == kClasses)
        return nullptr;
    bool dma = flags & (__GFP_DMA | __GFP_DMA32);
    size_t class_size = malloc_sizes[cls].cs_size;
    void *obj;
    if (class_size >= PAGE_SIZE) {
        struct page *page = take_pages(dma ? GFP_DMA32 : GFP_KERNEL, get_order(class_size));
        if (!page)
            return nullptr;
        __nk_page_set(page, PG_slab);
        obj = page_address(page);
        poison(obj, class_size);
        std::lock_guard g(mu);
        live[obj] = {cls, dma};
    } else {
        std::lock_guard g(mu);
        auto &list = free_objects[dma][cls];
        if (list.empty() && !carve_page(cls, dma))
            return nullptr;
        obj = list.back();
        list.pop_back();
        live[obj] = {cls, dma};
    }
    // The slack of the class stays poisoned: an overrun of the asked size is caught.
    unpoison(obj, size);
    if (flags & __GFP_ZERO)
        memset(obj, 0, size);
    return obj;
}

void kfree(const void *objp)
{
    if (!objp)
        return;
    Block b;
    {
        std::lock_guard g(mu);
        auto it = live.find(objp);
        if (it == live.end())
            bug("kfree(%p): not a kmalloc block (freed already?)", objp);
        b = it->second;
        live.erase(it);
        size_t class_size = malloc_sizes[b.cls].cs_size;
        if (class_size < PAGE_SIZE) {
            poison(objp, class_size);
            free_objects[b.dma][b.cls].push_back(const_cast<void *>(objp));
            return;
        }
    }
    give_pages(virt_to_page(objp), get_order(malloc_sizes[b.cls].cs_size));
}
