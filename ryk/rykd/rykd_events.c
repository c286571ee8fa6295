/*
 * Delivery and subscriptions: events queued until every subscriber has
 * taken its instance, subscriptions in per-code buckets, and the process
 * operations that may wait for the event pool. Everything here runs under
 * rykd_mutex.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/time.h>
#include <linux/wait.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <linux/capability.h>

#include "l0ch/l0ryk.h"
#include "rykd.h"

/* Carries events from a sender to the processes that subscribed to them. _rykd_send_event adds the
   service-id header and calls L0_send, then _local_event takes the header off again and queues an
   instance for each matching id of each matching subscription. do_get_message hands out one
   instance at a time, and the last one gone frees the event. Steps that can run out of pool memory
   go through rykd_wait_loop, which sleeps without the lock between attempts; copies to and from
   the user are made without it too. */
static LIST_HEAD(rykd_events);
static LIST_HEAD(evsubs);

void rykd_events_init(void)
{
	INIT_LIST_HEAD(&rykd_events);
	INIT_LIST_HEAD(&evsubs);
}

static void rykd_evt_put(struct rykd_evt *e)
{
	/* The count is the number of instances linked to the event, so the last one taken or dropped
	   removes it from rykd_events. */
	if (--e->refcnt > 0)
		return;
	list_del(&e->list);
	if (e->nids > 1)
		rykd_free_svid_ids(e->ids);
	rykd_free_evt(e);
}

static void rykd_drop_instances(struct rykd_sub *s)
{
	while (s->head) {
		struct rykd_evi *evi = s->head;

		/* Unhooked first, so the list head does not point at a record that is being freed. */
		s->head = evi->next;
		rykd_evt_put(evi->evt);
		rykd_free_evi(evi);
	}
	s->tail = NULL;
}

static void rykd_unlink_sub(struct rykd_sub *s)
{
	struct rykd_bucket *b = s->bucket;

	list_del(&s->bucket_list);
	/* A bucket does not outlive its last subscription; local_subscribe_step makes a new one when
	   the code is wanted again. */
	if (list_empty(&b->subs)) {
		list_del(&b->list);
		rykd_free_evsubent(b);
	}
	list_del(&s->owner_list);
	rykd_free_sub(s);
}

/* A registration's subscriptions go with it, and their instances. */
void rykd_drop_subs(struct rykd_reg *r)
{
	/* Takes the first entry anew each round because rykd_unlink_sub frees it. The caller holds
	   rykd_mutex. */
	while (!list_empty(&r->subs)) {
		struct rykd_sub *s =
			list_entry(r->subs.next, struct rykd_sub, owner_list);

		rykd_drop_instances(s);
		if (s->forwarded)
			L0_unsubscribe(s->code, &s->filter);
		rykd_unlink_sub(s);
	}
}

/* ---- delivery ---- */

static int link_sub(struct rykd_sub *s, struct rykd_evt *e)
{
	int i, n = 0;

	/* An owner that is closing gets nothing more queued. */
	if (!s->owner || (s->owner->flags & REG_RELEASING))
		return 0;
	for (i = 0; i < e->nids; i++) {
		struct rykd_evi *evi;

		if (!vk_filter_match(&s->filter, &e->ids[i]))
			continue;
		evi = rykd_alloc_evi();
		/* Instances linked before the failure remain valid, so their number is returned and the
		   event stays queued for them. */
		if (!evi) {
			printk("link_event: no memory!!!\n");
			return n;
		}
		evi->idx = i;
		evi->evt = e;
		evi->next = NULL;
		if (s->tail)
			s->tail->next = evi;
		else
			s->head = evi;
		s->tail = evi;
		e->refcnt++;
		up(&s->owner->sem);
		n++;
	}
	return n;
}

/*
 * Takes the service-id header out of a queued event. The header comes from
 * processes and from the controller, so nothing in it is trusted.
 */
