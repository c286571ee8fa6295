/*
 * The kernel bridge: what the kernel API opens interfaces with. Calls go
 * straight to the library's dispatcher; memory lists are kernel memory and
 * only need translating between virtual and physical; event queues are
 * plain kernel buffers; a caller out of transmit credits sleeps here.
 */
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/wait.h>
#include <linux/mm.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/semaphore.h>
#include <stdarg.h>

#include "ptl_module.h"
#include "ptl_trace.h"
#include "ukbridge_abi.h"
#include "../api/ptl_api.h"
#include "../baselib/lib_data.h"

struct kb_rec {
	struct api_nal *api;
	spinlock_t lock;
	struct nal_bridge *bridge;
	wait_queue_head_t wait;
};

#define KB_DEBUG(nal, bit, fmt, ...) LIB_DEBUG(nal, bit, fmt, ##__VA_ARGS__)

void *ukbridge_malloc_phys(size_t size, void **kaddr, unsigned long *paddr);
void ukbridge_free_phys(void *handle);

/* ---- nal_cb slots ---- */

/*
 * Writes into an event ring a kernel client reads without a lock: word by
 * word, so a reader racing the writer sees each word old or new, and the
 * sequence word (written last by the library) tells it which.
 */
static int kb_nal_write(struct nal_cb *nal, void *private_, void *dst,
			void *src, size_t len)
{
	KB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside kb_nal_write private 0x%p\n",
		 private_);
	if (((unsigned long)dst | (unsigned long)src | len) & 3) {
		memcpy(dst, src, len);
		return 0;
	}
	/* Word by word, each a release: the reader of the event ring loads
	 * the sequence word with acquire and must then see the body and
	 * everything the event reports (a payload the chip has just laid
	 * down). On x86 a release store is a plain store. */
	for (size_t i = 0; i < len / 4; i++)
		__atomic_store_n((u32 *)dst + i, ((const u32 *)src)[i],
				 __ATOMIC_RELEASE);
	return 0;
}

static int kb_nal_eq_alloc(struct nal_cb *nal, void *private_, void *args,
			   void *ret)
{
	struct ukbridge_eqalloc_args *a = (struct ukbridge_eqalloc_args *)args;
	struct ukbridge_eq_reply *r = (struct ukbridge_eq_reply *)ret;
	void *ring = NULL;
	u32 handle = PTL_HANDLE_NONE;
	int rc = PTL_NO_SPACE;

	if (a->count > 0)
		ring = __portals_mem_alloc((size_t)a->count *
					   sizeof(struct ptl_event));
	r->uaddr = (u64)(unsigned long)ring;
	if (ring) {
		rc = do_PtlEQAlloc_internal(nal, ring, a->count,
					    (void (*)(struct ptl_event *))(
						    unsigned long)a->callback,
					    &handle, NULL);
		r->handle = handle;
		/* A queue that was not made keeps no ring. */
		if (rc) {
			portals_mem_free(ring);
			r->uaddr = 0;
		}
	}
	r->rc = rc;
	return rc;
}

static void kb_nal_eq_free(struct nal_cb *nal, struct lib_eq *eq)
{
	if (eq->ring)
		portals_mem_free(eq->ring);
	eq->ring = NULL;
}

static void kb_nal_callback(struct nal_cb *nal, void *private_,
			    struct lib_eq *eq, struct ptl_event *ev)
{
	struct kb_rec *kb = (struct kb_rec *)nal->bridge_private;

	KB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside kb_nal_callback \n");
	wake_up_all(&kb->wait);
}

static void kb_nal_printf(const char *fmt, ...)
{
	char buf[255];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	printk("id:[%d] %s", current->pid, buf);
}

static int kb_nal_dist(struct nal_cb *nal, struct ptl_process_id *id, u64 *dist)
{
	KB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside kb_nal_dist \n");
	if (dist)
		*dist = 0;
	return 0;
}

static void kb_nal_cli(void)
{
}

static void kb_nal_sti(void)
{
}

/* Kernel clients never take the on-node path. */
static int kb_w2w_test_ref_and_lock(struct nal_cb *nal,
				    struct ptl_process_id *id, u64 len,
				    struct cookie *cookie)
{
	return 0;
}

static void kb_no_w2w_deref(void *bridge_private)
{
}

/* A local process that reached this interface over the network holds a
 * count on its own interface until the message completes here. */
static void kb_test_and_deref_w2w(struct nal_cb *nal, struct cookie *cookie)
{
	lib_w2w_peer_deref(nal, cookie);
}

