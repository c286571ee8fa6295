/*
 * The message trace ring. Writers claim a slot with one atomic increment
 * and fill it without a lock; the reader renders whatever is there. The
 * ring lives in 32-bit addressable memory because the chip firmware is told
 * its address and writes it too.
 */
#include <stdarg.h>

#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/smp.h>
#include <linux/string.h>
#include <linux/sysctl.h>
#include <asm/atomic.h>
#include <asm/page.h>
#include <asm/timex.h>

#include "portals_mem.h"
#include "ptl_trace.h"

/* NULL until init_ptl_trace is done with its setup, and again once exit_ptl_trace clears it.
   ptl_trace and ptl_proc_read both test it before they touch the ring. */
struct ptl_trace_slot *ptl_trace_buf;
int ptl_trace_nslots;
/* Bit (type % 32) admits messages of that type: PUT is type 1 and needs bit 1, and -1 admits every
   type. */
int ptl_trace_mask = -1;
/* Starts at -1 so that the first increment yields slot 0. */
atomic_t ptl_ndx = ATOMIC_INIT(-1);
int ptl_trace_order;

static struct ctl_table_header *ptl_trace_sysctl;

/* Header fields by offset: the header layout belongs to the library. */
static inline u16 hdr16(const struct ptl_hdr *hdr, int off)
{
	u16 v;

	memcpy(&v, (const char *)hdr + off, sizeof(v));
	return v;
}

static inline u32 hdr32(const struct ptl_hdr *hdr, int off)
{
	u32 v;

	memcpy(&v, (const char *)hdr + off, sizeof(v));
	return v;
}

/* The values after n are fetched as u64, so callers must pass 64-bit arguments; a plain int would
   be read at the wrong width. Values past the fourth are dropped. */
void ptl_trace(const struct ptl_hdr *hdr, const char *tag, int n, ...)
{
	static const unsigned char zero_hdr[80] = {0};
	struct ptl_trace_slot *buf = ptl_trace_buf;
	struct ptl_trace_slot *s;
	unsigned int ndx;
	u16 type;
	va_list ap;
	int i;

	if (!buf)
		return;
	/* Without a header the type and both nids read as 0, which trace_line shows as DATA. */
	if (!hdr)
		hdr = (const struct ptl_hdr *)zero_hdr;
	type = hdr16(hdr, 24);
	/* Tested before a slot is claimed, so a masked message pushes nothing out of the ring. */
	if (!(ptl_trace_mask & (1u << (type % 32))))
		return;
	/* The counter runs on and the remainder picks the slot: with 3855 slots, the 3856th message
	   brings it to 3855 and reuses slot 0. */
	ndx = (unsigned int)atomic_inc_return(&ptl_ndx) %
	      (unsigned int)ptl_trace_nslots;
	s = &buf[ndx];

	/* At most 8 characters; a longer tag is cut, not spilled. */
	for (i = 0; i < PTL_TRACE_TAGLEN && tag && tag[i]; i++)
		s->tag[i] = tag[i];
	for (; i < PTL_TRACE_TAGLEN; i++)
		s->tag[i] = 0;
	s->cpu = smp_processor_id();
	if (n < 0)
		n = 0;
	if (n > 4)
		n = 4;
	s->n = n;
	s->seq = hdr16(hdr, 12);
	s->rseq = hdr16(hdr, 14);
	s->type = type;
	s->src_pid = hdr16(hdr, 10);
	s->src_nid = hdr32(hdr, 4);
	s->dst_pid = hdr16(hdr, 8);
	s->dst_nid = hdr32(hdr, 0);
	va_start(ap, n);
	/* Unused values are zeroed because a reused slot still holds those of an earlier message. */
	for (i = 0; i < 4; i++)
		s->val[i] = i < n ? va_arg(ap, u64) : 0;
	va_end(ap);
	/* Stamped last: a nonzero stamp is what makes the slot count as
	 * written. */
	s->tsc = get_cycles();
}
EXPORT_SYMBOL(ptl_trace);

static const char *const ptl_type_name[15] = {
	"ACK",	"PUT",	"GET", "RPLY", "PAD1", "PAD2", "NOP",  "RLSE",
	"GETP", "GTPR", "NAK", "PAD3", "CGTP", "PAD4", "GTAD",
};

static int trace_line(char *p, const struct ptl_trace_slot *s)
{
	char *q = p;
	int i, n;

	q += sprintf(q, "%1x:", s->cpu);
	q += sprintf(q, "%016Lx:", (unsigned long long)s->tsc);
	if (s->seq == 0xffff)
		q += sprintf(q, "%4s[%4s] ", "none", "none");
	else
		q += sprintf(q, "%4x[%4x] ", s->seq, s->rseq);
	/* The name table ends at type 14, so larger types print as numbers. Type 0 prints as ACK only
	   when at least one nid is nonzero. */
	if (s->type > 14)
		q += sprintf(q, "[%2x] ", s->type);
	else if (s->type == 0 && s->src_nid == 0 && s->dst_nid == 0)
		q += sprintf(q, "%4s ", "DATA");
	else
		q += sprintf(q, "%4s ", ptl_type_name[s->type]);
	q += sprintf(q, "[%04x:%04x %04x:%04x] ", s->src_nid, s->src_pid,
		     s->dst_nid, s->dst_pid);
	/* Walked by count, since an 8-character tag has no terminator. Padding turns into blanks,
	   which keeps the values in their column. */
	for (i = 0; i < PTL_TRACE_TAGLEN; i++) {
		unsigned char c = s->tag[i];

		*q++ = (c >= 0x20 && c < 0x7f) ? c : ' ';
	}
	/* Limited again here because the firmware fills slots without passing through ptl_trace. */
	n = s->n < 4 ? s->n : 4;
	for (i = 0; i < n; i++)
		q += sprintf(q, " %016Lx", (unsigned long long)s->val[i]);
	*q++ = '\n';
	*q = 0;
	return q - p;
}

