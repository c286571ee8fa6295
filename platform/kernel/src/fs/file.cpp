// Files, descriptor tables and the system-call entry points.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/stat.h> // the file type bits, which the kernel shares

#include "host/hostops.h"
#include "vfs.h"

#include <asm/uaccess.h>
#include <linux/errno.h>
#include <linux/file.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/syscalls.h>
#include <linux/capability.h>

#include "nk/files.h"
#include "nk/inject.h"

namespace
{

// Marks a descriptor taken by get_unused_fd and not yet installed.
struct file *const reserved_fd = reinterpret_cast<struct file *>(1);

// The current task's table; a task that never had one (a kernel thread, a
// host thread) gets an empty one.
struct files_struct &current_table()
{
    struct task_struct *t = current;
    // Testing and creating under the task lock keeps two threads from each giving the same task a
    // table. The lock covers only the pointer; the descriptors have the table's own lock.
    task_lock(t);
    if (!t->files)
        t->files = new files_struct;
    struct files_struct *files = t->files;
    task_unlock(t);
    return *files;
}

mode_t fmode_of(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return FMODE_READ;
    case O_WRONLY:
        return FMODE_WRITE;
    default:
        return FMODE_READ | FMODE_WRITE;
    }
}

// A file of the current task held for the length of one call.
class FileRef
{
  public:
    explicit FileRef(unsigned fd) : f_(fget(fd)) {}
    // This can be the last reference, when another thread closed the descriptor during the call;
    // the driver's release then runs here.
    ~FileRef()
    {
        if (f_)
            fput(f_);
    }
    // A copy would drop the same reference twice.
    FileRef(const FileRef &) = delete;
    FileRef &operator=(const FileRef &) = delete;
    struct file *get() const { return f_; }
    struct file *operator->() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }

  private:
    struct file *f_;
};

// What the kernel checks of a read or write before the driver sees it: a
// buffer inside the caller's space and a count that a signed result can carry.
long rw_verify(const void *buf, size_t count)
{
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    // A count with the top bit set would read as a negative number, which callers take for an
    // error code.
    if (static_cast<ssize_t>(count) < 0)
        return -EINVAL;
    return 0;
}

int copy_path_in(const char __user *filename, std::string &path)
{
    for (;;) {
        char c;
        // Fetched byte by byte because the length is unknown: nothing past the terminating zero is
        // touched, and that memory may not be mapped.
        if (copy_from_user(&c, filename + path.size(), 1))
            return -EFAULT;
        if (!c)
            return 0;
        // Leaves room for the terminator: with a PATH_MAX of 4096, 4095 characters pass and one
        // more fails.
        if (path.size() >= PATH_MAX - 1)
            return -ENAMETOOLONG;
        path += c;
    }
}

} // namespace

