// The dummy module as insmod and the network stack see it: loaded through the
// module loader with name=value parameters, its devices found by name.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/net.h"
#include "nk/node.h"

namespace
{

using Mac = std::array<unsigned char, 6>;

// Has to follow the default of mac in dummy.c.
const Mac kDefaultMac = {0x00, 0x11, 0x43, 0x6f, 0xa4, 0x8f};

// Compares just the six bytes an Ethernet address uses, as dev_addr has room for longer ones. dev
// must not be null.
Mac addr_of(const struct net_device *dev)
{
	Mac m;
	std::memcpy(m.data(), dev->dev_addr, m.size());
	return m;
}

class DummyTest : public ::testing::Test
{
      protected:
	// Runs before the members are destroyed, so the test's own devices are unregistered while
	// node_ still stands.
	void TearDown() override
	{
		reset();
	}

	// Between the cases of a table: disarm injection, drop the test's
	// devices.
	void reset()
	{
		nk::inject_clear();
		for (struct net_device *dev : own_) {
			unregister_netdev(dev);
			free_netdev(dev);
		}
		own_.clear();
	}

	// A device of the test's own, holding a name the module will meet.
	void take_name(const char *name)
	{
		// ether_setup leaves a nonzero queue length, which is what keeps this device out of
		// dummy_names().
		struct net_device *dev = alloc_netdev(0, name, ether_setup);
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(register_netdev(dev), 0);
		// Recorded only once registered, because reset() unregisters whatever is in the list.
		own_.push_back(dev);
	}

	// The module's devices present now: those with its queue length of 0.
	static std::vector<std::string> dummy_names()
	{
		std::vector<std::string> names;
		// The result follows the order of the candidates: dum, then eth0 to eth7, then dummy0 to
		// dummy7. A device under another name goes unseen, so a new case may need its name added
		// here.
		std::vector<std::string> candidates = {"dum"};
		for (const char *prefix : {"eth", "dummy"})
			for (int i = 0; i < 8; i++)
				candidates.push_back(prefix +
						     std::to_string(i));
		for (const std::string &n : candidates) {
			struct net_device *dev = dev_get_by_name(n.c_str());
			if (dev && dev->tx_queue_len == 0)
				names.push_back(n);
		}
		return names;
	}