/* ---- memory lists ---- */

static int kb_is_vmalloc(unsigned long a)
{
	return a >= (unsigned long)VMALLOC_START &&
	       a < (unsigned long)VMALLOC_END;
}

static int kb_virt_to_phys(struct nal_cb *nal, u32 count, struct api_iov *in,
			   u32 *niov, struct api_iov **out)
{
	struct api_iov *o;
	u32 i, n = 0, pages = 0;

	u32 api_niov = count;

	LIB_ASSERT(nal, api_niov);
	/* Every entry is classified on its own: a list may mix directly
	 * mapped buffers and vmalloc ones. */
	for (i = 0; i < count; i++) {
		unsigned long base = (unsigned long)in[i].base;

		if (kb_is_vmalloc(base)) {
			unsigned long first = base & PAGE_MASK;
			unsigned long end = base + in[i].len;

			if (in[i].len == 0 || end < base)
				return -PTL_VAL_FAILED;
			pages += (u32)((PAGE_ALIGN(end) - first) >> PAGE_SHIFT);
		} else {
			pages++;
		}
	}
	if (count && kb_is_vmalloc((unsigned long)in[0].base))
		KB_DEBUG(nal, LIB_DBG_BRIDGE,
			 "kb_virt_to_phys: converting vmalloc iov\n");
	else
		KB_DEBUG(nal, LIB_DBG_BRIDGE,
			 "kb_virt_to_phys: converting kernel virtual iov\n");
	o = (struct api_iov *)__portals_mem_alloc((pages ? pages : 1) *
						  sizeof(*o));
	if (!o)
		return -PTL_NO_SPACE;
	for (i = 0; i < count; i++) {
		unsigned long base = (unsigned long)in[i].base;

		if (!kb_is_vmalloc(base)) {
			if (in[i].len && !virt_addr_valid((void *)base))
				goto segv;
			o[n].base = in[i].len ? __pa(base) : 0;
			o[n].len = in[i].len;
			n++;
			continue;
		}
		{
			unsigned long a = base & PAGE_MASK,
				      end = base + in[i].len;

			for (; a < end; a += PAGE_SIZE) {
				struct page *pg = vmalloc_to_page((void *)a);
				unsigned long from = a < base ? base : a;
				unsigned long to = a + PAGE_SIZE > end
							   ? end
							   : a + PAGE_SIZE;

				if (!pg)
					goto segv;
				o[n].base = page_to_phys(pg) + (from - a);
				o[n].len = to - from;
				n++;
			}
		}
	}
	*niov = n;
	*out = o;
	return 0;
segv:
	portals_mem_free(o);
	return -PTL_SEGV;
}

static int kb_phys_to_virt(u32 count, struct api_iov *in, u32 *niov,
			   struct api_iov **out)
{
	struct api_iov *o =
		(struct api_iov *)__portals_mem_alloc(count * sizeof(*o));
	u32 i;

	if (!o)
		return -PTL_NO_SPACE;
	for (i = 0; i < count; i++) {
		o[i].base = (u64)(unsigned long)__va(in[i].base);
		o[i].len = in[i].len;
	}
	*niov = count;
	*out = o;
	return 0;
}

static int kb_nal_validate(struct nal_cb *nal, u32 phys, u32 count, void *list,
			   u32 *niov, void **iov)
{
	int rc;

	KB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside kb_nal_validate \n");
	if (count == 0 || !phys == !nal->physical) {
		*niov = count;
		*iov = list;
		return 0;
	}
	if (!phys)
		rc = kb_virt_to_phys(nal, count, (struct api_iov *)list, niov,
				     (struct api_iov **)iov);
	else
		rc = kb_phys_to_virt(count, (struct api_iov *)list, niov,
				     (struct api_iov **)iov);
	if (rc)
		KB_DEBUG(nal, LIB_DBG_WARN,
			 "kb_nal_validate: validation failed (%d)\n", rc);
	else
		KB_DEBUG(nal, LIB_DBG_BRIDGE,
			 "kb_nal_validate: validated %d pages\n", (int)*niov);
	return rc;
}

static void kb_nal_invalidate(struct nal_cb *nal, u32 phys, u32 count,
			      void *list, u32 niov, void *iov)
{
	KB_DEBUG(nal, LIB_DBG_BRIDGE, "Inside kb_nal_invalidate \n");
	if (count && !phys != !nal->physical && niov && iov && iov != list)
		portals_mem_free(iov);
}

/* ---- credit wait ---- */

