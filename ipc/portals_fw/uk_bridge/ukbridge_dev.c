/*
 * The user-kernel bridge device, major 62: interface registration on minor 0
 * files, forwarding of API calls by number, the bridge's nal_cb slots and
 * the registry of application tasks that ptl_kill_app kills.
 */
#include <linux/bootmem.h>
#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <stdarg.h>

#include "ptl_module.h"
#include "ptl_trace.h"
#include "ukbridge.h"
#include "../baselib/lib_data.h"
#include "ukbridge_stats.h"

/* ---- task registry ---- */

struct app_task {
	/* An entry links a task to the interface it registered, so that ptl_kill_app can signal the
	   task and closing the interface can find its entries again. An entry leaves the list either
	   when its task has been signalled or when the interface closes, whichever comes first. */
	struct list_head list;
	struct task_struct *task; /* holds a reference */
	struct nal_cb *nal;	  /* the interface that registered it */
};

static LIST_HEAD(app_task_list);
/* Guards app_task_list. It is taken with interrupts disabled everywhere, so the list may also be
   walked from interrupt context without deadlocking on the local CPU. */
static DEFINE_SPINLOCK(app_task_lock);

/* Allocation may sleep, so it comes before the lock. If it fails the interface still works, but
   its task is unknown to ptl_kill_app. */
static void uk_register_app_task(struct nal_cb *nal)
{
	struct app_task *e = (struct app_task *)kmalloc(sizeof(*e), GFP_KERNEL);
	unsigned long flags;

	if (!e)
		return;
	e->task = current;
	/* The reference keeps the task structure valid after the task exits, so ptl_kill_app may still
	   read its name and pid. */
	get_task_struct(e->task);
	e->nal = nal;
	ptl_trace(NULL, "RegTask", 3, (u64)(unsigned long)e,
		  (u64)(unsigned long)e->task, (u64)e->task->tgid);
	spin_lock_irqsave(&app_task_lock, flags);
	list_add(&e->list, &app_task_list);
	spin_unlock_irqrestore(&app_task_lock, flags);
}

/* Works in two steps: matching entries move to a private list under the lock, then are traced and
   freed with the lock released. Finding none is normal, since ptl_kill_app may have removed them
   already. */
static void uk_unregister_app_tasks(struct nal_cb *nal)
{
	struct app_task *e, *n;
	unsigned long flags;
	LIST_HEAD(gone);

	spin_lock_irqsave(&app_task_lock, flags);
	list_for_each_entry_safe(e, n, &app_task_list, list)
	{
		if (e->nal == nal)
			list_move(&e->list, &gone);
	}
	spin_unlock_irqrestore(&app_task_lock, flags);
	list_for_each_entry_safe(e, n, &gone, list)
	{
		ptl_trace(NULL, "uRegTask", 3, (u64)(unsigned long)e,
			  (u64)(unsigned long)e->task, (u64)e->task->tgid);
		list_del(&e->list);
		put_task_struct(e->task);
		kfree(e);
	}
}

/* Signals every registered task and drops the entries of those signalled, so a second call does
   not signal them again. An entry whose signal could not be sent stays listed for the next call. */
void ptl_kill_app(void)
{
	struct app_task *e, *n;
	unsigned long flags;
	int killed = 0;

	spin_lock_irqsave(&app_task_lock, flags);
	list_for_each_entry_safe(e, n, &app_task_list, list)
	{
		struct task_struct *t = e->task;
		int rc = send_sig(SIGKILL, t, 1);

		if (rc) {
			printk("<4>Sending SIGKILL to process '%s' (task %p, "
			       "pid %d) (send_sig returned: %d)\n",
			       t->comm, t, t->tgid, rc);
			continue;
		}
		printk("Portals: Nautrel RX FIFO full, sending SIGKILL to "
		       "process '%s' (task %p, pid %d) (send_sig returned: "
		       "%d)\n",
		       t->comm, t, t->tgid, 0);
		ptl_trace(NULL, "killProc", 4, (u64)(unsigned long)e,
			  (u64)(unsigned long)t, (u64)t->tgid, (u64)0);
		/* The messages and the trace above read the task and the entry, so the reference and the
		   memory are given up only here. The _safe iterator has already saved the next entry. */
		list_del(&e->list);
		put_task_struct(t);
		kfree(e);
		killed++;
	}
	spin_unlock_irqrestore(&app_task_lock, flags);
	if (!killed)
		printk("Portals: ptl_kill_app: no tasks to kill.\n");
}
EXPORT_SYMBOL(ptl_kill_app);

