/*
 * Event queues mapped into processes: the ring of a user-kernel interface's
 * queue is kernel memory that the process also maps through a /dev/ukbridge1
 * file, so it reads its events without a system call.
 */
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/syscalls.h>
#include <linux/vmalloc.h>
#include <asm/uaccess.h>
#include <linux/mman.h>

#include "ukbridge.h"

/* Ties a process's file, its mapped ring pages and a kernel queue together in one record.
   uk_map_event_q opens and maps a new ring, uk_connect_event_q adopts one the process already
   maps, and both end in eq_connect, after which ukbridge_eq_wake and ukbridge_poll can use the
   record. The pages are counted apart from the record, so either may go first. uk_eq_list_lock
   guards the links between files and records and is taken before a queue's own lock, never inside
   it. uk_unmap_event_q cuts the queue loose before it frees anything. */
LIST_HEAD(uk_eq_list);
DEFINE_SPINLOCK(uk_eq_list_lock);

/* Leaves room for the 4-byte consumer index behind the events: 16777215 events take 2147483520
   bytes, and 4 more still fit a positive 32-bit int. */
#define EQ_MAX_RING (0x7fffffffLL - 4)

/* Ring bytes for count events: count x 128, within what a mapping takes. */
static s64 ring_bytes(s64 count)
{
	if (count < 1 || count > EQ_MAX_RING / (s64)sizeof(struct ptl_event))
		return -1;
	return count * (s64)sizeof(struct ptl_event);
}

/* Each VMA of the ring holds one reference and the record holds one, so the pages last until both
   process and queue have let go. */
static void area_put(struct uk_eq_area *area)
{
	if (!atomic_dec_and_test(&area->refs))
		return;
	vfree(area->kaddr);
	portals_mem_free(area);
}

/* Runs when the kernel duplicates a VMA, by a fork or a split; without the extra count the first
   close would free pages the other VMA still maps. */
static void ukbridge_vm_open(struct vm_area_struct *vma)
{
	atomic_inc(&((struct uk_eq_area *)vma->vm_private_data)->refs);
}

static void ukbridge_vm_close(struct vm_area_struct *vma)
{
	area_put((struct uk_eq_area *)vma->vm_private_data);
}

static struct page *ukbridge_vmalloc_nopage(struct vm_area_struct *vma,
					    unsigned long address, int *type)
{
	struct uk_eq_area *area = (struct uk_eq_area *)vma->vm_private_data;
	/* Adding vm_pgoff keeps the offset relative to the ring's start after a split: with 4096-byte
	   pages, a VMA whose vm_pgoff is 2 begins 8192 bytes into the ring. */
	unsigned long off =
		address - vma->vm_start + (vma->vm_pgoff << PAGE_SHIFT);
	struct page *page;

	if (off >= area->len)
		return NOPAGE_SIGBUS;
	page = vmalloc_to_page((char *)area->kaddr + off);
	if (!page)
		return NOPAGE_SIGBUS;
	/* Unmapping drops this reference again; without it that drop would release a page vmalloc
	   still owns. */
	get_page(page);
	if (type)
		*type = VM_FAULT_MINOR;
	return page;
}

struct vm_operations_struct ukbridge_vm_ops = {
	.open = ukbridge_vm_open,
	.close = ukbridge_vm_close,
	.nopage = ukbridge_vmalloc_nopage,
};

static struct uk_file *uk_file_of(struct file *file)
{
	return (struct uk_file *)file->private_data;
}

static int is_eq_file(struct file *file)
{
	return file && file->f_op == &ukbridge_fops && uk_file_of(file) &&
	       uk_file_of(file)->minor == 1;
}

/*
 * Attaches rec to a minor 1 file: only a record on the list that the calling
 * task is mapping right now (API 16) and that has no file yet.
 */
static long uk_eq_attach(struct file *file, struct uk_eq_map *want)
{
	struct uk_file *uf = uk_file_of(file);
	struct uk_eq_map *rec;
	unsigned long flags;
	long rc = -EINVAL;

	spin_lock_irqsave(&uk_eq_list_lock, flags);
	if (uf->map) {
		rc = -EBUSY;
		goto out;
	}
	list_for_each_entry(rec, &uk_eq_list, list)
	{
		/* want is whatever number the ioctl was given, so it is compared with the list entries and
		   not followed. */
		if (rec != want)
			continue;
		if (rec->attaching == current && !rec->file) {
			uf->map = rec;
			rec->file = get_file(file);
			rc = 0;
		}
		break;
	}
out:
	spin_unlock_irqrestore(&uk_eq_list_lock, flags);
	return rc;
}

