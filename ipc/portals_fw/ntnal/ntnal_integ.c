/*
 * The chip interrupt and the receive path: the handler drains the generic
 * event queue and acts on each word; arriving messages are rebuilt into a
 * receive context, handed to the library, and placed by the recv slot
 * (receive commands with DMA lists, or the inline payload kept for the
 * completion); completions finalize messages and give pendings back.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/nmi.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/page.h>

#include "ntnal.h"
#include "vozu.h"
#include "ptl_trace.h"

/* Takes chip event words one by one and routes each to a send, receive, IP or fault path. A
   pending's msg word links the steps: the recv slot stores a message there while lib_parse runs,
   and the completion event reads it back to finalize and free it. Header events keep their receive
   context on the heap because completion comes later, while inline events finish everything at
   once from the stack. Atomic messages change memory under ptl_amo_lock in the event that parses
   them, so completion must not apply them again. */
extern u32 send_hb_2_l0(void);
module_weak_import(send_hb_2_l0);

int ntnal_fifo_full;

/* Types whose memory update happens under ptl_amo_lock during parsing; ntnal_rx_done uses the same
   test to avoid a second update. */
static int ntnal_atomic_type(u16 type)
{
	return type == PTL_MSG_GETPUT || type == PTL_MSG_CGETPUT ||
	       type == PTL_MSG_GETADD;
}

static struct ntnal_msg *ntnal_pending_msg(struct nt_pending *p)
{
	return (struct ntnal_msg *)(unsigned long)p->msg;
}

/* The interface a message belongs to, while it is open. */
static struct nal_cb *ntnal_msg_nal(struct ntnal_msg *m)
{
	struct ntnal_private *p = m->priv;

	if (!p || !p->active || !p->bridge)
		return NULL;
	return p->bridge->nal_cb;
}

/* priv is saved and cleared before the slot is freed, because the interface reference must still
   be dropped and the slot may be reused afterwards. */
static void ntnal_release_msg(struct ntnal_nic *nic, struct ntnal_msg *m)
{
	struct ntnal_private *p = m->priv;

	m->priv = NULL;
	if (p)
		ntnal_deref(p);
	ntnal_free_message(nic, m);
}

static void ntnal_rebuild(struct ntnal_nic *nic, struct ntnal_rx_ctx *ctx,
			  u32 index)
{
	struct nt_pending *p = ntnal_pending(nic->fwapi, index);
	u8 *raw = (u8 *)p;
	struct ptl_hdr *h = &ctx->hdr;
	u32 w0 = p->word0;
	u64 v = p->ioff_data;

	memset(ctx, 0, sizeof(*ctx));
	/* The context points into the pending instead of copying the payload, so the pending must stay
	   held for as long as the payload is needed. */
	ctx->pending = raw;
	ctx->index = index;
	h->dest_nid = nic->nid;
	h->src_nid = p->nid;
	/* the firmware's receive layout: destination pid first */
	h->dest_pid = p->src_pid;
	h->src_pid = p->dst_pid;
	h->rel_seq[0] = NT_PEND_SEQ0(w0);
	h->rel_seq[1] = NT_PEND_SEQ1(w0);
	h->uid = p->uid;
	h->jid = 0;
	/* Keeps the low six bits and flips the lowest: 0x44 becomes 4, then 5. */
	h->type = (u16)((p->type & 0x3F) ^ 1);
	h->src_align = (u16)NT_PEND_ALIGN(w0);
	h->md_handle = p->md_handle;
	h->md_unlink_count = p->unlink_count;
	h->portal = p->portal;
	h->w2w = 0;
	h->match_bits = p->match_bits;
	h->length = p->length;
	/* The high half is widened before the shift so its bits survive: low 0x10 with high 1 gives
	   0x100000010. */
	h->offset = p->roff_lo | (u64)p->roff_hi << 32;
	/* The pending has one word for these two fields, so both get the same value whatever the type. */
	h->init_offset = v;
	h->hdr_data = v;
}

/* ---- placing payloads ---- */

