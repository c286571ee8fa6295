// The controller link: the send queue against a refusing channel, the node
// heartbeat on the hand-driven clock, the mesh buffer, /proc/halvern_vyx and
// every way the module's start can fail.
#include <cstring>
#include <testsupport/wait.h>
#include <string>
#include <vector>

#include "rykt/fixture.h"
#include "nk/files.h"
#include "nk/inject.h"
#include "nk/modules.h"

#include <linux/errno.h>
#include <linux/sched.h>
#include <asm/io.h>

#include "../rykd.h"

using namespace rykt;

namespace
{

class LinkTest : public RykTest
{
      protected:
	// Reads the heartbeat word afresh from its fixed physical address at each use. The load is
	// atomic because the heartbeat thread writes the word while the test polls it.
	struct Word {
		uint32_t operator*() const
		{
			return __atomic_load_n(
				(uint32_t *)phys_to_virt(0xFFFFFFE4UL),
				__ATOMIC_SEQ_CST);
		}
	};
	Word word()
	{
		return {};
	}
	// Polls because the thread may not have published its pid yet. The result is null if it does
	// not appear in time.
	task_struct *hb_task()
	{
		task_struct *t = nullptr;
		testsupport::wait_until([&] {
			return rykd_hb_pid() &&
			       (t = find_task_by_pid(rykd_hb_pid()));
		});
		return t;
	}
	// One second of the node clock, from one wait of the heartbeat thread
	// to its next (or, when it is blocked, without waking it).
	void second()
	{
		task_struct *t = hb_task();
		// The thread must be asleep on its timer before the clock moves, or the second could pass
		// before it starts waiting.
		ASSERT_TRUE(testsupport::wait_until(
			[&] { return nk::task_sleeping(t); }));
		// A blocked thread leaves the word alone, so waiting for a change would run into the
		// timeout.
		if (rykd_hb_blocked()) {
			nk::clock_advance(HZ);
			return;
		}
		uint32_t w = *word();
		nk::clock_advance(HZ);
		ASSERT_TRUE(
			testsupport::wait_until([&] { return *word() != w; }));
		ASSERT_TRUE(testsupport::wait_until(
			[&] { return nk::task_sleeping(t); }));
	}
};

// An answer of 1 means that the channel has no room. The senders still get 0 and the events stay
// queued, in order, until the channel accepts them.
TEST_F(LinkTest, RefusedEventsGoUpInOrderOnceThereIsRoom)
{
	Proc s(300);
	ASSERT_EQ(s.open(), 0);
	l0ch::set_up_answer(1);
	for (const char *d : {"one", "two", "three"})
		ASSERT_EQ(s.send(event(0x100, svid(1, 1, here()), d)), 0);
	EXPECT_TRUE(sent().empty());
	l0ch::set_up_answer(0);
	auto up = sent();
	ASSERT_EQ(up.size(), 3u);
	const char *want[] = {"one", "two", "three"};
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(std::string(reinterpret_cast<char *>(up[i].ev_data) +
					      20,
				      up[i].ev_len - 20),
			  want[i]);
}

// Unlike a full channel, a negative answer is returned to the sender, and the local subscriber
// gets nothing. The event nevertheless stays in the send queue and goes up once the link works and
// room() prompts another try.
TEST_F(LinkTest, LinkDownFailsTheSendButKeepsTheEvent)
{
	Proc r(310), s(311);
	ASSERT_EQ(r.open(), 0);
	ASSERT_EQ(s.open(), 0);
	ASSERT_EQ(r.subscribe(0x110,
			      svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, here())),
		  0);
	l0ch::set_up_answer(-EIO);
	EXPECT_EQ(s.send(event(0x110, svid(1, 1, here()), "x")), -EIO);
	EXPECT_EQ(r.check(), 0);
	l0ch::set_up_answer(0);
	l0ch::room();
	EXPECT_EQ(sent_codes(), std::vector<int>{0x110});
}

TEST_F(LinkTest, HeartbeatOnOneProcessor)
{
	uint32_t start = *word();
	for (int i = 0; i < 10; i++)
		second();
	EXPECT_EQ(*word() - start, 10u);
	// A direct call beats once more and returns the new value of the word.
	EXPECT_EQ(send_hb_2_l0(), start + 11);
}

