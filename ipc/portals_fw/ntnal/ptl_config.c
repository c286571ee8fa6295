/*
 * The run-time configuration table: one file per row under
 * /proc/portals/config for the module's tunable sizes and counts, a summary,
 * a reset, and the Q7 nid hashing range.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/proc_fs.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>

#include "ntnal.h"
#include "portals_mem.h"
#include "ptl_module.h"
#include "ptl_trace.h"

/* Publishes a table of tunables as /proc entries and applies what is written to them. Init takes
   each row's start-up value and hands the row to its entry as data; generic_write then finds the
   row there, clamps the number and passes it to the row's set operation. The set operations change
   the global themselves, together with the semaphore, pendings or firmware behind it. Read
   handlers format a whole text and let proc_slice cut it. Init must run after the globals have
   their start-up values, and exit undoes it, even when init stopped half way. */
struct ptl_config_row {
	const char *name;
	const char *desc;
	u32 mode;
	s32 min;
	s32 max;
	u32 *value;
	s32 orig;
	s32 max_is_current;
	void (*set)(s32 v);
	read_proc_t *read;
	write_proc_t *write;
};

struct proc_dir_entry *portals_config_dir;
static struct ptl_config_row *current_config;
/* Credits plus transmit pendings as they stood at init; later writes leave it alone. */
static u32 total_tx_pendings_count;
/* Head of a list of pendings taken out of use. The link is kept in the first bytes of each parked
   pending, so parking needs no memory. */
static u8 *parked_pendings;
/* Two writers of tx_pendings at once would race on parked_pendings. */
static DECLARE_MUTEX(parked_sem);

#define PTL_CONFIG_WRITE_MAX 255

/* Returns the slice of a formatted text a /proc read asks for. */
int proc_slice(char *page, char **start, off_t off, int count, int *eof,
	       int len)
{
	int n;

	/* With len 100, off 80 and count 50, *eof is set and 20 bytes are returned; with off 120 the
	   difference is -20 and the result is 0. */
	if (off + count >= len)
		*eof = 1;
	*start = page + off;
	n = len - (int)off;
	if (n > count)
		n = count;
	return n < 0 ? 0 : n;
}

/* Null until the firmware interface exists; the callers below then record the value without
   sending a command. */
static struct ntnal_nic *nic(void)
{
	return ntnal_nic_rec.fwapi ? &ntnal_nic_rec : NULL;
}

/* ---- set operations ---- */

static void set_credits(s32 v)
{
	s32 d;

	ptl_trace(NULL, "ChgUCred", 2, (u64)v, (u64)portals_user_tx_credits);
	/* Capped by the transmit pendings in force: if those were lowered to 8, a request for 12
	   credits becomes 8. */
	if ((u32)v > portals_tx_pendings)
		v = (s32)portals_tx_pendings;
	d = v - (s32)portals_user_tx_credits;
	ptl_trace(NULL, "ChgUCred", 1, (u64)(s64)d);
	for (; d > 0; d--) {
		up(&credit_sem);
		portals_user_tx_credits++;
		ptl_trace(NULL, "RelUCred", 1, (u64)portals_user_tx_credits);
	}
	/* Going from 16 to 10 with only 4 credits free withdraws those 4 and stops at 12, and the
	   counter says 12. */
	for (; d < 0; d++) {
		/* only credits free at this moment are withdrawn */
		if (down_trylock(&credit_sem))
			break;
		portals_user_tx_credits--;
		ptl_trace(NULL, "AcqUCred", 1, (u64)portals_user_tx_credits);
	}
}

static void set_cam_len(s32 v)
{
	if ((u32)v == portals_cam_len)
		return;
	if (nic())
		ntnal_set_cam_len(nic(), v);
	portals_cam_len = v;
}

static void set_rx_pendings(s32 v)
{
	if ((u32)v == portals_rx_pendings)
		return;
	if (nic())
		ntnal_set_rx_pending_count(nic(), v);
	portals_rx_pendings = v;
}

/* Puts back one pending that an earlier lowering parked. The list starts empty at init, so the
   count can grow only by what was lowered before. */
static int raise_one_tx_pending(struct fwapi_state *st)
{
	u8 *p = parked_pendings;

	if (!p)
		return 0;
	/* The link is read first, because the pending belongs to the firmware state once it is
	   returned. */
	parked_pendings = *(u8 **)p;
	ntnal_return_tx_pending(st, p);
	portals_tx_pendings++;
	ptl_trace(NULL, "RelTxPnd", 1, (u64)portals_tx_pendings);
	return 1;
}

