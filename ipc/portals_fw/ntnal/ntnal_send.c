/*
 * The transmit path: the send slot, VOZU's resend and control-message
 * callbacks, the transmit pending free list and the send commands.
 */
#include <linux/kernel.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/page.h>

#include "ntnal.h"
#include "vozu.h"
#include "ptl_trace.h"

/* Consecutive refusals of one interface before the send gives up. */
#define NTNAL_TX_RETRY_LIMIT 99999999

/* Compared with the low byte of the portal number in ntnal_integ_send; a match sends the message
   without VOZU. */
#define NTNAL_BYPASS_PORTAL 29

static const char *const ntnal_type_names[15] = {
	"ACK",	"PUT",	"GET", "RPLY", "PAD1", "PAD2", "NOP",  "RLSE",
	"GETP", "GTPR", "NAK", "PAD3", "CGTP", "PAD4", "GTAD",
};

void ntnal_print_tx_limit_error(struct ptl_hdr *hdr, const char *reason)
{
	printk("ntnal: looping too long on tx of %s to %d (%s)\n",
	       hdr->type < 15 ? ntnal_type_names[hdr->type] : "BAD",
	       hdr->dest_nid, reason);
}

/* True where sleeping is forbidden. ntnal_ip_tx relies on this: it holds a lock with interrupts
   off, so it gets NULL at once and does not wait. */
static int ntnal_atomic_context(void)
{
	return irqs_disabled() || in_interrupt();
}

/* The semaphore counts free pendings and the list holds them. Taking the semaphore first reserves
   an entry, so the list should then not be empty. Returns NULL when none is free in atomic
   context, or when a signal ends the wait. */
u8 *ntnal_take_tx_pending(struct fwapi_state *st)
{
	unsigned long flags;
	u8 *p;

	if (down_trylock(&st->tx_free_sem)) {
		ptl_trace(NULL, "atxpf", 4, (u64)irqs_disabled(),
			  (u64)(hardirq_count() | softirq_count()),
			  (u64)softirq_count(),
			  (u64)(s64)atomic_read(&st->tx_free_sem.count));
		if (ntnal_atomic_context() ||
		    down_interruptible(&st->tx_free_sem)) {
			ptl_trace(NULL, "atxn", 0);
			return NULL;
		}
		ptl_trace(NULL, "atxsf", 0);
	}
	spin_lock_irqsave(&st->tx_free_lock, flags);
	p = st->tx_free;
	if (!p) {
		spin_unlock_irqrestore(&st->tx_free_lock, flags);
		ptl_trace(NULL, "atxnoent", 1,
			  (u64)(s64)atomic_read(&st->tx_free_sem.count));
		/* The semaphore promised an entry that the list does not have, so the two no longer agree. */
		ntnal_fault("allocate_tx_pending entry is NULL");
	}
	/* A free pending keeps the link to the next one in its own first bytes, which a sender may
	   overwrite once it owns the record. */
	st->tx_free = *(u8 **)p;
	__atomic_fetch_sub(&st->tx_free_count, 1, __ATOMIC_RELAXED);
	spin_unlock_irqrestore(&st->tx_free_lock, flags);
	return p;
}

static u32 ntnal_pending_index(struct fwapi_state *st, u8 *p)
{
	return (u32)((p - st->pendings) / NT_PENDING_SIZE);
}

/* A hint, not a reservation: another sender may take the pendings before the caller does. */
int ntnal_can_send(struct ntnal_nic *nic, int n)
{
	/* read without the free-list lock, as VOZU asks from any context */
	return __atomic_load_n(&nic->fwapi->tx_free_count, __ATOMIC_RELAXED) >=
	       (u32)n;
}

void ntnal_fail_pending_tx(void)
{
	ntnal_add_credit();
}

u32 ntnal_get_generation(struct nal_bridge *b)
{
	struct ntnal_private *p = (struct ntnal_private *)b->layer_private;

	return p ? p->generation : 0;
}

/* Flips the low two bits of a destination inside the configured range, using bits 1 and 2 of this
   node's own number. Node 6 gives mask 3, so a message for 100 goes to 103. The result stays in
   the same aligned group of four. */
