/*
 * The request-and-bulk self test's server: a pool of request buffers, the
 * threads that serve each request by moving its bulk payload, and reposting
 * and shutting the pool down.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>
#include <asm/io.h>
#include <asm/page.h>

#include "selflustre.h"

/* Receives requests into 64 posted buffers and serves them with a pool of threads.
   request_in_callback queues each acceptable message where it lies; ost_thread takes it through
   ptlrpc_server_handle_request and ost_handle, which put or get the payload and wait until
   server_bulk_callback gives the pages back. As messages are not copied, a buffer counts its
   requests in progress, and ost_repost posts it again after the network has let go and that count
   is 0. The shared state is kept under srv_lock. ost_setup posts buffers before it starts threads;
   ost_shutdown stops the threads first, as they could otherwise repost. */
static struct ost_server {
	struct list_head srv_request_queue;
	/* Moves with the queue under srv_lock; ost_state reads this number, not the list, to decide
	   whether there is work. */
	int srv_n_queued_reqs;
	spinlock_t srv_lock;
	int srv_terminate;
	int srv_nthreads;
	/* Buffers now posted. ptlrpc_register_rqbd raises it, a failed posting or the event that
	   unlinks a buffer lowers it, and shutdown frees the memory after it reaches 0. */
	int srv_n_active_rqbds;
	u8 *srv_bufs[OST_NBUFS];
	struct ptlrpc_request_buffer_desc *srv_rqbds[OST_NBUFS];
	int *srv_threads;
} ost_srv = {
	.srv_request_queue = LIST_HEAD_INIT(ost_srv.srv_request_queue),
	.srv_lock = {0, 0},
};

static DECLARE_WAIT_QUEUE_HEAD(ost_idle_waitq);
static DECLARE_WAIT_QUEUE_HEAD(
	ost_done_waitq); /* threads leaving, buffers unlinking */

/* ---- server ---- */

static int ptlrpc_register_rqbd(struct ptlrpc_request_buffer_desc *rqbd)
{
	struct ptl_process_id any = {PTL_NID_ANY, PTL_PID_ANY, 0};
	struct ptl_md_desc md;
	unsigned long flags;
	u32 me;
	int rc;

	rqbd->rqbd_cbid.cbid_fn = request_in_callback;
	rqbd->rqbd_cbid.cbid_arg = rqbd;
	rqbd->rqbd_md_h = PTL_HANDLE_NONE;
	rqbd->rqbd_unlinked = 0;
	rqbd->rqbd_avail = 0;
	rqbd->rqbd_refcount = 0;
	/* Counted before it can fill, so its unlink never comes first. */
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	rqbd->rqbd_posted = 1;
	ost_srv.srv_n_active_rqbds++;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);

	/* Accepts any sender and, with all bits ignored, any match bits; the client's requests come
	   with 0. */
	rc = PtlMEAttach(pni, OST_REQUEST_PORTAL, any, 0, ~0ULL, 1, AFTER, &me);
	if (rc != PTL_OK) {
		printk("PtlMEAttach error %s\n", err_name(rc));
		goto undo;
	}
	memset(&md, 0, sizeof(md));
	md.start = (u64)(unsigned long)rqbd->rqbd_buffer;
	md.length = OST_BUFSIZE;
	/* No limit by number: the MD ends when fewer than max_size bytes remain, so 8192 / 256 = 32
	   full messages fill a buffer, and shorter ones pack more. */
	md.threshold = -1;
	md.max_size = OST_TESTREQSIZE;
	md.options = RQBD_MD_OPTIONS;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&rqbd->rqbd_cbid;
	rc = PtlMDAttach(me, md, 1, &rqbd->rqbd_md_h);
	if (rc != PTL_OK) {
		printk("PtlMDAttach error %s\n", err_name(rc));
		PtlMEUnlink(me);
		goto undo;
	}
	return 0;
undo:
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	rqbd->rqbd_posted = 0;
	rqbd->rqbd_md_h = PTL_HANDLE_NONE;
	ost_srv.srv_n_active_rqbds--;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return rc;
}

