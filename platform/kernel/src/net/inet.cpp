// A sliver of the kernel's IPv4, enough for ping between nodes: addresses
// held by devices, the neighbour output (the static ARP table, then the
// device's header build and transmit), and ICMP echo. An echo request or
// reply for an address the node holds is taken off netif_rx into a backlog
// that a tasklet works through in softirq context, as the kernel's NET_RX
// does: requests are answered, replies wake the ping waiting for them.
// Every other packet stays for take_received.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <arpa/inet.h>

#include <linux/etherdevice.h>
#include <linux/gfp.h>
#include <linux/if_ether.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <net/arp.h>
#include <net/neighbour.h>

#include "inet.h"
#include "nk/net.h"

namespace
{

constexpr unsigned kIpHdr = 20;
constexpr unsigned kIcmpHdr = 8;
constexpr unsigned kLinkRoom = 16; // headroom for a link header
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

struct Inet {
    std::mutex mu;
    std::condition_variable replied;
    std::vector<std::pair<struct net_device *, uint32_t>> addrs;
    std::deque<struct sk_buff *> backlog;
    // (id << 16 | seq) -> the echo data that came back
    std::map<uint32_t, std::vector<unsigned char>> replies;
    uint16_t next_id = 1;
};

Inet &inet()
{
    static auto *i = new Inet;
    return *i;
}

void inet_rx(unsigned long);
struct tasklet_struct inet_rx_tasklet = {nullptr, 0, ATOMIC_INIT(0), inet_rx, 0};

uint16_t csum(const unsigned char *p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        s += uint32_t(p[n - 1]) << 8;
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return htons(static_cast<uint16_t>(~s));
}

bool holds(struct net_device *dev, uint32_t ip)
{
    for (auto &[d, a] : inet().addrs)
        if (d == dev && a == ip)
            return true;
    return false;
}

// An IPv4 packet of `data_len` ICMP data bytes from `src` to `dst`, the
// ICMP header and data copied from `icmp` (its checksum recomputed).
struct sk_buff *icmp_packet(uint32_t src, uint32_t dst, const unsigned char *icmp,
                            unsigned icmp_len, gfp_t gfp)
{
    struct sk_buff *skb = alloc_skb(kLinkRoom + kIpHdr + icmp_len, gfp);
    if (!skb)
        return nullptr;
    skb_reserve(skb, kLinkRoom);
    unsigned char *ip = skb_put(skb, kIpHdr + icmp_len);
    std::memset(ip, 0, kIpHdr);
    ip[0] = 0x45;
    uint16_t tot = htons(static_cast<uint16_t>(kIpHdr + icmp_len));
    std::memcpy(ip + 2, &tot, 2);
    ip[8] = 64; // time to live
    ip[9] = kProtoIcmp;
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    uint16_t c = csum(ip, kIpHdr);
    std::memcpy(ip + 10, &c, 2);
    unsigned char *ic = ip + kIpHdr;
    std::memcpy(ic, icmp, icmp_len);
    ic[2] = ic[3] = 0;
    c = csum(ic, icmp_len);
    std::memcpy(ic + 2, &c, 2);
    skb->nh.raw = ip;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

// The neighbour output: the link header from the static ARP entry (the
// device's own address without one, as for a device without ARP), then the
// device. False when the packet is longer than the MTU (nothing here
// fragments), the header build refused or the device was busy.
bool output(struct net_device *dev, struct sk_buff *skb, uint32_t dst)
{
    if (skb->len > dev->mtu) {
        kfree_skb(skb);
        return false;
    }
    struct neighbour *n = neigh_lookup(&arp_tbl, &dst, dev);
    unsigned char ha[MAX_ADDR_LEN];
    std::memcpy(ha, n ? n->ha : dev->dev_addr, sizeof ha);
    if (n)
        neigh_release(n);
    skb->dev = dev;
    if (dev->hard_header && dev->hard_header(skb, dev, ETH_P_IP, ha, nullptr, skb->len) < 0) {
        kfree_skb(skb);
        return false;
    }
    if (dev_queue_xmit(skb) != NETDEV_TX_OK) {
        kfree_skb(skb); // no queue in front of the device to hold it
        return false;
    }
    return true;
}

void inet_rx(unsigned long)
{
    Inet &in = inet();
    for (;;) {
        struct sk_buff *skb;
        {
            std::lock_guard g(in.mu);
            if (in.backlog.empty())
                return;
            skb = in.backlog.front();
            in.backlog.pop_front();
        }
        const unsigned char *ip = skb->data;
        unsigned ihl = (ip[0] & 0xF) * 4u;
        const unsigned char *ic = ip + ihl;
        unsigned icmp_len = skb->len - ihl;
        uint32_t src, dst;
        std::memcpy(&src, ip + 12, 4);
        std::memcpy(&dst, ip + 16, 4);
        if (ic[0] == kEchoRequest) {
            std::vector<unsigned char> reply(ic, ic + icmp_len);
            reply[0] = kEchoReply;
            struct sk_buff *r = icmp_packet(dst, src, reply.data(), icmp_len, GFP_ATOMIC);
            if (r)
                output(skb->dev, r, src);
        } else {
            uint16_t id, seq;
            std::memcpy(&id, ic + 4, 2);
            std::memcpy(&seq, ic + 6, 2);
            std::vector<unsigned char> data(ic + kIcmpHdr, ic + icmp_len);
            // The buffer goes before the pinger hears of its answer, so a
            // pinger that then tears the node down finds nothing in flight.
            kfree_skb(skb);
            std::lock_guard g(in.mu);
            in.replies[uint32_t(ntohs(id)) << 16 | ntohs(seq)] = std::move(data);
            in.replied.notify_all();
            continue;
        }
        kfree_skb(skb);
    }
}

int inet_init()
{
    Inet &in = inet();
    std::lock_guard g(in.mu);
    in.addrs.clear();
    in.backlog.clear(); // buffers of a node that has gone
    in.replies.clear();
    tasklet_init(&inet_rx_tasklet, inet_rx, 0);
    return 0;
}
subsys_initcall(inet_init);

} // namespace

namespace nk::net
{

bool inet_input(struct sk_buff *skb)
{
    if (skb->protocol != htons(ETH_P_IP) || skb->len < kIpHdr)
        return false;
    const unsigned char *ip = skb->data;
    unsigned ihl = (ip[0] & 0xF) * 4u;
    uint16_t tot;
    std::memcpy(&tot, ip + 2, 2);
    // A link may pad its frames (the interconnect's to a 32-bit word): the
    // header's total length is the packet, what lies past it is dropped, as
    // ip_rcv does. A buffer shorter than the total length is no packet.
    unsigned len = ntohs(tot);
    if ((ip[0] >> 4) != 4 || ihl < kIpHdr || len > skb->len || len < ihl + kIcmpHdr ||
        ip[9] != kProtoIcmp || (ip[ihl] != kEchoRequest && ip[ihl] != kEchoReply))
        return false;
    uint32_t dst;
    std::memcpy(&dst, ip + 16, 4);
    Inet &in = inet();
    {
        std::lock_guard g(in.mu);
        if (!holds(skb->dev, dst))
            return false;
        skb_trim(skb, len);
        in.backlog.push_back(skb);
    }
    tasklet_schedule(&inet_rx_tasklet);
    return true;
}

void inet_forget(struct net_device *dev)
{
    std::lock_guard g(inet().mu);
    std::erase_if(inet().addrs, [dev](const auto &a) { return a.first == dev; });
}

} // namespace nk::net

namespace nk
{

void inet_add(struct net_device *dev, uint32_t ip)
{
    std::lock_guard g(inet().mu);
    inet().addrs.emplace_back(dev, ip);
}

struct net_device *dev_by_name(const char *name)
{
    return dev_get_by_name(name);
}

bool ping(struct net_device *dev, uint32_t dst, unsigned len, int timeout_ms)
{
    Inet &in = inet();
    uint32_t src = 0;
    uint16_t id;
    {
        std::lock_guard g(in.mu);
        for (auto &[d, a] : in.addrs)
            if (d == dev) {
                src = a;
                break;
            }
        id = in.next_id++;
    }
    if (!src || len > 65535 - kIpHdr - kIcmpHdr)
        return false;
    const uint16_t seq = 1;
    std::vector<unsigned char> icmp(kIcmpHdr + len);
    icmp[0] = kEchoRequest;
    uint16_t nid = htons(id), nseq = htons(seq);
    std::memcpy(&icmp[4], &nid, 2);
    std::memcpy(&icmp[6], &nseq, 2);
    for (unsigned i = 0; i < len; i++)
        icmp[kIcmpHdr + i] = static_cast<unsigned char>(id + i * 13 + (i >> 8));
    struct sk_buff *skb = icmp_packet(src, dst, icmp.data(), kIcmpHdr + len, GFP_KERNEL);
    if (!skb || !output(dev, skb, dst))
        return false;

    uint32_t key = uint32_t(id) << 16 | seq;
    std::unique_lock lk(in.mu);
    if (!in.replied.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                             [&] { return in.replies.count(key) != 0; }))
        return false;
    std::vector<unsigned char> got = std::move(in.replies[key]);
    in.replies.erase(key);
    return got == std::vector<unsigned char>(icmp.begin() + kIcmpHdr, icmp.end());
}

} // namespace nk
