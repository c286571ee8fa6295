// VOZU against a fake network layer: the sequence rules, first contact,
// the receive checks, NAK and flow control, retransmission and its credits,
// the record pool, the cleanup and retransmit timers, and shutdown.
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/wait.h"
#include "nk/context.h"
#include "nk/modules.h"
#include "nk/node.h"

#include "../vozu.h"
#include "portals_mem.h"
#include "ptl_module.h"
#include "ptl_trace.h"
#include "../../baselib/lib.h"

namespace
{

constexpr u32 kOwn = 3;
constexpr u32 kMask = 0xFFFFAEB3;

struct Resend {
	ptl_hdr hdr;
	int no_credit;
};

// The network layer as VOZU sees it. The deferred thread calls in under the
// node lock; what the test changes while it may run is atomic.
struct Layer {
	std::vector<ptl_hdr> sent; // control messages
	std::vector<Resend> resent;
	std::atomic<int> free_resources{1000};
	std::atomic<int> send_rc{0}, resend_rc{0};
	int credits_back = 0;
	u32 generation = 1;
	std::string fault;
};
Layer *L;

int l_send(void *, ptl_hdr *h)
{
	if (!L->send_rc)
		L->sent.push_back(*h);
	return L->send_rc;
}
int l_resend(nal_cb *, cookie *, ptl_hdr *h, u32, u16, int, int, void *, u64,
	     u64, int no_credit, const u8 *)
{
	if (!L->resend_rc)
		L->resent.push_back({*h, no_credit});
	return L->resend_rc;
}
int l_can_send(void *, int n)
{
	return L->free_resources >= n;
}
void l_fault(const char *fmt, ...)
{
	char buf[200];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	throw std::runtime_error(buf);
}
void l_fail_pending(nal_cb *)
{
	L->credits_back++;
}
u32 l_generation(nal_bridge *)
{
	return L->generation;
}
void l_nop()
{
}

bool traced(const char *tag)
{
	for (int i = 0; ptl_trace_buf && i < ptl_trace_nslots; i++)
		if (ptl_trace_buf[i].tsc &&
		    std::strncmp(ptl_trace_buf[i].tag, tag, PTL_TRACE_TAGLEN) ==
			    0)
			return true;
	return false;
}

// The deferred thread traces only under the node lock it serves.
bool traced_at(u32 nid, const char *tag)
{
	vozu_lock_node(nid);
	bool t = traced(tag);
	vozu_unlock_node(nid);
	return t;
}

int forced()
{
	return __atomic_load_n(&vozu_force_flow_control, __ATOMIC_RELAXED);
}

ptl_hdr msg(u16 type, u32 src, u32 dst, u16 seq = 0, u16 ack = 0)
{
	ptl_hdr h{};
	h.type = type;
	h.src_nid = src;
	h.dest_nid = dst;
	h.dest_pid = 9;
	h.src_pid = 9;
	h.rel_seq[0] = seq;
	h.rel_seq[1] = ack;
	h.md_handle = 0xFFFF; // no acknowledgement asked for
	return h;
}

// An interface of pid 9 that passes VOZU's owner check.
struct Interface {
	Interface()
	{
		rwlock_init(&nal.ni_lock);
		bridge.layer_private = this;
		nal.nal_bridge = &bridge;
		u16 out;
		ok = ptl_pid_assign(&nal, 9, &out) == 0;
	}
	~Interface()
	{
		ptl_pid_remove(9);
	}
	nal_cb nal{};
	nal_bridge bridge{};
	bool ok = false;
};

class VozuTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet"), 0);
		iface_ = std::make_unique<Interface>();
		ASSERT_TRUE(iface_->ok);
		vozu_exit(); // the layer's own instance, if its bring-up
			     // started one
		if (ptl_trace_buf)
			std::memset(ptl_trace_buf, 0,
				    sizeof(*ptl_trace_buf) * ptl_trace_nslots);
		L = &layer_;
		info_.send = l_send;
		info_.resend = l_resend;
		info_.can_send = l_can_send;
		info_.fault = l_fault;
		info_.fail_pending_tx = l_fail_pending;
		info_.get_generation = l_generation;
		info_.lock = l_nop;
		info_.unlock = l_nop;
		info_.nid = kOwn;
		info_.inline_limit = 16;
		info_.type_mask = kMask;
		info_.threshold = 4;
		ASSERT_EQ(vozu_init(&info_), 0);
	}
	void TearDown() override
	{
		vozu_exit();
		vozu_nic_busy = vozu_force_flow_control = 0;
		portals_sd_msg_drop = 0;
		iface_.reset();
		nk::module_unload("wyrmnet");
	}

	// Sends a 100-byte PUT (one the peer must release) to nid as the
	// network layer does: transmitted at once when VOZU answers 0, then the
	// transmit-done event.
	int put(u32 nid, int *rc, bool done = true)
	{
		ptl_hdr h = msg(PTL_MSG_PUT, kOwn, nid);
		h.length = 100;
		int r = vozu_send(&iface_->nal, nullptr, nullptr, &h, nid, 9, 0,
				  0, nullptr, 0, 100, 0, 1, rc);
		if (r == 0) {
			vozu_tx_complete(nid, 0);
			last_ = h;
			if (done) {
				ptl_hdr d{};
				d.dest_nid = nid;
				d.rel_seq[0] = h.rel_seq[0];
				vozu_finalize_tx(&d);
			}
		}
		return r;
	}
	// A peer whose first contact is complete.
	void contact(u32 nid)
	{
		vozu_nodes[nid].tx_seq = VOZU_SEQ_FIRST;
		vozu_nodes[nid].rx_seq = VOZU_SEQ_LAST;
		vozu_nodes[nid].state = VOZU_ST_CONTACT;
		vozu_nodes[nid].peer_inline_limit = 16;
		vozu_nodes[nid].peer_type_mask = kMask;
	}

	nk::NodeScope node_{[] {
		nk::NodeConfig c;
		c.nid = kOwn;
		return c;
	}()};
	Layer layer_;
	vozu_info info_{};
	std::unique_ptr<Interface> iface_;
	ptl_hdr last_{};
};

