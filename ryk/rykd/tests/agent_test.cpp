// The agent core through /dev/ryk: registrations, heartbeats on the hand-driven
// clock, subscriptions and delivery, with the channel recording what goes up.
#include <cstring>
#include <testsupport/wait.h>
#include <string>
#include <vector>

#include "rykt/fixture.h"
#include "nk/inject.h"

#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "l0ch/l0ryk.h"
#include "../rykd.h"

using namespace rykt;

namespace
{

class AgentTest : public RykTest
{
};

int count(const std::vector<int> &v, int code)
{
	int n = 0;
	for (int c : v)
		n += c == code;
	return n;
}

// A bare open followed by close yields a single event, because a process that never registered
// still has a default id: type RYK_SVC_PROCESS with its pid as instance. Once it has registered,
// closing without unregistering counts as a failure, so ec_service_failed comes before
// ec_service_unregistered.
TEST_F(AgentTest, OpenAndCloseAccounting)
{
	{
		Proc p(100);
		ASSERT_EQ(p.open(), 0);
		p.close();
	}
	auto ev = sent();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ev_id, ec_service_unregistered);
	EXPECT_EQ(ev[0].ev_gen.svid_inst, 100u);
	EXPECT_EQ(ev[0].ev_gen.svid_type, (uint32_t)RYK_SVC_PROCESS);
	EXPECT_EQ(ev[0].ev_src.svid_type, (uint32_t)RYK_SVC_AGENT);
	// The header goes up with the event: one id, the subject.
	int32_t n;
	std::memcpy(&n, ev[0].ev_data, 4);
	EXPECT_EQ(n, 1);
	// The length is the 4-byte count plus one 16-byte id; the event has no payload of its own.
	EXPECT_EQ(ev[0].ev_len, 20);

	{
		Proc p(101);
		ASSERT_EQ(p.open(), 0);
		ASSERT_EQ(p.reg(0x1234, 7), 0);
		p.close();
	}
	auto codes = sent_codes();
	EXPECT_EQ(codes, (std::vector<int>{ec_service_failed,
					   ec_service_unregistered}));
}

// The rows run in order and build on each other. For example, 0x100 is accepted as p's first id,
// which is why 0x200 is refused and a repeat of 0x100 with a new period is allowed.
TEST_F(AgentTest, RegistrationRules)
{
	Proc p(110), q(111, 1000), fm(112), fm2(113);
	ASSERT_EQ(p.open(), 0);
	ASSERT_EQ(q.open(), 0);
	ASSERT_EQ(fm.open(), 0);
	ASSERT_EQ(fm2.open(), 0);
	struct Case {
		Proc *who;
		int type, inst, hrtbt;
		long rc;
	} cases[] = {
		{&p, 0x100, 1, -1, -EINVAL},	      // negative period
		{&p, 0x100, 1, 0, 0},		      // from the default id
		{&p, 0x200, 1, 0, -EINVAL},	      // a second new id
		{&p, 0x100, 1, 5, 0},		      // the same id again
		{&q, RYK_SVC_FAILOVER, 0, 0, -EPERM}, // not root
		{&fm, RYK_SVC_FAILOVER, 0, 0, 0},
		{&fm2, RYK_SVC_FAILOVER, 0, 0, -EBUSY}, // one per node
		{&fm2, 0x300, 0, 0, 0}, // the refusal cost it nothing
	};
	for (auto &c : cases)
		EXPECT_EQ(c.who->reg(c.type, c.inst, c.hrtbt), c.rc)
			<< "type " << std::hex << c.type << " pid " << std::dec
			<< c.who->pid;
}

