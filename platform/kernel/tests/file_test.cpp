// The C++ library first: the kernel annotations take names it uses.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <testsupport/wait.h>
#include <thread>

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/jiffies.h>
#include <linux/miscdevice.h>
#include <linux/poll.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/syscalls.h>
#include <linux/wait.h>

#include "nk/context.h"
#include "nk/files.h"
#include "nk/inject.h"
#include "nk/node.h"

namespace
{

// A test driver that records what reached it.
struct Seen {
    int opens, releases, flushes;
    unsigned last_cmd;
    unsigned long last_arg;
    unsigned minor;
    // Accessed atomically in t_poll because a polling thread reads it while the test thread
    // changes it.
    unsigned poll_mask;
    bool compat;
} seen;

// Counts the open before refusing minor 7, so opens includes refused attempts.
int t_open(struct inode *inode, struct file *file)
{
    seen.opens++;
    seen.minor = iminor(inode);
    file->private_data = &seen;
    return iminor(inode) == 7 ? -ENXIO : 0;
}

// Finding the pointer t_open stored shows that the same file object came back. A refused open must
// not get here.
int t_release(struct inode *, struct file *file)
{
    EXPECT_EQ(file->private_data, &seen);
    seen.releases++;
    return 0;
}

int t_flush(struct file *)
{
    seen.flushes++;
    return 0;
}

// The result 5 marks this handler, as 6 marks t_compat. Command 99 returns the kernel-internal
// "not handled" code, which callers must see as -EINVAL.
int t_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long arg)
{
    seen.last_cmd = cmd;
    seen.last_arg = arg;
    return cmd == 99 ? -ENOIOCTLCMD : 5;
}

long t_compat(struct file *, unsigned int cmd, unsigned long)
{
    seen.compat = true;
    seen.last_cmd = cmd;
    return 6;
}

DECLARE_WAIT_QUEUE_HEAD(t_wq);

// poll_wait only queues the caller and does not sleep. The mask is read after queueing, so a
// change followed by a wake-up cannot slip between the two.
unsigned t_poll(struct file *file, poll_table *pt)
{
    poll_wait(file, &t_wq, pt);
    return __atomic_load_n(&seen.poll_mask, __ATOMIC_SEQ_CST);
}

// Takes the whole count without touching the buffer, so tests see only the length and the position
// move.
ssize_t t_write(struct file *file, const char __user *, size_t count, loff_t *pos)
{
    // Appending files start where the device's data ends; others at *pos.
    if (file->f_flags & O_APPEND)
        *pos = 1000;
    *pos += static_cast<loff_t>(count);
    return static_cast<ssize_t>(count);
}

// Read and mmap are left out on purpose: the tests expect -EINVAL from a read and -ENODEV from a
// mapping.
const struct file_operations t_fops = {
    .write = t_write,
    .poll = t_poll,
    .ioctl = t_ioctl,
    .compat_ioctl = t_compat,
    .open = t_open,
    .flush = t_flush,
    .release = t_release,
};

// A descriptor's file held for a test's scope.
class FileHold
{
  public:
    // fget takes a reference, or gives null for a descriptor that is not open, hence the check in
    // the destructor.
    explicit FileHold(long fd) : f_(fget(static_cast<unsigned>(fd))) {}
    ~FileHold()
    {
        if (f_)
            fput(f_);
    }
    // Lends the pointer without a new reference, so it must not be used after the holder is gone.
    struct file *get() const { return f_; }

  private:
    struct file *f_;
};

class FileTest : public ::testing::Test
{
  protected:
    void SetUp() override { seen = {}; }
    // Injected failures must not carry over into the next test.
    void TearDown() override { nk::inject_clear(); }
};

