// Wait queues and completions, as 2.6.16 builds them on schedule() and
// wake_up_process().
#include "internal.h"

#include <linux/completion.h>
#include <linux/wait.h>

// Puts tasks to sleep on a queue and wakes them again, on top of schedule_timeout() and
// wake_up_state(). A sleeper links its entry into the queue under the queue's lock; a waker walks
// the list under the same lock and calls the entries' func, which wakes the task and may unlink
// the entry. Non-exclusive entries go in at the head and exclusive ones at the tail, so a walk
// meets the non-exclusive ones first. A completion adds the count `done`, guarded by its queue's
// lock, so that a complete() made before the wait is not lost.
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    (void)sync;
    (void)key;
    return wake_up_state(wait->task, mode);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    // If nothing was woken the entry stays linked, for a later wake-up to find. Taken off, it is
    // left as an empty list, which is what prepare_to_wait() and finish_wait() test.
    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}

int waitqueue_active(wait_queue_head_t *q)
{
    // A context that already holds q->lock reads the list directly; taking the lock again would
    // deadlock on itself.
    if (__atomic_load_n(&q->lock.owner, __ATOMIC_RELAXED) == &nk::core::ctx())
        return !list_empty(&q->task_list);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    int active = !list_empty(&q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
    return active;
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, wait);
    spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue_tail(q, wait);
    spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __remove_wait_queue(q, wait);
    spin_unlock_irqrestore(&q->lock, flags);
}

static void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync,
                             void *key)
{
    struct list_head *tmp, *next;
    // The safe walk is needed because func may unlink the entry (autoremove_wake_function).
    list_for_each_safe(tmp, next, &q->task_list)
    {
        wait_queue_t *curr = list_entry(tmp, wait_queue_t, task_list);
        // Copied before func runs: once woken, the task may rewrite its flags in prepare_to_wait()
        // before it takes the lock.
        unsigned flags = curr->flags;
        // Only an exclusive entry that was really woken counts. With non-exclusive A, exclusive B
        // and C, and nr_exclusive 1, A and B wake and C sleeps on. With nr_exclusive 0 the count
        // goes to -1 and on down, so the walk does not stop early.
        if (curr->func(curr, mode, sync, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
    }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __wake_up_common(q, mode, nr_exclusive, 0, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

// For callers that hold q->lock; wakes at most one exclusive waiter.
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode)
{
    __wake_up_common(q, mode, 1, 0, NULL);
}

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
    __wake_up(q, mode, nr_exclusive, NULL);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    unsigned long flags;
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    // Waiting loops call this again each round; an entry that no waker took off must not be linked
    // twice.
    if (list_empty(&wait->task_list))
        __add_wait_queue(q, wait);
    // Set once the entry is queued and before the caller tests its condition: a wake-up after that
    // test makes the task runnable again, so schedule() does not sleep through it.
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    unsigned long flags;
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list))
        __add_wait_queue_tail(q, wait);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    // The waker may have taken the entry off already (autoremove); look under
    // the lock, so that no race with it is left to the thread sanitizer.
    spin_lock_irqsave(&q->lock, flags);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

static long sleep_on_common(wait_queue_head_t *q, int state, long timeout)
{
    unsigned long flags;
    DECLARE_WAITQUEUE(wait, current);
    // Set before the entry can be seen, so a wake-up between the unlock and schedule_timeout()
    // finds a task it can wake.
    set_current_state(state);
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, &wait);
    spin_unlock(&q->lock);
    local_irq_restore(flags);
    timeout = schedule_timeout(timeout);
    spin_lock_irqsave(&q->lock, flags);
    // The entry lives on this stack, so it must be unlinked before returning, whatever ended the
    // sleep.
    __remove_wait_queue(q, &wait);
    spin_unlock_irqrestore(&q->lock, flags);
    return timeout;
}

void sleep_on(wait_queue_head_t *q)
{
    sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

long sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
    return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}

void interruptible_sleep_on(wait_queue_head_t *q)
{
    sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
    return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}

// ---- completions ----

void complete(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    // Each call lets one wait through, even one that starts later: two calls before any waiter
    // satisfy two waits.
    x->done++;
    __wake_up_common(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, 0, NULL);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    // Adds 2147483647, enough for present and later waiters to take one each; nr_exclusive 0 below
    // wakes the whole queue.
    x->done += UINT_MAX / 2;
    __wake_up_common(&x->wait, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, 0, NULL);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Waits for x->done with x->wait.lock held and interrupts off; returns the
// time left, 0 on timeout, or -ERESTARTSYS on a signal.
static long wait_for_common(struct completion *x, long timeout, int state)
{
    if (!x->done) {
        DECLARE_WAITQUEUE(wait, current);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        __add_wait_queue_tail(&x->wait, &wait);
        do {
            // Reached only while done is 0, so a completion that has already come wins over a
            // pending signal.
            if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
                __remove_wait_queue(&x->wait, &wait);
                return -ERESTARTSYS;
            }
            // The state is set with the lock still held, so a complete() that gets the lock next
            // finds the task both queued and ready to be woken.
            __set_current_state(state);
            spin_unlock_irq(&x->wait.lock);
            timeout = schedule_timeout(timeout);
            spin_lock_irq(&x->wait.lock);
            // Time used up gives 0 without taking from done. MAX_SCHEDULE_TIMEOUT comes back
            // unchanged, so waits without a limit do not end here.
            if (!timeout) {
                __remove_wait_queue(&x->wait, &wait);
                return 0;
            }
        } while (!x->done);
        __remove_wait_queue(&x->wait, &wait);
    }
    x->done--;
    // A timeout of 0 with done already set returns 1, which keeps 0 for "timed out".
    return timeout ? timeout : 1;
}

void wait_for_completion(struct completion *x)
{
    might_sleep();
    // The _irq lock forms turn interrupts on at unlock whatever they were before, so the waits
    // must be entered with interrupts on.
    spin_lock_irq(&x->wait.lock);
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&x->wait.lock);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    might_sleep();
    spin_lock_irq(&x->wait.lock);
    long r = wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&x->wait.lock);
    return (unsigned long)r;
}

int wait_for_completion_interruptible(struct completion *x)
{
    might_sleep();
    spin_lock_irq(&x->wait.lock);
    long r = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    spin_unlock_irq(&x->wait.lock);
    // The time left means nothing without a limit; success becomes 0 and only -ERESTARTSYS passes
    // through.
    return r < 0 ? (int)r : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    might_sleep();
    spin_lock_irq(&x->wait.lock);
    long r = wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
    spin_unlock_irq(&x->wait.lock);
    return r;
}
