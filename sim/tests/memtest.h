// The node-memory test module's device interface, shared with its tests.
#pragma once

#include <linux/ioctl.h>

struct memtest_req {
    unsigned long addr; /* MEMTEST_PIN: the caller's memory */
    unsigned long len;
    int slot;              /* the pin's slot */
    unsigned char pattern; /* byte i becomes pattern + i */
    unsigned long out;     /* *_KREAD: the caller's buffer for the kernel's view */
};

#define MEMTEST_PIN _IOWR('m', 1, struct memtest_req)  /* the slot, or -EFAULT */
#define MEMTEST_FILL _IOW('m', 2, struct memtest_req)  /* writes the pinned pages */
#define MEMTEST_KREAD _IOW('m', 3, struct memtest_req) /* reads them into out */
#define MEMTEST_UNPIN _IOW('m', 4, struct memtest_req)
#define MEMTEST_FREE_PAGES _IO('m', 5)                    /* the node's free frames */
#define MEMTEST_MAP_FILL _IOW('m', 6, struct memtest_req) /* writes the mapped area */
#define MEMTEST_MAP_KREAD _IOW('m', 7, struct memtest_req)
#define MEMTEST_CLOSES _IO('m', 8) /* vm_ops close calls so far */
/* The driver maps its file into the caller itself (len bytes, the address
 * written to out) or unmaps [addr, addr + len) there. */
#define MEMTEST_KMAP _IOW('m', 9, struct memtest_req)
#define MEMTEST_KUNMAP _IOW('m', 10, struct memtest_req)
