// /dev/kb_test and the self-test cases it runs: the ioctl records and their
// refusals, the data pattern and buffer helpers, and every case run through
// the device as server and client on one node over the loopback path.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "uk_fixture.h"
#include "testsupport/wait.h"

#include <linux/capability.h>
#include <linux/sched.h>
#include <linux/vmalloc.h>

#include "nk/files.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "nk/task.h"

#include "../selftest.h"

namespace
{

using uktest::Proc;

int count(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos;
	     at = text.find(what, at + 1))
		n++;
	return n;
}

constexpr u32 kNid = 9;
constexpr u32 kNi = NAL_NTNAL; // the kernel bridge over the Nautrel layer

// A node with wyrmnet loaded on a real-time clock, and a root process that
// holds /dev/kb_test open.
class SelfTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet", ""), 0);
		nk::mknod("/dev/kb_test", KB_TEST_MAJOR, 0, 0600);
		fd_ = int(p_.open("/dev/kb_test"));
		ASSERT_GE(fd_, 0);
	}
	void TearDown() override
	{
		p_.close(fd_);
		p_.exit();
		nk::module_unload("wyrmnet");
	}

	// Setup: the ioctl's answer, with the handle and id it wrote back.
	long setup(u32 ni, unsigned cmd = KB_TEST_SETUP, int debug = 0)
	{
		unsigned long out = p_.alloc(16),
			      args = p_.alloc(sizeof(kb_test_setup_args));
		kb_test_setup_args a{ni, debug, out, out + 8};
		p_.put(args, &a, sizeof(a));
		long rc = p_.ioctl(fd_, cmd, args);
		// A refused setup leaves the one before it in force.
		if (rc == 0) {
			handle_ = p_.peek<u32>(out);
			id_ = p_.peek<ptl_process_id>(out + 8);
		}
		return rc;
	}
	long run(kb_test_run_args a, unsigned cmd = KB_TEST_RUN)
	{
		unsigned long args = p_.alloc(sizeof(a));
		p_.put(args, &a, sizeof(a));
		return p_.ioctl(fd_, cmd, args);
	}
	// Both sides of a case on this node.
	kb_test_run_args local(int test, int size, int step = 0, int soff = 0,
			       int coff = 0)
	{
		kb_test_run_args a{};
		a.test = test;
		a.ni = handle_;
		a.server = a.client = 1;
		a.target = id_;
		a.size = size;
		a.soffset = soff;
		a.coffset = coff;
		a.step = step;
		a.timeout = 20;
		return a;
	}
	// A request-and-bulk run, in a thread of its own: a run that has not
	// ended by the deadline is ended by a signal and fails.
	long run_lustre(kb_test_run_args a, int deadline_ms = 120000)
	{
		std::atomic<bool> done{false};
		long rc = -1;
		std::thread t([&] {
			rc = run(a, KB_TEST_RUN_LUSTRE);
			done = true;
		});
		bool ended = testsupport::wait_until(
			[&] { return done.load(); }, deadline_ms);
		if (!ended)
			send_sig(SIGINT, p_.task(), 1);
		t.join();
		flush_signals(p_.task());
		EXPECT_TRUE(ended) << "the run did not end by itself\n"
				   << nk::printk_log();
		return rc;
	}
	// A request-and-bulk run on this node: n requests of size bytes at page
	// offset pgoff with command cmd.
	kb_test_run_args lustre(int cmd, int size, int pgoff, int n,
				int server = 1, int client = 1)
	{
		kb_test_run_args a = local(0, size);
		a.server = server;
		a.client = client;
		a.repeat = n;
		a.lus_cmd = cmd;
		a.lus_pgoff = pgoff;
		return a;
	}

	nk::NodeScope node_{[] {
		nk::NodeConfig c;
		c.nid = kNid;
		c.clock = nk::ClockMode::RealTime;
		return c;
	}()};
	Proc p_{"kbtest"};
	int fd_ = -1;
	u32 handle_ = 0;
	ptl_process_id id_{};
};