namespace nk::fs
{

struct file *alloc_file(const struct file_operations *fops, mode_t mode, dev_t rdev, int flags)
{
    if (nk::inject_should_fail("alloc_file"))
        return nullptr;
    // File, dentry and inode share one allocation, so they live and die together and no separate
    // counts are needed for them.
    auto *box = new FileBox;
    box->i.i_mode = mode;
    box->i.i_rdev = rdev;
    box->i.i_fop = fops;
    box->d.d_inode = &box->i;
    box->f.f_dentry = &box->d;
    box->f.f_op = fops;
    // This one reference belongs to the caller, who passes it on to a descriptor table or drops it
    // with fput.
    box->f.f_count = 1;
    box->f.f_flags = flags;
    box->f.f_mode = fmode_of(flags);
    return &box->f;
}

static FileBox *box_of(struct file *f)
{
    // Works only while the struct file sits at the start of FileBox and the file came from
    // alloc_file.
    return reinterpret_cast<FileBox *>(f);
}

void free_file(struct file *f)
{
    FileBox *box = box_of(f);
    // Release comes before module_put, because its code lives in the module that the reference
    // keeps loaded.
    if (f->f_op && f->f_op->release)
        f->f_op->release(&box->i, f);
    if (f->f_op)
        module_put(f->f_op->owner);
    if (box->i.i_pde)
        proc_file_gone(box->i.i_pde);
    delete box;
}

// A file whose open did not succeed: no release, no module reference.
static void free_unopened(struct file *f)
{
    FileBox *box = box_of(f);
    if (box->i.i_pde)
        proc_file_gone(box->i.i_pde);
    delete box;
}

// Picks exactly one class of bits, owner, group or others, and then lets capabilities override a
// refusal. With mode 0640 the owner gets 6, a group member 4 and anyone else 0. An owner is judged
// by the owner bits alone, even where others are allowed more.
int permission_bits(mode_t mode, uid_t uid, gid_t gid, int mask)
{
    struct task_struct *t = current;
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    mode_t bits = mode;
    if (t->fsuid == uid)
        bits >>= 6;
    else if (in_group_p(gid))
        bits >>= 3;
    // Every requested bit must be granted; having just one of read and write is not enough for
    // O_RDWR.
    if ((bits & mask & 7) == static_cast<mode_t>(mask))
        return 0;
    // CAP_DAC_OVERRIDE grants execute only if some execute bit is set or the target is a
    // directory.
    if (!(mask & MAY_EXEC) || (mode & S_IXUGO) || S_ISDIR(mode))
        if (capable(CAP_DAC_OVERRIDE))
            return 0;
    // The weaker capability covers plain reading, and reading or searching a directory, but never
    // writing.
    if (mask == MAY_READ || (S_ISDIR(mode) && !(mask & MAY_WRITE)))
        if (capable(CAP_DAC_READ_SEARCH))
            return 0;
    return -EACCES;
}

// Treats the entry as owned by root and group 0, and looks at the effective ids instead of the
// filesystem ids. No capability is consulted, so even root is refused a write to a 0444 entry.
int sysctl_permission(mode_t mode, int mask)
{
    struct task_struct *t = current;
    if (t->euid == 0)
        mode >>= 6;
    else if (in_egroup_p(0))
        mode >>= 3;
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    return (mode & static_cast<mode_t>(mask) & 7) == static_cast<mode_t>(mask) ? 0 : -EACCES;
}

// Gives the MAY_ bits that permission_bits takes, where fmode_of gives the FMODE_ bits stored in
// the file. Flags other than the access mode are ignored.
int acc_mode(int flags)
{
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return MAY_READ;
    case O_WRONLY:
        return MAY_WRITE;
    default:
        return MAY_READ | MAY_WRITE;
    }
}

int do_open(struct file *f)
{
    // An open file holds its driver's module, so the module cannot unload under it.
    if (f->f_op && !try_module_get(f->f_op->owner)) {
        // The file is consumed on every failure, so callers must not use or free it after an
        // error.
        free_unopened(f);
        return -ENODEV;
    }
    int err = f->f_op && f->f_op->open ? f->f_op->open(f->f_dentry->d_inode, f) : 0;
    if (err) {
        // Uses f_op as open left it, so an open that switches the table must put the old one back
        // before it fails, as misc_open does.
        if (f->f_op)
            module_put(f->f_op->owner);
        free_unopened(f);
    }
    return err;
}

// Both tables end up pointing at the same files, each with its own reference, so position and
// flags are shared between them.
struct files_struct *files_dup(struct files_struct *files)
{
    auto *copy = new files_struct;
    // Held across the loop so that no file can be closed between copying its pointer and counting
    // the new reference. The copy needs no lock, as nobody else can see it yet.
    std::lock_guard g(files->lock);
    copy->fds = files->fds;
    for (struct file *&f : copy->fds) {
        // The reservation belongs to an open under way on the source table, and nobody would ever
        // fill or clear it in the copy.
        if (f == reserved_fd)
            f = nullptr;
        else if (f)
            get_file(f);
    }
    return copy;
}

} // namespace nk::fs

void exit_files(struct task_struct *tsk)
{
    task_lock(tsk);
    struct files_struct *files = tsk->files;
    // Detached under the task lock, so a later descriptor call by this task starts a fresh table
    // instead of using one being freed.
    tsk->files = nullptr;
    task_unlock(tsk);
    if (!files || --files->count > 0)
        return;
    // The last call that used the table (a lent descriptor given back) may
    // have run on another thread: take its descriptors under its lock.
    std::vector<struct file *> fds;
    {
        std::lock_guard g(files->lock);
        // Swapped out so that the puts below, which may run a driver's release, happen without the
        // table's lock.
        fds.swap(files->fds);
    }
    for (struct file *f : fds)
        if (f && f != reserved_fd)
            fput(f);
    delete files;
}

