// The transmit and receive paths on one node: a kernel client's operations
// go through the library, the layer and the chip, loop back to the node's
// own nid and come back as events; sends to other nids are captured at the
// chip's wire; the interrupt's event codes are injected.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/wait.h"
#include "nautrel/chip.h"
#include "nk/context.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "kclient.h"

#include <asm/io.h>
#include <asm/nautrel.h>

#include "../ntnal.h"
#include "../vozu.h"
#include "ptl_trace.h"

u32 nkt_hb_value(void);

namespace
{

using kclient::Buffer;
using kclient::Iface;
using kclient::Seg;

bool traced(const char *tag)
{
	for (int i = 0; i < ptl_trace_nslots; i++)
		if (ptl_trace_buf[i].tsc &&
		    std::strncmp(ptl_trace_buf[i].tag, tag, PTL_TRACE_TAGLEN) ==
			    0)
			return true;
	return false;
}

class PathTest : public ::testing::Test
{
      protected:
	static constexpr u32 kNid = 6;

	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet", params()), 0);
	}
	void TearDown() override
	{
		nautrel::Chip &chip = nautrel::chip();
		chip.resume();
		chip.set_wire(nullptr);
		EXPECT_TRUE(chip.quiesce());
		EXPECT_EQ(chip.violations(), std::vector<std::string>{});
		EXPECT_EQ(chip.arrivals_waiting(), 0u);
		portals_hash_q7_nids = 0;
		nk::module_unload("wyrmnet");
	}
	virtual std::string params()
	{
		return "";
	}

	// Waits until the chip and the handler are idle and every pending is
	// back where it belongs.
	void settle()
	{
		fwapi_state *st = ntnal_nic_rec.fwapi;
		auto ring_empty = [st] {
			return readl(st->cmd.cons) == readl(st->cmd.prod);
		};
		ASSERT_TRUE(testsupport::wait_until([&] {
			return ring_empty() && nautrel::chip().quiesce(10) &&
			       ring_empty() && st->tx_free_count == st->ntx &&
			       nautrel::chip().arrivals_waiting() == 0;
		}));
	}

	nk::NodeScope node_{[] {
		nk::NodeConfig c;
		c.nid = kNid;
		return c;
	}()};
};

