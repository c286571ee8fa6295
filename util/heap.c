/*
 * Per-CPU bucket heap. Each region is a run of pages with a usage table in
 * front: one entry per page says which bucket the page run belongs to and
 * how many of its blocks are free (or, for a large block, how many pages it
 * spans). Small page runs stay with their bucket for good; large runs go
 * back on a free-run list that is reused only by a request of the same
 * page count, which keeps the common sizes fast and the code small.
 */
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/percpu.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <asm/page.h>

#include "heap.h"

heap_error_fn error;
unsigned long heap_size;
/* Per-CPU region records (alloc_percpu), set up by the module. */
struct heap_region *heap_regions;

struct heap_region *heap_region_of(int cpu)
{
	return per_cpu_ptr(heap_regions, cpu);
}

static int bucket_index(unsigned long size)
{
	int idx = HEAP_MINBUCKET;

	while (idx < HEAP_MAXBUCKET && size > (1UL << idx))
		idx++;
	return idx;
}

static inline struct heap_usage *usage_of(struct heap_region *r,
					  unsigned long addr)
{
	return &r->usage[(addr - r->base) >> PAGE_SHIFT];
}

static void *get_pages(struct heap_region *r, unsigned long npg)
{
	struct heap_freerun **pp, *run;
	unsigned long p;

	for (pp = &r->freeruns; (run = *pp) != NULL; pp = &run->next) {
		if (run->npages == npg) {
			*pp = run->next;
			return run;
		}
	}
	p = r->next;
	if (p + npg * PAGE_SIZE > r->end)
		return NULL;
	r->next = p + npg * PAGE_SIZE;
	return (void *)p;
}

static void *malloc_region(struct heap_region *r, unsigned long size)
{
	int idx = bucket_index(size);
	struct heap_bucket *b = &r->bucket[idx];
	struct heap_usage *u;
	unsigned long flags;
	const char *complaint = NULL;
	char *block;

	spin_lock_irqsave(&r->lock, flags);
	if (!b->free) {
		unsigned long allocsize =
			size <= HEAP_LARGE ? 1UL << idx : PAGE_ALIGN(size);
		unsigned long npg = (allocsize + PAGE_SIZE - 1) >> PAGE_SHIFT;
		/* Pages from the never-used end still hold the zeros the
		 * region came with. */
		unsigned long fresh = r->next;
		char *run = (char *)get_pages(r, npg);
		char *cp;

		if (!run) {
			spin_unlock_irqrestore(&r->lock, flags);
			if (error)
				error("pid %d: malloc: failed allocation of "
				      "%lu bytes (npg:%d) from private heap",
				      current->pid, size, (int)npg);
			return NULL;
		}
		u = usage_of(r, (unsigned long)run);
		u->bucket = idx;
		if (size > HEAP_LARGE) {
			u->count = npg;
			spin_unlock_irqrestore(&r->lock, flags);
			/* Writing zeros there would only make the host back
			 * pages nobody has used yet. */
			if ((unsigned long)run != fresh)
				memset(run, 0, size);
			return run;
		}
		u->count = b->perpage;
		/* Lowest address first on the list. */
		for (cp = run + (npg << PAGE_SHIFT) - allocsize; cp >= run;
		     cp -= allocsize) {
			*(void **)cp = b->free;
			b->free = cp;
		}
	}
	block = (char *)b->free;
	u = usage_of(r, (unsigned long)block);
	if (u->bucket != idx)
		complaint = "malloc: wrong bucket";
	else if (u->count == 0)
		complaint = "malloc: lost data";
	else
		u->count--;
	b->free = *(void **)block;
	spin_unlock_irqrestore(&r->lock, flags);
	if (complaint && error)
		error(complaint);
	memset(block, 0, size);
	return block;
}

static void free_region(struct heap_region *r, void *block)
{
	struct heap_usage *u;
	unsigned long flags;
	int twice = 0;

	if (!block)
		return;
	spin_lock_irqsave(&r->lock, flags);
	u = usage_of(r, (unsigned long)block);
	if ((1UL << u->bucket) > HEAP_LARGE) {
		struct heap_freerun *run = (struct heap_freerun *)block;

		run->next = r->freeruns;
		run->npages = u->count;
		r->freeruns = run;
		u->bucket = 0;
		u->count = 0;
	} else if (u->count >= r->bucket[u->bucket].perpage) {
		/*
		 * Every block of the run is free already: this one was freed
		 * before. Pushing it again would hand it out twice.
		 */
		twice = 1;
	} else {
		struct heap_bucket *b = &r->bucket[u->bucket];

		u->count++;
		*(void **)block = b->free;
		b->free = block;
	}
	spin_unlock_irqrestore(&r->lock, flags);
	if (twice && error)
		error("free: multiple frees to region 0x%lx",
		      (unsigned long)block);
}

int malloc_init(void *start, unsigned long size, int cpu, heap_error_fn err)
{
	struct heap_region *r;
	unsigned long pages, tpages;
	int i;

	if (cpu < 0 || cpu >= num_online_cpus() || !heap_regions)
		return -EINVAL;
	r = heap_region_of(cpu);
	memset(r, 0, sizeof(*r));
	spin_lock_init(&r->lock);
	r->next = ((unsigned long)start + PAGE_SIZE) & PAGE_MASK;
	r->end = ((unsigned long)start + size - PAGE_SIZE) & PAGE_MASK;
	error = err;
	pages = (r->end - r->next) >> PAGE_SHIFT;
	tpages = 4 * pages / PAGE_SIZE + 1;
	r->usage = (struct heap_usage *)r->next;
	r->next += tpages << PAGE_SHIFT;
	r->base = r->next;
	for (i = 0; i < HEAP_NBUCKETS; i++)
		r->bucket[i].perpage =
			(1UL << i) < PAGE_SIZE ? PAGE_SIZE >> i : 1;
	heap_size = r->end - r->base;
	return 0;
}

void *heap_malloc(unsigned long size, int cpu)
{
	return malloc_region(heap_region_of(cpu), size);
}

void heap_free(void *block, int cpu)
{
	free_region(heap_region_of(cpu), block);
}
