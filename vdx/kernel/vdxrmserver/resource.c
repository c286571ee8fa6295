/*
 * vdxrmserver: the resource manager. On the RM node it keeps one row per
 * node id, filled from the nodes' registrations, answers the configuration
 * requests and hands the whole table to a caller by remote memory access.
 * Any node takes over as RM when told to (SET_RM), and the backup does when
 * the RM node goes down.
 */
#include "vdx/rm_config.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/time.h>
#include <linux/vmalloc.h>
#include <linux/wait.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "vdx/rm.h"
#include "vdx/ssi_proc.h"

/* Holds the table of nodes on the RM and serves requests against it. Becoming RM, at load, by
   SET_RM or after the RM fails, goes through rm_server_init: a new table is swapped in, each node
   is sent an inquiry, and the registrations that come back fill the rows. do_wlxrm dispatches
   requests under the sender's identity. The table, its generation and the file-system list are
   guarded by rm_sl, and node_table may be NULL, so it is tested before use. A role change may
   sleep without rm_sl, so replacing the table first drives such waiters out. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("single-system-image resource-manager server");

#define RM_FILE "resource"
#define kmalloc_ssi(size) \
	_kmalloc_ssi(size, GFP_KERNEL, __func__, RM_FILE, __LINE__)
#define vmalloc_ssi(size) _vmalloc_ssi(size, __func__, RM_FILE, __LINE__)
#define kfree_ssi(p) _kfree_ssi(p, __func__)
#define vfree_ssi(p) _vfree_ssi(p, __func__)

/* Added to the CPU count of a row as it is filled: with 2, a node of 4 CPUs is listed with 6. */
static int test_mode;
module_param(test_mode, int, 0444);

#define RM_FS_NAME_LEN 256

struct rm_suspended {
	struct rm_suspended *next;
	u8 entry[RM_SUSPENDED_SIZE];
};

/* cfg is the part that travels in messages; the rest is local to the RM. Rows sit in one vmalloc
   array, so a row pointer dies with its table. */
struct rm_row {
	struct rm_node_config cfg;
	wait_queue_head_t role_wq;
	wait_queue_head_t wq2;
	struct rm_suspended *suspended;
	struct semaphore sem;
	unsigned
		wake_gen; /* moves whenever the role-change waiters are woken */
};

struct rm_fs_config {
	struct rm_fs_config *next;
	u8 rec[RM_FS_RECORD_SIZE];
};

static struct rm_row *node_table;
static int node_table_rows;
/* Grows by one each time the table is detached. Code that drops rm_sl compares it afterwards to
   learn whether its row pointer is still good. */
static unsigned long node_table_generation;
static struct rm_fs_config *fs_config_list;
static struct semaphore rm_sl;
static atomic_t num_wait_queue_waiters;
static int abort_wait_queue_waiters;
/* Kept outside the rows, since the last waiter signals it when the rows are about to be freed. */
static DECLARE_WAIT_QUEUE_HEAD(rm_waiters_gone);
static int ic_type, ic_limit, have_ipc_params;

/* Wakes the row's role-change waiters to look again. */
static void rm_wake_row(struct rm_row *row)
{
	/* The count moves before the wake-up, so a waiter that sampled it but has not yet slept sees
	   the change and does not miss the wake. */
	__atomic_add_fetch(&row->wake_gen, 1, __ATOMIC_RELEASE);
	wake_up_interruptible_all(&row->role_wq);
}

static void rm_free_suspended(struct rm_row *row)
{
	while (row->suspended) {
		struct rm_suspended *s = row->suspended;

		row->suspended = s->next;
		kfree_ssi(s);
	}
}

static void rm_free_table(struct rm_row *table, int rows)
{
	int i;

	if (!table)
		return;
	for (i = 0; i < rows; i++)
		rm_free_suspended(&table[i]);
	vfree_ssi(table);
}

/*
 * Takes the table away from under any role-change waiter: the waiters are
 * told to give up and woken, and the table goes only once none is left.
 * Called without rm_sl; returns with it held and the table detached.
 */