static int process_svc_gen(struct rykd_evt *e)
{
	vk_event_t *ev = &e->ev;
	int len = ev->ev_len, count, hdr;

	if (len < 4 || len > VK_EV_DATA) {
		printk("process_svc_gen(): bad event length %d\n", len);
		return -EINVAL;
	}
	if (ev->ev_data[0] == 0) {
		printk("process_svc_gen(): no service id data found\n");
		return -EINVAL;
	}
	/* The header is a 4-byte count followed by ids of 16 bytes each: with a count of 3 the ids
	   fill data bytes 4 to 51. memcpy is used as the data need not be aligned. */
	memcpy(&count, ev->ev_data, 4);
	if (count <= 0) {
		printk("process_svc_gen(): number of service id 0\n");
		return -EINVAL;
	}
	/* The upper limit is tested first, so the length is worked out only for a count within range. */
	if (count > VK_SVC_GEN_MAX || VK_SVC_GEN_LEN(count) > len) {
		printk("process_svc_gen(): %d service ids do not fit %d "
		       "bytes\n",
		       count, len);
		return -EINVAL;
	}
	hdr = VK_SVC_GEN_LEN(count);
	if (count == 1) {
		memcpy(&ev->ev_gen, ev->ev_data + 4, 16);
		e->ids = &ev->ev_gen;
	} else {
		e->ids = rykd_alloc_svid_ids(count);
		if (!e->ids)
			return -ENOMEM;
		memcpy(e->ids, ev->ev_data + 4, 16 * count);
	}
	e->nids = count;
	/* Source and target overlap, hence memmove. Afterwards data and length describe the payload
	   alone, which is what a reader receives. */
	memmove(ev->ev_data, ev->ev_data + hdr, VK_EV_DATA - hdr);
	ev->ev_len = len - hdr;
	return 0;
}

/* Returns 0 also when nobody subscribes; the event is then freed at once, since no instance would
   ever do it. */
int _local_event(vk_event_t *ev)
{
	struct rykd_bucket *b;
	struct rykd_sub *s;
	struct rykd_evt *e;
	int rc, linked = 0;

	if (ev->ev_id == ec_log_msg)
		return 0;
	e = rykd_alloc_evt();
	if (!e)
		return -ENOMEM;
	memcpy(&e->ev, ev, sizeof(*ev));
	/* link_sub adds one per instance. The event has no reference of its own. */
	e->refcnt = 0;
	e->nids = 0;
	e->ids = NULL;
	rc = process_svc_gen(e);
	if (rc) {
		rykd_free_evt(e);
		return rc;
	}
	list_add_tail(&e->list, &rykd_events);
	list_for_each_entry(b, &evsubs, list)
	{
		if (b->code != VK_EC_ANY && b->code != e->ev.ev_id)
			continue;
		list_for_each_entry(s, &b->subs, bucket_list) linked +=
			link_sub(s, e);
	}
	if (!linked) {
		list_del(&e->list);
		if (e->nids > 1)
			rykd_free_svid_ids(e->ids);
		rykd_free_evt(e);
	}
	return 0;
}

/* L0_send goes first, and if it fails the event is not delivered locally either. */
int _rykd_send_event(vk_event_t *ev)
{
	int len = ev->ev_len, rc;

	if (len < 0)
		len = 0;
	/* Compared, never summed: a huge length must not wrap into range. */
	if (len > VK_MAX_NODE_PAYLOAD)
		return -EOVERFLOW;
	memmove(ev->ev_data + VK_SVC_GEN_LEN(1), ev->ev_data, len);
	/* These four bytes are the count 1, low byte first, as process_svc_gen reads it back. The
	   payload had to move up beforehand or it would be overwritten. */
	ev->ev_data[0] = 1;
	ev->ev_data[1] = ev->ev_data[2] = ev->ev_data[3] = 0;
	memcpy(ev->ev_data + 4, &ev->ev_gen, 16);
	ev->ev_len = len + VK_SVC_GEN_LEN(1);
	rc = L0_send(ev);
	if (rc < 0)
		return rc;
	return _local_event(ev);
}

