/*
 * The node's files as the node host and tests see them: device nodes under
 * /dev, /proc read and written the way read(2) and write(2) would, and open
 * files held as file objects rather than descriptors.
 */
#ifndef NK_FILES_H
#define NK_FILES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct file;

namespace nk
{

/* A character device node at `path` (under /dev) with the permission bits
 * and owner an open is checked against. 0 or -EEXIST. */
int mknod(const char *path, unsigned major, unsigned minor, mode_t mode = 0666, uid_t uid = 0,
          gid_t gid = 0);
/* Removes a node made by mknod. 0 or -ENOENT. */
int unlink_node(const char *path);
/* The /dev nodes that lead to a driver now (a fixed node counts once its
 * major is registered), sorted. */
std::vector<std::string> dev_nodes();

/* A file of the node as the node host serves it and as an open of it is
 * checked: its path, type and permission bits, owner and group. A sysctl
 * entry is judged by sysctl's rule instead: root by the owner bits, members
 * of group 0 by the group bits, everyone else by the other bits, no
 * capability passing. */
struct NodeFile {
    std::string path;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool sysctl;
};
/* Every device node with a driver behind it and every /proc file (/proc/sys
 * included), sorted by path. */
std::vector<NodeFile> node_files();
/* fn is called after a /proc entry or a device node came or went (a module
 * loaded later, a directory a driver makes at open time), on the thread that
 * made the change, with no lock of the file layer held. One watcher; NULL for
 * none. */
void set_files_watch(void (*fn)());

/* A file for kernel code over a descriptor of the host (a socket a real
 * process passed in): read, write and poll are the host descriptor's, and the
 * descriptor is closed when the file's last reference goes. One reference;
 * NULL when memory ran out (fd is then closed). */
struct file *file_from_host_fd(int fd);
/* For a call that names a descriptor its caller passed with it: puts f at
 * descriptor number fd of the current task's table (the table takes f's
 * reference) and keeps what was there in *saved. 0, or -EMFILE when fd is
 * beyond any table. fd_unlend ends it: what the slot holds then is closed and
 * *saved goes back. */
int fd_lend(unsigned fd, struct file *f, struct file **saved);
void fd_unlend(unsigned fd, struct file *saved);

/* Opens `path` for reading, reads it to the end with read calls of `chunk` bytes and closes
 * it. A failing call ends the text; `error` (when given) receives its result. */
std::string read_file(const char *path, size_t chunk = 4096, long *error = nullptr);
/* Opens `path` for writing, writes `text` in one call and closes it; the write's
 * result (or the open's or the close's error). */
long write_file(const char *path, std::string_view text);

/*
 * Open files as objects, for a holder that keeps the file itself (the node
 * host keeps one per connection). The system calls on descriptors go through
 * these, so both see the same checks. They run in the current task's context;
 * buffers are user addresses of that task (or kernel memory under KERNEL_DS).
 */

/* Opens `path` (the caller's own string) to a file with one reference, without
 * a descriptor: the driver sees its open and nothing else. The current task
 * must be allowed the access `flags` ask for by the entry's or node's mode and
 * owner (-EACCES otherwise), as open(2) checks. 0 or -errno. */
int file_open(const std::string &path, int flags, struct file **out);
/* What closing the last descriptor of the holder does: the driver's flush, then
 * the reference goes (release runs if it was the last). The flush's result. */
int file_release(struct file *f);
ssize_t file_read(struct file *f, void *buf, size_t count);
ssize_t file_write(struct file *f, const void *buf, size_t count);
long file_ioctl(struct file *f, unsigned cmd, unsigned long arg);
long file_compat_ioctl(struct file *f, unsigned cmd, unsigned long arg);
/* origin is SEEK_SET, SEEK_CUR or SEEK_END (else -EINVAL); the new offset. */
long long file_llseek(struct file *f, long long offset, unsigned origin);
/* The file's events among `events` (POLLERR and POLLHUP always count). With
 * none, waits on the driver's queues as poll(2) does: until one shows, the
 * timeout (milliseconds of the node clock; negative waits for ever, 0 not at
 * all) passes (0) or a signal is pending for the calling task (-EINTR). */
long file_poll(struct file *f, short events, long timeout_msecs);

} // namespace nk

#endif
