/*
 * The cases about where an incoming message lands and what is said about
 * it: limit, meorder, roffset and trunc exercise the entries and their
 * descriptors' limits, update changes a descriptor against its event
 * queue, callback has a queue that calls back.
 */
#include <linux/kernel.h>

#include "selftest_cases.h"

/* ---- limit ---- */

static struct ptl_md_desc limit_b;
static u32 limit_me_b, limit_md_b;

test_handler_t init_selflimit_server(u32 ni, struct ptl_process_id id, int size,
				     int off, int repeat, u32 eq)
{
	/* Two and a half sizes: with size 1024 the region holds 2560 bytes, so two puts leave 512 and
	   a third cannot fit whole. The cast keeps size * 5 from overflowing an int. */
	if (alloc_region(&stc_srv_r, (u64)size * 5 / 2, INF, 0x81, eq, off))
		return NULL;
	stc_srv_r.max_size = size;
	if (stc_attach_entry(ni, stc_any_id, 0, UNLINK, &stc_srv_r, UNLINK,
			     &stc_srv_me, &stc_srv_md))
		return NULL;
	if (alloc_region(&limit_b, size, 1, 0x1, eq, off))
		return NULL;
	/* limit_b stands behind the first entry with the same match bits, so a put gets here only when
	   the first entry no longer takes it. */
	if (stc_failed(PtlMEInsert(stc_srv_me, stc_any_id, 0, 0, RETAIN, AFTER,
				   &limit_me_b),
		       "PtlMEInsert"))
		return NULL;
	if (stc_failed(PtlMDAttach(limit_me_b, limit_b, UNLINK, &limit_md_b),
		       "PtlMDAttach"))
		return NULL;
	return stc_handler_zero;
}

test_handler_t init_selflimit_client(u32 ni, struct ptl_process_id t, int size,
				     int off, int repeat, u32 eq)
{
	int i;

	/* Each of the three puts counts twice against the threshold, once for the send and once for
	   its ACK, hence 6. */
	if (stc_client_region(ni, size, 6, 0, eq, off))
		return NULL;
	stc_one_put_n = 4;
	for (i = 0; i < 3; i++)
		if (stc_put(stc_cli_md, ACK_REQ, t, 0, 0))
			return NULL;
	return stc_n_events_client;
}

void fini_selflimit_server(u32 ni)
{
	/* A buffer goes only when stc_md_gone returns nonzero for its descriptor. Freed earlier, it
	   could still be written by a late message. */
	if (stc_md_gone(stc_srv_md))
		dealloc_region(&stc_srv_r);
	if (stc_md_gone(limit_md_b))
		dealloc_region(&limit_b);
}

/* ---- meorder ---- */

static struct ptl_md_desc meo_r[5];
static u32 meo_me[5], meo_md[5];
static int meo_k, meo_size;
/* Region lengths as multiples of size, in the order the match list takes the puts. */
static const int meo_len[5] = {2, 5, 4, 3, 1};

/* Tells which entry took a put by the length of its descriptor, which works because the five
   regions all differ in length. As in the other handlers, 0 keeps the case running, 1 fails it and
   -1 ends it well. */
static int meorder_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type == PTL_EVENT_PUT_START && ev->hdr_data != M)
		return 1;
	if (ev->type == PTL_EVENT_PUT_END) {
		/* A sixth PUT_END would index past meo_len, so the last length stands in from there on. */
		u64 want = (u64)meo_size * meo_len[meo_k < 5 ? meo_k : 4];

		meo_k++;
		if (ev->md.length != want) {
			printk("ev->md.length %llu != %u\n",
			       (unsigned long long)ev->md.length,
			       (unsigned)want);
			return 1;
		}
	}
	return 0;
}

