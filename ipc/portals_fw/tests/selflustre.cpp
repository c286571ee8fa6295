/*
 * The request-and-bulk self test behind /dev/kb_test ioctls 3 and 4. It
 * moves traffic the way a file system's remote procedure calls do: a
 * client sends small requests to a server's pool of request buffers; for
 * each request a server thread moves a bulk payload to or from the pages
 * the client exposed for it, matched by the request's transaction id.
 * Both sides check every payload against the data pattern.
 *
 * Every MD carries as its user pointer a callback pair {operation, owner};
 * all events arrive through the one queue's callback, in the library's
 * event delivery, where nothing may sleep or call back into the library.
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

#include "selftest.h"

// Requests and bulk data use separate portals. A request matches any posted buffer, while a bulk
// transfer matches only the entry set up for its transaction id.
#define OST_REQUEST_PORTAL 6
#define OST_BULK_PORTAL 8
#define OST_TESTREQSIZE 256
#define OST_MSG_HDR 96 /* the body starts here */
#define OST_NBUFS 64
// Each buffer takes 8192 / 256 = 32 full-size requests, so the pool of 64 holds 2048 before
// anything is posted again.
#define OST_BUFSIZE 8192
#define OST_NTHREADS 20
#define OST_REPOST_LEVEL 32
// At 4096-byte pages this is 256 pages, or 257 when the payload starts at a nonzero offset in its
// first page.
#define OST_MAX_BULK (1 << 20) /* the largest payload a request may name */
#define PTLRPC_MAGIC 0xF00D

/* segment list, physical, no START, UNLINK event */
#define BULK_MD_OPTIONS 0x10460
/* put, maximum size, no START, UNLINK event */
#define RQBD_MD_OPTIONS 0x10481
#define REQ_MD_OPTIONS 0x10400 /* no START, UNLINK event */

#define ACK_REQ 0
#define NO_ACK 1
#define AFTER 1

/* How long teardown waits for the network to hand back what it holds. */
#define LUS_DRAIN_WAIT (10 * HZ)

// This pair is embedded in the object that owns the MD, and the MD's user pointer leads back to
// it. The owner must therefore stay allocated until its MD is unlinked.
struct ptlrpc_cb_id {
	void (*cbid_fn)(struct ptl_event *ev);
	void *cbid_arg;
};
// Holds only with 8-byte pointers; the message layout checked below depends on it.
static_assert(sizeof(struct ptlrpc_cb_id) == 16);

struct ptlrpc_request_buffer_desc;
struct ptlrpc_bulk_desc;

/* The request message, as sent and as it lies in a server buffer. */
struct ptlrpc_request {
	// The server links the message where it landed in the receive buffer and makes no copy. The
	// buffer must not be posted again while a request in it is queued or being handled.
	struct list_head rq_list; /* server: its request queue */
	u32 rq_magic;
	u32 rq_cmd; /* 1 the server puts, 0 it gets */
	s32 rq_size;
	s32 rq_offset; /* of the payload in its first page */
	u32 rq_reqlen; /* 256; server: the received length */
	u32 rq_pad;
	struct ptlrpc_cb_id rq_cbid;   /* client */
	struct ptl_process_id rq_self; /* the client */
	struct ptl_process_id rq_peer; /* the server */
	u32 rq_md_h;
	// Serves as the match bits of the bulk transfer, tying the server's put or get to the pages
	// exposed for this request.
	u32 rq_xid;
	struct ptlrpc_request_buffer_desc *rq_rqbd; /* server */
	struct ptlrpc_bulk_desc *rq_bulk;
	u8 rq_body[OST_TESTREQSIZE - OST_MSG_HDR];
};
// The struct is sent as raw memory and read back through the same struct on the server, so the
// offsets are part of the wire format. Moving a field breaks talk with a peer built from the old
// layout.
static_assert(sizeof(struct ptlrpc_request) == OST_TESTREQSIZE);
static_assert(offsetof(struct ptlrpc_request, rq_magic) == 16);
static_assert(offsetof(struct ptlrpc_request, rq_cmd) == 20);
static_assert(offsetof(struct ptlrpc_request, rq_size) == 24);
static_assert(offsetof(struct ptlrpc_request, rq_offset) == 28);
static_assert(offsetof(struct ptlrpc_request, rq_reqlen) == 32);
static_assert(offsetof(struct ptlrpc_request, rq_cbid) == 40);
static_assert(offsetof(struct ptlrpc_request, rq_self) == 56);
static_assert(offsetof(struct ptlrpc_request, rq_peer) == 64);
static_assert(offsetof(struct ptlrpc_request, rq_md_h) == 72);
static_assert(offsetof(struct ptlrpc_request, rq_xid) == 76);
static_assert(offsetof(struct ptlrpc_request, rq_rqbd) == 80);
static_assert(offsetof(struct ptlrpc_request, rq_bulk) == 88);
static_assert(offsetof(struct ptlrpc_request, rq_body) == OST_MSG_HDR);