static int lower_one_tx_pending(struct fwapi_state *st)
{
	u8 *p = ntnal_take_tx_pending(st);

	if (!p)
		return 0;
	*(u8 **)p = parked_pendings;
	parked_pendings = p;
	portals_tx_pendings--;
	ptl_trace(NULL, "AcqTxPnd", 1, (u64)portals_tx_pendings);
	return 1;
}

static void set_tx_pendings(s32 v)
{
	struct fwapi_state *st = ntnal_nic_rec.fwapi;
	s32 d;

	ptl_trace(NULL, "ChgTxPnd", 2, (u64)v, (u64)portals_tx_pendings);
	if (!st)
		return;
	down(&parked_sem);
	/* Both loops share d: a raise that stops early leaves it positive, so the second loop is
	   skipped. Going from 640 to 600 parks up to 40 pendings, fewer if the free ones run out. */
	for (d = v - (s32)portals_tx_pendings; d > 0; d--) {
		if (!raise_one_tx_pending(st)) {
			ptl_trace(NULL, "!CTxPnd", 1, (u64)portals_tx_pendings);
			break;
		}
	}
	for (; d < 0; d++) {
		if (!lower_one_tx_pending(st)) {
			ptl_trace(NULL, "!ATxPnd", 1, (u64)portals_tx_pendings);
			break;
		}
	}
	up(&parked_sem);
}

static void set_msgs(s32 v)
{
	ptl_trace(NULL, "ChgMsgs", 2, (u64)v, (u64)portals_msgs);
	portals_msgs = v;
}

static void reset_all(s32 unused)
{
	struct ptl_config_row *r;

	/* Rows go through the same set operations as a write, so the same partial results are
	   possible. The reset row has no value and is passed over, which keeps this from calling
	   itself. */
	for (r = current_config; r->name[0]; r++)
		if (r->value && r->set && (s32)*r->value != r->orig)
			r->set(r->orig);
}

/* ---- write handlers ---- */

/* Copies at most 255 bytes of the caller's text; -EFAULT on a fault. */
static long take_text(const char __user *buffer, unsigned long count, char *buf)
{
	if (count > PTL_CONFIG_WRITE_MAX)
		count = PTL_CONFIG_WRITE_MAX;
	if (copy_from_user(buf, buffer, count)) {
		ptl_trace(NULL, "ptlcWPE", 0);
		return -EFAULT;
	}
	buf[count] = '\0';
	return (long)count;
}

static int generic_write(struct file *file, const char __user *buffer,
			 unsigned long count, void *data)
{
	struct ptl_config_row *r = (struct ptl_config_row *)data;
	char buf[PTL_CONFIG_WRITE_MAX + 1];
	s32 v = 0;

	if (count > PTL_CONFIG_WRITE_MAX)
		count = PTL_CONFIG_WRITE_MAX;
	/* A row without a value, such as reset, ignores the text and runs its set operation with 0. */
	if (r->value) {
		long n = take_text(buffer, count, buf);

		if (n < 0)
			return (int)n;
		/* Base 0 accepts decimal, 0x hex and leading-zero octal; text without a number reads as 0.
		   For camlen, "abc" therefore ends up as the minimum, 1. */
		v = (s32)simple_strtoll(buf, NULL, 0);
		if (v < r->min)
			v = r->min;
		if (v > r->max)
			v = r->max;
	}
	if (r->set)
		r->set(v);
	return (int)count;
}

static int q7_range_write(struct file *file, const char __user *buffer,
			  unsigned long count, void *data)
{
	static const char *const forms[] = {"%d:%d", "%d,%d", "0x%x:0x%x",
					    "0x%x,0x%x"};
	char buf[PTL_CONFIG_WRITE_MAX + 1];
	long n = take_text(buffer, count, buf);
	unsigned int lo, hi;
	unsigned i;

	if (n < 0)
		return (int)n;
	/* On 0x10:0x20 the decimal forms read only the first 0 and match one field, so the loop goes
	   on to the hex forms. */
	for (i = 0; i < sizeof(forms) / sizeof(forms[0]); i++)
		if (sscanf(buf, forms[i], &lo, &hi) == 2)
			break;
	/* A minus sign turns into a large unsigned number, so -1:5 fails the order test and 3:-1 the
	   node limit. A refused range leaves the old one in place and is only logged; the writer still
	   gets its byte count. */
	if (i < sizeof(forms) / sizeof(forms[0]) && lo <= hi &&
	    hi < portals_max_nodes) {
		portals_hash_q7_nid_range[0] = lo;
		portals_hash_q7_nid_range[1] = hi;
	} else {
		printk("%s: Bad nid range format: %s \n",
		       "ptl_hash_q7_nid_range_write_proc", buf);
	}
	return (int)n;
}

