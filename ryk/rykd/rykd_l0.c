/*
 * The link to the blade controller: the queue of events waiting for the up
 * channel, delivery of what comes down, the node heartbeat the controller
 * watches, the mesh buffer it fills, and /proc/halvern_vyx.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/completion.h>
#include <linux/gfp.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/workqueue.h>
#include <asm/atomic.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/uaccess.h>

#include "l0ch/l0ryk.h"
#include "rykd.h"

/* The node mailbox's heartbeat word, which the controller reads. */
#define HB_2_L0_PHYS 0xFFFFFFE4UL
/* Neither the interconnect chip nor the serial interface reaches this window.
 */
#define MESH_HOLE_START 0xFF780000UL
#define MESH_HOLE_END 0xFFFFFFFFUL

static LIST_HEAD(ryk_l0_sendq);
static DEFINE_SPINLOCK(L0_mutex);
/* Set by a drain that found the queue busy; the holder looks again. */
static atomic_t l0_redrain = ATOMIC_INIT(0);

static volatile u32 *hb_2_l0;
static void __iomem *hb_map;

static struct {
	int pid;
	int stop;
	int blocked; /* waiting for unblock */
	struct completion started, block, unblock, exited;
} hb_thread;
static struct work_struct hb_start_work;

static unsigned long meshCoords; /* kernel address of the mesh buffer */
static int mesh_requested;
static struct proc_dir_entry *hv_dir;
static int proc_created;

/* ---- controller send queue ---- */

int ryk_send_event_L0(int ch)
{
	int rc;

	if (ch != 0)
		return -EINVAL;
again:
	atomic_set(&l0_redrain, 1);
	if (!spin_trylock(&L0_mutex))
		return 16;
	atomic_set(&l0_redrain, 0);
	rc = 0;
	while (!list_empty(&ryk_l0_sendq)) {
		struct l0_sendq_ent *q = list_entry(ryk_l0_sendq.next,
						    struct l0_sendq_ent, list);

		rc = ch_send_event(0, &q->ev);
		if (rc)
			break;
		list_del(&q->list);
		rykd_free_l0_sendq(q);
	}
	spin_unlock(&L0_mutex);
	/* Someone appended while this drain held the lock and gave up on it. */
	if (rc == 0 && atomic_read(&l0_redrain))
		goto again;
	return rc;
}

int L0_send(vk_event_t *ev)
{
	struct l0_sendq_ent *q;
	int rc;

	if (!ev) {
		printk("L0_send: vk_event_t* e is Null\n");
		return -EINVAL;
	}
	q = rykd_alloc_l0_sendq();
	if (!q)
		return -ENOMEM;
	memcpy(&q->ev, ev, sizeof(*ev));
	spin_lock(&L0_mutex);
	list_add_tail(&q->list, &ryk_l0_sendq);
	spin_unlock(&L0_mutex);
	rc = ryk_send_event_L0(0);
	return rc < 0 ? rc : 0;
}

static int l0_sub_event(int code, int evcode, const vk_service_id_t *filter)
{
	vk_event_t ev;
	int data[3] = {0, 1, code};

	memset(&ev, 0, sizeof(ev));
	ev.ev_id = evcode;
	ev.ev_gen = *filter;
	ev.ev_src = locgen;
	ev.ev_len = sizeof(data);
	memcpy(ev.ev_data, data, sizeof(data));
	return L0_send(&ev);
}

int L0_subscribe(int code, const vk_service_id_t *filter)
{
	return l0_sub_event(code, ec_l0_subscribe, filter);
}

int L0_unsubscribe(int code, const vk_service_id_t *filter)
{
	return l0_sub_event(code, ec_l0_unsubscribe, filter);
}

