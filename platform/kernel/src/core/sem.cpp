// Semaphores (the i386 algorithm of 2.6.16, with count and sleepers),
// read-write semaphores (the generic spinlock version) and mutexes.
#include "internal.h"

#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <asm/semaphore.h>

// ---- semaphores ----

static void __down(struct semaphore *sem)
{
    struct task_struct *tsk = current;
    DECLARE_WAITQUEUE(wait, tsk);
    unsigned long flags;

    __set_task_state(tsk, TASK_UNINTERRUPTIBLE);
    spin_lock_irqsave(&sem->wait.lock, flags);
    // Exclusive entries at the tail let up() wake one sleeper at a time, in order of arrival,
    // instead of the whole queue.
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_tail(&sem->wait, &wait);
    // While tasks sleep, count rests at -1 and sleepers at 1, however many wait. With the
    // semaphore held at count 0, a first waiter makes count -1 and adds 1 - 1 = 0. A second makes
    // it -2, finds sleepers at 2 and adds 1, which is -1 again. up() then gives 0; the woken task
    // adds 0, sees no negative result and owns the semaphore.
    sem->sleepers++;
    for (;;) {
        int sleepers = sem->sleepers;
        // Add "everybody else" into it: they aren't playing, because we own
        // the wait queue's spinlock.
        if (!atomic_add_negative(sleepers - 1, &sem->count)) {
            sem->sleepers = 0;
            break;
        }
        sem->sleepers = 1; // us - see -1 above
        spin_unlock_irqrestore(&sem->wait.lock, flags);
        schedule();
        spin_lock_irqsave(&sem->wait.lock, flags);
        // schedule() returns with the task runnable, so the state is set again under the queue
        // lock before count is retested. A wakeup takes the same lock and so can't fall between
        // the test and the state change.
        __set_task_state(tsk, TASK_UNINTERRUPTIBLE);
    }
    __remove_wait_queue(&sem->wait, &wait);
    // The next waiter has to run even if it can't get the semaphore yet: it finds sleepers at 0,
    // adds -1 and moves count from 0 back to -1. Without that, the next up() would reach 1 and
    // wake nobody. Both states are named because down() and down_interruptible() share the queue.
    __wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&sem->wait.lock, flags);
    __set_task_state(tsk, TASK_RUNNING);
}

static int __down_interruptible(struct semaphore *sem)
{
    int retval = 0;
    struct task_struct *tsk = current;
    DECLARE_WAITQUEUE(wait, tsk);
    unsigned long flags;

    __set_task_state(tsk, TASK_INTERRUPTIBLE);
    spin_lock_irqsave(&sem->wait.lock, flags);
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_tail(&sem->wait, &wait);
    sem->sleepers++;
    for (;;) {
        int sleepers = sem->sleepers;
        // With a signal pending, give our count back, and the count of the
        // sleepers we took over.
        if (signal_pending(current)) {
            // The signal is tested before count, so it wins even when up() has just released the
            // semaphore. With count 0 after that up() and sleepers at 1, adding 1 gives 1; the
            // wakeup below then lets the next waiter add -1, reach 0 and take the semaphore.
            retval = -EINTR;
            sem->sleepers = 0;
            atomic_add(sleepers, &sem->count);
            break;
        }
        if (!atomic_add_negative(sleepers - 1, &sem->count)) {
            sem->sleepers = 0;
            break;
        }
        sem->sleepers = 1;
        spin_unlock_irqrestore(&sem->wait.lock, flags);
        schedule();
        spin_lock_irqsave(&sem->wait.lock, flags);
        __set_task_state(tsk, TASK_INTERRUPTIBLE);
    }
    __remove_wait_queue(&sem->wait, &wait);
    __wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&sem->wait.lock, flags);
    __set_task_state(tsk, TASK_RUNNING);
    return retval;
}

// Takes back the decrement of a failed down_trylock() and reports failure, even if the sum shows
// that the semaphore was released meanwhile. With one sleeper, count is -2 and sleepers + 1 is 2,
// which gives 0; the woken waiter then finds sleepers at 0 and brings count to -1 again.
static int __down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait.lock, flags);
    int sleepers = sem->sleepers + 1;
    sem->sleepers = 0;
    // Add "everybody else" and us into it. They aren't playing, because we
    // own the spinlock in the wait queue head.
    if (!atomic_add_negative(sleepers, &sem->count))
        __wake_up_locked(&sem->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&sem->wait.lock, flags);
    return 1;
}

