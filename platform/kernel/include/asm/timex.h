/*
 * The time-stamp counter: get_cycles() counts at cpu_khz kHz from a monotonic
 * host clock (it moves in real time whatever the node clock does).
 */
#ifndef NK_ASM_TIMEX_H
#define NK_ASM_TIMEX_H

#include <linux/types.h>
#include <asm/param.h>

typedef unsigned long long cycles_t;

extern unsigned int cpu_khz;
cycles_t get_cycles(void);
#define CLOCK_TICK_RATE 1193182
#define vxtime_lock() \
	do {          \
	} while (0)
#define vxtime_unlock() \
	do {            \
	} while (0)

#endif