/* Longest line: heading or a slot with four values. */
#define TRACE_LINE_MAX 136

int ptl_proc_read(char *page, char **start, off_t off, int count, int *eof,
		  void *data)
{
	struct ptl_trace_slot *buf = ptl_trace_buf;
	int nslots = ptl_trace_nslots;
	int oldest = 0, i, len = 0;

	if (!buf) {
		*eof = 1;
		return 0;
	}
	/* Once the ring has wrapped, the first slot stamped earlier than slot 0 is the oldest: stamps
	   50, 60, 30, 40 give slot 2 and the order 2, 3, 0, 1. Before that no slot qualifies and the
	   walk starts at 0. */
	for (i = 0; i < nslots; i++) {
		if (buf[i].tsc && buf[i].tsc < buf[0].tsc) {
			oldest = i;
			break;
		}
	}
	len = sprintf(page,
		      "%1s:%16s:%4s[%4s] %4s [%4s:%4s %4s:%4s] %8s %4s...\n",
		      "C", "TimeStamp", "Seq", "RSeq", "Type", "SNid", "SPid",
		      "DNid", "DPid", "TraceTag", "Data");
	for (i = 0;; i++) {
		const struct ptl_trace_slot *s;

		if (i >= nslots) {
			*eof = 1;
			break;
		}
		s = &buf[(oldest + i) % nslots];
		if (!s->tsc) {
			*eof = 1;
			break;
		}
		/* Text that lies wholly before the wanted offset is discarded and off becomes relative to
		   the page: with off 250 and 100 bytes held, off drops to 150 and the page is refilled
		   from its start. */
		if (len <= off) {
			off -= len;
			len = 0;
		}
		/* Stops while a whole line still fits. With len at 0 a line is rendered regardless, so a
		   read smaller than one line still advances; the return value is cut to count. */
		if (len && off + len + TRACE_LINE_MAX >= count)
			break;
		len += trace_line(page + len, s);
	}
	if (len <= off) {
		*start = page;
		return 0;
	}
	*start = page + off;
	len -= off;
	return len < count ? len : count;
}
EXPORT_SYMBOL(ptl_proc_read);

static ctl_table ptl_trace_table[] = {{.ctl_name = 1,
				       .procname = "num_trace_entries",
				       .data = &ptl_trace_nslots,
				       .maxlen = sizeof(int),
				       .mode = 0444,
				       .proc_handler = &proc_dointvec},
				      {.ctl_name = 2,
				       .procname = "trace_mask",
				       .data = &ptl_trace_mask,
				       .maxlen = sizeof(int),
				       .mode = 0644,
				       .proc_handler = &proc_dointvec},
				      {.ctl_name = 0}};

static ctl_table ptl_trace_dir[] = {{.ctl_name = 1,
				     .procname = "trace",
				     .mode = 0555,
				     .child = ptl_trace_table},
				    {.ctl_name = 0}};

static ctl_table ptl_portals_dir[] = {{.ctl_name = 0x5054,
				       .procname = "portals",
				       .mode = 0555,
				       .child = ptl_trace_dir},
				      {.ctl_name = 0}};

int init_ptl_trace(void)
{
	unsigned long block = 0;
	int order;

	/* Zeroed by the page allocator: the slots not yet written then cost
	 * nothing. */
	for (order = 6; order >= 3; order--) {
		/* Tries 64 pages first and halves the request down to 8 before giving up. */
		block = __get_free_pages(GFP_ATOMIC | GFP_DMA | __GFP_ZERO,
					 order);
		if (block)
			break;
	}
	if (!block)
		return -ENOSPC;
	/* free_pages must be given the order that was actually obtained. */
	ptl_trace_order = order;
	ptl_trace_nslots = (PAGE_SIZE << order) / sizeof(struct ptl_trace_slot);
	atomic_set(&ptl_ndx, -1);
	ptl_trace_mask = -1;
	ptl_trace_sysctl = register_sysctl_table(ptl_portals_dir, 0);
	if (!portals_proc_get()) {
		if (ptl_trace_sysctl)
			unregister_sysctl_table(ptl_trace_sysctl);
		ptl_trace_sysctl = NULL;
		free_pages(block, order);
		ptl_trace_buf = NULL;
		return -ENOMEM;
	}
	create_proc_read_entry("trace", 0444, portals_proc_dir, ptl_proc_read,
			       NULL);
	/* Set after the slot count and the index, which ptl_trace uses as soon as it sees a buffer. */
	ptl_trace_buf = (struct ptl_trace_slot *)block;
	printk("<6>portals message trace interface initialized (%x entries)\n",
	       ptl_trace_nslots);
	return 0;
}

void exit_ptl_trace(void)
{
	unsigned long block = (unsigned long)ptl_trace_buf;

	if (ptl_trace_sysctl)
		unregister_sysctl_table(ptl_trace_sysctl);
	ptl_trace_sysctl = NULL;
	remove_proc_entry("trace", portals_proc_dir);
	portals_proc_put();
	ptl_trace_buf = NULL;
	if (block)
		free_pages(block, ptl_trace_order);
}
