/*
 * Misc devices: character devices of major 10, one minor each, given by the
 * driver or handed out when it asks for MISC_DYNAMIC_MINOR. A registered
 * device appears as /dev/<name>.
 */
#ifndef NK_LINUX_MISCDEVICE_H
#define NK_LINUX_MISCDEVICE_H

#include <linux/fs.h>
#include <linux/major.h>

#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
};

int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);

#endif
