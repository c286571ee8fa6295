/*
 * The self-test cases: one row of portals_tests each, a server and a
 * client set-up, their event handlers and their clean-ups. Every case
 * keeps its regions and handles in its own statics; the harness runs one
 * case at a time.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/time.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/vmalloc.h>
#include <linux/gfp.h>
#include <asm/io.h>
#include <asm/page.h>

#include "selftest.h"

#define M SELFTEST_HDR_DATA
#define ACK_REQ 0
#define NO_ACK 1
#define RETAIN 0
#define UNLINK 1
#define AFTER 1
#define BEFORE 0
#define INF (-1)

static const struct ptl_process_id any_id = {PTL_NID_ANY, PTL_PID_ANY, 0};

static const char *err_name(int rc)
{
	return rc >= 0 && rc <= PTL_MAX_ERRNO ? ptl_err_str[rc] : "?";
}

/* Prints a failed call as the cases do and says whether it failed. */
static int failed(int rc, const char *call)
{
	if (rc == PTL_OK)
		return 0;
	printk("%s error %s\n", call, err_name(rc));
	return 1;
}

/* An entry on portal 0 for `id` at the end of the list, with r on it. */
static int attach_entry(u32 ni, struct ptl_process_id id, u64 bits,
			u32 me_unlink, struct ptl_md_desc *r, u32 md_unlink,
			u32 *me, u32 *md)
{
	if (failed(PtlMEAttach(ni, 0, id, bits, 0, me_unlink, AFTER, me),
		   "PtlMEAttach"))
		return 1;
	if (failed(PtlMDAttach(*me, *r, md_unlink, md), "PtlMDAttach")) {
		PtlMEUnlink(*me);
		return 1;
	}
	return 0;
}

/* Fills r with the pattern and binds it. */
static int bind_filled(u32 ni, struct ptl_md_desc *r, u32 unlink, u32 *md)
{
	verify((u8 *)(unsigned long)r->start, r->length);
	return failed(PtlMDBind(ni, *r, unlink, md), "PtlMDBind");
}

static int put(u32 md, u32 ack, struct ptl_process_id t, u64 bits, u64 hdr)
{
	return failed(PtlPut(md, ack, t, 0, 0, bits, 0, hdr), "PtlPut");
}

static int data_check(struct ptl_event *ev)
{
	int at;

	if (ev->type != PTL_EVENT_PUT_END && ev->type != PTL_EVENT_REPLY_END)
		return 0;
	at = verify((u8 *)(unsigned long)ev->md.start, ev->mlength);
	if (at >= 0) {
		printk("data failure %d\n", at);
		return 1;
	}
	return 0;
}

/* How long a clean-up waits for an operation in flight to end. */
#define UNLINK_WAIT (10 * HZ)

/*
 * Unlinks an MD and waits until the library has let go of it: with an
 * operation in flight the unlink only takes effect when the operation
 * ends, and until then the network may still read or write the buffer.
 * Answers 0 when the buffer may be freed. An MD already gone by its
 * threshold is an error unless gone_ok says it may be.
 */
static int unlink_wait(u32 md, int gone_ok)
{
	unsigned long deadline = jiffies + UNLINK_WAIT;
	int rc = PtlMDUnlink(md);

	if (rc != PTL_OK) {
		if (rc == PTL_MD_INVALID && gone_ok)
			return 0;
		printk("PtlMDUnlink error %s\n", err_name(rc));
		return 1;
	}
	/* Unlinking again answers PTL_OK for as long as the MD is there. */
	while (PtlMDUnlink(md) == PTL_OK) {
		if (time_after(jiffies, deadline)) {
			printk("PtlMDUnlink: operation still in flight, buffer "
			       "kept\n");
			return 1;
		}
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

static int unlink_md(u32 md)
{
	return unlink_wait(md, 0);
}

static int handler_zero(struct ptl_event *ev)
{
	print_ptl_event(ev);
	return 0;
}

static int handler_done(struct ptl_event *ev)
{
	return -1;
}

static void fini_nothing(u32 ni)
{
}

/* Counts events and answers -1 at the n-th. */
static int done_after(int *count, int n)
{
	return ++*count >= n ? -1 : 0;
}

/* The two sides' usual state. */
static struct ptl_md_desc srv_r, cli_r;
static u32 srv_me, srv_md, cli_md;
static int cli_events, cli_acks, cli_want;

static void fini_unlink_srv(u32 ni)
{
	if (!unlink_md(srv_md))
		dealloc_region(&srv_r);
}

static void fini_unlink_cli(u32 ni)
{
	if (!unlink_md(cli_md))
		dealloc_region(&cli_r);
}

/*
 * The MDs of these clean-ups go by their thresholds, but the run may end
 * before the last operation on them did (the other side's events are not
 * waited for): the buffer goes once the MD has.
 */
static int md_gone(u32 md)
{
	return !unlink_wait(md, 1);
}

static void fini_free_srv(u32 ni)
{
	if (md_gone(srv_md))
		dealloc_region(&srv_r);
}

static void fini_free_cli(u32 ni)
{
	if (md_gone(cli_md))
		dealloc_region(&cli_r);
}

/* A server region on an entry for any initiator. */
static int serve_region(u32 ni, u64 size, int threshold, u32 options, u32 eq,
			int offset, int fill)
{
	if (alloc_region(&srv_r, size, threshold, options, eq, offset))
		return 1;
	if (fill)
		verify((u8 *)(unsigned long)srv_r.start, srv_r.length);
	if (attach_entry(ni, any_id, 0, RETAIN, &srv_r, UNLINK, &srv_me,
			 &srv_md)) {
		dealloc_region(&srv_r);
		return 1;
	}
	return 0;
}

/* A client region filled with the pattern and bound. */
static int client_region(u32 ni, u64 size, int threshold, u32 options, u32 eq,
			 int offset)
{
	cli_events = cli_acks = 0;
	if (alloc_region(&cli_r, size, threshold, options, eq, offset))
		return 1;
	if (bind_filled(ni, &cli_r, UNLINK, &cli_md)) {
		dealloc_region(&cli_r);
		return 1;
	}
	return 0;
}

/* ---- put (and the shape of most others) ---- */

static int put_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	return data_check(ev);
}

static int put_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type == PTL_EVENT_ACK && ++cli_acks >= cli_want)
		return -1;
	return 0;
}