int rykd_kernel_event(int code, const void *data, int len, int prio,
		      const vk_service_id_t *src, const vk_service_id_t *gen)
{
	vk_event_t ev;
	struct timeval tv;

	if (len > VK_EV_DATA || len < 0)
		return -EINVAL;
	memset(&ev, 0, sizeof(ev));
	ev.ev_id = code;
	ev.ev_gen = *gen;
	ev.ev_src = *src;
	do_gettimeofday(&tv);
	ev._ev_stp.tv_sec = tv.tv_sec;
	ev._ev_stp.tv_usec = tv.tv_usec;
	ev.ev_priority = prio;
	ev.ev_len = len;
	/* With NULL data and a positive len, the zeros from the memset are sent. */
	if (data && len)
		memcpy(ev.ev_data, data, len);
	return _rykd_send_event(&ev);
}

/* ---- process operations that may wait for the pool ---- */

static int rykd_wait_loop(int (*step)(void *), void *arg, const char *retry)
{
	DEFINE_WAIT(wait);
	int tries = 0, rc;

	for (;;) {
		/* The task is on the wait queue before it tries, so pool memory returned just after a
		   failed try still wakes it and schedule() does not sleep past it. */
		prepare_to_wait_exclusive(&ryk_wqs, &wait, TASK_INTERRUPTIBLE);
		spin_lock(&rykd_mutex);
		rc = step(arg);
		spin_unlock(&rykd_mutex);
		if (rc == -ENOMEM)
			schedule();
		finish_wait(&ryk_wqs, &wait);
		if (rc != -ENOMEM)
			return rc;
		if (++tries % 30 == 0)
			printk(retry, current->pid);
		/* Looked at only after a failed attempt, so an operation that succeeds at once is not cut
		   short by a signal. */
		if (signal_pending(current))
			return -EINTR;
	}
}

struct send_ctx {
	struct rykd_reg *r;
	const vk_event_t *orig;
};

static int send_step(void *arg)
{
	struct send_ctx *c = (struct send_ctx *)arg;
	/* Each attempt starts from a fresh copy, because _rykd_send_event shifts the data and adds to
	   the length. */
	vk_event_t ev = *c->orig;

	/* Replaces whatever source the process filled in with the registered id. */
	ev.ev_src = c->r->id;
	return _rykd_send_event(&ev);
}

int do_send(struct rykd_reg *r, vk_event_t __user *uev)
{
	struct send_ctx c;
	vk_event_t ev;
	struct timeval tv;
	int rc;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(&ev, uev, sizeof(ev)))
		return -EFAULT;
	do_gettimeofday(&tv);
	ev._ev_stp.tv_sec = tv.tv_sec;
	ev._ev_stp.tv_usec = tv.tv_usec;
	c.r = r;
	c.orig = &ev;
	rc = rykd_wait_loop(send_step, &c,
			    "ryk do_send() [%d]: _rykd_send_event couldn't "
			    "allocate memory from pool. retrying.\n");
	if (rc)
		printk("ryk: do_send() failed\n");
	return rc;
}

static struct rykd_bucket *find_bucket(int code)
{
	struct rykd_bucket *b;

	list_for_each_entry(b, &evsubs, list) if (b->code == code) return b;
	return NULL;
}

/* True if the filter's node differs from ours in id or type, which includes a wildcard node unless
   nodeid holds that same pair. */
static int is_forwarded(const vk_service_id_t *f)
{
	return node_nid(&f->svid_node) != node_nid(&nodeid) ||
	       node_type(&f->svid_node) != node_type(&nodeid);
}

static void rykd_remove_sub(struct rykd_sub *s)
{
	rykd_drop_instances(s);
	rykd_unlink_sub(s);
}

struct sub_ctx {
	struct rykd_reg *r;
	ryk_sub_req *req;
	struct rykd_sub *s;
};

