// Between the device layer and the IPv4 sliver (inet.cpp).
#pragma once

struct sk_buff;

namespace nk::net {

// Takes a packet netif_rx was given when the node's IPv4 handles it (an
// ICMP echo for an address the receiving device holds); false leaves it to
// the caller.
bool inet_input(struct sk_buff *skb);

} // namespace nk::net
