/*
 * The cases that measure: load ramps a bandwidth window up until the rate
 * stops growing, lat ping-pongs for the latency.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/time.h>

#include "selftest_cases.h"

/* ---- load: a bandwidth ramp ---- */

static struct {
	/* w is the number of puts kept in flight, n the ACKs still due before the current window is
	   complete. a and b are a slow and a fast running average of the rate. */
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
	/* Every ACK is answered with a new put, which keeps the number in flight at w. */
	stc_put(load.md, ACK_REQ, load.target, 0, M);
	if (--load.n > 0)
		return 0;
	t = now_us();
	/* Two windows within one clock step have no measurable rate. */
	if (t != load.last)
		rate = ((u64)(u32)(load.w * load.size) << 32) / (t - load.last);
	load.last = t;
	/* A new rate weighs 5 percent in a and 20 percent in b, so b leads while the rate climbs: from
	   zero, a rate of 1000 gives a = 50 and b = 200. Once b is no longer above a, the growth is
	   over. */
	load.a = ((100 - 5) * load.a + 5 * rate) / 100;
	load.b = ((100 - 20) * load.b + 20 * rate) / 100;
	/* The extra put that widens the window: after the first ACK two are in flight, matching w = 2.
	   It goes out before the decision, so puts are still under way when the case ends. */
	stc_put(load.md, ACK_REQ, load.target, 0, M);
	if (load.b > load.a || rate == 0) {
		load.w++;
		load.n = load.w;
		return 0;
	}
	printk("window:%d rate(bytes/s):%lld\n", load.w, (long long)load.a);
	return -1;
}

test_handler_t init_selfload_server(u32 ni, struct ptl_process_id id, int size,
				    int off, int repeat, u32 eq)
{
	/* Without an event queue the server handler hears nothing of these puts; the client alone
	   decides when the case ends. */
	if (alloc_region(&stc_srv_r, size, INF, 0x5, PTL_HANDLE_NONE, off))
		return NULL;
	if (stc_attach_entry(ni, stc_any_id, 0, RETAIN, &stc_srv_r, RETAIN,
			     &stc_srv_me, &stc_srv_md))
		return NULL;
	return stc_handler_zero;
}

test_handler_t init_selfload_client(u32 ni, struct ptl_process_id t, int size,
				    int off, int repeat, u32 eq)
{
	memset(&load, 0, sizeof(load));
	load.w = load.n = 1;
	load.size = size;
	load.target = t;
	if (alloc_region(&stc_cli_r, size, INF, 0, eq, off))
		return NULL;
	if (stc_bind_filled(ni, &stc_cli_r, RETAIN, &load.md))
		return NULL;
	stc_cli_md = load.md;
	if (stc_put(load.md, ACK_REQ, t, 0, M))
		return NULL;
	return load_client;
}

/* ---- lat: a latency ping-pong ---- */

static struct {
	struct ptl_md_desc rx, tx;
	u32 me, rx_md, tx_md;
	int count, repeat;
	double avg, min, max;
} lat_s, lat_c;

/* Answers each event with one put, so the receive region has to report a single event per message
   or the ping-pong would multiply. */
static int lat_server(struct ptl_event *ev)
{
	print_ptl_event(ev);
	stc_put(lat_s.tx_md, NO_ACK, stc_initiator_of(ev), 1, M);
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
		/* Weighs the newest trip as much as all earlier ones together: 10, 20, 40 give 10, 15,
		   27.5. It is not the plain mean. */
		lat_c.avg = (t + lat_c.avg) * 0.5;
		if (t < lat_c.min)
			lat_c.min = t;
		if (t > lat_c.max)
			lat_c.max = t;
	}
	lat_c.count++;
	if (lat_c.count < lat_c.repeat) {
		test_support_init();
		stc_put(lat_c.tx_md, NO_ACK, stc_initiator_of(ev), 2, M);
		return 0;
	}
	printk("Portals latency test\n avg: %lu\n min: %lu\n max: %lu\n",
	       (unsigned long)lat_c.avg, (unsigned long)lat_c.min,
	       (unsigned long)lat_c.max);
	return -1;
}

/* Builds one end: a receive entry that stays and a send descriptor for r messages. The server
   listens on match bits 2 and the client on 1, which keeps the two directions apart on a shared
   node. */
static int lat_side(u32 ni, struct ptl_process_id match, u64 bits, int size,
		    int repeat, u32 eq, typeof(lat_s) *s)
{
	/* A repeat of 0 still needs one send, and the client then stops after its first reply because
	   count is 1 by then. */
	int r = repeat ? repeat : 1;

	memset(s, 0, sizeof(*s));
	s->repeat = repeat;
	if (alloc_region(&s->rx, size, INF, 0x405, eq, 0))
		return 1;
	if (stc_attach_entry(ni, match, bits, RETAIN, &s->rx, RETAIN, &s->me,
			     &s->rx_md))
		return 1;
	if (alloc_region(&s->tx, size, r, 0xC00, PTL_HANDLE_NONE, 0))
		return 1;
	return stc_bind_filled(ni, &s->tx, UNLINK, &s->tx_md);
}

test_handler_t init_selflat_server(u32 ni, struct ptl_process_id id, int size,
				   int off, int repeat, u32 eq)
{
	return lat_side(ni, id, 2, size, repeat, eq, &lat_s) ? NULL
							     : lat_server;
}

test_handler_t init_selflat_client(u32 ni, struct ptl_process_id t, int size,
				   int off, int repeat, u32 eq)
{
	if (lat_side(ni, t, 1, size, repeat, eq, &lat_c))
		return NULL;
	test_support_init();
	if (stc_put(lat_c.tx_md, NO_ACK, t, 2, M))
		return NULL;
	return lat_client;
}

/* A nonzero answer from either unlink helper leaves that buffer allocated, as its descriptor may
   still be using it. */
static void lat_fini(typeof(lat_s) *s)
{
	if (!stc_unlink_md(s->rx_md))
		dealloc_region(&s->rx);
	/* The send MD goes by its threshold, its last reply maybe still out. */
	if (!stc_unlink_wait(s->tx_md, 1))
		dealloc_region(&s->tx);
}

void fini_selflat_server(u32 ni)
{
	lat_fini(&lat_s);
}

void fini_selflat_client(u32 ni)
{
	lat_fini(&lat_c);
}
