// Serves the node's files to real processes over the seam's device protocol.
//
// Each connection has one serving thread that reads its requests and runs
// each call itself. A call that is about to sleep in the node hands the
// reading over to a new thread first (the kernel's sleep hook), so a cancel,
// another process's call on a shared descriptor, or the client vanishing is
// still seen while it sleeps; the old thread ends once its call has answered.
//
// A reply channel may come with a call area (shared memory, sr_area): a
// thread of its own serves the calls written there, spinning a short while
// for the next one before it sleeps on the area's futex.
#include "devserver.h"
#include "devmem.h"

#include "hostidle/hostidle.h"

#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <system_error>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/sched.h>

#include "nk/context.h"
#include "nk/files.h"
#include "nk/task.h"

namespace sim
{

namespace
{

// Reply channels one connection keeps at most (one per thread of a caller).
constexpr size_t max_channels = 256;

// A call area: one page of shared memory.
constexpr size_t area_bytes = 4096;
static_assert(sizeof(sr_area) <= area_bytes);
// How long an area's thread spins for the next request before it sleeps, at most.
constexpr unsigned host_spin_us = 100;
// How often a sleeping area's thread looks whether its channel is gone.
constexpr int area_check_ms = 100;

int64_t restart_is_eintr(int64_t r)
{
    return r == -ERESTARTSYS || r == -ERESTARTNOINTR || r == -ERESTARTNOHAND ? -EINTR : r;
}

// The node host out of descriptors is the node's file table full.
long host_limit_is_enfile(long r)
{
    return r == -EMFILE ? -ENFILE : r;
}

// A socket lets in whoever may write it: each class that may read or write
// the file may connect.
mode_t socket_mode(mode_t m)
{
    mode_t out = 0;
    for (int shift : {6, 3, 0})
        if ((m >> shift) & 6)
            out |= 6u << shift;
    return out;
}

// Gone, or a zombie: its calls and files end.
bool process_gone(pid_t pid)
{
    if (kill(pid, 0) < 0 && errno == ESRCH)
        return true;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return true;
    buf[n] = 0;
    const char *paren = strrchr(buf, ')');
    return paren && (paren[2] == 'Z' || paren[2] == 'X');
}

// The process's own requests about node memory, which never leave changes
// for it to take.
bool is_node_memory_op(uint32_t op)
{
    return op == SR_OP_MMAP || op == SR_OP_MEMBIND || op == SR_OP_MUNMAP || op == SR_OP_MAPSYNC;
}

// Requests served without an open file (on the node memory socket too).
bool needs_no_file(uint32_t op)
{
    return op == SR_OP_MEMBIND || op == SR_OP_MUNMAP || op == SR_OP_MAPSYNC || op == SR_OP_NODEPOLL;
}

std::mutex watch_mu;
DevServer *watching; // the one server a node host runs

} // namespace

// A caller's reply socket, charged to the uid that passed it, and its call
// area when it asked for one. Calls made in the area are the process's that
// set the channel up (`who`, the credentials its set-up was vouched with,
// renewed by its later requests on the socket).
struct DevServer::Channel {
    DevServer *server;
    uid_t uid;
    int fd;
    uint32_t chan = 0;
    sr_area *area = nullptr;
    std::mutex who_mu;
    ucred who{};
    std::atomic<bool> closing{false};
    // The process's record, kept by the area's thread between calls.
    struct task_struct *task = nullptr;

    Channel(DevServer *s, uid_t u, int f) : server(s), uid(u), fd(f) {}
    ~Channel()
    {
        if (task)
            put_task_struct(task);
        if (area)
            munmap(area, area_bytes);
        close(fd);
        server->uncharge(uid);
    }
    // The area's thread ends (the channel was dropped or replaced) at once:
    // the changed word wakes it whether it sleeps yet or not.
    void end()
    {
        closing = true;
        if (area) {
            __atomic_store_n(&area->state, SR_AREA_CLOSED, __ATOMIC_SEQ_CST);
            syscall(SYS_futex, &area->state, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        }
    }
    ucred creds()
    {
        std::lock_guard g(who_mu);
        return who;
    }
    void renew(const ucred &c)
    {
        std::lock_guard g(who_mu);
        who = c;
    }
};

// One call in progress; once it sleeps, the connection's reader may cancel it.
struct DevServer::Call {
    pid_t pid;
    uint32_t seq;
    std::mutex m;
    struct task_struct *task = nullptr;
    bool cancelled = false;
    int pass_fd = -1; // sent with the reply, then closed

