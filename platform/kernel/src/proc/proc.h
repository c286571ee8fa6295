// The process side's internals shared between its files.
#pragma once

#include <cstddef>

struct mm_struct;
struct task_struct;

namespace nk::proc
{

// An empty address space (one user, one reference), or NULL.
struct mm_struct *mm_alloc();
// fork's copy of mm: areas copied, private pages shared copy-on-write, then
// mm's fork notifiers called with the copy. NULL when memory ran out.
struct mm_struct *dup_mm(struct mm_struct *mm);
// Takes the page at addr out of the table (kept for the next fault there).
bool swap_out(struct mm_struct *mm, unsigned long addr);
// Reads or writes mm as get_user_pages sees it; the bytes done.
size_t access(struct mm_struct *mm, unsigned long addr, void *buf, size_t len, bool write,
              bool force);

// The physical address of the page mapped at addr (a driver's frames
// included); false when none is present. Under mmap_sem.
bool mapped_phys(struct mm_struct *mm, unsigned long addr, unsigned long *phys);
// A remote task has ended: the pages kept for its process, and the changes
// to its mappings it never took, go.
void remote_pages_release(struct task_struct *t);

// Kernel code's own mmap and munmap in a real process's space (mm's
// nk_host_pid set), which the process takes at its next call (see
// nk::remote_next_change); the node host's own requests are not noted. Under
// mmap_sem (write).
// Where a mapping of len bytes goes: free in the node's areas and in the
// process (below its stack, as its own mmap would place it); 0 when none.
unsigned long remote_free_area(struct mm_struct *mm, unsigned long len, unsigned long align);
void remote_note_map(struct mm_struct *mm, unsigned long addr, unsigned long len,
                     unsigned long prot, bool fixed);
// Before [start, end) leaves the space: its pages are kept until the process
// no longer maps them.
void remote_note_unmap(struct mm_struct *mm, unsigned long start, unsigned long end);

} // namespace nk::proc