u32 ntnal_q7_nid(struct ntnal_nic *nic, u32 nid)
{
	u32 mask, out;

	if (portals_hash_q7_nids != 1 || nid < portals_hash_q7_nid_range[0] ||
	    nid > portals_hash_q7_nid_range[1])
		return nid;
	mask = (nic->nid >> 1) & 3;
	out = nid ^ mask;
	ptl_trace(NULL, "trq7nid", 4, (u64)nid, (u64)mask, (u64)nic->nid,
		  (u64)out);
	return out;
}

/* ---- commands ---- */

static void ntnal_post_send(struct fwapi_state *st, u32 pending, u32 nid,
			    u32 words, u64 word_addr)
{
	struct nt_cmd_send __iomem *c;
	unsigned long flags;

	/* The lock spans allocation to publish, so commands from different senders do not mix and the
	   fields are written before accel_publish. */
	spin_lock_irqsave(&st->cmd_lock, flags);
	c = (struct nt_cmd_send __iomem *)accel_allocate_command(st);
	writeb(COMMAND_SEND, &c->code);
	writeb(0, &c->zero);
	writew((u16)pending, &c->pending);
	writel(words, &c->words);
	writeq(word_addr, &c->word_addr);
	writew((u16)nid, &c->nid);
	accel_publish(st);
	spin_unlock_irqrestore(&st->cmd_lock, flags);
}

/* For payloads spread over several fragments: the command gives the count and address of a
   descriptor list in place of one word address. */
void ntnal_post_list(struct fwapi_state *st, u8 code, u32 pending, u32 nid,
		     u32 count, u32 list)
{
	struct nt_cmd_list __iomem *c;
	unsigned long flags;

	spin_lock_irqsave(&st->cmd_lock, flags);
	c = (struct nt_cmd_list __iomem *)accel_allocate_command(st);
	writeb(code, &c->code);
	writeb(0, &c->zero);
	writew((u16)pending, &c->pending);
	writew((u16)nid, &c->nid);
	writel(count, &c->count);
	writel(list, &c->list);
	accel_publish(st);
	spin_unlock_irqrestore(&st->cmd_lock, flags);
}

/* ---- the pending record ---- */

static int ntnal_dma_type(u16 type)
{
	return type == PTL_MSG_PUT || type == PTL_MSG_REPLY;
}

/* Types whose record carries the initiator's offset; for the others the same field, ioff_data,
   holds the header data. */
static int ntnal_has_init_offset(u16 type)
{
	return type == PTL_MSG_GET || type == PTL_MSG_GETPUT ||
	       type == PTL_MSG_CGETPUT || type == PTL_MSG_GETADD;
}

/* Builds the record from the header. src_align must be set before the call, and msg, nid and the
   inline data are left to the caller. */
static void ntnal_fill_pending(struct nt_pending *p, struct ptl_hdr *hdr)
{
	/* Two 13-bit sequence numbers at bits 0 and 13, and the alignment at bit 27. Sequences 5 and 3
	   with alignment 2 give 0x10006005; a sequence of 8192 wraps to 0. */
	u32 w0 = (hdr->rel_seq[0] & 0x1FFF) |
		 (u32)(hdr->rel_seq[1] & 0x1FFF) << 13 |
		 (u32)(hdr->src_align & 3) << 27;

	if (ntnal_dma_type(hdr->type) && hdr->length > NT_INLINE_MAX)
		w0 |= NT_PEND_DMA;
	p->word0 = w0;
	p->length = (u32)hdr->length;
	/* The offset is split into 32 low and 8 high bits: 0x1234567890 becomes 0x34567890 and 0x12.
	   ntnal_integ_send refuses offsets beyond 40 bits. */
	p->roff_lo = (u32)hdr->offset;
	p->roff_hi = (u8)(hdr->offset >> 32);
	p->portal = (u8)hdr->portal;
	p->type = (u8)hdr->type;
	p->one = 1;
	p->uid = hdr->uid;
	p->src_pid = hdr->src_pid;
	p->dst_pid = hdr->dest_pid;
	p->match_bits = hdr->match_bits;
	p->ioff_data = ntnal_has_init_offset(hdr->type) ? hdr->init_offset
							: hdr->hdr_data;
	p->md_handle = (u16)hdr->md_handle;
	p->unlink_count = hdr->md_unlink_count;
}