TEST(VozuSequence, NextCoversAndTheReleaseRule)
{
	EXPECT_EQ(vozu_next(0), 4096u);
	EXPECT_EQ(vozu_next(8191), 4096u);
	EXPECT_EQ(vozu_next(0xFFFF), 4096u);
	EXPECT_EQ(vozu_next(5000), 5001u);

	struct {
		u32 ack, seq, next_tx;
		bool covers;
	} cases[] = {
		{5000, 5000, 5001, true},
		{4999, 5000, 5001, false},
		{5001, 5000, 5001, false},
		// the queue wraps: 8190 and 4096 are in flight, next is 4097
		{8191, 8190, 4097, true},
		{4096, 8190, 4097, true},
		{4097, 8190, 4097, false},
		{8189, 8190, 4097, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(vozu_covers(c.ack, c.seq, c.next_tx) != 0, c.covers)
			<< c.ack << " " << c.seq;

	ptl_hdr h = msg(PTL_MSG_PUT, 1, 2);
	EXPECT_FALSE(vozu_needs_release(&h, 16, kMask));
	h.length = 17;
	EXPECT_TRUE(vozu_needs_release(&h, 16, kMask));
	h.length = 0;
	h.md_handle = 0x10005; // an acknowledgement is asked for
	EXPECT_TRUE(vozu_needs_release(&h, 16, kMask));
	h.type = PTL_MSG_ACK;
	h.length = 1000;
	EXPECT_FALSE(vozu_needs_release(&h, 16, kMask));
	for (int t : {2, 3, 6, 8, 12, 14}) { // GET RPLY NOP GETP CGTP GTAD
		h = msg(static_cast<u16>(t), 1, 2);
		EXPECT_TRUE(vozu_needs_release(&h, 16, kMask)) << t;
	}
}

TEST_F(VozuTest, FirstContactQueuesANopAndDrainsOnTheRelease)
{
	int rc = -1;
	EXPECT_EQ(put(5, &rc), 1);
	EXPECT_EQ(rc, 0);
	ASSERT_EQ(layer_.sent.size(), 1u);
	const ptl_hdr &nop = layer_.sent[0];
	EXPECT_EQ(nop.type, VOZU_MSG_NOP);
	EXPECT_EQ(nop.dest_pid, 1);
	EXPECT_EQ(nop.rel_seq[0], 0);
	EXPECT_EQ(nop.md_unlink_count, VOZU_WIRE_VERSION);
	EXPECT_EQ(nop.hdr_data, (u64(kMask) << 32) | 16);
	EXPECT_EQ(vozu_nodes[5].npending, 2);
	EXPECT_TRUE(layer_.resent.empty());

	// The peer's RELEASE acknowledging 8191 completes first contact.
	ptl_hdr rel = msg(VOZU_MSG_RELEASE, 5, kOwn, 0, 8191);
	rel.hdr_data = (u64(kMask) << 32) | 16;
	EXPECT_EQ(vozu_handle_rx(&rel), 1);
	EXPECT_TRUE(vozu_nodes[5].state & VOZU_ST_CONTACT);
	ASSERT_EQ(layer_.resent.size(), 1u);
	EXPECT_EQ(layer_.resent[0].hdr.rel_seq[0], 4096);
	EXPECT_EQ(layer_.resent[0].no_credit,
		  0); // never sent: it still holds its credit
	EXPECT_EQ(vozu_nodes[5].npending, 1);
}

TEST_F(VozuTest, ReceiveChecksTheSequence)
{
	// A first-contact NOP from node 7 is answered with a RELEASE of 8191.
	ptl_hdr nop = msg(VOZU_MSG_NOP, 7, kOwn);
	nop.md_unlink_count = VOZU_WIRE_VERSION;
	nop.hdr_data = (u64(kMask) << 32) | 16;
	EXPECT_EQ(vozu_handle_rx(&nop), 1);
	EXPECT_EQ(vozu_nodes[7].rx_seq, 8191u);
	ASSERT_EQ(layer_.sent.size(), 1u);
	EXPECT_EQ(layer_.sent[0].type, VOZU_MSG_RELEASE);
	EXPECT_EQ(layer_.sent[0].rel_seq[1], 8191);

	ptl_hdr in_order = msg(PTL_MSG_PUT, 7, kOwn, 4096);
	EXPECT_EQ(vozu_handle_rx(&in_order), 0);
	EXPECT_EQ(vozu_nodes[7].rx_seq, 4096u);
	ptl_hdr skipped = msg(PTL_MSG_PUT, 7, kOwn, 4098);
	EXPECT_EQ(vozu_handle_rx(&skipped), -1);
	EXPECT_EQ(vozu_nodes[7].rx_seq, 4096u);

	// A node that restarted and has no rx sequence adopts the peer's and
	// answers with a warm-sync NOP.
	ptl_hdr from_new = msg(PTL_MSG_PUT, 8, kOwn, 5000);
	EXPECT_EQ(vozu_handle_rx(&from_new), 0);
	EXPECT_EQ(vozu_nodes[8].rx_seq, 5000u);
	EXPECT_EQ(layer_.sent.back().type, VOZU_MSG_NOP);
	EXPECT_EQ(layer_.sent.back().rel_seq[0], VOZU_SEQ_WARMSYNC);
	EXPECT_EQ(layer_.sent.back().rel_seq[1], 5000);

	// A wrong version is ignored; out-of-range senders are dropped.
	ptl_hdr old = nop;
	old.src_nid = 9;
	old.md_unlink_count = 259;
	EXPECT_EQ(vozu_handle_rx(&old), 1);
	EXPECT_EQ(vozu_nodes[9].rx_seq, 0u);
	EXPECT_TRUE(nk::printk_contains(
		"vozu: version mismatch from node 9: 103 104\n"));
	ptl_hdr far = msg(PTL_MSG_PUT, portals_max_nodes, kOwn, 4096);
	EXPECT_EQ(vozu_handle_rx(&far), -1);
}

TEST_F(VozuTest, NakTurnsFlowControlOnAndResends)
{
	contact(5);
	vozu_nodes[5].tx_seq = 5000;
	int rc;
	ASSERT_EQ(put(5, &rc), 0); // 5000
	ASSERT_EQ(put(5, &rc), 0); // 5001
	ptl_hdr nak = msg(VOZU_MSG_NAK, 5, kOwn, 0, 5000);
	EXPECT_EQ(vozu_handle_rx(&nak), 1);
	EXPECT_TRUE(vozu_nodes[5].state & VOZU_ST_FLOW);
	ASSERT_EQ(layer_.resent.size(), 1u);
	EXPECT_EQ(layer_.resent[0].hdr.rel_seq[0], 5001);
	EXPECT_EQ(layer_.resent[0].no_credit,
		  1); // its first transmission's completion gave it back
	EXPECT_EQ(vozu_nodes[5].npending, 1);

	// The same NAK while flow control is on only asks the cleanup tick to
	// resend.
	EXPECT_EQ(vozu_handle_rx(&nak), 1);
	EXPECT_EQ(layer_.resent.size(), 1u);
	EXPECT_TRUE(vozu_nodes[5].state & VOZU_ST_NAK_RSND);

	// A kill request halts the node.
	ptl_hdr kill = msg(VOZU_MSG_NAK, 5, kOwn, VOZU_SEQ_KILL);
	EXPECT_THROW(vozu_handle_rx(&kill), std::runtime_error);
}

TEST_F(VozuTest, AMessageThatNeverReachedTheChipKeepsItsCredit)
{
	contact(5);
	ptl_hdr h = msg(PTL_MSG_PUT, kOwn, 5);
	int rc;
	ASSERT_EQ(vozu_send(&iface_->nal, nullptr, nullptr, &h, 5, 9, 0, 0,
			    nullptr, 0, 8, 0, 1, &rc),
		  0);
	EXPECT_EQ(h.rel_seq[0], 4096);
	vozu_tx_complete(5, 32); // the layer could not post it
	ASSERT_EQ(layer_.resent.size(), 1u);
	EXPECT_EQ(layer_.resent[0].hdr.rel_seq[0], 4096);
	EXPECT_EQ(layer_.resent[0].no_credit, 0);

	// A retransmission that fails keeps the credit for the next try too:
	// the thread retries once the chip has room again.
	ptl_hdr done{};
	done.dest_nid = 5;
	done.rel_seq[0] = 4096;
	EXPECT_EQ(vozu_finalize_tx(&done), 1);
	layer_.resent.clear();
	ptl_hdr h2 = msg(PTL_MSG_PUT, kOwn, 5);
	vozu_nodes[5].state &= ~VOZU_ST_FLOW;
	ASSERT_EQ(vozu_send(&iface_->nal, nullptr, nullptr, &h2, 5, 9, 0, 0,
			    nullptr, 0, 8, 0, 1, &rc),
		  0);
	layer_.resend_rc = -1;
	vozu_tx_complete(5, 32);
	vozu_lock_node(5);
	EXPECT_TRUE(vozu_nodes[5].state & VOZU_ST_OWE_RSND);
	vozu_unlock_node(5);
	EXPECT_EQ(forced(), 1);
	layer_.resend_rc = 0;
	vozu_notify_nic_state(0);
	ASSERT_TRUE(testsupport::wait_until([&] {
		vozu_lock_node(5);
		bool sent = !layer_.resent.empty();
		vozu_unlock_node(5);
		return sent;
	}));
	EXPECT_EQ(layer_.resent[0].hdr.rel_seq[0], 4097);
	EXPECT_EQ(layer_.resent[0].no_credit, 0);
}

TEST_F(VozuTest, AReplyAcknowledgesItsRequest)
{
	contact(5);
	vozu_nodes[5].rx_seq = 5000;
	ptl_hdr h = msg(PTL_MSG_REPLY, kOwn, 5);
	int rc;
	ASSERT_EQ(vozu_send(&iface_->nal, nullptr, nullptr, &h, 5, 9, 0, 0,
			    nullptr, 0, 8, 0, 1, &rc),
		  0);
	vozu_tx_complete(5, 0);
	EXPECT_EQ(h.rel_seq[1], 5001);
	EXPECT_EQ(vozu_nodes[5].rx_seq, 5001u);

	// Acknowledgements of 4095 or less are ignored.
	ptl_hdr bad = msg(VOZU_MSG_RELEASE, 5, kOwn, 0, 4095);
	EXPECT_EQ(vozu_handle_rx(&bad), 1);
	EXPECT_EQ(vozu_nodes[5].npending, 1);
}

TEST_F(VozuTest, FailingANodeCompletesItsQueueAndStartsOver)
{
	contact(5);
	int rc;
	ASSERT_EQ(put(5, &rc, false), 0); // in flight, holding its credit
	ASSERT_EQ(put(5, &rc), 0);	  // transmit done: its credit went back
	vozu_nodes[5].state |= VOZU_ST_FLOW;
	ASSERT_EQ(put(5, &rc),
		  1); // queued under flow control, holding its credit
	vozu_lock_node(5);
	vozu_fail_pending_tx(5, 0);
	vozu_unlock_node(5);
	EXPECT_EQ(layer_.credits_back, 2);
	EXPECT_EQ(vozu_nodes[5].npending, 0);
	EXPECT_EQ(vozu_nodes[5].tx_seq, 0u);
	EXPECT_EQ(vozu_nodes[5].state, 0u);
	layer_.sent.clear();
	EXPECT_EQ(put(5, &rc), 1);
	ASSERT_EQ(layer_.sent.size(), 1u);
	EXPECT_EQ(layer_.sent[0].type, VOZU_MSG_NOP);
}

// Records beyond the pool come from the interface's malloc slot and go back
// through its free function even after the interface let go of them.
int g_mallocs, g_frees;
void *count_malloc(size_t n)
{
	g_mallocs++;
	return __portals_mem_alloc(n);
}
void count_free(void *p)
{
	g_frees++;
	portals_mem_free(p);
}

TEST_F(VozuTest, ThePoolSpillsToTheInterfacesSlots)
{
	g_mallocs = g_frees = 0;
	nal_cb nal{};
	nal.cb_malloc = count_malloc;
	nal.cb_free = count_free;
	contact(5);
	for (int i = 0; i < VOZU_POOL_RECORDS + 2; i++) {
		ptl_hdr h = msg(PTL_MSG_PUT, kOwn, 5);
		int rc;
		ASSERT_EQ(vozu_send(&nal, nullptr, nullptr, &h, 5, 9, 0, 0,
				    nullptr, 0, 8, 0, 1, &rc),
			  0);
		vozu_tx_complete(5, 0);
	}
	EXPECT_EQ(g_mallocs, 2);
	vozu_shutdown(&nal); // detaches the records from the interface
	nal.cb_free = nullptr;
	vozu_lock_node(5);
	vozu_fail_pending_tx(5, 0);
	vozu_unlock_node(5);
	EXPECT_EQ(g_frees, 2);
}

TEST_F(VozuTest, AnUnresponsivePeerFailsAfterEightyTicks)
{
	contact(5);
	int rc;
	ASSERT_EQ(put(5, &rc, false), 0);
	for (int tick = 0; tick < VOZU_AGE_LIMIT; tick++)
		nk::clock_advance(VOZU_CLEANUP_JIFFIES);
	EXPECT_FALSE(nk::printk_contains("has been unresponsive"));
	nk::clock_advance(VOZU_CLEANUP_JIFFIES);
	EXPECT_TRUE(nk::printk_contains(
		"vozu: nid 5 has been unresponsive for 240 seconds\n"));
	EXPECT_EQ(vozu_nodes[5].npending, 0);
	EXPECT_EQ(layer_.credits_back, 1);
	EXPECT_EQ(vozu_nodes[5].tx_seq, 0u);
	EXPECT_EQ(vozu_nodes[5].state, 0u);
}

// An unanswered first-contact NOP goes again on every other tick and the
// node is given up after 400 ticks.
TEST_F(VozuTest, AnUnansweredNopRepeatsUntilFourHundredTicks)
{
	int rc;
	ASSERT_EQ(put(5, &rc), 1);
	ASSERT_EQ(layer_.sent.size(), 1u);
	nk::clock_advance(VOZU_CLEANUP_JIFFIES); // age 0
	EXPECT_EQ(layer_.sent.size(), 1u);
	nk::clock_advance(VOZU_CLEANUP_JIFFIES); // age 1: odd, sent again
	ASSERT_EQ(layer_.sent.size(), 2u);
	EXPECT_EQ(layer_.sent[1].type, VOZU_MSG_NOP);
	for (int tick = 2; tick < VOZU_NOP_AGE_LIMIT; tick++)
		nk::clock_advance(VOZU_CLEANUP_JIFFIES);
	EXPECT_EQ(layer_.sent.size(), size_t(1 + VOZU_NOP_AGE_LIMIT / 2));
	EXPECT_EQ(vozu_nodes[5].npending, 2);
	nk::clock_advance(VOZU_CLEANUP_JIFFIES);
	EXPECT_TRUE(
		nk::printk_contains("vozu: unable to initiate communication "
				    "with 5 after 1200 seconds\n"));
	EXPECT_EQ(vozu_nodes[5].npending, 0);
	EXPECT_EQ(vozu_nodes[5].tx_seq, 0u);
	EXPECT_EQ(layer_.credits_back, 1); // the message's; the NOP held none
}

// Under pressure a sequenced message the peer must release is refused with
// -32 (the layer then ends its reception with 32, which sends a NAK); one
// that needs no release is still taken.
TEST_F(VozuTest, PressureRefusesMessagesThatNeedARelease)
{
	struct {
		const char *why;
		int busy, force, resources;
	} pressures[] = {
		{"chip busy", 1, 0, 1000},
		{"flow control forced", 0, 1, 1000},
		{"resources short", 0, 0, 3},
	};
	for (auto &p : pressures) {
		SCOPED_TRACE(p.why);
		contact(6);
		vozu_nodes[6].rx_seq = 5000;
		layer_.sent.clear();
		vozu_nic_busy = p.busy;
		vozu_force_flow_control = p.force;
		layer_.free_resources = p.resources;
		ptl_hdr big = msg(PTL_MSG_PUT, 6, kOwn, 5001, 8191);
		big.length = 100;
		EXPECT_EQ(vozu_handle_rx(&big), -32);
		EXPECT_EQ(vozu_nodes[6].rx_seq, 5000u);
		ptl_hdr small = msg(PTL_MSG_PUT, 6, kOwn, 5001, 8191);
		EXPECT_EQ(vozu_handle_rx(&small), 0);
		EXPECT_EQ(vozu_nodes[6].rx_seq, 5001u);

		vozu_nic_busy = vozu_force_flow_control = 0;
		layer_.free_resources = 1000;
		vozu_rx_end(6, &big, 32);
		ASSERT_EQ(layer_.sent.size(), 1u);
		EXPECT_EQ(layer_.sent[0].type, VOZU_MSG_NAK);
		EXPECT_EQ(layer_.sent[0].rel_seq[1], 5001);
	}
}

// Work owed to a node is served by the thread in a fixed order: the
// RELEASE, then the warm-sync NOP, then the NAK.
TEST_F(VozuTest, TheThreadServesOwedWorkInOrder)
{
	layer_.free_resources = 0;
	ptl_hdr from_new =
		msg(PTL_MSG_PUT, 6, kOwn, 5000); // adopted: a warm sync is owed
	EXPECT_EQ(vozu_handle_rx(&from_new), 0);
	vozu_lock_node(6);
	vozu_send_nak(6);
	vozu_send_release(6);
	ASSERT_TRUE(layer_.sent.empty());
	EXPECT_EQ(vozu_nodes[6].state & VOZU_ST_DEFERRED_WORK,
		  u32(VOZU_ST_OWE_REL | VOZU_ST_OWE_SYNC | VOZU_ST_OWE_NAK));
	vozu_unlock_node(6);
	layer_.free_resources = 1000;
	vozu_notify_nic_state(0);
	ASSERT_TRUE(testsupport::wait_until([&] {
		vozu_lock_node(6);
		bool owed = vozu_nodes[6].state & VOZU_ST_DEFERRED_WORK;
		vozu_unlock_node(6);
		return !owed;
	}));
	vozu_lock_node(6);
	std::vector<ptl_hdr> sent = layer_.sent;
	vozu_unlock_node(6);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0].type, VOZU_MSG_RELEASE);
	EXPECT_EQ(sent[1].type, VOZU_MSG_NOP);
	EXPECT_EQ(sent[1].rel_seq[0], VOZU_SEQ_WARMSYNC);
	EXPECT_EQ(sent[2].type, VOZU_MSG_NAK);
	for (const ptl_hdr &h : sent)
		EXPECT_EQ(h.rel_seq[1], 5000);
}

