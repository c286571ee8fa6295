// Between the device layer and the IPv4 sliver (inet.cpp).
#pragma once

struct net_device;
struct sk_buff;

namespace nk::net
{

// Takes a packet netif_rx was given when the node's IPv4 handles it (an
// ICMP echo for an address the receiving device holds); false leaves it to
// the caller.
bool inet_input(struct sk_buff *skb);

// A device going away takes its addresses with it.
void inet_forget(struct net_device *dev);

} // namespace nk::net
