// The /proc tree and the read_proc/write_proc page protocol.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "vfs.h"

#include <asm/uaccess.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/proc_fs.h>

#include "nk/inject.h"

// Keeps the /proc tree as linked entries: `subdir` heads a directory's list of children and `next`
// chains them. Creation and removal change those lists under proc_lock; opening looks a path up,
// checks permission and takes a count on the entry, and reads and writes then run without the
// lock. An entry removed while open leaves the tree at once but keeps its memory until
// proc_file_gone drops the last count. Files without their own proc_fops go through
// proc_file_operations, which turn reads into read_proc calls on a scratch page.
struct proc_dir_entry proc_root = {
    .low_ino = 1,
    .namelen = 5,
    .name = "/proc",
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .nlink = 2,
};

namespace
{

constexpr long page_size = 4096;
// A read_proc may overrun count a little; the kernel leaves it a quarter page.
constexpr long proc_block_size = page_size - 1024;

// Held while the lists, next_ino, `count` or `deleted` change. It is not recursive, so a function
// holding it must not call one that takes it.
std::mutex proc_lock;
unsigned int next_ino = 2;

// Compares length and bytes, so `name` may be a slice of a longer path with no terminator. Caller
// holds proc_lock.
struct proc_dir_entry *find_child(struct proc_dir_entry *dir, const char *name, size_t len)
{
    for (struct proc_dir_entry *de = dir->subdir; de; de = de->next)
        if (de->namelen == len && !std::memcmp(de->name, name, len))
            return de;
    return nullptr;
}

// Walks the directories of `path` below `dir`; *last points at the final
// component. Caller holds proc_lock.
struct proc_dir_entry *walk_parent(struct proc_dir_entry *dir, const char *path, const char **last)
{
    if (!dir)
        dir = &proc_root;
    // For "a/b/c" this enters a, then b, and leaves "c" unchecked for the caller. A leading or
    // doubled slash gives a component of length 0, which matches nothing because proc_create
    // refuses empty names.
    for (const char *slash; (slash = std::strchr(path, '/'));) {
        dir = find_child(dir, path, static_cast<size_t>(slash - path));
        if (!dir || !S_ISDIR(dir->mode))
            return nullptr;
        path = slash + 1;
    }
    *last = path;
    return dir;
}

void free_entry(struct proc_dir_entry *de)
{
    std::free(de);
}

// Takes `de` and everything under it out of the tree; each is freed now or
// when its last open file goes. Caller holds proc_lock.
void unlink_tree(struct proc_dir_entry *de)
{
    // `de` itself must already be off its parent's list; only the links below it are undone here.
    while (de->subdir) {
        struct proc_dir_entry *child = de->subdir;
        // The head moves on before the recursion, which may free the child and its `next` with it.
        de->subdir = child->next;
        unlink_tree(child);
    }
    de->parent = nullptr;
    // Files still open on the entry see this mark, and proc_file_read and proc_file_write then
    // answer -EIO.
    de->deleted = 1;
    if (de->count == 0)
        free_entry(de);
}

struct proc_dir_entry *proc_create(const char *name, mode_t mode, struct proc_dir_entry *parent)
{
    if (nk::inject_should_fail("create_proc_entry"))
        return nullptr;
    std::lock_guard g(proc_lock);
    const char *last;
    struct proc_dir_entry *dir = walk_parent(parent, name, &last);
    if (!dir)
        return nullptr;
    size_t len = std::strlen(last);
    // An empty last component (a path ending in a slash) or a name already in the directory makes
    // no entry.
    if (len == 0 || find_child(dir, last, len))
        return nullptr;
    // Entry and name share one zeroed block, so one free releases both, and count, deleted and the
    // callbacks start at zero.
    auto *de = static_cast<struct proc_dir_entry *>(
        std::calloc(1, sizeof(struct proc_dir_entry) + len + 1));
    if (!de)
        return nullptr;
    char *copy = reinterpret_cast<char *>(de + 1);
    std::memcpy(copy, last, len + 1);
    de->name = copy;
    de->namelen = static_cast<unsigned short>(len);
    de->low_ino = next_ino++;
    if (S_ISDIR(mode)) {
        de->mode = mode;
        de->nlink = 2;
    } else {
        // A mode without type bits means a regular file, and one without permission bits means
        // readable by all: 0 becomes S_IFREG | 0444, while 0644 only gains S_IFREG.
        if ((mode & S_IFMT) == 0)
            mode |= S_IFREG;
        if ((mode & S_IALLUGO) == 0)
            mode |= S_IRUGO;
        de->mode = mode;
        de->nlink = 1;
    }
    de->parent = dir;
    de->next = dir->subdir;
    dir->subdir = de;
    return de;
}

// Calls read_proc until the room is used up, eof is set or nothing more comes. The callback says
// through `start` what its n bytes are: null means the page holds the file from offset 0, an
// address inside the page means the data begins there, and a small number below the page address
// is the step for the offset.
ssize_t proc_file_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
    struct proc_dir_entry *dp = PDE(file->f_dentry->d_inode);
    if (dp->deleted)
        return -EIO;
    if (!dp->read_proc)
        return -EIO;
    auto page = std::make_unique<char[]>(page_size);
    ssize_t retval = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        long count = std::min<long>(proc_block_size, static_cast<long>(nbytes));
        char *start = nullptr;
        long n = dp->read_proc(page.get(), &start, static_cast<off_t>(*ppos),
                               static_cast<int>(count), &eof, dp->data);
        if (n == 0)
            break;
        if (n < 0) {
            // An error after some bytes were copied gives way to the byte count; the offset has
            // not moved past the failing place, so the next read asks for it again.
            if (retval == 0)
                retval = n;
            break;
        }
        if (!start) {
            if (n > page_size) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = page_size;
            }
            // n counts from the start of the page, so the part before the offset is dropped: with
            // n 100 and offset 40, 60 bytes remain, starting at page + 40.
            n -= static_cast<long>(*ppos);
            if (n <= 0)
                break;
            if (n > count)
                n = count;
            start = page.get() + *ppos;
        } else if (start < page.get()) {
            // Record-numbered files: n bytes at the page, the offset moves by start.
            if (n > page_size) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = page_size;
            }
            // A record longer than the caller's room is not cut while a later
            // call can take it whole; the kernel of old copied past the room.
            if (n > static_cast<long>(nbytes)) {
                // With room for 100 and records of 60 bytes, the second finds 40 left and stops
                // the loop; the offset still names it, so the next read gets it whole.
                if (retval > 0)
                    break;
                printk(KERN_ERR "proc_file_read: Read count exceeded\n");
                n = static_cast<long>(nbytes);
            }
        } else {
            long startoff = start - page.get();
            if (n > page_size - startoff) {
                printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
                n = page_size - startoff;
            }
            if (n > count)
                n = count;
        }
        bool numbered = start < page.get();
        // copy_to_user answers how many bytes it did not copy, so n becomes what really arrived.
        n -= static_cast<long>(
            copy_to_user(buf, numbered ? page.get() : start, static_cast<unsigned long>(n)));
        if (n == 0) {
            if (retval == 0)
                retval = -EFAULT;
            break;
        }
        *ppos += numbered ? reinterpret_cast<unsigned long>(start) : static_cast<unsigned long>(n);
        nbytes -= static_cast<size_t>(n);
        buf += n;
        retval += n;
    }
    return retval;
}

