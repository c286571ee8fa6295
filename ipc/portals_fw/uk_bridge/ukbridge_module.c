/*
 * wyrmnet start-up and shut-down, the module parameters, /proc/ukbridge with
 * the bridge's statistics and message-protocol log.
 */
#include <linux/cpumask.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/proc_fs.h>
#include <linux/string.h>
#include <asm/uaccess.h>

#include "../baselib/lib.h"
#include "portals_mem.h"
#include "ptl_module.h"
#include "ptl_trace.h"
#include "ukbridge_stats.h"

/* Brings the module up and down and reports on it through procfs. init_module first turns the raw
   parameters into the portals_ globals, then starts the layers one by one; on a failure it tells
   wyrmnet_teardown how far it got, and cleanup_module uses the same path for a full unload. The
   debug and nal files render the event ring and the nalstat counters as text into one static
   buffer when a read starts at offset 0, and reads at later offsets copy from that buffer. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Portals messaging and the Nautrel interconnect driver");

/* Permission 0 in these module_param lines gives no sysfs entry, so the values are fixed at load
   time, and wyrmnet_params works from them once. */
static unsigned int maxnid = 16383;
module_param(maxnid, uint, 0);
MODULE_PARM_DESC(maxnid, "maximum node ID in system");
static unsigned int camlen = 256;
module_param(camlen, uint, 0);
MODULE_PARM_DESC(camlen, "number of slots in nautrel CAM");
static unsigned int user_tx_credits = 16;
module_param(user_tx_credits, uint, 0);
MODULE_PARM_DESC(user_tx_credits, "number of user tx credits");
static unsigned int eq_size = 4096;
module_param(eq_size, uint, 0);
MODULE_PARM_DESC(eq_size, "size of generic event queue");
static unsigned int tx_pendings = 640;
module_param(tx_pendings, uint, 0);
MODULE_PARM_DESC(tx_pendings, "number of tx pending structures");
static unsigned int rx_pendings = 384;
module_param(rx_pendings, uint, 0);
MODULE_PARM_DESC(rx_pendings, "number of rx pending structures");
static unsigned int msgs = 2048;
module_param(msgs, uint, 0);
MODULE_PARM_DESC(msgs, "number of message handling structures");
static unsigned int k_max_memds = 0;
module_param(k_max_memds, uint, 0);
MODULE_PARM_DESC(k_max_memds, "maximum number of MDs allowed for the K bridge");
static unsigned int uk_max_memds = 0;
module_param(uk_max_memds, uint, 0);
MODULE_PARM_DESC(uk_max_memds,
		 "maximum number of MDs allowed for the UK bridge");
static unsigned int hash_q7_nid_range[2];
static int hash_q7_nid_count;
/* The kernel stores how many values were given in hash_q7_nid_count, which lets wyrmnet_params
   tell no range from half a range. */
module_param_array(hash_q7_nid_range, uint, &hash_q7_nid_count, 0);
MODULE_PARM_DESC(hash_q7_nid_range, "range of Q7 nids for target hashing");
static unsigned int test_sd_msg_drop = 0;
module_param(test_sd_msg_drop, uint, 0);
MODULE_PARM_DESC(test_sd_msg_drop, "test for shutdown msg drop");

unsigned int portals_max_nodes;
unsigned int portals_cam_len;
unsigned int portals_user_tx_credits;
unsigned int portals_eq_size;
unsigned int portals_tx_pendings;
unsigned int portals_rx_pendings;
unsigned int portals_msgs;
unsigned int k_bridge_max_mds, k_bridge_max_mes;
unsigned int uk_bridge_max_mds, uk_bridge_max_mes;
int portals_hash_q7_nids;
unsigned int portals_hash_q7_nid_range[2];
int portals_sd_msg_drop;
int portals_num_cpus;
lus_portals_debug_t lus_portals_debug;
EXPORT_SYMBOL(lus_portals_debug);

/* ---- statistics and message-protocol log ---- */

s64 nalstat[NALSTAT_COUNT];
/* Used as a ring: last_debug_event is the slot written next, and an action of 0 marks a slot as
   empty. */
struct debug_event debug_event[UKBRIDGE_DEBUG_EVENTS];
int last_debug_event;

/* Indexed by an event's error code: 0 prints "No Errors" and 6 prints "Check sum error". Moving a
   string changes what the codes after it print. */
