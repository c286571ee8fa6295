/*
 * VOZU end-to-end reliability: node records, sequence rules, the control
 * messages, receive checks, flow control, deferred transmission, the timers,
 * interface shutdown, and the pending-transmit queue with its pool.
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

// Numbers the messages to each node, keeps a copy of each until it may be dropped, and resends in
// order after a loss. vozu_send queues a record, vozu_finalize_tx notes that the chip is done with
// it, and vozu_release_pending_tx retires records from the peer's acknowledgements. Arrivals go
// through vozu_handle_rx, then vozu_rx_end. What cannot be sent for lack of room becomes a
// VOZU_ST_OWE_ bit in the node's state and is retried by the deferred thread. vozu_init must run
// first: while bip is NULL the send and receive entry points do nothing or let messages through.
struct vozu_info *bip;
int vozu_nic_busy;
// Raised when a resend finds no room and lowered by the next resend that gets out, or by
// vozu_handle_deferred_tx once threshold room is back. While it is set, new contact NOPs are
// dropped and sequenced messages that need a RELEASE are refused.
int vozu_force_flow_control;
// One record per node id, indexed directly. A tx_seq of 0 means no contact has been started with
// that node, and an rx_seq of 0 that nothing has been heard from it.
struct node_info *vozu_nodes;

/*
 * vozu_nic_busy and vozu_force_flow_control are plain flags written without
 * a lock from every context; each access is one whole load or store.
 */
static inline int flag(const int *f)
{
	return __atomic_load_n(f, __ATOMIC_RELAXED);
}

static inline void set_flag(int *f, int v)
{
	__atomic_store_n(f, v, __ATOMIC_RELAXED);
}

static struct list_head vozu_active_nodelist;
/* Written under active_nodelist_lock, read without it by the timers: the
 * bits change atomically. */
static unsigned long active_nodelist_bitmap[4096 / sizeof(unsigned long)];
static spinlock_t active_nodelist_lock;

// Nodes that owe a transmission, linked through node_info.deferred. A node stays linked while it
// is being served and leaves only when none of its owed bits is left.
static struct list_head vozu_deferred_tx_pending_head;
static spinlock_t vozu_deferred_lock;
static struct semaphore vozu_deferred_tx_sema;
static struct task_struct *vozu_deftxd;
static int vozu_deftxd_stop;

static struct timer_list vozu_cleanup_timer;
// Nonzero while the cleanup timer is pending or its handler has yet to decide whether to run
// again, so that queueing a message does not push back a timer already counting.
static int vozu_cleanup_timer_active;
static spinlock_t vozu_timer_lock;
static struct timer_list vozu_retrans_timer;
static int vozu_retrans_running;

static struct vozu_pending *vozu_global_pending_pool;
static struct list_head vozu_global_pending_pool_freelist;
static spinlock_t pending_pool_lock;

/* ---- sequence rules ---- */

u32 vozu_next(u32 s)
{
	// Zero is kept for unsequenced messages, so the count wraps from VOZU_SEQ_LAST to
	// VOZU_SEQ_FIRST and never passes through 0. A node at 0 also starts at VOZU_SEQ_FIRST.
	if (s == 0 || s == VOZU_SEQ_LAST || s == 0xFFFF)
		return VOZU_SEQ_FIRST;
	return s + 1;
}

// Tells whether ack acknowledges seq, given the next number to be sent. An ack at or beyond
// next_tx, for something not sent yet, does not count. With seq 5000 and next_tx 5003, acks 5000
// to 5002 cover it.
int vozu_covers(u32 ack, u32 seq, u32 next_tx)
{
	if (next_tx >= seq)
		return seq <= ack && ack < next_tx;
	// The numbers wrapped between seq and next_tx, so the valid range is in two pieces. With seq
	// 8000 and next_tx 4098, acks 8001 and 4097 cover it but 5000 does not.
	return ack >= seq || ack < next_tx;
}

// Decides whether a message must wait for an explicit acknowledgement. Sender and receiver have to
// reach the same answer, which is why the limit and mask are exchanged in hdr_data at first
// contact.
int vozu_needs_release(const struct ptl_hdr *hdr, u32 limit, u32 mask)
{
	u32 t = hdr->type;

	// The range test comes first because shifting a 32-bit value by 32 or more is undefined. A
	// type outside the mask needs a release whatever its length.
	if (t >= 32 || !(mask & (1u << t)))
		return 1;
	return t != PTL_MSG_ACK &&
	       (hdr->length > limit || (hdr->md_handle & 0xFFFF) != 0xFFFF);
}

static inline u32 own_seq(const struct ptl_hdr *h)
{
	// Only the low 13 bits carry the number, so values run from 0 to 8191.
	return h->rel_seq[0] & 0x1FFF;
}

static inline u32 ack_seq(const struct ptl_hdr *h)
{
	return h->rel_seq[1] & 0x1FFF;
}

static inline struct node_info *node(u32 nid)
{
	// There is no range check here: callers compare nid with portals_max_nodes before they come
	// this far.
	return &vozu_nodes[nid];
}

static inline u64 own_caps(void)
{
	// Type mask in the upper half, inline limit in the lower; store_caps takes them apart the same
	// way. A mask of 0x6 with a limit of 16 gives 0x0000000600000010.
	return ((u64)bip->type_mask << 32) | bip->inline_limit;
}

