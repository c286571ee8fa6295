// Socket buffers, Ethernet defaults and the static neighbour table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/slab.h>
#include <linux/if_arp.h>
#include <net/arp.h>

#include "host/hostops.h"
#include "nk/inject.h"
#include "nk/net.h"

// Makes and frees packet buffers, supplies the default behaviour of an Ethernet device, and keeps
// a fixed table from IP address to hardware address. A buffer is a descriptor from calloc plus a
// data area from kmalloc, and kfree_skb gives both back. ether_setup hangs the eth_ functions on a
// device, and senders reach them through its pointers: neigh_lookup finds the hardware address,
// then hard_header writes it in front of the packet. Table entries are reference counted under
// arp_tbl's lock.
struct sk_buff *alloc_skb(unsigned int size, gfp_t gfp_mask)
{
    if (nk::inject_should_fail("alloc_skb"))
        return nullptr;
    auto *skb = static_cast<struct sk_buff *>(std::calloc(1, sizeof(struct sk_buff)));
    // Data areas are node memory (drivers hand __pa of them to the chip) and
    // 16-byte aligned, as the kmalloc classes are.
    size = (size + 15) & ~15u;
    auto *data = static_cast<unsigned char *>(kmalloc(size ? size : 16, gfp_mask));
    // Either allocation may have failed; free and kfree both accept null, so one path cleans up
    // after both.
    if (!skb || !data) {
        std::free(skb);
        kfree(data);
        return nullptr;
    }
    // A new buffer has no headroom. Whoever wants to push a header later must call skb_reserve
    // before putting data in.
    skb->head = skb->data = skb->tail = data;
    skb->end = data + size;
    skb->truesize = size + sizeof(struct sk_buff);
    return skb;
}

struct sk_buff *dev_alloc_skb(unsigned int length)
{
    struct sk_buff *skb = alloc_skb(length + NET_SKB_PAD, 0);
    if (skb)
        skb_reserve(skb, NET_SKB_PAD);
    return skb;
}

// There is no count of users here: the buffer has one owner, and this call ends it.
void kfree_skb(struct sk_buff *skb)
{
    if (!skb)
        return;
    // Freed by head, since data moves with each reserve, push and pull, and kfree stops with a bug
    // on an address that is not the start of a block.
    kfree(skb->head);
    std::free(skb);
}

namespace
{

[[noreturn]] void skb_panic(const char *what, struct sk_buff *skb, int len)
{
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "skput:%s: %p:%d put:%d\n", what,
                          static_cast<void *>(skb), skb->len, len);
    // snprintf returns the untruncated length, so a message of 200 characters is printed as the
    // 127 that fit in buf.
    nk::host::ops.console(buf, n < 0 ? 0 : n < int(sizeof buf) ? size_t(n) : sizeof buf - 1);
    nk::host::ops.abort();
    __builtin_unreachable();
}

} // namespace

void skb_over_panic(struct sk_buff *skb, int len)
{
    skb_panic("over", skb, len);
}

void skb_under_panic(struct sk_buff *skb, int len)
{
    skb_panic("under", skb, len);
}

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, void *daddr,
               void *saddr, unsigned)
{
    // The header goes into the headroom just before the data, so the caller must have reserved at
    // least ETH_HLEN bytes.
    auto *eth = reinterpret_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
    eth->h_proto = htons(type);
    std::memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        std::memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Without a destination the header is pushed but h_dest is left unset; the negative length
    // tells the caller so.
    return -ETH_HLEN;
}

int eth_rebuild_header(struct sk_buff *)
{
    return 0;
}

int eth_header_cache(struct neighbour *neigh, struct hh_cache *hh)
{
    // The cached header sits at the end of hh_data, so that it ends where the packet behind it
    // would begin.
    auto *eth = reinterpret_cast<struct ethhdr *>(reinterpret_cast<unsigned char *>(hh->hh_data) +
                                                  sizeof(hh->hh_data) - ETH_HLEN);
    eth->h_proto = hh->hh_type;
    std::memcpy(eth->h_source, neigh->dev->dev_addr, ETH_ALEN);
    std::memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}

void eth_header_cache_update(struct hh_cache *hh, struct net_device *, unsigned char *haddr)
{
    // The destination is the first field of an Ethernet header, so copying to its start replaces
    // that address and leaves source and type alone.
    std::memcpy(reinterpret_cast<unsigned char *>(hh->hh_data) + sizeof(hh->hh_data) - ETH_HLEN,
                haddr, ETH_ALEN);
}

unsigned short eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    skb->dev = dev;
    skb->mac.raw = skb->data;
    // From here data points at the payload; the header stays reachable through mac.
    skb_pull(skb, ETH_HLEN);
    auto *eth = skb->mac.ethernet;
    // The lowest bit of the first byte marks a group address: 1 is broadcast, 2 multicast. Below,
    // 3 means another host, and a frame for this device keeps the type it had.
    if (eth->h_dest[0] & 1)
        skb->pkt_type = std::memcmp(eth->h_dest, dev->broadcast, ETH_ALEN) ? 2 : 1;
    else if (std::memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN))
        skb->pkt_type = 3;
    // Still in network byte order, as inet_input expects when it compares with htons(ETH_P_IP).
    return eth->h_proto;
}

int eth_mac_addr(struct net_device *dev, void *p)
{
    auto *addr = static_cast<struct sockaddr *>(p);
    if (netif_running(dev))
        return -EBUSY;
    std::memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    return 0;
}

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = static_cast<unsigned>(new_mtu);
    return 0;
}

void ether_setup(struct net_device *dev)
{
    dev->change_mtu = eth_change_mtu;
    dev->hard_header = eth_header;
    dev->rebuild_header = eth_rebuild_header;
    dev->hard_header_cache = eth_header_cache;
    dev->header_cache_update = eth_header_cache_update;
    dev->set_mac_address = eth_mac_addr;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

struct neigh_table {
    std::mutex lock;
    std::vector<struct neighbour *> entries;
};

struct neigh_table arp_tbl;

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
    uint32_t key;
    std::memcpy(&key, pkey, sizeof key);
    std::lock_guard g(tbl->lock);
    // The first match wins. An entry without a device answers for each device, and the caller must
    // hand the result to neigh_release.
    for (struct neighbour *n : tbl->entries)
        if (n->primary_key == key && (!n->dev || n->dev == dev)) {
            n->refcnt++;
            return n;
        }
    return nullptr;
}

void neigh_release(struct neighbour *neigh)
{
    std::lock_guard g(arp_tbl.lock);
    if (--neigh->refcnt == 0)
        delete neigh;
}

namespace nk
{

void arp_add(struct net_device *dev, uint32_t ip, const unsigned char *ha)
{
    auto *n = new neighbour{};
    n->dev = dev;
    n->nud_state = NUD_PERMANENT;
    // Without a device there is no address length to go by, so the Ethernet one is used.
    std::memcpy(n->ha, ha, dev ? dev->addr_len : ETH_ALEN);
    n->primary_key = ip;
    n->refcnt = 1; // the table's
    std::lock_guard g(arp_tbl.lock);
    arp_tbl.entries.push_back(n);
}

void arp_clear()
{
    std::lock_guard g(arp_tbl.lock);
    // Drops only the table's own reference; an entry that a sender still holds lives on until its
    // neigh_release.
    for (struct neighbour *n : arp_tbl.entries)
        if (--n->refcnt == 0)
            delete n;
    arp_tbl.entries.clear();
}

} // namespace nk