/* Under srv_lock: a drained, unlinked buffer may be posted again. */
static void rqbd_check_avail(struct ptlrpc_request_buffer_desc *rqbd)
{
	/* The unlink and the last finished request can come in either order, so both paths call this
	   and the later one succeeds. With two requests in progress at the unlink, the count goes 2,
	   1, 0 and then avail is set. */
	if (rqbd->rqbd_unlinked && !rqbd->rqbd_avail &&
	    rqbd->rqbd_refcount == 0) {
		rqbd->rqbd_avail = 1;
		if (lus_debug)
			printk("ptlrpc_server_handle_request: rqbd.avail "
			       "again=%d, idx=%d\n",
			       rqbd->rqbd_avail, rqbd->rqbd_index);
	}
}

/* A request from the network: everything the server will act on is checked. */
static int request_ok(struct ptlrpc_request *req, u64 len)
{
	/* The length comes first, since the fields read below lie within the first 96 bytes and the
	   body length is later taken as rq_reqlen - 96, which would wrap. The message is used in place
	   as a struct, hence the 8-byte alignment. */
	if (len < OST_MSG_HDR || ((unsigned long)req & 7))
		return 0;
	if (req->rq_offset < 0 || req->rq_offset >= (s32)PAGE_SIZE)
		return 0;
	return req->rq_size >= 0 && req->rq_size <= OST_MAX_BULK;
}

void request_in_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_request_buffer_desc *rqbd =
		(struct ptlrpc_request_buffer_desc *)cbid->cbid_arg;
	struct ptlrpc_request *req;
	unsigned long flags;
	u8 *at;

	if (ev->type != PTL_EVENT_PUT_END && ev->type != PTL_EVENT_UNLINK) {
		printk("request_in_callback: ERROR WRONG EVENT!\n");
		print_ptl_event(ev);
		return;
	}
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	/* The message that fills a buffer can bring the unlink with it, so one event may both retire
	   the buffer and queue a request. */
	if (ev->unlinked) {
		rqbd->rqbd_unlinked++;
		rqbd->rqbd_avail = 0;
		rqbd->rqbd_posted = 0;
		ost_srv.srv_n_active_rqbds--;
		if (ev->type == PTL_EVENT_PUT_END) {
			/* The + 1 restores the count before this unlink: going from 32 to 31 is silent, from
			   31 to 30 warns. */
			if (ost_srv.srv_n_active_rqbds + 1 < OST_REPOST_LEVEL)
				printk("WARNING: ost request buffers low "
				       "srv_n_active_rqbds=%d\n",
				       ost_srv.srv_n_active_rqbds);
			if (ost_srv.srv_n_active_rqbds == 0)
				printk("WARNING: All ost request buffers busy, "
				       "will start to drop request!!\n");
		}
		wake_up_all(&ost_done_waitq);
	}
	if (ev->type == PTL_EVENT_UNLINK) {
		rqbd_check_avail(rqbd);
		spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
		return;
	}
	at = (u8 *)(unsigned long)(ev->md.start + ev->offset);
	req = (struct ptlrpc_request *)at;
	if (at < rqbd->rqbd_buffer) {
		printk("request_in_callback: ERROR: ev->md.start >= "
		       "rqbd->rqbd_buffer\n");
		goto drop;
	}
	if (ev->mlength > OST_BUFSIZE ||
	    at + ev->mlength > rqbd->rqbd_buffer + OST_BUFSIZE) {
		printk("request_in_callback ERROR: corruption!\n");
		goto drop;
	}
	if (!request_ok(req, ev->mlength)) {
		printk("request_in_callback: dropping a malformed request of "
		       "%llu bytes\n",
		       (unsigned long long)ev->mlength);
		goto drop;
	}
	/* The reference is taken before a thread can see the request; it keeps the buffer from being
	   reposted over the message. */
	rqbd->rqbd_refcount++;
	req->rq_reqlen = (u32)ev->mlength;
	req->rq_rqbd = rqbd;
	req->rq_bulk = NULL;
	list_add_tail(&req->rq_list, &ost_srv.srv_request_queue);
	ost_srv.srv_n_queued_reqs++;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	/* Waiters here are not exclusive, so several threads may wake for one request; the late ones
	   find the queue empty and go back to waiting. */
	wake_up(&ost_idle_waitq);
	return;
