// Serves the node's files to real processes over the seam's device protocol.
#include "devserver.h"
#include "devmem.h"

#include "sysroot/devproto.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include <linux/sched.h>

#include "nk/files.h"
#include "nk/task.h"

namespace sim {

namespace {

// The ERESTART codes are the kernel's own and mean nothing to a user process, so a read that ends
// with -ERESTARTSYS (-512) is answered as -EINTR (-4). Byte counts and other errors pass through
// unchanged.
int64_t restart_is_eintr(int64_t r)
{
    return r == -ERESTARTSYS || r == -ERESTARTNOINTR || r == -ERESTARTNOHAND ? -EINTR : r;
}

} // namespace

// One accepted connection, carrying at most one open file. accept_loop creates it, its own thread
// runs it through run_conn, and it is deleted only after that thread is joined, either by
// accept_loop once done is set or by stop.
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
    // Guards task, which is non-null only while run_call holds its reference, so cancel never
    // interrupts a task already put back.
    std::mutex m;
    struct task_struct *task = nullptr;
    std::atomic<bool> cancelled{false};
    int64_t result = 0;
    int pass_fd = -1; // sent with the reply, then closed

    // The caller was interrupted by a signal of its own: its task gets one
    // pending, which ends an interruptible sleep as the signal would.
    void cancel()
    {
        // Set before the lock is taken: if the task is not yet published, run_call finds the flag
        // when it publishes it, and the cancel is not lost.
        cancelled = true;
        std::lock_guard g(m);
        if (task)
            nk::task_interrupt(task, SIGINT);
    }
};

