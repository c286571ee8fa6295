/*
 * A process's memory as node memory. On the machine the chip reads and writes a
 * process's buffers where they are; here the node kernel is another process, so
 * the pages a process binds move into the node memory file: the node host gives
 * the task fresh frames, the bytes are copied into them and the file is mapped
 * over the same addresses (MAP_SHARED | MAP_FIXED). From then on the node kernel
 * (get_user_pages, page_address, the chip model's DMA) and the process touch the
 * same bytes. Device mappings (sr_mmap of a host-served file) are the driver's
 * frames of the same file.
 *
 * Moved pages and device mappings are not inherited (MADV_DONTFORK): a forked
 * child gets private copies of the moved pages from the at-fork handler, as the
 * chip keeps writing into the parent's, and no device mapping.
 */
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"
#include "seam.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// What this process holds of node memory: moved pages (frames[i] backs addr
// + i pages) and device mappings (no frames). The records and their frame
// lists live in anonymous mappings of their own, never in the heap or static
// data, which a process may move: a forked child must read them before its
// copies of the moved pages exist.
struct Rec {
    uintptr_t addr;
    size_t npages;
    int prot;
    uint64_t *frames; // moved pages; NULL for a device mapping
};

// The state sits alone in its own page(s) for the same reason; binds refuse it.
struct alignas(4096) State {
    std::mutex mu;   // binds, mappings and fork: a child never sees them half done
    int mem_fd = -1; // the node memory file, for forked children's copies
    Rec *recs = nullptr;
    size_t nrecs = 0, cap = 0;
};
State st;
static_assert(sizeof(State) % 4096 == 0);

size_t area_bytes(size_t bytes)
{
    size_t pg = page_size();
    return (bytes + pg - 1) / pg * pg;
}

