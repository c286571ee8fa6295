// Character and misc device registries and the device nodes under /dev.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vfs.h"

#include <linux/errno.h>
#include <linux/miscdevice.h>
#include <linux/module.h>

#include "nk/files.h"
#include "nk/inject.h"

namespace
{

// Maps paths under /dev to drivers in two steps: a node gives a device number, and the major of
// that number selects the registered file operations. Misc devices add a third step, since they
// share one major and the open then picks the driver by minor. One lock guards the three maps
// behind this, and it is released before driver code or the change callback runs, because both may
// come back and take it. Registering and removing go through a locked helper and then a wrapper
// that reports the change only on success.
struct Chrdev {
    std::string name;
    // Borrowed from the driver, so it must stay valid until the major is unregistered.
    const struct file_operations *fops;
};

std::mutex dev_lock;
// Kept outside dev_lock: files_changed reads it with no lock held.
std::atomic<void (*)()> files_watch{nullptr};
std::map<unsigned, Chrdev> chrdevs;
// Keyed by minor. The pointers belong to the drivers, which must keep each structure alive until
// it is deregistered.
std::map<unsigned, struct miscdevice *> miscs;
// The node's /dev. The fixed nodes of the bridge devices are there from boot,
// as the node's image makes them; misc devices add theirs when they register.
struct Node {
    // A node may name a major that has no driver; this is only found out at open, which then gives
    // -ENXIO.
    dev_t rdev;
    mode_t mode = 0666;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::map<std::string, Node> nodes = {
    {"/dev/ukbridge", {MKDEV(62, 0)}},
    {"/dev/ukbridge1", {MKDEV(62, 1)}},
    {"/dev/kb_test", {MKDEV(61, 0)}},
};

// Misc devices share major 10; opening one switches the file to its driver.
int misc_open(struct inode *inode, struct file *file)
{
    const struct file_operations *fops = nullptr;
    {
        // Held for the lookup only, so the driver's open below runs without it.
        std::lock_guard g(dev_lock);
        auto it = miscs.find(iminor(inode));
        if (it != miscs.end())
            fops = it->second->fops;
    }
    if (!fops || !try_module_get(fops->owner))
        return -ENODEV;
    // The file now holds the driver's module instead of ours (which has none).
    const struct file_operations *old = file->f_op;
    file->f_op = fops;
    // The driver's operations are already in place here, so later calls on the file go straight to
    // the driver.
    int err = fops->open ? fops->open(inode, file) : 0;
    if (err) {
        // do_open puts the module of whatever f_op it finds after a failure. Restoring the old
        // table keeps it from dropping the driver's reference a second time.
        file->f_op = old;
        module_put(fops->owner);
    }
    return err;
}

const struct file_operations misc_fops = {.open = misc_open};

// Dynamic misc minors are handed out downwards from 63, as the kernel does.
constexpr int misc_dynamic_top = 63;

} // namespace

static int do_register_chrdev(unsigned int major, const char *name,
                              const struct file_operations *fops)
{
    if (nk::inject_should_fail("register_chrdev"))
        return -EBUSY;
    std::lock_guard g(dev_lock);
    if (major == 0) {
        // Searches downwards from the top for a free major; reaching 0 means that none is left.
        for (major = MAX_CHRDEV - 1; major > 0; major--)
            if (!chrdevs.count(major))
                break;
        if (major == 0)
            return -EBUSY;
    }
    if (major >= MAX_CHRDEV)
        return -EINVAL;
    // emplace never replaces an entry, so a taken major keeps its driver. On success the major is
    // returned for fixed and dynamic requests alike.
    if (!chrdevs.emplace(major, Chrdev{name, fops}).second)
        return -EBUSY;
    return major;
}

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
    int r = do_register_chrdev(major, name, fops);
    // Called after the helper has dropped dev_lock, since the callback may list the nodes and the
    // mutex is not recursive.
    if (r >= 0)
        nk::fs::files_changed();
    return r;
}

static int do_unregister_chrdev(unsigned int major, const char *name)
{
    std::lock_guard g(dev_lock);
    auto it = chrdevs.find(major);
    // The name must match too, so a driver cannot remove a major held under another name.
    if (it == chrdevs.end() || it->second.name != name)
        return -EINVAL;
    chrdevs.erase(it);
    return 0;
}

int unregister_chrdev(unsigned int major, const char *name)
{
    int r = do_unregister_chrdev(major, name);
    if (r == 0)
        nk::fs::files_changed();
    return r;
}

