/*
 * Processes of the node kernel, for the node host and tests.
 *
 * A simulated process is a task with its own pid, descriptor table and
 * address space whose pages are node memory (arena frames). A remote task is
 * the same record standing for a real process of this host: its memory is
 * reached with process_vm_readv / process_vm_writev, its signals are sent
 * with kill(), and its credentials are the host's (SO_PEERCRED and /proc).
 *
 * Simulated tasks take pids from PID_MAX_LIMIT up, above any pid the host
 * gives, so a pid names one or the other, never both (a test may still give
 * a task a chosen pid).
 *
 * Kernel code sees both through current, copy_to_user / copy_from_user,
 * send_sig and friends; only the node host and tests use this interface.
 */
#ifndef NK_TASK_H
#define NK_TASK_H

// Includable after kernel headers too (see nk/context.h).
#include "nk/cxx_begin.h"
#include <cstddef>
#include <functional>
#include <sys/types.h>
#include <vector>
#include "nk/cxx_end.h"

struct file;
struct task_struct;

namespace nk
{

// ---- simulated processes ----

// A new process: root credentials with every capability, an empty address
// space, an empty descriptor table, the calling task as parent. The caller
// holds one reference; task_exit ends the process and drops it.
task_struct *task_spawn(const char *comm, pid_t pid = 0);

// fork(2) of `parent` as the kernel does it: the child gets copies of the
// descriptor table, credentials and signal mask, and an address space
// sharing the anonymous pages copy-on-write. The parent's notifiers see the
// fork before the child exists for anyone else. Returns the child (one
// reference for the caller) or NULL when memory ran out.
task_struct *task_fork(task_struct *parent);

// exit(2): the address space goes first (the notifiers' release), then the
// descriptor table (each file released with its last reference); the task
// leaves the task list and the caller's reference is dropped. Signals sent
// to it afterwards fail with -ESRCH.
void task_exit(task_struct *t, int code = 0);

// Runs the rest of a scope on the calling host thread as task t (current).
struct AsTask {
    explicit AsTask(task_struct *t);
    ~AsTask();
    AsTask(const AsTask &) = delete;
    AsTask &operator=(const AsTask &) = delete;

