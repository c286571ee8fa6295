/*
 * sysctl tables. The system's names of the numbered directories and entries
 * come first; a registered table appears under /proc/sys, each entry read and
 * written through its proc_handler (proc_dointvec: integers as decimal text).
 */
#ifndef NK_LINUX_SYSCTL_H
#define NK_LINUX_SYSCTL_H

#include_next <linux/sysctl.h>
#include <linux/fs.h>

struct ctl_table;
typedef struct ctl_table ctl_table;

typedef int proc_handler(ctl_table *ctl, int write, struct file *filp,
			 void __user *buffer, size_t *lenp, loff_t *ppos);
typedef int ctl_handler(ctl_table *table, int __user *name, int nlen,
			void __user *oldval, size_t __user *oldlenp,
			void __user *newval, size_t newlen, void **context);

struct ctl_table {
	int ctl_name;
	const char *procname;
	void *data;
	int maxlen;
	mode_t mode;
	ctl_table *child;
	::proc_handler *proc_handler; /* the type of the same name */
	ctl_handler *strategy;
	struct proc_dir_entry *de;
	void *extra1;
	void *extra2;
};

struct ctl_table_header;

struct ctl_table_header *register_sysctl_table(ctl_table *table,
					       int insert_at_head);
void unregister_sysctl_table(struct ctl_table_header *header);

proc_handler proc_dointvec;
ctl_handler sysctl_intvec;

#endif