static int local_subscribe_step(void *arg)
{
	struct sub_ctx *c = (struct sub_ctx *)arg;
	struct rykd_bucket *b = find_bucket(c->req->code), *nb = NULL;
	struct rykd_sub *s = rykd_alloc_sub();
	struct rykd_evt *e;

	if (!b)
		nb = rykd_alloc_evsubent();
	/* One of the two allocations may have succeeded; it goes back, so the retry starts with
	   nothing held. */
	if (!s || (!b && !nb)) {
		if (s)
			rykd_free_sub(s);
		if (nb)
			rykd_free_evsubent(nb);
		return -ENOMEM;
	}
	if (nb) {
		nb->code = c->req->code;
		INIT_LIST_HEAD(&nb->subs);
		list_add_tail(&nb->list, &evsubs);
		b = nb;
	}
	memset(s, 0, sizeof(*s));
	s->code = c->req->code;
	s->filter = c->req->filter;
	s->forwarded = is_forwarded(&s->filter);
	s->owner = c->r;
	s->bucket = b;
	list_add_tail(&s->owner_list, &c->r->subs);
	list_add_tail(&s->bucket_list, &b->subs);
	/* Gives the new subscriber the events still queued for others. One that was already taken by
	   everybody is gone and is not seen. */
	list_for_each_entry(e, &rykd_events, list)
	{
		if (e->ev.ev_id == ec_log_msg)
			continue;
		if (s->code == VK_EC_ANY || s->code == e->ev.ev_id)
			link_sub(s, e);
	}
	c->s = s;
	return 0;
}

static int l0_subscribe_step(void *arg)
{
	struct sub_ctx *c = (struct sub_ctx *)arg;

	return L0_subscribe(c->s->code, &c->s->filter);
}

int do_subscribe(struct rykd_reg *r, ryk_sub_req __user *ureq)
{
	struct sub_ctx c = {r, NULL, NULL};
	ryk_sub_req req;
	u64 handle;
	int rc;

	if (copy_from_user(&req, ureq, sizeof(req)))
		return -EFAULT;
	if (req.code == ec_log_msg)
		return -EINVAL;
	c.req = &req;
	rc = rykd_wait_loop(local_subscribe_step, &c,
			    "ryk do_subscribe() [%d]: _local_subscribe "
			    "couldn't allocate memory from pool. retrying.\n");
	if (rc)
		goto fail;
	if (c.s->forwarded) {
		rc = rykd_wait_loop(
			l0_subscribe_step, &c,
			"ryk do_subscribe() [%d]: L0_subscribe couldn't "
			"allocate memory from pool. retrying.\n");
		/* The local half is already in place and has to be undone, or it would stay without a
		   handle known to the process. */
		if (rc) {
			spin_lock(&rykd_mutex);
			rykd_remove_sub(c.s);
			spin_unlock(&rykd_mutex);
			goto fail;
		}
	}
	handle = (u64)(unsigned long)c.s;
	if (copy_to_user(&ureq->handle, &handle, sizeof(handle))) {
		spin_lock(&rykd_mutex);
		if (c.s->forwarded)
			L0_unsubscribe(c.s->code, &c.s->filter);
		rykd_remove_sub(c.s);
		spin_unlock(&rykd_mutex);
		rc = -EFAULT;
		goto fail;
	}
	return 0;
fail:
	printk("ryk: do_subscribe(): could not subscribe\n");
	return rc;
}

/* The handle is an address supplied by the process, so it is only compared with the owner's own
   subscriptions and not followed. */
static struct rykd_sub *find_own_sub(struct rykd_reg *r, u64 handle)
{
	struct rykd_sub *s;

	list_for_each_entry(s, &r->subs,
			    owner_list) if ((u64)(unsigned long)s ==
					    handle) return s;
	return NULL;
}

struct unsub_ctx {
	struct rykd_reg *r;
	u64 handle;
};

