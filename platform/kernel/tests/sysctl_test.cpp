// The C++ library first: the kernel annotations take names it uses.
#include <climits>
#include <gtest/gtest.h>

#include <linux/errno.h>
#include <linux/sysctl.h>
#include <linux/syscalls.h>

#include "nk/files.h"
#include "nk/inject.h"

namespace
{

int nslots = 3855;
int trace_mask = -1;
int pair[2] = {7, -8};

// The size column sets how many integers an entry covers: sizeof(pair) makes two, printed with a
// tab between them. The empty entry ends the table.
ctl_table trace_table[] = {
    {1, "num_trace_entries", &nslots, sizeof(int), 0444, nullptr, proc_dointvec, sysctl_intvec},
    {2, "trace_mask", &trace_mask, sizeof(int), 0644, nullptr, proc_dointvec, sysctl_intvec},
    {3, "pair", pair, sizeof(pair), 0644, nullptr, proc_dointvec, sysctl_intvec},
    {},
};
ctl_table portals_dir[] = {{1, "trace", nullptr, 0, 0555, trace_table}, {}};
ctl_table portals_root[] = {{400, "portals", nullptr, 0, 0555, portals_dir}, {}};

int other = 5;
ctl_table other_table[] = {{9, "other", &other, sizeof(int), 0644, nullptr, proc_dointvec}, {}};
// Names the same "portals" directory as portals_root but holds a different child, so registering
// both must merge them.
ctl_table other_dir[] = {{400, "portals", nullptr, 0, 0555, other_table}, {}};

TEST(Sysctl, IntegersReadAndWriteAsText)
{
    struct ctl_table_header *h = register_sysctl_table(portals_root, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/num_trace_entries"), "3855\n");
    EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/trace_mask"), "-1\n");
    EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/pair"), "7\t-8\n");

    // result is the number of bytes consumed or an error, and mask is what trace_mask holds
    // afterwards. The rows run in order, so a refused write keeps the value of the row before:
    // "12abc" leaves the -3 written earlier. Values one past either int limit are refused and not
    // wrapped, and an empty write returns 0 and changes nothing.
    const struct {
        const char *text;
        long result;
        int mask;
    } writes[] = {
        {"2\n", 2, 2},
        {"  0x10 ", 7, 16},
        {"-3", 2, -3},
        {"12abc", -EINVAL, -3},
        {"", 0, -3},
        {"x", -EINVAL, -3},
        {"-2147483648", 11, INT_MIN},
        {"2147483647", 10, INT_MAX},
        {"2147483648", -EINVAL, INT_MAX},
        {"-2147483649", -EINVAL, INT_MAX},
        {"99999999999999999999999", -EINVAL, INT_MAX},
    };
    for (const auto &w : writes) {
        EXPECT_EQ(nk::write_file("/proc/sys/portals/trace/trace_mask", w.text), w.result) << w.text;
        EXPECT_EQ(trace_mask, w.mask) << w.text;
    }
    // Two values taken; what follows them is left unconsumed.
    EXPECT_EQ(nk::write_file("/proc/sys/portals/trace/pair", "1 2 3"), 4);
    // The 4 bytes consumed from "1 2 3" are the two digits and the space after each; only the "3"
    // remains.
    EXPECT_EQ(pair[0], 1);
    EXPECT_EQ(pair[1], 2);
    // Read-only to everyone, root included: the open is refused.
    EXPECT_EQ(nk::write_file("/proc/sys/portals/trace/num_trace_entries", "1"), -EACCES);
    EXPECT_EQ(nslots, 3855);

    // The integer text comes whole from offset 0; a later offset is the end.
    EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/num_trace_entries", 2), "38");

    // This was the only table under "portals", so the directory goes with it and opening it fails.
    unregister_sysctl_table(h);
    EXPECT_EQ(sys_open("/proc/sys/portals", O_RDONLY, 0), -ENOENT);
}

TEST(Sysctl, TablesShareDirectories)
{
    struct ctl_table_header *a = register_sysctl_table(portals_root, 0);
    struct ctl_table_header *b = register_sysctl_table(other_dir, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(nk::read_file("/proc/sys/portals/other"), "5\n");
    // Removing the first table takes away its trace subtree only; the shared directory stays for
    // as long as the second table uses it.
    unregister_sysctl_table(a);
    EXPECT_EQ(nk::read_file("/proc/sys/portals/other"), "5\n");
    long err;
    nk::read_file("/proc/sys/portals/trace/trace_mask", 4096, &err);
    EXPECT_EQ(err, -ENOENT);
    unregister_sysctl_table(b);
    EXPECT_EQ(sys_open("/proc/sys/portals", O_RDONLY, 0), -ENOENT);

    // Makes the named function fail, so the registration below returns null and there is no header
    // to unregister.
    nk::InjectScope s("register_sysctl_table");
    EXPECT_EQ(register_sysctl_table(portals_root, 0), nullptr);
}

} // namespace
