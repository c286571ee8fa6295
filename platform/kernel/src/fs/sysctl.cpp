// sysctl tables under /proc/sys and the integer handler.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asm/uaccess.h>
#include <linux/errno.h>
#include <linux/proc_fs.h>
#include <linux/sysctl.h>

#include "nk/inject.h"
#include "vfs.h"

// Publishes ctl_table trees as files under /proc/sys and converts integer vectors to and from
// text. Registration walks the table, makes an entry for each named item and stores the item in
// the entry's data; a read or write then goes from that entry through proc_sys_rw to the item's
// proc_handler, such as proc_dointvec. The header records the paths in creation order, and
// unregistration removes them in reverse. A table must stay alive while registered, since the
// entries point into it.
struct ctl_table_header {
    ctl_table *table;
    // The entries this registration made and the directories it used,
    // directories before what is in them.
    std::vector<std::string> made;
};

namespace
{

// Lets one registration or removal run at a time. It is taken before proc_lock, which the proc
// functions take inside it.
std::mutex sysctl_lock;

ssize_t proc_sys_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
    auto *table = static_cast<ctl_table *>(PDE(file->f_dentry->d_inode)->data);
    if (!table->proc_handler)
        return -ENOTDIR;
    // Checked on each read and write as well as at open, against the table's mode as it is now.
    if (nk::fs::sysctl_permission(table->mode, write ? MAY_WRITE : MAY_READ))
        return -EPERM;
    // In and out value: the handler receives the room or input length and leaves the number of
    // bytes it dealt with.
    size_t res = count;
    int err = table->proc_handler(table, write, file, buf, &res, ppos);
    return err ? err : static_cast<ssize_t>(res);
}

ssize_t proc_readsys(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return proc_sys_rw(file, buf, count, ppos, 0);
}

ssize_t proc_writesys(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_sys_rw(file, const_cast<char __user *>(buf), count, ppos, 1);
}

const struct file_operations proc_sys_file_operations = {
    .read = proc_readsys,
    .write = proc_writesys,
};

} // namespace

namespace nk::fs
{

bool is_sysctl_entry(const struct proc_dir_entry *de)
{
    // The address of the operations table is the mark, so no separate flag is kept in the entry.
    return de->proc_fops == &proc_sys_file_operations;
}

} // namespace nk::fs

namespace
{

// Makes the entries of `table` under /proc/sys/<dir>. Directories another
// table already made are shared; a file name already taken is skipped, as the
// kernel does.
void register_table(ctl_table *table, const std::string &dir, ctl_table_header *h)
{
    // The list ends at an item with neither ctl_name nor procname; one with a number but no name
    // is passed over.
    for (; table->ctl_name || table->procname; table++) {
        if (!table->procname)
            continue;
        std::string path = dir + "/" + table->procname;
        if (table->child) {
            struct proc_dir_entry *de = proc_mkdir(path.c_str(), nullptr);
            // Null here usually means the directory exists already. Its mode then stays as it was,
            // and the children are still added below it.
            if (de) {
                de->mode = S_IFDIR | table->mode;
                table->de = de;
            }
            // Whichever table leaves a shared directory empty removes it.
            h->made.push_back(path);
            register_table(table->child, path, h);
            continue;
        }
        struct proc_dir_entry *de = create_proc_entry(path.c_str(), table->mode, nullptr);
        // A name that was taken is not recorded either, so unregistering this table leaves the
        // other owner's file alone.
        if (!de)
            continue;
        de->proc_fops = &proc_sys_file_operations;
        de->data = table;
        table->de = de;
        h->made.push_back(path);
    }
}

} // namespace