void ntnal_copy_from_iov(u8 *dst, int kind, struct api_iov *iov, int niov,
			 u64 o, u64 len)
{
	int i;

	if (!iov)
		return;
	/* Turns the byte offset into a fragment index and an offset inside it; later fragments start
	   at 0. With fragments of 6 and 10 bytes, offset 4 and length 5, the loop copies 2 bytes and
	   then 3. It stops early if the fragments run out. */
	ntnal_iov_seek(kind, iov, niov, &i, &o);
	for (; i < niov && len > 0; i++, o = 0) {
		u64 n = iov[i].len - o;

		if (n > len)
			n = len;
		memcpy(dst, __va(iov[i].base + o), n);
		dst += n;
		len -= n;
	}
}

/*
 * Steps common to the senders once a pending is held: the NIC message, the
 * pending, the inline payload and the command. -1 when no NIC message could
 * be had; the caller still holds the pending.
 */
static int ntnal_transmit(struct ntnal_private *P, u8 *pend,
			  struct cookie *cookie, struct ptl_hdr *hdr, u32 nid,
			  int kind, int niov, struct api_iov *iov, u64 offset,
			  u64 len, int flag, const u8 *saved_inline,
			  const char *tag)
{
	struct ntnal_nic *N = P->nic;
	struct fwapi_state *st = N->fwapi;
	struct nt_pending *p = (struct nt_pending *)pend;
	u32 idx = ntnal_pending_index(st, pend);
	int walk = len > NT_INLINE_MAX && niov > 1;
	struct ntnal_msg *m;
	u64 off = offset;
	int i = 0;
	u32 hashed;

	/* Comes before the record is filled, so that a failure leaves nothing to undo and the caller
	   just returns the pending. */
	m = ntnal_allocate_message(N, P, (int)idx, cookie, kind, iov, niov,
				   &off, &i, walk ? len : 0, 0, walk ? 2 : 0);
	if (!m)
		return -1;
	m->flag = flag;
	p->msg = (u64)(unsigned long)m;
	/* The commands carry word addresses, so the byte position inside the first word travels in the
	   header. Inline payloads need none. */
	hdr->src_align =
		len <= NT_INLINE_MAX ? 0 : (u16)((iov[i].base + off) & 3);
	/* The record keeps the real destination; the number changed by ntnal_q7_nid goes into the
	   command alone. */
	p->nid = (u16)nid;
	/* The retry limit counts refusals in a row, so a send that gets this far starts the count
	   afresh. */
	atomic_set(&P->tx_retry, 0);
	ntnal_fill_pending(p, hdr);

	/* Pendings are reused, and bytes of an earlier message would otherwise remain behind a shorter
	   payload. */
	memset(p->inline_data, 0, sizeof(p->inline_data));
	if (len >= 1 && len <= NT_INLINE_MAX) {
		if (saved_inline)
			memcpy(p->inline_data, saved_inline,
			       sizeof(p->inline_data));
		else
			ntnal_copy_from_iov(p->inline_data, kind, iov, niov,
					    offset, len);
	}
	/* These two types have a second operand, described by the cookie: kind, fragment list, count
	   and offset. It goes 8 bytes into the inline area and is at most 8 bytes long. */
	if ((hdr->type == PTL_MSG_CGETPUT || hdr->type == PTL_MSG_GETADD) &&
	    cookie && hdr->length <= 8) {
		ptl_trace(hdr, "oobCPY[", 0);
		ntnal_copy_from_iov(
			p->inline_data + 8, (int)cookie->amo32[0],
			(struct api_iov *)(unsigned long)cookie->amo64[0],
			(int)cookie->amo32[1], cookie->amo64[1], hdr->length);
		ptl_trace(hdr, "oobCPY]", 0);
	}

	hashed = ntnal_q7_nid(N, nid);
	if (len <= NT_INLINE_MAX) {
		ntnal_post_send(st, idx, hashed, 0, 0);
	} else if (niov == 1) {
		/* The word count covers the partial words at both ends: 1000 bytes from address 0x1003
		   take (3 + 1000 + 3) / 4 = 251 words, starting at word 0x400. */
		u64 addr = iov[0].base + offset;

		ntnal_post_send(st, idx, hashed,
				(u32)(((addr & 3) + len + 3) / 4), addr >> 2);
	} else {
		/* The descriptors must be encoded first, as the command takes their count and address from
		   the message. */
		ntnal_encode_transmit(m, len, off, i, iov, niov);
		ntnal_post_list(st, COMMAND_SEND_LIST, idx, hashed, m->ndesc,
				m->desc_addr);
	}
	ptl_trace(hdr, tag, 2, (u64)idx, len);
	return 0;
}

