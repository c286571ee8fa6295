// Who may open what, and the limits every read, write and seek is held to
// before a driver sees it.
// The C++ library first: the kernel annotations take names it uses.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <vector>

#include <asm/uaccess.h>
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/syscalls.h>
#include <linux/sysctl.h>

#include "nk/files.h"
#include "nk/task.h"

namespace
{

// These tests build a small tree of proc entries, sysctl tables and device nodes, then make system
// calls on it under chosen identities. One test opens paths as tasks with different ids, groups
// and capabilities and compares the results with a table; the other passes extreme counts and
// offsets to read, write and seek. The write hook records the count that reached it in a shared
// variable, so a test can tell a shortened request from one refused earlier. The fixture registers
// everything before each test and removes it afterwards.
int mask = 0, slots = 3855;
// The two leaves differ in mode so that one, 0444, refuses writing even to root. The empty element
// ends the table.
ctl_table trace_table[] = {
    {1, "num_trace_entries", &slots, sizeof(int), 0444, nullptr, proc_dointvec, sysctl_intvec},
    {2, "trace_mask", &mask, sizeof(int), 0644, nullptr, proc_dointvec, sysctl_intvec},
    {},
};
ctl_table trace_dir[] = {{1, "trace", nullptr, 0, 0555, trace_table}, {}};
// Nested through the child pointers, the three tables give paths such as
// /proc/sys/portals/trace/trace_mask.
ctl_table portals_root[] = {{400, "portals", nullptr, 0, 0555, trace_dir}, {}};

unsigned long last_count;
// Takes the whole count without touching the buffer, which lets a test claim over 4 GiB with only
// four bytes behind the pointer.
int counting_write(struct file *, const char __user *, unsigned long count, void *)
{
    last_count = count;
    return static_cast<int>(count);
}

int text_read(char *page, char **, off_t, int, int *eof, void *)
{
    *eof = 1;
    return std::sprintf(page, "text\n");
}

// With no handlers at all, opening and seeking the device rest on the kernel's defaults.
const struct file_operations plain_fops = {};

// A process with the given ids, groups and effective capabilities.
struct Caller {
    const char *name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    kernel_cap_t caps;
};

class Access : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(create_proc_entry("job_abort", 0600, nullptr), nullptr);
        ASSERT_NE(create_proc_entry("shared", 0644, nullptr), nullptr);
        struct proc_dir_entry *grp = create_proc_entry("grp", 0660, nullptr);
        ASSERT_NE(grp, nullptr);
        // Group 50 is the one the member caller carries as a supplementary group, so its access
        // comes from the group digit of 0660.
        grp->gid = 50;
        struct proc_dir_entry *mine = create_proc_entry("mine", 0600, nullptr);
        ASSERT_NE(mine, nullptr);
        mine->uid = 1000;
        for (const char *p : {"job_abort", "shared", "grp", "mine"}) {
            proc_root_entry(p)->write_proc = counting_write;
            proc_root_entry(p)->read_proc = text_read;
        }
        sysctl_ = register_sysctl_table(portals_root, 0);
        ASSERT_NE(sysctl_, nullptr);
        ASSERT_EQ(register_chrdev(77, "acc", &plain_fops), 77);
        ASSERT_EQ(nk::mknod("/dev/locked", 77, 0, 0600), 0);
        // This node gets an explicit 0600, while the next takes the default mode, under which even
        // an unprivileged caller may open it for reading and writing.
        ASSERT_EQ(nk::mknod("/dev/open", 77, 1), 0);
    }
    void TearDown() override
    {
        for (const char *p : {"job_abort", "shared", "grp", "mine"})
            remove_proc_entry(p, nullptr);
        unregister_sysctl_table(sysctl_);
        nk::unlink_node("/dev/locked");
        nk::unlink_node("/dev/open");
        unregister_chrdev(77, "acc");
    }

    // Walks the sibling list directly under the proc root; null if no entry has that name.
    static struct proc_dir_entry *proc_root_entry(const char *name)
    {
        for (struct proc_dir_entry *de = proc_root.subdir; de; de = de->next)
            if (std::string(de->name) == name)
                return de;
        return nullptr;
    }

    // The result of opening `path` with `flags` as `c` (the descriptor closed again).
    static long open_as(const Caller &c, const char *path, int flags)
    {
        task_struct *t = nk::task_spawn(c.name);
        t->uid = t->euid = t->suid = t->fsuid = c.uid;
        t->gid = t->egid = t->sgid = t->fsgid = c.gid;
        // The groups go into the inline block, so a caller may list at most NGROUPS_SMALL of them.
        t->group_info->ngroups = 0;
        for (gid_t g : c.groups)
            t->group_info->small_block[t->group_info->ngroups++] = g;
        t->cap_effective = t->cap_permitted = c.caps;
        long r;
        {
            nk::AsTask as(t);
            mm_segment_t fs = get_fs();
            // The path is a kernel string, so the address limit is lifted for the call. The limit
            // belongs to the current task, hence this comes after the switch to the caller.
            set_fs(KERNEL_DS);
            r = sys_open(path, flags, 0);
            if (r >= 0)
                sys_close(static_cast<unsigned>(r));
            set_fs(fs);
        }
        // Runs after the scope above has restored the previous task, because exit drops the
        // reference and current must not be left pointing at this task.
        nk::task_exit(t);
        // Descriptor numbers don't matter here, so success becomes 0 and only error codes stay
        // distinct.
        return r >= 0 ? 0 : r;
    }

    struct ctl_table_header *sysctl_ = nullptr;
};

