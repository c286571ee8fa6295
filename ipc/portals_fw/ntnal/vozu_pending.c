/*
 * VOZU's pending-transmit queue: the record of every sequenced message until
 * its peer acknowledges it, the pool the records come from, sending,
 * resending, finalizing and failing them.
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

/* ---- the pending-transmit records ---- */

/* The message's interface and descriptor are still the ones it was sent for. */
static int owner_ok(struct vozu_pending *q)
{
	struct nal_cb *nal = q->nal;

	/* vozu_shutdown clears q->nal on the records it leaves queued, so a null interface here is an
	   expected state. */
	if (!nal || !nal->nal_bridge || !nal->nal_bridge->layer_private) {
		ptl_trace(&q->hdr, "TX!EN", 0);
		return 0;
	}
	/* The generation differs once the interface was closed and opened again, even if the pointer
	   is the same. The descriptor is compared by its unlink count, saved in md_id when the message
	   was queued, so one reused since then is not taken for the old one. */
	if (bip->get_generation(nal->nal_bridge) != q->generation ||
	    nal_from_pid(q->hdr.src_pid) != nal ||
	    (q->cookie &&
	     (!q->cookie->md || q->cookie->md->unlink_count != q->md_id))) {
		ptl_trace(&q->hdr, "TX!VAL", 0);
		return 0;
	}
	return 1;
}

/* This follows q->nal without a check, so owner_ok must have said yes first. Both callers do that. */
static int finalize(struct vozu_pending *q, u32 status)
{
	return lib_finalize(q->nal, q->nal->nal_bridge->layer_private,
			    q->cookie, status);
}

/* Takes a record from the shared pool, or from the interface's own allocator once the pool is
   empty. free_fn remembers which: null means the pool, and vozu_release_record goes by it. Returns
   null when neither can give one. */
static struct vozu_pending *take_record(struct nal_cb *nal)
{
	struct vozu_pending *q = NULL;
	unsigned long flags;

	spin_lock_irqsave(&vozu_pending_pool_lock, flags);
	if (!list_empty(&vozu_global_pending_pool_freelist)) {
		q = list_entry(vozu_global_pending_pool_freelist.next,
			       struct vozu_pending, link);
		list_del(&q->link);
	}
	spin_unlock_irqrestore(&vozu_pending_pool_lock, flags);
	if (q) {
		q->free_fn = NULL;
		return q;
	}
	if (!nal || !nal->cb_malloc || !nal->cb_free)
		return NULL;
	q = (struct vozu_pending *)nal->cb_malloc(sizeof(*q));
	if (q)
		q->free_fn = nal->cb_free;
	return q;
}

/* The link field serves the node's queue and the free list in turn, so a queued record must go
   through vozu_tx_unlink before it comes here. */
void vozu_release_record(struct vozu_pending *q)
{
	unsigned long flags;

	if (q->free_fn) {
		q->free_fn(q);
		return;
	}
	spin_lock_irqsave(&vozu_pending_pool_lock, flags);
	list_add(&q->link, &vozu_global_pending_pool_freelist);
	spin_unlock_irqrestore(&vozu_pending_pool_lock, flags);
}

/* Walks the queue from the oldest record and returns the first match or null. Sequence 0 belongs
   to the NOP that opens contact, so a search for 0 can find that one. */
struct vozu_pending *vozu_find_pending_tx(u32 nid, u32 seq)
{
	struct vozu_pending *q;

	list_for_each_entry(q, &node(nid)->pending,
			    link) if (own_seq(&q->hdr) == seq) return q;
	return NULL;
}