static void rm_detach_table(struct rm_row **old, int *old_rows)
{
	int i;

	down(&rm_sl);
	if (node_table && atomic_read(&num_wait_queue_waiters)) {
		/* Set before the rows are woken, so that a woken waiter finds it and gives up instead of
		   sleeping again. */
		rm_set(abort_wait_queue_waiters, 1);
		for (i = 0; i < node_table_rows; i++)
			rm_wake_row(&node_table[i]);
		/* rm_sl is free during the wait, so other requests still run on the old table. One that
		   starts to wait now sees the abort flag and leaves at once. */
		up(&rm_sl);
		wait_event(rm_waiters_gone,
			   atomic_read(&num_wait_queue_waiters) == 0);
		down(&rm_sl);
	}
	*old = node_table;
	*old_rows = node_table_rows;
	node_table = NULL;
	node_table_rows = 0;
	/* A waiter lowers the count before it retakes rm_sl, so it may get the lock only after the
	   abort flag is cleared below. The changed generation is then its only sign that the row is
	   gone. */
	node_table_generation++;
	rm_set(abort_wait_queue_waiters, 0);
	atomic_set(&num_wait_queue_waiters, 0);
}

/* Sends a node its row and asks it to register. No reply is awaited: the answer is a later
   RQ_RM_REGISTER message. Callers pass a copy of the row so that rm_sl need not be held. */
static void rm_send_inquire(int node, struct rm_node_config *row)
{
	struct rm_request *req =
		(struct rm_request *)kmalloc_ssi(RM_REQUEST_SIZE);

	memset(req, 0, RM_REQUEST_SIZE);
	req->request = RQ_RM_INQUIRE;
	memcpy(req->payload, row, sizeof(*row));
	capture_context(req);
	send_ipc_request_async(node, RQ_RESOURCE_CLIENT_CODE, req,
			       RM_REQUEST_SIZE);
	kfree_ssi(req);
}

/* Builds the table if this node is the RM, and otherwise leaves the table alone. Callers that move
   the RM here must call set_rm_node first, because rm_node decides the branch. */
static void rm_server_init(void)
{
	struct rm_row *table, *old;
	struct rm_node_config *rows, mine;
	int i, n, old_rows;

	rm_trace(RM_DBG_SERVER, "rm_init: wlx_node_addr %d, rm_node %d\n",
		 wlx_node_addr, rm_get(rm_node));
	if (!have_ipc_params) {
		ipc_get_params(&ic_type, &ic_limit);
		have_ipc_params = 1;
		rm_trace(RM_DBG_SERVER,
			 "%s: ipc_get_params reports ic_type %d ic_limit %d\n",
			 __func__, ic_type, ic_limit);
	}
	if (wlx_node_addr == rm_get(rm_node)) {
		printk(KERN_ERR "WMT: Primary RM initializing on node %d\n",
		       wlx_node_addr);
		n = max_nodes;
		table = (struct rm_row *)vmalloc_ssi((unsigned long)n *
						     sizeof(*table));
		memset(table, 0, (unsigned long)n * sizeof(*table));
		for (i = 0; i < n; i++) {
			table[i].cfg.node = i;
			init_waitqueue_head(&table[i].role_wq);
			init_waitqueue_head(&table[i].wq2);
			sema_init(&table[i].sem, 1);
		}
		if (wlx_node_addr >= 0 && wlx_node_addr < n) {
			struct rm_node_config *own = &table[wlx_node_addr].cfg;

			/* The client's record supplies the fields not set below, but only once it is marked
			   present. */
			rm_this_node_get(&mine);
			if (mine.present)
				*own = mine;
			own->node = wlx_node_addr;
			own->inuse = 0;
			own->ncpus = rm_online_cpus() + test_mode;
			own->state = RM_STATE_READY;
			own->roles = RM_ROLE_R;
			own->launch = 0;
			own->present = 1;
		}
		/* Returns with rm_sl held, so the old table goes and the new one appears in a single
		   locked step. */
		rm_detach_table(&old, &old_rows);
		node_table = table;
		node_table_rows = n;
		rm_set(hb_all, 1);
		if (wlx_node_addr >= 0 && wlx_node_addr < n)
			rm_this_node_set(&table[wlx_node_addr].cfg);
		/* A copy of the rows to inquire with, so the sends run without
		 * rm_sl. */
		rows = (struct rm_node_config *)vmalloc_ssi((unsigned long)n *
							    sizeof(*rows));
		for (i = 0; i < n; i++)
			rows[i] = table[i].cfg;
		up(&rm_sl);
		rm_free_table(old, old_rows);
		/* The loop includes this node: its client skips the very first inquiry, and on a later
		   takeover registers like the others. */
		for (i = 0; i < n; i++)
			rm_send_inquire(i, &rows[i]);
		vfree_ssi(rows);
	} else if (wlx_node_addr == rm_get(backup_rm_node)) {
		printk(KERN_ERR "WMT: Backup RM initializing on node %d\n",
		       wlx_node_addr);
	}
	rm_trace(RM_DBG_SERVER, "rm_init: rm register complete from %d to %d\n",
		 wlx_node_addr, rm_get(rm_node));
}