// Every operation over loopback, its data checked byte for byte, through
// both ways the chip announces a small message.
TEST_F(PathTest, LoopbackCarriesEveryOperation)
{
	for (bool as_header : {false, true}) {
		SCOPED_TRACE(as_header ? "inline arrivals as header events"
				       : "inline arrivals");
		nautrel::chip().set_inline_as_header(as_header);
		Iface a(30), b(31);
		Buffer src(8192), dst(8192);
		for (size_t i = 0; i < 8192; i++)
			src.data()[i] = u8(i * 7 + 1);

		struct Case {
			const char *what;
			size_t len, src_off;
		};
		const Case puts[] = {
			{"8 bytes inline", 8, 0},
			{"16 bytes inline", 16, 4},
			{"17 bytes from a ...01 address", 17, 1},
			{"4000 bytes at an odd address", 4000, 3},
		};
		u64 bits = 1;
		for (const Case &c : puts) {
			SCOPED_TRACE(c.what);
			std::memset(dst.data(), 0xEE, 8192);
			u32 md = a.bind({{src.data() + c.src_off, c.len}});
			b.attach(4, bits, {{dst.data() + 2, c.len}}, 1);
			ASSERT_EQ(a.put(md, b.id(), 4, bits++, true), PTL_OK);
			ptl_event ev;
			ASSERT_TRUE(b.wait(PTL_EVENT_PUT_END, &ev));
			EXPECT_EQ(ev.mlength, c.len);
			EXPECT_EQ(ev.initiator_nid, kNid);
			EXPECT_EQ(ev.initiator_pid, 30);
			ASSERT_TRUE(a.wait(PTL_EVENT_SEND_END));
			ASSERT_TRUE(a.wait(PTL_EVENT_ACK, &ev));
			EXPECT_EQ(ev.mlength, c.len);
			EXPECT_EQ(std::memcmp(dst.data() + 2,
					      src.data() + c.src_off, c.len),
				  0);
			EXPECT_EQ(dst.data()[1], 0xEE);
			EXPECT_EQ(dst.data()[2 + c.len], 0xEE);
		}

		// PUT from a two-entry MD into a three-entry one.
		{
			std::memset(dst.data(), 0xEE, 8192);
			u32 md = a.bind({{src.data() + 1, 603},
					 {src.data() + 1024, 400}});
			b.attach(4, bits,
				 {{dst.data() + 3, 201},
				  {dst.data() + 2048, 500},
				  {dst.data() + 4096, 302}},
				 1);
			ASSERT_EQ(a.put(md, b.id(), 4, bits++, false), PTL_OK);
			ASSERT_TRUE(b.wait(PTL_EVENT_PUT_END));
			std::vector<u8> want(src.data() + 1, src.data() + 604);
			want.insert(want.end(), src.data() + 1024,
				    src.data() + 1424);
			std::vector<u8> got(dst.data() + 3, dst.data() + 204);
			got.insert(got.end(), dst.data() + 2048,
				   dst.data() + 2548);
			got.insert(got.end(), dst.data() + 4096,
				   dst.data() + 4398);
			EXPECT_EQ(got, want);
			EXPECT_EQ(dst.data()[2], 0xEE);
			EXPECT_EQ(dst.data()[4398], 0xEE);
		}

		// GET of 8 (inline reply) and of 40 bytes (reply by DMA).
		for (size_t len : {size_t(8), size_t(40)}) {
			SCOPED_TRACE(len);
			std::memset(dst.data(), 0, 8192);
			b.attach(5, bits, {{src.data() + 100, len}}, 1);
			u32 md = a.bind({{dst.data() + 1, len}});
			ASSERT_EQ(a.get(md, b.id(), 5, bits++), PTL_OK);
			ASSERT_TRUE(b.wait(PTL_EVENT_GET_END));
			ASSERT_TRUE(a.wait(PTL_EVENT_REPLY_END));
			EXPECT_EQ(std::memcmp(dst.data() + 1, src.data() + 100,
					      len),
				  0);
		}

		// The atomics: the old value comes back, the target changes as
		// asked.
		struct Amo {
			const char *what;
			u32 type;
			u64 len, target, put, operand, old, after;
		};
		const Amo amos[] = {
			{"GETPUT", PTL_MSG_GETPUT, 8, 0x1122334455667788,
			 0xA5A5, 0, 0x1122334455667788, 0xA5A5},
			{"CGETPUT equal", PTL_MSG_CGETPUT, 4, 77, 99, 77, 77,
			 99},
			{"CGETPUT different", PTL_MSG_CGETPUT, 4, 77, 99, 78,
			 77, 77},
			{"GETADD", PTL_MSG_GETADD, 2, 1000, 0, 24, 1000, 1024},
			{"GETADD wraps", PTL_MSG_GETADD, 4, 0xFFFFFFFF, 0, 1,
			 0xFFFFFFFF, 0},
		};
		for (const Amo &c : amos) {
			SCOPED_TRACE(c.what);
			Buffer t(64), old(64), val(64), op(64);
			std::memcpy(t.data() + 8, &c.target, 8);
			std::memcpy(val.data(), &c.put, 8);
			std::memcpy(op.data(), &c.operand, 8);
			b.attach(6, bits, {{t.data() + 8, c.len}}, 1);
			u32 get_md = a.bind({{old.data(), c.len}});
			u32 put_md = c.type == PTL_MSG_GETADD
					     ? PTL_HANDLE_NONE
					     : a.bind({{val.data(), c.len}});
			u32 op_md = c.type == PTL_MSG_GETPUT
					    ? PTL_HANDLE_NONE
					    : a.bind({{op.data(), c.len}});
			ASSERT_EQ(a.atomic(c.type, get_md, put_md, op_md, c.len,
					   b.id(), 6, bits++),
				  PTL_OK);
			ASSERT_TRUE(b.wait(c.type == PTL_MSG_GETADD
						   ? PTL_EVENT_GETADD_END
						   : PTL_EVENT_GETPUT_END));
			ASSERT_TRUE(a.wait(PTL_EVENT_REPLY_END));
			u64 got_old = 0, got_target = 0;
			std::memcpy(&got_old, old.data(), c.len);
			std::memcpy(&got_target, t.data() + 8, 8);
			u64 mask =
				c.len == 8 ? ~0ull : (1ull << (8 * c.len)) - 1;
			EXPECT_EQ(got_old, c.old & mask);
			EXPECT_EQ(got_target & mask, c.after & mask);
			EXPECT_EQ(got_target & ~mask, c.target & ~mask);
		}
		settle();
	}
}

