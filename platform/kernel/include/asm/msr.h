/*
 * Extends the next asm/msr.h on the include path with timestamp macros that take their value from
 * get_cycles().
 */
#ifndef NK_ASM_MSR_H
#define NK_ASM_MSR_H

#include_next <asm/msr.h>
#include <asm/timex.h>

#define rdtscll(val) ((val) = get_cycles())
#define rdtscl(low) ((low) = (unsigned int)get_cycles())
/* A single reading supplies both halves, so they always belong together. */
#define rdtsc(low, high)                               \
	do {                                           \
		unsigned long long __t = get_cycles(); \
		(low) = (unsigned int)__t;             \
		(high) = (unsigned int)(__t >> 32);    \
	} while (0)
#define rdtscp(low, high, aux)    \
	do {                      \
		rdtsc(low, high); \
		(aux) = 0;        \
	} while (0)

#endif
