/*
 * Read-write semaphores (the generic spinlock-based version of 2.6.16):
 * waiters queue in order, and a waiting writer holds back later readers.
 */
#ifndef NK_LINUX_RWSEM_H
#define NK_LINUX_RWSEM_H

#include <linux/list.h>
#include <linux/spinlock.h>

struct rw_semaphore {
	int activity; /* 0 free, > 0 readers, -1 a writer; under wait_lock */
	spinlock_t wait_lock;
	struct list_head wait_list;
};

#define __RWSEM_INITIALIZER(name)                            \
	{                                                    \
		0, __SPIN_LOCK_UNLOCKED(name.wait_lock),     \
		{                                            \
			&(name).wait_list, &(name).wait_list \
		}                                            \
	}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem)
{
	sem->activity = 0;
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
int rwsem_is_locked(struct rw_semaphore *sem);

#endif