static int kb_wait_for_credit(struct semaphore *credit)
{
	static const int wake[4] = {SIGINT, SIGABRT, SIGTERM, SIGKILL};
	struct task_struct *t = current;
	unsigned long flags;
	sigset_t saved;
	int i, rc = 0;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	saved = t->blocked;
	sigfillset(&t->blocked);
	for (i = 0; i < 4; i++)
		if (!sigismember(&saved, wake[i]))
			sigdelset(&t->blocked, wake[i]);
	recalc_sigpending();
	spin_unlock_irqrestore(&t->sighand->siglock, flags);

	if (signal_pending(t) || down_interruptible(credit)) {
		ptl_trace(NULL, "CredIntK", 0);
		rc = PTL_NAL_FAILED;
	}

	spin_lock_irqsave(&t->sighand->siglock, flags);
	t->blocked = saved;
	recalc_sigpending();
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return rc;
}

/* ---- nal_bridge operations ---- */

static int kb_copy(struct nal_bridge *b, void *dst, void *src, size_t len)
{
	memcpy(dst, src, len);
	return 0;
}

static u32 kb_getuid(void)
{
	return current->euid;
}

static void kb_fill(struct nal_cb *nal, struct nal_bridge *b, void *private_,
		    void *arg)
{
	struct kb_rec *kb = (struct kb_rec *)private_;

	kb->api = (struct api_nal *)arg;
	kb->bridge = b;
	spin_lock_init(&kb->lock);
	init_waitqueue_head(&kb->wait);
	nal->cb_write = kb_nal_write;
	nal->cb_eq_alloc = kb_nal_eq_alloc;
	nal->cb_eq_free = kb_nal_eq_free;
	nal->cb_callback = kb_nal_callback;
	nal->cb_malloc = __portals_mem_alloc;
	nal->cb_free = portals_mem_free;
	nal->cb_invalidate = kb_nal_invalidate;
	nal->cb_validate = kb_nal_validate;
	nal->cb_printf = kb_nal_printf;
	nal->cb_cli = kb_nal_cli;
	nal->cb_sti = kb_nal_sti;
	nal->cb_dist = kb_nal_dist;
	/* On-node exchanges land through these; set once, before any peer can
	 * see the interface. */
	nal->cb_w2w_send = lib_w2w_send;
	nal->cb_w2w_recv = lib_w2w_recv;
	nal->cb_w2w_test_ref_and_lock = kb_w2w_test_ref_and_lock;
	nal->cb_no_w2w_deref = kb_no_w2w_deref;
	nal->cb_test_and_deref_w2w = kb_test_and_deref_w2w;
	nal->cb_wait_for_credit = kb_wait_for_credit;
	b->copyin = kb_copy;
	b->copyout = kb_copy;
	b->malloc_phys = ukbridge_malloc_phys;
	b->free_phys = ukbridge_free_phys;
	b->getuid = kb_getuid;
}

/*
 * Opens the library interface for an API-side record. The kernel-bridge
 * record is made with the interface and goes with it; on success it is the
 * record's bridge private.
 */
int kb_lib_init(void *args, size_t args_len, void *ret, size_t ret_len,
		struct api_nal *a)
{
	struct ptl_ni_init_args *ia = (struct ptl_ni_init_args *)args;
	struct ukbridge_init_reply *r = (struct ukbridge_init_reply *)ret;
	struct nal_bridge_desc desc = {
		NAL_K_BRIDGE,
		sizeof(struct kb_rec),
		__portals_mem_alloc,
		portals_mem_free,
		kb_fill,
		k_bridge_max_mes,
		k_bridge_max_mds,
	};
	struct nal_cb *nal = NULL;
	u32 layer = ia->nal & 0xffff;
	int rc;

	if ((ia->version >> 24) != 3) {
		printk("Portals Init failed version check, received "
		       "%02x.%02x.%04x expected "
		       "%02x.%02x.%04x\n",
		       ia->version >> 24, (ia->version >> 16) & 0xff,
		       ia->version & 0xffff, 3, 2, 1);
		rc = PTL_NO_INIT;
	} else if (layer > 8) {
		rc = PTL_IFACE_INVALID;
	} else {
		rc = nal_ni_open(&desc, a, layer, ia->pid,
				 (struct ni_limits *)&ia->limits,
				 (struct ni_limits *)&r->limits, ia->version,
				 &nal);
	}
	r->rc = rc;
	a->private_ = rc ? NULL : nal->bridge_private;
	return rc;
}

