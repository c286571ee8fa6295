/*
 * VOZU's control messages (NOP, RELEASE, NAK) and the checks on what a peer
 * sends: sequences, acknowledgements, and adopting a restarted peer.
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

/* A control message to nid with the table's common fields. */
static void control_hdr(struct ptl_hdr *h, u32 nid, u16 type)
{
	/* Zeroing first matters: a sender that leaves rel_seq[0] alone, as RELEASE does, goes out with
	   own sequence 0 and uses up no sequence number. */
	memset(h, 0, sizeof(*h));
	h->dest_nid = nid;
	h->src_nid = bip->nid;
	h->dest_pid = 1;
	h->type = type;
}

/* ---- control messages ---- */

int vozu_send_nop(struct ptl_hdr *buf, u32 nid)
{
	struct node_info *n = node(nid);

	ptl_trace(buf, "SND_NOP", 1, (u64)nid);
	/* 0 means no sequence has been given out yet. Numbering begins at 4096, which keeps real
	   sequences clear of the markers 0 to 4. */
	if (n->tx_seq == 0)
		n->tx_seq = VOZU_SEQ_FIRST;
	buf->dest_nid = nid;
	buf->src_nid = bip->nid;
	buf->dest_pid = 1;
	/* Both words at 0 mark a first-contact NOP, which makes the receiver restart its rx sequence
	   and answer with a RELEASE. */
	buf->rel_seq[0] = 0;
	buf->rel_seq[1] = 0;
	buf->type = VOZU_MSG_NOP;
	/* In control messages md_unlink_count carries the wire version and hdr_data the sender's
	   capabilities. */
	buf->md_unlink_count = VOZU_WIRE_VERSION;
	buf->length = 0;
	buf->hdr_data = own_caps();
	return bip->send(bip->context, buf);
}

/* The warm-sync NOP after adopting a restarted peer's sequence; node locked. */
void vozu_send_warmsync(struct node_info *n, u32 nid)
{
	struct ptl_hdr h;

	control_hdr(&h, nid, VOZU_MSG_NOP);
	h.rel_seq[0] = VOZU_SEQ_WARMSYNC;
	h.rel_seq[1] = n->rx_seq;
	h.md_unlink_count = VOZU_WIRE_VERSION;
	h.hdr_data = own_caps();
	/* With no room, or when send returns nonzero, only the owed bit is kept and not the header,
	   which lives on this stack. */
	if (!can_send(1) || bip->send(bip->context, &h)) {
		n->state |= VOZU_ST_OWE_SYNC;
		vozu_queue_deferred(n, nid);
	} else {
		ptl_trace(&h, "WARMSYN", 0);
		n->state &= ~VOZU_ST_OWE_SYNC;
	}
}

/* Acknowledges everything up to n->rx_seq, so callers must advance rx_seq first. Call with the
   node locked, since n->state is changed here without taking the lock. */
void vozu_send_release(u32 nid)
{
	struct node_info *n = node(nid);
	struct ptl_hdr h;

	control_hdr(&h, nid, VOZU_MSG_RELEASE);
	h.rel_seq[1] = n->rx_seq;
	h.md_unlink_count = VOZU_WIRE_VERSION;
	h.hdr_data = own_caps();
	if (can_send(1) && bip->send(bip->context, &h) == 0) {
		n->state &= ~VOZU_ST_OWE_REL;
		return;
	}
	ptl_trace(&h, "BSNDRQ", 0);
	n->state |= VOZU_ST_OWE_REL;
	vozu_queue_deferred(n, nid);
}

/* Asks the peer to resend from the message after n->rx_seq. Returns 0 when sent, 1 when left owed
   on the deferred queue. The node must be locked. */
int vozu_send_nak(u32 nid)
{
	struct node_info *n = node(nid);
	struct ptl_hdr h;
	int room = can_send(bip->threshold);

	control_hdr(&h, nid, VOZU_MSG_NAK);
	/* The marker says this side had already NAKed. A NAKed receiver that sees it clears its own
	   state without replying, which stops two nodes from answering each other's NAKs endlessly. */
	h.rel_seq[0] = (n->state & VOZU_ST_NAKED) ? VOZU_SEQ_NAK_AGAIN : 0;
	h.rel_seq[1] = n->rx_seq;
	/* Under forced flow control a NAK is never sent from interrupt context; it is deferred
	   instead. */
	if (room && (!flag(&vozu_force_flow_control) || !in_interrupt()) &&
	    bip->send(bip->context, &h) == 0) {
		n->state &= ~VOZU_ST_OWE_NAK;
		n->state |= VOZU_ST_NAKED;
		return 0;
	}
	ptl_trace(&h, "SNDNKQ", 3, (u64)flag(&vozu_nic_busy), (u64)!room,
		  (u64)flag(&vozu_force_flow_control));
	n->state |= VOZU_ST_OWE_NAK;
	vozu_queue_deferred(n, nid);
	return 1;
}

