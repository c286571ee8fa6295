/*
 * The chip interrupt: drains the generic event queue. What each event code
 * does is the business of the send and receive paths; until they are in,
 * the slots refuse to send and every word is consumed.
 */
#include <linux/kernel.h>
#include <linux/nmi.h>

#include "ntnal.h"
#include "ptl_trace.h"

static void ntnal_handle_event(struct ntnal_nic *nic, u32 code, u32 arg)
{
}

void ntnal_integ_interrupt_handler(struct ntnal_nic *nic)
{
	struct fwapi_state *st = nic->fwapi;
	unsigned long flags;
	u32 count = 0, w;

	nic->alive = 1;
	read_lock_irqsave(&ptl_interrupt_lock, flags);
	while (nic->generic) {
		w = accel_check_eq(st, 0);
		if (!w)
			break;
		count++;
		accel_advance_eq(st, 0);
		if (w == NT_EVENT_IGNORE)
			continue;
		ntnal_handle_event(nic, NT_EVENT_CODE(w), NT_EVENT_ARG(w));
		if (!(count & 0x1FFF)) {
			touch_nmi_watchdog();
			ptl_trace(NULL, "ntnAlive", 1, (u64)count);
		}
	}
	read_unlock_irqrestore(&ptl_interrupt_lock, flags);
}

int ntnal_integ_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
		     struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov, void *iov,
		     u64 offset, u64 len, int flag)
{
	if (private_)
		*(int *)private_ = 1;
	return PTL_NAL_FAILED;
}

int ntnal_integ_recv(struct nal_cb *nal, void *ctx, struct cookie *cookie, int kind, int niov,
		     void *iov, u64 offset, u64 mlen, u64 rlen)
{
	return (int)(u32)rlen;
}