// What a send hands the chip, seen at the wire for a nid that is not ours.
// Without the reliability layer, so that each send is the message itself
// rather than a first-contact NOP ahead of it.
class CaptureTest : public PathTest
{
      protected:
	void SetUp() override
	{
		PathTest::SetUp();
		vozu_exit();
		nautrel::chip().set_wire([this](nautrel::WireMsg &&m) {
			std::lock_guard g(mu_);
			sent_.push_back(std::move(m));
		});
	}
	nautrel::WireMsg last()
	{
		EXPECT_TRUE(testsupport::wait_until([&] {
			std::lock_guard g(mu_);
			return !sent_.empty();
		}));
		std::lock_guard g(mu_);
		nautrel::WireMsg m = sent_.back();
		sent_.clear();
		return m;
	}
	static nt_pending image(const nautrel::WireMsg &m)
	{
		nt_pending p{};
		std::memcpy(&p, m.image.data(), m.image.size());
		return p;
	}
	std::mutex mu_;
	std::vector<nautrel::WireMsg> sent_;
};

TEST_F(CaptureTest, SendsAreCapturedAsTheChipGetsThem)
{
	Iface a(40);
	Buffer src(4096);
	for (int i = 0; i < 64; i++)
		src.data()[i] = u8(0x40 + i);
	ptl_process_id far{99, 12, 0};

	// 16 bytes go inline, 17 from a ...01 address by DMA.
	ASSERT_EQ(
		a.put(a.bind({{src.data(), 16}}), far, 3, 1, false, 0, 0xDA7A),
		PTL_OK);
	nautrel::WireMsg m = last();
	nt_pending p = image(m);
	EXPECT_EQ(m.kind, nautrel::WireKind::Inline);
	EXPECT_EQ(m.destination, 99u);
	EXPECT_EQ(m.source, kNid);
	EXPECT_EQ(p.word0 & NT_PEND_DMA, 0u);
	EXPECT_EQ(p.length, 16u);
	EXPECT_EQ(std::memcmp(p.inline_data, src.data(), 16), 0);
	EXPECT_EQ(p.ioff_data, 0xDA7Au); // a PUT's header data
	EXPECT_EQ(p.src_pid, 40);
	EXPECT_EQ(p.dst_pid, 12);
	EXPECT_EQ(p.one, 1);

	ASSERT_EQ(a.put(a.bind({{src.data() + 1, 17}}), far, 3, 1, false),
		  PTL_OK);
	m = last();
	p = image(m);
	EXPECT_EQ(m.kind, nautrel::WireKind::Dma);
	EXPECT_EQ(NT_PEND_ALIGN(p.word0), 1u);
	EXPECT_NE(p.word0 & NT_PEND_DMA, 0u);
	EXPECT_EQ(m.payload, nautrel::Payload(src.data() + 1, src.data() + 18));

	// A GET carries no memory and its initiator offset at 32.
	Buffer dst(4096);
	ASSERT_EQ(a.get(a.bind({{dst.data(), 4096}}), far, 3, 1, 0), PTL_OK);
	m = last();
	p = image(m);
	EXPECT_EQ(m.kind, nautrel::WireKind::Inline);
	EXPECT_EQ(p.length, 4096u);
	EXPECT_EQ(p.type, PTL_MSG_GET);

	// CGETPUT: new value at 44, compare value at 52; GETADD: addend at 52.
	u32 v = 0x11111111, cmp = 0x22222222;
	std::memcpy(src.data() + 200, &v, 4);
	std::memcpy(src.data() + 300, &cmp, 4);
	u32 get_md = a.bind({{dst.data(), 4}});
	ASSERT_EQ(a.atomic(PTL_MSG_CGETPUT, get_md,
			   a.bind({{src.data() + 200, 4}}),
			   a.bind({{src.data() + 300, 4}}), 4, far, 3, 1),
		  PTL_OK);
	p = image(last());
	EXPECT_EQ(std::memcmp(p.inline_data, &v, 4), 0);
	EXPECT_EQ(std::memcmp(p.inline_data + 8, &cmp, 4), 0);
	ASSERT_EQ(a.atomic(PTL_MSG_GETADD, get_md, PTL_HANDLE_NONE,
			   a.bind({{src.data() + 300, 4}}), 4, far, 3, 1),
		  PTL_OK);
	p = image(last());
	EXPECT_EQ(p.length, 4u);
	EXPECT_EQ(std::memcmp(p.inline_data + 8, &cmp, 4), 0);
	settle();
}

