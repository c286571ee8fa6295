// The kernel API over the kernel bridge, as a kernel client uses it: the
// interface table, event queues read from their rings, polling budgets,
// the retry on PTL_AGAIN, memory-list conversion and the credit wait.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_layer.h"
#include "ptl_api.h"

#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <asm/io.h>
#include <asm/semaphore.h>

#include "nk/context.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "nk/task.h"
#include "testsupport/wait.h"

namespace
{

// Runs each test against the real library and kernel bridge, with only the chip layer replaced by
// a fake. The node and the loaded module are shared by the whole suite, while the fake layer's
// state, its slot in nal_table and the Portals library are set up afresh for each test. Tests open
// interfaces through the public API and use nal_of to reach the library side of the same
// interface, where they write events or call the bridge's callbacks directly. They may leave
// interfaces open, since teardown shuts the library down and then checks that no layer private is
// still live.
class Kapi : public ::testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		node_ = new nk::NodeScope;
		ASSERT_EQ(nk::module_load("wyrmnet", ""), 0);
	}
	static void TearDownTestSuite()
	{
		nk::module_unload("wyrmnet");
		delete node_;
		node_ = nullptr;
	}
	void SetUp() override
	{
		fake::layer = fake::Layer{};
		nal_table[NAL_NTNAL] = fake::init;
		ASSERT_EQ(PtlInit(nullptr), PTL_OK);
	}
	void TearDown() override
	{
		// The shutdown comes before the slot is cleared and the count is read, because it is what
		// closes the interfaces a test left open.
		PtlFini();
		nal_table[NAL_NTNAL] = nullptr;
		EXPECT_EQ(fake::layer.live_private, 0);
	}

	u32 open_ni(u16 pid = PTL_PID_ANY)
	{
		ni_limits want = fake::small_limits(16, 4, 8);
		u32 h = 0;
		EXPECT_EQ(PtlNIInit(NAL_NTNAL, pid, &want, nullptr, &h),
			  PTL_OK);
		return h;
	}
	// Goes from an API handle to the library's nal_cb by way of the process id, the key both sides
	// share.
	nal_cb *nal_of(u32 ni)
	{
		ptl_process_id id{};
		EXPECT_EQ(PtlGetId(ni, &id), PTL_OK);
		return nal_from_pid(id.pid);
	}

	static inline nk::NodeScope *node_;
};

TEST_F(Kapi, InterfaceTable)
{
	int max = 0;
	EXPECT_EQ(PtlInit(&max), PTL_OK);
	EXPECT_EQ(max, 8);

	std::vector<u32> open;
	for (int i = 0; i < 8; i++)
		open.push_back(open_ni());
	// The interface index sits from bit 16 up, so index 3 gives 0x3 in the high half; other
	// handles carry it there too.
	EXPECT_EQ(open[3], 0x30003u);
	int live = fake::layer.live_private;
	u32 h = 0;
	EXPECT_EQ(PtlNIInit(4 << 16 | NAL_NTNAL, PTL_PID_ANY, nullptr, nullptr,
			    &h),
		  PTL_NO_SPACE);
	// The refused ninth interface left nothing open behind it.
	EXPECT_EQ(fake::layer.live_private, live);

	struct {
		u32 ni;
		int rc;
	} refused[] = {{1 << 16 | NAL_NTNAL, PTL_IFACE_INVALID},
		       {9, PTL_IFACE_INVALID},
		       {2, PTL_NI_INVALID}};
	// One slot is freed first, so that a full table cannot be what refuses the calls below.
	ASSERT_EQ(PtlNIFini(open[7]), PTL_OK);
	for (auto c : refused)
		EXPECT_EQ(PtlNIInit(c.ni, PTL_PID_ANY, nullptr, nullptr, &h),
			  c.rc)
			<< c.ni;
	EXPECT_EQ(fake::layer.live_private, live - 1);

	ptl_process_id id{};
	// 0x80000 >> 16 is 8, one past the last interface index, 7.
	EXPECT_EQ(PtlGetId(0x80000, &id), PTL_NI_INVALID);
	EXPECT_EQ(PtlNIDebug(open[0], 0), 8);

	char buf[16];
	PtlSnprintHandle(buf, sizeof(buf), 0x30005);
	EXPECT_STREQ(buf, "0x30005");
}