ssize_t proc_file_write(struct file *file, const char __user *buffer, size_t count, loff_t *)
{
    struct proc_dir_entry *dp = PDE(file->f_dentry->d_inode);
    if (dp->deleted || !dp->write_proc)
        return -EIO;
    return dp->write_proc(file, buffer, count, dp->data);
}

// Only SEEK_SET and SEEK_CUR work; SEEK_END falls to the default case, and the entry's size plays
// no part.
loff_t proc_file_lseek(struct file *file, loff_t offset, int orig)
{
    switch (orig) {
    case SEEK_SET:
        if (offset < 0)
            return -EINVAL;
        file->f_pos = offset;
        return offset;
    case SEEK_CUR:
        if (__builtin_add_overflow(offset, file->f_pos, &offset) || offset < 0)
            return -EINVAL;
        file->f_pos = offset;
        return offset;
    default:
        return -EINVAL;
    }
}

const struct file_operations proc_file_operations = {
    .llseek = proc_file_lseek,
    .read = proc_file_read,
    .write = proc_file_write,
};

} // namespace

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
                                         struct proc_dir_entry *parent)
{
    struct proc_dir_entry *de = proc_create(name, mode, parent);
    // proc_create has released proc_lock by now, as files_changed requires.
    if (de)
        nk::fs::files_changed();
    return de;
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    // No files_changed here: proc_files lists files only, so a new empty directory does not alter
    // the list.
    return proc_create(name, S_IFDIR | S_IRUGO | S_IXUGO, parent);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    {
        std::lock_guard g(proc_lock);
        const char *last;
        struct proc_dir_entry *dir = walk_parent(parent, name, &last);
        struct proc_dir_entry **p = dir ? &dir->subdir : nullptr;
        // `p` points at the link that leads to the entry, so the first child and a later one are
        // unhooked by the same assignment. An unknown name ends in a silent return.
        while (p && *p && std::strcmp((*p)->name, last) != 0)
            p = &(*p)->next;
        if (!p || !*p)
            return;
        struct proc_dir_entry *de = *p;
        *p = de->next;
        unlink_tree(de);
    }
    nk::fs::files_changed();
}

