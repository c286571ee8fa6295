// The resource manager on one node that is its own RM: the sender context,
// role changes that wait, cleaning, and the table handed back by remote
// memory. Messages "from" other nodes are sent from here under their number.
#include <gtest/gtest.h>

#include "vdx/rm_config.h"
#include "vdx/wmt.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <linux/errno.h>
#include <linux/sched.h>

#include "nk/files.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "vdx/rm.h"
#include "vdx/ssi_proc.h"

namespace
{

class RmNode : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("vdxklib"), 0);
		ASSERT_EQ(nk::module_load("vdxproc", "ssiproc_max_nodes=4"), 0);
		ASSERT_EQ(nk::write_file("/proc/wmt/ssi-map",
					 "a 1\nb 2\nc 3\nd 4\n"),
			  16);
		ASSERT_EQ(nk::module_load("vdxipc",
					  "node=0 nodes=4 rm=0 backup=1 dir=" +
						  dir_.path().string()),
			  0);
		ASSERT_EQ(nk::module_load("vdxrmclient"), 0);
		ASSERT_EQ(nk::module_load("vdxrmserver"), 0);
		ASSERT_EQ(nk::file_open("/dev/wmt", O_RDONLY, &wmt_), 0);
	}
	void TearDown() override
	{
		nk::file_release(wmt_);
		EXPECT_EQ(nk::modules_unload_all(), 0);
	}

	/* RQ_CONFIG_IOCTL on the given open /dev/wmt. */
	static long config(struct file *f, int cmd, uint64_t value,
			   uint64_t buf = 0)
	{
		rq_ioctl_args a{(uint64_t)cmd, value, buf};
		return nk::file_ioctl(f, RQ_CONFIG_IOCTL, (unsigned long)&a);
	}
	long config(int cmd, uint64_t value, uint64_t buf = 0)
	{
		return config(wmt_, cmd, value, buf);
	}
	rm_node_config get(int node)
	{
		rm_node_config c{};
		c.node = node;
		EXPECT_EQ(config(CONFIG_GET, (uint64_t)&c), 0);
		return c;
	}
	/* A request of the given number as node `from` sends it. */
	static void send_as(int from, int number,
			    const rm_node_config *cfg = nullptr, int subcmd = 0)
	{
		rm_request req{};
		req.request = number;
		req.subcmd = subcmd;
		if (cfg)
			memcpy(req.payload, cfg, sizeof *cfg);
		long w = nk::write_file("/proc/vdxsib/control",
					"sender " + std::to_string(from));
		ASSERT_GT(w, 0);
		ASSERT_EQ(send_ipc_request_async(0, RQ_RESOURCE_CODE, &req,
						 sizeof req),
			  0);
		nk::write_file("/proc/vdxsib/control", "sender -1");
	}
	static rm_node_config record(int roles, int state, int inuse = 0,
				     int busy = 0)
	{
		rm_node_config c{};
		c.roles = (uint32_t)roles;
		c.state = state;
		c.inuse = inuse;
		c.busy = (uint8_t)busy;
		c.present = 1;
		c.ncpus = 2;
		return c;
	}

	nk::NodeScope node_;
	testsupport::TempDir dir_;
	struct file *wmt_ = nullptr;
};

