/*
 * On-node transfers. Between two processes of this node a message need not
 * cross the chip: the header goes straight to the target interface's
 * lib_parse, and the data moves once, from the source MD's pinned pages to
 * the target MD's, through the direct mapping of physical memory. The
 * whole operation ends inside the initiator's call.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/system.h>

#include "lib_data.h"
#include "ptl_trace.h"

/* ---- walking physical lists ---- */

struct w2w_cur {
	struct api_iov *iov;
	u32 niov;
	u32 i;	 /* segment */
	u64 off; /* into it */
};

/*
 * Positions c at offset bytes into a list. A list made from a single user
 * buffer holds one segment per page after the first, so there the walk
 * jumps whole pages.
 */
static void cur_seek(struct w2w_cur *c, struct api_iov *iov, u32 niov,
		     u32 api_niov, u64 offset)
{
	c->iov = iov;
	c->niov = iov ? niov : 0;
	c->i = 0;
	if (api_niov == 1 && c->niov > 1 && offset >= iov[0].len) {
		u64 rest = offset - iov[0].len;
		u64 page = 1 + rest / PAGE_SIZE;

		if (page < c->niov && iov[page].len > rest % PAGE_SIZE) {
			c->i = (u32)page;
			c->off = rest % PAGE_SIZE;
			return;
		}
	}
	while (c->i < c->niov && offset >= c->iov[c->i].len) {
		offset -= c->iov[c->i].len;
		c->i++;
	}
	c->off = offset;
}

/* Bytes from c to the end of the physically contiguous run it is in. */
static u64 cur_run(struct w2w_cur *c)
{
	u64 run, end;
	u32 j;

	if (c->i >= c->niov)
		return 0;
	run = c->iov[c->i].len - c->off;
	end = c->iov[c->i].base + c->iov[c->i].len;
	for (j = c->i + 1; j < c->niov && c->iov[j].base == end; j++) {
		run += c->iov[j].len;
		end += c->iov[j].len;
	}
	return run;
}

static void cur_advance(struct w2w_cur *c, u64 n)
{
	while (n && c->i < c->niov) {
		u64 left = c->iov[c->i].len - c->off;

		if (n < left) {
			c->off += n;
			return;
		}
		n -= left;
		c->i++;
		c->off = 0;
	}
}

static inline u64 cur_phys(struct w2w_cur *c)
{
	return c->iov[c->i].base + c->off;
}

/* Copies len bytes from the physical address src to the descriptor's
 * destination cursor. */
static void w2w_copy_from_phys2(u64 src, u64 len, struct w2w_src *d)
{
	memcpy(__va(d->cursor), __va(src), len);
	d->cursor += len;
}

/* The descriptor's source from its offset, walking on from where the last
 * piece ended. */
static void src_cur(struct w2w_src *d, struct w2w_cur *c)
{
	if (d->seg_at == d->offset && d->iov && d->seg < d->niov) {
		c->iov = d->iov;
		c->niov = d->niov;
		c->i = d->seg;
		c->off = d->seg_off;
		return;
	}
	cur_seek(c, d->iov, d->niov, d->api_niov, d->offset);
}

/*
 * Fills the destination piece [dst, dst + len) from the descriptor's
 * source and advances the descriptor's offset; the bytes the source has.
 */
static u64 w2w_copy_from_phys1(u64 dst, u64 len, struct w2w_src *d)
{
	struct w2w_cur s;
	u64 done = 0;

	src_cur(d, &s);
	d->cursor = dst;
	while (done < len) {
		u64 n = cur_run(&s);

		if (!n)
			break;
		if (n > len - done)
			n = len - done;
		w2w_copy_from_phys2(cur_phys(&s), n, d);
		cur_advance(&s, n);
		done += n;
	}
	d->offset += done;
	d->seg = s.i;
	d->seg_off = s.off;
	d->seg_at = d->offset;
	return done;
}

/* Copies len bytes at offset of a list into buf, through the direct map. */
static void copy_from_phys(struct api_iov *iov, u32 niov, u32 api_niov,
			   u64 offset, u64 len, u8 *buf)
{
	struct w2w_cur c;

	cur_seek(&c, iov, niov, api_niov, offset);
	while (len) {
		u64 n = cur_run(&c);

		if (!n)
			break;
		if (n > len)
			n = len;
		memcpy(buf, __va(cur_phys(&c)), n);
		cur_advance(&c, n);
		buf += n;
		len -= n;
	}
}