TEST_F(AgentTest, HeartbeatExpiryKillsAfterFiveHundredTicks)
{
	Proc p(120);
	ASSERT_EQ(p.open(), 0);
	ASSERT_EQ(p.reg(0x500, 1, 2), 0);
	// Drains what the setup sent up, so that the next sent() holds just the expiry.
	sent();
	nk::clock_advance(499);
	// Expiry is handled in a work item. Without settling, the check could run before the item did
	// and pass for the wrong reason.
	settle();
	EXPECT_FALSE(p.killed());
	nk::clock_advance(1);
	settle();
	EXPECT_TRUE(p.killed());
	auto ev = sent();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ev_id, ec_service_failed);
	EXPECT_EQ(ev[0].ev_gen.svid_type, 0x500u);
	// The expiry already reported the failure, so the close adds the unregistration alone.
	p.close();
	EXPECT_EQ(sent_codes(), (std::vector<int>{ec_service_unregistered}));
}

// A period of 1 lasts 250 ticks. The heartbeat at tick 200 moves p's expiry to tick 450: p is
// alive at 400 and gone at 500. The other two send no heartbeat and expire at 250, but their types
// are exempt from the kill.
TEST_F(AgentTest, HeartbeatResetsTheTimerAndProtectedTypesLive)
{
	Proc p(121), nokill(122), fm(123);
	ASSERT_EQ(p.open(), 0);
	ASSERT_EQ(nokill.open(), 0);
	ASSERT_EQ(fm.open(), 0);
	ASSERT_EQ(p.reg(0x501, 1, 1), 0);
	ASSERT_EQ(nokill.reg(RYK_SVC_NOKILL, 1, 1), 0);
	ASSERT_EQ(fm.reg(RYK_SVC_FAILOVER, 0, 1), 0);
	nk::clock_advance(200);
	ASSERT_EQ(p.ioctl(RYK_IOC_HEARTBEAT, 0), 0);
	nk::clock_advance(200);
	settle();
	EXPECT_FALSE(p.killed());
	nk::clock_advance(100);
	settle();
	EXPECT_TRUE(p.killed());
	EXPECT_FALSE(nokill.killed());
	EXPECT_FALSE(fm.killed());
	// The protected ones are still reported.
	EXPECT_EQ(count(sent_codes(), ec_service_failed), 3);
}

TEST_F(AgentTest, FailoverManagerWaitingForMessagesIsNotExpired)
{
	Proc fm(130);
	ASSERT_EQ(fm.open(), 0);
	ASSERT_EQ(fm.reg(RYK_SVC_FAILOVER, 0, 1), 0);
	ASSERT_EQ(fm.subscribe(0x777, svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY,
					   here())),
		  0);
	vk_event_t got{};
	auto waiting = fm.start([&] { return fm.get(&got); });
	// The clock may move only when the manager is asleep inside get(). Otherwise its timer could
	// run out before the wait has begun.
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return nk::task_sleeping(fm.task); }));
	// Four periods of 250 ticks pass without a heartbeat; the pending get() stands in for one.
	nk::clock_advance(1000);
	settle();
	Proc s(131);
	ASSERT_EQ(s.open(), 0);
	ASSERT_EQ(s.send(event(0x777, svid(1, 2, here()), "x")), 0);
	// Collect the result before asking killed(), which is queued on the same thread and could not
	// run while get() blocks it.
	EXPECT_EQ(waiting.get(), 0);
	EXPECT_EQ(got.ev_id, 0x777);
	EXPECT_FALSE(fm.killed());
}

// Messages are handed out one subscription at a time, in the order the subscriptions were made,
// and by arrival within each. "b" and "c" match the first and "a" the second, so "a" comes last
// although it was sent first. The log event fits the second filter by type, yet a VK_EC_ANY
// subscription does not receive it.
TEST_F(AgentTest, DeliveryOrderIsBySubscriptionThenArrival)
{
	Proc r(140), s(141);
	ASSERT_EQ(r.open(), 0);
	ASSERT_EQ(s.open(), 0);
	ASSERT_EQ(r.subscribe(0x10,
			      svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, here())),
		  0);
	ASSERT_EQ(r.subscribe(VK_EC_ANY, svid(VK_SVID_INST_ANY, 0x99, here())),
		  0);
	ASSERT_EQ(s.send(event(0x20, svid(1, 0x99, here()), "a")), 0);
	ASSERT_EQ(s.send(event(0x10, svid(2, 0x98, here()), "b")), 0);
	ASSERT_EQ(s.send(event(0x10, svid(3, 0x98, here()), "c")), 0);
	ASSERT_EQ(s.send(event(ec_log_msg, svid(4, 0x99, here()), "log")), 0);
	std::string order;
	while (r.check() == 1) {
		vk_event_t ev{};
		ASSERT_EQ(r.get(&ev), 0);
		order.append(reinterpret_cast<char *>(ev.ev_data), ev.ev_len);
	}
	EXPECT_EQ(order, "bca");
}

