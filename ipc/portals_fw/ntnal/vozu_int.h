/*
 * VOZU's state and small helpers shared by its source files: vozu.c (node
 * records, sequence rules, start and stop), vozu_ctl.c (control messages and
 * receive checks), vozu_pending.c (the pending-transmit queue and its pool)
 * and vozu_timer.c (deferred transmission, the timers, interface shutdown).
 * The rest of the layer sees vozu.h only.
 */
#ifndef VOZU_INT_H
#define VOZU_INT_H

#include <linux/sched.h>
#include <linux/timer.h>
#include <asm/semaphore.h>

#include "vozu.h"

extern struct list_head vozu_active_nodelist;
/* Written under vozu_active_nodelist_lock, read without it by the timers: the
 * bits change atomically. */
extern unsigned long vozu_active_nodelist_bitmap[4096 / sizeof(unsigned long)];
extern spinlock_t vozu_active_nodelist_lock;

extern struct list_head vozu_deferred_tx_pending_head;
extern spinlock_t vozu_deferred_lock;
extern struct semaphore vozu_deferred_tx_sema;
extern struct task_struct *vozu_deftxd;
extern int vozu_deftxd_stop;

extern struct timer_list vozu_cleanup_timer;
extern int vozu_cleanup_timer_active;
extern spinlock_t vozu_timer_lock;
extern struct timer_list vozu_retrans_timer;
extern int vozu_retrans_running;

extern struct vozu_pending *vozu_global_pending_pool;
extern struct list_head vozu_global_pending_pool_freelist;
extern spinlock_t vozu_pending_pool_lock;

/*
 * vozu_nic_busy, vozu_force_flow_control and vozu_deftxd_stop are plain flags
 * written without a lock from every context; each access is one whole load
 * or store.
 */
static inline int flag(const int *f)
{
	return __atomic_load_n(f, __ATOMIC_RELAXED);
}

static inline void set_flag(int *f, int v)
{
	__atomic_store_n(f, v, __ATOMIC_RELAXED);
}

static inline u32 own_seq(const struct ptl_hdr *h)
{
	return h->rel_seq[0] & 0x1FFF;
}

static inline u32 ack_seq(const struct ptl_hdr *h)
{
	return h->rel_seq[1] & 0x1FFF;
}

static inline struct node_info *node(u32 nid)
{
	return &vozu_nodes[nid];
}

static inline u64 own_caps(void)
{
	return ((u64)bip->type_mask << 32) | bip->inline_limit;
}

static inline void store_caps(struct node_info *n, const struct ptl_hdr *h)
{
	n->peer_inline_limit = (u32)h->hdr_data;
	n->peer_type_mask = (u32)(h->hdr_data >> 32);
}

static inline int can_send(int n)
{
	return bip->can_send(bip->context, n);
}

static inline struct vozu_pending *first_record(struct node_info *n)
{
	return list_empty(&n->pending)
		       ? NULL
		       : list_entry(n->pending.next, struct vozu_pending, link);
}

/* Across the source files; the locking rules are vozu.c's. */
void vozu_queue_deferred(struct node_info *n, u32 nid);
void vozu_send_warmsync(struct node_info *n, u32 nid);
void vozu_release_record(struct vozu_pending *q);
void vozu_arm_cleanup_timer(void);
int vozu_deftxd_main(void *unused);

#endif
