/*
 * VOZU end-to-end reliability: node records, sequence rules, and start and
 * stop. The control messages and receive checks are in vozu_ctl.c, the
 * pending-transmit queue with its pool in vozu_pending.c, deferred
 * transmission, the timers and interface shutdown in vozu_timer.c.
 *
 * Locking: every node record has its own spinlock (interrupts saved).
 * vozu_send answers 0 with the destination's lock held and the caller's
 * vozu_tx_complete drops it. The deferred list, the active list and the
 * pool have their own locks, taken inside node locks; the timer lock guards
 * the cleanup timer's armed flag.
 */
#include <linux/kernel.h>
#include <linux/hardirq.h>
#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <asm/bitops.h>
#include <asm/page.h>
#include <asm/param.h>
#include <asm/semaphore.h>
#include <asm/timex.h>

#include "ntnal.h"
#include "vozu.h"
#include "../baselib/lib_data.h"
#include "portals_mem.h"
#include "ptl_module.h"
#include "ptl_trace.h"
#include "vozu_int.h"

struct vozu_info *bip;
int vozu_nic_busy;
int vozu_force_flow_control;
struct node_info *vozu_nodes;

struct list_head vozu_active_nodelist;
/* Written under vozu_active_nodelist_lock, read without it by the timers: the
 * bits change atomically. */
unsigned long vozu_active_nodelist_bitmap[4096 / sizeof(unsigned long)];
spinlock_t vozu_active_nodelist_lock;

struct list_head vozu_deferred_tx_pending_head;
spinlock_t vozu_deferred_lock;
struct semaphore vozu_deferred_tx_sema;
struct task_struct *vozu_deftxd;
int vozu_deftxd_stop;

struct timer_list vozu_cleanup_timer;
int vozu_cleanup_timer_active;
spinlock_t vozu_timer_lock;
struct timer_list vozu_retrans_timer;
int vozu_retrans_running;

struct vozu_pending *vozu_global_pending_pool;
struct list_head vozu_global_pending_pool_freelist;
spinlock_t vozu_pending_pool_lock;

/* ---- sequence rules ---- */

u32 vozu_next(u32 s)
{
	if (s == 0 || s == VOZU_SEQ_LAST || s == 0xFFFF)
		return VOZU_SEQ_FIRST;
	return s + 1;
}

int vozu_covers(u32 ack, u32 seq, u32 next_tx)
{
	if (next_tx >= seq)
		return seq <= ack && ack < next_tx;
	return ack >= seq || ack < next_tx;
}

int vozu_needs_release(const struct ptl_hdr *hdr, u32 limit, u32 mask)
{
	u32 t = hdr->type;

	if (t >= 32 || !(mask & (1u << t)))
		return 1;
	return t != PTL_MSG_ACK &&
	       (hdr->length > limit || (hdr->md_handle & 0xFFFF) != 0xFFFF);
}

void vozu_lock_node(u32 nid)
{
	struct node_info *n = node(nid);
	unsigned long flags;

	spin_lock_irqsave(&n->lock, flags);
	n->lock_flags = flags;
}

void vozu_unlock_node(u32 nid)
{
	struct node_info *n = node(nid);

	spin_unlock_irqrestore(&n->lock, n->lock_flags);
}

/* ---- start and stop ---- */

