#ifndef _LINUX_SWAP_H
#define _LINUX_SWAP_H

/* Frames free in the page allocator. */
unsigned int nr_free_pages(void);

#endif
