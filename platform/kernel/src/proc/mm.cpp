// Address spaces of simulated processes: areas, four-level page tables over
// node memory, faults with copy-on-write, get_user_pages, mmap / munmap /
// mprotect, fork's copy and exit's teardown, and the address-space notifier.
//
// Locking: mmap_sem (write) for changes to the areas, (read) for faults;
// page_table_lock for every page-table entry and for the notifier list. The
// notifiers run under page_table_lock, except fork (see linux/ioproc.h).
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "proc.h"
#include "nk/task.h"

#include <linux/hugetlb.h>
#include <linux/ioproc.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <sys/mman.h> // the mmap flags and protections, which the kernel shares

#include <linux/syscalls.h>
#include <asm/uaccess.h>

namespace
{

// Maps memory on demand: an anonymous mapping only records an area, and the first access goes
// through fault, which gets a page from new_page and writes it into the leaf entry found by walk.
// A present entry without _PAGE_IO stands for one reference and one map count on its page, and the
// map count decides whether a private write needs a copy. Kernel code reaches user pages through
// get_user_pages, which faults them in the same way. The area list is sorted by address, which
// find_vma, free_area and the range loops depend on.
constexpr unsigned long mmap_base = 0x2aaaaaaab000UL & ~(HPAGE_SIZE - 1);

// Pages taken out by task_swap_out, given back at the next fault there.
std::mutex swap_mu;
// Keyed by address space and page-aligned address. Each entry owns the page reference that the
// page-table entry held before.
std::map<std::pair<struct mm_struct *, unsigned long>, struct page *> swapped;

unsigned long leaf_size(struct vm_area_struct *vma)
{
    return is_vm_hugetlb_page(vma) ? HPAGE_SIZE : PAGE_SIZE;
}

// The leaf entry for addr: the PTE, or for a huge area the PMD. Missing
// tables are made when alloc (NULL when that fails, or when not alloc).
// Under page_table_lock.
unsigned long *walk(struct mm_struct *mm, unsigned long addr, bool huge, bool alloc)
{
    unsigned long *table = mm->pgd;
    for (int shift : {PGDIR_SHIFT, PUD_SHIFT, PMD_SHIFT}) {
        // Each level uses nine bits of the address. On x86-64, 0x2aaaaaa00000 goes through slots
        // 85, 170 and 341 and ends at PTE 0; for a huge area slot 341 is itself the leaf.
        unsigned long *e = table + ((addr >> shift) & 511);
        if (huge && shift == PMD_SHIFT)
            return e;
        if (!(*e & _PAGE_PRESENT)) {
            if (!alloc)
                return nullptr;
            // GFP_ATOMIC because the caller holds a spinlock. Upper entries are made writable and
            // user accessible, so the leaf alone decides what is allowed.
            unsigned long page = get_zeroed_page(GFP_ATOMIC);
            if (!page)
                return nullptr;
            *e = __pa(page) | _PAGE_PRESENT | _PAGE_RW | _PAGE_USER;
        }
        table = static_cast<unsigned long *>(__va(*e & PTE_PFN_MASK));
    }
    return table + ((addr >> PAGE_SHIFT) & 511);
}

// Frees the table pages only, from the bottom up. Level 3 is the PTE table, whose entries are not
// looked at, so the pages they map must have been dropped before.
void free_tables(unsigned long *table, int level)
{
    // A _PAGE_PSE entry points at a 2 MB block of data; following it would treat user memory as a
    // table.
    if (level < 3)
        for (int i = 0; i < 512; i++)
            if ((table[i] & _PAGE_PRESENT) && !(table[i] & _PAGE_PSE))
                free_tables(static_cast<unsigned long *>(__va(table[i] & PTE_PFN_MASK)), level + 1);
    free_page(reinterpret_cast<unsigned long>(table));
}

struct page *entry_page(unsigned long e)
{
    return pfn_to_page((e & PTE_PFN_MASK) >> PAGE_SHIFT);
}

// The page a leaf maps at addr (a tail page inside a huge page).
struct page *entry_subpage(unsigned long e, unsigned long addr, bool huge)
{
    struct page *p = entry_page(e);
    // An address 0x5000 bytes into a huge page gives the head page plus 5.
    return huge ? p + ((addr & ~HPAGE_MASK) >> PAGE_SHIFT) : p;
}

// Counts the leaf entries that map a page, apart from its references, which callers of
// get_user_pages hold too. fault reads it to tell a shared page from a private one.
void map_count_add(struct page *p, int n)
{
    __atomic_add_fetch(&p->_mapcount, n, __ATOMIC_ACQ_REL);
}

// Drops what a leaf entry holds. Under page_table_lock.
void clear_entry(unsigned long *e)
{
    unsigned long v = *e;
    *e = 0;
    // _PAGE_IO entries come from remap_pfn_range, which takes no reference and no map count, so
    // there is nothing to drop.
    if (!(v & _PAGE_PRESENT) || (v & _PAGE_IO))
        return;
    struct page *p = entry_page(v);
    map_count_add(p, -1);
    put_page(p);
}

// Calls op on each listener that has one. Needs page_table_lock, so a callback must not take that
// lock again. The next pointer is read after the call, so a callback must not free its own ops.
#define FOR_EACH_IOPROC(mm, op, ...)                                                               \
    for (struct ioproc_ops *ip = (mm)->ioproc_ops; ip; ip = ip->next)                              \
        if (ip->op)                                                                                \
    ip->op(ip->arg, __VA_ARGS__)

// Unmaps [start, end) of an area: the notifiers first, then the entries.
void zap_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;
    bool huge = is_vm_hugetlb_page(vma);
    spin_lock(&mm->page_table_lock);
    // Clearing an entry may drop the last reference to its page, so listeners must let go of the
    // range before that.
    FOR_EACH_IOPROC(mm, invalidate_range, vma, start, end);
    // Steps by leaf size, so start must lie on a leaf boundary of the area. Missing tables mean
    // nothing was mapped there and are skipped.
    for (unsigned long a = start; a < end; a += leaf_size(vma))
        if (unsigned long *e = walk(mm, a, huge, false))
            clear_entry(e);
    spin_unlock(&mm->page_table_lock);
}

