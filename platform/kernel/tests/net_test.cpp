// The C++ library first: the kernel annotations take names it uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <net/arp.h>
#include <asm/io.h>

#include "nk/inject.h"
#include "nk/net.h"

namespace
{

// A loopback-like driver: what it sends comes back through netif_rx, with
// `lb_pad` its length padded to a 32-bit word as the interconnect's is.
int opens, stops;
bool lb_pad;

int lb_open(struct net_device *dev)
{
    opens++;
    netif_start_queue(dev);
    return 0;
}

int lb_stop(struct net_device *dev)
{
    stops++;
    netif_stop_queue(dev);
    return 0;
}

int lb_xmit(struct sk_buff *skb, struct net_device *dev)
{
    auto *stats = static_cast<struct net_device_stats *>(netdev_priv(dev));
    stats->tx_packets++;
    stats->tx_bytes += skb->len;
    skb->protocol = eth_type_trans(skb, dev);
    if (lb_pad && skb->len % 4)
        std::memset(skb_put(skb, 4 - skb->len % 4), 0xEE, 4 - skb->len % 4);
    netif_rx(skb);
    return NETDEV_TX_OK;
}

void lb_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->open = lb_open;
    dev->stop = lb_stop;
    dev->hard_start_xmit = lb_xmit;
    dev->flags |= IFF_NOARP;
}

class NetTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        opens = stops = 0;
        lb_pad = false;
    }
    void TearDown() override
    {
        nk::inject_clear();
        nk::arp_clear();
        for (struct sk_buff *skb : nk::take_received())
            kfree_skb(skb);
    }
};

TEST_F(NetTest, NameTemplatesTakeTheLowestFreeNumber)
{
    struct net_device *a = alloc_netdev(sizeof(struct net_device_stats), "dm%d", lb_setup);
    struct net_device *b = alloc_netdev(sizeof(struct net_device_stats), "dm%d", lb_setup);
    struct net_device *c = alloc_netdev(sizeof(struct net_device_stats), "dm%d", lb_setup);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->mtu, 1500u);
    EXPECT_EQ(a->type, ARPHRD_ETHER);
    EXPECT_EQ(a->flags, IFF_BROADCAST | IFF_MULTICAST | IFF_NOARP);
    ASSERT_EQ(register_netdev(a), 0);
    ASSERT_EQ(register_netdev(b), 0);
    EXPECT_STREQ(a->name, "dm0");
    EXPECT_STREQ(b->name, "dm1");
    unregister_netdev(a);
    ASSERT_EQ(register_netdev(c), 0);
    EXPECT_STREQ(c->name, "dm0");
    EXPECT_EQ(dev_get_by_name("dm1"), b);

    // A fixed name that is taken is refused.
    struct net_device *nt = alloc_netdev(0, "dm1", lb_setup);
    EXPECT_EQ(register_netdev(nt), -EEXIST);
    free_netdev(nt);
    unregister_netdev(b);
    unregister_netdev(c);
    for (auto *d : {a, b, c})
        free_netdev(d);

    nk::InjectScope s("alloc_netdev");
    EXPECT_EQ(alloc_netdev(0, "dm%d", lb_setup), nullptr);
}

TEST_F(NetTest, QueueStateTransmitAndReceive)
{
    struct net_device *dev = alloc_netdev(sizeof(struct net_device_stats), "lb%d", lb_setup);
    ASSERT_EQ(register_netdev(dev), 0);
    static const unsigned char mac[ETH_ALEN] = {0x00, 0x11, 0x43, 0x6f, 0xa4, 0x8f};
    std::memcpy(dev->dev_addr, mac, ETH_ALEN);

    struct sk_buff *skb = dev_alloc_skb(100);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb_headroom(skb), static_cast<unsigned>(NET_SKB_PAD));
    skb_reserve(skb, ETH_HLEN);
    std::memcpy(skb_put(skb, 5), "hello", 5);
    skb->dev = dev;
    EXPECT_EQ(dev->hard_header(skb, dev, ETH_P_IP, const_cast<unsigned char *>(mac), nullptr, 5),
              ETH_HLEN);
    EXPECT_EQ(skb->len, 5u + ETH_HLEN);
    // The data is node memory: a driver hands its physical address to the chip.
    EXPECT_EQ(__va(__pa(skb->data)), static_cast<void *>(skb->data));

    EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_BUSY); // not up yet
    ASSERT_EQ(nk::dev_open(dev), 0);
    EXPECT_TRUE(netif_running(dev));
    netif_stop_queue(dev);
    EXPECT_TRUE(netif_queue_stopped(dev));
    EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_BUSY);
    netif_wake_queue(dev);
    EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);

    auto rx = nk::take_received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0]->protocol, htons(ETH_P_IP));
    EXPECT_EQ(rx[0]->dev, dev);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rx[0]->data), rx[0]->len), "hello");
    dev_kfree_skb_any(rx[0]);
    EXPECT_EQ(static_cast<struct net_device_stats *>(netdev_priv(dev))->tx_packets, 1u);

    unregister_netdev(dev); // stops a running device first
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(netif_running(dev));
    free_netdev(dev);

    nk::InjectScope s("alloc_skb");
    EXPECT_EQ(dev_alloc_skb(100), nullptr);
}

