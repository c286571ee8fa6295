/*
 * Neighbour entries: the hardware address of a peer on a device. The node
 * keeps a static table that tests and the node host fill.
 */
#ifndef NK_NET_NEIGHBOUR_H
#define NK_NET_NEIGHBOUR_H

#include <linux/netdevice.h>

#define NUD_NOARP 0x40
#define NUD_PERMANENT 0x80

struct neigh_table;

struct neighbour {
	struct net_device *dev;
	u8 nud_state;
	unsigned char ha[MAX_ADDR_LEN];
	u32 primary_key;
	int refcnt;
};

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey,
			       struct net_device *dev);
void neigh_release(struct neighbour *neigh);

#endif