TEST_F(SelfTest, IoctlRefusals)
{
	ASSERT_EQ(setup(kNi), 0);
	EXPECT_EQ(id_.nid, kNid);
	// A second setup would orphan the first one's queues.
	EXPECT_EQ(setup(kNi), -EBUSY);

	struct {
		const char *what;
		unsigned cmd;
		long want;
	} cmds[] = {
		{"type u", 0xC0187500, -ENOTTY},
		{"number 5", 0xC0387605, -ENOTTY},
		{"number 2", 0xC0387602, -ENOSYS},
		{"setup with the run's size", 0xC0387600, -ENOSYS},
		{"read-only run", 0x80387601, -ENOSYS},
	};
	for (auto &c : cmds)
		EXPECT_EQ(p_.ioctl(fd_, c.cmd, p_.alloc(64)), c.want) << c.what;
	EXPECT_EQ(p_.ioctl(fd_, KB_TEST_RUN, 0x1000), -EFAULT);
	EXPECT_EQ(p_.ioctl(fd_, KB_TEST_SETUP, 0x1000), -EFAULT);

	struct {
		const char *what;
		int test, size, step;
	} bad[] = {{"index 20", 20, 0, 0},
		   {"index -1", -1, 0, 0},
		   {"size -1", 6, -1, 0},
		   {"step -1", 6, 16, -1}};
	for (auto &b : bad) {
		kb_test_run_args a = local(b.test, b.size, b.step);
		EXPECT_EQ(run(a), -EINVAL) << b.what;
		EXPECT_EQ(run(a, KB_TEST_RUN_LUSTRE), -EINVAL) << b.what;
	}
	// The refusals left the setup for its run, which ends on its ACK.
	nk::printk_clear();
	EXPECT_EQ(run(local(6, 64)), 0);
	EXPECT_EQ(setup(kNi), 0);
	EXPECT_EQ(run(local(6, 16)), 0);
	EXPECT_EQ(count(nk::printk_log(), "PTL_EVENT_ACK"), 2)
		<< nk::printk_log();
	EXPECT_FALSE(nk::printk_contains("timed out"));
}

TEST_F(SelfTest, SetupFailuresLeaveNothingOpen)
{
	nk::printk_clear();
	EXPECT_EQ(setup(9), 1);
	EXPECT_TRUE(nk::printk_contains("PtlNIInit error PTL_IFACE_INVALID\n"));
	// Nothing waits for a run: a good setup follows at once.
	EXPECT_EQ(setup(kNi), 0);
	EXPECT_NE(handle_, 0xffffu);
	EXPECT_EQ(run(local(6, 16)), 0);
}

TEST_F(SelfTest, SetupsThatCannotAnswerLeaveNothingOpen)
{
	// The first good setup and its run: the handle any later setup gets
	// while nothing else is open.
	ASSERT_EQ(setup(kNi), 0);
	const u32 first = handle_;
	ASSERT_EQ(run(local(6, 16)), 0);

	unsigned long good = p_.alloc(16);
	unsigned long readonly = static_cast<unsigned long>(p_.map(0, 4096, 1));
	struct {
		const char *what;
		unsigned cmd;
		unsigned long handle_at, id_at;
	} bad[] = {
		{"handle address unmapped", KB_TEST_SETUP, 0x1000, good + 8},
		{"id address unmapped", KB_TEST_SETUP, good, 0x1000},
		{"id address read-only", KB_TEST_SETUP, good, readonly},
		{"request-and-bulk, handle unmapped", KB_TEST_SETUP_LUSTRE,
		 0x1000, good + 8},
		{"request-and-bulk, id read-only", KB_TEST_SETUP_LUSTRE, good,
		 readonly},
	};
	for (auto &b : bad) {
		SCOPED_TRACE(b.what);
		kb_test_setup_args a{kNi, 0, b.handle_at, b.id_at};
		unsigned long args = p_.alloc(sizeof(a));
		p_.put(args, &a, sizeof(a));
		nk::printk_clear();
		EXPECT_EQ(p_.ioctl(fd_, b.cmd, args), -EFAULT);
		// Interface and queues went with the refusal: a setup of either
		// kind opens them anew on the same slot, and its run passes and
		// closes them.
		ASSERT_EQ(setup(kNi, b.cmd), 0);
		EXPECT_EQ(handle_, first);
		if (b.cmd == KB_TEST_SETUP) {
			EXPECT_EQ(run(local(6, 16)), 0);
		} else {
			EXPECT_EQ(
				count(nk::printk_log(), "initialize eq, ni\n"),
				2);
			EXPECT_EQ(count(nk::printk_log(), "free eq, ni\n"), 1);
			EXPECT_EQ(run_lustre(lustre(1, 100, 0, 1)), 0);
			EXPECT_EQ(count(nk::printk_log(), "free eq, ni\n"), 2);
		}
	}
}