// Nine seconds add one each, and the tenth adds one for each of the four processors: 9 + 4 = 13.
// Twenty seconds therefore give 26. With a single processor the tenth beat looks like the others.
TEST_F(LinkTest, HeartbeatOfFourProcessors)
{
	// SetUp has already booted a node with one processor, so it is replaced here; TearDown takes
	// down the new one.
	shutdown();
	boot(4);
	uint32_t start = *word();
	for (int i = 0; i < 9; i++)
		second();
	EXPECT_EQ(*word() - start, 9u);
	second();
	EXPECT_EQ(*word() - start, 13u);
	for (int i = 0; i < 10; i++)
		second();
	EXPECT_EQ(*word() - start, 26u);
}

TEST_F(LinkTest, FailoverManagerGatesTheHeartbeat)
{
	Proc fm(320), fm2(321);
	ASSERT_EQ(fm.open(), 0);
	ASSERT_EQ(fm.reg(RYK_SVC_FAILOVER, 0),
		  0); // first after load: nothing changes
	uint32_t w = *word();
	second();
	EXPECT_EQ(*word(), w + 1);
	fm.close();
	// The heartbeat stops some time after the close, so wait for the block before sampling the
	// word.
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return rykd_hb_blocked() != 0; }));
	w = *word();
	second();
	second();
	EXPECT_EQ(*word(), w);
	ASSERT_EQ(fm2.open(), 0);
	ASSERT_EQ(fm2.reg(RYK_SVC_FAILOVER, 0), 0);
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return rykd_hb_blocked() == 0; }));
	second();
	// Beating resumes from the old value; the two blocked seconds are not made up.
	EXPECT_EQ(*word(), w + 1);
}

// At start the driver sends the controller the physical address of a buffer and refuses mesh
// queries until the marker in it is set. The load is written out here because boot() would discard
// that first event, which holds the address.
TEST_F(LinkTest, MeshQueriesWaitForTheMarker)
{
	shutdown();
	nk::NodeConfig cfg;
	cfg.nid = kNid;
	nk::node_boot(cfg);
	l0ch::reset();
	l0ch::set_node_word(here().vk_node_flat);
	ASSERT_EQ(nk::module_load("l0chan"), 0);
	ASSERT_EQ(nk::module_load("ryk"), 0);
	loaded_ = true;
	auto up = sent();
	baseline_ = pool_stats();
	ASSERT_EQ(up.size(), 1u);
	ASSERT_EQ(up[0].ev_id, ec_l0_mesh_request);
	EXPECT_EQ(up[0].ev_len, 8);
	EXPECT_EQ(up[0].ev_gen.svid_node.vk_node_flat, VK_NODE_EMPTY_FLAT);
	uint64_t phys;
	std::memcpy(&phys, up[0].ev_data, 8);
	EXPECT_LT(phys, 0xFF780000ULL);

	Proc p(330);
	ASSERT_EQ(p.open(), 0);
	ryk_meshcoord c{};
	int v = 0;
	EXPECT_EQ(p.ioctl(RYK_IOC_GET_MESHCOORD, (unsigned long)&c), -EINVAL);
	EXPECT_EQ(p.ioctl(RYK_IOC_GET_MESHTOPO, (unsigned long)&v), -EINVAL);

	// The controller's side fills the buffer, marker last.
	unsigned char *m = (unsigned char *)phys_to_virt(phys);
	uint16_t xyz0[3] = {1, 2, 3}, xyz9[3] = {7, 8, 9}, topo = 2;
	// Each node takes three 16-bit coordinates, 6 bytes, so node 9 starts at byte 54.
	std::memcpy(m, xyz0, 6);
	std::memcpy(m + 9 * 6, xyz9, 6);
	std::memcpy(m + RYK_MESH_TOPO, &topo, 2);
	int32_t nsys = 40000; // more than the buffer holds: clamped
	std::memcpy(m + RYK_MESH_NSYS, &nsys, 4);
	uint64_t nw = 0x1122334455667788ULL;
	std::memcpy(m + RYK_MESH_SYSNODES, &nw, 8);
	m[RYK_MESH_BOOTCFG + 6] = 42;
	// The driver takes the marker as proof that the rest is complete, so it is written after
	// everything else.
	uint16_t marker = RYK_MESH_MARKER_DONE;
	std::memcpy(m + RYK_MESH_MARKER, &marker, 2);

	c = {};
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_MESHCOORD, (unsigned long)&c), 0);
	EXPECT_EQ(c.x, 1);
	EXPECT_EQ(c.z, 3);
	// On input the first field is the node number; on return the same structure holds that node's
	// coordinates.
	c = {9, 0, 0};
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_MESHCOORD, (unsigned long)&c), 0);
	EXPECT_EQ(c.y, 8);
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_MESHTOPO, (unsigned long)&v), 0);
	EXPECT_EQ(v, 2);
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_NUM_SYSNODES, (unsigned long)&v), 0);
	EXPECT_EQ(v, 40000);
	// One slot more than the driver may fill. The count query returns the full 40000, but the list
	// stops at RYK_MAX_SYSNODES and the last slot keeps its value.
	std::vector<uint64_t> nodes(RYK_MAX_SYSNODES + 1, 0xeeee);
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_SYSNODES, (unsigned long)nodes.data()),
		  0);
	EXPECT_EQ(nodes[0], nw);
	EXPECT_EQ(nodes[RYK_MAX_SYSNODES], 0xeeeeu);
	std::vector<unsigned char> boot(RYK_BOOT_CFG_LEN);
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_BOOT_CFG, (unsigned long)boot.data()), 0);
	EXPECT_EQ(boot[6], 42);
}

