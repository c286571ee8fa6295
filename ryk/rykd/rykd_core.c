/*
 * The agent core: registrations with their heartbeats, the services the
 * failover manager started, subscriptions in per-code buckets, and the
 * events waiting for their subscribers. One spinlock, rykd_mutex, covers all
 * of it; every record comes from the event pool.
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

/* Turns each process that opens the device into an entry of reg and serves its calls from there.
   rykd_attach claims the entry by pid, do_register gives it an identity and a heartbeat, and the
   last _rykd_put_reg tears it down. A heartbeat that runs out goes from timer to work queue to
   _rykd_term_svc. Events enter through _rykd_send_event, which puts a service-id header before the
   data and passes them to L0_send and then to _local_event; do_get_message later takes the
   instances queued there. Functions with a leading underscore expect rykd_mutex to be held. */
DEFINE_SPINLOCK(rykd_mutex);
struct rykd_reg reg[RYKD_MAXREG];
/* Entries from nreg upward are unused. _get_reg_ent searches only below it, where pid 0 marks a
   slot free for reuse. */
int nreg;
vk_node_t nodeid;
vk_service_id_t locgen;
struct rykd_reg *rykd_failover;
/* Counts the entries whose svc is set; rykd_shutdown waits for it to fall to 0. */
int rykd_running_svcs;
/* The first failover manager after load finds the heartbeat running. */
static int rykd_fm_first;
static LIST_HEAD(rykd_services);
/* An event stays here as long as an instance refers to it, so a later subscriber can still be
   given it. */
static LIST_HEAD(rykd_events);
static LIST_HEAD(evsubs);

/* ---- records ---- */

static inline unsigned int node_nid(const vk_node_t *n)
{
	return n->vk_node_s._node_id;
}

static inline unsigned int node_type(const vk_node_t *n)
{
	return n->vk_node_s._node_type;
}

/* Compares only node id and node type of the node, so ids that differ just in its coordinates
   count as equal. */
int vk_same_id(const vk_service_id_t *a, const vk_service_id_t *b)
{
	return a->svid_inst == b->svid_inst && a->svid_type == b->svid_type &&
	       node_nid(&a->svid_node) == node_nid(&b->svid_node) &&
	       node_type(&a->svid_node) == node_type(&b->svid_node);
}

/* Instance and type each have a wildcard of their own, but the node is a wildcard only as the pair
   node id 0 and rt_all. A filter of VK_SVID_INST_ANY, type 7 and that pair accepts type 7 from
   every node and rejects type 8 at the second test. */
int vk_filter_match(const vk_service_id_t *f, const vk_service_id_t *id)
{
	if (f->svid_inst != VK_SVID_INST_ANY && f->svid_inst != id->svid_inst)
		return 0;
	if (f->svid_type != VK_SVID_TYPE_ANY && f->svid_type != id->svid_type)
		return 0;
	if (node_nid(&f->svid_node) == 0 && node_type(&f->svid_node) == rt_all)
		return 1;
	return node_nid(&f->svid_node) == node_nid(&id->svid_node) &&
	       node_type(&f->svid_node) == node_type(&id->svid_node);
}

void vk_empty_id(vk_service_id_t *id)
{
	id->svid_inst = 0;
	id->svid_type = 0;
	id->svid_node.vk_node_flat = VK_NODE_EMPTY_FLAT;
}

int vk_is_empty_id(const vk_service_id_t *id)
{
	vk_service_id_t e;

	vk_empty_id(&e);
	return vk_same_id(id, &e);
}

/* Position 1, row 0, cage 2, slot 3 and module 1 give "c1-0c2s3n1". The result is the length the
   whole name needs, which exceeds len - 1 when the name was cut. */
int vk_format_cname(char *buf, size_t len, const vk_node_t *n)
{
	return snprintf(
		buf, len, "c%d-%dc%ds%dn%d", (int)n->vk_node_s._node_x,
		(int)n->vk_node_s._node_row, (int)n->vk_node_s._node_cage,
		(int)n->vk_node_s._node_slot, (int)n->vk_node_s._node_modcomp);
}

static void make_id(vk_service_id_t *id, u32 inst, u32 type)
{
	id->svid_inst = inst;
	id->svid_type = type;
	id->svid_node = nodeid;
}

/* ---- registration entries ---- */

static void rykd_hb_timer(unsigned long data);
static void rykd_hb_expire(void *data);

