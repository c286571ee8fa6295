/*
 * Device calls: sr_open and the calls on what it opened. A real device or
 * file gets the system calls; a Unix socket at a device's path under the
 * node root is a file the node host serves (sysroot/devproto.h), and the
 * calls go over the connection, its reply channels and call areas.
 */
#include "sysroot/sysroot.h"
#include "sysroot/devproto.h"
#include "seam.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace
{

/* Reads one reply, taking a passed descriptor when the host sends one. */
bool recv_reply(int fd, sr_reply *rep, int *passed_fd)
{
    size_t got = 0;
    char *c = reinterpret_cast<char *>(rep);
    while (got < sizeof *rep) {
        iovec iov{c + got, sizeof *rep - got};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
                int pfd;
                memcpy(&pfd, CMSG_DATA(cm), sizeof pfd);
                if (passed_fd && *passed_fd < 0)
                    *passed_fd = pfd;
                else
                    close(pfd);
            }
        }
        got += (size_t)r;
    }
    return rep->magic == SR_PROTO_MAGIC;
}

/*
 * Who reads which replies. The thread that opened a file reads its replies on
 * the connection; every other thread, and every thread of a forked child,
 * reads its own on a reply channel it gives the host once. A host that offers
 * call areas gives every thread, the opener too, a channel with an area, where
 * its plain calls go. A process's sequence numbers are its own: a child
 * starts again.
 */
struct FdRecord {
    dev_t dev;
    ino_t ino;
    pid_t opener; /* thread id, 0 in a child */
    bool channels;
    bool areas;
};
struct ThreadChannel {
    dev_t dev;
    ino_t ino;
    int fd;
    sr_area *area; /* nullptr: none */
    unsigned spin_us;
    pid_t pid; /* the process that set it up: a child never has its channels */
};
constexpr size_t area_bytes = 4096;
/* How long a caller spins for its reply before it sleeps, at most. */
constexpr unsigned caller_spin_us = 50;

void drop_channel(const ThreadChannel &ch)
{
    close(ch.fd);
    if (ch.area)
        munmap(ch.area, area_bytes);
}

struct ThreadChannels {
    std::map<int, ThreadChannel> by_fd;
    ~ThreadChannels()
    {
        for (auto &kv : by_fd)
            drop_channel(kv.second);
    }
};

std::mutex records_mu;
std::map<int, FdRecord> records;
thread_local ThreadChannels thread_channels;
thread_local pid_t cached_tid; /* 0 until asked; a forked child's thread asks again */
uint32_t seq_counter;

pid_t my_tid()
{
    if (!cached_tid)
        cached_tid = gettid();
    return cached_tid;
}

/* Node memory's lock comes first (a mapping holds it across a call), and a
 * child gets its copies of the moved pages before anything else runs there:
 * these records may sit in such pages. */
void at_fork_prepare()
{
    sr_nodemem_fork_prepare();
    records_mu.lock();
}
void at_fork_parent()
{
    records_mu.unlock();
    sr_nodemem_fork_parent();
}
void at_fork_child()
{
    sr_nodemem_fork_child();
    for (auto &kv : records)
        kv.second.opener = 0;
    records_mu.unlock();
    /* The forking thread's channels are its parent's (their areas are not
     * mapped here: MADV_DONTFORK). */
    for (auto &kv : thread_channels.by_fd)
        close(kv.second.fd);
    thread_channels.by_fd.clear();
    cached_tid = 0;
    __atomic_store_n(&seq_counter, 0, __ATOMIC_RELAXED);
}

} // namespace

void sr_install_fork_handlers()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(at_fork_prepare, at_fork_parent, at_fork_child); });
}