// Four threads hold at most four of the eight interfaces at a time, so a full table never explains
// a failure here.
TEST_F(Kapi, ConcurrentOpenAndClose)
{
	std::atomic<int> failures{0};
	std::vector<std::thread> ts;
	for (int t = 0; t < 4; t++)
		ts.emplace_back([&] {
			for (int i = 0; i < 20; i++) {
				u32 h = 0;
				if (PtlNIInit(NAL_NTNAL, PTL_PID_ANY, nullptr,
					      nullptr, &h) != PTL_OK ||
				    PtlNIFini(h) != PTL_OK)
					failures++;
			}
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(failures, 0);
	EXPECT_EQ(fake::layer.live_private, 0);
}

TEST_F(Kapi, CombinedCallsAndTheirTestQueue)
{
	u32 ni = open_ni(), ref = 0, me = 0, md = 0, eq = 0;
	ptl_process_id any{PTL_NID_ANY, PTL_PID_ANY, 0};
	ASSERT_EQ(PtlMEAttach(ni, 1, any, 0, 0, 0, 1, &ref), PTL_OK);
	char *buf = static_cast<char *>(kmalloc(64, GFP_KERNEL));
	ptl_md_desc d{
		reinterpret_cast<u64>(buf), 64, -1, 0, 3, PTL_HANDLE_NONE, 0};
	// Only the last argument differs from the successful call below: the combined post needs a
	// real queue to test.
	EXPECT_EQ(PtlMEMDPost(ni, ref, any, 1, 0, 0, 1, d, 0, &me, &md,
			      PTL_HANDLE_NONE),
		  PTL_EQ_INVALID);
	ASSERT_EQ(PtlEQAlloc(ni, 4, nullptr, &eq), PTL_OK);
	EXPECT_EQ(PtlMEMDPost(ni, ref, any, 1, 0, 0, 1, d, 0, &me, &md, eq),
		  PTL_OK);
	EXPECT_EQ(me >> 16, ni >> 16);
	EXPECT_EQ(md >> 16, ni >> 16);
	EXPECT_EQ(PtlMDUnlink(md), PTL_OK);
	EXPECT_EQ(PtlMEMDAttach(ni, 2, any, 2, 0, 0, 1, d, 0, &me, &md),
		  PTL_OK);
	EXPECT_EQ(PtlMDUnlink(md), PTL_OK);
	kfree(buf);
}

// Events written straight into a queue's ring by the library, as a
// completion would.
void write_events(nal_cb *nal, u32 eq, int n)
{
	for (int i = 0; i < n; i++) {
		ptl_event ev{};
		ev.type = PTL_EVENT_PUT_END;
		ev.link = u32(-1);
		// Numbered from 1, so a reader can tell which event it was given.
		ev.hdr_data = u64(i + 1);
		lib_write_event(nal, nal->bridge_private, eq & 0xffff, &ev);
	}
}

TEST_F(Kapi, EventQueueDropThenEmpty)
{
	u32 ni = open_ni(), eq = 0;
	ASSERT_EQ(PtlEQAlloc(ni, 4, nullptr, &eq), PTL_OK);
	ptl_event ev{};
	EXPECT_EQ(PtlEQGet(eq, &ev), PTL_EQ_EMPTY);
	// Five events overrun a queue of four. The next read reports the loss and returns the newest
	// event, 5, after which the queue is empty.
	write_events(nal_of(ni), eq, 5);
	EXPECT_EQ(PtlEQGet(eq, &ev), PTL_EQ_DROPPED);
	EXPECT_EQ(ev.hdr_data, 5u);
	EXPECT_EQ(ev.md_handle >> 16, ni >> 16);
	EXPECT_EQ(PtlEQGet(eq, &ev), PTL_EQ_EMPTY);
	EXPECT_EQ(PtlEQFree(eq), PTL_OK);
	EXPECT_EQ(PtlEQGet(eq, &ev), PTL_EQ_INVALID);
}

TEST_F(Kapi, PollBudgets)
{
	u32 ni = open_ni(), other = open_ni(), eq = 0, eq2 = 0;
	ASSERT_EQ(PtlEQAlloc(ni, 4, nullptr, &eq), PTL_OK);
	ASSERT_EQ(PtlEQAlloc(other, 4, nullptr, &eq2), PTL_OK);
	ptl_event ev{};
	int which = -1;
	// Neither call sleeps: a timeout of 0 gives kb_poll a budget of (0 + 3) / 4 = 0 ticks, and -2
	// returns straight after the first check.
	EXPECT_EQ(PtlEQPoll(&eq, 1, 0, &ev, &which), PTL_EQ_EMPTY);
	EXPECT_EQ(PtlEQPoll(&eq, 1, -2, &ev, &which), PTL_EQ_EMPTY);
	u32 mixed[2] = {eq, eq2};
	// One poll waits on a single interface's wait queue, so queues of two interfaces are refused
	// together.
	EXPECT_EQ(PtlEQPoll(mixed, 2, 0, &ev, &which), PTL_EQ_INVALID);

	// 10 ms is three ticks of the node clock, which the test moves by hand;
	// the clock runs due timers before clock_advance returns, so what the
	// poller does at each tick is seen at once.
	std::atomic<int> rc{-1};
	task_struct *t = nk::task_spawn("poller");
	auto asleep = [t] {
		return testsupport::wait_until(
			[t] { return nk::task_sleeping(t); });
	};
	std::thread poller([&] {
		nk::AsTask as(t);
		ptl_event e{};
		int w = -1;
		rc = PtlEQPoll(&eq, 1, 10, &e, &w);
	});
	// The clock may move only once the poller sleeps; ticks spent earlier would not count against
	// its timer, and the join would hang.
	ASSERT_TRUE(asleep());
	nk::clock_advance(2);
	EXPECT_TRUE(nk::task_sleeping(t));
	EXPECT_EQ(rc, -1);
	nk::clock_advance(1);
	poller.join();
	EXPECT_EQ(rc, PTL_EQ_EMPTY);

	// An event wakes an unbounded wait.
	rc = -1;
	std::thread waiter([&] {
		nk::AsTask as(t);
		ptl_event e{};
		rc = PtlEQWait(eq, &e);
	});
	// Sleeping first means the event has to arrive through kb_nal_callback's wakeup, not be found
	// by the first check.
	ASSERT_TRUE(asleep());
	write_events(nal_of(ni), eq, 1);
	waiter.join();
	EXPECT_EQ(rc, PTL_OK);
	nk::task_exit(t);
}

// A layer with no message free answers PTL_AGAIN a few times.
std::atomic<int> busy_sends;
// Counts down once per refused attempt, so what remains in busy_sends tells how often the caller
// tried.
int busy_send(nal_cb *nal, void *p, cookie *c, ptl_hdr *h, u32 nid, u16 pid,
	      int an, int n, void *iov, u64 off, u64 len, int flag)
{
	if (busy_sends > 0) {
		busy_sends--;
		return PTL_AGAIN;
	}
	return fake::send(nal, p, c, h, nid, pid, an, n, iov, off, len, flag);
}

TEST_F(Kapi, RetryOnAgainOnlyWhereItMaySleep)
{
	u32 ni = open_ni();
	nal_cb *nal = nal_of(ni);
	nal->cb_send = busy_send;
	char *buf = static_cast<char *>(kmalloc(64, GFP_KERNEL));
	u32 md = 0;
	ptl_md_desc d{
		reinterpret_cast<u64>(buf), 64, -1, 0, 0, PTL_HANDLE_NONE, 0};
	ASSERT_EQ(PtlMDBind(ni, d, 0, &md), PTL_OK);
	ptl_process_id to{99, 5, 0};

	busy_sends = 3;
	EXPECT_EQ(PtlPut(md, 1, to, 0, 0, 0, 0, 0), PTL_OK);
	// Three refusals were used up and the fourth attempt reached the fake layer, as a single send.
	EXPECT_EQ(busy_sends, 0);
	EXPECT_EQ(fake::layer.sends.size(), 1u);

	// From interrupt context the caller gets PTL_AGAIN back at once.
	busy_sends = 1000;
	int rc = -1;
	// A thread of its own keeps the interrupt context away from the test's main thread.
	std::thread irq([&] {
		nk::IrqScope s(0);
		rc = PtlPut(md, 1, to, 0, 0, 0, 0, 0);
	});
	irq.join();
	EXPECT_EQ(rc, PTL_AGAIN);
	EXPECT_EQ(busy_sends, 999);
	busy_sends = 0;
	EXPECT_EQ(PtlMDUnlink(md), PTL_OK);
	kfree(buf);
}

TEST_F(Kapi, MemoryListConversion)
{
	nal_cb *nal = nal_of(open_ni());
	// The lists below are passed as virtual; kb_nal_validate converts them only because this
	// interface wants physical ones, and would otherwise hand back the caller's list.
	ASSERT_EQ(nal->physical, 1u);
	char *a = static_cast<char *>(kmalloc(300, GFP_KERNEL));
	char *b = static_cast<char *>(kmalloc(5000, GFP_KERNEL));
	char *v = static_cast<char *>(vmalloc(4 * 4096));
	// Directly mapped buffers stay one entry even beyond a page, as with the 5000 bytes. A vmalloc
	// range is split at page boundaries: 10000 bytes from offset 100 become 4096 - 100 = 3996,
	// then 4096, then the remaining 1908.
	struct Case {
		std::vector<api_iov> in;
		std::vector<api_iov> want;
	} cases[] = {
		{{{u64(a), 300}, {u64(b), 5000}},
		 {{__pa(a), 300}, {__pa(b), 5000}}},
		{{{u64(v + 100), 10000}},
		 {{page_to_phys(vmalloc_to_page(v)) + 100, 3996},
		  {page_to_phys(vmalloc_to_page(v + 4096)), 4096},
		  {page_to_phys(vmalloc_to_page(v + 8192)), 1908}}},
		// Each entry is looked at on its own: direct after vmalloc.
		{{{u64(v + 4096), 10}, {u64(a), 300}},
		 {{page_to_phys(vmalloc_to_page(v + 4096)), 10},
		  {__pa(a), 300}}},
	};
	for (auto &c : cases) {
		u32 niov = 0;
		void *iov = nullptr;
		ASSERT_EQ(nal->cb_validate(nal, 0, u32(c.in.size()),
					   c.in.data(), &niov, &iov),
			  0);
		ASSERT_EQ(niov, c.want.size());
		auto *out = static_cast<api_iov *>(iov);
		for (size_t i = 0; i < c.want.size(); i++) {
			EXPECT_EQ(out[i].base, c.want[i].base) << i;
			EXPECT_EQ(out[i].len, c.want[i].len) << i;
		}
		// Takes the same flag, count and list as the validate call, since kb_nal_invalidate
		// decides from them whether iov is a converted copy to free.
		nal->cb_invalidate(nal, 0, u32(c.in.size()), c.in.data(), niov,
				   iov);
	}
	vfree(v);
	kfree(b);
	kfree(a);
}

TEST_F(Kapi, CreditWaitEndsOnlyOnTerminatingSignals)
{
	nal_cb *nal = nal_of(open_ni());
	for (int sig : {SIGTERM, SIGUSR1}) {
		SCOPED_TRACE(sig);
		struct semaphore credit;
		// With no credit the client must sleep.
		sema_init(&credit, 0);
		task_struct *t = nk::task_spawn("kclient");
		std::atomic<int> rc{-1};
		std::thread client([&] {
			nk::AsTask as(t);
			rc = nal->cb_wait_for_credit(&credit);
		});
		ASSERT_TRUE(testsupport::wait_until(
			[t] { return nk::task_sleeping(t); }));
		send_sig(sig, t, 1);
		if (sig == SIGUSR1) {
			// A signal that does not end the wait does not wake it.
			EXPECT_TRUE(nk::task_sleeping(t));
			EXPECT_EQ(rc, -1);
			// SIGUSR1 is blocked during the wait, so only a credit can end it.
			up(&credit);
		}
		client.join();
		EXPECT_EQ(rc, sig == SIGTERM ? PTL_NAL_FAILED : PTL_OK);
		if (sig == SIGUSR1) {
			// The signal was held back, not consumed: it is still pending once kb_wait_for_credit
			// has restored the caller's mask.
			EXPECT_TRUE(sigismember(&t->pending.signal, SIGUSR1));
		}
		nk::task_exit(t);
	}
}

} // namespace
