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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/sched.h>
#include <linux/syscalls.h>

#include "nk/context.h"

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

// The caller's memory, reached from outside the process. Until the node
// kernel's copies reach a remote process themselves, buffers are carried
// through host memory here; a copy that fails is the caller's -EFAULT.
bool peer_read(pid_t pid, uint64_t addr, void *buf, size_t n)
{
    if (n == 0)
        return true;
    iovec local{buf, n};
    iovec remote{reinterpret_cast<void *>(addr), n};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == (ssize_t)n;
}

bool peer_write(pid_t pid, uint64_t addr, const void *buf, size_t n)
{
    if (n == 0)
        return true;
    iovec local{const_cast<void *>(buf), n};
    iovec remote{reinterpret_cast<void *>(addr), n};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == (ssize_t)n;
}

// The caller was interrupted by a signal of its own: the task it runs as here
// gets one pending, which ends an interruptible sleep as the signal would.
void interrupt_task(struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    sigaddset(&t->pending.signal, SIGINT);
    recalc_sigpending_tsk(t);
    wake_up_state(t, TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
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

    void cancel()
    {
        cancelled = true;
        std::lock_guard g(m);
        if (task)
            interrupt_task(task);
    }
};

namespace {

int64_t call_read_write(struct file *f, Call &c, bool write)
{
    pid_t pid = c.req.pid;
    size_t count = c.req.arg[1];
    if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    if (!f->f_op || (write ? !f->f_op->write : !f->f_op->read))
        return -EINVAL;
    if (count > (1u << 20))
        count = 1u << 20;
    std::vector<char> buf(count);
    if (write && !peer_read(pid, c.req.arg[0], buf.data(), count))
        return -EFAULT;
    loff_t pos = f->f_pos;
    ssize_t n = write ? f->f_op->write(f, buf.data(), count, &pos) : f->f_op->read(f, buf.data(), count, &pos);
    f->f_pos = pos;
    if (!write && n > 0 && !peer_write(pid, c.req.arg[0], buf.data(), (size_t)n))
        return -EFAULT;
    return n;
}

int64_t call_ioctl(struct file *f, Call &c)
{
    unsigned cmd = (unsigned)c.req.arg[0];
    uint64_t arg = c.req.arg[1];
    unsigned dir = _IOC_DIR(cmd);
    size_t size = dir == _IOC_NONE ? 0 : _IOC_SIZE(cmd);
    std::vector<char> buf(size);
    if (size && (dir & _IOC_WRITE) && !peer_read(c.req.pid, arg, buf.data(), size))
        return -EFAULT;
    unsigned long karg = size ? reinterpret_cast<unsigned long>(buf.data()) : arg;
    long err = -ENOTTY;
    if (f->f_op && f->f_op->unlocked_ioctl)
        err = f->f_op->unlocked_ioctl(f, cmd, karg);
    else if (f->f_op && f->f_op->ioctl)
        err = f->f_op->ioctl(f->f_dentry->d_inode, f, cmd, karg);
    if (err == -ENOIOCTLCMD)
        err = -EINVAL;
    if (err >= 0 && size && (dir & _IOC_READ) && !peer_write(c.req.pid, arg, buf.data(), size))
        return -EFAULT;
    return err;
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
    // The open itself runs on the host's side: the path is the host's string.
    long fd = sys_open(path.c_str(), (int)flags, 0);
    if (fd < 0)
        return fd;
    *out = fget((unsigned)fd);
    sys_close((unsigned)fd);
    return 0;
}

int64_t run_call(struct file *&file, const std::string &path, Call &c)
{
    nk::TaskScope task("remote", c.req.pid);
    {
        std::lock_guard g(c.m);
        c.task = task.task();
        if (c.cancelled)
            interrupt_task(c.task);
    }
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
    std::lock_guard g(c.m);
    c.task = nullptr;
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

        int done = eventfd(0, EFD_CLOEXEC);
        std::thread worker([&] {
            call.result = run_call(c->file, path, call);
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
