/*
 * Outgoing operations: PUT and GET of a whole MD or a region of it, and the
 * atomic GETPUT, CGETPUT and GETADD. Each takes a cookie, prepares the SEND
 * events, builds the header and hands header and memory to the layer's
 * send slot; the layer gives the cookie back through lib_finalize.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib_data.h"
#include "ptl_trace.h"

static inline int md_usable(struct memd *md)
{
	return (md->options & MEMD_ACTIVE) &&
	       (md->threshold > 0 || md->threshold == -1);
}

static inline int region_bad(struct memd *md, u64 offset, u64 length)
{
	return offset > md->length || length > md->length - offset;
}

static void prepare_send_events(struct nal_cb *nal, struct cookie *msg,
				struct ptl_hdr *hdr, struct memd *md,
				u64 length, u64 offset)
{
	if ((md->eq_handle & 0xffff) == PTL_HANDLE_NONE)
		return;
	msg->return_md = PTL_HANDLE_NONE;
	msg->send_start_pending = !(md->options & PTL_MD_EVENT_START_DISABLE);
	lib_format_event_no_write(
		nal, nal->bridge_private, PTL_EVENT_SEND_END, &msg->ev, hdr,
		lib_pool_index(&nal->memd_pool, md), length, offset);
}

/* A send the layer refused: the cookie never left, the MD is as before. */
static void send_failed(struct nal_cb *nal, void *private_, struct cookie *msg,
			struct memd *md, u32 raised, int threshold)
{
	/* The no-on-node count the decision raised for this message: nothing
	 * will complete it at a target now. */
	msg->w2w_ref = raised;
	if (nal->cb_test_and_deref_w2w)
		nal->cb_test_and_deref_w2w(nal, msg);
	msg->w2w_ref = 0;
	lib_msg_free(nal, msg);
	spin_lock_irqsave(&md->lock, md->lock_flags);
	if (threshold)
		lib_md_increment_threshold(md);
	md->pending--;
	/* An unlink queued meanwhile waited for this operation. */
	if (md->pending == 0 && (md->options & MEMD_UNLINK_QUEUED)) {
		if (lib_md_unlink(nal, private_, md, NULL))
			return;
	}
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
}

void lib_move_header(struct nal_cb *nal, struct ptl_move_args *a, u32 type,
		     struct memd *md, struct ptl_hdr *hdr)
{
	memset(hdr, 0, sizeof(*hdr));
	hdr->dest_nid = a->target.nid;
	hdr->dest_pid = a->target.pid;
	hdr->src_nid = nal->nid;
	hdr->src_pid = nal->pid;
	hdr->uid = md->uid;
	hdr->type = (u16)type;
	hdr->md_handle = (type == PTL_MSG_PUT && a->ack)
				 ? PTL_HANDLE_NONE
				 : lib_pool_index(&nal->memd_pool, md);
	hdr->md_unlink_count = md->unlink_count;
	hdr->portal = a->portal;
	hdr->match_bits = a->match_bits;
	hdr->length = a->length;
	hdr->offset = a->remote_offset;
	hdr->init_offset = type == PTL_MSG_GET ? a->offset : 0;
	hdr->hdr_data = a->hdr_data;
}

/*
 * Asks the bridge whether the target is a process of this node reachable
 * directly. On 0 a raised no-on-node count shows as the cookie's on-node
 * reference, which is taken off the cookie while the layer owns it (only a
 * failed send hands it back, in *raised).
 */
static int w2w_decide(struct nal_cb *nal, struct ptl_process_id *target,
		      u64 len, struct cookie *msg, u32 *raised)
{
	*raised = 0;
	if (!nal->cb_w2w_test_ref_and_lock)
		return 0;
	if (nal->cb_w2w_test_ref_and_lock(nal, target, len, msg))
		return 1;
	*raised = msg->w2w_ref;
	msg->w2w_ref = 0;
	return 0;
}

