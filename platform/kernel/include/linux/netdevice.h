/*
 * Network devices. The system's header of this name (interface flags, address
 * lengths) comes first. A driver allocates a device with its private area and
 * a set-up function, registers it (a name with %d gets the lowest free number)
 * and is driven through the operations it fills in.
 */
#ifndef NK_LINUX_NETDEVICE_H
#define NK_LINUX_NETDEVICE_H

#include_next <linux/netdevice.h>
#include <linux/types.h>
#include <linux/skbuff.h>

struct neighbour;

/* A cached link header, kept at the end of hh_data. */
struct hh_cache {
	unsigned short hh_type;
	int hh_len;
	unsigned long hh_data[2];
};

struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
	unsigned long rx_length_errors;
	unsigned long rx_over_errors;
	unsigned long rx_crc_errors;
	unsigned long rx_frame_errors;
	unsigned long rx_fifo_errors;
	unsigned long rx_missed_errors;
	unsigned long tx_aborted_errors;
	unsigned long tx_carrier_errors;
	unsigned long tx_fifo_errors;
	unsigned long tx_heartbeat_errors;
	unsigned long tx_window_errors;
	unsigned long rx_compressed;
	unsigned long tx_compressed;
};

/* Bits of net_device.state. */
enum netdev_state_t {
	__LINK_STATE_XOFF = 0,
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
};

#define NETDEV_TX_OK 0
#define NETDEV_TX_BUSY 1

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

struct net_device {
	char name[IFNAMSIZ];
	unsigned long state;
	struct net_device *next;
	int (*init)(struct net_device *dev);
	int ifindex;
	struct net_device_stats *(*get_stats)(struct net_device *dev);
	unsigned short flags;
	unsigned mtu;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char addr_len;
	unsigned char broadcast[MAX_ADDR_LEN];
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned long tx_queue_len;
	unsigned long trans_start;
	unsigned long last_rx;
	int watchdog_timeo;
	void *priv;
	int (*hard_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	void (*uninit)(struct net_device *dev);
	int (*open)(struct net_device *dev);
	int (*stop)(struct net_device *dev);
	int (*hard_header)(struct sk_buff *skb, struct net_device *dev,
			   unsigned short type, void *daddr, void *saddr,
			   unsigned len);
	int (*rebuild_header)(struct sk_buff *skb);
	void (*set_multicast_list)(struct net_device *dev);
	int (*set_mac_address)(struct net_device *dev, void *addr);
	int (*hard_header_cache)(struct neighbour *neigh, struct hh_cache *hh);
	void (*header_cache_update)(struct hh_cache *hh, struct net_device *dev,
				    unsigned char *haddr);
	int (*change_mtu)(struct net_device *dev, int new_mtu);
	void (*tx_timeout)(struct net_device *dev);
};

static inline void *netdev_priv(struct net_device *dev)
{
	return dev->priv;
}

struct net_device *alloc_netdev(int sizeof_priv, const char *name,
				void (*setup)(struct net_device *));
struct net_device *alloc_etherdev(int sizeof_priv);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
void free_netdev(struct net_device *dev);
struct net_device *dev_get_by_name(const char *name);
void dev_put(struct net_device *dev);

void netif_start_queue(struct net_device *dev);
void netif_stop_queue(struct net_device *dev);
void netif_wake_queue(struct net_device *dev);
int netif_queue_stopped(const struct net_device *dev);
int netif_running(const struct net_device *dev);

/* Hands a received buffer to the stack. */
int netif_rx(struct sk_buff *skb);
/* Hands a buffer to its device's transmit: NETDEV_TX_OK or NETDEV_TX_BUSY. */
int dev_queue_xmit(struct sk_buff *skb);

#endif
