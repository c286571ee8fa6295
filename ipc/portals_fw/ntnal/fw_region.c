/*
 * Firmware memory regions: a best-fit allocator over an address range the
 * driver carves up itself (chip memory for descriptor lists and firmware
 * structures, the reserved host memory, each process's event area). The
 * first exact fit wins; otherwise the smallest larger block is split.
 */
#include <linux/kernel.h>

#include "ntnal.h"

struct fw_region *create_fw_region(u64 base, int size)
{
	struct fw_region *r = (struct fw_region *)portals_mem_alloc(sizeof(*r));

	if (!r)
		return NULL;
	r->start = base;
	r->size = (u32)size;
	r->used = 0;
	r->prev = r->next = NULL;
	r->head = r;
	spin_lock_init(&r->lock);
	return r;
}

struct fw_region *fwalloc(struct fw_region *region, int size)
{
	struct fw_region *head = region->head, *b, *best = NULL, *rest;
	unsigned long flags;

	if (size <= 0)
		return NULL;
	spin_lock_irqsave(&head->lock, flags);
	for (b = head; b; b = b->next) {
		if (b->used)
			continue;
		if (b->size == (u32)size) {
			b->used = 1;
			spin_unlock_irqrestore(&head->lock, flags);
			return b;
		}
		if (b->size > (u32)size && (!best || b->size < best->size))
			best = b;
	}
	if (!best) {
		spin_unlock_irqrestore(&head->lock, flags);
		return NULL;
	}
	/* Without a descriptor for the remainder the block goes out whole. */
	rest = (struct fw_region *)portals_mem_alloc(sizeof(*rest));
	if (rest) {
		rest->start = best->start + (u32)size;
		rest->size = best->size - (u32)size;
		rest->used = 0;
		rest->head = head;
		rest->prev = best;
		rest->next = best->next;
		if (best->next)
			best->next->prev = rest;
		best->next = rest;
		best->size = (u32)size;
	}
	best->used = 1;
	spin_unlock_irqrestore(&head->lock, flags);
	return best;
}

void fwfree(struct fw_region *b)
{
	struct fw_region *head = b->head, *next, *gone = NULL, *absorbed = NULL;
	unsigned long flags;

	spin_lock_irqsave(&head->lock, flags);
	b->used = 0;
	next = b->next;
	if (next && !next->used) {
		b->size += next->size;
		b->next = next->next;
		if (next->next)
			next->next->prev = b;
		absorbed = next;
	}
	if (b->prev && !b->prev->used) {
		struct fw_region *prev = b->prev;

		prev->size += b->size;
		prev->next = b->next;
		if (b->next)
			b->next->prev = prev;
		gone = b;
	}
	spin_unlock_irqrestore(&head->lock, flags);
	if (absorbed)
		portals_mem_free(absorbed);
	if (gone)
		portals_mem_free(gone);
}

void destroy_fw_region(struct fw_region *region)
{
	struct fw_region *b, *next;

	if (!region)
		return;
	for (b = region->head->next; b; b = next) {
		next = b->next;
		portals_mem_free(b);
	}
	portals_mem_free(region->head);
}