/* ---- receive side ---- */

/* Sequence and acknowledgement checks of a RELEASE or sequenced message; node
 * locked. */
static int vozu_handle_release(struct ptl_hdr *hdr)
{
	u32 nid = hdr->src_nid, s = own_seq(hdr);
	struct node_info *n = node(nid);
	int answer = hdr->type == VOZU_MSG_RELEASE ? 1 : 0;

	if (hdr->type == VOZU_MSG_RELEASE)
		s = 0;
	if (s != 0 && s != vozu_next(n->rx_seq)) {
		/* An rx sequence of 0 means nothing is known of this peer, so its number is adopted and
		   confirmed by a warm-sync NOP. Any other mismatch returns -1 before the acknowledgement
		   is used. */
		if (n->rx_seq == 0 && s > 4095) {
			n->rx_seq = s;
			vozu_send_warmsync(n, nid);
		} else {
			ptl_trace(hdr, "BOGSEQ", 2, (u64)s, (u64)n->rx_seq);
			return -1;
		}
	}
	if (s != 0) {
		int pressure = flag(&vozu_force_flow_control) ||
			       !can_send(bip->threshold) ||
			       flag(&vozu_nic_busy);

		/* Only messages that need a RELEASE are refused here. With a threshold of 4, the queue
		   limit is passed at 33 pending. The acknowledgement is still honoured, but rx_seq stays
		   put. */
		if ((pressure || n->npending > 8 * (s32)bip->threshold) &&
		    vozu_needs_release(hdr, bip->inline_limit,
				       bip->type_mask)) {
			ptl_trace(hdr, "vozuFLOW", 0);
			vozu_release_pending_tx(hdr);
			return -32;
		}
	}
	if (hdr->type == PTL_MSG_PUT && (hdr->md_handle & 0xFFFF) != 0xFFFF &&
	    (n->state & (VOZU_ST_FLOW | VOZU_ST_CONTACT)) == VOZU_ST_FLOW &&
	    n->npending > (s32)bip->threshold) {
		ptl_trace(hdr, "vozuSLOW", 0);
		vozu_release_pending_tx(hdr);
		return -32;
	}
	vozu_release_pending_tx(hdr);
	return answer;
}

static void vozu_handle_nop(struct ptl_hdr *hdr)
{
	u32 nid = hdr->src_nid, s = own_seq(hdr);
	struct node_info *n = node(nid);

	/* A NOP with sequence 0 is dropped when resources are short, before any node state changes;
	   one with a nonzero word always goes on. */
	if (!((!flag(&vozu_force_flow_control) && can_send(bip->threshold)) ||
	      s != 0)) {
		ptl_trace(hdr, "DROP_NOP", 0);
		return;
	}
	if (hdr->md_unlink_count != VOZU_WIRE_VERSION) {
		printk("vozu: version mismatch from node %d: %x %x\n", nid,
		       hdr->md_unlink_count, VOZU_WIRE_VERSION);
		ptl_trace(hdr, "VERS!OK", 0);
		return;
	}
	vozu_lock_node(nid);
	if (s == 0) {
		/* Makes vozu_next(8191) the sequence expected from the peer, and 8191 the acknowledgement
		   in the RELEASE below. */
		n->rx_seq = VOZU_SEQ_LAST;
		ptl_trace(hdr, "DECCAP", 0);
		store_caps(n, hdr);
		vozu_send_release(nid);
	} else if (s == VOZU_SEQ_WARMSYNC) {
		vozu_fail_pending_tx(nid, (u16)ack_seq(hdr));
		vozu_release_pending_tx(hdr);
		store_caps(n, hdr);
		ptl_trace(hdr, "DECCAP", 0);
		ptl_trace(hdr, "WARMSYNC", 0);
	} else {
		/* A NOP carrying the expected sequence uses it up, so the message after it is still in
		   order. Otherwise the RELEASE just repeats the current acknowledgement. */
		if (s == vozu_next(n->rx_seq)) {
			ptl_trace(hdr, "ZOMBSEQ", 0);
			n->rx_seq = s;
		}
		vozu_send_release(nid);
	}
	vozu_unlock_node(nid);
}

