/*
 * l0chan: the node side of the controller channel. Channel 0 goes up to the
 * blade controller through an uplink the controller's side sets; channel 1
 * brings batches down, handed to the registered callback on the channel's
 * own thread. The channel never calls a client's callback from inside a
 * client's call, because clients call it with their locks held.
 */
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "l0ch/chanctl.h"

#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/timer.h>
#include <linux/wait.h>

#include "l0ch/l0ryk.h"

DECLARE_WAIT_QUEUE_HEAD(ryk_wqs);
EXPORT_SYMBOL(ryk_wqs);
char halvern_vyx_cname[L0CH_CNAME_LEN];
EXPORT_SYMBOL(halvern_vyx_cname);

namespace {

struct Job {
	enum Kind { Up, Down } kind;
	std::vector<l0ch::Event> batch;
};

struct Channel {
	std::mutex mu;			/* everything below */
	std::condition_variable idle_cv;
	std::deque<Job> jobs;
	bool busy = false;
	uint64_t node_word = 0;
	int reg_down_rc = 0, reg_up_rc = 0;
	ch_down_callback_t down_cb = nullptr;
	ch_up_callback_t up_cb = nullptr;
	l0ch::Uplink uplink;
	int up_answer = 0;
	bool wants_room = false;
	std::vector<l0ch::Event> sent;
	unsigned ups = 0, downs = 0;
	/* Held while a callback runs, so unregistering waits for it. */
	std::mutex cb_mu;
};

Channel &chan()
{
	static Channel c;
	return c;
}

} // namespace

static struct task_struct *chan_task;
static DECLARE_WAIT_QUEUE_HEAD(chan_wq);
static struct timer_list chan_tick;
static int chan_pending; /* jobs queued, read by the thread's wait */

static void chan_tick_fn(unsigned long)
{
	wake_up_all(&ryk_wqs);
	mod_timer(&chan_tick, jiffies + HZ);
}

static void chan_queue(Job job)
{
	Channel &c = chan();
	{
		std::lock_guard g(c.mu);
		c.jobs.push_back(std::move(job));
		__atomic_add_fetch(&chan_pending, 1, __ATOMIC_SEQ_CST);
	}
	wake_up(&chan_wq);
}

static void chan_run(Job &job)
{
	Channel &c = chan();
	std::lock_guard cb(c.cb_mu);
	if (job.kind == Job::Up) {
		ch_up_callback_t fn;
		{
			std::lock_guard g(c.mu);
			fn = c.up_cb;
			if (fn)
				c.ups++;
		}
		if (fn)
			fn(0);
	} else {
		ch_down_callback_t fn;
		{
			std::lock_guard g(c.mu);
			fn = c.down_cb;
			if (fn)
				c.downs++;
		}
		if (fn && !job.batch.empty())
			fn(1, job.batch.data(), (int)job.batch.size());
	}
	wake_up_all(&ryk_wqs);
}

static int chan_thread(void *)
{
	Channel &c = chan();
	for (;;) {
		wait_event_interruptible(chan_wq,
					 __atomic_load_n(&chan_pending, __ATOMIC_SEQ_CST) ||
						 kthread_should_stop());
		if (kthread_should_stop())
			break;
		Job job;
		{
			std::lock_guard g(c.mu);
			if (c.jobs.empty())
				continue;
			job = std::move(c.jobs.front());
			c.jobs.pop_front();
			c.busy = true;
		}
		chan_run(job);
		{
			std::lock_guard g(c.mu);
			__atomic_sub_fetch(&chan_pending, 1, __ATOMIC_SEQ_CST);
			c.busy = false;
		}
		c.idle_cv.notify_all();
	}
	std::lock_guard g(c.mu);
	c.jobs.clear();
	__atomic_store_n(&chan_pending, 0, __ATOMIC_SEQ_CST);
	c.busy = false;
	c.idle_cv.notify_all();
	return 0;
}

int l0ryk_get_proc_id(void *node_word)
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	memcpy(node_word, &c.node_word, 8);
	return 0;
}
EXPORT_SYMBOL(l0ryk_get_proc_id);

int register_ch_down(int ch, ch_down_callback_t cb, int)
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	if (ch != 1 || !cb)
		return -EINVAL;
	if (c.reg_down_rc)
		return c.reg_down_rc;
	if (c.down_cb)
		return -EBUSY;
	c.down_cb = cb;
	return 0;
}
EXPORT_SYMBOL(register_ch_down);