// One event about nodes 7 and 9 reaches the same subscriber twice, once for each id that matches
// its filter. The payload repeats the count and both ids, so after the event's own 36-byte header
// is stripped, 4 + 2 * 16 = 36 bytes remain in each copy.
TEST_F(AgentTest, TwoIdHeaderIsDeliveredOncePerMatchingId)
{
	Proc r(150);
	ASSERT_EQ(r.open(), 0);
	ASSERT_EQ(r.subscribe(ec_node_failed,
			      svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY,
				   node_word(0, rt_all))),
		  0);
	sent();
	auto a = svid(0, 0, node_word(7)), b = svid(0, 0, node_word(9));
	int32_t cnt = 2;
	std::string payload(reinterpret_cast<char *>(&cnt), 4);
	payload.append(reinterpret_cast<char *>(&a), 16)
		.append(reinterpret_cast<char *>(&b), 16);
	l0ch::deliver({raw(down_event(ec_node_failed, {a, b}, payload))});
	l0ch::sync();
	std::vector<unsigned> nids;
	while (r.check() == 1) {
		vk_event_t ev{};
		ASSERT_EQ(r.get(&ev), 0);
		EXPECT_EQ(ev.ev_len, 36);
		uint16_t nid;
		// The two copies share their data and differ in the id stored in the record, so the node
		// number is read from the record's own bytes.
		std::memcpy(&nid, reinterpret_cast<unsigned char *>(&ev) + 18,
			    2);
		nids.push_back(nid);
	}
	EXPECT_EQ(nids, (std::vector<unsigned>{7, 9}));
}

// An event stays available while some subscriber has yet to fetch it. 0x30 is held for r, so the
// late subscriber gets it too; 0x31 matched nobody when it was sent and was dropped.
TEST_F(AgentTest, LateSubscriptionPicksUpAQueuedEvent)
{
	Proc r(160), late(161), s(162);
	ASSERT_EQ(r.open(), 0);
	ASSERT_EQ(late.open(), 0);
	ASSERT_EQ(s.open(), 0);
	auto f = svid(VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, here());
	ASSERT_EQ(r.subscribe(0x30, f), 0);
	ASSERT_EQ(s.send(event(0x30, svid(1, 1, here()), "kept")), 0);
	ASSERT_EQ(s.send(event(0x31, svid(1, 1, here()), "gone")), 0);
	ASSERT_EQ(late.subscribe(VK_EC_ANY, f), 0);
	vk_event_t ev{};
	ASSERT_EQ(late.check(), 1);
	ASSERT_EQ(late.get(&ev), 0);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(ev.ev_data), ev.ev_len),
		  "kept");
	EXPECT_EQ(late.check(), 0);
}

// The 20-byte header is added to the sender's payload, and the sum may reach 255: 235 passes and
// 236 does not. A negative length is taken as an empty payload, which is why the second accepted
// event is 20 bytes long.
TEST_F(AgentTest, PayloadLimitAndHugeLengths)
{
	Proc s(170);
	ASSERT_EQ(s.open(), 0);
	vk_event_t ev = event(0x40, svid(1, 1, here()));
	struct {
		int len;
		long rc;
	} cases[] = {
		{235, 0}, {236, -EOVERFLOW}, {0x7fffffff, -EOVERFLOW}, {-5, 0}};
	for (auto c : cases) {
		ev.ev_len = c.len;
		EXPECT_EQ(s.send(ev), c.rc) << c.len;
	}
	auto up = sent();
	ASSERT_EQ(up.size(), 2u);
	EXPECT_EQ(up[0].ev_len, 255);
	EXPECT_EQ(up[1].ev_len, 20);
	Proc user(171, 1000);
	ASSERT_EQ(user.open(), 0);
	// A valid length, so that the refusal can come only from the user id.
	ev.ev_len = 1;
	EXPECT_EQ(user.send(ev), -EPERM);
}