/* A refusal for want of a pending or of VOZU room. */
static int ntnal_refused(struct ntnal_private *P, struct ptl_hdr *hdr,
			 const char *reason, const char *tag)
{
	/* The caller is told to try again until the interface has been refused more than the limit in
	   a row; then the send fails and the count restarts. */
	if (atomic_inc_return(&P->tx_retry) <= NTNAL_TX_RETRY_LIMIT)
		return PTL_AGAIN;
	ntnal_print_tx_limit_error(hdr, reason);
	atomic_set(&P->tx_retry, 0);
	ptl_trace(hdr, tag, 0);
	return PTL_NAL_FAILED;
}

/* Takes a credit, then a pending, then asks VOZU. A nonzero return from vozu_send means VOZU has
   dealt with the message and vrc is the result; zero means it is to be transmitted here, with the
   outcome reported through vozu_tx_complete. */
int ntnal_integ_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
		     struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
		     void *iovp, u64 offset, u64 len, int flag)
{
	struct ntnal_private *P =
		(struct ntnal_private *)nal->nal_bridge->layer_private;
	struct api_iov *iov = (struct api_iov *)iovp;
	struct ntnal_nic *N;
	struct fwapi_state *st;
	int bypass, rc, vrc = 0;
	u8 *pend;

	/* the caller's flag; interrupt-context sends store it too */
	if (private_)
		__atomic_store_n((int *)private_, 1, __ATOMIC_RELAXED);
	if (!P)
		return PTL_NAL_FAILED;
	N = P->nic;
	st = N->fwapi;
	/* Checked before the credit is taken, so nothing has to be given back. The size limits match
	   the 32-bit length and 40-bit offset of the pending record. */
	if ((hdr->dest_pid == 0 && hdr->uid != 0) ||
	    hdr->length > 0xFFFFFFFFULL || len > 0xFFFFFFFFULL ||
	    hdr->offset > 0xFFFFFFFFFFULL)
		return PTL_VAL_FAILED;
	/* With flag set no credit is taken, so each exit below gives one back only when flag is clear. */
	if (!flag) {
		rc = ntnal_get_credit(nal);
		if (rc)
			return rc;
	}
	if (!__atomic_load_n(&N->alive, __ATOMIC_RELAXED) && lus_portals_debug)
		lus_portals_debug(0x400, 0x4000, __FILE__, __func__, __LINE__,
				  0, "send on dead %s\n", "nic");

	bypass = (hdr->portal & 0xFF) == NTNAL_BYPASS_PORTAL ||
		 hdr->dest_pid == 0;
	pend = ntnal_take_tx_pending(st);
	/* An ACK under VOZU may go without a pending: VOZU queues it. */
	if (!pend && (hdr->type != PTL_MSG_ACK || bypass)) {
		if (!flag)
			ntnal_add_credit();
		return ntnal_refused(P, hdr, "no tx pendings", "ntnd!PND");
	}

	if (bypass) {
		/* Messages that skip VOZU have no sequence numbers of its making, so both are sent as
		   zero. */
		hdr->rel_seq[0] = hdr->rel_seq[1] = 0;
		ptl_trace(hdr, "snd!vozu", 1, (u64)hdr->portal);
	} else if (vozu_send(nal, private_, cookie, hdr, nid, pid, kind, niov,
			     iov, offset, len, flag, P->generation, &vrc)) {
		if (vrc && !flag)
			ntnal_add_credit();
		if (!pend) {
			ptl_trace(hdr, "ntQack", 1, (u64)(s64)vrc);
			return vrc;
		}
		/* VOZU dealt with the message itself, so the pending taken in advance is not needed. */
		ntnal_return_tx_pending(st, pend);
		if (vrc == PTL_AGAIN)
			return ntnal_refused(P, hdr, "low memory", "ntnd!BRS");
		return vrc;
	} else if (!pend) {
		/* Here the message is an ACK with no pending to carry it. VOZU is told to try again, and
		   the caller sees success. */
		ptl_trace(hdr, "ntQack2", 0);
		vozu_tx_complete(nid, PTL_AGAIN);
		return PTL_OK;
	}

	if (ntnal_transmit(P, pend, cookie, hdr, nid, kind, niov, iov, offset,
			   len, flag, NULL, "ntIsend")) {
		ntnal_return_tx_pending(st, pend);
		ptl_trace(hdr, "ntnd!MSG", 0);
		if (!bypass) {
			/* VOZU holds a copy and sends it again, on this send's
			 * credit. */
			vozu_tx_complete(nid, PTL_AGAIN);
			return PTL_OK;
		}
		/* Without VOZU nobody holds a copy, so the credit goes back and the caller must repeat the
		   send. */
		if (!flag)
			ntnal_add_credit();
		return PTL_AGAIN;
	}
	if (!bypass)
		vozu_tx_complete(nid, PTL_OK);
	return PTL_OK;
}