/* n bytes of the iovec from the context's offset, in or out. */
static void ntnal_iov_move(struct ntnal_rx_ctx *ctx, u8 *buf, u64 n, int out)
{
	int i;
	u64 o = ctx->offset;

	/* Turns the offset into an entry and a position inside it. With entries of 100 and 50 bytes,
	   offset 90 and n 30, the loop moves 10 bytes from the first entry, then 20 from the start of
	   the second. */
	ntnal_iov_seek(ctx->kind, ctx->iov, ctx->niov, &i, &o);
	for (; i < ctx->niov && n > 0; i++, o = 0) {
		u64 piece = ctx->iov[i].len - o;
		/* Entries hold physical addresses, which the CPU can only copy through their kernel
		   mapping. */
		u8 *mem = (u8 *)__va(ctx->iov[i].base + o);

		if (piece > n)
			piece = n;
		if (out)
			memcpy(buf, mem, piece);
		else
			memcpy(mem, buf, piece);
		buf += piece;
		n -= piece;
	}
}

/* memcpy keeps the read valid at unaligned addresses. Any width other than 1, 2 or 4 reads eight
   bytes, so callers check the width first. */
static u64 ntnal_load(const u8 *p, u64 n)
{
	u8 b1;
	u16 b2;
	u32 b4;
	u64 b8;

	switch (n) {
	case 1:
		memcpy(&b1, p, 1);
		return b1;
	case 2:
		memcpy(&b2, p, 2);
		return b2;
	case 4:
		memcpy(&b4, p, 4);
		return b4;
	default:
		memcpy(&b8, p, 8);
		return b8;
	}
}

static void ntnal_store(u8 *p, u64 n, u64 v)
{
	u8 b1 = (u8)v;
	u16 b2 = (u16)v;
	u32 b4 = (u32)v;

	switch (n) {
	case 1:
		memcpy(p, &b1, 1);
		break;
	case 2:
		memcpy(p, &b2, 2);
		break;
	case 4:
		memcpy(p, &b4, 4);
		break;
	default:
		memcpy(p, &v, 8);
		break;
	}
}

/* Writes the inline payload at *cursor to the context's iovec and moves the cursor past the bytes
   used. For compare and add, the operand sits eight bytes into the payload. A failed compare or an
   unsupported width leaves both memory and cursor unchanged. */
void handle_rcv_buf(struct ntnal_rx_ctx *ctx, u8 **cursor)
{
	u64 n = ctx->mlength;
	u8 *c = *cursor;
	unsigned long flags = 0;
	u16 type = ctx->hdr.type;
	int width = n == 1 || n == 2 || n == 4 || n == 8;

	/* Held across the read, the compare or add, and the write, so other holders of this lock never
	   see a half-done update. It is NULL when the cookie has no descriptor. */
	if (ctx->md_lock)
		spin_lock_irqsave(ctx->md_lock, flags);
	/* PTL_MSG_GETPUT is not listed because it needs no operand: the plain copy below stores its
	   new value. */
	if (type == PTL_MSG_CGETPUT || type == PTL_MSG_GETADD) {
		u8 old[8] = {0};

		/* old holds eight bytes, so only the supported widths may be read into it. */
		if (width)
			ntnal_iov_move(ctx, old, n, 1);
		if (type == PTL_MSG_CGETPUT) {
			ptl_trace(&ctx->hdr, "hndlcgp", 0);
			if (!width ||
			    ntnal_load(old, n) != ntnal_load(c + 8, n)) {
				ptl_trace(&ctx->hdr, "hcgp!=", 0);
				goto out;
			}
			ptl_trace(&ctx->hdr, "hcgp=", 0);
		} else {
			ptl_trace(&ctx->hdr, "hndlgad[", 0);
			/* other widths write nothing but complete */
			if (!width)
				goto out;
			/* The sum goes back into the payload so the common copy below writes it. It wraps at
			   the operand width: for n 1, 0xFF plus 2 stores 0x01. */
			ntnal_store(c, n,
				    ntnal_load(c + 8, n) + ntnal_load(old, n));
			ptl_trace(&ctx->hdr, "hndlgad]", 0);
		}
	}
	if (n > NT_INLINE_MAX)
		n = NT_INLINE_MAX;
	ntnal_iov_move(ctx, c, n, 0);
	*cursor = c + n;
out:
	if (ctx->md_lock)
		spin_unlock_irqrestore(ctx->md_lock, flags);
}

