/*
 * Memory descriptors: building the memory list through the interface's
 * validate slot, and the calls that create, update and unlink descriptors.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib_data.h"

/* The lists one descriptor holds, kept together while a call builds them. */
struct md_lists {
	/* Non-zero only if api_iov was allocated by the library; for a zero-length descriptor it is 0
	   and api_iov is just the caller's start address. */
	u32 api_niov;
	struct api_iov *api_iov;
	u32 niov;
	/* The layer's form of the list, made by its validate slot. Without that slot it is the same
	   pointer as api_iov. */
	void *iov;
	u64 total;
	/* Kept because the invalidate slot needs the flag after the descriptor's options may have been
	   overwritten. */
	u32 phys;
};

static int lists_build(struct nal_cb *nal, struct ptl_md_desc *md,
		       struct md_lists *l)
{
	l->phys = md->options & PTL_MD_PHYS;
	return lib_md_build_iovs(nal, md, &l->api_niov, &l->api_iov, &l->niov,
				 &l->iov, &l->total);
}

/* Undoes a successful lists_build. The layer lets go first, since it is handed api_iov, which is
   freed afterwards. Only api_iov is freed here; iov is left to the invalidate slot. */
static void lists_drop(struct nal_cb *nal, struct md_lists *l)
{
	if (nal->cb_invalidate)
		nal->cb_invalidate(nal, l->phys, l->api_niov, l->api_iov,
				   l->niov, l->iov);
	if (l->api_niov) {
		LIB_ASSERT(nal, (l->api_iov));
		if (l->api_iov)
			nal->cb_free(l->api_iov);
	}
}

static void lists_store(struct memd *md, struct md_lists *l)
{
	md->api_niov = l->api_niov;
	md->api_iov = l->api_iov;
	md->niov = l->niov;
	md->iov = l->iov;
}

/*
 * A fresh slot keeps only its unlink count, so that an answer for the
 * slot's previous descriptor is still recognised as late. An interrupt
 * holding a stale handle may look the slot up as soon as the pool hands it
 * out, so the slot is cleared under its own lock, which is never
 * re-initialised (pool memory starts zeroed, an unlocked lock).
 */
static_assert(offsetof(struct memd, lock) >
	      offsetof(struct memd, unlink_count));

struct memd *lib_memd_take(struct nal_cb *nal, u32 *index)
{
	struct memd *md;
	unsigned long flags;

	*index = lib_pool_alloc(&nal->memd_pool);
	/* The caller sees PTL_HANDLE_NONE in *index as well as the NULL result. */
	if (*index == PTL_HANDLE_NONE)
		return NULL;
	md = (struct memd *)lib_pool_lookup(&nal->memd_pool, *index);
	if (!md)
		return NULL;
	spin_lock_irqsave(&md->lock, flags);
	memset(md, 0, offsetof(struct memd, unlink_count));
	md->portal = 0;
	/* The handle tests compare with PTL_HANDLE_NONE, so "no queue" has to be written explicitly
	   after the clearing. */
	md->eq_handle = PTL_HANDLE_NONE;
	/* A list head that points to itself is how ref_entry and lib_memd_post recognise an entry on
	   no portal list. */
	INIT_LIST_HEAD(&md->list);
	spin_unlock_irqrestore(&md->lock, flags);
	return md;
}

/* Turns a caller's description into a checked list of segments and its total length. Without
   PTL_MD_IOVEC the length is in bytes: 8192 gives one segment and a total of 8192. With it the
   length counts segments: 3 entries of 100, 200 and 300 bytes give a count of 3 and a total of
   600. On success the caller owns the list and gives it up through lists_drop or with the
   descriptor. */
