/*
 * Helpers both resource-manager modules use: the sender context that makes a
 * request run under its caller's identity on the serving node, the RM move,
 * the allocation retry and the name tables.
 */
#include <linux/capability.h>
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/time.h>
#include <linux/vmalloc.h>
#include <asm/timex.h>

#include "vdx/rm.h"
#include "vdx/ssi_proc.h"

/* Carries a caller's identity from node to node and supplies the allocation, naming and RM-move
   helpers that the client and server modules share. The sender fills a request with
   capture_context; the handler on the serving node calls push_context before it acts and
   pop_context with the same saved structure afterwards, so the two must stay paired on one task.
   The allocation wrappers retry until memory is there, which is why their callers do not test for
   NULL. A move of the RM is recorded with its time, and the server uses that time to refuse moves
   that follow too quickly. */
long last_rm_move_sec;
EXPORT_SYMBOL(last_rm_move_sec);

void set_rm_node(int node)
{
	struct timeval tv;

	/* Naming the node that already is the RM leaves the time stamp alone, so repeated inquiries
	   from the same RM do not restart the pause that rm_set_rm enforces between moves. */
	if (node == rm_get(rm_node))
		return;
	rm_set(rm_node, node);
	do_gettimeofday(&tv);
	rm_set(last_rm_move_sec, tv.tv_sec);
}
EXPORT_SYMBOL(set_rm_node);

unsigned long find_cpu_speed(void)
{
	return cpu_khz / 1000;
}
EXPORT_SYMBOL(find_cpu_speed);

