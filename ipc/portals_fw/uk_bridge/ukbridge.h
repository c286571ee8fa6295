/*
 * The user-kernel bridge's own records: per open file, per interface, the
 * address-space registration behind page pinning, and the event-queue
 * mappings. Shared by the device, pinning and event-queue files.
 */
#ifndef UKBRIDGE_H
#define UKBRIDGE_H

#include <linux/fs.h>
#include <linux/ioproc.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "../baselib/lib.h"
#include "ukbridge_abi.h"

struct ukbridge_ioproc;
struct uk_eq_map;

/*
 * What every file of major 62 carries. Minor 0 files hold an interface,
 * minor 1 files an event-queue mapping; nothing reads one as the other.
 */
struct uk_file {
	int minor;
	struct semaphore sem;	/* register and close of the interface */
	spinlock_t lock;	/* ni */
	struct uk_ni *ni;	/* minor 0 */
	struct uk_eq_map *map;	/* minor 1, under uk_eq_list_lock */
	wait_queue_head_t wait; /* minor 1: pollers of the queue */
};

/* The interface of one minor 0 file. */
struct uk_ni {
	struct nal_bridge *bridge;
	struct list_head lists[2];
	u32 counts[2];
	pid_t owner;		     /* thread group that registered */
	struct ukbridge_ioproc *reg; /* the process's registration, shared */
	struct list_head reg_link;   /* on reg->nis */
	atomic_t refs; /* the file's, and each forward in flight */
	struct nal_cb *nal;
};

/* nal_cb's bridge private. */
struct uk_bridge_rec {
	struct nal_bridge *bridge;
	struct uk_ni *ni;
	atomic_t no_w2w;
};

/*
 * One per process address space, shared by every interface of the process
 * and the notifier; each holds a reference. It watches the address space
 * while `mm` is set.
 */
struct ukbridge_ioproc {
	u16 dead;
	atomic_t pin_count;
	atomic_t refs;
	struct mm_struct *mm;
	struct ioproc_ops ops;
	spinlock_t lock; /* the shadow table, mm, dead */
	unsigned long *root;
	struct semaphore ni_sem; /* nis */
	struct list_head nis;
};

/* The kernel memory of an event-queue ring, alive while mapped or queued. */
struct uk_eq_area {
	atomic_t refs;
	void *kaddr;
	unsigned long len;
};

struct uk_eq_map {
	struct list_head list;
	unsigned long uaddr;
	void *kaddr;
	int fd;
	struct lib_eq *eq;
	unsigned long len;
	struct nal_cb *nal;
	struct uk_eq_area *area;
	struct file *file;	       /* holds a reference while attached */
	struct mm_struct *mm;	       /* where it was mapped */
	struct task_struct *attaching; /* the task in the middle of API 16 */
};

extern struct file_operations ukbridge_fops;
extern struct vm_operations_struct ukbridge_vm_ops;
extern struct list_head uk_eq_list;
extern spinlock_t uk_eq_list_lock;

static inline struct uk_ni *uk_ni_of(struct nal_cb *nal)
{
	return ((struct uk_bridge_rec *)nal->bridge_private)->ni;
}

/* pinning */
int nal_validate(struct nal_cb *nal, u32 phys, u32 count, void *list, u32 *niov,
		 void **iov);
void nal_invalidate(struct nal_cb *nal, u32 phys, u32 count, void *list,
		    u32 niov, void *iov);
struct ukbridge_ioproc *ukbridge_ioproc_get(struct mm_struct *mm);
void ukbridge_unlink_ioproc(struct ukbridge_ioproc *reg);

/* event queues */
int uk_map_event_q(struct nal_cb *nal, void *args, void *ret);
int uk_connect_event_q(struct nal_cb *nal, void *args, void *ret);
void uk_unmap_event_q(struct nal_cb *nal, struct lib_eq *eq);
void ukbridge_eq_wake(struct lib_eq *eq);
long uk_bridge_handle_eq_ioctls(struct file *file, unsigned int cmd,
				unsigned long arg);
int ukbridge_malloc_mmap(struct file *file, struct vm_area_struct *vma);
unsigned int ukbridge_poll(struct file *file, struct poll_table_struct *pt);

#endif
