/*
 * /dev/kb_test: the self-test device. Ioctl 0 opens an interface with a
 * server and a client event queue; ioctl 1 runs one case of portals_tests
 * on it, as server, client or both, and answers the number of failures.
 * Ioctls 3 and 4 reach the request-and-bulk emulation. One ioctl runs at
 * a time: the queues are module-wide.
 */
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <asm/page.h>
#include <asm/uaccess.h>

#include "ptl_module.h"
#include "selftest.h"

/* A setup ioctl opens the interface and fills both handles; the run ioctl that follows passes them
   to the chosen case, feeds the events to its handlers, and frees the queues and closes the
   interface at the end. Each run therefore needs a setup of its own. Between the two calls this
   state lives here, not in the open file. */
static u32 eq[2] = {PTL_HANDLE_NONE, PTL_HANDLE_NONE}; /* server, client */
static int eq_live; /* a setup's queues wait for their run */
static int global_ptl_api_init;
static unsigned long beginning;
/* Numbers the regions through user_ptr, so an event printed by print_ptl_event can be matched to
   its region. */
static u64 region_number;
/* Must not be zero: the xorshift would then return zero for ever. */
static u32 random_state = 0x2545f491;
static DEFINE_MUTEX(kb_test_mutex);

/* ---- shared operations ---- */

u32 selftest_random32(void)
{
	/* xorshift: any spread of values does for picking segment sizes */
	u32 x = random_state;

	x ^= x << 13;
	x ^= x >> 17;
	x ^= x << 5;
	random_state = x;
	return x;
}

/* The place reached in the test pattern: h yields the next byte and n counts the bytes given so
   far. Sender and receiver both start at {1, 0}. */
struct pattern {
	s32 h;
	u32 n;
};

/* Gives the low byte of h, then steps. From {1, 0}, h goes 1, 0, 568, 1388, so the first bytes are
   1, 0, 56 and 108. */
static inline u8 pattern_next(struct pattern *p)
{
	u8 b = (u8)p->h;

	p->h = (p->h >> 1) ^ (s32)(568u * p->n);
	p->n++;
	return b;
}

/* Compares and rewrites in one pass, going on after a mismatch so that the whole buffer holds the
   pattern afterwards. This also makes it the way to fill a buffer. Returns the offset of the first
   wrong byte, or -1. */
static s64 pattern_walk(struct pattern *p, u8 *buf, u64 len)
{
	s64 first = -1;
	u64 i;

	for (i = 0; i < len; i++) {
		u8 want = pattern_next(p);

		if (buf[i] != want && first < 0)
			first = (s64)i;
		buf[i] = want;
	}
	return first;
}

int verify(u8 *buf, u64 len)
{
	struct pattern p = {1, 0};

	return (int)pattern_walk(&p, buf, len);
}

/* The pattern runs on from one segment to the next, so the split does not matter to the data. A
   mismatch is given as the segment in the upper 32 bits and the offset in the lower: segment 2,
   offset 5 is 0x200000005. */
s64 verify_iov(struct api_iov *iov, u32 count, void *(*xlate)(u64))
{
	struct pattern p = {1, 0};
	s64 first = -1;
	u32 i;

	for (i = 0; i < count; i++) {
		u8 *base = xlate ? (u8 *)xlate(iov[i].base)
				 : (u8 *)(unsigned long)iov[i].base;
		s64 at = pattern_walk(&p, base, iov[i].len);

		if (at >= 0 && first < 0)
			first = (s64)i << 32 | at;
	}
	return first;
}

/* Size 0 makes a descriptor without memory. The offset misaligns the start and must be smaller
   than a page, because dealloc_region finds the allocation again by rounding the start down to its
   page. */
int alloc_region(struct ptl_md_desc *r, u64 size, int threshold, u32 options,
		 u32 eqh, int offset)
{
	memset(r, 0, sizeof(*r));
	if (size) {
		u8 *p = (u8 *)vmalloc(size + offset);

		if (!p) {
			printk("alloc_region: no memory for %llu bytes\n",
			       (unsigned long long)size);
			return -ENOMEM;
		}
		r->start = (u64)(unsigned long)(p + offset);
		r->length = size;
		/* The fill differs from the pattern, which begins with 1, so verify reports a region into
		   which nothing was delivered. */
		memset(p + offset, 0xA5, size);
	}
	r->threshold = threshold;
	r->options = options;
	r->eq_handle = eqh;
	r->max_size = 0;
	r->user_ptr = ++region_number;
	return 0;
}

void dealloc_region(struct ptl_md_desc *r)
{
	if (r->start)
		vfree((void *)(unsigned long)(r->start & PAGE_MASK));
	/* Cleared so that a second call frees nothing. */
	r->start = 0;
	r->length = 0;
}