static void store_caps(struct node_info *n, const struct ptl_hdr *h)
{
	n->peer_inline_limit = (u32)h->hdr_data;
	n->peer_type_mask = (u32)(h->hdr_data >> 32);
}

static inline int can_send(int n)
{
	return bip->can_send(bip->context, n);
}

void vozu_lock_node(u32 nid)
{
	struct node_info *n = node(nid);
	unsigned long flags;

	// The saved interrupt state goes through a local and reaches the node only once the lock is
	// held. Written straight into the node, it could overwrite the value the current holder still
	// needs for its unlock.
	spin_lock_irqsave(&n->lock, flags);
	n->lock_flags = flags;
}

void vozu_unlock_node(u32 nid)
{
	struct node_info *n = node(nid);

	spin_unlock_irqrestore(&n->lock, n->lock_flags);
}

/* A control message to nid with the table's common fields. */
static void control_hdr(struct ptl_hdr *h, u32 nid, u16 type)
{
	memset(h, 0, sizeof(*h));
	h->dest_nid = nid;
	h->src_nid = bip->nid;
	h->dest_pid = 1;
	h->type = type;
}

/* ---- deferred work ---- */

static void queue_deferred(struct node_info *n, u32 nid)
{
	unsigned long flags;

	spin_lock_irqsave(&vozu_deferred_lock, flags);
	// An empty link means the node is not queued, so a node owing several things is listed once.
	// This relies on serve_one removing it with list_del_init. Queueing does not wake the thread;
	// vozu_handle_deferred_tx does.
	if (list_empty(&n->deferred)) {
		list_add_tail(&n->deferred, &vozu_deferred_tx_pending_head);
		ptl_trace(NULL, "BSNDDQ", 1, (u64)nid);
	} else {
		ptl_trace(NULL, "BSNDD!Q", 1, (u64)nid);
	}
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);
}

void vozu_handle_deferred_tx(void)
{
	unsigned long flags;
	int any;

	if (!bip)
		return;
	// Two levels keep the thread from being woken for a trickle of room. With a threshold of 8,
	// room for 8 is enough to end forced flow control, but otherwise room for 16 is needed before
	// deferred work starts.
	if (can_send(bip->threshold) && flag(&vozu_force_flow_control)) {
		ptl_trace(NULL, "DFTX_BFO", 0);
		set_flag(&vozu_force_flow_control, 0);
	} else if (!can_send(2 * bip->threshold)) {
		ptl_trace(NULL, "DFTX_SKP", 0);
		return;
	}
	spin_lock_irqsave(&vozu_deferred_lock, flags);
	// Just a hint whether waking the thread is worthwhile; serve_one looks again under the lock.
	any = !list_empty(&vozu_deferred_tx_pending_head);
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);
	if (any) {
		ptl_trace(NULL, "KICKDEFT", 0);
		up(&vozu_deferred_tx_sema);
	}
}

void vozu_notify_nic_state(int busy)
{
	ptl_trace(NULL, "BNicSt", 1, (u64)busy);
	// Stored even before start-up, although vozu_init sets it back to 0. Going from busy to free
	// is one of the two events that restart deferred work, the other being a transmit completion.
	set_flag(&vozu_nic_busy, busy);
	if (!bip)
		return;
	if (!busy)
		vozu_handle_deferred_tx();
}

/* ---- control messages ---- */

int vozu_send_nop(struct ptl_hdr *buf, u32 nid)
{
	// The caller holds the node lock and supplies a header whose remaining fields are sent as they
	// are. The NOP has sequence 0, and raising tx_seq here gives the first real message
	// VOZU_SEQ_FIRST.
	struct node_info *n = node(nid);

	ptl_trace(buf, "SND_NOP", 1, (u64)nid);
	if (n->tx_seq == 0)
		n->tx_seq = VOZU_SEQ_FIRST;
	buf->dest_nid = nid;
	buf->src_nid = bip->nid;
	buf->dest_pid = 1;
	buf->rel_seq[0] = 0;
	buf->rel_seq[1] = 0;
	buf->type = VOZU_MSG_NOP;
	buf->md_unlink_count = VOZU_WIRE_VERSION;
	buf->length = 0;
	buf->hdr_data = own_caps();
	return bip->send(bip->context, buf);
}

/* The warm-sync NOP after adopting a restarted peer's sequence; node locked. */
static void send_warmsync(struct node_info *n, u32 nid)
{
	struct ptl_hdr h;

	control_hdr(&h, nid, VOZU_MSG_NOP);
	h.rel_seq[0] = VOZU_SEQ_WARMSYNC;
	h.rel_seq[1] = n->rx_seq;
	h.md_unlink_count = VOZU_WIRE_VERSION;
	h.hdr_data = own_caps();
	// With no room, send is not even tried. Either failure leaves the owed bit set and the node
	// queued, so serve_one calls this again with the rx_seq of that moment.
	if (!can_send(1) || bip->send(bip->context, &h)) {
		n->state |= VOZU_ST_OWE_SYNC;
		queue_deferred(n, nid);
	} else {
		ptl_trace(&h, "WARMSYN", 0);
		n->state &= ~VOZU_ST_OWE_SYNC;
	}
}