int get_unused_fd(void)
{
    struct files_struct &t = current_table();
    std::lock_guard g(t.lock);
    // Takes the lowest free number, as POSIX requires of open.
    for (size_t fd = 0; fd < t.fds.size(); fd++)
        if (!t.fds[fd]) {
            // Keeps the number from being handed out twice while fget and sys_close still treat it
            // as not open. The caller must follow with fd_install or put_unused_fd.
            t.fds[fd] = reserved_fd;
            return static_cast<int>(fd);
        }
    if (t.fds.size() >= NR_OPEN_DEFAULT)
        return -EMFILE;
    t.fds.push_back(reserved_fd);
    return static_cast<int>(t.fds.size() - 1);
}

void put_unused_fd(unsigned int fd)
{
    struct files_struct &t = current_table();
    std::lock_guard g(t.lock);
    // Clears only a reservation; an installed file stays, as dropping it here would leak its
    // reference.
    if (fd < t.fds.size() && t.fds[fd] == reserved_fd)
        t.fds[fd] = nullptr;
}

void fd_install(unsigned int fd, struct file *file)
{
    struct files_struct &t = current_table();
    std::lock_guard g(t.lock);
    // The table takes over the caller's reference. The number must come from get_unused_fd: at()
    // throws for one beyond the table.
    t.fds.at(fd) = file;
}

struct file *fget(unsigned int fd)
{
    struct files_struct &t = current_table();
    std::lock_guard g(t.lock);
    if (fd >= t.fds.size() || !t.fds[fd] || t.fds[fd] == reserved_fd)
        return nullptr;
    // Counted under the lock, so a close on another thread cannot drop the last reference between
    // the lookup and the increment.
    return get_file(t.fds[fd]);
}

struct file *get_file(struct file *file)
{
    // Relaxed order is enough, because the caller already holds a reference or the lock of a table
    // that does.
    __atomic_add_fetch(&file->f_count, 1, __ATOMIC_RELAXED);
    return file;
}

void fput(struct file *file)
{
    // The release half publishes this holder's writes and the acquire half lets the last holder
    // see them all before it frees the file.
    if (__atomic_sub_fetch(&file->f_count, 1, __ATOMIC_ACQ_REL) == 0)
        nk::fs::free_file(file);
}

long file_count(struct file *file)
{
    // A snapshot only: other holders may change the count at once.
    return __atomic_load_n(&file->f_count, __ATOMIC_RELAXED);
}

int generic_permission(struct inode *inode, int mask, int (*)(struct inode *, int))
{
    return nk::fs::permission_bits(inode->i_mode, inode->i_uid, inode->i_gid, mask);
}

loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
    switch (origin) {
    case SEEK_END:
        // With a size of 100 and an offset of -20 this gives 80. An overflowing sum is rejected
        // before the wrapped value is used.
        if (__builtin_add_overflow(offset, file->f_dentry->d_inode->i_size, &offset))
            return -EINVAL;
        break;
    case SEEK_CUR:
        if (__builtin_add_overflow(offset, file->f_pos, &offset))
            return -EINVAL;
        break;
    case SEEK_SET:
        break;
    default:
        return -EINVAL;
    }
    // Checked for all origins before the position is stored, so a failed seek leaves it unchanged.
    // Going past the end is allowed.
    if (offset < 0)
        return -EINVAL;
    file->f_pos = offset;
    return offset;
}

loff_t no_llseek(struct file *, loff_t, int)
{
    return -ESPIPE;
}

int nonseekable_open(struct inode *, struct file *)
{
    return 0;
}