/* Puts an entry back into its free state. The timer must be stopped beforehand, because only the
   heartbeat fields are cleared here. */
static void rykd_reset_ent(struct rykd_reg *r)
{
	r->pid = 0;
	r->file = NULL;
	vk_empty_id(&r->id);
	r->refcount = 0;
	r->flags = REG_UNREGISTERED;
	r->hrtbt = 0;
	r->hb_expires = 0;
	/* Makes open files and running calls that hold the old number stale; rykd_file_ent and
	   rykd_put_call compare it before they use the entry. */
	r->gen++;
	INIT_LIST_HEAD(&r->subs);
	sema_init(&r->sem, 0);
	r->svc = NULL;
}

void rykd_core_init(void)
{
	int i;

	nreg = 0;
	nodeid.vk_node_flat = VK_NODE_EMPTY_FLAT;
	/* make_id copies nodeid, so the empty value has to be in place first. */
	make_id(&locgen, 0, RYK_SVC_AGENT);
	rykd_failover = NULL;
	rykd_running_svcs = 0;
	rykd_fm_first = 1;
	INIT_LIST_HEAD(&rykd_services);
	INIT_LIST_HEAD(&rykd_events);
	INIT_LIST_HEAD(&evsubs);
	for (i = 0; i < RYKD_MAXREG; i++) {
		struct rykd_reg *r = &reg[i];

		setup_timer(&r->timer, rykd_hb_timer, (unsigned long)i);
		INIT_WORK(&r->work, rykd_hb_expire, r);
		rykd_reset_ent(r);
	}
}

/* No file is open any more, but pre-registered entries may still be armed. */
void rykd_core_exit(void)
{
	int i;

	/* Timers go before the flush, since one firing after it would queue new work. */
	for (i = 0; i < RYKD_MAXREG; i++)
		del_timer_sync(&reg[i].timer);
	flush_scheduled_work();
}

/* Looks through the whole range for the pid before it falls back on a free slot, so that a process
   does not get two entries. With pids 40, 0 and 52, a search for 52 returns 2 although slot 1 is
   free, and a search for 60 returns 1. The pid must not be 0. */
static int _get_reg_ent(int pid)
{
	int i, fr = -1;

	for (i = 0; i < nreg; i++) {
		if (reg[i].pid == pid)
			goto found;
		if (fr < 0 && reg[i].pid == 0)
			fr = i;
	}
	if (fr >= 0)
		i = fr;
	else if (nreg < RYKD_MAXREG)
		i = nreg++;
	else
		return -ENOSPC;
found:
	reg[i].pid = pid;
	reg[i].flags |= REG_CLAIMED;
	return i;
}

/* Takes a reference on behalf of the heartbeat, which _rykd_stop_heart gives back. No heartbeat
   may be running already, or one reference would stay behind. The period is in seconds: 20 with HZ
   at 250 puts the deadline 5000 jiffies ahead. */
static void _rykd_set_heart(struct rykd_reg *r, int period)
{
	r->hrtbt = period;
	r->hb_expires = jiffies + (unsigned long)HZ * period;
	r->refcount++;
	mod_timer(&r->timer, r->hb_expires);
}

/* Harmless when no heartbeat runs. The reference it gives back can be the last one, so a caller
   that goes on using the entry needs its own. */
static void _rykd_stop_heart(struct rykd_reg *r)
{
	if (r->hrtbt <= 0)
		return;
	/* The timer function only queues work, so waiting for it under the lock
	 * is safe. */
	del_timer_sync(&r->timer);
	/* Cleared before the put, so that a teardown started there does not stop the timer again. */
	r->hrtbt = 0;
	_rykd_put_reg(r);
}

void _rykd_get_reg(struct rykd_reg *r)
{
	r->refcount++;
}

static void rykd_evt_put(struct rykd_evt *e)
{
	if (--e->refcnt > 0)
		return;
	list_del(&e->list);
	/* A single id lies inside the event itself; only a longer list came from the pool. */
	if (e->nids > 1)
		rykd_free_svid_ids(e->ids);
	rykd_free_evt(e);
}

/* The owner's semaphore is not lowered, so its count may exceed the waiting instances.
   do_get_message copes by looking again after each wakeup. */
static void rykd_drop_instances(struct rykd_sub *s)
{
	while (s->head) {
		struct rykd_evi *evi = s->head;

		s->head = evi->next;
		rykd_evt_put(evi->evt);
		rykd_free_evi(evi);
	}
	s->tail = NULL;
}

