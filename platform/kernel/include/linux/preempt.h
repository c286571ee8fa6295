/*
 * The preempt count of the calling execution context (each host thread has
 * its own). Spinlocks raise it, so a sleep while one is held is detected.
 */
#ifndef NK_LINUX_PREEMPT_H
#define NK_LINUX_PREEMPT_H

#include <linux/linkage.h>

int nk_preempt_count(void);
void nk_preempt_add(int val);
void nk_preempt_sub(int val);

#define preempt_count() nk_preempt_count()
#define add_preempt_count(val) nk_preempt_add(val)
#define sub_preempt_count(val) nk_preempt_sub(val)
#define inc_preempt_count() add_preempt_count(1)
#define dec_preempt_count() sub_preempt_count(1)
#define preempt_disable() inc_preempt_count()
#define preempt_enable_no_resched() dec_preempt_count()
#define preempt_enable() dec_preempt_count()
#define preempt_check_resched() \
	do {                    \
	} while (0)

#endif
