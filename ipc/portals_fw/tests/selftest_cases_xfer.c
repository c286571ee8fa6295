/*
 * The cases that move data and look at what arrived: put, get, uid and
 * nomatch on plain regions, iov and phys on scattered ones, zero and
 * 0trunc with nothing to carry.
 */
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/page.h>

#include "selftest_cases.h"

/* ---- put (and the shape of most others) ---- */

static int put_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	return stc_data_check(ev);
}

/* Only ACKs count: a finished send says nothing yet about the data having reached the other side. */
static int put_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (ev->type == PTL_EVENT_ACK && ++stc_cli_acks >= stc_cli_want)
		return -1;
	return 0;
}

test_handler_t init_selfput_server(u32 ni, struct ptl_process_id id, int size,
				   int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, size, INF, 0x5, eq, off, 0) ? NULL
								: put_server;
}

test_handler_t init_selfput_client(u32 ni, struct ptl_process_id t, int size,
				   int off, int repeat, u32 eq)
{
	int i;

	if (stc_client_region(ni, size, INF, 0, eq, off))
		return NULL;
	/* A repeat of 0 still means one put. All puts are sent here at once, and the handler only
	   counts. */
	stc_cli_want = repeat ? repeat : 1;
	for (i = 0; i < stc_cli_want; i++)
		if (stc_put(stc_cli_md, ACK_REQ, t, 0, M))
			return NULL;
	return put_client;
}

/* ---- get ---- */

static int get_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (stc_data_check(ev))
		return 1;
	/* One get raises four events on the client: send start, send end, reply start and reply end. */
	return stc_done_after(&stc_cli_events, 4);
}

test_handler_t init_selfget_server(u32 ni, struct ptl_process_id id, int size,
				   int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, size, 1, 0x2, eq, off, 1)
		       ? NULL
		       : stc_handler_zero;
}

test_handler_t init_selfget_client(u32 ni, struct ptl_process_id t, int size,
				   int off, int repeat, u32 eq)
{
	/* The get and its reply each use up one of the two operations. */
	if (stc_client_region(ni, size, 2, 0, eq, off))
		return NULL;
	if (stc_failed(PtlGet(stc_cli_md, t, 0, 0, 0, 0), "PtlGet"))
		return NULL;
	return get_client;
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
	return stc_done_after(&stc_cli_events, 4);
}

test_handler_t init_selfuid_server(u32 ni, struct ptl_process_id id, int size,
				   int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, size, INF, 0x6, eq, off, 0) ? NULL
								: uid_server;
}