void vozu_tx_unlink(struct vozu_pending *q)
{
	struct node_info *n;
	unsigned long flags;

	if (q->nid >= portals_max_nodes) {
		/* made for a node out of range: on no queue */
		list_del_init(&q->link);
		return;
	}
	n = node(q->nid);
	/* The link is left dangling here, so a caller walking the queue needs the _safe form of the
	   loop. */
	list_del(&q->link);
	n->npending--;
	/* The last record takes the node off the active list and clears its bit in the bitmap, which
	   is how the timers know to pass the node by. vozu_queue_pending_tx does the reverse for the
	   first record. */
	if (list_empty(&n->pending)) {
		spin_lock_irqsave(&vozu_active_nodelist_lock, flags);
		list_del_init(&n->active);
		clear_bit(q->nid, vozu_active_nodelist_bitmap);
		spin_unlock_irqrestore(&vozu_active_nodelist_lock, flags);
		n->npending = 0;
	}
}

void vozu_arm_cleanup_timer(void)
{
	unsigned long flags;

	spin_lock_irqsave(&vozu_timer_lock, flags);
	/* The test and the arming share vozu_timer_lock with the timeout's decision to stop. A call
	   while the timer is active changes nothing and does not push the next tick back. */
	if (!vozu_cleanup_timer_active) {
		vozu_cleanup_timer_active = 1;
		mod_timer(&vozu_cleanup_timer, jiffies + VOZU_CLEANUP_JIFFIES);
		ptl_trace(NULL, "BCTIMON", 0);
	}
	spin_unlock_irqrestore(&vozu_timer_lock, flags);
}

/* Numbers the message, writes both sequences into the caller's header and queues a copy of it with
   what a resend needs. The queue order is therefore the sequence order. It takes no node lock
   itself: vozu_send calls it with the lock held. */
struct vozu_pending *
vozu_queue_pending_tx(struct nal_cb *nal, struct cookie *cookie,
		      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
		      void *iov, u64 offset, u64 length, int no_credit,
		      u32 generation, int deferred)
{
	struct vozu_pending *q;
	struct node_info *n;
	unsigned long flags;

	n = nid < portals_max_nodes ? node(nid) : NULL;
	/* The record is taken before any sequence is used. If none is to be had, tx_seq has not moved
	   and the peer sees no gap. */
	q = take_record(nal);
	if (!q)
		return NULL;
	if (!n) {
		/* no node to take sequences from nor to queue on */
		if (hdr->type != VOZU_MSG_NOP) {
			ptl_trace(hdr, "BADNODE", 1, (u64)nid);
			ptl_trace(hdr, "GETLAST", 1, (u64)nid);
		}
		hdr->rel_seq[0] = hdr->type == VOZU_MSG_NOP ? 0 : 1;
		hdr->rel_seq[1] = hdr->rel_seq[0];
	} else if (hdr->type == VOZU_MSG_NOP) {
		/* A NOP travels outside the numbering: it gets 0 and tx_seq stays where it is. */
		hdr->rel_seq[0] = 0;
		hdr->rel_seq[1] = 0;
	} else {
		hdr->rel_seq[0] = n->tx_seq;
		n->tx_seq = vozu_next(n->tx_seq);
		/* a reply acknowledges the request it answers */
		if (hdr->type == PTL_MSG_REPLY)
			n->rx_seq = vozu_next(n->rx_seq);
		hdr->rel_seq[1] = n->rx_seq;
	}
	q->nal = nal;
	q->cookie = cookie;
	/* The copy is made after the sequences are filled in, because a retransmission is sent from
	   this copy and must carry the same number. */
	q->hdr = *hdr;
	q->nid = nid;
	q->pid = pid;
	q->kind = kind;
	q->niov = niov;
	q->iov = (struct api_iov *)iov;
	q->offset = offset;
	q->length = length;
	q->flags = (no_credit ? VOZU_PF_NOCREDIT : 0) |
		   (deferred ? VOZU_PF_IDLE : 0) |
		   ((!deferred && n && (n->state & VOZU_ST_FLOW)) ? VOZU_PF_HELD
								  : 0);
	q->generation = generation;
	/* Saved for owner_ok, which compares it with the descriptor's count at the time of a resend or
	   completion. */
	q->md_id = (cookie && cookie->md) ? cookie->md->unlink_count : 0;
	/* While this is set the message has not been handed to the chip and still holds its credit.
	   vozu_resend_bp and vozu_fail_pending_tx decide about the credit from it. */
	q->deferred = deferred;
	q->sent_at = 0;
	memset(q->inline_payload, 0, sizeof(q->inline_payload));

	if (!n) {
		INIT_LIST_HEAD(&q->link);
		return q;
	}
	if (list_empty(&n->pending)) {
		spin_lock_irqsave(&vozu_active_nodelist_lock, flags);
		list_add_tail(&n->active, &vozu_active_nodelist);
		set_bit(nid, vozu_active_nodelist_bitmap);
		spin_unlock_irqrestore(&vozu_active_nodelist_lock, flags);
		vozu_arm_cleanup_timer();
	}
	n->npending++;
	list_add_tail(&q->link, &n->pending);
	return q;
}

