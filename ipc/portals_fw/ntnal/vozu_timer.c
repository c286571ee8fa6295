/*
 * VOZU's deferred transmission (work owed to a peer, done by the deferred
 * thread once the NIC has room), the cleanup and retransmit timers, and
 * interface shutdown.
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

/* ---- deferred work ---- */

/*
 * Owed work wakes the thread at once: the kick on a transmit completion may
 * never come when nothing else is in flight. The thread does not wake itself
 * for what it could not serve; the cleanup tick, kept armed while anything is
 * owed, tries that again.
 */
void vozu_queue_deferred(struct node_info *n, u32 nid)
{
	unsigned long flags;

	spin_lock_irqsave(&vozu_deferred_lock, flags);
	/* An unqueued node's link points to itself, which is what this tests. A node is therefore
	   queued once however much it owes, and its state bits say what. */
	if (list_empty(&n->deferred)) {
		list_add_tail(&n->deferred, &vozu_deferred_tx_pending_head);
		ptl_trace(NULL, "BSNDDQ", 1, (u64)nid);
	} else {
		ptl_trace(NULL, "BSNDD!Q", 1, (u64)nid);
	}
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);
	vozu_arm_cleanup_timer();
	if (current != vozu_deftxd)
		up(&vozu_deferred_tx_sema);
}

/* Wakes the deferred thread if work waits and the chip has room. Forced flow control lowers the
   bar to one threshold and ends there; otherwise twice the threshold is asked. With a threshold of
   8 and room for 10, the thread is woken if the flag is set and left asleep if not. */
void vozu_handle_deferred_tx(void)
{
	unsigned long flags;
	int any;

	if (!bip)
		return;
	if (can_send(bip->threshold) && flag(&vozu_force_flow_control)) {
		ptl_trace(NULL, "DFTX_BFO", 0);
		set_flag(&vozu_force_flow_control, 0);
	} else if (!can_send(2 * bip->threshold)) {
		ptl_trace(NULL, "DFTX_SKP", 0);
		return;
	}
	spin_lock_irqsave(&vozu_deferred_lock, flags);
	any = !list_empty(&vozu_deferred_tx_pending_head);
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);
	if (any) {
		ptl_trace(NULL, "KICKDEFT", 0);
		/* One wake-up too many does no harm: the thread finds the list empty and sleeps again. */
		up(&vozu_deferred_tx_sema);
	}
}

/* The flag is stored even before VOZU is started. A NIC that is no longer busy is a chance to
   serve owed work at once. */
void vozu_notify_nic_state(int busy)
{
	ptl_trace(NULL, "BNicSt", 1, (u64)busy);
	set_flag(&vozu_nic_busy, busy);
	if (!bip)
		return;
	if (!busy)
		vozu_handle_deferred_tx();
}

/* ---- the deferred-transmit thread ---- */

static int serve_one(void)
{
	struct node_info *n;
	unsigned long flags;
	u32 nid, before;
	int changed = 0;

	spin_lock_irqsave(&vozu_deferred_lock, flags);
	if (list_empty(&vozu_deferred_tx_pending_head)) {
		spin_unlock_irqrestore(&vozu_deferred_lock, flags);
		return 0;
	}
	/* The node stays on the list while it is served. The list lock must be dropped before the node
	   lock is taken, because vozu_resend_bp calls vozu_queue_deferred with the node lock held, and
	   the opposite order here could deadlock. */
	n = list_entry(vozu_deferred_tx_pending_head.next, struct node_info,
		       deferred);
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);

	nid = (u32)(n - vozu_nodes);
	vozu_lock_node(nid);
	before = n->state;
	ptl_trace(NULL, "DEFTX", 2, (u64)nid, (u64)n->state);
	/* One kind of work is done per pass, resends first, because what is behind the head cannot go
	   before it. Other bits stay set and are met on the next pass. */
	if (n->state & VOZU_ST_OWE_RSND) {
		if (!list_empty(&n->pending)) {
			ptl_trace(NULL, "DELRSND", 1, (u64)nid);
			vozu_resend_bp(first_record(n));
		} else {
			ptl_trace(NULL, "~DELRSND", 1, (u64)nid);
			/* The records may have been released in the meantime. Left set, the bit would keep the
			   node on the list with nothing to send. */
			n->state &= ~VOZU_ST_OWE_RSND;
		}
	} else if (n->state & VOZU_ST_OWE_REL) {
		ptl_trace(NULL, "DELREL", 1, (u64)nid);
		vozu_send_release(nid);
	} else if (n->state & VOZU_ST_OWE_DRAIN) {
		ptl_trace(NULL, "DELDRAIN", 1, (u64)nid);
		vozu_drain_pending_tx(nid);
	} else if (n->state & VOZU_ST_OWE_SYNC) {
		ptl_trace(NULL, "DELRSYN", 1, (u64)nid);
		vozu_send_warmsync(n, nid);
	} else if (n->state & VOZU_ST_OWE_NAK) {
		ptl_trace(NULL, "DELNAK", 1, (u64)nid);
		vozu_send_nak(nid);
	}
	if (!(n->state & VOZU_ST_DEFERRED_WORK)) {
		ptl_trace(NULL, "DELDQ", 1, (u64)nid);
		spin_lock_irqsave(&vozu_deferred_lock, flags);
		list_del_init(&n->deferred);
		spin_unlock_irqrestore(&vozu_deferred_lock, flags);
		changed = 1;
	}
	/* The answer tells the thread whether another pass makes sense. A resend that fails clears
	   OWE_RSND and sets it again, so the state equals the earlier one, the answer is 0 and the
	   thread sleeps instead of spinning on a full chip. */
	changed = changed || n->state != before;
	vozu_unlock_node(nid);
	return changed;
}