long uk_bridge_handle_eq_ioctls(struct file *file, unsigned int cmd,
				unsigned long arg)
{
	if (cmd != UKBRIDGE_EQ_ATTACH)
		return -EINVAL;
	return uk_eq_attach(file, (struct uk_eq_map *)arg);
}

/* Takes rec off its file; the file's reference comes back to the caller. */
static struct file *uk_eq_detach(struct uk_eq_map *rec)
{
	struct file *file;
	unsigned long flags;

	spin_lock_irqsave(&uk_eq_list_lock, flags);
	file = rec->file;
	if (file && uk_file_of(file)->map == rec)
		uk_file_of(file)->map = NULL;
	rec->file = NULL;
	if (!list_empty(&rec->list))
		list_del_init(&rec->list);
	spin_unlock_irqrestore(&uk_eq_list_lock, flags);
	/* The caller drops the reference outside the spinlock, since the last fput can sleep. */
	return file;
}

int ukbridge_malloc_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct uk_file *uf = uk_file_of(file);
	unsigned long len = PAGE_ALIGN(vma->vm_end - vma->vm_start), flags;
	struct uk_eq_area *area;
	struct uk_eq_map *rec;

	if (uf->minor != 1 || vma->vm_pgoff)
		return -EPERM;
	spin_lock_irqsave(&uk_eq_list_lock, flags);
	rec = uf->map;
	/* A first look that spares the allocation. vmalloc can sleep, so the lock is dropped and the
	   test repeated before the area is attached. */
	if (rec && rec->area) {
		spin_unlock_irqrestore(&uk_eq_list_lock, flags);
		return -EPERM;
	}
	spin_unlock_irqrestore(&uk_eq_list_lock, flags);

	area = (struct uk_eq_area *)portals_mem_alloc(sizeof(*area));
	if (!area)
		return -ENOMEM;
	area->kaddr = vmalloc(len);
	if (!area->kaddr) {
		portals_mem_free(area);
		return -ENOMEM;
	}
	memset(area->kaddr, 0, len);
	area->len = len;
	/* This reference is the VMA's and is given up in ukbridge_vm_close. */
	atomic_set(&area->refs, 1);

	spin_lock_irqsave(&uk_eq_list_lock, flags);
	rec = uf->map;
	if (rec && rec->area) {
		spin_unlock_irqrestore(&uk_eq_list_lock, flags);
		area_put(area);
		return -EPERM;
	}
	if (rec) {
		rec->area = area;
		rec->kaddr = area->kaddr;
		rec->len = len;
		atomic_inc(&area->refs);
	}
	spin_unlock_irqrestore(&uk_eq_list_lock, flags);

	vma->vm_flags |= VM_RESERVED | VM_DONTEXPAND;
	vma->vm_private_data = area;
	vma->vm_ops = &ukbridge_vm_ops;
	return 0;
}

unsigned int ukbridge_poll(struct file *file, struct poll_table_struct *pt)
{
	struct uk_file *uf = uk_file_of(file);
	unsigned int mask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
	unsigned long flags, eflags;
	struct uk_eq_map *rec;
	struct lib_eq *eq;

	if (uf->minor != 1)
		return mask;
	poll_wait(file, &uf->wait, pt);
	spin_lock_irqsave(&uk_eq_list_lock, flags);
	rec = uf->map;
	eq = rec ? rec->eq : NULL;
	if (eq) {
		u32 consumer;

		spin_lock_irqsave(&eq->lock, eflags);
		/* The consumer index lies straight after the last event, at byte 131072 for 1024 events of
		   128 bytes. The process can change it at any moment, hence the volatile read; when it
		   equals eq->sequence the mask is 0. */
		consumer =
			*(volatile u32 *)((char *)rec->kaddr +
					  eq->size * sizeof(struct ptl_event));
		mask = eq->sequence != consumer ? POLLOUT | POLLRDNORM : 0;
		spin_unlock_irqrestore(&eq->lock, eflags);
	}
	spin_unlock_irqrestore(&uk_eq_list_lock, flags);
	return mask;
}

/* The callback slot: an event went into eq's ring. Under the queue lock. */
void ukbridge_eq_wake(struct lib_eq *eq)
{
	struct uk_eq_map *rec = (struct uk_eq_map *)eq->mapping;

	/* Must not take uk_eq_list_lock, as ukbridge_poll takes the queue lock inside it. The file is
	   set before eq->mapping and removed only after eq->mapping is cleared, so it can be read here
	   without that lock. */
	if (rec && rec->file)
		wake_up_interruptible(&uk_file_of(rec->file)->wait);
}