TEST_F(Access, OpenIsCheckedAgainstTheEntrysModeAndOwner)
{
    const Caller root{"root", 0, 0, {}, CAP_FULL_SET};
    const Caller nobody{"nobody", 65534, 65534, {}, CAP_EMPTY_SET};
    const Caller member{"member", 1000, 1000, {50}, CAP_EMPTY_SET};
    const Caller override{"override", 1001, 1001, {}, CAP_TO_MASK(CAP_DAC_OVERRIDE)};
    const Caller reader{"reader", 1001, 1001, {}, CAP_TO_MASK(CAP_DAC_READ_SEARCH)};
    // Group 0 is only supplementary here: it selects the middle digit of 0644, which is 4, so
    // writing is refused.
    const Caller wheel{"wheel", 1002, 1002, {0}, CAP_EMPTY_SET};
    const char *mask_path = "/proc/sys/portals/trace/trace_mask";
    const char *slots_path = "/proc/sys/portals/trace/num_trace_entries";
    const struct {
        const Caller &who;
        const char *path;
        int flags;
        long result;
    } cases[] = {
        {nobody, "/proc/job_abort", O_WRONLY, -EACCES},
        {nobody, "/proc/job_abort", O_RDONLY, -EACCES},
        {root, "/proc/job_abort", O_RDWR, 0},
        {override, "/proc/job_abort", O_WRONLY, 0},
        {reader, "/proc/job_abort", O_RDONLY, 0},
        {reader, "/proc/job_abort", O_WRONLY, -EACCES},
        {nobody, "/proc/shared", O_RDONLY, 0},
        {nobody, "/proc/shared", O_WRONLY, -EACCES},
        {member, "/proc/grp", O_RDWR, 0},
        {nobody, "/proc/grp", O_RDONLY, -EACCES},
        {member, "/proc/mine", O_RDWR, 0},
        {nobody, "/proc/mine", O_RDWR, -EACCES},
        // sysctl: the owner bits for root, the group's for group 0, the
        // others' for the rest; no capability passes a bit that is not set.
        {nobody, mask_path, O_WRONLY, -EACCES},
        {override, mask_path, O_WRONLY, -EACCES},
        {nobody, mask_path, O_RDONLY, 0},
        {root, mask_path, O_RDWR, 0},
        {wheel, mask_path, O_WRONLY, -EACCES},
        {root, slots_path, O_WRONLY, -EACCES},
        {nobody, "/dev/locked", O_RDONLY, -EACCES},
        {root, "/dev/locked", O_RDWR, 0},
        {nobody, "/dev/open", O_RDWR, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(open_as(c.who, c.path, c.flags), c.result)
            << c.who.name << " " << c.path << " flags " << c.flags;

    // What the node host serves each entry with is what the open was checked against.
    std::vector<nk::NodeFile> files = nk::node_files();
    // The pointer leads into the vector, so it holds only while the vector is left unchanged.
    auto entry = [&](const std::string &path) -> const nk::NodeFile * {
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const nk::NodeFile &f) { return f.path == path; });
        return it == files.end() ? nullptr : &*it;
    };
    const nk::NodeFile *grp = entry("/proc/grp"), *mask = entry(mask_path),
                       *locked = entry("/dev/locked");
    ASSERT_TRUE(grp && mask && locked);
    EXPECT_EQ(grp->mode, static_cast<mode_t>(S_IFREG | 0660));
    EXPECT_EQ(grp->gid, 50u);
    EXPECT_FALSE(grp->sysctl);
    EXPECT_EQ(mask->mode & 07777, 0644u);
    EXPECT_TRUE(mask->sysctl);
    EXPECT_EQ(locked->mode, static_cast<mode_t>(S_IFCHR | 0600));
    EXPECT_FALSE(locked->sysctl);
}

