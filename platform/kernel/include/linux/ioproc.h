/*
 * The node platform's address-space notifier: a driver that keeps its own
 * view of a process's pages (a device translation cache) registers an ops
 * record on the address space and hears of every change to it.
 *
 * Callbacks other than fork run with the address space's page_table_lock
 * held and must not sleep; fork runs in the parent's context, after the
 * child's address space is built and before the child runs, with no lock
 * held. Registration and unregistration are done under page_table_lock.
 */
#ifndef NK_LINUX_IOPROC_H
#define NK_LINUX_IOPROC_H

#include <linux/mm.h>

struct ioproc_ops {
	struct ioproc_ops *next;
	void *arg;
	/* The address space is going away (exit); the record is off the list.
	 */
	void (*release)(void *arg, struct mm_struct *mm);
	void (*sync_range)(void *arg, struct vm_area_struct *vma,
			   unsigned long start, unsigned long end);
	/* [start, end) is being unmapped. */
	void (*invalidate_range)(void *arg, struct vm_area_struct *vma,
				 unsigned long start, unsigned long end);
	void (*update_range)(void *arg, struct vm_area_struct *vma,
			     unsigned long start, unsigned long end);
	/* [start, end) gets protection newprot (the area's new vm_page_prot).
	 */
	void (*change_protection)(void *arg, struct vm_area_struct *vma,
				  unsigned long start, unsigned long end,
				  pgprot_t newprot);
	void (*sync_page)(void *arg, struct vm_area_struct *vma,
			  unsigned long address);
	/* The page at address leaves the page table (swapped out,
	 * copy-on-write). */
	void (*invalidate_page)(void *arg, struct vm_area_struct *vma,
				unsigned long address);
	void (*update_page)(void *arg, struct vm_area_struct *vma,
			    unsigned long address);
	/* The address space forked: mm is the child's. */
	void (*fork)(void *arg, struct mm_struct *mm);
};

static_assert(sizeof(struct ioproc_ops) == 88,
	      "the platform's notifier record");

int ioproc_register_ops(struct mm_struct *mm, struct ioproc_ops *ip);
int ioproc_unregister_ops(struct mm_struct *mm, struct ioproc_ops *ip);

#endif