static int unsub_step(void *arg)
{
	struct unsub_ctx *c = (struct unsub_ctx *)arg;
	struct rykd_sub *s = find_own_sub(c->r, c->handle);
	int rc = 0;

	/* Looked up again on every attempt, as the lock was free since the check in do_unsubscribe. */
	if (!s)
		return -EFAULT;
	rykd_drop_instances(s);
	if (s->forwarded) {
		rc = L0_unsubscribe(s->code, &s->filter);
		if (rc == -ENOMEM)
			return rc;
	}
	rykd_unlink_sub(s);
	return rc;
}

int do_unsubscribe(struct rykd_reg *r, u64 handle)
{
	struct unsub_ctx c = {r, handle};
	int rc;

	spin_lock(&rykd_mutex);
	rc = find_own_sub(r, handle) ? 0 : -EFAULT;
	spin_unlock(&rykd_mutex);
	if (rc)
		return rc;
	rc = rykd_wait_loop(unsub_step, &c,
			    "ryk do_unsubscribe() [%d]: _rykd_unsub couldn't "
			    "allocate memory from pool. retrying.\n");
	if (rc)
		printk("ryk: do_unsubscribe() failed: could not un-subscribe");
	return rc;
}

static struct rykd_sub *first_ready(struct rykd_reg *r)
{
	struct rykd_sub *s;

	list_for_each_entry(s, &r->subs, owner_list) if (s->head) return s;
	return NULL;
}

int do_check_message(struct rykd_reg *r)
{
	int rc;

	spin_lock(&rykd_mutex);
	rc = first_ready(r) != NULL;
	spin_unlock(&rykd_mutex);
	return rc;
}

static void pop_instance(struct rykd_sub *s)
{
	struct rykd_evi *evi = s->head;

	s->head = evi->next;
	if (!s->head)
		s->tail = NULL;
	rykd_evt_put(evi->evt);
	rykd_free_evi(evi);
}

/* The instance is removed only after the copy succeeded, so a bad user address leaves the message
   waiting for another call. */
int do_get_message(struct rykd_reg *r, vk_event_t __user *uev)
{
	struct rykd_sub *s;
	struct rykd_evi *evi;
	struct rykd_evt *e;
	vk_event_t ev;
	int rc;

	spin_lock(&rykd_mutex);
	for (;;) {
		int period = 0;

		s = first_ready(r);
		if (s)
			break;
		/* A failover manager waiting here is not a failover manager
		 * that hangs. */
		if (r == rykd_failover && r->hrtbt > 0) {
			period = r->hrtbt;
			_rykd_stop_heart(r);
		}
		spin_unlock(&rykd_mutex);
		/* A wakeup does not promise a message: the semaphore is not lowered when one is found
		   without waiting, so old counts may remain. The loop therefore checks the subscriptions
		   again. */
		rc = down_interruptible(&r->sem);
		spin_lock(&rykd_mutex);
		/* Restarts the paused heartbeat only if none runs and the entry still belongs to this
		   process. */
		if (period && r->hrtbt == 0 && r->pid == current->pid)
			_rykd_set_heart(r, period);
		if (rc) {
			spin_unlock(&rykd_mutex);
			return -EINTR;
		}
	}
	evi = s->head;
	e = evi->evt;
	if (!e->ids || e->nids <= 0 || evi->idx < 0 || evi->idx >= e->nids) {
		printk("do_get_message(): invalid gen_idx (%d)\n", evi->idx);
		pop_instance(s);
		spin_unlock(&rykd_mutex);
		return -EFAULT;
	}
	ev = e->ev;
	ev.ev_gen = e->ids[evi->idx];
	spin_unlock(&rykd_mutex);

	/* Copied without the lock: the copy may fault and sleep. */
	if (copy_to_user(uev, &ev, sizeof(ev)))
		return -EFAULT;

	spin_lock(&rykd_mutex);
	list_for_each_entry(s, &r->subs, owner_list)
	{
		/* If another call removed the instance in the meantime, no head matches and nothing is
		   popped. */
		if (s->head == evi) {
			pop_instance(s);
			break;
		}
	}
	spin_unlock(&rykd_mutex);
	return 0;
}