int do_PtlMoveRegion_lock(struct nal_cb *nal, void *private_,
			  struct ptl_move_args *a, struct ptl_rc_reply *r,
			  u32 type, struct memd *md)
{
	struct ptl_hdr hdr;
	struct cookie *msg;
	u32 raised;
	u32 api_niov = 0, niov = 0;
	void *iov = NULL;
	u64 offset = 0, length = 0;
	int rc;

	r->rc = PTL_OK;
	if (region_bad(md, a->offset, a->length)) {
		rc = PTL_MD_ILLEGAL;
		goto out_unlock;
	}
	/* Only the own portal count is known here; it bounds the target's. */
	if (a->portal >= nal->num_portals) {
		rc = PTL_PT_INDEX_INVALID;
		goto out_unlock;
	}
	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "do_PtlMoveRegion: BAD - could not allocate msg!\n");
		rc = PTL_AGAIN;
		goto out_unlock;
	}
	msg->md = md;
	if (w2w_decide(nal, &a->target, a->length, msg, &raised))
		return do_PtlW2WRegion_lock(nal, private_, a, r, type, msg, md);

	lib_move_header(nal, a, type, md, &hdr);
	LIB_DEBUG(nal, LIB_DBG_API, "%s%s -> %llu: %lu\n",
		  type == PTL_MSG_PUT ? "PtlPut" : "",
		  type == PTL_MSG_GET ? "PtlGet" : "",
		  (unsigned long long)a->target.nid, (unsigned long)a->length);
	prepare_send_events(nal, msg, &hdr, md, a->length, a->offset);
	lib_md_decrement_threshold(md);
	md->pending++;
	if (type == PTL_MSG_PUT) {
		api_niov = md->api_niov;
		niov = md->niov;
		iov = md->iov;
		offset = a->offset;
		length = a->length;
	}
	spin_unlock_irqrestore(&md->lock, md->lock_flags);

	rc = nal->cb_send(nal, private_, msg, &hdr, a->target.nid,
			  a->target.pid, api_niov, niov, iov, offset, length,
			  0);
	r->rc = rc;
	if (rc == PTL_OK) {
		atomic_inc(&nal->stats[LIB_STAT_SEND_COUNT]);
		if (type == PTL_MSG_PUT)
			atomic_add((int)a->length,
				   &nal->stats[LIB_STAT_SEND_LENGTH]);
	} else {
		send_failed(nal, private_, msg, md, raised, 1);
	}
	return rc;

out_unlock:
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	r->rc = rc;
	return rc;
}

static int move(struct nal_cb *nal, void *private_, void *args, void *ret,
		u32 type, int whole)
{
	struct ptl_move_args *a = (struct ptl_move_args *)args;
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct memd *md =
		(struct memd *)lib_pool_lookup(&nal->memd_pool, a->md & 0xffff);

	if (!md) {
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	spin_lock_irqsave(&md->lock, md->lock_flags);
	/* A bare entry or an unlinked slot has no memory list to send from. */
	if (!md_usable(md)) {
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	if (whole) {
		a->offset = 0;
		a->length = md->length;
	}
	return do_PtlMoveRegion_lock(nal, private_, a, r, type, md);
}

int do_PtlPut(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return move(nal, private_, args, ret, PTL_MSG_PUT, 1);
}

int do_PtlGet(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return move(nal, private_, args, ret, PTL_MSG_GET, 1);
}

int do_PtlPutRegion(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return move(nal, private_, args, ret, PTL_MSG_PUT, 0);
}

int do_PtlGetRegion(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return move(nal, private_, args, ret, PTL_MSG_GET, 0);
}

/*
 * The MDs of one atomic call, locked in the order put, get, operand, each
 * once even when handles repeat.
 */
struct amo_mds {
	struct memd *md[3]; /* put, get, operand; NULL when not used */
	int locked[3];
};

enum { AMO_PUT, AMO_GET, AMO_OP };

static void amo_unlock(struct amo_mds *m)
{
	int i;

	for (i = 2; i >= 0; i--)
		if (m->locked[i])
			spin_unlock_irqrestore(&m->md[i]->lock,
					       m->md[i]->lock_flags);
}

static void amo_unlock_cb(void *arg)
{
	amo_unlock((struct amo_mds *)arg);
}

static int amo_lock_one(struct nal_cb *nal, struct amo_mds *m, int i,
			u32 handle)
{
	struct memd *md = (struct memd *)lib_pool_lookup(&nal->memd_pool,
							 handle & 0xffff);
	int j;

	if (!md)
		return PTL_MD_INVALID;
	m->md[i] = md;
	for (j = 0; j < i; j++)
		if (m->md[j] == md)
			return PTL_OK;
	spin_lock_irqsave(&md->lock, md->lock_flags);
	m->locked[i] = 1;
	return md_usable(md) ? PTL_OK : PTL_MD_INVALID;
}

static int amo_region_lock(struct nal_cb *nal, void *private_,
			   struct ptl_amo_args *a, struct ptl_rc_reply *r,
			   u32 type, struct amo_mds *m)
{
	static const char *const bad[3] = {
		"do_PtlGetPutRegion: BAD - could not allocate msg!\n",
		"do_PtlCGetPutRegion: BAD - could not allocate msg!\n",
		"do_PtlGetAddRegion: BAD - could not allocate msg!\n",
	};
	int k = type == PTL_MSG_GETPUT ? 0 : type == PTL_MSG_CGETPUT ? 1 : 2;
	struct memd *put = m->md[AMO_PUT], *get = m->md[AMO_GET],
		    *op = m->md[AMO_OP];
	struct memd *carrier = k == 2 ? get : put;
	u64 carrier_off = k == 2 ? a->get_offset : a->put_offset;
	u64 len = a->length;
	struct ptl_hdr hdr;
	struct cookie *msg;
	u32 raised;
	u32 api_niov = 0, niov = 0;
	void *iov = NULL;
	int rc;

	r->rc = PTL_OK;
	if (a->portal >= nal->num_portals) {
		rc = PTL_PT_INDEX_INVALID;
		goto out_unlock;
	}
	if (len > 8 || (len & (len - 1))) {
		rc = PTL_FAIL;
		goto out_unlock;
	}
	if ((put && region_bad(put, a->put_offset, len)) ||
	    region_bad(get, a->get_offset, len) ||
	    (op && region_bad(op, a->op_offset, len))) {
		rc = PTL_MD_ILLEGAL;
		goto out_unlock;
	}
	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_WARN, "%s", bad[k]);
		rc = PTL_AGAIN;
		goto out_unlock;
	}
	msg->md = carrier;
	if (op) {
		msg->amo32[0] = op->api_niov;
		msg->amo32[1] = op->niov;
		msg->amo64[0] = (u64)(unsigned long)op->iov;
		msg->amo64[1] = a->op_offset;
	}
	if (w2w_decide(nal, &a->target, len, msg, &raised))
		return do_PtlW2WAmoRegion_lock(nal, private_, a, r, type, msg,
					       put, get, op, amo_unlock_cb, m);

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
	hdr.match_bits = a->match_bits;
	hdr.length = len;
	hdr.offset = a->remote_offset;
	hdr.init_offset = a->get_offset;
	hdr.hdr_data = a->hdr_data;
	ptl_trace(&hdr, "doSwap", 0);
	prepare_send_events(nal, msg, &hdr, carrier, len, carrier_off);
	/* The get MD gives up its threshold to the reply, not the request:
	 * a GETADD's get MD of threshold 1 must still take the fetched value.
	 */
	if (k != 2)
		lib_md_decrement_threshold(carrier);
	carrier->pending++;
	if (put) {
		api_niov = put->api_niov;
		niov = put->niov;
		iov = put->iov;
	}
	amo_unlock(m);

	rc = nal->cb_send(nal, private_, msg, &hdr, a->target.nid,
			  a->target.pid, api_niov, niov, iov,
			  put ? a->put_offset : 0, put ? len : 0, 0);
	r->rc = rc;
	if (rc == PTL_OK) {
		atomic_inc(&nal->stats[LIB_STAT_SEND_COUNT]);
		atomic_add((int)len, &nal->stats[LIB_STAT_SEND_LENGTH]);
	} else {
		send_failed(nal, private_, msg, carrier, raised, k != 2);
	}
	return rc;

out_unlock:
	amo_unlock(m);
	r->rc = rc;
	return rc;
}

