// The self tests across the interconnect: two node processes on the fabric,
// node 1 running the server side of each case through its /dev/kb_test and
// node 2 the client side against it. The nodes take turns through files in
// a shared directory:
// the server says it is waiting, the client runs and says it is done, the
// server's run, which only ends on a signal, is then interrupted, and the
// server says it has ended before the client moves on.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "fabric.h"
#include "node_procs.h"
#include "uk_fixture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#include <linux/sched.h>

#include "nk/files.h"
#include "nk/modules.h"
#include "nk/node.h"

#include "../selftest.h"

namespace fs = std::filesystem;

namespace
{

using uktest::Proc;

constexpr u32 kServer = 1, kClient = 2;
constexpr int kWaitMs = 120000;

int count(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos;
	     at = text.find(what, at + 1))
		n++;
	return n;
}

struct Case {
	int test;
	int size, step, repeat;
	const char *client_line; // a line the client's side prints once its run
				 // passed
};

// Every case that sends something, but two left to the one-node run:
// callback's client waits for the server's callback count, which only one
// node shares, and align's 12529 round trips take seconds there rather
// than minutes.
const Case kCases[] = {
	{1, 4096, 0, 0, "PTL_EVENT_REPLY_END"},
	{2, 4096, 0, 0, "PTL_EVENT_ACK"},
	{3, 1024, 0, 0, "PTL_EVENT_SEND_END"},
	{4, 2048, 0, 0, "window:"},
	{5, 1024, 0, 0, "PTL_EVENT_SEND_END"},
	{6, 4096, 1024, 3, "PTL_EVENT_ACK"},
	{7, 100, 0, 0, "PTL_EVENT_ACK"},
	{8, 300, 0, 0, "PTL_EVENT_ACK"},
	{9, 64, 0, 0, "PTL_EVENT_ACK"},
	{10, 12345, 0, 0, "PTL_EVENT_ACK"},
	{11, 64, 0, 0, "PTL_EVENT_SEND_END"},
	{12, 64, 0, 0, "PTL_EVENT_SEND_END"},
	{13, 1000, 0, 0, "DONE"},
	{14, 256, 0, 0, "Incoming reply with uid: "},
	{15, 64, 0, 5, "Portals latency test"},
	{17, 512, 0, 0, "PTL_EVENT_ACK"},
};
// The request-and-bulk emulation is driven the same way (serve and call take
// no case for it).
constexpr int kLustre = 100;

// The device as a root process of this node uses it.
class KbTest
{
      public:
	KbTest() : p_("kbtest")
	{
		nk::mknod("/dev/kb_test", KB_TEST_MAJOR, 0, 0600);
		fd_ = int(p_.open("/dev/kb_test"));
	}
	~KbTest()
	{
		p_.close(fd_);
	}
	bool ok() const
	{
		return fd_ >= 0;
	}
	Proc &proc()
	{
		return p_;
	}

	long setup(unsigned cmd, u32 *handle, ptl_process_id *id)
	{
		unsigned long out = p_.alloc(16),
			      args = p_.alloc(sizeof(kb_test_setup_args));
		kb_test_setup_args a{NAL_NTNAL, 0, out, out + 8};
		p_.put(args, &a, sizeof(a));
		long rc = p_.ioctl(fd_, cmd, args);
		*handle = p_.peek<u32>(out);
		*id = p_.peek<ptl_process_id>(out + 8);
		return rc;
	}
	long run(const kb_test_run_args &a, unsigned cmd)
	{
		unsigned long args = p_.alloc(sizeof(a));
		p_.put(args, &a, sizeof(a));
		return p_.ioctl(fd_, cmd, args);
	}

      private:
	Proc p_;
	int fd_ = -1;
};

std::string step_file(const std::string &dir, int step, const char *what)
{
	return dir + "/" + std::to_string(step) + "." + what;
}

bool wait_file(const std::string &p)
{
	return sim::wait_file(p, kWaitMs);
}

// Whole or not at all: the other node may look at any moment.
void put_file(const std::string &p, const std::string &text)
{
	std::ofstream(p + ".tmp") << text;
	fs::rename(p + ".tmp", p);
}