void down(struct semaphore *sem)
{
    might_sleep();
    if (atomic_dec_return(&sem->count) < 0)
        __down(sem);
}

int down_interruptible(struct semaphore *sem)
{
    might_sleep();
    if (atomic_dec_return(&sem->count) < 0)
        return __down_interruptible(sem);
    return 0;
}

// Returns 0 on success and 1 on failure, the reverse of mutex_trylock() and the read-write
// trylocks.
int down_trylock(struct semaphore *sem)
{
    if (atomic_dec_return(&sem->count) < 0)
        return __down_trylock(sem);
    return 0;
}

// A result of zero or less means count was negative, so a task sleeps or is on its way into the
// slow path. Above zero the wait queue is not touched.
void up(struct semaphore *sem)
{
    if (atomic_inc_return(&sem->count) <= 0)
        wake_up(&sem->wait);
}

// ---- read-write semaphores ----

namespace
{

// Lives on the sleeping task's own stack, in rwsem_wait(), and may vanish as soon as task reads
// NULL.
struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task; // NULL once granted
    unsigned flags;
};
constexpr unsigned RWSEM_WAITING_FOR_READ = 1;
constexpr unsigned RWSEM_WAITING_FOR_WRITE = 2;

// Grants the semaphore to the waiters at the head of the queue: one writer,
// or every reader up to the first writer. wait_lock held.
void rwsem_wake(struct rw_semaphore *sem, bool writer_ok)
{
    if (list_empty(&sem->wait_list))
        return;
    auto *w = list_entry(sem->wait_list.next, rwsem_waiter, list);
    if (w->flags & RWSEM_WAITING_FOR_WRITE) {
        if (!writer_ok)
            return;
        // The waker takes the semaphore on the writer's behalf, so no newcomer can slip in before
        // the writer runs.
        sem->activity = -1;
        list_del(&w->list);
        // The task is copied out and the entry unlinked before the store below, because after it
        // the waiter may return and its stack frame be reused. The reference taken in rwsem_wait()
        // keeps the task alive for the wakeup.
        struct task_struct *t = w->task;
        __atomic_store_n(&w->task, (struct task_struct *)nullptr, __ATOMIC_SEQ_CST);
        wake_up_process(t);
        put_task_struct(t);
        return;
    }
    while (!list_empty(&sem->wait_list)) {
        w = list_entry(sem->wait_list.next, rwsem_waiter, list);
        if (w->flags & RWSEM_WAITING_FOR_WRITE)
            break;
        // Each reader is counted before it runs. With readers R1 and R2, a writer and R3 queued,
        // up_write() takes activity from 0 to 2; the writer follows when both have left, and R3
        // after the writer.
        sem->activity++;
        list_del(&w->list);
        struct task_struct *t = w->task;
        __atomic_store_n(&w->task, (struct task_struct *)nullptr, __ATOMIC_SEQ_CST);
        wake_up_process(t);
        put_task_struct(t);
    }
}

// Enter with wait_lock held and interrupts off; it returns with the lock released and the
// semaphore granted. The caller leaves activity alone afterwards, since rwsem_wake() has already
// accounted for it.
void rwsem_wait(struct rw_semaphore *sem, unsigned flags)
{
    rwsem_waiter w;
    struct task_struct *tsk = current;
    w.task = tsk;
    w.flags = flags;
    get_task_struct(tsk);
    list_add_tail(&w.list, &sem->wait_list);
    spin_unlock_irq(&sem->wait_lock);
    for (;;) {
        // The state is set before task is read. In the other order, a grant between the read and
        // the state change would have its wakeup overwritten, and the task would sleep on.
        set_task_state(tsk, TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&w.task, __ATOMIC_SEQ_CST))
            break;
        schedule();
    }
    __set_task_state(tsk, TASK_RUNNING);
}

} // namespace

// A reader queues behind earlier waiters even while other readers hold the semaphore, so writers
// are not starved. A task that already reads must therefore not take it again: with a writer
// queued in between, each would wait for the other.
void down_read(struct rw_semaphore *sem)
{
    might_sleep();
    spin_lock_irq(&sem->wait_lock);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        spin_unlock_irq(&sem->wait_lock);
        return;
    }
    rwsem_wait(sem, RWSEM_WAITING_FOR_READ);
}

int down_read_trylock(struct rw_semaphore *sem)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        ret = 1;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void down_write(struct rw_semaphore *sem)
{
    might_sleep();
    spin_lock_irq(&sem->wait_lock);
    if (sem->activity == 0 && list_empty(&sem->wait_list)) {
        sem->activity = -1;
        spin_unlock_irq(&sem->wait_lock);
        return;
    }
    rwsem_wait(sem, RWSEM_WAITING_FOR_WRITE);
}

