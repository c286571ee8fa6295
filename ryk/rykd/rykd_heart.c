/*
 * Heartbeats: a registration that asked for one must beat within its period
 * or its service is ended. The timer only queues work; the work takes
 * rykd_mutex and decides.
 */
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include "rykd.h"

static void rykd_hb_timer(unsigned long data);
static void rykd_hb_expire(void *data);

void rykd_heart_init(struct rykd_reg *r, int i)
{
	setup_timer(&r->timer, rykd_hb_timer, (unsigned long)i);
	INIT_WORK(&r->work, rykd_hb_expire, r);
}

/* A period beyond RYKD_MAX_HRTBT is taken as that. */
void _rykd_set_heart(struct rykd_reg *r, int period)
{
	if (period > RYKD_MAX_HRTBT)
		period = RYKD_MAX_HRTBT;
	r->hrtbt = period;
	r->hb_expires = jiffies + (unsigned long)HZ * period;
	r->refcount++;
	mod_timer(&r->timer, r->hb_expires);
}

void _rykd_stop_heart(struct rykd_reg *r)
{
	if (r->hrtbt <= 0)
		return;
	/* The timer function only queues work, so waiting for it under the lock
	 * is safe. */
	del_timer_sync(&r->timer);
	r->hrtbt = 0;
	_rykd_put_reg(r);
}

static void rykd_hb_timer(unsigned long data)
{
	schedule_work(&reg[data].work);
}

static void rykd_hb_expire(void *data)
{
	struct rykd_reg *r = (struct rykd_reg *)data;

	if (!spin_trylock(&rykd_mutex)) {
		schedule_work(&r->work);
		yield();
		return;
	}
	/*
	 * The work may have waited while the entry beat again, stopped its
	 * heartbeat or was reset for another process: only a timer that really
	 * ran out with nothing since ends the service.
	 */
	if (r->hrtbt > 0 && !timer_pending(&r->timer) &&
	    time_after_eq(jiffies, r->hb_expires)) {
		_rykd_get_reg(r);
		_rykd_stop_heart(r);
		_rykd_term_svc(r);
		_rykd_put_reg(r);
	}
	spin_unlock(&rykd_mutex);
}

int do_heartbeat(struct rykd_reg *r)
{
	spin_lock(&rykd_mutex);
	if (r->hrtbt > 0) {
		r->hb_expires = jiffies + (unsigned long)HZ * r->hrtbt;
		mod_timer(&r->timer, r->hb_expires);
	}
	spin_unlock(&rykd_mutex);
	return 0;
}