// A subscription goes up to the controller only if its filter can match something outside this
// node. Node number and type decide that; the position fields are ignored, as the second row
// shows. Unsubscribing follows the same decision, so the controller hears of both or neither.
TEST_F(AgentTest, ForwardingDecisions)
{
	Proc r(180);
	ASSERT_EQ(r.open(), 0);
	sent();
	struct {
		vk_service_id_t filter;
		bool forwarded;
	} cases[] = {
		{svid(1, 2, here()), false},
		{svid(1, 2, node_word(kNid, rt_node, 9, 9, 1, 1, 1)),
		 false}, // same nid and type
		{svid(1, 2, node_word(26)), true},
		{svid(1, 2, node_word(kNid, rt_l0)), true},
		{any_filter(), true},
	};
	for (auto &c : cases) {
		uint64_t h = 0;
		ASSERT_EQ(r.subscribe(0x50, c.filter, &h), 0);
		auto up = sent();
		ASSERT_EQ(up.size(), c.forwarded ? 1u : 0u);
		if (c.forwarded) {
			EXPECT_EQ(up[0].ev_id, ec_l0_subscribe);
			EXPECT_EQ(up[0].ev_len, 12);
			int32_t d[3];
			std::memcpy(d, up[0].ev_data, 12);
			EXPECT_EQ(d[0], 0);
			EXPECT_EQ(d[1], 1);
			EXPECT_EQ(d[2], 0x50);
			EXPECT_EQ(std::memcmp(&up[0].ev_gen, &c.filter, 16), 0);
		}
		ASSERT_EQ(r.ioctl(RYK_IOC_UNSUBSCRIBE, h), 0);
		EXPECT_EQ(sent_codes(),
			  c.forwarded ? std::vector<int>{ec_l0_unsubscribe}
				      : std::vector<int>{});
	}
	// Log events cannot be subscribed to by code, even with the widest filter.
	EXPECT_EQ(r.subscribe(ec_log_msg, any_filter()), -EINVAL);
}

TEST_F(AgentTest, UnsubscribeRefusesAnotherProcessesHandle)
{
	Proc a(190), b(191);
	ASSERT_EQ(a.open(), 0);
	ASSERT_EQ(b.open(), 0);
	uint64_t h = 0;
	ASSERT_EQ(a.subscribe(0x60, svid(1, 1, here()), &h), 0);
	// A handle is valid only for the process that made it. Another process gets the same error as
	// for a made-up handle, and the owner can still use it afterwards.
	EXPECT_EQ(b.ioctl(RYK_IOC_UNSUBSCRIBE, h), -EFAULT);
	EXPECT_EQ(b.ioctl(RYK_IOC_UNSUBSCRIBE, 0x1234), -EFAULT);
	EXPECT_EQ(a.ioctl(RYK_IOC_UNSUBSCRIBE, h), 0);
}

