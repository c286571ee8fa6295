// The resource manager on one node that is its own RM: the sender context,
// role changes that wait, cleaning, and the table handed back by remote
// memory. Messages "from" other nodes are sent from here under their number.
#include <gtest/gtest.h>

#include "vdx/rm_config.h"
#include "vdx/wmt.h"

#include <atomic>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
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
					  "node=0 nodes=4 rm=0 backup=1 "
					  "timeout_ms=1000 " +
						  ipc_params_ + " dir=" +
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
	std::string ipc_params_; /* more of vdxipc's, set before SetUp */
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
	/* Room for more rows than nodes: the nodes' rows, nothing past them. */
	std::fill(buf.begin(), buf.end(), 'x');
	EXPECT_EQ(config(CONFIG_GET_SYS, 5, (uint64_t)buf.data()), 4);
	EXPECT_EQ(last->node, 3);
	EXPECT_EQ(buf[rm_sys_size(4)], 'x');
	EXPECT_EQ(config(CONFIG_GET_SYS, 0, (uint64_t)buf.data()), -EINVAL);
	/* A buffer no address space could hold. */
	EXPECT_EQ(config(CONFIG_GET_SYS, 1ULL << 40, (uint64_t)buf.data()),
		  -EFAULT);
	ASSERT_GT(nk::write_file("/proc/vdxsib/control", "rma-fail 1"), 0);
	EXPECT_EQ(config(CONFIG_GET_SYS, 4, (uint64_t)buf.data()), -EFAULT);
}

TEST_F(RmNode, FileSystemRecordsKeepEveryByte)
{
	/* A name ending inside its field with more bytes after it, and a name
	 * that fills the field: both records come back as they went. */
	for (size_t name_len : {3, 256}) {
		char rec[RM_FS_RECORD_SIZE];
		for (size_t i = 0; i < sizeof rec; i++)
			rec[i] = (char)('A' + i % 26);
		memset(rec, 'n', name_len);
		if (name_len < 256)
			rec[name_len] = 0;
		const std::string sent(rec, sizeof rec);
		ASSERT_EQ(config(CONFIG_FS_SET, (uint64_t)rec), 0) << name_len;
		EXPECT_EQ(std::string(rec, sizeof rec), sent);

		char asked[RM_FS_RECORD_SIZE] = {};
		memcpy(asked, rec, 256);
		ASSERT_EQ(config(CONFIG_FS_GET, (uint64_t)asked), 0)
			<< name_len;
		EXPECT_EQ(std::string(asked, sizeof asked), sent) << name_len;
	}
}

