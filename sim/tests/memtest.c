/*
 * A module for the node-memory tests: /dev/memtest pins its caller's memory
 * with get_user_pages and reads and writes it through the kernel's addresses
 * of the pinned pages, as the on-node copy does; and its mmap hands out a
 * vmalloc'd area of its own, as the bridge's event queues do, counting the
 * closes of its areas.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/mman.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/swap.h>
#include <linux/vmalloc.h>
#include <asm/atomic.h>
#include <asm/uaccess.h>

#include "memtest.h"

/* Pins a caller's pages into numbered slots, then fills, reads or releases them by slot, and
   separately backs mmap with vmalloc buffers that other ioctls fill and read. The ioctl handler
   copies one request in and routes it by command: slot work runs under memtest_mutex, work on the
   mapped buffer under memtest_area_lock, and mapping calls under the caller's mmap_sem. A slot
   must be pinned before it is filled, read or unpinned. A mapped buffer lives until its vma
   closes, which frees it and clears the shared pointer if that still names it. */
MODULE_LICENSE("GPL");

#define MEMTEST_SLOTS 8
#define MEMTEST_PAGES 16

/* One pinned range. addr need not be page aligned; while used is set, pages holds one reference
   for each of the npages pages that the range touches. */
struct memtest_pin {
    int used;
    unsigned long addr, len;
    int npages;
    struct page *pages[MEMTEST_PAGES];
};

static struct memtest_pin memtest_pins[MEMTEST_SLOTS];
static DEFINE_MUTEX(memtest_mutex);

/* The one mapped area; its bytes and length. */
static DEFINE_SPINLOCK(memtest_area_lock);
/* Names the newest mapping's buffer, or is NULL. A later mmap replaces the pointer without freeing
   the earlier buffer, which its own vma still holds in vm_private_data. */
static char *memtest_area;
static unsigned long memtest_area_len;
static atomic_t memtest_closes = ATOMIC_INIT(0);

/* Marks each page dirty before dropping its reference, because stores through the kernel's address
   leave the user's page table entry clean and reclaim could discard them. Marking takes the page
   lock and may sleep, so no spinlock may be held here. */
static void memtest_release_pages(struct page **pages, int n)
{
    int i;

    for (i = 0; i < n; i++) {
        set_page_dirty_lock(pages[i]);
        put_page(pages[i]);
    }
}

static int memtest_pin(struct memtest_req *r)
{
    struct mm_struct *mm = current->mm;
    struct memtest_pin *p = NULL;
    unsigned long first = r->addr & PAGE_MASK;
    int n, got, i;

    if (!r->len || r->addr + r->len < r->addr)
        return -EINVAL;
    /* Counts the pages touched, not len / PAGE_SIZE. With 4096-byte pages, addr 0x1ffc and len 8
       end at byte 0x2003, so pages 1 and 2 give n = 2. */
    n = (int)(((r->addr + r->len - 1) >> PAGE_SHIFT) - (first >> PAGE_SHIFT) + 1);
    if (n > MEMTEST_PAGES)
        return -EINVAL;
    for (i = 0; i < MEMTEST_SLOTS; i++)
        if (!memtest_pins[i].used) {
            p = &memtest_pins[i];
            break;
        }
    if (!p)
        return -EBUSY;
    down_read(&mm->mmap_sem);
    /* Asking for write access breaks copy-on-write now, so the caller and the kernel share the
       same frames afterwards. Fewer than n pages may be pinned. */
    got = get_user_pages(current, mm, first, n, 1, 0, p->pages, NULL);
    /* What follow_page finds there must be the very page pinned. */
    for (i = 0; got == n && i < n; i++) {
        struct page *seen = follow_page(mm, first + i * PAGE_SIZE, 0);

        if (seen != p->pages[i])
            got = -EIO;
    }
    up_read(&mm->mmap_sem);
    if (got != n) {
        /* After a mismatch all n pages are still pinned and all are released; a short count
           releases just those obtained, so n = 3 with got = 2 puts two pages and returns -EFAULT. */
        if (got > 0 || got == -EIO)
            memtest_release_pages(p->pages, got > 0 ? got : n);
        return got < 0 ? got : -EFAULT;
    }
    /* The slot is claimed only after every check has passed, so a failed pin leaves it free. */
    p->used = 1;
    p->addr = r->addr;
    p->len = r->len;
    p->npages = n;
    return (int)(p - memtest_pins);
}