namespace
{

// A host descriptor as a file. A poll that sleeps on it is woken by the
// node's watcher of host descriptors.
struct HostFile {
    int fd;
    // The watcher keeps a pointer to this structure, so it must outlive any watch on the
    // descriptor.
    wait_queue_head_t wq;
};

int host_fd(struct file *f)
{
    return static_cast<HostFile *>(f->private_data)->fd;
}

bool host_would_block(struct file *f, int events)
{
    // The host descriptor may itself be a blocking one, so a non-blocking file asks first. An
    // error or hang-up counts as ready and lets the real call report it.
    return (f->f_flags & O_NONBLOCK) && nk::fs::host_poll_now(host_fd(f), events) == 0;
}

ssize_t host_read(struct file *f, char __user *buf, size_t count, loff_t *)
{
    char bounce[4096];
    if (host_would_block(f, POLLIN))
        return -EAGAIN;
    // Moves at most 4096 bytes per call, so a request for 10000 comes back short and the caller
    // has to repeat it.
    long n =
        nk::host::ops.fd_read(host_fd(f), bounce, count < sizeof bounce ? count : sizeof bounce);
    if (n < 0)
        return n;
    return copy_to_user(buf, bounce, static_cast<unsigned long>(n)) ? -EFAULT : n;
}

ssize_t host_write(struct file *f, const char __user *buf, size_t count, loff_t *)
{
    char bounce[4096];
    size_t n = count < sizeof bounce ? count : sizeof bounce;
    // Copied before the readiness test, so a bad buffer gives -EFAULT even when the descriptor is
    // full.
    if (copy_from_user(bounce, buf, n))
        return -EFAULT;
    if (host_would_block(f, POLLOUT))
        return -EAGAIN;
    return nk::host::ops.fd_write(host_fd(f), bounce, n);
}

void host_wake(void *arg)
{
    // Runs on the watcher's thread with the watcher's lock held, so it must not add or remove a
    // watch itself.
    wake_up_interruptible(&static_cast<HostFile *>(arg)->wq);
}

// What the descriptor can do now. While a poll sleeps on the file (queued
// now, or at an earlier look of the same poll), the watcher is asked to wake
// it when anything changes from what this look saw.
unsigned int host_poll(struct file *f, struct poll_table_struct *pt)
{
    auto *hf = static_cast<HostFile *>(f->private_data);
    // Queueing comes before the look, and the look before the watch, so a change in between is not
    // lost. If the look saw only POLLOUT, the watch waits for POLLIN and POLLPRI.
    poll_wait(f, &hf->wq, pt);
    int seen = nk::fs::host_poll_now(hf->fd, POLLIN | POLLOUT | POLLPRI);
    // Nothing is armed when nobody sleeps on the file, as with a poll whose timeout is zero.
    if (waitqueue_active(&hf->wq))
        nk::fs::host_watch(hf->fd, seen, host_wake, hf);
    return static_cast<unsigned>(seen);
}

int host_release(struct inode *, struct file *f)
{
    auto *hf = static_cast<HostFile *>(f->private_data);
    // Must come first. It takes the watcher's lock, so no wake-up can still be using the
    // structure, and the number is off the watch list before the host can reuse it.
    nk::fs::host_unwatch(hf->fd);
    nk::host::ops.fd_close(hf->fd);
    delete hf;
    return 0;
}

const struct file_operations host_fops = {
    .read = host_read,
    .write = host_write,
    .poll = host_poll,
    .release = host_release,
};

// The highest descriptor number a lent file may take.
constexpr unsigned lend_max = 1u << 16;

} // namespace