/* The instances must be dropped first, as their references to events would be lost with the
   record. */
static void rykd_unlink_sub(struct rykd_sub *s)
{
	struct rykd_bucket *b = s->bucket;

	list_del(&s->bucket_list);
	if (list_empty(&b->subs)) {
		list_del(&b->list);
		rykd_free_evsubent(b);
	}
	list_del(&s->owner_list);
	rykd_free_sub(s);
}

/* The last reference takes the subscriptions, the service record and the failover role with it.
   Subscriptions go before the event is sent, so the entry is not queued the notice of its own end. */
void _rykd_put_reg(struct rykd_reg *r)
{
	vk_service_id_t id;

	if (--r->refcount > 0)
		return;
	if (r->hrtbt > 0) {
		del_timer_sync(&r->timer);
		r->hrtbt = 0;
	}
	while (!list_empty(&r->subs)) {
		struct rykd_sub *s =
			list_entry(r->subs.next, struct rykd_sub, owner_list);

		rykd_drop_instances(s);
		if (s->forwarded)
			L0_unsubscribe(s->code, &s->filter);
		rykd_unlink_sub(s);
	}
	if (r->svc) {
		rykd_running_svcs--;
		list_del(&r->svc->list);
		rykd_free_svcs(r->svc);
		r->svc = NULL;
	}
	if (rykd_failover == r)
		rykd_failover = NULL;
	id = r->id;
	rykd_kernel_event(ec_service_unregistered, NULL, 0, 0, &locgen, &id);
	rykd_reset_ent(r);
	/* With nreg at 5, freeing slot 4 gives 4 even if slot 3 is free too; slot 3 stays in range for
	   _get_reg_ent to reuse. */
	if (r == &reg[nreg - 1])
		nreg--;
}

/* The entry an open file may use, referenced for the call; -ESRCH otherwise. */
static struct rykd_reg *rykd_file_ent(struct file *filp)
{
	struct rykd_file *rf = (struct rykd_file *)filp->private_data;

	/* The generation turns away a file whose entry was torn down, the pid a child that inherited
	   the descriptor. current->pid differs between threads, so only the thread that opened the
	   file gets through. */
	if (!rf || rf->gen != rf->reg->gen || rf->reg->pid != current->pid)
		return NULL;
	return rf->reg;
}

/* The caller hands the entry and gen back to rykd_put_call. On NULL, gen is not written and there
   is nothing to put. */
struct rykd_reg *rykd_file_reg(struct file *filp, unsigned int *gen)
{
	struct rykd_reg *r;

	spin_lock(&rykd_mutex);
	r = rykd_file_ent(filp);
	if (r) {
		_rykd_get_reg(r);
		*gen = r->gen;
	}
	spin_unlock(&rykd_mutex);
	return r;
}

/* Ends a call's reference, unless the entry was torn down under the call. */
void rykd_put_call(struct rykd_reg *r, unsigned int gen)
{
	spin_lock(&rykd_mutex);
	if (r->gen == gen)
		_rykd_put_reg(r);
	spin_unlock(&rykd_mutex);
}

int rykd_attach(struct file *filp)
{
	/* Allocated before the lock is taken, because GFP_KERNEL may sleep. */
	struct rykd_file *rf =
		(struct rykd_file *)kmalloc(sizeof(*rf), GFP_KERNEL);
	struct rykd_reg *r;
	int i;

	if (!rf)
		return -ENOMEM;
	spin_lock(&rykd_mutex);
	i = _get_reg_ent(current->pid);
	if (i < 0) {
		spin_unlock(&rykd_mutex);
		kfree(rf);
		return i;
	}
	r = &reg[i];
	r->file = filp;
	/* An entry prepared by do_pre_register already has its id, which must survive the open. */
	if (vk_is_empty_id(&r->id))
		make_id(&r->id, current->pid, RYK_SVC_PROCESS);
	/* This reference belongs to the open file; a second open by the same pid takes another. */
	r->refcount++;
	rf->reg = r;
	rf->gen = r->gen;
	filp->private_data = rf;
	spin_unlock(&rykd_mutex);
	return 0;
}

/* Closing one valid file ends the whole registration. The loop at the end drops the references of
   other opens and running calls too; these find a changed gen afterwards and leave the entry
   alone. */