static void copy_to_phys(struct api_iov *iov, u32 niov, u32 api_niov,
			 u64 offset, u64 len, const u8 *buf)
{
	struct w2w_cur c;

	cur_seek(&c, iov, niov, api_niov, offset);
	while (len) {
		u64 n = cur_run(&c);

		if (!n)
			break;
		if (n > len)
			n = len;
		memcpy(__va(cur_phys(&c)), buf, n);
		cur_advance(&c, n);
		buf += n;
		len -= n;
	}
}

/* ---- receive routines ---- */

int lib_w2w_recv(struct nal_cb *nal, void *ctx, struct cookie *cookie,
		 int api_niov, int niov, void *iov, u64 offset, u64 mlen,
		 u64 rlen)
{
	struct w2w_src *d = (struct w2w_src *)ctx;
	struct memd *md;
	struct w2w_cur c;
	u64 left = mlen;

	ptl_trace(NULL, "w2w_recv", 1, mlen);
	if (!cookie)
		return 0;
	md = cookie->md;
	if (d && md && mlen) {
		spin_lock_irqsave(&md->lock, md->lock_flags);
		cur_seek(&c, (struct api_iov *)iov, (u32)niov, (u32)api_niov,
			 offset);
		while (left) {
			u64 n = cur_run(&c), got;

			if (!n)
				break;
			if (n > left)
				n = left;
			got = w2w_copy_from_phys1(cur_phys(&c), n, d);
			cur_advance(&c, got);
			left -= got;
			if (got < n)
				break;
		}
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
	}
	lib_finalize(nal, nal->bridge_private, cookie, 0);
	return 0;
}

static u64 as_uint(const u8 *b, u64 len)
{
	u64 v = 0;

	memcpy(&v, b, len);
	return v;
}

static int w2wcgetput_recv(struct nal_cb *nal, void *ctx, struct cookie *cookie,
			   int api_niov, int niov, void *iov, u64 offset,
			   u64 mlen, u64 rlen)
{
	struct w2w_src *d = (struct w2w_src *)ctx;
	struct memd *md;
	u8 cur[8], cmp[8];
	u64 a, b;

	if (!cookie)
		return 0;
	md = cookie->md;
	if (d && md && mlen && mlen <= 8) {
		spin_lock_irqsave(&md->lock, md->lock_flags);
		copy_from_phys((struct api_iov *)iov, (u32)niov, (u32)api_niov,
			       offset, mlen, cur);
		copy_from_phys(d->cmp_iov, d->cmp_niov, d->cmp_api_niov,
			       d->cmp_offset, mlen, cmp);
		a = as_uint(cur, mlen);
		b = as_uint(cmp, mlen);
		ptl_trace(NULL, "w2w_hcgp", 3, mlen, a, b);
		if ((mlen == 1 || mlen == 2 || mlen == 4 || mlen == 8) &&
		    a == b) {
			struct w2w_cur c;

			cur_seek(&c, (struct api_iov *)iov, (u32)niov,
				 (u32)api_niov, offset);
			while (c.i < c.niov && mlen) {
				u64 n = cur_run(&c), got;

				if (n > mlen)
					n = mlen;
				got = w2w_copy_from_phys1(cur_phys(&c), n, d);
				cur_advance(&c, got);
				mlen -= got;
				if (!got)
					break;
			}
			ptl_trace(NULL, "w2w_hgp=", 0);
		} else {
			ptl_trace(NULL, "w2whgp!=", 0);
		}
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
	}
	lib_finalize(nal, nal->bridge_private, cookie, 0);
	return 0;
}

static int w2wgetadd_recv(struct nal_cb *nal, void *ctx, struct cookie *cookie,
			  int api_niov, int niov, void *iov, u64 offset,
			  u64 mlen, u64 rlen)
{
	struct w2w_src *d = (struct w2w_src *)ctx;
	struct memd *md;
	u8 cur[8], add[8];
	u64 v, x;

	if (!cookie)
		return 0;
	md = cookie->md;
	if (d && md && (mlen == 1 || mlen == 2 || mlen == 4 || mlen == 8)) {
		spin_lock_irqsave(&md->lock, md->lock_flags);
		copy_from_phys((struct api_iov *)iov, (u32)niov, (u32)api_niov,
			       offset, mlen, cur);
		copy_from_phys(d->iov, d->niov, d->api_niov, d->offset, mlen,
			       add);
		v = as_uint(cur, mlen);
		x = as_uint(add, mlen);
		ptl_trace(NULL, "w2w_hga[", 3, mlen, x, v);
		v += x;
		/* little-endian: the low mlen bytes are the sum at that width
		 */
		memcpy(cur, &v, mlen);
		copy_to_phys((struct api_iov *)iov, (u32)niov, (u32)api_niov,
			     offset, mlen, cur);
		ptl_trace(NULL, "w2w_hga]", 1, as_uint(cur, mlen));
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
	}
	lib_finalize(nal, nal->bridge_private, cookie, 0);
	return 0;
}

