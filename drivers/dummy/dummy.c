/*
 * dummy: Ethernet-type network devices that take every packet handed to them
 * for sending, count it and drop it. A node gets an interface, and so an
 * address to bind and route to, without any hardware.
 *
 * Parameters: numdummies (how many devices a load creates), name (their name
 * template) and mac (the hardware address all of them carry: the first six
 * bytes of the long as it is stored).
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/skbuff.h>

static int numdummies = 1;
static char *name = "eth%d";
/* Stored least significant byte first: 00 11 43 6f a4 8f 00 00. */
static long mac = 0x8fa46f431100L;

static struct net_device **dummies;

static int dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net_device_stats *stats =
		(struct net_device_stats *)netdev_priv(dev);

	stats->tx_packets++;
	stats->tx_bytes += skb->len;

	dev_kfree_skb(skb);
	return 0;
}

static struct net_device_stats *dummy_get_stats(struct net_device *dev)
{
	return (struct net_device_stats *)netdev_priv(dev);
}

/* Nothing to program: every frame is dropped anyway. */
static void set_multicast_list(struct net_device *dev)
{
}

static int dummy_set_address(struct net_device *dev, void *p)
{
	struct sockaddr *sa = (struct sockaddr *)p;
	const u8 *addr = (const u8 *)sa->sa_data;

	if (!is_valid_ether_addr(addr))
		return -EADDRNOTAVAIL;

	memcpy(dev->dev_addr, addr, dev->addr_len);
	return 0;
}

static void dummy_setup(struct net_device *dev)
{
	/*
	 * Ethernet defaults first: ether_setup installs its own set-address
	 * (and MTU-change) operation, which must not replace ours.
	 */
	ether_setup(dev);

	dev->get_stats = dummy_get_stats;
	dev->hard_start_xmit = dummy_xmit;
	dev->set_multicast_list = set_multicast_list;
	dev->set_mac_address = dummy_set_address;

	/* Nothing is queued, and any MTU will do. */
	dev->tx_queue_len = 0;
	dev->change_mtu = NULL;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;

	memcpy(dev->dev_addr, &mac, dev->addr_len);
}

static int __init dummy_init_module(void)
{
	struct net_device *dev;
	int i, err;

	/* A template the name field cannot hold would be cut short silently. */
	if (numdummies < 0 || !name || strlen(name) >= IFNAMSIZ)
		return -EINVAL;

	dummies = (struct net_device **)kmalloc(numdummies * sizeof(dummies[0]),
						GFP_KERNEL);
	if (!dummies)
		return -ENOMEM;

	for (i = 0; i < numdummies; i++) {
		dev = alloc_netdev(sizeof(struct net_device_stats), name,
				   dummy_setup);
		if (!dev) {
			err = -ENOMEM;
			goto err_unregister;
		}
		err = register_netdev(dev);
		if (err)
			goto err_free;
		dummies[i] = dev;
	}
	return 0;

err_free:
	free_netdev(dev);
err_unregister:
	while (--i >= 0) {
		unregister_netdev(dummies[i]);
		free_netdev(dummies[i]);
	}
	kfree(dummies);
	dummies = NULL;
	return err;
}

static void __exit dummy_cleanup_module(void)
{
	int i;

	for (i = 0; i < numdummies; i++) {
		unregister_netdev(dummies[i]);
		free_netdev(dummies[i]);
	}
	kfree(dummies);
	dummies = NULL;
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
module_param(name, charp, 0);
module_param(mac, long, 0);
MODULE_LICENSE("GPL");
