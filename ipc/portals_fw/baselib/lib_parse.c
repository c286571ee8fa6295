/*
 * Incoming messages: the network layer rebuilds a header and hands it here
 * from its interrupt path (with the read side of ptl_interrupt_lock), the
 * on-node path likewise. Requests are matched against the portal's entries;
 * answers (REPLY, ACK) go to the MD their header names.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib_data.h"
#include "ptl_trace.h"

static inline u32 md_index(struct nal_cb *nal, struct memd *md)
{
	return lib_pool_index(&nal->memd_pool, md);
}

/* An on-node message brings its receive routine with it (none: the plain
 * copy); anything else is the layer's. */
static inline nal_recv_t pick_recv(struct nal_cb *nal, struct ptl_hdr *hdr,
				   void *private_)
{
	if (!hdr->w2w)
		return nal->cb_recv;
	if (private_ && ((struct w2w_src *)private_)->recv)
		return ((struct w2w_src *)private_)->recv;
	return lib_w2w_recv;
}

static inline nal_send_t pick_send(struct nal_cb *nal, struct ptl_hdr *hdr)
{
	return hdr->w2w ? lib_w2w_send : nal->cb_send;
}

/*
 * A request from a process of this node that came over the network holds
 * a no-on-node count on the sender's interface until it completes here. A
 * request refused before any cookie took that over gives it back now.
 */
static int refuse(struct nal_cb *nal, struct ptl_hdr *hdr, int rc)
{
	if (hdr->src_nid == nal->nid && !hdr->w2w)
		ptl_pid_w2w_deref(hdr->src_pid);
	return rc;
}

/* Discards the payload of a refused message. */
static int lib_drop(struct nal_cb *nal, void *private_, nal_recv_t recv,
		    u64 discard, int count, u64 length, int rc)
{
	recv(nal, private_, NULL, 0, 0, NULL, 0, 0, discard);
	if (count)
		atomic_inc(&nal->stats[LIB_STAT_DROP_COUNT]);
	if (length)
		atomic_add((int)length, &nal->stats[LIB_STAT_DROP_LENGTH]);
	return rc;
}

static const char *op_name(u32 type, u32 want)
{
	return type == want ? "" : NULL;
}

