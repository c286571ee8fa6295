/*
 * Simulated CPUs. Each host thread runs on one simulated CPU of the node
 * (settable through nk/context.h); smp_call_function runs a function on every
 * other online CPU in interrupt context.
 */
#ifndef NK_LINUX_SMP_H
#define NK_LINUX_SMP_H

#include <linux/cpumask.h>
#include <linux/kernel.h>
#include <linux/preempt.h>

int nk_smp_processor_id(void);

#define smp_processor_id() nk_smp_processor_id()
#define raw_smp_processor_id() nk_smp_processor_id()
#define _smp_processor_id() nk_smp_processor_id()
#define get_cpu()                   \
	({                          \
		preempt_disable();  \
		smp_processor_id(); \
	})
#define put_cpu() preempt_enable()
#define put_cpu_no_resched() preempt_enable_no_resched()

/* Runs func(info) on every other online CPU, in interrupt context. Returns
 * once every call has started, or ended when wait is set. */
int smp_call_function(void (*func)(void *info), void *info, int nonatomic,
		      int wait);
/* The same on every online CPU, this one included (with interrupts off). */
int on_each_cpu(void (*func)(void *info), void *info, int retry, int wait);
int smp_call_function_single(int cpu, void (*func)(void *info), void *info,
			     int nonatomic, int wait);

#define smp_send_stop() \
	do {            \
	} while (0)

#endif
