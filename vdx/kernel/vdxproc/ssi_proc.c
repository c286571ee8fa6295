/*
 * vdxproc: the node map of the single-system image.
 *
 * /proc/wmt/ssi-map lists the map and takes a whole new one: a writer's text
 * is collected in a buffer of its own open file and parsed when that file is
 * closed; the new table replaces the old one under ssiproc_map_sem.
 * /proc/wmt/max-nodes and /proc/wmt/debug show the slot count and the shared
 * debug mask, /proc/sys/wmt/nodeid holds this node's id, set once.
 */
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sysctl.h>
#include <linux/vmalloc.h>
#include <asm/uaccess.h>

#include "vdx/ssi_proc.h"
#include "vdxsib/vdxsib.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("single-system-image node map");

#define SSI_FILE "ssi_proc"
#define WMT_DIR "wmt"
#define SSIPROC_PENDING_MAX 1048576
#define SSIPROC_DEBUG_MAX 15

#define DBG_TRACE 0x80
#define DBG_ALLOC 0x200

#define wmt_trace(fmt, ...)                                           \
	do {                                                          \
		if (vdx_debug_mask & DBG_TRACE)                       \
			printk(KERN_INFO "WMT: " fmt, ##__VA_ARGS__); \
	} while (0)

int ssiproc_max_nodes;
int ssiproc_tracing;
int ssiproc_trace_mask = -1;
int ssiproc_trace_printk;
module_param(ssiproc_max_nodes, int, 0444);
module_param(ssiproc_tracing, int, 0444);
module_param(ssiproc_trace_mask, int, 0444);
module_param(ssiproc_trace_printk, int, 0444);

struct ssiproc_node *node_map;
int ssi_nodeid = -1;
int wlx_node_addr;
EXPORT_SYMBOL(node_map);
EXPORT_SYMBOL(ssiproc_max_nodes);
EXPORT_SYMBOL(ssi_nodeid);
EXPORT_SYMBOL(wlx_node_addr);

/* The slot count shrinks at a parse while other modules read it: read and
 * written whole. */
#define ssiproc_slots() __atomic_load_n(&ssiproc_max_nodes, __ATOMIC_RELAXED)

static struct rw_semaphore ssiproc_map_sem;
/* Slots of the installed table; ssiproc_max_nodes may have shrunk below it. */
static int node_map_slots;

/*
 * A map text being written: it belongs to the open file that writes it, so
 * a reader's close never sees it, and it is parsed under ssiproc_map_mutex.
 */
struct ssiproc_pending {
	unsigned long len; /* the largest end written */
	char text[SSIPROC_PENDING_MAX + 1];
};

static DEFINE_MUTEX(ssiproc_map_mutex);
static DEFINE_MUTEX(ssiproc_nodeid_mutex);

static struct proc_dir_entry *wmt_dir;
static struct ctl_table_header *ssiproc_sysctl_header;

static void *_vmalloc_ssi(unsigned long size, const char *func, int line)
{
	void *p;
	int tries = 0;

	while (!(p = vmalloc(size))) {
		if (++tries == 1000)
			printk(KERN_ERR "WMT pid %d waiting for v memory size "
					"%ld file %s line %d\n",
			       current->pid, size, SSI_FILE, line);
		yield();
	}
	if (tries >= 1000)
		printk(KERN_ERR
		       "WMT: pid %d got v memory size %ld after waiting\n",
		       current->pid, size);
	if (vdx_debug_mask & DBG_ALLOC)
		printk(KERN_INFO "_vmalloc_ssi_n: 0x%p function: %s file: %s "
				 "line: %d size: %ld\n",
		       p, func, SSI_FILE, line, size);
	return p;
}
#define vmalloc_ssi(size) _vmalloc_ssi(size, __func__, __LINE__)

static void vfree_ssi(void *p, const char *func)
{
	if (vdx_debug_mask & DBG_ALLOC)
		printk(KERN_INFO "_vfree_ssi:     0x%p %s\n", p, func);
	vfree(p);
}

static void kfree_ssi(void *p, const char *func)
{
	if (vdx_debug_mask & DBG_ALLOC)
		printk(KERN_INFO "_kfree_ssi:     0x%p %s\n", p, func);
	kfree(p);
}

static void ssiproc_free_table(struct ssiproc_node *table, int slots)
{
	int i;

	if (!table)
		return;
	for (i = 0; i < slots; i++) {
		if (table[i].name)
			kfree_ssi(table[i].name, __func__);
		if (table[i].address)
			kfree_ssi(table[i].address, __func__);
	}
	kfree_ssi(table, __func__);
}

int ssiproc_get_max_nodes(void)
{
	return ssiproc_slots();
}
EXPORT_SYMBOL(ssiproc_get_max_nodes);

int ssiproc_get_my_nodeid(void)
{
	return ssi_nodeid;
}
EXPORT_SYMBOL(ssiproc_get_my_nodeid);

int ssiproc_lock_node_map(unsigned how)
{
	if (how & SSIPROC_LOCK_READ)
		down_read(&ssiproc_map_sem);
	else if (how & SSIPROC_LOCK_WRITE)
		down_write(&ssiproc_map_sem);
	else
		return 1;
	return 0;
}
EXPORT_SYMBOL(ssiproc_lock_node_map);

int ssiproc_unlock_node_map(unsigned how)
{
	if (how & SSIPROC_LOCK_READ)
		up_read(&ssiproc_map_sem);
	else if (how & SSIPROC_LOCK_WRITE)
		up_write(&ssiproc_map_sem);
	else
		return 1;
	return 0;
}
EXPORT_SYMBOL(ssiproc_unlock_node_map);

static char *ssiproc_copy(const char *s, size_t len)
{
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}

/*
 * Each entry is a name cut at the first space or newline, then everything up
 * to the end of its line as the address. Runs of blanks and empty lines are
 * skipped. A name that ends its line has no address but keeps its id, so the
 * ids of the lines after it stay their own. A name at the very end of the
 * text with nothing after it is dropped. The text ends at its first zero
 * byte; a text without any entry is refused.
 */
struct ssiproc_node *ssiproc_parse_mapfile(char *text, unsigned long length,
					   int *error)
{
	int slots = ssiproc_slots();
	struct ssiproc_node *table;
	int count = 0;
	char *p = text;

	table = (struct ssiproc_node *)kzalloc(
		(slots > 0 ? slots : 1) * sizeof(*table), GFP_KERNEL);
	if (!table) {
		*error = -ENOMEM;
		return NULL;
	}
	for (;;) {
		char *name, *delim, *addr, *end;

		while (*p == ' ' || *p == '\n')
			p++;
		if (!*p)
			break;
		name = p;
		delim = strpbrk(name, " \n");
		if (!delim)
			break; /* a bare name at the end: no address, not an
				  entry */
		if (count >= slots) {
			printk(KERN_ERR "WMT: ssiproc_parse_mapfile: node map "
					"exceeds ssiproc_max_nodes (%d)",
			       count + 1);
			*error = -EINVAL;
			goto fail;
		}
		table[count].name = ssiproc_copy(name, delim - name);
		if (!table[count].name)
			goto nomem;
		if (*delim == '\n') {
			p = delim + 1;
		} else {
			addr = delim + 1;
			end = strchr(addr, '\n');
			if (!end)
				end = addr + strlen(addr);
			table[count].address = ssiproc_copy(addr, end - addr);
			if (!table[count].address)
				goto nomem;
			p = *end ? end + 1 : end;
		}
		count++;
	}
	if (count == 0) {
		/* An empty map would disable the node until a reload. */
		*error = -EINVAL;
		goto fail;
	}
	if (count < ssiproc_slots())
		__atomic_store_n(&ssiproc_max_nodes, count, __ATOMIC_RELAXED);
	*error = 0;
	return table;

nomem:
	*error = -ENOMEM;
fail:
	ssiproc_free_table(table, slots);
	return NULL;
}
EXPORT_SYMBOL(ssiproc_parse_mapfile);

/* ---- /proc/wmt/ssi-map ---- */

static void *ssi_map_seek(loff_t *pos)
{
	loff_t i;

	if (!node_map)
		return NULL;
	for (i = *pos; i < ssiproc_slots() && i < node_map_slots; i++) {
		if (node_map[i].name) {
			*pos = i;
			return &node_map[i];
		}
	}
	return NULL;
}

static void *ssi_map_start(struct seq_file *m, loff_t *pos)
{
	down_read(&ssiproc_map_sem);
	return ssi_map_seek(pos);
}

static void *ssi_map_next(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return ssi_map_seek(pos);
}

static void ssi_map_stop(struct seq_file *m, void *v)
{
	up_read(&ssiproc_map_sem);
}

static int ssi_map_show(struct seq_file *m, void *v)
{
	struct ssiproc_node *n = (struct ssiproc_node *)v;

	seq_printf(m, "%5d %10s ", (int)(n - node_map), n->name);
	if (n->address)
		seq_printf(m, "%20s", n->address);
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations ssi_map_seq_ops = {
	.start = ssi_map_start,
	.stop = ssi_map_stop,
	.next = ssi_map_next,
	.show = ssi_map_show,
};

static int ssi_map_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &ssi_map_seq_ops);
}