/* Must run before a receive command is published, since the completion event finds the message
   only through this word. */
static void ntnal_attach(struct ntnal_rx_ctx *ctx, struct ntnal_msg *m)
{
	((struct nt_pending *)ctx->pending)->msg = (u64)(unsigned long)m;
}

static void ntnal_post_recv(struct fwapi_state *st, u32 pending, u32 len,
			    u64 phys)
{
	struct nt_cmd_recv __iomem *c;
	unsigned long flags;

	/* Covers allocation through publishing, so commands from other CPUs cannot interleave and the
	   fields are written before the command is published. */
	spin_lock_irqsave(&st->cmd_lock, flags);
	c = (struct nt_cmd_recv __iomem *)accel_allocate_command(st);
	writeb(COMMAND_RECV, &c->code);
	writew((u16)pending, &c->pending);
	writel(len, &c->length);
	writeq(phys, &c->phys);
	accel_publish(st);
	spin_unlock_irqrestore(&st->cmd_lock, flags);
}

int ntnal_integ_recv(struct nal_cb *nal, void *ctxp, struct cookie *cookie,
		     int kind, int niov, void *iovp, u64 offset, u64 mlength,
		     u64 rlength)
{
	struct ntnal_rx_ctx *ctx = (struct ntnal_rx_ctx *)ctxp;
	struct ntnal_private *P =
		(struct ntnal_private *)nal->nal_bridge->layer_private;
	struct ntnal_nic *nic = &ntnal_nic_rec;
	struct api_iov *iov = (struct api_iov *)iovp;
	struct ntnal_msg *m;
	u64 o = offset;
	int i = 0;

	if (lus_portals_debug)
		lus_portals_debug(0x400, 0x4000, __FILE__, __func__, __LINE__,
				  0, "recv: %lx %d %d %d %d %d\n",
				  (unsigned long)cookie, (int)mlength,
				  (int)rlength, nal->pid, ctx->hdr.src_align,
				  (int)offset);

	/* The full length decides, not the accepted one: a long message cut down to 4 bytes still
	   takes a command route below. */
	if (rlength <= NT_INLINE_MAX) {
		m = ntnal_allocate_message(nic, P, (int)ctx->index, cookie, 0,
					   NULL, 0, &o, &i, 0, 0, 0);
		if (!m)
			ntnal_fault("allocate message failure: %lx\n",
				    (unsigned long)nal);
		ctx->inline_data = ctx->pending + NT_PEND_INLINE;
		ctx->kind = kind;
		ctx->niov = niov;
		ctx->iov = iov;
		ctx->offset = offset;
		ctx->mlength = mlength;
		ctx->md_lock = cookie && cookie->md ? &cookie->md->lock : NULL;
		/* Marks a receive; ntnal_tx_done gives a send credit back only for flag 0. */
		m->flag = 1;
		m->rx_ctx = ctx;
		/* Hands the context over to the message, which is why ntnal_header_event does not free it
		   in this case. */
		m->resource = ctx;
		m->release = portals_mem_free;
		ntnal_attach(ctx, m);
		/* copied on the completion event (atomics at the header event)
		 */
		return (int)(u32)rlength;
	}
	/* One command can describe one contiguous piece. With nothing to accept, the address is 0 and
	   the iovec is not touched. */
	if (niov == 1 || mlength == 0) {
		m = ntnal_allocate_message(nic, P, (int)ctx->index, cookie, 0,
					   NULL, 0, &o, &i, 0, 0, 0);
		if (!m)
			ntnal_fault("allocate message failure: %lx\n",
				    (unsigned long)nal);
		m->flag = 1;
		ntnal_attach(ctx, m);
		ntnal_post_recv(nic->fwapi, ctx->index, (u32)mlength,
				mlength ? iov[0].base + offset : 0);
		return (int)(u32)rlength;
	}
	/* Must precede the encoding, which takes its starting entry i and position o from here.
	   rlength - mlength is the part of the message the iovec does not take. */
	m = ntnal_allocate_message(nic, P, (int)ctx->index, cookie, kind, iov,
				   niov, &o, &i, mlength, rlength - mlength, 3);
	if (!m)
		ntnal_fault("allocate message failure: %lx\n",
			    (unsigned long)nal);
	m->flag = 1;
	ntnal_encode_receive(m, ctx->hdr.src_align, iov, niov, i, o, mlength,
			     rlength);
	ntnal_attach(ctx, m);
	ntnal_post_list(nic->fwapi, COMMAND_RECV_LIST, ctx->index,
			ntnal_q7_nid(nic, ctx->hdr.src_nid), m->ndesc,
			m->desc_addr);
	return (int)(u32)rlength;
}

