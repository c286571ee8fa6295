/*
 * The module-wide allocator: the CPU's own heap first, then the kernel's
 * small-object allocator, whole page blocks and, where sleeping is allowed,
 * vmalloc. The header in front of every block records the source so that
 * portals_mem_free can run anywhere, interrupt context included; vmalloc
 * blocks freed there are handed to a work item because vfree may sleep.
 */
#include <execinfo.h>
#include <stdarg.h>

#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/hardirq.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/percpu.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/time.h>
#include <linux/vmalloc.h>
#include <linux/workqueue.h>
#include <asm/bug.h>
#include <asm/page.h>
#include <asm/system.h>

#include "heap.h"
#include "portals_mem.h"
#include "ptl_trace.h"

/* Callers get a pointer this far past the real start of a block, and portals_mem_free steps back
   by the same amount. Sizes passed to the allocators and counted in the statistics include it. */
#define HDRSZ sizeof(struct portals_mem_header)

extern struct heap_region *heap_regions;

/* NULL before portals_heap_init and after portals_heap_destroy, and portals_mem_alloc then goes
   straight to the kernel allocators. */
void **portals_heap; /* per-CPU heap blocks, by CPU */
struct ptl_heap_stat ptl_heap_stats[NR_CPUS];
/* One entry per kernel size class, kmsizes in all. While kmsizes is 0 the accounting loops in the
   allocate and free paths do nothing. */
struct ptl_kmalloc_stat *kmalloc_stats;
int kmsizes;
struct ptl_page_stat ptl_page_stats[PTL_PAGE_ORDERS];
atomic_t ptl_vmalloc_bytes, ptl_vmalloc_blocks;

/* Blocks waiting for ptl_vfree. The list node is written over the start of the dead block itself,
   so queueing one needs no memory. */
static LIST_HEAD(ptl_vfree_list);
static DEFINE_SPINLOCK(ptl_vfree_lock);
static void ptl_vfree(void *unused);
static DECLARE_WORK(ptl_vfree_work, ptl_vfree, NULL);

/* One node of memory here; the heaps would follow cpu_to_node otherwise. */
static inline int ptl_cpu_node(int cpu)
{
	return 0;
}

static inline int ptl_atomic_context(void)
{
	return in_interrupt() || irqs_disabled();
}

/* Smallest order whose page block holds s bytes. With 4096-byte pages, 4096 gives 0, 4097 gives 1
   and 20000 gives 3 (32768 bytes). */
static int size_order(unsigned long s)
{
	int order = 0;

	while ((PAGE_SIZE << order) < s)
		order++;
	return order;
}

/* Fills in the header and returns the caller's pointer behind it. cpu_order is the owning CPU for
   a heap block and the page order for a page block; the other kinds leave it 0. */
static void *finish(void *block, u16 kind, u16 cpu_order, u32 size)
{
	struct portals_mem_header *h = (struct portals_mem_header *)block;

	h->kind = kind;
	h->cpu_order = cpu_order;
	h->size = size;
	return (char *)block + HDRSZ;
}

/* s already includes the header. Each source is tried only after the one before it has failed or
   been ruled out by order, and each hands back zeroed memory. */
static void *ptl_alloc_kernel(unsigned long s, int order)
{
	int atomic = ptl_atomic_context();
	gfp_t flags = atomic ? GFP_ATOMIC : GFP_KERNEL;
	int node = ptl_cpu_node(smp_processor_id());
	void *p;

	if (order <= 5) {
		p = kmalloc_node(s, flags, node);
		if (p) {
			int i;

			memset(p, 0, s);
			/* The bytes are charged to the first class that fits. portals_mem_free repeats this
			   search with the size from the header, so both must use the same rule or the counters
			   drift. */
			for (i = 0; i < kmsizes; i++) {
				if ((unsigned long)kmalloc_stats[i].size >= s) {
					atomic_add(s, &kmalloc_stats[i].inuse);
					break;
				}
			}
			return finish(p, PTL_MEM_KMALLOC, 0, s);
		}
	}
	if (order < PTL_PAGE_ORDERS) {
		/* Zeroed by the page allocator: a large block nobody has used
		 * yet (the message pool) then costs nothing until it is. */
		struct page *pg = alloc_pages_node(
			node, flags | __GFP_ZERO | (order ? __GFP_COMP : 0),
			order);

		if (pg) {
			p = page_address(pg);
			atomic_inc(&ptl_page_stats[order].current);
			atomic_inc(&ptl_page_stats[order].total);
			/* The size stays 0 because freeing a page block needs only its order. */
			return finish(p, PTL_MEM_PAGES, order, 0);
		}
	}
	/* vmalloc may sleep, so an atomic caller gets NULL here and must cope with it. */
	if (atomic)
		return NULL;
	p = vmalloc_node(s, node);
	if (!p)
		return NULL;
	memset(p, 0, s);
	atomic_add(s, &ptl_vmalloc_bytes);
	atomic_inc(&ptl_vmalloc_blocks);
	return finish(p, PTL_MEM_VMALLOC, 0, s);
}

