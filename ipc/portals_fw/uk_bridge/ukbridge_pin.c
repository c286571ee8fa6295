/*
 * Page pinning for descriptors of user-kernel interfaces, the per-process
 * shadow table of pinned frames, and the address-space notifier that keeps
 * the table true and keeps pinned memory private to the parent across fork.
 */
#include <linux/errno.h>
#include <linux/hugetlb.h>
#include <linux/ioproc.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/semaphore.h>

#include "ukbridge.h"

/* Pins the user pages behind a descriptor and remembers their frames, so that later pins of the
   same pages can skip the page-table lookup. nal_validate turns address ranges into a list of
   physical pieces, from the shadow table when it knows all pages of a range and from
   get_user_pages otherwise; each piece holds a page reference until nal_invalidate drops it.
   Notifier callbacks empty table slots as the address space changes, and ukbridge_fork gives the
   child its own pages or none. A counted registration per address space holds the table, the
   notifier and the interface list. */
#define SHADOW_ENTRIES 512
#define PAGE_4K 4096UL

static DECLARE_MUTEX(
	ukbridge_ioproc_sem); /* finding or making a registration */

/* ---- shadow table ---- */

static unsigned int shadow_index(unsigned long addr, int level)
{
	/* Each level takes 9 bits, from bit 39 down to bit 12, so four levels cover 48-bit addresses.
	   For 0x201000 the indexes are 0, 0, 1 and 1. */
	return (addr >> (39 - 9 * level)) & (SHADOW_ENTRIES - 1);
}

/* The leaf slot of addr, or NULL when its path is missing. Under reg->lock. */
static unsigned long *shadow_leaf(struct ukbridge_ioproc *reg,
				  unsigned long addr, int *missing)
{
	unsigned long *table = reg->root;
	int level;

	for (level = 0; level < 3; level++) {
		unsigned long *e = &table[shadow_index(addr, level)];

		/* Reports the level of the empty slot, 0 to 2, so shadow_record knows where to hang a new
		   table. A leaf that is found may still hold 0, which means no frame is recorded. */
		if (!*e) {
			if (missing)
				*missing = level;
			return NULL;
		}
		table = (unsigned long *)*e;
	}
	return &table[shadow_index(addr, 3)];
}

/* Records pfn for addr, making missing levels outside the lock. */
static int shadow_record(struct ukbridge_ioproc *reg, unsigned long addr,
			 unsigned long pfn)
{
	unsigned long flags, *leaf;
	int missing;

	/* Each pass adds at most one table, so a wholly missing path takes three allocations and a
	   fourth pass to store the frame. */
	for (;;) {
		unsigned long *table, *e, *fresh;
		int level;

		spin_lock_irqsave(&reg->lock, flags);
		leaf = shadow_leaf(reg, addr, &missing);
		if (leaf) {
			*leaf = pfn;
			spin_unlock_irqrestore(&reg->lock, flags);
			return 0;
		}
		spin_unlock_irqrestore(&reg->lock, flags);

		fresh = (unsigned long *)kzalloc(PAGE_4K, GFP_KERNEL);
		if (!fresh)
			return -PTL_NO_SPACE;
		/* The walk is repeated because the lock was dropped. The levels above the missing one are
		   still there, as tables are freed only with the whole registration. */
		spin_lock_irqsave(&reg->lock, flags);
		table = reg->root;
		for (level = 0; level < missing; level++)
			table = (unsigned long *)
				table[shadow_index(addr, level)];
		e = &table[shadow_index(addr, missing)];
		/* Another task may have filled the slot meanwhile; then fresh is freed below and the next
		   pass uses the other table. */
		if (!*e) {
			*e = (unsigned long)fresh;
			fresh = NULL;
		}
		spin_unlock_irqrestore(&reg->lock, flags);
		kfree(fresh);
	}
}

static void shadow_free(unsigned long *table, int level)
{
	int i;

	/* Level 3 slots hold frame numbers, not pointers, so the recursion stops above them. */
	if (level < 3)
		for (i = 0; i < SHADOW_ENTRIES; i++)
			if (table[i])
				shadow_free((unsigned long *)table[i],
					    level + 1);
	kfree(table);
}

