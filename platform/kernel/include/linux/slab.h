/*
 * Small-object allocator: blocks rounded up to the next size class, from
 * node memory, so each has a physical address. __GFP_DMA/__GFP_DMA32 blocks
 * lie below 4 GB.
 */
#ifndef NK_LINUX_SLAB_H
#define NK_LINUX_SLAB_H

#include <linux/gfp.h>
#include <linux/types.h>

/* The size classes, smallest first; cs_size 0 ends the table. */
struct cache_sizes {
	size_t cs_size;
};
extern struct cache_sizes malloc_sizes[];

void *kmalloc_node(size_t size, gfp_t flags, int node);
#define kmalloc(size, flags) kmalloc_node(size, flags, 0)
#define kzalloc(size, flags) kmalloc_node(size, (flags) | __GFP_ZERO, 0)

static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > (size_t)-1 / size)
		return NULL;
	return kzalloc(n * size, flags);
}

void kfree(const void *objp);
/* The usable size of a block: its size class. */
size_t ksize(const void *objp);

#endif
