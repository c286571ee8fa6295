/*
 * The cases about the layout of a buffer: region puts and gets stripes of
 * one region, align walks every short length at every alignment.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "selftest_cases.h"

/* ---- region: stripes ---- */

static struct {
	/* sp is the padded size S', backup the pattern the even stripes are checked against, and state
	   the step region_client is waiting in. */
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
	/* For size 1004, S' is 1008 and a stripe 201, so the last runs from 804 for 204 bytes. For
	   size 1, S' is 2, the first four stripes are empty and the last carries both bytes. */
	return i == 4 ? rg.sp - stripe_lo(4) : rg.stripe;
}

/* 0 good, 1 a bad odd stripe, 2 a bad even one. */
static int verify_stripes(void)
{
	u8 *buf = (u8 *)(unsigned long)stc_cli_r.start;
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

/* Walks four states, each left on the events that prove its transfers done: clear the remote side,
   put the even stripes, get everything back and check, get the even stripes alone and check again. */
static int region_client(struct ptl_event *ev)
{
	u8 *buf = (u8 *)(unsigned long)stc_cli_r.start;
	int i, rc;

	print_ptl_event(ev);
	switch (rg.state) {
	case 0:
		/* The clearing put sends from buf, so the pattern may be copied in only after its ACK.
		   Earlier, the put could carry pattern bytes into stripes that must be zero. */
		if (ev->type != PTL_EVENT_ACK)
			return 0;
		rg.state = 1;
		rg.count = 0;
		printk("Sending Stripes...\n");
		for (i = 0; i < 5; i += 2) {
			u64 lo = stripe_lo(i), len = stripe_len(i);

			if (len) /* an empty region has no buffer */
				memcpy(buf + lo, rg.backup + lo, len);
			rc = PtlPutRegion(stc_cli_md, lo, len, ACK_REQ,
					  rg.target, 0, 0, 0, lo, M);
			if (rc != PTL_OK) {
				printk("PtlPutRegion error %s\n",
				       stc_err_name(rc));
				return 0;
			}
		}
		return 0;
	case 1:
		/* Stripes 0, 2 and 4 are sent even when empty, so three ACKs are due whatever the size. */
		if (ev->type != PTL_EVENT_ACK || ++rg.count < 3)
			return 0;
		rg.state = 2;
		printk("Checking remote...\n");
		rc = PtlGet(stc_cli_md, rg.target, 0, 0, 0, 0);
		if (rc != PTL_OK)
			printk("PtlGet error %s\n", stc_err_name(rc));
		return 0;
	case 2:
		if (ev->type != PTL_EVENT_REPLY_END)
			return 0;
		rc = verify_stripes();
		if (rc) {
			printk("verify_stripes error %s\n", stc_err_name(rc));
			return 1;
		}
		/* Wiping the buffer makes the second check depend on what the stripe gets bring back, with
		   the odd stripes left at zero. */
		if (rg.sp)
			memset(buf, 0, rg.sp);
		rg.state = 3;
		rg.count = 0;
		printk("Regetting stripes...\n");
		for (i = 0; i < 5; i += 2) {
			u64 lo = stripe_lo(i);

			rc = PtlGetRegion(stc_cli_md, lo, stripe_len(i),
					  rg.target, 0, 0, 0, lo);
			if (rc != PTL_OK) {
				printk("PtlGetRegion error %s\n",
				       stc_err_name(rc));
				return 0;
			}
		}
		return 0;
	case 3:
		if (ev->type != PTL_EVENT_REPLY_END || ++rg.count < 3)
			return 0;
		rc = verify_stripes();
		if (rc) {
			printk("verify_stripes error %s\n", stc_err_name(rc));
			return 1;
		}
		printk("DONE\n");
		return -1;
	default:
		printk("unexpected state %d\n", rg.state);
		return 1;
	}
}

test_handler_t init_selfregion_server(u32 ni, struct ptl_process_id id,
				      int size, int off, int repeat, u32 eq)
{
	return stc_serve_region(ni, size + size % 5, INF, 0x7, eq, off, 0)
		       ? NULL
		       : stc_handler_zero;
}

test_handler_t init_selfregion_client(u32 ni, struct ptl_process_id t, int size,
				      int off, int repeat, u32 eq)
{
	memset(&rg, 0, sizeof(rg));
	rg.sp = (u64)size + size % 5;
	rg.stripe = rg.sp / 5;
	rg.target = t;
	if (alloc_region(&stc_cli_r, rg.sp, INF, 0, eq, off))
		return NULL;
	if (rg.sp) /* an empty region has no buffer */
		memset((void *)(unsigned long)stc_cli_r.start, 0, rg.sp);
	/* The extra byte keeps the request from being zero when sp is 0. On a fresh buffer verify
	   writes the pattern instead of checking it. */
	rg.backup = (u8 *)vmalloc(rg.sp + 1);
	if (!rg.backup)
		return NULL;
	verify(rg.backup, rg.sp);
	if (stc_failed(PtlMDBind(ni, stc_cli_r, RETAIN, &stc_cli_md),
		       "PtlMDBind"))
		return NULL;
	printk("Clearing remote...\n");
	if (stc_put(stc_cli_md, ACK_REQ, t, 0, M))
		return NULL;
	return region_client;
}

void fini_selfregion_client(u32 ni)
{
	/* The descriptor is dealt with first, then the backup, which only the handler reads. It has to
	   be freed here because the next init's memset forgets the pointer. */
	stc_fini_unlink_cli(ni);
	vfree(rg.backup);
	rg.backup = NULL;
}

/* ---- align: every length to 32 at every pair of alignments ---- */

/* Replaces the MD behind *md by r: on a fresh entry when me is given. */
static int register_new_md(u32 ni, struct ptl_process_id id, u32 *md,
			   struct ptl_md_desc *r, u32 *me)
{
	/* The descriptor comes off before its entry. If a later step fails, the old ones are already
	   gone while *md or *me may still hold their handles. */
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
	/* count is the messages so far and base its value when the current length began, so their
	   difference is the position within that length. Both ends keep the same count and thus change
	   length on the same message. */
	int count, base, len, align;
	u32 ni, eq;
	struct ptl_process_id target;
} al_s, al_c;

static int align_server(struct ptl_event *ev)
{
	/* Copied because alloc_region overwrites al_s.data while the old buffer is still attached. */
	struct ptl_md_desc old = al_s.data;
	int rc;

	if (stc_data_check(ev))
		return 1;
	al_s.count++;
	/* A length of L takes (L + 1) squared messages. For 2 that is nine: the client's alignment
	   runs 0, 1, 2 over and over while the server's goes 0, 0, 0, 1, 1, 1, 2, 2, 2, which covers
	   every pair. */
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
	rc = register_new_md(al_s.ni, stc_any_id, &al_s.data_md, &al_s.data,
			     &al_s.me);
	/* The old buffer goes once no descriptor points at it. */
	dealloc_region(&old);
	if (rc != PTL_OK) {
		printk("rx registering new md failed %s\n", stc_err_name(rc));
		return 1;
	}
	/* The ack goes out only after the new region is in place, since the client sends its next
	   message as soon as it sees it. */
	stc_put(al_s.ack_md, NO_ACK, stc_initiator_of(ev), 1, 0);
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
		/* The client steps its alignment with each message, the server once per full round of it. */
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
		printk("tx registering new md failed %s\n", stc_err_name(rc));
		return 1;
	}
	/* Tested after the swap, so that data and data_md belong together when align_fini takes them
	   down. */
	if (al_c.len > 32)
		return -1;
	stc_put(al_c.data_md, NO_ACK, al_c.target, 0, 0);
	return 0;
}