/* Drops a message nobody will receive. An inline event without bulk data returns its pending at
   once; otherwise a message without a cookie is attached, so completion frees it and finalizes
   nothing. */
void discard(struct ntnal_nic *nic, struct ntnal_rx_ctx *ctx, int inline_)
{
	u64 len = ctx->hdr.length;
	int data = (ctx->hdr.type == PTL_MSG_PUT ||
		    ctx->hdr.type == PTL_MSG_REPLY) &&
		   len > NT_INLINE_MAX;
	struct ntnal_msg *m;
	u64 o = 0;
	int i = 0;

	if (!data && inline_) {
		accel_get(nic->fwapi, (int)ctx->index, 0);
		return;
	}
	m = ntnal_allocate_message(nic, NULL, (int)ctx->index, NULL, 0, NULL, 0,
				   &o, &i, 0, data ? len : 0, data ? 2 : 0);
	if (!m)
		ntnal_fault("discard allocate message failure: %lx\n",
			    (unsigned long)nic);
	m->flag = 1;
	/* Covers the alignment lead plus the data, rounded up to four bytes: alignment 2 and length
	   101 make 103, so 104. */
	if (data)
		ntnal_discard_region(m, (ctx->hdr.src_align + len + 3) & ~3ULL);
	ntnal_attach(ctx, m);
	/* without data the completion event cleans up */
	if (data)
		ntnal_post_list(nic->fwapi, COMMAND_RECV_LIST, ctx->index,
				ntnal_q7_nid(nic, ctx->hdr.src_nid), m->ndesc,
				m->desc_addr);
}

/* ---- event paths ---- */

static void ntnal_header_event(struct ntnal_nic *nic, u32 L)
{
	struct ntnal_rx_ctx *ctx;
	struct nt_pending *p = ntnal_pending(nic->fwapi, L);
	struct ntnal_msg *m;
	struct nal_cb *nal;
	unsigned long flags = 0;
	int r, rc, amo;

	ctx = (struct ntnal_rx_ctx *)portals_mem_alloc(sizeof(*ctx));
	if (!ctx)
		ntnal_fault("can't malloc rx_context\n");
	ntnal_rebuild(nic, ctx, L);
	/* A message attaches itself below; what the word held is stale. */
	p->msg = 0;

	r = vozu_handle_rx(&ctx->hdr);
	/* Zero goes on to parsing. A negative result discards the message, and -PTL_AGAIN also ends
	   the receive with that code. */
	if (r) {
		if (r < 0) {
			discard(nic, ctx, 0);
			if (r == -PTL_AGAIN) {
				ptl_trace(&ctx->hdr, "PSflow", 1,
					  (u64)__atomic_load_n(
						  &nic->fwapi->tx_free_count,
						  __ATOMIC_RELAXED));
				vozu_rx_end(ctx->hdr.src_nid, &ctx->hdr,
					    PTL_AGAIN);
			}
		}
		portals_mem_free(ctx);
		return;
	}
	nal = nal_from_pid(ctx->hdr.dest_pid);
	if (!nal) {
		if (lus_portals_debug)
			lus_portals_debug(
				0x400, 0x4000, __FILE__, __func__, __LINE__, 0,
				"%s: no nal for msg from %d:%d to pid %d\n",
				"handle_put_start", ctx->hdr.src_nid,
				ctx->hdr.src_pid, ctx->hdr.dest_pid);
		ptl_trace(&ctx->hdr, "hps!NAL", 0);
		discard(nic, ctx, 0);
		vozu_rx_end(ctx->hdr.src_nid, &ctx->hdr, 0);
		portals_mem_free(ctx);
		return;
	}
	amo = ntnal_atomic_type(ctx->hdr.type);
	/* Taken before parsing and held until memory is updated, so two atomics on different CPUs
	   cannot mix their steps. */
	if (amo)
		spin_lock_irqsave(&ptl_amo_lock, flags);
	rc = lib_parse(nal, &ctx->hdr, ctx);
	if (rc)
		ptl_trace(&ctx->hdr, "PRSFAILp", 1, (u64)(s64)rc);
	/* Still zero if lib_parse attached no message. */
	m = ntnal_pending_msg(p);
	if (amo) {
		if (m && m->cookie) {
			u8 *cursor = ctx->pending + NT_PEND_INLINE;

			handle_rcv_buf(ctx, &cursor);
		}
		spin_unlock_irqrestore(&ptl_amo_lock, flags);
	}
	vozu_rx_end(ctx->hdr.src_nid, &ctx->hdr, rc);
	/* Comes last because the calls above read ctx->hdr. A message that kept the context frees it
	   at completion; with a command route or no message, it is freed here. */
	if (!m || m->rx_ctx != ctx)
		portals_mem_free(ctx);
}