static int do_misc_register(struct miscdevice *misc)
{
    if (nk::inject_should_fail("misc_register"))
        return -EBUSY;
    std::lock_guard g(dev_lock);
    // The first misc device brings the shared major in. The map is filled directly because
    // register_chrdev would try to take dev_lock again.
    if (!chrdevs.count(MISC_MAJOR))
        chrdevs.emplace(MISC_MAJOR, Chrdev{"misc", &misc_fops});
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        int minor = misc_dynamic_top;
        // With 63 and 62 taken this stops at 61; falling below 0 means every dynamic minor is in
        // use.
        while (minor >= 0 && miscs.count(minor))
            minor--;
        if (minor < 0)
            return -EBUSY;
        // Written back so that the driver can read its minor and misc_deregister can find the
        // entry.
        misc->minor = minor;
    } else if (miscs.count(misc->minor)) {
        return -EBUSY;
    }
    std::string path = std::string("/dev/") + misc->name;
    // Tested before either map changes, so a name clash leaves no half-registered device.
    if (nodes.count(path))
        return -EEXIST;
    miscs[misc->minor] = misc;
    nodes[path] = Node{MKDEV(MISC_MAJOR, misc->minor)};
    return 0;
}

int misc_register(struct miscdevice *misc)
{
    int r = do_misc_register(misc);
    if (r == 0)
        nk::fs::files_changed();
    return r;
}

static int do_misc_deregister(struct miscdevice *misc)
{
    std::lock_guard g(dev_lock);
    auto it = miscs.find(misc->minor);
    // The pointer is compared as well, so a structure that was never registered cannot remove
    // another device that has the same minor.
    if (it == miscs.end() || it->second != misc)
        return -EINVAL;
    miscs.erase(it);
    // The path is rebuilt from the name, which therefore must not change while the device is
    // registered.
    nodes.erase(std::string("/dev/") + misc->name);
    return 0;
}

int misc_deregister(struct miscdevice *misc)
{
    int r = do_misc_deregister(misc);
    if (r == 0)
        nk::fs::files_changed();
    return r;
}

namespace nk
{

int mknod(const char *path, unsigned major, unsigned minor, mode_t mode, uid_t uid, gid_t gid)
{
    bool made;
    {
        std::lock_guard g(dev_lock);
        // Only permission and special bits are stored, so 020644 becomes 0644; the character type
        // is added back where the node is used.
        made = nodes.emplace(path, Node{MKDEV(major, minor), mode & 07777, uid, gid}).second;
    }
    if (!made)
        return -EEXIST;
    fs::files_changed();
    return 0;
}

int unlink_node(const char *path)
{
    bool gone;
    {
        std::lock_guard g(dev_lock);
        gone = nodes.erase(path) != 0;
    }
    if (!gone)
        return -ENOENT;
    fs::files_changed();
    return 0;
}

std::vector<NodeFile> node_files()
{
    std::vector<NodeFile> out;
    {
        std::lock_guard g(dev_lock);
        // Nodes whose major has no driver are left out, so /dev/ukbridge shows up only once major
        // 62 is registered.
        for (const auto &[path, node] : nodes)
            if (chrdevs.count(MAJOR(node.rdev)))
                out.push_back({path, S_IFCHR | node.mode, node.uid, node.gid, false});
    }
    fs::proc_files(out);
    // The map already yields sorted paths, but the proc entries come after them and need merging
    // in.
    std::sort(out.begin(), out.end(),
              [](const NodeFile &a, const NodeFile &b) { return a.path < b.path; });
    return out;
}

void set_files_watch(void (*fn)())
{
    files_watch = fn;
}

std::vector<std::string> dev_nodes()
{
    std::lock_guard g(dev_lock);
    std::vector<std::string> paths;
    for (const auto &[path, node] : nodes)
        if (chrdevs.count(MAJOR(node.rdev)))
            paths.push_back(path);
    return paths;
}

} // namespace nk

namespace nk::fs
{

void files_changed()
{
    // Loaded once, so a watch cleared by another thread cannot turn null between the test and the
    // call.
    if (auto fn = files_watch.load())
        fn();
}

int open_path(const std::string &path, int flags, struct file **out)
{
    // A prefix test: "/proc/a/b" is handed on as "a/b" and never reaches the node map.
    if (path.rfind("/proc/", 0) == 0)
        return proc_open_path(path.substr(6), flags, out);
    const struct file_operations *fops;
    Node node;
    {
        std::lock_guard g(dev_lock);
        auto it = nodes.find(path);
        if (it == nodes.end())
            return -ENOENT;
        // A copy, because the node may be unlinked once the lock is dropped.
        node = it->second;
        // Checked before the driver lookup, so a caller without permission gets -EACCES even when
        // no driver is present.
        if (int err = permission_bits(S_IFCHR | node.mode, node.uid, node.gid, acc_mode(flags)))
            return err;
        auto dev = chrdevs.find(MAJOR(node.rdev));
        if (dev == chrdevs.end())
            return -ENXIO;
        fops = dev->second.fops;
    }
    struct file *f = alloc_file(fops, S_IFCHR | node.mode, node.rdev, flags);
    if (!f)
        return -ENOMEM;
    f->f_dentry->d_inode->i_uid = node.uid;
    f->f_dentry->d_inode->i_gid = node.gid;
    // Must run without dev_lock, which misc_open takes itself. On failure do_open has already
    // freed the file, so it is not touched again and *out stays unset.
    int err = do_open(f);
    if (err)
        return err;
    *out = f;
    return 0;
}

} // namespace nk::fs