/* Returns 0 when the caller is to transmit now, and then the node lock stays held until
   vozu_tx_complete drops it, so no other message to that node gets between the numbering and the
   transmission. Returns 1 when the message was queued for later or refused, with the lock already
   dropped and *rc telling which: 0 queued, 26 bad node, 32 no record. */
int vozu_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
	      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
	      void *iov, u64 offset, u64 length, int no_credit, u32 generation,
	      int *rc)
{
	struct node_info *n;
	struct vozu_pending *q;
	int deferred;

	if (!bip) {
		/* not started: every message goes at once as it stands */
		*rc = 0;
		return 0;
	}
	if (nid >= portals_max_nodes) {
		ptl_trace(hdr, "BADSND", 1, (u64)nid);
		printk("vozu: attempt to send to oob node %d, dropping\n", nid);
		*rc = 26;
		return 1;
	}
	n = node(nid);
	vozu_lock_node(nid);

	/* A tx_seq of 0 means a node not yet greeted, or one reset by vozu_fail_pending_tx. A NOP with
	   this side's version and capabilities goes ahead of the message. It is queued without a
	   cookie and as holding no credit. */
	if (n->tx_seq == 0) {
		struct ptl_hdr nop = *hdr;

		nop.dest_nid = nid;
		nop.dest_pid = pid;
		nop.src_nid = bip->nid;
		nop.type = VOZU_MSG_NOP;
		nop.md_unlink_count = VOZU_WIRE_VERSION;
		nop.hdr_data = own_caps();
		nop.length = 0;
		q = vozu_queue_pending_tx(nal, NULL, &nop, nid, pid, 0, 0, NULL,
					  0, 0, 1, generation, 0);
		if (!q) {
			*rc = 32;
			vozu_unlock_node(nid);
			return 1;
		}
		hdr->rel_seq[0] = 0;
		hdr->rel_seq[1] = 0;
		ptl_trace(hdr, "firstSND", 0);
		ptl_trace(&nop, "NOP_SND", 0);
		if (vozu_send_nop(&nop, nid))
			q->flags |= VOZU_PF_HELD;
	}

	/* Before the peer has answered, or while flow control is on, a message may not overtake those
	   already waiting. It is queued and vozu_resend_bp makes its first transmission later. */
	deferred = !(n->state & VOZU_ST_CONTACT) || (n->state & VOZU_ST_FLOW);
	q = vozu_queue_pending_tx(nal, cookie, hdr, nid, pid, kind, niov, iov,
				  offset, length, no_credit, generation,
				  deferred);
	if (!q) {
		*rc = 32;
		vozu_unlock_node(nid);
		return 1;
	}
	/* a GTPR's payload as first sent, for its retransmissions */
	if (hdr->type == PTL_MSG_GETPUT_REPLY && length)
		ntnal_copy_from_iov(q->inline_payload, kind,
				    (struct api_iov *)iov, niov, offset,
				    length < sizeof(q->inline_payload)
					    ? length
					    : sizeof(q->inline_payload));
	/* This path leaves with the node lock held, as the caller now transmits. IDLE is off while the
	   chip has the message. */
	if (!deferred) {
		q->flags &= ~VOZU_PF_IDLE;
		q->sent_at = get_cycles();
		*rc = 0;
		return 0;
	}
	ptl_trace(hdr, "NOP|OVF", 0);
	q->flags |= VOZU_PF_IDLE;
	if (n->state & VOZU_ST_FLOW)
		vozu_send_release(nid);
	*rc = 0;
	vozu_unlock_node(nid);
	return 1;
}