namespace nk
{

struct file *file_from_host_fd(int fd)
{
    long st_mode = nk::host::ops.fd_mode(fd);
    // A descriptor whose mode cannot be read is presented as a socket open to everyone.
    mode_t mode = st_mode >= 0 ? static_cast<mode_t>(st_mode) : S_IFSOCK | 0777;
    struct file *f = nk::fs::alloc_file(&host_fops, mode, 0, O_RDWR);
    if (!f) {
        // The descriptor is taken over even on failure, so the caller must not close it in either
        // case.
        nk::host::ops.fd_close(fd);
        return nullptr;
    }
    auto *hf = new HostFile{fd, {}};
    init_waitqueue_head(&hf->wq);
    f->private_data = hf;
    return f;
}

int fd_lend(unsigned fd, struct file *f, struct file **saved)
{
    // The bound keeps one large number from growing the table without limit: 65535 is accepted,
    // 65536 is not.
    if (fd >= lend_max)
        return -EMFILE;
    struct files_struct &t = current_table();
    std::lock_guard g(t.lock);
    if (fd >= t.fds.size())
        t.fds.resize(fd + 1);
    *saved = t.fds[fd];
    // The slot takes over the reference to f. The former entry goes to *saved uncounted, and may
    // be null or a reservation, so it must be handed back unchanged to fd_unlend.
    t.fds[fd] = f;
    return 0;
}

void fd_unlend(unsigned fd, struct file *saved)
{
    struct file *now;
    {
        struct files_struct &t = current_table();
        std::lock_guard g(t.lock);
        // Not necessarily the lent file: if the descriptor was closed meanwhile the slot is null,
        // and there is nothing left to drop.
        now = t.fds.at(fd);
        t.fds[fd] = saved;
    }
    // Outside the lock, because the last put runs the driver's release.
    if (now && now != reserved_fd)
        fput(now);
}

int file_open(const std::string &path, int flags, struct file **out)
{
    return nk::fs::open_path(path, flags, out);
}

int file_release(struct file *f)
{
    // Flush runs at each close, release only when the last reference goes. A flush error is
    // returned, but the file is closed all the same.
    int err = f->f_op && f->f_op->flush ? f->f_op->flush(f) : 0;
    fput(f);
    return err;
}

ssize_t file_read(struct file *f, void *buf, size_t count)
{
    if (!(f->f_mode & FMODE_READ))
        return -EBADF;
    if (!f->f_op || !f->f_op->read)
        return -EINVAL;
    if (long err = rw_verify(buf, count))
        return err;
    count = std::min<size_t>(count, MAX_RW_COUNT);
    // The driver works on a local position, which is written back whatever it returns.
    loff_t pos = f->f_pos;
    ssize_t n = f->f_op->read(f, static_cast<char __user *>(buf), count, &pos);
    f->f_pos = pos;
    return n;
}

ssize_t file_write(struct file *f, const void *buf, size_t count)
{
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!f->f_op || !f->f_op->write)
        return -EINVAL;
    if (long err = rw_verify(buf, count))
        return err;
    count = std::min<size_t>(count, MAX_RW_COUNT);
    loff_t pos = f->f_pos;
    ssize_t n = f->f_op->write(f, static_cast<const char __user *>(buf), count, &pos);
    f->f_pos = pos;
    return n;
}

long file_ioctl(struct file *f, unsigned cmd, unsigned long arg)
{
    long err = -ENOTTY;
    // The unlocked handler wins when a driver has both; with neither the answer is -ENOTTY.
    if (f->f_op && f->f_op->unlocked_ioctl)
        err = f->f_op->unlocked_ioctl(f, cmd, arg);
    else if (f->f_op && f->f_op->ioctl)
        err = f->f_op->ioctl(f->f_dentry->d_inode, f, cmd, arg);
    // -ENOIOCTLCMD is internal to the kernel and must not reach the caller.
    return err == -ENOIOCTLCMD ? -EINVAL : err;
}

long file_compat_ioctl(struct file *f, unsigned cmd, unsigned long arg)
{
    // There is no falling back to the native handler, since a 32-bit caller may lay out its
    // arguments differently.
    if (!f->f_op || !f->f_op->compat_ioctl)
        return -EINVAL;
    long err = f->f_op->compat_ioctl(f, cmd, arg);
    return err == -ENOIOCTLCMD ? -EINVAL : err;
}

long long file_llseek(struct file *f, long long offset, unsigned origin)
{
    // The origin is unsigned, so a negative value from the caller arrives as a huge one and is
    // refused here too.
    if (origin > SEEK_END)
        return -EINVAL;
    auto llseek = f->f_op && f->f_op->llseek ? f->f_op->llseek : default_llseek;
    return llseek(f, offset, static_cast<int>(origin));
}

} // namespace nk

long sys_open(const char __user *filename, int flags, int)
{
    std::string path;
    int err = copy_path_in(filename, path);
    if (err)
        return err;
    // Reserved before the open, so a full table fails without the driver ever seeing an open.
    int fd = get_unused_fd();
    if (fd < 0)
        return fd;
    struct file *f;
    err = nk::file_open(path, flags, &f);
    if (err) {
        put_unused_fd(fd);
        return err;
    }
    fd_install(fd, f);
    return fd;
}

long sys_close(unsigned int fd)
{
    struct file *f;
    {
        struct files_struct &t = current_table();
        std::lock_guard g(t.lock);
        if (fd >= t.fds.size() || !t.fds[fd] || t.fds[fd] == reserved_fd)
            return -EBADF;
        f = t.fds[fd];
        // Cleared under the lock, so of two threads closing the same number only one gets the file
        // and the other -EBADF.
        t.fds[fd] = nullptr;
    }
    // A call still running on the file holds its own reference, which puts off the driver's
    // release until it returns.
    return nk::file_release(f);
}