  private:
    task_struct *saved_;
};

// Maps anonymous memory into t (mmap(2) with MAP_ANONYMOUS | MAP_PRIVATE,
// PROT_* bits, MAP_FIXED when addr is given). The address or -errno.
long task_mmap(task_struct *t, unsigned long addr, size_t len, int prot);
// The same with 2 MB pages (len and addr multiples of 2 MB).
long task_mmap_huge(task_struct *t, unsigned long addr, size_t len, int prot);

// Writes or reads t's memory as a debugger would: faulting pages in and
// breaking copy-on-write, ignoring the protection. Bytes done.
size_t task_poke(task_struct *t, unsigned long addr, const void *buf, size_t len);
size_t task_peek(task_struct *t, unsigned long addr, void *buf, size_t len);

// Takes one page out of t's page table as swapping it out would (the
// notifiers' invalidate_page first). False when no page was there.
bool task_swap_out(task_struct *t, unsigned long addr);

// ---- remote tasks (real processes of this host) ----

// What a remote task may do beyond its host credentials (the node's
// simulation setting): nothing more, run as uid 0, or hold CAP_SYS_ADMIN.
enum class RemoteGrant { None, Root, SysAdmin };
void set_remote_grant(RemoteGrant g);

// The task record of host process `pid`, made on first use and kept until
// remote_task_gone, so its descriptor table lives as long as the process.
// Its credentials (real, effective, saved and fs ids, supplementary groups,
// capabilities, umask) are the process's as it is at the call: its ids and
// capabilities are looked at every call (its pidfd and capget, where the
// host has them) and the whole of them read from its status file when those
// changed, when the node's grant changed, or 10 ms after the last read (for
// the groups and umask, which no cheap look shows); a host without the cheap
// look reads the status file every call. So a process that changed its ids
// or capabilities is seen as it is now; `uid` and `gid` are
// the real ids the host kernel vouched for with the request (SCM_CREDENTIALS)
// and must still be the process's. The caller holds one reference
// (put_task_struct) and runs the call with AsTask. NULL with *err set: -ESRCH
// when the process is gone, -EPERM when its real ids are not those vouched,
// -EEXIST when a simulated task holds that pid, -EMFILE / -ENFILE when the
// host is out of descriptors.
task_struct *remote_task_get(pid_t pid, uid_t uid, gid_t gid, int *err = nullptr);

// remote_task_get for a record the caller already holds (the node host keeps
// one for each calling thread, so that a call need not look the process up):
// its credentials are brought up to date the same way. False with *err set
// when the record is no longer the process's (-ESRCH: look it up again with
// remote_task_get) or its real ids are not those vouched (-EPERM).
bool remote_task_current(task_struct *t, uid_t uid, gid_t gid, int *err);

// The pids that have a record now (for the host's janitor).
std::vector<pid_t> remote_task_pids();

// Which real processes belong to this node: find_task_by_pid makes the
// record of a live process that has not called in yet when one of these says
// it is the node's (its init's descendants, a member of a job container).
// Queries run in any context, locks held: they must not sleep in the node.
void add_member_query(bool (*is_member)(pid_t));
void remove_member_query(bool (*is_member)(pid_t));

// True for the record of a real process.
bool task_is_remote(const task_struct *t);

// Signals that kernel code sends to a remote task go to the real process
// with kill(). When the process is interrupted while one of its calls is
// blocked in the node, the node host makes the signal pending here, which
// ends the call's interruptible sleep (it then clears it with
// flush_signals once the call has returned).
void task_interrupt(task_struct *t, int sig);

// The process has gone: its files are released and the record leaves the
// task list (task_exit without an address space). The record stays valid
// for holders of a reference.
void remote_task_gone(pid_t pid);

// Bytes of a remote task's memory that came with its call: while a call runs
// on this thread with a window set, copies to and from [addr, addr + len) of
// that task's memory are made in `bytes` instead of the process (no system
// call), and [written_lo, written_hi) grows to cover what was written there,
// for the caller to take back. A copy that reaches outside the window goes
// to the process as usual.
struct UserWindow {
    pid_t pid = 0;
    unsigned long addr = 0;
    size_t len = 0;
    unsigned char *bytes = nullptr;
    size_t written_lo = 0, written_hi = 0; // empty while equal
};
// Sets this thread's window (nullptr: none); the caller keeps it alive.
void set_user_window(UserWindow *w);

// ---- a real process's node memory ----
//
// A remote task has an address space from the start, empty, so kernel code
// finds current->mm as for any process. Its areas are what the real process
// holds of node memory: ranges it moved into node memory (sr_node_memory_bind)
// and device mappings made through the node host. get_user_pages, follow_page
// and the notifiers work on them as on any area; anywhere else they fail
// (-EFAULT). The node host changes them at the process's request; kernel
// code's own mmap and munmap there (a driver mapping a file into its caller)
// are noted for the process, which takes them at its next call
// (remote_next_change) and maps or unmaps the same pages itself. A mapping
// kernel code makes goes where neither the node nor the process maps anything.
//
// phys receives the physical address of every page (len / PAGE_SIZE entries):
// the offsets in the node memory file that the process maps at those
// addresses. `mapped` says whether the process still maps a given physical
// page anywhere (its /proc/<pid>/maps): a page leaving the task's areas that
// the process still maps (moved there by mremap) is kept from reuse until the
// process no longer maps it or ends. Each call is 0 or -errno.
using StillMapped = std::function<bool(unsigned long phys)>;

// Fresh zeroed frames for [addr, addr + len) in a shared area with the
// protection prot (PROT_READ at least), replacing whatever the task had there.
long remote_bind(task_struct *t, unsigned long addr, size_t len, int prot,
                 const StillMapped &mapped, unsigned long *phys);
// mmap of file at [addr, addr + len) (MAP_SHARED or MAP_PRIVATE in flags,
// pgoff in pages): the driver's mmap runs on the task's area, whose pages must
// all be node memory (-EFAULT otherwise, the area undone). -EACCES when the
// file's mode does not allow prot.
long remote_map_file(task_struct *t, struct file *file, unsigned long addr, size_t len, int prot,
                     int flags, unsigned long pgoff, const StillMapped &mapped,
                     unsigned long *phys);
// munmap of [addr, addr + len) in the task (the driver's close for its areas).
long remote_unmap(task_struct *t, unsigned long addr, size_t len, const StillMapped &mapped);

// A change kernel code made to the task's mappings: a shared mapping of the
// pages at phys (MAP_FIXED over what was there when `fixed`), or an unmap.
struct RemoteChange {
    bool map;
    unsigned long addr, len;
    int prot;
    bool fixed;
};
// True when kernel code changed the task's mappings since the process last
// took the changes.
bool remote_changes_pending(task_struct *t);
// Takes the oldest change into *c: 1, or 0 when none is left. A mapping fills
// phys (cap entries at most): -ENOSPC, the change left in place with its
// length in c, when it needs more. A mapping that is gone again is skipped.
long remote_next_change(task_struct *t, RemoteChange *c, unsigned long *phys, size_t cap,
                        const StillMapped &mapped);

} // namespace nk

#endif