namespace {

// Runs one request as the calling process's task, on the worker thread. The file is a reference to
// the connection's own, so a successful open stays for later calls; a second open gets -EINVAL,
// and read, write, ioctl, lseek or poll before an open gets -EBADF.
int64_t run_call(const std::string &root, struct file *&file, const std::string &path, const ucred &cred, Call &c)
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
    struct file *f = file;
    // Arguments arrive as 64-bit values. The lseek whence is clamped rather than cut, since
    // 0x100000000 cut to 32 bits would become 0 and pass for SEEK_SET.
    uint64_t a0 = c.req.arg[0], a1 = c.req.arg[1];
    int64_t r;
    if (c.req.op == SR_OP_OPEN)
        r = f ? -EINVAL : nk::file_open(path, (int)a0, &file);
    else if (sim::devmem_op(c.req.op))
        r = sim::devmem_call(root, f, c.req, cred, &c.pass_fd);
    else if (!f)
        r = -EBADF;
    else if (c.req.op == SR_OP_READ)
        r = nk::file_read(f, reinterpret_cast<void *>(a0), a1);
    else if (c.req.op == SR_OP_WRITE)
        r = nk::file_write(f, reinterpret_cast<const void *>(a0), a1);
    else if (c.req.op == SR_OP_IOCTL)
        r = nk::file_ioctl(f, (unsigned)a0, a1);
    else if (c.req.op == SR_OP_LSEEK)
        r = nk::file_llseek(f, (long long)a0, (unsigned)std::min<uint64_t>(a1, UINT_MAX));
    else if (c.req.op == SR_OP_POLL)
        r = nk::file_poll(f, (short)a0, (long)a1);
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

// Binds one socket under the root and returns 0 or a negative errno. Call it for every path before
// start, because accept_loop builds its poll set once and pairs set[i] with listeners_[i].
int DevServer::serve(const std::string &path)
{
    std::string full = root_ + path;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (full.size() >= sizeof sa.sun_path)
        return -ENAMETOOLONG;
    strcpy(sa.sun_path, full.c_str());
    // Makes the parent directories below the root: with root /r and path /dev/a/b it creates
    // /r/dev and /r/dev/a, while b is left for bind.
    for (size_t i = root_.size() + 1; (i = full.find('/', i)) != std::string::npos; i++)
        mkdir(full.substr(0, i).c_str(), 0755);
    // A socket file left from an earlier run would make bind fail with EADDRINUSE.
    unlink(full.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, 64) < 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    // The umask trims the mode bind gives, and connecting needs write permission, so it is widened
    // for processes of other users.
    chmod(full.c_str(), 0666);
    listeners_.push_back({fd, path});
    return 0;
}

void DevServer::start()
{
    acceptor_ = std::thread([this] { accept_loop(); });
    janitor_ = std::thread([this] { janitor_loop(); });
}

// Later calls return at once, so the destructor may follow an explicit stop. The acceptor is
// joined first, after which no connection can be added to the list taken below.
void DevServer::stop()
{
    if (stopping_.exchange(true))
        return;
    uint64_t one = 1;
    // Nothing here reads the eventfd back, so it stays readable and wakes both the acceptor and
    // the janitor.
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
    // Joined without lock_, because run_conn takes that lock to record a pid and would otherwise
    // deadlock with this thread.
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
    // Goes last, so that the indexes before it match listeners_.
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
            auto *c = new Conn{};
            c->fd = fd;
            c->path = listeners_[i].path;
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
                // Signal 0 only probes. Just ESRCH means the process is gone; EPERM would mean it
                // exists under another user.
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

// Serves a connection's requests one at a time. Each call runs on a worker thread while this one
// keeps reading the socket, so that a cancel or a hangup can interrupt a call that sleeps.
void DevServer::run_conn(Conn *c)
{
    std::string path = c->path;
    for (;;) {
        Call call;
        if (!sr_host_recv(c->fd, &call.req))
            break;
        if (call.req.op == SR_OP_CANCEL)
            continue; // a cancel that crossed its call's reply
        // Another user's process may not act through this file.
        struct stat st;
        std::string proc = "/proc/" + std::to_string(call.req.pid);
        // The owner of the /proc entry is compared with the uid the socket recorded for its peer.
        // A mismatch is answered with -EPERM and the connection goes on.
        if (call.req.pid <= 0 || stat(proc.c_str(), &st) < 0 || st.st_uid != c->cred.uid) {
            if (!sr_host_reply(c->fd, call.req.seq, -EPERM, 0, -1))
                break;
            continue;
        }
        {
            std::lock_guard g(lock_);
            pids_.insert(call.req.pid);
        }

        int done = eventfd(0, EFD_CLOEXEC);
        std::thread worker([&] {
            call.result = run_call(root_, c->file, path, c->cred, call);
            uint64_t one = 1;
            if (write(done, &one, sizeof one) < 0)
                call.cancel();
        });
        bool gone = false;
        for (;;) {
            pollfd set[2] = {{done, POLLIN, 0}, {c->fd, gone ? (short)0 : (short)POLLIN, 0}};
            if (poll(set, 2, -1) < 0)
                continue;
            // Checked before the socket is read: with the call finished there may be nothing to
            // receive, and the read would hold back the reply.
            if (set[0].revents)
                break;
            sr_request more;
            if (!sr_host_recv(c->fd, &more)) {
                gone = true; // the caller died in the call or broke the protocol
                call.cancel();
            } else if (more.op == SR_OP_CANCEL && more.seq == call.req.seq) {
                // The sequence number must match, so a late cancel for an earlier call does not
                // interrupt this one.
                call.cancel();
            }
        }
        // The worker uses call and done from this stack frame, so even when the caller is gone it
        // must finish before they go away.
        worker.join();
        close(done);
        // No reply goes to a caller that is gone, but the descriptor meant for it is still closed
        // below.
        bool sent = !gone && sr_host_reply(c->fd, call.req.seq, call.result, 0, call.pass_fd);
        if (call.pass_fd >= 0)
            close(call.pass_fd);
        if (!sent)
            break;
    }
    if (c->file)
        nk::file_release(c->file);
    c->file = nullptr;
    close(c->fd);
    // Set last: accept_loop joins finished threads while holding lock_, so little may remain to
    // run here once it sees this.
    c->done = true;
}

} // namespace sim