/* Resets a row under rm_sl. With inuse and busy at 0, a role change waiting on the row can finish,
   hence the wake-up at the end. roles and present are kept; DELETE_NODE clears those. */
static void rm_mark_down(struct rm_row *row)
{
	row->cfg.state = RM_STATE_DOWN;
	row->cfg.inuse = 0;
	row->cfg.ncpus = 0;
	row->cfg.serial = 0;
	row->cfg.busy = 0;
	row->cfg.clean_mark = -1;
	rm_free_suspended(row);
	rm_wake_row(row);
}

static void rm_node_down(int node)
{
	int i;

	/* Tested first because a takeover rebuilds the whole table, which leaves no row to mark. */
	if (node == rm_get(rm_node) &&
	    wlx_node_addr == rm_get(backup_rm_node)) {
		printk(KERN_ERR "WMT: rm_node_down: RM node %d has gone down, "
				"backup RM node %d taking over.\n",
		       node, wlx_node_addr);
		set_rm_node(wlx_node_addr);
		rm_server_init();
		return;
	}
	/* -1 stands for all nodes, as rm_server_term uses it: with 8 nodes, -1 to 7 pass. */
	if (node < -1 || node >= max_nodes) {
		printk(KERN_ERR "WMT: rm_node_down: bad node: %d\n", node);
		return;
	}
	rm_trace(RM_DBG_SERVER, "rm_node_down: called for node %d\n", node);
	down(&rm_sl);
	if (node_table) {
		if (node == -1) {
			for (i = 0; i < node_table_rows; i++) {
				rm_mark_down(&node_table[i]);
				node_table[i].cfg.cleared[0] = 0;
				node_table[i].cfg.cleared[1] = 0;
			}
		} else if (node < node_table_rows) {
			rm_mark_down(&node_table[node]);
		}
	}
	up(&rm_sl);
}

static void rm_node_up(int node)
{
	struct rm_node_config row;

	rm_trace(RM_DBG_SERVER, "rm_node_up: called for node %d\n", node);
	if (node < 0 || node >= max_nodes)
		return;
	down(&rm_sl);
	if (!node_table) {
		up(&rm_sl);
		rm_trace(RM_DBG_SERVER,
			 "rm_node_up: node_table %p, node %d, wlx_node_addr "
			 "%d\n",
			 node_table, node, wlx_node_addr);
		return;
	}
	/* A table may still exist here after another node has become RM, so having one is not enough
	   to inquire. */
	if (wlx_node_addr != rm_get(rm_node)) {
		up(&rm_sl);
		printk(KERN_ERR "WMT: rm_node_up: Node %d phantom RM (%d) "
				"ignoring node up from %d\n",
		       wlx_node_addr, rm_get(rm_node), node);
		return;
	}
	row = node_table[node].cfg;
	up(&rm_sl);
	rm_trace(RM_DBG_SERVER, "rm_node_up: send RQ_RM_INQUIRE to %d\n", node);
	rm_send_inquire(node, &row);
}

/* Replaces the sender's row with what it registered. The row is chosen by the sender in the
   header, not by the node number inside the record, which is overwritten to match. */
