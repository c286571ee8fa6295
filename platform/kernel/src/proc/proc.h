// The process side's internals shared between its files.
#pragma once

#include <cstddef>

struct mm_struct;
struct task_struct;

namespace nk::proc {

// An empty address space (one user, one reference), or NULL.
struct mm_struct *mm_alloc();
// fork's copy of mm: areas copied, private pages shared copy-on-write, then
// mm's fork notifiers called with the copy. NULL when memory ran out.
struct mm_struct *dup_mm(struct mm_struct *mm);
// Takes the page at addr out of the table (kept for the next fault there).
bool swap_out(struct mm_struct *mm, unsigned long addr);
// Reads or writes mm as get_user_pages sees it; the bytes done.
size_t access(struct mm_struct *mm, unsigned long addr, void *buf, size_t len, bool write, bool force);

// The physical address of the page mapped at addr (a driver's frames
// included); false when none is present. Under mmap_sem.
bool mapped_phys(struct mm_struct *mm, unsigned long addr, unsigned long *phys);
// A remote task has ended: the pages kept for its process go.
void remote_pages_release(struct task_struct *t);

} // namespace nk::proc