/* Forgets frames without unpinning them: the page references belong to the lists handed out by
   nal_validate. */
static void ukbridge_invalidate_pfns(struct ukbridge_ioproc *reg,
				     unsigned long start, unsigned long end)
{
	unsigned long flags, a, *leaf;

	if (reg->dead)
		return;
	spin_lock_irqsave(&reg->lock, flags);
	/* The start is rounded down and the end is exclusive, so 0x1F00 to 0x2001 clears the slots of
	   0x1000 and 0x2000. */
	for (a = start & ~(PAGE_4K - 1); a < end; a += PAGE_4K) {
		leaf = shadow_leaf(reg, a, NULL);
		if (leaf)
			*leaf = 0;
	}
	spin_unlock_irqrestore(&reg->lock, flags);
}

/* ---- registrations ---- */

static void ukbridge_ioproc_put(struct ukbridge_ioproc *reg)
{
	if (!atomic_dec_and_test(&reg->refs))
		return;
	shadow_free(reg->root, 0);
	kfree(reg);
}

static void ukbridge_ioproc_invalidate_range(void *arg,
					     struct vm_area_struct *vma,
					     unsigned long start,
					     unsigned long end)
{
	ukbridge_invalidate_pfns((struct ukbridge_ioproc *)arg, start, end);
}

/* Slots must be emptied here too, because cache_lookup does not check access rights; the next pin
   goes through get_user_pages again. */
static void ukbridge_ioproc_change_protection(void *arg,
					      struct vm_area_struct *vma,
					      unsigned long start,
					      unsigned long end,
					      pgprot_t newprot)
{
	ukbridge_invalidate_pfns((struct ukbridge_ioproc *)arg, start, end);
}

static void ukbridge_ioproc_invalidate_page(void *arg,
					    struct vm_area_struct *vma,
					    unsigned long address)
{
	ukbridge_invalidate_pfns((struct ukbridge_ioproc *)arg, address,
				 address + 1);
}

/* The address space is gone; the notifier's reference goes with it. */
static void ukbridge_ioproc_release(void *arg, struct mm_struct *mm)
{
	struct ukbridge_ioproc *reg = (struct ukbridge_ioproc *)arg;
	unsigned long flags;

	spin_lock_irqsave(&reg->lock, flags);
	/* From here nal_validate refuses new pins for this registration, while pages already pinned
	   keep their references. */
	reg->mm = NULL;
	if (atomic_read(&reg->pin_count))
		reg->dead = 1;
	spin_unlock_irqrestore(&reg->lock, flags);
	ukbridge_ioproc_put(reg);
}

static void ukbridge_fork(void *arg, struct mm_struct *child);

/* The registration of mm with one more reference for the caller, made when
 * there is none; NULL when it cannot be made. */
struct ukbridge_ioproc *ukbridge_ioproc_get(struct mm_struct *mm)
{
	struct ukbridge_ioproc *reg = NULL;
	struct ioproc_ops *ip;

	/* Held across search and creation, so two interfaces opened at once cannot register two
	   notifiers. */
	down(&ukbridge_ioproc_sem);
	spin_lock(&mm->page_table_lock);
	/* The callback's address tells this driver's entry from other notifiers on the address space. */
	for (ip = mm->ioproc_ops; ip; ip = ip->next)
		if (ip->invalidate_page == ukbridge_ioproc_invalidate_page) {
			reg = (struct ukbridge_ioproc *)ip->arg;
			atomic_inc(&reg->refs);
			break;
		}
	spin_unlock(&mm->page_table_lock);
	if (reg)
		goto out;