static struct uk_eq_map *rec_new(struct nal_cb *nal)
{
	struct uk_eq_map *rec =
		(struct uk_eq_map *)portals_mem_alloc(sizeof(*rec));
	unsigned long flags;

	if (!rec)
		return NULL;
	rec->nal = nal;
	rec->fd = -1;
	spin_lock_irqsave(&uk_eq_list_lock, flags);
	list_add(&rec->list, &uk_eq_list);
	spin_unlock_irqrestore(&uk_eq_list_lock, flags);
	return rec;
}

/* Undoes a record that never served a queue. */
static void rec_drop(struct uk_eq_map *rec)
{
	struct file *file = uk_eq_detach(rec);

	if (file)
		fput(file);
	if (rec->area)
		area_put(rec->area);
	portals_mem_free(rec);
}

/* Needs the file and pages in the record already. The consumer index is seeded under the queue
   lock, so a poll that finds rec->eq waits until it is written. */
static void eq_connect(struct lib_eq *eq, struct uk_eq_map *rec)
{
	unsigned long flags;

	spin_lock_irqsave(&eq->lock, flags);
	rec->eq = eq;
	eq->mapping = rec;
	eq->ring = (struct ptl_event *)rec->kaddr;
	*(u32 *)((char *)rec->kaddr + eq->size * sizeof(struct ptl_event)) =
		eq->consumer;
	spin_unlock_irqrestore(&eq->lock, flags);
}

static const char ukbridge1_path[] = "/dev/ukbridge1";

/* Returns 1 on success and 0 on failure, unlike uk_connect_event_q with its 0 and -1. For 1024
   events the caller must pass ring_bytes 131072; the mapping asks for 131076 and takes 33 pages of
   4096 bytes. */