// Progress of one client run, changed under osc_lock. The same wait queue serves two waits: for
// all bulks to complete, and for all request messages to be handed back.
struct osc_progress {
	// Starts as the requested count and is lowered by osc_brw when sending stops early.
	int nreqs;
	int completed;
	int msgs_out; /* request messages the network still holds */
	wait_queue_head_t waitq;
};

// One bulk transfer, used by both sides. The server waits on bd_waitq and frees the descriptor in
// its own thread; the client's descriptor is freed by its callback, which reports through
// bd_progress.
struct ptlrpc_bulk_desc {
	int bd_portal;
	struct ptlrpc_request *bd_req;
	wait_queue_head_t bd_waitq;
	struct ptlrpc_cb_id bd_cbid;
	int bd_index;
	u32 bd_md_h;
	// Becomes NULL when the pages are freed; the server takes that as the sign that the transfer
	// is over.
	struct api_iov *bd_iov;
	int bd_iov_count; /* pages held; 0 once the network let go */
	struct page **bd_pages;
	struct osc_progress *bd_progress;
};

// A request buffer cycles through posted, unlinked (the network is finished with it), available
// (its last request is finished too) and posted again. The flags and the reference count change
// under srv_lock once the buffer is in use.
struct ptlrpc_request_buffer_desc {
	struct ptlrpc_cb_id rqbd_cbid;
	u32 rqbd_md_h;
	int rqbd_unlinked;
	int rqbd_avail;
	int rqbd_refcount; /* its requests in progress */
	int rqbd_index;
	// Set while the buffer is counted in srv_n_active_rqbds, which tells shutdown which MDs it
	// still has to unlink.
	int rqbd_posted;
	u8 *rqbd_buffer;
};

// There is one server at a time. Its lock covers the queue, the counters and the buffer states,
// and is taken from event callbacks as well as threads, hence the interrupt-saving form
// throughout.
static struct ost_server {
	struct list_head srv_request_queue;
	int srv_n_queued_reqs;
	spinlock_t srv_lock;
	int srv_terminate;
	int srv_nthreads;
	int srv_n_active_rqbds;
	u8 *srv_bufs[OST_NBUFS];
	struct ptlrpc_request_buffer_desc *srv_rqbds[OST_NBUFS];
	int *srv_threads;
} ost_srv = {
	.srv_request_queue = LIST_HEAD_INIT(ost_srv.srv_request_queue),
	.srv_lock = {0, 0},
};

// Server threads sleep here until a request is queued or the server is told to stop.
static DECLARE_WAIT_QUEUE_HEAD(ost_idle_waitq);
static DECLARE_WAIT_QUEUE_HEAD(
	ost_done_waitq); /* threads leaving, buffers unlinking */
// A run without a client sleeps here on a condition that is constantly false, so a signal is what
// ends the wait.
static DECLARE_WAIT_QUEUE_HEAD(lus_run_waitq);

/* The shared interface and its queue. */
static u32 pni = PTL_HANDLE_NONE;
static u32 pni_eq_h = PTL_HANDLE_NONE;
// Counts successful set-ups not yet released. The interface and queue are created on the first and
// torn down when the count returns to zero.
static int pni_refcnt;
static DEFINE_MUTEX(pni_lock);
static int lus_debug;

/* Client: transaction ids, the alternating command, the run's progress. */
static u32 osc_xid;
static int osc_die;
static struct osc_progress osc_progress = {
	0, 0, 0, __WAIT_QUEUE_HEAD_INITIALIZER(osc_progress.waitq)};
// Guards the client's progress counters, which the callbacks change while the sending loop is
// still running.
static DEFINE_SPINLOCK(osc_lock);

// Bytes allocated now and the highest value seen so far.
static int obd_memory, obd_memmax;
static DEFINE_SPINLOCK(obd_memlock);

static void ptlrpc_master_callback(struct ptl_event *ev);
static void request_out_callback(struct ptl_event *ev);
static void request_in_callback(struct ptl_event *ev);
static void server_bulk_callback(struct ptl_event *ev);
static void client_bulk_callback(struct ptl_event *ev);

static const char *err_name(int rc)
{
	// The bounds check keeps an unexpected code from indexing past the string table; such a code
	// prints as "?".
	return rc >= 0 && rc <= PTL_MAX_ERRNO ? ptl_err_str[rc] : "?";
}

/* ---- memory accounting ---- */

static void *obd_alloc(int size, const char *name, int line)
{
	// GFP_KERNEL may sleep, so this must not be called from an event callback or with a spinlock
	// held. The matching free is called from both.
	void *p = kmalloc(size, GFP_KERNEL);
	unsigned long flags;
	int tot;

	if (!p) {
		printk("kmalloc of '%s' (%d bytes) failed at %s:%d\n", name,
		       size, "selflustre", line);
		printk("%d total bytes allocated by Lustre, %d by Portals\n",
		       obd_memory, 0);
		return NULL;
	}
	// Callers rely on the zeroes: empty page slots must read as NULL for a partial clean-up, and a
	// new descriptor must start with no pages.
	memset(p, 0, size);
	// Interrupts are disabled because obd_free takes this lock from event callbacks.
	spin_lock_irqsave(&obd_memlock, flags);
	obd_memory += size;
	if (obd_memory > obd_memmax)
		obd_memmax = obd_memory;
	tot = obd_memory;
	spin_unlock_irqrestore(&obd_memlock, flags);
	if (lus_debug)
		printk("kmalloced '%s': %d at %p (tot %d)\n", name, size, p,
		       tot);
	return p;
}