int lib_md_build_iovs(struct nal_cb *nal, struct ptl_md_desc *md, u32 *api_niov,
		      struct api_iov **api_iov, u32 *niov, void **iov,
		      u64 *total)
{
	struct api_iov *list;
	u32 count = 0, i;
	u64 sum = 0;
	int rc;

	/* -1 is the lowest value allowed and stands for no limit; the threshold helpers below never
	   change it. */
	if (md->threshold < -1)
		return PTL_MD_ILLEGAL;
	/* Nothing is allocated and the count stays 0, but the layer's validate slot still runs. The
	   start address is kept in the list pointer, from which lib_md_deconstruct reports it. */
	if (md->length == 0) {
		list = (struct api_iov *)(unsigned long)md->start;
		goto validate;
	}
	if (!md->start)
		return PTL_MD_ILLEGAL;
	if (!(md->options & PTL_MD_IOVEC)) {
		list = (struct api_iov *)nal->cb_malloc(sizeof(*list));
		if (!list)
			return PTL_NO_SPACE;
		list->base = md->start;
		list->len = md->length;
		count = 1;
	} else {
		struct nal_bridge *b = nal->nal_bridge;
		size_t bytes;

		/* The count is bounded before it is narrowed and used as an allocation size. */
		if (md->length > nal->max_iov)
			return PTL_NO_SPACE;
		count = (u32)md->length;
		bytes = (size_t)count * sizeof(*list);
		list = (struct api_iov *)nal->cb_malloc(bytes);
		if (!list)
			return PTL_NO_SPACE;
		/* With a copyin slot a failed copy becomes PTL_SEGV. Without one the start address is read
		   directly, so it must be readable from here. */
		if (b && b->copyin) {
			if (b->copyin(b, list, (void *)(unsigned long)md->start,
				      bytes)) {
				rc = PTL_SEGV;
				goto fail;
			}
		} else {
			memcpy(list, (void *)(unsigned long)md->start, bytes);
		}
		/* Only caller-supplied lists are checked for alignment. The slot's result is returned as
		   it is, whereas that of the validate slot is negated. */
		if (nal->cb_alignment) {
			rc = nal->cb_alignment(nal, (int)count, list);
			if (rc)
				goto fail;
		}
	}
	for (i = 0; i < count; i++) {
		/* One empty segment refuses the whole list. */
		if (!list[i].len) {
			rc = PTL_VAL_FAILED;
			goto fail;
		}
		sum += list[i].len;
	}
validate:
	if (nal->cb_validate) {
		rc = nal->cb_validate(nal, md->options & PTL_MD_PHYS, count,
				      list, niov, iov);
		if (rc) {
			rc = -rc;
			goto fail;
		}
	} else {
		*niov = count;
		*iov = list;
	}
	*api_niov = count;
	*api_iov = list;
	*total = sum;
	return PTL_OK;

fail:
	/* The count is non-zero exactly when the list was allocated above; otherwise the pointer is
	   the caller's own address. */
	if (count)
		nal->cb_free(list);
	return rc;
}

/* Fills in a descriptor from lists already built, taking a reference on its queue. The checks come
   before the first write, so a failure leaves the descriptor and the queue counts as they were;
   do_PtlMDUpdate_internal relies on this to keep the old descriptor. The caller must store the
   lists itself. */
int lib_md_build(struct nal_cb *nal, struct memd *md, struct ptl_md_desc *desc,
		 u64 total, u32 unlink)
{
	struct nal_bridge *b = nal->nal_bridge;

	if ((desc->eq_handle & 0xffff) != PTL_HANDLE_NONE &&
	    !lib_pool_lookup(&nal->eq_pool, desc->eq_handle & 0xffff))
		return PTL_EQ_INVALID;
	/* The limit may equal the total but not exceed it: with 4096 bytes in all, 4096 passes and
	   4097 is refused. */
	if ((desc->options & PTL_MD_MAX_SIZE) &&
	    (desc->max_size < 0 || (u64)desc->max_size > total))
		return PTL_MD_INVALID;
	md->eq_handle = desc->eq_handle;
	if ((desc->eq_handle & 0xffff) != PTL_HANDLE_NONE)
		lib_eq_reference(nal, desc->eq_handle);
	md->offset = 0;
	md->length = total;
	md->max_size = desc->max_size;
	md->user_ptr = desc->user_ptr;
	/* Of the old options only MEMD_UNLINK_ENTRY survives, as it belongs to the entry rather than
	   the descriptor. Callers that want it must set it before this call. */
	md->options = (md->options & MEMD_UNLINK_ENTRY) | desc->options |
		      MEMD_ACTIVE | (unlink ? MEMD_AUTO_UNLINK : 0);
	md->pending = 0;
	md->threshold = desc->threshold;
	md->uid = b && b->getuid ? b->getuid() : 0;
	return PTL_OK;
}