int vozu_init(struct vozu_info *info)
{
	u32 nid;
	int i;

	if (!info) {
		printk("vozu_init: missing vozu_info struct\n");
		return -1;
	}
	if (!info->send || !info->resend || !info->can_send || !info->fault ||
	    !info->fail_pending_tx || !info->get_generation || !info->lock ||
	    !info->unlock) {
		printk("vozu_init: missing required callback function\n");
		return -1;
	}
	if (bip)
		return -1; /* already running */
	if (info->nid >= portals_max_nodes ||
	    portals_max_nodes > 8 * sizeof(vozu_active_nodelist_bitmap))
		info->fault("vozu_init: node id (%d) >= max (%d)\n", info->nid,
			    portals_max_nodes);
	vozu_nodes = (struct node_info *)__portals_mem_alloc(
		portals_max_nodes * sizeof(struct node_info));
	if (!vozu_nodes)
		info->fault("vozu_init: no space for node_info\n");
	memset(vozu_nodes, 0, portals_max_nodes * sizeof(struct node_info));
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);

		INIT_LIST_HEAD(&n->active);
		INIT_LIST_HEAD(&n->deferred);
		INIT_LIST_HEAD(&n->pending);
		spin_lock_init(&n->lock);
	}
	node(info->nid)->rx_seq = VOZU_SEQ_LAST;
	node(info->nid)->tx_seq = VOZU_SEQ_FIRST;
	node(info->nid)->state = VOZU_ST_CONTACT;
	node(info->nid)->peer_inline_limit = info->inline_limit;
	node(info->nid)->peer_type_mask = info->type_mask;
	ptl_trace(NULL, "binitOK", 0);

	bip = info;
	set_flag(&vozu_nic_busy, 0);
	set_flag(&vozu_force_flow_control, 0);
	memset(vozu_active_nodelist_bitmap, 0,
	       sizeof(vozu_active_nodelist_bitmap));
	INIT_LIST_HEAD(&vozu_active_nodelist);
	spin_lock_init(&vozu_active_nodelist_lock);
	INIT_LIST_HEAD(&vozu_deferred_tx_pending_head);
	spin_lock_init(&vozu_deferred_lock);
	sema_init(&vozu_deferred_tx_sema, 0);
	spin_lock_init(&vozu_timer_lock);
	setup_timer(&vozu_cleanup_timer, vozu_cleanup_timeout, 0);
	vozu_cleanup_timer_active = 0;
	setup_timer(&vozu_retrans_timer, vozu_retrans_timeout, 0);
	vozu_retrans_running = info->retrans_factor != 0;
	if (vozu_retrans_running)
		mod_timer(&vozu_retrans_timer, jiffies + VOZU_RETRANS_JIFFIES);

	spin_lock_init(&vozu_pending_pool_lock);
	INIT_LIST_HEAD(&vozu_global_pending_pool_freelist);
	vozu_global_pending_pool = (struct vozu_pending *)__portals_mem_alloc(
		VOZU_POOL_RECORDS * sizeof(struct vozu_pending));
	if (!vozu_global_pending_pool)
		printk("VOZU pending pool disabled\n");
	else
		for (i = 0; i < VOZU_POOL_RECORDS; i++)
			list_add_tail(&vozu_global_pending_pool[i].link,
				      &vozu_global_pending_pool_freelist);

	vozu_deftxd_stop = 0;
	vozu_deftxd = kthread_run(vozu_deftxd_main, NULL, "vozu_deftxd");
	if (IS_ERR(vozu_deftxd)) {
		printk("vozu_init: creation of deferred tx thread failed\n");
		vozu_deftxd = NULL;
		vozu_exit();
		return -1;
	}
	printk("VOZU End-to-End Reliability version %d.%d enabled.\n",
	       VOZU_VERSION_MAJOR, VOZU_VERSION_MINOR);
	ptl_trace(NULL, "VOZUINIT", 1, (u64)VOZU_WIRE_VERSION);
	return 0;
}

void vozu_exit(void)
{
	u32 nid;

	if (!bip)
		return;
	if (vozu_deftxd) {
		set_flag(&vozu_deftxd_stop, 1);
		up(&vozu_deferred_tx_sema);
		kthread_stop(vozu_deftxd);
		vozu_deftxd = NULL;
	}
	vozu_retrans_running = 0;
	del_timer_sync(&vozu_retrans_timer);
	del_timer_sync(&vozu_cleanup_timer);
	vozu_cleanup_timer_active = 0;
	/* what is still queued goes back where it came from */
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);
		struct vozu_pending *q, *tmp;

		list_for_each_entry_safe(q, tmp, &n->pending, link)
		{
			list_del(&q->link);
			vozu_release_record(q);
		}
	}
	if (vozu_global_pending_pool)
		portals_mem_free(vozu_global_pending_pool);
	vozu_global_pending_pool = NULL;
	portals_mem_free(vozu_nodes);
	vozu_nodes = NULL;
	bip = NULL;
}