static void rm_register(struct rm_request *req)
{
	struct rm_register *reg = (struct rm_register *)req->payload;
	int node = req->hdr.sender;
	struct rm_row *row;
	long room, count, i;

	if (node < 0 || node >= max_nodes) {
		printk(KERN_ERR "WMT: do_wlxrm: RQ_RM_REGISTER: wlxrm bad node "
				"on register: %d\n",
		       node);
		return;
	}
	/* The entries must all have arrived: a count beyond them is refused
	 * whole, the row left as it was. */
	room = ((long)req->hdr.size - RM_REGISTER_ENTRIES) / RM_SUSPENDED_SIZE;
	count = reg->suspended_count;
	if (count < 0 || count > room) {
		printk(KERN_ERR "WMT: do_wlxrm: RQ_RM_REGISTER: bad suspended "
				"count %ld from node %d\n",
		       count, node);
		return;
	}
	down(&rm_sl);
	if (node_table && node < node_table_rows) {
		row = &node_table[node];
		row->cfg = reg->cfg;
		row->cfg.node = node;
		row->cfg.ncpus += test_mode;
		/* A node still cleaning stays so until its RQ_RM_CLEAN_FINISHED arrives; any other state
		   counts as ready, since the node has just registered. */
		if (row->cfg.state != RM_STATE_CLEANING)
			row->cfg.state = RM_STATE_READY;
		rm_free_suspended(row);
		rm_trace(RM_DBG_SERVER,
			 "%s: RQ_RM_REGISTER: node %d suspend_list_head 0x%p\n",
			 __func__, node, row->suspended);
		rm_trace(RM_DBG_SERVER,
			 "%s: RQ_RM_REGISTER: rreq suspended_count %d\n",
			 __func__, reg->suspended_count);
		for (i = 0; i < count; i++) {
			struct rm_suspended *s =
				(struct rm_suspended *)kmalloc_ssi(sizeof(*s));

			memcpy(s->entry,
			       (u8 *)req + RM_REGISTER_ENTRIES +
				       i * RM_SUSPENDED_SIZE,
			       RM_SUSPENDED_SIZE);
			/* Entries are put at the head, so 1, 2, 3 in the message are listed as 3, 2, 1. */
			s->next = row->suspended;
			row->suspended = s;
		}
		rm_trace(RM_DBG_SERVER,
			 "do_wlxrm: RQ_RM_REGISTER: wlxrm got register for "
			 "node %d ncpus %d inuse %d type %d local_disk %d\n",
			 node, row->cfg.ncpus, row->cfg.inuse, row->cfg.roles,
			 row->cfg.local_disk);
		rm_wake_row(row);
	}
	up(&rm_sl);
}

/* CONFIG_SET's role change, under rm_sl. */
static long rm_change_roles(int node, u32 flags)
{
	unsigned long generation = node_table_generation;
	struct rm_row *row = &node_table[node];
	long err;

	if (flags & RM_ROLE_D) {
		row->cfg.roles |= RM_ROLE_D;
		return 0;
	}
	if (flags & RM_ROLE_P) {
		row->cfg.roles |= RM_ROLE_P;
		return 0;
	}
	if (!(row->cfg.roles & RM_ROLE_P)) {
		rm_trace(RM_DBG_SERVER,
			 "do_wlxrm: RQ_RM_CONFIG: CONFIG_SET: Not PQX node: "
			 "%d\n",
			 node);
		return -EINVAL;
	}
	for (;;) {
		/* True only when the row has RM_ROLE_C or RM_ROLE_B and the request has neither: going
		   from one to the other drops nothing. It is worked out again in each round because the
		   roles may change while rm_sl is free. */
		int drops_cb = (row->cfg.roles & (RM_ROLE_C | RM_ROLE_B)) &&
			       !(flags & (RM_ROLE_C | RM_ROLE_B));

		unsigned seen;

		/* busy holds up any change that gets this far, inuse only one that drops both roles. */
		if (!((drops_cb && row->cfg.inuse) || row->cfg.busy))
			break;
		/* Sampled under rm_sl, together with the fields just tested, so a wake-up after the unlock
		   moves the count past this value. */
		seen = __atomic_load_n(&row->wake_gen, __ATOMIC_ACQUIRE);
		atomic_inc(&num_wait_queue_waiters);
		up(&rm_sl);
		/* Woken to look again; the row is read under rm_sl only. */
		err = wait_event_interruptible(
			row->role_wq,
			rm_get(abort_wait_queue_waiters) ||
				__atomic_load_n(&row->wake_gen,
						__ATOMIC_ACQUIRE) != seen);
		if (atomic_dec_and_test(&num_wait_queue_waiters))
			wake_up(&rm_waiters_gone);
		down(&rm_sl);
		/* These tests come before row is touched again, as it may point into a freed table. */
		if (err || rm_get(abort_wait_queue_waiters) ||
		    generation != node_table_generation) {
			printk(KERN_INFO "WMT: Interrupted config change: Node "
					 "type change aborted for node %d\n",
			       node);
			return -EINTR;
		}
	}
	if ((row->cfg.roles & RM_ROLE_L) && !(flags & RM_ROLE_L) &&
	    row->cfg.launch) {
		row->cfg.launch = 0;
		printk(KERN_INFO "WMT: Disabling launches on node %d due to "
				 "changing node role from command.\n",
		       node);
	} else if (!(row->cfg.roles & RM_ROLE_L) && (flags & RM_ROLE_L)) {
		row->cfg.launch = 1;
	}
	/* Two roles stick: a row with RM_ROLE_P and RM_ROLE_C that is given RM_ROLE_L ends with
	   RM_ROLE_P and RM_ROLE_L. */
	row->cfg.roles = flags | (row->cfg.roles & (RM_ROLE_D | RM_ROLE_P));
	return 0;
}