drop:
	/* A dropped message takes no reference. If it also unlinked the buffer and no request is in
	   progress, no later call would make the buffer available. */
	rqbd_check_avail(rqbd);
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
}

void server_bulk_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_bulk_desc *desc =
		(struct ptlrpc_bulk_desc *)cbid->cbid_arg;
	unsigned long flags;
	s64 at;

	switch (ev->type) {
	case PTL_EVENT_UNLINK:
		printk("server_bulk_callback: ??PTL_EVENT_UNLINK!\n");
		break;
	case PTL_EVENT_ACK:
	case PTL_EVENT_REPLY_END:
	case PTL_EVENT_SEND_END:
		break;
	default:
		printk("server_bulk_callback: WRONG EVENT!!\n");
		print_ptl_event(ev);
		return;
	}
	/* The pages stay until the MD lets go of them, whichever event is last.
	 */
	if (ev->type == PTL_EVENT_REPLY_END && desc->bd_iov) {
		at = verify_iov(desc->bd_iov, (u32)desc->bd_iov_count,
				phys_xlate);
		if (at >= 0)
			printk("PtlGet bulk data corrupted %d\n", (int)at);
	}
	if (!ev->unlinked)
		return;
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	/* bulk_done takes a null bd_iov as the sign that the network is finished, so the release is
	   made under the lock it reads with. */
	if (!desc->bd_iov)
		printk("ERROR bulk buf already freed\n");
	else
		dealloc_phys_iov_region_cfs(desc);
	/* Woken under the lock: the thread frees desc only after taking it. */
	wake_up(&desc->bd_waitq);
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
}

static int ost_terminating(void)
{
	unsigned long flags;
	int t;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	t = ost_srv.srv_terminate;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return t;
}

static int bulk_done(struct ptlrpc_bulk_desc *desc)
{
	unsigned long flags;
	int done;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	done = desc->bd_iov == NULL;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return done;
}

/* Nonzero means no pages are held and desc may be freed at once. 0 means an MD was bound, even if
   the transfer then failed, and the caller must wait for the event that releases the pages. */
static int ptlrpc_start_bulk_transfer(struct ptlrpc_bulk_desc *desc)
{
	struct ptlrpc_request *req = desc->bd_req;
	struct ptl_md_desc md;
	int rc, rc2;

	if (alloc_phys_iov_region_cfs(&md, desc, req->rq_size, req->rq_offset))
		return -ENOMEM;
	if (req->rq_cmd == 1)
		verify_iov(desc->bd_iov, (u32)desc->bd_iov_count, phys_xlate);
	/* Two operations use up the MD: the send, and the ack of a put or the reply to a get. */
	md.threshold = 2;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&desc->bd_cbid;
	rc = PtlMDBind(pni, md, 1, &desc->bd_md_h);
	if (rc != PTL_OK) {
		printk("ptlrpc_start_bulk_transfer: PtlMDBind ni = %d failed: "
		       "%d\n",
		       pni, rc);
		dealloc_phys_iov_region_cfs(desc);
		return -ENOMEM;
	}
	if (req->rq_cmd == 1)
		rc = PtlPut(desc->bd_md_h, ACK_REQ, req->rq_self,
			    desc->bd_portal, 0, req->rq_xid, 0, 0);
	else
		rc = PtlGet(desc->bd_md_h, req->rq_self, desc->bd_portal, 0,
			    req->rq_xid, 0);
	if (rc != PTL_OK) {
		printk("ptlrpc_start_bulk_transfer: Transfer failed rc=%d\n",
		       rc);
		/* Its UNLINK event hands the pages back. */
		rc2 = PtlMDUnlink(desc->bd_md_h);
		if (rc2 != PTL_OK)
			printk("ptlrpc_start_bulk_transfer: PtlMDUnlink failed "
			       "rc=%d\n",
			       rc2);
	}
	return 0;
}

