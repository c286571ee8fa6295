// Node memory: the file, its direct mapping, physical addresses, the chip
// windows and the node facts.
#include "internal.h"

#include "nk/mem.h"

#include <asm/io.h>
#include <linux/bootmem.h>
#include <asm/timex.h>
#include <linux/errno.h>
#include <linux/vmalloc.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/hostops.h"

unsigned long nk_page_offset;
unsigned long nk_vmalloc_start, nk_vmalloc_end;
unsigned long portals_host_memory;
unsigned long portals_host_size;
unsigned char nautrel_revision;
struct page *mem_map;
unsigned long mem_map_pfn;

namespace nk::mm
{
namespace
{

constexpr unsigned long kVmallocSpan = 16UL << 30;

std::mutex boot_mu;
std::atomic<bool> booted{false};
Arena the_arena;

bool page_aligned(unsigned long v)
{
    return (v & ~PAGE_MASK) == 0;
}

int check_layout(const MemConfig &c)
{
    unsigned long end = c.base + c.size;
    if (!page_aligned(c.base) || !page_aligned(c.size) || !page_aligned(c.host_size) ||
        c.size == 0 || end < c.base || c.host_size > c.size)
        return -EINVAL;
    // The host region must be RAM the chip's host window reaches: the 256 MiB
    // page holding its start and the next one.
    unsigned long host_end = c.base + c.host_size;
    if (c.host_size && host_end > (c.base & ~0xFFFFFFFUL) + 0x20000000UL)
        return -EINVAL;
    if (c.host_size && c.base < k4G && host_end > kIoHoleStart)
        return -EINVAL;
    return 0;
}

// Maps the file so that the mapping starts on a 4 GiB boundary.
char *map_direct(int fd, unsigned long len)
{
    unsigned long span = len + k4G;
    const nk::host::Ops &h = nk::host::ops;
    void *r = h.reserve(span);
    if (!r)
        return nullptr;
    unsigned long lo = reinterpret_cast<unsigned long>(r);
    unsigned long at = (lo + k4G - 1) & ~(k4G - 1);
    void *m = reinterpret_cast<void *>(at);
    if (h.map_file_at(m, len, fd, 0) < 0) {
        h.unmap(r, span);
        return nullptr;
    }
    if (at > lo)
        h.unmap(r, at - lo);
    if (lo + span > at + len)
        h.unmap(reinterpret_cast<void *>(at + len), lo + span - (at + len));
    return static_cast<char *>(m);
}

int boot_locked(const MemConfig &c)
{
    if (booted.load())
        return -EBUSY;
    if (int err = check_layout(c))
        return err;
    const nk::host::Ops &h = nk::host::ops;
    int fd = h.mem_file_open(c.path.c_str());
    if (fd < 0)
        return fd;
    auto fail = [fd](int err) {
        nk::host::ops.fd_close(fd);
        return err;
    };
    long long size = h.file_size(fd);
    if (size < 0)
        return fail(static_cast<int>(size));
    unsigned long need = std::max(k4G, c.base + c.size);
    unsigned long len = std::max(need, static_cast<unsigned long>(size));
    // Growing only: what another process (the blade controller) already
    // wrote into node memory before boot stays.
    if (int err = h.file_grow(fd, need))
        return fail(err);
    char *direct = map_direct(fd, len);
    if (!direct)
        return fail(-ENOMEM);
    void *vm = h.reserve(kVmallocSpan);
    if (!vm) {
        h.unmap(direct, len);
        return fail(-ENOMEM);
    }
    // The frame records read as zeros until written: the host gives a page
    // of them memory only when the page allocator first touches it.
    unsigned long npages = c.size >> PAGE_SHIFT;
    void *pages = h.map_anon(npages * sizeof(struct page));
    if (!pages) {
        h.unmap(vm, kVmallocSpan);
        h.unmap(direct, len);
        return fail(-ENOMEM);
    }

    Arena &a = the_arena;
    a.fd = fd;
    a.file_size = len;
    a.direct = direct;
    a.first_pfn = c.base >> PAGE_SHIFT;
    a.npages = npages;
    a.pages = static_cast<struct page *>(pages);
    mem_map = a.pages;
    mem_map_pfn = a.first_pfn;
    nk_page_offset = reinterpret_cast<unsigned long>(direct);
    nk_vmalloc_start = reinterpret_cast<unsigned long>(vm);
    nk_vmalloc_end = nk_vmalloc_start + kVmallocSpan;
    portals_host_memory = c.host_size ? nk_page_offset + c.base : 0;
    portals_host_size = c.host_size;
    page_alloc_init(a, c.base + c.host_size);
    booted.store(true);
    return 0;
}

} // namespace

Arena &arena()
{
    if (!booted.load(std::memory_order_acquire)) {
        std::lock_guard g(boot_mu);
        if (!booted.load()) {
            int err = boot_locked(MemConfig{});
            if (err)
                bug("node memory: boot failed (%d)", err);
        }
    }
    return the_arena;
}

void bug(const char *fmt, ...)
{
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "kernel BUG: ");
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    size_t len = std::min<size_t>(n + std::max(m, 0), sizeof buf - 2);
    buf[len++] = '\n';
    nk::host::ops.console(buf, len);
    nk::host::ops.abort();
    __builtin_unreachable();
}