int lib_md_decrement_threshold(struct memd *md)
{
	/* Stops at 0 and leaves -1 alone: 3 becomes 2, 0 stays 0. */
	if (md->threshold > 0)
		md->threshold--;
	return md->threshold;
}

int lib_md_increment_threshold(struct memd *md)
{
	/* Unlike the decrement, this also moves a threshold of 0, which becomes 1. */
	if (md->threshold != -1)
		md->threshold++;
	return md->threshold;
}

/* Must run before lib_md_unlink, which frees the segment list that lib_md_deconstruct reads for
   the event. The interface names itself as initiator, because no message caused the unlink. */
void lib_format_manual_unlink_event(struct nal_cb *nal, struct memd *md,
				    struct ptl_event *ev)
{
	struct nal_bridge *b = nal->nal_bridge;

	memset(ev, 0, sizeof(*ev));
	ev->type = PTL_EVENT_UNLINK;
	ev->initiator_nid = nal->nid;
	ev->initiator_pid = nal->pid;
	ev->uid = b && b->getuid ? b->getuid() : 0;
	ev->jid = nal->jid;
	ev->portal = md->portal;
	ev->match_bits = md->match_bits;
	ev->md_handle = lib_pool_index(&nal->memd_pool, md);
	lib_md_deconstruct(nal, md, &ev->md);
	/* Asks lib_write_event to put the event's own sequence number here. */
	ev->link = (u32)-1;
	ev->unlinked = 1;
}

int do_PtlMDAttach(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_md_args *a = (struct ptl_md_args *)args;
	struct ptl_md_reply *r = (struct ptl_md_reply *)ret;
	struct memd *me = (struct memd *)lib_pool_lookup(&nal->memd_pool,
							 a->handle & 0xffff);
	struct md_lists l;
	int rc;

	if (!me) {
		r->rc = PTL_ME_INVALID;
		return r->rc;
	}
	/* Allocation, copying and validation are done before the descriptor's lock is taken, and
	   undone after its release if the attach fails. */
	rc = lists_build(nal, &a->md, &l);
	if (rc) {
		r->rc = rc;
		return rc;
	}
	/* Matching reads the descriptor under this lock: it sees all of it
	 * or none of it. */
	spin_lock_irqsave(&me->lock, me->lock_flags);
	/* An entry holds one descriptor at a time; the current one has to be unlinked first. */
	if (me->options & MEMD_ACTIVE) {
		rc = PTL_ME_INUSE;
	} else {
		rc = lib_md_build(nal, me, &a->md, l.total, a->unlink);
		if (rc == PTL_OK) {
			lists_store(me, &l);
			/* Entry and descriptor share one pool slot, so the entry's handle also names the
			   descriptor. */
			r->handle = a->handle & 0xffff;
		}
	}
	spin_unlock_irqrestore(&me->lock, me->lock_flags);
	if (rc)
		lists_drop(nal, &l);
	r->rc = rc;
	return rc;
}

/* Creates a descriptor without a match entry: it takes a slot of its own and is never linked to a
   portal list. */
int do_PtlMDBind(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_md_args *a = (struct ptl_md_args *)args;
	struct ptl_md_reply *r = (struct ptl_md_reply *)ret;
	struct md_lists l;
	struct memd *md;
	u32 index;
	int rc;

	md = lib_memd_take(nal, &index);
	r->handle = index;
	if (!md) {
		r->rc = PTL_NO_SPACE;
		return r->rc;
	}
	rc = lists_build(nal, &a->md, &l);
	if (rc) {
		lib_pool_free_index(&nal->memd_pool, index);
		r->rc = rc;
		return rc;
	}
	spin_lock_irqsave(&md->lock, md->lock_flags);
	/* Makes lib_md_unlink go on to unlink the entry as well, as no separate entry outlives this
	   descriptor. Set before lib_md_build, which carries the bit over. */
	md->options = MEMD_UNLINK_ENTRY;
	rc = lib_md_build(nal, md, &a->md, l.total, a->unlink);
	if (rc == PTL_OK)
		lists_store(md, &l);
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	if (rc) {
		lib_pool_free_index(&nal->memd_pool, index);
		lists_drop(nal, &l);
	}
	r->rc = rc;
	return rc;
}

