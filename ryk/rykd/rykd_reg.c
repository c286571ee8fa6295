/*
 * Registrations: the entry every process with /dev/ryk open holds, what it
 * registered as, the services the failover manager started, and the agent's
 * shutdown. Everything here runs under rykd_mutex.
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

/* Keeps a table with one entry per process id and ties open files, heartbeats and started services
   to it. An open file, an armed heartbeat and a call in progress each hold one reference; the last
   put announces the end and resets the slot. rykd_attach and do_pre_register find or claim the
   entry, in either order, and do_register settles its identity. Files and calls remember the
   entry's gen, which a reset changes, so a stale one cannot touch the slot's next user. */
DEFINE_SPINLOCK(rykd_mutex);
struct rykd_reg reg[RYKD_MAXREG];
/* Slots from nreg up are unused; below it, a pid of 0 marks a hole that can be claimed again. */
int nreg;
vk_node_t nodeid;
vk_service_id_t locgen;
struct rykd_reg *rykd_failover;
/* Counts entries whose svc is set, including services already ended and off the list whose process
   has not closed its file yet. */
int rykd_running_svcs;
/* The first failover manager after load finds the heartbeat running. */
static int rykd_fm_first;
static LIST_HEAD(rykd_services);

/* ---- records ---- */

int vk_same_id(const vk_service_id_t *a, const vk_service_id_t *b)
{
	/* Of the node, only nid and type are compared, so ids whose nodes differ elsewhere still count
	   as the same. */
	return a->svid_inst == b->svid_inst && a->svid_type == b->svid_type &&
	       node_nid(&a->svid_node) == node_nid(&b->svid_node) &&
	       node_type(&a->svid_node) == node_type(&b->svid_node);
}