static void obd_free(void *p, int size, const char *name)
{
	unsigned long flags;
	int tot;

	if (!p) {
		printk("OBD_FREE, NULL ptr\n");
		return;
	}
	// Overwriting the block before freeing makes a late use of it show up as a recognisable
	// pattern instead of plausible old data.
	memset(p, 0x5A, size);
	kfree(p);
	spin_lock_irqsave(&obd_memlock, flags);
	// The size is the caller's word and is not stored with the block, so it must equal the size
	// allocated or the total drifts.
	obd_memory -= size;
	tot = obd_memory;
	spin_unlock_irqrestore(&obd_memlock, flags);
	if (lus_debug)
		printk("kfreed '%s': %d at %p (tot %d).\n", name, size, p, tot);
}

#define OBD_ALLOC(ptr, size, name) \
	((ptr) = (typeof(ptr))obd_alloc((size), (name), __LINE__))
// Clearing the pointer is part of the contract: bulk_done waits for exactly this NULL. The
// argument must be a plain assignable expression, since it is evaluated twice.
#define OBD_FREE(ptr, size, name)                \
	do {                                     \
		obd_free((ptr), (size), (name)); \
		(ptr) = NULL;                    \
	} while (0)

/* ---- pages ---- */

static void *phys_xlate(u64 phys)
{
	// The segment lists hold physical addresses; the pattern check needs this translation to reach
	// the data.
	return phys_to_virt((unsigned long)phys);
}

static void dealloc_phys_iov_region_cfs(struct ptlrpc_bulk_desc *desc)
{
	// Also works on a half-built descriptor: missing arrays and empty page slots are skipped. The
	// count has to be read before it is cleared, because it gives the array sizes to account for.
	int i, n = desc->bd_iov_count;

	for (i = 0; desc->bd_pages && i < n; i++)
		if (desc->bd_pages[i])
			__free_page(desc->bd_pages[i]);
	// An empty list still had one slot allocated, so the size here must follow the same rule as
	// the allocation.
	if (desc->bd_pages)
		OBD_FREE(desc->bd_pages,
			 (n ? n : 1) * (int)sizeof(struct page *),
			 "desc->bd_pages");
	if (desc->bd_iov)
		OBD_FREE(desc->bd_iov,
			 (n ? n : 1) * (int)sizeof(struct api_iov), "vec");
	desc->bd_iov_count = 0;
}

/*
 * The page list of size bytes starting offset bytes into the first page,
 * and an MD description over it.
 */
static int alloc_phys_iov_region_cfs(struct ptl_md_desc *md,
				     struct ptlrpc_bulk_desc *desc, int size,
				     int offset)
{
	// For size 5000 at offset 100, (5000 + 100 + 4095) >> 12 gives 2 pages. With size 0 and offset
	// 0 it gives none, yet the arrays get one slot so that they are never allocated with zero
	// bytes.
	int c = (size + offset + 4095) >> 12, i, a = c ? c : 1;
	u64 end = (u64)size + offset;

	OBD_ALLOC(desc->bd_iov, a * (int)sizeof(struct api_iov), "vec");
	OBD_ALLOC(desc->bd_pages, a * (int)sizeof(struct page *),
		  "desc->bd_pages");
	/* The count covers the arrays from here on, so a failure frees all. */
	desc->bd_iov_count = c;
	if (!desc->bd_iov || !desc->bd_pages)
		goto fail;
	for (i = 0; i < c; i++) {
		u64 lo = i == 0 ? (u64)offset : 0;
		// The segment ends at the payload's end or the page's end, whichever comes first. For 5000
		// bytes at offset 100, end is 5100: page 0 runs from 100 to 4096 (3996 bytes) and page 1
		// from 0 to 1004, together 5000.
		u64 hi = end - (u64)i * PAGE_SIZE < PAGE_SIZE
				 ? end - (u64)i * PAGE_SIZE
				 : PAGE_SIZE;
		struct page *pg = alloc_page(GFP_KERNEL);

		if (!pg) {
			printk("alloc_phys_iov_region_cfs: ERROR: INSUFFICIENT "
			       "MEMORY!!\n");
			goto fail;
		}
		desc->bd_pages[i] = pg;
		desc->bd_iov[i].base = page_to_phys(pg) + lo;
		desc->bd_iov[i].len = hi - lo;
	}
	// The caller must still fill in the threshold, the event queue and the user pointer, and on
	// the client the allowed operation.
	memset(md, 0, sizeof(*md));
	md->start = (u64)(unsigned long)desc->bd_iov;
	// The length counts segments here, not bytes, because the options describe a segment list.
	md->length = c;
	md->options = BULK_MD_OPTIONS;
	return 0;
fail:
	dealloc_phys_iov_region_cfs(desc);
	return -ENOMEM;
}

