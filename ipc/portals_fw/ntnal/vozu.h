/*
 * What the Nautrel layer asks of VOZU, the end-to-end reliability layer
 * between node pairs: sequence numbers and retransmission on the transmit
 * side, sequence checks on the receive side.
 */
#ifndef NTNAL_VOZU_H
#define NTNAL_VOZU_H

#include <linux/types.h>

struct nal_cb;
struct cookie;
struct ptl_hdr;
struct ntnal_rx_ctx;

/*
 * 0: the header is stamped and the message must go now, followed by
 * vozu_tx_complete (0 posted, PTL_AGAIN not). 1: it does not go now; *rc
 * says why (0 queued by VOZU, PTL_VAL_FAILED nid out of range, PTL_AGAIN
 * no room).
 */
int vozu_send(struct nal_cb *nal, void *private_, struct cookie *cookie, struct ptl_hdr *hdr,
	      u32 nid, u16 pid, int kind, int niov, void *iov, u64 offset, u64 len, int flag,
	      u32 generation, int *rc);
void vozu_tx_complete(u32 nid, int rc);
/* 1: complete the message now; 0: VOZU completes it later; -1 unknown. */
int vozu_finalize_tx(struct ptl_hdr *hdr);
/* < 0 refused (-PTL_AGAIN: ask for a resend); > 0 consumed; 0 deliver. */
int vozu_handle_rx(struct ntnal_rx_ctx *ctx);
void vozu_rx_end(u32 nid, struct ntnal_rx_ctx *ctx, int rc);
void vozu_handle_dropped_rx(u32 nid);
void vozu_notify_nic_state(int busy);
void vozu_shutdown(struct nal_cb *nal);

#endif
