/*
 * ryk: the resiliency agent. Its whole user interface is /dev/ryk; every
 * process reaches it through the Ryk library. This file holds the device,
 * the ioctl dispatch and the module's start and stop.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/sched.h>
#include <asm/uaccess.h>

#include "l0ch/l0ryk.h"
#include "rykd.h"

static int rykd_open(struct inode *inode, struct file *filp)
{
	return rykd_attach(filp);
}

static int rykd_release(struct inode *inode, struct file *filp)
{
	return rykd_detach(filp);
}

static int rykd_ioctl(struct inode *inode, struct file *filp, unsigned int cmd,
		      unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	struct rykd_reg *r;
	ryk_reg_req req;
	unsigned int gen;
	int rc;

	/* A descriptor inherited from the parent belongs to the parent's entry.
	 */
	r = rykd_file_reg(filp, &gen);
	if (!r)
		return -ESRCH;

	switch (cmd) {
	case RYK_IOC_REGISTER:
		rc = copy_from_user(&req, uarg, sizeof(req))
			     ? -EFAULT
			     : do_register(r, &req);
		break;
	case RYK_IOC_UNREGISTER:
		rc = do_unregister(r);
		break;
	case RYK_IOC_HEARTBEAT:
		rc = do_heartbeat(r);
		break;
	case RYK_IOC_SEND:
		rc = do_send(r, (vk_event_t __user *)uarg);
		break;
	case RYK_IOC_SUBSCRIBE:
		rc = do_subscribe(r, (ryk_sub_req __user *)uarg);
		break;
	case RYK_IOC_UNSUBSCRIBE:
		rc = do_unsubscribe(r, (u64)arg);
		break;
	case RYK_IOC_CHECK_MESSAGE:
		rc = do_check_message(r);
		break;
	case RYK_IOC_GET_MESSAGE:
		rc = do_get_message(r, (vk_event_t __user *)uarg);
		break;
	case RYK_IOC_GET_NODEID:
		rc = copy_to_user(uarg, &nodeid, sizeof(nodeid)) ? -EFAULT : 0;
		break;
	case RYK_IOC_GET_MESHCOORD:
		rc = do_get_meshcoord(uarg);
		break;
	case RYK_IOC_GET_MESHTOPO:
		rc = do_get_meshtopo(uarg);
		break;
	case RYK_IOC_GET_SYSNODES:
		rc = do_get_sysnodes(uarg);
		break;
	case RYK_IOC_GET_NUM_SYSNODES:
		rc = do_get_num_sysnodes(uarg);
		break;
	case RYK_IOC_GET_BOOT_CFG:
		rc = do_get_boot_cfg(uarg);
		break;
	case RYK_IOC_PRE_REGISTER: {
		int fm;

		spin_lock(&rykd_mutex);
		fm = rykd_failover && rykd_failover->pid == current->pid;
		spin_unlock(&rykd_mutex);
		if (!fm)
			rc = -EPERM;
		else if (copy_from_user(&req, uarg, sizeof(req)))
			rc = -EFAULT;
		else
			rc = do_pre_register(r, &req);
		break;
	}
	case RYK_IOC_POOL_STATS: {
		PoolStats ps;

		kpm_stats(&ps);
		rc = copy_to_user(uarg, &ps, sizeof(ps)) ? -EFAULT : 0;
		break;
	}
	default:
		rc = -EINVAL;
		break;
	}

	rykd_put_call(r, gen);
	return rc;
}

static const struct file_operations rykd_fops = {
	.owner = THIS_MODULE,
	.ioctl = rykd_ioctl,
	.open = rykd_open,
	.release = rykd_release,
};

static struct miscdevice rykd_dev = {
	MISC_DYNAMIC_MINOR,
	"ryk",
	&rykd_fops,
};

static int __init rykd_init(void)
{
	int rc;

	if (kpmInit()) {
		printk("RYK: failed event pool memory initialization.\n");
		return -ENOMEM;
	}
	rykd_core_init();
	rc = misc_register(&rykd_dev);
	if (rc)
		goto fail_pool;
	rc = l0ryk_init();
	if (rc)
		goto fail_link;
	return 0;

	/*
	 * A link that failed half way is undone in the exit order: each of its
	 * pieces knows how far it got, and the channels go whether or not they
	 * were registered. Before the device no timer or work can be armed.
	 */
fail_link:
	l0ryk_exit_hb();
	misc_deregister(&rykd_dev);
	l0ryk_exit_channels();
	l0ryk_exit_mesh();
	l0ryk_exit_proc();
	rykd_core_exit();
	l0ryk_exit_queue();
fail_pool:
	kpmExit();
	return rc;
}

static void __exit rykd_cleanup(void)
{
	l0ryk_exit_hb();
	misc_deregister(&rykd_dev);
	l0ryk_exit_channels();
	l0ryk_exit_mesh();
	l0ryk_exit_proc();
	rykd_core_exit();
	l0ryk_exit_queue();
	kpmExit();
}

module_init(rykd_init);
module_exit(rykd_cleanup);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("resiliency agent");