test_handler_t init_selfmeorder_server(u32 ni, struct ptl_process_id id,
				       int size, int off, int repeat, u32 eq)
{
	static const int mult[5] = {2, 5, 1, 4, 3};
	int i;

	meo_k = 0;
	meo_size = size;
	/* With threshold 1 a region takes a single put, so the next put has to move on down the list. */
	for (i = 0; i < 5; i++)
		if (alloc_region(&meo_r[i], (u64)size * mult[i], 1, 0x1, eq,
				 off))
			return NULL;
	for (i = 0; i < 3; i++)
		if (stc_failed(PtlMEAttach(ni, 0, stc_any_id, 0, 0, UNLINK,
					   AFTER, &meo_me[i]),
			       "PtlMEAttach"))
			return NULL;
	/* The attaches give the list 0, 1, 2. Putting 3 after 1 and 4 before 2 makes it 0, 1, 3, 4, 2,
	   whose multiples 2, 5, 4, 3, 1 are those of meo_len. */
	if (stc_failed(PtlMEInsert(meo_me[1], stc_any_id, 0, 0, UNLINK, AFTER,
				   &meo_me[3]),
		       "PtlMEInsert") ||
	    stc_failed(PtlMEInsert(meo_me[2], stc_any_id, 0, 0, UNLINK, BEFORE,
				   &meo_me[4]),
		       "PtlMEInsert"))
		return NULL;
	for (i = 0; i < 5; i++)
		if (stc_failed(PtlMDAttach(meo_me[i], meo_r[i], UNLINK,
					   &meo_md[i]),
			       "PtlMDAttach"))
			return NULL;
	return meorder_server;
}

test_handler_t init_selfmeorder_client(u32 ni, struct ptl_process_id t,
				       int size, int off, int repeat, u32 eq)
{
	int i;

	if (stc_client_region(ni, size, 10, 0, eq, off))
		return NULL;
	/* Five puts without an ACK raise two events each, send start and send end. */
	stc_one_put_n = 10;
	for (i = 0; i < 5; i++)
		if (stc_put(stc_cli_md, NO_ACK, t, 0, M))
			return NULL;
	return stc_n_events_client;
}

void fini_selfmeorder_server(u32 ni)
{
	int i;

	for (i = 0; i < 5; i++)
		if (stc_md_gone(meo_md[i]))
			dealloc_region(&meo_r[i]);
}

/* ---- roffset, trunc ---- */

test_handler_t init_selfroffset_server(u32 ni, struct ptl_process_id id,
				       int size, int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, size, 1, 0x1, eq, off, 0)
		       ? NULL
		       : stc_handler_zero;
}

test_handler_t init_selfroffset_client(u32 ni, struct ptl_process_id t,
				       int size, int off, int repeat, u32 eq)
{
	return stc_one_put_client(ni, t, size, off, 2, eq, 3);
}

test_handler_t init_selftrunc_server(u32 ni, struct ptl_process_id id, int size,
				     int off, int repeat, u32 eq)
{
	/* For size 300 the region has 150 bytes and max_size is 100, so a put of the full size cannot
	   land whole. */
	if (alloc_region(&stc_srv_r, size / 2, 1, 0x89, eq, off))
		return NULL;
	stc_srv_r.max_size = size / 3;
	if (stc_attach_entry(ni, stc_any_id, 0, RETAIN, &stc_srv_r, UNLINK,
			     &stc_srv_me, &stc_srv_md))
		return NULL;
	return stc_handler_zero;
}

/* ---- update ---- */

static struct ptl_md_desc upd_n;
static u32 upd_eq;

/* Tries an update in the middle of a put and wants it refused: PtlMDUpdate given a queue changes
   the descriptor only if that queue is empty. Any error therefore ends the case well and PTL_OK
   fails it. */
static int update_server(struct ptl_event *ev)
{
	struct ptl_md_desc z;
	int rc;

	print_ptl_event(ev);
	if (ev->type != PTL_EVENT_PUT_START)
		return 1;
	/* An empty region has no buffer, so z needs no dealloc_region. */
	alloc_region(&z, 0, 0, 0x1, PTL_HANDLE_NONE, 0);
	rc = PtlMDUpdate(stc_srv_md, &upd_n, &z, upd_eq);
	if (rc != PTL_OK) {
		printk("Success: %s(%d)\n", stc_err_name(rc), rc);
		return -1;
	}
	printk("Failure: PTL_OK\n");
	return 1;
}