const char *ukbridge_debug_errstr[UKBRIDGE_NERRS] = {
	"No Errors",
	"Out of memory",
	"No free send pages",
	"Bad memcpy to/from user space",
	"Aborted: handshake failure",
	"Receiver dropped message",
	"Check sum error",
	"MCP not loaded",
	"Invalid length",
	"Ptl header too big",
	"Can't build send page",
	"Inconsistent NAL",
	"Bad memcpy from user space",
	"Bad xmit",
	"No destination process",
	"Doomed: can't enqueue",
	"Packet out of sequence",
	"Bad memcpy to user space",
	"Protocol error",
	"lib_finalize failed",
	"Invalid dest nid",
};

/* Clearing the action is enough to empty the ring, since render_debug skips such slots whatever
   their other fields hold. */
void ukbridge_debug_init(void)
{
	int i;

	for (i = 0; i < UKBRIDGE_DEBUG_EVENTS; i++)
		debug_event[i].action = 0;
	last_debug_event = 0;
}

/* Overwrites the oldest event once the ring is full. hdr must be readable for the whole size of
   ev->hdr, and an event added with action 0 would not show in the log. */
void ukbridge_debug_add(u32 action, const struct ptl_hdr *hdr, u32 value,
			u32 error)
{
	struct debug_event *ev = &debug_event[last_debug_event];

	ev->action = action;
	ev->value = value;
	ev->error = error;
	memcpy(ev->hdr, hdr, sizeof(ev->hdr));
	ev->time = jiffies;
	last_debug_event = (last_debug_event + 1) % UKBRIDGE_DEBUG_EVENTS;
}
EXPORT_SYMBOL(ukbridge_debug_add);

void ukbridge_stat_init(void)
{
	memset(nalstat, 0, sizeof(nalstat));
	/* Set after the memset, which would wipe them. Until something lowers them, the nal file
	   prints this start value as the minimum. */
	nalstat[NALSTAT_ARGLEN_MIN] = NALSTAT_MIN_START;
	nalstat[NALSTAT_RETLEN_MIN] = NALSTAT_MIN_START;
}

/* Returns the text length without the closing null; render_debug appends the error text at that
   position. */
static int default_format_header(char *buf, const struct ptl_hdr *hdr)
{
	const unsigned char *h = (const unsigned char *)hdr;
	u32 dst_nid, src_nid;
	u16 dst_pid, src_pid, type, portal;
	u64 match, length, offset;
	const char *name;

	/* The fields are copied from fixed byte offsets instead of through a cast pointer, so the
	   header may lie at any alignment. */
	memcpy(&dst_nid, h + 0, 4);
	memcpy(&src_nid, h + 4, 4);
	memcpy(&dst_pid, h + 8, 2);
	memcpy(&src_pid, h + 10, 2);
	memcpy(&type, h + 24, 2);
	memcpy(&portal, h + 34, 2);
	memcpy(&match, h + 40, 8);
	memcpy(&length, h + 48, 8);
	memcpy(&offset, h + 56, 8);
	switch (type) {
	case 0:
		name = "ack";
		break;
	case 1:
		name = "put";
		break;
	case 2:
		name = "get";
		break;
	case 3:
		name = "reply";
		break;
	case 8:
		name = "getput";
		break;
	case 9:
		name = "gpreply";
		break;
	case 12:
		name = "cgetput";
		break;
	case 14:
		name = "getadd";
		break;
	default:
		name = "invalid";
		break;
	}
	/* Length and offset are cut to int, so a length of 0x100000010 prints as 16. */
	return sprintf(buf,
		       "    type:%s source (%x,%d) dest (%x,%d) \n"
		       "    match %016llx length %d portal %d\n"
		       "     offset %d\n",
		       name, src_nid, src_pid, dst_nid, dst_pid,
		       (unsigned long long)match, (int)length, portal,
		       (int)offset);
}

static const char *default_api_name(int index)
{
	return "";
}

/* Both hooks start with a default, so the render functions call them without a null test. A
   formatter gets a 512-byte buffer and must return less than 512, because render_debug subtracts
   the result from the buffer size. */
int (*ukbridge_format_header)(char *buf, const struct ptl_hdr *hdr) =
	default_format_header;
const char *(*ukbridge_api_name)(int index) = default_api_name;