static struct ssiproc_pending **ssi_map_pending(struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;

	return (struct ssiproc_pending **)&m->private_data;
}

static ssize_t ssi_map_write(struct file *file, const char __user *buf,
			     size_t count, loff_t *ppos)
{
	struct ssiproc_pending **pp = ssi_map_pending(file);
	struct ssiproc_pending *pend;
	unsigned long offset;
	ssize_t ret = count;

	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	mutex_lock(&ssiproc_map_mutex);
	pend = *pp;
	if (!pend) {
		if (count > SSIPROC_PENDING_MAX) {
			ret = -EFBIG;
			goto out;
		}
		pend = (struct ssiproc_pending *)vmalloc_ssi(sizeof(*pend));
		memset(pend, 0, sizeof(*pend));
		*pp = pend;
	}
	offset = (file->f_flags & O_APPEND) ? pend->len : (unsigned long)*ppos;
	if (*ppos < 0 || offset > SSIPROC_PENDING_MAX ||
	    count > SSIPROC_PENDING_MAX - offset) {
		ret = -EFBIG;
		goto drop;
	}
	if (copy_from_user(pend->text + offset, buf, count)) {
		ret = -EFAULT;
		goto drop;
	}
	*ppos = offset + count;
	if (offset + count > pend->len)
		pend->len = offset + count;
	goto out;
drop:
	vfree_ssi(pend, __func__);
	*pp = NULL;
out:
	mutex_unlock(&ssiproc_map_mutex);
	return ret;
}

