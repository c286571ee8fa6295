/*
 * Kernel timers on the node clock. A timer whose expires is J runs when the
 * clock reaches J (one already due runs at the next tick), in softirq context
 * on the CPU that added it. Timers due at the same tick run in order of
 * expiry, then of adding.
 */
#ifndef NK_LINUX_TIMER_H
#define NK_LINUX_TIMER_H

#include <linux/jiffies.h>
#include <linux/list.h>
#include <linux/spinlock.h>

struct timer_base_s;

struct timer_list {
	struct list_head
		entry; /* next is non-NULL while the timer is pending */
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	struct timer_base_s *base;
	unsigned long
		nk_seq; /* order of adding, among timers of equal expiry */
	int nk_cpu;	/* CPU the callback runs on */
};

#define TIMER_INITIALIZER(_function, _expires, _data)                      \
	{                                                                  \
		{NULL, NULL}, (_expires), (_function), (_data), NULL, 0, 0 \
	}
#define DEFINE_TIMER(_name, _function, _expires, _data) \
	struct timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

void init_timer(struct timer_list *timer);

static inline void setup_timer(struct timer_list *timer,
			       void (*function)(unsigned long),
			       unsigned long data)
{
	timer->function = function;
	timer->data = data;
	init_timer(timer);
}

static inline int timer_pending(const struct timer_list *timer)
{
	return __atomic_load_n(&timer->entry.next, __ATOMIC_ACQUIRE) != NULL;
}

void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int __mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
/* Deletes the timer and waits for a running callback to end. */
int del_timer_sync(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
#define del_singleshot_timer_sync(t) del_timer_sync(t)

#endif