static test_handler_t init_selfput_server(u32 ni, struct ptl_process_id id,
					  int size, int off, int repeat, u32 eq)
{
	return serve_region(ni, size, INF, 0x5, eq, off, 0) ? NULL : put_server;
}

static test_handler_t init_selfput_client(u32 ni, struct ptl_process_id t,
					  int size, int off, int repeat, u32 eq)
{
	int i;

	if (client_region(ni, size, INF, 0, eq, off))
		return NULL;
	cli_want = repeat ? repeat : 1;
	for (i = 0; i < cli_want; i++)
		if (put(cli_md, ACK_REQ, t, 0, M))
			return NULL;
	return put_client;
}

/* ---- get ---- */

static int get_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (data_check(ev))
		return 1;
	return done_after(&cli_events, 4);
}

static test_handler_t init_selfget_server(u32 ni, struct ptl_process_id id,
					  int size, int off, int repeat, u32 eq)
{
	return serve_region(ni, size, 1, 0x2, eq, off, 1) ? NULL : handler_zero;
}

static test_handler_t init_selfget_client(u32 ni, struct ptl_process_id t,
					  int size, int off, int repeat, u32 eq)
{
	if (client_region(ni, size, 2, 0, eq, off))
		return NULL;
	if (failed(PtlGet(cli_md, t, 0, 0, 0, 0), "PtlGet"))
		return NULL;
	return get_client;
}

/* ---- client sides that send one ACK put and finish after n events ---- */

static int one_put_n;

static int n_events_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	return done_after(&cli_events, one_put_n);
}