/* One render buffer for the debug and nal files, as the bridge always had. */
#define PRINT_BUF_SIZE 65536
static char print_buf[PRINT_BUF_SIZE];
/* The length of each file's last rendered text, kept between reads because a read at a later
   offset does not render again. */
static int debug_buf_end, nal_buf_end;

static int render_debug(char *buf)
{
	char rec[512];
	int len = 0, i;

	len += sprintf(buf + len, "Portals 3 Message Protocol Log\n");
	len += sprintf(buf + len,
		       "msg ID    milis ago action        type  src gid/rid  "
		       "( nid/pid ) dst nid/pid  error\n");
	/* Starts just past the slot to be written next and goes round to it, so events come out oldest
	   first and that slot itself is left out. With 8 slots and last_debug_event at 3 the order is
	   4, 5, 6, 7, 0, 1, 2. */
	for (i = (last_debug_event + 1) % UKBRIDGE_DEBUG_EVENTS;
	     i != last_debug_event; i = (i + 1) % UKBRIDGE_DEBUG_EVENTS) {
		const struct debug_event *ev = &debug_event[i];
		u32 err = ev->error;
		int n;

		/* With less than one record buffer left the log ends here; as the oldest events come
		   first, the newest are the ones dropped. */
		if (PRINT_BUF_SIZE - len < 512)
			break;
		if (!ev->action)
			continue;
		/* The index comes from kernel clients; keep a bad one inside
		 * the table. */
		if (err >= UKBRIDGE_NERRS)
			err = UKBRIDGE_NERRS - 1;
		n = ukbridge_format_header(rec,
					   (const struct ptl_hdr *)ev->hdr);
		n += snprintf(rec + n, sizeof(rec) - n, "%s\n",
			      ukbridge_debug_errstr[err]);
		if (len + n >= PRINT_BUF_SIZE)
			break;
		memcpy(buf + len, rec, n);
		len += n;
	}
	return len;
}

/* The output is some seventy short lines, far below 65536 bytes as long as ukbridge_api_name
   returns short names. */