void vozu_send_release(u32 nid)
{
	struct node_info *n = node(nid);
	struct ptl_hdr h;

	control_hdr(&h, nid, VOZU_MSG_RELEASE);
	// The acknowledgement is cumulative: it names the last number accepted, so a RELEASE that was
	// delayed or repeated does no harm and one can stand for several messages.
	h.rel_seq[1] = n->rx_seq;
	h.md_unlink_count = VOZU_WIRE_VERSION;
	h.hdr_data = own_caps();
	if (can_send(1) && bip->send(bip->context, &h) == 0) {
		n->state &= ~VOZU_ST_OWE_REL;
		return;
	}
	ptl_trace(&h, "BSNDRQ", 0);
	n->state |= VOZU_ST_OWE_REL;
	queue_deferred(n, nid);
}

int vozu_send_nak(u32 nid)
{
	struct node_info *n = node(nid);
	struct ptl_hdr h;
	// A NAK asks for threshold room where a RELEASE is content with room for one.
	int room = can_send(bip->threshold);

	control_hdr(&h, nid, VOZU_MSG_NAK);
	// A second NAK with no accepted message in between is marked as a repeat. The peer's
	// vozu_handle_nak uses the mark to stop two nodes from answering each other's NAKs for ever.
	h.rel_seq[0] = (n->state & VOZU_ST_NAKED) ? VOZU_SEQ_NAK_AGAIN : 0;
	h.rel_seq[1] = n->rx_seq;
	// Under forced flow control a NAK is not sent from interrupt context but left to the deferred
	// thread. Returns 0 when sent and 1 when queued.
	if (room && (!flag(&vozu_force_flow_control) || !in_interrupt()) &&
	    bip->send(bip->context, &h) == 0) {
		n->state &= ~VOZU_ST_OWE_NAK;
		n->state |= VOZU_ST_NAKED;
		return 0;
	}
	ptl_trace(&h, "SNDNKQ", 3, (u64)flag(&vozu_nic_busy), (u64)!room,
		  (u64)flag(&vozu_force_flow_control));
	n->state |= VOZU_ST_OWE_NAK;
	queue_deferred(n, nid);
	return 1;
}

/* ---- the pending-transmit records ---- */

/* The message's interface and descriptor are still the ones it was sent for. */
static int owner_ok(struct vozu_pending *q)
{
	struct nal_cb *nal = q->nal;

	// Shutdown clears q->nal, so this test also catches records whose interface went away.
	// finalize follows these pointers unchecked and may be called only after owner_ok has said
	// yes.
	if (!nal || !nal->nal_bridge || !nal->nal_bridge->layer_private) {
		ptl_trace(&q->hdr, "TX!EN", 0);
		return 0;
	}
	// The pointers may be live again for another user. The generation, the pid lookup and the
	// descriptor's unlink count, all noted at queueing, must still match.
	if (bip->get_generation(nal->nal_bridge) != q->generation ||
	    nal_from_pid(q->hdr.src_pid) != nal ||
	    (q->cookie &&
	     (!q->cookie->md || q->cookie->md->unlink_count != q->md_id))) {
		ptl_trace(&q->hdr, "TX!VAL", 0);
		return 0;
	}
	return 1;
}

static int finalize(struct vozu_pending *q, u32 status)
{
	return lib_finalize(q->nal, q->nal->nal_bridge->layer_private,
			    q->cookie, status);
}

static struct vozu_pending *take_record(struct nal_cb *nal)
{
	struct vozu_pending *q = NULL;
	unsigned long flags;

	// The shared pool is tried first and the interface's own allocator after it. free_fn remembers
	// the source: NULL for the pool, otherwise the function that frees the record. Returns NULL
	// when both are exhausted.
	spin_lock_irqsave(&pending_pool_lock, flags);
	if (!list_empty(&vozu_global_pending_pool_freelist)) {
		q = list_entry(vozu_global_pending_pool_freelist.next,
			       struct vozu_pending, link);
		list_del(&q->link);
	}
	spin_unlock_irqrestore(&pending_pool_lock, flags);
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

static void release_record(struct vozu_pending *q)
{
	unsigned long flags;

	// Read before anything else, because free_fn gives the memory away. Callers must have unlinked
	// the record, since the pool reuses the same link field.
	if (q->free_fn) {
		q->free_fn(q);
		return;
	}
	spin_lock_irqsave(&pending_pool_lock, flags);
	list_add(&q->link, &vozu_global_pending_pool_freelist);
	spin_unlock_irqrestore(&pending_pool_lock, flags);
}

static inline struct vozu_pending *first_record(struct node_info *n)
{
	return list_empty(&n->pending)
		       ? NULL
		       : list_entry(n->pending.next, struct vozu_pending, link);
}

struct vozu_pending *vozu_find_pending_tx(u32 nid, u32 seq)
{
	struct vozu_pending *q;

