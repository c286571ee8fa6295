/*
 * Page frames. Every frame of node memory has a struct page in mem_map, in
 * frame order; a compound block (allocated with __GFP_COMP) keeps its
 * references on its head page. A frame's record is all zeros until the page
 * allocator first writes it, so frames nobody used cost no memory.
 */
#ifndef NK_LINUX_MM_H
#define NK_LINUX_MM_H

#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/page-flags.h>
#include <linux/types.h>
#include <asm/page.h>
#include <asm/pgtable.h>

struct address_space;

struct page {
	unsigned long flags;	/* PG_* bits */
	int _count;		/* references; 0 while free */
	int _mapcount;		/* user mappings, -1 for none */
	unsigned long private_; /* owner's data (page_private; "private" is a
				   C++ keyword); order while PG_buddy */
	struct address_space *mapping;
	unsigned long
		index; /* owner's data; order in page[1] of a compound block */
	struct page *first_page; /* head of the compound block */
};

/* The records of every frame from mem_map_pfn on, set at boot. */
extern struct page *mem_map;
extern unsigned long mem_map_pfn;

struct page *pfn_to_page(unsigned long pfn);
static inline unsigned long page_to_pfn(const struct page *page)
{
	return mem_map_pfn + (unsigned long)(page - mem_map);
}
#define virt_to_page(kaddr) pfn_to_page(__pa(kaddr) >> PAGE_SHIFT)
#define page_address(page) __va(page_to_pfn(page) << PAGE_SHIFT)
#define lowmem_page_address(page) page_address(page)

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (v))

static inline struct page *compound_head(struct page *page)
{
	return PageCompound(page) ? page->first_page : page;
}

static inline int page_count(struct page *page)
{
	return __atomic_load_n(&compound_head(page)->_count, __ATOMIC_ACQUIRE);
}

static inline void set_page_count(struct page *page, int v)
{
	__atomic_store_n(&page->_count, v, __ATOMIC_RELEASE);
}

static inline int page_mapcount(struct page *page)
{
	return __atomic_load_n(&page->_mapcount, __ATOMIC_ACQUIRE) + 1;
}

static inline int page_mapped(struct page *page)
{
	return page_mapcount(page) > 0;
}

static inline void get_page(struct page *page)
{
	__atomic_add_fetch(&compound_head(page)->_count, 1, __ATOMIC_ACQ_REL);
}

/* Drops a reference; the last one frees the page, or the whole block of a
 * compound page. */
void put_page(struct page *page);

/* Pages of a vmalloc area. */
int is_vmalloc_addr(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

/* ---- user address spaces ---- */

#define VM_READ 0x00000001
#define VM_WRITE 0x00000002
#define VM_EXEC 0x00000004
#define VM_SHARED 0x00000008
#define VM_MAYREAD 0x00000010
#define VM_MAYWRITE 0x00000020
#define VM_MAYEXEC 0x00000040
#define VM_MAYSHARE 0x00000080
#define VM_GROWSDOWN 0x00000100
#define VM_LOCKED 0x00002000
#define VM_IO 0x00004000
#define VM_DONTCOPY 0x00020000
#define VM_DONTEXPAND 0x00040000
#define VM_RESERVED 0x00080000
#define VM_HUGETLB 0x00400000

struct file;
struct vm_area_struct;
struct mm_struct;
struct task_struct;

#define NOPAGE_SIGBUS ((struct page *)0)
#define NOPAGE_OOM ((struct page *)-1)
#define VM_FAULT_MINOR 1
#define VM_FAULT_MAJOR 2

struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	/* The page at address with a reference for the mapping, or NOPAGE_*. */
	struct page *(*nopage)(struct vm_area_struct *area,
			       unsigned long address, int *type);
};

struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start, vm_end; /* [vm_start, vm_end) */
	struct vm_area_struct *vm_next;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff; /* offset in the file, in pages */
	struct file *vm_file;
	void *vm_private_data;
};

/* The first area that ends above addr, or NULL. Under mmap_sem. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);

/* Mapping and unmapping in any address space; the caller holds mmap_sem for
 * writing. do_mmap maps anonymous memory when file is NULL. */
unsigned long do_mmap_pgoff(struct mm_struct *mm, struct file *file,
			    unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flags,
			    unsigned long pgoff);
/* do_mmap_pgoff in the current task's address space. */
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flags,
		      unsigned long offset);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
/* mprotect(2) on mm (mmap_sem taken inside). */
int do_mprotect(struct mm_struct *mm, unsigned long start, size_t len,
		unsigned long prot);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);

/* Pins len pages of mm from start (faulting them in; write breaks
 * copy-on-write; force ignores the area's protection). The number pinned,
 * or -errno when none was. Each page holds a reference for the caller
 * (page_cache_release / put_page). The caller holds mmap_sem for reading. */
int get_user_pages(struct task_struct *tsk, struct mm_struct *mm,
		   unsigned long start, int len, int write, int force,
		   struct page **pages, struct vm_area_struct **vmas);

#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
/* The page mapped at address, without faulting (NULL if none or, with
 * FOLL_WRITE, not writable); FOLL_GET takes a reference. */
struct page *follow_page(struct mm_struct *mm, unsigned long address,
			 unsigned int foll_flags);

/* Maps frames into a driver's area at mmap time (an I/O area: no page
 * references, not copied as copy-on-write). */
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr,
		    unsigned long pfn, unsigned long size, pgprot_t prot);
/* Unmaps a range's pages (the notifiers' invalidate_range first). */
void zap_page_range(struct vm_area_struct *vma, unsigned long address,
		    unsigned long size, void *details);

#define page_cache_release(page) put_page(page)
void set_page_dirty_lock(struct page *page);

#endif