/*
 * Waits until the network has let go of the bulk pages. A server that is
 * shutting down unlinks the MD instead of waiting for a peer that may be
 * gone; if even that does not come back, the descriptor is left behind
 * rather than freed under the network. Answers whether desc may be freed.
 */
static int ost_wait_bulk(struct ptlrpc_bulk_desc *desc)
{
	unsigned long deadline = 0;

	while (!bulk_done(desc)) {
		/* The one-second limit is needed: shutdown wakes ost_idle_waitq but not this queue, so a
		   waiting thread learns of it when the time runs out. */
		wait_event_timeout(desc->bd_waitq,
				   bulk_done(desc) || ost_terminating(), HZ);
		if (bulk_done(desc) || !ost_terminating())
			continue;
		if (!deadline) {
			PtlMDUnlink(desc->bd_md_h);
			deadline = jiffies + LUS_DRAIN_WAIT;
		} else if (time_after(jiffies, deadline)) {
			printk("ost_thread: bulk xid %u never completed, left "
			       "in place\n",
			       desc->bd_req->rq_xid);
			return 0;
		}
	}
	return 1;
}

static void ost_handle(struct ptlrpc_request *req)
{
	struct ptlrpc_bulk_desc *desc;
	unsigned long flags;

	OBD_ALLOC(desc, (int)sizeof(*desc), "desc");
	if (!desc)
		return;
	desc->bd_portal = OST_BULK_PORTAL;
	desc->bd_req = req;
	init_waitqueue_head(&desc->bd_waitq);
	desc->bd_cbid.cbid_fn = server_bulk_callback;
	desc->bd_cbid.cbid_arg = desc;
	desc->bd_md_h = PTL_HANDLE_NONE;
	req->rq_bulk = desc;
	/* A failed start skips the wait and frees desc; a wait given up leaves desc alone, since a
	   late event would still use it. */
	if (ptlrpc_start_bulk_transfer(desc) == 0 && !ost_wait_bulk(desc))
		return;
	/* The callback wakes us under the lock: let it leave first. */
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	req->rq_bulk = NULL;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	OBD_FREE(desc, (int)sizeof(*desc), "desc");
}

static void ptlrpc_server_handle_request(void)
{
	struct ptlrpc_request_buffer_desc *rqbd;
	struct ptlrpc_request *req;
	unsigned long flags;
	int at;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	if (list_empty(&ost_srv.srv_request_queue)) {
		if (lus_debug)
			printk("ptlrpc_server_handle_request: hmm... could not "
			       "find work?\n");
		ost_srv.srv_n_queued_reqs = 0;
		spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
		return;
	}
	req = list_entry(ost_srv.srv_request_queue.next, struct ptlrpc_request,
			 rq_list);
	list_del(&req->rq_list);
	ost_srv.srv_n_queued_reqs--;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);

	rqbd = req->rq_rqbd;
	/* request_ok has ensured a length of at least 96, so this cannot wrap: 256 gives 160 body
	   bytes, 96 gives none. */
	at = verify(req->rq_body, req->rq_reqlen - OST_MSG_HDR);
	if (at >= 0)
		printk("ptlrpc_server_handle_request:data failure %d\n", at);
	ost_handle(req);

	/* req lies inside the buffer and may be overwritten once this reference is gone, so it must
	   not be used from here on. */
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	rqbd->rqbd_refcount--;
	rqbd_check_avail(rqbd);
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
}

