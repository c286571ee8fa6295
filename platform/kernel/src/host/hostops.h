// What the node kernel needs of the host it runs on, in one table: threads,
// clocks, memory mappings, futex words, host processes, descriptors and the
// console. Every host call of the node kernel goes through `nk::host::ops`;
// no other file of it calls the C library's system interface, so this
// header is the whole of what the kernel asks of the host.
//
// Plain types only: the kernel's headers and the C library's disagree on
// several structures (poll, signals, iovec), so nothing of the host's
// headers leaks out of hostops.cpp. Calls that fail return a negative errno
// unless said otherwise.
//
// The stand-in's own locks and their waits (std::mutex and
// std::condition_variable, between its threads) are the C++ library's and
// not listed here; the flag and mode constants of mmap and stat, which the
// kernel's interface shares with the host, come from the host's headers.
#ifndef NK_HOST_HOSTOPS_H
#define NK_HOST_HOSTOPS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace nk::host
{

// A joinable host thread (opaque).
struct Thread;

// A descriptor a wait looks at, and what it found, in the host's event bits
// (which are the kernel's POLL* values too).
constexpr short kPollIn = 0x001, kPollPri = 0x002, kPollOut = 0x004, kPollErr = 0x008,
                kPollHup = 0x010, kPollNval = 0x020;
struct PollFd {
    int fd;
    short events;
    short revents;
};

// What the host kernel says at once of a process's rights: its real,
// effective, saved and file-system ids and its capability sets.
struct ProcessIds {
    uint32_t uid[4], gid[4];
    uint64_t cap_eff, cap_prm, cap_inh;
    bool operator==(const ProcessIds &) const = default;
};

// A piece of another process's memory.
struct Span {
    unsigned long addr;
    size_t len;
};

struct Ops {
    // ---- threads ----
    // Starts fn(arg) on a detached thread. 0 or a negative errno.
    int (*thread_start)(void (*fn)(void *), void *arg);
    // Starts fn(arg) on a thread joined with thread_join; NULL on failure.
    Thread *(*thread_spawn)(void (*fn)(void *), void *arg);
    // Waits for the thread to end and frees the handle.
    void (*thread_join)(Thread *t);
    // Lets the thread run on without its handle, which is freed.
    void (*thread_detach)(Thread *t);
    // The calling thread's name, as the host shows it (at most 15 bytes).
    void (*thread_set_name)(const char *name);
    void (*thread_get_name)(char *buf, size_t len);
    void (*yield)(void);

    // ---- clocks ----
    // Nanoseconds of the monotonic clock (the one node processes share,
    // and std::chrono::steady_clock's) and of the wall clock.
    long long (*monotonic_ns)(void);
    long long (*realtime_ns)(void);
    // Sleeps until the monotonic clock reads ns.
    void (*sleep_until_ns)(long long ns);

    // ---- memory ----
    // Address space reserved, unbacked and inaccessible; NULL on failure.
    void *(*reserve)(size_t len);
    // Zero-filled private memory, backed only when touched; NULL on failure.
    void *(*map_anon)(size_t len);
    // [at, at + len) of an earlier reservation or mapping made a reserved
    // hole again. 0 or a negative errno.
    int (*unreserve_at)(void *at, size_t len);
    // The file's bytes [off, off + len) shared, read-write, exactly at at.
    int (*map_file_at)(void *at, size_t len, int fd, unsigned long off);
    int (*unmap)(void *addr, size_t len);
    // Node memory's file: a memory-only file when path is empty or NULL,
    // else the named file, made when missing. A descriptor or -errno.
    int (*mem_file_open)(const char *path);
    // The file's size in bytes, or -errno; grows it to at least len.
    long long (*file_size)(int fd);
    int (*file_grow)(int fd, unsigned long long len);
    // Gives [off, off + len) of the file back to the host; it reads as
    // zeros after. 0 or -errno (then nothing changed).
    int (*file_punch)(int fd, unsigned long long off, unsigned long long len);

    // ---- futex words (shared: the words live in node memory that other
    // processes map too) ----
    // Sleeps while *word is seen; may return early.
    void (*futex_wait)(const volatile uint32_t *word, uint32_t seen);
    void (*futex_wake_all)(const volatile uint32_t *word);

    // ---- host processes ----
    // Sends the signal (0: checks the process is there).
    int (*process_signal)(int pid, int sig);
    // Copies between buf and the pieces of the process's memory, in
    // order; the bytes moved, or -errno when none were.
    long (*process_read)(int pid, void *buf, size_t len, const Span *remote, size_t n);
    long (*process_write)(int pid, const void *buf, size_t len, const Span *remote, size_t n);
    // The most pieces process_read and process_write take in one call.
    size_t (*process_span_max)(void);
    // The process's status file, opened to be read afresh with fd_pread.
    int (*process_status_open)(int pid);
    // A handle on the process itself (a pidfd), for process_ids.
    int (*process_handle_open)(int pid);
    // The process's ids and capabilities now, a few system calls' worth
    // where its status file takes many microseconds. -ESRCH once the process
    // is gone, -ENOSYS where this host cannot say without the status file.
    int (*process_ids)(int pid, int handle, ProcessIds *out);
    // The process's map listing (one line per mapping, as the host writes
    // it); false when it cannot be read.
    bool (*process_maps)(int pid, std::string &text);

    // ---- descriptors ----
    long (*fd_read)(int fd, void *buf, size_t len);
    long (*fd_pread)(int fd, void *buf, size_t len, long long off);
    // Writes without the process dying of a broken pipe (sockets and not).
    long (*fd_write)(int fd, const void *buf, size_t len);
    void (*fd_close)(int fd);
    // The descriptor's file type and mode bits, or -errno.
    long (*fd_mode)(int fd);
    // Waits up to timeout_ms (-1: for ever) for any of the descriptors;
    // how many are ready, 0 on timeout, or -errno.
    int (*poll)(PollFd *fds, size_t n, int timeout_ms);
    // A counter descriptor for waking a poll: posted, it reads ready;
    // drained, it reads idle. Never blocks.
    int (*event_open)(void);
    void (*event_post)(int fd);
    void (*event_drain)(int fd);

    // ---- the console and the process ----
    // Writes to the host's standard error at once.
    void (*console)(const char *text, size_t len);
    // The host environment's value, NULL when unset.
    const char *(*getenv)(const char *name);
    // Ends the process at once with status, running nothing of its exit.
    void (*exit_now)(int status);
    void (*abort)(void);
};

// The host this node kernel runs on: Linux.
extern const Ops ops;

} // namespace nk::host

#endif