/* Online CPUs among the first 8. */
int rm_online_cpus(void)
{
	int cpu, n = 0;

	/* The NR_CPUS test keeps cpu_online from being asked about ids the kernel was not built for.
	   With CPUs 0 to 11 online the answer is 8. */
	for (cpu = 0; cpu < 8 && cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			n++;
	return n;
}
EXPORT_SYMBOL(rm_online_cpus);

/* Loops until kmalloc succeeds, yielding between attempts, so it does not return NULL and may
   block for as long as memory is short. Call it only where sleeping is allowed. */
void *_kmalloc_ssi(size_t size, gfp_t flags, const char *func, const char *file,
		   int line)
{
	void *p;
	int tries = 0;

	while (!(p = kmalloc(size, flags))) {
		/* Testing for exactly 1000 prints the warning once per wait; the test after the loop
		   reports that a long wait has ended. */
		if (++tries == 1000)
			printk(KERN_ERR "WMT: pid %d waiting for k memory type "
					"%lx size %ld file %s line %d\n",
			       current->pid, (unsigned long)flags, (long)size,
			       file, line);
		yield();
	}
	if (tries >= 1000)
		printk(KERN_ERR "WMT: pid %d got k memory type %lx size %ld "
				"after waiting\n",
		       current->pid, (unsigned long)flags, (long)size);
	if (vdx_debug_mask & RM_DBG_ALLOC)
		printk(KERN_INFO "_kmalloc_ssi: 0x%p func: %s file: %s line: "
				 "%d size: %ld\n",
		       p, func, file, line, (long)size);
	return p;
}
EXPORT_SYMBOL(_kmalloc_ssi);

/* Same retry scheme as _kmalloc_ssi. What it returns must go back through _vfree_ssi, not
   _kfree_ssi. */
void *_vmalloc_ssi(unsigned long size, const char *func, const char *file,
		   int line)
{
	void *p;
	int tries = 0;

	while (!(p = vmalloc(size))) {
		if (++tries == 1000)
			printk(KERN_ERR "WMT pid %d waiting for v memory size "
					"%ld file %s line %d\n",
			       current->pid, (long)size, file, line);
		yield();
	}
	if (tries >= 1000)
		printk(KERN_ERR
		       "WMT: pid %d got v memory size %ld after waiting\n",
		       current->pid, (long)size);
	if (vdx_debug_mask & RM_DBG_ALLOC)
		printk(KERN_INFO "_kmalloc_ssi: 0x%p func: %s file: %s line: "
				 "%d size: %ld\n",
		       p, func, file, line, (long)size);
	return p;
}
EXPORT_SYMBOL(_vmalloc_ssi);

void _kfree_ssi(void *p, const char *func)
{
	if (vdx_debug_mask & RM_DBG_ALLOC)
		printk(KERN_INFO "_kfree_ssi:     0x%p %s\n", p, func);
	kfree(p);
}
EXPORT_SYMBOL(_kfree_ssi);

void _vfree_ssi(void *p, const char *func)
{
	if (vdx_debug_mask & RM_DBG_ALLOC)
		printk(KERN_INFO "_kfree_ssi:     0x%p %s\n", p, func);
	vfree(p);
}
EXPORT_SYMBOL(_vfree_ssi);

/* Indexed by request number, so the order is the meaning: 0 is RQ_RM_REGISTER and 5 is
   RQ_RM_CONFIG. A new name goes at the position of its number. */
static const char *const rm_request_names[] = {
	"RQ_RM_REGISTER",
	"RQ_RM_NODE_DOWN",
	"RQ_RM_INQUIRE",
	"RQ_RM_ALLOCATE",
	"RQ_RM_RETURN",
	"RQ_RM_CONFIG",
	"RQ_RM_SET_RM",
	"RQ_RM_PREALLOCATE",
	"RQ_RM_DEALLOCATE",
	"RQ_RM_UPDATE_CONFIG",
	"RQ_RM_CLEAN_DISK",
	"RQ_RM_CLEAN_FINISHED",
	"RQ_RM_DEALLOCATE_OWNER",
	"RQ_RM_KILL_APP",
	"RQ_RM_KILL_APP_PGRP",
	"RQ_RM_PUSH_JOB_RES",
	"RQ_RM_SUSPEND_RESUME_KILL",
	"RQ_RM_GET_SUSPLIST",
	"RQ_RM_CLEAN_WAIT",
};

/* Indexed by configuration command. Position 8 holds the text UNKNOWN itself, which keeps
   CONFIG_TEST at 9 and makes 8 read the same as a number out of range. */
static const char *const rm_config_names[] = {
	"CONFIG_SET",
	"CONFIG_GET",
	"SET_RM",
	"CONFIG_COUNT",
	"RESERVE_CPUS",
	"CONFIG_FS_SET",
	"CONFIG_FS_GET",
	"CONFIG_BATCH",
	"UNKNOWN",
	"CONFIG_TEST",
	"CONFIG_LAUNCH",
	"RELEASE_CPUS",
	"CONFIG_GET_SYS",
	"GET_RM",
	"KILL_APP",
	"CONFIG_RM",
	"CONFIG_SET_NODE_ATTRS",
	"DELETE_NODE",
};

/* The last valid number is 18; 19 and -1 both give UNKNOWN, so the result can be printed without a
   check. */
const char *rm_request_number_to_string(int n)
{
	if (n < 0 || n >= (int)ARRAY_SIZE(rm_request_names))
		return "UNKNOWN";
	return rm_request_names[n];
}
EXPORT_SYMBOL(rm_request_number_to_string);

const char *rm_config_command_to_string(int n)
{
	if (n < 0 || n >= (int)ARRAY_SIZE(rm_config_names))
		return "UNKNOWN";
	return rm_config_names[n];
}
EXPORT_SYMBOL(rm_config_command_to_string);

/* Copies the current task's identity into the request. A handler that calls this between
   push_context and pop_context captures the pushed identity, not its own, though req->node still
   names this node. */
void capture_context(struct rm_request *req)
{
	struct task_struct *t = current;
	void *entry;
	int i, n;

	req->uid = t->uid;
	req->euid = t->euid;
	req->suid = t->suid;
	req->fsuid = t->fsuid;
	req->gid = t->gid;
	req->egid = t->egid;
	req->sgid = t->sgid;
	req->fsgid = t->fsgid;
	n = t->group_info ? t->group_info->ngroups : 0;
	/* A task in more groups than the request has room for sends only the first RM_NGROUPS. */
	if (n > RM_NGROUPS)
		n = RM_NGROUPS;
	req->ngroups = n;
	for (i = 0; i < n; i++)
		req->groups[i] = GROUP_AT(t->group_info, i);
	req->cap_effective = t->cap_effective;
	req->cap_inheritable = t->cap_inheritable;
	req->cap_permitted = t->cap_permitted;
	req->keep_caps = t->keep_capabilities ? 1 : 0;
	req->umask = t->fs ? t->fs->umask : 0;
	req->node = wlx_node_addr;
	if (t->signal) {
		req->leader = t->signal->leader;
		req->tty = (u64)(unsigned long)t->signal->tty;
		req->pgrp = t->signal->pgrp;
		req->tty_old_pgrp = t->signal->tty_old_pgrp;
		req->session = t->signal->session;
		for (i = 0; i < RM_NLIMITS; i++) {
			req->rlim[i].cur = t->signal->rlim[i].rlim_cur;
			req->rlim[i].max = t->signal->rlim[i].rlim_max;
		}
	}
	memcpy(&req->blocked, &t->blocked, sizeof(req->blocked));
	req->tgid = t->tgid;
	/* Static priority 120 is nice 0, so 115 travels as -5 and push_context adds the 120 back. */
	req->nice = t->static_prio - 120;
	entry = ssi_pts_table_find_entry(t);
	if (!entry) {
		printk(KERN_ERR
		       "WMT: capture_context: could not find an entry in the "
		       "pts table for task %p (pid=%d comm=%s)\n",
		       t, t->pid, t->comm);
		return;
	}
	memcpy(req->pts, entry, sizeof(req->pts));
	/* A terminal pointer has meaning only in this node's memory, so the node goes with it;
	   push_context compares PTS_NODE with its own address before using the pointer. */
	if (req->tty) {
		req->pts[PTS_TTY] = req->tty;
		req->pts[PTS_NODE] = wlx_node_addr;
	}
}
EXPORT_SYMBOL(capture_context);

void push_context(struct rm_request *req, struct rm_saved_context *s)
{
	struct task_struct *t = current;
	struct group_info *gi;
	u64 *entry;
	int i, n;

	memset(s, 0, sizeof(*s));
	s->uid = t->uid;
	s->euid = t->euid;
	s->suid = t->suid;
	s->fsuid = t->fsuid;
	s->gid = t->gid;
	s->egid = t->egid;
	s->sgid = t->sgid;
	s->fsgid = t->fsgid;
	s->group_info = t->group_info;
	s->cap_effective = t->cap_effective;
	s->cap_inheritable = t->cap_inheritable;
	s->cap_permitted = t->cap_permitted;
	s->keep_caps = t->keep_capabilities;
	s->umask = t->fs ? t->fs->umask : 0;
	if (t->signal) {
		s->leader = t->signal->leader;
		s->tty = t->signal->tty;
		s->pgrp = t->signal->pgrp;
		s->tty_old_pgrp = t->signal->tty_old_pgrp;
		s->session = t->signal->session;
		memcpy(s->rlim, t->signal->rlim, sizeof(s->rlim));
	}
	s->tgid = t->tgid;
	s->blocked = t->blocked;
	s->static_prio = t->static_prio;

	t->uid = req->uid;
	t->euid = req->euid;
	t->suid = req->suid;
	t->fsuid = req->fsuid;
	t->gid = req->gid;
	t->egid = req->egid;
	t->sgid = req->sgid;
	t->fsgid = req->fsgid;
	gi = (struct group_info *)_kmalloc_ssi(sizeof(*gi), GFP_KERNEL,
					       __func__, "rmclient", __LINE__);
	memset(gi, 0, sizeof(*gi));
	/* The count comes from the request, so it is brought into the range 0 to RM_NGROUPS before it
	   bounds the copy: -1 becomes 0. */
	n = req->ngroups;
	if (n < 0)
		n = 0;
	if (n > RM_NGROUPS)
		n = RM_NGROUPS;
	gi->ngroups = n;
	atomic_set(&gi->usage, 1);
	for (i = 0; i < n; i++)
		gi->small_block[i] = req->groups[i];
	s->temp_groups = gi;
	t->group_info = gi;
	t->cap_effective = req->cap_effective;
	t->cap_inheritable = req->cap_inheritable;
	t->cap_permitted = req->cap_permitted;
	t->keep_capabilities = req->keep_caps & 1;
	if (t->fs)
		t->fs->umask = req->umask;
	if (t->signal) {
		t->signal->leader = req->leader;
		t->signal->pgrp = req->pgrp;
		t->signal->tty_old_pgrp = req->tty_old_pgrp;
		t->signal->session = req->session;
		/* A terminal means something only on its own node. */
		t->signal->tty =
			req->tty && (s32)req->pts[PTS_NODE] == wlx_node_addr
				? (struct tty_struct *)(unsigned long)req->tty
				: NULL;
		for (i = 0; i < RM_NLIMITS; i++) {
			t->signal->rlim[i].rlim_cur = req->rlim[i].cur;
			t->signal->rlim[i].rlim_max = req->rlim[i].max;
		}
	}
	t->tgid = req->tgid;
	memcpy(&t->blocked, &req->blocked, sizeof(req->blocked));
	t->static_prio = (int)req->nice + 120;

	entry = (u64 *)ssi_pts_table_find_entry(t);
	if (!entry) {
		printk(KERN_ERR "WMT: push_context: failed to find pts entry "
				"for task %p (pid=%d com=%s)\n",
		       t, t->pid, t->comm);
		return;
	}
	memcpy(s->pts, entry, sizeof(s->pts));
	s->have_pts = 1;
	entry[PTS_TTY] = req->pts[PTS_TTY];
	entry[PTS_NODE] = req->pts[PTS_NODE];
	entry[PTS_W112] = req->pts[PTS_W112];
	entry[PTS_W120] = req->pts[PTS_W120];
	entry[PTS_W16] = 0;
	entry[PTS_SERVING] = 1;
	entry[PTS_W64] = 0;
	/* The cast through s64 keeps the sign: node -1 becomes all one bits. */
	entry[PTS_FROM] = (u64)(s64)req->node;
}
EXPORT_SYMBOL(push_context);

/* Undoes push_context on the same task. It must run after every pushed request, even a refused
   one, or the task would go on with the caller's ids, limits and blocked signals. */
void pop_context(struct rm_saved_context *s)
{
	struct task_struct *t = current;
	u64 *entry;

	t->uid = s->uid;
	t->euid = s->euid;
	t->suid = s->suid;
	t->fsuid = s->fsuid;
	t->gid = s->gid;
	t->egid = s->egid;
	t->sgid = s->sgid;
	t->fsgid = s->fsgid;
	/* The saved set goes back in place before the temporary one is freed, so the task does not
	   point at freed memory. */
	t->group_info = s->group_info;
	if (s->temp_groups)
		_kfree_ssi(s->temp_groups, __func__);
	s->temp_groups = NULL;
	t->cap_effective = s->cap_effective;
	t->cap_inheritable = s->cap_inheritable;
	t->cap_permitted = s->cap_permitted;
	t->keep_capabilities = s->keep_caps;
	if (t->fs)
		t->fs->umask = s->umask;
	if (t->signal) {
		t->signal->leader = s->leader;
		t->signal->tty = s->tty;
		t->signal->pgrp = s->pgrp;
		t->signal->tty_old_pgrp = s->tty_old_pgrp;
		t->signal->session = s->session;
		memcpy(t->signal->rlim, s->rlim, sizeof(s->rlim));
	}
	t->tgid = s->tgid;
	t->blocked = s->blocked;
	t->static_prio = s->static_prio;

	entry = (u64 *)ssi_pts_table_find_entry(t);
	if (!entry) {
		printk(KERN_ERR "WMT: pop_context: failed to find pts entry "
				"for task %p (pid=%d comm=%s)\n",
		       t, t->pid, t->comm);
		return;
	}
	if (s->have_pts)
		memcpy(entry, s->pts, sizeof(s->pts));
	/* Cleared after the copy, so that values saved in these two words do not return. */
	entry[PTS_SERVING] = 0;
	entry[PTS_W64] = 0;
}
EXPORT_SYMBOL(pop_context);