/* The payload is already in the pending, so parsing, copying, finalizing and returning the pending
   all happen in this one call. */
static void ntnal_inline_event(struct ntnal_nic *nic, u32 L)
{
	struct ntnal_rx_ctx ctx;
	struct nt_pending *p = ntnal_pending(nic->fwapi, L);
	struct ntnal_msg *m;
	struct nal_cb *nal;
	unsigned long flags = 0;
	int r, rc, amo;

	ntnal_rebuild(nic, &ctx, L);
	r = vozu_handle_rx(&ctx.hdr);
	if (r < 0) {
		discard(nic, &ctx, 1);
		if (r == -PTL_AGAIN)
			vozu_rx_end(ctx.hdr.src_nid, &ctx.hdr, PTL_AGAIN);
		return;
	}
	if (r > 0) {
		accel_get(nic->fwapi, (int)L, 0);
		return;
	}
	nal = nal_from_pid(ctx.hdr.dest_pid);
	if (!nal) {
		ptl_trace(&ctx.hdr, "vsm!NAL", 0);
		accel_get(nic->fwapi, (int)L, 0);
		vozu_rx_end(ctx.hdr.src_nid, &ctx.hdr, 0);
		return;
	}
	p->msg = 0;
	amo = ntnal_atomic_type(ctx.hdr.type);
	if (amo)
		spin_lock_irqsave(&ptl_amo_lock, flags);
	rc = lib_parse(nal, &ctx.hdr, &ctx);
	if (rc)
		ptl_trace(&ctx.hdr, "PRSFAILv", 1, (u64)(s64)rc);
	m = ntnal_pending_msg(p);
	if (m && m->cookie) {
		u8 *cursor = ctx.pending + NT_PEND_INLINE;

		handle_rcv_buf(&ctx, &cursor);
		/* Memory is updated by now, so the lock is dropped before lib_finalize runs. */
		if (amo)
			spin_unlock_irqrestore(&ptl_amo_lock, flags);
		if (lib_finalize(nal, nal->bridge_private, m->cookie, 0))
			ptl_trace(&ctx.hdr, "vfinFAIL", 2, (u64)L,
				  (u64)ctx.hdr.src_nid);
	} else if (amo) {
		spin_unlock_irqrestore(&ptl_amo_lock, flags);
	}
	if (m) {
		/* the resource is this stack context: only the slot goes */
		m->resource = NULL;
		ntnal_release_msg(nic, m);
		p->msg = 0;
	}
	/* Given back only after the copy, which reads from the pending; vozu_rx_end needs just the
	   header copy in ctx. */
	accel_get(nic->fwapi, (int)L, 0);
	vozu_rx_end(ctx.hdr.src_nid, &ctx.hdr, rc);
}