int uk_map_event_q(struct nal_cb *nal, void *args, void *ret)
{
	struct ukbridge_eqalloc_args *a = (struct ukbridge_eqalloc_args *)args;
	struct ukbridge_eq_reply *r = (struct ukbridge_eq_reply *)ret;
	struct mm_struct *mm = current->mm;
	s64 bytes = ring_bytes(a->count);
	struct uk_eq_map *rec;
	struct file *file = NULL;
	struct lib_eq *eq;
	mm_segment_t fs;
	unsigned long addr;
	u32 handle;
	long fd;

	if (bytes < 0 || a->ring_bytes != bytes || !mm)
		return 0;
	if (do_PtlEQAlloc_internal(
		    nal, NULL, a->count,
		    (void (*)(struct ptl_event *))(unsigned long)a->callback,
		    &handle, &eq)) {
		printk("lib eq alloc failed\n");
		return 0;
	}
	r->handle = handle;
	rec = rec_new(nal);
	if (!rec)
		goto free_eq;
	rec->attaching = current;

	/* The path is ours; the file that comes back must be our minor 1 too.
	 */
	fs = get_fs();
	/* sys_open expects a user-space pointer and the path is kernel memory, so the address limit is
	   lifted for this one call. */
	set_fs(KERNEL_DS);
	fd = sys_open(ukbridge1_path, O_RDWR, 0400);
	set_fs(fs);
	if (fd < 0)
		goto free_rec;
	/* Another thread can close or replace the descriptor at once, so the file is looked up and
	   tested. */
	file = fget((unsigned int)fd);
	if (!is_eq_file(file) || uk_eq_attach(file, rec))
		goto close;
	down_write(&mm->mmap_sem);
	addr = do_mmap_pgoff(mm, file, 0, (unsigned long)bytes + 4,
			     PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	up_write(&mm->mmap_sem);
	if (IS_ERR_VALUE(addr) || !rec->area)
		goto close;
	/* Only fget's reference goes; the descriptor, the VMA and the record keep their own. */
	fput(file);

	rec->attaching = NULL;
	rec->fd = (int)fd;
	rec->uaddr = addr;
	rec->mm = mm;
	eq_connect(eq, rec);
	r->fd = fd;
	r->uaddr = addr;
	return 1;

close:
	if (file)
		fput(file);
	sys_close((unsigned int)fd);
free_rec:
	rec_drop(rec);
free_eq:
	lib_pool_free(&nal->eq_pool, eq);
	return 0;
}

int uk_connect_event_q(struct nal_cb *nal, void *args, void *ret)
{
	struct ukbridge_eqconnect_args *a =
		(struct ukbridge_eqconnect_args *)args;
	struct ukbridge_eq_reply *r = (struct ukbridge_eq_reply *)ret;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	struct uk_eq_area *area = NULL;
	struct uk_eq_map *rec;
	struct file *file = NULL;
	struct lib_eq *eq;
	unsigned long flags, start = 0;
	s64 bytes;
	int fd;

	if (a->count > 0x7fffffffULL)
		return -1;
	bytes = ring_bytes((s64)a->count);
	if (bytes < 0 || a->ring_bytes != bytes || !mm)
		return -1;
	if (do_PtlEQRestore_internal(nal, (u16)a->handle, a->sequence, a->count,
				     a->refcount, &eq))
		return -1;
	rec = rec_new(nal);
	if (!rec)
		goto free_eq;

	down_read(&mm->mmap_sem);
	vma = find_vma(mm, (unsigned long)a->uaddr);
	if (vma && vma->vm_start <= a->uaddr &&
	    vma->vm_ops == &ukbridge_vm_ops && is_eq_file(vma->vm_file)) {
		area = (struct uk_eq_area *)vma->vm_private_data;
		/* Counts back to the ring's first byte even when uaddr lies in a later piece of a split
		   mapping. */
		start = vma->vm_start - (vma->vm_pgoff << PAGE_SHIFT);
	}
	if (area && area->kaddr && area->len >= (unsigned long)bytes + 4) {
		/* mmap_sem holds the VMA, and through it the file and area, in place until the record has
		   its own references. */
		spin_lock_irqsave(&uk_eq_list_lock, flags);
		if (!uk_file_of(vma->vm_file)->map) {
			file = vma->vm_file;
			uk_file_of(file)->map = rec;
			rec->file = get_file(file);
			rec->area = area;
			atomic_inc(&area->refs);
		}
		spin_unlock_irqrestore(&uk_eq_list_lock, flags);
	}
	up_read(&mm->mmap_sem);
	if (!file)
		goto free_rec;
	rec->kaddr = area->kaddr;
	rec->len = area->len;
	rec->uaddr = start;
	rec->mm = mm;

	/* The last step that can fail, because after fd_install the process can already use the
	   descriptor. */
	fd = get_unused_fd();
	if (fd < 0)
		goto free_rec;
	fd_install((unsigned int)fd, get_file(file));
	rec->fd = fd;
	eq_connect(eq, rec);
	r->fd = fd;
	r->uaddr = start;
	return 0;

free_rec:
	rec_drop(rec);
free_eq:
	lib_pool_free(&nal->eq_pool, eq);
	return -1;
}

/* Unmaps [uaddr, uaddr + len) when every area there is still this ring's. */
static void unmap_if_ours(struct mm_struct *mm, struct uk_eq_map *rec)
{
	unsigned long end = rec->uaddr + rec->len, at = rec->uaddr;
	struct vm_area_struct *v;

	down_write(&mm->mmap_sem);
	/* Looks for an unbroken chain of this ring's VMAs. For a ring of 0x3000 bytes at 0x10000,
	   pieces ending at 0x11000 and 0x13000 reach the end and all is unmapped; a hole or a foreign
	   mapping leaves everything in place. */
	for (v = find_vma(mm, at); v && v->vm_start < end; v = v->vm_next) {
		if (v->vm_start > at || v->vm_ops != &ukbridge_vm_ops ||
		    v->vm_private_data != rec->area)
			break;
		at = v->vm_end;
	}
	if (at >= end)
		do_munmap(mm, rec->uaddr, rec->len);
	up_write(&mm->mmap_sem);
}

void uk_unmap_event_q(struct nal_cb *nal, struct lib_eq *eq)
{
	struct uk_eq_map *rec;
	struct file *file;
	unsigned long flags;

	down(&nal->eq_sem);
	spin_lock_irqsave(&eq->lock, flags);
	/* Cleared under the queue lock, so a wake has either finished with the record or no longer
	   finds it. */
	rec = (struct uk_eq_map *)eq->mapping;
	eq->mapping = NULL;
	eq->ring = NULL;
	spin_unlock_irqrestore(&eq->lock, flags);
	if (rec) {
		/* Only in the address space that mapped it, and only the
		 * descriptor that still names the mapping's file. */
		if (current->mm && current->mm == rec->mm) {
			struct file *f;

			unmap_if_ours(current->mm, rec);
			f = fget((unsigned int)rec->fd);
			if (f) {
				/* Has to come before uk_eq_detach, which clears rec->file. */
				if (f == rec->file)
					sys_close((unsigned int)rec->fd);
				fput(f);
			}
		}
		file = uk_eq_detach(rec);
		if (file)
			fput(file);
		/* A VMA not unmapped above, such as one in a forked child, still holds the pages. */
		area_put(rec->area);
		portals_mem_free(rec);
	}
	up(&nal->eq_sem);
}