TEST_F(VozuTest, AGoneInterfacesMessageBecomesAFillerNop)
{
	nal_cb nal{};
	contact(5);
	ptl_hdr h = msg(PTL_MSG_PUT, kOwn, 5);
	h.length = 100;
	int rc;
	ASSERT_EQ(vozu_send(&nal, nullptr, nullptr, &h, 5, 9, 0, 0, nullptr, 0,
			    100, 0, 1, &rc),
		  0);
	vozu_tx_complete(5, 0);
	vozu_shutdown(&nal);
	// Transmit done: the peer has not released it and may have lost it, so
	// the record stays although nobody will be told of its completion.
	ptl_hdr done{};
	done.dest_nid = 5;
	done.rel_seq[0] = 4096;
	EXPECT_EQ(vozu_finalize_tx(&done), 0);
	EXPECT_EQ(vozu_nodes[5].npending, 1);

	ptl_hdr nak = msg(VOZU_MSG_NAK, 5, kOwn, 0, 8191);
	EXPECT_EQ(vozu_handle_rx(&nak), 1);
	ASSERT_FALSE(layer_.sent.empty());
	const ptl_hdr &filler = layer_.sent.back();
	EXPECT_EQ(filler.type, VOZU_MSG_NOP);
	EXPECT_EQ(filler.rel_seq[0],
		  4096); // keeps the peer's sequence contiguous
	EXPECT_EQ(filler.dest_pid, 1);
	EXPECT_TRUE(layer_.resent.empty());
	// Its credit came back with its transmission's completion, not again
	// here.
	EXPECT_EQ(layer_.credits_back, 0);

	// The peer releases the filler's slot: the record goes, unfinalized.
	ptl_hdr rel = msg(VOZU_MSG_RELEASE, 5, kOwn, 0, 4096);
	EXPECT_EQ(vozu_handle_rx(&rel), 1);
	EXPECT_EQ(vozu_nodes[5].npending, 0);
	EXPECT_FALSE(vozu_nodes[5].state & VOZU_ST_FLOW);
}