/* Looks a record up by name, with rm_sl held. A created entry is linked at the end of the list
   with a zeroed record, so the caller must fill it before letting the lock go. */
static struct rm_fs_config *find_fs_config(const char *name, int create)
{
	struct rm_fs_config *fs, **tail = &fs_config_list;

	for (fs = fs_config_list; fs; fs = fs->next) {
		if (!strncmp((char *)fs->rec, name, RM_FS_NAME_LEN))
			return fs;
		tail = &fs->next;
	}
	if (!create)
		return NULL;
	rm_trace(RM_DBG_SERVER,
		 "find_fs_config: CONFIG_FS_SET: new entry for %.*s\n",
		 (int)strnlen(name, RM_FS_NAME_LEN), name);
	fs = (struct rm_fs_config *)kmalloc_ssi(sizeof(*fs));
	memset(fs, 0, sizeof(*fs));
	*tail = fs;
	return fs;
}

/* Copies the table into a buffer under rm_sl, then writes it into the caller's memory with the
   lock released. The number of nodes goes back as the status. */
static long rm_get_sys(struct rm_request *req)
{
	struct rm_get_sys *gs = (struct rm_get_sys *)req->payload;
	struct rma_state st;
	unsigned long size;
	struct timeval tv;
	u8 *buf;
	int n = gs->n, N, i, k;
	long err;

	/* The list must lie within what arrived. */
	if (gs->count < 0 ||
	    gs->count > ((long)req->hdr.size - RM_REQUEST_SIZE) /
				(long)sizeof(gs->list[0])) {
		printk(KERN_ERR "WMT: do_wlxrm: CONFIG_GET_SYS: bad list count "
				"%lld from node %d\n",
		       (long long)gs->count, req->hdr.sender);
		return -EINVAL;
	}
	if (n < 1) {
		printk(KERN_ERR "WMT: do_wlxrm: CONFIG_GET_SYS: Bad num_nodes "
				"argument: %d\n",
		       n);
		return -EINVAL;
	}
	N = ssiproc_get_max_nodes();
	/* The caller's buffer must hold all rows: room for 4 on a cluster of 8 is refused, not cut
	   short. */
	if (n < N) {
		printk(KERN_ERR
		       "WMT: do_wlxrm: CONFIG_GET_SYS: Requested num_nodes %d "
		       "smaller than current number of nodes %d\n",
		       n, N);
		return -ENOMEM;
	}
	size = RM_SYS_HEADER + (unsigned long)N * sizeof(struct rm_node_config);
	buf = (u8 *)vmalloc_ssi(size);
	memset(buf, 0, size);
	down(&rm_sl);
	if (!node_table) {
		up(&rm_sl);
		vfree_ssi(buf);
		return -EAGAIN;
	}
	do_gettimeofday(&tv);
	for (i = 0; i < N && i < node_table_rows; i++) {
		struct rm_node_config *c =
			(struct rm_node_config *)(buf + RM_SYS_HEADER +
						  i * sizeof(*c));

		*c = node_table[i].cfg;
		/* Stamps become ages in the copy, while the table keeps the stamps: 940 read at 1000 is
		   sent as 60. */
		for (k = 0; k < 8; k++)
			c->pcai[k].time = tv.tv_sec - c->pcai[k].time;
	}
	up(&rm_sl);
	rm_trace(RM_DBG_SERVER,
		 "do_wlxrm: CONFIG_GET_SYS: RMAing scfgbuf=0x%p to dst_node=%d "
		 "dst_buf=0x%p len=%d\n",
		 buf, req->hdr.sender, (void *)(unsigned long)gs->buf,
		 (int)size);
	setup_rma(&st, req->hdr.sender, gs->handle, gs->buf, size, 0, gs->list,
		  gs->count, 0);
	err = ipc_rma_put(req->hdr.sender, gs->buf, buf, size, &st);
	end_rma(&st, gs->handle);
	vfree_ssi(buf);
	if (err < 0) {
		printk(KERN_ERR "WMT: do_wlxrm: CONFIG_GET_SYS: could not "
				"deliver system configuration to appctl\n");
		return -EIO;
	}
	return N;
}