void kb_lib_fini(struct api_nal *a)
{
	struct kb_rec *kb = (struct kb_rec *)a->private_;
	struct nal_cb *nal;

	if (!kb)
		return;
	nal = kb->bridge->nal_cb;
	KB_DEBUG(nal, LIB_DBG_BRIDGE, "kb_lib_fini: Entering for pid %d\n",
		 current->pid);
	nal_ni_close(nal, portals_mem_free);
	a->private_ = NULL;
}

/* ---- API-side operations ---- */

static struct nal_cb *kb_nal(struct api_nal *a)
{
	struct kb_rec *kb = (struct kb_rec *)a->private_;

	return kb && kb->bridge ? kb->bridge->nal_cb : NULL;
}

static int kb_forward(struct api_nal *a, u32 api, void *args, size_t args_len,
		      void *ret, size_t ret_len)
{
	struct nal_cb *nal = kb_nal(a);

	lib_dispatch(nal, a->private_, api, args, ret);
	return 0;
}

static int kb_shutdown(struct api_nal *a, int index)
{
	kb_lib_fini(a);
	portals_mem_free(a);
	return 0;
}

static void kb_lock(struct api_nal *a, unsigned long *flags)
{
	struct kb_rec *kb = (struct kb_rec *)a->private_;

	spin_lock_irqsave(&kb->lock, *flags);
}

static void kb_unlock(struct api_nal *a, unsigned long *flags)
{
	struct kb_rec *kb = (struct kb_rec *)a->private_;

	spin_unlock_irqrestore(&kb->lock, *flags);
}

/* The first queue with something other than "empty" to say. */
static int kb_check(u32 *handles, int count, struct ptl_event *ev, int *which)
{
	int i, rc = PTL_EQ_EMPTY;

	for (i = 0; i < count; i++) {
		rc = PtlEQGet(handles[i], ev);
		if (rc != PTL_EQ_EMPTY) {
			*which = i;
			return rc;
		}
	}
	return rc;
}

static int kb_poll(struct api_nal *a, u32 *handles, int count, int timeout,
		   struct ptl_event *ev, int *which)
{
	struct kb_rec *kb = (struct kb_rec *)a->private_;
	long budget;
	int rc;

	rc = kb_check(handles, count, ev, which);
	if (rc != PTL_EQ_EMPTY || timeout == -2)
		return rc;
	budget = timeout == -1 ? MAX_SCHEDULE_TIMEOUT : ((long)timeout + 3) / 4;
	while (budget > 0) {
		DEFINE_WAIT(w);

		/* On the queue before the check, so a wakeup in between is
		 * not lost. */
		prepare_to_wait(&kb->wait, &w, TASK_INTERRUPTIBLE);
		rc = kb_check(handles, count, ev, which);
		if (rc != PTL_EQ_EMPTY || signal_pending(current)) {
			finish_wait(&kb->wait, &w);
			break;
		}
		budget = schedule_timeout(budget);
		finish_wait(&kb->wait, &w);
		if (timeout == -1 && budget <= 0)
			budget = MAX_SCHEDULE_TIMEOUT;
		if (budget <= 0)
			rc = kb_check(handles, count, ev, which);
	}
	return rc;
}

void *kbridge_init(u32 ni, u16 pid, struct ni_limits *req,
		   struct ni_limits *granted, int *rc)
{
	struct api_nal *a = (struct api_nal *)portals_mem_alloc(sizeof(*a));
	struct ptl_ni_init_args args;
	struct ukbridge_init_reply reply;
	int code;

	if (!a) {
		/* The caller must not read success into a missing record. */
		*rc = PTL_NO_SPACE;
		return NULL;
	}
	a->forward = kb_forward;
	a->shutdown = kb_shutdown;
	a->poll = kb_poll;
	a->eq_get = PtlEQGet_internal;
	a->lock = kb_lock;
	a->unlock = kb_unlock;

	memset(&args, 0, sizeof(args));
	memset(&reply, 0, sizeof(reply));
	args.pid = pid;
	if (req)
		memcpy(&args.limits, req, sizeof(args.limits));
	else
		memset(&args.limits, 0xff, sizeof(args.limits));
	args.nal = ni;
	args.version = UKBRIDGE_VERSION;
	code = kb_lib_init(&args, sizeof(args), &reply, sizeof(reply), a);
	if (granted)
		memcpy(granted, &reply.limits, sizeof(*granted));
	*rc = code;
	if (code == PTL_OK)
		return a;
	portals_mem_free(a);
	return NULL;
}