int vk_filter_match(const vk_service_id_t *f, const vk_service_id_t *id)
{
	if (f->svid_inst != VK_SVID_INST_ANY && f->svid_inst != id->svid_inst)
		return 0;
	if (f->svid_type != VK_SVID_TYPE_ANY && f->svid_type != id->svid_type)
		return 0;
	/* Nid 0 together with rt_all stands for every node; nid 0 with another type is compared like
	   an ordinary node. */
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

int vk_format_cname(char *buf, size_t len, const vk_node_t *n)
{
	/* X 1, row 0, cage 2, slot 3 and modcomp 1 give "c1-0c2s3n1". The result is the full length
	   even when buf was too short and the text was cut. */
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
static void rykd_reset_ent(struct rykd_reg *r)
{
	r->pid = 0;
	r->file = NULL;
	vk_empty_id(&r->id);
	r->refcount = 0;
	r->flags = REG_UNREGISTERED;
	r->hrtbt = 0;
	r->hb_expires = 0;
	/* The one field that carries over a reset: a file that saved gen 4 finds 5 here and is
	   refused. */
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
	/* make_id copies nodeid, so nodeid must be set first. l0ryk_init fills in both again from the
	   real node. */
	make_id(&locgen, 0, RYK_SVC_AGENT);
	rykd_failover = NULL;
	rykd_running_svcs = 0;
	rykd_fm_first = 1;
	INIT_LIST_HEAD(&rykd_services);
	rykd_events_init();
	for (i = 0; i < RYKD_MAXREG; i++) {
		rykd_heart_init(&reg[i], i);
		rykd_reset_ent(&reg[i]);
	}
}

/* No file is open any more, but pre-registered entries may still be armed. */
void rykd_core_exit(void)
{
	int i;

	for (i = 0; i < RYKD_MAXREG; i++)
		del_timer_sync(&reg[i].timer);
	/* The timers go first: one firing after this flush would queue new work. */
	flush_scheduled_work();
}

static int _get_reg_ent(int pid)
{
	int i, fr = -1;

	/* The scan goes on past a hole, since the pid may have its entry further up. With pids 10, 0,
	   12, pid 12 gets slot 2 and a new pid 14 gets slot 1. */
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

void _rykd_get_reg(struct rykd_reg *r)
{
	r->refcount++;
}

void _rykd_put_reg(struct rykd_reg *r)
{
	vk_service_id_t id;

	if (--r->refcount > 0)
		return;
	/* Reached when the references ran out with the heartbeat still armed, as in rykd_detach's
	   loop. _rykd_stop_heart would not do here, because it calls back into this function. */
	if (r->hrtbt > 0) {
		del_timer_sync(&r->timer);
		r->hrtbt = 0;
	}
	rykd_drop_subs(r);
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
	/* Only the top slot shrinks the table. With nreg 3, freeing slot 1 leaves a hole and nreg at
	   3; freeing slot 2 makes it 2. */
	if (r == &reg[nreg - 1])
		nreg--;
}

/* The entry an open file may use, referenced for the call; -ESRCH otherwise. */
static struct rykd_reg *rykd_file_ent(struct file *filp)
{
	struct rykd_file *rf = (struct rykd_file *)filp->private_data;

	/* The pid test refuses a child that inherited the open file through fork; it has to open the
	   device itself. */
	if (!rf || rf->gen != rf->reg->gen || rf->reg->pid != current->pid)
		return NULL;
	return rf->reg;
}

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
	/* A pre-registered entry already has its identity and keeps it; others start as a plain
	   process named by pid. */
	if (vk_is_empty_id(&r->id))
		make_id(&r->id, current->pid, RYK_SVC_PROCESS);
	r->refcount++;
	rf->reg = r;
	rf->gen = r->gen;
	filp->private_data = rf;
	spin_unlock(&rykd_mutex);
	return 0;
}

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
	r->flags |= REG_RELEASING;
	/* Closing while still registered counts as a failure. do_unregister and _rykd_term_svc set the
	   flag beforehand, so no second report is sent. */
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
	/* Drops the references of other files and running calls too; the reset inside the last put
	   ends the loop. With two files open, the first close takes 2 to 0 and the second finds a
	   changed gen. */
	while (r->refcount > 0)
		_rykd_put_reg(r);
	spin_unlock(&rykd_mutex);
	/* The heartbeat thread now stands still until do_register accepts another failover manager. */
	if (was_fm)
		block_hb_2_l0_kthread();
	kfree(rf);
	filp->private_data = NULL;
	return 0;
}

/* Ends the service but drops no reference: the entry is freed later, when the process closes its
   file. The caller holds rykd_mutex. */
void _rykd_term_svc(struct rykd_reg *r)
{
	u32 type = r->id.svid_type;

	if (!(r->flags & REG_CLAIMED))
		return;
	r->flags |= REG_UNREGISTERED;
	if (type != RYK_SVC_FAILOVER && type != RYK_SVC_NOKILL) {
		struct task_struct *t;

		/* The lock keeps the task from vanishing between the lookup and the signal. */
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
	/* An identity can be chosen once: an entry registered as instance 3 may repeat that but gets
	   -EINVAL for instance 4. The current failover manager is exempt. */
	if (!vk_same_id(&r->id, &n) && r != rykd_failover &&
	    !vk_same_id(&r->id, &d) && !vk_is_empty_id(&r->id)) {
		spin_unlock(&rykd_mutex);
		return -EINVAL;
	}
	/* Only an accepted registration counts as the first since load. */
	if ((u32)req->svc_type == RYK_SVC_FAILOVER && rykd_failover != r) {
		/* A repeat by the same manager never gets here. The completion counts, so a surplus
		   unblock would let the next block pass at once. */
		if (rykd_fm_first)
			rykd_fm_first = 0;
		else
			unblock = 1;
		rykd_failover = r;
	}
	r->id = n;
	/* Gives back the old heartbeat's reference before _rykd_set_heart takes a new one; otherwise a
	   repeated registration would count twice. */
	_rykd_stop_heart(r);
	if (req->hrtbt > 0)
		_rykd_set_heart(r, req->hrtbt);
	r->flags &= ~REG_UNREGISTERED;
	spin_unlock(&rykd_mutex);
	if (unblock)
		unblock_hb_2_l0_kthread();
	return 0;
}

int do_unregister(struct rykd_reg *r)
{
	spin_lock(&rykd_mutex);
	_rykd_stop_heart(r);
	/* The entry stays claimed and keeps its id; the flag only stops a later close from being
	   reported as a failure. */
	r->flags |= REG_UNREGISTERED;
	spin_unlock(&rykd_mutex);
	return 0;
}

int do_pre_register(struct rykd_reg *caller, const ryk_reg_req *req)
{
	struct rykd_svc *svc;
	struct rykd_reg *r;
	struct task_struct *t;
	int i;

	if (req->hrtbt < 0)
		return -EINVAL;
	spin_lock(&rykd_mutex);
	read_lock(&tasklist_lock);
	t = find_task_by_pid(req->pid);
	read_unlock(&tasklist_lock);
	/* t is only tested, not followed, since the task may be gone once tasklist_lock is released. */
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
	/* Without a heartbeat the refcount is still 0 here; the nonzero pid alone keeps the slot taken
	   until the process opens the device. */
	make_id(&r->id, req->svc_inst, req->svc_type);
	if (req->hrtbt > 0)
		_rykd_set_heart(r, req->hrtbt);
	spin_unlock(&rykd_mutex);
	return 0;
}

void rykd_remove_all_services(void)
{
	struct rykd_svc *svc, *n;

	list_for_each_entry_safe(svc, n, &rykd_services, list)
	{
		list_del_init(&svc->list);
		if (svc->reg) {
			struct rykd_reg *r = svc->reg;

			/* Must run while r->svc is set, so that no ec_service_failed is sent. Clearing both
			   links afterwards keeps the final put from freeing and counting the record again. */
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

static int rykd_services_running(void)
{
	int n;

	/* Taken anew for each poll, so that closing processes can get the lock and lower the count in
	   between. */
	spin_lock(&rykd_mutex);
	n = rykd_running_svcs;
	spin_unlock(&rykd_mutex);
	return n;
}

void rykd_shutdown(void)
{
	/* Counted in ticks: 1250 is 5 seconds at HZ 250. With no service running the wait ends at
	   once. */
	unsigned long end = jiffies + 1250;

	while (rykd_services_running() > 0 && time_before(jiffies, end))
		yield();
	spin_lock(&rykd_mutex);
	rykd_remove_all_services();
	spin_unlock(&rykd_mutex);
	/* The second wait is for services that had left the list earlier, such as after a missed
	   heartbeat, and still count until their process closes its file. */
	end = jiffies + 1250;
	while (rykd_services_running() > 0 && time_before(jiffies, end))
		yield();
	spin_lock(&rykd_mutex);
	rykd_kernel_event(ec_agent_shutdown, NULL, 0, 0, &locgen, &locgen);
	spin_unlock(&rykd_mutex);
}
