// A real process's node memory: the areas of a remote task's address space,
// which stand for what the process maps of the node memory file. The node
// host makes and removes them at the process's request; kernel code pins and
// walks them as any other.
#include <map>
#include <mutex>
#include <vector>

#include "../core/internal.h"
#include "proc.h"
#include "nk/mem.h"
#include "nk/task.h"

#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <sys/mman.h>

namespace {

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
void keep_mapped(struct task_struct *t, struct mm_struct *mm, unsigned long start, unsigned long end,
                 const nk::StillMapped &mapped)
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

bool range_ok(unsigned long addr, size_t len)
{
    return !(addr & ~PAGE_MASK) && len && !(len & ~PAGE_MASK) && addr + len <= TASK_SIZE && addr + len > addr;
}

// The task's address space with a user's reference, or NULL once it has ended.
struct mm_struct *space_of(struct task_struct *t)
{
    return nk::task_is_remote(t) ? get_task_mm(t) : nullptr;
}

// The physical address of every page of [addr, addr + len), faulting in what
// is not yet present. Under mmap_sem.
long translate(struct task_struct *t, struct mm_struct *mm, unsigned long addr, size_t len, unsigned long *phys)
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

namespace nk {

long remote_bind(task_struct *t, unsigned long addr, size_t len, int prot, const StillMapped &mapped,
                 unsigned long *phys)
{
    if (!range_ok(addr, len) || (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) || !(prot & PROT_READ))
        return -EINVAL;
    struct mm_struct *mm = space_of(t);
    if (!mm)
        return -ESRCH;
    down_write(&mm->mmap_sem);
    drop_unmapped(t, mapped);
    keep_mapped(t, mm, addr, addr + len, mapped);
    long err = is_error(do_mmap_pgoff(mm, nullptr, addr, len, prot, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, 0));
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

long remote_map_file(task_struct *t, struct file *file, unsigned long addr, size_t len, int prot, int flags,
                     unsigned long pgoff, const StillMapped &mapped, unsigned long *phys)
{
    int type = flags & (MAP_SHARED | MAP_PRIVATE);
    if (!range_ok(addr, len) || (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC)) ||
        (type != MAP_SHARED && type != MAP_PRIVATE))
        return -EINVAL;
    if (!file->f_op || !file->f_op->mmap)
        return -ENODEV;
    if (!(file->f_mode & FMODE_READ) || (type == MAP_SHARED && (prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE)))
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

} // namespace nk

namespace nk::proc {

void remote_pages_release(struct task_struct *t)
{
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