/* ---- nal_cb slots ---- */

static int nal_read(struct nal_cb *nal, void *private_, void *dst, void *usrc,
		    size_t len)
{
	LIB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside nal_read private 0x%p\n",
		  private_);
	/* Copying from user memory may fault and sleep, and needs the sender's address space to be
	   current; neither holds in an interrupt. */
	if (in_interrupt()) {
		LIB_DEBUG(nal, LIB_DBG_WARN,
			  "Unexpected context in UK_LIB nal_read\n");
		return 0;
	}
	LIB_DEBUG(nal, LIB_DBG_BRIDGE,
		  "ucopy in nal_read src 0x%p dest 0x%p len %d\n", usrc, dst,
		  (int)len);
	if (copy_from_user(dst, usrc, len))
		return 0;
	return 0;
}

/* A plain memcpy with no fault handling, so dst must already be memory the kernel can write
   directly, unlike the source in nal_read. */
static int nal_write(struct nal_cb *nal, void *private_, void *dst, void *src,
		     size_t len)
{
	LIB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside nal_write private 0x%p\n",
		  private_);
	LIB_DEBUG(nal, LIB_DBG_BRIDGE,
		  "memcpy in nal_write src 0x%p dest 0x%p len %d\n", src, dst,
		  (int)len);
	memcpy(dst, src, len);
	return 0;
}

static void nal_printf(const char *fmt, ...)
{
	/* Text beyond 254 characters is cut off, because vsnprintf keeps the last byte for the
	   terminator. */
	char buf[255];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk("id:[%d] %s", current->pid, buf);
}

/* Reports distance 0 for every process id, without looking at it. A caller that does not want the
   distance may pass NULL. */
static int nal_dist(struct nal_cb *nal, struct ptl_process_id *id, u64 *dist)
{
	if (dist)
		*dist = 0;
	return 0;
}

/* The event itself is not looked at here; the queue alone decides who is woken. */
static void nal_callback(struct nal_cb *nal, void *private_, struct lib_eq *eq,
			 struct ptl_event *ev)
{
	LIB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside nal_callback \n");
	ukbridge_eq_wake(eq);
}

/* The longest on-node message the chip revision allows. */
static u64 w2w_limit(void)
{
	/* Revisions 1 to 31 allow 0xc8000 bytes (819200, or 800 KiB); revision 0 and those above 31
	   get 0x80000 (524288, or 512 KiB). */
	return nautrel_revision >= 1 && nautrel_revision <= 31 ? 0xc8000
							       : 0x80000;
}

/*
 * The message goes through the network: count it, so that later messages
 * of this interface to local processes follow it there until it has
 * completed at its target. The cookie carries the reference back to this
 * interface in case the send itself fails.
 */
static int w2w_no(struct nal_cb *nal, struct cookie *cookie, int why)
{
	struct uk_bridge_rec *rec = (struct uk_bridge_rec *)nal->bridge_private;
	int n = atomic_inc_return(&rec->no_w2w);

	ptl_trace(NULL, "no w2w+", 2, (u64)n, (u64)(unsigned long)rec);
	ptl_trace(NULL, "no w2w", 1, (u64)why);
	cookie->w2w_ref = 1;
	cookie->w2w_pid = nal->pid;
	return 0;
}

/*
 * The on-node decision, taken with the sender's MD locked. Every lock is
 * only tried, destination first, so two processes sending to each other
 * cannot deadlock: a busy lock sends through the network instead. On 1 the
 * cookie says what is held (always the read side of ptl_interrupt_lock,
 * which keeps the destination from going away until the transfer ends).
 */
static int nal_w2w_test_ref_and_lock(struct nal_cb *nal,
				     struct ptl_process_id *id, u64 len,
				     struct cookie *cookie)
{
	struct uk_bridge_rec *rec = (struct uk_bridge_rec *)nal->bridge_private;
	struct nal_cb *dest;