int do_PtlMDUnlink(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_md_args *a = (struct ptl_md_args *)args;
	struct ptl_md_reply *r = (struct ptl_md_reply *)ret;
	struct memd *md = (struct memd *)lib_pool_lookup(&nal->memd_pool,
							 a->handle & 0xffff);
	struct ptl_event ev;

	if (!md) {
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	spin_lock_irqsave(&md->lock, md->lock_flags);
	/* Looked at under the lock only: a completion or another unlink may
	 * get here first. */
	if (!(md->options & MEMD_ACTIVE)) {
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
		r->rc = PTL_MD_INVALID;
		return r->rc;
	}
	LIB_DEBUG(nal, LIB_DBG_API, "do_PtlMDUnlink: entering...md=%p\n", md);
	/* Copied to the reply now, because the unlink may free the list and the slot. */
	lib_md_deconstruct(nal, md, &r->md);
	/* Set before lib_md_unlink, which uses it to hold back the automatic unlink event. */
	md->options |= MEMD_MANUAL_UNLINK;
	LIB_DEBUG(nal, LIB_DBG_API, "do_PtlMDUnlink: flag=0x%x, pending=%d\n",
		  md->options, md->pending);
	/* With operations pending the unlink is only queued, so no event is written at this point. */
	if ((md->options & PTL_MD_EVENT_MANUAL_UNLINK_ENABLE) &&
	    md->pending == 0) {
		lib_format_manual_unlink_event(nal, md, &ev);
		lib_write_event(nal, private_, md->eq_handle, &ev);
	}
	/* A result of 1 means the lock was already released along with the entry; on 0 it is still
	   held here. The reply is PTL_OK even if the unlink was merely queued. */
	if (!lib_md_unlink(nal, private_, md, NULL))
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
	r->rc = PTL_OK;
	return PTL_OK;
}

/* Replaces a descriptor only if it has nothing pending and the test queue holds no events beyond
   the caller's position. The caller thus cannot swap buffers while unaware of an event. Without
   new_md the call only reports the current descriptor, yet still needs a valid test queue. */
int do_PtlMDUpdate_internal(struct nal_cb *nal, void *private_, void *args,
			    void *ret)
{
	struct ptl_md_args *a = (struct ptl_md_args *)args;
	struct ptl_md_reply *r = (struct ptl_md_reply *)ret;
	struct md_lists l, old;
	struct lib_eq *test;
	struct memd *md;
	unsigned long flags;
	u32 old_eq;
	int rc;

	if (a->new_md) {
		rc = lists_build(nal, &a->md, &l);
		if (rc) {
			r->rc = rc;
			return rc;
		}
	}
	md = (struct memd *)lib_pool_lookup(&nal->memd_pool,
					    a->handle & 0xffff);
	/* No queue to test is no test: refused like any other bad handle. */
	test = (struct lib_eq *)lib_pool_lookup(&nal->eq_pool,
						a->test_eq & 0xffff);
	if (!md) {
		rc = PTL_MD_INVALID;
		goto out_free;
	}
	if (!test) {
		rc = PTL_EQ_INVALID;
		goto out_free;
	}
	write_lock_irqsave(&ptl_interrupt_lock, flags);
	spin_lock_irqsave(&md->lock, md->lock_flags);
	if (!(md->options & MEMD_ACTIVE)) {
		rc = PTL_MD_INVALID;
		goto out_unlock;
	}
	lib_md_deconstruct(nal, md, &r->md);
	if (!a->new_md) {
		rc = PTL_OK;
		goto out_unlock;
	}
	if (md->pending || !lib_eq_empty(nal, test, a->consumer)) {
		rc = PTL_MD_NO_UPDATE;
		goto out_unlock;
	}
	/* Saved before lib_md_build and lists_store overwrite them, so that the old lists can be
	   dropped once the new descriptor is accepted. */
	old.api_niov = md->api_niov;
	old.api_iov = md->api_iov;
	old.niov = md->niov;
	old.iov = md->iov;
	old.phys = md->options & PTL_MD_PHYS;
	old_eq = md->eq_handle;
	rc = lib_md_build(nal, md, &a->md, l.total,
			  md->options & MEMD_AUTO_UNLINK);
	if (rc)
		goto out_unlock;
	/* The new reference was taken first, so if both descriptors use the same queue its count goes
	   from 1 to 2 and back, never through 0. */
	if ((old_eq & 0xffff) != PTL_HANDLE_NONE)
		lib_eq_dereference(nal, old_eq);
	lists_drop(nal, &old);
	lists_store(md, &l);
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	write_unlock_irqrestore(&ptl_interrupt_lock, flags);
	r->rc = PTL_OK;
	return PTL_OK;

/* Also the way out of a plain query, with rc at PTL_OK. New lists were not stored on these paths,
   so they are dropped below, after the locks are released. */
out_unlock:
	spin_unlock_irqrestore(&md->lock, md->lock_flags);
	write_unlock_irqrestore(&ptl_interrupt_lock, flags);
out_free:
	if (a->new_md)
		lists_drop(nal, &l);
	r->rc = rc;
	return rc;
}

static void memd_post_fill(struct ptl_memd_args *a, struct memd *me)
{
	me->match_id = a->match_id;
	me->match_bits = a->match_bits;
	me->ignore_bits = a->ignore_bits;
	me->options = a->me_unlink ? MEMD_UNLINK_ENTRY : 0;
}

/* Links a new entry next to pos (after it or before it). With a reference
 * entry, the reference must still be on its list once the portal lock is
 * held, else nothing is linked and -1 returned. */
int lib_memd_post(struct ptl_memd_args *a, struct list_head *pos, int after,
		  struct memd *me, struct portal_lock *plock, struct memd *ref)
{
	unsigned long flags;

	spin_lock_irqsave(&plock->lock, flags);
	/* An entry pointing to itself has left its list. The portal is compared too, since plock only
	   guards the list of the new entry's portal. */
	if (ref &&
	    (ref->list.next == &ref->list || ref->portal != me->portal)) {
		spin_unlock_irqrestore(&plock->lock, flags);
		return -1;
	}
	if (after)
		list_add(&me->list, pos);
	else
		list_add_tail(&me->list, pos);
	spin_unlock_irqrestore(&plock->lock, flags);
	return 0;
}

/* An early check without the portal lock; lib_memd_post repeats it under the lock because the
   entry may be removed in between. */
static struct memd *ref_entry(struct nal_cb *nal, u32 handle)
{
	struct memd *ref = (struct memd *)lib_pool_lookup(&nal->memd_pool,
							  handle & 0xffff);

	/* A bound descriptor links to itself and sits on no portal list. */
	if (!ref || ref->list.next == &ref->list ||
	    ref->portal >= nal->num_portals)
		return NULL;
	return ref;
}

/*
 * The three combined calls share one shape: lists, slot, descriptor fully
 * built, and only then linked where matching can see it.
 */
enum { MEMD_POST, MEMD_INSERT, MEMD_ATTACH };

/* Creates an entry and its descriptor in one step. For MEMD_ATTACH the ref argument is a portal
   index, for the other two the handle of an entry to link beside. MEMD_POST also requires the test
   queue to be empty and holds ptl_interrupt_lock and the reference's lock from that test until the
   entry is linked. */
static int memd_combined(struct nal_cb *nal, void *args, void *ret, int how)
{
	struct ptl_memd_args *a = (struct ptl_memd_args *)args;
	struct ptl_memd_reply *r = (struct ptl_memd_reply *)ret;
	struct lib_eq *test = NULL;
	struct memd *me, *ref = NULL;
	struct list_head *pos;
	struct md_lists l;
	unsigned long flags = 0;
	int after, rc;
	u32 index;
	u16 pt;

	/* Preset so that the early returns hand out no usable handle. */
	r->me_handle = r->md_handle = PTL_HANDLE_NONE;
	if (how == MEMD_POST) {
		test = (struct lib_eq *)lib_pool_lookup(&nal->eq_pool,
							a->test_eq & 0xffff);
		if (!test) {
			r->rc = PTL_EQ_INVALID;
			return r->rc;
		}
	}
	if (how == MEMD_ATTACH) {
		if (a->ref >= nal->num_portals) {
			r->rc = PTL_PT_INDEX_INVALID;
			return r->rc;
		}
		pt = (u16)a->ref;
	} else {
		ref = ref_entry(nal, a->ref);
		if (!ref) {
			r->rc = PTL_ME_INVALID;
			return r->rc;
		}
		pt = ref->portal;
	}
	rc = lists_build(nal, &a->md, &l);
	if (rc) {
		r->rc = rc;
		return rc;
	}
	me = lib_memd_take(nal, &index);
	if (!me) {
		lists_drop(nal, &l);
		r->rc = PTL_NO_SPACE;
		return r->rc;
	}
	r->me_handle = r->md_handle = index;
	/* Before lib_md_build, which keeps the unlink-entry bit set here. */
	memd_post_fill(a, me);
	me->portal = pt;

	if (how == MEMD_POST) {
		/* Under the write side a portal lock may be taken inside a memd
		 * lock: no matching runs to take them the other way round. */
		write_lock_irqsave(&ptl_interrupt_lock, flags);
		spin_lock_irqsave(&ref->lock, ref->lock_flags);
		if (!lib_eq_empty(nal, test, a->consumer)) {
			rc = PTL_MD_NO_UPDATE;
			goto undo;
		}
	}
	rc = lib_md_build(nal, me, &a->md, l.total, a->md_unlink);
	if (rc)
		goto undo;
	lists_store(me, &l);
	if (how == MEMD_ATTACH) {
		/* The position is relative to the list head: 1 adds at the tail of the portal's list,
		   other values at its front. */
		pos = &nal->portals[pt];
		after = a->position != 1;
	} else {
		/* Next to a reference entry, position 0 links in front of it and other values behind it. */
		pos = &ref->list;
		after = a->position != 0;
	}
	if (lib_memd_post(a, pos, after, me, &nal->portal_locks[pt], ref)) {
		/* the reference went away: undo the build as well */
		if ((me->eq_handle & 0xffff) != PTL_HANDLE_NONE)
			lib_eq_dereference(nal, me->eq_handle);
		/* Build errors leave nothing to reverse in the descriptor, but here it was complete, so
		   its queue reference and active flag are taken back first. */
		me->options &= ~MEMD_ACTIVE;
		rc = PTL_ME_INVALID;
		goto undo;
	}
	if (how == MEMD_POST) {
		spin_unlock_irqrestore(&ref->lock, ref->lock_flags);
		write_unlock_irqrestore(&ptl_interrupt_lock, flags);
	}
	r->rc = PTL_OK;
	return PTL_OK;

undo:
	/* The locks go in reverse order, before the lists are dropped. The entry was never linked, so
	   its slot can go straight back to the pool. */
	if (how == MEMD_POST) {
		spin_unlock_irqrestore(&ref->lock, ref->lock_flags);
		write_unlock_irqrestore(&ptl_interrupt_lock, flags);
	}
	lists_drop(nal, &l);
	lib_pool_free_index(&nal->memd_pool, index);
	r->me_handle = r->md_handle = PTL_HANDLE_NONE;
	r->rc = rc;
	return rc;
}

int do_PtlMEMDPost(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return memd_combined(nal, args, ret, MEMD_POST);
}

int do_PtlMEMDInsert(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return memd_combined(nal, args, ret, MEMD_INSERT);
}

int do_PtlMEMDAttach(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	return memd_combined(nal, args, ret, MEMD_ATTACH);
}