/* Posts again every drained buffer once few are left. */
static void ost_repost(void)
{
	struct ptlrpc_request_buffer_desc *take[OST_NBUFS];
	unsigned long flags;
	int i, n = 0, active;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	if (ost_srv.srv_n_active_rqbds <= OST_REPOST_LEVEL) {
		for (i = 0; i < OST_NBUFS; i++) {
			struct ptlrpc_request_buffer_desc *rqbd =
				ost_srv.srv_rqbds[i];

			if (rqbd && rqbd->rqbd_unlinked && rqbd->rqbd_avail) {
				/* Clearing the flags under the lock claims the buffer, so another thread in here
				   cannot take it too. The posting waits until after the unlock because
				   ptlrpc_register_rqbd takes srv_lock itself. */
				rqbd->rqbd_unlinked = 0;
				rqbd->rqbd_avail = 0;
				take[n++] = rqbd;
			}
		}
	}
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	if (!n)
		return;
	for (i = 0; i < n; i++)
		ptlrpc_register_rqbd(take[i]);
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	active = ost_srv.srv_n_active_rqbds;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	printk("ost_thread: re-posted rqbds, n_active_rqbds=%d\n", active);
}

/* 1 work is queued, -1 the server is stopping, 0 neither. */
static int ost_state(void)
{
	unsigned long flags;
	int s;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	/* Stopping goes before work: requests still queued at shutdown are not served. */
	s = ost_srv.srv_terminate ? -1 : ost_srv.srv_n_queued_reqs > 0;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return s;
}

static int ost_thread(void *arg)
{
	unsigned long flags;
	int s;

	daemonize("ost_%02d", (int)(long)arg);
	for (;;) {
		/* s keeps the value from the last test, so the choice below rests on the state that ended
		   the wait. */
		wait_event(ost_idle_waitq, (s = ost_state()) != 0);
		if (s < 0)
			break;
		ptlrpc_server_handle_request();
		ost_repost();
	}
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	ost_srv.srv_nthreads--;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	wake_up_all(&ost_done_waitq);
	return 0;
}

static int ost_threads_left(void)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	n = ost_srv.srv_nthreads;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return n;
}

static int ost_buffers_posted(void)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	n = ost_srv.srv_n_active_rqbds;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return n;
}

/*
 * Stops the threads and waits until every one has left, unlinks the posted
 * buffers and waits until the network has let go of them, then frees what
 * the set-up made. What the network still holds is left in place.
 */
void ost_shutdown(void)
{
	unsigned long flags;
	int i, rc;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	ost_srv.srv_terminate = 1;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	wake_up_all(&ost_idle_waitq);
	/* No time limit is set here: a thread held up by a bulk transfer gives up by itself in
	   ost_wait_bulk, about LUS_DRAIN_WAIT after it asks for the unlink. */
	wait_event(ost_done_waitq, ost_threads_left() == 0);

	for (i = 0; i < OST_NBUFS; i++) {
		struct ptlrpc_request_buffer_desc *rqbd = ost_srv.srv_rqbds[i];
		int posted;
		u32 md;

		if (!rqbd)
			continue;
		/* State and handle are read together, and the lock is dropped before the unlink because
		   the resulting event's callback takes it. */
		spin_lock_irqsave(&ost_srv.srv_lock, flags);
		posted = rqbd->rqbd_posted;
		md = rqbd->rqbd_md_h;
		spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
		if (!posted)
			continue;
		if (lus_debug)
			printk("unlinking rqbd idx=%d\n", rqbd->rqbd_index);
		rc = PtlMDUnlink(md);
		/* Invalid: it filled and unlinked itself just now. */
		if (rc != PTL_OK && rc != PTL_MD_INVALID) {
			printk("PtlMDUnlink error %s\n", err_name(rc));
			return;
		}
	}
	if (!wait_event_timeout(ost_done_waitq, ost_buffers_posted() <= 0,
				LUS_DRAIN_WAIT)) {
		printk("ost_shutdown: request buffers still held, left in "
		       "place\n");
		return;
	}
	/* After a set-up that failed halfway some entries are null; the clearing in ptlrpc_init_srv is
	   what makes these tests valid. */
	for (i = 0; i < OST_NBUFS; i++) {
		if (ost_srv.srv_bufs[i])
			OBD_FREE(ost_srv.srv_bufs[i], OST_BUFSIZE,
				 "ost_srv.srv_bufs[i]");
		if (ost_srv.srv_rqbds[i])
			OBD_FREE(ost_srv.srv_rqbds[i],
				 (int)sizeof(struct ptlrpc_request_buffer_desc),
				 "ost_srv.srv_rqbds[i]");
	}
	if (ost_srv.srv_threads)
		OBD_FREE(ost_srv.srv_threads, OST_NTHREADS * (int)sizeof(int),
			 "ost_srv.srv_threads");
	if (lus_debug)
		printk("ost_shutdown: all done\n");
}

