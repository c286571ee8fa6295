/*
 * The event pool: one block reserved at load, cut into nine tiers of
 * fixed-size buffers, so that nothing on the event paths depends on the
 * general allocators. Running out is ordinary: the caller hears "none" and
 * decides whether to wait.
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <asm/bug.h>

#include "rykd.h"

/* Hands out fixed-size buffers from one vmalloc block. The first 8 bytes of a buffer are its
   header: the address of the next free buffer while it is free, POOL_GUARD while it is handed out.
   kpmInit chains the buffers of a tier, kpalloc takes the head of the first chain that fits, and
   kpfree puts a buffer back at the head of the tier found from its offset. mp_mutex guards the
   chains with interrupts off. kpmInit must have succeeded before kpalloc is used, and kpmExit
   takes no lock. */
#define POOL_GUARD 0xDEADBEEFDEADBEEFULL
#define POOL_HDR 8

/* Header included, so the usable sizes run from 16 to 2048 bytes. The order must stay ascending,
   since kpalloc takes the first tier that fits. */
const int TierBufSizes[RYK_POOL_TIERS] = {24,  32,  48,	  104, 112,
					  352, 376, 1032, 2056};
const int TierBufCounts[RYK_POOL_TIERS] = {16384, 5120, 1024, 1024, 1024,
					   3584,  5120, 192,  192};

struct pool_bucket {
	int capacity;
	char *first;
	char *free;
	/* An offset from PoolMem, unlike first and free, which are addresses: kpfree compares it with
	   an offset. */
	int end;
};

static char *PoolMem;
static struct pool_bucket poolBucketsG[RYK_POOL_TIERS];
static u32 BucketCounts[RYK_POOL_TIERS];
static u32 PC_oob, PC_nip, PC_cuc;
static DEFINE_SPINLOCK(mp_mutex);

static inline u64 *hdr_of(char *buf)
{
	return (u64 *)buf;
}

int kpmInit(void)
{
	long need = 0;
	int off = 0;
	int t, i;

	/* With the present tables the tiers take 4606976 of the 4718592 bytes; kpfree counts an
	   address in the remaining 111616 in PC_nip. */
	for (t = 0; t < RYK_POOL_TIERS; t++)
		need += (long)TierBufSizes[t] * TierBufCounts[t];
	if (need > POOL_BYTES)
		printk("DANGER: kpmInit(): Event pool size overflow.  Need %d, "
		       "allocated %d\n",
		       (int)need, POOL_BYTES);

	PoolMem = (char *)vmalloc(POOL_BYTES);
	if (!PoolMem) {
		printk("Error: can't allocate event pool memory.\n");
		return -1;
	}
	memset(PoolMem, 0, POOL_BYTES);

	for (t = 0; t < RYK_POOL_TIERS; t++) {
		struct pool_bucket *b = &poolBucketsG[t];
		char *buf = PoolMem + off;

		for (i = 0; i < TierBufCounts[t]; i++, buf += TierBufSizes[t])
			*hdr_of(buf) = i + 1 < TierBufCounts[t]
					       ? (u64)(buf + TierBufSizes[t])
					       : 0;
		b->capacity = TierBufSizes[t] - POOL_HDR;
		b->first = PoolMem + off;
		b->free = b->first;
		b->end = off + TierBufCounts[t] * TierBufSizes[t];
		BucketCounts[t] = TierBufCounts[t];
		off = b->end;
	}
	PC_oob = PC_nip = PC_cuc = 0;
	return 0;
}

void kpmExit(void)
{
	if (PoolMem)
		vfree(PoolMem);
	PoolMem = NULL;
}

void *kpalloc(size_t size)
{
	unsigned long flags;
	int t;

	spin_lock_irqsave(&mp_mutex, flags);
	for (t = 0; t < RYK_POOL_TIERS; t++) {
		struct pool_bucket *b = &poolBucketsG[t];
		char *buf;

		/* An empty tier is skipped as well, so a request can land in a larger one: 40 bytes go to
		   the 48-byte tier and, once that is empty, to the 104-byte tier. */
		if ((size_t)b->capacity < size || !b->free)
			continue;
		buf = b->free;
		b->free = (char *)*hdr_of(buf);
		*hdr_of(buf) = POOL_GUARD;
		__atomic_sub_fetch(&BucketCounts[t], 1, __ATOMIC_RELAXED);
		spin_unlock_irqrestore(&mp_mutex, flags);
		/* The memory is not cleared: after a reuse it holds what the last user left. */
		return buf + POOL_HDR;
	}
	spin_unlock_irqrestore(&mp_mutex, flags);
	return NULL;
}

int kpfree(void *addr)
{
	/* Full width: an address far below or above the block must not wrap in.
	 */
	unsigned long off = (unsigned long)addr - (unsigned long)PoolMem;
	unsigned long flags;
	char *buf;
	u64 hdr;
	int t;

	if (!PoolMem || off >= POOL_BYTES || off < POOL_HDR) {
		__atomic_add_fetch(&PC_oob, 1, __ATOMIC_RELAXED);
		printk("kpfree: memory out of bounds.\n");
		return 0;
	}
	spin_lock_irqsave(&mp_mutex, flags);
	for (t = 0; t < RYK_POOL_TIERS; t++)
		if ((unsigned long)poolBucketsG[t].end > off)
			break;
	if (t == RYK_POOL_TIERS) {
		spin_unlock_irqrestore(&mp_mutex, flags);
		__atomic_add_fetch(&PC_nip, 1, __ATOMIC_RELAXED);
		printk("kpfree: memory not in pool.\n");
		return 0;
	}
	buf = (char *)addr - POOL_HDR;
	hdr = *hdr_of(buf);
	if (hdr == POOL_GUARD) {
		*hdr_of(buf) = (u64)poolBucketsG[t].free;
		poolBucketsG[t].free = buf;
		__atomic_add_fetch(&BucketCounts[t], 1, __ATOMIC_RELAXED);
		spin_unlock_irqrestore(&mp_mutex, flags);
		return 1;
	}
	/* Dropped before the report, since BUG may end this task and a lock left held would hang the
	   pool's other users. */
	spin_unlock_irqrestore(&mp_mutex, flags);
	if (hdr >= (u64)poolBucketsG[t].first)
		printk("kpfree: [%d] %s  0x%lx Probable double free!\n",
		       current->pid, current->comm, (unsigned long)hdr);
	else
		printk("kpfree: [%d] %s 0x%lx PoolMem corrupted!\n",
		       current->pid, current->comm, (unsigned long)hdr);
	BUG();
	return 0;
}

/* A snapshot without the lock: the counters are only ever read as words. */
void kpm_stats(PoolStats *ps)
{
	int t;

	for (t = 0; t < RYK_POOL_TIERS; t++)
		ps->BucketCounts[t] =
			__atomic_load_n(&BucketCounts[t], __ATOMIC_RELAXED);
	ps->PC_oob = __atomic_load_n(&PC_oob, __ATOMIC_RELAXED);
	ps->PC_nip = __atomic_load_n(&PC_nip, __ATOMIC_RELAXED);
	ps->PC_cuc = PC_cuc;
}
