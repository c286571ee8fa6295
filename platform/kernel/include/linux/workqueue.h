/*
 * Work items (2.6.16 form: the function takes the data pointer) run in process
 * context by worker kernel threads: the shared queue "events" behind
 * schedule_work, and the queues that create_workqueue makes (one worker each).
 * A work item that is pending is not queued again; its function may queue it
 * again. Delayed work waits for its timer first.
 */
#ifndef NK_LINUX_WORKQUEUE_H
#define NK_LINUX_WORKQUEUE_H

#include <linux/bitops.h>
#include <linux/list.h>
#include <linux/timer.h>

struct workqueue_struct;

struct work_struct {
	unsigned long pending;
	struct list_head entry;
	void (*func)(void *);
	void *data;
	void *wq_data;
	struct timer_list timer;
};

#define __WORK_INITIALIZER(n, f, d)                          \
	{                                                    \
		0, {&(n).entry, &(n).entry}, (f), (d), NULL, \
			TIMER_INITIALIZER(NULL, 0, 0)        \
	}
#define DECLARE_WORK(n, f, d) struct work_struct n = __WORK_INITIALIZER(n, f, d)

#define PREPARE_WORK(_work, _func, _data) \
	do {                              \
		(_work)->func = (_func);  \
		(_work)->data = (_data);  \
	} while (0)

#define INIT_WORK(_work, _func, _data)                   \
	do {                                             \
		INIT_LIST_HEAD(&(_work)->entry);         \
		(_work)->pending = 0;                    \
		PREPARE_WORK((_work), (_func), (_data)); \
		init_timer(&(_work)->timer);             \
	} while (0)

struct workqueue_struct *__create_workqueue(const char *name, int singlethread);
#define create_workqueue(name) __create_workqueue((name), 0)
#define create_singlethread_workqueue(name) __create_workqueue((name), 1)
void destroy_workqueue(struct workqueue_struct *wq);

int queue_work(struct workqueue_struct *wq, struct work_struct *work);
int queue_delayed_work(struct workqueue_struct *wq, struct work_struct *work,
		       unsigned long delay);
void flush_workqueue(struct workqueue_struct *wq);

int schedule_work(struct work_struct *work);
int schedule_delayed_work(struct work_struct *work, unsigned long delay);
int schedule_delayed_work_on(int cpu, struct work_struct *work,
			     unsigned long delay);
void flush_scheduled_work(void);
int current_is_keventd(void);
int keventd_up(void);

/* Stops a delayed work's timer; 1 when the work was waiting for it. */
static inline int cancel_delayed_work(struct work_struct *work)
{
	int ret = del_timer_sync(&work->timer);
	if (ret)
		clear_bit(0, &work->pending);
	return ret;
}
void cancel_rearming_delayed_work(struct work_struct *work);
void cancel_rearming_delayed_workqueue(struct workqueue_struct *wq,
				       struct work_struct *work);

#endif