static void ntnal_tx_done(struct ntnal_nic *nic, u32 L)
{
	struct fwapi_state *st = nic->fwapi;
	struct nt_pending *p = ntnal_pending(st, L);
	struct ntnal_msg *m = ntnal_pending_msg(p);
	struct ptl_hdr h;
	struct nal_cb *nal;
	int r;

	/* vozu_finalize_tx gets only the peer and sequence number, rebuilt from the pending. Only a
	   result of 1 lets the message be finalized. */
	memset(&h, 0, sizeof(h));
	h.dest_nid = p->nid;
	h.rel_seq[0] = NT_PEND_SEQ0(p->word0);
	r = vozu_finalize_tx(&h);
	nal = m ? ntnal_msg_nal(m) : NULL;
	if (nal && r == 1 && m->cookie) {
		if (lib_finalize(nal, nal->bridge_private, m->cookie, 0))
			ptl_trace(&h, "tfinFAIL", 3, (u64)L, (u64)h.rel_seq[0],
				  (u64)h.dest_nid);
		else
			ptl_trace(&h, "fintx", 2, (u64)h.rel_seq[0],
				  (u64)h.dest_nid);
	}
	/* Cleared before the pending is returned, because another sender may then take it and store
	   its own message. */
	p->msg = 0;
	ntnal_return_tx_pending(st, (u8 *)p);
	if (m) {
		if (m->flag == 0 && r >= 0)
			ntnal_add_credit();
		ntnal_release_msg(nic, m);
	}
}

static void ntnal_rx_done(struct ntnal_nic *nic, u32 L)
{
	struct nt_pending *p = ntnal_pending(nic->fwapi, L);
	struct ntnal_msg *m = ntnal_pending_msg(p);

	if (m && m->cookie) {
		struct ntnal_private *P = m->priv;

		/* an interface being shut down is not finalized */
		if (P && P->active && P->bridge) {
			struct nal_cb *nal = P->bridge->nal_cb;
			struct ntnal_rx_ctx *ctx =
				(struct ntnal_rx_ctx *)m->rx_ctx;

			/* Without a context the payload went through a receive command, so there is nothing to
			   copy. */
			if (ctx && !ntnal_atomic_type(ctx->hdr.type)) {
				u8 *cursor = ctx->inline_data;

				handle_rcv_buf(ctx, &cursor);
			}
			if (lib_finalize(nal, nal->bridge_private, m->cookie,
					 0))
				ptl_trace(NULL, "rfinFAIL", 2, (u64)L,
					  (u64)p->nid);
		} else if (lus_portals_debug) {
			lus_portals_debug(0x400, 0x4000, __FILE__, __func__,
					  __LINE__, 0, "no finalize %s\n",
					  "called");
		}
	}
	if (m) {
		p->msg = 0;
		ntnal_release_msg(nic, m);
	}
	/* Runs even without a message, and last, because the inline payload copied above lives in the
	   pending. */
	accel_get(nic->fwapi, (int)L, 0);
}

/* The thresholds add up: level 2 is only traced, 3 also sets the flag and notifies, 12 also kills
   the application, and 15 faults before any of that. */
static void ntnal_fifo_event(u32 level)
{
	if (level > 14) {
		ptl_trace(NULL, "fifokill", 2, (u64)level,
			  (u64)ntnal_fifo_full);
		ntnal_fault("ntnal: Nautrel RX FIFO full (0x%x)\n", level);
	}
	if (level > 2) {
		ntnal_fifo_full = 1;
		vozu_notify_nic_state(1);
	}
	ptl_trace(NULL, "fifofull", 2, (u64)level, (u64)ntnal_fifo_full);
	if (level > 10) {
		printk("ntnal: Nautrel RX FIFO full (0x%x) - killing "
		       "application\n",
		       level);
		ptl_kill_app();
	}
}

static int ntnal_is_end(u32 code)
{
	return code == 1 || code == 3 || code == 5 || code == 7 || code == 17 ||
	       code == 19 || code == 25 || code == 29;
}

/* Codes whose argument names a pending of the generic process. */
static int ntnal_names_pending(u32 code)
{
	return code == NT_EV_PUT_START || code == NT_EV_INLINE ||
	       code == NT_EV_SEND_END || ntnal_is_end(code) || code == 13 ||
	       code == 15 || code == 21 || code == NT_EV_CAM_OVERFLOW ||
	       code == NT_EV_IP_TX_END;
}

/* Send completions have a tighter bound, as send pendings lie below ntx. With 100 pendings and ntx
   40, index 50 is valid for a header event but faults for NT_EV_SEND_END. */
