/*
 * Match entries: memd slots linked into the list of one portal index, which
 * incoming requests are matched against in list order.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib_api.h"

/* A fresh slot: everything cleared but the unlink count, which outlives the
 * slot's users so that a late answer for a freed slot is recognised. */
static void memd_fill(struct ptl_me_args *args, struct memd *me)
{
	me->match_id = args->match_id;
	me->match_bits = args->match_bits;
	me->ignore_bits = args->ignore_bits;
	me->options = args->unlink ? MEMD_UNLINK_ENTRY : 0;
}

void lib_memd_attach(struct ptl_me_args *args, struct list_head *pos,
		     struct memd *me, struct portal_lock *plock)
{
	unsigned long flags;

	memd_fill(args, me);
	spin_lock_irqsave(&plock->lock, flags);
	list_add(&me->list, pos);
	spin_unlock_irqrestore(&plock->lock, flags);
}

int do_PtlMEAttach(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_me_args *a = (struct ptl_me_args *)args;
	struct ptl_me_reply *r = (struct ptl_me_reply *)ret;
	struct list_head *head;
	struct memd *me;
	u32 index;

	if (a->portal >= nal->num_portals) {
		r->rc = PTL_PT_INDEX_INVALID;
		return r->rc;
	}
	me = lib_memd_take(nal, &index);
	r->handle = index;
	if (!me) {
		r->rc = PTL_NO_SPACE;
		return r->rc;
	}
	me->portal = a->portal;
	head = &nal->portals[a->portal];
	/* After the last entry is before the head of the ring; read under the
	 * portal lock, as another attach may be adding at the end. */
	if (a->position == 1) {
		unsigned long flags;

		memd_fill(a, me);
		spin_lock_irqsave(&nal->portal_locks[a->portal].lock, flags);
		list_add_tail(&me->list, head);
		spin_unlock_irqrestore(&nal->portal_locks[a->portal].lock,
				       flags);
	} else {
		lib_memd_attach(a, head, me, &nal->portal_locks[a->portal]);
	}
	r->rc = PTL_OK;
	return r->rc;
}

int do_PtlMEAttachAny(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_me_args *a = (struct ptl_me_args *)args;
	struct ptl_me_reply *r = (struct ptl_me_reply *)ret;
	struct memd *me;
	u32 index, pt;

	me = lib_memd_take(nal, &index);
	r->handle = index;
	if (!me) {
		r->rc = PTL_NO_SPACE;
		return r->rc;
	}
	memd_fill(a, me);
	/* Test and link under one hold of the portal lock, so two callers
	 * never pick the same empty portal. */
	for (pt = 0; pt < nal->num_portals; pt++) {
		struct portal_lock *pl = &nal->portal_locks[pt];
		unsigned long flags;

		spin_lock_irqsave(&pl->lock, flags);
		if (list_empty(&nal->portals[pt])) {
			me->portal = (u16)pt;
			list_add(&me->list, &nal->portals[pt]);
			spin_unlock_irqrestore(&pl->lock, flags);
			r->portal = (u16)pt;
			r->rc = PTL_OK;
			return r->rc;
		}
		spin_unlock_irqrestore(&pl->lock, flags);
	}
	lib_pool_free_index(&nal->memd_pool, index);
	r->handle = PTL_HANDLE_NONE;
	r->rc = PTL_PT_FULL;
	return r->rc;
}

int do_PtlMEInsert(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_me_args *a = (struct ptl_me_args *)args;
	struct ptl_me_reply *r = (struct ptl_me_reply *)ret;
	struct memd *me, *ref;
	struct portal_lock *pl;
	unsigned long flags;
	u32 index, ref_index = a->ref_handle & 0xffff;
	u16 pt;

	me = lib_memd_take(nal, &index);
	r->handle = index;
	if (!me) {
		r->rc = PTL_NO_SPACE;
		return r->rc;
	}
	ref = (struct memd *)lib_pool_lookup(&nal->memd_pool, ref_index);
	/* A bound descriptor links to itself and sits on no portal list. */
	if (!ref || ref == me || ref->list.next == &ref->list ||
	    ref->portal >= nal->num_portals)
		goto invalid;
	pt = ref->portal;
	pl = &nal->portal_locks[pt];
	memd_fill(a, me);
	me->portal = pt;
	spin_lock_irqsave(&pl->lock, flags);
	/* The reference may have been unlinked since it was looked up. */
	if (!lib_pool_in_use(&nal->memd_pool, ref_index) || ref->portal != pt ||
	    ref->list.next == &ref->list) {
		spin_unlock_irqrestore(&pl->lock, flags);
		goto invalid;
	}
	if (a->position == 0)
		list_add_tail(&me->list, &ref->list);
	else
		list_add(&me->list, &ref->list);
	spin_unlock_irqrestore(&pl->lock, flags);
	r->rc = PTL_OK;
	return r->rc;

invalid:
	lib_pool_free_index(&nal->memd_pool, index);
	r->handle = PTL_HANDLE_NONE;
	r->rc = PTL_ME_INVALID;
	return r->rc;
}

void lib_me_unlink(struct nal_cb *nal, struct memd *me)
{
	struct portal_lock *pl = &nal->portal_locks[me->portal];
	unsigned long flags;

	LIB_DEBUG(nal, LIB_DBG_API, "%d: Unlinking ME %d %p\n", nal->nid,
		  lib_pool_index(&nal->memd_pool, me), me);
	spin_lock_irqsave(&pl->lock, flags);
	list_del_init(&me->list);
	spin_unlock_irqrestore(&pl->lock, flags);
	lib_pool_free(&nal->memd_pool, me);
}

int do_PtlMEUnlink(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct memd *me = (struct memd *)lib_pool_lookup(
		&nal->memd_pool,
		((struct ptl_handle_args *)args)->handle & 0xffff);

	if (!me) {
		r->rc = PTL_ME_INVALID;
		return r->rc;
	}
	spin_lock_irqsave(&me->lock, me->lock_flags);
	if (!(me->options & MEMD_ACTIVE)) {
		spin_unlock_irqrestore(&me->lock, me->lock_flags);
		lib_me_unlink(nal, me);
		r->rc = PTL_OK;
		return r->rc;
	}
	if (me->pending > 0) {
		spin_unlock_irqrestore(&me->lock, me->lock_flags);
		r->rc = PTL_ME_INUSE;
		return r->rc;
	}
	me->options |= MEMD_MANUAL_UNLINK | MEMD_UNLINK_ENTRY;
	if (!lib_md_unlink(nal, private_, me, NULL))
		spin_unlock_irqrestore(&me->lock, me->lock_flags);
	r->rc = PTL_OK;
	return r->rc;
}
