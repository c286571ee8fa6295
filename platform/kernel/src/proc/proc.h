// The process side's internals shared between its files.
#pragma once

#include <cstddef>

struct mm_struct;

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

} // namespace nk::proc