/* The stop flag is looked at after a wake-up, so stopping the thread takes both the flag and an up
   on the semaphore, in that order. An interrupted wait is simply begun again. */
int vozu_deftxd_main(void *unused)
{
	for (;;) {
		if (down_interruptible(&vozu_deferred_tx_sema))
			continue;
		if (flag(&vozu_deftxd_stop))
			break;
		while (serve_one())
			;
	}
	return 0;
}

/* ---- timers ---- */

void vozu_cleanup_timeout(unsigned long data)
{
	unsigned long flags;
	int owed;
	u32 nid;

	bip->lock();
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);
		struct vozu_pending *q;
		u32 age, limit;

		/* The bit is read without a lock and can be out of date, so the queue is checked again
		   once the node lock is held. */
		if (!test_bit(nid, vozu_active_nodelist_bitmap))
			continue;
		vozu_lock_node(nid);
		q = first_record(n);
		if (!q) {
			ptl_trace(NULL, "BCLNMT", 1, (u64)nid);
			vozu_unlock_node(nid);
			continue;
		}
		/* The age counts ticks spent at the head of the queue without an answer. Only the head is
		   aged, since the records behind it wait for it. */
		age = q->flags >> VOZU_PF_AGE_SHIFT;
		limit = q->hdr.type == VOZU_MSG_NOP ? VOZU_NOP_AGE_LIMIT
						    : VOZU_AGE_LIMIT;
		if (age < limit) {
			if (q->hdr.type == VOZU_MSG_NOP) {
				/* An unanswered NOP is sent again on every second tick: not at age 0, but at 1, 3,
				   5 and so on below the limit. */
				if (age & 1)
					vozu_resend_bp(q);
			} else if (n->state & VOZU_ST_NAK_RSND) {
				ptl_trace(&q->hdr, "NAKRSND", 0);
				vozu_resend_bp(q);
				n->state &= ~VOZU_ST_NAK_RSND;
			}
			ptl_trace(&q->hdr, "BCLNTO", 1, (u64)age);
			/* Built from the age read before the resend, which clears it in a data message. At age
			   3 a resend after a NAK leaves 0, and 4 is stored here, so resending does not put off
			   the limit. */
			q->flags = (u16)((q->flags & 0xF) |
					 ((age + 1) << VOZU_PF_AGE_SHIFT));
		} else {
			ptl_trace(&q->hdr, "BCLNLIM", 0);
			if (q->hdr.type == VOZU_MSG_NOP)
				printk("vozu: unable to initiate communication "
				       "with %u after %d seconds\n",
				       nid,
				       VOZU_NOP_AGE_LIMIT *
					       VOZU_CLEANUP_JIFFIES / HZ);
			else
				printk("vozu: nid %u has been unresponsive for "
				       "%d seconds\n",
				       nid,
				       VOZU_AGE_LIMIT * VOZU_CLEANUP_JIFFIES /
					       HZ);
			/* One unanswered head condemns the node's whole queue, and the node is reset for a new
			   greeting. */
			vozu_fail_pending_tx(nid, 0);
		}
		vozu_unlock_node(nid);
	}
	/*
	 * Owed work and a forced flow control left by a failed resend are
	 * served here too, once the chip has room: no transmit completion may
	 * come to kick them.
	 */
	if (flag(&vozu_force_flow_control) && can_send(bip->threshold)) {
		ptl_trace(NULL, "DFTX_BFO", 0);
		set_flag(&vozu_force_flow_control, 0);
	}
	spin_lock_irqsave(&vozu_deferred_lock, flags);
	owed = !list_empty(&vozu_deferred_tx_pending_head);
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);
	if (owed) {
		ptl_trace(NULL, "KICKDEFT", 0);
		up(&vozu_deferred_tx_sema);
	}

	/* A sender puts its node on the active list before it arms the timer. Deciding under the timer
	   lock means that the node is either seen here, or the sender finds the timer inactive and
	   arms it. */
	spin_lock_irqsave(&vozu_timer_lock, flags);
	spin_lock(&vozu_active_nodelist_lock);
	if (list_empty(&vozu_active_nodelist) && !owed) {
		vozu_cleanup_timer_active = 0;
		ptl_trace(NULL, "BCTIMOFF", 0);
	} else {
		mod_timer(&vozu_cleanup_timer, jiffies + VOZU_CLEANUP_JIFFIES);
		ptl_trace(NULL, "BCTIMON", 0);
	}
	spin_unlock(&vozu_active_nodelist_lock);
	spin_unlock_irqrestore(&vozu_timer_lock, flags);
	bip->unlock();
}

