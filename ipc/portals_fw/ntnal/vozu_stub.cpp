/*
 * VOZU as a pass-through, under its own names, until the reliability layer
 * is built: every message goes at once and is delivered as it arrives;
 * nothing is retransmitted. A dropped message is lost (the sender's send
 * was already reported done).
 */
#include "vozu.h"

int vozu_send(struct nal_cb *nal, void *private_, struct cookie *cookie, struct ptl_hdr *hdr,
	      u32 nid, u16 pid, int kind, int niov, void *iov, u64 offset, u64 len, int flag,
	      u32 generation, int *rc)
{
	*rc = 0;
	return 0;
}

void vozu_tx_complete(u32 nid, int rc)
{
}

int vozu_finalize_tx(struct ptl_hdr *hdr)
{
	return 1;
}

int vozu_handle_rx(struct ntnal_rx_ctx *ctx)
{
	return 0;
}

void vozu_rx_end(u32 nid, struct ntnal_rx_ctx *ctx, int rc)
{
}

void vozu_handle_dropped_rx(u32 nid)
{
}

void vozu_notify_nic_state(int busy)
{
}

void vozu_shutdown(struct nal_cb *nal)
{
}
