/*
 * Library state of an interface: created by the first lib_init, torn down by
 * the lib_fini that brings the init count back to 0. Also the interface
 * status, distance and debug calls.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/semaphore.h>

#include "lib_api.h"

/* Sets up and tears down the state an interface needs: portal lists with their locks, and pools
   for descriptors, event queues and messages. The first lib_init builds everything and later ones
   only raise a count; lib_fini lowers it and, at 0, retires active descriptors, then the queues,
   then the memory. The status, distance and debug calls at the end read or change fields of the
   same interface structure. */
static DECLARE_MUTEX(lib_init_sem);

/* Also serves a half-finished lib_init, so each array may be missing. The pointers are cleared so
   that freed memory is not reached through them. */
static void lib_free_state(struct nal_cb *nal)
{
	if (nal->portals)
		nal->cb_free(nal->portals);
	if (nal->portal_locks)
		nal->cb_free(nal->portal_locks);
	nal->portals = NULL;
	nal->portal_locks = NULL;
	lib_pool_destroy(nal, &nal->memd_pool);
	lib_pool_destroy(nal, &nal->eq_pool);
	lib_pool_destroy(nal, &nal->cookie_pool);
}

int lib_init(struct nal_cb *nal, u32 nid, u16 pid, struct ni_limits *limits)
{
	u32 i;
	int rc = PTL_NO_SPACE;

	down(&lib_init_sem);
	/* Later callers share the existing state; their nid, pid and limits are not looked at. */
	if (nal->init_count) {
		nal->init_count++;
		up(&lib_init_sem);
		return PTL_OK;
	}

	for (i = 0; i < LIB_STAT_WORDS; i++)
		atomic_set(&nal->stats[i], 0);
	nal->nid = nid;
	nal->pid = 0;
	nal->max_iov = limits->max_md_iovecs;
	/* the clamp keeps the highest index at 128; a wider one must not wrap
	 */
	nal->num_portals = limits->max_pt_index + 1;
	/* Cleared before the first jump to fail, because lib_free_state decides by these fields what
	   there is to release. */
	nal->portals = NULL;
	nal->portal_locks = NULL;
	memset(&nal->memd_pool, 0, sizeof(nal->memd_pool));
	memset(&nal->eq_pool, 0, sizeof(nal->eq_pool));
	memset(&nal->cookie_pool, 0, sizeof(nal->cookie_pool));

	/* A highest index of 128 gives 129 lists. An increment that wrapped to 0 is refused here,
	   before it sizes an allocation. */
	if (nal->num_portals == 0)
		goto fail;
	nal->portals = (struct list_head *)nal->cb_malloc(
		nal->num_portals * sizeof(struct list_head));
	nal->portal_locks = (struct portal_lock *)nal->cb_malloc(
		nal->num_portals * sizeof(struct portal_lock));
	if (!nal->portals || !nal->portal_locks)
		goto fail;
	for (i = 0; i < nal->num_portals; i++) {
		INIT_LIST_HEAD(&nal->portals[i]);
		spin_lock_init(&nal->portal_locks[i].lock);
		nal->portal_locks[i].flags = 0;
	}

	nal->debug = LIB_DBG_WARN;

	/* The chain stops at the first pool that fails; those after it are still zeroed when
	   lib_free_state reaches them. */
	if (lib_pool_create(nal, &nal->memd_pool, (int)limits->max_mes,
			    sizeof(struct memd)) ||
	    lib_pool_create(nal, &nal->eq_pool, (int)limits->max_eqs,
			    sizeof(struct lib_eq)) ||
	    lib_pool_create(nal, &nal->cookie_pool, (int)portals_msgs,
			    sizeof(struct cookie)))
		goto fail;

	rwlock_init(&nal->ni_lock);
	sema_init(&nal->eq_sem, 1);

	if (ptl_pid_assign(nal, pid, NULL) != PTL_OK)
		goto fail;
	/* Set only after everything has succeeded, so a failed attempt leaves the count at 0 and the
	   next call starts afresh. */
	nal->init_count = 1;
	up(&lib_init_sem);
	return PTL_OK;

fail:
	lib_free_state(nal);
	up(&lib_init_sem);
	return rc;
}