/* Sends one queued record again, or for the first time if it was deferred. A record the chip still
   has, or one behind the head during flow control, is not sent but marked HELD, and a later
   completion picks it up. A failed attempt goes to the deferred thread. The node lock must be
   held. */
void vozu_resend_bp(struct vozu_pending *q)
{
	struct node_info *n = node(q->nid);
	u16 was_flags;
	s32 was_deferred;

	/* The low four bits are flags and the rest is the age counted by the cleanup timer, so this
	   restarts the age of a data message. A NOP keeps its age and can still run into its limit. */
	if (q->hdr.type != VOZU_MSG_NOP)
		q->flags &= 0xF;
	n->state &= ~VOZU_ST_OWE_RSND;

	if (q->hdr.type == VOZU_MSG_NOP) {
		bip->send(bip->context, &q->hdr);
		goto done;
	}
	if (!owner_ok(q)) {
		/* keep the peer's sequence contiguous: a NOP takes the slot */
		struct ptl_hdr nop = q->hdr;

		ptl_trace(&q->hdr, "NALGONE", 0);
		nop.type = VOZU_MSG_NOP;
		nop.rel_seq[1] = 0;
		nop.md_unlink_count = VOZU_WIRE_VERSION;
		nop.hdr_data = own_caps();
		nop.dest_pid = 1;
		nop.length = 0;
		nop.src_nid = bip->nid;
		bip->send(bip->context, &nop);
		q->flags &= ~VOZU_PF_HELD;
		/*
		 * Only a message never handed to the chip still holds its
		 * credit. A transmitted one gets it back at its completion, or
		 * from the failure of the node while still in flight.
		 */
		if (!(q->flags & VOZU_PF_NOCREDIT) && q->deferred) {
			ptl_trace(&q->hdr, "nop+CRD", 0);
			bip->fail_pending_tx(q->nal);
			/* Marked at once, so that neither another resend nor the failure of the node gives the
			   same credit back twice. */
			q->flags |= VOZU_PF_NOCREDIT;
		}
		goto done;
	}
	/* The chip has not finished with the earlier transmission. HELD makes vozu_finalize_tx send it
	   again when that completes, if it is then at the head. */
	if (!(q->flags & VOZU_PF_IDLE)) {
		ptl_trace(&q->hdr, "rsndSKIP", 0);
		q->flags |= VOZU_PF_HELD;
		return;
	}
	if ((n->state & VOZU_ST_FLOW) && q != first_record(n)) {
		ptl_trace(&q->hdr, "brsndooo", 0);
		q->flags |= VOZU_PF_HELD;
		return;
	}
	/*
	 * A message never handed to the chip still holds the credit it was
	 * sent with: its first transmission keeps it. After a transmission the
	 * completion gave it back.
	 */
	was_flags = q->flags;
	/* Kept with the flags for the failure path. A first transmission turns deferred from 1 to 0
	   and leaves NOCREDIT off; if it fails, deferred must be 1 again, or the next try would be
	   taken for a retransmission and marked NOCREDIT while the credit is still held. */
	was_deferred = q->deferred;
	if (q->deferred)
		q->deferred = 0;
	else
		q->flags |= VOZU_PF_NOCREDIT;
	q->flags &= ~VOZU_PF_IDLE;
	q->sent_at = get_cycles();
	/* The acknowledgement is brought up to date, since rx_seq may have moved on after the message
	   was queued. Its own number stays. */
	q->hdr.rel_seq[1] = n->rx_seq;
	ptl_trace(&q->hdr, "rsndcb", 0);
	if (bip->resend(q->nal, q->cookie, &q->hdr, q->nid, q->pid, q->kind,
			q->niov, q->iov, q->offset, q->length,
			q->flags & VOZU_PF_NOCREDIT, q->inline_payload)) {
		ptl_trace(&q->hdr, "rsndFAIL", 0);
		/* not sent: the credit stays as it was for the next try */
		q->flags = (was_flags & VOZU_PF_NOCREDIT) |
			   (q->flags & ~VOZU_PF_NOCREDIT);
		q->deferred = was_deferred;
		q->flags |= VOZU_PF_IDLE | VOZU_PF_HELD;
		/* The state keeps later messages behind this one, and OWE_RSND tells serve_one what to do
		   for the node. The return skips the code at done, which would clear the forced flow
		   control set here. */
		n->state |= VOZU_ST_FLOW | VOZU_ST_OWE_RSND;
		vozu_queue_deferred(n, q->nid);
		set_flag(&vozu_force_flow_control, 1);
		return;
	}
	q->flags &= ~VOZU_PF_HELD;
done:
	n->state &= ~VOZU_ST_OWE_REL;
	ptl_trace(&q->hdr, "bfrcfoff", 0);
	set_flag(&vozu_force_flow_control, 0);
}