    // The caller was interrupted by a signal of its own (or went): its task
    // gets one pending, which ends an interruptible sleep as the signal would.
    void cancel()
    {
        std::lock_guard g(m);
        cancelled = true;
        if (task)
            nk::task_interrupt(task, SIGINT);
    }
};

struct DevServer::Conn {
    int fd;
    std::string path;
    uid_t peer_uid;
    std::mutex m; // everything below
    struct file *file = nullptr;
    bool opening = false;
    uint64_t reader = 0; // the thread that reads requests now
    int threads = 0;     // threads serving the connection
    bool ended = false;  // no more requests will come
    // The last call was a holder's close, whose flush stands for the last
    // close of the file: its release does not flush again.
    bool flushed_last = false;
    std::list<Call *> sleeping;
    std::map<std::pair<pid_t, uint32_t>, std::shared_ptr<Channel>> channels;
};

// What the sleep hook needs to hand a connection over (or, for a call made
// in an area, to send its caller to wait on the channel).
struct DevServer::Serving {
    DevServer *server;
    Conn *conn;
    Call *call;
    uint64_t id;
    bool handed = false;
    Channel *area = nullptr;
};

DevServer::DevServer(std::string root, DevServerOptions opts)
    : root_(std::move(root)), opts_(std::move(opts))
{
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

DevServer::~DevServer()
{
    stop();
    close(wake_fd_);
    if (reserve_fd_ >= 0)
        close(reserve_fd_);
}

// ---- the node's files as sockets ----

void DevServer::on_files_changed()
{
    std::lock_guard g(watch_mu);
    if (watching) {
        watching->resyncs_ = kResyncs;
        watching->sync();
    }
}

bool DevServer::listen_at(Listener &l)
{
    std::string full = root_ + l.path;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (full.size() >= sizeof sa.sun_path) {
        fprintf(stderr, "nodehost: cannot serve %s: %s\n", l.path.c_str(), strerror(ENAMETOOLONG));
        return false;
    }
    strcpy(sa.sun_path, full.c_str());
    for (size_t i = root_.size() + 1; (i = full.find('/', i)) != std::string::npos; i++)
        mkdir(full.substr(0, i).c_str(), 0755);
    unlink(full.c_str());
    l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (l.fd < 0 || bind(l.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        setsockopt(l.fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0 || listen(l.fd, 128) < 0) {
        fprintf(stderr, "nodehost: cannot serve %s: %s\n", l.path.c_str(), strerror(errno));
        if (l.fd >= 0)
            close(l.fd);
        return false;
    }
    if (chmod(full.c_str(), socket_mode(l.mode)) < 0 || chown(full.c_str(), l.uid, l.gid) < 0)
        fprintf(stderr, "nodehost: %s: %s\n", l.path.c_str(), strerror(errno));
    return true;
}

// The sockets follow the node's files: one for each, with its mode and owner.
void DevServer::sync()
{
    std::vector<nk::NodeFile> want = nk::node_files();
    std::erase_if(want, [this](const nk::NodeFile &f) {
        return std::find(opts_.exclude.begin(), opts_.exclude.end(), f.path) != opts_.exclude.end();
    });
    // Requests about node memory that concern no open file; sim::devmem_call
    // refuses other users' processes.
    want.push_back({SR_MEM_SOCKET, 0666, geteuid(), getegid(), false});
    {
        std::lock_guard g(listeners_mu_);
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            bool kept = std::any_of(want.begin(), want.end(),
                                    [&](const nk::NodeFile &f) { return f.path == it->first; });
            if (kept) {
                ++it;
                continue;
            }
            close(it->second.fd);
            unlink((root_ + it->first).c_str());
            it = listeners_.erase(it);
        }
        for (const nk::NodeFile &f : want) {
            auto it = listeners_.find(f.path);
            if (it == listeners_.end()) {
                Listener l{-1, f.path, f.mode, f.uid, f.gid};
                if (listen_at(l))
                    listeners_.emplace(f.path, l);
            } else if (it->second.mode != f.mode || it->second.uid != f.uid ||
                       it->second.gid != f.gid) {
                Listener &l = it->second;
                l.mode = f.mode, l.uid = f.uid, l.gid = f.gid;
                std::string full = root_ + l.path;
                if (chmod(full.c_str(), socket_mode(l.mode)) < 0 ||
                    chown(full.c_str(), l.uid, l.gid) < 0)
                    fprintf(stderr, "nodehost: %s: %s\n", l.path.c_str(), strerror(errno));
            }
        }
    }
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        perror("nodehost: wake");
}

void DevServer::start()
{
    sync();
    {
        std::lock_guard g(watch_mu);
        watching = this;
    }
    resyncs_ = kResyncs;
    nk::set_files_watch(on_files_changed);
    acceptor_ = std::thread([this] { accept_loop(); });
    janitor_ = std::thread([this] { janitor_loop(); });
}

bool DevServer::stop()
{
    if (stopping_.exchange(true))
        return true;
    nk::set_files_watch(nullptr);
    {
        std::lock_guard g(watch_mu);
        watching = nullptr;
    }
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
        perror("nodehost: stop");
    {
        std::lock_guard g(threads_mu_);
        threads_cv_.notify_all(); // the janitor, asleep with nothing to look after
    }
    if (acceptor_.joinable())
        acceptor_.join();
    if (janitor_.joinable())
        janitor_.join();

    // Every connection ends: its reader sees the end of the stream, a reply
    // waiting for room fails, and each sleeping call is interrupted (again,
    // in case a driver went back to sleep) until the last thread is out.
    bool ended = false;
    for (int round = 0; round < 50 && !ended; round++) {
        {
            std::lock_guard g(lock_);
            for (Conn *c : conns_) {
                shutdown(c->fd, SHUT_RDWR);
                std::lock_guard cg(c->m);
                for (auto &kv : c->channels) {
                    shutdown(kv.second->fd, SHUT_RDWR);
                    kv.second->end();
                }
                for (Call *call : c->sleeping)
                    call->cancel();
            }
        }
        std::unique_lock g(threads_mu_);
        ended = threads_cv_.wait_for(g, std::chrono::milliseconds(100),
                                     [this] { return threads_ == 0; });
    }
    if (!ended)
        fprintf(stderr, "nodehost: calls in progress did not end; their files stay open\n");

    std::lock_guard g(listeners_mu_);
    for (auto &kv : listeners_) {
        close(kv.second.fd);
        unlink((root_ + kv.first).c_str());
    }
    listeners_.clear();
    return ended;
}

// ---- connections ----

void DevServer::refuse(int fd, int err)
{
    sr_host_reply(fd, 0, err, 0, -1);
    close(fd);
}

bool DevServer::spawn(Conn *c, uint64_t id)
{
    {
        std::lock_guard g(threads_mu_);
        threads_++;
        spawned_++;
        threads_cv_.notify_all();
    }
    c->threads++;
    try {
        std::thread([this, c, id] {
            serve(c, id);
            thread_done();
        }).detach();
        return true;
    } catch (const std::system_error &) {
        c->threads--;
        thread_done();
        return false;
    }
}

bool DevServer::charge(uid_t uid)
{
    std::lock_guard g(uid_mu_);
    int &held = per_uid_[uid];
    if (uid != 0 && held >= opts_.max_conns_per_uid)
        return false;
    held++;
    return true;
}

void DevServer::uncharge(uid_t uid)
{
    std::lock_guard g(uid_mu_);
    per_uid_[uid]--;
}

void DevServer::thread_done()
{
    std::lock_guard g(threads_mu_);
    threads_--;
    threads_cv_.notify_all();
}

// Takes one connection; false when there is none to take now. At the host's
// descriptor limit the connection is taken with the reserve descriptor,
// refused with ENFILE, and accepting backs off.
bool DevServer::accept_one(const Listener &l, int *backoff_ms)
{
    int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            int why = errno;
            if (reserve_fd_ >= 0) {
                close(reserve_fd_);
                if ((fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
                    refuse(fd, why == EMFILE ? -ENFILE : -why);
                reserve_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            *backoff_ms = (std::min)((std::max)(*backoff_ms * 2, 10), 1000);
        }
        return errno == ECONNABORTED || errno == EINTR;
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    int one = 1;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) < 0) {
        refuse(fd, -ENFILE);
        return true;
    }
    if (!charge(peer.uid)) {
        refuse(fd, -EMFILE);
        return true;
    }
    auto *c = new Conn{};
    c->fd = fd;
    c->path = l.path;
    c->peer_uid = peer.uid;
    {
        std::lock_guard g(lock_);
        conns_.push_back(c);
        std::lock_guard cg(c->m);
        c->reader = next_id_++;
        if (spawn(c, c->reader))
            return true;
        conns_.pop_back();
    }
    delete c;
    uncharge(peer.uid);
    refuse(fd, -ENOMEM);
    return true;
}

void DevServer::accept_loop()
{
    int backoff_ms = 0;
    while (!stopping_) {
        std::vector<pollfd> set;
        {
            std::lock_guard g(listeners_mu_);
            for (auto &kv : listeners_)
                set.push_back({kv.second.fd, POLLIN, 0});
        }
        set.push_back({wake_fd_, POLLIN, 0});
        // After the files changed, a few looks for owners and modes a driver
        // set once it had made its entries; then nothing until a change.
        int n = poll(set.data(), set.size(), backoff_ms ? backoff_ms : resyncs_ > 0 ? 1000 : -1);
        if (stopping_)
            break;
        if (set.back().revents) {
            uint64_t v;
            if (read(wake_fd_, &v, sizeof v) < 0 && errno != EAGAIN)
                perror("nodehost: wake");
        }
        if (n == 0 && !backoff_ms) {
            resyncs_--;
            sync();
            continue;
        }
        if (n < 0)
            continue;
        if (backoff_ms) {
            // Waited: try again, at the same pace until a connection is taken.
            for (pollfd &p : set)
                p.revents = POLLIN;
        }
        int before = backoff_ms;
        std::lock_guard g(listeners_mu_);
        for (size_t i = 0; i + 1 < set.size(); i++) {
            if (!set[i].revents)
                continue;
            // Only a descriptor still ours is accepted on.
            auto l = std::find_if(listeners_.begin(), listeners_.end(),
                                  [&](auto &kv) { return kv.second.fd == set[i].fd; });
            if (l == listeners_.end())
                continue;
            for (int k = 0; k < 64 && accept_one(l->second, &backoff_ms); k++) {
            }
        }
        if (backoff_ms == before)
            backoff_ms = 0;
    }
}

// A process's task record (and its descriptor table) goes with the process,
// and so do its sleeping calls and reply channels.
void DevServer::janitor_loop()
{
    while (!stopping_) {
        // With no connection and no process record there is nothing to look
        // after until a connection comes (only a served call makes records).
        uint64_t spawned;
        bool none;
        {
            std::lock_guard g(threads_mu_);
            spawned = spawned_;
            none = threads_ == 0;
        }
        std::vector<pid_t> pids = nk::remote_task_pids();
        {
            std::unique_lock g(threads_mu_);
            if (none && pids.empty())
                threads_cv_.wait(g, [&] { return stopping_ || spawned_ != spawned; });
            else
                threads_cv_.wait_for(g, std::chrono::milliseconds(250),
                                     [&] { return stopping_.load(); });
        }
        // One more round once stopping: the records of processes that went
        // just before go now, and with them their files.
        for (pid_t pid : nk::remote_task_pids()) {
            if (!process_gone(pid))
                continue;
            // Not while a call still runs as the process (its sleeping
            // calls are cancelled below): the record goes at a later round.
            Running &r = running_of(pid);
            std::lock_guard g(r.mu);
            if (!r.calls.count(pid))
                nk::remote_task_gone(pid);
        }
        std::lock_guard g(lock_);
        for (Conn *c : conns_) {
            std::lock_guard cg(c->m);
            for (Call *call : c->sleeping)
                if (process_gone(call->pid))
                    call->cancel();
            std::erase_if(c->channels, [](auto &kv) {
                if (!process_gone(kv.first.first))
                    return false;
                kv.second->end();
                return true;
            });
        }
    }
}

void DevServer::on_sleep(void *arg)
{
    auto *sv = static_cast<Serving *>(arg);
    Conn *c = sv->conn;
    if (sv->area) {
        {
            std::lock_guard g(c->m);
            sv->handed = true;
            c->sleeping.push_back(sv->call);
        }
        // Only now that a cancel can find the call: the caller waits for the
        // reply on its channel, where a signal ends the wait and cancels it.
        sr_area_post(&sv->area->area->state, &sv->area->area->caller_sleeps, SR_AREA_BLOCKED);
        return;
    }
    std::lock_guard g(c->m);
    sv->handed = true;
    c->sleeping.push_back(sv->call);
    if (c->ended || c->reader != sv->id || sv->server->stopping_)
        return;
    uint64_t id = sv->server->next_id_++;
    if (sv->server->spawn(c, id))
        c->reader = id;
}

void DevServer::serve(Conn *c, uint64_t id)
{
    for (;;) {
        sr_request req;
        ucred cred;
        int passed;
        if (!sr_host_recv_msg(c->fd, &req, &cred, &passed)) {
            end_stream(c);
            break;
        }
        if (!run(c, id, req, cred, passed))
            break;
    }
    leave(c);
}

// One request. False when this thread is no longer the connection's reader.
bool DevServer::run(Conn *c, uint64_t id, const sr_request &req, const ucred &cred, int passed)
{
    // The kernel vouches for the sender; a request naming another process
    // is refused.
    if (cred.pid <= 0 || req.pid != cred.pid) {
        if (passed >= 0)
            close(passed);
        reply(c, cred.pid, 0, req.seq, -EPERM, 0);
        return true;
    }
    if (req.op == SR_OP_CANCEL) {
        if (passed >= 0)
            close(passed);
        std::lock_guard g(c->m);
        for (Call *call : c->sleeping)
            if (call->pid == cred.pid && call->seq == req.seq)
                call->cancel();
        return true; // a cancel that crossed its call's reply finds nothing
    }
    if (req.op == SR_OP_CHANNEL) {
        if (passed < 0) {
            reply(c, cred.pid, 0, req.seq, -EBADF, 0);
            return true;
        }
        if (req.chan == 0 || !charge(cred.uid)) {
            sr_host_reply(passed, req.seq, req.chan ? -EMFILE : -EINVAL, 0, -1);
            close(passed);
            return true;
        }
        auto ch = std::make_shared<Channel>(this, cred.uid, passed);
        ch->chan = req.chan;
        ch->renew(cred);
        int area_fd = -1;
        if (req.arg[0] & SR_CHANNEL_AREA)
            area_fd = make_area(*ch);
        bool taken = false;
        std::shared_ptr<Channel> old;
        {
            std::lock_guard g(c->m);
            auto key = std::make_pair(cred.pid, req.chan);
            if (c->channels.size() < max_channels || c->channels.count(key)) {
                auto it = c->channels.find(key);
                if (it != c->channels.end())
                    old = it->second;
                // Without a thread to serve it, the area is not offered.
                if (ch->area && (c->ended || !spawn_area(c, ch))) {
                    close(area_fd);
                    area_fd = -1;
                }
                c->channels[key] = ch;
                taken = true;
            }
        }
        if (old)
            old->end();
        sr_host_reply(ch->fd, req.seq, taken ? 0 : -EMFILE, 0, taken ? area_fd : -1);
        if (area_fd >= 0)
            close(area_fd);
        return true;
    }

    if (req.chan != 0) {
        // A channel's area calls run with the credentials its process has now.
        std::lock_guard g(c->m);
        auto it = c->channels.find({cred.pid, req.chan});
        if (it != c->channels.end())
            it->second->renew(cred);
    }
    Call call{cred.pid, req.seq};
    Serving sv{this, c, &call, id};
    uint64_t aux = 0;
    nk::set_sleep_hook(on_sleep, &sv);
    long r = execute(c, call, req, cred, passed, &aux, nullptr);
    nk::set_sleep_hook(nullptr, nullptr);
    bool reader;
    {
        std::lock_guard g(c->m);
        if (sv.handed)
            c->sleeping.remove(&call);
        reader = c->reader == id;
    }
    reply(c, cred.pid, req.chan, req.seq, r, aux, call.pass_fd);
    if (call.pass_fd >= 0)
        close(call.pass_fd);
    return reader;
}

// A page of shared memory for a channel's calls; its descriptor (to pass to
// the caller), or -1 when there is none to be had (the channel goes on
// without an area).
int DevServer::make_area(Channel &ch)
{
    int fd = memfd_create("sr-call-area", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    void *p = ftruncate(fd, area_bytes) == 0
                  ? mmap(nullptr, area_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
        close(fd);
        return -1;
    }
    ch.area = static_cast<sr_area *>(p);
    __atomic_store_n(&ch.area->magic, SR_AREA_MAGIC, __ATOMIC_RELEASE);
    return fd;
}

// With c->m held.
bool DevServer::spawn_area(Conn *c, std::shared_ptr<Channel> ch)
{
    {
        std::lock_guard g(threads_mu_);
        threads_++;
    }
    c->threads++;
    try {
        std::thread([this, c, ch]() mutable {
            serve_area(c, *ch);
            // The channel may be the last holder's: it goes while the server
            // still waits for this thread.
            ch.reset();
            leave(c);
            thread_done();
        }).detach();
        return true;
    } catch (const std::system_error &) {
        c->threads--;
        thread_done();
        return false;
    }
}

// Serves the calls written in a channel's area until the channel is dropped,
// its caller hangs it up, or the server stops.
void DevServer::serve_area(Conn *c, Channel &ch)
{
    sr_area *a = ch.area;
    unsigned spin_us = host_spin_us;
    while (!ch.closing && !stopping_) {
        uint32_t s = __atomic_load_n(&a->state, __ATOMIC_ACQUIRE);
        if (s != SR_AREA_REQUEST) {
            // Spinning only while a core is idle: on a crowded host the
            // caller's process needs the core more than this thread does.
            unsigned no_spin = 0;
            if (sr_area_wait(&a->state, &a->host_sleeps, s,
                             hostidle::idle_cores() ? &spin_us : &no_spin, host_spin_us,
                             area_check_ms, nullptr) == s) {
                pollfd p{ch.fd, 0, 0};
                if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
                    break; // the caller's thread has gone
            }
            continue;
        }
        // The caller may write the area at any time: the request is read once.
        sr_request req;
        memcpy(&req, &a->req, sizeof req);
        run_area(c, ch, req);
    }
}

void DevServer::run_area(Conn *c, Channel &ch, const sr_request &req)
{
    sr_area *a = ch.area;
    auto answer = [a](uint32_t seq, int64_t result, uint64_t aux = 0) {
        sr_reply rep{SR_PROTO_MAGIC, seq, result, aux};
        memcpy(&a->rep, &rep, sizeof rep);
        sr_area_post(&a->state, &a->caller_sleeps, SR_AREA_REPLY);
    };
    if (req.magic != SR_PROTO_MAGIC || req.fd != -1 ||
        (req.op != SR_OP_READ && req.op != SR_OP_WRITE && req.op != SR_OP_IOCTL &&
         req.op != SR_OP_LSEEK)) {
        answer(req.seq, -EINVAL);
        return;
    }
    ucred cred = ch.creds();
    Call call{cred.pid, req.seq};
    Serving sv{this, c, &call, 0};
    sv.area = &ch;
    uint64_t aux = 0;
    bool resend = false;
    // The argument's bytes, taken once (the caller may write the area at
    // any time): the driver's copies within them need no system call.
    nk::UserWindow win;
    unsigned char arg[SR_AREA_ARG_MAX];
    if (req.op == SR_OP_IOCTL) {
        win.addr = __atomic_load_n(&a->arg_addr, __ATOMIC_RELAXED);
        win.len = __atomic_load_n(&a->arg_len, __ATOMIC_RELAXED);
        if (win.len > sizeof arg || win.addr != req.arg[1])
            win.len = 0;
        memcpy(arg, a->arg, win.len);
        win.pid = cred.pid;
        win.bytes = arg;
    }
    a->arg_lo = a->arg_hi = 0;
    nk::set_sleep_hook(on_sleep, &sv);
    nk::set_user_window(win.len ? &win : nullptr);
    long r = execute(c, call, req, cred, -1, &aux, &resend, &ch.task);
    nk::set_user_window(nullptr);
    nk::set_sleep_hook(nullptr, nullptr);
    if (!resend && win.written_hi > win.written_lo) {
        memcpy(a->arg + win.written_lo, arg + win.written_lo, win.written_hi - win.written_lo);
        a->arg_lo = static_cast<uint32_t>(win.written_lo);
        a->arg_hi = static_cast<uint32_t>(win.written_hi);
    }
    {
        std::lock_guard g(c->m);
        if (sv.handed)
            c->sleeping.remove(&call);
    }
    if (resend)
        sr_area_post(&a->state, &a->caller_sleeps, SR_AREA_RESEND);
    else if (sv.handed)
        sr_host_reply(ch.fd, req.seq, r, aux, -1);
    else
        answer(req.seq, r, aux);
}

// The call itself, as the calling process's task.
long DevServer::execute(Conn *c, Call &call, const sr_request &req, const ucred &cred, int passed,
                        uint64_t *aux, bool *not_vouched, struct task_struct **held)
{
    // The process's record stays while a call runs as it (the janitor).
    struct Counted {
        DevServer *s;
        pid_t pid;
        Counted(DevServer *server, pid_t p) : s(server), pid(p)
        {
            Running &r = s->running_of(pid);
            std::lock_guard g(r.mu);
            r.calls[pid]++;
        }
        ~Counted()
        {
            Running &r = s->running_of(pid);
            std::lock_guard g(r.mu);
            if (--r.calls[pid] == 0)
                r.calls.erase(pid);
        }
    } running(this, cred.pid);
    int err = -ESRCH;
    struct task_struct *t = nullptr;
    if (held && *held) {
        // The record kept from the last call, unless the process has gone
        // from it (then it is looked up afresh).
        if (nk::remote_task_current(*held, cred.uid, cred.gid, &err)) {
            t = *held;
            get_task_struct(t);
        } else if (err == -ESRCH) {
            put_task_struct(*held);
            *held = nullptr;
        }
    }
    if (!t && err != -EPERM) {
        t = nk::remote_task_get(cred.pid, cred.uid, cred.gid, &err);
        if (t && held) {
            if (*held)
                put_task_struct(*held);
            get_task_struct(*held = t);
        }
    }
    if (!t) {
        if (passed >= 0)
            close(passed);
        if (err == -EPERM && not_vouched)
            *not_vouched = true;
        return host_limit_is_enfile(err);
    }
    {
        std::lock_guard g(call.m);
        call.task = t;
        if (call.cancelled)
            nk::task_interrupt(t, SIGINT);
    }
    long r = 0;
    {
        nk::AsTask as(t);
        // A descriptor passed with the call is the caller's, under its number.
        struct file *saved = nullptr;
        bool lent = false;
        if (passed >= 0 && req.fd >= 0) {
            struct file *pf = nk::file_from_host_fd(passed);
            if (!pf)
                r = -ENOMEM;
            else if ((r = nk::fd_lend(static_cast<unsigned>(req.fd), pf, &saved)) < 0)
                fput(pf);
            else
                lent = true;
        } else if (passed >= 0) {
            close(passed);
        }

        struct file *f = nullptr;
        if (r == 0 && req.op != SR_OP_OPEN) {
            std::lock_guard g(c->m);
            f = c->file;
            c->flushed_last = req.op == SR_OP_CLOSE;
        }
        uint64_t a0 = req.arg[0], a1 = req.arg[1];
        if (r < 0) {
            // the passed descriptor could not be lent: the call does not run
        } else if (req.op == SR_OP_OPEN) {
            bool first;
            {
                std::lock_guard g(c->m);
                first = !c->file && !c->opening;
                c->opening = first;
            }
            struct file *opened = nullptr;
            r = first ? nk::file_open(c->path, (int)a0, &opened) : -EINVAL;
            if (first) {
                std::lock_guard g(c->m);
                c->opening = false;
                c->file = opened;
            }
            *aux = SR_HOST_CHANNELS | SR_HOST_AREAS;
        } else if (!f && !needs_no_file(req.op)) {
            r = -EBADF;
        } else {
            switch (req.op) {
            case SR_OP_READ:
                r = nk::file_read(f, reinterpret_cast<void *>(a0), a1);
                break;
            case SR_OP_WRITE:
                r = nk::file_write(f, reinterpret_cast<const void *>(a0), a1);
                break;
            case SR_OP_IOCTL:
                r = nk::file_ioctl(f, (unsigned)a0, a1);
                break;
            case SR_OP_LSEEK:
                r = nk::file_llseek(f, (long long)a0, (unsigned)std::min<uint64_t>(a1, UINT_MAX));
                break;
            case SR_OP_POLL:
                r = nk::file_poll(f, (short)a0, (long)a1);
                break;
            case SR_OP_CLOSE:
                r = f->f_op && f->f_op->flush ? f->f_op->flush(f) : 0;
                break;
            case SR_OP_NODEPOLL: {
                struct file *nf =
                    fget(static_cast<unsigned>(std::min<uint64_t>(req.arg[2], UINT_MAX)));
                r = nf ? nk::file_poll(nf, (short)a0, (long)a1) : -EBADF;
                if (nf)
                    fput(nf);
                break;
            }
            case SR_OP_MMAP:
            case SR_OP_MEMBIND:
            case SR_OP_MUNMAP:
            case SR_OP_MAPSYNC:
                r = sim::devmem_call(root_, f, req, cred, &call.pass_fd);
                break;
            default:
                r = -EINVAL;
            }
        }
        if (lent)
            nk::fd_unlend(static_cast<unsigned>(req.fd), saved);
        // What the driver mapped or unmapped in the caller, the caller takes
        // before the call returns to it.
        if (!is_node_memory_op(req.op) && nk::remote_changes_pending(t))
            *aux |= SR_REPLY_MAPS;
    }
    {
        std::lock_guard g(call.m);
        call.task = nullptr;
        // The signal was the real process's own, already delivered there.
        if (call.cancelled)
            flush_signals(t);
    }
    put_task_struct(t);
    return host_limit_is_enfile(restart_is_eintr(r));
}

// Replies go where the caller reads them: its channel, or the connection.
void DevServer::reply(Conn *c, pid_t pid, uint32_t chan, uint32_t seq, long result, uint64_t aux,
                      int pass_fd)
{
    std::shared_ptr<Channel> ch;
    if (chan != 0) {
        std::lock_guard g(c->m);
        auto it = c->channels.find({pid, chan});
        if (it != c->channels.end())
            ch = it->second;
    }
    sr_host_reply(ch ? ch->fd : c->fd, seq, result, aux, pass_fd);
}

// Every holder closed the connection (or broke the protocol): the calls still
// sleeping are cancelled, and the last thread out releases the file.
void DevServer::end_stream(Conn *c)
{
    std::lock_guard g(c->m);
    c->ended = true;
    for (Call *call : c->sleeping)
        call->cancel();
    for (auto &kv : c->channels)
        kv.second->end();
}

void DevServer::leave(Conn *c)
{
    {
        std::lock_guard g(c->m);
        if (--c->threads > 0 || !c->ended)
            return;
    }
    {
        std::lock_guard g(lock_);
        conns_.remove(c);
    }
    if (c->file && c->flushed_last)
        fput(c->file);
    else if (c->file)
        nk::file_release(c->file); // no holder said it closed: flush for them
    c->channels.clear();
    close(c->fd);
    uncharge(c->peer_uid);
    delete c;
}

} // namespace sim