int request_mesh_and_topo_from_L0(u64 phys)
{
	vk_event_t ev;
	int rc;

	memset(&ev, 0, sizeof(ev));
	ev.ev_id = ec_l0_mesh_request;
	vk_empty_id(&ev.ev_gen);
	ev.ev_src = locgen;
	ev.ev_len = sizeof(phys);
	memcpy(ev.ev_data, &phys, sizeof(phys));
	rc = L0_send(&ev);
	if (rc < 0)
		printk("request_mesh_and_topo_from_L0(): error sending event "
		       "0x%08x to L0\n",
		       ec_l0_mesh_request);
	return rc;
}

int ryk_ch_up_callback(int ch)
{
	return ryk_send_event_L0(ch);
}

int ryk_ch_down_callback(int ch, void *events, int count)
{
	vk_event_t *evs = (vk_event_t *)events;
	int i;

	if (ch != 1)
		return -EINVAL;
	for (i = 0; i < count; i++) {
		vk_event_t ev = evs[i];
		int rc;

		spin_lock(&rykd_mutex);
		rc = _local_event(&ev);
		spin_unlock(&rykd_mutex);
		if (rc)
			printk("ryk_ch_down_callback: _local_event() failed "
			       "ret=%d\n",
			       rc);
	}
	return 0;
}

/* ---- node heartbeat ---- */

u32 send_hb_2_l0(void)
{
	if (!hb_2_l0)
		return 0;
	return __atomic_add_fetch(hb_2_l0, 1, __ATOMIC_SEQ_CST);
}
EXPORT_SYMBOL(send_hb_2_l0);

static void smp_hb(void *unused)
{
	send_hb_2_l0();
}

static int hb_2_l0_thread(void *unused)
{
	unsigned int b = 1;

	daemonize("rykd");
	allow_signal(SIGINT);
	allow_signal(SIGKILL);
	allow_signal(SIGTERM);
	set_task_comm(current, "ryk_hbd");
	__atomic_store_n(hb_2_l0, 0, __ATOMIC_SEQ_CST);
	hb_thread.pid = current->pid;
	complete(&hb_thread.started);
	for (;;) {
		long left = wait_for_completion_interruptible_timeout(
			&hb_thread.block, HZ);

		if (left == 0) {
			send_hb_2_l0();
			if (b % 10 == 0 && num_online_cpus() >= 2) {
				smp_call_function(smp_hb, NULL, 0, 1);
				b = 1;
			} else {
				b++;
			}
			continue;
		}
		/* A signal must not keep cutting the waits short. */
		if (left < 0)
			flush_signals(current);
		__atomic_store_n(&hb_thread.blocked, 1, __ATOMIC_SEQ_CST);
		wait_for_completion(&hb_thread.unblock);
		__atomic_store_n(&hb_thread.blocked, 0, __ATOMIC_SEQ_CST);
		if (hb_thread.stop)
			break;
	}
	complete_and_exit(&hb_thread.exited, 0);
}

static void hb_start(void *unused)
{
	if (kernel_thread(hb_2_l0_thread, NULL, CLONE_KERNEL) < 0)
		complete(&hb_thread.started);
}

static void start_hb_2_l0_kthread(void)
{
	hb_thread.pid = 0;
	hb_thread.stop = 0;
	hb_thread.blocked = 0;
	init_completion(&hb_thread.started);
	init_completion(&hb_thread.block);
	init_completion(&hb_thread.unblock);
	init_completion(&hb_thread.exited);
	/* Made by keventd, so that the thread is no child of the loading
	 * process. */
	INIT_WORK(&hb_start_work, hb_start, NULL);
	schedule_work(&hb_start_work);
	wait_for_completion(&hb_thread.started);
}

void block_hb_2_l0_kthread(void)
{
	complete(&hb_thread.block);
}

void unblock_hb_2_l0_kthread(void)
{
	complete(&hb_thread.unblock);
}