struct ctl_table_header *register_sysctl_table(ctl_table *table, int)
{
    if (nk::inject_should_fail("register_sysctl_table"))
        return nullptr;
    std::lock_guard g(sysctl_lock);
    // From the second registration on this finds "sys" present and does nothing. It is not
    // recorded, so it outlives every table.
    proc_mkdir("sys", nullptr);
    auto *h = new ctl_table_header{table, {}};
    register_table(table, "sys", h);
    return h;
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
    std::lock_guard g(sysctl_lock);
    // Backwards, so files go before their directory: for sys/a, sys/a/x the file x goes first,
    // then sys/a, unless another table still has entries in it.
    for (auto it = header->made.rbegin(); it != header->made.rend(); ++it)
        nk::fs::proc_remove_unless_busy_dir(*it);
    delete header;
}

namespace
{

// Advances the caller's pointer and length together, and succeeds with `left` at 0 when the input
// was all spaces.
int skip_spaces(char __user *&buffer, size_t &left)
{
    while (left) {
        char c;
        if (copy_from_user(&c, buffer, 1))
            return -EFAULT;
        if (!std::isspace(static_cast<unsigned char>(c)))
            break;
        left--;
        buffer++;
    }
    return 0;
}

} // namespace

int proc_dointvec(ctl_table *table, int write, struct file *, void __user *ubuf, size_t *lenp,
                  loff_t *ppos)
{
    // The first read delivers the whole vector, so a read at a later offset reports the end.
    // Writes ignore the offset and start again at the first integer.
    if (!table->data || !table->maxlen || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }
    auto *vals = static_cast<int *>(table->data);
    size_t vleft = static_cast<size_t>(table->maxlen) / sizeof(int);
    size_t left = *lenp;
    auto *buffer = static_cast<char __user *>(ubuf);
    bool first = true;
    if (write) {
        // Input may hold fewer numbers than the vector; the rest keep their values. Numbers stored
        // before a later one is refused stay stored.
        for (; vleft > 0; vleft--, vals++, first = false) {
            if (skip_spaces(buffer, left))
                return -EFAULT;
            if (!left)
                break;
            char buf[22];
            size_t len = std::min(left, sizeof(buf) - 1);
            if (copy_from_user(buf, buffer, len))
                return -EFAULT;
            buf[len] = 0;
            char *p = buf;
            bool neg = false;
            if (*p == '-' && left > 1) {
                neg = true;
                p++;
            }
            if (*p < '0' || *p > '9')
                break;
            // Base 0 accepts C notation: "0x10" gives 16 and "010" gives 8.
            unsigned long lval = std::strtoul(p, &p, 0);
            len = static_cast<size_t>(p - buf);
            // A number must end at a space or at the end of the input. For "5 6x", 5 is stored,
            // the loop stops at "6x", and the write reports 2 bytes.
            if (len < left && *p && !std::isspace(static_cast<unsigned char>(*p)))
                break;
            // A value an int cannot hold is refused, not wrapped.
            if (lval > static_cast<unsigned long>(INT_MAX) + (neg ? 1 : 0))
                return -EINVAL;
            buffer += len;
            left -= len;
            *vals = neg ? static_cast<int>(-static_cast<long>(lval)) : static_cast<int>(lval);
        }
        if (first)
            return -EINVAL;
        // Counts the trailing newline as used, so writing "12\n" reports all 3 bytes.
        if (skip_spaces(buffer, left))
            return -EFAULT;
    } else {
        std::string text;
        for (size_t i = 0; i < vleft; i++) {
            if (i)
                text += '\t';
            text += std::to_string(vals[i]);
        }
        text += '\n';
        // The values 4 and 16 give "4\t16\n", 5 bytes. With less room only the head of the line is
        // copied, and the following read gets nothing.
        size_t n = std::min(text.size(), left);
        if (copy_to_user(buffer, text.data(), n))
            return -EFAULT;
        left -= n;
    }
    *lenp -= left;
    *ppos += static_cast<loff_t>(*lenp);
    return 0;
}

// Binary sysctl calls are not served; the integer strategy only has to exist
// for tables that name it.
int sysctl_intvec(ctl_table *, int __user *, int, void __user *, size_t __user *, void __user *,
                  size_t, void **)
{
    return 0;
}