TEST_F(SelfTest, OnlyRootOpensTheDevice)
{
	Proc user("user");
	task_struct *t = user.task();
	t->uid = t->euid = 1000;
	cap_lower(t->cap_effective, CAP_SYS_ADMIN);
	nk::mknod("/dev/kb_test_any", KB_TEST_MAJOR, 0, 0666);
	EXPECT_EQ(user.open("/dev/kb_test_any"), -EPERM);
	nk::unlink_node("/dev/kb_test_any");
}

TEST_F(SelfTest, RunFailuresAreCounted)
{
	// A run without a setup reads no queue: every wait fails instead of
	// polling forever, and the close of an unopened interface counts too.
	kb_test_run_args a = local(6, 64);
	a.ni = 0x70007;
	EXPECT_GE(run(a), 3);
	// A server set-up that fails ends the run with one failure, its
	// interface closed.
	ASSERT_EQ(setup(kNi), 0);
	nk::printk_clear();
	EXPECT_EQ(run(local(18, 16)), 1);
	EXPECT_TRUE(nk::printk_contains(
		"init_selflustre_server: NOT SUPPORTED!\n"));
	EXPECT_EQ(setup(kNi), 0);
	a = local(18, 16);
	a.server = 0;
	EXPECT_EQ(run(a), 1);
	EXPECT_FALSE(nk::printk_contains(
		"fini_selflustre_server: NOT SUPPORTED!\n"));
	// The request-and-bulk emulation: a bad interface fails its setup, and
	// a run without a setup says so and touches nothing.
	nk::printk_clear();
	EXPECT_EQ(setup(9, KB_TEST_SETUP_LUSTRE), 1);
	EXPECT_TRUE(nk::printk_contains("PtlNIInit error PTL_IFACE_INVALID\n"));
	EXPECT_EQ(run(lustre(1, 100, 0, 1), KB_TEST_RUN_LUSTRE), 0);
	EXPECT_TRUE(
		nk::printk_contains("run_test_lustre: no interface set up\n"));
}