void *portals_mem_alloc(size_t size)
{
	unsigned long s = size + HDRSZ;
	int order = size_order(s);

	/* A full heap is no failure: when heap_malloc returns NULL the request falls through to the
	   kernel allocators. */
	if (order <= PORTALS_HEAP_ORDER && portals_heap) {
		int cpu = smp_processor_id();
		void *p = heap_malloc(s, cpu);

		if (p) {
			struct ptl_heap_stat *st = &ptl_heap_stats[cpu];
			int inuse;

			inuse = atomic_add_return(s, &st->inuse);
			atomic_inc(&st->nallocs);
			/* A racing update may lose a peak; the report is
			 * advisory. */
			if (inuse >
			    __atomic_load_n(&st->highwater, __ATOMIC_RELAXED))
				__atomic_store_n(&st->highwater, inuse,
						 __ATOMIC_RELAXED);
			/* The CPU goes into the header because the block may be freed on another one, and it
			   has to return to the heap it came from. */
			return finish(p, PTL_MEM_HEAP, cpu, s);
		}
	}
	return ptl_alloc_kernel(s, order);
}
EXPORT_SYMBOL(portals_mem_alloc);

/* Skips the per-CPU heap even when it has room. The header is the same, so portals_mem_free takes
   these blocks too. */
void *__portals_mem_alloc(size_t size)
{
	unsigned long s = size + HDRSZ;

	return ptl_alloc_kernel(s, size_order(s));
}
EXPORT_SYMBOL(__portals_mem_alloc);

static void ptl_vfree(void *unused)
{
	LIST_HEAD(mine);
	struct list_head *pos, *n;
	unsigned long flags;

	spin_lock_irqsave(&ptl_vfree_lock, flags);
	/* The whole list is taken in one go, so a single run serves every block queued before it, and
	   vfree is then called without the spinlock held. */
	list_splice_init(&ptl_vfree_list, &mine);
	spin_unlock_irqrestore(&ptl_vfree_lock, flags);
	/* The safe form reads the next pointer first, since vfree destroys the node along with its
	   block. */
	list_for_each_safe(pos, n, &mine) vfree((void *)pos);
}

/* ptr must be a non-null pointer from portals_mem_alloc or __portals_mem_alloc, as the header in
   front of it is read unchecked. */