test_handler_t init_selfalign_server(u32 ni, struct ptl_process_id id, int size,
				     int off, int repeat, u32 eq)
{
	memset(&al_s, 0, sizeof(al_s));
	al_s.ni = ni;
	al_s.eq = eq;
	if (alloc_region(&al_s.data, 0, INF, 0x405, eq, 0) ||
	    alloc_region(&al_s.ack, 0, INF, 0xC08, PTL_HANDLE_NONE, 0))
		return NULL;
	/* Bound before the data entry goes up, so the server can answer the first message that lands. */
	if (stc_failed(PtlMDBind(ni, al_s.ack, RETAIN, &al_s.ack_md),
		       "PtlMDBind"))
		return NULL;
	if (stc_attach_entry(ni, id, 0, RETAIN, &al_s.data, RETAIN, &al_s.me,
			     &al_s.data_md))
		return NULL;
	return align_server;
}

test_handler_t init_selfalign_client(u32 ni, struct ptl_process_id t, int size,
				     int off, int repeat, u32 eq)
{
	memset(&al_c, 0, sizeof(al_c));
	al_c.ni = ni;
	al_c.eq = eq;
	al_c.target = t;
	if (alloc_region(&al_c.data, 0, INF, 0xC08, PTL_HANDLE_NONE, 0) ||
	    alloc_region(&al_c.ack, 0, INF, 0x405, eq, 0))
		return NULL;
	/* The ack entry has to be up before the first put, or the server's answer would find no match.
	   Acks use match bits 1 and data uses 0, which keeps them apart on one node. */
	if (stc_attach_entry(ni, t, 1, RETAIN, &al_c.ack, RETAIN, &al_c.ack_me,
			     &al_c.ack_md))
		return NULL;
	if (stc_failed(PtlMDBind(ni, al_c.data, RETAIN, &al_c.data_md),
		       "PtlMDBind"))
		return NULL;
	if (stc_put(al_c.data_md, NO_ACK, t, 0, 0))
		return NULL;
	return align_client;
}

/* me is the entry the side owns, under data on the server and under ack on the client. Both
   descriptors come off first and the buffers are freed last; one whose unlink returns nonzero is
   kept. */
static void align_fini(typeof(al_s) *s, u32 me)
{
	int keep_data = stc_unlink_md(s->data_md),
	    keep_ack = stc_unlink_md(s->ack_md);

	if (me != PTL_HANDLE_NONE)
		PtlMEUnlink(me);
	if (!keep_data)
		dealloc_region(&s->data);
	if (!keep_ack)
		dealloc_region(&s->ack);
}

void fini_selfalign_server(u32 ni)
{
	align_fini(&al_s, al_s.me);
}

void fini_selfalign_client(u32 ni)
{
	align_fini(&al_c, al_c.ack_me);
}