	/* A message to another node has no on-node path to be ordered against, so it is not counted in
	   no_w2w. */
	if (id->nid != nal->nid)
		return 0;
	/* A message of exactly the limit still goes on-node. A nonzero count means an earlier message
	   is still on the network, and overtaking it would break the order between the two processes. */
	if (len > w2w_limit() || atomic_read(&rec->no_w2w) != 0)
		return w2w_no(nal, cookie, 0);
	if (!read_trylock(&ptl_interrupt_lock))
		return w2w_no(nal, cookie, 3);
	/* Each lock is noted in the cookie as soon as it is taken, so that lib_w2w_unlock can back out
	   from any point below. A new lock added here needs its own flag set in the same way. */
	cookie->w2w_locks = W2W_HELD_PTL;
	cookie->w2w_dest = NULL;
	cookie->w2w_own = nal;
	dest = nal_from_pid(id->pid);
	/* With no process behind the pid the answer is still 1, with only ptl_interrupt_lock held and
	   w2w_dest left NULL. Callers must check w2w_dest before using it. */
	if (!dest) {
		ptl_trace(NULL, "w2wNoNAL", 0);
		return 1;
	}
	local_irq_save(cookie->w2w_irq_flags);
	cookie->w2w_locks |= W2W_HELD_IRQS;
	if (!spin_trylock(&dest->nal_lock)) {
		/* The locks are given back before the message is counted, as the network path must not run
		   with any of them held. */
		lib_w2w_unlock(cookie);
		return w2w_no(nal, cookie, 1);
	}
	cookie->w2w_locks |= W2W_HELD_DEST;
	cookie->w2w_dest = dest;
	/* A process sending to itself already holds its own nal_lock as the destination's; trying it a
	   second time would fail and push the message to the network for nothing. */
	if (dest == nal)
		return 1;
	if (!spin_trylock(&nal->nal_lock)) {
		lib_w2w_unlock(cookie);
		return w2w_no(nal, cookie, 2);
	}
	cookie->w2w_locks |= W2W_HELD_OWN;
	return 1;
}

static void nal_no_w2w_deref(void *bridge_private)
{
	struct uk_bridge_rec *rec = (struct uk_bridge_rec *)bridge_private;
	/* The count never goes below zero: 2 becomes 1, but 0 stays 0, so a surplus call does no harm.
	   The value read back may already include another CPU's change and serves only the trace. */
	int n = atomic_add_unless(&rec->no_w2w, -1, 0)
			? atomic_read(&rec->no_w2w)
			: 0;

	ptl_trace(NULL, "no w2w-", 2, (u64)n, (u64)(unsigned long)rec);
}

static void nal_test_and_deref_w2w(struct nal_cb *nal, struct cookie *cookie)
{
	lib_w2w_peer_deref(nal, cookie);
}

/* Turns the count of bytes not copied into a flag: 0 when everything was copied, 1 when any byte
   was not. uk_copyout does the same in the other direction. */
static int uk_copyin(struct nal_bridge *b, void *dst, void *usrc, size_t len)
{
	return copy_from_user(dst, usrc, len) != 0;
}

static int uk_copyout(struct nal_bridge *b, void *udst, void *src, size_t len)
{
	return copy_to_user(udst, src, len) != 0;
}

static u32 ukbridge_getuid(void)
{
	return current->euid;
}

/* Passed to nal_ni_open in the descriptor. It ties the three records together: the private record
   points to the interface and the bridge, and the interface points back to the bridge and the
   nal_cb. uk_ni_of and uk_ni_put depend on these links. */
