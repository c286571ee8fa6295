// A real process's node memory: the areas of a remote task's address space,
// which stand for what the process maps of the node memory file. The node
// host makes and removes them at the process's request; kernel code pins and
// walks them as any other. What kernel code maps or unmaps there itself is
// noted here, and the process takes it and does the same with its own
// mappings.
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../core/internal.h"
#include "host/hostops.h"
#include "proc.h"
#include "nk/mem.h"
#include "nk/task.h"

#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <sys/mman.h> // the mmap flags and protections, which the kernel shares

namespace
{

// Pages that left a task's areas while its process still mapped them.
std::mutex kept_mu;
std::map<struct task_struct *, std::vector<struct page *>> kept;

// A bound range never gets a fresh page: its frames are the process's bytes.
struct page *bound_nopage(struct vm_area_struct *, unsigned long, int *)
{
    return NOPAGE_SIGBUS;
}

struct vm_operations_struct bound_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .nopage = bound_nopage,
};

// Releases the kept pages the process no longer maps.
void drop_unmapped(struct task_struct *t, const nk::StillMapped &mapped)
{
    std::lock_guard g(kept_mu);
    auto it = kept.find(t);
    if (it == kept.end())
        return;
    std::vector<struct page *> &v = it->second;
    for (size_t i = 0; i < v.size();) {
        if (mapped(page_to_phys(v[i]))) {
            i++;
            continue;
        }
        put_page(v[i]);
        v[i] = v.back();
        v.pop_back();
    }
    if (v.empty())
        kept.erase(it);
}

// Before [start, end) leaves the task: a reference on every page there that
// the process still maps. Under mmap_sem.
void keep_mapped(struct task_struct *t, struct mm_struct *mm, unsigned long start,
                 unsigned long end, const nk::StillMapped &mapped)
{
    for (struct vm_area_struct *v = find_vma(mm, start); v && v->vm_start < end; v = v->vm_next) {
        for (unsigned long a = max(start, v->vm_start); a < min(end, v->vm_end); a += PAGE_SIZE) {
            struct page *p = follow_page(mm, a, FOLL_GET);
            if (!p)
                continue;
            if (!mapped(page_to_phys(p))) {
                put_page(p);
                continue;
            }
            std::lock_guard g(kept_mu);
            kept[t].push_back(p);
        }
    }
}

// What kernel code changed in a process's mappings and the process has not
// taken yet, in order, by host pid. An unmapped range keeps its pages until
// the process, having taken the change, no longer maps them.
struct Change {
    bool map;
    unsigned long addr, len;
    int prot;
    bool fixed;
    std::vector<struct page *> held;
};
std::mutex journal_mu;
std::map<pid_t, std::deque<Change>> journal;
// The journal's size, kept under journal_mu and read without it, so that a
// call finds "nothing pending" (nearly always) without the lock.
std::atomic<size_t> journal_pids{0};
void journal_counted()
{
    journal_pids.store(journal.size(), std::memory_order_release);
}

// Set while the node host carries out the process's own request: those
// changes are the process's already.
thread_local int host_request;

struct HostRequest {
    HostRequest() { host_request++; }
    ~HostRequest() { host_request--; }
};

bool noted(struct mm_struct *mm)
{
    return mm->nk_host_pid && !host_request;
}

void put_pages(const std::vector<struct page *> &pages)
{
    for (struct page *p : pages)
        put_page(p);
}

// The ranges the process maps now, sorted, and the start of its stack (0
// when it has none).
std::vector<std::pair<unsigned long, unsigned long>> process_ranges(pid_t pid, unsigned long *stack)
{
    std::vector<std::pair<unsigned long, unsigned long>> out;
    std::string maps;
    *stack = 0;
    if (!nk::host::ops.process_maps(pid, maps))
        return out;
    std::istringstream in(maps);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2)
            continue;
        out.push_back({lo, hi});
        if (line.ends_with("[stack]"))
            *stack = lo;
    }
    return out;
}

bool range_ok(unsigned long addr, size_t len)
{
    return !(addr & ~PAGE_MASK) && len && !(len & ~PAGE_MASK) && addr + len <= TASK_SIZE &&
           addr + len > addr;
}