	reg = (struct ukbridge_ioproc *)kzalloc(sizeof(*reg), GFP_KERNEL);
	if (reg)
		reg->root = (unsigned long *)kzalloc(PAGE_4K, GFP_KERNEL);
	if (!reg || !reg->root) {
		kfree(reg);
		reg = NULL;
		goto out;
	}
	atomic_set(&reg->refs, 2); /* the notifier's and the caller's */
	spin_lock_init(&reg->lock);
	sema_init(&reg->ni_sem, 1);
	INIT_LIST_HEAD(&reg->nis);
	reg->mm = mm;
	/* Callbacks can run as soon as the notifier is registered, so the fields are set before that. */
	reg->ops.arg = reg;
	reg->ops.release = ukbridge_ioproc_release;
	reg->ops.invalidate_range = ukbridge_ioproc_invalidate_range;
	reg->ops.change_protection = ukbridge_ioproc_change_protection;
	reg->ops.invalidate_page = ukbridge_ioproc_invalidate_page;
	reg->ops.fork = ukbridge_fork;
	spin_lock(&mm->page_table_lock);
	ioproc_register_ops(mm, &reg->ops);
	spin_unlock(&mm->page_table_lock);
out:
	up(&ukbridge_ioproc_sem);
	return reg;
}

/*
 * An interface lets go of its registration. The last interface of a process
 * also takes the notifier off the address space, but only from inside that
 * address space (an inherited file may be closed by another process; the
 * notifier then stays until the owner's address space goes).
 */
void ukbridge_unlink_ioproc(struct ukbridge_ioproc *reg)
{
	struct mm_struct *mm = current->mm;
	unsigned long flags;
	int mine;

	spin_lock_irqsave(&reg->lock, flags);
	mine = mm && reg->mm == mm;
	spin_unlock_irqrestore(&reg->lock, flags);
	if (mine) {
		down(&ukbridge_ioproc_sem);
		spin_lock(&mm->page_table_lock);
		/* Two references mean the notifier's and this caller's. With two interfaces the count is
		   3: the first unlink leaves 2 and the notifier in place; the second removes it, drops to
		   1, and the final put frees the registration. The semaphore keeps ukbridge_ioproc_get
		   from adding a reference between test and removal. */
		if (atomic_read(&reg->refs) == 2) {
			ioproc_unregister_ops(mm, &reg->ops);
			spin_lock_irqsave(&reg->lock, flags);
			reg->mm = NULL;
			spin_unlock_irqrestore(&reg->lock, flags);
			atomic_dec(&reg->refs);
		}
		spin_unlock(&mm->page_table_lock);
		up(&ukbridge_ioproc_sem);
	}
	ukbridge_ioproc_put(reg);
}

/* ---- pinning ---- */

static void release_list(struct api_iov *list, u32 n)
{
	u32 i;

	/* The shift discards the in-page offset that fix_ends may have added to base. */
	for (i = 0; i < n; i++)
		put_page(pfn_to_page(list[i].base >> PAGE_SHIFT));
}

/* Trims whole pages to the caller's bytes; n must be at least 1. For base 0x1F00 and length 0x300,
   the first piece is 0x100 bytes from offset 0xF00 and the last is 0x200 bytes. */
static void fix_ends(struct api_iov *list, u32 n, u64 base, u64 len)
{
	u64 off = base & (PAGE_4K - 1);

	list[0].base += off;
	if (n == 1) {
		list[0].len = len;
		return;
	}
	list[0].len = PAGE_4K - off;
	/* Subtracting 1 before the mask and adding it after makes a range that ends on a page boundary
	   give 4096, not 0. */
	list[n - 1].len = ((base + len - 1) & (PAGE_4K - 1)) + 1;
}

/* Counts the pages touched: 0x300 bytes at 0x1F00 end at 0x2200 and give 2 + 1 - 1 = 2. A zero
   length gives 0 on a page boundary and 1 elsewhere. */
static u32 pages_of(u64 base, u64 len)
{
	u64 end = base + len;

	return (u32)((end >> PAGE_SHIFT) + ((end & (PAGE_4K - 1)) != 0) -
		     (base >> PAGE_SHIFT));
}

/* All or nothing: at the first unknown page the references already taken are dropped, and the
   error sends ukbridge_pin_user_pages to the slow path for the whole entry. */
static int cache_lookup(struct ukbridge_ioproc *reg, u64 base, u32 n,
			struct api_iov *list)
{
	unsigned long flags, *leaf;
	u32 i;