void portals_mem_free(void *ptr)
{
	struct portals_mem_header *hp =
		(struct portals_mem_header *)((char *)ptr - HDRSZ);
	/* Work from a copy: the header is gone once the block is freed or the list node overwrites it,
	   yet the counters are updated from it afterwards. */
	struct portals_mem_header h = *hp;
	unsigned long flags;
	int i;

	switch (h.kind) {
	case PTL_MEM_HEAP:
		heap_free(hp, h.cpu_order);
		/* The counters belong to the CPU that allocated, which need not be the one running now. */
		atomic_dec(&ptl_heap_stats[h.cpu_order].nallocs);
		atomic_sub(h.size, &ptl_heap_stats[h.cpu_order].inuse);
		break;
	case PTL_MEM_KMALLOC:
		kfree(hp);
		for (i = 0; i < kmsizes; i++) {
			if ((unsigned long)kmalloc_stats[i].size >= h.size) {
				atomic_sub(h.size, &kmalloc_stats[i].inuse);
				break;
			}
		}
		break;
	case PTL_MEM_PAGES:
		free_pages((unsigned long)hp, h.cpu_order);
		atomic_dec(&ptl_page_stats[h.cpu_order].current);
		break;
	case PTL_MEM_VMALLOC:
		atomic_sub(h.size, &ptl_vmalloc_bytes);
		atomic_dec(&ptl_vmalloc_blocks);
		if (!ptl_atomic_context()) {
			vfree(hp);
			break;
		}
		spin_lock_irqsave(&ptl_vfree_lock, flags);
		list_add((struct list_head *)(void *)((char *)ptr - HDRSZ),
			 &ptl_vfree_list);
		spin_unlock_irqrestore(&ptl_vfree_lock, flags);
		/* If the work is already pending this adds nothing, and the pending run picks up the new
		   block from the list. */
		schedule_work(&ptl_vfree_work);
		break;
	/* Reached when the header was overwritten or the pointer came from elsewhere. No source can be
	   chosen for the block, so the kernel stops here. */
	default:
		printk("portals_mem_free: unknown allocation type: 0x%x, "
		       "data16: 0x%x, data32: 0x%x\n",
		       h.kind, h.cpu_order, h.size);
		BUG();
	}
}
EXPORT_SYMBOL(portals_mem_free);

/* Seconds in the upper 32 bits, microseconds in the lower: 1 s and 5 us give 0x100000005. Values
   compare in time order, but a difference across a second boundary is not a count of microseconds. */
u64 now(void)
{
	struct timeval tv;

	do_gettimeofday(&tv);
	return ((u64)tv.tv_sec << 32) | (u64)tv.tv_usec;
}

/*
 * Heap errors may come from interrupt context with nobody to read a
 * message: leave a trace entry with the callers instead.
 */
static void malloc_error(const char *fmt, ...)
{
	void *frames[5] = {0};
	int n = backtrace(frames, 5);

	(void)n;
	/* frames[0] is this function, so the entry starts with its caller. A shallower stack leaves
	   zeros in the remaining slots. */
	ptl_trace(NULL, "heapFAIL", 4, (u64)(unsigned long)frames[1],
		  (u64)(unsigned long)frames[2], (u64)(unsigned long)frames[3],
		  (u64)(unsigned long)frames[4]);
}

/* Returns 0 with a heap for each online CPU, or -ENOMEM with everything undone and both globals
   NULL again, so the module can run without heaps. */
int portals_heap_init(void)
{
	int cpu, done = 0;
	int done_cpus[NR_CPUS];

	portals_heap = (void **)kcalloc(NR_CPUS, sizeof(void *), GFP_KERNEL);
	heap_regions = alloc_percpu(struct heap_region);
	if (!portals_heap || !heap_regions)
		goto fail;
	memset(ptl_heap_stats, 0, sizeof(ptl_heap_stats));
	for_each_online_cpu(cpu)
	{
		struct page *pg;
		char *block;

		printk("(cpu %d: node %d) allocating %lu bytes for portals "
		       "heap\n",
		       cpu, ptl_cpu_node(cpu), PORTALS_HEAP_BYTES);
		pg = alloc_pages_node(ptl_cpu_node(cpu),
				      GFP_KERNEL | __GFP_ZERO,
				      PORTALS_HEAP_ORDER);
		if (!pg)
			goto fail;
		block = (char *)page_address(pg);
		printk("heap start: 0x%lx, end: 0x%lx\n", __pa(block),
		       __pa(block) + PORTALS_HEAP_BYTES);
		portals_heap[cpu] = block;
		/* CPU numbers may have gaps, so the unwinding below follows this record instead of
		   counting down from the last CPU. */
		done_cpus[done++] = cpu;
		malloc_init(block, PORTALS_HEAP_BYTES, cpu, malloc_error);
	}
	return 0;

fail:
	printk("Portals: couldn't allocate portals heap!\n");
	while (done > 0) {
		cpu = done_cpus[--done];
		free_pages((unsigned long)portals_heap[cpu],
			   PORTALS_HEAP_ORDER);
	}
	if (heap_regions)
		free_percpu(heap_regions);
	heap_regions = NULL;
	kfree(portals_heap);
	portals_heap = NULL;
	return -ENOMEM;
}