// The task's address space with a user's reference, or NULL once it has ended.
struct mm_struct *space_of(struct task_struct *t)
{
    return nk::task_is_remote(t) ? get_task_mm(t) : nullptr;
}

// The physical address of every page of [addr, addr + len), faulting in what
// is not yet present. Under mmap_sem.
long translate(struct task_struct *t, struct mm_struct *mm, unsigned long addr, size_t len,
               unsigned long *phys)
{
    unsigned long limit = nk::mem_file_size();
    for (size_t i = 0; i < len / PAGE_SIZE; i++) {
        unsigned long a = addr + i * PAGE_SIZE;
        if (!nk::proc::mapped_phys(mm, a, &phys[i])) {
            struct page *p;
            if (get_user_pages(t, mm, a, 1, 0, 1, &p, nullptr) != 1)
                return -EFAULT;
            put_page(p); // the page table holds its own
            if (!nk::proc::mapped_phys(mm, a, &phys[i]))
                return -EFAULT;
        }
        if (phys[i] >= limit || limit - phys[i] < PAGE_SIZE)
            return -EFAULT;
    }
    return 0;
}

long is_error(unsigned long r)
{
    return r >= static_cast<unsigned long>(-4095L) ? static_cast<long>(r) : 0;
}

} // namespace

namespace nk
{

long remote_bind(task_struct *t, unsigned long addr, size_t len, int prot,
                 const StillMapped &mapped, unsigned long *phys)
{
    HostRequest own;
    if (!range_ok(addr, len) || (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) ||
        !(prot & PROT_READ))
        return -EINVAL;
    struct mm_struct *mm = space_of(t);
    if (!mm)
        return -ESRCH;
    down_write(&mm->mmap_sem);
    drop_unmapped(t, mapped);
    keep_mapped(t, mm, addr, addr + len, mapped);
    long err = is_error(
        do_mmap_pgoff(mm, nullptr, addr, len, prot, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, 0));
    if (!err) {
        err = translate(t, mm, addr, len, phys);
        if (err)
            do_munmap(mm, addr, len);
        else
            find_vma(mm, addr)->vm_ops = &bound_vm_ops;
    }
    up_write(&mm->mmap_sem);
    mmput(mm);
    return err == -EFAULT ? -ENOMEM : err; // a fresh anonymous page fails only for want of memory
}

long remote_map_file(task_struct *t, struct file *file, unsigned long addr, size_t len, int prot,
                     int flags, unsigned long pgoff, const StillMapped &mapped, unsigned long *phys)
{
    HostRequest own;
    int type = flags & (MAP_SHARED | MAP_PRIVATE);
    if (!range_ok(addr, len) || (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) ||
        (type != MAP_SHARED && type != MAP_PRIVATE))
        return -EINVAL;
    if (!file->f_op || !file->f_op->mmap)
        return -ENODEV;
    if (!(file->f_mode & FMODE_READ) ||
        (type == MAP_SHARED && (prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE)))
        return -EACCES;
    struct mm_struct *mm = space_of(t);
    if (!mm)
        return -ESRCH;
    down_write(&mm->mmap_sem);
    drop_unmapped(t, mapped);
    keep_mapped(t, mm, addr, addr + len, mapped);
    long err = is_error(do_mmap_pgoff(mm, file, addr, len, prot, type | MAP_FIXED, pgoff));
    if (!err) {
        err = translate(t, mm, addr, len, phys);
        if (err)
            do_munmap(mm, addr, len);
    }
    up_write(&mm->mmap_sem);
    mmput(mm);
    return err;
}

long remote_unmap(task_struct *t, unsigned long addr, size_t len, const StillMapped &mapped)
{
    HostRequest own;
    if (!range_ok(addr, len))
        return -EINVAL;
    struct mm_struct *mm = space_of(t);
    if (!mm)
        return -ESRCH;
    down_write(&mm->mmap_sem);
    drop_unmapped(t, mapped);
    keep_mapped(t, mm, addr, addr + len, mapped);
    long err = do_munmap(mm, addr, len);
    up_write(&mm->mmap_sem);
    mmput(mm);
    return err;
}

bool remote_changes_pending(task_struct *t)
{
    if (journal_pids.load(std::memory_order_acquire) == 0)
        return false;
    std::lock_guard g(journal_mu);
    auto it = journal.find(t->nk->host_pid);
    return it != journal.end() && !it->second.empty();
}

long remote_next_change(task_struct *t, RemoteChange *out, unsigned long *phys, size_t cap,
                        const StillMapped &mapped)
{
    struct mm_struct *mm = space_of(t);
    if (!mm)
        return -ESRCH;
    pid_t pid = t->nk->host_pid;
    long r = 0;
    down_write(&mm->mmap_sem);
    drop_unmapped(t, mapped);
    for (;;) {
        Change c;
        {
            std::lock_guard g(journal_mu);
            auto it = journal.find(pid);
            if (it == journal.end() || it->second.empty())
                break;
            Change &front = it->second.front();
            *out = {front.map, front.addr, front.len, front.prot, front.fixed};
            if (front.map && front.len / PAGE_SIZE > cap) {
                r = -ENOSPC;
                break;
            }
            c = std::move(front);
            it->second.pop_front();
            if (it->second.empty()) {
                journal.erase(it);
                journal_counted();
            }
        }
        if (!c.map) {
            // The pages stay until the process has let them go.
            std::lock_guard g(kept_mu);
            std::vector<struct page *> &k = kept[t];
            k.insert(k.end(), c.held.begin(), c.held.end());
            r = 1;
            break;
        }
        // A mapping that is gone again (or cannot be backed) is not passed on.
        if (translate(t, mm, c.addr, c.len, phys) == 0) {
            r = 1;
            break;
        }
    }
    up_write(&mm->mmap_sem);
    mmput(mm);
    return r;
}

} // namespace nk

