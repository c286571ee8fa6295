/*
 * The message trace ring: fixed 68-byte slots in low memory, written lock
 * free from any context. The layout is shared with the chip firmware.
 */
#ifndef PTL_TRACE_H
#define PTL_TRACE_H

#include <linux/types.h>
#include <stddef.h>
#include <asm/atomic.h>

struct ptl_hdr;

#define PTL_TRACE_TAGLEN 8

struct ptl_trace_slot {
	u64 tsc;		    /* 0: never written */
	char tag[PTL_TRACE_TAGLEN]; /* zero padded, not always terminated */
	u8 cpu;
	u8 n;
	u16 seq;  /* header +12; 0xffff none */
	u16 rseq; /* header +14 */
	u16 type;
	u16 src_pid;
	u32 src_nid;
	u16 dst_pid;
	u32 dst_nid;
	u64 val[4];
} __attribute__((packed));
static_assert(sizeof(struct ptl_trace_slot) == 68, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, tag) == 8, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, cpu) == 16, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, seq) == 18, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, type) == 22, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, src_nid) == 26, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, dst_pid) == 30, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, dst_nid) == 32, "trace slot");
static_assert(offsetof(struct ptl_trace_slot, val) == 36, "trace slot");

/*
 * Records one slot: hdr (or NULL), a tag of up to 8 characters (longer tags
 * are cut to 8) or NULL, then n (0..4) values, each passed as a u64.
 */
void ptl_trace(const struct ptl_hdr *hdr, const char *tag, int n, ...);

int init_ptl_trace(void);
void exit_ptl_trace(void);
int ptl_proc_read(char *page, char **start, off_t off, int count, int *eof,
		  void *data);

extern struct ptl_trace_slot *ptl_trace_buf;
extern int ptl_trace_nslots;
extern int ptl_trace_mask;
extern atomic_t ptl_ndx;
extern int ptl_trace_order;

#endif