namespace
{

uint32_t next_seq()
{
    uint32_t s;
    while ((s = __atomic_add_fetch(&seq_counter, 1, __ATOMIC_RELAXED)) == 0) {
        /* 0 is the host's refusal */
    }
    return s;
}

/* A connection to a node host, by identity (a descriptor number may be reused). */
struct Remote {
    dev_t dev;
    ino_t ino;
};

/* The connection's identity, when fd is one to a node host. A socket this
 * process connected itself (its record names it) needs no further look. */
bool remote_identity(int fd, dev_t *dev, ino_t *ino)
{
    const char *root = sr_root();
    if (!root)
        return false;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISSOCK(st.st_mode))
        return false;
    {
        std::lock_guard g(records_mu);
        auto it = records.find(fd);
        if (it != records.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino) {
            *dev = st.st_dev;
            *ino = st.st_ino;
            return true;
        }
    }
    sockaddr_un sa{};
    socklen_t sl = sizeof sa;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &sl) < 0 || sa.sun_family != AF_UNIX)
        return false;
    size_t n = strlen(root);
    if (strncmp(sa.sun_path, root, n) != 0 || sa.sun_path[n] != '/')
        return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

bool remote_of(int fd, Remote *r)
{
    return remote_identity(fd, &r->dev, &r->ino);
}

bool send_request(int fd, uint32_t op, uint32_t seq, uint32_t chan, uint64_t a0, uint64_t a1,
                  uint64_t a2, int pass_fd = -1, int pass_as = -1)
{
    sr_request req{SR_PROTO_MAGIC, op,   (int32_t)getpid(),          seq,
                   {a0, a1, a2},   chan, pass_fd >= 0 ? pass_as : -1};
    if (pass_fd < 0)
        return sr_send_all(fd, &req, sizeof req);
    return sr_send_passing(fd, &req, sizeof req, pass_fd);
}

/*
 * Waits on reply_fd for the reply to the request just sent on fd. A signal
 * that interrupts the wait cancels the call; the reply read afterwards is the
 * call's own, so a result the host already produced is never lost.
 */
bool await_reply(int fd, int reply_fd, uint32_t seq, uint32_t chan, sr_reply *rep, int *passed_fd,
                 bool interrupted = false)
{
    /* A signal seen before the wait began cancels the call at once. */
    if (interrupted && !send_request(fd, SR_OP_CANCEL, seq, chan, 0, 0, 0))
        return false;
    bool sent_cancel = interrupted;
    for (;;) {
        pollfd p{reply_fd, POLLIN, 0};
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) {
            if (!sent_cancel) {
                sent_cancel = true;
                if (!send_request(fd, SR_OP_CANCEL, seq, chan, 0, 0, 0))
                    return false;
            }
            continue;
        }
        if (n < 0)
            return false;
        if (!recv_reply(reply_fd, rep, passed_fd))
            return false;
        if (rep->seq == seq || rep->seq == 0)
            return true;
    }
}

/* The call area passed with a channel's reply, mapped for this process only;
 * nullptr when it is not one. */
