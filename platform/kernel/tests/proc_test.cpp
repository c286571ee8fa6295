// The C++ library first: the kernel annotations take names it uses.
#include <gtest/gtest.h>

#include <string>

#include <asm/uaccess.h>
#include <linux/errno.h>
#include <linux/proc_fs.h>
#include <linux/syscalls.h>

#include "nk/files.h"
#include "nk/inject.h"

namespace
{

// A text of several pages: numbered lines, so a lost or doubled byte shows.
std::string long_text()
{
    std::string s;
    for (int i = 0; s.size() < 10000; i++)
        s += "line " + std::to_string(i) + " of the report\n";
    return s;
}

// Renders the whole text and hands out the slice at off, as the bridge's
// statistics files do: start = page.
int sliced_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    auto *text = static_cast<std::string *>(data);
    *start = page;
    long n = std::min<long>(count, static_cast<long>(text->size()) - off);
    if (n < 0)
        n = 0;
    text->copy(page, static_cast<size_t>(n), static_cast<size_t>(off));
    if (n < count)
        *eof = 1;
    return static_cast<int>(n);
}

// The one-page convention: the whole text from 0, start left alone.
int whole_read(char *page, char **, off_t, int, int *eof, void *data)
{
    auto *text = static_cast<std::string *>(data);
    *eof = 1;
    return static_cast<int>(text->copy(page, 4096));
}

// Record-numbered: each call gives one line; off counts lines, not bytes.
int numbered_read(char *page, char **start, off_t off, int, int *, void *)
{
    if (off >= 5)
        return 0;
    *start = reinterpret_cast<char *>(1);
    return std::sprintf(page, "record %ld\n", static_cast<long>(off));
}

std::string written;

int test_write(struct file *, const char __user *buffer, unsigned long count, void *)
{
    char buf[16];
    unsigned long n = std::min<unsigned long>(count, sizeof(buf));
    if (copy_from_user(buf, buffer, n))
        return -EFAULT;
    written.assign(buf, n);
    return static_cast<int>(count);
}

TEST(Proc, ReadProcFileReadsTheSameInAnyChunkSize)
{
    std::string text = long_text();
    struct proc_dir_entry *dir = proc_mkdir("ukbridge", nullptr);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(create_proc_read_entry("nal", 0444, dir, sliced_read, &text), nullptr);
    for (size_t chunk : {1, 100, 3072, 4096, 65536}) {
        long err;
        EXPECT_EQ(nk::read_file("/proc/ukbridge/nal", chunk, &err), text) << chunk;
        EXPECT_EQ(err, 0);
    }
    remove_proc_entry("nal", dir);
    remove_proc_entry("ukbridge", nullptr);
    EXPECT_EQ(sys_open("/proc/ukbridge/nal", O_RDONLY, 0), -ENOENT);
}

TEST(Proc, StartPointerConventions)
{
    std::string small = "IP Addr: 0x0 0.0.0.0\n";
    ASSERT_NE(create_proc_read_entry("whole", 0, nullptr, whole_read, &small), nullptr);
    ASSERT_NE(create_proc_read_entry("numbered", 0, nullptr, numbered_read, nullptr), nullptr);
    for (size_t chunk : {1, 7, 4096}) {
        EXPECT_EQ(nk::read_file("/proc/whole", chunk), small) << chunk;
    }
    // A read too small for a whole record gets as much of it as fits; one with
    // room for some records stops before the one that does not fit.
    EXPECT_EQ(nk::read_file("/proc/numbered", 20),
              "record 0\nrecord 1\nrecord 2\nrecord 3\nrecord 4\n");
    EXPECT_EQ(nk::read_file("/proc/numbered", 4), "recorecorecorecoreco");
    remove_proc_entry("whole", nullptr);
    remove_proc_entry("numbered", nullptr);
}

TEST(Proc, EntriesByPathWriteAndModes)
{
    struct proc_dir_entry *portals = proc_mkdir("portals", nullptr);
    ASSERT_NE(portals, nullptr);
    EXPECT_EQ(proc_mkdir("portals", nullptr), nullptr); // taken
    struct proc_dir_entry *cfg = proc_mkdir("portals/config", nullptr);
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->parent, portals);
    struct proc_dir_entry *row = create_proc_entry("camlen", 0644, cfg);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->mode, static_cast<mode_t>(S_IFREG | 0644));
    EXPECT_EQ(create_proc_entry("missing/x", 0644, nullptr), nullptr);
    EXPECT_EQ(create_proc_entry("plain", 0, cfg)->mode, static_cast<mode_t>(S_IFREG | S_IRUGO));

    EXPECT_EQ(nk::write_file("/proc/portals/config/camlen", "128"), -EIO); // no write handler yet
    row->write_proc = test_write;
    EXPECT_EQ(nk::write_file("/proc/portals/config/camlen", "128"), 3);
    EXPECT_EQ(written, "128");
    EXPECT_EQ(sys_open("/proc/portals", O_WRONLY, 0), -EISDIR);
    {
        nk::InjectScope s("create_proc_entry");
        EXPECT_EQ(create_proc_entry("other", 0644, cfg), nullptr);
    }
    // Removing the directory takes what is inside with it.
    remove_proc_entry("portals", nullptr);
    EXPECT_EQ(sys_open("/proc/portals/config/camlen", O_RDONLY, 0), -ENOENT);
    EXPECT_NE(proc_mkdir("portals", nullptr), nullptr);
    remove_proc_entry("portals", nullptr);
}

TEST(Proc, RemovedEntryFailsItsOpenFilesAndGoesWithTheLast)
{
    std::string text = "nid 25\n";
    ASSERT_NE(create_proc_read_entry("halvern_vyx", 0444, nullptr, whole_read, &text), nullptr);
    long fd = sys_open("/proc/halvern_vyx", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[16];
    EXPECT_EQ(sys_read(fd, buf, 3), 3);
    remove_proc_entry("halvern_vyx", nullptr);
    EXPECT_EQ(sys_read(fd, buf, 3), -EIO);
    EXPECT_EQ(sys_close(fd), 0);
}

} // namespace