test_handler_t init_selfupdate_server(u32 ni, struct ptl_process_id id,
				      int size, int off, int repeat, u32 eq)
{
	upd_eq = eq;
	/* Threshold 0 means this descriptor cannot take a put. The update to upd_n, with threshold 1,
	   opens it, so a put that lands also shows that the update worked. */
	if (stc_serve_region(ni, size, 0, 0x1, eq, off, 0))
		return NULL;
	if (alloc_region(&upd_n, size, 1, 0x1, eq, off))
		return NULL;
	/* This one can go through because no message has used eq yet. From here on the descriptor
	   points at upd_n's buffer, the one the fini frees. */
	if (stc_failed(PtlMDUpdate(stc_srv_md, &stc_srv_r, &upd_n, eq),
		       "PtlMDUpdate"))
		return NULL;
	return update_server;
}

void fini_selfupdate_server(u32 ni)
{
	/* The handler is done at PUT_START: the data may still be coming. */
	if (stc_md_gone(stc_srv_md))
		dealloc_region(&upd_n);
}

/* ---- callback ---- */

#define CB_RECORD 128

struct event_record {
	struct ptl_event ev[CB_RECORD];
	int n; /* events seen; only the first 128 are kept */
};

static struct event_record cb_srv, cb_cli;
static u32 cb_eq = PTL_HANDLE_NONE;
static int cb_calls;

static void record_event(struct event_record *r, struct ptl_event *ev)
{
	/* n keeps counting past the array, so print_record has to check both bounds. */
	if (r->n < CB_RECORD)
		r->ev[r->n] = *ev;
	r->n++;
}

static void print_record(struct event_record *r)
{
	int i;

	for (i = 0; i < r->n && i < CB_RECORD; i++)
		print_ptl_event(&r->ev[i]);
}

/* Takes the event off cb_eq, writing it over ev, so that the queue's 32 slots are freed again. The
   events are only stored here and printed in the fini. */
static void callback_eq_handler(struct ptl_event *ev)
{
	cb_calls++;
	PtlEQGet(cb_eq, ev);
	record_event(&cb_srv, ev);
}

/* The server's descriptor reports to cb_eq and not to eq, so no event of its own should lead here. */
static int callback_server(struct ptl_event *ev)
{
	printk("server handler shouldn't be called!\n");
	return 1;
}

static int callback_client(struct ptl_event *ev)
{
	record_event(&cb_cli, ev);
	if (stc_data_check(ev))
		return 1;
	/* Two acknowledged puts give the client three events each (send start, send end, ACK), six in
	   all, and the server two each, four callbacks. The test is for exactly four, so a fifth
	   callback by then also keeps the case from ending well. */
	return cb_cli.n > 5 && cb_calls == 4 ? -1 : 0;
}

test_handler_t init_selfcallback_server(u32 ni, struct ptl_process_id id,
					int size, int off, int repeat, u32 eq)
{
	/* Cleared before the queue and the region exist, because callbacks may count as soon as the
	   region is attached. */
	cb_calls = 0;
	cb_srv.n = 0;
	if (stc_failed(PtlEQAlloc(ni, 32, callback_eq_handler, &cb_eq),
		       "PtlEQAlloc"))
		return NULL;
	return stc_serve_region(ni, 0, 6, 0x9, cb_eq, off, 0) ? NULL
							      : callback_server;
}

test_handler_t init_selfcallback_client(u32 ni, struct ptl_process_id t,
					int size, int off, int repeat, u32 eq)
{
	cb_cli.n = 0;
	if (stc_client_region(ni, size, 4, 0, eq, off))
		return NULL;
	if (stc_put(stc_cli_md, ACK_REQ, t, 0, 0) ||
	    stc_put(stc_cli_md, ACK_REQ, t, 0, 0))
		return NULL;
	return callback_client;
}

void fini_selfcallback_server(u32 ni)
{
	dealloc_region(&stc_srv_r);
	printk("* ");
	print_record(&cb_srv);
}

void fini_selfcallback_client(u32 ni)
{
	if (stc_md_gone(stc_cli_md))
		dealloc_region(&stc_cli_r);
	print_record(&cb_cli);
}