TEST_F(FileTest, CharDeviceReachedByPathThroughIoctlAndPoll)
{
    ASSERT_EQ(register_chrdev(62, "UsrKrnBridge", &t_fops), 62);
    EXPECT_EQ(register_chrdev(62, "other", &t_fops), -EBUSY);

    // No mknod is needed: registering the driver made this node appear, and it opens as minor 1.
    long fd = sys_open("/dev/ukbridge1", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seen.opens, 1);
    EXPECT_EQ(seen.minor, 1u);
    EXPECT_EQ(sys_ioctl(fd, 0xC0287500, 1234), 5);
    EXPECT_EQ(seen.last_cmd, 0xC0287500u);
    EXPECT_EQ(seen.last_arg, 1234ul);
    EXPECT_EQ(sys_ioctl(fd, 99, 0), -EINVAL);
    EXPECT_EQ(compat_sys_ioctl(fd, 3, 0), 6);
    EXPECT_TRUE(seen.compat);

    // Descriptor 77 is not open. POLLNVAL counts as a ready entry, so the call returns 1 though
    // the device has nothing to report.
    struct pollfd p[2] = {{static_cast<int>(fd), POLLIN | POLLOUT, 0}, {77, POLLIN, 0}};
    seen.poll_mask = 0;
    EXPECT_EQ(sys_poll(p, 2, 0), 1);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_EQ(p[1].revents, POLLNVAL);
    // Only requested events come back: POLLRDNORM was not asked for and is masked out, leaving
    // POLLOUT.
    seen.poll_mask = POLLOUT | POLLRDNORM;
    EXPECT_EQ(sys_poll(p, 1, 0), 1);
    EXPECT_EQ(p[0].revents, POLLOUT);

    // Kernel code reaches the same entry through the exported table.
    auto ioctl =
        reinterpret_cast<long (*)(unsigned, unsigned, unsigned long)>(sys_call_table[__NR_ioctl]);
    EXPECT_EQ(ioctl(fd, 1, 0), 5);

    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(seen.flushes, 1);
    EXPECT_EQ(seen.releases, 1);
    EXPECT_EQ(sys_close(fd), -EBADF);
    // The name must match the registration; the refused call leaves the driver in place for the
    // next one.
    EXPECT_EQ(unregister_chrdev(62, "wrong"), -EINVAL);
    EXPECT_EQ(unregister_chrdev(62, "UsrKrnBridge"), 0);
}

TEST_F(FileTest, OpenFailuresLeaveNoDescriptor)
{
    // The driver's name is a full path here, and that path opens below without a mknod.
    ASSERT_EQ(register_chrdev(61, "/dev/kb_test", &t_fops), 61);
    ASSERT_EQ(nk::mknod("/dev/bad7", 61, 7), 0);
    EXPECT_EQ(nk::mknod("/dev/bad7", 61, 7), -EEXIST);
    // Major 42 has no driver, so opening gives -ENXIO, unlike the -ENOENT for a path with no node.
    ASSERT_EQ(nk::mknod("/dev/nodriver", 42, 0), 0);

    EXPECT_EQ(sys_open("/dev/bad7", O_RDWR, 0), -ENXIO); // the driver's open refused
    EXPECT_EQ(sys_open("/dev/nodriver", O_RDWR, 0), -ENXIO);
    EXPECT_EQ(sys_open("/dev/none", O_RDWR, 0), -ENOENT);
    {
        // Makes file allocation fail while the scope lasts, after which the same open succeeds.
        nk::InjectScope s("alloc_file");
        EXPECT_EQ(sys_open("/dev/kb_test", O_RDWR, 0), -ENOMEM);
    }
    EXPECT_EQ(seen.releases, 0);
    // Every failure gave its descriptor back: the next open gets the lowest.
    long fd = sys_open("/dev/kb_test", O_RDONLY, 0);
    EXPECT_EQ(fd, 0);
    // The access mode is checked before the driver is asked; t_write itself would have returned 1.
    EXPECT_EQ(sys_write(fd, "x", 1), -EBADF);     // opened for reading only
    EXPECT_EQ(sys_read(fd, nullptr, 1), -EINVAL); // no read operation
    sys_close(fd);
    nk::unlink_node("/dev/bad7");
    nk::unlink_node("/dev/nodriver");
    unregister_chrdev(61, "/dev/kb_test");
}