/* Ends what vozu_send began by returning 0 and drops the node lock taken there. An rc of 32 means
   the transmission never reached the chip. */
void vozu_tx_complete(u32 nid, int rc)
{
	struct node_info *n;

	if (!bip)
		return;
	n = node(nid);

	if (rc == 32) {
		/* The lock has been held since the message was numbered, so it is the one just before
		   tx_seq. The range wraps: with tx_seq at VOZU_SEQ_FIRST the subtraction falls below the
		   range and the message was VOZU_SEQ_LAST. */
		u32 s = n->tx_seq - 1;
		struct vozu_pending *q;

		if (n->tx_seq == 0 || s < VOZU_SEQ_FIRST)
			s = VOZU_SEQ_LAST;
		q = vozu_find_pending_tx(nid, s);
		ptl_trace(NULL, "BTXAGN", 2, (u64)nid, (u64)s);
		if (q) {
			/* IDLE was cleared in the belief that the chip would take the message. Without setting
			   it again, vozu_resend_bp would wait for a completion that never comes. */
			q->flags |= VOZU_PF_IDLE;
			/* never reached the chip: it still holds its credit */
			q->deferred = 1;
			vozu_resend_bp(q);
		}
	} else {
		n->state &= ~VOZU_ST_OWE_REL;
	}
	vozu_unlock_node(nid);
}

/* Runs when the chip has finished with a message. It answers 1 when the message is finished and
   its owner still valid, or when it has no sequence; 0 when the record stays for the peer's
   release, was sent again or has lost its owner; -1 for a bad node or a number in the sequence
   range with no record left. */