int lib_fini(struct nal_cb *nal)
{
	unsigned long flags;
	u32 i, left;

	write_lock_irqsave(&nal->ni_lock, flags);
	left = --nal->init_count;
	write_unlock_irqrestore(&nal->ni_lock, flags);
	if (left)
		return PTL_OK;

	/* The interface lock only decides teardown: once the count is 0 no
	 * completion gets past it, so the walk need not hold it (and must not:
	 * the layer's slots called below may take their own locks). */
	for (i = 0; i < nal->memd_pool.count; i++) {
		struct memd *md =
			(struct memd *)lib_pool_lookup(&nal->memd_pool, i);

		if (!md)
			continue;
		spin_lock_irqsave(&md->lock, md->lock_flags);
		if (md->options & MEMD_ACTIVE) {
			if (nal->cb_invalidate)
				nal->cb_invalidate(nal,
						   md->options & PTL_MD_PHYS,
						   md->api_niov, md->api_iov,
						   md->niov, md->iov);
			/* A non-zero count means the list was allocated by the library. With a count of 0 the
			   pointer holds the caller's start address and must not be freed. */
			if (md->api_niov)
				nal->cb_free(md->api_iov);
			md->options &= ~MEMD_ACTIVE;
		}
		spin_unlock_irqrestore(&md->lock, md->lock_flags);
	}

	/* Reference counts are not consulted here: the descriptors that held them were deactivated in
	   the loop above. */
	for (i = 0; i < nal->eq_pool.count; i++)
		lib_eq_fini(nal,
			    (struct lib_eq *)lib_pool_lookup(&nal->eq_pool, i));

	lib_free_state(nal);
	return PTL_OK;
}

int do_PtlNIStatus(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_nistatus_args *a = (struct ptl_nistatus_args *)args;
	struct ptl_nistatus_reply *r = (struct ptl_nistatus_reply *)ret;
	/* Maps the caller's register number to a statistics word, so the internal order of the
	   counters can differ: register 2 reads LIB_STAT_RECV_COUNT. */
	static const int regs[] = {
		LIB_STAT_DROP_COUNT, LIB_STAT_DROP_LENGTH,
		LIB_STAT_RECV_COUNT, LIB_STAT_RECV_LENGTH,
		LIB_STAT_SEND_COUNT, LIB_STAT_SEND_LENGTH,
		LIB_STAT_SPARE,
	};

	if (!a) {
		r->rc = PTL_SEGV;
		return PTL_SEGV;
	}
	if (a->reg >= ARRAY_SIZE(regs)) {
		r->value = 0;
		r->rc = PTL_SR_INDEX_INVALID;
		return PTL_SR_INDEX_INVALID;
	}
	r->value = (s64)atomic_read(&nal->stats[regs[a->reg]]);
	r->rc = PTL_OK;
	return PTL_OK;
}

int do_PtlNIDist(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_nidist_args *a = (struct ptl_nidist_args *)args;
	struct ptl_nidist_reply *r = (struct ptl_nidist_reply *)ret;
	struct ptl_process_id id = a->id;
	u64 dist = 0;

	/* A missing slot and a failing one look the same to the caller: the distance is all ones and
	   the process invalid. */
	if (!nal->cb_dist || nal->cb_dist(nal, &id, &dist)) {
		r->dist = 0xffffffff;
		r->rc = PTL_PROCESS_INVALID;
		return PTL_PROCESS_INVALID;
	}
	r->dist = dist;
	r->rc = PTL_OK;
	return PTL_OK;
}

int do_PtlNIDebug(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	u32 mask = ((struct ptl_nidebug_args *)args)->mask;

	((struct ptl_nidebug_reply *)ret)->prev = nal->debug;
	/* The old mask has already gone into the reply, so a caller can put it back later. The layer
	   is told after the change. */
	nal->debug = mask;
	if (nal->cb_debug)
		nal->cb_debug(nal, mask);
	return PTL_OK;
}
