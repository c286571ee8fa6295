/*
 * Virtually contiguous memory: pages of node memory mapped side by side into
 * the vmalloc range, each also reachable through the direct mapping. An area
 * is followed by an unmapped guard page.
 */
#ifndef NK_LINUX_VMALLOC_H
#define NK_LINUX_VMALLOC_H

#include <linux/mm.h>

extern unsigned long nk_vmalloc_start, nk_vmalloc_end;
#define VMALLOC_START nk_vmalloc_start
#define VMALLOC_END nk_vmalloc_end

void *vmalloc_node(unsigned long size, int node);
#define vmalloc(size) vmalloc_node(size, 0)
/* Pages below 4 GB. */
void *vmalloc_32(unsigned long size);
void vfree(void *addr);

#endif
