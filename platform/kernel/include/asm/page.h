/*
 * Page size and the direct mapping of node memory. Node memory is one file
 * whose offset is the physical address, mapped once; __pa and __va move
 * between that mapping and physical addresses. The mapping starts on a
 * 4 GiB boundary, so below 4 GiB the low 32 bits of a direct-mapped address
 * are its physical address, as on the machine.
 */
#ifndef NK_ASM_PAGE_H
#define NK_ASM_PAGE_H

#include <linux/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

/* Start of the direct mapping; valid once node memory is up. */
extern unsigned long nk_page_offset;
#define PAGE_OFFSET nk_page_offset

/* A kernel address outside the direct mapping has no physical address:
 * asking for one stops the node. */
unsigned long nk_pa(const volatile void *addr);
void *nk_va(unsigned long phys);
#define __pa(x) nk_pa((const volatile void *)(x))
#define __va(x) nk_va((unsigned long)(x))

/* True for a frame of the node's page allocator (not the chip windows). */
int pfn_valid(unsigned long pfn);
/* True for a direct-mapped address of such a frame. */
int virt_addr_valid(const volatile void *addr);

static inline int get_order(unsigned long size)
{
	int order = 0;

	size = (size - 1) >> PAGE_SHIFT;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}

#endif