namespace
{
// Below this a hole costs more than the memory it saves.
constexpr unsigned long kPunchMin = 64UL << 10;
} // namespace

void zero_phys(unsigned long phys, unsigned long len)
{
    Arena &a = arena();
    // Punching a hole gives the pages back to the host and reads as zeros;
    // small ranges are cheaper to write.
    if (len >= kPunchMin && nk::host::ops.file_punch(a.fd, phys, len) == 0)
        return;
    std::memset(a.direct + phys, 0, len);
}

void release_phys(unsigned long phys, unsigned long len)
{
    // A failure leaves the memory as it was: still free, only not returned.
    nk::host::ops.file_punch(arena().fd, phys, len);
}

} // namespace nk::mm

namespace nk
{

int mem_boot(const MemConfig &config)
{
    std::lock_guard g(mm::boot_mu);
    return mm::boot_locked(config);
}

unsigned long mem_file_size()
{
    return mm::arena().file_size;
}

unsigned long mem_free_pages()
{
    mm::arena();
    return mm::free_page_count();
}

void set_node_facts(unsigned char revision, unsigned int khz)
{
    nautrel_revision = revision;
    __atomic_store_n(&cpu_khz, khz, __ATOMIC_RELAXED);
}

} // namespace nk

using nk::mm::arena;

unsigned long nk_pa(const volatile void *addr)
{
    const nk::mm::Arena &a = arena();
    unsigned long off = reinterpret_cast<unsigned long>(addr) - nk_page_offset;
    if (off > a.file_size)
        nk::mm::bug("__pa(%p): not a direct-mapped address", const_cast<const void *>(addr));
    return off;
}

void *nk_va(unsigned long phys)
{
    const nk::mm::Arena &a = arena();
    if (phys > a.file_size)
        nk::mm::bug("__va(%#lx): beyond node memory", phys);
    return a.direct + phys;
}

int pfn_valid(unsigned long pfn)
{
    const nk::mm::Arena &a = arena();
    unsigned long phys = pfn << PAGE_SHIFT;
    return pfn - a.first_pfn < a.npages && !(phys >= nk::mm::kIoHoleStart && phys < nk::mm::k4G);
}

int virt_addr_valid(const volatile void *addr)
{
    const nk::mm::Arena &a = arena();
    unsigned long off = reinterpret_cast<unsigned long>(addr) - nk_page_offset;
    return off < a.file_size && pfn_valid(off >> PAGE_SHIFT);
}

struct page *pfn_to_page(unsigned long pfn)
{
    const nk::mm::Arena &a = arena();
    if (pfn - a.first_pfn >= a.npages)
        nk::mm::bug("pfn_to_page(%#lx): not a frame of node memory", pfn);
    return &a.pages[pfn - a.first_pfn];
}

void __iomem *ioremap(unsigned long phys_addr, unsigned long size)
{
    const nk::mm::Arena &a = arena();
    if (size == 0 || phys_addr + size < phys_addr || phys_addr + size > a.file_size)
        return nullptr;
    return a.direct + phys_addr;
}

int nk_io_sleepers;

namespace
{
struct Doorbell {
    std::atomic<unsigned long> word{0};
    std::atomic<bool (*)(void *)> ring{nullptr};
    std::atomic<void *> arg{nullptr};
};
Doorbell doorbell;
} // namespace

void nk::io_doorbell(const volatile void *word, bool (*ring)(void *arg), void *arg)
{
    doorbell.word.store(0);
    doorbell.ring.store(ring);
    doorbell.arg.store(arg);
    doorbell.word.store(reinterpret_cast<unsigned long>(word) & ~3UL);
}

// The words are in node memory, which other processes map too: the futex is
// a shared one, keyed by the memory file's page.
void nk_io_wake(const volatile void *addr)
{
    auto word = reinterpret_cast<unsigned long>(addr) & ~3UL;
    if (word == doorbell.word.load() && doorbell.ring.load()(doorbell.arg.load()))
        return;
    nk::host::ops.futex_wake_all(reinterpret_cast<const volatile u32 *>(word));
}

void nk_io_sleep(const volatile u32 *reg, u32 seen)
{
    __atomic_add_fetch(&nk_io_sleepers, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(reg, __ATOMIC_SEQ_CST) == seen)
        nk::host::ops.futex_wait(reg, seen);
    __atomic_sub_fetch(&nk_io_sleepers, 1, __ATOMIC_SEQ_CST);
}

void __iomem *ioremap_nocache(unsigned long phys_addr, unsigned long size)
{
    return ioremap(phys_addr, size);
}

void iounmap(volatile void __iomem *addr)
{
    const nk::mm::Arena &a = arena();
    if (reinterpret_cast<unsigned long>(addr) - nk_page_offset >= a.file_size)
        nk::mm::bug("iounmap(%p): not an ioremap address", const_cast<const void *>(addr));
}
