/*
 * The request-and-bulk self test's client: requests with their bulk pages
 * out to the server, their completions, and the run that drives both sides.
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

/* Sends requests to the server's request portal, after which the server moves each payload into or
   out of pages exposed here on the bulk portal. run_test_lustre resets osc_progress and calls
   osc_brw, which attaches a request's pages before sending it, because the server may start the
   transfer as soon as the message lands. Network events finish the work: request_out_callback
   frees the message, client_bulk_callback frees the pages and counts the request done. osc_lock
   guards the counters that callbacks and run share. */
static DECLARE_WAIT_QUEUE_HEAD(lus_run_waitq);

/* Client: transaction ids, the alternating command, the run's progress. */
static u32 osc_xid;
static int osc_die;
static struct osc_progress osc_progress = {
	0, 0, 0, __WAIT_QUEUE_HEAD_INITIALIZER(osc_progress.waitq)};
static DEFINE_SPINLOCK(osc_lock);

/* ---- client ---- */

void request_out_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_request *req = (struct ptlrpc_request *)cbid->cbid_arg;
	unsigned long flags;

	if (req->rq_magic != PTLRPC_MAGIC) {
		printk("request_out_callback - ERROR! WRONG MAGIC\n");
		return;
	}
	if (ev->type != PTL_EVENT_SEND_END && ev->type != PTL_EVENT_UNLINK) {
		printk("request_out_callback: ERROR WRONG EVENT!\n");
		print_ptl_event(ev);
	}
	/* The message is what the MD sends from: it stays while attached. */
	if (!ev->unlinked) {
		printk("request_out_callback: ERROR ME/MD STILL ATTACHED!\n");
		return;
	}
	OBD_FREE(req, OST_TESTREQSIZE, "buf");
	/* The message is freed before it is counted out, so a waiter that sees msgs_out at 0 knows the
	   memory has been given back. */
	spin_lock_irqsave(&osc_lock, flags);
	if (--osc_progress.msgs_out == 0)
		wake_up_all(&osc_progress.waitq);
	spin_unlock_irqrestore(&osc_lock, flags);
}

void client_bulk_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_bulk_desc *desc =
		(struct ptlrpc_bulk_desc *)cbid->cbid_arg;
	/* Read now because desc is freed before the count is updated. */
	struct osc_progress *p = desc->bd_progress;
	unsigned long flags;
	s64 at;

	switch (ev->type) {
	/* An unlink without a transfer still goes on to the cleanup and counts as completed; osc_brw
	   relies on this when a send fails, or the run would keep waiting for that request. */
	case PTL_EVENT_UNLINK:
		printk("client_bulk_callback: ??PTL_EVENT_UNLINK!\n");
		break;
	case PTL_EVENT_PUT_END:
	case PTL_EVENT_GET_END:
		break;
	default:
		printk("client_bulk_callback: ERROR WRONG EVENT!\n");
		print_ptl_event(ev);
		return;
	}
	if (!ev->unlinked) {
		if (lus_debug)
			printk("client_bulk_callback: ERROR ME/MD STILL "
			       "ATTACHED!\n");
		return;
	}
	if (!desc->bd_iov) {
		printk("ERROR client bulk buf already freed\n");
		return;
	}
	/* A put has just written these pages, so they are checked while desc still holds them. After a
	   get the server does the checking. */
	if (ev->type == PTL_EVENT_PUT_END) {
		at = verify_iov(desc->bd_iov, (u32)desc->bd_iov_count,
				phys_xlate);
		if (at >= 0)
			printk("PtlPut bulk data corrupted %d\n", (int)at);
	}
	dealloc_phys_iov_region_cfs(desc);
	OBD_FREE(desc, (int)sizeof(*desc), "bulk_desc");

	spin_lock_irqsave(&osc_lock, flags);
	p->completed++;
	if (p->completed == p->nreqs) {
		printk("client_bulk_callback: %d client requests done\n",
		       p->completed);
		wake_up_all(&p->waitq);
	}
	spin_unlock_irqrestore(&osc_lock, flags);
}

static struct ptlrpc_request *ptlrpc_prep_req(struct ptl_process_id target,
					      int size, int offset, int cmd)
{
	struct ptlrpc_request *req;
	int rc;

	OBD_ALLOC(req, OST_TESTREQSIZE, "buf");
	if (!req)
		return NULL;
	req->rq_magic = PTLRPC_MAGIC;
	/* Command 2 alternates, also across runs: osc_die 0 gives ~0 & 1 = 1, a put by the server;
	   then -1 gives 0, a get; then -2 gives 1 again. Other values go into the message as they are. */
	if (cmd == 2) {
		req->rq_cmd = ~osc_die & 1;
		osc_die--;
	} else {
		req->rq_cmd = cmd;
	}
	verify(req->rq_body, sizeof(req->rq_body));
	req->rq_size = size;
	req->rq_offset = offset;
	req->rq_reqlen = OST_TESTREQSIZE;
	rc = PtlGetId(pni, &req->rq_self);
	if (rc != PTL_OK) {
		printk("PtlGetId error %s\n", err_name(rc));
		OBD_FREE(req, OST_TESTREQSIZE, "buf");
		return NULL;
	}
	req->rq_peer = target;
	req->rq_cbid.cbid_fn = request_out_callback;
	req->rq_cbid.cbid_arg = req;
	req->rq_md_h = PTL_HANDLE_NONE;
	req->rq_xid = osc_xid++;
	return req;
}

