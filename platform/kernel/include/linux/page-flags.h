/*
 * Page state bits in page->flags.
 */
#ifndef NK_LINUX_PAGE_FLAGS_H
#define NK_LINUX_PAGE_FLAGS_H

/* These values are bit positions, not masks; the helpers below shift by them and act atomically on
   the shared flags word, so changing one bit cannot lose a concurrent change to another. */
#define PG_locked 0
#define PG_dirty 4
#define PG_slab 7
#define PG_reserved 11
#define PG_private 13
#define PG_compound 14
#define PG_buddy 19 /* free, heading a block of order page_private(page) */

/* Yields 0 or 1: with flags 0x90, bit 7 gives 0x90 >> 7 = 1, and bit 0 gives 0. */
#define __nk_page_test(page, bit) \
	((__atomic_load_n(&(page)->flags, __ATOMIC_ACQUIRE) >> (bit)) & 1)
/* The result is the whole previous flags word, not the old value of this bit. */
#define __nk_page_set(page, bit) \
	__atomic_fetch_or(&(page)->flags, 1UL << (bit), __ATOMIC_ACQ_REL)
#define __nk_page_clear(page, bit) \
	__atomic_fetch_and(&(page)->flags, ~(1UL << (bit)), __ATOMIC_ACQ_REL)

#define PageLocked(page) __nk_page_test(page, PG_locked)
#define SetPageLocked(page) __nk_page_set(page, PG_locked)
#define ClearPageLocked(page) __nk_page_clear(page, PG_locked)
#define PageDirty(page) __nk_page_test(page, PG_dirty)
#define SetPageDirty(page) __nk_page_set(page, PG_dirty)
#define ClearPageDirty(page) __nk_page_clear(page, PG_dirty)
#define PageSlab(page) __nk_page_test(page, PG_slab)
#define PageReserved(page) __nk_page_test(page, PG_reserved)
#define SetPageReserved(page) __nk_page_set(page, PG_reserved)
#define ClearPageReserved(page) __nk_page_clear(page, PG_reserved)
#define PagePrivate(page) __nk_page_test(page, PG_private)
#define SetPagePrivate(page) __nk_page_set(page, PG_private)
#define ClearPagePrivate(page) __nk_page_clear(page, PG_private)
#define PageCompound(page) __nk_page_test(page, PG_compound)
#define PageBuddy(page) __nk_page_test(page, PG_buddy)
/* Constant 0, so the argument is not evaluated and highmem branches drop out. */
#define PageHighMem(page) 0

#endif