void *area_alloc(size_t bytes)
{
    void *p = mmap(nullptr, area_bytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void area_free(void *p, size_t bytes)
{
    if (p)
        munmap(p, area_bytes(bytes));
}

uintptr_t rec_end(const Rec &r)
{
    return r.addr + r.npages * page_size();
}

// Adds a record, copying frames (npages of them) when given. False when out
// of memory.
bool rec_add(uintptr_t addr, size_t npages, int prot, const uint64_t *frames)
{
    if (st.nrecs == st.cap) {
        size_t cap = st.cap ? 2 * st.cap : 64;
        auto *recs = static_cast<Rec *>(area_alloc(cap * sizeof(Rec)));
        if (!recs)
            return false;
        if (st.nrecs)
            memcpy(recs, st.recs, st.nrecs * sizeof(Rec));
        area_free(st.recs, st.cap * sizeof(Rec));
        st.recs = recs;
        st.cap = cap;
    }
    uint64_t *copy = nullptr;
    if (frames) {
        copy = static_cast<uint64_t *>(area_alloc(npages * sizeof(uint64_t)));
        if (!copy)
            return false;
        memcpy(copy, frames, npages * sizeof(uint64_t));
    }
    st.recs[st.nrecs++] = {addr, npages, prot, copy};
    return true;
}

// Forgets what this process had recorded of [start, end): the pages are gone
// or replaced.
void forget(uintptr_t start, uintptr_t end)
{
    size_t pg = page_size();
    for (size_t i = 0; i < st.nrecs;) {
        Rec r = st.recs[i];
        if (rec_end(r) <= start || r.addr >= end) {
            i++;
            continue;
        }
        st.recs[i] = st.recs[--st.nrecs];
        if (r.addr < start)
            rec_add(r.addr, (start - r.addr) / pg, r.prot, r.frames);
        if (rec_end(r) > end)
            rec_add(end, (rec_end(r) - end) / pg, r.prot,
                    r.frames ? r.frames + (end - r.addr) / pg : nullptr);
        area_free(r.frames, r.npages * sizeof(uint64_t));
    }
}

bool recorded(uintptr_t start, uintptr_t end)
{
    for (size_t i = 0; i < st.nrecs; i++)
        if (st.recs[i].addr < end && rec_end(st.recs[i]) > start)
            return true;
    return false;
}

// A forked child: private copies of the moved pages (absent here, not
// inherited) from the frames, which the parent keeps; no device mappings.
void child_copies()
{
    size_t pg = page_size();
    for (size_t k = 0; k < st.nrecs; k++) {
        const Rec &r = st.recs[k];
        for (size_t i = 0; r.frames && i < r.npages; i++) {
            char *a = reinterpret_cast<char *>(r.addr + i * pg);
            unsigned char v;
            if (mincore(a, pg, &v) == 0)
                continue; // the parent has other memory there by now
            if (mmap(a, pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                     0) == MAP_FAILED)
                continue;
            // The raw call: nothing but the kernel may look at these bytes
            // (a sanitizer would see another object's redzones in them).
            syscall(SYS_pread64, st.mem_fd, a, pg, static_cast<off_t>(r.frames[i]));
            mprotect(a, pg, r.prot);
        }
        area_free(r.frames, r.npages * sizeof(uint64_t));
    }
    st.nrecs = 0;
}

// Copies [addr, addr + len) into the node memory file at off and maps the file
// there in its place. Both are one asm statement, so that nothing is written
// to this thread's stack between the copy and the switch: the range may hold
// the stack itself, and a write in between would be lost. The mapping's
// address, or -errno (-EIO for a short copy).
long copy_and_map(uintptr_t addr, size_t len, int prot, int fd, uint64_t off)
{
#if defined(__x86_64__)
    const long a[6] = {fd,   static_cast<long>(addr), static_cast<long>(len),
                       prot, MAP_SHARED | MAP_FIXED,  static_cast<long>(off)};
    long ret;
    asm volatile("movl %[pwrite], %%eax\n\t"
                 "movq 0(%[a]), %%rdi\n\t"
                 "movq 8(%[a]), %%rsi\n\t"
                 "movq 16(%[a]), %%rdx\n\t"
                 "movq 40(%[a]), %%r10\n\t"
                 "syscall\n\t"
                 "cmpq 16(%[a]), %%rax\n\t"
                 "jne 1f\n\t"
                 "movl %[mmap], %%eax\n\t"
                 "movq 8(%[a]), %%rdi\n\t"
                 "movq 16(%[a]), %%rsi\n\t"
                 "movq 24(%[a]), %%rdx\n\t"
                 "movq 32(%[a]), %%r10\n\t"
                 "movq 0(%[a]), %%r8\n\t"
                 "movq 40(%[a]), %%r9\n\t"
                 "syscall\n\t"
                 "1:"
                 : "=&a"(ret)
                 : [a] "r"(a), [pwrite] "i"(SYS_pwrite64), [mmap] "i"(SYS_mmap)
                 : "rcx", "r11", "rdi", "rsi", "rdx", "r8", "r9", "r10", "memory");
    if (ret == static_cast<long>(addr))
        return ret;
    return ret < 0 && ret > -4096 ? ret : -EIO;
#else
#error "moving a stack into node memory needs the copy and the switch in one step"
#endif
}

// The calling process's mappings over [start, end), in order, as runs of one
// protection; node tells whether a run is the node memory file already.
struct Run {
    uintptr_t start, end;
    int prot;
    bool node;
};

bool runs_of(uintptr_t start, uintptr_t end, const struct stat &mem, std::vector<Run> *out)
{
    FILE *f = fopen("/proc/self/maps", "re");
    if (!f)
        return false;
    char line[PATH_MAX + 128];
    uintptr_t at = start;
    while (at < end && fgets(line, sizeof line, f)) {
        unsigned long lo, hi, ino;
        unsigned maj, min;
        char perms[5];
        unsigned long long off;
        if (sscanf(line, "%lx-%lx %4s %llx %x:%x %lu", &lo, &hi, perms, &off, &maj, &min, &ino) !=
            7)
            continue;
        if (hi <= at)
            continue;
        if (lo > at)
            break; // a hole
        int prot = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
                   (perms[2] == 'x' ? PROT_EXEC : 0);
        bool node = perms[3] == 's' && ino == mem.st_ino && maj == major(mem.st_dev) &&
                    min == minor(mem.st_dev);
        uintptr_t stop = hi < end ? hi : end;
        out->push_back({at, stop, prot, node});
        at = stop;
    }
    fclose(f);
    return at >= end;
}

} // namespace

int sr_memsrv_connect()
{
    std::string path = std::string(sr_root()) + SR_MEM_SOCKET;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(sa.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        int e = errno == ECONNREFUSED || errno == ENOENT ? ENXIO : errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

namespace
{

void keep_mem_fd(int fd)
{
    if (st.mem_fd < 0)
        st.mem_fd = fd;
    else
        close(fd);
}

// Tells the host that this process no longer maps [start, start + len).
void host_unmap(int conn, uintptr_t start, size_t len)
{
    bool own = conn < 0;
    if (own && (conn = sr_memsrv_connect()) < 0)
        return;
    sr_remote_call(conn, SR_OP_MUNMAP, start, len, 0);
    if (own)
        close(conn);
}

// Moves one run into fresh node frames. 0 or -errno.
int move_run(int conn, const Run &r)
{
    size_t pg = page_size();
    std::vector<uint64_t> frames((r.end - r.start) / pg);
    sr_map m{r.start, r.end - r.start,
             0,       static_cast<uint32_t>(r.prot),
             0,       static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames.data()))};
    int pfd = -1;
    int64_t res =
        sr_remote_call(conn, SR_OP_MEMBIND, reinterpret_cast<uintptr_t>(&m), 0, 0, nullptr, &pfd);
    if (res >= 0 && pfd < 0)
        res = -EIO;
    if (res < 0) {
        if (pfd >= 0)
            close(pfd);
        return static_cast<int>(res);
    }
    // Signals wait: a handler could write the pages between copy and switch.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    size_t done = 0;
    long err = 0;
    while (done < frames.size()) {
        size_t n = 1;
        while (done + n < frames.size() && frames[done + n] == frames[done] + n * pg)
            n++;
        err = copy_and_map(r.start + done * pg, n * pg, r.prot, pfd, frames[done]);
        if (err < 0)
            break;
        done += n;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    keep_mem_fd(pfd);
    if (done) {
        madvise(reinterpret_cast<void *>(r.start), done * pg, MADV_DONTFORK);
        forget(r.start, r.start + done * pg);
        rec_add(r.start, done, r.prot, frames.data());
    }
    if (err < 0) {
        host_unmap(conn, r.start + done * pg, r.end - r.start - done * pg);
        return static_cast<int>(err);
    }
    return 0;
}

// Kernel code unmapped [start, end): what this process holds of node memory
// there goes (nothing else: the range was the node's).
void unmap_recorded(uintptr_t start, uintptr_t end)
{
    for (size_t i = 0; i < st.nrecs; i++) {
        const Rec &r = st.recs[i];
        uintptr_t lo = r.addr > start ? r.addr : start, hi = rec_end(r) < end ? rec_end(r) : end;
        if (lo < hi)
            munmap(reinterpret_cast<void *>(lo), hi - lo);
    }
    forget(start, end);
}

// Kernel code mapped node pages at [addr, addr + len): the same frames here.
// False when the process has other memory there by now.
bool map_frames(uintptr_t addr, size_t len, int prot, bool fixed, int memfd, const uint64_t *frames)
{
    size_t pg = page_size(), n = len / pg;
    int how = MAP_SHARED | (fixed ? MAP_FIXED : MAP_FIXED_NOREPLACE);
    for (size_t i = 0; i < n;) {
        size_t k = 1;
        while (i + k < n && frames[i + k] == frames[i] + k * pg)
            k++;
        void *at = reinterpret_cast<void *>(addr + i * pg);
        if (mmap(at, k * pg, prot, how, memfd, static_cast<off_t>(frames[i])) != at) {
            if (i)
                munmap(reinterpret_cast<void *>(addr), i * pg);
            return false;
        }
        i += k;
    }
    madvise(reinterpret_cast<void *>(addr), len, MADV_DONTFORK);
    forget(addr, addr + len);
    rec_add(addr, n, prot, nullptr);
    return true;
}

} // namespace

void sr_nodemem_sync()
{
    std::lock_guard g(st.mu);
    int conn = sr_memsrv_connect();
    if (conn < 0)
        return;
    size_t pg = page_size();
    std::vector<uint64_t> frames(64);
    for (;;) {
        sr_map m{0, frames.size() * pg,
                 0, 0,
                 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames.data()))};
        int pfd = -1;
        int64_t r = sr_remote_call(conn, SR_OP_MAPSYNC, reinterpret_cast<uintptr_t>(&m), 0, 0,
                                   nullptr, &pfd);
        if (r == -ENOSPC && m.len / pg > frames.size()) {
            frames.resize(m.len / pg);
            continue;
        }
        if (r != 1) {
            if (pfd >= 0)
                close(pfd);
            break;
        }
        if (m.flags & SR_MAP_UNMAP) {
            unmap_recorded(m.addr, m.addr + m.len);
            continue;
        }
        if (pfd < 0)
            continue;
        if (!map_frames(m.addr, m.len, static_cast<int>(m.prot), (m.flags & MAP_FIXED) != 0, pfd,
                        frames.data()))
            host_unmap(conn, m.addr, m.len); // the node lets its side go too
        keep_mem_fd(pfd);
    }
    close(conn);
}

