/*
 * /proc entries. A file either gives file_operations of its own (proc_fops,
 * seq_file for instance) or read_proc/write_proc handlers, which /proc drives
 * with the page protocol: read_proc(page, start, off, count, eof, data) fills
 * a page of PAGE_SIZE bytes for at most count (at most 3072) bytes per call
 * and tells through *start where the bytes are:
 *   - start left NULL: the page holds the file from offset 0 and the bytes
 *     at off are taken from page + off (the file is at most one page);
 *   - start set inside the page: the call's bytes are there, and off advances
 *     by their number;
 *   - start set to a small number (below the page's address): the bytes are
 *     at the page's start and off advances by that number, not by the bytes.
 * A read_proc answers the number of bytes, 0 or *eof = 1 at the end, or a
 * negative errno.
 */
#ifndef NK_LINUX_PROC_FS_H
#define NK_LINUX_PROC_FS_H

#include <linux/fs.h>

typedef int(read_proc_t)(char *page, char **start, off_t off, int count,
			 int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char __user *buffer,
			  unsigned long count, void *data);

struct proc_dir_entry {
	unsigned int low_ino;
	unsigned short namelen;
	const char *name;
	mode_t mode;
	nlink_t nlink;
	uid_t uid;
	gid_t gid;
	loff_t size;
	const struct file_operations *proc_fops;
	struct module *owner;
	struct proc_dir_entry *next, *parent, *subdir;
	void *data;
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	/* Open files of the entry; a removed entry is freed with the last. */
	int count;
	int deleted;
};

extern struct proc_dir_entry proc_root;

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
					 struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name,
				  struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

static inline struct proc_dir_entry *
create_proc_read_entry(const char *name, mode_t mode,
		       struct proc_dir_entry *base, read_proc_t *read_proc,
		       void *data)
{
	struct proc_dir_entry *res = create_proc_entry(name, mode, base);
	if (res) {
		res->read_proc = read_proc;
		res->data = data;
	}
	return res;
}

static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
	return inode->i_pde;
}

#endif
