// Copies between the kernel and the current task's memory: through the
// task's page table for a simulated process, through the real process's
// memory for a remote task, and plain copies under KERNEL_DS.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../core/internal.h"
#include "host/hostops.h"
#include "proc.h"

#include <asm/uaccess.h>
#include <linux/mm.h>

namespace
{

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
    if (t->nk->host_pid)
        return n - remote_copy(t->nk->host_pid, kbuf, uaddr, n, write);
    if (!t->mm)
        return n;
    return n - nk::proc::access(t->mm, uaddr, kbuf, n, write, false);
}

} // namespace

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