void sr_nodemem_fork_prepare()
{
    st.mu.lock();
}
void sr_nodemem_fork_parent()
{
    st.mu.unlock();
}
void sr_nodemem_fork_child()
{
    child_copies();
    st.mu.unlock();
}

void *sr_remote_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    size_t pg = page_size();
    int type = (flags & MAP_SHARED) ? MAP_SHARED : (flags & MAP_PRIVATE);
    if (!len || off < 0 || static_cast<size_t>(off) % pg || !type || len > SIZE_MAX - pg) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    sr_install_fork_handlers();
    size_t n = (len + pg - 1) & ~(pg - 1);
    // The range is reserved first: the driver maps at the address the
    // process will use.
    void *r = mmap(addr, n, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | (flags & MAP_FIXED), -1, 0);
    if (r == MAP_FAILED)
        return r;
    uintptr_t start = reinterpret_cast<uintptr_t>(r);
    std::vector<uint64_t> frames(n / pg);
    sr_map m{start,
             n,
             static_cast<uint64_t>(off) / pg,
             static_cast<uint32_t>(prot),
             static_cast<uint32_t>(type),
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frames.data()))};
    std::lock_guard g(st.mu);
    int pfd = -1;
    int64_t res =
        sr_remote_call(fd, SR_OP_MMAP, reinterpret_cast<uintptr_t>(&m), 0, 0, nullptr, &pfd);
    if (res >= 0 && pfd < 0)
        res = -EIO;
    for (size_t i = 0; res >= 0 && i < frames.size();) {
        size_t k = 1;
        while (i + k < frames.size() && frames[i + k] == frames[i] + k * pg)
            k++;
        if (mmap(reinterpret_cast<char *>(r) + i * pg, k * pg, prot, type | MAP_FIXED, pfd,
                 static_cast<off_t>(frames[i])) == MAP_FAILED) {
            res = -errno;
            munmap(r, n);
            host_unmap(-1, start, n);
            r = MAP_FAILED;
        }
        i += k;
    }
    if (res < 0) {
        if (r != MAP_FAILED)
            munmap(r, n);
        if (pfd >= 0)
            close(pfd);
        errno = static_cast<int>(-res);
        return MAP_FAILED;
    }
    keep_mem_fd(pfd);
    madvise(r, n, MADV_DONTFORK);
    forget(start, start + n);
    rec_add(start, n / pg, prot, nullptr);
    return r;
}

