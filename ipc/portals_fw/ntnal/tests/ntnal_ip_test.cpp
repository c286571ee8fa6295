// The IP device "nt" against the chip stand-in: creation, the header build
// and its ARP rule, the wire frame both ways, pending flow control, the
// command ring, receive errors and receive-buffer recovery.
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/wait.h"
#include "nautrel/chip.h"
#include "nk/files.h"
#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/net.h"
#include "nk/node.h"

#include <linux/etherdevice.h>
#include <linux/gfp.h>
#include <linux/if_arp.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <asm/io.h>
#include <asm/page.h>
#include <nautrel_fw.h>

#include "../ntnal.h"
#include "ptl_module.h"

namespace
{

constexpr u32 kNid = 4;

// What the interrupt thread writes, read while it may still run.
template <class T> T seen(const T &v)
{
	return __atomic_load_n(&v, __ATOMIC_SEQ_CST);
}

u32 free_pendings(fwapi_state *st)
{
	return __atomic_load_n(&st->tx_free_count, __ATOMIC_RELAXED);
}

uint32_t ip_of(u32 nid)
{
	return htonl(0x0A000000u | nid);
} // 10.0.0.nid

std::array<unsigned char, 6> ha_of(u32 nid)
{
	return {static_cast<unsigned char>(nid >> 24),
		static_cast<unsigned char>(nid >> 16),
		static_cast<unsigned char>(nid >> 8),
		static_cast<unsigned char>(nid),
		0,
		0};
}

// An IPv4 packet of `len` bytes from `src` to `dst`, with room for the link
// header in front, the way the stack hands one to a device.
sk_buff *ip_packet(net_device *dev, uint32_t src, uint32_t dst, unsigned len)
{
	sk_buff *skb = alloc_skb(len + 32, GFP_KERNEL);
	skb_reserve(skb, 16);
	unsigned char *p = skb_put(skb, len);
	for (unsigned i = 0; i < len; i++)
		p[i] = static_cast<unsigned char>(i * 7);
	p[0] = 0x45;
	uint16_t tot = htons(static_cast<uint16_t>(len));
	std::memcpy(p + 2, &tot, 2);
	std::memcpy(p + 12, &src, 4);
	std::memcpy(p + 16, &dst, 4);
	skb->dev = dev;
	return skb;
}

// A framed packet from this node to `nid`, header built as the neighbour
// output would with a static ARP entry.
sk_buff *frame_to(net_device *dev, u32 nid, unsigned len = 100,
		  unsigned short type = ETH_P_IP)
{
	sk_buff *skb = ip_packet(dev, ip_of(kNid), ip_of(nid), len);
	auto ha = ha_of(nid);
	EXPECT_EQ(
		dev->hard_header(skb, dev, type, ha.data(), nullptr, skb->len),
		ETH_HLEN);
	return skb;
}

class IpTest : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		nautrel::Chip &chip = nautrel::chip();
		chip.resume();
		chip.set_wire(nullptr);
		EXPECT_TRUE(chip.quiesce());
		EXPECT_EQ(chip.violations(), std::vector<std::string>{});
		nk::arp_clear();
		for (sk_buff *skb : nk::take_received())
			kfree_skb(skb);
		nk::module_unload("wyrmnet");
		nt_debug_level = 0;
	}
	// Loads the module and brings "nt" up.
	net_device *up(const char *params = "user_tx_credits=16")
	{
		EXPECT_EQ(nk::module_load("wyrmnet", params), 0);
		net_device *dev = dev_get_by_name("nt");
		if (dev) {
			EXPECT_EQ(nk::dev_open(dev), 0);
			EXPECT_TRUE(nautrel::chip().quiesce());
		}
		return dev;
	}
	std::vector<sk_buff *> received(size_t n)
	{
		std::vector<sk_buff *> got;
		EXPECT_TRUE(testsupport::wait_until([&] {
			for (sk_buff *s : nk::take_received())
				got.push_back(s);
			return got.size() >= n;
		}));
		return got;
	}
	// Waits for n packets to come up and frees them; how many came.
	size_t arrived(size_t n)
	{
		std::vector<sk_buff *> got = received(n);
		for (sk_buff *s : got)
			kfree_skb(s);
		return got.size();
	}
	nk::NodeScope node_{[] {
		nk::NodeConfig c;
		c.nid = kNid;
		return c;
	}()};
};