// Every case with both sides on this node, its result and the lines its
// client prints (the run ends with the client, before the server may have
// seen its last events).
TEST_F(SelfTest, EveryCaseOverLoopback)
{
	struct Case {
		int test;
		const char *name;
		int size, step, repeat;
		std::vector<std::pair<std::string, int>>
			lines; // text, times (-1: at least once)
		int max_offset =
			3; // both buffers are swept through offsets 0 to this
		int timeout = 20;
	} cases[] = {
		{0, "callback", 1024, 0, 0, {{"* ", 1}, {"PTL_EVENT_ACK", 2}}},
		// The server's MD goes with the first get: one size only.
		{1, "get", 4096, 0, 0, {{"PTL_EVENT_REPLY_END", 1}}},
		// Segment lists on this layer need 4-byte aligned joins.
		{2, "iov", 4096, 0, 0, {{"PTL_EVENT_PUT_END", 1}}, 0},
		{3, "limit", 1024, 0, 0, {}},
		{4, "load", 2048, 0, 0, {{"window:", 1}}},
		{5, "meorder", 1024, 0, 0, {}},
		// Five client passes of three acknowledged puts each.
		{6, "put", 4096, 1024, 3, {{"PTL_EVENT_ACK", 15}}},
		{7, "roffset", 100, 0, 0, {{"PTL_EVENT_ACK", 1}}},
		{8, "trunc", 300, 0, 0, {{"PTL_EVENT_ACK", 1}}},
		{9, "update", 64, 0, 0, {{"Success: PTL_", 1}}},
		{10, "phys", 12345, 0, 0, {{"PTL_EVENT_PUT_END", 1}}, 0},
		{11, "zero", 64, 0, 0, {}},
		{12, "0trunc", 64, 0, 0, {{"PTL_EVENT_SEND_END", 6}}},
		{13,
		 "region",
		 1000,
		 0,
		 0,
		 {{"Clearing remote...", 1},
		  {"Sending Stripes...", 1},
		  {"Checking remote...", 1},
		  {"Regetting stripes...", 1},
		  {"DONE", 1}}},
		{14, "uid", 256, 0, 0, {{"Incoming reply with uid: ", 1}}},
		{15,
		 "lat",
		 64,
		 0,
		 5,
		 {{"Portals latency test", 1}, {" PTL_EVENT_PUT_END", 10}}},
		// 1 + 4 + ... + 33^2 = 12529 acknowledgements; the case sweeps
		// the alignments itself.
		{16,
		 "align",
		 0,
		 0,
		 0,
		 {{"new clength: 33\n", 1}, {"new clength: ", 33}},
		 0},
		{17, "nomatch", 512, 0, 0, {{"PTL_EVENT_ACK", 1}}},
		// Nothing is sent: the client ends on its timeout.
		{19,
		 "cow",
		 0,
		 0,
		 0,
		 {{"selfcow test only runs in linux userspace\n", 1},
		  {"timed out", 1}},
		 0,
		 1},
	};
	for (auto &c : cases)
		for (int off = 0; off <= c.max_offset; off += 3) {
			SCOPED_TRACE(std::string(c.name) + " at offset " +
				     std::to_string(off));
			ASSERT_EQ(setup(kNi), 0);
			nk::printk_clear();
			kb_test_run_args a = local(c.test, c.size, c.step, off,
						   c.max_offset - off);
			a.repeat = c.repeat;
			a.timeout = c.timeout;
			EXPECT_EQ(run(a), 0) << nk::printk_log();
			std::string log = nk::printk_log();
			if (c.test != 19) {
				EXPECT_EQ(count(log, "timed out"), 0);
			}
			for (auto &[text, times] : c.lines) {
				if (times < 0) {
					EXPECT_GT(count(log, text), 0) << text;
				} else {
					EXPECT_EQ(count(log, text), times)
						<< text << "\n"
						<< log;
				}
			}
		}
}

// The region case stripes S' = S + S mod 5 bytes five ways; when S' is not
// a multiple of 5 the last stripe carries the remainder.
TEST_F(SelfTest, RegionStripesOfEverySize)
{
	for (int size :
	     {0, 1, 2, 3, 4, 5, 6, 7, 1001, 1002, 1003, 1004, 4099}) {
		SCOPED_TRACE("size " + std::to_string(size));
		ASSERT_EQ(setup(kNi), 0);
		nk::printk_clear();
		EXPECT_EQ(run(local(13, size, 0, 3, 1)), 0) << nk::printk_log();
		EXPECT_EQ(count(nk::printk_log(), "DONE\n"), 1);
	}
}

// Lines no good request-and-bulk run prints.
void expect_clean(const std::string &log)
{
	for (const char *bad :
	     {"corrupted", "data failure", "ERROR", "WRONG", "BAD EVENT",
	      "still held", "left in place", "error"})
		EXPECT_EQ(count(log, bad), 0) << bad << "\n" << log;
}

TEST_F(SelfTest, RequestAndBulkOverLoopback)
{
	struct {
		const char *what;
		int cmd, size, pgoff, n;
	} runs[] = {
		// Command 2 alternates server puts and gets; a client MD takes
		// only
		// the operation its request named, so finishing shows they
		// matched.
		{"alternating puts and gets", 2, 10000, 100, 10},
		{"server gets across a page end", 0, 100, 4000, 4},
		{"server puts whole pages", 1, 8192, 0, 3},
		{"empty payloads", 1, 0, 0, 2},
	};
	for (auto &r : runs) {
		SCOPED_TRACE(r.what);
		nk::printk_clear();
		ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
		EXPECT_EQ(id_.nid, kNid);
		EXPECT_EQ(run_lustre(lustre(r.cmd, r.size, r.pgoff, r.n)), 0);
		std::string log = nk::printk_log();
		EXPECT_EQ(count(log, "initialize eq, ni\n"), 1);
		EXPECT_EQ(count(log, "ptlrpc_init_srv: n_active_rqbds=64, "
				     "OST_TESTREQSIZE=256\n"),
			  1);
		EXPECT_EQ(count(log,
				"client_bulk_callback: " + std::to_string(r.n) +
					" client requests done\n"),
			  1)
			<< log;
		EXPECT_EQ(count(log, "free eq, ni\n"), 1);
		expect_clean(log);
	}
}