sr_area *map_area(int memfd)
{
    void *p = mmap(nullptr, area_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    close(memfd);
    if (p == MAP_FAILED)
        return nullptr;
    auto *a = static_cast<sr_area *>(p);
    /* A child must not make calls as its parent. */
    if (madvise(p, area_bytes, MADV_DONTFORK) < 0 ||
        __atomic_load_n(&a->magic, __ATOMIC_ACQUIRE) != SR_AREA_MAGIC) {
        munmap(p, area_bytes);
        return nullptr;
    }
    return a;
}

/* Where this thread reads its replies on fd: the connection (chan 0) or its
 * own channel, given to the host on first use, with its call area when the
 * host offers one (*area: the channel when it has an area, else nullptr).
 * 0 or -errno. */
int reply_route(int fd, const Remote &id, int *reply_fd, uint32_t *chan,
                ThreadChannel **area = nullptr)
{
    dev_t dev = id.dev;
    ino_t ino = id.ino;
    pid_t tid = my_tid();
    *reply_fd = fd;
    *chan = 0;
    if (area)
        *area = nullptr;
    bool areas;
    {
        std::lock_guard g(records_mu);
        auto it = records.find(fd);
        /* A file this process did not open or inherit by fork (exec kept it),
         * or a host that knows no channels: the connection it is. */
        if (it == records.end() || it->second.dev != dev || it->second.ino != ino ||
            !it->second.channels || (it->second.opener == tid && !it->second.areas))
            return 0;
        areas = it->second.areas;
    }
    auto &mine = thread_channels.by_fd;
    auto it = mine.find(fd);
    if (it != mine.end()) {
        if (it->second.dev == dev && it->second.ino == ino) {
            *reply_fd = it->second.fd;
            *chan = (uint32_t)tid;
            if (area && it->second.area)
                *area = &it->second;
            return 0;
        }
        drop_channel(it->second);
        mine.erase(it);
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return -errno;
    uint32_t seq = next_seq();
    bool sent = send_request(fd, SR_OP_CHANNEL, seq, (uint32_t)tid, areas ? SR_CHANNEL_AREA : 0, 0,
                             0, sv[1], -1);
    close(sv[1]);
    sr_reply rep{};
    int memfd = -1;
    /* A host that could not take the socket drops it: the channel ends. */
    int64_t r = !sent                                                      ? -EIO
                : await_reply(fd, sv[0], seq, (uint32_t)tid, &rep, &memfd) ? rep.result
                                                                           : -ENFILE;
    if (r < 0) {
        if (memfd >= 0)
            close(memfd);
        close(sv[0]);
        return (int)r;
    }
    /* Without its area the channel still carries every call. */
    sr_area *a = memfd >= 0 ? map_area(memfd) : nullptr;
    mine[fd] = {dev, ino, sv[0], a, caller_spin_us, getpid()};
    *reply_fd = sv[0];
    *chan = (uint32_t)tid;
    if (area && a)
        *area = &mine[fd];
    return 0;
}

/* This thread's stack as the thread library knows it (lo == hi: not known). */
struct StackBounds {
    uintptr_t lo = 0, hi = 0;
    bool asked = false;
};
thread_local StackBounds stack_bounds;

/* Whether [p, p + n) lies on this thread's stack between the current frame
 * and the stack's top: memory that reads and writes without a fault for as
 * long as the call runs. */
bool on_own_stack(const void *p, size_t n)
{
    StackBounds &b = stack_bounds;
    if (!b.asked) {
        b.asked = true;
        pthread_attr_t at;
        if (pthread_getattr_np(pthread_self(), &at) == 0) {
            void *addr;
            size_t size;
            if (pthread_attr_getstack(&at, &addr, &size) == 0) {
                b.lo = (uintptr_t)addr;
                b.hi = b.lo + size;
            }
            pthread_attr_destroy(&at);
        }
    }
    uintptr_t sp = (uintptr_t)__builtin_frame_address(0), a = (uintptr_t)p;
    return b.lo < b.hi && sp >= b.lo && sp < b.hi && a >= sp && a <= b.hi && n <= b.hi - a;
}

/* The bytes an ioctl's argument may bring through the call area: its size
 * as the command encodes it, when the argument is on the caller's stack
 * (elsewhere it might fault here, where the host answers EFAULT). */
size_t area_arg_len(unsigned long request, const void *arg)
{
    size_t n = _IOC_SIZE(request);
    return n && n <= SR_AREA_ARG_MAX && on_own_stack(arg, n) ? n : 0;
}

/* A plain call through the thread's call area: the host's result, or 1 with
 * *resend set when the host asks for it on the socket. -EIO when the host
 * has gone. An ioctl's argument bytes (arg_len of them at arg) go along and
 * what the call wrote there comes back. */
int64_t area_call(int fd, ThreadChannel &ch, uint32_t chan, uint32_t op, uint64_t a0, uint64_t a1,
                  uint64_t a2, bool *resend, uint64_t *aux, void *arg, size_t arg_len)
{
    sr_area *a = ch.area;
    int reply_fd = ch.fd;
    uint32_t seq = next_seq();
    sr_request req{SR_PROTO_MAGIC, op, (int32_t)ch.pid, seq, {a0, a1, a2}, chan, -1};
    memcpy(&a->req, &req, sizeof req);
    a->arg_addr = (uintptr_t)arg;
    a->arg_len = (uint32_t)arg_len;
    if (arg_len)
        memcpy(a->arg, arg, arg_len);
    /* What the call wrote in the argument's bytes, back where they belong. */
    auto take_back = [a, arg, arg_len] {
        uint32_t lo = a->arg_lo, hi = a->arg_hi;
        if (arg_len && lo < hi && hi <= arg_len)
            memcpy((char *)arg + lo, a->arg + lo, hi - lo);
    };
    /* The host's thread spins for the next call only while the host has a
     * core to spare: when it slept, so does the caller, at once. */
    unsigned no_spin = 0;
    unsigned *spin =
        sr_area_post(&a->state, &a->host_sleeps, SR_AREA_REQUEST) ? &no_spin : &ch.spin_us;
    uint32_t s;
    /* A signal handler that ran while the call was on its way is the same
     * as one that ends its sleep in the node: the call is cancelled if it
     * sleeps. (One that runs within the short spin goes unseen.) */
    int interrupted = 0;
    while ((s = sr_area_wait(&a->state, &a->caller_sleeps, SR_AREA_REQUEST, spin, caller_spin_us,
                             100, &interrupted)) == SR_AREA_REQUEST) {
        /* A host that went away hangs the channel up. */
        pollfd p{reply_fd, 0, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)))
            return -EIO;
    }
    sr_reply rep;
    switch (s) {
    case SR_AREA_REPLY:
        memcpy(&rep, &a->rep, sizeof rep);
        if (rep.magic != SR_PROTO_MAGIC || rep.seq != seq)
            return -EIO;
        take_back();
        *aux = rep.aux;
        return rep.result;
    case SR_AREA_BLOCKED:
        /* The call sleeps in the node: wait where a signal can cancel it. */
        if (!await_reply(fd, reply_fd, seq, chan, &rep, nullptr, interrupted != 0))
            return -EIO;
        take_back();
        *aux = rep.aux;
        return rep.result;
    case SR_AREA_RESEND:
        *resend = true;
        return 1;
    default:
        return -EIO;
    }
}

