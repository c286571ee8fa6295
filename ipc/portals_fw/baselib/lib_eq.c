/*
 * Event queues: one record per queue in the interface's event-queue pool,
 * holding the producer's sequence over a ring of 128-byte slots that the
 * consumer reads directly.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib_api.h"

/* Manages the life of event queues: allocation, restoring at a fixed handle, checkpointing,
   reference counting and release. A queue is a pool record found by the low 16 bits of its handle.
   Descriptors hold references on it, and a free request is refused while some remain. Emptiness is
   judged by comparing the producer's sequence with a consumer position, which comes either from
   the caller or from the record once a consumer has reported one. */
static void eq_setup(struct lib_eq *eq)
{
	spin_lock_init(&eq->lock);
	eq->lock_flags = 0;
	eq->mapping = NULL;
	/* Equal to the first sequence of a new queue, so 1 - 1 = 0 and lib_eq_empty reports it as
	   empty. */
	eq->consumer = 1;
	eq->dropped = 0;
}

int do_PtlEQAlloc_internal(struct nal_cb *nal, void *ring, int size,
			   void (*callback)(struct ptl_event *), u32 *handle,
			   struct lib_eq **out)
{
	struct lib_eq *eq;
	u32 index;

	/* The writer takes the slot as sequence modulo size. */
	if (size <= 0) {
		if (handle)
			*handle = PTL_HANDLE_NONE;
		return PTL_INV_EQ_SIZE;
	}
	index = lib_pool_alloc(&nal->eq_pool);
	if (handle)
		*handle = index;
	if (index == PTL_HANDLE_NONE)
		return PTL_NO_SPACE;
	eq = (struct lib_eq *)lib_pool_lookup(&nal->eq_pool, index);
	if (!eq)
		return PTL_NO_SPACE;
	eq_setup(eq);
	/* Numbering starts at 1, so a slot whose sequence word is still 0 reads as not yet written to
	   a reader expecting 1. */
	eq->sequence = 1;
	eq->ring = (struct ptl_event *)ring;
	eq->size = (u64)size;
	eq->callback = callback;
	/* The creator holds no reference; the count covers only users that went through
	   lib_eq_reference. */
	atomic_set(&eq->refcount, 0);
	if (out)
		*out = eq;
	return PTL_OK;
}

int do_PtlEQRestore_internal(struct nal_cb *nal, u16 handle, u32 sequence,
			     u64 size, int refcount, struct lib_eq **out)
{
	struct handle_pool *pool = &nal->eq_pool;
	unsigned long flags;
	struct lib_eq *eq;

	/* A first look without the pool lock; the bit is tested again under it below, since another
	   caller may claim the handle in between. */
	if (lib_pool_in_use(pool, handle))
		return PTL_EQ_INVALID;
	if (handle >= pool->count)
		return PTL_NO_SPACE;
	/* The second test refuses sizes with the top bit set, which would be negative as signed
	   values. */
	if (size == 0 || (s64)size < 0)
		return PTL_INV_EQ_SIZE;
	spin_lock_irqsave(&pool->lock, flags);
	if (pool->bitmap[handle / 32] & (1u << (handle % 32))) {
		spin_unlock_irqrestore(&pool->lock, flags);
		return PTL_EQ_INVALID;
	}
	/* The address is worked out from the index because the slot is not marked as in use yet. */
	eq = (struct lib_eq *)((char *)pool->slots +
			       (size_t)handle * pool->slot_size);
	eq_setup(eq);
	eq->ring = NULL;
	eq->callback = NULL;
	eq->sequence = sequence;
	eq->size = size;
	atomic_set(&eq->refcount, refcount);
	/* The bit is set last, with release order, so whoever sees it also sees the filled record.
	   Handle 37 is bit 5 of word 1. */
	__atomic_store_n(&pool->bitmap[handle / 32],
			 pool->bitmap[handle / 32] | (1u << (handle % 32)),
			 __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&pool->lock, flags);
	if (out)
		*out = eq;
	return PTL_OK;
}

int do_PtlEQAlloc(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	if (!nal->cb_eq_alloc)
		return PTL_OK;
	return nal->cb_eq_alloc(nal, private_, args, ret);
}

