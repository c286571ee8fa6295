/*
 * Huge pages: 2 MB areas (VM_HUGETLB) mapped by PMD entries with _PAGE_PSE,
 * each over an order-9 compound block of node memory.
 */
#ifndef NK_LINUX_HUGETLB_H
#define NK_LINUX_HUGETLB_H

#include <linux/mm.h>

#define HPAGE_SHIFT PMD_SHIFT
#define HPAGE_SIZE (1UL << HPAGE_SHIFT)
#define HPAGE_MASK (~(HPAGE_SIZE - 1))
#define HUGETLB_PAGE_ORDER (HPAGE_SHIFT - PAGE_SHIFT)

static inline int is_vm_hugetlb_page(struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_HUGETLB) != 0;
}

/* The huge entry (a PMD) mapping addr, as a pte_t *, or NULL when the path
 * to it is missing. */
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);

#endif