/* Splits size bytes over 2 to 6 segments of random length, fewer if the size is small. The
   descriptor then points to the segment table and its length is the number of segments, not of
   bytes. */
int alloc_iov_region(struct ptl_md_desc *r, u64 size, int threshold,
		     u32 options, u32 eqh, int offset)
{
	u32 n = (selftest_random32() >> 1) % 5 + 2, i;
	struct api_iov *v;
	u64 remaining = size;

	if (!size)
		return alloc_region(r, 0, threshold, options, eqh, offset);
	v = (struct api_iov *)kzalloc(n * sizeof(*v), GFP_KERNEL);
	if (!v) {
		printk("malloc failed for size %lu\n",
		       (unsigned long)(n * sizeof(*v)));
		return -ENOMEM;
	}
	for (i = 0; i + 1 < n; i++) {
		/* Too little left to split: the rest goes to the last segment.
		 */
		if (remaining / 2 < 4) {
			n = i + 1;
			break;
		}
		/* A multiple of 4, at least 4, drawn from about half of what is left. With 100 left the
		   largest is 48 + 4 = 52; with 8 left it is 4. Something thus remains for the last
		   segment. */
		v[i].len = (((selftest_random32() >> 1) % (remaining / 2)) &
			    ~3ULL) +
			   4;
		remaining -= v[i].len;
	}
	v[n - 1].len = remaining;
	for (i = 0; i < n; i++) {
		/* The first segment alone carries the caller's offset. alloc_region fills a temporary
		   descriptor of which just the start is kept. */
		if (i == 0) {
			struct ptl_md_desc seg;

			if (alloc_region(&seg, v[0].len + 10, threshold,
					 options, eqh, offset))
				goto fail;
			v[0].base = seg.start;
		} else {
			void *p = vmalloc(v[i].len + 10);

			if (!p)
				goto fail;
			memset(p, 0xA5, v[i].len + 10);
			v[i].base = (u64)(unsigned long)p;
		}
	}
	memset(r, 0, sizeof(*r));
	r->start = (u64)(unsigned long)v;
	r->length = n;
	r->threshold = threshold;
	/* PTL_MD_IOVEC is also what dealloc_iov_region goes by to tell a segment table from plain
	   memory. */
	r->options = options | PTL_MD_IOVEC;
	r->eq_handle = eqh;
	r->user_ptr = ++region_number;
	return 0;
fail:
	/* i is the segment that failed, so the ones before it are freed. */
	while (i-- > 0)
		vfree((void *)(unsigned long)(v[i].base & PAGE_MASK));
	kfree(v);
	printk("alloc_iov_region: no memory for %llu bytes\n",
	       (unsigned long long)size);
	return -ENOMEM;
}

void dealloc_iov_region(struct ptl_md_desc *r)
{
	struct api_iov *v = (struct api_iov *)(unsigned long)r->start;
	u64 i;

	if (!(r->options & PTL_MD_IOVEC)) {
		dealloc_region(r);
		return;
	}
	if (!v)
		return;
	for (i = 0; i < r->length; i++)
		vfree((void *)(unsigned long)(v[i].base & PAGE_MASK));
	kfree(v);
	r->start = 0;
	r->length = 0;
}

void print_ptl_event(struct ptl_event *ev)
{
	const char *kind =
		ev->type < PTL_EVENT_KINDS ? ptl_event_str[ev->type] : "?";

	printk("  %lu %lu %s %d %s%s\n", get_time_epoc(),
	       (unsigned long)ev->md.user_ptr, kind, (int)ev->sequence,
	       ev->unlinked ? "(unlink)" : "",
	       ev->ni_fail_type ? "(fail)" : "");
}

void test_support_init(void)
{
	beginning = jiffies;
}

/* Counts jiffies since test_support_init, not seconds since a fixed date. */
unsigned long get_time_epoc(void)
{
	return jiffies - beginning;
}

static const char *err_name(int rc)
{
	return rc >= 0 && rc <= PTL_MAX_ERRNO ? ptl_err_str[rc] : "?";
}

/* A queue still in use is tried up to 20 times with 10 jiffies between tries; other errors end it
   at once. The answer, 0 or 1, is added to the failures of the run. */
int EQFree_check(u32 q, const char *side)
{
	int rc, tries = 0;

	for (;;) {
		rc = PtlEQFree(q);
		if (rc != PTL_EQ_IN_USE || ++tries >= 20)
			break;
		schedule_timeout_interruptible(10);
	}
	if (rc != PTL_OK) {
		printk("PtlEQFree error %s (%s)\n", err_name(rc), side);
		return 1;
	}
	return 0;
}

/* ---- setup and run ---- */

/*
 * Nothing of a failed setup is left for a run to trip over, nor holds the
 * device busy: the first `queues` queues and the interface are closed.
 */