int rykd_detach(struct file *filp)
{
	struct rykd_file *rf = (struct rykd_file *)filp->private_data;
	struct rykd_reg *r;
	int was_fm;

	spin_lock(&rykd_mutex);
	/*
	 * A second file of the same process, or one whose entry was already
	 * torn down and reused, must not touch the entry's new life.
	 */
	if (!rf || rf->gen != rf->reg->gen || rf->reg->pid == 0) {
		spin_unlock(&rykd_mutex);
		if (!rf)
			printk("rykd_release: pid %d comm \"%s\" ppid %d no "
			       "reg\n",
			       current->pid, current->comm,
			       current->parent ? current->parent->pid : 0);
		kfree(rf);
		filp->private_data = NULL;
		return 0;
	}
	r = rf->reg;
	/* While this is set link_sub passes over the owner, so the failure event below is not queued
	   to the process that is closing. */
	r->flags |= REG_RELEASING;
	/* Closing without do_unregister counts as a failure. Entries start with REG_UNREGISTERED set,
	   so a process that opened the device but did not register ends without this event. */
	if (!(r->flags & REG_UNREGISTERED)) {
		const char *name = r->svc ? r->svc->name : NULL;
		vk_service_id_t id = r->id;

		r->flags |= REG_UNREGISTERED;
		rykd_kernel_event(ec_service_failed, name,
				  name ? (int)strlen(name) : 0, 0, &locgen,
				  &id);
	}
	r->flags &= ~REG_CLAIMED;
	_rykd_stop_heart(r);
	was_fm = rykd_failover == r;
	if (was_fm)
		rykd_failover = NULL;
	r->flags &= ~REG_RELEASING;
	while (r->refcount > 0)
		_rykd_put_reg(r);
	spin_unlock(&rykd_mutex);
	if (was_fm)
		block_hb_2_l0_kthread();
	kfree(rf);
	filp->private_data = NULL;
	return 0;
}

/* ---- heartbeats and service ends ---- */

static void rykd_hb_timer(unsigned long data)
{
	/* Timers run in softirq context, while rykd_mutex is taken with plain spin_lock elsewhere.
	   Taking it here could spin against the very task that was interrupted. */
	schedule_work(&reg[data].work);
}

/* Ends the service but not the entry, which lasts until its references are gone. For the two
   exempt types no signal is sent. */
static void _rykd_term_svc(struct rykd_reg *r)
{
	u32 type = r->id.svid_type;

	if (!(r->flags & REG_CLAIMED))
		return;
	/* Keeps rykd_detach from reporting the failure again when the process's file is closed. */
	r->flags |= REG_UNREGISTERED;
	if (type != RYK_SVC_FAILOVER && type != RYK_SVC_NOKILL) {
		struct task_struct *t;

		/* Held so that the task cannot disappear between the lookup and the signal. */
		read_lock(&tasklist_lock);
		t = find_task_by_pid(r->pid);
		if (t)
			send_sig(SIGKILL, t, 1);
		read_unlock(&tasklist_lock);
	}
	if (r->svc) {
		/* Its failover manager hears of the end from the child's exit.
		 */
		list_del_init(&r->svc->list);
	} else {
		vk_service_id_t id = r->id;

		rykd_kernel_event(ec_service_failed, NULL, 0, 0, &locgen, &id);
	}
}

/* Suppose the timer ran out at jiffies 5000 and a beat moved hb_expires to 10000 before this work
   got the lock. The timer is pending again, so the service goes on. */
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
		/* Stopping the heart gives up the heartbeat's reference; without this one the entry could
		   be reset before _rykd_term_svc reads its pid and type. */
		_rykd_get_reg(r);
		_rykd_stop_heart(r);
		_rykd_term_svc(r);
		_rykd_put_reg(r);
	}
	spin_unlock(&rykd_mutex);
}

/* Limits only the upper end, as callers reject negative periods and do not start a heartbeat for
   0. */
static int clamp_hrtbt(int hrtbt)
{
	return hrtbt > RYKD_MAX_HRTBT ? RYKD_MAX_HRTBT : hrtbt;
}

/* An entry may take a new identity while it has the default one from rykd_attach, an empty one, or
   the failover role. A process with pid 812 starts as instance 812 of RYK_SVC_PROCESS and may
   become instance 3 of another type; asking for instance 4 after that gives -EINVAL. Repeating
   instance 3 is accepted and replaces the heartbeat period, with 0 ending the heartbeat. */