/* ---- the shared interface ---- */

static void pni_release(void)
{
	int rc, tries = 0;

	mutex_lock(&pni_lock);
	// The test for a positive count makes a surplus release do nothing instead of driving the
	// count negative.
	if (pni_refcnt > 0 && --pni_refcnt == 0) {
		printk("free eq, ni\n");
		// The queue stays in use while MDs are still attached to it, so a busy answer is retried,
		// twenty attempts at most. Any other result ends the loop at once.
		for (;;) {
			rc = PtlEQFree(pni_eq_h);
			if (rc != PTL_EQ_IN_USE || ++tries >= 20)
				break;
			schedule_timeout_interruptible(10);
		}
		if (rc != PTL_OK)
			printk("PtlEQFree error %s\n", err_name(rc));
		pni_eq_h = PTL_HANDLE_NONE;
		// The queue belongs to the interface, so it goes first.
		rc = PtlNIFini(pni);
		if (rc != PTL_OK)
			printk("PtlNIFini error %s\n", err_name(rc));
		pni = PTL_HANDLE_NONE;
	}
	mutex_unlock(&pni_lock);
}

// Returns 0 with one reference held, which the end of a run gives back, or 1 with none held. Only
// the first set-up reads a->ni; later ones share the existing interface whatever they name.
int setup_test_lustre(struct kb_test_setup_args *a, u32 *handle,
		      struct ptl_process_id *id)
{
	struct ni_limits limits;
	int rc;

	mutex_lock(&pni_lock);
	if (pni_refcnt == 0) {
		printk("initialize eq, ni\n");
		memset(&limits, 0xff, sizeof(limits));
		rc = PtlNIInit(a->ni, PTL_PID_ANY, &limits, NULL, &pni);
		// An interface that is already initialised is accepted too.
		if (rc != PTL_OK && rc != PTL_IFACE_DUP) {
			mutex_unlock(&pni_lock);
			printk("PtlNIInit error %s\n", err_name(rc));
			return 1;
		}
		// All MDs of the test report to this one queue, and the callback sorts the events by their
		// owner.
		rc = PtlEQAlloc(pni, 1024, ptlrpc_master_callback, &pni_eq_h);
		if (rc != PTL_OK) {
			PtlNIFini(pni);
			pni = PTL_HANDLE_NONE;
			mutex_unlock(&pni_lock);
			printk("PtlEQAlloc error %s\n", err_name(rc));
			return 1;
		}
	}
	// Counted only once both the interface and the queue exist, so a nonzero count means both
	// handles can be used.
	pni_refcnt++;
	*handle = pni;
	mutex_unlock(&pni_lock);

	// The debug switch is global, so the latest set-up decides it for every user of the interface.
	if (a->debug) {
		PtlNIDebug(pni, 0xffffffff);
		lus_debug = 1;
	} else {
		lus_debug = 0;
	}
	rc = PtlGetId(pni, id);
	if (rc != PTL_OK) {
		printk("PtlGetId error %s\n", err_name(rc));
		// Gives back the reference taken above, which tears everything down again if it was the
		// only one.
		pni_release();
		return 1;
	}
	printk("setup_test_lustre: my -nid 0x%08x -pid %d\n", id->nid, id->pid);
	return 0;
}

static void ptlrpc_master_callback(struct ptl_event *ev)
{
	// The user pointer comes back in the event's copy of the MD and leads to the pair inside the
	// owning object.
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	void (*fn)(struct ptl_event *) = cbid ? cbid->cbid_fn : NULL;

	// The function is called only if it is one of the four known callbacks. A null user pointer
	// gives a null function, which matches none of them and is reported the same way.
	if (fn != request_out_callback && fn != request_in_callback &&
	    fn != server_bulk_callback && fn != client_bulk_callback) {
		printk("ptlrpc_master_callback: BAD EVENT!! no such "
		       "callback\n");
		return;
	}
	fn(ev);
}

/* ---- server ---- */