void stop_hb_2_l0_kthread(void)
{
	if (!hb_thread.pid) {
		printk("stop_hb_2_l0_kthread: hb_task NULL\n");
		return;
	}
	if (hb_thread.stop) {
		printk("stop_hb_2_l0_kthread: hb_task is already "
		       "stopped/stopping\n");
		return;
	}
	hb_thread.stop = 1;
	complete_all(&hb_thread.unblock);
	complete_all(&hb_thread.block);
	wait_for_completion(&hb_thread.exited);
}

/* ---- mesh data ---- */

static inline unsigned char *mesh(unsigned long off)
{
	return (unsigned char *)meshCoords + off;
}

static int mesh_ready(void)
{
	u16 marker;

	if (!meshCoords)
		return 0;
	memcpy(&marker, mesh(RYK_MESH_MARKER), 2);
	return marker == RYK_MESH_MARKER_DONE;
}

int do_get_meshcoord(void __user *arg)
{
	ryk_meshcoord c;
	u16 nid;

	if (!mesh_ready())
		return -EINVAL;
	if (copy_from_user(&c, arg, sizeof(c)))
		return -EFAULT;
	nid = c.x;
	/* nid is a u16: its coordinates always lie inside the buffer. */
	memcpy(&c, mesh((unsigned long)nid * sizeof(c)), sizeof(c));
	if (copy_to_user(arg, &c, sizeof(c)))
		return -EFAULT;
	return 0;
}

