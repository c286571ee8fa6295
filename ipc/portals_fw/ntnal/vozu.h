/*
 * VOZU, end-to-end reliability over the Nautrel network: per-node sequence
 * numbers with piggybacked acknowledgements, the control messages NOP,
 * RELEASE and NAK, flow control, deferred transmission, the cleanup and
 * retransmit timers, and the queue of messages awaiting acknowledgement.
 * VOZU knows the network layer only through vozu_info.
 */
#ifndef VOZU_H
#define VOZU_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>

#include "../baselib/lib.h"

#define VOZU_VERSION_MAJOR 1
#define VOZU_VERSION_MINOR 4
#define VOZU_WIRE_VERSION 260

/* Message types of VOZU's own control messages. */
#define VOZU_MSG_NOP 6
#define VOZU_MSG_RELEASE 7
#define VOZU_MSG_NAK 10

/* Markers in the own-sequence word. */
#define VOZU_SEQ_NONE 0
#define VOZU_SEQ_WARMSYNC 2
#define VOZU_SEQ_NAK_AGAIN 3
#define VOZU_SEQ_KILL 4
#define VOZU_SEQ_FIRST 4096
#define VOZU_SEQ_LAST 8191

/* Node state bits. */
#define VOZU_ST_CONTACT 0x001 /* first contact complete */
#define VOZU_ST_FLOW 0x004    /* flow control: one message at a time */
#define VOZU_ST_OWE_REL 0x020
#define VOZU_ST_OWE_NAK 0x040
#define VOZU_ST_OWE_DRAIN 0x080
#define VOZU_ST_OWE_SYNC 0x100
#define VOZU_ST_OWE_RSND 0x200
#define VOZU_ST_NAKED 0x400    /* a NAK went out, nothing accepted since */
#define VOZU_ST_NAK_RSND 0x800 /* resend asked for under flow control */
#define VOZU_ST_DEFERRED_WORK 0x3E0

/* Pending-transmit record flag word. */
#define VOZU_PF_NOCREDIT 0x1
#define VOZU_PF_IDLE 0x2
#define VOZU_PF_HELD 0x4
#define VOZU_PF_ACKED 0x8
#define VOZU_PF_AGE_SHIFT 4

/* Cleanup timer: 750 jiffies at HZ 250 is 3 s; the limits are in ticks. */
#define VOZU_CLEANUP_JIFFIES 750
#define VOZU_AGE_LIMIT 80
#define VOZU_NOP_AGE_LIMIT 400
#define VOZU_RETRANS_JIFFIES 25
#define VOZU_POOL_RECORDS 16

struct vozu_info {
	int (*send)(void *context, struct ptl_hdr *hdr);
	int (*resend)(struct nal_cb *nal, struct cookie *cookie,
		      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
		      void *iov, u64 offset, u64 length, int no_credit,
		      const u8 *inline_payload);
	int (*can_send)(void *context, int n);
	void (*fault)(const char *fmt, ...);
	void (*fail_pending_tx)(struct nal_cb *nal);
	u32 (*get_generation)(struct nal_bridge *bridge);
	void (*lock)(void);
	void (*unlock)(void);
	void *context;
	u32 nid;
	u32 inline_limit;
	u32 type_mask;
	u32 reserved[2];
	u32 retrans_factor; /* 0: no retransmit timer */
	u32 threshold;	    /* can-send threshold T */
};

struct vozu_pending {
	struct list_head link;
	struct nal_cb *nal;
	struct cookie *cookie;
	struct ptl_hdr hdr;
	u32 nid;
	u16 pid;
	s32 kind;
	s32 niov;
	struct api_iov *iov;
	u64 offset;
	u64 length;
	u16 flags;
	u32 generation;
	u16 md_id;
	s32 deferred;
	u64 sent_at;
	u8 inline_payload[16];
	/*
	 * How the record goes back: to the pool (free_fn none), or through the
	 * free function of the interface it was taken from, kept here because
	 * that interface may be gone by then.
	 */
	void (*free_fn)(void *ptr);
};

struct node_info {
	struct list_head active;
	struct list_head deferred;
	u32 rx_seq;
	u32 tx_seq;
	struct list_head pending;
	s32 npending;
	u32 state;
	u32 peer_inline_limit;
	u32 peer_type_mask;
	spinlock_t lock;
	unsigned long lock_flags;
};

extern struct vozu_info *bip;
extern int vozu_nic_busy;
extern int vozu_force_flow_control;
extern struct node_info *vozu_nodes;

/* the sequence rules */
u32 vozu_next(u32 s);
int vozu_covers(u32 ack, u32 seq, u32 next_tx);
int vozu_needs_release(const struct ptl_hdr *hdr, u32 limit, u32 mask);

int vozu_init(struct vozu_info *info);
/* Stops the thread and the timers and frees what vozu_init made. */
void vozu_exit(void);

/* receive side */
int vozu_handle_rx(struct ptl_hdr *hdr);
void vozu_rx_end(u32 nid, struct ptl_hdr *hdr, int status);
void vozu_handle_dropped_rx(u32 nid);
void vozu_notify_nic_state(int busy);
void vozu_shutdown(struct nal_cb *nal);
void vozu_handle_deferred_tx(void);

void vozu_lock_node(u32 nid);
void vozu_unlock_node(u32 nid);

int vozu_send_nop(struct ptl_hdr *buf, u32 nid);
void vozu_send_release(u32 nid);
int vozu_send_nak(u32 nid);

/* transmit side and the pending-transmit queue */
int vozu_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
	      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
	      void *iov, u64 offset, u64 length, int no_credit, u32 generation,
	      int *rc);
void vozu_tx_complete(u32 nid, int rc);
int vozu_finalize_tx(struct ptl_hdr *hdr);
void vozu_release_pending_tx(struct ptl_hdr *hdr);
void vozu_resend_bp(struct vozu_pending *q);
void vozu_drain_pending_tx(u32 nid);
void vozu_fail_pending_tx(u32 nid, u16 stop);
struct vozu_pending *
vozu_queue_pending_tx(struct nal_cb *nal, struct cookie *cookie,
		      struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
		      void *iov, u64 offset, u64 length, int no_credit,
		      u32 generation, int deferred);
void vozu_tx_unlink(struct vozu_pending *q);
struct vozu_pending *vozu_find_pending_tx(u32 nid, u32 seq);

/* The cleanup tick and the retransmit tick, as their timers run them. */
void vozu_cleanup_timeout(unsigned long data);
void vozu_retrans_timeout(unsigned long data);

#endif