TEST_F(FileTest, ReleaseRunsOnTheLastReference)
{
    // Major 0 asks for a free one, and the search starts at the top, so the test relies on the
    // highest major being unused.
    ASSERT_EQ(register_chrdev(0, "dyn", &t_fops), MAX_CHRDEV - 1);
    ASSERT_EQ(nk::mknod("/dev/dyn", MAX_CHRDEV - 1, 0), 0);
    long fd = sys_open("/dev/dyn", O_WRONLY | O_APPEND, 0);
    ASSERT_GE(fd, 0);
    struct file *f = fget(fd);
    ASSERT_NE(f, nullptr);
    // One reference belongs to the descriptor and one to the fget above.
    EXPECT_EQ(file_count(f), 2);

    // A second descriptor for the same file, as the bridge installs one.
    int fd2 = get_unused_fd();
    ASSERT_GE(fd2, 0);
    // The reference from get_file passes to the new descriptor, and closing fd2 drops it.
    // Installing f without it would release the file too early.
    fd_install(fd2, get_file(f));
    EXPECT_EQ(sys_write(fd2, "abc", 3), 3);
    // t_write starts appending files at 1000, and 3 bytes follow.
    EXPECT_EQ(f->f_pos, 1003);

    sys_close(fd);
    sys_close(fd2);
    // Both descriptors are gone, but the reference from fget still holds the file.
    EXPECT_EQ(seen.releases, 0);
    fput(f);
    EXPECT_EQ(seen.releases, 1);
    nk::unlink_node("/dev/dyn");
    unregister_chrdev(MAX_CHRDEV - 1, "dyn");
}

TEST_F(FileTest, MiscDevicesGetDynamicMinorsAndNodes)
{
    struct miscdevice ryk = {MISC_DYNAMIC_MINOR, "ryk", &t_fops};
    struct miscdevice wmt = {MISC_DYNAMIC_MINOR, "wmt", &t_fops};
    // Has the same name as ryk, so registration fails on the existing node even though its minor
    // would be a fresh one.
    struct miscdevice clash = {MISC_DYNAMIC_MINOR, "ryk", &t_fops};
    ASSERT_EQ(misc_register(&ryk), 0);
    ASSERT_EQ(misc_register(&wmt), 0);
    EXPECT_NE(ryk.minor, wmt.minor);
    EXPECT_EQ(misc_register(&clash), -EEXIST);

    long fd = sys_open("/dev/wmt", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Registration wrote the chosen minor into the structure, and the open must arrive with that
    // number.
    EXPECT_EQ(seen.minor, static_cast<unsigned>(wmt.minor));
    EXPECT_EQ(sys_ioctl(fd, 0x72796b01, 0), 5);
    sys_close(fd);
    EXPECT_EQ(seen.releases, 1);

    EXPECT_EQ(misc_deregister(&ryk), 0);
    EXPECT_EQ(sys_open("/dev/ryk", O_RDWR, 0), -ENOENT);
    {
        // ryk was just deregistered and could register again, so -EBUSY comes from the injection
        // alone. It stays unregistered, which leaves only wmt to remove.
        nk::InjectScope s("misc_register");
        EXPECT_EQ(misc_register(&ryk), -EBUSY);
    }
    EXPECT_EQ(misc_deregister(&wmt), 0);
}

TEST_F(FileTest, MmapNeedsAnAddressSpaceAndAnMmapOperation)
{
    ASSERT_EQ(register_chrdev(62, "UsrKrnBridge", &t_fops), 62);
    long fd = sys_open("/dev/ukbridge", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_mmap(0, 4096, 3, 1, fd, 0), -ENODEV);
    // An offset of 100 is not page aligned and is refused before the missing mmap operation
    // matters.
    EXPECT_EQ(sys_mmap(0, 4096, 3, 1, fd, 100), -EINVAL);
    EXPECT_EQ(sys_mmap(0, 4096, 3, 1, 55, 0), -EBADF);
    sys_close(fd);
    unregister_chrdev(62, "UsrKrnBridge");
}

// A holder of a file object sees the driver's open without a flush, the same
// checks as the descriptor calls, and a flush only when it lets go.
TEST_F(FileTest, FileObjectsOpenWithoutFlushAndFlushOnRelease)
{
    auto nodes = nk::dev_nodes();
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), "/dev/ukbridge1"), 0); // no driver yet
    ASSERT_EQ(register_chrdev(62, "UsrKrnBridge", &t_fops), 62);
    // The list is a snapshot, so it has to be fetched again to show the new driver's node.
    nodes = nk::dev_nodes();
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), "/dev/ukbridge1"), 1);

    struct file *f = nullptr;
    EXPECT_EQ(nk::file_open("/dev/none", O_RDWR, &f), -ENOENT);
    ASSERT_EQ(nk::file_open("/dev/ukbridge1", O_RDONLY, &f), 0);
    EXPECT_EQ(seen.opens, 1);
    EXPECT_EQ(seen.flushes, 0);
    EXPECT_EQ(nk::file_ioctl(f, 99, 0), -EINVAL);
    EXPECT_EQ(nk::file_compat_ioctl(f, 3, 0), 6);
    EXPECT_EQ(nk::file_write(f, "x", 1), -EBADF); // opened for reading only
    EXPECT_EQ(nk::file_read(f, nullptr, 1), -EINVAL);
    EXPECT_EQ(nk::file_llseek(f, 5, SEEK_SET), 5);
    // One past SEEK_END is not a whence value this file accepts.
    EXPECT_EQ(nk::file_llseek(f, 0, SEEK_END + 1), -EINVAL);

    get_file(f); // another holder: release waits for it
    // The flush happens at once even though another holder remains; only the driver's release is
    // put off until the last fput.
    EXPECT_EQ(nk::file_release(f), 0);
    EXPECT_EQ(seen.flushes, 1);
    EXPECT_EQ(seen.releases, 0);
    fput(f);
    EXPECT_EQ(seen.releases, 1);
    unregister_chrdev(62, "UsrKrnBridge");
}