bool area_op(uint32_t op)
{
    return op == SR_OP_READ || op == SR_OP_WRITE || op == SR_OP_IOCTL || op == SR_OP_LSEEK;
}

/* One call on a host-served file; returns the host's result or -errno. */
int64_t remote_call(int fd, const Remote &r, uint32_t op, uint64_t a0, uint64_t a1, uint64_t a2,
                    uint64_t *aux = nullptr, int *passed_fd = nullptr, int pass_fd = -1)
{
    void *arg = op == SR_OP_IOCTL ? (void *)(uintptr_t)a1 : nullptr;
    int reply_fd;
    uint32_t chan;
    ThreadChannel *area;
    if (int e = reply_route(fd, r, &reply_fd, &chan, &area))
        return e;
    if (area && pass_fd < 0 && area_op(op)) {
        bool resend = false;
        uint64_t area_aux = 0;
        size_t arg_len = arg ? area_arg_len((unsigned long)a0, arg) : 0;
        int64_t res = area_call(fd, *area, chan, op, a0, a1, a2, &resend, &area_aux, arg, arg_len);
        if (!resend) {
            /* what the driver mapped or unmapped in this process */
            if (area_aux & SR_REPLY_MAPS)
                sr_nodemem_sync();
            if (aux)
                *aux = area_aux;
            return res;
        }
    }
    uint32_t seq = next_seq();
    sr_reply rep{};
    if (!send_request(fd, op, seq, chan, a0, a1, a2, pass_fd, pass_fd) ||
        !await_reply(fd, reply_fd, seq, chan, &rep, passed_fd))
        return -EIO;
    if (rep.aux & SR_REPLY_MAPS)
        sr_nodemem_sync();
    if (aux)
        *aux = rep.aux;
    return rep.result;
}

void forget(int fd)
{
    {
        std::lock_guard g(records_mu);
        records.erase(fd);
    }
    auto &mine = thread_channels.by_fd;
    auto it = mine.find(fd);
    if (it != mine.end()) {
        drop_channel(it->second);
        mine.erase(it);
    }
}

template <typename T> T finish(int64_t r)
{
    if (r < 0) {
        errno = (int)-r;
        return (T)-1;
    }
    return (T)r;
}

/* Under a node root, the socket the node host serves a file on. */
bool host_served(const char *mapped, struct stat *st)
{
    return sr_root() && stat(mapped, st) == 0 && S_ISSOCK(st->st_mode);
}

} // namespace