/* ---- sending ---- */

/*
 * The send slot of an on-node exchange: an ACK, or the REPLY of a GET or an
 * atomic, goes straight into the destination's parse. The caller holds the
 * read side of ptl_interrupt_lock, so an interface found here stays.
 */
int lib_w2w_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
		 struct ptl_hdr *hdr, u32 nid, u16 pid, int api_niov, int niov,
		 void *iov, u64 offset, u64 len, int flag)
{
	struct nal_cb *dest = nal_from_pid(hdr->dest_pid);
	struct w2w_src d;
	int rc;

	/* The process has gone: there is nobody to answer. */
	if (!dest || dest->nid != hdr->dest_nid)
		return PTL_PROCESS_INVALID;
	ptl_trace(hdr, "w2w_send", 0);
	if (hdr->type == PTL_MSG_ACK) {
		rc = lib_parse(dest, hdr, NULL);
	} else {
		memset(&d, 0, sizeof(d));
		d.api_niov = (u32)api_niov;
		d.niov = (u32)niov;
		d.iov = (struct api_iov *)iov;
		d.offset = offset;
		d.recv = lib_w2w_recv;
		rc = lib_parse(dest, hdr, &d);
		if (rc == 0 && cookie)
			lib_finalize(nal, nal->bridge_private, cookie, 0);
	}
	if (rc)
		ptl_trace(hdr, "w2w_sndE", 1, (u64)(s64)rc);
	return rc;
}

/* Keeps an MD's lists from being freed while the copy reads them. */
static inline void w2w_hold(struct memd *md)
{
	md->pending++;
}

/* Lets go of an MD held for the copy and does an unlink that waited. */
static void w2w_release(struct nal_cb *nal, void *private_, struct memd *md,
			struct ptl_event *ev, int unlink)
{
	spin_lock_irqsave(&md->lock, md->lock_flags);
	md->pending--;
	if (md->pending == 0 && (md->options & MEMD_ACTIVE) &&
	    (unlink || (md->options & MEMD_UNLINK_QUEUED))) {
		if (lib_md_unlink(nal, private_, md, ev))
			return;
	}
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
}

/*
 * SEND_START now, SEND_END once the threshold is taken, as an on-node send
 * completes inside the call. Answers whether the MD unlinks with it.
 */
static int w2w_send_events(struct nal_cb *nal, void *private_,
			   struct cookie *msg, struct ptl_hdr *hdr,
			   struct memd *md, u64 len, u64 offset, int threshold)
{
	int has_eq = (md->eq_handle & 0xffff) != PTL_HANDLE_NONE;
	int unlink = 0;

	if (has_eq) {
		lib_format_event(nal, private_, PTL_EVENT_SEND_START, &msg->ev,
				 hdr, lib_pool_index(&nal->memd_pool, md), len,
				 offset);
		msg->ev.type = PTL_EVENT_SEND_END;
	}
	msg->return_md = PTL_HANDLE_NONE;
	if (threshold)
		lib_md_decrement_threshold(md);
	w2w_hold(md);
	if (md->pending == 1 &&
	    (((md->options & MEMD_AUTO_UNLINK) && md->threshold == 0) ||
	     (md->options & MEMD_UNLINK_QUEUED))) {
		msg->ev.unlinked = 1;
		unlink = 1;
	}
	if (has_eq && !(md->options & PTL_MD_EVENT_END_DISABLE))
		lib_write_event(nal, private_, md->eq_handle, &msg->ev);
	return unlink;
}

static void w2w_done(struct nal_cb *nal, struct cookie *msg, u64 len, int put)
{
	msg->w2w_ref = 0;
	msg->w2w_pid = 0;
	lib_msg_free(nal, msg);
	atomic_inc(&nal->stats[LIB_STAT_SEND_COUNT]);
	if (put)
		atomic_add((int)len, &nal->stats[LIB_STAT_SEND_LENGTH]);
}