/* Does nothing if there are no heaps, as after a failed init. Heap blocks must all have been freed
   by now, because their memory goes with the pages. */
void portals_heap_destroy(void)
{
	void **heaps = portals_heap;
	int cpu;

	if (!heaps)
		return;
	/* Later allocations go to the kernel allocators. */
	portals_heap = NULL;
	/* Slots of CPUs that were not online at init are still NULL from kcalloc. */
	for (cpu = 0; cpu < NR_CPUS; cpu++)
		if (heaps[cpu])
			free_pages((unsigned long)heaps[cpu],
				   PORTALS_HEAP_ORDER);
	free_percpu(heap_regions);
	heap_regions = NULL;
	kfree(heaps);
}

/* /proc/portals, shared with the trace ring and the configuration table. */
struct proc_dir_entry *portals_proc_dir;
static int portals_proc_users;

/* The first user creates the directory and later ones share it. A NULL return takes no reference,
   so it must not be matched by portals_proc_put. */
struct proc_dir_entry *portals_proc_get(void)
{
	if (!portals_proc_dir) {
		portals_proc_dir = proc_mkdir("portals", NULL);
		if (!portals_proc_dir)
			return NULL;
	}
	portals_proc_users++;
	return portals_proc_dir;
}

void portals_proc_put(void)
{
	if (--portals_proc_users > 0)
		return;
	remove_proc_entry("portals", NULL);
	portals_proc_dir = NULL;
	portals_proc_users = 0;
}

/*
 * A writer over the window [off, off + count) of a text that may be longer
 * than the /proc page: bytes before the window are counted and dropped, so a
 * reader continues by offset however many CPUs the report lists.
 */
struct ptl_pwin {
	char *page;
	long off;
	int count;
	int len;    /* bytes placed in the page */
	long total; /* length of the whole text so far */
};

/* One call adds at most 255 characters; anything longer is cut. */
static void pwin_printf(struct ptl_pwin *w, const char *fmt, ...)
{
	char line[256];
	va_list ap;
	int n, i;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	/* vsnprintf returns the length the full text would have had, which could run past the end of
	   line. */
	if (n >= (int)sizeof(line))
		n = sizeof(line) - 1;
	/* total advances for dropped bytes too. With off 10 and count 4, characters 10 to 13 of the
	   text land in page[0] to page[3]. */
	for (i = 0; i < n; i++, w->total++)
		if (w->total >= w->off && w->len < w->count)
			w->page[w->len++] = line[i];
}

/* Byte counts of the kmalloc and vmalloc tables: in K from 1024 up. */
static void pwin_bytes(struct ptl_pwin *w, const char *fmt, int bytes,
		       int count)
{
	if (bytes >= 1024)
		pwin_printf(w, fmt, bytes / 1024, "K", count);
	else
		pwin_printf(w, fmt, bytes, " ", count);
}

/* The whole report is produced again on each read and the window picks its part, so counters that
   change between two reads can shift the text. */