	// The queue is in sending order, so the search is linear from the oldest. The first-contact
	// NOP sits there with sequence 0. The node lock must be held for as long as the result is
	// used.
	list_for_each_entry(q, &node(nid)->pending,
			    link) if (own_seq(&q->hdr) == seq) return q;
	return NULL;
}

void vozu_tx_unlink(struct vozu_pending *q)
{
	struct node_info *n = node(q->nid);
	unsigned long flags;

	// Takes the record out of the queue but does not free it; callers still read it and then call
	// release_record.
	list_del(&q->link);
	n->npending--;
	// The node's last record takes it off the active list and clears its bit, which is how the
	// timers learn to skip it and the cleanup timer to stop.
	if (list_empty(&n->pending)) {
		spin_lock_irqsave(&active_nodelist_lock, flags);
		list_del_init(&n->active);
		clear_bit(q->nid, active_nodelist_bitmap);
		spin_unlock_irqrestore(&active_nodelist_lock, flags);
		n->npending = 0;
	}
}

static void arm_cleanup_timer(void)
{
	unsigned long flags;

	spin_lock_irqsave(&vozu_timer_lock, flags);
	if (!vozu_cleanup_timer_active) {
		vozu_cleanup_timer_active = 1;
		mod_timer(&vozu_cleanup_timer, jiffies + VOZU_CLEANUP_JIFFIES);
		ptl_trace(NULL, "BCTIMON", 0);
	}
	spin_unlock_irqrestore(&vozu_timer_lock, flags);
}

struct vozu_pending *
vozu_queue_pending_tx(struct nal_cb *nal, struct cookie *cookie,
		      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
		      void *iov, u64 offset, u64 length, int no_credit,
		      u32 generation, int deferred)
{
	struct vozu_pending *q;
	struct node_info *n;
	unsigned long flags;

	if (nid >= portals_max_nodes) {
		ptl_trace(hdr, "BADNODE", 1, (u64)nid);
		return NULL;
	}
	n = node(nid);
	// The record is taken before any number is used up. Failing later would leave a gap in the
	// sequence that the peer could never get past.
	q = take_record(nal);
	if (!q)
		return NULL;
	// A contact NOP stays outside the sequence. Every other type takes the current tx_seq. The
	// numbers go into the caller's header too, as that is the one transmitted on the direct path.
	if (hdr->type == VOZU_MSG_NOP) {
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
	q->hdr = *hdr;
	q->nid = nid;
	q->pid = pid;
	q->kind = kind;
	q->niov = niov;
	q->iov = (struct api_iov *)iov;
	q->offset = offset;
	q->length = length;
	// The low four bits hold the flags and the bits above them the age counted by the cleanup
	// timer, which starts at 0. A deferred record is idle from the start because the chip does not
	// have it.
	q->flags =
		(no_credit ? VOZU_PF_NOCREDIT : 0) |
		(deferred ? VOZU_PF_IDLE : 0) |
		((!deferred && (n->state & VOZU_ST_FLOW)) ? VOZU_PF_HELD : 0);
	q->generation = generation;
	// Snapshot for owner_ok, which takes a changed count to mean that the descriptor now serves
	// something else.
	q->md_id = (cookie && cookie->md) ? cookie->md->unlink_count : 0;
	q->deferred = deferred;
	q->sent_at = 0;
	memset(q->inline_payload, 0, sizeof(q->inline_payload));

	// The node goes on the active list before the timer is armed. A cleanup run just ending then
	// either sees the node and runs again, or has already cleared its flag and the timer is
	// started here.
	if (list_empty(&n->pending)) {
		spin_lock_irqsave(&active_nodelist_lock, flags);
		list_add_tail(&n->active, &vozu_active_nodelist);
		set_bit(nid, active_nodelist_bitmap);
		spin_unlock_irqrestore(&active_nodelist_lock, flags);
		arm_cleanup_timer();
	}
	n->npending++;
	list_add_tail(&q->link, &n->pending);
	return q;
}

// Returns 0 when the caller is to transmit now and then call vozu_tx_complete, and 1 when it must
// not. With 1, rc is 0 for a message queued for later, 26 for a bad node id and 32 when no record
// was available.
int vozu_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
	      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
	      void *iov, u64 offset, u64 length, int no_credit, u32 generation,
	      int *rc)
{
	struct node_info *n;
	struct vozu_pending *q;
	int deferred;

	(void)private_;
	if (!bip) {
		/* not started: every message goes at once as it stands */
		*rc = 0;
		// No lock is taken on this path, which matches vozu_tx_complete returning at once while
		// bip is NULL.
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

	// First message to this node: a NOP opens contact and is queued ahead of it. The message
	// itself is deferred below, because VOZU_ST_CONTACT is set only when the peer's RELEASE comes
	// back.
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

	deferred = !(n->state & VOZU_ST_CONTACT) || (n->state & VOZU_ST_FLOW);
	q = vozu_queue_pending_tx(nal, cookie, hdr, nid, pid, kind, niov, iov,
				  offset, length, no_credit, generation,
				  deferred);
	// A NOP queued above stays queued, so contact still completes and a later send finds it under
	// way.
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
	if (!deferred) {
		q->flags &= ~VOZU_PF_IDLE;
		q->sent_at = get_cycles();
		*rc = 0;
		return 0;
	}
	ptl_trace(hdr, "NOP|OVF", 0);
	q->flags |= VOZU_PF_IDLE;
	// The deferred message cannot carry the acknowledgement yet, and a reply has just advanced
	// rx_seq, so a RELEASE takes the news to the peer now.
	if (n->state & VOZU_ST_FLOW)
		vozu_send_release(nid);
	*rc = 0;
	vozu_unlock_node(nid);
	return 1;
}

// Sends a queued record again, or for the first time if it was deferred. The caller holds the node
// lock. It may only mark the record VOZU_PF_HELD, or queue the node for the deferred thread, so
// callers must not assume that anything went out.
void vozu_resend_bp(struct vozu_pending *q)
{
	struct node_info *n = node(q->nid);
	u16 was_flags;
	s32 was_deferred;

	// Clears the age, so an ordinary message gets its full time again after each attempt. A NOP
	// keeps its age, or an absent node would never reach the limit.
	if (q->hdr.type != VOZU_MSG_NOP)
		q->flags &= 0xF;
	n->state &= ~VOZU_ST_OWE_RSND;

	if (q->hdr.type == VOZU_MSG_NOP) {
		bip->send(bip->context, &q->hdr);
		goto done;
	}
	// The record stays queued after the NOP has gone out and is retired by the peer's
	// acknowledgement like any other.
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
			q->flags |= VOZU_PF_NOCREDIT;
		}
		goto done;
	}
	// The chip has not finished with the previous transmission. The mark makes vozu_finalize_tx
	// resend it on completion.
	if (!(q->flags & VOZU_PF_IDLE)) {
		ptl_trace(&q->hdr, "rsndSKIP", 0);
		q->flags |= VOZU_PF_HELD;
		return;
	}
	// During recovery only the oldest message goes out, because the peer refuses numbers that are
	// out of order. The rest follow one at a time as their predecessors are retired.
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
	was_deferred = q->deferred;
	if (q->deferred)
		q->deferred = 0;
	else
		q->flags |= VOZU_PF_NOCREDIT;
	q->flags &= ~VOZU_PF_IDLE;
	q->sent_at = get_cycles();
	// The acknowledgement is brought up to date, since rx_seq may have moved since the message was
	// queued.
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
		// Recovery mode makes new messages to this node queue behind this one, and the owed bit
		// has the deferred thread retry the oldest record.
		n->state |= VOZU_ST_FLOW | VOZU_ST_OWE_RSND;
		queue_deferred(n, q->nid);
		set_flag(&vozu_force_flow_control, 1);
		return;
	}
	q->flags &= ~VOZU_PF_HELD;