void lib_w2w_unlock(struct cookie *msg)
{
	u32 held = msg->w2w_locks;

	msg->w2w_locks = 0;
	if (held & W2W_HELD_OWN)
		spin_unlock(&msg->w2w_own->nal_lock);
	if (held & W2W_HELD_DEST)
		spin_unlock(&msg->w2w_dest->nal_lock);
	if (held & W2W_HELD_IRQS)
		local_irq_restore(msg->w2w_irq_flags);
	if (held & W2W_HELD_PTL)
		read_unlock(&ptl_interrupt_lock);
}

int do_PtlW2WRegion_lock(struct nal_cb *nal, void *private_,
			 struct ptl_move_args *a, struct ptl_rc_reply *r,
			 u32 type, struct cookie *msg, struct memd *md)
{
	struct nal_cb *dest = msg->w2w_dest;
	unsigned long md_flags;
	struct ptl_hdr hdr;
	struct w2w_src d;
	int unlink, rc = PTL_OK;

	lib_move_header(nal, a, type, md, &hdr);
	hdr.w2w = 1;
	LIB_DEBUG(nal, LIB_DBG_API, "w2w %s%s -> %llu: %lu\n",
		  type == PTL_MSG_PUT ? "PtlPut" : "",
		  type == PTL_MSG_GET ? "PtlGet" : "",
		  (unsigned long long)a->target.nid, (unsigned long)a->length);
	ptl_trace(&hdr, "w2w Put", 1, a->length);
	unlink = w2w_send_events(nal, private_, msg, &hdr, md, a->length,
				 a->offset, 1);
	memset(&d, 0, sizeof(d));
	d.api_niov = md->api_niov;
	d.niov = md->niov;
	d.iov = (struct api_iov *)md->iov;
	d.offset = a->offset;
	d.recv = lib_w2w_recv;
	/* Interrupts stay off until the decision's locks are released. */
	md_flags = md->lock_flags;
	spin_unlock(&md->lock);

	if (dest) {
		rc = lib_parse(dest, &hdr, &d);
		if (rc)
			ptl_trace(&hdr, "w2w_sndE", 1, (u64)(s64)rc);
	}
	lib_w2w_unlock(msg);
	local_irq_restore(md_flags);

	w2w_release(nal, private_, md, &msg->ev, unlink);
	w2w_done(nal, msg, a->length, type == PTL_MSG_PUT);
	r->rc = (u32)rc;
	return rc;
}

int do_PtlW2WAmoRegion_lock(struct nal_cb *nal, void *private_,
			    struct ptl_amo_args *a, struct ptl_rc_reply *r,
			    u32 type, struct cookie *msg, struct memd *put,
			    struct memd *get, struct memd *op,
			    void (*unlock_mds)(void *arg), void *arg)
{
	static const char *const dbg[3] = {"w2w PtlGetPut -> %llu: %lu\n",
					   "w2w PtlCGetPut -> %llu: %lu\n",
					   "w2w PtlGetAdd -> %llu: %lu\n"};
	static const char *const tag[3] = {"w2wGtPut", "w2wCGPut", "w2wGetAd"};
	static const char *const err[3] = {"w2w_sGtPtE", "w2wCGPtE", "w2wGAe"};
	int k = type == PTL_MSG_GETPUT ? 0 : type == PTL_MSG_CGETPUT ? 1 : 2;
	struct memd *carrier = k == 2 ? get : put;
	struct memd *held[3] = {carrier, NULL, NULL};
	struct nal_cb *dest = msg->w2w_dest;
	u64 carrier_off = k == 2 ? a->get_offset : a->put_offset;
	struct ptl_hdr hdr;
	struct w2w_src d;
	int unlink, rc = PTL_OK, i, n = 1;

	memset(&hdr, 0, sizeof(hdr));
	hdr.dest_nid = a->target.nid;
	hdr.dest_pid = a->target.pid;
	hdr.src_nid = nal->nid;
	hdr.src_pid = nal->pid;
	hdr.uid = get->uid;
	hdr.type = (u16)type;
	hdr.md_handle = lib_pool_index(&nal->memd_pool, get);
	hdr.md_unlink_count = get->unlink_count;
	hdr.portal = a->portal;
	hdr.w2w = 1;
	hdr.match_bits = a->match_bits;
	hdr.length = a->length;
	hdr.offset = a->remote_offset;
	hdr.init_offset = a->get_offset;
	hdr.hdr_data = a->hdr_data;
	LIB_DEBUG(nal, LIB_DBG_API, dbg[k], (unsigned long long)a->target.nid,
		  (unsigned long)a->length);
	ptl_trace(&hdr, "doSwap", 0);
	ptl_trace(&hdr, tag[k], 1, a->length);
	/* The get MD's threshold goes to the reply (see the network path). */
	unlink = w2w_send_events(nal, private_, msg, &hdr, carrier, a->length,
				 carrier_off, k != 2);
	memset(&d, 0, sizeof(d));
	if (k == 2) {
		d.api_niov = op->api_niov;
		d.niov = op->niov;
		d.iov = (struct api_iov *)op->iov;
		d.offset = a->op_offset;
		d.recv = w2wgetadd_recv;
	} else {
		d.api_niov = put->api_niov;
		d.niov = put->niov;
		d.iov = (struct api_iov *)put->iov;
		d.offset = a->put_offset;
		d.recv = k == 0 ? lib_w2w_recv : w2wcgetput_recv;
		if (k == 1) {
			d.cmp_api_niov = op->api_niov;
			d.cmp_niov = op->niov;
			d.cmp_iov = (struct api_iov *)op->iov;
			d.cmp_offset = a->op_offset;
		}
	}
	/* Every MD whose lists the target reads stays until it is done. */
	if (op && op != carrier) {
		w2w_hold(op);
		held[n++] = op;
	}
	unlock_mds(arg);

	if (dest) {
		rc = lib_parse(dest, &hdr, &d);
		if (rc)
			ptl_trace(&hdr, err[k], 1, (u64)(s64)rc);
	}
	lib_w2w_unlock(msg);

	for (i = n - 1; i >= 0; i--)
		w2w_release(nal, private_, held[i], i == 0 ? &msg->ev : NULL,
			    i == 0 && unlink);
	w2w_done(nal, msg, a->length, 1);
	if (rc)
		ptl_trace(&hdr, "w2wMvE", 1, (u64)(s64)rc);
	r->rc = (u32)rc;
	return rc;
}