static void undo_setup(u32 handle, int queues)
{
	while (queues-- > 0)
		PtlEQFree(eq[queues]);
	eq[0] = eq[1] = PTL_HANDLE_NONE;
	eq_live = 0;
	PtlNIFini(handle);
}

static int setup_test(struct kb_test_setup_args *a, u32 *handle,
		      struct ptl_process_id *id)
{
	struct ni_limits limits;
	int rc, i;

	/* Every limit is set to its highest bit pattern, so the request itself holds nothing down. */
	memset(&limits, 0xff, sizeof(limits));
	rc = PtlNIInit(a->ni, PTL_PID_ANY, &limits, NULL, handle);
	/* PTL_IFACE_DUP, an interface already open, is accepted as well. */
	if (rc != PTL_OK && rc != PTL_IFACE_DUP) {
		printk("PtlNIInit error %s\n", err_name(rc));
		return 1;
	}
	if (a->debug)
		PtlNIDebug(*handle, 0xffffffff);
	for (i = 0; i < 2; i++) {
		rc = PtlEQAlloc(*handle, 1024, NULL, &eq[i]);
		if (rc != PTL_OK) {
			printk("PtlEQAlloc error %s\n", err_name(rc));
			goto undo;
		}
	}
	rc = PtlGetId(*handle, id);
	if (rc != PTL_OK) {
		printk("PtlGetId error %s\n", err_name(rc));
		goto undo;
	}
	eq_live = 1;
	return 0;
undo:
	/* i is the number of queues that were opened: the failing index if an allocation failed, 2 if
	   PtlGetId did. */
	undo_setup(*handle, i);
	return 1;
}

/* A handler's answer: 0 keeps waiting, -1 ends, anything else fails. */
static int handled(int r, int *failures)
{
	if (r == 0)
		return 0;
	if (r != -1)
		(*failures)++;
	return 1;
}

static int run_test(struct kb_test_run_args *a)
{
	struct portals_test *t = &portals_tests[a->test];
	struct ptl_process_id any = {PTL_NID_ANY, PTL_PID_ANY, 0};
	test_handler_t server = NULL, client;
	struct ptl_event ev;
	int failures = 0, rc, size, which;

	/* The server is set up before the client, so its side is in place when the first message
	   arrives. */
	if (a->server) {
		server = t->init_server(a->ni, any, a->size, a->soffset,
					a->repeat, eq[0]);
		if (!server) {
			failures++;
			goto out;
		}
	}
	if (a->client) {
		/* Without a step there is one pass at the full size. With size 100 and step 40 the passes
		   use 0, 40 and 80. */
		size = a->step ? 0 : a->size;
		while (size <= a->size) {
			int done = 0;

			client = t->init_client(a->ni, a->target, size,
						a->coffset, a->repeat, eq[1]);
			if (!client) {
				failures++;
				break;
			}
			while (!done) {
				/* Both queues are polled, since one thread plays both sides when the server is
				   local too. A timeout of 0 waits without end. */
				rc = PtlEQPoll(eq, 2,
					       a->timeout ? a->timeout * 1000
							  : -1,
					       &ev, &which);
				/* PTL_EQ_DROPPED still delivers an event, with earlier ones lost, so it is handled
				   like a good one. */
				if (rc == PTL_OK || rc == PTL_EQ_DROPPED) {
					if (which == 0) {
						if (server)
							done = handled(
								server(&ev),
								&failures);
					} else {
						done = handled(client(&ev),
							       &failures);
					}
				} else if (rc == PTL_EQ_EMPTY) {
					printk("run_test: loop: client "
					       "PtlEQPoll timed out "
					       "(finished?)\n");
					/* A timeout ends this pass but is not counted as a failure. */
					done = 1;
				} else {
					/* A queue that cannot be read will
					 * never end the wait. */
					printk("run_test: loop: client "
					       "PtlEQPoll error %s\n",
					       err_name(rc));
					failures++;
					done = 1;
				}
			}
			t->fini_client(a->ni);
			if (!a->step)
				break;
			size += a->step;
		}
	} else if (server) {
		/* A server on its own has no timeout: it runs until its handler ends the test or the wait
		   fails. */
		for (;;) {
			rc = PtlEQWait(eq[0], &ev);
			if (rc != PTL_OK) {
				printk("run_test: server PtlEQWait returned "
				       "%d\n",
				       rc);
				break;
			}
			if (handled(server(&ev), &failures))
				break;
		}
	}
	if (server)
		t->fini_server(a->ni);
out:
	/* Reached after a failed start as well, so the queues and the interface are given up and the
	   device is free for another setup. */
	failures += EQFree_check(eq[0], "server");
	failures += EQFree_check(eq[1], "client");
	eq[0] = eq[1] = PTL_HANDLE_NONE;
	eq_live = 0;
	rc = PtlNIFini(a->ni);
	if (rc != PTL_OK) {
		printk("PtlNIFini error %s\n", err_name(rc));
		failures++;
	}
	return failures;
}