namespace nk::fs
{

int proc_open_path(const std::string &rel, int flags, struct file **out)
{
    struct proc_dir_entry *de;
    {
        std::lock_guard g(proc_lock);
        const char *last;
        struct proc_dir_entry *dir = walk_parent(nullptr, rel.c_str(), &last);
        de = dir ? find_child(dir, last, std::strlen(last)) : nullptr;
        if (!de)
            return -ENOENT;
        if (S_ISDIR(de->mode) && (flags & O_ACCMODE) != O_RDONLY)
            return -EISDIR;
        int mask = acc_mode(flags);
        int err = is_sysctl_entry(de) ? sysctl_permission(de->mode, mask)
                                      : permission_bits(de->mode, de->uid, de->gid, mask);
        if (err)
            return err;
        // Counted under the same lock as the lookup, so a removal from here on cannot free the
        // entry while this open goes on.
        de->count++;
    }
    const struct file_operations *fops = S_ISDIR(de->mode) ? nullptr
                                         : de->proc_fops   ? de->proc_fops
                                                           : &proc_file_operations;
    struct file *f = alloc_file(fops, de->mode, 0, flags);
    if (!f) {
        // Gives the count back; if the entry was removed meanwhile, this frees it.
        proc_file_gone(de);
        return -ENOMEM;
    }
    f->f_dentry->d_inode->i_pde = de;
    f->f_dentry->d_inode->i_uid = de->uid;
    f->f_dentry->d_inode->i_gid = de->gid;
    f->f_dentry->d_inode->i_size = de->size;
    f->f_dentry->d_inode->i_ino = de->low_ino;
    int err = do_open(f);
    // do_open has already freed the file on failure, so `f` must not be touched and *out stays
    // unset.
    if (err)
        return err;
    *out = f;
    return 0;
}

void proc_remove_unless_busy_dir(const std::string &rel)
{
    {
        std::lock_guard g(proc_lock);
        const char *last;
        struct proc_dir_entry *dir = walk_parent(nullptr, rel.c_str(), &last);
        struct proc_dir_entry *de = dir ? find_child(dir, last, std::strlen(last)) : nullptr;
        if (!de || de->subdir)
            return;
    }
    // The block above ends first because remove_proc_entry takes proc_lock itself.
    remove_proc_entry(rel.c_str(), nullptr);
}

namespace
{

// Depth-first walk that adds files under their full path and enters directories without listing
// them. Caller holds proc_lock.
void collect(struct proc_dir_entry *dir, const std::string &prefix, std::vector<nk::NodeFile> &out)
{
    for (struct proc_dir_entry *de = dir->subdir; de; de = de->next) {
        std::string p = prefix + "/" + de->name;
        if (S_ISDIR(de->mode))
            collect(de, p, out);
        else
            out.push_back({p, de->mode, de->uid, de->gid, is_sysctl_entry(de)});
    }
}

} // namespace

void proc_files(std::vector<nk::NodeFile> &out)
{
    std::lock_guard g(proc_lock);
    collect(&proc_root, "/proc", out);
}

void proc_file_gone(struct proc_dir_entry *de)
{
    // Counterpart of unlink_tree: whichever comes last, the removal or the final close, frees the
    // entry, and the lock keeps both from doing it.
    std::lock_guard g(proc_lock);
    if (--de->count == 0 && de->deleted)
        free_entry(de);
}

} // namespace nk::fs