/* ---- read handlers ---- */

static int credits_read(char *page, char **start, off_t off, int count,
			int *eof, void *data)
{
	/* Read once so that the figures below agree. With 16 credits and a count of 10, 6 are in use;
	   a count of zero or less means all 16 are. */
	int c = atomic_read(&credit_sem.count);
	int len;

	ptl_trace(NULL, "pcutxcR", 0);
	len = sprintf(page,
		      "User Transmit Credits:\n"
		      "    Total Credits Available:    %5.1i\n"
		      "    Credits Used:               %5.1i\n"
		      "    Sleepers:                   %5.1i\n",
		      portals_user_tx_credits,
		      c > 0 ? (int)portals_user_tx_credits - c
			    : (int)portals_user_tx_credits,
		      credit_sem.sleepers && c < 0 ? -c : 0);
	return proc_slice(page, start, off, count, eof, len);
}

static int cam_read(char *page, char **start, off_t off, int count, int *eof,
		    void *data)
{
	u32 high = 0, drops = 0;
	int len;

	if (ntnal_nic_rec.info) {
		high = readl(ntnal_nic_rec.info + NT_INFO_CAM_HIGH);
		drops = readl(ntnal_nic_rec.info + NT_INFO_CAM_DROPS);
	}
	len = sprintf(page,
		      "CAM Usage Info:\n"
		      "    Slot Count:   %5.1i\n"
		      "    High Water:   %5.1i\n"
		      "    Drop Count:   %5.1i\n",
		      portals_cam_len, high, drops);
	return proc_slice(page, start, off, count, eof, len);
}

static int tx_pendings_read(char *page, char **start, off_t off, int count,
			    int *eof, void *data)
{
	struct fwapi_state *st = ntnal_nic_rec.fwapi;
	int len;

	len = sprintf(page,
		      "Transmit Pendings Count:   Total   Free\n"
		      "                           %5.1i  %5.1i\n",
		      total_tx_pendings_count,
		      st ? __atomic_load_n(&st->tx_free_count, __ATOMIC_RELAXED)
			 : 0);
	return proc_slice(page, start, off, count, eof, len);
}

#define ONE_LINE_READ(fn, fmt, val)                                   \
	static int fn(char *page, char **start, off_t off, int count, \
		      int *eof, void *data)                           \
	{                                                             \
		return proc_slice(page, start, off, count, eof,       \
				  sprintf(page, fmt, val));           \
	}

ONE_LINE_READ(rx_pendings_read, "Receive Pending Count:   %5.1i\n",
	      portals_rx_pendings)
ONE_LINE_READ(msgs_read, "NAL Messages Count:   %5.1i\n", portals_msgs)
ONE_LINE_READ(eq_size_read, "Generic Event Queue Size:   %5.1i\n",
	      portals_eq_size)

static int summary_read(char *page, char **start, off_t off, int count,
			int *eof, void *data)
{
	struct ptl_config_row *r;
	int len;

	len = sprintf(page,
		      "Current Portals Config:      cur   min   max  orig\n");
	/* Rows without a description are left out. Nothing bounds len here, so the whole table has to
	   fit the page. */
	for (r = current_config; r->name[0]; r++)
		if (r->desc)
			len += sprintf(page + len,
				       " %22s%3s %5.1i %5.1i %5.1i %5.1i\n",
				       r->desc, r->write ? "(*)" : "   ",
				       r->value ? (int)*r->value : 0, r->min,
				       r->max, r->orig);
	len += sprintf(page + len, " (*) = Modifiable at runtime\n");
	return proc_slice(page, start, off, count, eof, len);
}

static int q7_range_read(char *page, char **start, off_t off, int count,
			 int *eof, void *data)
{
	return proc_slice(
		page, start, off, count, eof,
		sprintf(page,
			"Q7 NID Hash:     min   max\n               %5d %5d\n",
			portals_hash_q7_nid_range[0],
			portals_hash_q7_nid_range[1]));
}

static int pool_read(char *page, const char *bridge, u32 mds, u32 mes)
{
	return sprintf(page,
		       "%s Bridge MEMD Pool Information:\n"
		       "    Minimum MD Entries:       %8.1i\n"
		       "    Current MD Entries Limit: %8.1i\n"
		       "    Maximum MD Entries:       %8.1i\n"
		       "    Minimum ME Entries:       %8.1i\n"
		       "    Current ME Entries Limit: %8.1i\n"
		       "    Maximum ME Entries:       %8.1i\n",
		       bridge, 65534, mds, 65534, 65534, mes, 65534);
}