extern "C" {

int sr_node_memory_bind(void *addr, size_t len)
{
    const char *root = sr_root();
    if (!root || !len)
        return 0;
    size_t pg = page_size();
    uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~(pg - 1);
    uintptr_t last = reinterpret_cast<uintptr_t>(addr) + len - 1;
    if (last < start) {
        errno = EFAULT;
        return -1;
    }
    uintptr_t end = (last | (pg - 1)) + 1;
    struct stat mem;
    if (stat((std::string(root) + SR_MEM_FILE).c_str(), &mem) < 0) {
        errno = ENXIO;
        return -1;
    }
    uintptr_t own = reinterpret_cast<uintptr_t>(&st);
    if (start < own + sizeof st && end > own) {
        errno = EFAULT;
        return -1;
    }
    sr_install_fork_handlers();
    std::lock_guard g(st.mu);
    std::vector<Run> runs;
    if (!runs_of(start, end, mem, &runs)) {
        errno = EFAULT;
        return -1;
    }
    for (const Run &r : runs)
        if (!(r.prot & PROT_READ)) {
            errno = EFAULT;
            return -1;
        }
    int conn = -1;
    int err = 0;
    for (const Run &r : runs) {
        if (r.node)
            continue;
        if (conn < 0 && (conn = sr_memsrv_connect()) < 0)
            return -1;
        if ((err = move_run(conn, r)) < 0)
            break;
    }
    if (conn >= 0)
        close(conn);
    if (err < 0) {
        errno = -err;
        return -1;
    }
    return 0;
}

int sr_munmap(void *addr, size_t len)
{
    int r = munmap(addr, len);
    if (r < 0 || !sr_root())
        return r;
    size_t pg = page_size();
    uintptr_t start = reinterpret_cast<uintptr_t>(addr);
    uintptr_t end = (start + len + pg - 1) & ~(pg - 1);
    std::lock_guard g(st.mu);
    if (!recorded(start, end))
        return r;
    forget(start, end);
    host_unmap(-1, start, end - start);
    return r;
}

} // extern "C"
