/*
 * What both ends of a host-served file share: whole messages on the
 * connection, a descriptor passed beside one, and the call area's turns.
 */
#include "sysroot/devproto.h"
#include "seam.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sched.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

bool sr_send_all(int fd, const void *p, size_t n)
{
    const char *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

/* One message of n bytes with a descriptor passed beside it (SCM_RIGHTS). */
bool sr_send_passing(int fd, const void *p, size_t n, int pass_fd)
{
    iovec iov{const_cast<void *>(p), n};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &pass_fd, sizeof pass_fd);
    for (;;) {
        ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        return w == (ssize_t)n;
    }
}

extern "C" {

int sr_area_post(uint32_t *state, uint32_t *other_sleeps, uint32_t value)
{
    /* Both sides store then look at the other's word (sequentially
     * consistent), so a sleeper that missed the change is always woken. */
    __atomic_store_n(state, value, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(other_sleeps, __ATOMIC_SEQ_CST))
        return 0;
    syscall(SYS_futex, state, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return 1;
}

namespace
{

long since_ns(const timespec &t0)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t0.tv_sec) * 1000000000L + (now.tv_nsec - t0.tv_nsec);
}

/* The spin's next length: all of it when the turn came within it (or would
 * have, had it spun that long), less each time it did not, so that a side
 * whose waits are long stops spinning and one whose waits are short again
 * spins again at once. */
void adapt_spin(unsigned *spin_us, unsigned max_spin_us, long waited_ns)
{
    *spin_us = waited_ns <= (long)max_spin_us * 1000 ? max_spin_us : *spin_us / 2;
}

} // namespace

uint32_t sr_area_wait(uint32_t *state, uint32_t *my_sleeps, uint32_t seen, unsigned *spin_us,
                      unsigned max_spin_us, int timeout_ms, int *interrupted)
{
    uint32_t s = __atomic_load_n(state, __ATOMIC_ACQUIRE);
    if (s != seen)
        return s;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (*spin_us) {
        const long limit_ns = (long)*spin_us * 1000;
        for (unsigned i = 1;; i++) {
            __builtin_ia32_pause();
            if ((s = __atomic_load_n(state, __ATOMIC_ACQUIRE)) != seen) {
                *spin_us = max_spin_us;
                return s;
            }
            /* Now and then the core goes to whatever else waits for it: the
             * other side, when the two share a core, makes its turn then. */
            if (i % 32 == 0) {
                sched_yield();
                if (since_ns(t0) >= limit_ns)
                    break;
            }
        }
    }
    timespec deadline = t0, now;
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    __atomic_store_n(my_sleeps, 1, __ATOMIC_SEQ_CST);
    while ((s = __atomic_load_n(state, __ATOMIC_SEQ_CST)) == seen) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
        if (left <= 0)
            break;
        timespec rel{left / 1000000000L, left % 1000000000L};
        /* Shared (not private): the other side is another process. With a
         * timeout the wait is never restarted after a handler: EINTR. */
        if (syscall(SYS_futex, state, FUTEX_WAIT, seen, &rel, nullptr, 0) < 0 && errno == EINTR &&
            interrupted) {
            *interrupted = 1;
            s = __atomic_load_n(state, __ATOMIC_SEQ_CST);
            break;
        }
    }
    __atomic_store_n(my_sleeps, 0, __ATOMIC_SEQ_CST);
    if (s != seen)
        adapt_spin(spin_us, max_spin_us, since_ns(t0));
    return s;
}

} // extern "C"