	spin_lock_irqsave(&reg->lock, flags);
	for (i = 0; i < n; i++) {
		leaf = shadow_leaf(
			reg, (unsigned long)(base + (u64)i * PAGE_4K), NULL);
		if (!leaf || !*leaf) {
			spin_unlock_irqrestore(&reg->lock, flags);
			release_list(list, i);
			return -PTL_PT_NO_ENTRY;
		}
		/* Taken under the lock, so an invalidation cannot empty the slot between reading the frame
		   and holding its page. */
		get_page(pfn_to_page(*leaf));
		list[i].base = (u64)*leaf << PAGE_SHIFT;
		list[i].len = PAGE_4K;
	}
	spin_unlock_irqrestore(&reg->lock, flags);
	return 0;
}

static int ukbridge_pin_one_iov_entry(struct ukbridge_ioproc *reg, u64 base,
				      u64 len, u32 n, struct api_iov *list)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *v;
	struct page **pages;
	unsigned long access, start = (unsigned long)base & ~(PAGE_4K - 1);
	int got, rc = 0;
	u32 i, recorded = 0;

	pages = (struct page **)portals_mem_alloc((size_t)n * sizeof(*pages));
	if (!pages)
		return -PTL_NO_SPACE;
	down_read(&mm->mmap_sem);
	vma = find_vma(mm, (unsigned long)base);
	if (!vma || vma->vm_start > base) {
		rc = -PTL_PT_SEGV;
		goto out;
	}
	/* Holes are left to the page lookup; mixed access is refused here. */
	access = vma->vm_flags & (VM_READ | VM_WRITE);
	for (v = vma->vm_next; v && v->vm_start < base + len; v = v->vm_next)
		if ((v->vm_flags & (VM_READ | VM_WRITE)) != access) {
			rc = -PTL_PT_SEGV;
			goto out;
		}
	/* Asking for write access on a writable area breaks copy-on-write now; otherwise a later write
	   could move the process to a frame other than the pinned one. */
	got = get_user_pages(current, mm, start, (int)n,
			     (access & VM_WRITE) != 0, 0, pages, NULL);
	if (got < (int)n) {
		/* A short result still holds references to the pages it did get; a negative one holds
		   none. */
		for (i = 0; got > 0 && i < (u32)got; i++)
			put_page(pages[i]);
		rc = -PTL_PT_VAL_FAILED;
		goto out;
	}
	/* Recorded before mmap_sem goes, so that an unmap cannot slip in
	 * between the lookup and the table. */
	for (i = 0; i < n; i++) {
		list[i].base = (u64)page_to_pfn(pages[i]) << PAGE_SHIFT;
		list[i].len = PAGE_4K;
		rc = shadow_record(reg, start + i * PAGE_4K,
				   page_to_pfn(pages[i]));
		if (rc)
			break;
		recorded++;
	}
	if (rc) {
		/* Only the recorded slots need clearing, but all n pages are released, since
		   get_user_pages took a reference on each. */
		ukbridge_invalidate_pfns(reg, start,
					 start + recorded * PAGE_4K);
		for (i = 0; i < n; i++)
			put_page(pages[i]);
	}
out:
	up_read(&mm->mmap_sem);
	portals_mem_free(pages);
	return rc;
}

static int ukbridge_pin_user_pages(struct ukbridge_ioproc *reg, u32 count,
				   struct api_iov *iov, u32 *niov, void **out)
{
	struct api_iov *list;
	u64 total = 0;
	u32 i, done = 0;
	int rc = 0;