static int ptl_meminfo_read(char *page, char **start, off_t off, int count,
			    int *eof, void *data)
{
	struct ptl_pwin w = {page, off, count, 0, 0};
	int cpu, order, i;
	long cur = 0, pages = 0, total = 0, ktotal = 0;

	for_each_online_cpu(cpu)
	{
		struct ptl_heap_stat *st = &ptl_heap_stats[cpu];
		int inuse = atomic_read(&st->inuse);
		int hw = __atomic_load_n(&st->highwater, __ATOMIC_RELAXED);

		pwin_printf(&w, "heap stats for cpu %u:\n", cpu);
		pwin_printf(&w, "MemTotal:  %12u KB\n", 8192);
		if (inuse > 1024)
			pwin_printf(&w, "MemUsed:   %12d %s\n", inuse / 1024,
				    "KB");
		else
			pwin_printf(&w, "MemUsed:   %12d %s\n", inuse, "B");
		if ((unsigned)hw > 1024)
			pwin_printf(&w, "HighWater: %12u %s\n",
				    (unsigned)hw / 1024, "KB");
		else
			pwin_printf(&w, "HighWater: %12u %s\n", (unsigned)hw,
				    "B");
		pwin_printf(&w, "Outstanding allocations: %d\n\n",
			    atomic_read(&st->nallocs));
	}

	pwin_printf(&w, "alloc_pages stats:\n");
	pwin_printf(&w, "<order> <current allocs> <current pages> <current KB> "
			"<allocs since boot>\n");
	for (order = 0; order < PTL_PAGE_ORDERS; order++) {
		int c = atomic_read(&ptl_page_stats[order].current);
		int t = atomic_read(&ptl_page_stats[order].total);

		/* Two live blocks of order 3 show as 16 pages and 64 KB, taking a page as 4 KB. */
		pwin_printf(&w, "     %2d     %12d    %12d %12d        %12d\n",
			    order, c, c << order, 4 * (c << order), t);
		cur += c;
		pages += (long)c << order;
		total += t;
	}
	pwin_printf(&w, "  total     %12d    %12d %12d        %12d\n", (int)cur,
		    (int)pages, (int)(4 * pages), (int)total);

	pwin_printf(&w, "\nkmalloc stats:\n");
	pwin_printf(&w, "<size>      <current bytes>\n");
	for (i = 0; i < kmsizes; i++) {
		int b = atomic_read(&kmalloc_stats[i].inuse);

		pwin_printf(&w, "size-%-6d   ", kmalloc_stats[i].size);
		pwin_bytes(&w, "%12d%s\n", b, 0);
		ktotal += b;
	}
	pwin_printf(&w, "total         ");
	pwin_bytes(&w, "%12d%s\n", (int)ktotal, 0);

	pwin_printf(&w, "\nvmalloc stats:\n");
	pwin_printf(&w, "<bytes allocated>  <number of allocations>\n");
	pwin_bytes(&w, "    %12d%s             %12d\n",
		   atomic_read(&ptl_vmalloc_bytes),
		   atomic_read(&ptl_vmalloc_blocks));

	*start = page;
	/* For a text of 5000 bytes, a read at 4096 with count 1024 reaches 5120, so it returns the
	   last 904 bytes and sets eof. */
	if (off + count >= w.total)
		*eof = 1;
	return w.len;
}

int init_ptl_meminfo(void)
{
	int i;

	if (!portals_proc_get())
		return -ENOMEM;
	create_proc_read_entry("meminfo", 0444, portals_proc_dir,
			       ptl_meminfo_read, NULL);
	/* The kernel's table ends in a size of 0 or of all ones; neither is counted as a class. */
	for (kmsizes = 0; malloc_sizes[kmsizes].cs_size != 0 &&
			  malloc_sizes[kmsizes].cs_size != (size_t)-1;
	     kmsizes++)
		;
	kmalloc_stats = (struct ptl_kmalloc_stat *)kcalloc(
		kmsizes, sizeof(*kmalloc_stats), GFP_KERNEL);
	if (!kmalloc_stats) {
		remove_proc_entry("meminfo", portals_proc_dir);
		portals_proc_put();
		kmsizes = 0;
		return -ENOMEM;
	}
	for (i = 0; i < kmsizes; i++)
		kmalloc_stats[i].size = malloc_sizes[i].cs_size;
	/* Counting starts from zero here, so blocks should not be outstanding yet: freeing one later
	   would push its counter below zero. */
	memset(ptl_page_stats, 0, sizeof(ptl_page_stats));
	memset(ptl_heap_stats, 0, sizeof(ptl_heap_stats));
	return 0;
}

void exit_ptl_meminfo(void)
{
	/* Deferred vfrees still queued must run while their code is here. */
	flush_scheduled_work();
	remove_proc_entry("meminfo", portals_proc_dir);
	portals_proc_put();
	kfree(kmalloc_stats);
	kmalloc_stats = NULL;
	/* With no classes left, kmalloc blocks can still be allocated and freed, only uncounted. */
	kmsizes = 0;
}
