/*
 * The node's network side as the node host and tests drive it: bringing a
 * device up and down, what the devices passed up with netif_rx, the static
 * ARP table neigh_lookup answers from, and the node's IPv4 addresses and
 * ping.
 */
#ifndef NK_NET_H
#define NK_NET_H

#include <cstdint>
#include <vector>

struct net_device;
struct sk_buff;

namespace nk
{

/* The registered device of this name, or NULL. */
struct net_device *dev_by_name(const char *name);

/* ifconfig up / down: the device's open or stop and the running state. */
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);

/* The buffers netif_rx took since the last call, oldest first; the caller
 * frees them with kfree_skb. */
std::vector<struct sk_buff *> take_received();

/* A permanent entry: IPv4 address `ip` (network byte order) has hardware
 * address `ha` (addr_len bytes of `dev`) on `dev`. */
void arp_add(struct net_device *dev, uint32_t ip, const unsigned char *ha);
void arp_clear();

/* ifconfig: `dev` holds IPv4 address `ip` (network byte order); the node
 * answers ICMP echo requests to it. Addresses last until the device is
 * unregistered or the node halts. */
void inet_add(struct net_device *dev, uint32_t ip);

/* One ping from dev's first address to `dst` with `len` bytes of data: true
 * when the echo reply came back within timeout_ms with the same data. Call
 * in process context. */
bool ping(struct net_device *dev, uint32_t dst, unsigned len, int timeout_ms);

} // namespace nk

#endif