static int k_pool_read(char *page, char **start, off_t off, int count, int *eof,
		       void *data)
{
	return proc_slice(
		page, start, off, count, eof,
		pool_read(page, "K", k_bridge_max_mds, k_bridge_max_mes));
}

static int uk_pool_read(char *page, char **start, off_t off, int count,
			int *eof, void *data)
{
	return proc_slice(
		page, start, off, count, eof,
		pool_read(page, "UK", uk_bridge_max_mds, uk_bridge_max_mes));
}

/* The empty name ends every walk of the table, so new rows go above it. Init replaces the maximum
   of writable rows marked max_is_current with the start-up value; messages keeps 65536 because it
   is not marked, and eq_size keeps 16384 because it has no write handler. */
static struct ptl_config_row _ptl_config[] = {
	{"reset", NULL, 0222, 0, 0, NULL, 0, 1, reset_all, NULL, generic_write},
	{"user_tx_credits", "User Transmit Credits", 0644, 0, 0,
	 &portals_user_tx_credits, 0, 1, set_credits, credits_read,
	 generic_write},
	{"camlen", "Nautrel CAM Length", 0644, 1, 256, &portals_cam_len, 0, 1,
	 set_cam_len, cam_read, generic_write},
	{"tx_pendings", "Transmit Pendings", 0644, 1, 0, &portals_tx_pendings,
	 0, 1, set_tx_pendings, tx_pendings_read, generic_write},
	{"rx_pendings", "Receive Pendings", 0644, 1, 0, &portals_rx_pendings, 0,
	 1, set_rx_pendings, rx_pendings_read, generic_write},
	{"config", NULL, 0444, 0, 0, NULL, 0, 1, NULL, summary_read, NULL},
	{"messages", "NAL message structures", 0644, 64, 65536, &portals_msgs,
	 0, 0, set_msgs, msgs_read, generic_write},
	{"eq_size", "Generic EventQ Size", 0444, 512, 16384, &portals_eq_size,
	 0, 1, NULL, eq_size_read, NULL},
	{"hash_q7_nid_range", NULL, 0644, 0, 0, NULL, 0, 0, NULL, q7_range_read,
	 q7_range_write},
	{"k_memd_size", "Maximum number of memd entries for K bridge", 0444,
	 65534, 65534, &k_bridge_max_mes, 0, 1, NULL, k_pool_read, NULL},
	{"uk_memd_size", "Maximum number of memd entries for UK bridge", 0444,
	 65534, 65534, &uk_bridge_max_mes, 0, 1, NULL, uk_pool_read, NULL},
	{"", NULL, 0, 0, 0, NULL, 0, 0, NULL, NULL, NULL},
};

/* Rows and their entries made so far, for taking them down again. */
static int config_entries;

int init_ptl_config(void)
{
	struct ptl_config_row *r;

	current_config = _ptl_config;
	config_entries = 0;
	parked_pendings = NULL;
	if (!portals_proc_get())
		return -ENOMEM;
	portals_config_dir = proc_mkdir("config", portals_proc_dir);
	if (!portals_config_dir) {
		portals_proc_put();
		return -ENOMEM;
	}
	for (r = current_config; r->name[0]; r++) {
		struct proc_dir_entry *e =
			create_proc_entry(r->name, r->mode, portals_config_dir);

		if (!e) {
			/* the load fails: take down what was made */
			exit_ptl_config();
			return -ENOMEM;
		}
		config_entries++;
		e->read_proc = r->read;
		e->write_proc = r->write;
		/* What the global holds now becomes the ceiling for later writes and the value reset goes
		   back to. */
		if (r->write && r->value && r->max_is_current)
			r->max = (s32)*r->value;
		if (r->value)
			r->orig = (s32)*r->value;
		e->data = r;
	}
	total_tx_pendings_count = portals_user_tx_credits + portals_tx_pendings;
	return 0;
}

void exit_ptl_config(void)
{
	struct ptl_config_row *r;

	if (!portals_config_dir)
		return;
	/* Stops after the entries that were made: if the third row failed, two are removed. Entries go
	   before their directory, and the directory before the hold on its parent. */
	for (r = _ptl_config; r->name[0] && config_entries > 0;
	     r++, config_entries--)
		remove_proc_entry(r->name, portals_config_dir);
	remove_proc_entry("config", portals_proc_dir);
	portals_config_dir = NULL;
	portals_proc_put();
	/* the parked pendings live in the generic process's array: nothing to
	 * free */
	parked_pendings = NULL;
}