TEST_F(Access, CountsAreCutToWhatOneCallMovesAndSeeksNeverWrap)
{
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    long fd = sys_open("/proc/shared", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    char four[4] = {1, 2, 3, 4};
    // Cut to 32 bits this count would be 3; expecting MAX_RW_COUNT shows it is capped, not
    // truncated.
    EXPECT_EQ(sys_write(fd, four, (1UL << 32) + 3), MAX_RW_COUNT);
    EXPECT_EQ(last_count, static_cast<unsigned long>(MAX_RW_COUNT));
    last_count = 0;
    EXPECT_EQ(sys_write(fd, four, SIZE_MAX), -EFAULT); // the range wraps
    // As a signed size this is negative, yet the range itself does not wrap, so the error differs
    // from the one above.
    EXPECT_EQ(sys_write(fd, four, 1UL << 63), -EINVAL);
    EXPECT_EQ(sys_read(fd, four, 1UL << 63), -EINVAL);
    // Still zero, so neither refused write reached the hook.
    EXPECT_EQ(last_count, 0u);

    EXPECT_EQ(sys_lseek(fd, LONG_MAX, SEEK_SET), LONG_MAX);
    EXPECT_EQ(sys_lseek(fd, 1, SEEK_CUR), -EINVAL);
    // Four bytes from LONG_MAX would pass the largest offset; the expected answer is end of file,
    // not an error.
    EXPECT_EQ(sys_read(fd, four, sizeof four), 0);
    sys_close(fd);

    // A device without its own llseek seeks as the kernel's default does.
    fd = sys_open("/dev/open", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_lseek(fd, LONG_MAX, SEEK_SET), LONG_MAX);
    EXPECT_EQ(sys_lseek(fd, LONG_MAX, SEEK_CUR), -EINVAL);
    // The device's size counts as 0, so the sum is exactly LONG_MAX and does not overflow.
    EXPECT_EQ(sys_lseek(fd, LONG_MAX, SEEK_END), LONG_MAX);
    sys_close(fd);
    set_fs(fs);

    // A user's buffer must lie in its space before the size is looked at.
    task_struct *t = nk::task_spawn("user");
    {
        nk::AsTask as(t);
        long addr = nk::task_mmap(t, 0, 4096, PROT_READ | PROT_WRITE);
        ASSERT_GT(addr, 0);
        // Lifted only for the path literal; the writes below must run under USER_DS to have their
        // buffer range checked.
        set_fs(KERNEL_DS);
        fd = sys_open("/proc/shared", O_WRONLY, 0);
        set_fs(USER_DS);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sys_write(fd, reinterpret_cast<const char *>(addr), SIZE_MAX), -EFAULT);
        // Only 4096 bytes are mapped, but the check covers the address range, not the mapping, and
        // the hook never reads the buffer.
        EXPECT_EQ(sys_write(fd, reinterpret_cast<const char *>(addr), (1UL << 32) + 3),
                  MAX_RW_COUNT);
        sys_close(fd);
    }
    nk::task_exit(t);
}

} // namespace
