/* Ethernet defaults and hardware-address helpers. */
#ifndef NK_LINUX_ETHERDEVICE_H
#define NK_LINUX_ETHERDEVICE_H

#include <linux/if_ether.h>
#include <linux/netdevice.h>
#include <net/neighbour.h>

void ether_setup(struct net_device *dev);
unsigned short eth_type_trans(struct sk_buff *skb, struct net_device *dev);
int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
	       void *daddr, void *saddr, unsigned len);
int eth_rebuild_header(struct sk_buff *skb);
int eth_header_cache(struct neighbour *neigh, struct hh_cache *hh);
void eth_header_cache_update(struct hh_cache *hh, struct net_device *dev,
			     unsigned char *haddr);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_change_mtu(struct net_device *dev, int new_mtu);

/* The OR of the six bytes is zero only when each of them is zero. */
static inline int is_zero_ether_addr(const u8 *addr)
{
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}

/* The lowest bit of the first byte marks a group address, so broadcast, which starts with 0xff,
   counts as multicast too. */
static inline int is_multicast_ether_addr(const u8 *addr)
{
	return addr[0] & 0x01;
}

/* Accepts 02:00:00:00:00:01, but refuses 01:00:00:00:00:01 as multicast and the all-zero address. */
static inline int is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

#endif