// A poll with nothing ready sleeps on the driver's queue until a wake-up,
// its timeout on the node clock or a signal ends it.
TEST_F(FileTest, PollSleepsUntilWokenTimedOutOrSignalled)
{
    // sys_poll returns the number of ready descriptors and nk::file_poll the event mask itself;
    // both give 0 on timeout and -EINTR on a signal.
    enum End { Woken, TimedOut, Signalled };
    struct Case {
        End end;
        long timeout_ms;
        long result;
        bool object; // nk::file_poll on the file rather than sys_poll on a descriptor
    } cases[] = {{Woken, -1, 1, false},          {TimedOut, 100, 0, false},
                 {Signalled, -1, -EINTR, false}, {Woken, -1, POLLIN, true},
                 {TimedOut, 100, 0, true},       {Signalled, -1, -EINTR, true}};
    ASSERT_EQ(register_chrdev(62, "UsrKrnBridge", &t_fops), 62);
    for (const Case &c : cases) {
        // Gives the cases distinct numbers from 0 to 5: Signalled on a file object is 2 + 3 = 5.
        SCOPED_TRACE(c.end + 3 * c.object);
        seen.poll_mask = 0;
        std::atomic<struct task_struct *> poller{nullptr};
        // Plain variables written by the poller, so they are read only after the join.
        long result = 99;
        short revents = 0;
        std::thread t([&] {
            long fd = sys_open("/dev/ukbridge1", O_RDWR, 0);
            struct pollfd p = {static_cast<int>(fd), POLLIN, 0};
            poller = current;
            if (c.object) {
                // Scoped to this branch so that its reference is dropped before sys_close, which
                // then drops the last one.
                FileHold f(fd);
                result = nk::file_poll(f.get(), POLLIN, c.timeout_ms);
                p.revents = static_cast<short>(result > 0 ? result : 0);
            } else {
                result = sys_poll(&p, 1, c.timeout_ms);
            }
            revents = p.revents;
            sys_close(fd);
        });
        // The poller must be asleep first. A clock advanced before its deadline was set would not
        // count towards the timeout and could leave it waiting.
        ASSERT_TRUE(testsupport::wait_until([&] { return poller && nk::task_sleeping(poller); }));
        switch (c.end) {
        case Woken:
            // The mask is set before the wake-up because the woken poller asks the driver again
            // and would go back to sleep on an empty mask.
            __atomic_store_n(&seen.poll_mask, POLLIN, __ATOMIC_SEQ_CST);
            wake_up_interruptible(&t_wq);
            break;
        case TimedOut:
            // Stops one tick short of the timeout to show that the poll does not end early; the
            // next tick ends it.
            nk::clock_advance(msecs_to_jiffies(100) - 1);
            EXPECT_TRUE(nk::task_sleeping(poller));
            nk::clock_advance(1);
            break;
        case Signalled:
            send_sig(SIGUSR1, poller, 0);
            break;
        }
        t.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(revents, c.end == Woken ? POLLIN : 0);
        EXPECT_FALSE(waitqueue_active(&t_wq)); // the poll took its entries off the queue
    }
    unregister_chrdev(62, "UsrKrnBridge");
}

