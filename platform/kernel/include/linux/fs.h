/*
 * Files, inodes and the operations a driver gives its files. The system's
 * header of this name (ioctl numbers of block devices and file systems) comes
 * first; the kernel's structures follow.
 */
#ifndef NK_LINUX_FS_H
#define NK_LINUX_FS_H

#include_next <linux/fs.h>
#include <linux/types.h>
#include <linux/compiler.h>
#include <fcntl.h>
#include <sys/stat.h>

/* Kernel code fills operation tables with designated initializers and leaves
 * every other slot empty, as C does. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#ifndef S_IRUGO
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#endif

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (mi))

#define MAX_CHRDEV 255

#define FMODE_READ 1
#define FMODE_WRITE 2

#define MAY_EXEC 1
#define MAY_WRITE 2
#define MAY_READ 4

/* The most one read or write call moves; a larger count is cut to it. */
#define MAX_RW_COUNT (0x7fffffff & ~4095)

struct module;
struct poll_table_struct;
struct vm_area_struct;
struct file;
struct proc_dir_entry;

struct inode {
	unsigned long i_ino;
	mode_t i_mode;
	uid_t i_uid;
	gid_t i_gid;
	dev_t i_rdev;
	loff_t i_size;
	const struct file_operations *i_fop;
	/* The /proc entry behind the inode, for PDE(). */
	struct proc_dir_entry *i_pde;
};

struct dentry {
	struct inode *d_inode;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	/* The older ioctl entry; unlocked_ioctl is taken when a driver gives
	 * both. */
	int (*ioctl)(struct inode *, struct file *, unsigned int,
		     unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *);
	int (*release)(struct inode *, struct file *);
};

struct file {
	struct dentry *f_dentry;
	const struct file_operations *f_op;
	long f_count;
	unsigned int f_flags;
	mode_t f_mode;
	loff_t f_pos;
	void *private_data;
};

static inline unsigned iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}

static inline unsigned imajor(const struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}

/* Major 0 asks for a free major, which is returned. */
int register_chrdev(unsigned int major, const char *name,
		    const struct file_operations *fops);
int unregister_chrdev(unsigned int major, const char *name);

/* The owner, group and other bits of the inode against the current task's
 * filesystem ids; CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH pass as they do.
 * 0 or -EACCES. */
int generic_permission(struct inode *inode, int mask,
		       int (*check_acl)(struct inode *, int));

loff_t default_llseek(struct file *file, loff_t offset, int origin);
loff_t no_llseek(struct file *file, loff_t offset, int origin);
int nonseekable_open(struct inode *inode, struct file *filp);

#endif
