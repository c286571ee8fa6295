/*
 * Sleeping mutexes (new in 2.6.16): one owner, waiters served in order.
 * Unlocking a mutex the task does not hold, or locking one it holds, is a BUG.
 */
#ifndef NK_LINUX_MUTEX_H
#define NK_LINUX_MUTEX_H

#include <linux/list.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>

struct mutex {
	atomic_t count; /* 1 free, 0 held, negative held with waiters */
	spinlock_t wait_lock;
	struct list_head wait_list;
	struct task_struct *owner;
};

#define __MUTEX_INITIALIZER_NK(name)                                  \
	{                                                             \
		ATOMIC_INIT(1), __SPIN_LOCK_UNLOCKED(name.wait_lock), \
			{&(name).wait_list, &(name).wait_list}, NULL  \
	}
#define DEFINE_MUTEX(mutexname) \
	struct mutex mutexname = __MUTEX_INITIALIZER_NK(mutexname)

static inline void mutex_init(struct mutex *lock)
{
	atomic_set(&lock->count, 1);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	lock->owner = NULL;
}

void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);

static inline int mutex_is_locked(struct mutex *lock)
{
	return atomic_read(&lock->count) != 1;
}

#endif