/* The kernel's address of byte off of the pinned range. */
static char *memtest_byte(struct memtest_pin *p, unsigned long off)
{
    unsigned long a = p->addr + off;
    /* Index into pages, counted from the range's first page: with 4096-byte pages, addr 0x1ffc and
       off 6 give a = 0x2002, which is byte 2 of pages[1]. */
    unsigned long page = (a >> PAGE_SHIFT) - (p->addr >> PAGE_SHIFT);

    return (char *)page_address(p->pages[page]) + (a & ~PAGE_MASK);
}

static long memtest_pinned(unsigned int cmd, struct memtest_req *r)
{
    struct memtest_pin *p;
    unsigned long i;
    char *buf;
    long err = 0;

    if (r->slot < 0 || r->slot >= MEMTEST_SLOTS || !memtest_pins[r->slot].used)
        return -EINVAL;
    p = &memtest_pins[r->slot];
    switch (cmd) {
    case MEMTEST_FILL:
        for (i = 0; i < p->len; i++)
            *memtest_byte(p, i) = (char)(r->pattern + i);
        return 0;
    case MEMTEST_KREAD:
        buf = (char *)vmalloc(p->len);
        if (!buf)
            return -ENOMEM;
        for (i = 0; i < p->len; i++)
            buf[i] = *memtest_byte(p, i);
        if (copy_to_user((void __user *)r->out, buf, p->len))
            err = -EFAULT;
        vfree(buf);
        return err;
    case MEMTEST_UNPIN:
        memtest_release_pages(p->pages, p->npages);
        p->used = 0;
        return 0;
    }
    return -ENOTTY;
}

static long memtest_mapped(unsigned int cmd, struct memtest_req *r)
{
    unsigned long i, len;
    char *copy;
    long err = 0;

    spin_lock(&memtest_area_lock);
    if (!memtest_area) {
        spin_unlock(&memtest_area_lock);
        return -ENXIO;
    }
    len = memtest_area_len;
    if (cmd == MEMTEST_MAP_FILL) {
        for (i = 0; i < len; i++)
            memtest_area[i] = (char)(r->pattern + i);
        spin_unlock(&memtest_area_lock);
        return 0;
    }
    /* vmalloc may sleep, so the lock is dropped around it and the pointer is tested again
       afterwards, as a close may have cleared it meanwhile. */
    spin_unlock(&memtest_area_lock);
    copy = (char *)vmalloc(len);
    if (!copy)
        return -ENOMEM;
    spin_lock(&memtest_area_lock);
    if (memtest_area)
        memcpy(copy, memtest_area, len);
    else
        err = -ENXIO;
    spin_unlock(&memtest_area_lock);
    if (!err && copy_to_user((void __user *)r->out, copy, len))
        err = -EFAULT;
    vfree(copy);
    return err;
}

/* Maps or unmaps in the caller from inside the kernel, as a driver that
 * hands its caller a mapping does. */