static int ptlrpc_register_rqbd(struct ptlrpc_request_buffer_desc *rqbd)
{
	// Wildcards for node and process, so that any client can fill the buffer.
	struct ptl_process_id any = {PTL_NID_ANY, PTL_PID_ANY, 0};
	struct ptl_md_desc md;
	unsigned long flags;
	u32 me;
	int rc;

	// Everything left from the previous round is reset. This is done before attaching, since
	// events can arrive from that moment on.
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

	// The ignore mask covers all match bits, so every message to this portal matches. The entry
	// unlinks together with its MD.
	rc = PtlMEAttach(pni, OST_REQUEST_PORTAL, any, 0, ~0ULL, 1, AFTER, &me);
	if (rc != PTL_OK) {
		printk("PtlMEAttach error %s\n", err_name(rc));
		goto undo;
	}
	memset(&md, 0, sizeof(md));
	md.start = (u64)(unsigned long)rqbd->rqbd_buffer;
	md.length = OST_BUFSIZE;
	// No limit on the number of operations: the buffer is used up by space, not by count.
	md.threshold = -1;
	// The MD unlinks once less than this much room is left. Full-size requests therefore fill the
	// 8192 bytes with 32 messages, and the event of the 32nd also carries the unlink.
	md.max_size = OST_TESTREQSIZE;
	md.options = RQBD_MD_OPTIONS;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&rqbd->rqbd_cbid;
	rc = PtlMDAttach(me, md, 1, &rqbd->rqbd_md_h);
	if (rc != PTL_OK) {
		printk("PtlMDAttach error %s\n", err_name(rc));
		// No MD took over the entry, so it has to be removed by hand.
		PtlMEUnlink(me);
		goto undo;
	}
	return 0;
undo:
	// No unlink event will come for this buffer, so the count made above is taken back here.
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
	// The unlink and the end of the last request can come in either order, so both the callback
	// and the server thread call this. Whichever comes second makes the buffer available.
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
	// The length is tested first because the fields read below lie within those 96 bytes. The
	// alignment test is needed because the message is used in place as a struct with 8-byte
	// members.
	if (len < OST_MSG_HDR || ((unsigned long)req & 7))
		return 0;
	// The payload must start within its first page, 0 to 4095 at 4096-byte pages. A larger offset
	// would make the length of the first segment wrap.
	if (req->rq_offset < 0 || req->rq_offset >= (s32)PAGE_SIZE)
		return 0;
	return req->rq_size >= 0 && req->rq_size <= OST_MAX_BULK;
}

static void request_in_callback(struct ptl_event *ev)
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
	// Held from the unlink bookkeeping through the queueing, so no thread can see the buffer as
	// drained before its last request is counted.
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	// The unlink arrives either with the put that filled the buffer or as an event of its own
	// after PtlMDUnlink. Both are counted here, once.
	if (ev->unlinked) {
		rqbd->rqbd_unlinked++;
		rqbd->rqbd_avail = 0;
		rqbd->rqbd_posted = 0;
		ost_srv.srv_n_active_rqbds--;
		if (ev->type == PTL_EVENT_PUT_END) {
			// The count has already gone down by one: with 31 left, 31 + 1 is not below 32; the
			// warning starts at 30. Posting again begins earlier, at 32.
			if (ost_srv.srv_n_active_rqbds + 1 < OST_REPOST_LEVEL)
				printk("WARNING: ost request buffers low "
				       "srv_n_active_rqbds=%d\n",
				       ost_srv.srv_n_active_rqbds);
			if (ost_srv.srv_n_active_rqbds == 0)
				printk("WARNING: All ost request buffers busy, "
				       "will start to drop request!!\n");
		}
		// Shutdown sleeps here until the active count reaches zero.
		wake_up_all(&ost_done_waitq);
	}
	// This event brings no message, but if all earlier requests are done nobody else would mark
	// the buffer available.
	if (ev->type == PTL_EVENT_UNLINK) {
		rqbd_check_avail(rqbd);
		spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
		return;
	}
	// Messages are packed one after another; the event's offset finds this one.
	at = (u8 *)(unsigned long)(ev->md.start + ev->offset);
	req = (struct ptlrpc_request *)at;
	if (at < rqbd->rqbd_buffer) {
		printk("request_in_callback: ERROR: ev->md.start >= "
		       "rqbd->rqbd_buffer\n");
		goto drop;
	}
	// The whole received range must lie inside this buffer. The length is bounded first, which
	// keeps the address sum below within reach of the buffer.
	if (ev->mlength > OST_BUFSIZE ||
	    at + ev->mlength > rqbd->rqbd_buffer + OST_BUFSIZE) {
		printk("request_in_callback ERROR: corruption!\n");
		goto drop;
	}
	// A rejected message takes no reference, so it does not delay the buffer's return. If it was
	// also the one that filled the buffer, the drop path makes the buffer available when nothing
	// else is in progress.
	if (!request_ok(req, ev->mlength)) {
		printk("request_in_callback: dropping a malformed request of "
		       "%llu bytes\n",
		       (unsigned long long)ev->mlength);
		goto drop;
	}
	rqbd->rqbd_refcount++;
	// These three fields arrived with the client's values, which mean nothing here. They are
	// replaced before any thread can see the request.
	req->rq_reqlen = (u32)ev->mlength;
	req->rq_rqbd = rqbd;
	req->rq_bulk = NULL;
	list_add_tail(&req->rq_list, &ost_srv.srv_request_queue);
	ost_srv.srv_n_queued_reqs++;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	wake_up(&ost_idle_waitq);
	return;
drop:
	rqbd_check_avail(rqbd);
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
}