static void uk_fill(struct nal_cb *nal, struct nal_bridge *b, void *private_,
		    void *arg)
{
	struct uk_bridge_rec *rec = (struct uk_bridge_rec *)private_;
	struct uk_ni *ni = (struct uk_ni *)arg;

	rec->bridge = b;
	rec->ni = ni;
	atomic_set(&rec->no_w2w, 0);
	ni->bridge = b;
	ni->nal = nal;

	nal->cb_read = nal_read;
	nal->cb_write = nal_write;
	nal->cb_malloc = portals_mem_alloc;
	nal->cb_free = portals_mem_free;
	nal->cb_invalidate = nal_invalidate;
	nal->cb_validate = nal_validate;
	nal->cb_printf = nal_printf;
	nal->cb_dist = nal_dist;
	nal->cb_callback = nal_callback;
	nal->cb_eq_free = uk_unmap_event_q;
	/* On-node exchanges land through these; set once, before any peer can
	 * see the interface. */
	nal->cb_w2w_send = lib_w2w_send;
	nal->cb_w2w_recv = lib_w2w_recv;
	nal->cb_w2w_test_ref_and_lock = nal_w2w_test_ref_and_lock;
	nal->cb_no_w2w_deref = nal_no_w2w_deref;
	nal->cb_test_and_deref_w2w = nal_test_and_deref_w2w;
	nal->cb_wait_for_credit = NULL;
	b->copyin = uk_copyin;
	b->copyout = uk_copyout;
	b->getuid = ukbridge_getuid;
}

/* Returns a PTL_ code, not an errno, which uk_register passes on in the reply. The task is
   registered only once the interface is open, so a failed open leaves no entry behind. */
static int uk_bridge_init_nal(u16 pid, u32 layer, struct ni_limits *req,
			      struct ni_limits *granted, struct uk_ni *ni,
			      u32 version)
{
	struct nal_bridge_desc desc = {
		NAL_UK_BRIDGE,	   sizeof(struct uk_bridge_rec),
		portals_mem_alloc, portals_mem_free,
		uk_fill,	   uk_bridge_max_mes,
		uk_bridge_max_mds,
	};
	struct nal_cb *nal;
	int rc;

	if (layer > 8 || layer != NAL_NTNAL)
		return PTL_IFACE_INVALID;
	rc = nal_ni_open(&desc, ni, layer, pid, req, granted, version, &nal);
	if (rc)
		return rc;
	uk_register_app_task(nal);
	return PTL_OK;
}

static void uk_bridge_fini_nal(struct nal_cb *nal)
{
	/* Entries are matched by the nal pointer, so they must go while that pointer still names this
	   interface. */
	uk_unregister_app_tasks(nal);
	nal_ni_close(nal, portals_mem_free);
}

/* Drops a reference to an interface; the last one closes it. */
static void uk_ni_put(struct uk_ni *ni)
{
	/* What follows may sleep on ni_sem, so no caller may hold a spinlock here. */
	if (!atomic_dec_and_test(&ni->refs))
		return;
	/* Off the registration first, so that a fork no longer walks its
	 * descriptors while the library tears them down. */
	if (ni->reg) {
		down(&ni->reg->ni_sem);
		list_del_init(&ni->reg_link);
		up(&ni->reg->ni_sem);
	}
	uk_bridge_fini_nal(ni->nal);
	nalstat[NALSTAT_CLOSE]++;
	/* The registration goes after the library has closed the interface, and after the last use of
	   its ni_sem above, since this reference may be what keeps it alive. */
	if (ni->reg)
		ukbridge_unlink_ioproc(ni->reg);
	portals_mem_free(ni);
}

/* ---- file operations ---- */

static int ukbridge_open(struct inode *inode, struct file *file)
{
	/* Zeroed memory makes ni and map start out as NULL, meaning nothing registered and nothing
	   mapped. The minor is not checked here; the ioctls refuse the ones they do not serve. */
	struct uk_file *uf = (struct uk_file *)kzalloc(sizeof(*uf), GFP_KERNEL);

	if (!uf)
		return -ENOMEM;
	uf->minor = iminor(inode);
	sema_init(&uf->sem, 1);
	spin_lock_init(&uf->lock);
	init_waitqueue_head(&uf->wait);
	file->private_data = uf;
	return 0;
}

static int ukbridge_release(struct inode *inode, struct file *file)
{
	struct uk_file *uf = (struct uk_file *)file->private_data;
	struct uk_ni *ni;

	if (uf->minor == 0) {
		down(&uf->sem);
		/* The pointer is detached under the spinlock, but the reference is dropped after it,
		   because uk_ni_put may sleep. */
		spin_lock(&uf->lock);
		ni = uf->ni;
		uf->ni = NULL;
		spin_unlock(&uf->lock);
		if (ni)
			uk_ni_put(ni);
		up(&uf->sem);
	}
	/* A minor 1 file's mapping record holds the file while it is attached,
	 * so nothing is attached by now. */
	file->private_data = NULL;
	kfree(uf);
	return 0;
}