// Nothing answers the mesh request in this test, so the unload has to log that the buffer was
// never filled. TearDown calls shutdown() again, which finds nothing loaded.
TEST_F(LinkTest, UnansweredMeshBufferStaysReservedAtUnload)
{
	nk::printk_clear();
	shutdown();
	EXPECT_TRUE(nk::printk_contains("the controller never filled it"));
}

TEST_F(LinkTest, ProcFiles)
{
	EXPECT_EQ(nk::read_file("/proc/halvern_vyx/nid"), "25\n");
	// The name is built from the position fields of here(): column 3, row 1, cage 2, slot 5 and
	// node 3.
	EXPECT_EQ(nk::read_file("/proc/halvern_vyx/cname"), "c3-1c2s5n3\n");
	l0ch::set_node_word(node_word(26).vk_node_flat);
	// The number follows the node word at each read and is not remembered from the load.
	EXPECT_EQ(nk::read_file("/proc/halvern_vyx/nid"), "26\n");
}

// Makes one step of the start fail at a time and checks that nothing stays registered and no /proc
// entry remains. Only ryk is unloaded; the channel module stays for all the cases.
TEST_F(LinkTest, EveryStartFailureUndoesTheLoad)
{
	ASSERT_EQ(nk::module_unload("ryk"), 0);
	loaded_ = false;
	l0ch::take_sent();
	struct Case {
		const char *what;
		int down, up;
		const char *inject;
		int rc;
		const char *text;
	} cases[] = {
		{"down channel", -EBUSY, 0, nullptr, -EBUSY,
		 "stop_hb_2_l0_kthread: hb_task NULL"},
		{"up channel", 0, -EIO, nullptr, -EIO,
		 "stop_hb_2_l0_kthread: hb_task NULL"},
		{"pool", 0, 0, "vmalloc", -ENOMEM,
		 "RYK: failed event pool memory initialization."},
		{"device", 0, 0, "misc_register", 0, nullptr},
		{"mesh", 0, 0, "alloc_pages:order7", -ENOMEM,
		 "can't page-allocate memory for XYZ"},
		{"proc", 0, 0, "create_proc_entry", -1,
		 "failed to create /proc entries"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		nk::printk_clear();
		l0ch::set_register_results(c.down, c.up);
		int rc;
		if (c.inject) {
			// The injection ends with this block, so it affects just this load.
			nk::InjectScope inj(c.inject);
			rc = nk::module_load("ryk");
		} else {
			rc = nk::module_load("ryk");
		}
		l0ch::set_register_results(0, 0);
		EXPECT_NE(rc, 0);
		// A zero in the table means that any failure code will do.
		if (c.rc) {
			EXPECT_EQ(rc, c.rc);
		}
		if (c.text) {
			EXPECT_TRUE(nk::printk_contains(c.text))
				<< nk::printk_log();
		}
		auto up = sent_codes();
		// If the start fails at a channel registration, the shutdown notice is the one event that
		// goes up.
		if (c.down || c.up) {
			EXPECT_EQ(up, std::vector<int>{ec_agent_shutdown});
		}
		EXPECT_FALSE(l0ch::up_registered());
		EXPECT_FALSE(l0ch::down_registered());
		EXPECT_EQ(nk::read_file("/proc/halvern_vyx/nid"), "");
	}
	// A clean load after all the failures shows that none left anything in its way. It also
	// restores the state that TearDown expects.
	ASSERT_EQ(nk::module_load("ryk"), 0);
	loaded_ = true;
	l0ch::sync();
	l0ch::take_sent();
}

} // namespace