static struct ptlrpc_bulk_desc *ptlrpc_prep_bulk_imp(struct ptlrpc_request *req,
						     int index,
						     struct osc_progress *p)
{
	struct ptlrpc_bulk_desc *desc;

	OBD_ALLOC(desc, (int)sizeof(*desc), "bulk_desc");
	if (!desc)
		return NULL;
	desc->bd_portal = OST_BULK_PORTAL;
	desc->bd_req = req;
	init_waitqueue_head(&desc->bd_waitq);
	desc->bd_cbid.cbid_fn = client_bulk_callback;
	desc->bd_cbid.cbid_arg = desc;
	desc->bd_index = index;
	desc->bd_md_h = PTL_HANDLE_NONE;
	desc->bd_progress = p;
	req->rq_bulk = desc;
	return desc;
}

/* Exposes the pages to the server for one transfer. On failure the pages are already released and
   nothing stays attached, so the caller has just desc and the request left to free. */
static int ptlrpc_register_bulk(struct ptlrpc_bulk_desc *desc)
{
	struct ptlrpc_request *req = desc->bd_req;
	struct ptl_md_desc md;
	u32 me;
	int rc;

	if (desc->bd_iov_count) {
		printk("ptlrpc_register_bulk: ERROR, client bulk buf already "
		       "allocated, iov_count=%d, bd_iov=%p\n",
		       desc->bd_iov_count, desc->bd_iov);
		return -EINVAL;
	}
	if (alloc_phys_iov_region_cfs(&md, desc, req->rq_size, req->rq_offset))
		return -ENOMEM;
	if (req->rq_cmd == 0)
		verify_iov(desc->bd_iov, (u32)desc->bd_iov_count, phys_xlate);
	md.threshold = 1;
	md.options |= req->rq_cmd == 1 ? PTL_MD_OP_PUT : PTL_MD_OP_GET;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&desc->bd_cbid;
	/* Matches the server's process id and exactly this xid, since the ignore bits are 0; the
	   server names the same xid in its PtlPut or PtlGet. */
	rc = PtlMEAttach(pni, desc->bd_portal, req->rq_peer, req->rq_xid, 0, 1,
			 AFTER, &me);
	if (rc != PTL_OK) {
		if (lus_debug)
			printk("ptlrpc_register_bulk: PtlMEAttach failed: %d\n",
			       rc);
		dealloc_phys_iov_region_cfs(desc);
		return rc;
	}
	rc = PtlMDAttach(me, md, 1, &desc->bd_md_h);
	if (rc != PTL_OK) {
		PtlMEUnlink(me);
		if (lus_debug)
			printk("ptlrpc_register_bulk: PtlMDAttach failed: %d\n",
			       rc);
		dealloc_phys_iov_region_cfs(desc);
		return rc;
	}
	return 0;
}

/*
 * 0: sent, the message is the network's now; -1: not bound, the caller
 * still owns it; 1: bound but not sent, its UNLINK event frees it.
 */
static int ptl_send_buf(struct ptlrpc_request *req)
{
	struct ptl_md_desc md;
	struct ptl_process_id peer = req->rq_peer;
	int rc;

	memset(&md, 0, sizeof(md));
	md.start = (u64)(unsigned long)req;
	md.length = OST_TESTREQSIZE;
	md.threshold = 1;
	md.options = REQ_MD_OPTIONS;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&req->rq_cbid;
	rc = PtlMDBind(pni, md, 1, &req->rq_md_h);
	if (rc != PTL_OK) {
		printk("PtlMDBind error %s\n", err_name(rc));
		return -1;
	}
	/* Once this succeeds the send event may free req at any moment, so nothing after it may touch
	   req. On failure the MD is still bound and its handle can still be read. */
	rc = PtlPut(req->rq_md_h, NO_ACK, peer, OST_REQUEST_PORTAL, 0, 0, 0, 0);
	if (rc != PTL_OK) {
		printk("PtlPut error %s\n", err_name(rc));
		PtlMDUnlink(req->rq_md_h);
		return 1;
	}
	return 0;
}

static int ptl_send_rpc(struct ptlrpc_request *req)
{
	return ptl_send_buf(req);
}

/*
 * Sends p->nreqs requests, each with its bulk pages exposed first. A
 * request that cannot be made ends the sending, and the run then waits
 * only for the ones that went out.
 */
static void osc_brw(struct ptl_process_id target, int size, int offset, int cmd,
		    struct osc_progress *p)
{
	struct ptlrpc_request *req;
	struct ptlrpc_bulk_desc *desc;
	unsigned long flags;
	int i, want = p->nreqs, rc;
	u32 bulk;