static test_handler_t one_put_client(u32 ni, struct ptl_process_id t, int size,
				     int off, int threshold, u32 eq, int n)
{
	if (client_region(ni, size, threshold, 0, eq, off))
		return NULL;
	one_put_n = n;
	if (put(cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return n_events_client;
}

/* ---- iov ---- */

static int iov_server(struct ptl_event *ev)
{
	s64 at;

	print_ptl_event(ev);
	if (ev->type != PTL_EVENT_PUT_END)
		return 0;
	at = verify_iov((struct api_iov *)(unsigned long)srv_r.start,
			(u32)srv_r.length, NULL);
	if (at >= 0) {
		printk("data failure %d,%d\n", (int)(at >> 32),
		       (int)(at & 0xffffffff));
		return 1;
	}
	return 0;
}

static test_handler_t init_selfiov_server(u32 ni, struct ptl_process_id id,
					  int size, int off, int repeat, u32 eq)
{
	if (alloc_iov_region(&srv_r, size, INF, 0x5, eq, off))
		return NULL;
	if (attach_entry(ni, any_id, 0, RETAIN, &srv_r, UNLINK, &srv_me,
			 &srv_md)) {
		dealloc_iov_region(&srv_r);
		return NULL;
	}
	return iov_server;
}

static test_handler_t init_selfiov_client(u32 ni, struct ptl_process_id t,
					  int size, int off, int repeat, u32 eq)
{
	cli_events = 0;
	if (alloc_iov_region(&cli_r, size, 2, 0, eq, off))
		return NULL;
	if (cli_r.options & PTL_MD_IOVEC)
		verify_iov((struct api_iov *)(unsigned long)cli_r.start,
			   (u32)cli_r.length, NULL);
	if (failed(PtlMDBind(ni, cli_r, UNLINK, &cli_md), "PtlMDBind"))
		return NULL;
	one_put_n = 3;
	if (put(cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return n_events_client;
}

static void fini_selfiov_server(u32 ni)
{
	if (!unlink_md(srv_md))
		dealloc_iov_region(&srv_r);
}

static void fini_selfiov_client(u32 ni)
{
	if (md_gone(cli_md))
		dealloc_iov_region(&cli_r);
}

/* ---- limit ---- */

static struct ptl_md_desc limit_b;
static u32 limit_me_b, limit_md_b;

static test_handler_t init_selflimit_server(u32 ni, struct ptl_process_id id,
					    int size, int off, int repeat,
					    u32 eq)
{
	if (alloc_region(&srv_r, (u64)size * 5 / 2, INF, 0x81, eq, off))
		return NULL;
	srv_r.max_size = size;
	if (attach_entry(ni, any_id, 0, UNLINK, &srv_r, UNLINK, &srv_me,
			 &srv_md))
		return NULL;
	if (alloc_region(&limit_b, size, 1, 0x1, eq, off))
		return NULL;
	if (failed(PtlMEInsert(srv_me, any_id, 0, 0, RETAIN, AFTER,
			       &limit_me_b),
		   "PtlMEInsert"))
		return NULL;
	if (failed(PtlMDAttach(limit_me_b, limit_b, UNLINK, &limit_md_b),
		   "PtlMDAttach"))
		return NULL;
	return handler_zero;
}

static test_handler_t init_selflimit_client(u32 ni, struct ptl_process_id t,
					    int size, int off, int repeat,
					    u32 eq)
{
	int i;

	if (client_region(ni, size, 6, 0, eq, off))
		return NULL;
	one_put_n = 4;
	for (i = 0; i < 3; i++)
		if (put(cli_md, ACK_REQ, t, 0, 0))
			return NULL;
	return n_events_client;
}

static void fini_selflimit_server(u32 ni)
{
	if (md_gone(srv_md))
		dealloc_region(&srv_r);
	if (md_gone(limit_md_b))
		dealloc_region(&limit_b);
}

/* ---- load: a bandwidth ramp ---- */

static struct {
	u32 w, n;
	u64 last, a, b, size;
	u32 md;
	struct ptl_process_id target;
} load;

static u64 now_us(void)
{
	struct timeval tv;

	do_gettimeofday(&tv);
	return (u64)tv.tv_sec << 32 | (u64)tv.tv_usec;
}

static int load_client(struct ptl_event *ev)
{
	u64 t, rate = 0;

	if (ev->type != PTL_EVENT_ACK)
		return 0;
	put(load.md, ACK_REQ, load.target, 0, M);
	if (--load.n > 0)
		return 0;
	t = now_us();
	/* Two windows within one clock step have no measurable rate. */
	if (t != load.last)
		rate = ((u64)(u32)(load.w * load.size) << 32) / (t - load.last);
	load.last = t;
	load.a = ((100 - 5) * load.a + 5 * rate) / 100;
	load.b = ((100 - 20) * load.b + 20 * rate) / 100;
	put(load.md, ACK_REQ, load.target, 0, M);
	if (load.b > load.a || rate == 0) {
		load.w++;
		load.n = load.w;
		return 0;
	}
	printk("window:%d rate(bytes/s):%lld\n", load.w, (long long)load.a);
	return -1;
}

static test_handler_t init_selfload_server(u32 ni, struct ptl_process_id id,
					   int size, int off, int repeat,
					   u32 eq)
{
	if (alloc_region(&srv_r, size, INF, 0x5, PTL_HANDLE_NONE, off))
		return NULL;
	if (attach_entry(ni, any_id, 0, RETAIN, &srv_r, RETAIN, &srv_me,
			 &srv_md))
		return NULL;
	return handler_zero;
}

static test_handler_t init_selfload_client(u32 ni, struct ptl_process_id t,
					   int size, int off, int repeat,
					   u32 eq)
{
	memset(&load, 0, sizeof(load));
	load.w = load.n = 1;
	load.size = size;
	load.target = t;
	if (alloc_region(&cli_r, size, INF, 0, eq, off))
		return NULL;
	if (bind_filled(ni, &cli_r, RETAIN, &load.md))
		return NULL;
	cli_md = load.md;
	if (put(load.md, ACK_REQ, t, 0, M))
		return NULL;
	return load_client;
}

/* ---- meorder ---- */

static struct ptl_md_desc meo_r[5];
static u32 meo_me[5], meo_md[5];
static int meo_k, meo_size;
static const int meo_len[5] = {2, 5, 4, 3, 1};

static int meorder_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type == PTL_EVENT_PUT_START && ev->hdr_data != M)
		return 1;
	if (ev->type == PTL_EVENT_PUT_END) {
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

static test_handler_t init_selfmeorder_server(u32 ni, struct ptl_process_id id,
					      int size, int off, int repeat,
					      u32 eq)
{
	static const int mult[5] = {2, 5, 1, 4, 3};
	int i;

	meo_k = 0;
	meo_size = size;
	for (i = 0; i < 5; i++)
		if (alloc_region(&meo_r[i], (u64)size * mult[i], 1, 0x1, eq,
				 off))
			return NULL;
	for (i = 0; i < 3; i++)
		if (failed(PtlMEAttach(ni, 0, any_id, 0, 0, UNLINK, AFTER,
				       &meo_me[i]),
			   "PtlMEAttach"))
			return NULL;
	if (failed(PtlMEInsert(meo_me[1], any_id, 0, 0, UNLINK, AFTER,
			       &meo_me[3]),
		   "PtlMEInsert") ||
	    failed(PtlMEInsert(meo_me[2], any_id, 0, 0, UNLINK, BEFORE,
			       &meo_me[4]),
		   "PtlMEInsert"))
		return NULL;
	for (i = 0; i < 5; i++)
		if (failed(PtlMDAttach(meo_me[i], meo_r[i], UNLINK, &meo_md[i]),
			   "PtlMDAttach"))
			return NULL;
	return meorder_server;
}

static test_handler_t init_selfmeorder_client(u32 ni, struct ptl_process_id t,
					      int size, int off, int repeat,
					      u32 eq)
{
	int i;

	if (client_region(ni, size, 10, 0, eq, off))
		return NULL;
	one_put_n = 10;
	for (i = 0; i < 5; i++)
		if (put(cli_md, NO_ACK, t, 0, M))
			return NULL;
	return n_events_client;
}

static void fini_selfmeorder_server(u32 ni)
{
	int i;

	for (i = 0; i < 5; i++)
		if (md_gone(meo_md[i]))
			dealloc_region(&meo_r[i]);
}

/* ---- roffset, trunc ---- */

static test_handler_t init_selfroffset_server(u32 ni, struct ptl_process_id id,
					      int size, int off, int repeat,
					      u32 eq)
{
	return serve_region(ni, size, 1, 0x1, eq, off, 0) ? NULL : handler_zero;
}

static test_handler_t init_selfroffset_client(u32 ni, struct ptl_process_id t,
					      int size, int off, int repeat,
					      u32 eq)
{
	return one_put_client(ni, t, size, off, 2, eq, 3);
}

static test_handler_t init_selftrunc_server(u32 ni, struct ptl_process_id id,
					    int size, int off, int repeat,
					    u32 eq)
{
	if (alloc_region(&srv_r, size / 2, 1, 0x89, eq, off))
		return NULL;
	srv_r.max_size = size / 3;
	if (attach_entry(ni, any_id, 0, RETAIN, &srv_r, UNLINK, &srv_me,
			 &srv_md))
		return NULL;
	return handler_zero;
}

/* ---- update ---- */

static struct ptl_md_desc upd_n;
static u32 upd_eq;

static int update_server(struct ptl_event *ev)
{
	struct ptl_md_desc z;
	int rc;

	print_ptl_event(ev);
	if (ev->type != PTL_EVENT_PUT_START)
		return 1;
	alloc_region(&z, 0, 0, 0x1, PTL_HANDLE_NONE, 0);
	rc = PtlMDUpdate(srv_md, &upd_n, &z, upd_eq);
	if (rc != PTL_OK) {
		printk("Success: %s(%d)\n", err_name(rc), rc);
		return -1;
	}
	printk("Failure: PTL_OK\n");
	return 1;
}

static test_handler_t init_selfupdate_server(u32 ni, struct ptl_process_id id,
					     int size, int off, int repeat,
					     u32 eq)
{
	upd_eq = eq;
	if (serve_region(ni, size, 0, 0x1, eq, off, 0))
		return NULL;
	if (alloc_region(&upd_n, size, 1, 0x1, eq, off))
		return NULL;
	if (failed(PtlMDUpdate(srv_md, &srv_r, &upd_n, eq), "PtlMDUpdate"))
		return NULL;
	return update_server;
}

static void fini_selfupdate_server(u32 ni)
{
	/* The handler is done at PUT_START: the data may still be coming. */
	if (md_gone(srv_md))
		dealloc_region(&upd_n);
}

/* ---- phys ---- */

static void *phys_xlate(u64 phys)
{
	return __va(phys);
}

static int alloc_phys_iov_region(struct ptl_md_desc *r, u64 size, int threshold,
				 u32 options, u32 eq)
{
	u32 c = size < 8193 ? 1 : (u32)(((size + 4095) >> 12) - 1), i;
	struct api_iov *v;

	if (alloc_region(r, c * sizeof(*v), threshold, options, eq, 0))
		return 1;
	v = (struct api_iov *)(unsigned long)r->start;
	memset(v, 0, c * sizeof(*v));
	for (i = 0; i < c; i++) {
		unsigned long p = __get_free_pages(GFP_KERNEL, i == 0 ? 1 : 0);

		if (!p) {
			printk(i == 0 ? "alloc_phys_iov_region: "
					"ERROR:INSUFFICIENT MEMORY!!\n"
				      : "alloc_phys_iov_region: ERROR: "
					"INSUFFICIENT MEMORY!!\n");
			r->length = i;
			return 1;
		}
		v[i].base = __pa(p);
		if (i == 0)
			v[i].len = size < 8192 ? size : 8192;
		else
			v[i].len = (i == c - 1 && (size & 0xfff))
					   ? (size & 0xfff)
					   : 4096;
	}
	r->options |= 0x60;
	r->length = c;
	return 0;
}

static void dealloc_phys_iov_region(struct ptl_md_desc *r)
{
	struct api_iov *v = (struct api_iov *)(unsigned long)r->start;
	u64 i;

	if (!v)
		return;
	for (i = 0; i < r->length; i++)
		if (v[i].base)
			free_pages((unsigned long)__va(v[i].base),
				   i == 0 ? 1 : 0);
	dealloc_region(r);
}

static int phys_server(struct ptl_event *ev)
{
	s64 at;

	print_ptl_event(ev);
	if (ev->type != PTL_EVENT_PUT_END)
		return 0;
	at = verify_iov((struct api_iov *)(unsigned long)srv_r.start,
			(u32)srv_r.length, phys_xlate);
	if (at >= 0) {
		printk("data failure %d\n", (int)at);
		return 1;
	}
	return 0;
}

static test_handler_t init_selfphys_server(u32 ni, struct ptl_process_id id,
					   int size, int off, int repeat,
					   u32 eq)
{
	if (alloc_phys_iov_region(&srv_r, size, INF, 0x5, eq))
		return NULL;
	if (attach_entry(ni, any_id, 0, RETAIN, &srv_r, UNLINK, &srv_me,
			 &srv_md))
		return NULL;
	return phys_server;
}

static test_handler_t init_selfphys_client(u32 ni, struct ptl_process_id t,
					   int size, int off, int repeat,
					   u32 eq)
{
	cli_events = 0;
	if (alloc_phys_iov_region(&cli_r, size, 2, 0, eq))
		return NULL;
	verify_iov((struct api_iov *)(unsigned long)cli_r.start,
		   (u32)cli_r.length, phys_xlate);
	if (failed(PtlMDBind(ni, cli_r, UNLINK, &cli_md), "PtlMDBind"))
		return NULL;
	one_put_n = 3;
	if (put(cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return n_events_client;
}

static void fini_selfphys_server(u32 ni)
{
	if (!unlink_md(srv_md))
		dealloc_phys_iov_region(&srv_r);
}

static void fini_selfphys_client(u32 ni)
{
	if (md_gone(cli_md))
		dealloc_phys_iov_region(&cli_r);
}

/* ---- zero, 0trunc ---- */

static struct ptl_process_id zero_target;

static int fail_status(struct ptl_event *ev)
{
	if (ev->ni_fail_type) {
		printk("FAIL event: %d\n", (int)ev->ni_fail_type);
		return 1;
	}
	return 0;
}

static int zero_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	return fail_status(ev);
}

static int zero_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (fail_status(ev))
		return 1;
	if (++cli_events >= 6)
		return -1;
	put(cli_md, NO_ACK, zero_target, 0, M);
	return 0;
}

static int zerotrunc_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (fail_status(ev))
		return 1;
	if (ev->type != PTL_EVENT_SEND_END)
		return 0;
	if (++cli_events >= 6)
		return -1;
	put(cli_md, NO_ACK, zero_target, 0, M);
	return 0;
}

static test_handler_t init_selfzero_server(u32 ni, struct ptl_process_id id,
					   int size, int off, int repeat,
					   u32 eq)
{
	return serve_region(ni, size, INF, 0x5, eq, off, 0) ? NULL
							    : zero_server;
}

static test_handler_t init_selfzero_client(u32 ni, struct ptl_process_id t,
					   int size, int off, int repeat,
					   u32 eq)
{
	zero_target = t;
	if (client_region(ni, 0, INF, 0x400, eq, off))
		return NULL;
	if (put(cli_md, NO_ACK, t, 0, M))
		return NULL;
	return zero_client;
}

static void fini_selfzero_client(u32 ni)
{
	unlink_md(cli_md);
}

static test_handler_t init_self0trunc_server(u32 ni, struct ptl_process_id id,
					     int size, int off, int repeat,
					     u32 eq)
{
	return serve_region(ni, 0, INF, 0xD, eq, off, 0) ? NULL : zero_server;
}

static test_handler_t init_self0trunc_client(u32 ni, struct ptl_process_id t,
					     int size, int off, int repeat,
					     u32 eq)
{
	zero_target = t;
	cli_events = 0;
	if (alloc_region(&cli_r, size, INF, 0, eq, off))
		return NULL;
	if (failed(PtlMDBind(ni, cli_r, RETAIN, &cli_md), "PtlMDBind"))
		return NULL;
	if (put(cli_md, NO_ACK, t, 0, M))
		return NULL;
	return zerotrunc_client;
}

static void fini_unlink_srv_only(u32 ni)
{
	unlink_md(srv_md);
}

/* ---- region: stripes ---- */

static struct {
	u64 sp, stripe;
	u8 *backup;
	int state, count;
	struct ptl_process_id target;
} rg;

/*
 * Stripe i starts i whole stripes in; the last one runs to the end, so it
 * also carries the S' mod 5 bytes five equal stripes leave over.
 */
static u64 stripe_lo(int i)
{
	return (u64)i * rg.stripe;
}

static u64 stripe_len(int i)
{
	return i == 4 ? rg.sp - stripe_lo(4) : rg.stripe;
}

/* 0 good, 1 a bad odd stripe, 2 a bad even one. */
static int verify_stripes(void)
{
	u8 *buf = (u8 *)(unsigned long)cli_r.start;
	u64 i, j;

	for (i = 0; i < 5; i++) {
		u64 lo = stripe_lo((int)i), hi = lo + stripe_len((int)i);

		for (j = lo; j < hi; j++) {
			if (i & 1) {
				if (buf[j]) {
					printk("Data failure in odd stripe\n");
					return 1;
				}
			} else if (buf[j] != rg.backup[j]) {
				printk("Data failure in even stripe\n");
				return 2;
			}
		}
	}
	return 0;
}

static int region_client(struct ptl_event *ev)
{
	u8 *buf = (u8 *)(unsigned long)cli_r.start;
	int i, rc;

	print_ptl_event(ev);
	switch (rg.state) {
	case 0:
		if (ev->type != PTL_EVENT_ACK)
			return 0;
		rg.state = 1;
		rg.count = 0;
		printk("Sending Stripes...\n");
		for (i = 0; i < 5; i += 2) {
			u64 lo = stripe_lo(i), len = stripe_len(i);

			memcpy(buf + lo, rg.backup + lo, len);
			rc = PtlPutRegion(cli_md, lo, len, ACK_REQ, rg.target,
					  0, 0, 0, lo, M);
			if (rc != PTL_OK) {
				printk("PtlPutRegion error %s\n", err_name(rc));
				return 0;
			}
		}
		return 0;
	case 1:
		if (ev->type != PTL_EVENT_ACK || ++rg.count < 3)
			return 0;
		rg.state = 2;
		printk("Checking remote...\n");
		rc = PtlGet(cli_md, rg.target, 0, 0, 0, 0);
		if (rc != PTL_OK)
			printk("PtlGet error %s\n", err_name(rc));
		return 0;
	case 2:
		if (ev->type != PTL_EVENT_REPLY_END)
			return 0;
		rc = verify_stripes();
		if (rc) {
			printk("verify_stripes error %s\n", err_name(rc));
			return 1;
		}
		memset(buf, 0, rg.sp);
		rg.state = 3;
		rg.count = 0;
		printk("Regetting stripes...\n");
		for (i = 0; i < 5; i += 2) {
			u64 lo = stripe_lo(i);

			rc = PtlGetRegion(cli_md, lo, stripe_len(i), rg.target,
					  0, 0, 0, lo);
			if (rc != PTL_OK) {
				printk("PtlGetRegion error %s\n", err_name(rc));
				return 0;
			}
		}
		return 0;
	case 3:
		if (ev->type != PTL_EVENT_REPLY_END || ++rg.count < 3)
			return 0;
		rc = verify_stripes();
		if (rc) {
			printk("verify_stripes error %s\n", err_name(rc));
			return 1;
		}
		printk("DONE\n");
		return -1;
	default:
		printk("unexpected state %d\n", rg.state);
		return 1;
	}
}

static test_handler_t init_selfregion_server(u32 ni, struct ptl_process_id id,
					     int size, int off, int repeat,
					     u32 eq)
{
	return serve_region(ni, size + size % 5, INF, 0x7, eq, off, 0)
		       ? NULL
		       : handler_zero;
}

static test_handler_t init_selfregion_client(u32 ni, struct ptl_process_id t,
					     int size, int off, int repeat,
					     u32 eq)
{
	memset(&rg, 0, sizeof(rg));
	rg.sp = (u64)size + size % 5;
	rg.stripe = rg.sp / 5;
	rg.target = t;
	if (alloc_region(&cli_r, rg.sp, INF, 0, eq, off))
		return NULL;
	memset((void *)(unsigned long)cli_r.start, 0, rg.sp);
	rg.backup = (u8 *)vmalloc(rg.sp + 1);
	if (!rg.backup)
		return NULL;
	verify(rg.backup, rg.sp);
	if (failed(PtlMDBind(ni, cli_r, RETAIN, &cli_md), "PtlMDBind"))
		return NULL;
	printk("Clearing remote...\n");
	if (put(cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return region_client;
}

static void fini_selfregion_client(u32 ni)
{
	fini_unlink_cli(ni);
	vfree(rg.backup);
	rg.backup = NULL;
}

/* ---- uid ---- */

static int uid_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type == PTL_EVENT_GET_END)
		printk("Incoming get with uid: %d\n", (int)ev->uid);
	return 0;
}

static int uid_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type == PTL_EVENT_REPLY_END)
		printk("Incoming reply with uid: %d\n", (int)ev->uid);
	return done_after(&cli_events, 4);
}

static test_handler_t init_selfuid_server(u32 ni, struct ptl_process_id id,
					  int size, int off, int repeat, u32 eq)
{
	return serve_region(ni, size, INF, 0x6, eq, off, 0) ? NULL : uid_server;
}

static test_handler_t init_selfuid_client(u32 ni, struct ptl_process_id t,
					  int size, int off, int repeat, u32 eq)
{
	if (client_region(ni, size, 2, 0, eq, off))
		return NULL;
	if (failed(PtlGet(cli_md, t, 0, 0, 0, 0), "PtlGet"))
		return NULL;
	return uid_client;
}

/* ---- nomatch ---- */

static int nomatch_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type != PTL_EVENT_ACK)
		return 0;
	if (ev->match_bits == 0)
		return -1;
	if (ev->match_bits == 0xDEADBEEF) {
		printk("FAIL: Got unexpected ACK from bogus PtlPut\n");
		return 1;
	}
	printk("ERROR: Got unexpected ACK from unexpected event\n");
	return 1;
}