/* The close of the file that wrote a map: parse it and install it. */
static int ssi_map_flush(struct file *file)
{
	struct ssiproc_pending **pp = ssi_map_pending(file);
	struct ssiproc_node *table, *old;
	int old_slots, slots, error = 0;

	mutex_lock(&ssiproc_map_mutex);
	if (!*pp)
		goto out;
	slots = ssiproc_slots();
	table = ssiproc_parse_mapfile((*pp)->text, (*pp)->len, &error);
	if (table) {
		down_write(&ssiproc_map_sem);
		old = node_map;
		old_slots = node_map_slots;
		node_map = table;
		node_map_slots = slots;
		up_write(&ssiproc_map_sem);
		ssiproc_free_table(old, old_slots);
	} else {
		printk(KERN_ERR
		       "WMT: ssiproc_release: siproc_parse_mapfile failure\n");
		error = -EINVAL;
	}
	vfree_ssi(*pp, __func__);
	*pp = NULL;
out:
	mutex_unlock(&ssiproc_map_mutex);
	return error;
}

static int ssi_map_release(struct inode *inode, struct file *file)
{
	struct ssiproc_pending **pp = ssi_map_pending(file);

	if (*pp) {
		vfree_ssi(*pp, __func__);
		*pp = NULL;
	}
	return seq_release(inode, file);
}

static const struct file_operations ssi_map_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ssi_map_write,
	.open = ssi_map_open,
	.flush = ssi_map_flush,
	.release = ssi_map_release,
};

/* ---- /proc/wmt/max-nodes and /proc/wmt/debug ---- */

static int ssiproc_read_int(char *page, char **start, off_t off, int count,
			    int *eof, int len)
{
	*eof = 1;
	if (off >= len)
		return 0;
	*start = page + off;
	return len - off < count ? len - off : count;
}

static int ssiproc_max_nodes_read(char *page, char **start, off_t off,
				  int count, int *eof, void *data)
{
	return ssiproc_read_int(page, start, off, count, eof,
				sprintf(page, "%d\n", ssiproc_slots()));
}

static int ssiproc_debug_read(char *page, char **start, off_t off, int count,
			      int *eof, void *data)
{
	return ssiproc_read_int(page, start, off, count, eof,
				sprintf(page, "0x%lx\n", vdx_debug_mask));
}