TEST_F(IpTest, TheDeviceNeedsMoreThanSixtyFourPendings)
{
	struct {
		const char *params;
		bool device;
	} cases[] = {
		{"user_tx_credits=16 tx_pendings=24 rx_pendings=24", false},
		{"user_tx_credits=16 tx_pendings=24 rx_pendings=25", true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.params);
		nk::printk_clear();
		ASSERT_EQ(nk::module_load("wyrmnet", c.params), 0);
		EXPECT_EQ(dev_get_by_name("nt") != nullptr, c.device);
		EXPECT_EQ(
			nk::printk_contains(
				"***** ERROR: Unable to setup IP interface\n"),
			!c.device);
		nk::module_unload("wyrmnet");
	}
}

TEST_F(IpTest, DeviceSetUpOpenAndProcEntry)
{
	ASSERT_EQ(nk::module_load("wyrmnet", "user_tx_credits=16"), 0);
	net_device *dev = dev_get_by_name("nt");
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->mtu, 16000u);
	EXPECT_EQ(dev->flags, IFF_NOARP);
	// Peers post buffers for this MTU at most.
	EXPECT_EQ(dev->change_mtu(dev, 16001), -EINVAL);
	EXPECT_EQ(dev->change_mtu(dev, 9000), 0);
	EXPECT_EQ(dev->change_mtu(dev, 16000), 0);

	ASSERT_EQ(nk::dev_open(dev), 0);
	EXPECT_EQ(dev->open(dev), -1); // already open
	EXPECT_EQ(nk::read_file("/proc/nt/ip"),
		  "node              4\ndebug             00000000\n"
		  "tx_pendings       0\nrecvSkb           64\n"
		  "debug[0] 0\ndebug[1] 0\ndebug[2] 0\ndebug[3] 0\n");
	EXPECT_EQ(nk::write_file("/proc/nt/ip", "0x3"), 3);
	EXPECT_EQ(nt_debug_level, 3u);
	// Every slot of the table holds a buffer's word address.
	auto *table =
		reinterpret_cast<u64 *>(ntnal_nic_rec.chip + NT_IP_RX_TABLE);
	for (int i = 0; i < NT_IP_RX_SLOTS; i++)
		EXPECT_NE(table[i], 0u) << i;

	// Stop with a frame in flight: the count is reported, the table
	// cleared, and the frame's end still gives its pending back.
	nautrel::Chip &chip = nautrel::chip();
	fwapi_state *st = ntnal_nic_rec.fwapi;
	chip.pause();
	nk::printk_clear();
	EXPECT_EQ(dev->hard_start_xmit(frame_to(dev, 9), dev), NETDEV_TX_OK);
	EXPECT_EQ(nk::dev_close(dev), 0);
	EXPECT_TRUE(
		nk::printk_contains("ntnal_ip_stop: 1 outstanding TX skb!\n"));
	for (int i = 0; i < NT_IP_RX_SLOTS; i++)
		EXPECT_EQ(table[i], 0u) << i;
	chip.resume();
	EXPECT_TRUE(testsupport::wait_until(
		[&] { return free_pendings(st) == st->ntx; }));
}

TEST_F(IpTest, HeaderBuildNeedsAStaticArpEntryForPeers)
{
	net_device *dev = up();
	ASSERT_NE(dev, nullptr);
	auto own = ha_of(0); // the device's own address stays zero
	auto peer = ha_of(9);

	// Without an entry the neighbour output names the device's own address.
	sk_buff *skb = ip_packet(dev, ip_of(kNid), ip_of(9), 40);
	EXPECT_EQ(dev->hard_header(skb, dev, ETH_P_IP, own.data(), nullptr, 40),
		  -EFAULT);
	EXPECT_EQ(skb->len, 40u);
	// A packet to the node's own address needs none.
	sk_buff *self = ip_packet(dev, ip_of(kNid), ip_of(kNid), 40);
	EXPECT_EQ(
		dev->hard_header(self, dev, ETH_P_IP, own.data(), nullptr, 40),
		ETH_HLEN);
	kfree_skb(self);

	nk::arp_add(dev, ip_of(9), peer.data());
	EXPECT_EQ(dev->hard_header(skb, dev, ETH_P_IP, own.data(), nullptr, 40),
		  ETH_HLEN);
	// With the entry the output names the peer: its nid, big-endian.
	skb_pull(skb, ETH_HLEN);
	EXPECT_EQ(
		dev->hard_header(skb, dev, ETH_P_IP, peer.data(), nullptr, 40),
		ETH_HLEN);
	const unsigned char want[14] = {0, 0, 0, 9, 0, 0,    0,
					0, 0, 0, 0, 0, 0x08, 0x00};
	EXPECT_EQ(std::memcmp(skb->data, want, 14), 0);
	kfree_skb(skb);
}

