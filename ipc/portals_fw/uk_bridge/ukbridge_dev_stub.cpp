/*
 * File operations of the user-kernel bridge device until the bridge itself
 * is built: the device opens and closes, nothing more.
 */
#include <linux/fs.h>
#include <linux/module.h>

#include "ptl_module.h"

static int ukbridge_open(struct inode *inode, struct file *file)
{
	return 0;
}

static int ukbridge_release(struct inode *inode, struct file *file)
{
	return 0;
}

struct file_operations ukbridge_fops = {
	.owner = THIS_MODULE,
	.open = ukbridge_open,
	.release = ukbridge_release,
};