// The send slot's own checks and choices, on headers made by hand.
TEST_F(CaptureTest, SendSlotRefusesBadHeadersAndHashesQ7Nids)
{
	Iface a(41);
	nal_cb *nal = a.nal();
	auto hdr = [&](u32 nid, u16 pid) {
		ptl_hdr h{};
		h.dest_nid = nid;
		h.dest_pid = pid;
		h.src_nid = kNid;
		h.src_pid = 41;
		h.type = PTL_MSG_GET;
		h.md_handle = PTL_HANDLE_NONE;
		h.rel_seq[0] = 5;
		h.rel_seq[1] = 6;
		return h;
	};
	auto send = [&](ptl_hdr h) {
		return ntnal_integ_send(nal, nullptr, nullptr, &h, h.dest_nid,
					h.dest_pid, 0, 0, nullptr, 0, 0, 0);
	};
	int credits = atomic_read(&credit_sem.count);

	struct Case {
		const char *what;
		std::function<void(ptl_hdr &)> change;
		int rc;
	};
	const Case cases[] = {
		{"pid 0 from a uid not 0",
		 [](ptl_hdr &h) {
			 h.dest_pid = 0;
			 h.uid = 5;
		 },
		 PTL_VAL_FAILED},
		{"a length of 2^32",
		 [](ptl_hdr &h) { h.length = 0x100000000ull; }, PTL_VAL_FAILED},
		{"a remote offset past 40 bits",
		 [](ptl_hdr &h) { h.offset = 1ull << 40; }, PTL_VAL_FAILED},
		{"a length of 2^32 - 1",
		 [](ptl_hdr &h) { h.length = 0xFFFFFFFFull; }, PTL_OK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ptl_hdr h = hdr(99, 12);
		c.change(h);
		EXPECT_EQ(send(h), c.rc);
		if (c.rc)
			EXPECT_EQ(atomic_read(&credit_sem.count), credits);
		else
			EXPECT_EQ(last().destination, 99u);
	}

	// Portal 29 and pid 0 go around VOZU: no sequence numbers.
	ptl_hdr h = hdr(99, 0);
	ASSERT_EQ(send(h), PTL_OK);
	EXPECT_EQ(image(last()).word0 & 0x3FFFFFF, 0u);
	EXPECT_TRUE(traced("snd!vozu"));
	h = hdr(99, 12);
	h.portal = 29;
	ASSERT_EQ(send(h), PTL_OK);
	EXPECT_EQ(image(last()).word0 & 0x3FFFFFF, 0u);
	h.portal = 3;
	ASSERT_EQ(send(h), PTL_OK);
	EXPECT_EQ(image(last()).word0 & 0x3FFFFFF, 5u | 6u << 13);

	// Own nid 6, range 100-200: 150 goes to 149, 201 unchanged; the
	// pending keeps the nid it was given.
	portals_hash_q7_nids = 1;
	portals_hash_q7_nid_range[0] = 100;
	portals_hash_q7_nid_range[1] = 200;
	ASSERT_EQ(send(hdr(150, 12)), PTL_OK);
	EXPECT_EQ(last().destination, 149u);
	bool kept = false;
	fwapi_state *st = ntnal_nic_rec.fwapi;
	for (u32 i = 0; i < st->ntx; i++)
		kept = kept || ntnal_pending(st, i)->nid == 150;
	EXPECT_TRUE(kept);
	ASSERT_EQ(send(hdr(201, 12)), PTL_OK);
	EXPECT_EQ(last().destination, 201u);
	settle();
	EXPECT_EQ(atomic_read(&credit_sem.count), credits);
}

// Looped-back payloads are read from the sender's memory when the receive
// is posted, and the sender's buffer is its own again at SEND_END. With one
// receive pending in use the arrivals that find it taken wait in the chip,
// copied out at once; every PUT lands whole either way, and a buffer
// rewritten after SEND_END changes nothing that arrived.
TEST_F(PathTest, LoopbackPayloadsWaitingForAReceivePending)
{
	constexpr size_t kLen = 5000, kPuts = 6;
	ntnal_set_rx_pending_count(&ntnal_nic_rec, 1);
	{
		Iface a(30), b(31);
		Buffer src(kLen * kPuts), dst(kLen * kPuts + 8);
		for (size_t i = 0; i < kLen * kPuts; i++)
			src.data()[i] = u8(i * 13 + 5);
		std::vector<u8> want(src.data(), src.data() + kLen * kPuts);
		std::memset(dst.data(), 0xEE, kLen * kPuts + 8);
		std::vector<u32> mds;
		for (size_t k = 0; k < kPuts; k++) {
			b.attach(4, 100 + k,
				 {{dst.data() + 1 + k * kLen, kLen}}, 1);
			mds.push_back(a.bind({{src.data() + k * kLen, kLen}}));
		}
		for (size_t k = 0; k < kPuts; k++)
			ASSERT_EQ(a.put(mds[k], b.id(), 4, 100 + k, false),
				  PTL_OK);
		for (size_t k = 0; k < kPuts; k++)
			ASSERT_TRUE(a.wait(PTL_EVENT_SEND_END));
		std::memset(src.data(), 0, kLen * kPuts);
		for (size_t k = 0; k < kPuts; k++)
			ASSERT_TRUE(b.wait(PTL_EVENT_PUT_END));
		EXPECT_EQ(std::vector<u8>(dst.data() + 1,
					  dst.data() + 1 + kLen * kPuts),
			  want);
		EXPECT_EQ(dst.data()[0], 0xEE);
		EXPECT_EQ(dst.data()[1 + kLen * kPuts], 0xEE);
		settle();
	}
	ntnal_set_rx_pending_count(&ntnal_nic_rec, (int)portals_rx_pendings);
}

// An arrival is handed out in the receive layout: the type turned, the
// destination pid first, the sender's nid at 68; bytes 60-67 stay the host's.
TEST_F(PathTest, ArrivalsTakeTheReceiveLayout)
{
	nautrel::Chip &chip = nautrel::chip();
	fwapi_state *st = ntnal_nic_rec.fwapi;
	unregister_nautrel_interrupt(&ntnal_nic_rec); // the words wait
	nautrel::WireMsg m;
	m.source = 9;
	m.destination = kNid;
	m.kind = nautrel::WireKind::Dma;
	nt_pending p{};
	p.word0 = NT_PEND_DMA;
	p.length = 40;
	p.type = PTL_MSG_PUT;
	p.src_pid = 7;
	p.dst_pid = 8;
	std::memcpy(m.image.data(), &p, m.image.size());
	m.payload.assign(40, 'x');
	u64 marker = 0x6060606060606060ull;
	for (u32 i = st->ntx; i < ntnal_nic_rec.generic->npendings; i++)
		ntnal_pending(st, i)->msg = marker;
	chip.deliver(m);
	nt_pending *rx = ntnal_pending(st, st->ntx);
	EXPECT_EQ(rx->type, PTL_MSG_PUT ^ 1);
	EXPECT_EQ(rx->src_pid, 8);
	EXPECT_EQ(rx->dst_pid, 7);
	EXPECT_EQ(rx->nid, 9);
	EXPECT_EQ(rx->length, 40u);
	EXPECT_EQ(rx->msg, marker);
	// Handed to the driver, it is a message for nobody: skipped and given
	// back.
	ASSERT_EQ(register_nautrel_interrupt(
			  [](void *nic) {
				  ntnal_integ_interrupt_handler(
					  static_cast<ntnal_nic *>(nic));
			  },
			  &ntnal_nic_rec),
		  0);
	settle();
	EXPECT_TRUE(traced("hps!NAL"));
}

// The 100,000,000th refusal in a row gives up once, then it starts over.
TEST_F(PathTest, RefusalsInARowEndInFailureOnce)
{
	Iface a(42);
	auto *P = static_cast<ntnal_private *>(
		a.nal()->nal_bridge->layer_private);
	fwapi_state *st = ntnal_nic_rec.fwapi;
	std::vector<u8 *> held;
	// All pendings taken: every send is refused.
	while (!down_trylock(&st->tx_free_sem)) {
		held.push_back(st->tx_free);
		st->tx_free = *(u8 **)st->tx_free;
		st->tx_free_count--;
	}
	ptl_hdr h{};
	h.dest_nid = 99;
	h.dest_pid = 3;
	h.type = PTL_MSG_PUT;
	// In interrupt context the send gives up at once rather than sleep.
	auto send = [&] {
		nk::IrqScope irq(0);
		return ntnal_integ_send(a.nal(), nullptr, nullptr, &h, 99, 3, 0,
					0, nullptr, 0, 0, 1);
	};
	EXPECT_EQ(send(), PTL_AGAIN);
	atomic_set(&P->tx_retry, 99999999);
	EXPECT_EQ(send(), PTL_NAL_FAILED);
	EXPECT_TRUE(nk::printk_contains("ntnal: looping too long on tx of PUT "
					"to 99 (no tx pendings)\n"));
	EXPECT_EQ(send(), PTL_AGAIN);
	for (u8 *p : held)
		ntnal_return_tx_pending(st, p);
}

// A message for a pid with no interface is consumed: its payload skipped by
// a discard list, or its pending given back at once when it is inline.
TEST_F(PathTest, MessagesForUnknownPidsAreConsumed)
{
	vozu_exit(); // its RELEASEs would return pendings of their own
	nautrel::Chip &chip = nautrel::chip();
	Iface a(43);
	Buffer src(4096);
	u32 md = a.bind({{src.data(), 1000}});
	unsigned recv_lists = chip.commands(COMMAND_RECV_LIST);
	unsigned returns = chip.commands(COMMAND_RETURN_PENDING);
	ASSERT_EQ(a.put(md, {kNid, 777, 0}, 4, 1, false), PTL_OK);
	settle();
	EXPECT_EQ(chip.commands(COMMAND_RECV_LIST), recv_lists + 1);
	EXPECT_TRUE(traced("hps!NAL"));
	EXPECT_EQ(chip.commands(COMMAND_RETURN_PENDING), returns + 1);

	u32 small = a.bind({{src.data(), 8}});
	ASSERT_EQ(a.put(small, {kNid, 777, 0}, 4, 1, false), PTL_OK);
	settle();
	EXPECT_TRUE(traced("vsm!NAL"));
	EXPECT_EQ(chip.commands(COMMAND_RECV_LIST), recv_lists + 1);
	EXPECT_EQ(chip.commands(COMMAND_RETURN_PENDING), returns + 2);
}

// 100 bytes into an MD of 60 over two entries: 60 placed, 40 skipped.
TEST_F(PathTest, TruncatedPutIntoAMultiEntryMd)
{
	Iface a(44), b(45);
	Buffer src(4096), dst(4096);
	for (int i = 0; i < 100; i++)
		src.data()[i] = u8(i + 1);
	std::memset(dst.data(), 0xEE, 4096);
	b.attach(4, 9, {{dst.data() + 1, 31}, {dst.data() + 1024, 29}}, 1,
		 PTL_MD_OP_PUT | PTL_MD_TRUNCATE);
	ASSERT_EQ(a.put(a.bind({{src.data(), 100}}), b.id(), 4, 9, false),
		  PTL_OK);
	ptl_event ev;
	ASSERT_TRUE(b.wait(PTL_EVENT_PUT_END, &ev));
	EXPECT_EQ(ev.mlength, 60u);
	EXPECT_EQ(ev.rlength, 100u);
	EXPECT_EQ(std::memcmp(dst.data() + 1, src.data(), 31), 0);
	EXPECT_EQ(std::memcmp(dst.data() + 1024, src.data() + 31, 29), 0);
	EXPECT_EQ(dst.data()[0], 0xEE);
	EXPECT_EQ(dst.data()[1024 + 29], 0xEE);
	settle();
}

// Completions whose interface closed meanwhile touch nothing of it.
TEST_F(PathTest, CompletionsAfterTheInterfaceClosed)
{
	nautrel::Chip &chip = nautrel::chip();
	auto a = std::make_unique<Iface>(46);
	auto b = std::make_unique<Iface>(47);
	Buffer dst(4096);
	b->attach(4, 2, {{dst.data(), 1000}}, 1);

	// The sender closes with its send still in the ring.
	Buffer src(4096);
	u32 md = a->bind({{src.data(), 1000}});
	chip.pause();
	ASSERT_EQ(a->put(md, {99, 1, 0}, 4, 1, false), PTL_OK);
	a.reset();
	chip.resume();
	settle();

	// The firmware holds the receive command while the receiver closes.
	unsigned recvs = chip.commands(COMMAND_RECV);
	chip.pause();
	nautrel::WireMsg m;
	m.source = kNid;
	m.destination = kNid;
	m.kind = nautrel::WireKind::Dma;
	nt_pending p{};
	p.word0 = NT_PEND_DMA;
	p.length = 1000;
	p.type = PTL_MSG_PUT;
	p.src_pid = 46;
	p.dst_pid = 47;
	p.match_bits = 2;
	p.portal = 4;
	p.md_handle = PTL_HANDLE_NONE;
	std::memcpy(m.image.data(), &p, m.image.size());
	m.payload.assign(1000, 'q');
	chip.deliver(m);
	ASSERT_TRUE(b->wait(PTL_EVENT_PUT_START));
	b.reset(); // the receive is still to be carried out
	chip.resume();
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return chip.commands(COMMAND_RECV) == recvs + 1; }));
	settle();
	EXPECT_EQ(dst.data()[999], 'q');
}

