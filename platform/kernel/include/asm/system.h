/*
 * Barriers, xchg/cmpxchg and the interrupt flag of the calling context.
 * local_irq_save stores the previous state in an unsigned long lvalue (which
 * may be a structure field) and turns interrupts off for this execution
 * context; local_irq_restore puts the saved state back.
 */
#ifndef NK_ASM_SYSTEM_H
#define NK_ASM_SYSTEM_H

#include <linux/kernel.h>

#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define read_barrier_depends() \
	do {                   \
	} while (0)
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#define smp_read_barrier_depends() \
	do {                       \
	} while (0)
#define set_mb(var, value)                                           \
	do {                                                         \
		__atomic_store_n(&(var), (value), __ATOMIC_SEQ_CST); \
	} while (0)
#define set_wmb(var, value)      \
	do {                     \
		(var) = (value); \
		wmb();           \
	} while (0)

#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, o, n)                                         \
	({                                                         \
		__typeof__(*(ptr)) __old = (o);                    \
		__atomic_compare_exchange_n((ptr), &__old, (n), 0, \
					    __ATOMIC_SEQ_CST,      \
					    __ATOMIC_SEQ_CST);     \
		__old;                                             \
	})

/* The x86 interrupt flag bit, as kept in saved flags. */
#define NK_IRQ_ENABLED_FLAG 0x200UL

unsigned long nk_local_irq_save(void);
void nk_local_irq_restore(unsigned long flags);
void nk_local_irq_disable(void);
void nk_local_irq_enable(void);
unsigned long nk_local_save_flags(void);

#define local_irq_save(flags)                    \
	do {                                     \
		typecheck(unsigned long, flags); \
		(flags) = nk_local_irq_save();   \
	} while (0)
#define local_irq_restore(flags)                 \
	do {                                     \
		typecheck(unsigned long, flags); \
		nk_local_irq_restore(flags);     \
	} while (0)
#define local_save_flags(flags)                  \
	do {                                     \
		typecheck(unsigned long, flags); \
		(flags) = nk_local_save_flags(); \
	} while (0)
#define local_irq_disable() nk_local_irq_disable()
#define local_irq_enable() nk_local_irq_enable()
#define irqs_disabled_flags(flags) (!((flags)&NK_IRQ_ENABLED_FLAG))
#define irqs_disabled() irqs_disabled_flags(nk_local_save_flags())
#define safe_halt() \
	do {        \
	} while (0)

#endif