int do_register(struct rykd_reg *r, const ryk_reg_req *req)
{
	vk_service_id_t n, d;
	int unblock = 0;

	if (req->hrtbt < 0)
		return -EINVAL;
	spin_lock(&rykd_mutex);
	make_id(&n, req->svc_inst, req->svc_type);
	make_id(&d, current->pid, RYK_SVC_PROCESS);
	if ((u32)req->svc_type == RYK_SVC_FAILOVER) {
		if (current->euid != 0) {
			spin_unlock(&rykd_mutex);
			return -EPERM;
		}
		if (rykd_failover && rykd_failover != r) {
			spin_unlock(&rykd_mutex);
			return -EBUSY;
		}
	}
	if (!vk_same_id(&r->id, &n) && r != rykd_failover &&
	    !vk_same_id(&r->id, &d) && !vk_is_empty_id(&r->id)) {
		spin_unlock(&rykd_mutex);
		return -EINVAL;
	}
	/* Only an accepted registration counts as the first since load. */
	if ((u32)req->svc_type == RYK_SVC_FAILOVER && rykd_failover != r) {
		if (rykd_fm_first)
			rykd_fm_first = 0;
		else
			unblock = 1;
		rykd_failover = r;
	}
	r->id = n;
	/* Stopped before a new one starts so that its reference is returned. The call's own reference
	   keeps the entry alive in between. */
	_rykd_stop_heart(r);
	if (req->hrtbt > 0)
		_rykd_set_heart(r, clamp_hrtbt(req->hrtbt));
	r->flags &= ~REG_UNREGISTERED;
	spin_unlock(&rykd_mutex);
	if (unblock)
		unblock_hb_2_l0_kthread();
	return 0;
}

/* Id, subscriptions and the file's reference stay until the close. The flag tells rykd_detach that
   no failure event is due. */
int do_unregister(struct rykd_reg *r)
{
	spin_lock(&rykd_mutex);
	_rykd_stop_heart(r);
	r->flags |= REG_UNREGISTERED;
	spin_unlock(&rykd_mutex);
	return 0;
}

/* Moves the deadline to a full period from now. Without a running heartbeat, also after one has
   expired, it changes nothing and still returns 0. */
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

/* Prepares an entry for the process req->pid, which need not have opened the device yet;
   rykd_attach later finds the entry by the same pid. */
int do_pre_register(struct rykd_reg *caller, const ryk_reg_req *req)
{
	struct rykd_svc *svc;
	struct rykd_reg *r;
	struct task_struct *t;
	int i;

	(void)caller;
	if (req->hrtbt < 0)
		return -EINVAL;
	spin_lock(&rykd_mutex);
	read_lock(&tasklist_lock);
	t = find_task_by_pid(req->pid);
	read_unlock(&tasklist_lock);
	if (!t || req->pid <= 0) {
		spin_unlock(&rykd_mutex);
		return -ESRCH;
	}
	svc = rykd_alloc_svcs();
	if (!svc) {
		spin_unlock(&rykd_mutex);
		return -ENOMEM;
	}
	memset(svc, 0, sizeof(*svc));
	svc->type = req->svc_type;
	svc->inst = req->svc_inst;
	list_add_tail(&svc->list, &rykd_services);
	i = _get_reg_ent(req->pid);
	if (i < 0 || reg[i].svc) {
		/*
		 * No entry to tie it to, or the pid has its record already
		 * (tying a second would lose the first one's count): the new
		 * record goes back to the pool rather than sit in the list.
		 */
		list_del(&svc->list);
		rykd_free_svcs(svc);
		spin_unlock(&rykd_mutex);
		return i < 0 ? i : -EBUSY;
	}
	r = &reg[i];
	r->svc = svc;
	svc->reg = r;
	rykd_running_svcs++;
	if (r->hrtbt > 0) {
		spin_unlock(&rykd_mutex);
		return -EBUSY;
	}
	make_id(&r->id, req->svc_inst, req->svc_type);
	if (req->hrtbt > 0)
		_rykd_set_heart(r, clamp_hrtbt(req->hrtbt));
	spin_unlock(&rykd_mutex);
	return 0;
}

/* Called with rykd_mutex held. Record and entry are untied and the count lowered here, so a later
   _rykd_put_reg finds no svc and does not count down twice. */