// Event words the handler only consumes, throttles on, or dies of.
TEST_F(PathTest, EventCodesActAsTheirTableSays)
{
	nautrel::Chip &chip = nautrel::chip();
	Iface a(48);
	for (u32 w : {NT_EVENT_IGNORE, NT_EVENT(200, 1), NT_EVENT(100, 1),
		      NT_EVENT(NT_EV_FIFO_FULL, 2)})
		chip.raise_event(0, w);
	settle();
	EXPECT_EQ(ntnal_fifo_full, 0);
	chip.raise_event(0, NT_EVENT(NT_EV_FIFO_FULL, 3));
	settle();
	EXPECT_EQ(ntnal_fifo_full, 1);
	chip.raise_event(0, NT_EVENT(NT_EV_FIFO_FULL, 11));
	settle();
	EXPECT_TRUE(nk::printk_contains(
		"ntnal: Nautrel RX FIFO full (0xb) - killing application\n"));
	chip.raise_event(0, NT_EVENT(NT_EV_FIFO_CLEAR, 0));
	chip.raise_event(0, NT_EVENT(NT_EV_KILL_PID, 321));
	settle();
	EXPECT_EQ(ntnal_fifo_full, 0);
	EXPECT_TRUE(nk::printk_contains("ntnal: got firmware request to kill "
					"pid 321 (NOT IMPLEMENTED)\n"));
	EXPECT_FALSE(nk::node_dead());

	// A message the chip dropped (CAM overflow): the pending is freed.
	unsigned frees = chip.commands(COMMAND_FREE_PENDING);
	chip.inject_cam_overflow(1);
	Buffer src(64);
	ASSERT_EQ(a.put(a.bind({{src.data(), 8}}), a.id(), 4, 1, false),
		  PTL_OK);
	settle();
	EXPECT_EQ(chip.commands(COMMAND_FREE_PENDING), frees + 1);
	EXPECT_TRUE(traced("CAM_OVF"));
}