ssize_t sys_read(unsigned int fd, char __user *buf, size_t count)
{
    FileRef f(fd);
    return f ? nk::file_read(f.get(), buf, count) : -EBADF;
}

ssize_t sys_write(unsigned int fd, const char __user *buf, size_t count)
{
    FileRef f(fd);
    return f ? nk::file_write(f.get(), buf, count) : -EBADF;
}

long sys_lseek(unsigned int fd, off_t offset, unsigned int origin)
{
    FileRef f(fd);
    return f ? nk::file_llseek(f.get(), offset, origin) : -EBADF;
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    FileRef f(fd);
    return f ? nk::file_ioctl(f.get(), cmd, arg) : -EBADF;
}

long compat_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    FileRef f(fd);
    return f ? nk::file_compat_ioctl(f.get(), cmd, arg) : -EBADF;
}

namespace
{

// The wait queues a poll sleeps on: every queue a driver handed to poll_wait
// gets one entry that wakes the polling task, removed when the poll ends.
struct PollWait {
    // Must stay the first member: queue gets only this table's address and casts it back to the
    // whole object.
    poll_table pt;
    // Each entry is allocated by itself because the wait queue links to its address, which must
    // not move when the vector grows.
    std::vector<std::pair<wait_queue_head_t *, std::unique_ptr<wait_queue_t>>> entries;

    static void queue(struct file *, wait_queue_head_t *head, poll_table *pt)
    {
        auto *self = reinterpret_cast<PollWait *>(pt);
        auto wait = std::make_unique<wait_queue_t>();
        init_waitqueue_entry(wait.get(), current);
        add_wait_queue(head, wait.get());
        self->entries.emplace_back(head, std::move(wait));
    }

    PollWait() : pt{queue} {}
    ~PollWait()
    {
        // Unlinked before the vector frees the entries; a wake-up would otherwise walk into freed
        // memory.
        for (auto &[head, wait] : entries)
            remove_wait_queue(head, wait.get());
    }
    PollWait(const PollWait &) = delete;
    PollWait &operator=(const PollWait &) = delete;
};

// A file's events among `events`; one without a poll operation is always ready.
short file_events(struct file *f, short events, poll_table *pt)
{
    unsigned mask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    if (f->f_op && f->f_op->poll)
        mask = f->f_op->poll(f, pt);
    // Errors and hang-ups are reported unasked: with POLLOUT requested and POLLIN and POLLHUP
    // present, the result is POLLHUP. The unsigned cast keeps a high bit in events from spreading
    // into the upper half of the mask.
    return static_cast<short>(mask & (static_cast<unsigned short>(events) | POLLERR | POLLHUP));
}

long poll_once(std::vector<struct pollfd> &fds, poll_table *pt)
{
    long ready = 0;
    for (struct pollfd &p : fds) {
        p.revents = 0;
        if (p.fd < 0)
            continue;
        FileRef f(p.fd);
        // A number that is not open counts as ready, so the poll returns at once with POLLNVAL
        // instead of sleeping on it.
        p.revents = f ? file_events(f.get(), p.events, pt) : static_cast<short>(POLLNVAL);
        if (p.revents)
            ready++;
    }
    return ready;
}

// Runs `pass` (what is ready, given the table to queue on) until it finds
// something, the timeout in milliseconds passes (0) or a signal is pending
// (-EINTR). The queues are collected on the first pass only; the task is
// marked sleeping before each pass so that a wake-up between the look and the
// sleep is not lost.
template <class Pass> long poll_until(long timeout_msecs, Pass pass)
{
    long timeout = timeout_msecs < 0
                       ? MAX_SCHEDULE_TIMEOUT
                       : static_cast<long>(msecs_to_jiffies(static_cast<unsigned>(timeout_msecs)));
    long ready;
    PollWait wait;
    // A zero timeout never sleeps, so it passes no table and nothing is queued.
    poll_table *pt = timeout ? &wait.pt : nullptr;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ready = pass(pt);
        // Queueing again on a later pass would put duplicate entries on the same queues.
        pt = nullptr;
        // Tested before the signal, so events already found are returned even when a signal is
        // pending.
        if (ready || !timeout)
            break;
        if (signal_pending(current)) {
            ready = -EINTR;
            break;
        }
        // Returns the time left. At 0 the loop makes one last pass, so something that became ready
        // just at the deadline is still reported.
        timeout = schedule_timeout(timeout);
    }
    // The loop can leave without having slept, with the task still marked as sleeping.
    __set_current_state(TASK_RUNNING);
    return ready;
}

} // namespace