// A gone interface's message filled by NOPs (twice) and then failed with
// its node: its credit comes back exactly once, from whoever holds it.
TEST_F(VozuTest, AGoneInterfacesMessageGivesItsCreditBackOnce)
{
	for (bool transmitted : {false, true}) {
		SCOPED_TRACE(transmitted ? "in flight" : "queued, never sent");
		layer_.credits_back = 0;
		nal_cb nal{};
		contact(5);
		if (!transmitted)
			vozu_nodes[5].state |= VOZU_ST_FLOW;
		ptl_hdr h = msg(PTL_MSG_PUT, kOwn, 5);
		int rc;
		ASSERT_EQ(vozu_send(&nal, nullptr, nullptr, &h, 5, 9, 0, 0,
				    nullptr, 0, 8, 0, 1, &rc),
			  transmitted ? 0 : 1);
		if (transmitted)
			vozu_tx_complete(5, 0);
		vozu_shutdown(&nal);
		vozu_lock_node(5);
		for (int i = 0; i < 2; i++) {
			vozu_resend_bp(vozu_find_pending_tx(5, 4096));
			EXPECT_EQ(layer_.sent.back().type, VOZU_MSG_NOP);
		}
		// the queued one held its credit; the one in flight still owes
		// it to its completion, which never comes once the node fails
		EXPECT_EQ(layer_.credits_back, transmitted ? 0 : 1);
		vozu_fail_pending_tx(5, 0);
		vozu_unlock_node(5);
		EXPECT_EQ(layer_.credits_back, 1);
	}
}