static int render_nal(char *buf)
{
	/* Each label is itself the format string, so it must hold exactly one long conversion to match
	   the cast in the loop below. */
	static const struct {
		const char *label;
		int counter;
	} fwd_lines[] = {
		{"    Successful                           %12ld\n",
		 NALSTAT_FWD_OK},
		{"    Access to usr lvl myrnal_fwd failed  %12ld\n",
		 NALSTAT_FWD_HDR_ACCESS},
		{"    Args to fwd too long                 %12ld\n",
		 NALSTAT_FWD_ARGS_LONG},
		{"    Return arg too long                  %12ld\n",
		 NALSTAT_FWD_RET_LONG},
		{"    Access to fwd args failed            %12ld\n",
		 NALSTAT_FWD_ARGS_ACCESS},
		{"    Access to return args failed         %12ld\n",
		 NALSTAT_FWD_RET_ACCESS},
		{"    Disptach cmd out of range            %12ld\n",
		 NALSTAT_FWD_RANGE},
		{"    Can't get index for spid             %12ld\n",
		 NALSTAT_FWD_SPID},
		{"    Writing to return args failed        %12ld\n",
		 NALSTAT_FWD_RET_WRITE},
	};
	/* Divides both averages and counts successful forwards only. 960 bytes over 12 forwards print
	   as 80; with no forwards the total is printed undivided, which avoids a division by zero. */
	s64 fwds = nalstat[NALSTAT_FWD_OK];
	int len = 0;
	unsigned i;
	int n;

	len += sprintf(buf + len, "Network Abstraction Layer (NAL) statistics "
				  "for UKBRIDGE module:\n");
	len += sprintf(buf + len, "ptlNIInit()\n");
	len += sprintf(buf + len,
		       "    Successful                           %12ld\n",
		       (long)nalstat[NALSTAT_OPEN_OK]);
	len += sprintf(buf + len,
		       "    Failed                               %12ld\n",
		       (long)nalstat[NALSTAT_OPEN_FAIL]);
	len += sprintf(buf + len, "ptlNIFini()\n");
	len += sprintf(buf + len,
		       "    Total calls                          %12ld\n",
		       (long)nalstat[NALSTAT_CLOSE]);
	/* Worked out here, not counted: 5 successful opens and 3 closes show 2 still open. */
	len += sprintf(
		buf + len, "    Still open                           %12ld\n",
		(long)(nalstat[NALSTAT_OPEN_OK] - nalstat[NALSTAT_CLOSE]));
	len += sprintf(buf + len, "ioctl()\n");
	len += sprintf(buf + len,
		       "    Successful                           %12ld\n",
		       (long)nalstat[NALSTAT_IOCTL_OK]);
	len += sprintf(buf + len,
		       "    Access to icotl args failed          %12ld\n",
		       (long)nalstat[NALSTAT_IOCTL_ACCESS]);
	len += sprintf(buf + len,
		       "    Mlock_all calls                      %12ld\n",
		       (long)nalstat[NALSTAT_MLOCKALL]);
	len += sprintf(buf + len,
		       "    Unknown ioctl calls                  %12ld\n",
		       (long)nalstat[NALSTAT_IOCTL_UNKNOWN]);
	len += sprintf(buf + len, "nal->forward\n");
	for (i = 0; i < ARRAY_SIZE(fwd_lines); i++)
		len += sprintf(buf + len, fwd_lines[i].label,
			       (long)nalstat[fwd_lines[i].counter]);
	len += sprintf(buf + len,
		       "    Total fwd argument list length       %12ld\n",
		       (long)nalstat[NALSTAT_ARGLEN_TOTAL]);
	len += sprintf(buf + len,
		       "    Average fwd argument list length     %12ld\n",
		       (long)(fwds ? nalstat[NALSTAT_ARGLEN_TOTAL] / fwds
				   : nalstat[NALSTAT_ARGLEN_TOTAL]));
	len += sprintf(buf + len,
		       "    Max fwd argument list length         %12ld\n",
		       (long)nalstat[NALSTAT_ARGLEN_MAX]);
	len += sprintf(buf + len,
		       "    Min fwd argument list length         %12ld\n",
		       (long)nalstat[NALSTAT_ARGLEN_MIN]);
	len += sprintf(buf + len,
		       "    Average fwd return argument list len %12ld\n",
		       (long)(fwds ? nalstat[NALSTAT_RETLEN_TOTAL] / fwds
				   : nalstat[NALSTAT_RETLEN_TOTAL]));
	len += sprintf(buf + len,
		       "    Max fwd return argument list length  %12ld\n",
		       (long)nalstat[NALSTAT_RETLEN_MAX]);
	len += sprintf(buf + len,
		       "    Min fwd return argument list length  %12ld\n",
		       (long)nalstat[NALSTAT_RETLEN_MIN]);
	len += sprintf(buf + len, "Dispatch\n");
	/* The 41 dispatch counters follow each other from NALSTAT_DISPATCH, so nalstat must reach at
	   least 40 entries past it. */
	for (n = 0; n <= 40; n++)
		len += sprintf(buf + len, "    %-20s                 %12ld\n",
			       ukbridge_api_name(n),
			       (long)nalstat[NALSTAT_DISPATCH + n]);
	return len;
}

/* Serves one procfs chunk. For 5000 bytes of text and a count of 3072, the read at offset 0
   renders and returns 3072 bytes, and the next returns the remaining 1928 and sets eof. Pointing
   start at page tells procfs that the data for off lies at the front of the page, not off bytes
   into it. */
static int print_buf_read(char *page, char **start, off_t off, int count,
			  int *eof, int (*render)(char *), int *end)
{
	int n;

	*start = page;
	if (off == 0) {
		int len = render(print_buf);

		*end = len < PRINT_BUF_SIZE ? len : PRINT_BUF_SIZE;
	}
	n = count < *end - off ? count : *end - off;
	/* An offset beyond the last rendered text, or a non-zero one before a first render, ends the
	   read. */
	if (n < 0)
		return 0;
	memcpy(page, print_buf + off, n);
	if (n < count)
		*eof = 1;
	return n;
}

static int ukbridge_debug_read(char *page, char **start, off_t off, int count,
			       int *eof, void *data)
{
	return print_buf_read(page, start, off, count, eof, render_debug,
			      &debug_buf_end);
}

static int ukbridge_nal_read(char *page, char **start, off_t off, int count,
			     int *eof, void *data)
{
	return print_buf_read(page, start, off, count, eof, render_nal,
			      &nal_buf_end);
}

/* test_config: an address word that only this file looks at. */
static struct {
	const char *name;
	const char *value;
	u32 addr;
} test_config = {"test_config", "test_config", 0};

