// The node kernel's host operations on Linux: the one file of the node
// kernel that calls the C library's system interface.
#include "hostops.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace nk::host
{

// Wraps Linux system calls and pthreads in small functions and gathers them in the `ops` table,
// through which they are reached, as they are local to the file. Most that can fail turn errno
// into a negative result, so a caller tests the return value and not errno; those returning
// pointers give null instead. Descriptors and Thread objects belong to the caller: a spawned
// thread needs exactly one thread_join or thread_detach, which frees its object. Records passed
// straight to the system are held to its layout by static_asserts.
struct Thread {
    pthread_t id;
};

namespace
{

struct Start {
    void (*fn)(void *);
    void *arg;
};

void *thread_main(void *p)
{
    // Copied and freed before fn runs, so nothing is left behind if fn never returns.
    Start s = *static_cast<Start *>(p);
    delete static_cast<Start *>(p);
    s.fn(s.arg);
    return nullptr;
}

int start(pthread_t *id, void (*fn)(void *), void *arg, bool detached)
{
    auto *s = new Start{fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // On success the new thread owns `s`; on failure it never ran, so it is freed here.
    // pthread_create returns its error number instead of setting errno, hence the plain negation.
    int err = pthread_create(id, &attr, thread_main, s);
    pthread_attr_destroy(&attr);
    if (err)
        delete s;
    return -err;
}

int thread_start(void (*fn)(void *), void *arg)
{
    pthread_t id;
    return start(&id, fn, arg, true);
}

Thread *thread_spawn(void (*fn)(void *), void *arg)
{
    auto *t = new Thread;
    if (start(&t->id, fn, arg, false) < 0) {
        delete t;
        return nullptr;
    }
    return t;
}

void thread_join(Thread *t)
{
    pthread_join(t->id, nullptr);
    delete t;
}

void thread_detach(Thread *t)
{
    pthread_detach(t->id);
    delete t;
}

void thread_set_name(const char *name)
{
    // Linux allows 15 characters and a terminator and refuses longer names, so the text is cut
    // first: "node-kernel-worker" becomes "node-kernel-wor".
    char buf[16];
    snprintf(buf, sizeof buf, "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

void thread_get_name(char *buf, size_t len)
{
    char name[16];
    // If the name cannot be read, `buf` is left as it was.
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0)
        snprintf(buf, len, "%s", name);
}

void yield()
{
    sched_yield();
}

long long clock_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    // The widening comes before the multiplication: 2 s and 5 ns give 2000000005.
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long monotonic_ns()
{
    return clock_ns(CLOCK_MONOTONIC);
}

long long realtime_ns()
{
    return clock_ns(CLOCK_REALTIME);
}

void sleep_until_ns(long long ns)
{
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    // The deadline is absolute, so a restart after a signal does not lengthen the sleep, and a
    // past time returns at once. 2500000000 splits into 2 s and 500000000 ns.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void *reserve(size_t len)
{
    // Takes address space only: any access faults until something is mapped over it, for instance
    // by map_file_at.
    void *p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void *map_anon(size_t len)
{
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int unreserve_at(void *at, size_t len)
{
    // Replaces what is mapped there with an inaccessible range instead of unmapping it, so no
    // unrelated mapping can settle in the gap.
    void *p =
        mmap(at, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? -errno : 0;
}

int map_file_at(void *at, size_t len, int fd, unsigned long off)
{
    // MAP_FIXED silently replaces existing mappings, so the range must belong to the caller. `off`
    // has to be a multiple of the page size, and writes reach everyone who maps the file.
    void *p =
        mmap(at, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(off));
    return p == MAP_FAILED ? -errno : 0;
}

int unmap(void *addr, size_t len)
{
    return munmap(addr, len) ? -errno : 0;
}

int mem_file_open(const char *path)
{
    // Without a path the memory is an anonymous memfd that vanishes with its last user. With one,
    // the file is created if needed and existing contents are kept.
    int fd = !path || !*path ? memfd_create("node-memory", MFD_CLOEXEC)
                             : open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd < 0 ? -errno : fd;
}

long long file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) ? -errno : static_cast<long long>(st.st_size);
}

int file_grow(int fd, unsigned long long len)
{
    long long now = file_size(fd);
    if (now < 0)
        return static_cast<int>(now);
    // Never shrinks: asking for 4096 on a file of 8192 changes nothing. Growth adds bytes that
    // read as zero.
    if (static_cast<unsigned long long>(now) >= len)
        return 0;
    return ftruncate(fd, static_cast<off_t>(len)) ? -errno : 0;
}

int file_punch(int fd, unsigned long long off, unsigned long long len)
{
    // Gives the storage back while the size stays; the range reads as zeros afterwards.
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                     static_cast<off_t>(len))
               ? -errno
               : 0;
}

void futex_wait(const volatile uint32_t *word, uint32_t seen)
{
    // The kernel sleeps only if the word still equals `seen`, so a change made just before is not
    // missed. A signal can also end the wait and the result is dropped, so callers must recheck
    // the word. Without the private flag this works between processes sharing the memory.
    syscall(SYS_futex, const_cast<uint32_t *>(word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

void futex_wake_all(const volatile uint32_t *word)
{
    // The word has to be changed before this call, or a woken thread may see the old value and
    // sleep again.
    syscall(SYS_futex, const_cast<uint32_t *>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int process_signal(int pid, int sig)
{
    // Signal 0 sends nothing and only tests whether the process exists and may be signalled.
    return kill(pid, sig) ? -errno : 0;
}

// process_rw casts an array of Span to iovec, which holds only while both have the same layout.
static_assert(sizeof(Span) == sizeof(iovec) && offsetof(Span, addr) == offsetof(iovec, iov_base) &&
              offsetof(Span, len) == offsetof(iovec, iov_len));

long process_rw(int pid, void *buf, size_t len, const Span *remote, size_t n, bool write)
{
    const auto *r = reinterpret_cast<const iovec *>(remote);
    iovec local = {buf, len};
    // One local buffer faces n remote spans. The result can be shorter than `len` when a remote
    // span is not accessible, so callers must compare it. `n` may not exceed process_span_max.
    ssize_t got = write ? process_vm_writev(pid, &local, 1, r, n, 0)
                        : process_vm_readv(pid, &local, 1, r, n, 0);
    return got < 0 ? -errno : got;
}

long process_read(int pid, void *buf, size_t len, const Span *remote, size_t n)
{
    return process_rw(pid, buf, len, remote, n, false);
}

long process_write(int pid, const void *buf, size_t len, const Span *remote, size_t n)
{
    return process_rw(pid, const_cast<void *>(buf), len, remote, n, true);
}

size_t process_span_max()
{
    return IOV_MAX;
}

int process_status_open(int pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int process_handle_open(int pid)
{
    // The handle keeps naming this process even if its number is reused after it ends.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return fd < 0 ? -errno : fd;
}

// The pidfd's information record (Linux 6.13 on), as far as the ids reach;
// the C library's headers here may predate it.
struct PidfdInfo {
    // `mask` goes in as the groups wanted and comes back as the groups filled in.
    uint64_t mask, cgroupid;
    uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid, spare0[1];
};
// Two 64-bit and twelve 32-bit fields make 64 bytes. The size is also encoded in kPidfdGetInfo, so
// another field would change the request number.
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kPidfdInfoCreds = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// capget(2)'s records (the kernel's <linux/capability.h> is the node's here).
struct CapHeader {
    uint32_t version;
    int pid;
};
struct CapData {
    // Each record covers 32 capabilities; version 3 of the call uses two of them.
    uint32_t effective, permitted, inheritable;
};
constexpr uint32_t kCapVersion3 = 0x20080522;

// User and group ids come through the handle, capabilities through the pid. -ESRCH means the
// process is gone, and other failures become -ENOSYS. *out is written only after both queries
// succeed.
int process_ids(int pid, int handle, ProcessIds *out)
{
    PidfdInfo info{};
    info.mask = kPidfdInfoCreds;
    if (handle < 0)
        return -ENOSYS;
    if (ioctl(handle, kPidfdGetInfo, &info) < 0)
        return errno == ESRCH ? -ESRCH : -ENOSYS;
    // The ioctl can succeed without the credentials, so the returned mask decides whether the ids
    // count.
    if (!(info.mask & kPidfdInfoCreds))
        return -ENOSYS;
    CapHeader head{kCapVersion3, pid};
    // The first record holds capabilities 0 to 31 and the second the rest, shifted up by 32: bit 1
    // of caps[1] becomes bit 33.
    CapData caps[2]{};
    if (syscall(SYS_capget, &head, caps) < 0)
        return errno == ESRCH ? -ESRCH : -ENOSYS;
    *out = {{info.ruid, info.euid, info.suid, info.fsuid},
            {info.rgid, info.egid, info.sgid, info.fsgid},
            caps[0].effective | static_cast<uint64_t>(caps[1].effective) << 32,
            caps[0].permitted | static_cast<uint64_t>(caps[1].permitted) << 32,
            caps[0].inheritable | static_cast<uint64_t>(caps[1].inheritable) << 32};
    return 0;
}

bool process_maps(int pid, std::string &text)
{
    // Read with read(2): the process may end while it is read, and a
    // stream's read error there would throw out of the kernel.
    int fd = open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // True only if the end was reached; after a read error `text` may hold part of the map.
    return n == 0;
}

long fd_read(int fd, void *buf, size_t len)
{
    ssize_t n = read(fd, buf, len);
    return n < 0 ? -errno : n;
}

long fd_pread(int fd, void *buf, size_t len, long long off)
{
    ssize_t n = pread(fd, buf, len, static_cast<off_t>(off));
    return n < 0 ? -errno : n;
}

long fd_write(int fd, const void *buf, size_t len)
{
    // MSG_NOSIGNAL turns a closed peer into -EPIPE instead of a SIGPIPE that could end the
    // process. send works on sockets only, so other descriptors fall back to write.
    ssize_t w = send(fd, buf, len, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK)
        w = write(fd, buf, len);
    return w < 0 ? -errno : w;
}

void fd_close(int fd)
{
    close(fd);
}

long fd_mode(int fd)
{
    struct stat st;
    return fstat(fd, &st) ? -errno : static_cast<long>(st.st_mode);
}

// Event bits and records go to poll untranslated, so both must match the system's values and
// layout.
static_assert(kPollIn == POLLIN && kPollPri == POLLPRI && kPollOut == POLLOUT &&
              kPollErr == POLLERR && kPollHup == POLLHUP && kPollNval == POLLNVAL);
static_assert(sizeof(PollFd) == sizeof(pollfd) && offsetof(PollFd, fd) == offsetof(pollfd, fd) &&
              offsetof(PollFd, events) == offsetof(pollfd, events) &&
              offsetof(PollFd, revents) == offsetof(pollfd, revents));

int poll_fds(PollFd *fds, size_t n, int timeout_ms)
{
    // 0 means the timeout passed, a negative timeout waits without limit, and a signal shows up as
    // -EINTR.
    int r = ::poll(reinterpret_cast<pollfd *>(fds), n, timeout_ms);
    return r < 0 ? -errno : r;
}

int event_open()
{
    // Non-blocking, so event_drain returns at once when nothing was posted.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? -errno : fd;
}

void event_post(int fd)
{
    // Posts add up in the counter: after three of them one drain reads 3 and resets it to 0, so a
    // wake-up says that something happened, not how often.
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // the counter is already non-zero: the poll sees it
    }
}

void event_drain(int fd)
{
    uint64_t v;
    if (read(fd, &v, sizeof v) < 0) {
        // nothing to drain
    }
}

void console(const char *text, size_t len)
{
    fwrite(text, 1, len, stderr);
    fflush(stderr);
}

const char *get_env(const char *name)
{
    return ::getenv(name);
}

void exit_now(int status)
{
    // _exit runs no exit handlers and flushes no streams, so stderr is flushed by hand.
    fflush(stderr);
    _exit(status);
}

void abort_now()
{
    fflush(stderr);
    std::abort();
}

} // namespace

// Designated initializers must follow the order in which Ops declares its members, so a new
// operation goes at the matching place.
const Ops ops = {
    .thread_start = thread_start,
    .thread_spawn = thread_spawn,
    .thread_join = thread_join,
    .thread_detach = thread_detach,
    .thread_set_name = thread_set_name,
    .thread_get_name = thread_get_name,
    .yield = yield,
    .monotonic_ns = monotonic_ns,
    .realtime_ns = realtime_ns,
    .sleep_until_ns = sleep_until_ns,
    .reserve = reserve,
    .map_anon = map_anon,
    .unreserve_at = unreserve_at,
    .map_file_at = map_file_at,
    .unmap = unmap,
    .mem_file_open = mem_file_open,
    .file_size = file_size,
    .file_grow = file_grow,
    .file_punch = file_punch,
    .futex_wait = futex_wait,
    .futex_wake_all = futex_wake_all,
    .process_signal = process_signal,
    .process_read = process_read,
    .process_write = process_write,
    .process_span_max = process_span_max,
    .process_status_open = process_status_open,
    .process_handle_open = process_handle_open,
    .process_ids = process_ids,
    .process_maps = process_maps,
    .fd_read = fd_read,
    .fd_pread = fd_pread,
    .fd_write = fd_write,
    .fd_close = fd_close,
    .fd_mode = fd_mode,
    .poll = poll_fds,
    .event_open = event_open,
    .event_post = event_post,
    .event_drain = event_drain,
    .console = console,
    .getenv = get_env,
    .exit_now = exit_now,
    .abort = abort_now,
};

} // namespace nk::host