static void ntnal_handle_event(struct ntnal_nic *nic, u32 code, u32 L)
{
	struct fwapi_state *st = nic->fwapi;

	/* The firmware names pendings it handed out; anything else means the
	 * two sides no longer agree. */
	if (ntnal_names_pending(code) &&
	    (L >= nic->generic->npendings ||
	     ((code == NT_EV_SEND_END || code == NT_EV_IP_TX_END) &&
	      L >= st->ntx)))
		ntnal_fault("ntnal: event %u for pending %u out of range\n",
			    code, L);

	switch (code) {
	case NT_EV_PUT_START:
		ntnal_header_event(nic, L);
		break;
	case NT_EV_INLINE:
		ntnal_inline_event(nic, L);
		break;
	case NT_EV_SEND_END:
		ntnal_tx_done(nic, L);
		break;
	case 13:
	case 15:
	case 21:
		accel_get(st, (int)L, 0);
		break;
	case NT_EV_CAM_OVERFLOW:
		ptl_trace(NULL, "CAM_OVF", 1, (u64)L);
		/* The node id must be read before the pending is freed on the next line. */
		vozu_handle_dropped_rx(ntnal_pending(st, L)->nid);
		accel_free_pending(st, (int)L, 0);
		break;
	case NT_EV_KILL_PID:
		printk("ntnal: got firmware request to kill pid %d (NOT "
		       "IMPLEMENTED)\n",
		       L);
		break;
	/* The fault cases have no break and rely on ntnal_fault not returning. */
	case 129:
		ntnal_fault("ntnal: TX dma queue parity error\n");
	case 130:
		ntnal_fault("ntnal: RX dma queue parity error\n");
	case 131:
		ntnal_fault("ntnal: tx parity error - may have sent corrupt "
			    "data\n");
	case 132:
		ntnal_fault("ntnal: rx flush error???\n");
	case 133:
		ntnal_fault(
			"ntnal: RX message CRC error possibly from node %d\n",
			L);
	case 134:
		ntnal_fault("ntnal: RX packet sequence number error\n");
	case 135:
		ntnal_fault("ntnal: RX message header CRC error possibly from "
			    "node %d\n",
			    L);
	case NT_EV_FIFO_FULL:
		ntnal_fifo_event(L);
		break;
	case NT_EV_FIFO_CLEAR:
		ntnal_fifo_full = 0;
		ptl_trace(NULL, "fifo_clr", 0);
		vozu_notify_nic_state(0);
		break;
	case NT_EV_IP_TX_END:
		ntnal_ip_tx_end(nic, L);
		break;
	case NT_EV_IP_RX:
		ntnal_ip_rx(nic, L);
		break;
	case NT_EV_IP_NO_BUFS:
		ntnal_ip_rx_refill(nic);
		break;
	default:
		/* Receive completions arrive here; codes not known at all are ignored. */
		if (ntnal_is_end(code))
			ntnal_rx_done(nic, L);
		break;
	}
}

void ntnal_integ_interrupt_handler(struct ntnal_nic *nic)
{
	struct fwapi_state *st = nic->fwapi;
	unsigned long flags;
	u32 count = 0, w;

	/* read by senders on other CPUs without a lock */
	__atomic_store_n(&nic->alive, 1, __ATOMIC_RELAXED);
	/* Handlers on several CPUs may share this lock, while a writer waits until the queue is
	   drained. */
	read_lock_irqsave(&ptl_interrupt_lock, flags);
	while (nic->generic) {
		w = accel_check_eq(st, 0);
		if (!w)
			break;
		count++;
		/* The word is already copied, so its queue slot can be released before the event is
		   handled. */
		accel_advance_eq(st, 0);
		if (w == NT_EVENT_IGNORE)
			continue;
		ntnal_handle_event(nic, NT_EVENT_CODE(w), NT_EVENT_ARG(w));
		/* True on every 8192nd word, so a long drain does not trip the watchdog. An ignored word
		   at that count skips the step. */
		if (!(count & 0x1FFF)) {
			touch_nmi_watchdog();
			/* The weak symbol is NULL when nothing provides it. */
			if (weak_send_hb_2_l0)
				weak_send_hb_2_l0();
			ptl_trace(NULL, "ntnAlive", 1, (u64)count);
		}
	}
	read_unlock_irqrestore(&ptl_interrupt_lock, flags);
}