static int test_config_read(char *page, char **start, off_t off, int count,
			    int *eof, void *data)
{
	u32 a = test_config.addr;

	/* The single line is complete after the first read, so a read at a later offset gets nothing. */
	if (off != 0)
		return 0;
	*eof = 1;
	return sprintf(page, "IP Addr: 0x%x %d.%d.%d.%d\n", a, (a >> 24) & 0xff,
		       (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

static int test_config_write(struct file *file, const char __user *buffer,
			     unsigned long count, void *data)
{
	/* Takes raw bytes, not digits: on a little-endian machine the bytes 1, 2, 3, 4 read back as
	   4.3.2.1. A shorter write changes only the first bytes of the word; a longer one is reported
	   as fully written though the rest is ignored. */
	unsigned long n = count < 4 ? count : 4;

	if (copy_from_user(&test_config.addr, buffer, n))
		return -EFAULT;
	return count;
}

static struct proc_dir_entry *ukbridge_dir;

static void ukbridge_proc_init(void)
{
	struct proc_dir_entry *e;

	ukbridge_dir = proc_mkdir("ukbridge", NULL);
	/* Without the directory the module still loads, and the null pointer makes ukbridge_proc_exit
	   do nothing. */
	if (!ukbridge_dir)
		return;
	ukbridge_dir->mode = S_IFDIR | 0555;
	create_proc_read_entry("debug", 0444, ukbridge_dir, ukbridge_debug_read,
			       NULL);
	create_proc_read_entry("nal", 0444, ukbridge_dir, ukbridge_nal_read,
			       NULL);
	e = create_proc_entry("test_config", 0666, ukbridge_dir);
	if (e) {
		e->read_proc = test_config_read;
		e->write_proc = test_config_write;
		e->data = &test_config;
	}
}

static void ukbridge_proc_exit(void)
{
	if (!ukbridge_dir)
		return;
	/* The entries are removed before the directory that holds them. */
	remove_proc_entry("nal", ukbridge_dir);
	remove_proc_entry("debug", ukbridge_dir);
	remove_proc_entry("test_config", ukbridge_dir);
	remove_proc_entry("ukbridge", NULL);
	ukbridge_dir = NULL;
}

/* ---- load and unload ---- */

enum load_step {
	/* The order must follow init_module, because wyrmnet_teardown compares with >= and undoes each
	   step up to the given one. A new step needs the matching place here and in both functions. */
	LOADED_NOTHING,
	LOADED_HEAP,
	LOADED_CHRDEV,
	LOADED_PROC,
	LOADED_MEMINFO,
	LOADED_TRACE,
	LOADED_CONFIG,
	LOADED_CHIP,
};

static int kb_test_registered;
static struct ntnal_nic *ptl_nic;

/* Runs before the layers start, so they see the final values. The sizes have upper limits only: a
   camlen of 1000 becomes 256, while 0 passes unchanged. */
static void wyrmnet_params(void)
{
	lus_portals_debug = NULL;
	portals_cam_len = camlen > 256 ? 256 : camlen;
	portals_user_tx_credits = user_tx_credits > 256 ? 256 : user_tx_credits;
	portals_eq_size = eq_size > 16384 ? 16384 : eq_size;
	portals_tx_pendings = tx_pendings > 2048 ? 2048 : tx_pendings;
	portals_rx_pendings = rx_pendings > 1024 ? 1024 : rx_pendings;
	portals_msgs = msgs > 65536 ? 65536 : msgs;
	portals_num_cpus = num_online_cpus();

	portals_hash_q7_nids = 0;
	/* Both ends are needed, in ascending order. 100,200 turns hashing on; a single value or
	   200,100 only prints the message, and no values leave it off silently. */
	if (hash_q7_nid_count == 2 &&
	    hash_q7_nid_range[0] <= hash_q7_nid_range[1]) {
		portals_hash_q7_nids = 1;
		portals_hash_q7_nid_range[0] = hash_q7_nid_range[0];
		portals_hash_q7_nid_range[1] = hash_q7_nid_range[1];
	} else if (hash_q7_nid_count > 0) {
		printk("Malformed q7 hash range, using default nid mapping\n");
	}

	/* The limits start wide open whatever the parameters say; the run-time
	 * configuration rows are what lower them. */
	k_bridge_max_mds = k_bridge_max_mes = 65534;
	uk_bridge_max_mds = uk_bridge_max_mes = 65534;

	/* The node count is the highest ID plus one, held between 128 and 32768: 16383 gives 16384, 50
	   gives 128 and 40000 gives 32768. */
	if (maxnid <= 127)
		portals_max_nodes = 128;
	else if (maxnid <= 32767)
		portals_max_nodes = maxnid + 1;
	else
		portals_max_nodes = 32768;

	portals_sd_msg_drop = 0;
	if (test_sd_msg_drop) {
		printk("Portals shutdown message drop active\n");
		portals_sd_msg_drop = 1;
	}
}

/*
 * Undoes the load up to `done`. The self-test device goes first: its
 * teardown closes the self tests' use of the Portals API, which needs
 * everything below it still in place.
 */
static void wyrmnet_teardown(enum load_step done)
{
	if (kb_test_registered) {
		callout_kbridge_test_driver_fini();
		kb_test_registered = 0;
	}
	if (done >= LOADED_CHIP) {
		/* After a failed init_ntnal_hardware the pointer passed here is NULL. */
		exit_ntnal_hardware(ptl_nic);
		ptl_nic = NULL;
	}
	if (done >= LOADED_CONFIG)
		exit_ptl_config();
	if (done >= LOADED_TRACE)
		exit_ptl_trace();
	if (done >= LOADED_MEMINFO)
		exit_ptl_meminfo();
	if (done >= LOADED_PROC)
		ukbridge_proc_exit();
	if (done >= LOADED_CHRDEV)
		unregister_chrdev(UKBRIDGE_MAJOR, "UsrKrnBridge");
	if (done >= LOADED_HEAP) {
		/* The pid table goes while the heap still exists. */
		ptl_pid_table_release();
		portals_heap_destroy();
	}
}

/* A failing step normally names the step before it: when init_ptl_trace fails, LOADED_MEMINFO
   undoes meminfo, the procfs entries, the device and the heap. The error return makes the kernel
   refuse the module, and cleanup_module does not run then, so each path must clean up here. */
int init_module(void)
{
	int rc;

	wyrmnet_params();

	rc = portals_heap_init();
	if (rc)
		return rc;

	if (register_chrdev(UKBRIDGE_MAJOR, "UsrKrnBridge", &ukbridge_fops) <
	    0) {
		printk("UKBRIDGE init_module(): unable to get major_device_num "
		       "= %d\n",
		       UKBRIDGE_MAJOR);
		wyrmnet_teardown(LOADED_HEAP);
		return -EIO;
	}

	/* A failure does not stop the load; the flag then stays 0 and teardown skips the self-test
	   device. */
	kb_test_registered = callout_kbridge_test_driver_init() == 0;

	/* Reports no error, so a missing procfs tree does not fail the load and LOADED_PROC counts as
	   reached either way. */
	ukbridge_proc_init();
	ukbridge_debug_init();
	ukbridge_stat_init();

	rc = init_ptl_meminfo();
	if (rc) {
		wyrmnet_teardown(LOADED_PROC);
		return rc;
	}
	rc = init_ptl_trace();
	if (rc) {
		wyrmnet_teardown(LOADED_MEMINFO);
		return rc;
	}
	rc = init_ptl_config();
	if (rc) {
		wyrmnet_teardown(LOADED_TRACE);
		return rc;
	}
	ptl_nic = init_ntnal_hardware(portals_user_tx_credits);
	/* A null pointer carries no cause, so each failure of the bring-up is returned as -ENOMEM. */
	if (!ptl_nic) {
		printk("UKBRIDGE init_module(): unable to init ntnal "
		       "hardware\n");
		/* what the bring-up finished before it failed goes too */
		wyrmnet_teardown(LOADED_CHIP);
		return -ENOMEM;
	}

	printk("User Kernel bridge module inserted and registered\n");
	if (portals_hash_q7_nids)
		printk("    hashing q7 targets [%d..%d]\n",
		       portals_hash_q7_nid_range[0],
		       portals_hash_q7_nid_range[1]);
	printk("    system configured for %d nodes\n", portals_max_nodes);
	printk("Portals module build time: %s %s\n", __DATE__, __TIME__);
	return 0;
}

/*
 * Unloading takes the chip layer down too, in the reverse of its bring-up,
 * so that a node can load the module again; the simulated node would
 * otherwise keep a dead chip registration until it exits.
 */
void cleanup_module(void)
{
	wyrmnet_teardown(LOADED_CHIP);
	printk("UKBRIDGE module removed\n");
}
