/*
 * The module-wide allocator. Every dynamic allocation of wyrmnet goes through
 * portals_mem_alloc / portals_mem_free; the 8-byte header in front of each
 * block says where it came from, so a block may be freed from any context on
 * any CPU. Blocks are always handed out zeroed.
 */
#ifndef PORTALS_MEM_H
#define PORTALS_MEM_H

#include <linux/types.h>
#include <asm/atomic.h>
#include <linux/threads.h>

struct portals_mem_header {
	u16 kind;      /* PTL_MEM_* */
	u16 cpu_order; /* heap: owning CPU; pages: the order; else 0 */
	u32 size;      /* requested size + header (0 for page blocks) */
} __attribute__((packed));
static_assert(sizeof(struct portals_mem_header) == 8,
	      "block header is 8 bytes");

#define PTL_MEM_KMALLOC 1
#define PTL_MEM_PAGES 2
#define PTL_MEM_VMALLOC 3
#define PTL_MEM_HEAP 4

#define PORTALS_HEAP_ORDER 11 /* 8 MB per CPU */
#define PORTALS_HEAP_BYTES (4096UL << PORTALS_HEAP_ORDER)
#define PTL_PAGE_ORDERS 13 /* orders 0..12 */

/* A zeroed block of at least size bytes, or NULL. */
void *portals_mem_alloc(size_t size);
/* The same, never from the per-CPU heap. */
void *__portals_mem_alloc(size_t size);
/* Frees a block either allocator returned (never NULL). */
void portals_mem_free(void *ptr);

int portals_heap_init(void);
void portals_heap_destroy(void);
int init_ptl_meminfo(void);
void exit_ptl_meminfo(void);

/* Time of day as seconds << 32 | microseconds. */
u64 now(void);

/* Statistics, read by the meminfo report and by tests. */
struct ptl_heap_stat {
	atomic_t inuse;	  /* bytes, headers included */
	atomic_t nallocs; /* outstanding allocations */
	int highwater;	  /* raised without a lock */
};
struct ptl_kmalloc_stat {
	int size;	/* size class */
	atomic_t inuse; /* bytes charged to it */
};
struct ptl_page_stat {
	atomic_t current;
	atomic_t total;
};
extern struct ptl_heap_stat ptl_heap_stats[NR_CPUS];
extern struct ptl_kmalloc_stat *kmalloc_stats;
extern int kmsizes;
extern struct ptl_page_stat ptl_page_stats[PTL_PAGE_ORDERS];
extern atomic_t ptl_vmalloc_bytes, ptl_vmalloc_blocks;

/* /proc/portals is shared by the meminfo report, the trace ring and the
 * configuration table; whichever comes first makes it, the last one out
 * removes it. */
struct proc_dir_entry;
extern struct proc_dir_entry *portals_proc_dir;
struct proc_dir_entry *portals_proc_get(void);
void portals_proc_put(void);

#endif