struct memd *lib_find_me(struct nal_cb *nal, struct ptl_hdr *hdr, u32 op,
			 u64 *mlength, u64 *offset, int *unlink_now)
{
	struct portal_lock *pl;
	struct memd *me;
	unsigned long flags;
	u64 m, left, mlen;

	LIB_DEBUG(nal, LIB_DBG_API,
		  "Request from %llu.%llu of length %llu into portal %d "
		  "MB=%llx\n",
		  (unsigned long long)hdr->src_nid,
		  (unsigned long long)hdr->src_pid,
		  (unsigned long long)hdr->length, hdr->portal,
		  (unsigned long long)hdr->match_bits);
	if (hdr->portal >= nal->num_portals) {
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "Request from %llu for invalid portal %d\n",
			  (unsigned long long)hdr->src_nid, hdr->portal);
		return NULL;
	}
	pl = &nal->portal_locks[hdr->portal];
	spin_lock_irqsave(&pl->lock, flags);
	list_for_each_entry(me, &nal->portals[hdr->portal], list)
	{
		spin_lock_irqsave(&me->lock, me->lock_flags);
		if (!(me->options & MEMD_ACTIVE) ||
		    !(me->threshold > 0 || me->threshold == -1) ||
		    !(me->options & op & 3))
			goto skip;
		if (me->match_id.nid != PTL_NID_ANY &&
		    me->match_id.nid != hdr->src_nid)
			goto skip;
		if (me->match_id.pid != PTL_PID_ANY &&
		    me->match_id.pid != hdr->src_pid)
			goto skip;
		if ((hdr->match_bits ^ me->match_bits) & ~me->ignore_bits)
			goto skip;
		m = (me->options & PTL_MD_MANAGE_REMOTE) ? hdr->offset
							 : me->offset;
		/* An initiator-managed offset comes off the wire and may lie
		 * anywhere: past the end there is nothing left. */
		left = m > me->length ? 0 : me->length - m;
		mlen = hdr->length;
		if (mlen > left || ((me->options & PTL_MD_MAX_SIZE) &&
				    mlen > (u64)me->max_size)) {
			if (!(me->options & PTL_MD_TRUNCATE))
				goto skip;
			if (mlen > left)
				mlen = left;
			if ((me->options & PTL_MD_MAX_SIZE) &&
			    mlen > (u64)me->max_size)
				mlen = (u64)me->max_size;
		}
		me->offset = m + mlen;
		*mlength = mlen;
		*offset = m;
		left = me->offset >= me->length ? 0 : me->length - me->offset;
		*unlink_now = (me->options & MEMD_AUTO_UNLINK) &&
			      (me->options & PTL_MD_MAX_SIZE) &&
			      left < (u64)me->max_size;
		spin_unlock_irqrestore(&pl->lock, flags);
		return me;
	skip:
		spin_unlock_irqrestore(&me->lock, me->lock_flags);
	}
	spin_unlock_irqrestore(&pl->lock, flags);
	LIB_DEBUG(nal, LIB_DBG_API,
		  "Dropping %s%s%s%s%s: index=%d  src_nid=%d  src_pid=%d  "
		  "match=0x%llx\n",
		  op_name(hdr->type, PTL_MSG_PUT) ? "PtlPut" : "",
		  op_name(hdr->type, PTL_MSG_GET) ? "PtlGet" : "",
		  op_name(hdr->type, PTL_MSG_GETPUT) ? "PtlGetPut" : "",
		  op_name(hdr->type, PTL_MSG_CGETPUT) ? "PtlCGetPut" : "",
		  op_name(hdr->type, PTL_MSG_GETADD) ? "PtlGetAdd" : "",
		  hdr->portal, hdr->src_nid, hdr->src_pid,
		  (unsigned long long)hdr->match_bits);
	return NULL;
}

/* What an accepted request does to its MD and cookie, under the MD lock. */
static void accept_request(struct nal_cb *nal, void *private_,
			   struct ptl_hdr *hdr, struct memd *md,
			   struct cookie *msg, u32 start, u64 mlen, u64 offset,
			   int unlink_now, const char *who)
{
	lib_format_event(nal, private_, start, &msg->ev, hdr, md_index(nal, md),
			 mlen, offset);
	msg->ev.type = start + 1;
	lib_md_decrement_threshold(md);
	msg->md = md;
	if (hdr->src_nid == nal->nid && !hdr->w2w) {
		msg->w2w_ref = 1;
		msg->w2w_pid = hdr->src_pid;
	}
	md->pending++;
	if (unlink_now) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "%s - %s unlink: Queueing unlink of md %p threshold "
			  "%d\n",
			  who,
			  (md->options & MEMD_MANUAL_UNLINK) ? "manual"
							     : "auto",
			  md, md->threshold);
		md->options |= MEMD_UNLINK_QUEUED;
	}
}

/* The header of a REPLY or GTPR answering req. */
static void reply_header(struct nal_cb *nal, struct ptl_hdr *req,
			 struct memd *md, u64 mlen, u16 type, struct ptl_hdr *h)
{
	memset(h, 0, sizeof(*h));
	h->dest_nid = req->src_nid;
	h->dest_pid = req->src_pid;
	h->src_nid = nal->nid;
	h->src_pid = nal->pid;
	h->type = type;
	h->uid = md->uid;
	h->md_handle = req->md_handle;
	h->md_unlink_count = req->md_unlink_count;
	h->w2w = req->w2w;
	h->match_bits = req->match_bits;
	h->length = mlen;
	h->offset = req->init_offset;
}