// An interface reopened since the send (a new generation) is no longer the
// message's owner: the resend fills the slot with a NOP.
TEST_F(VozuTest, AGenerationMismatchBecomesAFillerNop)
{
	contact(5);
	int rc;
	ASSERT_EQ(put(5, &rc), 0);
	layer_.generation = 2;
	ptl_hdr nak = msg(VOZU_MSG_NAK, 5, kOwn, 0, 8191);
	EXPECT_EQ(vozu_handle_rx(&nak), 1);
	EXPECT_TRUE(layer_.resent.empty());
	ASSERT_FALSE(layer_.sent.empty());
	EXPECT_EQ(layer_.sent.back().type, VOZU_MSG_NOP);
	EXPECT_EQ(layer_.sent.back().rel_seq[0], 4096);
}

// Shutdown of an interface either fails every queue it touches at once or
// detaches its messages so they are never completed.
TEST_F(VozuTest, ShutdownDropsOrDetachesTheInterfacesMessages)
{
	for (int drop : {0, 1}) {
		SCOPED_TRACE(drop);
		contact(5);
		layer_.credits_back = 0;
		portals_sd_msg_drop = drop;
		int rc;
		ASSERT_EQ(put(5, &rc, false), 0); // in flight
		vozu_shutdown(&iface_->nal);
		if (drop) {
			EXPECT_EQ(vozu_nodes[5].npending, 0);
			EXPECT_EQ(vozu_nodes[5].tx_seq, 0u);
			EXPECT_EQ(layer_.credits_back, 1);
			continue;
		}
		ASSERT_EQ(vozu_nodes[5].npending, 1);
		vozu_lock_node(5);
		EXPECT_EQ(vozu_find_pending_tx(5, 4096)->nal, nullptr);
		vozu_fail_pending_tx(5, 0);
		vozu_unlock_node(5);
	}
}

