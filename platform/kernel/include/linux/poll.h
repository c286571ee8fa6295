/*
 * Poll tables. The event bits are the system's (the C library includes this
 * name too); a driver's poll operation hands each wait queue it may be woken
 * on to poll_wait, which passes it to whoever runs the poll.
 */
#ifndef NK_LINUX_POLL_H
#define NK_LINUX_POLL_H

#include_next <linux/poll.h>

#include <linux/wait.h>

struct file;
struct poll_table_struct;

typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *,
				struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc qproc;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address,
			     poll_table *p)
{
	if (p && wait_address)
		p->qproc(filp, wait_address, p);
}

#endif
