// Copies between the kernel and the current task's memory: through the
// task's page table for a simulated process, through the real process's
// memory for a remote task, and plain copies under KERNEL_DS.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../core/internal.h"
#include "host/hostops.h"
#include "nk/task.h"
#include "proc.h"

#include <asm/uaccess.h>
#include <linux/mm.h>

namespace
{

thread_local nk::UserWindow *window = nullptr;

size_t remote_copy(pid_t pid, void *kbuf, unsigned long uaddr, size_t n, bool write);

// The copy made in the call's window when it lies wholly inside it. One
// that reaches across the window's edge goes to the process, which first
// gets what was written in the window; the window ends there, so that the
// process and the window never disagree.
bool window_copy(pid_t pid, void *kbuf, unsigned long uaddr, size_t n, bool write)
{
    nk::UserWindow *w = window;
    if (!w || w->pid != pid || !n)
        return false;
    if (uaddr < w->addr || n > w->len || uaddr - w->addr > w->len - n) {
        bool apart = uaddr >= w->addr + w->len || uaddr + n <= w->addr;
        if (!apart) {
            if (w->written_hi > w->written_lo)
                remote_copy(pid, w->bytes + w->written_lo, w->addr + w->written_lo,
                            w->written_hi - w->written_lo, true);
            w->written_lo = w->written_hi = 0;
            window = nullptr;
        }
        return false;
    }
    size_t off = uaddr - w->addr;
    if (write) {
        std::memcpy(w->bytes + off, kbuf, n);
        bool none = w->written_lo == w->written_hi;
        if (none || off < w->written_lo)
            w->written_lo = off;
        if (none || off + n > w->written_hi)
            w->written_hi = off + n;
    } else {
        std::memcpy(kbuf, w->bytes + off, n);
    }
    return true;
}

// A real process's memory, split at its page boundaries so that a fault
// part-way gives the exact count done.
size_t remote_copy(pid_t pid, void *kbuf, unsigned long uaddr, size_t n, bool write)
{
    const nk::host::Ops &h = nk::host::ops;
    const size_t max_spans = h.process_span_max();
    size_t done = 0;
    // A copy of a few pages (a call's arguments) needs no allocation.
    nk::host::Span few[4];
    std::vector<nk::host::Span> many;
    while (done < n) {
        size_t pages =
            (((uaddr + n - 1) & PAGE_MASK) - ((uaddr + done) & PAGE_MASK)) / PAGE_SIZE + 1;
        size_t room = min_t(size_t, pages, max_spans);
        nk::host::Span *remote = few;
        if (room > 4) {
            many.resize(room);
            remote = many.data();
        }
        size_t spans = 0, batch = 0;
        for (unsigned long a = uaddr + done; done + batch < n && spans < room;) {
            size_t len = min_t(size_t, n - done - batch, PAGE_SIZE - (a & ~PAGE_MASK));
            remote[spans++] = {a, len};
            batch += len;
            a += len;
        }
        char *local = static_cast<char *>(kbuf) + done;
        long got = write ? h.process_write(pid, local, batch, remote, spans)
                         : h.process_read(pid, local, batch, remote, spans);
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < batch)
            break;
    }
    return done;
}

unsigned long copy_user(void *kbuf, unsigned long uaddr, unsigned long n, bool write)
{
    if (segment_eq(get_fs(), KERNEL_DS)) {
        if (write)
            std::memcpy(reinterpret_cast<void *>(uaddr), kbuf, n);
        else
            std::memcpy(kbuf, reinterpret_cast<const void *>(uaddr), n);
        return 0;
    }
    if (!access_ok(VERIFY_WRITE, uaddr, n))
        return n;
    struct task_struct *t = current;
    if (t->nk->host_pid) {
        if (window_copy(t->nk->host_pid, kbuf, uaddr, n, write))
            return 0;
        return n - remote_copy(t->nk->host_pid, kbuf, uaddr, n, write);
    }
    if (!t->mm)
        return n;
    return n - nk::proc::access(t->mm, uaddr, kbuf, n, write, false);
}

} // namespace

namespace nk
{

void set_user_window(UserWindow *w)
{
    window = w;
}

} // namespace nk

mm_segment_t get_fs(void)
{
    return current->addr_limit;
}

void set_fs(mm_segment_t fs)
{
    current->addr_limit = fs;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    return copy_user(const_cast<void *>(from), reinterpret_cast<unsigned long>(to), n, true);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    return copy_user(to, reinterpret_cast<unsigned long>(from), n, false);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    static const char zeros[PAGE_SIZE] = {};
    unsigned long done = 0;
    while (done < n) {
        unsigned long len = min_t(unsigned long, n - done, PAGE_SIZE);
        unsigned long left = copy_to_user(static_cast<char *>(to) + done, zeros, len);
        done += len - left;
        if (left)
            break;
    }
    return n - done;
}
