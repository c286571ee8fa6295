/*
 * The big kernel lock: recursive per task, and dropped while its holder
 * sleeps in schedule(), then taken again, as in 2.6.
 */
#ifndef NK_LINUX_SMP_LOCK_H
#define NK_LINUX_SMP_LOCK_H

#include <linux/sched.h>

void lock_kernel(void);
void unlock_kernel(void);
int nk_kernel_locked(void);
#define kernel_locked() nk_kernel_locked()

#endif
