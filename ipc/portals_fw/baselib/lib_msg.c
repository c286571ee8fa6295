/*
 * Message completion. The network layer (or the on-node path) owns a
 * message cookie from the moment the library hands it over until it gives
 * it back here: the ACK a PUT asked for goes out, the END event is written,
 * the MD's pending count drops and a queued or automatic unlink happens.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib_data.h"
#include "ptl_trace.h"

/* Completion runs under the interface lock held for reading, so the interface's init count cannot
   be tested and then go stale. A requested ACK is sent first, before the MD lock is taken; events,
   pending count and unlink are then settled under that lock. The cookie carries the prepared event
   throughout, so it is freed only after its last use. */
DEFINE_RWLOCK(ptl_interrupt_lock);
DEFINE_SPINLOCK(ptl_amo_lock);
unsigned long ptl_amo_flags;

/* Builds the ACK from what the cookie recorded and sends it with no cookie of its own; a
   completion reported with a null cookie ends early in lib_finalize. */
static void lib_send_ack(struct nal_cb *nal, void *private_, struct cookie *msg)
{
	struct ptl_hdr hdr;
	nal_send_t send = nal->cb_send;
	int rc;

	memset(&hdr, 0, sizeof(hdr));
	hdr.type = PTL_MSG_ACK;
	hdr.dest_nid = msg->peer_nid;
	hdr.dest_pid = msg->peer_pid;
	hdr.src_nid = nal->nid;
	hdr.src_pid = nal->pid;
	hdr.md_handle = msg->return_md;
	hdr.md_unlink_count = msg->ack_unlink_count;
	hdr.match_bits = msg->ev.match_bits;
	hdr.length = msg->ev.mlength;
	hdr.w2w = (msg->peer_nid == nal->nid && !msg->w2w_ref) ? 1 : 0;
	if (hdr.w2w)
		send = lib_w2w_send;
	rc = send(nal, private_, NULL, &hdr, hdr.dest_nid, hdr.dest_pid, 0, 0,
		  NULL, 0, 0, 1);
	LIB_ASSERT(nal, rc == 0);
}

static inline int event_wanted(struct memd *md, struct ptl_event *ev)
{
	return !(ptl_event_is_end(ev->type) &&
		 (md->options & PTL_MD_EVENT_END_DISABLE));
}

int lib_finalize(struct nal_cb *nal, void *private_, struct cookie *msg,
		 u32 status)
{
	unsigned long flags;
	struct memd *md;
	int freed = 0;

	read_lock_irqsave(&nal->ni_lock, flags);
	if (!nal->init_count) {
		read_unlock_irqrestore(&nal->ni_lock, flags);
		return -1;
	}
	if (!msg) {
		read_unlock_irqrestore(&nal->ni_lock, flags);
		return 0;
	}
	if (status == 0 && (msg->return_md & 0xffff) != PTL_HANDLE_NONE)
		lib_send_ack(nal, private_, msg);

	md = msg->md;
	if (md) {
		spin_lock_irqsave(&md->lock, md->lock_flags);
		if (md->pending <= 0) {
			if (nal->cb_printf)
				nal->cb_printf("%s:%s: md->pending <= 0 !\n",
					       __FILE__, __func__);
			dump_stack();
			ptl_trace(NULL, "pnd <= 0", 4, (u64)(unsigned long)md,
				  (u64)md->pending, (u64)nal->pid,
				  (u64)nal->nid);
			ptl_trace(NULL, "--cont--", 4, (u64)md->options,
				  (u64)md->threshold, (u64)status,
				  (u64)md->eq_handle);
			ptl_trace(NULL, "--cont--", 1, (u64)msg->ev.type);
		}
		msg->ev.ni_fail_type = status;
		md->pending--;
		/* START and END share one event record: the type is swapped for the first write, then
		   restored. */
		if (msg->send_start_pending) {
			u32 kind = msg->ev.type;

			msg->ev.type = PTL_EVENT_SEND_START;
			lib_write_event(nal, private_, md->eq_handle, &msg->ev);
			msg->ev.type = kind;
			msg->send_start_pending = 0;
		}
		/* With automatic unlink, threshold 0 and two operations pending, the first completion
		   leaves 1 and writes a plain event; the second reaches 0, marks its event unlinked and
		   unlinks. */
		if (md->pending == 0 &&
		    (((md->options & MEMD_AUTO_UNLINK) && md->threshold == 0) ||
		     (md->options & MEMD_UNLINK_QUEUED))) {
			msg->ev.unlinked = 1;
			if (event_wanted(md, &msg->ev))
				lib_write_event(nal, private_, md->eq_handle,
						&msg->ev);
			/* Nonzero means the MD lock must not be released here again, hence the test of freed
			   below. */
			freed = lib_md_unlink(nal, private_, md, &msg->ev);
		} else if (event_wanted(md, &msg->ev)) {
			lib_write_event(nal, private_, md->eq_handle, &msg->ev);
		}
	}
	if (nal->cb_test_and_deref_w2w)
		nal->cb_test_and_deref_w2w(nal, msg);
	msg->w2w_ref = 0;
	msg->w2w_pid = 0;
	lib_msg_free(nal, msg);
	if (md && !freed)
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
	read_unlock_irqrestore(&nal->ni_lock, flags);
	return 0;
}