static int parse_put(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_)
{
	nal_recv_t recv = pick_recv(nal, hdr, private_);
	struct cookie *msg;
	struct memd *md;
	u64 mlen, offset;
	int unlink_now;
	u32 api_niov, niov;
	void *iov;

	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "parse_put: BAD - could not allocate cookie!\n");
		return refuse(nal, hdr,
			      lib_drop(nal, private_, recv, hdr->length, 1,
				       hdr->length, PTL_AGAIN));
	}
	md = lib_find_me(nal, hdr, PTL_MD_OP_PUT, &mlen, &offset, &unlink_now);
	if (!md) {
		lib_msg_free(nal, msg);
		return refuse(nal, hdr,
			      lib_drop(nal, private_, recv, hdr->length, 1,
				       hdr->length, PTL_MD_INVALID));
	}
	LIB_DEBUG(nal, LIB_DBG_API,
		  "Incoming put mlen %d (%p %d) offset %d mdh %d me flags %x\n",
		  (int)mlen, md->api_iov, (int)md->length, (int)offset,
		  hdr->md_handle, md->options);
	LIB_ASSERT(nal, !((msg->return_md & 0xffff) != PTL_HANDLE_NONE));
	if ((hdr->md_handle & 0xffff) != PTL_HANDLE_NONE &&
	    !(md->options & PTL_MD_ACK_DISABLE)) {
		msg->return_md = hdr->md_handle;
		msg->ack_unlink_count = hdr->md_unlink_count;
		msg->peer_nid = hdr->src_nid;
		msg->peer_pid = hdr->src_pid;
	}
	accept_request(nal, nal->bridge_private, hdr, md, msg,
		       PTL_EVENT_PUT_START, mlen, offset, unlink_now,
		       "parse_put");
	api_niov = md->api_niov;
	niov = md->niov;
	iov = md->iov;
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	recv(nal, private_, msg, api_niov, niov, iov, offset, mlen,
	     hdr->length);
	atomic_inc(&nal->stats[LIB_STAT_RECV_COUNT]);
	atomic_add((int)mlen, &nal->stats[LIB_STAT_RECV_LENGTH]);
	return 0;
}

static int parse_get(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_)
{
	nal_recv_t recv = pick_recv(nal, hdr, private_);
	nal_send_t send = pick_send(nal, hdr);
	struct ptl_hdr reply;
	struct cookie *msg;
	struct memd *md;
	u64 mlen, offset;
	int unlink_now, queued, rc;
	u32 api_niov, niov;
	void *iov;

	/* The request carries no payload: its reception is finished here,
	 * and a refusal below only counts the drop. */
	recv(nal, private_, NULL, 0, 0, NULL, 0, 0, 0);
	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "parse_get: BAD - could not allocate cookie!\n");
		atomic_inc(&nal->stats[LIB_STAT_DROP_COUNT]);
		return refuse(nal, hdr, PTL_AGAIN);
	}
	md = lib_find_me(nal, hdr, PTL_MD_OP_GET, &mlen, &offset, &unlink_now);
	if (!md) {
		lib_msg_free(nal, msg);
		atomic_inc(&nal->stats[LIB_STAT_DROP_COUNT]);
		return refuse(nal, hdr, PTL_MD_INVALID);
	}
	LIB_DEBUG(nal, LIB_DBG_API, "Incoming get %d %p %d %d\n", md->api_niov,
		  md->api_niov ? (void *)(unsigned long)md->api_iov[0].base
			       : NULL,
		  md->api_niov ? (int)md->api_iov[0].len : 0, (int)offset);
	queued = md->options & MEMD_UNLINK_QUEUED;
	accept_request(nal, nal->bridge_private, hdr, md, msg,
		       PTL_EVENT_GET_START, mlen, offset, unlink_now,
		       "parse_get");
	api_niov = md->api_niov;
	niov = md->niov;
	iov = md->iov;
	reply_header(nal, hdr, md, mlen, PTL_MSG_REPLY, &reply);
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	rc = send(nal, private_, msg, &reply, reply.dest_nid, reply.dest_pid,
		  api_niov, niov, iov, offset, mlen, 1);
	if (rc) {
		/* The layer did not take the REPLY: the cookie and the pending
		 * count it raised come back here, or the MD could never be
		 * unlinked and the message slot would be lost. A refusal the
		 * sender will answer by sending the GET again must find the
		 * entry as it was: its threshold, its local offset (unless a
		 * later request has moved it on) and no unlink queued for it.
		 */
		spin_lock_irqsave(&md->lock, md->lock_flags);
		if (rc == PTL_AGAIN) {
			lib_md_increment_threshold(md);
			if (!(md->options & PTL_MD_MANAGE_REMOTE) &&
			    md->offset == offset + mlen)
				md->offset = offset;
			if (!queued)
				md->options &= ~MEMD_UNLINK_QUEUED;
		}
		md->pending--;
		if (md->pending == 0 && (md->options & MEMD_UNLINK_QUEUED) &&
		    (md->options & MEMD_ACTIVE)) {
			if (!lib_md_unlink(nal, nal->bridge_private, md, NULL))
				spin_unlock_irqrestore(&md->lock,
						       md->lock_flags);
		} else {
			spin_unlock_irqrestore(&md->lock, md->lock_flags);
		}
		lib_w2w_peer_deref(nal, msg);
		lib_msg_free(nal, msg);
		atomic_inc(&nal->stats[LIB_STAT_DROP_COUNT]);
		return rc;
	}
	atomic_inc(&nal->stats[LIB_STAT_SEND_COUNT]);
	atomic_add((int)mlen, &nal->stats[LIB_STAT_SEND_LENGTH]);
	return rc;
}