int vozu_finalize_tx(struct ptl_hdr *hdr)
{
	u32 nid = hdr->dest_nid, a = own_seq(hdr);
	struct node_info *n;
	struct vozu_pending *q, *r;
	int first, answer = 0;

	if (!bip)
		return 1;
	vozu_handle_deferred_tx();
	if (a == 0)
		return 1;
	if (nid >= portals_max_nodes)
		return -1;
	n = node(nid);
	vozu_lock_node(nid);
	q = vozu_find_pending_tx(nid, a);
	if (!q) {
		vozu_unlock_node(nid);
		return a > 4095 ? -1 : 0;
	}
	ptl_trace(&q->hdr, "bfintxF", 0);
	q->flags |= VOZU_PF_IDLE;
	if (!q->nal)
		ptl_trace(&q->hdr, "bfin!NAL", 0);
	first = q == first_record(n);
	/* A resend was asked for while the chip had the message and the peer has not acknowledged it
	   since, so it goes out again now and stays queued. */
	if (first &&
	    (q->flags & (VOZU_PF_ACKED | VOZU_PF_HELD)) == VOZU_PF_HELD) {
		vozu_resend_bp(q);
		vozu_unlock_node(nid);
		return 0;
	}
	/*
	 * A message whose interface is gone stays until the peer releases it
	 * too: if the peer lost it, the NAK fills its slot with a NOP.
	 */
	if (first && ((q->flags & VOZU_PF_ACKED) ||
		      !vozu_needs_release(&q->hdr, n->peer_inline_limit,
					  n->peer_type_mask))) {
		/* The answer must be worked out before the record is released, as owner_ok reads it. */
		answer = owner_ok(q);
		vozu_tx_unlink(q);
		vozu_release_record(q);
	}
	/* In flow control each completion starts the next message. If 5000 completes and was removed,
	   5001 is now the head and goes out. If 5000 still waits for its release, vozu_resend_bp finds
	   5001 behind the head and marks it HELD. */
	if (n->state & VOZU_ST_FLOW) {
		r = vozu_find_pending_tx(nid, vozu_next(a));
		if (!r) {
			if (list_empty(&n->pending)) {
				n->state &= ~(VOZU_ST_FLOW | VOZU_ST_NAK_RSND);
				ptl_trace(NULL, "bfCLROVF", 1, (u64)nid);
			} else if (answer == 1) {
				ptl_trace(NULL, "bfinooo", 1, (u64)nid);
			}
		} else if (r->flags & VOZU_PF_IDLE) {
			vozu_resend_bp(r);
		}
	}
	vozu_unlock_node(nid);
	return answer;
}

/* Handles an acknowledgement from a peer: records up to its sequence are finished from the head
   on, and a head it does not cover may be sent again. Takes no node lock itself. */
void vozu_release_pending_tx(struct ptl_hdr *hdr)
{
	u32 nid = hdr->src_nid, a = ack_seq(hdr);
	struct vozu_pending *q, *tmp;
	struct node_info *n;
	int was_flow;

	if (nid >= portals_max_nodes || a <= 4095) {
		ptl_trace(hdr, "BADREL", 0);
		return;
	}
	n = node(nid);
	/* Before contact, VOZU_SEQ_LAST is the answer to the opening NOP. After contact the same
	   number is an ordinary acknowledgement, so the state has to be tested with it. */
	if (a == VOZU_SEQ_LAST && !(n->state & VOZU_ST_CONTACT)) {
		ptl_trace(hdr, "NOP_DONE", 0);
		n->state |= VOZU_ST_CONTACT;
		list_for_each_entry_safe(q, tmp, &n->pending, link)
		{
			if (q->hdr.type == VOZU_MSG_NOP &&
			    own_seq(&q->hdr) == 0) {
				vozu_tx_unlink(q);
				vozu_release_record(q);
				break;
			}
		}
		store_caps(n, hdr);
		ptl_trace(hdr, "DECCAP", 0);
		/* Messages queued while waiting for the answer start here. The peer's capabilities are
		   stored first, because vozu_needs_release judges by them. */
		vozu_drain_pending_tx(nid);
		return;
	}
	was_flow = n->state & VOZU_ST_FLOW;
	list_for_each_entry_safe(q, tmp, &n->pending, link)
	{
		/* Asked anew on each turn, since the record before this one may just have been removed. */
		int first = q == first_record(n);

		/* The walk stops at the first record the peer still has to confirm. One that needs no
		   release does not stop it, except in flow control, where every record must be covered. */
		if ((vozu_needs_release(&q->hdr, n->peer_inline_limit,
					n->peer_type_mask) ||
		     (n->state & VOZU_ST_FLOW)) &&
		    !vozu_covers(a, own_seq(&q->hdr), n->tx_seq)) {
			if (first &&
			    (n->state & (VOZU_ST_FLOW | VOZU_ST_NAK_RSND)) ==
				    VOZU_ST_FLOW &&
			    !(q->nid == bip->nid &&
			      own_seq(&q->hdr) == own_seq(hdr)))
				vozu_resend_bp(q);
			break;
		}
		/* Records are finished from the head and once the chip is done with them. If 5000 is still
		   in flight and 5001 is idle, both are covered but just get ACKED, and the completion of
		   5000 removes it. */
		if ((q->flags & VOZU_PF_IDLE) && first) {
			ptl_trace(&q->hdr, "finREL", 0);
			if (owner_ok(q)) {
				if (finalize(q, 0))
					ptl_trace(&q->hdr, "rfinFAIL", 0);
			} else {
				ptl_trace(&q->hdr, "rfin!val", 0);
			}
			vozu_tx_unlink(q);
			vozu_release_record(q);
		} else {
			q->flags |= VOZU_PF_ACKED;
		}
	}
	if (list_empty(&n->pending) && was_flow) {
		n->state &= ~(VOZU_ST_FLOW | VOZU_ST_NAK_RSND);
		ptl_trace(hdr, "CLROVF", 0);
	}
}