unsigned long vm_flags_of(unsigned long prot)
{
    return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) |
           (prot & PROT_EXEC ? VM_EXEC : 0);
}

pgprot_t page_prot_of(unsigned long vm_flags)
{
    if (!(vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
        return PAGE_NONE;
    // A private writable area still gets the read-only protection, since its pages may be shared
    // copy-on-write and the first write has to fault.
    return (vm_flags & VM_WRITE) && (vm_flags & VM_SHARED) ? PAGE_SHARED : PAGE_READONLY;
}

// Inserts by start address and adds the area to the page total. It does not look for overlaps: the
// caller must have found or cleared the range.
void link_vma(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct **pp = &mm->mmap;
    while (*pp && (*pp)->vm_start < vma->vm_start)
        pp = &(*pp)->vm_next;
    vma->vm_next = *pp;
    *pp = vma;
    mm->map_count++;
    mm->total_vm += (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

// vma must be on the list, as the search has no other end. Its bounds must be those it was linked
// with, or total_vm drifts.
void unlink_vma(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct **pp = &mm->mmap;
    while (*pp != vma)
        pp = &(*pp)->vm_next;
    *pp = vma->vm_next;
    mm->map_count--;
    mm->total_vm -= (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

void free_vma(struct vm_area_struct *vma)
{
    // close runs while the area still holds its file, which the driver may need. The area must be
    // off the list by now.
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    delete vma;
}

// Splits vma at addr; the new area [addr, end) follows it.
void split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr)
{
    auto *tail = new vm_area_struct(*vma);
    tail->vm_start = addr;
    // The tail starts deeper in the file: an area from 0x10000 with offset 5, cut at 0x12000,
    // gives a tail with offset 7.
    tail->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    // Taken off before vm_end changes, so that total_vm loses the old size and then gains the
    // sizes of both parts.
    unlink_vma(mm, vma);
    vma->vm_end = addr;
    link_vma(mm, vma);
    link_vma(mm, tail);
    // Both parts will go through free_vma one day, so the tail needs its own file reference and
    // its own open to match the later fput and close.
    if (tail->vm_file)
        get_file(tail->vm_file);
    if (tail->vm_ops && tail->vm_ops->open)
        tail->vm_ops->open(tail);
}

// Cuts the areas at start and end so that each area lies inside or outside
// [start, end). -EINVAL when a huge area would be cut off its 2 MB grid.
int split_at(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    for (unsigned long a : {start, end}) {
        struct vm_area_struct *vma = find_vma(mm, a);
        // find_vma gives the first area ending after a. If that area starts at or after a, no area
        // crosses the address and no cut is needed.
        if (!vma || vma->vm_start >= a)
            continue;
        if (is_vm_hugetlb_page(vma) && (a & ~HPAGE_MASK))
            return -EINVAL;
        split_vma(mm, vma, a);
    }
    return 0;
}

// First fit upwards from the base of this space; align must be a power of two. With one page
// mapped at 0x2aaaaaa00000, a huge request moves on to 0x2aaaaac00000. Returns 0 when nothing fits
// below TASK_SIZE.
unsigned long free_area(struct mm_struct *mm, unsigned long len, unsigned long align)
{
    unsigned long addr = (mm->nk_mmap_base + align - 1) & ~(align - 1);
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
        if (v->vm_end <= addr)
            continue;
        if (addr + len <= v->vm_start)
            break;
        addr = (v->vm_end + align - 1) & ~(align - 1);
    }
    return addr + len <= TASK_SIZE ? addr : 0;
}

// A new page for addr in vma: the swapped-out page, the driver's page, or a
// zeroed anonymous one (a 2 MB block in a huge area). With its reference.
long new_page(struct vm_area_struct *vma, unsigned long base, struct page **out)
{
    {
        std::lock_guard g(swap_mu);
        auto it = swapped.find({vma->vm_mm, base});
        if (it != swapped.end()) {
            *out = it->second;
            // The reference kept in the map passes to the caller, and from there to the new entry.
            swapped.erase(it);
            return 0;
        }
    }
    if (vma->vm_ops && vma->vm_ops->nopage) {
        int type;
        // The driver's page comes with a reference that the entry takes over; its two special
        // values become error codes.
        struct page *p = vma->vm_ops->nopage(vma, base, &type);
        if (p == NOPAGE_SIGBUS)
            return -EFAULT;
        if (p == NOPAGE_OOM)
            return -ENOMEM;
        *out = p;
        return 0;
    }
    bool huge = is_vm_hugetlb_page(vma);
    struct page *p = alloc_pages(GFP_HIGHUSER | __GFP_ZERO | (huge ? __GFP_COMP : 0),
                                 huge ? HUGETLB_PAGE_ORDER : 0);
    if (!p)
        return huge ? -EFAULT : -ENOMEM; // no huge page left is a bus error
    *out = p;
    return 0;
}

unsigned long entry_bits(struct vm_area_struct *vma, bool writable, bool dirty)
{
    // _PAGE_PSE marks a huge leaf, which is how free_tables tells it from a pointer to a lower
    // table.
    return _PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | (writable ? _PAGE_RW : 0) |
           (dirty ? _PAGE_DIRTY : 0) | (is_vm_hugetlb_page(vma) ? _PAGE_PSE : 0);
}

// Makes the page at addr present (and, for a write, private to this address
// space). 0 or -errno. The caller holds mmap_sem.
long fault(struct vm_area_struct *vma, unsigned long addr, bool write)
{
    struct mm_struct *mm = vma->vm_mm;
    bool huge = is_vm_hugetlb_page(vma);
    unsigned long size = leaf_size(vma);
    unsigned long base = addr & ~(size - 1);
    bool may_write = vma->vm_flags & VM_WRITE;
    // Each pass looks at the entry afresh. Allocating and copying happen with the lock dropped, so
    // the entry may have changed by the time it is taken again.
    for (;;) {
        spin_lock(&mm->page_table_lock);
        unsigned long *e = walk(mm, base, huge, true);
        if (!e) {
            spin_unlock(&mm->page_table_lock);
            return -ENOMEM;
        }
        unsigned long v = *e;
        // Nothing is missing for this access; only the accessed and dirty bits are brought up to
        // date.
        if ((v & _PAGE_PRESENT) && (!write || (v & _PAGE_RW))) {
            *e = v | _PAGE_ACCESSED | (write ? _PAGE_DIRTY : 0);
            spin_unlock(&mm->page_table_lock);
            return 0;
        }
        if (v & _PAGE_PRESENT) {
            // A write to a page this space may share with another.
            if (v & _PAGE_IO) {
                spin_unlock(&mm->page_table_lock);
                return -EFAULT;
            }
            struct page *old = entry_page(v);
            // A shared area writes to the common page by design, and a private page with a single
            // mapping has no one left to protect, so both keep the page. Without VM_WRITE, as in a
            // forced write, the entry stays read-only although the call succeeds.
            if ((vma->vm_flags & VM_SHARED) || page_mapcount(old) == 1) {
                *e = v | _PAGE_ACCESSED | _PAGE_DIRTY | (may_write ? _PAGE_RW : 0);
                spin_unlock(&mm->page_table_lock);
                return 0;
            }
            // Keeps the old page alive for the copy while the lock is dropped; the put_page after
            // the unlock returns this reference.
            get_page(old);
            spin_unlock(&mm->page_table_lock);
            struct page *copy =
                alloc_pages(GFP_HIGHUSER | (huge ? __GFP_COMP : 0), huge ? HUGETLB_PAGE_ORDER : 0);
            if (copy)
                std::memcpy(page_address(copy), page_address(old), size);
            spin_lock(&mm->page_table_lock);
            // e can still be read, as free_tables runs only from mmput. If the value differs in
            // any bit, the copy may be stale, so it is thrown away and the loop starts over.
            bool same = *e == v;
            if (copy && same) {
                // Listeners drop the old page before the entry's reference to it goes.
                FOR_EACH_IOPROC(mm, invalidate_page, vma, base);
                map_count_add(old, -1);
                put_page(old);
                *e = (page_to_pfn(copy) << PAGE_SHIFT) | entry_bits(vma, may_write, true);
            }
            spin_unlock(&mm->page_table_lock);
            put_page(old);
            if (!copy)
                return huge ? -EFAULT : -ENOMEM;
            if (!same)
                __free_pages(copy, huge ? HUGETLB_PAGE_ORDER : 0);
            if (same)
                return 0;
            continue;
        }
        spin_unlock(&mm->page_table_lock);
        struct page *p;
        long err = new_page(vma, base, &p);
        if (err)
            return err;
        spin_lock(&mm->page_table_lock);
        if (*e & _PAGE_PRESENT) { // another fault got there first
            spin_unlock(&mm->page_table_lock);
            put_page(p);
            continue;
        }
        map_count_add(p, 1);
        *e = (page_to_pfn(p) << PAGE_SHIFT) | entry_bits(vma, may_write, write);
        spin_unlock(&mm->page_table_lock);
        // A write goes round once more. With VM_WRITE the entry is now writable and the first test
        // ends the loop; a forced write to a read-only private area reaches the map count test, so
        // a page mapped elsewhere too is copied first.
        if (!write)
            return 0;
    }
}

// Whether a caller may touch vma as asked (force: as a debugger may).
bool access_allowed(struct vm_area_struct *vma, bool write, bool force)
{
    // Such areas map raw frames, whose entries hold no page reference to hand out.
    if (vma->vm_flags & VM_IO)
        return false;
    unsigned long want = write ? (VM_WRITE | VM_MAYWRITE) : (VM_READ | VM_MAYREAD);
    // Without force the area's current rights count; with force, what it may be given. A forced
    // write to a PROT_READ area passes because do_mmap_pgoff sets VM_MAYWRITE.
    want &= force ? (VM_MAYREAD | VM_MAYWRITE) : (VM_READ | VM_WRITE);
    return (vma->vm_flags & want) != 0;
}

// Copies the leaf entries of vma into the child's table for fork. Private
// writable pages become copy-on-write in both.
void copy_entries(struct vm_area_struct *vma, struct mm_struct *child)
{
    struct mm_struct *mm = vma->vm_mm;
    bool huge = is_vm_hugetlb_page(vma);
    bool cow = !(vma->vm_flags & VM_SHARED);
    // Parent first, then child; both tables are changed below.
    spin_lock(&mm->page_table_lock);
    spin_lock(&child->page_table_lock);
    for (unsigned long a = vma->vm_start; a < vma->vm_end; a += leaf_size(vma)) {
        unsigned long *e = walk(mm, a, huge, false);
        if (!e || !(*e & _PAGE_PRESENT))
            continue;
        unsigned long *ce = walk(child, a, huge, true);
        if (!ce)
            continue; // the child faults it in again
        if (!(*e & _PAGE_IO)) {
            struct page *p = entry_page(*e);
            // With a map count of 2, the first side to write makes a copy and brings the count
            // back to 1; the other side then finds itself alone and keeps the page.
            get_page(p);
            map_count_add(p, 1);
            if (cow)
                *e &= ~_PAGE_RW;
        }
        *ce = *e;
    }
    spin_unlock(&child->page_table_lock);
    spin_unlock(&mm->page_table_lock);
}

void forget_swapped(struct mm_struct *mm)
{
    // The keys hold the bare mm pointer, so they have to go before that memory is freed and
    // perhaps reused for another space.
    std::lock_guard g(swap_mu);
    for (auto it = swapped.begin(); it != swapped.end();) {
        if (it->first.first == mm) {
            put_page(it->second);
            it = swapped.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

namespace nk::proc
{

struct mm_struct *mm_alloc()
{
    unsigned long pgd = get_zeroed_page(GFP_KERNEL);
    if (!pgd)
        return nullptr;
    auto *mm = new mm_struct{};
    mm->pgd = reinterpret_cast<unsigned long *>(pgd);
    // The caller's use, which mmput ends.
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    spin_lock_init(&mm->page_table_lock);
    // The constant is 0x2aaaaaaab000 rounded down to 2 MB, that is 0x2aaaaaa00000, so a huge area
    // can start right at the base.
    mm->nk_mmap_base = mmap_base;
    return mm;
}

struct mm_struct *dup_mm(struct mm_struct *mm)
{
    struct mm_struct *child = mm_alloc();
    if (!child)
        return nullptr;
    // Held for writing over the whole copy, so no fault can change the parent's entries between
    // its areas.
    down_write(&mm->mmap_sem);
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next) {
        if (v->vm_flags & VM_DONTCOPY)
            continue;
        // The copy shares file and driver state with the original, so it takes its own file
        // reference and gets its own open, as free_vma will undo both.
        auto *c = new vm_area_struct(*v);
        c->vm_mm = child;
        if (c->vm_file)
            get_file(c->vm_file);
        if (c->vm_ops && c->vm_ops->open)
            c->vm_ops->open(c);
        link_vma(child, c);
        copy_entries(v, child);
    }
    child->nk_mmap_base = mm->nk_mmap_base;
    up_write(&mm->mmap_sem);

    // The notifiers may fault pages into the child and re-protect the
    // parent's, so no lock is held; the list cannot change meanwhile because
    // only the forking task uses this space.
    std::vector<struct ioproc_ops *> ops;
    spin_lock(&mm->page_table_lock);
    for (struct ioproc_ops *ip = mm->ioproc_ops; ip; ip = ip->next)
        ops.push_back(ip);
    spin_unlock(&mm->page_table_lock);
    for (struct ioproc_ops *ip : ops)
        if (ip->fork)
            ip->fork(ip->arg, child);
    return child;
}

bool swap_out(struct mm_struct *mm, unsigned long addr)
{
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    bool done = false;
    if (vma && vma->vm_start <= addr && !is_vm_hugetlb_page(vma)) {
        // Rounded down to the page, the same form in which new_page looks the address up.
        addr &= PAGE_MASK;
        spin_lock(&mm->page_table_lock);
        unsigned long *e = walk(mm, addr, false, false);
        if (e && (*e & _PAGE_PRESENT) && !(*e & _PAGE_IO)) {
            // Told while the entry is still there, so a listener gives up the page before it
            // leaves the table.
            FOR_EACH_IOPROC(mm, invalidate_page, vma, addr);
            struct page *p = entry_page(*e);
            *e = 0;
            map_count_add(p, -1);
            // swap_mu nests inside page_table_lock here. new_page takes it alone, and code holding
            // swap_mu must not go on to take page_table_lock.
            std::lock_guard g(swap_mu);
            swapped[{mm, addr}] = p; // the entry's reference goes with it
            done = true;
        }
        spin_unlock(&mm->page_table_lock);
    }
    up_read(&mm->mmap_sem);
    return done;
}

// Reads the area list without taking mmap_sem, so the caller has to keep the list still.
bool mapped_phys(struct mm_struct *mm, unsigned long addr, unsigned long *phys)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr)
        return false;
    bool huge = is_vm_hugetlb_page(vma);
    spin_lock(&mm->page_table_lock);
    unsigned long *e = walk(mm, addr & ~(leaf_size(vma) - 1), huge, false);
    bool present = e && (*e & _PAGE_PRESENT);
    if (present)
        *phys = (*e & PTE_PFN_MASK) + (addr & (leaf_size(vma) - 1) & PAGE_MASK);
    spin_unlock(&mm->page_table_lock);
    return present;
}

// Returns the bytes copied, which falls short of len when a page is refused on the way. With force
// the area's current protection does not stop it, only its VM_MAY flags.
size_t access(struct mm_struct *mm, unsigned long addr, void *buf, size_t len, bool write,
              bool force)
{
    size_t done = 0;
    down_read(&mm->mmap_sem);
    while (done < len) {
        struct page *page;
        struct vm_area_struct *vma;
        unsigned long a = addr + done;
        if (get_user_pages(current, mm, a & PAGE_MASK, 1, write, force, &page, &vma) != 1)
            break;
        size_t off = a & ~PAGE_MASK;
        // Stops at the page end: 0x30 bytes from 0x1ff0 are copied as 0x10 and then 0x20.
        size_t n = min_t(size_t, len - done, PAGE_SIZE - off);
        char *kaddr = static_cast<char *>(page_address(page)) + off;
        if (write)
            std::memcpy(kaddr, static_cast<const char *>(buf) + done, n);
        else
            std::memcpy(static_cast<char *>(buf) + done, kaddr, n);
        put_page(page);
        done += n;
    }
    up_read(&mm->mmap_sem);
    return done;
}

} // namespace nk::proc

// The area returned may start above addr, when addr lies in a gap. Callers that need addr to be
// mapped must check vm_start too.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        if (v->vm_end > addr)
            return v;
    return nullptr;
}

unsigned long do_mmap_pgoff(struct mm_struct *mm, struct file *file, unsigned long addr,
                            unsigned long len, unsigned long prot, unsigned long flags,
                            unsigned long pgoff)
{
    bool huge = flags & MAP_HUGETLB;
    unsigned long align = huge ? HPAGE_SIZE : PAGE_SIZE;
    len = (len + align - 1) & ~(align - 1);
    // A len close to the top of the number range wraps to 0 in the rounding above and is refused
    // here as well.
    if (!len || len > TASK_SIZE)
        return -EINVAL;
    if (flags & MAP_FIXED) {
        if ((addr & (align - 1)) || addr + len > TASK_SIZE || addr + len < addr)
            return -EINVAL;
        // Replaces whatever was mapped there. The caller holds mmap_sem for writing, as sys_mmap
        // does; neither this function nor do_munmap takes it.
        int err = do_munmap(mm, addr, len);
        if (err)
            return err;
    } else {
        // A real process's space: where neither the node nor the process
        // maps anything.
        addr = mm->nk_host_pid ? nk::proc::remote_free_area(mm, len, align)
                               : free_area(mm, len, align);
        if (!addr)
            return -ENOMEM;
    }
    auto *vma = new vm_area_struct{};
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    // The VM_MAY bits are the upper limit for a later mprotect or forced access. They are set
    // before the driver's mmap runs, so a driver can take some away.
    vma->vm_flags = vm_flags_of(prot) | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC |
                    (flags & MAP_SHARED ? VM_SHARED | VM_MAYSHARE : 0) | (huge ? VM_HUGETLB : 0);
    vma->vm_page_prot = page_prot_of(vma->vm_flags);
    vma->vm_pgoff = pgoff;
    if (file) {
        vma->vm_file = get_file(file);
        int err = file->f_op->mmap(file, vma);
        if (err) {
            // The driver may have mapped frames before it failed.
            link_vma(mm, vma);
            zap_range(vma, vma->vm_start, vma->vm_end);
            unlink_vma(mm, vma);
            // Undone by hand, not with free_vma, which would call close for a mapping the driver
            // has refused.
            fput(file);
            delete vma;
            return err;
        }
    }
    link_vma(mm, vma);
    nk::proc::remote_note_map(mm, addr, len, prot, flags & MAP_FIXED);
    return addr;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset)
{
    if (offset & ~PAGE_MASK)
        return -EINVAL;
    return do_mmap_pgoff(current->mm, file, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
    len = PAGE_ALIGN(len);
    // The last test catches a sum that wrapped past zero and so slipped under TASK_SIZE.
    if ((start & ~PAGE_MASK) || !len || start + len > TASK_SIZE || start + len < start)
        return -EINVAL;
    unsigned long end = start + len;
    // After the cuts each area lies wholly inside or outside the range, so the loop below can
    // remove whole areas. A range with nothing mapped is no error.
    int err = split_at(mm, start, end);
    if (err)
        return err;
    nk::proc::remote_note_unmap(mm, start, end);
    for (struct vm_area_struct *v = find_vma(mm, start); v && v->vm_start < end;) {
        // Read now, as free_vma deletes v.
        struct vm_area_struct *next = v->vm_next;
        zap_range(v, v->vm_start, v->vm_end);
        unlink_vma(mm, v);
        free_vma(v);
        v = next;
    }
    return 0;
}

void zap_page_range(struct vm_area_struct *vma, unsigned long address, unsigned long size, void *)
{
    zap_range(vma, address, min(address + size, vma->vm_end));
}

// Takes mmap_sem itself, unlike do_munmap, so the caller must not hold it.
int do_mprotect(struct mm_struct *mm, unsigned long start, size_t len, unsigned long prot)
{
    len = PAGE_ALIGN(len);
    if (start & ~PAGE_MASK)
        return -EINVAL;
    unsigned long end = start + len;
    down_write(&mm->mmap_sem);
    // The whole range must be mapped.
    unsigned long a = start;
    // The first pass only checks, so a gap or a forbidden area is found before any protection
    // changes. a marks how far the range is covered without a hole.
    for (struct vm_area_struct *v = find_vma(mm, start); v && a < end; v = v->vm_next) {
        if (v->vm_start > a)
            break;
        if ((prot & PROT_WRITE) && !(v->vm_flags & VM_MAYWRITE)) {
            up_write(&mm->mmap_sem);
            return -EACCES;
        }
        a = v->vm_end;
    }
    int err = a < end ? -ENOMEM : split_at(mm, start, end);
    for (struct vm_area_struct *v = find_vma(mm, start); !err && v && v->vm_start < end;
         v = v->vm_next) {
        v->vm_flags = (v->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC)) | vm_flags_of(prot);
        v->vm_page_prot = page_prot_of(v->vm_flags);
        bool huge = is_vm_hugetlb_page(v);
        spin_lock(&mm->page_table_lock);
        // Listeners get the new protection under the same lock that covers the change to the
        // entries.
        FOR_EACH_IOPROC(mm, change_protection, v, v->vm_start, v->vm_end, v->vm_page_prot);
        // Losing write access takes it from the entries; gaining it is left
        // to the next write fault (which keeps copy-on-write intact).
        if (!(v->vm_flags & VM_WRITE))
            for (unsigned long p = v->vm_start; p < v->vm_end; p += leaf_size(v))
                if (unsigned long *e = walk(mm, p, huge, false))
                    *e &= ~_PAGE_RW;
        spin_unlock(&mm->page_table_lock);
    }
    up_write(&mm->mmap_sem);
    return err;
}

// What kernel code maps and unmaps in a real process reaches the process
// (see remote_mm.cpp); a change of protection has no such way there.
long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    struct mm_struct *mm = current->mm;
    return mm && !mm->nk_host_pid ? do_mprotect(mm, start, len, prot) : -ENOMEM;
}

// The caller holds mmap_sem and gets one reference for each page stored, to be given back with
// put_page. If a later page fails, the result is the number done so far; the error shows only when
// the first one fails.
int get_user_pages(struct task_struct *, struct mm_struct *mm, unsigned long start, int len,
                   int write, int force, struct page **pages, struct vm_area_struct **vmas)
{
    int i = 0;
    long err = 0;
    for (; i < len; i++) {
        // Only the page of start counts: from 0x1234, the page with i = 2 is at 0x3000.
        unsigned long addr = (start & PAGE_MASK) + static_cast<unsigned long>(i) * PAGE_SIZE;
        struct vm_area_struct *vma = find_vma(mm, addr);
        if (!vma || vma->vm_start > addr || !access_allowed(vma, write, force)) {
            err = -EFAULT;
            break;
        }
        bool huge = is_vm_hugetlb_page(vma);
        spin_lock(&mm->page_table_lock);
        unsigned long *e = walk(mm, addr & ~(leaf_size(vma) - 1), huge, false);
        bool ready = e && (*e & _PAGE_PRESENT) && (!write || (*e & _PAGE_RW));
        spin_unlock(&mm->page_table_lock);
        if (!ready && (err = fault(vma, addr, write)))
            break;
        spin_lock(&mm->page_table_lock);
        // fault ran without the lock, so the entry is read again. Write permission is not asked
        // for this time, because a forced write leaves the entry read-only.
        e = walk(mm, addr & ~(leaf_size(vma) - 1), huge, false);
        if (e && (*e & _PAGE_PRESENT) && !(*e & _PAGE_IO)) {
            if (pages) {
                pages[i] = entry_subpage(*e, addr, huge);
                get_page(pages[i]);
            }
        } else {
            err = -EFAULT;
        }
        spin_unlock(&mm->page_table_lock);
        if (err)
            break;
        if (vmas)
            vmas[i] = vma;
    }
    return i ? i : static_cast<int>(err);
}

// Only looks, and does not fault anything in: null means not mapped, mapped as I/O, or not
// writable when FOLL_WRITE asks for that. Without FOLL_GET the page carries no reference and may
// go once the lock is dropped.
struct page *follow_page(struct mm_struct *mm, unsigned long address, unsigned int foll_flags)
{
    struct vm_area_struct *vma = find_vma(mm, address);
    if (!vma || vma->vm_start > address)
        return nullptr;
    bool huge = is_vm_hugetlb_page(vma);
    struct page *page = nullptr;
    spin_lock(&mm->page_table_lock);
    unsigned long *e = walk(mm, address & ~(leaf_size(vma) - 1), huge, false);
    if (e && (*e & _PAGE_PRESENT) && !(*e & _PAGE_IO) &&
        (!(foll_flags & FOLL_WRITE) || (*e & _PAGE_RW))) {
        page = entry_subpage(*e, address, huge);
        if (foll_flags & FOLL_TOUCH)
            *e |= _PAGE_ACCESSED;
        if (foll_flags & FOLL_GET)
            get_page(page);
    }
    spin_unlock(&mm->page_table_lock);
    return page;
}

// Null only means that an upper table is missing; the PMD entry returned may itself be empty. It
// takes no lock.
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
    unsigned long *table = mm->pgd;
    for (int shift : {PGDIR_SHIFT, PUD_SHIFT}) {
        unsigned long e = table[(addr >> shift) & 511];
        if (!(e & _PAGE_PRESENT))
            return nullptr;
        table = static_cast<unsigned long *>(__va(e & PTE_PFN_MASK));
    }
    return reinterpret_cast<pte_t *>(table + ((addr >> PMD_SHIFT) & 511));
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    // VM_IO makes access_allowed refuse the area, so get_user_pages does not hand out these
    // frames.
    vma->vm_flags |= VM_IO | VM_RESERVED;
    spin_lock(&mm->page_table_lock);
    // Frames are consecutive: a size of 0x1800 is rounded up and fills two entries, for pfn and
    // pfn + 1.
    for (unsigned long off = 0; off < PAGE_ALIGN(size); off += PAGE_SIZE) {
        unsigned long *e = walk(mm, addr + off, false, true);
        if (!e) {
            spin_unlock(&mm->page_table_lock);
            // Entries made so far stay behind; when this runs inside a driver's mmap,
            // do_mmap_pgoff clears them after the error.
            return -ENOMEM;
        }
        *e = ((pfn << PAGE_SHIFT) + off) | pgprot_val(prot) | _PAGE_PRESENT | _PAGE_IO |
             (vma->vm_flags & VM_WRITE ? _PAGE_RW : 0);
    }
    spin_unlock(&mm->page_table_lock);
    return 0;
}

void set_page_dirty_lock(struct page *page)
{
    SetPageDirty(page);
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    // The lock keeps task->mm from changing between the read and the count. A non-null result must
    // be given back with mmput.
    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm)
        atomic_inc(&mm->mm_users);
    task_unlock(task);
    return mm;
}