int64_t sr_remote_call(int fd, uint32_t op, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t *aux,
                       int *passed_fd)
{
    Remote r;
    if (!remote_of(fd, &r))
        return -EBADF;
    return remote_call(fd, r, op, a0, a1, a2, aux, passed_fd);
}

extern "C" {

int sr_is_remote(int fd)
{
    dev_t dev;
    ino_t ino;
    return remote_identity(fd, &dev, &ino);
}

int sr_is_device(const char *path)
{
    char mapped[PATH_MAX];
    if (sr_map_path(path, mapped, sizeof mapped) < 0)
        return 0;
    struct stat st;
    if (host_served(mapped, &st))
        return 1;
    if (stat(mapped, &st) < 0)
        return 0;
    if (S_ISCHR(st.st_mode))
        return 1;
    errno = ENODEV;
    return 0;
}

int sr_open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    char mapped[PATH_MAX];
    if (sr_map_path(path, mapped, sizeof mapped) < 0)
        return -1;
    struct stat st;
    if (!host_served(mapped, &st))
        return open(mapped, flags, mode);

    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (strlen(mapped) >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, mapped);
    int fd = socket(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno == ECONNREFUSED ? ENXIO : errno;
        close(fd);
        errno = e;
        return -1;
    }
    sr_install_fork_handlers();
    /* The opener reads its replies on the connection itself. */
    forget(fd);
    uint32_t seq = next_seq();
    sr_reply rep{};
    /* A host at a limit answers and closes before it reads anything, so its
     * refusal may be waiting even when the request could not be sent. */
    bool sent = send_request(fd, SR_OP_OPEN, seq, 0, (uint64_t)(unsigned)flags, 0, 0);
    pollfd waiting{fd, POLLIN, 0};
    int64_t r = (sent || poll(&waiting, 1, 0) == 1) && await_reply(fd, fd, seq, 0, &rep, nullptr) &&
                        (sent || rep.seq == 0)
                    ? rep.result
                    : -EIO;
    if (r < 0) {
        close(fd);
        errno = (int)-r;
        return -1;
    }
    if (rep.aux & SR_REPLY_MAPS)
        sr_nodemem_sync();
    struct stat conn;
    if (fstat(fd, &conn) == 0) {
        std::lock_guard g(records_mu);
        records[fd] = {conn.st_dev, conn.st_ino, my_tid(), (rep.aux & SR_HOST_CHANNELS) != 0,
                       (rep.aux & SR_HOST_AREAS) != 0};
    }
    return fd;
}

int sr_ioctl(int fd, unsigned long request, void *arg)
{
    Remote r;
    if (!remote_of(fd, &r))
        return ioctl(fd, request, arg);
    return finish<int>(remote_call(fd, r, SR_OP_IOCTL, request, (uint64_t)(uintptr_t)arg, 0));
}

int sr_ioctl_passing(int fd, unsigned long request, void *arg, int passed)
{
    Remote r;
    if (!remote_of(fd, &r))
        return ioctl(fd, request, arg);
    return finish<int>(remote_call(fd, r, SR_OP_IOCTL, request, (uint64_t)(uintptr_t)arg, 0,
                                   nullptr, nullptr, passed));
}

ssize_t sr_read(int fd, void *buf, size_t count)
{
    Remote r;
    if (!remote_of(fd, &r))
        return read(fd, buf, count);
    return finish<ssize_t>(remote_call(fd, r, SR_OP_READ, (uint64_t)(uintptr_t)buf, count, 0));
}

ssize_t sr_write(int fd, const void *buf, size_t count)
{
    Remote r;
    if (!remote_of(fd, &r)) {
        ssize_t n;
        if (sr_hugepage_write(fd, buf, count, &n))
            return n;
        return write(fd, buf, count);
    }
    return finish<ssize_t>(remote_call(fd, r, SR_OP_WRITE, (uint64_t)(uintptr_t)buf, count, 0));
}