/* Sends again a message VOZU already holds. No credit is taken or returned, and vozu_tx_complete
   is not called; -1 tells the caller that nothing went out and the pending, if any, was returned. */
int ntnal_integ_resend(struct nal_cb *nal, struct cookie *cookie,
		       struct ptl_hdr *hdr, u32 nid, u16 pid, int kind,
		       int niov, void *iov, u64 offset, u64 len, int flag,
		       const u8 *saved_inline)
{
	struct ntnal_private *P =
		(struct ntnal_private *)nal->nal_bridge->layer_private;
	struct fwapi_state *st;
	u8 *pend;

	if (!P)
		return -1;
	st = P->nic->fwapi;
	pend = ntnal_take_tx_pending(st);
	if (!pend) {
		ptl_trace(hdr, "rsnd!PND", 0);
		return -1;
	}
	if (ntnal_transmit(P, pend, cookie, hdr, nid, kind, niov,
			   (struct api_iov *)iov, offset, len, flag,
			   hdr->type == PTL_MSG_GETPUT_REPLY ? saved_inline
							     : NULL,
			   "ntIrsnd")) {
		ntnal_return_tx_pending(st, pend);
		ptl_trace(hdr, "rsnd!MSG", 0);
		return -1;
	}
	return 0;
}

/* Sends a bare header, with no payload, credit or VOZU. Returns 0 when posted and 1 when no
   pending was free. */
int ntnal_base_send(struct ntnal_nic *nic, struct ptl_hdr *hdr)
{
	struct fwapi_state *st = nic->fwapi;
	struct nt_pending *p;
	u8 *pend;

	pend = ntnal_take_tx_pending(st);
	if (!pend) {
		ptl_trace(hdr, "bsnd!PND", 0);
		return 1;
	}
	p = (struct nt_pending *)pend;
	/* Zero marks a record without a NIC message; ntnal_transmit stores the message pointer here. */
	p->msg = 0;
	hdr->src_align = 0;
	ntnal_fill_pending(p, hdr);
	memset(p->inline_data, 0, sizeof(p->inline_data));
	p->nid = (u16)hdr->dest_nid;
	ntnal_post_send(st, ntnal_pending_index(st, pend),
			ntnal_q7_nid(nic, hdr->dest_nid), 0, 0);
	ptl_trace(hdr, "basesnd", 0);
	return 0;
}