	for (i = 0; i < want; i++) {
		req = ptlrpc_prep_req(target, size, offset, cmd);
		if (!req)
			break;
		desc = ptlrpc_prep_bulk_imp(req, i, p);
		if (!desc) {
			OBD_FREE(req, OST_TESTREQSIZE, "buf");
			break;
		}
		if (ptlrpc_register_bulk(desc)) {
			OBD_FREE(desc, (int)sizeof(*desc), "bulk_desc");
			OBD_FREE(req, OST_TESTREQSIZE, "buf");
			break;
		}
		/* Copied before the send: the transfer may finish and client_bulk_callback free desc
		   before ptl_send_rpc returns. */
		bulk = desc->bd_md_h;
		/* Counted before the send, since request_out_callback may take it off again before the
		   call returns. */
		spin_lock_irqsave(&osc_lock, flags);
		p->msgs_out++;
		spin_unlock_irqrestore(&osc_lock, flags);
		rc = ptl_send_rpc(req);
		if (rc) {
			/* A negative result means no MD was bound, so no event will free the message or take
			   it off the count. With 1 the UNLINK event does both. */
			if (rc < 0) {
				OBD_FREE(req, OST_TESTREQSIZE, "buf");
				spin_lock_irqsave(&osc_lock, flags);
				p->msgs_out--;
				spin_unlock_irqrestore(&osc_lock, flags);
			}
			/* Its UNLINK event frees the pages and counts it done.
			 */
			PtlMDUnlink(bulk);
			/* The unlinked bulk still yields a completion, so this request is counted as sent.
			   With ten wanted, a failed send at i = 3 leaves nreqs at 4; a failed allocation there
			   leaves it at 3. */
			i++;
			break;
		}
	}
	if (i == want)
		return;
	printk("osc_brw: %d of %d requests sent\n", i, want);
	/* The completions may all have come while nreqs was still the larger number, so the test is
	   made once more here. */
	spin_lock_irqsave(&osc_lock, flags);
	p->nreqs = i;
	if (p->completed == p->nreqs)
		wake_up_all(&p->waitq);
	spin_unlock_irqrestore(&osc_lock, flags);
}

static int osc_done(struct osc_progress *p)
{
	unsigned long flags;
	int done;

	spin_lock_irqsave(&osc_lock, flags);
	done = p->completed >= p->nreqs;
	spin_unlock_irqrestore(&osc_lock, flags);
	return done;
}

static int osc_msgs_sent(struct osc_progress *p)
{
	unsigned long flags;
	int n;

	spin_lock_irqsave(&osc_lock, flags);
	n = p->msgs_out;
	spin_unlock_irqrestore(&osc_lock, flags);
	return n == 0;
}

/*
 * A run: the server side serves until the calling process gets a signal;
 * the client side sends its requests and waits until all are done (or a
 * signal). The run's end drops its hold on the interface.
 */
int run_test_lustre(struct kb_test_run_args *a)
{
	struct osc_progress *p = &osc_progress;
	unsigned long flags;
	int server_up = 0;

	mutex_lock(&pni_lock);
	if (pni_refcnt == 0) {
		mutex_unlock(&pni_lock);
		printk("run_test_lustre: no interface set up\n");
		return 0;
	}
	mutex_unlock(&pni_lock);

	if (a->server) {
		if (ost_setup())
			goto out;
		server_up = 1;
	}
	if (a->client) {
		/* The cast turns a negative offset into a huge value, -1 into 4294967295, so one
		   comparison refuses both ends. */
		if ((u32)a->lus_pgoff > 4095) {
			printk("run_test_lustre: starting page offset "
			       "larger/equal than a page!\n");
			goto out;
		}
		/* A server drops what it would not serve: the run would never
		 * end. */
		if (a->size > OST_MAX_BULK) {
			printk("run_test_lustre: payload of %d bytes above "
			       "%d\n",
			       a->size, OST_MAX_BULK);
			goto out;
		}
		/* msgs_out is left alone: a message that outlived an earlier run's wait will still take
		   itself off the count. */
		spin_lock_irqsave(&osc_lock, flags);
		p->nreqs = a->repeat;
		p->completed = 0;
		spin_unlock_irqrestore(&osc_lock, flags);
		osc_brw(a->target, a->size, a->lus_pgoff, a->lus_cmd, p);
	}
	if (lus_debug)
		printk("wait_event_interruptible\n");
	/* Without a client the condition is constantly false, so a signal is what ends the wait. */
	if (!a->client)
		wait_event_interruptible(lus_run_waitq, 0);
	else if (!osc_done(p))
		wait_event_interruptible(p->waitq, osc_done(p));
	/* The messages go before the queue that frees them does. */
	if (a->client &&
	    !wait_event_timeout(p->waitq, osc_msgs_sent(p), LUS_DRAIN_WAIT))
		printk("run_test_lustre: request messages still held by the "
		       "network\n");
/* The server goes down before the interface is released, because it still unlinks its buffers
   there. Failures show in the log; the result is 0 regardless. */
out:
	if (server_up)
		ost_shutdown();
	pni_release();
	return 0;
}