static void server_bulk_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_bulk_desc *desc =
		(struct ptlrpc_bulk_desc *)cbid->cbid_arg;
	unsigned long flags;
	s64 at;

	// A put reports SEND_END and ACK, a get SEND_END and REPLY_END. UNLINK alone comes when the
	// transfer was cancelled.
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
		// Only a get brings data in, so only its reply is checked. A result of zero or more is
		// reported as corruption.
		at = verify_iov(desc->bd_iov, (u32)desc->bd_iov_count,
				phys_xlate);
		if (at >= 0)
			printk("PtlGet bulk data corrupted %d\n", (int)at);
	}
	if (!ev->unlinked)
		return;
	// Freeing and waking happen in one locked step, so a thread that sees bd_iov as NULL under the
	// lock knows the callback is past its last use of desc.
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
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
	// A NULL list is the completion mark. It also holds for a descriptor whose pages were never
	// allocated.
	done = desc->bd_iov == NULL;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	return done;
}

static int ptlrpc_start_bulk_transfer(struct ptlrpc_bulk_desc *desc)
{
	struct ptlrpc_request *req = desc->bd_req;
	struct ptl_md_desc md;
	int rc, rc2;

	// Uses the request's own size and offset, so both sides split the payload at the same page
	// borders.
	if (alloc_phys_iov_region_cfs(&md, desc, req->rq_size, req->rq_offset))
		return -ENOMEM;
	// For a put the server is the sender. This is the only step that touches the payload before it
	// leaves, so the pattern the client checks has to come from here.
	if (req->rq_cmd == 1)
		verify_iov(desc->bd_iov, (u32)desc->bd_iov_count, phys_xlate);
	// Two events end the MD: the send plus the acknowledgement for a put, or the send plus the
	// reply for a get.
	md.threshold = 2;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&desc->bd_cbid;
	rc = PtlMDBind(pni, md, 1, &desc->bd_md_h);
	if (rc != PTL_OK) {
		printk("ptlrpc_start_bulk_transfer: PtlMDBind ni = %d failed: "
		       "%d\n",
		       pni, rc);
		// Nothing was bound, so no event will free the pages.
		dealloc_phys_iov_region_cfs(desc);
		return -ENOMEM;
	}
	// The put asks for an acknowledgement because the threshold counts on a second event. Portal
	// and transaction id select the pages the client exposed.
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
	// Success here means only that the MD was bound and an event will release the pages. A failed
	// transfer returns 0 too, and the caller waits for the unlink.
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
	// Zero means the MD has not been unlinked yet; afterwards it holds the time at which waiting
	// is given up.
	unsigned long deadline = 0;

	while (!bulk_done(desc)) {
		// Shutdown wakes the idle queue, not this one, so the one-second timeout is what lets a
		// waiting thread notice that the server is stopping.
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
	// If the start failed the pages are already gone and desc can be freed at once. If it
	// succeeded, desc may go only when the wait says so.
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
	// Several threads may wake for the same request; those that lose the race find the queue empty
	// and go back to waiting.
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

	// Read before the request is handled, because req lies in this buffer and must not be touched
	// once the reference below is dropped.
	rqbd = req->rq_rqbd;
	// The length is at least 96, checked on arrival, so the subtraction cannot wrap. A full
	// request leaves 256 - 96 = 160 bytes to check.
	at = verify(req->rq_body, req->rq_reqlen - OST_MSG_HDR);
	if (at >= 0)
		printk("ptlrpc_server_handle_request:data failure %d\n", at);
	// Returns only after the bulk has ended or was given up, so the buffer stays out of the pool
	// for the whole transfer.
	ost_handle(req);

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	rqbd->rqbd_refcount--;
	rqbd_check_avail(rqbd);
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
}

/* Posts again every drained buffer once few are left. */
static void ost_repost(void)
{
	// Candidates are collected under the lock and posted after it is released, since registering
	// takes the same lock and calls into the library.
	struct ptlrpc_request_buffer_desc *take[OST_NBUFS];
	unsigned long flags;
	int i, n = 0, active;

	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	if (ost_srv.srv_n_active_rqbds <= OST_REPOST_LEVEL) {
		for (i = 0; i < OST_NBUFS; i++) {
			struct ptlrpc_request_buffer_desc *rqbd =
				ost_srv.srv_rqbds[i];

			if (rqbd && rqbd->rqbd_unlinked && rqbd->rqbd_avail) {
				// Clearing the flags claims the buffer: another thread scanning at the same time
				// will not post it twice.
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
	// Stopping wins over queued work, so requests still in the queue at shutdown are not served.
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
		// The condition stores the state it saw, so the branch below acts on the value that ended
		// the wait.
		wait_event(ost_idle_waitq, (s = ost_state()) != 0);
		if (s < 0)
			break;
		ptlrpc_server_handle_request();
		// Each thread checks the pool after its own request, so no separate thread is needed to
		// refill it.
		ost_repost();
	}
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	// The last thing the thread does with the server's state. Shutdown frees the buffers only
	// after this count has reached zero.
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
static void ost_shutdown(void)
{
	unsigned long flags;
	int i, rc;

	// The order matters: the threads must be gone before the buffers are unlinked, because a
	// running thread could post one again.
	spin_lock_irqsave(&ost_srv.srv_lock, flags);
	ost_srv.srv_terminate = 1;
	spin_unlock_irqrestore(&ost_srv.srv_lock, flags);
	wake_up_all(&ost_idle_waitq);
	// There is no timeout here: a thread stuck on a bulk gives up by itself after LUS_DRAIN_WAIT.
	wait_event(ost_done_waitq, ost_threads_left() == 0);

	for (i = 0; i < OST_NBUFS; i++) {
		struct ptlrpc_request_buffer_desc *rqbd = ost_srv.srv_rqbds[i];
		int posted;
		u32 md;

		if (!rqbd)
			continue;
		// State and handle are copied under the lock, which is released before the library call
		// because the unlink callback takes it too.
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
	// Each UNLINK event lowers the count. Freeing earlier would leave the network writing into
	// freed memory.
	if (!wait_event_timeout(ost_done_waitq, ost_buffers_posted() <= 0,
				LUS_DRAIN_WAIT)) {
		printk("ost_shutdown: request buffers still held, left in "
		       "place\n");
		return;
	}
	// Slots that a failed set-up never reached are NULL and are skipped, so the same code undoes a
	// partial start.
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

	// The server struct is static and reused by each run, so every field is set anew.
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
		// Failures return without cleaning up; ost_setup calls the shutdown, which copes with
		// partly filled arrays.
		if (!ost_srv.srv_bufs[i] || !ost_srv.srv_rqbds[i])
			return -ENOMEM;
		// Used only in log lines; the buffers show up as 100 to 163.
		ost_srv.srv_rqbds[i]->rqbd_index = 100 + i;
		ost_srv.srv_rqbds[i]->rqbd_buffer = ost_srv.srv_bufs[i];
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
		// The index travels by value inside the pointer argument, so the thread depends on no
		// memory of its creator.
		pid = kernel_thread(ost_thread, (void *)(long)i, 0);
		if (pid < 0) {
			// The thread never ran and will not count itself out, so it is done here; otherwise
			// shutdown would wait forever.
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
static int ost_setup(void)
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

/* ---- client ---- */

static void request_out_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_request *req = (struct ptlrpc_request *)cbid->cbid_arg;
	unsigned long flags;

	if (req->rq_magic != PTLRPC_MAGIC) {
		printk("request_out_callback - ERROR! WRONG MAGIC\n");
		return;
	}
	// A wrong event is reported but not returned from: whether the message is freed depends on the
	// unlink alone.
	if (ev->type != PTL_EVENT_SEND_END && ev->type != PTL_EVENT_UNLINK) {
		printk("request_out_callback: ERROR WRONG EVENT!\n");
		print_ptl_event(ev);
	}
	/* The message is what the MD sends from: it stays while attached. */
	if (!ev->unlinked) {
		printk("request_out_callback: ERROR ME/MD STILL ATTACHED!\n");
		return;
	}
	// Freed before it is counted, so when msgs_out reaches zero no message memory is left. The
	// callback pair lies inside req and is gone from here on.
	OBD_FREE(req, OST_TESTREQSIZE, "buf");
	spin_lock_irqsave(&osc_lock, flags);
	if (--osc_progress.msgs_out == 0)
		wake_up_all(&osc_progress.waitq);
	spin_unlock_irqrestore(&osc_lock, flags);
}

static void client_bulk_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	struct ptlrpc_bulk_desc *desc =
		(struct ptlrpc_bulk_desc *)cbid->cbid_arg;
	// Fetched now because desc is freed before the progress is updated.
	struct osc_progress *p = desc->bd_progress;
	unsigned long flags;
	s64 at;

	switch (ev->type) {
	// Comes when osc_brw withdraws the pages after a failed send. It takes the normal path below
	// and counts as a completed request.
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
	// On a put the client received the data and checks it. On a get it only supplied the data, and
	// the server does the checking.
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
	// The last completion wakes the run. If osc_brw lowers nreqs after this point was reached, it
	// does the wake-up itself.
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
	if (cmd == 2) {
		// Alternates between put and get: osc_die 0 gives 1, then -1 gives 0, then -2 gives 1. The
		// counter is not reset, so the next run continues the sequence.
		req->rq_cmd = ~osc_die & 1;
		osc_die--;
	} else {
		req->rq_cmd = cmd;
	}
	// Run on a zeroed body with the result ignored; it is the only step that writes the bytes the
	// server will check.
	verify(req->rq_body, sizeof(req->rq_body));
	req->rq_size = size;
	req->rq_offset = offset;
	req->rq_reqlen = OST_TESTREQSIZE;
	// The server directs its put or get at this address.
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
	// Keeps counting across runs, so the pages of a new request do not match a late transfer meant
	// for an earlier one, short of the 32-bit counter wrapping.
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

static int ptlrpc_register_bulk(struct ptlrpc_bulk_desc *desc)
{
	struct ptlrpc_request *req = desc->bd_req;
	struct ptl_md_desc md;
	u32 me;
	int rc;

	// Refuses a descriptor that still has pages, since allocating again would lose them.
	if (desc->bd_iov_count) {
		printk("ptlrpc_register_bulk: ERROR, client bulk buf already "
		       "allocated, iov_count=%d, bd_iov=%p\n",
		       desc->bd_iov_count, desc->bd_iov);
		return -EINVAL;
	}
	if (alloc_phys_iov_region_cfs(&md, desc, req->rq_size, req->rq_offset))
		return -ENOMEM;
	// For a get the client is the sender, so the payload is prepared here, before the server can
	// reach it.
	if (req->rq_cmd == 0)
		verify_iov(desc->bd_iov, (u32)desc->bd_iov_count, phys_xlate);
	// One transfer uses up the MD, so completion and unlink arrive in a single event.
	md.threshold = 1;
	// Permits only the operation the request asks the server to do.
	md.options |= req->rq_cmd == 1 ? PTL_MD_OP_PUT : PTL_MD_OP_GET;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&desc->bd_cbid;
	// Accepts only the server this request goes to and, with an ignore mask of 0, only this exact
	// transaction id.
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
		// On failure the entry and the pages are undone here, while desc itself stays with the
		// caller.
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
	// A single send without acknowledgement gives a single event, which also unlinks the MD and
	// frees the message.
	md.threshold = 1;
	md.options = REQ_MD_OPTIONS;
	md.eq_handle = pni_eq_h;
	md.user_ptr = (u64)(unsigned long)&req->rq_cbid;
	rc = PtlMDBind(pni, md, 1, &req->rq_md_h);
	if (rc != PTL_OK) {
		printk("PtlMDBind error %s\n", err_name(rc));
		return -1;
	}
	// Once this succeeds the callback may free req at any moment, so nothing after it may read req
	// on that path.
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
		// The pages must be exposed before the request leaves, because the server may start its
		// transfer as soon as the request arrives.
		if (ptlrpc_register_bulk(desc)) {
			OBD_FREE(desc, (int)sizeof(*desc), "bulk_desc");
			OBD_FREE(req, OST_TESTREQSIZE, "buf");
			break;
		}
		// Copied now because desc may already be freed by its callback when the send returns.
		bulk = desc->bd_md_h;
		spin_lock_irqsave(&osc_lock, flags);
		// Counted before sending, since the callback that counts it down can run before the send
		// returns.
		p->msgs_out++;
		spin_unlock_irqrestore(&osc_lock, flags);
		rc = ptl_send_rpc(req);
		if (rc) {
			// A negative result means no event will come for the message, so it is freed and
			// uncounted here. With a positive one the callback does both.
			if (rc < 0) {
				OBD_FREE(req, OST_TESTREQSIZE, "buf");
				spin_lock_irqsave(&osc_lock, flags);
				p->msgs_out--;
				spin_unlock_irqrestore(&osc_lock, flags);
			}
			/* Its UNLINK event frees the pages and counts it done.
			 */
			PtlMDUnlink(bulk);
			// The request counts as sent because its bulk will still be reported as completed. If
			// the fourth of ten fails, i goes from 3 to 4 and the run waits for 4 completions.
			i++;
			break;
		}
	}
	if (i == want)
		return;
	printk("osc_brw: %d of %d requests sent\n", i, want);
	spin_lock_irqsave(&osc_lock, flags);
	p->nreqs = i;
	// The callbacks were comparing against the old, larger target. If all have already completed,
	// none of them will wake the waiter, so it is done here.
	if (p->completed == p->nreqs)
		wake_up_all(&p->waitq);
	spin_unlock_irqrestore(&osc_lock, flags);
}

static int osc_done(struct osc_progress *p)
{
	unsigned long flags;
	int done;

	spin_lock_irqsave(&osc_lock, flags);
	// With a repeat count of zero this is true at once and the run does not wait.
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
	// A run needs a set-up before it, because its end gives back one reference.
	if (pni_refcnt == 0) {
		mutex_unlock(&pni_lock);
		printk("run_test_lustre: no interface set up\n");
		return 0;
	}
	mutex_unlock(&pni_lock);

	// The server comes first, so that a client in the same run finds request buffers already
	// posted.
	if (a->server) {
		if (ost_setup())
			goto out;
		server_up = 1;
	}
	if (a->client) {
		// The cast turns a negative offset into a large number, so one comparison rejects both
		// ends.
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
		// Only these two counters are reset. Messages still held from an earlier run stay in
		// msgs_out, because their callbacks have yet to count them down.
		spin_lock_irqsave(&osc_lock, flags);
		p->nreqs = a->repeat;
		p->completed = 0;
		spin_unlock_irqrestore(&osc_lock, flags);
		osc_brw(a->target, a->size, a->lus_pgoff, a->lus_cmd, p);
	}
	if (lus_debug)
		printk("wait_event_interruptible\n");
	if (!a->client)
		wait_event_interruptible(lus_run_waitq, 0);
	else if (!osc_done(p))
		wait_event_interruptible(p->waitq, osc_done(p));
	/* The messages go before the queue that frees them does. */
	if (a->client &&
	    !wait_event_timeout(p->waitq, osc_msgs_sent(p), LUS_DRAIN_WAIT))
		printk("run_test_lustre: request messages still held by the "
		       "network\n");
out:
	// The server goes before the interface is released, since its buffers are attached to the
	// shared queue.
	if (server_up)
		ost_shutdown();
	pni_release();
	return 0;
}
