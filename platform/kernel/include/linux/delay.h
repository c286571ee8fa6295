/*
 * Busy waits (udelay, ndelay, mdelay: real time, whatever the node clock) and
 * sleeps (msleep, ssleep: node-clock jiffies, so on a hand-driven clock they
 * end when the test has moved the clock far enough).
 */
#ifndef NK_LINUX_DELAY_H
#define NK_LINUX_DELAY_H

#include <linux/kernel.h>

void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
#define mdelay(n) udelay((n)*1000UL)

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
static inline void ssleep(unsigned int seconds)
{
	msleep(seconds * 1000);
}

#endif