void rykd_remove_all_services(void)
{
	struct rykd_svc *svc, *n;

	list_for_each_entry_safe(svc, n, &rykd_services, list)
	{
		list_del_init(&svc->list);
		if (svc->reg) {
			struct rykd_reg *r = svc->reg;

			_rykd_term_svc(r);
			r->svc = NULL;
			svc->reg = NULL;
			rykd_running_svcs--;
		}
		rykd_free_svcs(svc);
	}
	if (rykd_failover)
		_rykd_term_svc(rykd_failover);
}

/* Locks anew for each reading, which leaves the lock free for the closes that lower the count. */
static int rykd_services_running(void)
{
	int n;

	spin_lock(&rykd_mutex);
	n = rykd_running_svcs;
	spin_unlock(&rykd_mutex);
	return n;
}

/* Services get up to 1250 jiffies to end by themselves before the rest are ended, and as long
   again afterwards. It yields and takes rykd_mutex itself, so the caller must not hold it. */
void rykd_shutdown(void)
{
	unsigned long end = jiffies + 1250;

	while (rykd_services_running() > 0 && time_before(jiffies, end))
		yield();
	spin_lock(&rykd_mutex);
	rykd_remove_all_services();
	spin_unlock(&rykd_mutex);
	end = jiffies + 1250;
	while (rykd_services_running() > 0 && time_before(jiffies, end))
		yield();
	spin_lock(&rykd_mutex);
	rykd_kernel_event(ec_agent_shutdown, NULL, 0, 0, &locgen, &locgen);
	spin_unlock(&rykd_mutex);
}

/* ---- delivery ---- */

static int link_sub(struct rykd_sub *s, struct rykd_evt *e)
{
	int i, n = 0;

	if (!s->owner || (s->owner->flags & REG_RELEASING))
		return 0;
	/* An event with ids A, B, A gives a filter for A two instances, idx 0 and 2, with two
	   references and two ups of the semaphore. */
	for (i = 0; i < e->nids; i++) {
		struct rykd_evi *evi;

		if (!vk_filter_match(&s->filter, &e->ids[i]))
			continue;
		evi = rykd_alloc_evi();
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
	memcpy(&count, ev->ev_data, 4);
	if (count <= 0) {
		printk("process_svc_gen(): number of service id 0\n");
		return -EINVAL;
	}
	if (count > VK_SVC_GEN_MAX || VK_SVC_GEN_LEN(count) > len) {
		printk("process_svc_gen(): %d service ids do not fit %d "
		       "bytes\n",
		       count, len);
		return -EINVAL;
	}
	hdr = VK_SVC_GEN_LEN(count);
	/* A single id needs no pool memory: ids points into the event and must not be freed. */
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
	memmove(ev->ev_data, ev->ev_data + hdr, VK_EV_DATA - hdr);
	ev->ev_len = len - hdr;
	return 0;
}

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

/* Changes ev in place. A second pass over the same event would add a second header, so send_step
   passes a fresh copy each time. */
int _rykd_send_event(vk_event_t *ev)
{
	int len = ev->ev_len, rc;

	if (len < 0)
		len = 0;
	/* Compared, never summed: a huge length must not wrap into range. */
	if (len > VK_MAX_NODE_PAYLOAD)
		return -EOVERFLOW;
	memmove(ev->ev_data + VK_SVC_GEN_LEN(1), ev->ev_data, len);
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
		/* Queued before the step runs, so a wakeup between a failed allocation and schedule() is
		   not lost. */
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
	vk_event_t ev = *c->orig;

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

	/* Both records are obtained before either is linked, so a failure has only to return them. */
	if (!b)
		nb = rykd_alloc_evsubent();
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

	if (!s)
		return -EFAULT;
	rykd_drop_instances(s);
	if (s->forwarded) {
		rc = L0_unsubscribe(s->code, &s->filter);
		/* The subscription stays linked for the next attempt; with other errors it is removed and
		   the error still returned. */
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

	/* Subscriptions are added at the tail, so the oldest one with something waiting is served
	   first. */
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
		rc = down_interruptible(&r->sem);
		spin_lock(&rykd_mutex);
		/* The entry may have been torn down during the sleep, or its heartbeat started by another
		   call. */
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
	/* The lock was released for the copy, so the instance is looked up again by address before it
	   is removed. */
	list_for_each_entry(s, &r->subs, owner_list)
	{
		if (s->head == evi) {
			pop_instance(s);
			break;
		}
	}
	spin_unlock(&rykd_mutex);
	return 0;
}