TEST_F(RmNode, AnInquireFromNoNodeIsRefused)
{
	rm_request req{};
	req.request = RQ_RM_INQUIRE;
	ASSERT_GT(nk::write_file("/proc/vdxsib/control", "sender 99999"), 0);
	/* Twice: the RM skips the first inquire it sees, and its own may not
	 * have come yet. */
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(send_ipc_request_async(0, RQ_RESOURCE_CLIENT_CODE,
						 &req, sizeof req),
			  0);
	nk::write_file("/proc/vdxsib/control", "sender -1");
	/* Served or not, a later inquire from a node is: once it is, the
	 * bad one has had its turn too. */
	send_as(1, RQ_RM_REGISTER, &(const rm_node_config &)record(0, 1));
	ASSERT_TRUE(testsupport::wait_until([&] { return get(1).present; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	int pair[2] = {-1, -1};
	EXPECT_EQ(config(GET_RM, (uint64_t)pair), 0);
	EXPECT_EQ(pair[0], 0);
	rm_node_config c{};
	EXPECT_EQ(config(CONFIG_GET, (uint64_t)&c), 0);
}

/*
 * A peer speaking the IPC wire directly: a frame is {u32 kind, u32 length,
 * u64 handle, u64 address} and its data, one frame per connection.
 */
class HostilePeer : public RmNode
{
      protected:
	enum : uint32_t { kSync = 1, kAsync, kReply, kPut, kPutAck };
	struct Frame {
		uint32_t kind, len;
		uint64_t handle, addr;
	};

	int connect_node()
	{
		std::string path = (dir_.path() / "node0.sock").string();
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		memcpy(sa.sun_path, path.c_str(), path.size() + 1);
		int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(::connect(fd, (sockaddr *)&sa, sizeof sa), 0);
		return fd;
	}
	/* Sends a frame claiming `len` bytes and carrying `data`. */
	int send_raw(uint32_t kind, uint32_t len, const void *data, size_t size,
		     uint64_t handle = 0, uint64_t addr = 0)
	{
		int fd = connect_node();
		Frame f{kind, len, handle, addr};
		EXPECT_EQ(::send(fd, &f, sizeof f, MSG_NOSIGNAL),
			  (ssize_t)sizeof f);
		if (size)
			::send(fd, data, size, MSG_NOSIGNAL);
		return fd;
	}
	/* A request as node `from` would send it, `size` bytes of it. */
	void send_request(uint32_t kind, const rm_request &req, size_t size,
			  int from, uint32_t claimed_size = 0)
	{
		std::vector<char> buf((std::max)(size, sizeof req));
		memcpy(buf.data(), &req, sizeof req);
		auto *h = (ipc_header *)buf.data();
		h->code = RQ_RESOURCE_CODE;
		h->size = claimed_size ? claimed_size : (uint32_t)size;
		h->sender = from;
		h->dest = 0;
		::close(send_raw(kind, (uint32_t)size, buf.data(), size));
	}
	/* Waits up to ms for the node to answer on fd or close it: the
	 * frame read, or kind 0 when it closed. */
	static bool answer(int fd, int ms, Frame &f, std::vector<char> &data)
	{
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, ms) <= 0)
			return false;
		f = Frame{};
		if (::recv(fd, &f, sizeof f, MSG_WAITALL) != (ssize_t)sizeof f)
			return true;
		data.resize(f.len);
		if (f.len)
			::recv(fd, data.data(), f.len, MSG_WAITALL);
		return true;
	}
	rm_request reg(int suspended)
	{
		rm_request req{};
		req.request = RQ_RM_REGISTER;
		auto *r = (rm_register *)req.payload;
		r->cfg = record(RM_ROLE_C, RM_STATE_READY);
		r->cfg.ncpus = 7;
		r->suspended_count = suspended;
		return req;
	}
};

TEST_F(HostilePeer, ShortAndLyingRequestsChangeNothing)
{
	/* REGISTERs cut short, or counting entries they do not carry. */
	const struct {
		size_t size;
		uint32_t claimed;
		int suspended;
		const char *refusal;
	} registers[] = {
		{852, 0, 0, "short request of 852 bytes from node 1"},
		{900, 0, 0, "short request of 900 bytes from node 1"},
		{RM_REQUEST_SIZE, 0xFFFFFFFF, 0x7fffffff,
		 "bad suspended count 2147483647 from node 1"},
		{RM_REQUEST_SIZE, 0, -1, "bad suspended count -1 from node 1"},
		{RM_REQUEST_SIZE, 0, 2, "bad suspended count 2 from node 1"},
	};
	for (const auto &r : registers) {
		send_request(kAsync, reg(r.suspended), r.size, 1, r.claimed);
		EXPECT_TRUE(nk::printk_wait_for(r.refusal, 5000)) << r.refusal;
		rm_node_config row = get(1);
		EXPECT_EQ(row.state, RM_STATE_NONE) << r.refusal;
		EXPECT_EQ(row.present, 0) << r.refusal;
		EXPECT_EQ(row.roles, 0u) << r.refusal;
	}

	/* A waiting caller of a short request is told so. */
	rm_request cfg{};
	cfg.request = RQ_RM_CONFIG;
	cfg.subcmd = CONFIG_GET;
	std::vector<char> buf(300);
	memcpy(buf.data(), &cfg, 300);
	auto *h = (ipc_header *)buf.data();
	h->code = RQ_RESOURCE_CODE;
	h->dest = 0;
	int fd = send_raw(kSync, 300, buf.data(), 300);
	Frame f;
	std::vector<char> data;
	ASSERT_TRUE(answer(fd, 5000, f, data));
	::close(fd);
	EXPECT_EQ(f.kind, (uint32_t)kReply);
	ASSERT_EQ(data.size(), (size_t)RM_REPLY_SIZE);
	EXPECT_EQ(((rm_reply *)data.data())->status, -EINVAL);

	/* CONFIG_GET_SYS whose list count runs past what arrived. */
	std::vector<char> gs_req(RM_REQUEST_SIZE);
	cfg.subcmd = CONFIG_GET_SYS;
	auto *gs = (rm_get_sys *)cfg.payload;
	gs->n = 4;
	gs->count = 1LL << 40;
	memcpy(gs_req.data(), &cfg, sizeof cfg);
	h = (ipc_header *)gs_req.data();
	h->code = RQ_RESOURCE_CODE;
	h->size = RM_REQUEST_SIZE;
	h->dest = 0;
	fd = send_raw(kSync, RM_REQUEST_SIZE, gs_req.data(), RM_REQUEST_SIZE);
	ASSERT_TRUE(answer(fd, 5000, f, data));
	::close(fd);
	ASSERT_EQ(data.size(), (size_t)RM_REPLY_SIZE);
	EXPECT_EQ(((rm_reply *)data.data())->status, -EINVAL);

	/* A sender that is no node, or a request meant for another node. */
	send_request(kAsync, reg(0), RM_REQUEST_SIZE, 99999);
	send_request(kAsync, reg(0), RM_REQUEST_SIZE, -1);
	rm_request other = reg(0);
	other.hdr.dest = 2;
	std::vector<char> o(sizeof other);
	memcpy(o.data(), &other, sizeof other);
	((ipc_header *)o.data())->code = RQ_RESOURCE_CODE;
	((ipc_header *)o.data())->sender = 1;
	((ipc_header *)o.data())->dest = 2;
	::close(send_raw(kAsync, sizeof other, o.data(), sizeof other));

	/* Still serving: a whole REGISTER from node 1 is taken. */
	send_request(kAsync, reg(0), RM_REQUEST_SIZE, 1);
	ASSERT_TRUE(testsupport::wait_until([&] { return get(1).present; }));
	rm_node_config row = get(1);
	EXPECT_EQ(row.ncpus, 7);
	EXPECT_EQ(row.roles, (uint32_t)RM_ROLE_C);
	std::string state = nk::read_file("/proc/vdxsib/state");
	EXPECT_NE(state.find("dropped request from 99999 to 0"),
		  std::string::npos)
		<< state;
	EXPECT_NE(state.find("dropped request from 1 to 2"), std::string::npos)
		<< state;
}

TEST_F(HostilePeer, BadFramesAndSilentPeersAreDropped)
{
	/* Frames the node must not read: too large, too small, unknown. Each
	 * connection ends at once, without waiting for the data. */
	const struct {
		uint32_t kind, len;
	} frames[] = {
		{kAsync, 16u << 20},
		{kSync, 64u << 20},
		{kAsync, 0xFFFFFFFF},
		{kSync, IPC_MAX_MESSAGE + 1},
		{kAsync, 100},
		{kReply, 8},
		{99, 0},
	};
	for (const auto &fr : frames) {
		auto start = std::chrono::steady_clock::now();
		int fd = send_raw(fr.kind, fr.len, nullptr, 0);
		Frame f;
		std::vector<char> data;
		EXPECT_TRUE(answer(fd, 3000, f, data))
			<< fr.kind << " " << fr.len;
		EXPECT_EQ(f.kind, 0u);
		EXPECT_LT(std::chrono::steady_clock::now() - start,
			  std::chrono::milliseconds(500))
			<< fr.kind << " " << fr.len;
		::close(fd);
	}

	/* A peer that says nothing, or stops half way, is dropped after the
	 * node's time-out (1 s here). */
	for (size_t part : {0, 10}) {
		int fd = connect_node();
		Frame hdr{kAsync, RM_REQUEST_SIZE, 0, 0};
		if (part)
			::send(fd, &hdr, part, MSG_NOSIGNAL);
		Frame f;
		std::vector<char> data;
		EXPECT_TRUE(answer(fd, 4000, f, data)) << part;
		EXPECT_EQ(f.kind, 0u);
		::close(fd);
	}

	/* Still serving. */
	rm_node_config c{};
	EXPECT_EQ(config(CONFIG_GET, (uint64_t)&c), 0);
	EXPECT_EQ(c.roles, (uint32_t)RM_ROLE_R);
}

class CrowdedNode : public HostilePeer
{
      protected:
	CrowdedNode()
	{
		ipc_params_ = "max_conns=4";
	}
};

TEST_F(CrowdedNode, SilentPeersHoldNoMoreThanTheLimit)
{
	/* Twice the limit of silent peers: the node serves four at a time,
	 * drops each after its time-out, and then serves the rest. */
	std::vector<int> silent;
	for (int i = 0; i < 8; i++)
		silent.push_back(connect_node());
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	auto start = std::chrono::steady_clock::now();
	rm_node_config c{};
	EXPECT_EQ(config(CONFIG_GET, (uint64_t)&c), 0);
	EXPECT_GE(std::chrono::steady_clock::now() - start,
		  std::chrono::milliseconds(800));
	for (int fd : silent) {
		Frame f;
		std::vector<char> data;
		EXPECT_TRUE(answer(fd, 4000, f, data));
		EXPECT_EQ(f.kind, 0u);
		::close(fd);
	}
}

TEST_F(HostilePeer, PutsGoOnlyIntoKnownMappings)
{
	char target[64] = {};
	void *h1 = map_ipc_memory((unsigned long)target, sizeof target, 0);
	void *h2 = map_ipc_memory((unsigned long)target, sizeof target, 0);
	ASSERT_NE(h1, nullptr);
	ASSERT_NE(h2, nullptr);
	uint64_t a = (uint64_t)h1, b = (uint64_t)h2;
	/* Not a count another node could follow. */
	EXPECT_NE(b, a + 1);
	EXPECT_GT((std::max)(a, b), 1ULL << 20);

	const char bytes[8] = {'p', 'u', 't', 0, 1, 2, 3, 4};
	auto put = [&](uint64_t handle, uint64_t addr, uint32_t len) {
		int fd = send_raw(kPut, len, bytes, (std::min<size_t>)(len, 8),
				  handle, addr);
		Frame f;
		std::vector<char> data;
		bool answered = answer(fd, 3000, f, data);
		::close(fd);
		EXPECT_TRUE(answered);
		return f.kind == kPutAck ? (long)f.handle : 1L;
	};
	const struct {
		uint64_t handle, addr;
		uint32_t len;
	} refused[] = {
		{0, (uint64_t)target, 8},
		{1, (uint64_t)target, 8},
		{2, (uint64_t)target, 8},
		{a + 1, (uint64_t)target, 8},
		{a ^ 1, (uint64_t)target, 8},
		{a, (uint64_t)target + 60, 8},	  /* past its end */
		{a, (uint64_t)target - 8, 8},	  /* before it */
		{a, (uint64_t)target, 16u << 20}, /* more than it holds */
	};
	for (const auto &r : refused) {
		EXPECT_EQ(put(r.handle, r.addr, r.len), -EFAULT)
			<< r.handle << " " << r.addr << " " << r.len;
		EXPECT_EQ(std::string(target, sizeof target),
			  std::string(sizeof target, '\0'));
	}
	EXPECT_EQ(put(a, (uint64_t)target + 8, 8), 0);
	EXPECT_EQ(std::string(target + 8, 8), std::string(bytes, 8));
	unmap_ipc_memory(h1, (unsigned long)target);
	unmap_ipc_memory(h2, (unsigned long)target);
	EXPECT_EQ(put(a, (uint64_t)target, 8), -EFAULT);
}

} // namespace