static int ssiproc_debug_write(struct file *file, const char __user *buffer,
			       unsigned long count, void *data)
{
	char text[SSIPROC_DEBUG_MAX + 1];

	if (count > SSIPROC_DEBUG_MAX)
		return -EINVAL;
	if (copy_from_user(text, buffer, count))
		return -EFAULT;
	text[count] = 0;
	vdx_debug_mask = simple_strtoul(text, NULL, 0);
	printk(KERN_INFO "%s: setting vdx_debug_mask to 0x%lx\n", __func__,
	       vdx_debug_mask);
	return count;
}

/* ---- /proc/sys/wmt/nodeid ---- */

static int ssiproc_nodeid_handler(ctl_table *ctl, int write, struct file *filp,
				  void __user *buffer, size_t *lenp,
				  loff_t *ppos)
{
	int ret;

	if (!write)
		return proc_dointvec(ctl, write, filp, buffer, lenp, ppos);
	mutex_lock(&ssiproc_nodeid_mutex);
	if (ssi_nodeid != -1)
		ret = -EINVAL;
	else
		ret = proc_dointvec(ctl, write, filp, buffer, lenp, ppos);
	mutex_unlock(&ssiproc_nodeid_mutex);
	return ret;
}

static ctl_table ssiproc_nodeid_table[] = {
	{1, "nodeid", &ssi_nodeid, sizeof(int), 0644, NULL,
	 ssiproc_nodeid_handler, sysctl_intvec},
	{},
};
static ctl_table ssiproc_dir_table[] = {
	{526, WMT_DIR, NULL, 0, 0555, ssiproc_nodeid_table},
	{},
};

/* ---- module ---- */

static const char *const ssiproc_entries[] = {"ssi-map", "max-nodes", "debug"};

static int __init ssiproc_init(void)
{
	struct proc_dir_entry *e[3];
	int i;

	wmt_trace("ssiproc_init: [%d]\n", ssiproc_max_nodes);
	if (ssiproc_max_nodes == 0)
		return -EINVAL;
	init_rwsem(&ssiproc_map_sem);
	wmt_dir = proc_mkdir(WMT_DIR, NULL);
	if (!wmt_dir) {
		printk(KERN_ERR "WMT: ssiproc_init: cannot init /proc/%s\n",
		       WMT_DIR);
		return -ENOMEM;
	}
	for (i = 0; i < 3; i++) {
		e[i] = create_proc_entry(ssiproc_entries[i], S_IFREG | 0644,
					 wmt_dir);
		if (!e[i])
			goto err_entry;
		e[i]->size = 0;
		e[i]->owner = THIS_MODULE;
	}
	e[0]->proc_fops = &ssi_map_fops;
	e[1]->read_proc = ssiproc_max_nodes_read;
	e[2]->read_proc = ssiproc_debug_read;
	e[2]->write_proc = ssiproc_debug_write;

	ssiproc_sysctl_header = register_sysctl_table(ssiproc_dir_table, 0);
	ssi_nodeid = -1;
	node_map = NULL;
	node_map_slots = 0;
	wmt_trace("vdxproc module loaded\n");
	return 0;

err_entry:
	printk(KERN_ERR "WMT: ssiproc_init: cannot init /proc/%s/%s\n", WMT_DIR,
	       ssiproc_entries[i]);
	while (--i >= 0)
		remove_proc_entry(ssiproc_entries[i], wmt_dir);
	remove_proc_entry(WMT_DIR, NULL);
	return -ENOMEM;
}

static void __exit ssiproc_exit(void)
{
	wmt_trace("ssiproc_exit: \n");
	down_write(&ssiproc_map_sem);
	remove_proc_entry("debug", wmt_dir);
	remove_proc_entry("max-nodes", wmt_dir);
	remove_proc_entry("ssi-map", wmt_dir);
	remove_proc_entry(WMT_DIR, NULL);
	ssiproc_free_table(node_map, node_map_slots);
	node_map = NULL;
	node_map_slots = 0;
	up_write(&ssiproc_map_sem);
	if (ssiproc_sysctl_header)
		unregister_sysctl_table(ssiproc_sysctl_header);
	ssiproc_sysctl_header = NULL;
	wmt_trace("vdxproc module unloaded\n");
}

module_init(ssiproc_init);
module_exit(ssiproc_exit);