namespace nk::proc
{

unsigned long remote_free_area(struct mm_struct *mm, unsigned long len, unsigned long align)
{
    unsigned long stack;
    auto busy = process_ranges(mm->nk_host_pid, &stack);
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        busy.push_back({v->vm_start, v->vm_end});
    // Below the stack and the room it may grow into, as the process's own
    // mappings go; the highest place that is free.
    constexpr unsigned long stack_room = 128UL << 20;
    unsigned long top = stack > stack_room ? stack - stack_room : TASK_SIZE;
    top = min(top, TASK_SIZE);
    if (len > top)
        return 0;
    unsigned long addr = (top - len) & ~(align - 1);
    for (;;) {
        auto hit = std::find_if(busy.begin(), busy.end(), [&](const auto &b) {
            return b.first < addr + len && b.second > addr;
        });
        if (hit == busy.end())
            return addr;
        if (hit->first < len + PAGE_SIZE)
            return 0;
        addr = (hit->first - len) & ~(align - 1);
    }
}

void remote_note_map(struct mm_struct *mm, unsigned long addr, unsigned long len,
                     unsigned long prot, bool fixed)
{
    if (!noted(mm))
        return;
    std::lock_guard g(journal_mu);
    journal[mm->nk_host_pid].push_back({true, addr, len, static_cast<int>(prot), fixed, {}});
    journal_counted();
}

void remote_note_unmap(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    if (!noted(mm))
        return;
    Change c{false, start, end - start, 0, false, {}};
    for (struct vm_area_struct *v = find_vma(mm, start); v && v->vm_start < end; v = v->vm_next)
        for (unsigned long a = max(start, v->vm_start); a < min(end, v->vm_end); a += PAGE_SIZE)
            if (struct page *p = follow_page(mm, a, FOLL_GET))
                c.held.push_back(p);
    std::lock_guard g(journal_mu);
    journal[mm->nk_host_pid].push_back(std::move(c));
    journal_counted();
}

void remote_pages_release(struct task_struct *t)
{
    std::deque<Change> left;
    {
        std::lock_guard g(journal_mu);
        auto it = journal.find(t->nk->host_pid);
        if (it != journal.end()) {
            left.swap(it->second);
            journal.erase(it);
            journal_counted();
        }
    }
    for (const Change &c : left)
        put_pages(c.held);

    std::vector<struct page *> pages;
    {
        std::lock_guard g(kept_mu);
        auto it = kept.find(t);
        if (it == kept.end())
            return;
        pages.swap(it->second);
        kept.erase(it);
    }
    for (struct page *p : pages)
        put_page(p);
}

} // namespace nk::proc