TEST_F(SelfTest, RequestAndBulkSharesOneInterface)
{
	// A second setup while the first is in use reuses interface and queue;
	// the run that drops the last hold frees them.
	nk::printk_clear();
	ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
	u32 first = handle_;
	ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
	EXPECT_EQ(handle_, first);
	EXPECT_EQ(count(nk::printk_log(), "initialize eq, ni\n"), 1);

	// Page offsets outside a page and payloads no server takes are refused;
	// the server each run set up goes again and its hold on the interface
	// with it, the last one freeing it.
	struct {
		int size, pgoff;
		const char *says;
	} refused[] = {
		{100, 4096,
		 "run_test_lustre: starting page offset larger/equal than a "
		 "page!\n"},
		{100, -1,
		 "run_test_lustre: starting page offset larger/equal than a "
		 "page!\n"},
		{(1 << 20) + 1, 0,
		 "run_test_lustre: payload of 1048577 bytes above 1048576\n"},
	};
	for (auto &r : refused) {
		ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
		nk::printk_clear();
		EXPECT_EQ(run_lustre(lustre(1, r.size, r.pgoff, 1)), 0);
		EXPECT_TRUE(nk::printk_contains(r.says)) << nk::printk_log();
		EXPECT_FALSE(nk::printk_contains("client requests done"));
		EXPECT_FALSE(nk::printk_contains("free eq, ni\n"));
	}
	// Two setups above the three runs' holds: two runs still to go.
	EXPECT_EQ(run_lustre(lustre(1, 100, 4096, 1)), 0);
	EXPECT_FALSE(nk::printk_contains("free eq, ni\n"));
	EXPECT_EQ(run_lustre(lustre(1, 100, 4096, 1)), 0);
	EXPECT_TRUE(nk::printk_contains("free eq, ni\n"));

	nk::printk_clear();
	ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
	EXPECT_TRUE(nk::printk_contains("initialize eq, ni\n"));
	EXPECT_EQ(run_lustre(lustre(0, 5000, 7, 2)), 0);
	EXPECT_TRUE(nk::printk_contains(
		"client_bulk_callback: 2 client requests done\n"));
	expect_clean(nk::printk_log());
}

TEST_F(SelfTest, RequestAndBulkRepostsFullBuffers)
{
	// 32 requests fill a buffer; once 32 or fewer remain posted, drained
	// ones go up again. 1100 requests run past that point.
	nk::printk_clear();
	ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
	EXPECT_EQ(run_lustre(lustre(2, 16, 5, 1100)), 0);
	std::string log = nk::printk_log();
	EXPECT_EQ(
		count(log, "client_bulk_callback: 1100 client requests done\n"),
		1);
	EXPECT_GT(count(log, "ost_thread: re-posted rqbds, n_active_rqbds="),
		  0);
	expect_clean(log);
}