done:
	n->state &= ~VOZU_ST_OWE_REL;
	ptl_trace(&q->hdr, "bfrcfoff", 0);
	set_flag(&vozu_force_flow_control, 0);
}

void vozu_tx_complete(u32 nid, int rc)
{
	struct node_info *n;

	if (!bip)
		return;
	n = node(nid);

	// The lock is still held from vozu_send, so the rejected message is the one numbered just
	// before tx_seq.
	if (rc == 32) {
		u32 s = n->tx_seq - 1;
		struct vozu_pending *q;

		// Steps back over the wrap: with tx_seq at VOZU_SEQ_FIRST the last number used was
		// VOZU_SEQ_LAST. Zero is tested by itself because the unsigned subtraction turns it into a
		// huge value.
		if (n->tx_seq == 0 || s < VOZU_SEQ_FIRST)
			s = VOZU_SEQ_LAST;
		q = vozu_find_pending_tx(nid, s);
		ptl_trace(NULL, "BTXAGN", 2, (u64)nid, (u64)s);
		if (q) {
			q->flags |= VOZU_PF_IDLE;
			/* never reached the chip: it still holds its credit */
			q->deferred = 1;
			vozu_resend_bp(q);
		}
	} else {
		// The message has gone out with rx_seq in its header, so no separate RELEASE is owed.
		n->state &= ~VOZU_ST_OWE_REL;
	}
	vozu_unlock_node(nid);
}

// Called when the chip is done with a message. Returns 1 if the caller should complete it now and
// 0 if that must wait or the owner is gone. A negative value means a bad node id or a sequenced
// message no longer queued.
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
	// A resend was wanted while the chip was busy with this message. It is idle now, so it goes
	// out again, unless the peer has acknowledged it meanwhile.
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
		answer = owner_ok(q);
		vozu_tx_unlink(q);
		release_record(q);
	}
	// Completions drive recovery: each one offers the following message to vozu_resend_bp, which
	// sends it if it is now the oldest and holds it otherwise. Recovery ends when the queue is
	// empty.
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