int down_write_trylock(struct rw_semaphore *sem)
{
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (sem->activity == 0 && list_empty(&sem->wait_list)) {
        sem->activity = -1;
        ret = 1;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

void up_read(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    BUG_ON(sem->activity <= 0);
    if (--sem->activity == 0)
        rwsem_wake(sem, true);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void up_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    BUG_ON(sem->activity != -1);
    // Must be 0 before the call, as readers are counted up from it: three queued readers give 3.
    sem->activity = 0;
    rwsem_wake(sem, true);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void downgrade_write(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    BUG_ON(sem->activity != -1);
    // The caller stays on as one reader, and queued readers at the head join it: two of them make
    // activity 3. A writer at the head stays queued, hence the false below.
    sem->activity = 1;
    rwsem_wake(sem, false);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int rwsem_is_locked(struct rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    int ret = sem->activity != 0;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return ret;
}

// ---- mutexes ----

namespace
{

struct mutex_waiter {
    struct list_head list;
    struct task_struct *task;
};

// count is 1 when free, 0 when held with no waiters and -1 when held with possible waiters. The
// slow path turns interrupts on when it drops wait_lock, so callers must enter with them on.
int mutex_lock_common(struct mutex *lock, long state)
{
    struct task_struct *task = current;
    // A relaxed load is enough: owner can equal this task only through the task's own earlier
    // store.
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == task)
        nk::core::die(nk::core::format("BUG: mutex %p locked again by its owner %s/%d",
                                       (void *)lock, task->comm, task->pid));
    if (atomic_cmpxchg(&lock->count, 1, 0) == 1) {
        __atomic_store_n(&lock->owner, task, __ATOMIC_RELAXED);
        return 0;
    }
    mutex_waiter w;
    w.task = task;
    spin_lock_irq(&lock->wait_lock);
    list_add_tail(&w.list, &lock->wait_list);
    int ret = 0;
    for (;;) {
        // One exchange both tries to take the mutex and records that someone waits. It is repeated
        // after each wakeup because a newcomer may have moved count from 1 to 0 first; the old
        // value is then 0, count becomes -1 and this task sleeps again. Trying before the signal
        // test means a woken waiter takes a free mutex rather than leaving it with others asleep.
        if (atomic_xchg(&lock->count, -1) == 1)
            break;
        if (state == TASK_INTERRUPTIBLE && signal_pending(task)) {
            ret = -EINTR;
            break;
        }
        __set_task_state(task, state);
        spin_unlock_irq(&lock->wait_lock);
        schedule();
        spin_lock_irq(&lock->wait_lock);
    }
    __set_task_state(task, TASK_RUNNING);
    list_del(&w.list);
    // The last waiter to take the mutex restores 0, so its unlock can skip the list. After -EINTR
    // the mutex belongs to another task and count stays as it is.
    if (list_empty(&lock->wait_list) && ret == 0)
        atomic_set(&lock->count, 0);
    if (ret == 0)
        __atomic_store_n(&lock->owner, task, __ATOMIC_RELAXED);
    spin_unlock_irq(&lock->wait_lock);
    return ret;
}

} // namespace

void mutex_lock(struct mutex *lock)
{
    might_sleep();
    mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(struct mutex *lock)
{
    might_sleep();
    return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

int mutex_trylock(struct mutex *lock)
{
    if (atomic_cmpxchg(&lock->count, 1, 0) == 1) {
        __atomic_store_n(&lock->owner, current, __ATOMIC_RELAXED);
        return 1;
    }
    return 0;
}

void mutex_unlock(struct mutex *lock)
{
    struct task_struct *task = current;
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != task)
        nk::core::die(nk::core::format("BUG: mutex %p unlocked by %s/%d, which does not hold it",
                                       (void *)lock, task->comm, task->pid));
    // Cleared before count is released; done later, it could erase the name of the next owner.
    __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_RELAXED);
    if (atomic_xchg(&lock->count, 1) == 0)
        return;
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    // The list can be empty although count was -1, as after a waiter gave up on a signal. A listed
    // waiter must take wait_lock to unlink itself, so its stack entry stays valid here.
    if (!list_empty(&lock->wait_list)) {
        auto *w = list_entry(lock->wait_list.next, mutex_waiter, list);
        wake_up_process(w->task);
    }
    spin_unlock_irqrestore(&lock->wait_lock, flags);
}