// A poll on a file over a host descriptor (a socket a process passed in)
// sleeps while the socket is only writable and wakes on what the peer does.
TEST_F(FileTest, PollOnAHostDescriptorWakesWhenItBecomesReady)
{
    // POLLHUP is reported without being requested, so the closing peer yields it together with
    // POLLIN.
    struct Case {
        const char *name;
        bool close_peer;
        long revents;
    } cases[] = {{"peer writes", false, POLLIN}, {"peer closes", true, POLLIN | POLLHUP}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        struct file *f = nk::file_from_host_fd(sv[0]);
        ASSERT_NE(f, nullptr);
        std::atomic<struct task_struct *> poller{nullptr};
        std::atomic<bool> done{false};
        long result = 0;
        std::thread t([&] {
            poller = current;
            result = nk::file_poll(f, POLLIN, -1);
            done = true;
        });
        ASSERT_TRUE(testsupport::wait_until([&] { return poller && nk::task_sleeping(poller); }));
        // Writable all along: that alone ends no wait for input.
        EXPECT_FALSE(testsupport::wait_until([&] { return done.load(); }, 100));
        if (c.close_peer)
            ::close(sv[1]);
        else
            ASSERT_EQ(::write(sv[1], "x", 1), 1);
        // Kept in a variable so that a poller that did not wake can be signalled before the join,
        // which would otherwise block forever.
        bool woke = testsupport::wait_until([&] { return done.load(); });
        if (!woke)
            send_sig(SIGUSR1, poller, 0); // end the wait so the test can go on
        t.join();
        EXPECT_TRUE(woke);
        EXPECT_EQ(result, c.revents);
        // In the other case the peer end was already closed to cause the wake-up.
        if (!c.close_peer)
            ::close(sv[1]);
        fput(f);
    }
}

// /proc's complaints about a misbehaving read_proc go to the node's log.
int overflowing_read_proc(char *page, char **, off_t, int, int *eof, void *)
{
    memset(page, 'x', 4096);
    *eof = 1;
    // Only the returned length is too large: the page was filled with exactly 4096 bytes, so
    // nothing is written past it.
    return 5000;
}

TEST_F(FileTest, ProcOverflowIsLogged)
{
    struct proc_dir_entry *e = create_proc_entry("nkt_overflow", 0444, nullptr);
    ASSERT_NE(e, nullptr);
    e->read_proc = overflowing_read_proc;
    // The reader gets one page, not the claimed 5000 bytes, and the excess shows up only as the
    // log line checked next.
    EXPECT_EQ(nk::read_file("/proc/nkt_overflow").size(), 4096u);
    EXPECT_NE(nk::printk_log().find("<3>proc_file_read: Apparent buffer overflow!\n"),
              std::string::npos);
    remove_proc_entry("nkt_overflow", nullptr);
}

} // namespace