static int ptlrpc_init_srv(void)
{
	int i;

	INIT_LIST_HEAD(&ost_srv.srv_request_queue);
	spin_lock_init(&ost_srv.srv_lock);
	ost_srv.srv_n_queued_reqs = 0;
	ost_srv.srv_terminate = 0;
	ost_srv.srv_nthreads = 0;
	ost_srv.srv_n_active_rqbds = 0;
	memset(ost_srv.srv_bufs, 0, sizeof(ost_srv.srv_bufs));
	memset(ost_srv.srv_rqbds, 0, sizeof(ost_srv.srv_rqbds));
	ost_srv.srv_threads = NULL;
	for (i = 0; i < OST_NBUFS; i++) {
		OBD_ALLOC(ost_srv.srv_bufs[i], OST_BUFSIZE,
			  "ost_srv.srv_bufs[i]");
		OBD_ALLOC(ost_srv.srv_rqbds[i],
			  (int)sizeof(struct ptlrpc_request_buffer_desc),
			  "ost_srv.srv_rqbds[i]");
		if (!ost_srv.srv_bufs[i] || !ost_srv.srv_rqbds[i])
			return -ENOMEM;
		ost_srv.srv_rqbds[i]->rqbd_index = 100 + i;
		ost_srv.srv_rqbds[i]->rqbd_buffer = ost_srv.srv_bufs[i];
		/* Requests may arrive from here on, before a thread exists; they wait in the queue, which
		   is why it and the lock are set up first. */
		if (ptlrpc_register_rqbd(ost_srv.srv_rqbds[i]))
			return -EIO;
	}
	printk("ptlrpc_init_srv: n_active_rqbds=%d, OST_TESTREQSIZE=%d\n",
	       ost_buffers_posted(), OST_TESTREQSIZE);
	return 0;
}

static int ptlrpc_start_n_threads(void)
{
	unsigned long flags;
	int i;

	OBD_ALLOC(ost_srv.srv_threads, OST_NTHREADS * (int)sizeof(int),
		  "ost_srv.srv_threads");
	if (!ost_srv.srv_threads)
		return -ENOMEM;
	for (i = 0; i < OST_NTHREADS; i++) {
		long pid;

		ost_srv.srv_threads[i] = i;
		/* Counted before it runs: shutdown waits for it either way. */
		spin_lock_irqsave(&ost_srv.srv_lock, flags);
		ost_srv.srv_nthreads++;
		spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
		pid = kernel_thread(ost_thread, (void *)(long)i, 0);
		/* This thread never ran and will not count itself out. If the sixth start fails, five are
		   left in the count and ost_shutdown waits for those five. */
		if (pid < 0) {
			spin_lock_irqsave(&ost_srv.srv_lock, flags);
			ost_srv.srv_nthreads--;
			spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
			if (lus_debug)
				printk("ptlrpc_start_n_threads: error starting "
				       "threads, rc=%d\n",
				       (int)pid);
			return (int)pid;
		}
	}
	return 0;
}

/* On failure what was made is shut down again. */
int ost_setup(void)
{
	int rc = ptlrpc_init_srv();

	if (!rc)
		rc = ptlrpc_start_n_threads();
	if (rc) {
		printk("ost_setup: server not started, rc=%d\n", rc);
		ost_shutdown();
	}
	return rc;
}