	*niov = 0;
	*out = NULL;
	if (!count)
		return 0;
	for (i = 0; i < count; i++) {
		if (iov[i].base + iov[i].len < iov[i].base)
			return -PTL_PT_SEGV;
		total += pages_of(iov[i].base, iov[i].len);
	}
	/* Caps one descriptor at 16777216 pages, which is 64 GiB with 4096-byte pages. */
	if (total > (1UL << 24))
		return -PTL_NO_SPACE;
	list = (struct api_iov *)portals_mem_alloc((size_t)total *
						   sizeof(*list));
	if (!list)
		return -PTL_NO_SPACE;
	/* Counts lists, not pages; ukbridge_ioproc_release reads it to decide whether to mark the
	   registration dead. */
	atomic_inc(&reg->pin_count);
	for (i = 0; i < count; i++) {
		u32 n = pages_of(iov[i].base, iov[i].len);

		if (!n)
			continue;
		/* The pieces of all entries lie one after another: entries of 2 and 1 pages fill slots 0
		   to 1 and 2, and niov becomes 3. */
		rc = cache_lookup(reg, iov[i].base, n, list + done);
		if (rc)
			rc = ukbridge_pin_one_iov_entry(
				reg, iov[i].base, iov[i].len, n, list + done);
		if (rc)
			break;
		fix_ends(list + done, n, iov[i].base, iov[i].len);
		done += n;
	}
	if (rc) {
		release_list(list, done);
		portals_mem_free(list);
		atomic_dec(&reg->pin_count);
		return rc;
	}
	*niov = done;
	*out = list;
	return 0;
}

int nal_validate(struct nal_cb *nal, u32 phys, u32 count, void *iov, u32 *niov,
		 void **out)
{
	struct ukbridge_ioproc *reg = uk_ni_of(nal)->reg;
	unsigned long flags;
	int mine;

	LIB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside nal_validate \n");
	if (phys) {
		LIB_DEBUG(
			nal, LIB_DBG_WARN,
			"ukbridge: userspace cannot have physical addresses\n");
		return -PTL_MD_INVALID;
	}
	/* Without physical addressing the caller's own iov is handed back, which is why nal_invalidate
	   tests the same flag before freeing a list. */
	if (!count || !nal->physical) {
		*niov = count;
		*out = iov;
		return 0;
	}
	/* Pages are pinned only in the address space the registration
	 * watches, so the table stays true for every frame it records. */
	spin_lock_irqsave(&reg->lock, flags);
	mine = current->mm && reg->mm == current->mm;
	spin_unlock_irqrestore(&reg->lock, flags);
	if (!mine)
		return -PTL_PT_NO_ENTRY;
	return ukbridge_pin_user_pages(reg, count, (struct api_iov *)iov, niov,
				       out);
}

void nal_invalidate(struct nal_cb *nal, u32 phys, u32 count, void *iov,
		    u32 niov, void *list)
{
	struct ukbridge_ioproc *reg = uk_ni_of(nal)->reg;

	LIB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside nal_invalidate \n");
	if (!niov || !nal->physical || !list)
		return;
	release_list((struct api_iov *)list, niov);
	portals_mem_free(list);
	atomic_dec(&reg->pin_count);
}

/* ---- fork ---- */

/* Gives the parent back write access to the page at addr. */
static int ukbridge_clear_cow_bits(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	pgd_t *pgd;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;
	spinlock_t *ptl;
	int writable;

	if (!vma || vma->vm_start > addr)
		return -1;
	writable = (vma->vm_flags & VM_WRITE) != 0;
	if (is_vm_hugetlb_page(vma)) {
		spin_lock(&mm->page_table_lock);
		pte = huge_pte_offset(mm, addr);
		if (!pte || !pte_present(*pte)) {
			spin_unlock(&mm->page_table_lock);
			return -1;
		}
		if (writable)
			set_pte(pte, pte_mkdirty(pte_mkwrite(*pte)));
		flush_tlb_page(vma, addr);
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd))
		return -1;
	pud = pud_offset(pgd, addr);
	if (pud_none(*pud))
		return -1;
	pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return -1;
	pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!pte_present(*pte)) {
		pte_unmap_unlock(pte, ptl);
		return -1;
	}
	set_pte(pte, pte_mkyoung(*pte));
	if (writable)
		set_pte(pte, pte_mkdirty(pte_mkwrite(*pte)));
	/* A stale read-only translation would otherwise still fault on the parent's next write. */
	flush_tlb_page(vma, addr);
	pte_unmap_unlock(pte, ptl);
	return 0;
}

/* Keeps [base, base + len) of the parent out of copy-on-write: the child
 * gets its own first and last pages and loses the ones between. */