/* The caller's [addr, addr + len) lies in its user address space. */
static int user_range_ok(u64 addr, u64 len)
{
	/* The first test catches wrap-around: addr 0xfffffffffffffff0 with len 0x20 sums to 0x10,
	   which is below addr, and is refused. */
	return addr + len >= addr &&
	       access_ok(VERIFY_WRITE, (unsigned long)addr, (unsigned long)len);
}

/* Runs with uf->sem held, so two registrations on one file cannot both find ni empty. Failures of
   the library, the version check or the registration record are reported in reply.rc while the
   ioctl itself returns 0; a caller must look at both. */
static long uk_register(struct uk_file *uf, struct ukbridge_fwd_header *h)
{
	struct ptl_ni_init_args args;
	struct ukbridge_init_reply reply;
	struct ni_limits req, granted;
	struct uk_ni *ni;
	struct ukbridge_ioproc *reg = NULL;
	unsigned long left;
	/* The reply is cut to the caller's buffer: a ret_len of 8 gets the first 8 bytes, while a
	   larger one than UKBRIDGE_INIT_REPLY gets no more than that. */
	size_t rlen = h->ret_len < UKBRIDGE_INIT_REPLY ? (size_t)h->ret_len
						       : UKBRIDGE_INIT_REPLY;
	int made = 0;
	long result = 0;
	u32 v;

	if (uf->ni)
		return -EBUSY;
	if (!user_range_ok(h->ret, h->ret_len)) {
		nalstat[NALSTAT_FWD_RET_ACCESS]++;
		return -EPERM;
	}
	memset(&reply, 0, sizeof(reply));
	ni = (struct uk_ni *)portals_mem_alloc(sizeof(*ni));
	if (!ni) {
		reply.rc = PTL_NO_SPACE;
		return copy_to_user((void __user *)(unsigned long)h->ret,
				    &reply, rlen);
	}
	INIT_LIST_HEAD(&ni->lists[0]);
	INIT_LIST_HEAD(&ni->lists[1]);
	INIT_LIST_HEAD(&ni->reg_link);
	/* These are the limits a caller sees if registration stops before the library fills them in:
	   20 bytes of ones, then 12 of zeros. */
	memset(&granted, 0xff, 20);
	memset((char *)&granted + 20, 0, 12);
	reply.rc = PTL_NO_INIT;

	/* An overlong record must be refused before the copy, which would otherwise run past args. A
	   short one is copied but then answered with PTL_NO_INIT below. */
	if (h->args_len > UKBRIDGE_INIT_ARGS) {
		result = -EINVAL;
		goto fail;
	}
	memset(&args, 0, sizeof(args));
	left = copy_from_user(&args, (void __user *)(unsigned long)h->args,
			      (unsigned long)h->args_len);
	if (left) {
		result = (long)left;
		goto fail;
	}
	if (h->args_len != UKBRIDGE_INIT_ARGS) {
		printk("Portals Init failed, no versioning in request\n");
		goto reply;
	}
	v = args.version;
	/* Only the top byte has to match. For example, 0x02010003 and 0x02050000 are compatible with
	   each other, as both give 2. */
	if ((v >> 24) != (UKBRIDGE_VERSION >> 24)) {
		printk("Portals Init failed version check, received "
		       "%02x.%02x.%04x expected %02x.%02x.%04x\n",
		       v >> 24, (v >> 16) & 0xff, v & 0xffff,
		       UKBRIDGE_VERSION >> 24, (UKBRIDGE_VERSION >> 16) & 0xff,
		       UKBRIDGE_VERSION & 0xffff);
		goto reply;
	}
	reg = current->mm ? ukbridge_ioproc_get(current->mm) : NULL;
	if (!reg) {
		printk("Portals Init failed, out of memory\n");
		goto reply;
	}
	ni->reg = reg;
	/* This first reference is the file's. It is set before the interface is opened, so uk_ni_put
	   works on it from then on. */
	atomic_set(&ni->refs, 1);
	ni->owner = current->tgid;
	memcpy(&req, &args.limits, sizeof(req));
	reply.rc = uk_bridge_init_nal(args.pid, args.nal & 0xffff, &req,
				      &granted, ni, v);
	made = reply.rc == PTL_OK;
	if (made) {
		down(&reg->ni_sem);
		list_add(&ni->reg_link, &reg->nis);
		up(&reg->ni_sem);
	}
reply:
	memcpy(&reply.limits, &granted, sizeof(granted));
	reply.cpu_khz = cpu_khz;
	left = copy_to_user((void __user *)(unsigned long)h->ret, &reply, rlen);
	/* The interface is attached to the file only once the reply has reached the caller. The
	   spinlock is needed besides uf->sem because forwards read uf->ni under the spinlock alone. */
	if (made && !left) {
		spin_lock(&uf->lock);
		uf->ni = ni;
		spin_unlock(&uf->lock);
		nalstat[NALSTAT_OPEN_OK]++;
		return 0;
	}
	if (left)
		result = (long)left;
	if (made) {
		/* The caller cannot learn of the interface: close it again. */
		uk_ni_put(ni);
		nalstat[NALSTAT_OPEN_FAIL]++;
		return result;
	}
/* Reached only while the library has no interface open on ni, so the registration and the memory
   are released directly. */
fail:
	if (reg)
		ukbridge_unlink_ioproc(reg);
	portals_mem_free(ni);
	nalstat[NALSTAT_OPEN_FAIL]++;
	return result;
}