static long memtest_kmap(struct file *file, unsigned int cmd, struct memtest_req *r)
{
    struct mm_struct *mm = current->mm;
    unsigned long addr;
    long err;

    if (!mm)
        return -EINVAL;
    down_write(&mm->mmap_sem);
    if (cmd == MEMTEST_KUNMAP) {
        err = do_munmap(mm, r->addr, r->len);
        up_write(&mm->mmap_sem);
        return err;
    }
    addr = do_mmap_pgoff(mm, file, 0, r->len, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    /* Released before copy_to_user, whose page fault would need mmap_sem again and could deadlock. */
    up_write(&mm->mmap_sem);
    if (IS_ERR_VALUE(addr))
        return (long)addr;
    return copy_to_user((void __user *)r->out, &addr, sizeof(addr)) ? -EFAULT : 0;
}

static long memtest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct memtest_req r;
    long ret;

    /* These two commands take no request, so they are answered before arg is treated as a pointer. */
    switch (cmd) {
    case MEMTEST_FREE_PAGES:
        return nr_free_pages();
    case MEMTEST_CLOSES:
        return atomic_read(&memtest_closes);
    }
    if (copy_from_user(&r, (void __user *)arg, sizeof r))
        return -EFAULT;
    if (cmd == MEMTEST_MAP_FILL || cmd == MEMTEST_MAP_KREAD)
        return memtest_mapped(cmd, &r);
    if (cmd == MEMTEST_KMAP || cmd == MEMTEST_KUNMAP)
        return memtest_kmap(file, cmd, &r);
    mutex_lock(&memtest_mutex);
    ret = cmd == MEMTEST_PIN ? memtest_pin(&r) : memtest_pinned(cmd, &r);
    mutex_unlock(&memtest_mutex);
    return ret;
}

/* Runs when the caller touches a page not yet present. vmalloc memory is contiguous only in
   virtual addresses, so each frame is looked up by its offset from vm_start; the reference taken
   belongs to the user's mapping. */
static struct page *memtest_nopage(struct vm_area_struct *vma, unsigned long address, int *type)
{
    char *area = (char *)vma->vm_private_data;
    struct page *page = vmalloc_to_page(area + (address - vma->vm_start));

    get_page(page);
    return page;
}

static void memtest_close(struct vm_area_struct *vma)
{
    spin_lock(&memtest_area_lock);
    /* A newer mapping's pointer is left alone. Clearing under the lock before vfree keeps a fill
       or read from finding a freed buffer. */
    if (memtest_area == vma->vm_private_data)
        memtest_area = NULL;
    spin_unlock(&memtest_area_lock);
    vfree(vma->vm_private_data);
    atomic_inc(&memtest_closes);
}

static struct vm_operations_struct memtest_vm_ops = {
    .close = memtest_close,
    .nopage = memtest_nopage,
};

static int memtest_mmap(struct file *file, struct vm_area_struct *vma)
{
    unsigned long len = vma->vm_end - vma->vm_start;
    char *area;

    if (vma->vm_pgoff || len > MEMTEST_PAGES * PAGE_SIZE)
        return -EINVAL;
    area = (char *)vmalloc(len);
    if (!area)
        return -ENOMEM;
    memset(area, 0, len);
    /* VM_DONTCOPY keeps fork from giving the child a second vma on the same buffer, which would
       then be freed twice. */
    vma->vm_flags |= VM_RESERVED | VM_DONTCOPY;
    vma->vm_private_data = area;
    vma->vm_ops = &memtest_vm_ops;
    spin_lock(&memtest_area_lock);
    memtest_area = area;
    memtest_area_len = len;
    spin_unlock(&memtest_area_lock);
    return 0;
}

static struct file_operations memtest_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = memtest_ioctl,
    .mmap = memtest_mmap,
};

static struct miscdevice memtest_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "memtest",
    .fops = &memtest_fops,
};

static int __init memtest_init(void)
{
    return misc_register(&memtest_dev);
}

static void __exit memtest_exit(void)
{
    int i;

    /* Pins outlive the file that made them, so those never unpinned are released here. */
    for (i = 0; i < MEMTEST_SLOTS; i++)
        if (memtest_pins[i].used) {
            memtest_release_pages(memtest_pins[i].pages, memtest_pins[i].npages);
            memtest_pins[i].used = 0;
        }
    misc_deregister(&memtest_dev);
}

module_init(memtest_init);
module_exit(memtest_exit);