static int parse_reply(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_)
{
	nal_recv_t recv = pick_recv(nal, hdr, private_);
	struct memd *md = (struct memd *)lib_pool_lookup(
		&nal->memd_pool, hdr->md_handle & 0xffff);
	struct cookie *msg;
	u64 r = hdr->length, o = hdr->offset, mlen;
	u32 api_niov, niov;
	void *iov;

	if (!md)
		return lib_drop(nal, private_, recv, r, 1, r, -1);
	spin_lock_irqsave(&md->lock, md->lock_flags);
	/* An unlinked slot has no memory list left to receive into. */
	if (!(md->options & MEMD_ACTIVE) ||
	    !(md->threshold > 0 || md->threshold == -1)) {
		LIB_DEBUG(nal, LIB_DBG_WARN, "REPLY for inactive MD\n");
		goto drop;
	}
	if (hdr->md_unlink_count != md->unlink_count) {
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "Orphaned REPLY received, dropping\n");
		goto drop;
	}
	if ((o > md->length || r > md->length - o) &&
	    !(md->options & PTL_MD_TRUNCATE)) {
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "REPLY would overflow: rlen=%lu  offset=%lu  "
			  "mlen=%lu\n",
			  (unsigned long)r, (unsigned long)o,
			  (unsigned long)md->length);
		goto drop;
	}
	mlen = o >= md->length ? 0 : (r < md->length - o ? r : md->length - o);
	LIB_DEBUG(nal, LIB_DBG_API, "Reply\n");
	msg = lib_get_new_msg(nal);
	if (!msg) {
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		return lib_drop(nal, private_, recv, r, 1, r, PTL_AGAIN);
	}
	lib_format_event(nal, nal->bridge_private, PTL_EVENT_REPLY_START,
			 &msg->ev, hdr, md_index(nal, md), mlen, o);
	msg->ev.type = PTL_EVENT_REPLY_END;
	msg->return_md = PTL_HANDLE_NONE;
	lib_md_decrement_threshold(md);
	msg->md = md;
	md->pending++;
	api_niov = md->api_niov;
	niov = md->niov;
	iov = md->iov;
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	recv(nal, private_, msg, api_niov, niov, iov, o, mlen, r);
	atomic_inc(&nal->stats[LIB_STAT_RECV_COUNT]);
	atomic_add((int)mlen, &nal->stats[LIB_STAT_RECV_LENGTH]);
	return 0;

drop:
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	return lib_drop(nal, private_, recv, r, 1, r, -1);
}