	nk::NodeScope node_;
	std::vector<struct net_device *> own_;
};

struct LoadCase {
	const char *params;
	const char *taken; // a name another device holds first, or nullptr
	// In the order dummy_names() returns them, since the two lists are compared whole.
	std::vector<std::string> names;
};

TEST_F(DummyTest, LoadCreatesTheDevicesAndUnloadRemovesThem)
{
	// With eth1 taken, the %d template skips to the next free number, giving eth0, eth2 and eth3.
	// A name without %d can serve only one device, so the last case keeps the default count of 1.
	const LoadCase cases[] = {
		{"numdummies=0", nullptr, {}},
		{"", nullptr, {"eth0"}},
		{"numdummies=3", "eth1", {"eth0", "eth2", "eth3"}},
		{"numdummies=3 name=dummy%d",
		 nullptr,
		 {"dummy0", "dummy1", "dummy2"}},
		{"name=dum", nullptr, {"dum"}},
	};
	for (const LoadCase &c : cases) {
		SCOPED_TRACE(c.params);
		if (c.taken)
			take_name(c.taken);
		ASSERT_EQ(nk::module_load("dummy", c.params), 0);
		for (const std::string &n : c.names) {
			SCOPED_TRACE(n);
			struct net_device *dev = dev_get_by_name(n.c_str());
			ASSERT_NE(dev, nullptr);
			EXPECT_EQ(dev->type, ARPHRD_ETHER);
			EXPECT_EQ(dev->hard_header_len, ETH_HLEN);
			EXPECT_EQ(dev->addr_len, ETH_ALEN);
			EXPECT_TRUE(dev->flags & IFF_NOARP);
			// The broadcast flag comes from ether_setup and must survive, while the multicast flag
			// set along with it must be cleared by the driver.
			EXPECT_TRUE(dev->flags & IFF_BROADCAST);
			EXPECT_FALSE(dev->flags & IFF_MULTICAST);
			EXPECT_EQ(dev->tx_queue_len, 0u);
			EXPECT_EQ(dev->change_mtu, nullptr);
			EXPECT_EQ(addr_of(dev), kDefaultMac);
			EXPECT_EQ(Mac({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
				  (Mac{dev->broadcast[0], dev->broadcast[1],
				       dev->broadcast[2], dev->broadcast[3],
				       dev->broadcast[4], dev->broadcast[5]}));
		}
		// Catches devices beyond those listed, which the loop above cannot. For numdummies=0 that
		// loop checks nothing and this is the whole test.
		EXPECT_EQ(dummy_names(), c.names);
		ASSERT_EQ(nk::module_unload("dummy"), 0);
		// Holds even while the test's eth1 is still registered, because its queue length is not 0.
		EXPECT_TRUE(dummy_names().empty());
		reset();
	}
	// The driver prints nothing: the log holds only what the node printed
	// at boot.
	const std::string log = nk::printk_log();
	EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(DummyTest, ModinfoDescribesTheDeviceCount)
{
	// modinfo gives a parameter's description as "name:text", so both the name and the wording are
	// checked.
	std::vector<std::string> parms = nk::module_info("dummy", "parm");
	EXPECT_NE(std::find(parms.begin(), parms.end(),
			    "numdummies:Number of dummy pseudo devices"),
		  parms.end());
	EXPECT_EQ(nk::module_info("dummy", "license"),
		  std::vector<std::string>{"GPL"});
}

TEST_F(DummyTest, MacParameterGivesEveryDeviceItsStoredBytes)
{
	// Stored least significant byte first: 02 ee dd cc bb aa.
	std::string params =
		"numdummies=2 mac=" + std::to_string(0xaabbccddee02L);
	// The value travels as decimal text, as on an insmod command line, and is parsed back into a
	// long before the driver copies its bytes.
	ASSERT_EQ(nk::module_load("dummy", params), 0);
	const Mac want = {0x02, 0xee, 0xdd, 0xcc, 0xbb, 0xaa};
	EXPECT_EQ(addr_of(dev_get_by_name("eth0")), want);
	EXPECT_EQ(addr_of(dev_get_by_name("eth1")), want);
}

struct FailCase {
	const char *what;
	const char *params;
	const char *taken;
	const char *inject; // injection point failed once, after `skip` calls
	unsigned skip;
	int err;
};

TEST_F(DummyTest, AFailedLoadUndoesEveryDeviceItMade)
{
	// A skip of 2 lets two devices register before the third allocation fails, so both must be
	// undone. With name=dum device 0 registers and device 1 collides with it, which also covers
	// freeing a device that never registered. The long template has 14 letters plus "%d", 16
	// characters, and so just reaches IFNAMSIZ.
	const FailCase cases[] = {
		{"fixed name taken by device 0", "numdummies=2 name=dum",
		 nullptr, nullptr, 0, -EEXIST},
		{"first name already taken", "name=eth7", "eth7", nullptr, 0,
		 -EEXIST},
		{"third device not allocated", "numdummies=3", nullptr,
		 "alloc_netdev", 2, -ENOMEM},
		{"first device not allocated", "numdummies=3", nullptr,
		 "alloc_netdev", 0, -ENOMEM},
		{"table not allocated", "numdummies=3", nullptr, "kmalloc", 0,
		 -ENOMEM},
		{"negative count", "numdummies=-1", nullptr, nullptr, 0,
		 -EINVAL},
		{"template too long for a name", "name=abcdefghijklmn%d",
		 nullptr, nullptr, 0, -EINVAL},
	};
	for (const FailCase &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.taken)
			take_name(c.taken);
		// Armed after take_name, which calls alloc_netdev itself and could use up the failure
		// meant for the module.
		if (c.inject)
			nk::inject_fail(c.inject, 1, c.skip);
		EXPECT_EQ(nk::module_load("dummy", c.params), c.err);
		EXPECT_FALSE(nk::module_loaded("dummy"));
		EXPECT_TRUE(dummy_names().empty());
		reset();
	}
	// Nothing of the failed loads is left in the way of a good one.
	ASSERT_EQ(nk::module_load("dummy", "numdummies=2"), 0);
	// Numbers starting again at eth0 show that the names were released as well.
	EXPECT_EQ(dummy_names(), (std::vector<std::string>{"eth0", "eth1"}));
}

TEST_F(DummyTest, TransmitCountsAndDropsEveryBuffer)
{
	ASSERT_EQ(nk::module_load("dummy", "numdummies=2"), 0);
	struct net_device *dev = dev_get_by_name("eth0");
	struct net_device *other = dev_get_by_name("eth1");
	ASSERT_NE(dev, nullptr);
	ASSERT_NE(other, nullptr);
	// The stack passes packets to a driver only while the device is up.
	ASSERT_EQ(nk::dev_open(dev), 0);

	for (int i = 0; i < 10; i++) {
		struct sk_buff *skb = dev_alloc_skb(100);
		ASSERT_NE(skb, nullptr);
		// skb_put raises the buffer's length to 100, the figure the driver adds to tx_bytes, so
		// ten buffers make 1000. The driver frees each buffer, so the test must not touch it after
		// sending.
		std::memset(skb_put(skb, 100), i, 100);
		skb->dev = dev;
		EXPECT_EQ(dev_queue_xmit(skb), NETDEV_TX_OK);
	}

	struct net_device_stats want = {};
	want.tx_packets = 10;
	want.tx_bytes = 1000;
	struct net_device_stats *stats = dev->get_stats(dev);
	// Comparing the whole structure also requires the error, drop and receive counters to have
	// stayed 0.
	EXPECT_EQ(std::memcmp(stats, &want, sizeof want), 0)
		<< stats->tx_packets << " packets, " << stats->tx_bytes
		<< " bytes";
	struct net_device_stats zero = {};
	// The counters live in each device's private area, so traffic on eth0 must not show up here.
	EXPECT_EQ(std::memcmp(other->get_stats(other), &zero, sizeof zero), 0);
	// Dropped, not looped back.
	EXPECT_TRUE(nk::take_received().empty());
}

TEST_F(DummyTest, SetAddressRefusesMulticastAndZero)
{
	ASSERT_EQ(nk::module_load("dummy", ""), 0);
	struct net_device *dev = dev_get_by_name("eth0");
	ASSERT_NE(dev, nullptr);

	struct Case {
		Mac addr;
		int ret;
	};
	// The lowest bit of the first byte marks a group address: 0xff and 0x01 have it, 0x02 and 0x00
	// do not. The last address is therefore valid, being neither a group address nor all zero.
	const Case cases[] = {
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
		{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, -EADDRNOTAVAIL},
		{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
		{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0},
		{{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, 0},
	};
	static_assert(EADDRNOTAVAIL == 99);
	for (const Case &c : cases) {
		// Taken anew for each case, as an accepted address stays on the device for the next one.
		Mac before = addr_of(dev);
		struct sockaddr sa = {};
		sa.sa_family = ARPHRD_ETHER;
		std::memcpy(sa.sa_data, c.addr.data(), c.addr.size());
		EXPECT_EQ(dev->set_mac_address(dev, &sa), c.ret);
		EXPECT_EQ(addr_of(dev), c.ret == 0 ? c.addr : before);
	}
}

} // namespace