/* ---- the device ---- */

static int kb_test_open(struct inode *inode, struct file *file)
{
	/* The tests open interfaces and move memory as the kernel. */
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

static int kb_test_release(struct inode *inode, struct file *file)
{
	return 0;
}

static long kb_test_do_setup(unsigned int cmd, unsigned long arg)
{
	struct kb_test_setup_args a;
	struct ptl_process_id id;
	u32 handle = 0;
	long rc;

	if (copy_from_user(&a, (void __user *)arg, sizeof(a)))
		return -EFAULT;
	/* A second setup would lose the first one's queues. */
	if (cmd == KB_TEST_SETUP && eq_live)
		return -EBUSY;
	/* The id is copied to the caller even after a failed setup, so it must not hold leftover stack
	   contents. */
	memset(&id, 0, sizeof(id));
	if (cmd == KB_TEST_SETUP)
		rc = setup_test(&a, &handle, &id);
	else
		rc = setup_test_lustre(&a, &handle, &id);
	if (copy_to_user((void __user *)(unsigned long)a.handle_addr, &handle,
			 sizeof(handle)) ||
	    copy_to_user((void __user *)(unsigned long)a.id_addr, &id,
			 sizeof(id))) {
		/*
		 * A caller told -EFAULT does not run what it set up, and one
		 * without the handle could not: a good setup is undone.
		 */
		if (rc == 0 && cmd == KB_TEST_SETUP)
			undo_setup(handle, 2);
		else if (rc == 0)
			pni_release();
		return -EFAULT;
	}
	return rc;
}

static long kb_test_do_run(unsigned int cmd, unsigned long arg)
{
	struct kb_test_run_args a;

	if (copy_from_user(&a, (void __user *)arg, sizeof(a)))
		return -EFAULT;
	/* The test number indexes portals_tests, and a negative step would keep the size loop from
	   ever reaching its end. */
	if (a.test < 0 || a.test >= num_portals_tests || a.size < 0 ||
	    a.step < 0)
		return -EINVAL;
	if (cmd == KB_TEST_RUN)
		return run_test(&a);
	return run_test_lustre(&a);
}

static long kb_test_ioctl(struct file *file, unsigned int cmd,
			  unsigned long arg)
{
	long rc;

	/* A wrong type or a number above 4 is not an ioctl of this device. A number in range without a
	   command gets -ENOSYS below. */
	if (((cmd >> 8) & 0xff) != 'v' || (cmd & 0xff) > 4)
		return -ENOTTY;
	if (cmd != KB_TEST_SETUP && cmd != KB_TEST_RUN &&
	    cmd != KB_TEST_SETUP_LUSTRE && cmd != KB_TEST_RUN_LUSTRE)
		return -ENOSYS;
	/* Held for the whole run, waits included, so another caller sleeps here until the test is over
	   or a signal arrives. */
	if (mutex_lock_interruptible(&kb_test_mutex))
		return -EINTR;
	if (cmd == KB_TEST_SETUP || cmd == KB_TEST_SETUP_LUSTRE)
		rc = kb_test_do_setup(cmd, arg);
	else
		rc = kb_test_do_run(cmd, arg);
	mutex_unlock(&kb_test_mutex);
	return rc;
}

static struct file_operations kb_test_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = kb_test_ioctl,
	.open = kb_test_open,
	.release = kb_test_release,
};

int callout_kbridge_test_driver_init(void)
{
	int rc;

	if (register_chrdev(KB_TEST_MAJOR, "/dev/kb_test", &kb_test_fops) < 0) {
		printk("kbridge_test_driver_init: unable to get "
		       "major_device_num = %d\n",
		       KB_TEST_MAJOR);
		return -EIO;
	}
	if (!global_ptl_api_init) {
		rc = PtlInit(NULL);
		/* A failed PtlInit is reported but the device stays registered. The flag then stays 0, and
		   the fini function does not call PtlFini. */
		if (rc != PTL_OK)
			printk("PtlInit error %s\n", err_name(rc));
		else
			global_ptl_api_init = 1;
	}
	return 0;
}

void callout_kbridge_test_driver_fini(void)
{
	/* The device goes first, so no new open can start a test while the interface library is shut
	   down. */
	unregister_chrdev(KB_TEST_MAJOR, "/dev/kb_test");
	printk("callout_kbridge_test_driver_fini()\n");
	if (global_ptl_api_init) {
		PtlFini();
		global_ptl_api_init = 0;
	}
}
