/*
 * Interface checkpoint and restore: an image of every match entry and
 * memory descriptor of an interface, and the re-creation of each in the
 * same pool slot, on the same portal list, in the same order, with its
 * memory pinned again. The image comes back from the application, so a
 * restore believes nothing in it that the caller could not have set up
 * through the calls themselves.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <asm/uaccess.h>

#include "lib_data.h"

/* One saved entry; the api iovec list follows it. */
struct cpr_rec {
	struct ptl_process_id match_id;
	u64 match_bits;
	u64 ignore_bits;
	u64 offset;
	/* Written for completeness only: restore recomputes the length from the iovec list and does
	   not read this field. */
	u64 length;
	s64 max_size;
	s32 threshold;
	u32 unused0;
	u64 user_ptr;
	u32 options;
	u32 eq_handle;
	u32 uid;
	u16 portal;
	u16 unused1;
	/* The pool index is saved because restore must put the entry back in the very same slot. */
	u32 slot;
	u32 niov;
} __attribute__((packed));
static_assert(sizeof(struct cpr_rec) == 88);
static_assert(offsetof(struct cpr_rec, max_size) == 40);
static_assert(offsetof(struct cpr_rec, threshold) == 48);
static_assert(offsetof(struct cpr_rec, user_ptr) == 56);
static_assert(offsetof(struct cpr_rec, options) == 64);
static_assert(offsetof(struct cpr_rec, uid) == 72);
static_assert(offsetof(struct cpr_rec, portal) == 76);
static_assert(offsetof(struct cpr_rec, slot) == 80);
static_assert(offsetof(struct cpr_rec, niov) == 84);

/* The 88-byte header plus 16 bytes, room for one iovec or for the bare address stored when there
   is no list. */
#define CPR_MIN_REC 104
/* Marks an entry that is on no portal list. Portal numbers are saved as 16 bits, so a real portal
   must stay below this value. */
#define CPR_NO_PORTAL 0xffff

/* Options an entry may carry into a restore; the rest are the library's
 * passing state (an unlink in progress) or nothing at all. */
#define CPR_OPTIONS                                                          \
	(PTL_MD_OP_PUT | PTL_MD_OP_GET | PTL_MD_MANAGE_REMOTE |              \
	 PTL_MD_TRUNCATE | PTL_MD_ACK_DISABLE | PTL_MD_IOVEC | PTL_MD_PHYS | \
	 PTL_MD_MAX_SIZE | MEMD_UNLINK_ENTRY | MEMD_ACTIVE |                 \
	 PTL_MD_EVENT_START_DISABLE | PTL_MD_EVENT_END_DISABLE |             \
	 MEMD_AUTO_UNLINK | PTL_MD_EVENT_AUTO_UNLINK_ENABLE |                \
	 PTL_MD_EVENT_MANUAL_UNLINK_ENABLE)

/* Save, size calculation and restore all step by this, so they must keep agreeing on it. One iovec
   or none gives 104 bytes, three give 88 + 48 = 136. The cast keeps the product in 64 bits for
   large counts. */
static inline u64 rec_size(u32 n)
{
	return n <= 1 ? CPR_MIN_REC : 88 + 16 * (u64)n;
}

/* Sums the record sizes of the slots in use, giving 0 for an empty pool. The result is only a
   snapshot, since entries may come, go or change once the lock is dropped; that is why saving
   checks the room left for each record again. */
