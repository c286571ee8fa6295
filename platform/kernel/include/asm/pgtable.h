/*
 * x86-64 page tables: four levels of 512-entry tables, each one page of node
 * memory. An entry holds the physical address of the next level (or of the
 * page) and the hardware bits; a PMD entry with _PAGE_PSE maps a 2 MB page.
 */
#ifndef NK_ASM_PGTABLE_H
#define NK_ASM_PGTABLE_H

#include <linux/types.h>
#include <asm/page.h>

#define _PAGE_PRESENT 0x001UL
#define _PAGE_RW 0x002UL
#define _PAGE_USER 0x004UL
#define _PAGE_PWT 0x008UL
#define _PAGE_PCD 0x010UL
#define _PAGE_ACCESSED 0x020UL
#define _PAGE_DIRTY 0x040UL
#define _PAGE_PSE 0x080UL
#define _PAGE_IO \
	0x200UL /* software: a frame mapped by remap_pfn_range, not counted */
#define PTE_FLAGS_MASK 0xFFFUL
/* Keeps bits 12 to 51, the physical frame address. The low 12 flag bits and anything from bit 52
   up are dropped, so the result can be handed to __va or shifted to a frame number. */
#define PTE_PFN_MASK (~PTE_FLAGS_MASK & ((1UL << 52) - 1))

typedef struct {
	unsigned long pte;
} pte_t;
typedef struct {
	unsigned long pmd;
} pmd_t;
typedef struct {
	unsigned long pud;
} pud_t;
typedef struct {
	unsigned long pgd;
} pgd_t;
typedef struct {
	unsigned long pgprot;
} pgprot_t;

#define pte_val(x) ((x).pte)
#define pmd_val(x) ((x).pmd)
#define pud_val(x) ((x).pud)
#define pgd_val(x) ((x).pgd)
#define pgprot_val(x) ((x).pgprot)
#define __pte(x) ((pte_t){(x)})
#define __pmd(x) ((pmd_t){(x)})
#define __pgprot(x) ((pgprot_t){(x)})

/* Nonzero but without _PAGE_PRESENT, so an entry built with it is neither pte_none nor
   pte_present. */
#define PAGE_NONE __pgprot(_PAGE_ACCESSED)
#define PAGE_READONLY __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED)
#define PAGE_SHARED \
	__pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED)
/* Leaves out _PAGE_RW, so a private page is not writable through its entry until pte_mkwrite adds
   the bit. */
#define PAGE_COPY PAGE_READONLY
#define pgprot_noncached(prot) \
	__pgprot(pgprot_val(prot) | _PAGE_PCD | _PAGE_PWT)

#define PMD_SHIFT 21
#define PUD_SHIFT 30
#define PGDIR_SHIFT 39
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512
#define PTRS_PER_PUD 512
#define PTRS_PER_PGD 512
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))

/* Each index takes nine bits of the address. For 0x40201000 the pgd index is 0 and the pud, pmd
   and pte indexes are each 1. */
#define pgd_index(a) (((a) >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1))
#define pud_index(a) (((a) >> PUD_SHIFT) & (PTRS_PER_PUD - 1))
#define pmd_index(a) (((a) >> PMD_SHIFT) & (PTRS_PER_PMD - 1))
#define pte_index(a) (((a) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1))

#define pgd_offset(mm, a) ((pgd_t *)(mm)->pgd + pgd_index(a))
/* Reads the entry to find the next table, so the caller must first know that the entry is present;
   the same holds for the two levels below. */
#define pud_offset(pgd, a) \
	((pud_t *)__va(pgd_val(*(pgd)) & PTE_PFN_MASK) + pud_index(a))
#define pmd_offset(pud, a) \
	((pmd_t *)__va(pud_val(*(pud)) & PTE_PFN_MASK) + pmd_index(a))
/* The PMD must point to a table. With _PAGE_PSE set its address is that of a 2 MB data page, and
   the result would point into that data, so test pmd_huge first. */
#define pte_offset_map(pmd, a) \
	((pte_t *)__va(pmd_val(*(pmd)) & PTE_PFN_MASK) + pte_index(a))
#define pte_offset_kernel(pmd, a) pte_offset_map(pmd, a)
#define pte_unmap(pte) ((void)(pte))
/* Every table of an address space is under its page_table_lock. */
#define pte_lockptr(mm, pmd) (&(mm)->page_table_lock)
/* Only the entry's address is worked out before the lock is taken; read or change the entry after
   this returns. Release with pte_unmap_unlock, passing the lock stored through ptlp. */