off_t sr_lseek(int fd, off_t off, int whence)
{
    Remote r;
    if (!remote_of(fd, &r))
        return lseek(fd, off, whence);
    return finish<off_t>(remote_call(fd, r, SR_OP_LSEEK, (uint64_t)off, (uint64_t)whence, 0));
}

void *sr_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    Remote rm;
    if (fd < 0 || !remote_of(fd, &rm))
        return mmap(addr, len, prot, flags, fd, off);
    return sr_remote_mmap(addr, len, prot, flags, fd, off);
}

int sr_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    std::vector<nfds_t> remote;
    std::vector<Remote> ids;
    for (nfds_t i = 0; i < nfds; i++) {
        Remote r;
        if (fds[i].fd >= 0 && remote_of(fds[i].fd, &r)) {
            remote.push_back(i);
            ids.push_back(r);
        }
    }
    if (remote.empty())
        return poll(fds, nfds, timeout_ms);

    /* Each remote file is asked to answer once one of the events holds; the
     * answers arrive as readable reply sockets among the local descriptors. */
    std::vector<uint32_t> seqs(remote.size()), chans(remote.size());
    std::vector<int> reply_fds(remote.size(), -1);
    std::vector<bool> answered(remote.size(), false);
    for (size_t k = 0; k < remote.size(); k++) {
        pollfd &p = fds[remote[k]];
        p.revents = 0;
        seqs[k] = next_seq();
        if (reply_route(p.fd, ids[k], &reply_fds[k], &chans[k]) != 0 ||
            !send_request(p.fd, SR_OP_POLL, seqs[k], chans[k], (uint16_t)p.events,
                          (uint64_t)(int64_t)-1, 0)) {
            p.revents = POLLERR;
            answered[k] = true;
        }
    }
    std::vector<pollfd> set(fds, fds + nfds);
    for (size_t k = 0; k < remote.size(); k++) {
        set[remote[k]].fd = answered[k] ? -1 : reply_fds[k];
        set[remote[k]].events = POLLIN;
    }
    int n = poll(set.data(), nfds, timeout_ms);
    int err = n < 0 ? errno : 0;

    for (nfds_t i = 0; i < nfds; i++)
        fds[i].revents = set[i].revents;
    for (size_t k = 0; k < remote.size(); k++) {
        pollfd &p = fds[remote[k]];
        if (answered[k]) {
            p.revents = POLLERR;
            continue;
        }
        bool ready = n > 0 && (set[remote[k]].revents & POLLIN);
        if (!ready && !send_request(p.fd, SR_OP_CANCEL, seqs[k], chans[k], 0, 0, 0)) {
            p.revents = POLLERR;
            continue;
        }
        sr_reply rep{};
        if (!await_reply(p.fd, reply_fds[k], seqs[k], chans[k], &rep, nullptr))
            p.revents = POLLERR;
        else
            p.revents = rep.result > 0 ? (short)rep.result : 0;
    }
    if (err) {
        errno = err;
        return -1;
    }
    int count = 0;
    for (nfds_t i = 0; i < nfds; i++)
        count += fds[i].revents != 0;
    return count;
}

int sr_node_poll(int node_fd, short events, int timeout_ms)
{
    if (node_fd < 0) {
        errno = EBADF;
        return -1;
    }
    int conn = sr_memsrv_connect();
    if (conn < 0)
        return -1;
    int64_t r = sr_remote_call(conn, SR_OP_NODEPOLL, (uint16_t)events,
                               (uint64_t)(int64_t)timeout_ms, (uint64_t)node_fd);
    close(conn);
    return finish<int>(r);
}

int sr_close(int fd)
{
    /* What the driver does at close (a kernel's flush) answers only while
     * the descriptor is still open: asked first, it becomes the close's
     * result. The host releases the file when the last descriptor of the
     * connection closes, which is what close does for every holder, forked
     * ones included. */
    Remote r;
    int64_t flushed = remote_of(fd, &r) ? remote_call(fd, r, SR_OP_CLOSE, 0, 0, 0) : 0;
    forget(fd);
    int rc = close(fd);
    if (rc < 0 || flushed >= 0)
        return rc;
    errno = (int)-flushed;
    return -1;
}

} // extern "C"
