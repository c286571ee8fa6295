/*
 * Physically contiguous memory for both bridges: blocks of the host memory
 * the node kernel reserved for the chip at boot.
 */
#include <asm/page.h>

#include "../ntnal/ntnal.h"

void *ukbridge_malloc_phys(size_t size, void **kaddr, unsigned long *paddr)
{
	struct fw_region *blk;

	if (!portals_hostregion || !size || size > 0x7FFFFFFF)
		return NULL;
	blk = fwalloc(portals_hostregion, (int)size);
	if (!blk)
		return NULL;
	*kaddr = (void *)(unsigned long)blk->start;
	*paddr = __pa(blk->start);
	return blk;
}

void ukbridge_free_phys(void *handle)
{
	if (handle)
		fwfree((struct fw_region *)handle);
}