TEST_F(IpTest, A1500BytePacketTravelsAs1504BytesAndIsRebuilt)
{
	net_device *dev = up();
	ASSERT_NE(dev, nullptr);
	nautrel::Chip &chip = nautrel::chip();
	std::mutex mu;
	std::vector<nautrel::WireMsg> sent;
	chip.set_wire([&](nautrel::WireMsg &&m) {
		std::lock_guard g(mu);
		sent.push_back(std::move(m));
	});
	sk_buff *skb = frame_to(dev, 9, 1500);
	std::vector<unsigned char> packet(skb->data + ETH_HLEN,
					  skb->data + ETH_HLEN + 1500);
	ASSERT_EQ(dev->hard_start_xmit(skb, dev), NETDEV_TX_OK);
	ASSERT_TRUE(testsupport::wait_until([&] {
		std::lock_guard g(mu);
		return !sent.empty();
	}));
	nautrel::WireMsg m = sent.front();
	EXPECT_EQ(m.kind, nautrel::WireKind::Ip);
	EXPECT_EQ(m.destination, 9u);
	ASSERT_EQ(m.payload.size(), 1504u);
	EXPECT_EQ(m.payload[0] | m.payload[1] << 8, 0x0177);
	EXPECT_EQ(m.payload[2], 0);
	EXPECT_EQ(m.payload[3], 0x40);
	EXPECT_TRUE(std::equal(packet.begin(), packet.end(),
			       m.payload.begin() + 4));
	EXPECT_EQ(dev->get_stats(dev)->tx_bytes, 1504u);

	// The same frame arriving here comes up as the packet with type 0x0800.
	m.source = 9;
	m.destination = kNid;
	chip.deliver(m);
	auto got = received(1);
	ASSERT_EQ(got.size(), 1u);
	sk_buff *r = got[0];
	EXPECT_EQ(r->len, 1500u);
	EXPECT_EQ(r->protocol, htons(ETH_P_IP));
	EXPECT_EQ(r->mac.raw[12], 0x08);
	EXPECT_EQ(r->mac.raw[13], 0x00);
	EXPECT_EQ(r->ip_summed, CHECKSUM_UNNECESSARY);
	EXPECT_EQ(std::memcmp(r->data, packet.data(), 1500), 0);
	EXPECT_EQ(dev->get_stats(dev)->rx_packets, 1u);
	kfree_skb(r);
}

// A frame carries its packet padded to a word and the receiver takes the
// padded length: the node's IPv4 must cut the packet to its own length, or
// every packet whose length is not a multiple of 4 is lost.
TEST_F(IpTest, PingsOfEveryLengthComeBack)
{
	net_device *dev = up();
	ASSERT_NE(dev, nullptr);
	// Our own nid as the hardware address: the chip hands the frames back.
	nk::inet_add(dev, ip_of(kNid));
	auto ha = ha_of(kNid);
	nk::arp_add(dev, ip_of(kNid), ha.data());
	for (unsigned len :
	     {0u, 1u, 2u, 3u, 56u, 57u, 58u, 59u, 1472u, 1473u, 15971u, 15972u})
		EXPECT_TRUE(nk::ping(dev, ip_of(kNid), len, 5000)) << len;
	// The largest packet the MTU takes, and nothing left unanswered.
	EXPECT_FALSE(nk::ping(dev, ip_of(kNid), 15973, 100));
	EXPECT_TRUE(nk::take_received().empty());
	EXPECT_EQ(dev->get_stats(dev)->rx_errors, 0u);
}