// The server side of one step: set up, start the run, say where to send once
// it waits, and end it on a signal once the client is done.
int serve(u32 nid, KbTest &kb, const std::string &dir, int step, const Case *c)
{
	unsigned setup_cmd = c ? KB_TEST_SETUP : KB_TEST_SETUP_LUSTRE;
	unsigned run_cmd = c ? KB_TEST_RUN : KB_TEST_RUN_LUSTRE;
	u32 handle;
	ptl_process_id id;
	NODE_CHECK(kb.setup(setup_cmd, &handle, &id) == 0,
		   "server setup fails");
	kb_test_run_args a{};
	a.test = c ? c->test : 0;
	a.ni = handle;
	a.server = 1;
	a.size = c ? c->size : 10000;
	a.repeat = c ? c->repeat : 0;
	nk::printk_clear();
	std::atomic<long> rc{-100};
	task_struct *t = kb.proc().task();
	std::thread server([&] { rc = kb.run(a, run_cmd); });
	// Waiting: asleep in the run, its receive side in place.
	bool waiting = testsupport::wait_until(
		[&] {
			return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) ==
				       TASK_INTERRUPTIBLE &&
			       (c ||
				nk::printk_contains(
					"ptlrpc_init_srv: n_active_rqbds=64"));
		},
		kWaitMs);
	if (waiting) {
		put_file(step_file(dir, step, "ready"),
			 std::to_string(id.nid) + " " + std::to_string(id.pid));
		waiting = wait_file(step_file(dir, step, "done"));
	}
	send_sig(SIGINT, t, 1);
	server.join();
	flush_signals(t);
	// The client's node stays until the server's run has ended: what its
	// side still owes (acknowledgements, releases) must reach us first.
	put_file(step_file(dir, step, "ended"), "1");
	NODE_CHECK(waiting,
		   "the client never came for step " + std::to_string(step));
	NODE_CHECK(rc.load() == 0, "server run of step " +
					   std::to_string(step) + " answered " +
					   std::to_string(rc.load()));
	if (!c)
		NODE_CHECK(nk::printk_contains("free eq, ni\n") &&
				   !nk::printk_contains("left in place") &&
				   !nk::printk_contains("corrupted") &&
				   !nk::printk_contains("data failure"),
			   "request-and-bulk server did not end clean");
	return 0;
}

int call(u32 nid, KbTest &kb, const std::string &dir, int step, const Case *c)
{
	NODE_CHECK(wait_file(step_file(dir, step, "ready")),
		   "the server never came up");
	ptl_process_id target{};
	{
		unsigned n = 0, p = 0;
		std::ifstream(step_file(dir, step, "ready")) >> n >> p;
		target.nid = n;
		target.pid = u16(p);
	}
	NODE_CHECK(target.nid == kServer, "the server names another node");
	u32 handle;
	ptl_process_id id;
	NODE_CHECK(kb.setup(c ? KB_TEST_SETUP : KB_TEST_SETUP_LUSTRE, &handle,
			    &id) == 0,
		   "client setup fails");
	kb_test_run_args a{};
	a.test = c ? c->test : 0;
	a.ni = handle;
	a.client = 1;
	a.target = target;
	a.timeout = 60;
	nk::printk_clear();
	long rc;
	if (c) {
		a.size = c->size;
		a.step = c->step;
		a.repeat = c->repeat;
		rc = kb.run(a, KB_TEST_RUN);
		NODE_CHECK(rc == 0, "case " + std::to_string(c->test) +
					    " failed " + std::to_string(rc));
		NODE_CHECK(!nk::printk_contains("timed out"),
			   "case " + std::to_string(c->test) + " timed out");
		NODE_CHECK(nk::printk_contains(c->client_line),
			   "case " + std::to_string(c->test) + " lacks " +
				   c->client_line);
	} else {
		a.size = 10000;
		a.repeat = 10;
		a.lus_cmd = 2;
		a.lus_pgoff = 100;
		rc = kb.run(a, KB_TEST_RUN_LUSTRE);
		std::string log = nk::printk_log();
		NODE_CHECK(rc == 0, "request-and-bulk client failed");
		NODE_CHECK(count(log, "client_bulk_callback: 10 client "
				      "requests done\n") == 1,
			   "request-and-bulk client did not finish");
		NODE_CHECK(count(log, "corrupted") == 0 &&
				   count(log, "ERROR") == 0,
			   "bad bulk data");
	}
	put_file(step_file(dir, step, "done"), "1");
	NODE_CHECK(wait_file(step_file(dir, step, "ended")),
		   "the server's run never ended");
	return 0;
}

int node_main(u32 nid, const std::string &dir)
{
	nk::NodeConfig cfg;
	cfg.nid = int(nid);
	cfg.clock = nk::ClockMode::RealTime;
	nk::NodeScope node(cfg);
	NODE_CHECK(nk::module_load("wyrmnet", "") == 0,
		   "wyrmnet does not load");
	int rc = 0;
	{
		fabric::ChipLink link(nid, dir);
		KbTest kb;
		NODE_CHECK(kb.ok(), "no /dev/kb_test");
		int step = 0;
		for (const Case &c : kCases) {
			rc = nid == kServer ? serve(nid, kb, dir, step, &c)
					    : call(nid, kb, dir, step, &c);
			if (rc)
				break;
			step++;
		}
		if (!rc)
			rc = nid == kServer
				     ? serve(nid, kb, dir, kLustre, nullptr)
				     : call(nid, kb, dir, kLustre, nullptr);
		NODE_CHECK(nautrel::chip().violations().empty(),
			   "the chip saw contract violations");
	}
	nk::module_unload("wyrmnet");
	return rc;
}

TEST(SelfTestFabric, EveryCaseBetweenTwoNodes)
{
	testsupport::TempDir dir;
	sim::NodeProcs nodes(std::chrono::seconds(600));
	for (u32 nid : {kServer, kClient})
		ASSERT_TRUE(nodes.start(
			nid, "selftest_node",
			{"--node", std::to_string(nid), dir.path().string()}));
	nodes.wait_all();
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 4 && std::string(argv[1]) == "--node")
		return node_main(u32(atoi(argv[2])), argv[3]);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