static long rm_set_rm(void)
{
	struct timeval tv;

	if (wlx_node_addr == rm_get(rm_node) ||
	    wlx_node_addr == rm_get(backup_rm_node)) {
		printk(KERN_ERR "WMT: Node %d is already the active RM, "
				"ignoring SET_RM request.\n",
		       wlx_node_addr);
		return -EINVAL;
	}
	do_gettimeofday(&tv);
	/* After a move at second 100, requests are refused through 104 and accepted from 105. */
	if (tv.tv_sec - rm_get(last_rm_move_sec) <= 4) {
		printk(KERN_ERR "WMT: Too soon after previous RM change, "
				"ignoring SET_RM request.\n");
		return -EAGAIN;
	}
	printk(KERN_ERR "WMT: Node %d taking over as RM\n", wlx_node_addr);
	set_rm_node(wlx_node_addr);
	rm_server_init();
	return 0;
}

/* One configuration request on the RM; fills the reply and answers its size. */
static int rm_config_request(struct rm_request *req, struct rm_reply *reply)
{
	int cmd = req->subcmd;
	s32 *words = (s32 *)req->payload;
	/* A file-system record's name need not end within its field: it is
	 * read up to the field's end, and the record is kept as it came. */
	const char *name = (const char *)req->payload;
	int name_len = (int)strnlen(name, RM_FS_NAME_LEN);
	int size = RM_REPLY_SIZE;
	long status = 0;
	int node;

	/* SET_RM and CONFIG_GET_SYS are handled before the lock, because they take rm_sl themselves
	   and a task that took it twice would block itself. CONFIG_TEST needs no table, so it also
	   works on nodes that are not RM. */
	if (cmd == SET_RM) {
		reply->status = rm_set_rm();
		return size;
	}
	if (cmd == CONFIG_TEST) {
		node = words[0];
		/* The whole status word: a short reply would read as half of
		 * it. */
		reply->status = node < 0 || node >= max_nodes ? -EINVAL : 0;
		return offsetof(struct rm_reply, data);
	}
	if (cmd == CONFIG_GET_SYS) {
		reply->status = rm_get_sys(req);
		return size;
	}

	down(&rm_sl);
	if (!node_table) {
		status = -EAGAIN;
		goto out;
	}
	switch (cmd) {
	case CONFIG_SET:
		node = words[0];
		rm_trace(RM_DBG_SERVER,
			 "do_wlxrm: RQ_RM_CONFIG: CONFIG_SET: %d %d %d\n", node,
			 words[1], rm_get(rm_node));
		if (node < 0 || node >= node_table_rows) {
			rm_trace(RM_DBG_SERVER, "CONFIG_SET: bad node: %d\n",
				 node);
			status = -EINVAL;
		} else if (node_table[node].cfg.state != RM_STATE_READY) {
			rm_trace(RM_DBG_SERVER, "CONFIG_SET: node down: %d\n",
				 node);
			status = -EHOSTDOWN;
		} else if (node == rm_get(rm_node) || (words[1] & RM_ROLE_R)) {
			rm_trace(RM_DBG_SERVER, "CONFIG_SET: RM node: %d\n",
				 node);
			/* CONFIG_SET neither alters the RM's own row nor hands out RM_ROLE_R; moving the RM is
			   left to SET_RM. */
			status = -EINVAL;
		} else {
			/* May drop and retake rm_sl while it waits, so nothing read from the table before the
			   call may be relied on after it. */
			status = rm_change_roles(node, (u32)words[1]);
		}
		break;
	case CONFIG_GET:
		node = words[0];
		if (node < 0 || node >= node_table_rows) {
			rm_trace(RM_DBG_SERVER, "CONFIG_GET: bad node: %d\n",
				 node);
			status = -EINVAL;
			break;
		}
		rm_trace(RM_DBG_SERVER, "do_wlxrm: RQ_RM_CONFIG: %d %d\n", cmd,
			 node);
		memcpy(reply->data, &node_table[node].cfg,
		       sizeof(struct rm_node_config));
		break;
	case CONFIG_COUNT:
		memset(reply->data, 0, 48);
		break;
	case CONFIG_FS_SET: {
		struct rm_fs_config *fs;

		rm_trace(RM_DBG_SERVER,
			 "do_wlxrm: RQ_RM_CONFIG: CONFIG_FS_SET: for %.*s\n",
			 name_len, name);
		rm_trace(RM_DBG_SERVER,
			 "do_wlxrm: RQ_RM_CONFIG: CONFIG_FS_SET: fs_set: %.*s "
			 "%s %d %d\n",
			 name_len, name, "", 0, 0);
		fs = find_fs_config(name, 1);
		memcpy(fs->rec, req->payload, RM_FS_RECORD_SIZE);
		break;
	}
	case CONFIG_FS_GET: {
		struct rm_fs_config *fs;

		rm_trace(RM_DBG_SERVER,
			 "do_wlxrm: RQ_RM_CONFIG: CONFIG_FS_GET for %.*s\n",
			 name_len, name);
		fs = find_fs_config(name, 0);
		if (!fs) {
			printk(KERN_ERR "WMT: do_wlxrm: RQ_RM_CONFIG: "
					"CONFIG_FS_GET for %.*s not found\n",
			       name_len, name);
			status = -EINVAL;
		} else {
			memcpy(reply->data, fs->rec, RM_FS_RECORD_SIZE);
		}
		break;
	}
	case DELETE_NODE: {
		u32 kind = (u32)words[0];
		struct rm_row *row;

		node = words[1];
		if (node < 0 || node >= node_table_rows) {
			rm_trace(RM_DBG_SERVER, "DELETE_NODE: bad node: %d\n",
				 node);
			status = -EINVAL;
			break;
		}
		row = &node_table[node];
		/* Only a row marked down can lose its roles, so a registered node must go down first. */
		if (row->cfg.state != RM_STATE_DOWN) {
			rm_trace(RM_DBG_SERVER,
				 "DELETE_NODE: node not down: %d\n", node);
			status = -EHOSTDOWN;
			break;
		}
		/* A row with RM_ROLE_C and RM_ROLE_D keeps RM_ROLE_D after kind 32 and stays present; a
		   second request of kind 2 then empties the roles and clears present. */
		if (kind & 0x20)
			row->cfg.roles &= ~(RM_ROLE_L | RM_ROLE_C | RM_ROLE_B |
					    RM_ROLE_P);
		else
			row->cfg.roles &= ~RM_ROLE_D;
		if (!row->cfg.roles)
			row->cfg.present = 0;
		break;
	}
	default:
		break;
	}
out:
	up(&rm_sl);
	reply->status = status;
	return size;
}

