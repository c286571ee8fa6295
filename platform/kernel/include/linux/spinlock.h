/*
 * Spinlocks and read-write spinlocks. Taking one raises the preempt count of
 * the execution context (a sleep while it is held is reported); the _irqsave
 * forms store the previous interrupt state in flags (an unsigned long lvalue,
 * a structure field too) and turn interrupts off for the context; the _bh
 * forms disable bottom halves. Taking a spinlock this context already holds,
 * or releasing one it does not hold, is a BUG.
 */
#ifndef NK_LINUX_SPINLOCK_H
#define NK_LINUX_SPINLOCK_H

#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/spinlock_types.h>
#include <asm/atomic.h>
#include <asm/processor.h>
#include <asm/system.h>

void local_bh_disable(void);
void local_bh_enable(void);
/* The ip argument is dropped, so code that passes its caller's address still builds. */
#define local_bh_enable_ip(ip) local_bh_enable()
#define _local_bh_enable() local_bh_enable()

void _spin_lock(spinlock_t *lock);
int _spin_trylock(spinlock_t *lock);
void _spin_unlock(spinlock_t *lock);
/* Hands the previous interrupt state back as its result, not through a pointer; the
   spin_lock_irqsave macro assigns it to the caller's flags. */
unsigned long _spin_lock_irqsave(spinlock_t *lock);
void _spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void _spin_lock_irq(spinlock_t *lock);
void _spin_unlock_irq(spinlock_t *lock);
void _spin_lock_bh(spinlock_t *lock);
void _spin_unlock_bh(spinlock_t *lock);
int _spin_trylock_bh(spinlock_t *lock);
void _spin_unlock_wait(spinlock_t *lock);

void _read_lock(rwlock_t *lock);
void _read_unlock(rwlock_t *lock);
int _read_trylock(rwlock_t *lock);
void _write_lock(rwlock_t *lock);
void _write_unlock(rwlock_t *lock);
int _write_trylock(rwlock_t *lock);
/* The _irqsave read-write forms have functions for taking only; their release is put together in
   the unlock macros below from the plain unlock and local_irq_restore. */
unsigned long _read_lock_irqsave(rwlock_t *lock);
unsigned long _write_lock_irqsave(rwlock_t *lock);

static inline void spin_lock_init(spinlock_t *lock)
{
	/* For a lock that no context holds or waits for: on a held lock this would free it under its
	   holder and forget the owner. */
	__atomic_store_n(&lock->slock, 0u, __ATOMIC_RELEASE);
	__atomic_store_n(&lock->owner, (void *)0, __ATOMIC_RELAXED);
}

static inline void rwlock_init(rwlock_t *lock)
{
	__atomic_store_n(&lock->lock, 0u, __ATOMIC_RELEASE);
	__atomic_store_n(&lock->owner, (void *)0, __ATOMIC_RELAXED);
}

/* Tells that some context holds the lock, not which one, so assert_spin_locked also passes when
   the holder is another context. The answer may be out of date as soon as it is read. */
#define spin_is_locked(lock) \
	(__atomic_load_n(&(lock)->slock, __ATOMIC_ACQUIRE) != 0)
#define spin_can_lock(lock) (!spin_is_locked(lock))
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))
#define spin_unlock_wait(lock) _spin_unlock_wait(lock)

#define spin_lock(lock) _spin_lock(lock)
#define spin_unlock(lock) _spin_unlock(lock)
#define spin_trylock(lock) _spin_trylock(lock)
#define spin_lock_irq(lock) _spin_lock_irq(lock)
#define spin_unlock_irq(lock) _spin_unlock_irq(lock)
#define spin_lock_bh(lock) _spin_lock_bh(lock)
#define spin_unlock_bh(lock) _spin_unlock_bh(lock)
#define spin_trylock_bh(lock) _spin_trylock_bh(lock)
/* typecheck makes the compiler complain when flags is not an unsigned long. The macro assigns to
   flags itself, so callers pass the variable and not its address. */
#define spin_lock_irqsave(lock, flags)              \
	do {                                        \
		typecheck(unsigned long, flags);    \
		(flags) = _spin_lock_irqsave(lock); \
	} while (0)
