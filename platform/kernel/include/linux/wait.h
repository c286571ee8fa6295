/*
 * Wait queues, as in 2.6.16: a list of waiters under the queue's spinlock,
 * each with a wake function; exclusive waiters sit at the tail and a wake-up
 * wakes every non-exclusive waiter and at most nr_exclusive exclusive ones.
 *
 * The system's <linux/wait.h> holds user-space wait flags that clash with the
 * C library's (which never includes it), so it is not included.
 */
#ifndef NK_LINUX_WAIT_H
#define NK_LINUX_WAIT_H

#include <linux/list.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <asm/system.h>

/* Declared ahead of the structure because the wake function's type takes a pointer to it and the
   structure holds such a function. */
typedef struct __wait_queue wait_queue_t;
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int sync,
				 void *key);
int default_wake_function(wait_queue_t *wait, unsigned mode, int sync,
			  void *key);

/* One waiter on one queue. The wait macros below keep it on the sleeper's stack, so it must be off
   the queue before that frame ends. */
struct __wait_queue {
	unsigned int flags;
#define WQ_FLAG_EXCLUSIVE 0x01
	/* NULL for entries set up by init_waitqueue_func_entry, whose func does not get a task from
	   here. */
	struct task_struct *task;
	wait_queue_func_t func;
	/* Links the entry into the task_list of the queue head, which has the same field name. */
	struct list_head task_list;
};

/* lock guards the list and the links of the entries on it; the functions with a leading __add or
   __remove expect it to be held. */
struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

/* The links start as NULL, not as an empty list, so the entry must be added to a queue before
   anything unlinks it. DEFINE_WAIT differs in this. */
#define __WAITQUEUE_INITIALIZER(name, tsk)     \
	{                                      \
		0, tsk, default_wake_function, \
		{                              \
			NULL, NULL             \
		}                              \
	}
#define DECLARE_WAITQUEUE(name, tsk) \
	wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)
/* A head whose links point to itself is an empty list, so the queue can be used with no call to
   init_waitqueue_head. */
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                  \
	{                                                    \
		__SPIN_LOCK_UNLOCKED(name.lock),             \
		{                                            \
			&(name).task_list, &(name).task_list \
		}                                            \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name) \
	wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

static inline void init_waitqueue_head(wait_queue_head_t *q)
{
	/* Not for a queue with waiters: they would stay linked to one another but no longer be
	   reachable from the head, and no wake-up would find them. */
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	/* Leaves task_list alone; adding the entry to a queue fills it in. */
	q->flags = 0;
	q->task = p;
	q->func = default_wake_function;
}

static inline void init_waitqueue_func_entry(wait_queue_t *q,
					     wait_queue_func_t func)
{
	/* For a waiter that wants a callback instead of a task woken: with task NULL, func has to do
	   all the work of the wake-up. */
	q->flags = 0;
	q->task = NULL;
	q->func = func;
}

/* True when the queue has waiters (looked at under the queue's lock unless
 * the caller holds it). */
int waitqueue_active(wait_queue_head_t *q);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);

/* The same with the queue's lock already held. */
static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *n)
{
	/* Goes in at the front, ahead of the exclusive waiters at the tail, so a wake-up that stops at
	   its exclusive limit has already passed this one. */
	list_add(&n->task_list, &head->task_list);
}
static inline void __add_wait_queue_tail(wait_queue_head_t *head,
					 wait_queue_t *n)
{
	/* Only places the entry; WQ_FLAG_EXCLUSIVE is not set here, so a caller that wants an
	   exclusive waiter sets it in flags first. */
	list_add_tail(&n->task_list, &head->task_list);
}
static inline void __remove_wait_queue(wait_queue_head_t *head,
				       wait_queue_t *old)
{
	(void)head;
	/* The entry's own links are enough to take it out, so the head is not needed. The entry must
	   be on a list. */
	list_del(&old->task_list);
}

/* mode is a mask of the task states to wake, as the macros below build it. */
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive,
	       void *key);
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive);

#define wake_up(x) \
	__wake_up(x, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_nr(x, nr) \
	__wake_up(x, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, nr, NULL)
/* An nr_exclusive of 0 means no limit, as in Linux, so exclusive waiters are all woken too. */
#define wake_up_all(x) \
	__wake_up(x, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 0, NULL)
/* The mask leaves out TASK_UNINTERRUPTIBLE, so this does not suit sleepers in wait_event or
   wait_event_timeout, which sleep in that state; wake those with wake_up. */
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr) \
	__wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)
#define wake_up_locked(x) \
	__wake_up_locked((x), TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)

/* Called at the top of each pass of the wait loops, before the condition is tested. It queues the
   entry and sets the task state first, so a wake-up that falls between the test and schedule() is
   not lost. */
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait,
			       int state);
/* Ends every wait loop below, whichever way it was left, since the entry on the stack must not
   stay queued. */
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync,
			     void *key);

/* Binds the entry to the task that runs this line, so that same task must do the sleeping. The
   links point to the entry itself, meaning not queued yet. */
#define DEFINE_WAIT(name)                              \
	wait_queue_t name = {0,                        \
			     current,                  \
			     autoremove_wake_function, \
			     {&(name).task_list, &(name).task_list}}
/* Sets up an existing entry as DEFINE_WAIT does, except that flags is left as it was; the caller
   has to have set it. */
#define init_wait(wait)                                  \
	do {                                             \
		(wait)->task = current;                  \
		(wait)->func = autoremove_wake_function; \
		INIT_LIST_HEAD(&(wait)->task_list);      \
	} while (0)

/* The loop is needed because a wake-up does not promise that condition holds: another task may
   have changed it again. Only a true condition leaves the loop, and signals do not end it. */
