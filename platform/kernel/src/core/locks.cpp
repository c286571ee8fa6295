// Spinlocks and reader-preferring read-write spinlocks. Waiting spins with a
// pause, then yields the host CPU. Every access is atomic, so the thread
// sanitizer sees the locks' ordering.
#include "internal.h"

#include <linux/spinlock.h>

using nk::core::ctx;
using nk::core::die;
using nk::core::format;

namespace
{

// The address of the thread's Ctx identifies a lock's owner. It differs between live threads, and
// taking it does not create a task as get_current might.
void *self()
{
    return &ctx();
}

inline void backoff(unsigned &n)
{
    // The first 63 rounds pause; from the 64th on each round yields, so a holder that has lost its
    // CPU can run.
    if (++n < 64)
        __builtin_ia32_pause();
    else
        nk::host::ops.yield();
}

void *owner_of(void *const *p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

void spin_acquire(spinlock_t *l)
{
    // A relaxed read is enough: only this thread stores its own address here, so a match is
    // certain and any other value just means someone else.
    if (owner_of(&l->owner) == self())
        die(format("BUG: spinlock recursion on CPU#%d, lock %p", smp_processor_id(), (void *)l));
    unsigned n = 0;
    for (;;) {
        // Reading before the exchange keeps waiters from writing to the lock's cache line while it
        // is held. The acquire pairs with the release in spin_release.
        if (__atomic_load_n(&l->slock, __ATOMIC_RELAXED) == 0 &&
            __atomic_exchange_n(&l->slock, 1u, __ATOMIC_ACQUIRE) == 0)
            break;
        backoff(n);
    }
    __atomic_store_n(&l->owner, self(), __ATOMIC_RELAXED);
}

void spin_release(spinlock_t *l)
{
    if (__atomic_load_n(&l->slock, __ATOMIC_RELAXED) == 0)
        die(format("BUG: spinlock already unlocked on CPU#%d, lock %p", smp_processor_id(),
                   (void *)l));
    // The lock is held, but by another thread.
    if (owner_of(&l->owner) != self())
        die(format("BUG: spinlock wrong owner on CPU#%d, lock %p", smp_processor_id(), (void *)l));
    // The owner is cleared while the lock is still held. After the release the next holder may
    // already have stored its own address, which this would wipe out.
    __atomic_store_n(&l->owner, (void *)nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&l->slock, 0u, __ATOMIC_RELEASE);
}

// Trying a lock the thread already holds simply fails; it is not reported as recursion.
bool spin_try(spinlock_t *l)
{
    if (__atomic_exchange_n(&l->slock, 1u, __ATOMIC_ACQUIRE) != 0)
        return false;
    __atomic_store_n(&l->owner, self(), __ATOMIC_RELAXED);
    return true;
}

// The word holds one writer bit, and the rest counts the readers. A reader waits only for a writer
// that holds the lock, never for one still waiting.
void read_acquire(rwlock_t *l)
{
    unsigned n = 0;
    unsigned v = __atomic_load_n(&l->lock, __ATOMIC_RELAXED);
    for (;;) {
        if (!(v & NK_RW_WRITER)) {
            // On failure the exchange loads the current value into v, so the loop can retry at
            // once. The weak form may also fail for no reason, which the same retry covers.
            if (__atomic_compare_exchange_n(&l->lock, &v, v + 1, true, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return;
            continue;
        }
        // The thread holds the lock for writing itself, so waiting would never end.
        if (owner_of(&l->owner) == self())
            die(format("BUG: rwlock recursion (read while write-held) on CPU#%d, lock %p",
                       smp_processor_id(), (void *)l));
        backoff(n);
        v = __atomic_load_n(&l->lock, __ATOMIC_RELAXED);
    }
}

bool read_try(rwlock_t *l)
{
    unsigned v = __atomic_load_n(&l->lock, __ATOMIC_RELAXED);
    // Losing a race against other readers is no reason to fail, so it retries until it gets in or
    // sees a writer.
    while (!(v & NK_RW_WRITER)) {
        if (__atomic_compare_exchange_n(&l->lock, &v, v + 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

void read_release(rwlock_t *l)
{
    unsigned v = __atomic_fetch_sub(&l->lock, 1u, __ATOMIC_RELEASE);
    if ((v & ~NK_RW_WRITER) == 0)
        die(format("BUG: rwlock read-unlocked while not read-held, lock %p", (void *)l));
}

void write_acquire(rwlock_t *l)
{
    if (owner_of(&l->owner) == self())
        die(format("BUG: rwlock recursion (write) on CPU#%d, lock %p", smp_processor_id(),
                   (void *)l));
    unsigned n = 0;
    for (;;) {
        unsigned expect = 0;
        // The word must be 0: no readers and no writer. Overlapping readers can therefore keep a
        // writer waiting.
        if (__atomic_load_n(&l->lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(&l->lock, &expect, NK_RW_WRITER, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        backoff(n);
    }
    __atomic_store_n(&l->owner, self(), __ATOMIC_RELAXED);
}

bool write_try(rwlock_t *l)
{
    unsigned expect = 0;
    if (!__atomic_compare_exchange_n(&l->lock, &expect, NK_RW_WRITER, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    __atomic_store_n(&l->owner, self(), __ATOMIC_RELAXED);
    return true;
}

void write_release(rwlock_t *l)
{
    if (owner_of(&l->owner) != self())
        die(format("BUG: rwlock write-unlocked by a context not holding it, lock %p", (void *)l));
    // As with spinlocks, the owner goes before the lock does.
    __atomic_store_n(&l->owner, (void *)nullptr, __ATOMIC_RELAXED);
    __atomic_fetch_and(&l->lock, ~NK_RW_WRITER, __ATOMIC_RELEASE);
}

} // namespace

void _spin_lock(spinlock_t *lock)
{
    // Preemption goes off before the wait, so the thread counts as atomic from here until the
    // unlock.
    preempt_disable();
    spin_acquire(lock);
}

int _spin_trylock(spinlock_t *lock)
{
    preempt_disable();
    if (spin_try(lock))
        return 1;
    // A failed try must leave the preempt count as it found it.
    preempt_enable();
    return 0;
}

void _spin_unlock(spinlock_t *lock)
{
    spin_release(lock);
    preempt_enable();
}

unsigned long _spin_lock_irqsave(spinlock_t *lock)
{
    unsigned long flags = nk_local_irq_save();
    _spin_lock(lock);
    return flags;
}

void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    // The reverse of taking it: the lock is released before interrupts can come back on.
    _spin_unlock(lock);
    nk_local_irq_restore(flags);
}

void _spin_lock_irq(spinlock_t *lock)
{
    local_irq_disable();
    _spin_lock(lock);
}

void _spin_unlock_irq(spinlock_t *lock)
{
    _spin_unlock(lock);
    local_irq_enable();
}

void _spin_lock_bh(spinlock_t *lock)
{
    local_bh_disable();
    _spin_lock(lock);
}

void _spin_unlock_bh(spinlock_t *lock)
{
    _spin_unlock(lock);
    local_bh_enable();
}

int _spin_trylock_bh(spinlock_t *lock)
{
    local_bh_disable();
    if (_spin_trylock(lock))
        return 1;
    local_bh_enable();
    return 0;
}

// Waits until the lock is seen free once and does not take it, so it may be held again by the time
// this returns.
void _spin_unlock_wait(spinlock_t *lock)
{
    unsigned n = 0;
    while (spin_is_locked(lock))
        backoff(n);
}

void _read_lock(rwlock_t *lock)
{
    preempt_disable();
    read_acquire(lock);
}

void _read_unlock(rwlock_t *lock)
{
    read_release(lock);
    preempt_enable();
}

int _read_trylock(rwlock_t *lock)
{
    preempt_disable();
    if (read_try(lock))
        return 1;
    preempt_enable();
    return 0;
}

void _write_lock(rwlock_t *lock)
{
    preempt_disable();
    write_acquire(lock);
}

void _write_unlock(rwlock_t *lock)
{
    write_release(lock);
    preempt_enable();
}

int _write_trylock(rwlock_t *lock)
{
    preempt_disable();
    if (write_try(lock))
        return 1;
    preempt_enable();
    return 0;
}

unsigned long _read_lock_irqsave(rwlock_t *lock)
{
    unsigned long flags = nk_local_irq_save();
    _read_lock(lock);
    return flags;
}

unsigned long _write_lock_irqsave(rwlock_t *lock)
{
    unsigned long flags = nk_local_irq_save();
    _write_lock(lock);
    return flags;
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    // Lowers the count without the lock unless it is 1: from 3 it goes to 2 and the answer is 0.
    if (atomic_add_unless(atomic, -1, 1))
        return 0;
    spin_lock(lock);
    // The count was 1, but another thread may have raised it before the lock was taken, so it is
    // tested again. On reaching 0 this returns 1 with the lock still held, and the caller must
    // unlock.
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}
