/*
 * The self-test cases' table, portals_tests, and what the cases share: the
 * two sides' usual regions and handles, the calls that report their own
 * failures, and the clean-ups several rows use. The cases themselves are
 * in selftest_cases_*.c, grouped by what they exercise.
 */
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "selftest_cases.h"

const struct ptl_process_id stc_any_id = {PTL_NID_ANY, PTL_PID_ANY, 0};

const char *stc_err_name(int rc)
{
	return rc >= 0 && rc <= PTL_MAX_ERRNO ? ptl_err_str[rc] : "?";
}

/* Prints a failed call as the cases do and says whether it failed. */
int stc_failed(int rc, const char *call)
{
	if (rc == PTL_OK)
		return 0;
	printk("%s error %s\n", call, stc_err_name(rc));
	return 1;
}

/* An entry on portal 0 for `id` at the end of the list, with r on it. */
int stc_attach_entry(u32 ni, struct ptl_process_id id, u64 bits, u32 me_unlink,
		     struct ptl_md_desc *r, u32 md_unlink, u32 *me, u32 *md)
{
	if (stc_failed(PtlMEAttach(ni, 0, id, bits, 0, me_unlink, AFTER, me),
		       "PtlMEAttach"))
		return 1;
	if (stc_failed(PtlMDAttach(*me, *r, md_unlink, md), "PtlMDAttach")) {
		PtlMEUnlink(*me);
		return 1;
	}
	return 0;
}

/* Fills r with the pattern and binds it. */
int stc_bind_filled(u32 ni, struct ptl_md_desc *r, u32 unlink, u32 *md)
{
	verify((u8 *)(unsigned long)r->start, r->length);
	return stc_failed(PtlMDBind(ni, *r, unlink, md), "PtlMDBind");
}

int stc_put(u32 md, u32 ack, struct ptl_process_id t, u64 bits, u64 hdr)
{
	return stc_failed(PtlPut(md, ack, t, 0, 0, bits, 0, hdr), "PtlPut");
}

int stc_data_check(struct ptl_event *ev)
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
int stc_unlink_wait(u32 md, int gone_ok)
{
	unsigned long deadline = jiffies + UNLINK_WAIT;
	int rc = PtlMDUnlink(md);

	if (rc != PTL_OK) {
		if (rc == PTL_MD_INVALID && gone_ok)
			return 0;
		printk("PtlMDUnlink error %s\n", stc_err_name(rc));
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

int stc_unlink_md(u32 md)
{
	return stc_unlink_wait(md, 0);
}

int stc_handler_zero(struct ptl_event *ev)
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
int stc_done_after(int *count, int n)
{
	return ++*count >= n ? -1 : 0;
}

/* The two sides' usual state. */
struct ptl_md_desc stc_srv_r, stc_cli_r;
u32 stc_srv_me, stc_srv_md, stc_cli_md;
int stc_cli_events, stc_cli_acks, stc_cli_want;

static void fini_unlink_srv(u32 ni)
{
	if (!stc_unlink_md(stc_srv_md))
		dealloc_region(&stc_srv_r);
}

void stc_fini_unlink_cli(u32 ni)
{
	if (!stc_unlink_md(stc_cli_md))
		dealloc_region(&stc_cli_r);
}

/*
 * The MDs of these clean-ups go by their thresholds, but the run may end
 * before the last operation on them did (the other side's events are not
 * waited for): the buffer goes once the MD has.
 */
int stc_md_gone(u32 md)
{
	return !stc_unlink_wait(md, 1);
}

static void fini_free_srv(u32 ni)
{
	if (stc_md_gone(stc_srv_md))
		dealloc_region(&stc_srv_r);
}

static void fini_free_cli(u32 ni)
{
	if (stc_md_gone(stc_cli_md))
		dealloc_region(&stc_cli_r);
}

/* A server region on an entry for any initiator. */
int stc_serve_region(u32 ni, u64 size, int threshold, u32 options, u32 eq,
		     int offset, int fill)
{
	if (alloc_region(&stc_srv_r, size, threshold, options, eq, offset))
		return 1;
	if (fill)
		verify((u8 *)(unsigned long)stc_srv_r.start, stc_srv_r.length);
	if (stc_attach_entry(ni, stc_any_id, 0, RETAIN, &stc_srv_r, UNLINK,
			     &stc_srv_me, &stc_srv_md)) {
		dealloc_region(&stc_srv_r);
		return 1;
	}
	return 0;
}

/* A client region filled with the pattern and bound. */
int stc_client_region(u32 ni, u64 size, int threshold, u32 options, u32 eq,
		      int offset)
{
	stc_cli_events = stc_cli_acks = 0;
	if (alloc_region(&stc_cli_r, size, threshold, options, eq, offset))
		return 1;
	if (stc_bind_filled(ni, &stc_cli_r, UNLINK, &stc_cli_md)) {
		dealloc_region(&stc_cli_r);
		return 1;
	}
	return 0;
}

static void fini_unlink_srv_only(u32 ni)
{
	stc_unlink_md(stc_srv_md);
}

/* ---- client sides that send one ACK put and finish after n events ---- */

int stc_one_put_n;

int stc_n_events_client(struct ptl_event *ev)
{
	print_ptl_event(ev);
	return stc_done_after(&stc_cli_events, stc_one_put_n);
}

test_handler_t stc_one_put_client(u32 ni, struct ptl_process_id t, int size,
				  int off, int threshold, u32 eq, int n)
{
	if (stc_client_region(ni, size, threshold, 0, eq, off))
		return NULL;
	stc_one_put_n = n;
	if (stc_put(stc_cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return stc_n_events_client;
}

struct ptl_process_id stc_initiator_of(struct ptl_event *ev)
{
	struct ptl_process_id id = {ev->initiator_nid, ev->initiator_pid, 0};

	return id;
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
	    stc_fini_unlink_cli),
	ROW("meorder", init_selfmeorder_server, init_selfmeorder_client,
	    fini_selfmeorder_server, stc_fini_unlink_cli),
	ROW("put", init_selfput_server, init_selfput_client, fini_unlink_srv,
	    stc_fini_unlink_cli),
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
	    fini_unlink_srv_only, stc_fini_unlink_cli),
	ROW("region", init_selfregion_server, init_selfregion_client,
	    fini_unlink_srv, fini_selfregion_client),
	ROW("uid", init_selfuid_server, init_selfuid_client, fini_unlink_srv,
	    fini_free_cli),
	ROW("lat", init_selflat_server, init_selflat_client,
	    fini_selflat_server, fini_selflat_client),
	ROW("align", init_selfalign_server, init_selfalign_client,
	    fini_selfalign_server, fini_selfalign_client),
	ROW("nomatch", init_selfput_server, init_selfnomatch_client,
	    fini_unlink_srv, stc_fini_unlink_cli),
	ROW("lustre", init_selflustre_server, init_selflustre_client,
	    fini_selflustre_server, fini_selflustre_client),
	ROW("cow", init_selfcow_server, init_selfcow_client, fini_nothing,
	    fini_nothing),
};

const int num_portals_tests = sizeof(portals_tests) / sizeof(portals_tests[0]);