TEST_F(RmNode, SenderContextIsAppliedAndRestored)
{
	rm_request req{};
	req.uid = req.euid = req.suid = req.fsuid = 1234;
	req.gid = req.egid = req.sgid = req.fsgid = 99;
	req.ngroups = 40; /* more than a request can carry: cut to 32 */
	for (int i = 0; i < RM_NGROUPS; i++)
		req.groups[i] = 500 + i;
	req.umask = 027;
	req.leader = 1;
	req.pgrp = 77;
	req.session = 78;
	req.tgid = 79;
	req.nice = 5;
	req.rlim[3] = {10, 20};
	req.node = 2;
	req.tty = 0xdead000;
	req.pts[PTS_TTY] = 0xdead000;
	req.pts[PTS_W112] = 0x70;
	req.pts[PTS_W120] = 0x78;

	struct task_struct *t = current;
	auto *entry = (uint64_t *)ssi_pts_table_find_entry(t);
	ASSERT_NE(entry, nullptr);
	entry[PTS_W16] = 16;
	entry[PTS_W64] = 64;
	std::vector<uint64_t> before(entry, entry + PTS_ENTRY_SIZE / 8);
	uid_t uid = t->uid;
	int prio = t->static_prio;
	struct group_info *groups = t->group_info;

	for (int tty_node : {0, 2}) {
		req.pts[PTS_NODE] = (uint64_t)tty_node;
		rm_saved_context saved;
		push_context(&req, &saved);
		EXPECT_EQ(t->uid, 1234u);
		EXPECT_EQ(t->fsgid, 99u);
		ASSERT_EQ(t->group_info->ngroups, RM_NGROUPS);
		EXPECT_EQ(GROUP_AT(t->group_info, 31), 531u);
		EXPECT_EQ(t->static_prio, 125);
		EXPECT_EQ(t->signal->pgrp, 77);
		EXPECT_EQ(t->signal->rlim[3].rlim_max, 20u);
		/* A terminal is given only when it is this node's. */
		EXPECT_EQ(t->signal->tty,
			  tty_node == 0 ? (struct tty_struct *)0xdead000
					: nullptr)
			<< tty_node;
		EXPECT_EQ(entry[PTS_SERVING], 1u);
		EXPECT_EQ(entry[PTS_FROM], 2u);
		EXPECT_EQ(entry[PTS_W16], 0u);
		EXPECT_EQ(entry[PTS_W64], 0u);
		EXPECT_EQ(entry[PTS_W112], 0x70u);
		pop_context(&saved);
		EXPECT_EQ(t->uid, uid);
		EXPECT_EQ(t->static_prio, prio);
		EXPECT_EQ(t->group_info, groups);
		EXPECT_EQ(t->signal->tty, nullptr);
		before[PTS_SERVING] = before[PTS_W64] = 0;
		EXPECT_EQ(std::vector<uint64_t>(entry,
						entry + PTS_ENTRY_SIZE / 8),
			  before);
	}
}

TEST_F(RmNode, CallsNeedAProcessTableEntry)
{
	ASSERT_GT(nk::write_file("/proc/vdxsib/control",
				 "pts-drop " + std::to_string(current->pid)),
		  0);
	rm_node_config c{};
	EXPECT_EQ(config(CONFIG_GET, (uint64_t)&c), -ENOMEM);
}

TEST_F(RmNode, RoleChangesWaitForCpusInUse)
{
	send_as(1, RQ_RM_REGISTER,
		&(const rm_node_config &)record(RM_ROLE_C | RM_ROLE_P,
						RM_STATE_READY, 2));
	ASSERT_TRUE(testsupport::wait_until([&] { return get(1).inuse == 2; }));

	/* Dropping C while CPUs are in use waits; a signal ends the wait. */
	std::atomic<long> result{1};
	std::atomic<struct task_struct *> caller{nullptr};
	auto change = [&] {
		struct file *f;
		ASSERT_EQ(nk::file_open("/dev/wmt", O_RDONLY, &f), 0);
		caller = current;
		rm_node_config c = record(RM_ROLE_L, 0);
		c.node = 1;
		result = config(f, CONFIG_SET, (uint64_t)&c);
		nk::file_release(f);
	};
	std::thread waiter(change);
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return caller.load() != nullptr; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(result, 1);
	send_sig(SIGINT, caller, 1);
	waiter.join();
	EXPECT_EQ(result, -EINTR);
	EXPECT_TRUE(nk::printk_wait_for("Interrupted config change: Node type "
					"change aborted for node 1",
					0));
	EXPECT_EQ(get(1).roles, (uint32_t)(RM_ROLE_C | RM_ROLE_P));

	/* The CPUs released, the change goes through. */
	result = 1;
	caller = nullptr;
	std::thread again(change);
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return caller.load() != nullptr; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(result, 1);
	send_as(1, RQ_RM_REGISTER,
		&(const rm_node_config &)record(RM_ROLE_C | RM_ROLE_P,
						RM_STATE_READY, 0));
	again.join();
	EXPECT_EQ(result, 0);
	/* The P the row had stays; launches come with L. */
	EXPECT_EQ(get(1).roles, (uint32_t)(RM_ROLE_L | RM_ROLE_P));
	EXPECT_EQ(get(1).launch, 1);
}