// The forced flag is set (a resend could not get a transmit pending) and a
// peer's GET arrives: it is refused, and the NAK asking for it again, raised
// in interrupt context, is owed to the thread. Nothing else is in flight, so
// no transmit completion kicks the thread: it must go by itself.
TEST_F(VozuTest, ANakOwedUnderForcedFlowControlGoesWithoutOtherTraffic)
{
	contact(6);
	vozu_nodes[6].rx_seq = 5000;
	__atomic_store_n(&vozu_force_flow_control, 1, __ATOMIC_RELAXED);
	ptl_hdr get = msg(PTL_MSG_GET, 6, kOwn, 5001, 8191);
	{
		nk::IrqScope irq;
		EXPECT_EQ(vozu_handle_rx(&get), -32);
		vozu_rx_end(6, &get, 32);
	}
	EXPECT_TRUE(traced_at(6, "SNDNKQ"));
	auto nak_sent = [&] {
		vozu_lock_node(6);
		bool sent = !layer_.sent.empty();
		vozu_unlock_node(6);
		return sent;
	};
	ASSERT_TRUE(testsupport::wait_until(nak_sent, 3000));
	vozu_lock_node(6);
	std::vector<ptl_hdr> sent = layer_.sent;
	u32 state = vozu_nodes[6].state;
	vozu_unlock_node(6);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].type, VOZU_MSG_NAK);
	EXPECT_EQ(sent[0].rel_seq[1], 5000);
	EXPECT_FALSE(state & VOZU_ST_OWE_NAK);
	EXPECT_TRUE(state & VOZU_ST_NAKED);
	EXPECT_TRUE(traced_at(6, "DELNAK"));
}