TEST_F(AgentTest, MalformedDownEventsAreRefused)
{
	Proc r(200);
	ASSERT_EQ(r.open(), 0);
	ASSERT_EQ(r.subscribe(VK_EC_ANY, any_filter()), 0);
	sent();
	auto id = svid(1, 1, here());
	// Starts from a well-formed event and spoils just the count and the length, so each refusal is
	// due to those two values.
	auto with = [&](int32_t count, int len) {
		vk_event_t ev = down_event(0x70, {id});
		std::memcpy(ev.ev_data, &count, 4);
		ev.ev_len = len;
		return ev;
	};
	// A header needs 4 + 16 * count bytes. Sixteen ids need 260, more than the 256 of data, and
	// two need 36, more than a length of 20. With 0x7fffffff the sum would wrap to -12 in 32 bits,
	// so the count has to be bounded before it is multiplied.
	std::vector<l0ch::Event> bad = {
		raw(with(1, 3)),   // shorter than the count
		raw(with(1, 257)), // longer than the data
		raw(with(1, -1)),
		raw(with(0, 20)),
		raw(with(-3, 20)),
		raw(with(16, 256)), // more ids than fit
		raw(with(2, 20)),   // header longer than the event
		raw(with(0x7fffffff, 256)),
	};
	nk::printk_clear();
	l0ch::deliver(bad);
	l0ch::sync();
	EXPECT_EQ(r.check(), 0);
	EXPECT_TRUE(nk::printk_contains("_local_event() failed ret=-22"));
	// A good one still gets through, and the bytes past the payload move
	// along.
	vk_event_t ok = down_event(0x70, {id}, "hi");
	// Delivery strips the 20-byte header by moving the whole data area down, so byte 250 arrives
	// as byte 230 although the payload is just two bytes long.
	ok.ev_data[250] = 0x5a;
	l0ch::deliver({raw(ok)});
	l0ch::sync();
	vk_event_t ev{};
	ASSERT_EQ(r.get(&ev), 0);
	EXPECT_EQ(ev.ev_len, 2);
	EXPECT_EQ(ev.ev_data[230], 0x5a);
}

TEST_F(AgentTest, StaleCloseLeavesTheReusedEntryAlone)
{
	Proc a(210);
	ASSERT_EQ(a.open(), 0);
	// The result is a file index, so 1 means a second file on the same entry.
	ASSERT_EQ(a.open(), 1);
	a.close(0); // ends the shared entry
	EXPECT_EQ(a.ioctl(RYK_IOC_CHECK_MESSAGE, 0, 1), -ESRCH);
	Proc b(211);
	ASSERT_EQ(b.open(), 0);
	ASSERT_EQ(b.reg(0x800, 1), 0);
	sent();
	// This file still refers to the entry that has ended. Closing it must report nothing and leave
	// b registered, which the repeated registration under the same id confirms.
	a.close(1);
	EXPECT_EQ(sent_codes(), std::vector<int>{});
	EXPECT_EQ(b.reg(0x800, 1), 0);
}

// With the pool empty, send() sleeps instead of failing. It finishes with 0 once a buffer is
// available, or with -EINTR when a signal arrives.
TEST_F(AgentTest, PoolExhaustionWaitEndsWithAWakeOrASignal)
{
	Proc s(220);
	ASSERT_EQ(s.open(), 0);
	// Hold every buffer a send-queue entry could come from.
	std::vector<void *> held;
	for (void *p; (p = kpalloc(RYKD_SZ_SENDQ));)
		held.push_back(p);
	auto ev = event(0x90, svid(1, 1, here()), "w");
	auto first = s.start([&] { return s.send(ev); });
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return nk::task_sleeping(s.task); }));
	kpfree(held.back());
	held.pop_back();
	l0ch::tick();
	EXPECT_EQ(first.get(), 0);
	held.push_back(kpalloc(RYKD_SZ_SENDQ)); // the buffer is back in the
						// pool: hold it again
	ASSERT_NE(held.back(), nullptr);

	auto second = s.start([&] { return s.send(ev); });
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return nk::task_sleeping(s.task); }));
	send_sig(SIGINT, s.task, 1);
	EXPECT_EQ(second.get(), -EINTR);
	// The signal would otherwise stay pending for the calls that follow, such as the close in the
	// destructor.
	s.call([&] { flush_signals(s.task); });
	// Teardown compares the pool with its state after loading, so every held buffer has to go
	// back.
	for (void *p : held)
		kpfree(p);
}

} // namespace