/* An on-node GET of the whole MD, with no decision, size limit or count. */
int do_PtlMDMDCopy(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_move_args *a = (struct ptl_move_args *)args;
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct memd *md;
	struct cookie *msg;
	struct nal_cb *dest;
	struct ptl_hdr hdr;
	struct w2w_src d;
	unsigned long flags;
	int unlink, rc = PTL_OK;

	if (a->target.nid != nal->nid) {
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	md = (struct memd *)lib_pool_lookup(&nal->memd_pool, a->md & 0xffff);
	if (!md) {
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	spin_lock_irqsave(&md->lock, md->lock_flags);
	if (!(md->options & MEMD_ACTIVE) ||
	    !(md->threshold > 0 || md->threshold == -1)) {
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	if (a->portal >= nal->num_portals) {
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		r->rc = PTL_PT_INDEX_INVALID;
		return r->rc;
	}
	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "do_PtlMDMDCopy: BAD - could not allocate msg!\n");
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		r->rc = PTL_AGAIN;
		return r->rc;
	}
	a->offset = 0;
	a->length = md->length;
	msg->md = md;
	if (!nal_from_pid(a->target.pid)) {
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		lib_msg_free(nal, msg);
		r->rc = PTL_OK;
		return PTL_OK;
	}
	lib_move_header(nal, a, PTL_MSG_GET, md, &hdr);
	hdr.md_handle = lib_pool_index(&nal->memd_pool, md);
	hdr.w2w = 1;
	LIB_DEBUG(nal, LIB_DBG_API, "w2w PtlMDMDCopy -> %llu: %lu\n",
		  (unsigned long long)a->target.nid,
		  (unsigned long)a->target.pid);
	ptl_trace(&hdr, "MDMDCopy", 1, a->length);
	unlink = w2w_send_events(nal, private_, msg, &hdr, md, a->length, 0, 1);
	memset(&d, 0, sizeof(d));
	d.api_niov = md->api_niov;
	d.niov = md->niov;
	d.iov = (struct api_iov *)md->iov;
	d.recv = lib_w2w_recv;
	spin_unlock_irqrestore(&md->lock, md->lock_flags);

	read_lock_irqsave(&ptl_interrupt_lock, flags);
	dest = nal_from_pid(a->target.pid);
	if (dest) {
		rc = lib_parse(dest, &hdr, &d);
		if (rc)
			ptl_trace(&hdr, "w2w_mdmdE", 1, (u64)(s64)rc);
	}
	read_unlock_irqrestore(&ptl_interrupt_lock, flags);

	w2w_release(nal, private_, md, &msg->ev, unlink);
	w2w_done(nal, msg, 0, 0);
	r->rc = (u32)rc;
	return rc;
}
