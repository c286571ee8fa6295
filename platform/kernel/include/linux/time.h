/*
 * Time of day. struct timeval and struct timespec are the C library's (the
 * system's <linux/time.h> defines them again for user space and cannot sit
 * beside the C library's, so it is not included). On a hand-driven node clock
 * the time of day moves with jiffies from the time the node booted.
 */
#ifndef NK_LINUX_TIME_H
#define NK_LINUX_TIME_H

#include <sys/time.h>
#include <time.h>

#include <linux/types.h>

#define NSEC_PER_SEC 1000000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_USEC 1000L
#define MSEC_PER_SEC 1000L

void do_gettimeofday(struct timeval *tv);
void getnstimeofday(struct timespec *ts);
struct timespec current_kernel_time(void);
unsigned long get_seconds(void);
#define CURRENT_TIME (current_kernel_time())
#define CURRENT_TIME_SEC ((struct timespec){(time_t)get_seconds(), 0})

static inline int timespec_equal(const struct timespec *a,
				 const struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const struct timeval *tv)
{
	return (s64)tv->tv_sec * NSEC_PER_SEC + tv->tv_usec * NSEC_PER_USEC;
}

#endif
