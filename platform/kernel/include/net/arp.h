#ifndef NK_NET_ARP_H
#define NK_NET_ARP_H

#include <net/neighbour.h>

/* The IPv4 neighbour table; keys are addresses in network byte order. */
extern struct neigh_table arp_tbl;

#endif