// Applies the acknowledgement in hdr to the sender's queue, with the node lock held by the caller.
// Control messages and ordinary sequenced messages both carry one.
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
	// Answer to the contact NOP: the peer set its rx_seq to VOZU_SEQ_LAST and so expects
	// VOZU_SEQ_FIRST next, the number of the first message waiting here. The NOP is retired, the
	// peer's limits are stored and the queue starts to drain.
	if (a == VOZU_SEQ_LAST && !(n->state & VOZU_ST_CONTACT)) {
		ptl_trace(hdr, "NOP_DONE", 0);
		n->state |= VOZU_ST_CONTACT;
		list_for_each_entry_safe(q, tmp, &n->pending, link)
		{
			if (q->hdr.type == VOZU_MSG_NOP &&
			    own_seq(&q->hdr) == 0) {
				vozu_tx_unlink(q);
				release_record(q);
				break;
			}
		}
		store_caps(n, hdr);
		ptl_trace(hdr, "DECCAP", 0);
		vozu_drain_pending_tx(nid);
		return;
	}
	was_flow = n->state & VOZU_ST_FLOW;
	list_for_each_entry_safe(q, tmp, &n->pending, link)
	{
		int first = q == first_record(n);

		// The walk stops at the first record still waiting. With 5000 to 5002 queued and ack 5001,
		// the first two are handled and 5002 stops it. Outside recovery, records that need no
		// release pass without being covered.
		if ((vozu_needs_release(&q->hdr, n->peer_inline_limit,
					n->peer_type_mask) ||
		     (n->state & VOZU_ST_FLOW)) &&
		    !vozu_covers(a, own_seq(&q->hdr), n->tx_seq)) {
			// In recovery an uncovered oldest record is resent at once, unless a NAK has left that
			// to the cleanup timer. A node sending to itself must not resend the very message it
			// is now receiving.
			if (first &&
			    (n->state & (VOZU_ST_FLOW | VOZU_ST_NAK_RSND)) ==
				    VOZU_ST_FLOW &&
			    !(q->nid == bip->nid &&
			      own_seq(&q->hdr) == own_seq(hdr)))
				vozu_resend_bp(q);
			break;
		}
		// Both the chip and the peer are done with the oldest record, so it is completed here.
		// Otherwise the acknowledgement is noted and the record is retired later, which keeps the
		// queue in order.
		if ((q->flags & VOZU_PF_IDLE) && first) {
			ptl_trace(&q->hdr, "finREL", 0);
			if (owner_ok(q)) {
				if (finalize(q, 0))
					ptl_trace(&q->hdr, "rfinFAIL", 0);
			} else {
				ptl_trace(&q->hdr, "rfin!val", 0);
			}
			vozu_tx_unlink(q);
			release_record(q);
		} else {
			q->flags |= VOZU_PF_ACKED;
		}
	}
	if (list_empty(&n->pending) && was_flow) {
		n->state &= ~(VOZU_ST_FLOW | VOZU_ST_NAK_RSND);
		ptl_trace(hdr, "CLROVF", 0);
	}
}

void vozu_drain_pending_tx(u32 nid)
{
	struct node_info *n = node(nid);

	n->state &= ~VOZU_ST_OWE_DRAIN;
	if (list_empty(&n->pending))
		return;
	if (can_send(1)) {
		// Sends just the oldest record; entering recovery makes the completions and
		// acknowledgements bring out the rest in order.
		n->state |= VOZU_ST_FLOW;
		vozu_resend_bp(first_record(n));
	} else {
		ptl_trace(NULL, "!DRAIN", 1, (u64)nid);
		n->state |= VOZU_ST_OWE_DRAIN;
		queue_deferred(n, nid);
	}
}