test_handler_t init_selfuid_client(u32 ni, struct ptl_process_id t, int size,
				   int off, int repeat, u32 eq)
{
	if (stc_client_region(ni, size, 2, 0, eq, off))
		return NULL;
	if (stc_failed(PtlGet(stc_cli_md, t, 0, 0, 0, 0), "PtlGet"))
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

test_handler_t init_selfnomatch_client(u32 ni, struct ptl_process_id t,
				       int size, int off, int repeat, u32 eq)
{
	if (stc_client_region(ni, size, INF, 0, eq, off))
		return NULL;
	/* The bogus put goes first. Sent second, a wrong ACK for it could arrive after the good one
	   had already ended the case. */
	if (stc_put(stc_cli_md, ACK_REQ, t, 0xDEADBEEF, M) ||
	    stc_put(stc_cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return nomatch_client;
}

/* ---- iov ---- */

static int iov_server(struct ptl_event *ev)
{
	s64 at;

	print_ptl_event(ev);
	if (ev->type != PTL_EVENT_PUT_END)
		return 0;
	/* For a segment list, length is the number of segments and not of bytes. The answer is
	   negative when all matches, otherwise segment << 32 | byte: a bad byte 2 in segment 1 prints
	   as 1,2. */
	at = verify_iov((struct api_iov *)(unsigned long)stc_srv_r.start,
			(u32)stc_srv_r.length, NULL);
	if (at >= 0) {
		printk("data failure %d,%d\n", (int)(at >> 32),
		       (int)(at & 0xffffffff));
		return 1;
	}
	return 0;
}

test_handler_t init_selfiov_server(u32 ni, struct ptl_process_id id, int size,
				   int off, int repeat, u32 eq)
{
	if (alloc_iov_region(&stc_srv_r, size, INF, 0x5, eq, off))
		return NULL;
	if (stc_attach_entry(ni, stc_any_id, 0, RETAIN, &stc_srv_r, UNLINK,
			     &stc_srv_me, &stc_srv_md)) {
		dealloc_iov_region(&stc_srv_r);
		return NULL;
	}
	return iov_server;
}

test_handler_t init_selfiov_client(u32 ni, struct ptl_process_id t, int size,
				   int off, int repeat, u32 eq)
{
	/* The counter is shared between cases, so what an earlier one left must go before the first
	   event. */
	stc_cli_events = 0;
	if (alloc_iov_region(&stc_cli_r, size, 2, 0, eq, off))
		return NULL;
	/* A size of 0 gives a plain empty region without a segment list, and there is nothing to fill. */
	if (stc_cli_r.options & PTL_MD_IOVEC)
		verify_iov((struct api_iov *)(unsigned long)stc_cli_r.start,
			   (u32)stc_cli_r.length, NULL);
	if (stc_failed(PtlMDBind(ni, stc_cli_r, UNLINK, &stc_cli_md),
		       "PtlMDBind"))
		return NULL;
	/* Send start, send end and ACK of the one put. */
	stc_one_put_n = 3;
	if (stc_put(stc_cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return stc_n_events_client;
}

void fini_selfiov_server(u32 ni)
{
	/* With threshold INF the server's descriptor does not run out, so it is unlinked here. The
	   client's goes by itself after its put and ACK and is only checked for. */
	if (!stc_unlink_md(stc_srv_md))
		dealloc_iov_region(&stc_srv_r);
}

void fini_selfiov_client(u32 ni)
{
	if (stc_md_gone(stc_cli_md))
		dealloc_iov_region(&stc_cli_r);
}

/* ---- phys ---- */

static void *phys_xlate(u64 phys)
{
	return __va(phys);
}

static int alloc_phys_iov_region(struct ptl_md_desc *r, u64 size, int threshold,
				 u32 options, u32 eq)
{
	/* The first segment holds two pages, the others one. 12345 bytes take four pages and so three
	   segments, of 8192, 4096 and 57 bytes. Up to 8192, even for 0, there is one segment. */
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
			/* length becomes the number of segments that did get pages, so that
			   dealloc_phys_iov_region frees just those. */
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
	/* Until here length was the byte size of the list itself; from now on it counts segments. */
	r->length = c;
	return 0;
}

static void dealloc_phys_iov_region(struct ptl_md_desc *r)
{
	struct api_iov *v = (struct api_iov *)(unsigned long)r->start;
	u64 i;

	if (!v)
		return;
	/* The pages go before the list that holds their addresses, and segment 0 with the same order 1
	   it was allocated with. */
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
	at = verify_iov((struct api_iov *)(unsigned long)stc_srv_r.start,
			(u32)stc_srv_r.length, phys_xlate);
	if (at >= 0) {
		printk("data failure %d\n", (int)at);
		return 1;
	}
	return 0;
}

test_handler_t init_selfphys_server(u32 ni, struct ptl_process_id id, int size,
				    int off, int repeat, u32 eq)
{
	if (alloc_phys_iov_region(&stc_srv_r, size, INF, 0x5, eq))
		return NULL;
	if (stc_attach_entry(ni, stc_any_id, 0, RETAIN, &stc_srv_r, UNLINK,
			     &stc_srv_me, &stc_srv_md))
		return NULL;
	return phys_server;
}

test_handler_t init_selfphys_client(u32 ni, struct ptl_process_id t, int size,
				    int off, int repeat, u32 eq)
{
	stc_cli_events = 0;
	if (alloc_phys_iov_region(&stc_cli_r, size, 2, 0, eq))
		return NULL;
	/* There is at least one segment even for size 0, so the list is there to be walked without a
	   check of the options. */
	verify_iov((struct api_iov *)(unsigned long)stc_cli_r.start,
		   (u32)stc_cli_r.length, phys_xlate);
	if (stc_failed(PtlMDBind(ni, stc_cli_r, UNLINK, &stc_cli_md),
		       "PtlMDBind"))
		return NULL;
	stc_one_put_n = 3;
	if (stc_put(stc_cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return stc_n_events_client;
}

void fini_selfphys_server(u32 ni)
{
	if (!stc_unlink_md(stc_srv_md))
		dealloc_phys_iov_region(&stc_srv_r);
}

void fini_selfphys_client(u32 ni)
{
	if (stc_md_gone(stc_cli_md))
		dealloc_phys_iov_region(&stc_cli_r);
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
	/* The init sends one put and the first five events one each; the sixth ends the case. */
	if (++stc_cli_events >= 6)
		return -1;
	stc_put(stc_cli_md, NO_ACK, zero_target, 0, M);
	return 0;
}

static int zerotrunc_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	if (fail_status(ev))
		return 1;
	/* Only SEND_END counts, so each finished put starts exactly one more, six in all. Acting on
	   the start events too would double the traffic. */
	if (ev->type != PTL_EVENT_SEND_END)
		return 0;
	if (++stc_cli_events >= 6)
		return -1;
	stc_put(stc_cli_md, NO_ACK, zero_target, 0, M);
	return 0;
}

test_handler_t init_selfzero_server(u32 ni, struct ptl_process_id id, int size,
				    int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, size, INF, 0x5, eq, off, 0) ? NULL
								: zero_server;
}

test_handler_t init_selfzero_client(u32 ni, struct ptl_process_id t, int size,
				    int off, int repeat, u32 eq)
{
	zero_target = t;
	/* The client's region is empty while the server's has size bytes; 0trunc turns this round and
	   sends size bytes at an empty region. */
	if (stc_client_region(ni, 0, INF, 0x400, eq, off))
		return NULL;
	if (stc_put(stc_cli_md, NO_ACK, t, 0, M))
		return NULL;
	return zero_client;
}

void fini_selfzero_client(u32 ni)
{
	/* The region is empty and has no buffer, so the descriptor is all there is to take down. */
	stc_unlink_md(stc_cli_md);
}

test_handler_t init_self0trunc_server(u32 ni, struct ptl_process_id id,
				      int size, int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, 0, INF, 0xD, eq, off, 0) ? NULL
							     : zero_server;
}

test_handler_t init_self0trunc_client(u32 ni, struct ptl_process_id t, int size,
				      int off, int repeat, u32 eq)
{
	zero_target = t;
	stc_cli_events = 0;
	if (alloc_region(&stc_cli_r, size, INF, 0, eq, off))
		return NULL;
	if (stc_failed(PtlMDBind(ni, stc_cli_r, RETAIN, &stc_cli_md),
		       "PtlMDBind"))
		return NULL;
	if (stc_put(stc_cli_md, NO_ACK, t, 0, M))
		return NULL;
	return zerotrunc_client;
}