int do_get_meshtopo(void __user *arg)
{
	u16 topo;
	int v;

	if (!mesh_ready())
		return -EINVAL;
	memcpy(&topo, mesh(RYK_MESH_TOPO), 2);
	v = topo;
	return copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

static int mesh_nsys(void)
{
	int n;

	memcpy(&n, mesh(RYK_MESH_NSYS), 4);
	return n;
}

int do_get_num_sysnodes(void __user *arg)
{
	int n;

	if (!mesh_ready())
		return -EINVAL;
	n = mesh_nsys();
	return copy_to_user(arg, &n, sizeof(n)) ? -EFAULT : 0;
}

int do_get_sysnodes(void __user *arg)
{
	int n;

	if (!mesh_ready())
		return -EINVAL;
	n = mesh_nsys();
	/* The count comes from the controller: never copy past the node words.
	 */
	if (n < 0)
		n = 0;
	if (n > RYK_MAX_SYSNODES)
		n = RYK_MAX_SYSNODES;
	return copy_to_user(arg, mesh(RYK_MESH_SYSNODES), (unsigned long)n * 8)
		       ? -EFAULT
		       : 0;
}

int do_get_boot_cfg(void __user *arg)
{
	if (!mesh_ready())
		return -EINVAL;
	return copy_to_user(arg, mesh(RYK_MESH_BOOTCFG), RYK_BOOT_CFG_LEN)
		       ? -EFAULT
		       : 0;
}

/* ---- /proc/halvern_vyx ---- */

static int hv_read_nid(char *page, char **start, off_t off, int count, int *eof,
		       void *data)
{
	vk_node_t n;

	l0ryk_get_proc_id(&n);
	*eof = 1;
	return sprintf(page, "%lu\n", (unsigned long)n.vk_node_s._node_id);
}

static int hv_read_cname(char *page, char **start, off_t off, int count,
			 int *eof, void *data)
{
	*eof = 1;
	return sprintf(page, "%s\n", halvern_vyx_cname);
}

static int hv_proc_create(void)
{
	hv_dir = proc_mkdir("halvern_vyx", NULL);
	if (!hv_dir)
		return -1;
	if (!create_proc_read_entry("nid", 0444, hv_dir, hv_read_nid, NULL) ||
	    !create_proc_read_entry("cname", 0444, hv_dir, hv_read_cname,
				    NULL)) {
		remove_proc_entry("halvern_vyx", NULL);
		hv_dir = NULL;
		return -1;
	}
	return 0;
}

/* ---- start and stop ---- */

int l0ryk_init(void)
{
	unsigned long phys;
	int rc;

	INIT_LIST_HEAD(&ryk_l0_sendq);
	atomic_set(&l0_redrain, 0);
	meshCoords = 0;
	mesh_requested = 0;
	proc_created = 0;
	hb_thread.pid = 0;
	hb_thread.stop = 0;

	l0ryk_get_proc_id(&nodeid);
	locgen.svid_inst = 0;
	locgen.svid_type = RYK_SVC_AGENT;
	locgen.svid_node = nodeid;
	vk_format_cname(halvern_vyx_cname, 15, &nodeid);

	rc = register_ch_down(1, ryk_ch_down_callback, 1000);
	if (!rc)
		rc = register_ch_up(0, ryk_ch_up_callback, 1, 0);
	if (rc) {
		rykd_shutdown();
		return rc;
	}

	hb_map = ioremap_nocache(HB_2_L0_PHYS & PAGE_MASK, PAGE_SIZE);
	hb_2_l0 =
		(volatile u32 *)((char *)hb_map + (HB_2_L0_PHYS & ~PAGE_MASK));
	start_hb_2_l0_kthread();

	meshCoords =
		__get_free_pages(GFP_KERNEL | GFP_DMA32, RYK_MESH_PAGES_ORDER);
	if (!meshCoords) {
		printk("ryk_init(): can't page-allocate memory for XYZ "
		       "coordinates.\n");
		return -ENOMEM;
	}
	phys = virt_to_phys((void *)meshCoords);
	if (phys >= MESH_HOLE_START && phys <= MESH_HOLE_END) {
		printk("ryk_init(): XYZ coordinate buffer allocation inside "
		       "addr range inaccessible to NT/SSI (0x%016lx).\n",
		       phys);
		return -ENOMEM;
	}
	memset((void *)meshCoords, 0, RYK_MESH_NSYS);

	/* /proc first: once the request is out, the controller may write any
	 * time. */
	if (hv_proc_create()) {
		printk("ryk_init(): failed to create /proc entries\n");
		return -1;
	}
	proc_created = 1;
	mesh_requested = 1;
	request_mesh_and_topo_from_L0(phys);
	return 0;
}

/* The pieces of the exit sequence that belong to the link. */
void l0ryk_exit_hb(void)
{
	stop_hb_2_l0_kthread();
}

void l0ryk_exit_channels(void)
{
	unregister_ch_up(0);
	unregister_ch_down(1);
}

void l0ryk_exit_mesh(void)
{
	if (!meshCoords)
		return;
	/*
	 * Asked but never answered: the controller may still write into these
	 * pages, so they stay reserved rather than go back to the allocator.
	 */
	if (mesh_requested && !mesh_ready())
		printk("ryk: mesh buffer 0x%lx kept: the controller never "
		       "filled it\n",
		       virt_to_phys((void *)meshCoords));
	else
		free_pages(meshCoords, RYK_MESH_PAGES_ORDER);
	meshCoords = 0;
	mesh_requested = 0;
}

void l0ryk_exit_proc(void)
{
	if (!proc_created)
		return;
	remove_proc_entry("nid", hv_dir);
	remove_proc_entry("cname", hv_dir);
	remove_proc_entry("halvern_vyx", NULL);
	hv_dir = NULL;
	proc_created = 0;
}

/* Unsent entries are pool memory, which goes with the pool. */
void l0ryk_exit_queue(void)
{
	INIT_LIST_HEAD(&ryk_l0_sendq);
	if (hb_map)
		iounmap(hb_map);
	hb_map = NULL;
	hb_2_l0 = NULL;
}

/* The heartbeat thread's pid, 0 while none runs. */
int rykd_hb_pid(void)
{
	return hb_thread.pid;
}

/* True while the thread stands still until the next unblock. */
int rykd_hb_blocked(void)
{
	return __atomic_load_n(&hb_thread.blocked, __ATOMIC_SEQ_CST);
}
