/*
 * Events: 128-byte records written into event-queue rings that their
 * consumers read without the queue lock. The sequence word goes in last, so
 * a reader sees either the old event of a slot or the whole new one.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/system.h>

#include "lib.h"

int PtlEQ_drain_on_drop = 1;

const char *ptl_event_str[PTL_EVENT_KINDS] = {
	"",
	"PTL_EVENT_ACK",
	"PTL_EVENT_PUT_START",
	"PTL_EVENT_PUT_END",
	"PTL_EVENT_GET_START",
	"PTL_EVENT_GET_END",
	"PTL_EVENT_REPLY_START",
	"PTL_EVENT_REPLY_END",
	"PTL_EVENT_SEND_START",
	"PTL_EVENT_SEND_END",
	"PTL_EVENT_UNLINK",
	"",
	"PTL_INTERNAL_EVENT_NOP_START",
	"PTL_INTERNAL_EVENT_NOP_END",
	"PTL_INTERNAL_EVENT_RELEASE_START",
	"PTL_INTERNAL_EVENT_RELEASE_END",
	"PTL_EVENT_GETPUT_START",
	"PTL_EVENT_GETPUT_END",
	"",
	"",
	"",
	"",
	"",
	"",
	"PTL_EVENT_CGETPUT_START",
	"PTL_EVENT_CGETPUT_END",
	"",
	"",
	"PTL_EVENT_GETADD_START",
	"PTL_EVENT_GETADD_END",
};

int lib_write_event(struct nal_cb *nal, void *private_, u32 eq_handle,
		    struct ptl_event *ev)
{
	struct lib_eq *eq = (struct lib_eq *)lib_pool_lookup(
		&nal->eq_pool, eq_handle & 0xffff);
	struct ptl_event *slot;
	int rc;

	if (!eq)
		return 0;
	spin_lock_irqsave(&eq->lock, eq->lock_flags);
	if (ev->link == (u32)-1)
		ev->link = eq->sequence;
	ev->sequence = eq->sequence++;
	/* A restored queue keeps counting sequences but has nowhere to put
	 * them until its ring is connected again. */
	if (!eq->ring || !eq->size) {
		eq->dropped++;
		spin_unlock_irqrestore(&eq->lock, eq->lock_flags);
		return 0;
	}
	slot = (struct ptl_event *)((char *)eq->ring +
				    (u64)(ev->sequence % eq->size) *
					    sizeof(struct ptl_event));
	rc = nal->cb_write(nal, private_, slot, ev,
			   offsetof(struct ptl_event, sequence));
	LIB_ASSERT(nal, rc == 0);
	nal->cb_write(nal, private_, &slot->unlinked, &ev->unlinked,
		      sizeof(ev->unlinked));
	/* The event's body before its sequence word, as the reader expects. */
	smp_wmb();
	rc = nal->cb_write(nal, private_, &slot->sequence, &ev->sequence,
			   sizeof(ev->sequence));
	LIB_ASSERT(nal, rc == 0);
	if (nal->cb_callback)
		nal->cb_callback(nal, private_, eq, ev);
	if ((nal->flags & NAL_K_BRIDGE) && eq->callback)
		eq->callback(ev);
	spin_unlock_irqrestore(&eq->lock, eq->lock_flags);
	return rc;
}

void lib_md_deconstruct(struct nal_cb *nal, struct memd *md,
			struct ptl_md_desc *desc)
{
	if (md->api_niov)
		desc->start = md->api_iov[0].base;
	else
		desc->start = (u64)(unsigned long)md->api_iov;
	desc->length = (md->options & PTL_MD_IOVEC) ? md->api_niov : md->length;
	desc->threshold = md->threshold;
	desc->max_size = (s32)md->max_size;
	desc->options = md->options;
	desc->eq_handle = md->eq_handle;
	desc->user_ptr = md->user_ptr;
}

void lib_format_event_no_write(struct nal_cb *nal, void *private_, u32 kind,
			       struct ptl_event *ev, struct ptl_hdr *hdr,
			       u32 md_handle, u64 mlength, u64 offset)
{
	struct memd *md = (struct memd *)lib_pool_lookup(&nal->memd_pool,
							 md_handle & 0xffff);

	memset(ev, 0, sizeof(*ev));
	ev->type = kind;
	if (hdr) {
		ev->initiator_nid = hdr->src_nid;
		ev->initiator_pid = hdr->src_pid;
		ev->uid = hdr->uid;
		ev->jid = hdr->jid;
		ev->portal = hdr->portal;
		ev->match_bits = hdr->match_bits;
		ev->rlength = hdr->length;
		ev->hdr_data = hdr->hdr_data;
	}
	ev->mlength = mlength;
	ev->offset = offset;
	ev->md_handle = md_handle & 0xffff;
	if (md)
		lib_md_deconstruct(nal, md, &ev->md);
	ev->link = (u32)-1;
}

int lib_format_event(struct nal_cb *nal, void *private_, u32 kind,
		     struct ptl_event *ev, struct ptl_hdr *hdr, u32 md_handle,
		     u64 mlength, u64 offset)
{
	struct memd *md = (struct memd *)lib_pool_lookup(&nal->memd_pool,
							 md_handle & 0xffff);

	lib_format_event_no_write(nal, private_, kind, ev, hdr, md_handle,
				  mlength, offset);
	if (md && ptl_event_is_start(kind) &&
	    !(md->options & PTL_MD_EVENT_START_DISABLE))
		return lib_write_event(nal, private_, md->eq_handle, ev);
	return (int)kind;
}

int lib_eq_ring_read(struct ptl_event *ring, u64 size, u32 *expected,
		     u32 ni_index, struct ptl_event *ev)
{
	struct ptl_event *slot;
	u32 e = *expected, s, *seq;

	if (!size)
		return PTL_INV_EQ_SIZE;
	slot = (struct ptl_event *)((char *)ring +
				    (u64)(e % size) * sizeof(struct ptl_event));
	seq = (u32 *)((char *)ring +
		      (u64)(e % size) * sizeof(struct ptl_event) +
		      offsetof(struct ptl_event, sequence));
	/* A producer that laps the reader during the copy leaves a body half
	 * of one event and half of the next: read until the sequence word is
	 * the same before and after the copy. */
	for (;;) {
		s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
		if ((s32)(e - s) > 0)
			return PTL_EQ_EMPTY;
		memcpy(ev, slot, sizeof(*ev));
		smp_rmb();
		if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) == s)
			break;
	}
	ev->sequence = s;
	ev->md_handle = (ev->md_handle & 0xffff) | (ni_index << 16);
	*expected = PtlEQ_drain_on_drop ? s + 1 : e + 1;
	return s == e ? PTL_OK : PTL_EQ_DROPPED;
}

struct cookie *lib_get_new_msg(struct nal_cb *nal)
{
	u32 index = lib_pool_alloc(&nal->cookie_pool);
	struct cookie *msg;

	if (index == PTL_HANDLE_NONE)
		return NULL;
	msg = (struct cookie *)lib_pool_lookup(&nal->cookie_pool, index);
	memset(msg, 0, sizeof(*msg));
	msg->return_md = PTL_HANDLE_NONE;
	atomic_inc(&nal->stats[LIB_STAT_MSGS_IN_USE]);
	return msg;
}

void lib_msg_free(struct nal_cb *nal, struct cookie *msg)
{
	lib_pool_free(&nal->cookie_pool, msg);
	atomic_dec(&nal->stats[LIB_STAT_MSGS_IN_USE]);
}