static void stat_length(int total, int max, int min, u64 len)
{
	nalstat[total] += (s64)len;
	if ((s64)len > nalstat[max])
		nalstat[max] = (s64)len;
	if ((s64)len < nalstat[min])
		nalstat[min] = (s64)len;
}

static void set_rc(void *ret, s32 rc)
{
	memcpy(ret, &rc, sizeof(rc));
}

/* A forward on an interface the caller holds a reference to. */
static long uk_forward(struct uk_file *uf, struct uk_ni *ni,
		       struct ukbridge_fwd_header *h)
{
	static_assert(UKBRIDGE_MAX_ARGS == 256 && UKBRIDGE_MAX_REPLY == 128,
		      "buffers");
	u64 args[UKBRIDGE_MAX_ARGS / 8], ret[UKBRIDGE_MAX_REPLY / 8];
	unsigned long left;
	int api = h->api;

	if (h->args_len > UKBRIDGE_MAX_ARGS) {
		nalstat[NALSTAT_FWD_ARGS_LONG]++;
		return -EINVAL;
	}
	stat_length(NALSTAT_ARGLEN_TOTAL, NALSTAT_ARGLEN_MAX,
		    NALSTAT_ARGLEN_MIN, h->args_len);
	if (h->ret_len > UKBRIDGE_MAX_REPLY) {
		nalstat[NALSTAT_FWD_RET_LONG]++;
		return -EINVAL;
	}
	stat_length(NALSTAT_RETLEN_TOTAL, NALSTAT_RETLEN_MAX,
		    NALSTAT_RETLEN_MIN, h->ret_len);
	/* A short record reads as zeros beyond args_len. Clearing ret matters as well: ret_len bytes
	   go back to the caller whatever the handler wrote, and must not carry old stack contents. */
	memset(args, 0, sizeof(args));
	memset(ret, 0, sizeof(ret));
	left = copy_from_user(args, (void __user *)(unsigned long)h->args,
			      (unsigned long)h->args_len);
	if (left) {
		nalstat[NALSTAT_FWD_ARGS_ACCESS]++;
		return (long)left;
	}
	if (!user_range_ok(h->ret, h->ret_len)) {
		nalstat[NALSTAT_FWD_RET_ACCESS]++;
		return -EPERM;
	}
	/* Also keeps the index NALSTAT_DISPATCH + api, used after the switch, within the 41 call
	   numbers. */
	if (api < 1 || api > 41) {
		nalstat[NALSTAT_FWD_RANGE]++;
		return -EINVAL;
	}
	switch (api) {
	case 16:
		/* The two event-queue calls signal success in opposite ways: uk_map_event_q by a nonzero
		   result, uk_connect_event_q by 0. */
		set_rc(ret, uk_map_event_q(ni->nal, args, ret) ? PTL_OK
							       : PTL_NO_SPACE);
		break;
	case 41:
		set_rc(ret, uk_connect_event_q(ni->nal, args, ret) == 0
				    ? PTL_OK
				    : PTL_NO_SPACE);
		break;
	case 25:
		down(&uf->sem);
		spin_lock(&uf->lock);
		/* Of several threads closing at once, only the one that still finds ni on the file drops
		   the file's reference; the others would drop it twice. The reply stays all zeros. */
		if (uf->ni == ni) {
			uf->ni = NULL;
			spin_unlock(&uf->lock);
			uk_ni_put(ni); /* the file's; ours closes it below */
		} else {
			spin_unlock(&uf->lock);
		}
		up(&uf->sem);
		break;
	case 24:
	case 26:
		/* Numbers kept for calls that were never served. */
		set_rc(ret, PTL_NOT_IMPLEMENTED);
		break;
	default:
		lib_dispatch(ni->nal, NULL, (u32)api, args, ret);
		break;
	}
	nalstat[NALSTAT_DISPATCH + api]++;
	left = copy_to_user((void __user *)(unsigned long)h->ret, ret,
			    (unsigned long)h->ret_len);
	if (left) {
		nalstat[NALSTAT_FWD_RET_WRITE]++;
		return (long)left;
	}
	nalstat[NALSTAT_FWD_OK]++;
	return 0;
}