/* Entry for requests to the RM. Only RQ_RM_CONFIG and a request that is too short get a reply.
   Cases leave by break so that pop_context runs. */
static int do_wlxrm(void *request)
{
	struct rm_request *req = (struct rm_request *)request;
	struct rm_saved_context saved;
	struct rm_reply *reply;
	int size;

	/* Nothing of a request is read before it is known to have arrived
	 * whole; a caller waiting on a short one is told so. */
	if (req->hdr.size < RM_REQUEST_SIZE) {
		printk(KERN_ERR "WMT: do_wlxrm: short request of %u bytes from "
				"node %d\n",
		       req->hdr.size, req->hdr.sender);
		reply = (struct rm_reply *)kmalloc_ssi(RM_REPLY_SIZE);
		memset(reply, 0, RM_REPLY_SIZE);
		reply->status = -EINVAL;
		send_ipc_reply(req, reply, RM_REPLY_SIZE);
		kfree_ssi(reply);
		return 0;
	}
	push_context(req, &saved);
	switch (req->request) {
	case RQ_RM_REGISTER:
		rm_register(req);
		break;
	case RQ_RM_NODE_DOWN:
		rm_node_down(req->subcmd);
		break;
	case RQ_RM_CONFIG:
		reply = (struct rm_reply *)kmalloc_ssi(RM_REPLY_SIZE);
		memset(reply, 0, RM_REPLY_SIZE);
		size = rm_config_request(req, reply);
		send_ipc_reply(req, reply, size);
		kfree_ssi(reply);
		break;
	case RQ_RM_CLEAN_FINISHED: {
		int node = req->hdr.sender;

		down(&rm_sl);
		if (node_table && node >= 0 && node < node_table_rows) {
			struct rm_row *row = &node_table[node];

			/* Only a cleaning node becomes ready here; one marked down in the meantime stays down. */
			if (row->cfg.state == RM_STATE_CLEANING)
				row->cfg.state = RM_STATE_READY;
			row->cfg.clean_mark = -1;
			rm_trace(RM_DBG_SERVER,
				 "do_wlxrm: RQ_RM_CLEAN_FINISHED: Node %d has "
				 "finished cleaning.\n",
				 node);
			rm_trace(RM_DBG_SERVER,
				 " waking up waiters on node %d clean\n", node);
			wake_up_interruptible_all(&row->wq2);
		}
		up(&rm_sl);
		break;
	}
	default:
		printk(KERN_ERR "WMT: do_wlxrm: wlxrm illegal request %d\n",
		       req->request);
		break;
	}
	pop_context(&saved);
	return 0;
}