void vozu_retrans_timeout(unsigned long data)
{
	/* Times are in cycles, as sent_at is, so the limit is the factor multiplied by the timer's
	   period in jiffies. */
	u64 now = get_cycles(),
	    limit = (u64)bip->retrans_factor * VOZU_RETRANS_JIFFIES;
	u32 nid;

	ptl_trace(NULL, "RTTMR", 0);
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);
		struct vozu_pending *q;

		if (!test_bit(nid, vozu_active_nodelist_bitmap))
			continue;
		vozu_lock_node(nid);
		q = first_record(n);
		/* Covers nodes in contact and not yet in flow control. The drain turns flow control on
		   when it can send, so the next tick does not start it a second time. */
		if (q && now - q->sent_at > limit &&
		    (n->state & (VOZU_ST_CONTACT | VOZU_ST_FLOW)) ==
			    VOZU_ST_CONTACT) {
			printk("vozu_retransmit_timeout: resending to %d\n",
			       nid);
			vozu_drain_pending_tx(nid);
		}
		vozu_unlock_node(nid);
	}
	/* Whoever stops the timer must clear this flag first, or a running timeout would arm itself
	   again. */
	if (vozu_retrans_running)
		mod_timer(&vozu_retrans_timer, jiffies + VOZU_RETRANS_JIFFIES);
}

/* ---- interface shutdown ---- */

void vozu_shutdown(struct nal_cb *nal)
{
	u32 nid;

	if (!bip)
		return;
	ptl_trace(NULL, "VOZU_SD", 1, (u64)(nal ? nal->pid : 0));
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);
		struct vozu_pending *q;

		if (!test_bit(nid, vozu_active_nodelist_bitmap))
			continue;
		vozu_lock_node(nid);
		/* With message dropping on, each active node's whole queue is failed, whichever interface
		   the records belong to. Otherwise the records stay, so that the peer's numbering keeps
		   its slots. */
		if (portals_sd_msg_drop) {
			if (!list_empty(&n->pending)) {
				ptl_trace(NULL, "SD_DRAIN", 1, (u64)nid);
				vozu_fail_pending_tx(nid, 0);
			}
		} else {
			list_for_each_entry(q, &n->pending, link)
			{
				if (q->nal == nal &&
				    q->hdr.type != VOZU_MSG_NOP) {
					ptl_trace(&q->hdr, "INVALPND", 0);
					/* A null interface makes owner_ok refuse the record. It is then never
					   finalized for the closed interface, and a resend puts a NOP in its slot. */
					q->nal = NULL;
				}
			}
		}
		vozu_unlock_node(nid);
	}
}