// Fails queued messages from the oldest up to, but not including, the one numbered stop. A stop of
// 0 fails all of them and forgets the node. The caller holds the node lock.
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
			// A credit goes back only if the message still holds one: it was never sent, or is
			// still in flight. An idle message that has been transmitted got its credit back at
			// completion.
			if ((q->flags & VOZU_PF_NOCREDIT) ||
			    ((q->flags & VOZU_PF_IDLE) && !q->deferred)) {
				ptl_trace(&q->hdr, "Fail!CRD", 0);
			} else {
				ptl_trace(&q->hdr, "Fail+CRD", 0);
				bip->fail_pending_tx(q->nal);
			}
		}
		release_record(q);
	}
	// With tx_seq at 0 the next send opens contact again. If the node is still on the deferred
	// list, serve_one finds nothing owed and removes it.
	if (!stop) {
		n->tx_seq = 0;
		n->state = 0;
	}
	ptl_trace(NULL, was_empty ? "Fail!PND" : "FAILPNDe", 1, (u64)nid);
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
		// Nothing has been heard from this peer, yet it is in mid-sequence, so this node is the
		// one that restarted. It takes over the peer's number and tells it so with a warm sync.
		if (n->rx_seq == 0 && s > 4095) {
			n->rx_seq = s;
			send_warmsync(n, nid);
		} else {
			ptl_trace(hdr, "BOGSEQ", 2, (u64)s, (u64)n->rx_seq);
			return -1;
		}
	}
	if (s != 0) {
		int pressure = flag(&vozu_force_flow_control) ||
			       !can_send(bip->threshold) ||
			       flag(&vozu_nic_busy);

		// Only messages that need a release are refused, since the sender still keeps those. With
		// a threshold of 8, more than 64 records queued for the peer also count as pressure. The
		// acknowledgement is used even when the message is refused.
		if ((pressure || n->npending > 8 * (s32)bip->threshold) &&
		    vozu_needs_release(hdr, bip->inline_limit,
				       bip->type_mask)) {
			ptl_trace(hdr, "vozuFLOW", 0);
			vozu_release_pending_tx(hdr);
			return -32;
		}
	}
	// Such a PUT is turned back earlier, above one threshold of queued records instead of eight,
	// but only while recovery is on and contact is not yet made.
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

	// A contact NOP can be dropped under pressure because the sender's cleanup timer repeats it.
	// NOPs with a number are always taken, as they fill a slot or resynchronize.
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
		n->rx_seq = VOZU_SEQ_LAST;
		ptl_trace(hdr, "DECCAP", 0);
		store_caps(n, hdr);
		vozu_send_release(nid);
	} else if (s == VOZU_SEQ_WARMSYNC) {
		// The peer lost its state and resumed at the acknowledged number. Earlier messages are
		// failed, while that one is kept for the next call to acknowledge.
		vozu_fail_pending_tx(nid, (u16)ack_seq(hdr));
		vozu_release_pending_tx(hdr);
		store_caps(n, hdr);
		ptl_trace(hdr, "DECCAP", 0);
		ptl_trace(hdr, "WARMSYNC", 0);
	} else {
		// A NOP standing in for a message whose owner is gone: it uses up the number without
		// delivering anything. A repeat does not move rx_seq but is still answered, in case the
		// first RELEASE was lost.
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
	// This node has a NAK outstanding as well. A peer NAK marked as a repeat ends the exchange,
	// while an unmarked one is answered with a repeat.
	if (n->state & VOZU_ST_NAKED) {
		if (own_seq(hdr) == VOZU_SEQ_NAK_AGAIN) {
			n->state &= ~VOZU_ST_NAKED;
		} else {
			ptl_trace(hdr, "OWENAK", 0);
			vozu_send_nak(nid);
		}
	}
	// A NAK also acknowledges everything up to its number, so those records go first and the next
	// number is the one the peer lacks.
	vozu_release_pending_tx(hdr);
	q = vozu_find_pending_tx(nid, vozu_next(ack_seq(hdr)));
	if (q) {
		ptl_trace(&q->hdr, "SETOVF", 0);
		// In recovery the call above may already have resent the oldest record. Further NAKs
		// therefore only set a bit, and the cleanup timer resends at most once per run.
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

// Returns 0 to process the message, 1 if it was consumed here, and a negative value if it must not
// be delivered. NOP and NAK are split off before locking because their handlers take the node lock
// themselves.
int vozu_handle_rx(struct ptl_hdr *hdr)
{
	u32 nid = hdr->src_nid;
	struct node_info *n;
	int rc;

	if (!bip)
		return 0;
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
	// Acknowledging now would let the sender drop its copy before the data has arrived. A message
	// that needs no release is not resent on that account, so its number is accepted at once.
	if (hdr->type == PTL_MSG_GET ||
	    vozu_needs_release(hdr, n->peer_inline_limit, n->peer_type_mask)) {
		/* advances at rx_end (with a RELEASE) or when the GET's reply
		 * is queued */
		n->state |= VOZU_ST_OWE_REL;
	} else {
		n->state &= ~VOZU_ST_OWE_REL;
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
	// Status 32 means the message could not be taken. rx_seq has not moved, so the NAK asks for
	// this same number again.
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
	n = list_entry(vozu_deferred_tx_pending_head.next, struct node_info,
		       deferred);
	// The list lock is dropped before the node lock is taken, because other paths take them in the
	// opposite order. The node stays linked meanwhile, and only this thread unlinks nodes.
	spin_unlock_irqrestore(&vozu_deferred_lock, flags);

	nid = (u32)(n - vozu_nodes);
	vozu_lock_node(nid);
	before = n->state;
	ptl_trace(NULL, "DEFTX", 2, (u64)nid, (u64)n->state);
	// One item per call, resends first. If a drain and a NAK are owed and both get out, the first
	// call drains, the second sends the NAK and unlinks the node, and the next moves on.
	if (n->state & VOZU_ST_OWE_RSND) {
		if (!list_empty(&n->pending)) {
			ptl_trace(NULL, "DELRSND", 1, (u64)nid);
			vozu_resend_bp(first_record(n));
		} else {
			ptl_trace(NULL, "~DELRSND", 1, (u64)nid);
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
		send_warmsync(n, nid);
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
	changed = changed || n->state != before;
	vozu_unlock_node(nid);
	return changed;
}

static int vozu_deftxd_main(void *unused)
{
	(void)unused;
	for (;;) {
		if (down_interruptible(&vozu_deferred_tx_sema))
			continue;
		if (vozu_deftxd_stop)
			break;
		// One wake-up works through the list until nothing changes, so further wake-ups find
		// little or nothing to do.
		while (serve_one())
			;
	}
	return 0;
}

/* ---- timers ---- */

void vozu_cleanup_timeout(unsigned long data)
{
	unsigned long flags;
	u32 nid;

	(void)data;
	bip->lock();
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);
		struct vozu_pending *q;
		u32 age, limit;

		// A cheap filter without the lock. The bit may be out of date, so the queue is checked
		// again once the node is locked.
		if (!test_bit(nid, active_nodelist_bitmap))
			continue;
		vozu_lock_node(nid);
		q = first_record(n);
		if (!q) {
			ptl_trace(NULL, "BCLNMT", 1, (u64)nid);
			vozu_unlock_node(nid);
			continue;
		}
		// The oldest record's age, counted in timer runs, stands for the whole node. It is read
		// before any resend because vozu_resend_bp clears it for ordinary messages.
		age = q->flags >> VOZU_PF_AGE_SHIFT;
		limit = q->hdr.type == VOZU_MSG_NOP ? VOZU_NOP_AGE_LIMIT
						    : VOZU_AGE_LIMIT;
		if (age < limit) {
			if (q->hdr.type == VOZU_MSG_NOP) {
				// A contact NOP is repeated on every second run, at ages 1, 3, 5 and so on, until
				// the peer answers or the limit is reached.
				if (age & 1)
					vozu_resend_bp(q);
			} else if (n->state & VOZU_ST_NAK_RSND) {
				ptl_trace(&q->hdr, "NAKRSND", 0);
				vozu_resend_bp(q);
				n->state &= ~VOZU_ST_NAK_RSND;
			}
			ptl_trace(&q->hdr, "BCLNTO", 1, (u64)age);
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
			vozu_fail_pending_tx(nid, 0);
		}
		vozu_unlock_node(nid);
	}
	spin_lock_irqsave(&vozu_timer_lock, flags);
	// With both locks held, testing the list and clearing the flag are one step for
	// arm_cleanup_timer. Otherwise a node added in between could be left without a timer.
	spin_lock(&active_nodelist_lock);
	if (list_empty(&vozu_active_nodelist)) {
		vozu_cleanup_timer_active = 0;
		ptl_trace(NULL, "BCTIMOFF", 0);
	} else {
		mod_timer(&vozu_cleanup_timer, jiffies + VOZU_CLEANUP_JIFFIES);
		ptl_trace(NULL, "BCTIMON", 0);
	}
	spin_unlock(&active_nodelist_lock);
	spin_unlock_irqrestore(&vozu_timer_lock, flags);
	bip->unlock();
}

void vozu_retrans_timeout(unsigned long data)
{
	u64 now = get_cycles(),
	    limit = (u64)bip->retrans_factor * VOZU_RETRANS_JIFFIES;
	u32 nid;

	(void)data;
	ptl_trace(NULL, "RTTMR", 0);
	for (nid = 0; nid < portals_max_nodes; nid++) {
		struct node_info *n = node(nid);
		struct vozu_pending *q;

		if (!test_bit(nid, active_nodelist_bitmap))
			continue;
		vozu_lock_node(nid);
		q = first_record(n);
		// Only the oldest record is timed, and only in normal operation. Without contact the NOP
		// is repeated instead, and in recovery completions and acknowledgements already drive the
		// resends.
		if (q && now - q->sent_at > limit &&
		    (n->state & (VOZU_ST_CONTACT | VOZU_ST_FLOW)) ==
			    VOZU_ST_CONTACT) {
			printk("vozu_retransmit_timeout: resending to %d\n",
			       nid);
			vozu_drain_pending_tx(nid);
		}
		vozu_unlock_node(nid);
	}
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

		if (!test_bit(nid, active_nodelist_bitmap))
			continue;
		vozu_lock_node(nid);
		// With the drop setting, everything queued for each active node is failed, whichever
		// interface sent it. Otherwise only this interface's records lose their owner and stay
		// queued, so that their numbers can still be acknowledged or filled by a NOP.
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
					q->nal = NULL;
				}
			}
		}
		vozu_unlock_node(nid);
	}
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
	// The bitmap takes 4096 bytes, one bit per node, so at most 32768 nodes fit.
	if (info->nid >= portals_max_nodes ||
	    portals_max_nodes > 8 * sizeof(active_nodelist_bitmap))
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
	// The local node starts in contact with itself: rx_seq at VOZU_SEQ_LAST expects
	// VOZU_SEQ_FIRST, which is what tx_seq hands out. Sending to oneself thus needs no NOP.
	node(info->nid)->rx_seq = VOZU_SEQ_LAST;
	node(info->nid)->tx_seq = VOZU_SEQ_FIRST;
	node(info->nid)->state = VOZU_ST_CONTACT;
	node(info->nid)->peer_inline_limit = info->inline_limit;
	node(info->nid)->peer_type_mask = info->type_mask;
	ptl_trace(NULL, "binitOK", 0);

	// Set before the timers and the thread start, since they use bip without testing it.
	bip = info;
	set_flag(&vozu_nic_busy, 0);
	set_flag(&vozu_force_flow_control, 0);
	memset(active_nodelist_bitmap, 0, sizeof(active_nodelist_bitmap));
	INIT_LIST_HEAD(&vozu_active_nodelist);
	spin_lock_init(&active_nodelist_lock);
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

	spin_lock_init(&pending_pool_lock);
	INIT_LIST_HEAD(&vozu_global_pending_pool_freelist);
	vozu_global_pending_pool = (struct vozu_pending *)__portals_mem_alloc(
		VOZU_POOL_RECORDS * sizeof(struct vozu_pending));
	// Running without the pool is allowed: take_record then finds the free list empty and uses the
	// interface's allocator.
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
		// Cleared so that vozu_exit does not try to stop a thread that never started.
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
		// The flag is set before the semaphore is raised, so the thread sees it as soon as it
		// wakes.
		vozu_deftxd_stop = 1;
		up(&vozu_deferred_tx_sema);
		kthread_stop(vozu_deftxd);
		vozu_deftxd = NULL;
	}
	// Cleared before the timer is deleted, so that a handler still running does not arm it again.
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
			// Records go back before the pool is freed, because release_record writes into pool
			// memory and records from an interface's allocator need their own free function.
			list_del(&q->link);
			release_record(q);
		}
	}
	if (vozu_global_pending_pool)
		portals_mem_free(vozu_global_pending_pool);
	vozu_global_pending_pool = NULL;
	portals_mem_free(vozu_nodes);
	vozu_nodes = NULL;
	bip = NULL;
}