/* Turns flow control on and sends the head alone; the completions then bring out the rest one by
   one. Without room in the chip the work is owed and left to the deferred thread. */
void vozu_drain_pending_tx(u32 nid)
{
	struct node_info *n = node(nid);

	n->state &= ~VOZU_ST_OWE_DRAIN;
	if (list_empty(&n->pending))
		return;
	if (can_send(1)) {
		n->state |= VOZU_ST_FLOW;
		vozu_resend_bp(first_record(n));
	} else {
		ptl_trace(NULL, "!DRAIN", 1, (u64)nid);
		n->state |= VOZU_ST_OWE_DRAIN;
		vozu_queue_deferred(n, nid);
	}
}

/* Gives up the records in front of sequence stop, or the whole queue when stop is 0. Data messages
   with a valid owner are finalized with status 4; NOPs are just released. */
void vozu_fail_pending_tx(u32 nid, u16 stop)
{
	struct node_info *n = node(nid);
	struct vozu_pending *q, *tmp;
	int was_empty = list_empty(&n->pending);

	ptl_trace(NULL, "FAILPNDs", 2, (u64)nid, (u64)stop);
	list_for_each_entry_safe(q, tmp, &n->pending, link)
	{
		if (stop && own_seq(&q->hdr) == stop)
			break;
		vozu_tx_unlink(q);
		if (q->hdr.type != VOZU_MSG_NOP) {
			ptl_trace(&q->hdr, "FAILPND", 0);
			if (owner_ok(q))
				finalize(q, 4);
			/* A credit goes back if the message was never handed to the chip or is in flight. An
			   idle one that was transmitted had its credit returned by the completion. */
			if ((q->flags & VOZU_PF_NOCREDIT) ||
			    ((q->flags & VOZU_PF_IDLE) && !q->deferred)) {
				ptl_trace(&q->hdr, "Fail!CRD", 0);
			} else {
				ptl_trace(&q->hdr, "Fail+CRD", 0);
				bip->fail_pending_tx(q->nal);
			}
		}
		vozu_release_record(q);
	}
	/* With the whole queue gone the node starts afresh, and the next vozu_send greets it with a
	   NOP again. */
	if (!stop) {
		n->tx_seq = 0;
		n->state = 0;
	}
	ptl_trace(NULL, was_empty ? "Fail!PND" : "FAILPNDe", 1, (u64)nid);
}