static int protect_range(struct mm_struct *child, u64 base, u64 len,
			 int *huge_out)
{
	struct mm_struct *parent = current->mm;
	struct vm_area_struct *cvma;
	unsigned long step = PAGE_4K, first, last, pg[2];
	struct page *page;
	int i, n, rc = 0;

	down_read(&child->mmap_sem);
	cvma = find_vma(child, (unsigned long)base & ~(PAGE_4K - 1));
	if (cvma && cvma->vm_start <= base && is_vm_hugetlb_page(cvma))
		step = HPAGE_SIZE;
	*huge_out = step != PAGE_4K;
	/* For base 0x1F00 and length 0x4200 with 4096-byte pages, first is 0x1000 and last is 0x6000;
	   the child gets copies of those two, and 0x2000 up to 0x6000 is unmapped from it. */
	first = (unsigned long)base & ~(step - 1);
	last = (unsigned long)(base + len - 1) & ~(step - 1);
	pg[0] = first;
	pg[1] = last;
	n = last != first ? 2 : 1;
	for (i = 0; i < n && !rc; i++) {
		if (get_user_pages(current, child, pg[i], 1, 0, 0, &page,
				   NULL) != 1)
			continue;
		put_page(page);
		/* Forced write access makes the child take its own copy, which leaves the original frame
		   to the parent. */
		rc = get_user_pages(current, child, pg[i], 1, 1, 1, &page,
				    NULL);
		if (rc != 1) {
			rc = rc < 0 ? rc : -EFAULT;
			break;
		}
		put_page(page);
		down_read(&parent->mmap_sem);
		rc = ukbridge_clear_cow_bits(parent, pg[i]);
		up_read(&parent->mmap_sem);
	}
	up_read(&child->mmap_sem);
	if (rc)
		return rc;
	if (last - first > step) {
		down_write(&child->mmap_sem);
		rc = do_munmap(child, first + step, last - first - step);
		up_write(&child->mmap_sem);
		if (rc)
			return -13;
	}
	return 0;
}

static int fork_protect_ni(struct uk_ni *ni, struct mm_struct *child, int *huge)
{
	struct nal_cb *nal = ni->nal;
	unsigned long flags;
	u32 slot, j;
	int rc;

	for (slot = 0; slot < nal->memd_pool.count; slot++) {
		struct memd *md =
			(struct memd *)lib_pool_lookup(&nal->memd_pool, slot);

		if (!md)
			continue;
		for (j = 0;; j++) {
			u64 base, len;

			/* The entry is copied out because protect_range can sleep. The active flag and the
			   count are tested anew for each entry, as the descriptor can change while the lock is
			   free. */
			spin_lock_irqsave(&md->lock, flags);
			if (!(md->options & MEMD_ACTIVE) || j >= md->api_niov) {
				spin_unlock_irqrestore(&md->lock, flags);
				break;
			}
			base = md->api_iov[j].base;
			len = md->api_iov[j].len;
			spin_unlock_irqrestore(&md->lock, flags);
			if (!len)
				continue;
			rc = protect_range(child, base, len, huge);
			if (rc)
				return rc;
		}
	}
	return 0;
}

/* Runs in the forking parent, so current->mm is the parent's. ni_sem keeps the interface list
   still during the walk. */
static void ukbridge_fork(void *arg, struct mm_struct *child)
{
	struct ukbridge_ioproc *reg = (struct ukbridge_ioproc *)arg;
	struct uk_ni *ni;
	int rc = 0, huge = 0;

	down(&reg->ni_sem);
	list_for_each_entry(ni, &reg->nis, reg_link)
	{
		rc = fork_protect_ni(ni, child, &huge);
		if (rc)
			break;
	}
	up(&reg->ni_sem);
	if (!rc)
		return;
	printk("Portals failed to handle copy-on-write (%d)%s, killing pid %d "
	       "(%s)\n",
	       rc,
	       huge && rc == -EFAULT
		       ? " (likely due to being out of huge pages)"
		       : "",
	       current->pid, current->comm);
	/* The callback returns nothing, so it cannot make the fork fail; going on could leave the
	   parent writing to a frame other than the pinned one. */
	send_sig(SIGKILL, current, 1);
}
