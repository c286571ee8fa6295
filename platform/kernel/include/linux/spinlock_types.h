#ifndef NK_LINUX_SPINLOCK_TYPES_H
#define NK_LINUX_SPINLOCK_TYPES_H

/*
 * slock: 0 free, 1 held. owner: the execution context holding it, for the
 * recursion and wrong-unlock checks. Both are read and written with atomic
 * builtins only.
 */
typedef struct {
	volatile unsigned int slock;
	void *owner;
} spinlock_t;

/*
 * Reader-preferring read-write spinlock, as Linux rwlocks: lock counts the
 * readers, with NK_RW_WRITER set while a writer holds it. A reader gets in
 * whenever no writer holds the lock, even while writers wait; so the read
 * side is recursive, and a writer can starve.
 */
typedef struct {
	volatile unsigned int lock;
	void *owner;
} rwlock_t;

#define NK_RW_WRITER 0x80000000u

#define SPIN_LOCK_UNLOCKED ((spinlock_t){0, 0})
#define RW_LOCK_UNLOCKED ((rwlock_t){0, 0})
#define __SPIN_LOCK_UNLOCKED(name) \
	{                          \
		0, 0               \
	}
#define __RW_LOCK_UNLOCKED(name) \
	{                        \
		0, 0             \
	}
#define DEFINE_SPINLOCK(x) spinlock_t x = {0, 0}
#define DEFINE_RWLOCK(x) rwlock_t x = {0, 0}

#endif
