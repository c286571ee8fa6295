/*
 * Per-CPU bucket heap: a power-of-two allocator over one contiguous region,
 * in the manner of the 4.4BSD kernel malloc. Buckets 5..20 (32 bytes to
 * 1 MB); blocks above 128 KB are whole page runs. One spinlock per region,
 * taken with interrupts off, so any CPU may free into any region.
 */
#ifndef PTL_UTIL_HEAP_H
#define PTL_UTIL_HEAP_H

#include <linux/types.h>
#include <linux/spinlock.h>

#define HEAP_NBUCKETS 21
#define HEAP_MINBUCKET 5
#define HEAP_MAXBUCKET 20
#define HEAP_LARGE 131072UL /* above this a block is a page run of its own */

struct heap_bucket {
	void *free;   /* free blocks, linked through their first word */
	long perpage; /* blocks per page run */
};

struct heap_usage {
	s16 bucket;
	u16 count; /* free blocks of a small run; pages of a large one */
};

struct heap_freerun {
	struct heap_freerun *next;
	u32 npages;
};

struct heap_region {
	struct heap_bucket bucket[HEAP_NBUCKETS];
	struct heap_usage *usage; /* one entry per page from base */
	unsigned long base;
	unsigned long end;
	unsigned long next; /* next never-used page */
	struct heap_freerun *freeruns;
	spinlock_t lock;
};

typedef void (*heap_error_fn)(const char *fmt, ...);

extern heap_error_fn error;
extern unsigned long heap_size;

/* The block must read as zeros: a large block cut from never-used pages is
 * handed out as it is. */
int malloc_init(void *start, unsigned long size, int cpu, heap_error_fn err);
void *heap_malloc(unsigned long size, int cpu);
void heap_free(void *block, int cpu);
/* The region of a CPU; the module keeps them in per-CPU data. */
struct heap_region *heap_region_of(int cpu);

#endif