static int parse_ack(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_)
{
	nal_recv_t recv = pick_recv(nal, hdr, private_);
	struct memd *md = (struct memd *)lib_pool_lookup(
		&nal->memd_pool, hdr->md_handle & 0xffff);
	struct cookie *msg;

	if (!md) {
		LIB_DEBUG(nal, LIB_DBG_WARN, "ACK to invalid md\n");
		return lib_drop(nal, private_, recv, 0, 0, 0, -1);
	}
	spin_lock_irqsave(&md->lock, md->lock_flags);
	if (hdr->md_unlink_count != md->unlink_count) {
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "Orphaned ACK received, dropping\n");
		goto drop;
	}
	if (!(md->threshold > 0 || md->threshold == -1)) {
		LIB_DEBUG(nal, LIB_DBG_WARN, "ACK to inactive md, dropping\n");
		goto drop;
	}
	if (!(md->options & MEMD_ACTIVE)) {
		LIB_DEBUG(nal, LIB_DBG_WARN, "ACK to unlinked md, dropping\n");
		goto drop;
	}
	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "parse_ack: BAD - could not allocate cookie!\n");
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		return lib_drop(nal, private_, recv, 0, 0, 0, PTL_AGAIN);
	}
	LIB_DEBUG(nal, LIB_DBG_API, "ACK on md %d\n", hdr->md_handle & 0xffff);
	lib_format_event_no_write(nal, nal->bridge_private, PTL_EVENT_ACK,
				  &msg->ev, hdr, hdr->md_handle & 0xffff,
				  hdr->length, 0);
	msg->return_md = PTL_HANDLE_NONE;
	lib_md_decrement_threshold(md);
	msg->md = md;
	md->pending++;
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	recv(nal, private_, msg, 0, 0, NULL, 0, 0, 0);
	atomic_inc(&nal->stats[LIB_STAT_RECV_COUNT]);
	return 0;

drop:
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	return lib_drop(nal, private_, recv, 0, 0, 0, -1);
}

/* GETP, CGTP and GTAD: the old contents go back in a GTPR, then the
 * request's data is received into the same place, where the layer applies
 * the operation. Called with ptl_amo_lock held. */
static int parse_atomic(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_)
{
	static const char *const who[3] = {"parse_getput", "parse_cgetput",
					   "parse_getadd"};
	int k = hdr->type == PTL_MSG_GETPUT    ? 0
		: hdr->type == PTL_MSG_CGETPUT ? 1
					       : 2;
	/* GTAD answers -1 for every refusal. */
	int refused = k == 2 ? -1 : PTL_MD_INVALID,
	    again = k == 2 ? -1 : PTL_AGAIN;
	nal_recv_t recv = pick_recv(nal, hdr, private_);
	nal_send_t send = pick_send(nal, hdr);
	struct ptl_hdr reply;
	struct cookie *msg;
	struct memd *md;
	u64 mlen, offset;
	int unlink_now, rc;
	u32 api_niov, niov;
	void *iov;

	/* Without a place for the old value the request is dropped before
	 * matching, so no MD gives up offset or threshold for it. */
	if ((hdr->md_handle & 0xffff) == PTL_HANDLE_NONE)
		return refuse(nal, hdr,
			      lib_drop(nal, private_, recv, hdr->length, 1,
				       hdr->length, refused));
	msg = lib_get_new_msg(nal);
	if (!msg) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "%s: BAD - could not allocate 'get' cookie!\n",
			  who[k]);
		return refuse(nal, hdr,
			      lib_drop(nal, private_, recv, hdr->length, 1,
				       hdr->length, again));
	}
	md = lib_find_me(nal, hdr, PTL_MD_OP_PUT | PTL_MD_OP_GET, &mlen,
			 &offset, &unlink_now);
	if (!md) {
		lib_msg_free(nal, msg);
		return refuse(nal, hdr,
			      lib_drop(nal, private_, recv, hdr->length, 1,
				       hdr->length, refused));
	}
	LIB_DEBUG(nal, LIB_DBG_API,
		  k == 0   ? "Incoming getput %d %p %d %d\n"
		  : k == 1 ? "Incoming cgetput %d %p %d %d\n"
			   : "Incoming getadd %d %p %d %d\n",
		  md->api_niov,
		  md->api_niov ? (void *)(unsigned long)md->api_iov[0].base
			       : NULL,
		  md->api_niov ? (int)md->api_iov[0].len : 0, (int)offset);
	accept_request(nal, nal->bridge_private, hdr, md, msg,
		       k == 2 ? PTL_EVENT_GETADD_START : PTL_EVENT_GETPUT_START,
		       mlen, offset, unlink_now, who[k]);
	api_niov = md->api_niov;
	niov = md->niov;
	iov = md->iov;
	reply_header(nal, hdr, md, mlen, PTL_MSG_GETPUT_REPLY, &reply);
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	rc = send(nal, private_, NULL, &reply, reply.dest_nid, reply.dest_pid,
		  api_niov, niov, iov, offset, mlen, 1);
	atomic_inc(&nal->stats[LIB_STAT_SEND_COUNT]);
	atomic_add((int)mlen, &nal->stats[LIB_STAT_SEND_LENGTH]);
	if (k == 0 && rc) {
		/* The swap must not happen when the old value cannot go back.
		 * The layer never saw this cookie: give back the threshold
		 * and complete it here with the send's status. */
		lib_drop(nal, private_, recv, hdr->length, 1, hdr->length, 0);
		spin_lock_irqsave(&md->lock, md->lock_flags);
		lib_md_increment_threshold(md);
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		lib_finalize(nal, private_, msg, (u32)rc);
		return rc;
	}
	recv(nal, private_, msg, api_niov, niov, iov, offset, mlen,
	     hdr->length);
	atomic_inc(&nal->stats[LIB_STAT_RECV_COUNT]);
	atomic_add((int)mlen, &nal->stats[LIB_STAT_RECV_LENGTH]);
	return rc;
}

