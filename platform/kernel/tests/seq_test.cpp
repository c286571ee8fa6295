// The C++ library first: the kernel annotations take names it uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <linux/errno.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/syscalls.h>

#include "nk/files.h"

namespace
{

// Node map rows; one row is wider than a page so the buffer has to grow.
std::vector<std::string> rows;
// map_start and map_stop bump these; the size test zeroes them before each read and then compares
// them.
int starts, stops;

// Looks the row up from *pos alone, so a listing can resume at whatever row the last read stopped
// at. A position at or past the end gives null, which ends the listing.
void *map_start(struct seq_file *, loff_t *pos)
{
    starts++;
    return *pos < static_cast<loff_t>(rows.size()) ? &rows[static_cast<size_t>(*pos)] : nullptr;
}

// Moves *pos on before the lookup, so after the last row the stored position equals rows.size()
// and a later map_start also returns null.
void *map_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < static_cast<loff_t>(rows.size()) ? &rows[static_cast<size_t>(*pos)] : nullptr;
}

void map_stop(struct seq_file *, void *)
{
    stops++;
}

int map_show(struct seq_file *m, void *v)
{
    // The row number comes from pointer subtraction, so v must point into rows, and rows must not
    // be resized while a listing is under way.
    seq_printf(m, "%5d %s\n", static_cast<int>(static_cast<std::string *>(v) - rows.data()),
               static_cast<std::string *>(v)->c_str());
    return 0;
}

const struct seq_operations map_ops = {map_start, map_stop, map_next, map_show};

int map_open(struct inode *, struct file *file)
{
    return seq_open(file, &map_ops);
}

const struct file_operations map_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = map_open,
    .release = seq_release,
};

int one_show(struct seq_file *m, void *)
{
    seq_printf(m, "%d\n", *static_cast<int *>(m->private_data));
    return 0;
}

int one_open(struct inode *inode, struct file *file)
{
    // The entry's data pointer travels through single_open to one_show as m->private_data, so
    // de->data has to be set before the file is opened.
    return single_open(file, one_show, PDE(inode)->data);
}

const struct file_operations one_fops = {
    .read = seq_read,
    .open = one_open,
    .release = single_release,
};

TEST(SeqFile, ListingSurvivesReadsOfAnySize)
{
    rows.clear();
    std::string expected;
    for (int i = 0; i < 300; i++) {
        // Row 150 prints as 5013 bytes: 6 of number and space, 6 of "nid150", 5000 of filler and a
        // newline.
        rows.push_back("nid" + std::to_string(i) + (i == 150 ? std::string(5000, 'x') : ""));
        char line[8];
        std::snprintf(line, sizeof line, "%5d ", i);
        expected += line + rows.back() + "\n";
    }
    struct proc_dir_entry *de = create_proc_entry("ssi-map", 0644, nullptr);
    ASSERT_NE(de, nullptr);
    de->proc_fops = &map_fops;
    // One byte at a time splits every row, 4096 is less than the long row, and 100000 takes in the
    // whole listing of 8790 bytes.
    for (size_t chunk : {1, 100, 4096, 100000}) {
        starts = stops = 0;
        EXPECT_EQ(nk::read_file("/proc/ssi-map", chunk), expected) << chunk;
        EXPECT_EQ(starts, stops) << "every start has its stop";
    }
    remove_proc_entry("ssi-map", nullptr);
}

TEST(SeqFile, SeekBackToTheStartRereads)
{
    rows = {"a", "b"};
    struct proc_dir_entry *de = create_proc_entry("map2", 0644, nullptr);
    de->proc_fops = &map_fops;
    long fd = sys_open("/proc/map2", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[64];
    // Each row is 8 bytes, as in "    0 a\n", so two rows make 16 and the next read finds the end.
    ASSERT_EQ(sys_read(fd, buf, sizeof buf), 16);
    EXPECT_EQ(sys_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(sys_read(fd, buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), "    0 a\n");
    sys_close(fd);
    remove_proc_entry("map2", nullptr);
}

TEST(SeqFile, SingleOpenShowsOneRecord)
{
    int value = 42;
    struct proc_dir_entry *de = create_proc_entry("max-nodes", 0444, nullptr);
    de->proc_fops = &one_fops;
    de->data = &value;
    EXPECT_EQ(nk::read_file("/proc/max-nodes", 1), "42\n");
    remove_proc_entry("max-nodes", nullptr);
}

} // namespace