TEST_F(IpTest, FramesThatAreNotIpv4AreDroppedAndCounted)
{
	net_device *dev = up();
	ASSERT_NE(dev, nullptr);
	fwapi_state *st = ntnal_nic_rec.fwapi;
	for (unsigned short type : std::initializer_list<unsigned short>{
		     ETH_P_ARP, ETH_P_IPV6, 0x1234})
		EXPECT_EQ(
			dev->hard_start_xmit(frame_to(dev, 9, 100, type), dev),
			NETDEV_TX_OK);
	// A runt shorter than a link header.
	sk_buff *runt = alloc_skb(16, GFP_KERNEL);
	skb_put(runt, 12);
	std::memset(runt->data, 0, 12);
	EXPECT_EQ(dev->hard_start_xmit(runt, dev), NETDEV_TX_OK);
	EXPECT_EQ(dev->get_stats(dev)->tx_dropped, 4u);
	EXPECT_EQ(dev->get_stats(dev)->tx_packets, 0u);
	EXPECT_EQ(free_pendings(st), st->ntx);
	EXPECT_EQ(nautrel::chip().commands(COMMAND_IP_SEND), 0u);
}

TEST_F(IpTest, TheQueueYieldsToPortalsBelowTwiceTheCredits)
{
	// 40 transmit pendings, 16 credits: the line is at 32 free.
	net_device *dev = up("user_tx_credits=16 tx_pendings=24");
	ASSERT_NE(dev, nullptr);
	fwapi_state *st = ntnal_nic_rec.fwapi;
	nautrel::Chip &chip = nautrel::chip();
	ASSERT_EQ(free_pendings(st), 40u);
	chip.pause(); // frames stay in flight

	for (int i = 0; i < 7; i++)
		EXPECT_EQ(dev->hard_start_xmit(frame_to(dev, kNid), dev),
			  NETDEV_TX_OK);
	EXPECT_FALSE(netif_queue_stopped(dev));
	// The send that leaves 32 free goes out and stops the queue.
	EXPECT_EQ(dev->hard_start_xmit(frame_to(dev, kNid), dev), NETDEV_TX_OK);
	EXPECT_EQ(free_pendings(st), 32u);
	EXPECT_TRUE(netif_queue_stopped(dev));
	sk_buff *held = frame_to(dev, kNid);
	EXPECT_EQ(dev->hard_start_xmit(held, dev), NETDEV_TX_BUSY);
	EXPECT_EQ(dev->get_stats(dev)->tx_carrier_errors, 1u);

	// Below 32 free a woken queue stops again without sending.
	u8 *borrowed = ntnal_take_tx_pending(st);
	ASSERT_NE(borrowed, nullptr);
	netif_wake_queue(dev);
	EXPECT_EQ(dev->hard_start_xmit(held, dev), NETDEV_TX_BUSY);
	EXPECT_TRUE(netif_queue_stopped(dev));
	EXPECT_EQ(dev->get_stats(dev)->collisions, 2u);
	ntnal_return_tx_pending(st, borrowed); // back to 32: not enough to wake
	EXPECT_TRUE(netif_queue_stopped(dev));

	// The frames' ends bring the pendings back and wake the queue.
	chip.resume();
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return free_pendings(st) == 40u; }));
	EXPECT_FALSE(netif_queue_stopped(dev));
	EXPECT_EQ(dev->hard_start_xmit(held, dev), NETDEV_TX_OK);
	EXPECT_EQ(arrived(9), 9u);
}

TEST_F(IpTest, AFullCommandRingStallsUntilTheFirmwareCatchesUp)
{
	net_device *dev = up();
	ASSERT_NE(dev, nullptr);
	fwapi_state *st = ntnal_nic_rec.fwapi;
	nautrel::Chip &chip = nautrel::chip();
	chip.pause();
	for (int i = 0; i < NT_CMD_SLOTS - 1; i++)
		ASSERT_EQ(dev->hard_start_xmit(frame_to(dev, 9), dev),
			  NETDEV_TX_OK)
			<< i;
	u32 free_before = free_pendings(st);
	sk_buff *held = frame_to(dev, 9);
	std::vector<unsigned char> before(held->data, held->data + held->len);
	EXPECT_EQ(dev->hard_start_xmit(held, dev), NETDEV_TX_BUSY);
	EXPECT_TRUE(netif_queue_stopped(dev));
	// The kernel retries the buffer: it comes back as it was handed over.
	EXPECT_EQ(
		std::vector<unsigned char>(held->data, held->data + held->len),
		before);
	EXPECT_EQ(free_pendings(st), free_before); // the pending went back
	chip.resume();
	// Woken as the first frames end, the ring may still be full a moment;
	// once every frame has ended it has room.
	ASSERT_TRUE(testsupport::wait_until([&] {
		return !netif_queue_stopped(dev) &&
		       free_pendings(st) == st->ntx;
	}));
	EXPECT_EQ(dev->hard_start_xmit(held, dev), NETDEV_TX_OK);
	EXPECT_TRUE(testsupport::wait_until(
		[&] { return free_pendings(st) == st->ntx; }));
	EXPECT_EQ(dev->get_stats(dev)->tx_packets,
		  static_cast<unsigned long>(NT_CMD_SLOTS));
}

