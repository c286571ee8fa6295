// Serves the node's files to real processes over the seam's device protocol.
#include "devserver.h"

#include "sysroot/devproto.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/syscalls.h>
#include <asm/uaccess.h>

#include "nk/task.h"

namespace sim {

namespace {

bool read_full(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

bool send_reply(int fd, uint32_t seq, int64_t result)
{
    sr_reply rep{SR_PROTO_MAGIC, seq, result, 0};
    return send(fd, &rep, sizeof rep, MSG_NOSIGNAL) == (ssize_t)sizeof rep;
}

int64_t restart_is_eintr(int64_t r)
{
    return r == -ERESTARTSYS || r == -ERESTARTNOINTR || r == -ERESTARTNOHAND ? -EINTR : r;
}

} // namespace

struct DevServer::Conn {
    int fd;
    std::string path;
    ucred cred{};
    struct file *file = nullptr;
    std::thread thread;
    std::atomic<bool> done{false};
};

// One call in progress on a connection: the reader thread may cancel it.
struct Call {
    sr_request req;
    std::mutex m;
    struct task_struct *task = nullptr;
    std::atomic<bool> cancelled{false};
    int64_t result = 0;

    // The caller was interrupted by a signal of its own: its task gets one
    // pending, which ends an interruptible sleep as the signal would.
    void cancel()
    {
        cancelled = true;
        std::lock_guard g(m);
        if (task)
            nk::task_interrupt(task, SIGINT);
    }
};

namespace {

int64_t call_read_write(struct file *f, Call &c, bool write)
{
    auto *buf = reinterpret_cast<char __user *>(c.req.arg[0]);
    size_t count = c.req.arg[1];
    if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    if (!f->f_op || (write ? !f->f_op->write : !f->f_op->read))
        return -EINVAL;
    loff_t pos = f->f_pos;
    ssize_t n = write ? f->f_op->write(f, buf, count, &pos) : f->f_op->read(f, buf, count, &pos);
    f->f_pos = pos;
    return n;
}

int64_t call_ioctl(struct file *f, Call &c)
{
    unsigned cmd = (unsigned)c.req.arg[0];
    unsigned long arg = c.req.arg[1];
    long err = -ENOTTY;
    if (f->f_op && f->f_op->unlocked_ioctl)
        err = f->f_op->unlocked_ioctl(f, cmd, arg);
    else if (f->f_op && f->f_op->ioctl)
        err = f->f_op->ioctl(f->f_dentry->d_inode, f, cmd, arg);
    return err == -ENOIOCTLCMD ? -EINVAL : err;
}

// Answers once the file shows one of the events, the timeout passes or the
// caller gives up (0: nothing to report).
int64_t call_poll(struct file *f, Call &c)
{
    short events = (short)c.req.arg[0];
    int64_t timeout = (int64_t)c.req.arg[1];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
    for (;;) {
        unsigned mask = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
        if (f->f_op && f->f_op->poll)
            mask = f->f_op->poll(f, nullptr);
        short revents = (short)(mask & ((unsigned short)events | POLLERR | POLLHUP));
        if (revents)
            return revents;
        if (c.cancelled || (timeout >= 0 && std::chrono::steady_clock::now() >= until))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int64_t call_open(const std::string &path, uint64_t flags, struct file **out)
{
    // The path is the host's string, not the caller's.
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    long fd = sys_open(path.c_str(), (int)flags, 0);
    set_fs(old);
    if (fd < 0)
        return fd;
    *out = fget((unsigned)fd);
    sys_close((unsigned)fd);
    return 0;
}

int64_t run_call(struct file *&file, const std::string &path, const ucred &cred, Call &c)
{
    int err = -ESRCH;
    struct task_struct *t = nk::remote_task_get(c.req.pid, cred.uid, cred.gid, &err);
    if (!t)
        return err;
    {
        std::lock_guard g(c.m);
        c.task = t;
        if (c.cancelled)
            nk::task_interrupt(t, SIGINT);
    }
    nk::AsTask as(t);
    int64_t r;
    if (c.req.op == SR_OP_OPEN)
        r = file ? -EINVAL : call_open(path, c.req.arg[0], &file);
    else if (!file)
        r = -EBADF;
    else if (c.req.op == SR_OP_READ || c.req.op == SR_OP_WRITE)
        r = call_read_write(file, c, c.req.op == SR_OP_WRITE);
    else if (c.req.op == SR_OP_IOCTL)
        r = call_ioctl(file, c);
    else if (c.req.op == SR_OP_LSEEK)
        r = c.req.arg[1] > SEEK_END ? -EINVAL
                                    : (file->f_op && file->f_op->llseek ? file->f_op->llseek : default_llseek)(
                                          file, (loff_t)c.req.arg[0], (int)c.req.arg[1]);
    else if (c.req.op == SR_OP_POLL)
        r = call_poll(file, c);
    else if (c.req.op == SR_OP_MMAP)
        r = -ENODEV;
    else
        r = -EINVAL;
    {
        std::lock_guard g(c.m);
        c.task = nullptr;
    }
    // The signal was the real process's own, already delivered there.
    if (c.cancelled)
        flush_signals(t);
    put_task_struct(t);
    return restart_is_eintr(r);
}

} // namespace

DevServer::DevServer(std::string root) : root_(std::move(root)) { stop_fd_ = eventfd(0, EFD_CLOEXEC); }

DevServer::~DevServer()
{
    stop();
    close(stop_fd_);
}

int DevServer::serve(const std::string &path)
{
    std::string full = root_ + path;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (full.size() >= sizeof sa.sun_path)
        return -ENAMETOOLONG;
    strcpy(sa.sun_path, full.c_str());
    for (size_t i = root_.size() + 1; (i = full.find('/', i)) != std::string::npos; i++)
        mkdir(full.substr(0, i).c_str(), 0755);
    unlink(full.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 64) < 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    chmod(full.c_str(), 0666);
    listeners_.push_back({fd, path});
    return 0;
}

void DevServer::start()
{
    acceptor_ = std::thread([this] { accept_loop(); });
    janitor_ = std::thread([this] { janitor_loop(); });
}

void DevServer::stop()
{
    if (stopping_.exchange(true))
        return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0)
        perror("nodehost: stop");
    if (acceptor_.joinable())
        acceptor_.join();
    if (janitor_.joinable())
        janitor_.join();
    std::list<Conn *> conns;
    {
        std::lock_guard g(lock_);
        conns.swap(conns_);
        for (Conn *c : conns)
            shutdown(c->fd, SHUT_RDWR);
    }
    for (Conn *c : conns) {
        c->thread.join();
        delete c;
    }
    for (Listener &l : listeners_) {
        close(l.fd);
        unlink((root_ + l.path).c_str());
    }
    listeners_.clear();
}

void DevServer::accept_loop()
{
    std::vector<pollfd> set;
    for (Listener &l : listeners_)
        set.push_back({l.fd, POLLIN, 0});
    set.push_back({stop_fd_, POLLIN, 0});
    while (!stopping_) {
        if (poll(set.data(), set.size(), -1) < 0)
            continue;
        for (size_t i = 0; i < listeners_.size(); i++) {
            if (!(set[i].revents & POLLIN))
                continue;
            int fd = accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            auto *c = new Conn{fd, listeners_[i].path};
            socklen_t len = sizeof c->cred;
            getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c->cred, &len);
            std::lock_guard g(lock_);
            // Connections that have ended are joined here, off their own thread.
            for (auto it = conns_.begin(); it != conns_.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    delete *it;
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
            conns_.push_back(c);
            c->thread = std::thread([this, c] { run_conn(c); });
        }
    }
}

// A process's task record (and its descriptor table) goes with the process.
void DevServer::janitor_loop()
{
    pollfd p{stop_fd_, POLLIN, 0};
    while (poll(&p, 1, 250) == 0) {
        std::vector<int> gone;
        {
            std::lock_guard g(lock_);
            for (auto it = pids_.begin(); it != pids_.end();) {
                if (kill(*it, 0) < 0 && errno == ESRCH) {
                    gone.push_back(*it);
                    it = pids_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int pid : gone)
            nk::remote_task_gone(pid);
    }
}

void DevServer::run_conn(Conn *c)
{
    std::string path = c->path;
    for (;;) {
        Call call;
        if (!read_full(c->fd, &call.req, sizeof call.req) || call.req.magic != SR_PROTO_MAGIC)
            break;
        if (call.req.op == SR_OP_CANCEL)
            continue; // a cancel that crossed its call's reply
        // Another user's process may not act through this file.
        struct stat st;
        std::string proc = "/proc/" + std::to_string(call.req.pid);
        if (call.req.pid <= 0 || stat(proc.c_str(), &st) < 0 || st.st_uid != c->cred.uid) {
            if (!send_reply(c->fd, call.req.seq, -EPERM))
                break;
            continue;
        }
        {
            std::lock_guard g(lock_);
            pids_.insert(call.req.pid);
        }

        int done = eventfd(0, EFD_CLOEXEC);
        std::thread worker([&] {
            call.result = run_call(c->file, path, c->cred, call);
            uint64_t one = 1;
            if (write(done, &one, sizeof one) < 0)
                call.cancel();
        });
        bool gone = false;
        for (;;) {
            pollfd set[2] = {{done, POLLIN, 0}, {c->fd, gone ? (short)0 : (short)POLLIN, 0}};
            if (poll(set, 2, -1) < 0)
                continue;
            if (set[0].revents)
                break;
            sr_request more;
            if (!read_full(c->fd, &more, sizeof more) || more.magic != SR_PROTO_MAGIC) {
                gone = true; // the caller died in the call or broke the protocol
                call.cancel();
            } else if (more.op == SR_OP_CANCEL && more.seq == call.req.seq) {
                call.cancel();
            }
        }
        worker.join();
        close(done);
        if (gone || !send_reply(c->fd, call.req.seq, call.result))
            break;
    }
    if (c->file)
        fput(c->file);
    c->file = nullptr;
    close(c->fd);
    c->done = true;
}

} // namespace sim