static int amo(struct nal_cb *nal, void *private_, void *args, void *ret,
	       u32 type, int whole)
{
	struct ptl_amo_args *a = (struct ptl_amo_args *)args;
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct amo_mds m;
	unsigned long flags;
	int rc;

	memset(&m, 0, sizeof(m));
	/* The send cannot wait for a credit once interrupts are off. */
	if (nal->cb_presend_check)
		nal->cb_presend_check(nal);
	spin_lock_irqsave(&ptl_amo_lock, flags);
	rc = PTL_OK;
	if (type != PTL_MSG_GETADD)
		rc = amo_lock_one(nal, &m, AMO_PUT, a->put_md);
	if (rc == PTL_OK)
		rc = amo_lock_one(nal, &m, AMO_GET, a->get_md);
	if (rc == PTL_OK && type != PTL_MSG_GETPUT)
		rc = amo_lock_one(nal, &m, AMO_OP, a->op_md);
	if (rc != PTL_OK) {
		amo_unlock(&m);
		spin_unlock_irqrestore(&ptl_amo_lock, flags);
		r->rc = rc;
		return rc;
	}
	if (whole) {
		a->get_offset = a->put_offset = a->op_offset = 0;
		a->length = type == PTL_MSG_GETADD ? m.md[AMO_GET]->length
						   : m.md[AMO_PUT]->length;
	}
	rc = amo_region_lock(nal, private_, a, r, type, &m);
	spin_unlock_irqrestore(&ptl_amo_lock, flags);
	return rc;
}

int do_PtlGetPut(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return amo(nal, private_, args, ret, PTL_MSG_GETPUT, 1);
}

int do_PtlCGetPut(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return amo(nal, private_, args, ret, PTL_MSG_CGETPUT, 1);
}

int do_PtlGetAdd(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return amo(nal, private_, args, ret, PTL_MSG_GETADD, 1);
}

int do_PtlGetPutRegion(struct nal_cb *nal, void *private_, void *args,
		       void *ret)
{
	return amo(nal, private_, args, ret, PTL_MSG_GETPUT, 0);
}

int do_PtlCGetPutRegion(struct nal_cb *nal, void *private_, void *args,
			void *ret)
{
	return amo(nal, private_, args, ret, PTL_MSG_CGETPUT, 0);
}

int do_PtlGetAddRegion(struct nal_cb *nal, void *private_, void *args,
		       void *ret)
{
	return amo(nal, private_, args, ret, PTL_MSG_GETADD, 0);
}