int lib_parse(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_)
{
	int rc;

	switch (hdr->type) {
	case PTL_MSG_ACK:
		rc = parse_ack(nal, hdr, private_);
		break;
	case PTL_MSG_PUT:
		rc = parse_put(nal, hdr, private_);
		break;
	case PTL_MSG_GET:
		rc = parse_get(nal, hdr, private_);
		break;
	case PTL_MSG_REPLY:
	case PTL_MSG_GETPUT_REPLY:
		rc = parse_reply(nal, hdr, private_);
		break;
	case PTL_MSG_GETPUT:
	case PTL_MSG_CGETPUT:
	case PTL_MSG_GETADD:
		rc = parse_atomic(nal, hdr, private_);
		break;
	default:
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "%llu: lib_parse: Header corrupted.  Type=0x%x\n",
			  (unsigned long long)nal->nid, hdr->type);
		if (nal->cb_printf)
			nal->cb_printf("\n%s:%s:%d: LBUG!!!\n", __FILE__, "",
				       __LINE__);
		nal->cb_recv(nal, private_, NULL, 0, 0, NULL, 0, 0, 0);
		rc = -1;
		break;
	}
	if (rc)
		ptl_trace(hdr, "parseOUT", 1, (u64)(s64)rc);
	return rc;
}

int lib_format_header(char *buf, struct ptl_hdr *hdr)
{
	const char *type;

	switch (hdr->type) {
	case PTL_MSG_ACK:
		type = "ack";
		break;
	case PTL_MSG_PUT:
		type = "put";
		break;
	case PTL_MSG_GET:
		type = "get";
		break;
	case PTL_MSG_REPLY:
		type = "reply";
		break;
	case PTL_MSG_GETPUT:
		type = "getput";
		break;
	case PTL_MSG_GETPUT_REPLY:
		type = "gpreply";
		break;
	case PTL_MSG_CGETPUT:
		type = "cgetput";
		break;
	case PTL_MSG_GETADD:
		type = "getadd";
		break;
	default:
		type = "invalid";
		break;
	}
	return sprintf(buf,
		       "    type:%s source (%x,%d) dest (%x,%d) \n"
		       "    match %016llx length %d portal %d\n"
		       "     offset %d\n",
		       type, hdr->src_nid, hdr->src_pid, hdr->dest_nid,
		       hdr->dest_pid, (unsigned long long)hdr->match_bits,
		       (int)hdr->length, hdr->portal, (int)hdr->offset);
}