// Owed work the thread could not serve for want of room, and the forced
// flag, are taken up by the cleanup tick once the chip has room again, with
// no transmit completion and no queued message to keep the timer going.
TEST_F(VozuTest, TheCleanupTickServesOwedWorkAndClearsTheForcedFlag)
{
	contact(6);
	vozu_nodes[6].rx_seq = 5000;
	layer_.free_resources = 0;
	__atomic_store_n(&vozu_force_flow_control, 1, __ATOMIC_RELAXED);
	{
		nk::IrqScope irq;
		vozu_handle_dropped_rx(6);
	}
	testsupport::wait_until([] { return traced_at(6, "DELNAK"); }, 1000);
	vozu_lock_node(6);
	EXPECT_TRUE(layer_.sent.empty());
	EXPECT_TRUE(vozu_nodes[6].state & VOZU_ST_OWE_NAK);
	vozu_unlock_node(6);

	layer_.free_resources = 1000; // room again, but nothing completes
	nk::clock_advance(2 * VOZU_CLEANUP_JIFFIES);
	EXPECT_EQ(forced(), 0);
	ASSERT_TRUE(testsupport::wait_until(
		[&] {
			vozu_lock_node(6);
			bool sent = !layer_.sent.empty();
			vozu_unlock_node(6);
			return sent;
		},
		3000));
	vozu_lock_node(6);
	u16 type = layer_.sent[0].type;
	vozu_unlock_node(6);
	EXPECT_EQ(type, VOZU_MSG_NAK);
	// nothing owed and nothing queued: the timer stops
	nk::clock_advance(VOZU_CLEANUP_JIFFIES);
	EXPECT_TRUE(traced_at(6, "BCTIMOFF"));
}