static void vozu_handle_nak(struct ptl_hdr *hdr)
{
	u32 nid = hdr->src_nid;
	struct node_info *n = node(nid);
	struct vozu_pending *q;

	if (own_seq(hdr) == VOZU_SEQ_KILL)
		bip->fault("vozu: kill request from node %d\n", nid);
	vozu_lock_node(nid);
	if (n->state & VOZU_ST_NAKED) {
		if (own_seq(hdr) == VOZU_SEQ_NAK_AGAIN) {
			n->state &= ~VOZU_ST_NAKED;
		} else {
			ptl_trace(hdr, "OWENAK", 0);
			vozu_send_nak(nid);
		}
	}
	/* A NAK also acknowledges. What the peer did take is released first, then the message right
	   after it is looked up for resending. */
	vozu_release_pending_tx(hdr);
	q = vozu_find_pending_tx(nid, vozu_next(ack_seq(hdr)));
	if (q) {
		ptl_trace(&q->hdr, "SETOVF", 0);
		if (n->state & VOZU_ST_FLOW) {
			n->state |= VOZU_ST_NAK_RSND;
		} else {
			n->state |= VOZU_ST_FLOW;
			vozu_resend_bp(q);
		}
	} else {
		ptl_trace(hdr, "NAK!FND", 0);
	}
	vozu_unlock_node(nid);
}

/* Returns 0 when the caller should go on with the message, 1 when it was a control message dealt
   with here, -1 for a bad node or sequence, and -32 when refused under load. */
int vozu_handle_rx(struct ptl_hdr *hdr)
{
	u32 nid = hdr->src_nid;
	struct node_info *n;
	int rc;

	if (!bip)
		return 0;
	/* The node number comes off the wire, so it is checked before any handler passes it to node(). */
	if (nid >= portals_max_nodes) {
		printk("vozu: message from oob node %d, dropping\n", nid);
		return -1;
	}
	if (hdr->type == VOZU_MSG_NOP) {
		vozu_handle_nop(hdr);
		return 1;
	}
	if (hdr->type == VOZU_MSG_NAK) {
		vozu_handle_nak(hdr);
		return 1;
	}
	if (own_seq(hdr) == 0 && hdr->type != VOZU_MSG_RELEASE) {
		ptl_trace(hdr, "vozuless", 0);
		return 0;
	}
	n = node(nid);
	vozu_lock_node(nid);
	rc = vozu_handle_release(hdr);
	if (rc != -1)
		n->state &= ~VOZU_ST_NAKED;
	if (rc) {
		vozu_unlock_node(nid);
		return rc;
	}
	n->state &= ~VOZU_ST_OWE_NAK;
	if (hdr->type == PTL_MSG_GET)
		ptl_trace(hdr, "rx_GET", 0);
	if (hdr->type == PTL_MSG_GET ||
	    vozu_needs_release(hdr, n->peer_inline_limit, n->peer_type_mask)) {
		/* advances at rx_end (with a RELEASE) or when the GET's reply
		 * is queued */
		n->state |= VOZU_ST_OWE_REL;
	} else {
		n->state &= ~VOZU_ST_OWE_REL;
		/* Nothing remains to be received, so the sequence advances now and later traffic to the
		   peer can carry the acknowledgement. */
		n->rx_seq = own_seq(hdr);
	}
	vozu_unlock_node(nid);
	return 0;
}

void vozu_rx_end(u32 nid, struct ptl_hdr *hdr, int status)
{
	struct node_info *n;

	if (!bip || nid >= portals_max_nodes)
		return;
	n = node(nid);
	vozu_lock_node(nid);
	if (status)
		ptl_trace(hdr, "rx_end", 1, (u64)status);
	/* The sequence is left alone, so the NAK still names the last message taken and the peer
	   resends this one. */
	if (status == 32) {
		ptl_trace(hdr, "FRCNAK", 0);
		vozu_send_nak(nid);
	} else if (own_seq(hdr) >= VOZU_SEQ_FIRST &&
		   vozu_needs_release(hdr, n->peer_inline_limit,
				      n->peer_type_mask) &&
		   n->rx_seq != own_seq(hdr)) {
		/* only sequenced messages move the rx sequence */
		n->rx_seq = own_seq(hdr);
		vozu_send_release(nid);
	}
	vozu_unlock_node(nid);
}

void vozu_handle_dropped_rx(u32 nid)
{
	if (!bip || nid >= portals_max_nodes)
		return;
	vozu_lock_node(nid);
	vozu_send_nak(nid);
	vozu_unlock_node(nid);
}
