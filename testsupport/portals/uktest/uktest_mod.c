/*
 * A module for the bridge's tests with real processes: /dev/uktest does what
 * the chip and its interrupt would do to a process's interfaces (an event
 * into a queue, data into or out of a descriptor's pinned pages, the receive
 * FIFO overflowing), so a test can watch the process see it.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/swap.h>
#include <asm/io.h>
#include <asm/uaccess.h>

#include "lib.h"
#include "lib_data.h"
#include "ptl_module.h"
#include "uktest.h"

MODULE_LICENSE("GPL");

static long uktest_event(struct uktest_req *r)
{
	struct nal_cb *nal = nal_from_pid(r->pid);
	struct ptl_event ev;

	if (!nal)
		return -ESRCH;
	memset(&ev, 0, sizeof(ev));
	ev.type = r->type;
	ev.link = (u32)-1;
	return lib_write_event(nal, NULL, r->handle, &ev);
}

/* Copies between the caller's buffer and the descriptor's pages through the
 * kernel's addresses of its physical list. */
static long uktest_md_io(struct uktest_req *r, int write)
{
	struct nal_cb *nal = nal_from_pid(r->pid);
	struct memd *md;
	struct api_iov *iov;
	unsigned long done = 0;
	u32 i;

	if (!nal)
		return -ESRCH;
	md = (struct memd *)lib_pool_lookup(&nal->memd_pool, r->handle);
	if (!md || !md->iov)
		return -EINVAL;
	iov = (struct api_iov *)md->iov;
	for (i = 0; i < md->niov && done < r->len; i++) {
		unsigned long n = iov[i].len;
		char *k = (char *)__va(iov[i].base);

		if (n > r->len - done)
			n = r->len - done;
		if (write ? copy_from_user(
				    k, (void *)(unsigned long)(r->buf + done),
				    n)
			  : copy_to_user((void *)(unsigned long)(r->buf + done),
					 k, n))
			return -EFAULT;
		done += n;
	}
	return (long)done;
}

static long uktest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct uktest_req r;

	switch (cmd) {
	case UKTEST_KILL_APP:
		ptl_kill_app();
		return 0;
	case UKTEST_FREE_PAGES:
		return (long)nr_free_pages();
	}
	if (copy_from_user(&r, (void *)arg, sizeof(r)))
		return -EFAULT;
	switch (cmd) {
	case UKTEST_EVENT:
		return uktest_event(&r);
	case UKTEST_MD_READ:
		return uktest_md_io(&r, 0);
	case UKTEST_MD_WRITE:
		return uktest_md_io(&r, 1);
	}
	return -ENOTTY;
}

static struct file_operations uktest_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = uktest_ioctl,
};

static struct miscdevice uktest_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "uktest",
	.fops = &uktest_fops,
};

static int __init uktest_init(void)
{
	return misc_register(&uktest_dev);
}

static void __exit uktest_exit(void)
{
	misc_deregister(&uktest_dev);
}

module_init(uktest_init);
module_exit(uktest_exit);