/* Adds up the CPUs of rows with neither RM_ROLE_C nor RM_ROLE_B, taking the larger of each row's
   two counts: 4 and 0, then 2 and 8, give 12. Without a table the sum is 0. */
int get_service_cpus(void)
{
	int i, sum = 0;

	down(&rm_sl);
	for (i = 0; node_table && i < node_table_rows; i++) {
		struct rm_node_config *c = &node_table[i].cfg;

		if (!(c->roles & (RM_ROLE_C | RM_ROLE_B)))
			sum += c->ncpus2 > c->ncpus ? c->ncpus2 : c->ncpus;
	}
	up(&rm_sl);
	return sum;
}

int find_pgrp_node(int n)
{
	printk(KERN_ERR "RM find_ggrp_node failed for %d \n", n);
	return -1;
}

/* Marks the rows down first, which also lets waiting role changes finish, then removes the table
   if this node is RM. rm_detach_table returns with rm_sl held, hence the lone up(). */
static void rm_server_term(void)
{
	struct rm_row *old;
	int old_rows;

	rm_node_down(-1);
	if (wlx_node_addr == rm_get(rm_node)) {
		rm_detach_table(&old, &old_rows);
		rm_set(hb_all, 0);
		up(&rm_sl);
		rm_free_table(old, old_rows);
	} else {
		set_rm_node(0);
	}
}

static int __init rm_server_module_init(void)
{
	/* Lock and counters must be ready before the handlers are, and the handlers before
	   rm_server_init, whose inquiries bring registrations back to this module. */
	sema_init(&rm_sl, 1);
	atomic_set(&num_wait_queue_waiters, 0);
	rm_set(abort_wait_queue_waiters, 0);
	have_ipc_params = 0;
	ssiutil_register_handlers(IPC_HANDLER_NODE_UP, (void *)rm_node_up);
	ssiutil_register_handlers(IPC_HANDLER_RM_SERVER, (void *)do_wlxrm);
	ssiutil_register_handlers(IPC_HANDLER_NODE_DOWN, (void *)rm_node_down);
	rm_server_init();
	return 0;
}

static void __exit rm_server_module_exit(void)
{
	struct rm_fs_config *fs;

	/* Handlers go first so that no new request is handed in while the table is being removed. */
	ssiutil_unregister_handlers(IPC_HANDLER_NODE_UP, (void *)rm_node_up);
	ssiutil_unregister_handlers(IPC_HANDLER_RM_SERVER, (void *)do_wlxrm);
	ssiutil_unregister_handlers(IPC_HANDLER_NODE_DOWN,
				    (void *)rm_node_down);
	rm_server_term();
	/* The list is not part of the table and outlives its rebuilds, so it is freed here; each entry
	   is unlinked before it goes. */
	while ((fs = fs_config_list)) {
		fs_config_list = fs->next;
		kfree_ssi(fs);
	}
}

module_init(rm_server_module_init);
module_exit(rm_server_module_exit);