static test_handler_t init_selfnomatch_client(u32 ni, struct ptl_process_id t,
					      int size, int off, int repeat,
					      u32 eq)
{
	if (client_region(ni, size, INF, 0, eq, off))
		return NULL;
	if (put(cli_md, ACK_REQ, t, 0xDEADBEEF, M) ||
	    put(cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return nomatch_client;
}

/* ---- lustre, cow ---- */

static test_handler_t init_selflustre_server(u32 ni, struct ptl_process_id id,
					     int size, int off, int repeat,
					     u32 eq)
{
	printk("init_selflustre_server: NOT SUPPORTED!\n");
	return NULL;
}

static test_handler_t init_selflustre_client(u32 ni, struct ptl_process_id t,
					     int size, int off, int repeat,
					     u32 eq)
{
	printk("init_selflustre_client: NOT SUPPORTED!\n");
	return NULL;
}

static void fini_selflustre_server(u32 ni)
{
	printk("fini_selflustre_server: NOT SUPPORTED!\n");
}

static void fini_selflustre_client(u32 ni)
{
	printk("fini_selflustre_client: NOT SUPPORTED!\n");
}

static test_handler_t init_selfcow_server(u32 ni, struct ptl_process_id id,
					  int size, int off, int repeat, u32 eq)
{
	return handler_done;
}

static test_handler_t init_selfcow_client(u32 ni, struct ptl_process_id t,
					  int size, int off, int repeat, u32 eq)
{
	printk("selfcow test only runs in linux userspace\n");
	return handler_done;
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

static void callback_eq_handler(struct ptl_event *ev)
{
	cb_calls++;
	PtlEQGet(cb_eq, ev);
	record_event(&cb_srv, ev);
}

static int callback_server(struct ptl_event *ev)
{
	printk("server handler shouldn't be called!\n");
	return 1;
}

static int callback_client(struct ptl_event *ev)
{
	record_event(&cb_cli, ev);
	if (data_check(ev))
		return 1;
	return cb_cli.n > 5 && cb_calls == 4 ? -1 : 0;
}

static test_handler_t init_selfcallback_server(u32 ni, struct ptl_process_id id,
					       int size, int off, int repeat,
					       u32 eq)
{
	cb_calls = 0;
	cb_srv.n = 0;
	if (failed(PtlEQAlloc(ni, 32, callback_eq_handler, &cb_eq),
		   "PtlEQAlloc"))
		return NULL;
	return serve_region(ni, 0, 6, 0x9, cb_eq, off, 0) ? NULL
							  : callback_server;
}

static test_handler_t init_selfcallback_client(u32 ni, struct ptl_process_id t,
					       int size, int off, int repeat,
					       u32 eq)
{
	cb_cli.n = 0;
	if (client_region(ni, size, 4, 0, eq, off))
		return NULL;
	if (put(cli_md, ACK_REQ, t, 0, 0) || put(cli_md, ACK_REQ, t, 0, 0))
		return NULL;
	return callback_client;
}

static void fini_selfcallback_server(u32 ni)
{
	dealloc_region(&srv_r);
	printk("* ");
	print_record(&cb_srv);
}

static void fini_selfcallback_client(u32 ni)
{
	if (md_gone(cli_md))
		dealloc_region(&cli_r);
	print_record(&cb_cli);
}

/* ---- lat: a latency ping-pong ---- */

static struct {
	struct ptl_md_desc rx, tx;
	u32 me, rx_md, tx_md;
	int count, repeat;
	double avg, min, max;
} lat_s, lat_c;

static struct ptl_process_id initiator_of(struct ptl_event *ev)
{
	struct ptl_process_id id = {ev->initiator_nid, ev->initiator_pid, 0};

	return id;
}

static int lat_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	put(lat_s.tx_md, NO_ACK, initiator_of(ev), 1, M);
	return 0;
}

static int lat_client(struct ptl_event *ev)
{
	double t;

	print_ptl_event(ev);
	t = get_time_epoc() / 1000.0;
	if (lat_c.count == 0) {
		lat_c.avg = lat_c.min = lat_c.max = t;
	} else {
		lat_c.avg = (t + lat_c.avg) * 0.5;
		if (t < lat_c.min)
			lat_c.min = t;
		if (t > lat_c.max)
			lat_c.max = t;
	}
	lat_c.count++;
	if (lat_c.count < lat_c.repeat) {
		test_support_init();
		put(lat_c.tx_md, NO_ACK, initiator_of(ev), 2, M);
		return 0;
	}
	printk("Portals latency test\n avg: %lu\n min: %lu\n max: %lu\n",
	       (unsigned long)lat_c.avg, (unsigned long)lat_c.min,
	       (unsigned long)lat_c.max);
	return -1;
}

static int lat_side(u32 ni, struct ptl_process_id match, u64 bits, int size,
		    int repeat, u32 eq, typeof(lat_s) *s)
{
	int r = repeat ? repeat : 1;

	memset(s, 0, sizeof(*s));
	s->repeat = repeat;
	if (alloc_region(&s->rx, size, INF, 0x405, eq, 0))
		return 1;
	if (attach_entry(ni, match, bits, RETAIN, &s->rx, RETAIN, &s->me,
			 &s->rx_md))
		return 1;
	if (alloc_region(&s->tx, size, r, 0xC00, PTL_HANDLE_NONE, 0))
		return 1;
	return bind_filled(ni, &s->tx, UNLINK, &s->tx_md);
}

static test_handler_t init_selflat_server(u32 ni, struct ptl_process_id id,
					  int size, int off, int repeat, u32 eq)
{
	return lat_side(ni, id, 2, size, repeat, eq, &lat_s) ? NULL
							     : lat_server;
}

static test_handler_t init_selflat_client(u32 ni, struct ptl_process_id t,
					  int size, int off, int repeat, u32 eq)
{
	if (lat_side(ni, t, 1, size, repeat, eq, &lat_c))
		return NULL;
	test_support_init();
	if (put(lat_c.tx_md, NO_ACK, t, 2, M))
		return NULL;
	return lat_client;
}

static void lat_fini(typeof(lat_s) *s)
{
	if (!unlink_md(s->rx_md))
		dealloc_region(&s->rx);
	/* The send MD goes by its threshold, its last reply maybe still out. */
	if (!unlink_wait(s->tx_md, 1))
		dealloc_region(&s->tx);
}

static void fini_selflat_server(u32 ni)
{
	lat_fini(&lat_s);
}

static void fini_selflat_client(u32 ni)
{
	lat_fini(&lat_c);
}

/* ---- align: every length to 32 at every pair of alignments ---- */

/* Replaces the MD behind *md by r: on a fresh entry when me is given. */
static int register_new_md(u32 ni, struct ptl_process_id id, u32 *md,
			   struct ptl_md_desc *r, u32 *me)
{
	int rc = PtlMDUnlink(*md);

	if (rc != PTL_OK)
		return rc;
	if (!me)
		return PtlMDBind(ni, *r, RETAIN, md);
	rc = PtlMEUnlink(*me);
	if (rc != PTL_OK)
		return rc;
	rc = PtlMEAttach(ni, 0, id, 0, 0, RETAIN, AFTER, me);
	if (rc != PTL_OK)
		return rc;
	return PtlMDAttach(*me, *r, RETAIN, md);
}

static struct {
	struct ptl_md_desc data, ack;
	u32 me, data_md, ack_md, ack_me;
	int count, base, len, align;
	u32 ni, eq;
	struct ptl_process_id target;
} al_s, al_c;

static int align_server(struct ptl_event *ev)
{
	struct ptl_md_desc old = al_s.data;
	int rc;

	if (data_check(ev))
		return 1;
	al_s.count++;
	if (al_s.len == 0 ||
	    al_s.count - al_s.base >= (al_s.len + 1) * (al_s.len + 1)) {
		al_s.base = al_s.count;
		al_s.align = 0;
		al_s.len++;
	} else if ((al_s.count - al_s.base) % (al_s.len + 1) == 0) {
		al_s.align = (al_s.align + 1) % (al_s.len + 1);
	}
	if (alloc_region(&al_s.data, al_s.len, INF, 0x405, al_s.eq, al_s.align))
		return 1;
	rc = register_new_md(al_s.ni, any_id, &al_s.data_md, &al_s.data,
			     &al_s.me);
	/* The old buffer goes once no descriptor points at it. */
	dealloc_region(&old);
	if (rc != PTL_OK) {
		printk("rx registering new md failed %s\n", err_name(rc));
		return 1;
	}
	put(al_s.ack_md, NO_ACK, initiator_of(ev), 1, 0);
	if (al_s.len > 32)
		al_s.len = al_s.align = al_s.count = al_s.base = 0;
	return 0;
}

static int align_client(struct ptl_event *ev)
{
	struct ptl_md_desc old = al_c.data;
	int rc;

	al_c.count++;
	if (al_c.len != 0 &&
	    al_c.count - al_c.base < (al_c.len + 1) * (al_c.len + 1)) {
		al_c.align = (al_c.align + 1) % (al_c.len + 1);
	} else {
		al_c.base = al_c.count;
		al_c.len++;
		al_c.align = 0;
		printk("new clength: %d\n", al_c.len);
	}
	if (alloc_region(&al_c.data, al_c.len, INF, 0xC00, PTL_HANDLE_NONE,
			 al_c.align))
		return 1;
	verify((u8 *)(unsigned long)al_c.data.start, al_c.data.length);
	rc = register_new_md(al_c.ni, al_c.target, &al_c.data_md, &al_c.data,
			     NULL);
	dealloc_region(&old);
	if (rc != PTL_OK) {
		printk("tx registering new md failed %s\n", err_name(rc));
		return 1;
	}
	if (al_c.len > 32)
		return -1;
	put(al_c.data_md, NO_ACK, al_c.target, 0, 0);
	return 0;
}

static test_handler_t init_selfalign_server(u32 ni, struct ptl_process_id id,
					    int size, int off, int repeat,
					    u32 eq)
{
	memset(&al_s, 0, sizeof(al_s));
	al_s.ni = ni;
	al_s.eq = eq;
	if (alloc_region(&al_s.data, 0, INF, 0x405, eq, 0) ||
	    alloc_region(&al_s.ack, 0, INF, 0xC08, PTL_HANDLE_NONE, 0))
		return NULL;
	if (failed(PtlMDBind(ni, al_s.ack, RETAIN, &al_s.ack_md), "PtlMDBind"))
		return NULL;
	if (attach_entry(ni, id, 0, RETAIN, &al_s.data, RETAIN, &al_s.me,
			 &al_s.data_md))
		return NULL;
	return align_server;
}

static test_handler_t init_selfalign_client(u32 ni, struct ptl_process_id t,
					    int size, int off, int repeat,
					    u32 eq)
{
	memset(&al_c, 0, sizeof(al_c));
	al_c.ni = ni;
	al_c.eq = eq;
	al_c.target = t;
	if (alloc_region(&al_c.data, 0, INF, 0xC08, PTL_HANDLE_NONE, 0) ||
	    alloc_region(&al_c.ack, 0, INF, 0x405, eq, 0))
		return NULL;
	if (attach_entry(ni, t, 1, RETAIN, &al_c.ack, RETAIN, &al_c.ack_me,
			 &al_c.ack_md))
		return NULL;
	if (failed(PtlMDBind(ni, al_c.data, RETAIN, &al_c.data_md),
		   "PtlMDBind"))
		return NULL;
	if (put(al_c.data_md, NO_ACK, t, 0, 0))
		return NULL;
	return align_client;
}

static void align_fini(typeof(al_s) *s, u32 me)
{
	int keep_data = unlink_md(s->data_md), keep_ack = unlink_md(s->ack_md);

	if (me != PTL_HANDLE_NONE)
		PtlMEUnlink(me);
	if (!keep_data)
		dealloc_region(&s->data);
	if (!keep_ack)
		dealloc_region(&s->ack);
}

static void fini_selfalign_server(u32 ni)
{
	align_fini(&al_s, al_s.me);
}

static void fini_selfalign_client(u32 ni)
{
	align_fini(&al_c, al_c.ack_me);
}

#define ROW(name, is, ic, fs, fc)    \
	{                            \
		name, is, ic, fs, fc \
	}

struct portals_test portals_tests[] = {
	ROW("callback", init_selfcallback_server, init_selfcallback_client,
	    fini_selfcallback_server, fini_selfcallback_client),
	ROW("get", init_selfget_server, init_selfget_client, fini_free_srv,
	    fini_free_cli),
	ROW("iov", init_selfiov_server, init_selfiov_client,
	    fini_selfiov_server, fini_selfiov_client),
	ROW("limit", init_selflimit_server, init_selflimit_client,
	    fini_selflimit_server, fini_free_cli),
	ROW("load", init_selfload_server, init_selfload_client, fini_unlink_srv,
	    fini_unlink_cli),
	ROW("meorder", init_selfmeorder_server, init_selfmeorder_client,
	    fini_selfmeorder_server, fini_unlink_cli),
	ROW("put", init_selfput_server, init_selfput_client, fini_unlink_srv,
	    fini_unlink_cli),
	ROW("roffset", init_selfroffset_server, init_selfroffset_client,
	    fini_free_srv, fini_free_cli),
	ROW("trunc", init_selftrunc_server, init_selfroffset_client,
	    fini_free_srv, fini_free_cli),
	ROW("update", init_selfupdate_server, init_selfroffset_client,
	    fini_selfupdate_server, fini_free_cli),
	ROW("phys", init_selfphys_server, init_selfphys_client,
	    fini_selfphys_server, fini_selfphys_client),
	ROW("zero", init_selfzero_server, init_selfzero_client, fini_unlink_srv,
	    fini_selfzero_client),
	ROW("0trunc", init_self0trunc_server, init_self0trunc_client,
	    fini_unlink_srv_only, fini_unlink_cli),
	ROW("region", init_selfregion_server, init_selfregion_client,
	    fini_unlink_srv, fini_selfregion_client),
	ROW("uid", init_selfuid_server, init_selfuid_client, fini_unlink_srv,
	    fini_free_cli),
	ROW("lat", init_selflat_server, init_selflat_client,
	    fini_selflat_server, fini_selflat_client),
	ROW("align", init_selfalign_server, init_selfalign_client,
	    fini_selfalign_server, fini_selfalign_client),
	ROW("nomatch", init_selfput_server, init_selfnomatch_client,
	    fini_unlink_srv, fini_unlink_cli),
	ROW("lustre", init_selflustre_server, init_selflustre_client,
	    fini_selflustre_server, fini_selflustre_client),
	ROW("cow", init_selfcow_server, init_selfcow_client, fini_nothing,
	    fini_nothing),
};

const int num_portals_tests = sizeof(portals_tests) / sizeof(portals_tests[0]);
