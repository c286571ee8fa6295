/*
 * Unlinking a memory descriptor. Called with the memd lock held.
 */
#include <linux/kernel.h>

#include "lib.h"

int lib_md_unlink(struct nal_cb *nal, void *private_, struct memd *md,
		  struct ptl_event *ev)
{
	const char *how =
		(md->options & MEMD_MANUAL_UNLINK) ? "manual" : "auto";

	if (md->pending > 0) {
		LIB_DEBUG(nal, LIB_DBG_API,
			  "lib_md_unlink - %s unlink: Queueing unlink of md %p "
			  "threshold %d\n",
			  how, md, md->threshold);
		md->options |= MEMD_UNLINK_QUEUED;
		return 0;
	}
	/* The event goes in while the MD still holds its queue: once the
	 * reference is dropped the queue may be freed under us. */
	if (ev && (md->options & PTL_MD_EVENT_AUTO_UNLINK_ENABLE) &&
	    !(md->options & MEMD_MANUAL_UNLINK)) {
		ev->type = PTL_EVENT_UNLINK;
		lib_write_event(nal, private_, md->eq_handle, ev);
	}
	if ((md->eq_handle & 0xffff) != PTL_HANDLE_NONE)
		lib_eq_dereference(nal, md->eq_handle);
	LIB_DEBUG(nal, LIB_DBG_API, "lib_md_unlink, %s unlink of md %p\n", how,
		  md);
	if (nal->cb_invalidate)
		nal->cb_invalidate(nal, md->options & PTL_MD_PHYS, md->api_niov,
				   md->api_iov, md->niov, md->iov);
	if (md->api_niov)
		nal->cb_free(md->api_iov);
	md->api_niov = 0;
	md->options &= ~MEMD_ACTIVE;
	/* Every unlink, not only a freed slot: the entry may take a new MD,
	 * and a late answer for the old one must not land in it. */
	md->unlink_count++;
	if (!(md->options & MEMD_UNLINK_ENTRY))
		return 0;
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	lib_me_unlink(nal, md);
	return 1;
}