void mmput(struct mm_struct *mm)
{
    if (!atomic_dec_and_test(&mm->mm_users))
        return;
    // The notifiers hear first that the space is going, then it is emptied.
    spin_lock(&mm->page_table_lock);
    while (struct ioproc_ops *ip = mm->ioproc_ops) {
        // Unlinked before release is called, so release may free ip. The list is empty afterwards,
        // so zap_range below has no one left to tell.
        mm->ioproc_ops = ip->next;
        if (ip->release)
            ip->release(ip->arg, mm);
    }
    spin_unlock(&mm->page_table_lock);
    while (struct vm_area_struct *v = mm->mmap) {
        // The pages' references are found through the entries, so the areas are emptied before
        // free_tables takes the tables away.
        zap_range(v, v->vm_start, v->vm_end);
        unlink_vma(mm, v);
        free_vma(v);
    }
    forget_swapped(mm);
    free_tables(mm->pgd, 0);
    delete mm;
}

// Takes no lock itself: the caller holds page_table_lock, which guards the list. The newest
// listener is called first.
int ioproc_register_ops(struct mm_struct *mm, struct ioproc_ops *ip)
{
    ip->next = mm->ioproc_ops;
    mm->ioproc_ops = ip;
    return 0;
}

int ioproc_unregister_ops(struct mm_struct *mm, struct ioproc_ops *ip)
{
    for (struct ioproc_ops **pp = &mm->ioproc_ops; *pp; pp = &(*pp)->next)
        if (*pp == ip) {
            *pp = ip->next;
            return 0;
        }
    // Not on the list, which is also the answer once mmput has taken ip off for its release.
    return -EINVAL;
}

long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
              unsigned long fd, unsigned long off)
{
    if (off & ~PAGE_MASK)
        return -EINVAL;
    struct file *file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        file = fget(static_cast<unsigned>(fd));
        if (!file)
            return -EBADF;
    }
    struct mm_struct *mm = current->mm;
    // The answer when the task has no address space or the file has no mmap operation.
    long ret = -ENODEV;
    if (mm && (!file || (file->f_op && file->f_op->mmap))) {
        down_write(&mm->mmap_sem);
        ret = static_cast<long>(do_mmap_pgoff(mm, file, addr, len, prot, flags, off >> PAGE_SHIFT));
        up_write(&mm->mmap_sem);
    }
    if (file)
        fput(file);
    return ret;
}

long sys_munmap(unsigned long addr, size_t len)
{
    struct mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    down_write(&mm->mmap_sem);
    long ret = do_munmap(mm, addr, len);
    up_write(&mm->mmap_sem);
    return ret;
}
