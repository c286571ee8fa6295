/*
 * jiffies at HZ = 250 on the node clock (nk/node.h: a test moves it by hand,
 * or it follows real time, read from the host's monotonic clock). `jiffies`
 * reads the clock atomically; it is a macro, so it cannot be assigned and no
 * other identifier may be named so.
 */
#ifndef NK_LINUX_JIFFIES_H
#define NK_LINUX_JIFFIES_H

#include <linux/kernel.h>
#include <linux/time.h>
#include <linux/types.h>
#include <asm/param.h>

extern unsigned long nk_jiffies_var;
/* Nonzero while the clock follows real time: jiffies are worked out when read.
 */
extern int nk_jiffies_follow;
unsigned long nk_jiffies_now(void);

static inline unsigned long nk_jiffies(void)
{
	if (__atomic_load_n(&nk_jiffies_follow, __ATOMIC_ACQUIRE))
		return nk_jiffies_now();
	return __atomic_load_n(&nk_jiffies_var, __ATOMIC_ACQUIRE);
}

#define jiffies (nk_jiffies())
#define jiffies_64 ((u64)nk_jiffies())
static inline u64 get_jiffies_64(void)
{
	return nk_jiffies();
}

/* 2.6 starts the clock five minutes before the 32-bit wrap. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_after64(a, b) ((s64)(b) - (s64)(a) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)(a) - (s64)(b) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)

#define MAX_JIFFY_OFFSET ((~0UL >> 1) - 1)

static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (1000 / HZ) * j;
}
static inline unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (1000000 / HZ) * j;
}
static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	if (m > jiffies_to_msecs(MAX_JIFFY_OFFSET))
		return MAX_JIFFY_OFFSET;
	return (m + (1000 / HZ) - 1) / (1000 / HZ);
}
static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	return (u + (1000000 / HZ) - 1) / (1000000 / HZ);
}
static inline unsigned long timespec_to_jiffies(const struct timespec *value)
{
	return (unsigned long)value->tv_sec * HZ +
	       (value->tv_nsec + (1000000000L / HZ) - 1) / (1000000000L / HZ);
}
static inline void jiffies_to_timespec(const unsigned long j,
				       struct timespec *value)
{
	value->tv_sec = j / HZ;
	value->tv_nsec = (j % HZ) * (1000000000L / HZ);
}
static inline unsigned long timeval_to_jiffies(const struct timeval *value)
{
	return (unsigned long)value->tv_sec * HZ +
	       (value->tv_usec + (1000000L / HZ) - 1) / (1000000L / HZ);
}
static inline void jiffies_to_timeval(const unsigned long j,
				      struct timeval *value)
{
	value->tv_sec = j / HZ;
	value->tv_usec = (j % HZ) * (1000000L / HZ);
}
static inline clock_t jiffies_to_clock_t(long x)
{
	return x / (HZ / USER_HZ);
}

#endif