TEST(PathFaultTest, HardwareErrorsAndBadPendingsHaltTheNode)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		u32 word;
		const char *text;
	};
	const Case cases[] = {
		{NT_EVENT(133, 17),
		 "RX message CRC error possibly from node 17"},
		{NT_EVENT(131, 0),
		 "tx parity error - may have sent corrupt data"},
		{NT_EVENT(NT_EV_FIFO_FULL, 15),
		 "Nautrel RX FIFO full \\(0xf\\)"},
		{NT_EVENT(NT_EV_SEND_END, 60000),
		 "event 9 for pending 60000 out of range"},
		{NT_EVENT(NT_EV_END(PTL_MSG_PUT), 65535),
		 "event 3 for pending 65535 out of range"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EXIT(
			{
				nk::NodeConfig cfg;
				cfg.death = nk::DeathMode::Exit;
				nk::NodeScope node(cfg);
				nk::module_load("wyrmnet");
				nautrel::chip().raise_event(0, c.word);
				testsupport::wait_until([] { return false; },
							5000);
				std::_Exit(0);
			},
			::testing::ExitedWithCode(134), c.text);
	}
}

// Every 8192 events of one run the handler pets the watchdog, and sends the
// node heartbeat when the resiliency agent exports it.
class HeartbeatTest : public PathTest
{
      protected:
	std::string params() override
	{
		return "eq_size=16384";
	}
};

TEST_F(HeartbeatTest, EveryEightThousandOneHundredNinetyTwoEvents)
{
	nautrel::Chip &chip = nautrel::chip();
	auto burst = [&] {
		chip.raise_events(0, std::vector<u32>(8192, NT_EVENT(200, 0)));
		settle();
	};
	unsigned long touches = nk::nmi_watchdog_touches();
	burst();
	EXPECT_EQ(nk::nmi_watchdog_touches(), touches + 1);

	nk::module_unload("wyrmnet");
	ASSERT_EQ(nk::module_load("nkt_hb"), 0);
	ASSERT_EQ(nk::module_load("wyrmnet", params()), 0);
	u32 hb = nkt_hb_value();
	burst();
	EXPECT_EQ(nkt_hb_value(), hb + 1);
	nk::module_unload("wyrmnet");
	nk::module_unload("nkt_hb");
	ASSERT_EQ(nk::module_load("wyrmnet", params()), 0);
}

} // namespace