long sys_poll(struct pollfd __user *ufds, unsigned int nfds, long timeout_msecs)
{
    if (nfds > NR_OPEN_DEFAULT)
        return -EINVAL;
    std::vector<struct pollfd> fds(nfds);
    if (copy_from_user(fds.data(), ufds, nfds * sizeof(struct pollfd)))
        return -EFAULT;
    long ready = poll_until(timeout_msecs, [&](poll_table *pt) { return poll_once(fds, pt); });
    // The caller's array is left as it was when a signal ends the wait.
    if (ready < 0)
        return ready;
    if (copy_to_user(ufds, fds.data(), nfds * sizeof(struct pollfd)))
        return -EFAULT;
    return ready;
}

long nk::file_poll(struct file *f, short events, long timeout_msecs)
{
    short revents = 0;
    long r = poll_until(timeout_msecs, [&](poll_table *pt) {
        revents = file_events(f, events, pt);
        return revents ? 1L : 0L;
    });
    // The event mask is returned through unsigned short so that a high bit cannot make it look
    // like an error; otherwise the result is 0 or -EINTR.
    return r > 0 ? static_cast<unsigned short>(revents) : r;
}

// Sized by __NR_ioctl, so a call with a higher number needs a larger table before it can be added.
void *sys_call_table[__NR_ioctl + 1];

namespace
{

// Filled before any module can be loaded; the slots nobody calls stay empty.
const bool sys_call_table_filled = [] {
    sys_call_table[__NR_read] = reinterpret_cast<void *>(sys_read);
    sys_call_table[__NR_write] = reinterpret_cast<void *>(sys_write);
    sys_call_table[__NR_open] = reinterpret_cast<void *>(sys_open);
    sys_call_table[__NR_close] = reinterpret_cast<void *>(sys_close);
    sys_call_table[__NR_poll] = reinterpret_cast<void *>(sys_poll);
    sys_call_table[__NR_lseek] = reinterpret_cast<void *>(sys_lseek);
    sys_call_table[__NR_mmap] = reinterpret_cast<void *>(sys_mmap);
    sys_call_table[__NR_munmap] = reinterpret_cast<void *>(sys_munmap);
    sys_call_table[__NR_ioctl] = reinterpret_cast<void *>(sys_ioctl);
    return true;
}();

} // namespace

namespace nk
{

std::string read_file(const char *path, size_t chunk, long *error)
{
    // The path and the buffer are this code's own memory, whatever the task.
    mm_segment_t fs = get_fs();
    // Lets the user-copy checks accept kernel addresses. It applies to the whole task, so each way
    // out must restore the old limit.
    set_fs(KERNEL_DS);
    std::string text;
    long fd = sys_open(path, O_RDONLY, 0);
    if (error)
        *error = fd < 0 ? fd : 0;
    if (fd < 0) {
        set_fs(fs);
        return text;
    }
    std::vector<char> buf(chunk);
    for (;;) {
        ssize_t n = sys_read(static_cast<unsigned>(fd), buf.data(), chunk);
        if (n <= 0) {
            // An error part way through is reported in *error, while the text read so far is still
            // returned.
            if (n < 0 && error)
                *error = n;
            break;
        }
        text.append(buf.data(), static_cast<size_t>(n));
    }
    sys_close(static_cast<unsigned>(fd));
    set_fs(fs);
    return text;
}

long write_file(const char *path, std::string_view text)
{
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    long fd = sys_open(path, O_WRONLY, 0);
    // One write only: a driver may take less than the whole text, and the count returned shows it.
    long n = fd < 0 ? fd : sys_write(static_cast<unsigned>(fd), text.data(), text.size());
    long err = fd < 0 ? 0 : sys_close(static_cast<unsigned>(fd));
    set_fs(fs);
    // The first failure wins: an open or write error hides one from close, and a close error
    // replaces a good count.
    return n < 0 ? n : err < 0 ? err : n;
}

} // namespace nk