// A record made for a node out of range carries sequence and
// acknowledgement 1 and sits on no node's queue.
TEST_F(VozuTest, AnOutOfRangeNodeGetsSequenceOne)
{
	ptl_hdr h = msg(PTL_MSG_PUT, kOwn, portals_max_nodes);
	vozu_pending *q = vozu_queue_pending_tx(&iface_->nal, nullptr, &h,
						portals_max_nodes, 9, 0, 0,
						nullptr, 0, 8, 0, 1, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_TRUE(traced("BADNODE"));
	EXPECT_TRUE(traced("GETLAST"));
	EXPECT_EQ(h.rel_seq[0], 1);
	EXPECT_EQ(h.rel_seq[1], 1);
	EXPECT_EQ(q->hdr.rel_seq[0], 1);
	EXPECT_EQ(q->nid, portals_max_nodes);
	vozu_tx_unlink(q); // on no queue: nothing to take it from
	ptl_hdr nop = msg(VOZU_MSG_NOP, kOwn, portals_max_nodes);
	q = vozu_queue_pending_tx(&iface_->nal, nullptr, &nop,
				  portals_max_nodes, 9, 0, 0, nullptr, 0, 0, 1,
				  1, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(nop.rel_seq[0], 0);
	EXPECT_EQ(nop.rel_seq[1], 0);
}

TEST_F(VozuTest, TheRetransmitTimerDrainsAQuietQueue)
{
	vozu_exit();
	info_.retrans_factor = 1;
	ASSERT_EQ(vozu_init(&info_), 0);
	contact(5);
	int rc;
	ASSERT_EQ(put(5, &rc), 0);
	nk::clock_advance(VOZU_RETRANS_JIFFIES);
	EXPECT_TRUE(nk::printk_contains(
		"vozu_retransmit_timeout: resending to 5\n"));
	ASSERT_EQ(layer_.resent.size(), 1u);
	EXPECT_TRUE(vozu_nodes[5].state & VOZU_ST_FLOW);
}

} // namespace