u64 calculate_memd_save_size(struct nal_cb *nal)
{
	struct handle_pool *pool = &nal->memd_pool;
	unsigned long flags;
	u64 size = 0;
	u32 i;

	spin_lock_irqsave(&pool->lock, flags);
	for (i = 0; i < pool->count; i++) {
		struct memd *md = (struct memd *)lib_pool_lookup(pool, i);

		if (md)
			size += rec_size(md->api_niov);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return size;
}

/* Writes md's record at *offset; -1 when it does not fit. Under md's lock. */
static int lib_cpr_save_memd(struct memd *md, char *buf, u64 *offset, u64 cap,
			     u16 portal, u32 slot)
{
	u32 n = md->api_niov;
	u64 size = rec_size(n);
	struct cpr_rec r;

	/* The first test keeps the subtraction from wrapping, and subtracting avoids overflow in
	   offset + size. With cap 200 and offset 104, 96 bytes remain and a 104-byte record is
	   refused. The offset then stays put, so it counts whole records only. */
	if (*offset > cap || size > cap - *offset)
		return -1;
	/* Gives unused0 and unused1 a defined value, as they are copied into the image with the rest. */
	memset(&r, 0, sizeof(r));
	r.match_id = md->match_id;
	r.match_bits = md->match_bits;
	r.ignore_bits = md->ignore_bits;
	r.offset = md->offset;
	r.length = md->length;
	r.max_size = md->max_size;
	r.threshold = md->threshold;
	r.user_ptr = md->user_ptr;
	r.options = md->options;
	r.eq_handle = md->eq_handle;
	r.uid = md->uid;
	r.portal = portal;
	r.slot = slot;
	r.niov = n;
	memcpy(buf + *offset, &r, sizeof(r));
	/* With a count of zero api_iov is not a list but an address, so the pointer value itself is
	   stored; restore reads it back the same way. */
	if (n)
		memcpy(buf + *offset + sizeof(r), md->api_iov,
		       (size_t)n * sizeof(struct api_iov));
	else
		memcpy(buf + *offset + sizeof(r), &md->api_iov, sizeof(u64));
	*offset += size;
	return 0;
}

/* Works in two passes over a snapshot of the pool bitmap. The first walks each portal list from
   its head, which records the matching order, and clears the bit of each entry saved; the second
   saves what is still set as CPR_NO_PORTAL. On entry *len is the room in buf, on return the bytes
   written, except that it is left alone when the snapshot cannot be allocated. */
int lib_cpr_save_memds(struct nal_cb *nal, char *buf, u64 *len)
{
	struct handle_pool *pool = &nal->memd_pool;
	/* Rounds up to whole words: 32 slots need 1, 33 need 2. The test for zero keeps count - 1 from
	   wrapping. */
	u32 words = pool->count ? (pool->count - 1) / 32 + 1 : 0;
	unsigned long flags;
	u64 off = 0, cap = *len;
	u32 *snap, p, i;
	struct memd *md;
	int rc = PTL_OK;

	snap = (u32 *)nal->cb_malloc((words ? words : 1) * sizeof(u32));
	if (!snap)
		return PTL_NO_SPACE;
	spin_lock_irqsave(&pool->lock, flags);
	memcpy(snap, pool->bitmap, words * sizeof(u32));
	spin_unlock_irqrestore(&pool->lock, flags);

	for (p = 0; p < nal->num_portals && rc == PTL_OK; p++) {
		struct portal_lock *pl = &nal->portal_locks[p];

		spin_lock_irqsave(&pl->lock, pl->flags);
		list_for_each_entry(md, &nal->portals[p], list)
		{
			u32 slot = lib_pool_index(pool, md);
			int bad;

			spin_lock_irqsave(&md->lock, md->lock_flags);
			bad = lib_cpr_save_memd(md, buf, &off, cap, (u16)p,
						slot);
			spin_unlock_irqrestore(&md->lock, md->lock_flags);
			/* Leaves only the list walk, so the portal lock is still released below; rc then ends
			   the outer loop. */
			if (bad) {
				rc = PTL_NO_SPACE;
				break;
			}
			/* Keeps the second pass from saving this entry again. Slot 37, for example, is bit 5
			   of word 1. */
			snap[slot / 32] &= ~(1u << (slot % 32));
		}
		spin_unlock_irqrestore(&pl->lock, pl->flags);
	}

	spin_lock_irqsave(&pool->lock, flags);
	for (i = 0; i < pool->count && rc == PTL_OK; i++) {
		if (!(snap[i / 32] & (1u << (i % 32))))
			continue;
		md = (struct memd *)lib_pool_lookup(pool, i);
		/* The slot was in use at the snapshot but has been freed since, so the image would not be
		   consistent and the save fails. */
		if (!md) {
			rc = PTL_MD_INVALID;
			break;
		}
		/* The plain form is enough because taking the pool lock has already turned interrupts off. */
		spin_lock(&md->lock);
		if (lib_cpr_save_memd(md, buf, &off, cap, CPR_NO_PORTAL, i))
			rc = PTL_NO_SPACE;
		spin_unlock(&md->lock);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	nal->cb_free(snap);
	*len = off;
	return rc;
}

/* Gives back a slot claimed by a restore that failed. Only valid before the entry is linked on a
   portal list, and the caller must first free any iovec copy it made. */
static int restore_fail(struct nal_cb *nal, struct memd *md)
{
	lib_pool_free(&nal->memd_pool, md);
	return -1;
}

/* Re-creates the entry of the record at *offset; -1 on any refusal. */
static int lib_cpr_restore_memd(struct nal_cb *nal, char *image, u64 *offset,
				u64 len)
{
	struct handle_pool *pool = &nal->memd_pool;
	struct nal_bridge *b = nal->nal_bridge;
	struct cpr_rec r;
	struct api_iov *list = NULL;
	struct memd *md;
	unsigned long flags;
	u32 caller, opts, n, niov = 0, i;
	void *iov = NULL;
	u64 size, total = 0;

	if (*offset > len || len - *offset < CPR_MIN_REC)
		return -1;
	memcpy(&r, image + *offset, sizeof(r));
	n = r.niov;
	/* Bounds the count before it is used for the record size, the walk of the list and the
	   allocation. */
	if (n > nal->max_iov)
		return -1;
	size = rec_size(n);
	if (size > len - *offset)
		return -1;

	/* What the caller could not have made through the calls is refused. */
	caller = b && b->getuid ? b->getuid() : 0;
	/* Uid 0 may restore entries of any user, others only their own. Without a getuid hook the
	   caller counts as uid 0. */
	if (r.uid != caller && caller != 0)
		return -1;
	/* Other option bits are dropped silently rather than causing a refusal. */
	opts = r.options & CPR_OPTIONS;
	if ((opts & PTL_MD_PHYS) && (nal->flags & NAL_UK_BRIDGE))
		return -1;
	if (r.threshold < -1)
		return -1;
	if (n) {
		list = (struct api_iov *)(image + *offset + sizeof(r));
		for (i = 0; i < n; i++) {
			/* The second test catches a sum that wraps: with total 16, a length of 2^64 - 8 would
			   give 8, which is smaller than 16. */
			if (list[i].len == 0 || total + list[i].len < total)
				return -1;
			total += list[i].len;
		}
	}
	/* An offset equal to the total is accepted, meaning a descriptor filled to its end. Without a
	   list the total is 0, so only offset 0 passes. */
	if (r.offset > total)
		return -1;
	if ((opts & PTL_MD_MAX_SIZE) &&
	    (r.max_size < 0 || (u64)r.max_size > total))
		return -1;
	if (r.portal != CPR_NO_PORTAL && r.portal >= nal->num_portals)
		return -1;
	/* The low 16 bits of the handle are the queue's pool index; PTL_HANDLE_NONE there stands for
	   no queue and is exempt from the range check. */
	if ((r.eq_handle & 0xffff) != PTL_HANDLE_NONE &&
	    (r.eq_handle & 0xffff) >= nal->eq_pool.count)
		return -1;

	if (r.slot >= pool->count)
		return -1;
	/* Test and claim happen under one hold of the lock, so two restores cannot both take the slot.
	   Handles refer to entries by slot, which is why another free one would not do. */
	spin_lock_irqsave(&pool->lock, flags);
	if (pool->bitmap[r.slot / 32] & (1u << (r.slot % 32))) {
		spin_unlock_irqrestore(&pool->lock, flags);
		return -1;
	}
	__atomic_store_n(&pool->bitmap[r.slot / 32],
			 pool->bitmap[r.slot / 32] | (1u << (r.slot % 32)),
			 __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&pool->lock, flags);
	md = (struct memd *)lib_pool_lookup(pool, r.slot);
	if (!md)
		return -1;

	spin_lock_init(&md->lock);
	md->lock_flags = 0;
	md->match_id = r.match_id;
	md->match_bits = r.match_bits;
	md->ignore_bits = r.ignore_bits;
	md->offset = r.offset;
	/* Taken from the list just summed, not from the record, so length and iovecs cannot disagree. */
	md->length = total;
	md->max_size = r.max_size;
	md->threshold = r.threshold;
	md->user_ptr = r.user_ptr;
	md->options = opts;
	md->eq_handle = r.eq_handle;
	md->uid = caller == 0 ? r.uid : caller;
	/* Operations in flight are not part of the image, so the entry starts with none. */
	md->pending = 0;
	md->portal = r.portal;

	if (n == 0) {
		u64 start;

		memcpy(&start, image + *offset + sizeof(r), sizeof(start));
		list = (struct api_iov *)(unsigned long)start;
		if (nal->cb_validate &&
		    nal->cb_validate(nal, opts & PTL_MD_PHYS, 0, list, &niov,
				     &iov))
			return restore_fail(nal, md);
		md->api_iov = list;
	} else {
		struct api_iov *copy = (struct api_iov *)nal->cb_malloc(
			(size_t)n * sizeof(*copy));

		if (!copy)
			return restore_fail(nal, md);
		/* The list still points into the image, which do_PtlNIRestore frees as soon as the restore
		   returns, so the entry needs its own copy. */
		memcpy(copy, list, (size_t)n * sizeof(*copy));
		if (nal->cb_validate) {
			if (nal->cb_validate(nal, opts & PTL_MD_PHYS, n, copy,
					     &niov, &iov)) {
				nal->cb_free(copy);
				return restore_fail(nal, md);
			}
		} else {
			/* Without a validate hook iov and api_iov name the same allocation, which must
			   therefore be freed only once. */
			niov = n;
			iov = copy;
		}
		md->api_iov = copy;
	}
	md->api_niov = n;
	md->niov = niov;
	md->iov = iov;

	if (r.portal == CPR_NO_PORTAL) {
		/* Links the entry to itself, so a later list removal is harmless. */
		INIT_LIST_HEAD(&md->list);
	} else {
		struct portal_lock *pl = &nal->portal_locks[r.portal];

		spin_lock_irqsave(&pl->lock, pl->flags);
		/* Linked last, once the fields are filled in, so a walk of the portal list does not meet a
		   half-built entry. Adding at the tail repeats the saved order, because records were
		   written from the head on. */
		list_add_tail(&md->list, &nal->portals[r.portal]);
		spin_unlock_irqrestore(&pl->lock, pl->flags);
	}
	*offset += size;
	return 0;
}

/* Restores records until fewer than 104 bytes are left; such a remainder is ignored and an empty
   image succeeds. The first refusal ends the run with PTL_NO_SPACE whatever its cause, and entries
   already re-created stay in place. */
int lib_cpr_restore_memds(struct nal_cb *nal, char *image, u64 len)
{
	u64 off = 0;

	while (off + CPR_MIN_REC <= len)
		if (lib_cpr_restore_memd(nal, image, &off, len))
			return PTL_NO_SPACE;
	return PTL_OK;
}

/* The caller's buffer: in its address space for a process, any kernel
 * memory for a kernel client. */
static int caller_range_ok(struct nal_cb *nal, int type, u64 addr, u64 len)
{
	/* Refuses a range whose end wraps past the top of the address space, before either kind of
	   caller is considered. */
	if (addr + len < addr)
		return 0;
	if (nal->flags & NAL_UK_BRIDGE)
		return access_ok(type, (void *)(unsigned long)addr, len);
	return 1;
}

/* Meant to be called twice: with a null address it only reports the size needed, then with a
   buffer it saves. If that buffer is too small the save fails with PTL_NO_SPACE and nothing is
   copied out. */
int do_PtlNICheckpoint(struct nal_cb *nal, void *private_, void *args,
		       void *ret)
{
	struct ptl_ckpt_args *a = (struct ptl_ckpt_args *)args;
	struct ptl_ckpt_reply *r = (struct ptl_ckpt_reply *)ret;
	struct nal_bridge *b = nal->nal_bridge;
	u64 need, len;
	char *buf;
	int rc;

	need = calculate_memd_save_size(nal);
	if (!a->addr) {
		r->rc = PTL_OK;
		r->pid = nal->pid;
		r->size = (u32)need;
		return PTL_OK;
	}
	if (!caller_range_ok(nal, VERIFY_WRITE, a->addr, a->len)) {
		r->rc = PTL_NO_SPACE;
		return PTL_NO_SPACE;
	}
	/* Never more kernel memory than the image can take. */
	len = a->len < need ? a->len : need;
	/* vmalloc fails for size 0, so an interface without entries still asks for one byte. */
	buf = (char *)vmalloc(len ? len : 1);
	if (!buf) {
		r->rc = PTL_NO_SPACE;
		return PTL_NO_SPACE;
	}
	rc = lib_cpr_save_memds(nal, buf, &len);
	r->size = (u32)len;
	if (rc == PTL_OK && len && b && b->copyout &&
	    b->copyout(b, (void *)(unsigned long)a->addr, buf, len)) {
		vfree(buf);
		r->rc = PTL_SEGV;
		return PTL_SEGV;
	}
	vfree(buf);
	r->pid = nal->pid;
	r->rc = (u32)rc;
	return rc;
}

int do_PtlNIRestore(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_ckpt_args *a = (struct ptl_ckpt_args *)args;
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;
	struct nal_bridge *b = nal->nal_bridge;
	/* Caps the kernel memory a caller can request through its length: one largest record per slot,
	   with 16 bytes to spare. For 1024 slots and 256 iovecs that is 1024 * (88 + 4096 + 16) =
	   4300800 bytes. */
	u64 cap = (u64)nal->memd_pool.count *
		  (88 + 16 * (u64)(nal->max_iov > 1 ? nal->max_iov : 1) + 16);
	char *buf;
	int rc;

	if (!caller_range_ok(nal, VERIFY_READ, a->addr, a->len) ||
	    a->len > cap) {
		r->rc = PTL_NO_SPACE;
		return PTL_NO_SPACE;
	}
	buf = (char *)vmalloc(a->len ? a->len : 1);
	if (!buf) {
		r->rc = PTL_NO_SPACE;
		return PTL_NO_SPACE;
	}
	/* The whole image is brought in before any of it is examined, so the application cannot change
	   a value between its check and its use. */
	if (a->len && b && b->copyin &&
	    b->copyin(b, buf, (void *)(unsigned long)a->addr, a->len)) {
		vfree(buf);
		r->rc = PTL_SEGV;
		return PTL_SEGV;
	}
	rc = lib_cpr_restore_memds(nal, buf, a->len);
	vfree(buf);
	r->rc = (u32)rc;
	return rc;
}