int do_PtlEQCheckpoint(struct nal_cb *nal, void *private_, void *args,
		       void *ret)
{
	struct ptl_eqckpt_reply *r = (struct ptl_eqckpt_reply *)ret;
	struct lib_eq *eq = (struct lib_eq *)lib_pool_lookup(
		&nal->eq_pool,
		((struct ptl_handle_args *)args)->handle & 0xffff);

	if (!eq) {
		r->rc = PTL_EQ_INVALID;
		return PTL_EQ_INVALID;
	}
	r->refcount = (u32)atomic_read(&eq->refcount);
	/* The lock keeps the sequence still against lib_write_event. The consumer word lies right
	   behind the last slot: with 64 slots of 128 bytes it is at offset 8192. */
	spin_lock_irqsave(&eq->lock, eq->lock_flags);
	r->sequence = eq->sequence;
	/* A restored queue has no ring until it is connected again, and a
	 * kernel client's ring ends with its last slot: neither has a
	 * consumer word to read. */
	r->consumer = eq->ring && !(nal->flags & NAL_K_BRIDGE)
			      ? *(u32 *)((char *)eq->ring +
					 eq->size * sizeof(struct ptl_event))
			      : 0;
	spin_unlock_irqrestore(&eq->lock, eq->lock_flags);
	r->rc = PTL_OK;
	return PTL_OK;
}

int lib_eq_fini(struct nal_cb *nal, struct lib_eq *eq)
{
	/* NULL is accepted because lib_fini passes on every lookup result, including those of unused
	   slots. */
	if (!eq)
		return PTL_EQ_INVALID;
	/* The layer's slot runs first, while the record still has its mapping and its place in the
	   pool. */
	if (nal->cb_eq_free)
		nal->cb_eq_free(nal, eq);
	eq->mapping = NULL;
	lib_pool_free(&nal->eq_pool, eq);
	return PTL_OK;
}

int do_PtlEQFree_internal(struct nal_cb *nal, void *private_, void *args,
			  void *ret)
{
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct lib_eq *eq = (struct lib_eq *)lib_pool_lookup(
		&nal->eq_pool,
		((struct ptl_handle_args *)args)->handle & 0xffff);

	if (!eq)
		r->rc = PTL_EQ_INVALID;
	else if (atomic_read(&eq->refcount) > 0)
		r->rc = PTL_EQ_IN_USE;
	else
		r->rc = lib_eq_fini(nal, eq);
	return r->rc;
}

/* Fetches no event: it records how far the consumer has read. The flag it sets belongs to the
   whole interface, so from then on lib_eq_empty uses recorded positions for all its queues. */
int do_PtlEQGet_internal(struct nal_cb *nal, void *private_, void *args,
			 void *ret)
{
	struct ptl_eqget_args *a = (struct ptl_eqget_args *)args;
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct lib_eq *eq = (struct lib_eq *)lib_pool_lookup(
		&nal->eq_pool, a->handle & 0xffff);

	if (!eq) {
		r->rc = PTL_EQ_INVALID;
		return PTL_EQ_INVALID;
	}
	spin_lock_irqsave(&eq->lock, eq->lock_flags);
	/* Atomic because the flags word is shared by the interface, while only this queue's lock is
	   held. */
	__atomic_or_fetch(&nal->flags, NAL_EQ_CONSUMER, __ATOMIC_RELAXED);
	eq->consumer = a->consumer;
	spin_unlock_irqrestore(&eq->lock, eq->lock_flags);
	r->rc = PTL_OK;
	return PTL_OK;
}

int lib_eq_empty(struct nal_cb *nal, struct lib_eq *eq, u32 consumer)
{
	u32 c = (__atomic_load_n(&nal->flags, __ATOMIC_RELAXED) &
		 NAL_EQ_CONSUMER)
			? eq->consumer
			: consumer;

	/* The signed difference survives wrap-around: sequence 2 against consumer 0xfffffffe gives 4,
	   so events are waiting. */
	return (s32)(eq->sequence - c) <= 0;
}

struct lib_eq *lib_eq_reference(struct nal_cb *nal, u32 handle)
{
	struct lib_eq *eq = (struct lib_eq *)lib_pool_lookup(&nal->eq_pool,
							     handle & 0xffff);

	if (eq)
		atomic_inc(&eq->refcount);
	return eq;
}

struct lib_eq *lib_eq_dereference(struct nal_cb *nal, u32 handle)
{
	struct lib_eq *eq = (struct lib_eq *)lib_pool_lookup(&nal->eq_pool,
							     handle & 0xffff);

	/* Reaching 0 does not free the queue; it only lets a later free request succeed. */
	if (eq)
		atomic_dec(&eq->refcount);
	return eq;
}
