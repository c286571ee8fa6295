/*
 * Page frames. Every frame of node memory has a struct page; a compound
 * block (allocated with __GFP_COMP) keeps its references on its head page.
 */
#ifndef NK_LINUX_MM_H
#define NK_LINUX_MM_H

#include <linux/gfp.h>
#include <linux/page-flags.h>
#include <linux/types.h>
#include <asm/page.h>

struct address_space;

struct page {
	unsigned long flags;        /* PG_* bits */
	int _count;                 /* references; 0 while free */
	int _mapcount;              /* user mappings, -1 for none */
	unsigned long private_;     /* owner's data (page_private; "private" is a C++ keyword); order while PG_buddy */
	struct address_space *mapping;
	unsigned long index;        /* owner's data; order in page[1] of a compound block */
	struct page *first_page;    /* head of the compound block */
	unsigned long pfn;          /* frame number, physical address >> PAGE_SHIFT */
};

struct page *pfn_to_page(unsigned long pfn);
#define page_to_pfn(page) ((page)->pfn)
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

#endif
