// The stand-in's file layer: open by path, file life, descriptor tables.
#pragma once

#include <linux/fs.h>

#include "nk/files.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// A descriptor table, shared by the tasks that hold it (count).
struct files_struct {
    std::atomic<int> count{1};
    std::mutex lock;
    std::vector<struct file *> fds;
};

namespace nk::fs
{

// A file with the dentry and inode it points at, allocated together.
struct FileBox {
    struct file f {
    };
    struct dentry d {
    };
    struct inode i {
    };
};

// A new file with one reference, its inode of `mode` and device `rdev`.
struct file *alloc_file(const struct file_operations *fops, mode_t mode, dev_t rdev, int flags);
// generic_permission on bare attributes: mode, owner and group against the
// current task's ids for MAY_* `mask`. 0 or -EACCES.
int permission_bits(mode_t mode, uid_t uid, gid_t gid, int mask);
// The MAY_* bits an open with `flags` asks for.
int acc_mode(int flags);
// sysctl's own rule for its entries: root is judged by the owner bits, a
// member of group 0 by the group bits, everyone else by the other bits (no
// capability passes). 0 or -EACCES.
int sysctl_permission(mode_t mode, int mask);
// True for a /proc/sys file made from a sysctl table.
bool is_sysctl_entry(const struct proc_dir_entry *de);

// Runs the file's open operation; on failure frees the file. 0 or -errno.
int do_open(struct file *f);
// Drops the last reference: release operation, then the memory.
void free_file(struct file *f);

// Opens a path of the node: /proc entries and device nodes.
int open_path(const std::string &path, int flags, struct file **out);
// The /proc side of open_path; `rel` is the path below /proc.
int proc_open_path(const std::string &rel, int flags, struct file **out);
// Removes the /proc entry at `rel` unless it is a directory with entries.
void proc_remove_unless_busy_dir(const std::string &rel);
// The host's side of a file over a host descriptor (hostfd.cpp): the events
// among `events` that hold now.
int host_poll_now(int fd, int events);
// Calls wake(arg) once, from the node's watcher thread, when fd has an event
// that was not in `seen` (or an error or hang-up); nothing when `seen` already
// has an error or hang-up. A later watch of fd for the same arg adds to one
// that has not fired yet.
void host_watch(int fd, int seen, void (*wake)(void *), void *arg);
// Takes fd's watch off; no wake-up of it runs once this returns.
void host_unwatch(int fd);

// Appends every /proc file (directories walked, not listed).
void proc_files(std::vector<nk::NodeFile> &out);
// Tells the watcher (nk::set_files_watch) that a /proc entry or a device node
// came or went. Called with no lock of the file layer held.
void files_changed();
// Called when a /proc file's last reference goes.
void proc_file_gone(struct proc_dir_entry *de);

// A copy of a table for a forked process: the same files, each with one
// more reference.
struct files_struct *files_dup(struct files_struct *files);

} // namespace nk::fs