#define pte_offset_map_lock(mm, pmd, a, ptlp)             \
	({                                                \
		spinlock_t *__ptl = pte_lockptr(mm, pmd); \
		pte_t *__pte = pte_offset_map(pmd, a);    \
		*(ptlp) = __ptl;                          \
		spin_lock(__ptl);                         \
		__pte;                                    \
	})
#define pte_unmap_unlock(pte, ptl) \
	do {                       \
		spin_unlock(ptl);  \
		pte_unmap(pte);    \
	} while (0)

/* The upper levels test only the present bit, whereas pte_none needs the whole word to be zero. */
#define pgd_none(x) (!(pgd_val(x) & _PAGE_PRESENT))
#define pud_none(x) (!(pud_val(x) & _PAGE_PRESENT))
#define pmd_none(x) (!(pmd_val(x) & _PAGE_PRESENT))
#define pgd_present(x) (!pgd_none(x))
#define pud_present(x) (!pud_none(x))
#define pmd_present(x) (!pmd_none(x))
#define pgd_bad(x) 0
#define pud_bad(x) 0
/* Same test as pmd_huge: a walker that stops on bad entries also stops on 2 MB mappings, so huge
   pages must be handled before this check. */
#define pmd_bad(x) ((pmd_val(x) & _PAGE_PSE) != 0)
#define pmd_huge(x) ((pmd_val(x) & _PAGE_PSE) != 0)

#define pte_none(x) (!pte_val(x))
#define pte_present(x) ((pte_val(x) & _PAGE_PRESENT) != 0)
#define pte_write(x) ((pte_val(x) & _PAGE_RW) != 0)
#define pte_dirty(x) ((pte_val(x) & _PAGE_DIRTY) != 0)
#define pte_young(x) ((pte_val(x) & _PAGE_ACCESSED) != 0)
/* An entry of 0x12345067 gives frame 0x12345. */
#define pte_pfn(x) ((pte_val(x) & PTE_PFN_MASK) >> PAGE_SHIFT)
#define pte_page(x) pfn_to_page(pte_pfn(x))
/* This and the helpers below work on a copy; nothing changes in the table until the result is
   stored with set_pte. */
static inline pte_t pte_mkwrite(pte_t x)
{
	return __pte(pte_val(x) | _PAGE_RW);
}
static inline pte_t pte_wrprotect(pte_t x)
{
	return __pte(pte_val(x) & ~_PAGE_RW);
}
static inline pte_t pte_mkdirty(pte_t x)
{
	return __pte(pte_val(x) | _PAGE_DIRTY);
}
static inline pte_t pte_mkclean(pte_t x)
{
	return __pte(pte_val(x) & ~_PAGE_DIRTY);
}
static inline pte_t pte_mkyoung(pte_t x)
{
	return __pte(pte_val(x) | _PAGE_ACCESSED);
}
static inline pte_t pte_mkold(pte_t x)
{
	return __pte(pte_val(x) & ~_PAGE_ACCESSED);
}
/* Frame 0x12345 with PAGE_READONLY gives 0x12345025. */
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte((pfn << PAGE_SHIFT) | pgprot_val(prot));
}
#define mk_pte(page, prot) pfn_pte(page_to_pfn(page), prot)

/* The release order makes earlier writes, such as filling the page, visible before the entry that
   exposes it. */
#define set_pte(ptep, x) \
	__atomic_store_n(&(ptep)->pte, pte_val(x), __ATOMIC_RELEASE)
#define set_pte_at(mm, addr, ptep, x) set_pte(ptep, x)
#define pte_clear(mm, addr, ptep) set_pte(ptep, __pte(0))

/* The simulated processors look every access up in the table: there is no
 * TLB to flush. */
#define flush_tlb_page(vma, addr) ((void)(vma), (void)(addr))
#define flush_tlb_range(vma, s, e) ((void)(vma), (void)(s), (void)(e))
#define flush_tlb_mm(mm) ((void)(mm))
#define flush_cache_page(vma, addr, pfn) \
	((void)(vma), (void)(addr), (void)(pfn))
#define update_mmu_cache(vma, addr, pte) \
	((void)(vma), (void)(addr), (void)(pte))

#endif