#define __wait_event(wq, condition)                                          \
	do {                                                                 \
		DEFINE_WAIT(__wait);                                         \
		for (;;) {                                                   \
			prepare_to_wait(&wq, &__wait, TASK_UNINTERRUPTIBLE); \
			if (condition)                                       \
				break;                                       \
			schedule();                                          \
		}                                                            \
		finish_wait(&wq, &__wait);                                   \
	} while (0)

/* Tests first, so nothing is queued when condition already holds. condition is evaluated again
   after every wake-up, so it must bear repeating, and it should not sleep, as the task state is
   already set when the loop tests it. */
#define wait_event(wq, condition)            \
	do {                                 \
		if (condition)               \
			break;               \
		__wait_event(wq, condition); \
	} while (0)

/* ret is both the time allowed and the time left. With ret 100, a wake-up after 40 ticks that
   finds condition false leaves 60, and the next sleep lasts at most 60. A ret of 0 ends the loop. */
#define __wait_event_timeout(wq, condition, ret)                             \
	do {                                                                 \
		DEFINE_WAIT(__wait);                                         \
		for (;;) {                                                   \
			prepare_to_wait(&wq, &__wait, TASK_UNINTERRUPTIBLE); \
			if (condition)                                       \
				break;                                       \
			ret = schedule_timeout(ret);                         \
			if (!ret)                                            \
				break;                                       \
		}                                                            \
		finish_wait(&wq, &__wait);                                   \
	} while (0)

/* timeout is in jiffies and is evaluated once, into __ret. When condition holds at the start the
   result is the whole timeout, otherwise what is left of it, and 0 once it has run out. */
#define wait_event_timeout(wq, condition, timeout)                  \
	({                                                          \
		long __ret = timeout;                               \
		if (!(condition))                                   \
			__wait_event_timeout(wq, condition, __ret); \
		__ret;                                              \
	})

/* condition is tested before signals, so a task that finds it true succeeds even with a signal
   pending. ret is written only for a signal; the caller sets its success value beforehand. */
#define __wait_event_interruptible(wq, condition, ret)                     \
	do {                                                               \
		DEFINE_WAIT(__wait);                                       \
		for (;;) {                                                 \
			prepare_to_wait(&wq, &__wait, TASK_INTERRUPTIBLE); \
			if (condition)                                     \
				break;                                     \
			if (!signal_pending(current)) {                    \
				schedule();                                \
				continue;                                  \
			}                                                  \
			ret = -ERESTARTSYS;                                \
			break;                                             \
		}                                                          \
		finish_wait(&wq, &__wait);                                 \
	} while (0)

/* Yields 0 when condition held, or -ERESTARTSYS when a signal ended the wait. Callers must check
   the result, as condition need not hold after a signal. */
#define wait_event_interruptible(wq, condition)                           \
	({                                                                \
		int __ret = 0;                                            \
		if (!(condition))                                         \
			__wait_event_interruptible(wq, condition, __ret); \
		__ret;                                                    \
	})

#define __wait_event_interruptible_timeout(wq, condition, ret)             \
	do {                                                               \
		DEFINE_WAIT(__wait);                                       \
		for (;;) {                                                 \
			prepare_to_wait(&wq, &__wait, TASK_INTERRUPTIBLE); \
			if (condition)                                     \
				break;                                     \
			if (!signal_pending(current)) {                    \
				ret = schedule_timeout(ret);               \
				if (!ret)                                  \
					break;                             \
				continue;                                  \
			}                                                  \
			ret = -ERESTARTSYS;                                \
			break;                                             \
		}                                                          \
		finish_wait(&wq, &__wait);                                 \
	} while (0)

/* Combines both results: above 0 is the jiffies left, 0 a timeout, and -ERESTARTSYS a signal. Keep
   it in a signed type, or the error reads as a very long time left. */
#define wait_event_interruptible_timeout(wq, condition, timeout)          \
	({                                                                \
		long __ret = timeout;                                     \
		if (!(condition))                                         \
			__wait_event_interruptible_timeout(wq, condition, \
							   __ret);        \
		__ret;                                                    \
	})

/* Differs from __wait_event_interruptible only in queueing as an exclusive waiter: one
   wake_up_interruptible wakes at most one such task, which avoids waking many when only one can go
   on. */
#define __wait_event_interruptible_exclusive(wq, condition, ret)       \
	do {                                                           \
		DEFINE_WAIT(__wait);                                   \
		for (;;) {                                             \
			prepare_to_wait_exclusive(&wq, &__wait,        \
						  TASK_INTERRUPTIBLE); \
			if (condition)                                 \
				break;                                 \
			if (!signal_pending(current)) {                \
				schedule();                            \
				continue;                              \
			}                                              \
			ret = -ERESTARTSYS;                            \
			break;                                         \
		}                                                      \
		finish_wait(&wq, &__wait);                             \
	} while (0)

#define wait_event_interruptible_exclusive(wq, condition)                   \
	({                                                                  \
		int __ret = 0;                                              \
		if (!(condition))                                           \
			__wait_event_interruptible_exclusive(wq, condition, \
							     __ret);        \
		__ret;                                                      \
	})

/* Old-style sleeps on a queue (sleep_on and friends). */
void sleep_on(wait_queue_head_t *q);
/* These sleeps take no condition, so a wake-up between the caller's own test and the call finds no
   waiter. The caller needs something that keeps the waker out until it sleeps, such as the big
   kernel lock, which is dropped in schedule(). */
long sleep_on_timeout(wait_queue_head_t *q, long timeout);
void interruptible_sleep_on(wait_queue_head_t *q);
long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout);

#endif
