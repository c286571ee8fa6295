/*
 * Interrupt context of the calling execution context: hard interrupt,
 * softirq (timers, tasklets, bottom halves disabled) and atomic.
 */
#ifndef NK_LINUX_HARDIRQ_H
#define NK_LINUX_HARDIRQ_H

#include <linux/preempt.h>
#include <linux/smp.h>

/* One counter holds three nesting depths: preemption in bits 0 to 7, softirq in 8 to 15 and hard
   interrupt in 16 to 27. PREEMPT_ACTIVE is bit 28, clear of them all. */
#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 12
#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define PREEMPT_ACTIVE 0x10000000

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK))
/* The result is the masked count, not 0 or 1: one hard interrupt level reads 0x10000. */
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
/* PREEMPT_ACTIVE is masked out, so that flag alone does not count as atomic. */
#define in_atomic() ((preempt_count() & ~PREEMPT_ACTIVE) != 0)

/* Entries nest by adding, so each needs its matching exit. */
#define irq_enter() add_preempt_count(HARDIRQ_OFFSET)
#define irq_exit() sub_preempt_count(HARDIRQ_OFFSET)
#define nmi_enter() irq_enter()
#define nmi_exit() sub_preempt_count(HARDIRQ_OFFSET)

void synchronize_irq(unsigned int irq);

#endif