#define spin_unlock_irqrestore(lock, flags)               \
	do {                                              \
		typecheck(unsigned long, flags);          \
		_spin_unlock_irqrestore((lock), (flags)); \
	} while (0)
/* Interrupts go off before the attempt, so the lock is never held with them on. Yields 1 with the
   lock held and interrupts off, or 0 after turning them on again, whatever their state was before;
   use it only where interrupts are known to be on. */
#define spin_trylock_irq(lock)               \
	({                                   \
		local_irq_disable();         \
		_spin_trylock(lock) ? 1 : ({ \
			local_irq_enable();  \
			0;                   \
		});                          \
	})
/* Unlike spin_trylock_irq, a failed attempt puts back the saved state, so this also suits callers
   that already run with interrupts off. After a 0 there is nothing left to restore. */
#define spin_trylock_irqsave(lock, flags)         \
	({                                        \
		local_irq_save(flags);            \
		_spin_trylock(lock) ? 1 : ({      \
			local_irq_restore(flags); \
			0;                        \
		});                               \
	})
#define _raw_spin_lock(lock) _spin_lock(lock)
#define _raw_spin_unlock(lock) _spin_unlock(lock)

#define read_lock(lock) _read_lock(lock)
#define read_unlock(lock) _read_unlock(lock)
#define read_trylock(lock) _read_trylock(lock)
#define write_lock(lock) _write_lock(lock)
#define write_unlock(lock) _write_unlock(lock)
#define write_trylock(lock) _write_trylock(lock)
#define read_lock_irqsave(lock, flags)              \
	do {                                        \
		typecheck(unsigned long, flags);    \
		(flags) = _read_lock_irqsave(lock); \
	} while (0)
#define write_lock_irqsave(lock, flags)              \
	do {                                         \
		typecheck(unsigned long, flags);     \
		(flags) = _write_lock_irqsave(lock); \
	} while (0)
/* The lock goes first: were interrupts back on while it is still held, a handler on this CPU that
   takes the write side would spin on the very reader it interrupted. */
#define read_unlock_irqrestore(lock, flags) \
	do {                                \
		_read_unlock(lock);         \
		local_irq_restore(flags);   \
	} while (0)
#define write_unlock_irqrestore(lock, flags) \
	do {                                 \
		_write_unlock(lock);         \
		local_irq_restore(flags);    \
	} while (0)
/* Saves nothing, and read_unlock_irq turns interrupts on unconditionally; a caller that may
   already have them off needs the _irqsave pair. */
#define read_lock_irq(lock)          \
	do {                         \
		local_irq_disable(); \
		_read_lock(lock);    \
	} while (0)
#define read_unlock_irq(lock)       \
	do {                        \
		_read_unlock(lock); \
		local_irq_enable(); \
	} while (0)
#define write_lock_irq(lock)         \
	do {                         \
		local_irq_disable(); \
		_write_lock(lock);   \
	} while (0)
#define write_unlock_irq(lock)       \
	do {                         \
		_write_unlock(lock); \
		local_irq_enable();  \
	} while (0)
/* Bottom halves go off before the lock is taken and come back after it is released, so none can
   run here in between and spin on it. */
#define read_lock_bh(lock)          \
	do {                        \
		local_bh_disable(); \
		_read_lock(lock);   \
	} while (0)
#define read_unlock_bh(lock)        \
	do {                        \
		_read_unlock(lock); \
		local_bh_enable();  \
	} while (0)
#define write_lock_bh(lock)         \
	do {                        \
		local_bh_disable(); \
		_write_lock(lock);  \
	} while (0)
#define write_unlock_bh(lock)        \
	do {                         \
		_write_unlock(lock); \
		local_bh_enable();   \
	} while (0)
/* Other readers do not matter here, only the writer bit. With three readers lock is 3:
   read_can_lock is true and write_can_lock false. With a writer it has 0x80000000 set and both are
   false. */
#define read_can_lock(lock) \
	(!(__atomic_load_n(&(lock)->lock, __ATOMIC_ACQUIRE) & NK_RW_WRITER))
#define write_can_lock(lock) \
	(__atomic_load_n(&(lock)->lock, __ATOMIC_ACQUIRE) == 0)

/* Decrements the count; when it reaches 0, returns 1 with the lock held. */
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))

#endif