int register_ch_up(int ch, ch_up_callback_t cb, int, int)
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	if (ch != 0 || !cb)
		return -EINVAL;
	if (c.reg_up_rc)
		return c.reg_up_rc;
	if (c.up_cb)
		return -EBUSY;
	c.up_cb = cb;
	return 0;
}
EXPORT_SYMBOL(register_ch_up);

void unregister_ch_down(int ch)
{
	Channel &c = chan();
	if (ch != 1)
		return;
	{
		std::lock_guard g(c.mu);
		c.down_cb = nullptr;
	}
	std::lock_guard cb(c.cb_mu); /* a callback under way ends first */
}
EXPORT_SYMBOL(unregister_ch_down);

void unregister_ch_up(int ch)
{
	Channel &c = chan();
	if (ch != 0)
		return;
	{
		std::lock_guard g(c.mu);
		c.up_cb = nullptr;
		c.wants_room = false;
	}
	std::lock_guard cb(c.cb_mu);
}
EXPORT_SYMBOL(unregister_ch_up);

int ch_send_event(int ch, void *event)
{
	Channel &c = chan();
	if (ch != 0 || !event)
		return -EINVAL;
	l0ch::Event ev;
	memcpy(ev.data(), event, ev.size());
	l0ch::Uplink up;
	int rc = 0;
	{
		std::lock_guard g(c.mu);
		if (c.uplink)
			up = c.uplink;
		else if ((rc = c.up_answer) == 0)
			c.sent.push_back(ev);
	}
	/* Outside the lock: the controller's side may hand batches back. */
	if (up)
		rc = up(ev);
	if (rc > 0) {
		std::lock_guard g(c.mu);
		c.wants_room = true;
	}
	if (rc == 0)
		wake_up_all(&ryk_wqs);
	return rc;
}
EXPORT_SYMBOL(ch_send_event);

static int __init l0chan_init(void)
{
	struct task_struct *t = kthread_run(chan_thread, NULL, "l0chan");
	if (IS_ERR(t))
		return PTR_ERR(t);
	chan_task = t;
	setup_timer(&chan_tick, chan_tick_fn, 0);
	mod_timer(&chan_tick, jiffies + HZ);
	return 0;
}

static void __exit l0chan_exit(void)
{
	del_timer_sync(&chan_tick);
	if (chan_task)
		kthread_stop(chan_task);
	chan_task = NULL;
}

module_init(l0chan_init);
module_exit(l0chan_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("controller channel, node side");

namespace l0ch {

void reset()
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	c.node_word = 0;
	c.reg_down_rc = c.reg_up_rc = 0;
	c.uplink = nullptr;
	c.up_answer = 0;
	c.wants_room = false;
	c.sent.clear();
	c.ups = c.downs = 0;
}

void set_node_word(uint64_t word)
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	c.node_word = word;
}

void set_register_results(int down, int up)
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	c.reg_down_rc = down;
	c.reg_up_rc = up;
}

bool down_registered()
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	return c.down_cb != nullptr;
}

bool up_registered()
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	return c.up_cb != nullptr;
}

void set_uplink(Uplink up)
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	c.uplink = std::move(up);
}

void set_up_answer(int answer)
{
	Channel &c = chan();
	bool room_now;
	{
		std::lock_guard g(c.mu);
		c.up_answer = answer;
		room_now = answer == 0 && c.wants_room;
		if (room_now)
			c.wants_room = false;
	}
	if (room_now)
		room();
}

std::vector<Event> take_sent()
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	return std::exchange(c.sent, {});
}

void room()
{
	chan_queue(Job{Job::Up, {}});
}

void deliver(std::vector<Event> batch)
{
	chan_queue(Job{Job::Down, std::move(batch)});
}

void tick()
{
	wake_up_all(&ryk_wqs);
}

void sync()
{
	Channel &c = chan();
	std::unique_lock lk(c.mu);
	c.idle_cv.wait(lk, [&] { return (c.jobs.empty() && !c.busy) || !chan_task; });
}

unsigned up_callbacks()
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	return c.ups;
}

unsigned down_batches()
{
	Channel &c = chan();
	std::lock_guard g(c.mu);
	return c.downs;
}

} // namespace l0ch