/* Splits cmd into number (bits 0-7), type (8-15) and record size (16-29). Number 0 registers, 1
   forwards and 2 goes to the event-queue code, which is chosen before the size check because its
   record differs. */
static int ukbridge_ioctl(struct inode *inode, struct file *file,
			  unsigned int cmd, unsigned long arg)
{
	struct uk_file *uf = (struct uk_file *)file->private_data;
	struct ukbridge_fwd_header h;
	unsigned int nr = cmd & 0xff, size = (cmd >> 16) & 0x3fff;
	struct uk_ni *ni;
	unsigned long left;
	long rc;

	if (((cmd >> 8) & 0xff) != UKBRIDGE_IOC_TYPE || nr > 2)
		return -ENOTTY;
	if (nr == 2)
		return uf->minor == 1
			       ? uk_bridge_handle_eq_ioctls(file, cmd, arg)
			       : -EINVAL;
	if (size != sizeof(h) || uf->minor != 0)
		return -ENOTTY;

	if (nr == 1) {
		spin_lock(&uf->lock);
		ni = uf->ni;
		/* Only the thread group that registered may forward; a forked child that inherited the
		   file gets -EPERM. Taking the reference under the lock keeps a concurrent close from
		   freeing the interface between the read and the increment. */
		if (ni && ni->owner == current->tgid)
			atomic_inc(&ni->refs);
		else
			ni = NULL;
		spin_unlock(&uf->lock);
		if (!ni)
			return -EPERM;
	}
	left = copy_from_user(&h, (void __user *)arg, sizeof(h));
	if (left) {
		nalstat[NALSTAT_FWD_HDR_ACCESS]++;
		rc = (long)left;
	} else if (nr == 1) {
		rc = uk_forward(uf, ni, &h);
	} else {
		down(&uf->sem);
		rc = uk_register(uf, &h);
		up(&uf->sem);
	}
	/* Given back on every path, including a failed header copy. After API 25 this may be the last
	   reference, and the interface then closes here, after the reply was copied out. */
	if (nr == 1)
		uk_ni_put(ni);
	return (int)rc;
}

/* The record is not translated, so a 32-bit caller must build the same header layout as a 64-bit
   one. */
static long ukbridge_compat_ioctl(struct file *file, unsigned int cmd,
				  unsigned long arg)
{
	return ukbridge_ioctl(file->f_dentry->d_inode, file, cmd, arg);
}

struct file_operations ukbridge_fops = {
	.owner = THIS_MODULE,
	.poll = ukbridge_poll,
	.ioctl = ukbridge_ioctl,
	.compat_ioctl = ukbridge_compat_ioctl,
	.mmap = ukbridge_malloc_mmap,
	.open = ukbridge_open,
	.release = ukbridge_release,
};