TEST_F(RmNode, ARequestWaitingOnANodeThatGoesDownEnds)
{
	send_as(1, RQ_RM_REGISTER,
		&(const rm_node_config &)record(RM_ROLE_C | RM_ROLE_P,
						RM_STATE_READY, 2));
	ASSERT_TRUE(testsupport::wait_until([&] { return get(1).inuse == 2; }));
	std::atomic<long> result{1};
	std::thread waiter([&] {
		struct file *f;
		ASSERT_EQ(nk::file_open("/dev/wmt", O_RDONLY, &f), 0);
		rm_node_config c = record(RM_ROLE_L, 0);
		c.node = 1;
		result = config(f, CONFIG_SET, (uint64_t)&c);
		nk::file_release(f);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(result, 1);
	ASSERT_GT(nk::write_file("/proc/vdxsib/control", "down 0"), 0);
	waiter.join();
	EXPECT_EQ(result, -EHOSTDOWN);
	/* And nothing more reaches it. */
	rm_node_config c{};
	EXPECT_EQ(config(CONFIG_GET, (uint64_t)&c), -EHOSTDOWN);
}

TEST_F(RmNode, CleaningEndsWithCleanFinished)
{
	send_as(2, RQ_RM_REGISTER,
		&(const rm_node_config &)record(RM_ROLE_L, RM_STATE_CLEANING));
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return get(2).state == RM_STATE_CLEANING; }));
	send_as(2, RQ_RM_CLEAN_FINISHED);
	ASSERT_TRUE(testsupport::wait_until([&] {
		auto row = get(2);
		return row.state == RM_STATE_READY && row.clean_mark == -1;
	}));
	/* A node going down by request. */
	send_as(3, RQ_RM_NODE_DOWN, nullptr, 2);
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return get(2).state == RM_STATE_DOWN; }));
}

TEST_F(RmNode, TheTableComesBackByRemoteMemory)
{
	std::vector<char> buf(rm_sys_size(5), 'x');
	EXPECT_EQ(config(CONFIG_GET_SYS, 4, (uint64_t)buf.data()), 4);
	EXPECT_EQ(std::string(buf.data(), RM_SYS_HEADER),
		  std::string(RM_SYS_HEADER, '\0'));
	auto *own = (rm_node_config *)(buf.data() + rm_sys_size(0));
	EXPECT_EQ(own->roles, (uint32_t)RM_ROLE_R);
	EXPECT_EQ(own->state, RM_STATE_READY);
	auto *last = (rm_node_config *)(buf.data() + rm_sys_size(3));
	EXPECT_EQ(last->node, 3);
	/* Nothing is written past the N rows. */
	EXPECT_EQ(buf[rm_sys_size(4)], 'x');

	EXPECT_EQ(config(CONFIG_GET_SYS, 3, (uint64_t)buf.data()), -ENOMEM);
	EXPECT_EQ(config(CONFIG_GET_SYS, 5, (uint64_t)buf.data()),
		  -EINVAL); /* beyond the node limit */
	ASSERT_GT(nk::write_file("/proc/vdxsib/control", "rma-fail 1"), 0);
	EXPECT_EQ(config(CONFIG_GET_SYS, 4, (uint64_t)buf.data()), -EFAULT);
}

} // namespace