TEST_F(SelfTest, RequestAndBulkServerEndsOnSignal)
{
	ASSERT_EQ(setup(kNi, KB_TEST_SETUP_LUSTRE), 0);
	nk::printk_clear();
	std::atomic<long> rc{-100};
	std::thread server([&] {
		rc = run(lustre(0, 0, 0, 0, 1, 0), KB_TEST_RUN_LUSTRE);
	});
	EXPECT_TRUE(testsupport::wait_until(
		[] {
			return nk::printk_contains(
				"ptlrpc_init_srv: n_active_rqbds=64");
		},
		60000));

	// Requests the server cannot act on are dropped, whoever sends them.
	struct {
		const char *what;
		int size, offset;
		u64 len;
	} bad[] = {{"page offset 4096", 100, 4096, 256},
		   {"negative size", -1, 0, 256},
		   {"huge size", 1 << 30, 0, 256},
		   {"short", 100, 0, 95}};
	for (auto &b : bad) {
		SCOPED_TRACE(b.what);
		nk::printk_clear();
		u8 *msg = static_cast<u8 *>(vmalloc(256));
		std::memset(msg, 0, 256);
		u32 magic = 0xF00D;
		std::memcpy(msg + 16, &magic, 4);
		std::memcpy(msg + 24, &b.size, 4);
		std::memcpy(msg + 28, &b.offset, 4);
		ptl_md_desc md{u64(uintptr_t(msg)), b.len, 1, 0, 0,
			       PTL_HANDLE_NONE,	    0};
		u32 mdh;
		ASSERT_EQ(PtlMDBind(handle_, md, 1, &mdh), PTL_OK);
		ASSERT_EQ(PtlPut(mdh, 1, id_, 6, 0, 0, 0, 0), PTL_OK);
		EXPECT_TRUE(testsupport::wait_until(
			[] {
				return nk::printk_contains(
					"request_in_callback: dropping");
			},
			60000));
		// Sent: the MD went with its one operation.
		EXPECT_TRUE(testsupport::wait_until(
			[&] { return PtlMDUnlink(mdh) != PTL_OK; }, 60000));
		vfree(msg);
	}
	EXPECT_EQ(rc.load(), -100);

	send_sig(SIGINT, p_.task(), 1);
	server.join();
	flush_signals(p_.task());
	EXPECT_EQ(rc.load(), 0);
	EXPECT_TRUE(nk::printk_contains("free eq, ni\n"));
	EXPECT_FALSE(nk::printk_contains("left in place"));
}

TEST(SelfTestPattern, VerifyFillsThenChecks)
{
	nk::NodeScope node;
	u8 buf[8];
	std::memset(buf, 0xA5, sizeof(buf));
	EXPECT_EQ(verify(buf, 8), 0);
	const u8 want[8] = {0x01, 0x00, 0x38, 0x6C, 0x1E, 0xEF, 0x6F, 0x67};
	EXPECT_EQ(std::memcmp(buf, want, 8), 0);
	EXPECT_EQ(verify(buf, 8), -1);
	buf[5] ^= 1;
	buf[7] ^= 1;
	EXPECT_EQ(verify(buf, 8), 5);

	// Across segments the pattern runs on; a mismatch names its segment.
	u8 a[3], b[5];
	api_iov v[2] = {{u64(uintptr_t(a)), 3}, {u64(uintptr_t(b)), 5}};
	verify_iov(v, 2, nullptr);
	EXPECT_EQ(std::memcmp(a, want, 3), 0);
	EXPECT_EQ(std::memcmp(b, want + 3, 5), 0);
	b[2] = 0;
	EXPECT_EQ(verify_iov(v, 2, nullptr), (s64(1) << 32) | 2);
}

TEST(SelfTestPattern, SegmentListsOfEveryTotal)
{
	nk::NodeScope node;
	for (u64 total : {0, 1, 2, 3, 7, 8, 9, 100, 4099}) {
		for (int round = 0; round < 20; round++) {
			ptl_md_desc r{};
			ASSERT_EQ(alloc_iov_region(&r, total, -1, 0x5,
						   PTL_HANDLE_NONE, 3),
				  0);
			if (total == 0) {
				EXPECT_EQ(r.length, 0u);
				EXPECT_EQ(r.options & PTL_MD_IOVEC, 0u);
			} else {
				auto *v = reinterpret_cast<api_iov *>(r.start);
				u64 sum = 0;
				ASSERT_GE(r.length, 1u);
				ASSERT_LE(r.length, 6u);
				for (u64 i = 0; i < r.length; i++)
					sum += v[i].len;
				EXPECT_EQ(sum, total);
				EXPECT_EQ(v[0].base & 3, 3u);
				EXPECT_EQ(r.options, 0x25u);
			}
			dealloc_iov_region(&r);
		}
	}
}

} // namespace
