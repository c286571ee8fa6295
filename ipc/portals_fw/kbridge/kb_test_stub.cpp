/*
 * The self-test device's registration, under its own names, until the
 * self tests are built: the device is there and its calls do nothing.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include "ptl_module.h"

#define KB_TEST_MAJOR 61

static int kb_test_open(struct inode *inode, struct file *file)
{
	return 0;
}

static int kb_test_release(struct inode *inode, struct file *file)
{
	return 0;
}

static struct file_operations kb_test_fops = {
	.owner = THIS_MODULE,
	.open = kb_test_open,
	.release = kb_test_release,
};

int callout_kbridge_test_driver_init(void)
{
	if (register_chrdev(KB_TEST_MAJOR, "/dev/kb_test", &kb_test_fops) < 0) {
		printk("kbridge_test_driver_init: unable to get major_device_num = %d\n",
		       KB_TEST_MAJOR);
		return -EIO;
	}
	return 0;
}

void callout_kbridge_test_driver_fini(void)
{
	unregister_chrdev(KB_TEST_MAJOR, "/dev/kb_test");
	printk("callout_kbridge_test_driver_fini()\n");
}
