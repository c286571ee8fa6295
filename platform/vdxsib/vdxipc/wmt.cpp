/*
 * /dev/wmt and the kernel transport. Code 7 calls handler 261 in the
 * caller's context; codes 0, 1, 2 and 18 are the link daemon's side of the
 * kernel transport; 24 and 25 record the file-system records; 3 records its
 * words. The transport asks for connections through the link daemon, keeps
 * the sockets handed to it and proves each real by a token sent from the
 * connecting node to the accepting one.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "vdxipc.h"

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <asm/uaccess.h>

#include "nk/files.h"

namespace vdxipc
{

Transport transport;
wait_queue_head_t transport_wq;

namespace
{

constexpr size_t kTokenLen = 16;

void token_for(int from, char *out)
{
    snprintf(out, kTokenLen + 1, "VDXLINK %7d\n", from);
}

long file_io(struct file *f, void *buf, size_t n, bool write)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    long r = write ? nk::file_write(f, buf, n) : nk::file_read(f, buf, n);
    set_fs(old);
    return r;
}

/* Reads the token the connecting node sends first on an accepted link. */
void read_token(struct file *f)
{
    char buf[kTokenLen + 1] = {};
    size_t got = 0;
    while (!stopping && got < kTokenLen) {
        {
            std::lock_guard g(mu);
            if (transport.stopped)
                return;
        }
        long ev = nk::file_poll(f, POLLIN, 50);
        if (ev <= 0)
            continue;
        long r = file_io(f, buf + got, kTokenLen - got, false);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    int from;
    if (got == kTokenLen && sscanf(buf, "VDXLINK %d", &from) == 1)
        note("token from " + std::to_string(from));
    else
        note("link without a token");
}

int take_socket(int fd, struct file **out)
{
    struct file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    std::lock_guard g(mu);
    if (transport.stopped) {
        fput(f);
        return -ESHUTDOWN;
    }
    transport.sockets.push_back(f);
    *out = f;
    return 0;
}

/* The argument record of every /dev/wmt call. */
struct wmt_args {
    u64 word1, word2, word3;
} __attribute__((packed));
static_assert(sizeof(wmt_args) == 24);

enum {
    WMT_SEND = 0,
    WMT_RCV = 1,
    WMT_RCV_CONN = 2,
    WMT_FETCH_MPI = 3,
    WMT_CONFIG = 7,
    WMT_SHUTDOWN = 18,
    WMT_FAILOVER = 24,
    WMT_MKFS = 25,
};
constexpr size_t kFailoverSize = 512;
constexpr size_t kSuperblockSize = 33088;

/*
 * The link daemon's exchange. A connect child's report (3: connected, with
 * its socket; 6: failed) returns at once, the socket taken before the child
 * can exit. The send daemon's reports (0, 4) wait for the next command.
 */
long wmt_send(const wmt_args &a)
{
    int __user *pstatus = (int __user *)a.word1;
    int __user *pnode = (int __user *)a.word2;
    int __user *pfd = (int __user *)a.word3;
    int status, n, fd;
    if (get_user(status, pstatus) || get_user(n, pnode) || get_user(fd, pfd))
        return -EFAULT;
    note("status " + std::to_string(status) + " node " + std::to_string(n));
    if (status == 3) {
        struct file *f;
        int err = take_socket(fd, &f);
        if (err)
            return err;
        char token[kTokenLen + 1];
        token_for(node, token);
        if (file_io(f, token, kTokenLen, true) != (long)kTokenLen)
            note("token not sent to " + std::to_string(n));
        return 0;
    }
    if (status == 6)
        return 0;
    int cmd, to;
    int err = wait_event_interruptible(transport_wq, ({
                                           std::lock_guard g(mu);
                                           transport.stopped || !transport.commands.empty();
                                       }));
    if (err)
        return err;
    {
        std::lock_guard g(mu);
        if (!transport.commands.empty()) {
            cmd = transport.commands.front().first;
            to = transport.commands.front().second;
            transport.commands.pop_front();
        } else {
            cmd = 2;
            to = 0;
        }
    }
    if (put_user(cmd, pstatus) || put_user(to, pnode))
        return -EFAULT;
    return 0;
}

long wmt_rcv_conn(const wmt_args &a)
{
    struct file *f;
    int err = take_socket((int)a.word1, &f);
    if (err)
        return err;
    note("accepted link");
    std::lock_guard g(mu);
    transport.readers.emplace_back([f] { read_token(f); });
    return 0;
}

long wmt_record(const wmt_args &a, size_t size, const char *what)
{
    std::vector<char> rec(size);
    if (copy_from_user(rec.data(), (const void __user *)a.word1, size))
        return -EFAULT;
    std::lock_guard g(mu);
    if (wmt_errno)
        return -wmt_errno;
    /* The superblock's directory is at 56, the failover record's at 256. */
    const char *dir_text = rec.data() + (size == kFailoverSize ? 256 : 56);
    events.push_back(std::string(what) + " " + std::string(dir_text, strnlen(dir_text, 256)));
    return 0;
}

long wmt_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    wmt_args a;
    if (copy_from_user(&a, (const void __user *)arg, sizeof a))
        return -EFAULT;
    switch (cmd) {
    case WMT_CONFIG: {
        auto fn = reinterpret_cast<ipc_config_handler_t>(handler(IPC_HANDLER_CONFIG));
        return fn ? fn((int)a.word1, (long)a.word2, (unsigned long)a.word3) : -ENOSYS;
    }
    case WMT_SEND:
        return wmt_send(a);
    case WMT_RCV: {
        int err = wait_event_interruptible(transport_wq, ({
                                               std::lock_guard g(mu);
                                               transport.stopped;
                                           }));
        return err;
    }
    case WMT_RCV_CONN:
        return wmt_rcv_conn(a);
    case WMT_SHUTDOWN: {
        std::lock_guard g(mu);
        if (transport.stopped)
            return -ESHUTDOWN;
        transport.stopped = true;
        events.push_back("transport stopped");
        wake_up_interruptible_all(&transport_wq);
        return 0;
    }
    case WMT_FAILOVER:
        return wmt_record(a, kFailoverSize, "failover");
    case WMT_MKFS:
        return wmt_record(a, kSuperblockSize, "mkfs");
    case WMT_FETCH_MPI:
        note("fetch " + std::to_string(a.word1) + " " + std::to_string(a.word2) + " " +
             std::to_string(a.word3));
        return 0;
    default:
        return -ENOTTY;
    }
}

int wmt_open(struct inode *inode, struct file *file)
{
    /* A process gets its process-table entry with its first open. */
    pts_create(current->pid);
    return 0;
}

const struct file_operations wmt_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = wmt_ioctl,
    .open = wmt_open,
};

} // namespace

struct miscdevice wmt_dev = {MISC_DYNAMIC_MINOR, "wmt", &wmt_fops};

void transport_stop()
{
    std::lock_guard g(mu);
    transport.stopped = true;
    wake_up_interruptible_all(&transport_wq);
}

void transport_release()
{
    std::vector<std::thread> readers;
    std::vector<struct file *> sockets;
    {
        std::lock_guard g(mu);
        readers.swap(transport.readers);
        sockets.swap(transport.sockets);
    }
    for (std::thread &t : readers)
        t.join();
    for (struct file *f : sockets)
        fput(f);
}

} // namespace vdxipc