TEST_F(NetTest, NeighbourLookupAnswersFromTheStaticTable)
{
    struct net_device *dev = alloc_netdev(0, "nt", lb_setup);
    ASSERT_EQ(register_netdev(dev), 0);
    const unsigned char ha[ETH_ALEN] = {0, 0, 0, 25, 0, 0};
    uint32_t peer = inet_addr("10.128.0.26"), stranger = inet_addr("10.128.0.99");
    nk::arp_add(dev, peer, ha);

    struct neighbour *n = neigh_lookup(&arp_tbl, &peer, dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nud_state, NUD_PERMANENT);
    EXPECT_EQ(std::memcmp(n->ha, ha, ETH_ALEN), 0);
    nk::arp_clear(); // a held entry outlives the table's reference
    EXPECT_EQ(n->ha[3], 25);
    neigh_release(n);
    EXPECT_EQ(neigh_lookup(&arp_tbl, &peer, dev), nullptr);
    EXPECT_EQ(neigh_lookup(&arp_tbl, &stranger, dev), nullptr);
    unregister_netdev(dev);
    free_netdev(dev);
}

TEST_F(NetTest, TheNodeAnswersPingsToAddressesItHolds)
{
    struct net_device *dev = alloc_netdev(sizeof(struct net_device_stats), "lb%d", lb_setup);
    ASSERT_EQ(register_netdev(dev), 0);
    ASSERT_EQ(nk::dev_open(dev), 0);
    uint32_t own = inet_addr("10.128.0.5"), other = inet_addr("10.128.0.6");
    EXPECT_FALSE(nk::ping(dev, own, 56, 100)); // no address yet

    // Over the loopback the request and its answer both come back here.
    nk::inet_add(dev, own);
    for (unsigned len : {0u, 56u, 1472u})
        EXPECT_TRUE(nk::ping(dev, own, len, 10000)) << len;
    EXPECT_TRUE(nk::take_received().empty());
    EXPECT_FALSE(nk::ping(dev, own, 1473, 100)); // longer than the MTU

    // An echo for an address the node does not hold goes up as any packet.
    EXPECT_FALSE(nk::ping(dev, other, 56, 100));
    auto rx = nk::take_received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0]->len, 20u + 8u + 56u);
    EXPECT_EQ(rx[0]->data[20], 8); // the request, unanswered
    kfree_skb(rx[0]);
    unregister_netdev(dev); // and with it its address
    EXPECT_FALSE(nk::ping(dev, own, 56, 100));
    free_netdev(dev);
}

TEST_F(NetTest, LinkPaddingPastTheIpLengthIsTrimmed)
{
    struct net_device *dev = alloc_netdev(sizeof(struct net_device_stats), "lb%d", lb_setup);
    ASSERT_EQ(register_netdev(dev), 0);
    ASSERT_EQ(nk::dev_open(dev), 0);
    uint32_t own = inet_addr("10.128.0.5");
    nk::inet_add(dev, own);
    lb_pad = true;
    // Packets of 1 to 3 bytes past a word come back padded; the echo and its
    // answer are the packet without the padding.
    for (unsigned len : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 59u, 1471u, 1472u})
        EXPECT_TRUE(nk::ping(dev, own, len, 10000)) << len;
    EXPECT_TRUE(nk::take_received().empty());

    // A buffer shorter than the header's total length is no packet the node
    // answers: it goes up as any other.
    struct sk_buff *skb = alloc_skb(64, 0);
    unsigned char *ip = skb_put(skb, 20 + 8 + 16);
    std::memset(ip, 0, 20 + 8 + 16);
    ip[0] = 0x45;
    ip[3] = 20 + 8 + 17;
    ip[9] = 1;  // ICMP
    ip[20] = 8; // echo request
    std::memcpy(ip + 16, &own, 4);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    netif_rx(skb);
    auto rx = nk::take_received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0]->len, 20u + 8u + 16u);
    kfree_skb(rx[0]);
    unregister_netdev(dev);
    free_netdev(dev);
}

} // namespace