TEST_F(IpTest, BadReceiveEventsAreCountedAndTheSlotReplaced)
{
	net_device *dev = up();
	ASSERT_NE(dev, nullptr);
	nautrel::Chip &chip = nautrel::chip();
	auto *table =
		reinterpret_cast<u64 *>(ntnal_nic_rec.chip + NT_IP_RX_TABLE);

	// A header word giving 16008 bytes: more than MTU + 4.
	u64 old = table[5];
	u16 word = 4001;
	std::memcpy(__va(old << 2), &word, 2);
	chip.raise_event(0, NT_EVENT(NT_EV_IP_RX, 5));
	ASSERT_TRUE(chip.quiesce());
	EXPECT_EQ(dev->get_stats(dev)->rx_errors, 1u);
	EXPECT_NE(table[5], 0u);
	EXPECT_EQ(dev->get_stats(dev)->rx_packets, 0u);

	// Slots outside the table.
	int fifo = ntip_rx_fifo_errors;
	chip.raise_event(0, NT_EVENT(NT_EV_IP_RX, 64));
	chip.raise_event(0, NT_EVENT(NT_EV_IP_RX, 0xFFFF));
	ASSERT_TRUE(chip.quiesce());
	EXPECT_EQ(ntip_rx_fifo_errors, fifo + 2);
	EXPECT_EQ(nk::read_file("/proc/nt/ip").find("recvSkb           64\n") !=
			  std::string::npos,
		  true);
	EXPECT_EQ(dev->get_stats(dev)->rx_fifo_errors,
		  static_cast<unsigned long>(fifo + 2));
}

TEST_F(IpTest, FailedBufferAllocationsAreMadeGood)
{
	ASSERT_EQ(nk::module_load("wyrmnet", "user_tx_credits=16"), 0);
	net_device *dev = dev_get_by_name("nt");
	ASSERT_NE(dev, nullptr);
	nautrel::Chip &chip = nautrel::chip();
	auto *table =
		reinterpret_cast<u64 *>(ntnal_nic_rec.chip + NT_IP_RX_TABLE);
	auto empty = [&] {
		int n = 0;
		for (int i = 0; i < NT_IP_RX_SLOTS; i++)
			n += seen(table[i]) == 0;
		return n;
	};
	int base = skb_alloc_fail;
	{
		nk::InjectScope fail("alloc_skb", 10);
		ASSERT_EQ(nk::dev_open(dev), 0);
	}
	EXPECT_EQ(empty(), 10);
	EXPECT_EQ(skb_alloc_fail, base + 10);

	// An arrival in a filled slot with more than 7 failures refills the
	// rest.
	sk_buff *skb = frame_to(dev, kNid, 60);
	EXPECT_EQ(dev->hard_start_xmit(skb, dev), NETDEV_TX_OK);
	EXPECT_EQ(arrived(1), 1u);
	ASSERT_TRUE(chip.quiesce());
	EXPECT_EQ(empty(), 0);
	EXPECT_EQ(skb_alloc_fail, base);

	// Out of buffers: the firmware drops the frame and asks for a refill.
	ASSERT_EQ(nk::dev_close(dev), 0);
	{
		nk::InjectScope fail("alloc_skb", 64);
		ASSERT_EQ(nk::dev_open(dev), 0);
	}
	EXPECT_EQ(empty(), 64);
	EXPECT_EQ(dev->hard_start_xmit(frame_to(dev, kNid, 60), dev),
		  NETDEV_TX_OK);
	ASSERT_TRUE(testsupport::wait_until([&] { return empty() == 0; }));
	ASSERT_TRUE(chip.quiesce());
	EXPECT_EQ(skb_alloc_fail, base);
	EXPECT_EQ(dev->get_stats(dev)->rx_dropped, 1u);
	for (sk_buff *s : nk::take_received())
		kfree_skb(s);
}

} // namespace
