// The Nautrel layer against the chip stand-in: bring-up, the firmware
// command client, registration, the message pool, the DMA descriptor
// encoders and transmit credits.
#include <atomic>
#include <mutex>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/wait.h"
#include "nautrel/chip.h"
#include "nk/context.h"
#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/nautrel.h"
#include "nk/node.h"

#include <linux/gfp.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <asm/io.h>

#include "../ntnal.h"
#include "ptl_trace.h"

namespace
{

// Exercises the layer through its own calls and checks the effect on three sides: return values,
// the simulated chip's counters and violation list, and the trace and printk text. NtnalTest loads
// the whole module for each test and demands an empty violation list at the end, so a test that
// provokes refusals has to clear them itself. BringUpTest and the death test run bring-up
// directly, without the module. The encoders are first compared with hand-worked descriptor lists,
// then run end to end through the chip's gather and scatter. traced() looks only at slots with a
// time stamp, which clear_trace() wipes.
bool traced(const char *tag)
{
	if (!ptl_trace_buf)
		return false;
	for (int i = 0; i < ptl_trace_nslots; i++)
		if (ptl_trace_buf[i].tsc &&
		    std::strncmp(ptl_trace_buf[i].tag, tag, PTL_TRACE_TAGLEN) ==
			    0)
			return true;
	return false;
}

// Called just before the step under test, so that a tag left by earlier work cannot satisfy
// traced(). The trace buffer must exist.
void clear_trace()
{
	std::memset(ptl_trace_buf, 0,
		    sizeof(*ptl_trace_buf) * ptl_trace_nslots);
}

class NtnalTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet"), 0);
		nic_ = &ntnal_nic_rec;
	}
	// The chip is resumed first in case a test left it paused, and armed failures are cleared
	// before the unload so that they cannot hit it.
	void TearDown() override
	{
		nautrel::chip().resume();
		EXPECT_EQ(nautrel::chip().violations(),
			  std::vector<std::string>{});
		nk::inject_clear();
		nk::module_unload("wyrmnet");
	}
	// Built before SetUp runs, so the node is there when the module loads. cfg() is static because
	// it is called while the fixture is still being constructed.
	nk::NodeScope node_{cfg()};
	ntnal_nic *nic_ = nullptr;

	static nk::NodeConfig cfg()
	{
		nk::NodeConfig c;
		c.nid = 37;
		return c;
	}
};

TEST_F(NtnalTest, BringUpSetsUpTheGenericProcessOnce)
{
	nautrel::Chip &chip = nautrel::chip();
	nautrel::ProcessInfo p = chip.process(NTNAL_GENERIC_PROCESS);
	// Transmit pendings cover both the user credits and the module's own. With the values
	// BringUpTest uses, 16 + 640 gives 656 transmit pendings, and 384 receive pendings bring the
	// total to 1040.
	unsigned ntx = portals_user_tx_credits + portals_tx_pendings;
	EXPECT_TRUE(p.live);
	EXPECT_EQ(p.npendings, portals_rx_pendings + ntx);
	EXPECT_EQ(p.ntx, ntx);
	EXPECT_EQ(p.flag, 1u);
	EXPECT_TRUE(chip.reachable());
	EXPECT_EQ(chip.cam_len(), portals_cam_len);
	EXPECT_EQ(nic_->nid, 37u);
	EXPECT_TRUE(nk::printk_contains(
		"Running with Nautrel firmware version 03.0c.0042\n"));
	EXPECT_TRUE(
		nk::printk_contains("Firmware built at 13:05:09 (0000b805)\n"));
	EXPECT_TRUE(nk::nautrel_irq_hooked());

	// The host window reaches the host region through both registers.
	uint64_t phys = 0;
	ASSERT_TRUE(chip.host_window(
		ntnal_host_window(nic_, nic_->host_phys + 0x1234), phys));
	EXPECT_EQ(phys, nic_->host_phys + 0x1234);

	// A second bring-up hands back the record and leaves the chip alone.
	unsigned before = chip.commands(COMMAND_INIT_PROCESS) +
			  chip.commands(COMMAND_SET_CAM_LEN);
	EXPECT_EQ(init_ntnal_hardware(16), nic_);
	EXPECT_EQ(chip.commands(COMMAND_INIT_PROCESS) +
			  chip.commands(COMMAND_SET_CAM_LEN),
		  before);
	EXPECT_EQ(chip.process_inits(), 1u);
}

TEST_F(NtnalTest, ControlStatusesMeanDifferentThingsPerCommand)
{
	nautrel::Chip &chip = nautrel::chip();
	// MARK_ALIVE succeeds with 0 and fails with anything else.
	chip.answer_next(COMMAND_MARK_ALIVE, 0);
	EXPECT_EQ(ntnal_mark_process_alive(nic_, NTNAL_GENERIC_PROCESS), 0);
	chip.answer_next(COMMAND_MARK_ALIVE, 1);
	EXPECT_EQ(ntnal_mark_process_alive(nic_, NTNAL_GENERIC_PROCESS), -1);
	EXPECT_TRUE(
		nk::printk_contains("COMMAND_MARK_ALIVE failed (status=1)\n"));

	// INIT_EQCB succeeds with 1; a 0 fails and gives the words back.
	fw_region *q = accel_alloc_eq(nic_->generic, 64, 1);
	ASSERT_NE(q, nullptr);
	chip.answer_next(COMMAND_INIT_EQCB, 0);
	EXPECT_EQ(accel_alloc_eq(nic_->generic, 64, 2), nullptr);
	EXPECT_TRUE(
		nk::printk_contains("COMMAND_INIT_EQCB failed (status=0)\n"));
	// The first queue's 64 event words take 256 bytes. This one starts right behind it, which it
	// could not do if the refused queue had kept its space.
	fw_region *again = accel_alloc_eq(nic_->generic, 64, 2);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(again->start,
		  q->start + 256); // the failed one's words came back
}

TEST_F(NtnalTest, CommandRingHoldsSixtyTwoUnconsumedCommands)
{
	nautrel::Chip &chip = nautrel::chip();
	// Bring-up has already sent this command, so the count is taken relative to here.
	unsigned base = chip.commands(COMMAND_SET_CAM_LEN);
	chip.pause();
	for (int i = 0; i < 62; i++)
		ntnal_set_cam_len(nic_, i);
	std::atomic<bool> posted{false};
	// The 63rd command has to wait for room, so it is posted from a thread of its own while this
	// one goes on to resume the chip.
	std::thread last([&] {
		ntnal_set_cam_len(nic_, 200);
		posted = true;
	});
	// Gives the thread time to post wrongly. A slow thread only makes the check weaker; it cannot
	// make it fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(posted.load());
	chip.resume();
	last.join();
	// 62 queued commands and the blocked one make 63, and the last value written, 200, is the one
	// that stays.
	EXPECT_TRUE(testsupport::wait_until([&] {
		return chip.commands(COMMAND_SET_CAM_LEN) == base + 63;
	}));
	EXPECT_EQ(chip.cam_len(), 200u);
}

// The firmware takes pendings back only from their owner and in their class.
TEST_F(NtnalTest, ChipRefusesPendingsOutsideTheirClassOrState)
{
	nautrel::Chip &chip = nautrel::chip();
	fwapi_state *st = nic_->fwapi;
	// Transmit pendings have the indexes 0 to ntx - 1 and receive pendings follow, up to n - 1. So
	// 0 is of the wrong class, ntx is the first receive pending and n + 3 lies past the array.
	int ntx = (int)st->ntx, n = ntx + (int)portals_rx_pendings;
	struct Case {
		const char *what;
		std::function<void()> post;
		const char *why;
	};
	const Case cases[] = {
		{"a transmit pending returned", [&] { accel_get(st, 0, 0); },
		 "a transmit pending"},
		{"a receive pending the firmware still owns",
		 [&] { accel_free_pending(st, ntx, 0); }, "wrong state"},
		{"beyond the array", [&] { accel_get(st, n + 3, 0); },
		 "no such pending"},
		{"beyond the receive pendings in use",
		 [&] {
			 // With two receive pendings in use only ntx and ntx + 1 exist for the firmware, so
			 // ntx + 2 is refused although the array still holds it.
			 ntnal_set_rx_pending_count(nic_, 2);
			 accel_get(st, ntx + 2, 0);
		 },
		 "no such pending"},
		{"more receive pendings than the process has",
		 [&] {
			 ntnal_set_rx_pending_count(nic_,
						    portals_rx_pendings + 1);
		 },
		 "beyond the process"},
		{"an unknown command",
		 [&] {
			 unsigned long flags;
			 // Posts a raw command the way the layer does: the slot is claimed, filled and
			 // published under cmd_lock, so no other command can come in between. The first byte
			 // is the command number.
			 spin_lock_irqsave(&st->cmd_lock, flags);
			 writeb(77, (u8 *)accel_allocate_command(st));
			 accel_publish(st);
			 spin_unlock_irqrestore(&st->cmd_lock, flags);
		 },
		 "unknown command 77"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.post();
		// The chip works on its own time, so the refusal has to be waited for. The list is copied
		// and then cleared, both to tie exactly one violation to each case and to satisfy
		// TearDown.
		ASSERT_TRUE(testsupport::wait_until(
			[&] { return !chip.violations().empty(); }));
		std::vector<std::string> v = chip.violations();
		chip.clear_violations();
		ASSERT_EQ(v.size(), 1u);
		EXPECT_NE(v[0].find(c.why), std::string::npos) << v[0];
	}
}

TEST_F(NtnalTest, EventWordsAreDrainedAndReadZeroAfter)
{
	nautrel::Chip &chip = nautrel::chip();
	unsigned runs = chip.handler_runs();
	fw_eq *q = &nic_->fwapi->eq[0];
	// The read index is wherever bring-up left it, so the checks below count from it and wrap at
	// the queue's length.
	u32 first = q->read;
	chip.raise_event(0, NT_EVENT(200, 5));
	chip.raise_event(0, NT_EVENT_IGNORE);
	chip.raise_event(0, NT_EVENT(100, 7));
	ASSERT_TRUE(chip.quiesce());
	EXPECT_GT(chip.handler_runs(), runs);
	// The ignored event counts too: three words were raised, and the index moves by three.
	EXPECT_EQ(q->read, (first + 3) % q->length);
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(q->base[(first + i) % q->length], 0u);
	EXPECT_EQ(nic_->alive, 1u);
}

// Registration through the common open sequence, as a kernel client's
// bridge does it.
void *b_alloc(size_t n)
{
	return portals_mem_alloc(n);
}
void b_free(void *p)
{
	portals_mem_free(p);
}
void b_printf(const char *, ...)
{
}
// Puts into the interface the same allocators the descriptor below names, so that memory taken
// through one is released by its partner.
void b_fill(nal_cb *nal, nal_bridge *, void *, void *)
{
	nal->cb_malloc = b_alloc;
	nal->cb_free = b_free;
	nal->cb_printf = b_printf;
}
const nal_bridge_desc kBridge = {NAL_K_BRIDGE, 16,    b_alloc, b_free,
				 b_fill,       65534, 65534};

TEST_F(NtnalTest, InterfacesOpenOnSlotThreeWithTheNodesNid)
{
	ni_limits granted;
	nal_cb *a = nullptr, *b = nullptr;
	ASSERT_EQ(nal_ni_open(&kBridge, nullptr, NAL_NTNAL, 21, nullptr,
			      &granted, 0, &a),
		  PTL_OK);
	ASSERT_EQ(nal_ni_open(&kBridge, nullptr, NAL_NTNAL, 22, nullptr,
			      &granted, 0, &b),
		  PTL_OK);
	EXPECT_EQ(a->nid, 37u);
	EXPECT_EQ(b->nid, 37u);
	EXPECT_EQ(a->pid, 21);
	EXPECT_EQ(b->pid, 22);
	EXPECT_EQ(a->physical, 1u);
	EXPECT_EQ(a->cb_alignment, ntnal_alignment);
	EXPECT_EQ(a->cb_w2w_send, nullptr);
	EXPECT_EQ(a->nal_bridge->shutdown, ntnal_shutdown);
	auto *pa = static_cast<ntnal_private *>(a->nal_bridge->layer_private);
	auto *pb = static_cast<ntnal_private *>(b->nal_bridge->layer_private);
	// Two opens in a row get consecutive generations, which shows that both draw on one counter.
	EXPECT_EQ(pb->generation, pa->generation + 1);
	EXPECT_EQ(pa->active, 1);

	// A message's reference keeps the record past the interface's shutdown.
	u64 off = 0;
	int idx = 0;
	ntnal_msg *m = ntnal_allocate_message(nic_, pa, 0, nullptr, 0, nullptr,
					      0, &off, &idx, 0, 0, 0);
	ASSERT_NE(m, nullptr);
	nal_ni_close(a, b_free);
	EXPECT_EQ(pa->active, 0);
	EXPECT_EQ(ntnal_deref(pa), 1);
	ntnal_free_message(nic_, m);
	nal_ni_close(b, b_free);
}

TEST_F(NtnalTest, AlignmentSlot)
{
	struct Case {
		const char *what;
		std::vector<api_iov> iov;
		int rc;
	};
	// The cases spell out the rule for more than one entry: the first must end on a 4-byte
	// boundary, the last must start on one, and those between must do both. 0x1001 + 3 ends at
	// 0x1004 and passes; 0x1000 + 3 ends at 0x1003 and does not. A single entry is free of the
	// rule.
	const Case cases[] = {
		{"one entry, any alignment", {{0x1001, 3}}, PTL_OK},
		{"first ends on a word", {{0x1001, 3}, {0x2000, 5}}, PTL_OK},
		{"first ends at an odd address",
		 {{0x1000, 3}, {0x2000, 4}},
		 PTL_VAL_FAILED},
		{"last starts off a word",
		 {{0x1000, 4}, {0x2002, 4}},
		 PTL_VAL_FAILED},
		{"middle entry of length 6",
		 {{0x1000, 4}, {0x2000, 6}, {0x3000, 4}},
		 PTL_VAL_FAILED},
		{"middle entry off a word",
		 {{0x1000, 4}, {0x2001, 8}, {0x3000, 4}},
		 PTL_VAL_FAILED},
		{"aligned middles",
		 {{0x1002, 2}, {0x2000, 8}, {0x3000, 1}},
		 PTL_OK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(ntnal_alignment(nullptr, (int)c.iov.size(),
					  const_cast<api_iov *>(c.iov.data())),
			  c.rc);
	}
}

// ---- message pool ----

ntnal_msg *list_msg(ntnal_nic *nic, int ndesc)
{
	u64 off = 0;
	int idx = 0;
	return ntnal_allocate_message(nic, nullptr, 0, nullptr, 0, nullptr, 0,
				      &off, &idx, 0, 0, ndesc);
}

TEST_F(NtnalTest, PoolRunsOutAfterEverySlotIsTaken)
{
	std::vector<ntnal_msg *> all;
	for (int i = 0; i < NTNAL_MSGS; i++) {
		ntnal_msg *m = list_msg(nic_, 0);
		ASSERT_NE(m, nullptr) << i;
		all.push_back(m);
	}
	// The loop above must not be able to supply the tag, which has to come from the one call that
	// finds the pool full.
	clear_trace();
	EXPECT_EQ(list_msg(nic_, 0), nullptr);
	EXPECT_TRUE(traced("!FWMSG"));
	// The slot freed here is handed out again at once, so all[100] is valid once more and the loop
	// below frees each message once.
	ntnal_free_message(nic_, all[100]);
	EXPECT_EQ(list_msg(nic_, 0), all[100]); // the first clear slot
	for (ntnal_msg *m : all)
		ntnal_free_message(nic_, m);
}

TEST_F(NtnalTest, ListsLiveInChipMemoryAndFallBackToHostMemory)
{
	ntnal_msg *small = list_msg(nic_, 4);
	ASSERT_NE(small, nullptr);
	EXPECT_EQ(small->desc_addr & 0xFFFF0000u, 0xFEFA0000u);
	uint64_t phys = 0;
	EXPECT_TRUE(nautrel::chip().list_phys(small->desc_addr, 4, phys));
	// Nothing else holds descriptor space yet, so the first list starts at the very beginning of
	// the region.
	EXPECT_EQ(phys, NT_CHIP_PHYS + NT_DESC_REGION);

	// More than the whole chip region: host memory, reached through the
	// host window.
	clear_trace();
	// A descriptor is 8 bytes, so this is one more than the region could hold even when empty.
	int big = NT_DESC_REGION_SIZE / 8 + 1;
	ntnal_msg *m = list_msg(nic_, big);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(traced("AllocMHR"));
	EXPECT_EQ(m->desc_addr & 0xE0000000u, NT_HOSTWIN_BASE);
	ASSERT_TRUE(nautrel::chip().list_phys(m->desc_addr, big, phys));
	EXPECT_EQ(phys, __pa(m->desc));
	ntnal_free_message(nic_, m);
	ntnal_free_message(nic_, small);
}

// ---- descriptor encoders ----

struct Desc {
	unsigned kind, shift, field;
	u64 word;
	bool operator==(const Desc &) const = default;
};

// Reads the ndesc entries in use, not the ndesc_max that were allocated.
std::vector<Desc> descs(const ntnal_msg *m)
{
	std::vector<Desc> v;
	for (u32 i = 0; i < m->ndesc; i++) {
		u64 d = m->desc[i];
		v.push_back({NT_DESC_KIND(d), NT_DESC_SHIFTOF(d),
			     NT_DESC_FIELD(d), NT_DESC_WORD(d)});
	}
	return v;
}

// GoogleTest finds this through argument-dependent lookup when a comparison fails, so it has to
// stay in the namespace of Desc.
void PrintTo(const Desc &d, std::ostream *os)
{
	*os << std::hex << "{kind " << d.kind << " shift " << d.shift
	    << " field " << d.field << " word " << d.word << "}";
}

TEST_F(NtnalTest, EncoderExamples)
{
	struct Case {
		const char *what;
		std::function<void(ntnal_msg *)> encode;
		std::vector<Desc> want;
	};
	api_iov two[] = {{0x10000, 0x3FFF8}, {0x80000, 0x10}};
	api_iov one[] = {{0x10000, 0x3FFF9}};
	api_iov rx2[] = {{0x20000, 32}, {0x30000, 28}};
	api_iov rx3[] = {{0x20000, 8}, {0x30000, 7}};
	// For whole words the field holds the word count less one, and the word is the address divided
	// by 4: 0x3FFF8 bytes are 0xFFFE words, giving 0xFFFD. For a partly written word the field is
	// a mask of its bytes instead. In the expected lists 0xF and 0x3 close a list, with data and
	// with a discard, while 0x4, 0xC and 0x0 are followed by more.
	const Case cases[] = {
		{"send of 0x3FFF8 aligned bytes: one descriptor",
		 [&](ntnal_msg *m) {
			 ntnal_encode_transmit(m, 0x3FFF8, 0, 0, two, 2);
		 },
		 {{0xF, 0, 0xFFFD, 0x10000 >> 2}}},
		{"send of 0x3FFF9 bytes: two",
		 [&](ntnal_msg *m) {
			 // One byte more than a single descriptor carries: the second covers the word that
			 // byte lies in, so its field is 0.
			 ntnal_encode_transmit(m, 0x3FFF9, 0, 0, one, 1);
		 },
		 {{0x4, 0, 0xFFFD, 0x10000 >> 2},
		  {0xF, 0, 0, (0x10000 + 0x3FFF8) >> 2}}},
		{"receive of 10 bytes at 0x1001",
		 [&](ntnal_msg *m) {
			 // The bytes run from 0x1001 to 0x100A: three in word 0x400 (mask 0xE), all of word
			 // 0x401, and three in word 0x402 (mask 0x7), 10 in all.
			 ntnal_encode_unaligned(m, 0, 0x1001, 10, 1, 1);
		 },
		 {{0xC, 0, 0xE, 0x400},
		  {0x4, 0, 0, 0x401},
		  {0xF, 0, 0x7, 0x402}}},
		{"the same with shift 3",
		 [&](ntnal_msg *m) {
			 ntnal_encode_unaligned(m, 3, 0x1001, 10, 1, 1);
		 },
		 {{0xC, 3, 0xE, 0x400},
		  {0x4, 3, 0, 0x401},
		  {0xF, 3, 0x17, 0x402}}},
		{"discard of 3 bytes",
		 [&](ntnal_msg *m) { ntnal_discard_region(m, 3); },
		 {}},
		{"discard of 65536 words",
		 [&](ntnal_msg *m) { ntnal_discard_region(m, 262144); },
		 {{0x0, 0, 0xFFFE, 0}, {0x3, 0, 0, 0}}},
		{"100 bytes into 60 over two entries",
		 [&](ntnal_msg *m) {
			 // The 60 bytes fill 8 and 7 words, giving fields 7 and 6. The other 40 bytes are 10
			 // words to discard, field 9.
			 ntnal_encode_receive(m, 0, rx2, 2, 0, 0, 60, 100);
		 },
		 {{0x4, 0, 7, 0x20000 >> 2},
		  {0x4, 0, 6, 0x30000 >> 2},
		  {0x3, 0, 9, 0}}},
		{"truncated inside a word: the tail is written, discards "
		 "follow",
		 [&](ntnal_msg *m) {
			 // The 15 bytes are 8 + 4 + 3 and touch four words of the stream. 20 bytes are five
			 // words, so one is left to discard.
			 ntnal_encode_receive(m, 0, rx3, 2, 0, 0, 15, 20);
		 },
		 {{0x4, 0, 1, 0x20000 >> 2},
		  {0x4, 0, 0, 0x30000 >> 2},
		  {0xC, 0, 0x7, (0x30000 >> 2) + 1},
		  {0x3, 0, 0, 0}}},
		{"truncated within the last word: the list ends with the data",
		 [&](ntnal_msg *m) {
			 // The 13 bytes are 8 + 4 + 1 and already reach into the fourth word, which is also
			 // the last one of 15 bytes. Nothing is left to discard, so the data descriptor closes
			 // the list.
			 ntnal_encode_receive(m, 0, rx3, 2, 0, 0, 13, 15);
		 },
		 {{0x4, 0, 1, 0x20000 >> 2},
		  {0x4, 0, 0, 0x30000 >> 2},
		  {0xF, 0, 0x1, (0x30000 >> 2) + 1}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Eight is more than the longest expected list, which has four descriptors.
		ntnal_msg *m = list_msg(nic_, 8);
		ASSERT_NE(m, nullptr);
		c.encode(m);
		EXPECT_EQ(descs(m), c.want);
		ntnal_free_message(nic_, m);
	}
}

// Random iovecs that pass the alignment slot, laid out in one buffer of
// node memory.
struct Buffer {
	unsigned long virt;
	unsigned long phys;
	size_t size;
	int order;
	explicit Buffer(int ord) : order(ord)
	{
		// The pages are contiguous, which is what lets at() turn any physical address in the
		// buffer into a pointer with one fixed offset. Order 10 gives 4 MiB.
		virt = __get_free_pages(GFP_KERNEL, ord);
		phys = __pa(virt);
		size = 4096UL << ord;
	}
	~Buffer()
	{
		free_pages(virt, order);
	}
	u8 *at(u64 p) const
	{
		return reinterpret_cast<u8 *>(virt + (p - phys));
	}
};

// Builds one to five entries at rising addresses with random gaps, so they do not overlap, and
// adjusts them to meet the alignment rule. With big set, about a quarter of the entries are long
// enough to reach or pass the limit of one descriptor.
std::vector<api_iov> random_iov(std::mt19937 &rng, const Buffer &buf, bool big)
{
	auto pick = [&](u32 lo, u32 hi) {
		return std::uniform_int_distribution<u32>(lo, hi)(rng);
	};
	int n = pick(1, 5);
	std::vector<api_iov> v;
	u64 at = buf.phys + pick(0, 64);
	for (int i = 0; i < n; i++) {
		u64 len = big && pick(0, 3) == 0 ? pick(0x3FFF0, 0x80000)
						 : pick(1, 3000);
		u64 base = at;
		bool first = i == 0, last = i == n - 1;
		if (n > 1 && !last)
			len = (len + 3) & ~3ULL;
		if (n > 1 && !first)
			base = (base + 3) & ~3ULL;
		// The first entry may start anywhere, so a length that is a multiple of 4 is not enough.
		// From 0x1001, a length of 5 is first rounded to 8, which ends at 0x1009; 3 more bring the
		// end to 0x100C.
		if (n > 1 && first)
			len += (4 - ((base + len) & 3)) & 3; // end on a word
		v.push_back({base, len});
		at = base + len + pick(0, 40);
	}
	EXPECT_LT(at, buf.phys + buf.size);
	EXPECT_EQ(ntnal_alignment(nullptr, (int)v.size(), v.data()), PTL_OK);
	return v;
}

// The plain copy that the encoders are measured against: skips off bytes across the entries, then
// collects len. With two entries of 8 bytes, off 10 and len 4, it passes the first and takes bytes
// 2 to 5 of the second. A len of 0 gives an empty result.
std::vector<u8> flatten(const Buffer &buf, const std::vector<api_iov> &iov,
			u64 off, u64 len)
{
	std::vector<u8> out;
	for (const api_iov &e : iov) {
		if (off >= e.len) {
			off -= e.len;
			continue;
		}
		// The parentheses around std::min keep a function-like min macro from expanding here.
		u64 n = (std::min)(e.len - off, (u64)(len - out.size()));
		out.insert(out.end(), buf.at(e.base + off),
			   buf.at(e.base + off) + n);
		off = 0;
		if (out.size() == len)
			break;
	}
	return out;
}

// What the sender encodes, the chip gathers; what it gathered, the
// receiver's list scatters. Both ends match a plain copy, and no list
// outgrows what its message allocated.
TEST_F(NtnalTest, EncodersRoundTripThroughTheChip)
{
	nautrel::Chip &chip = nautrel::chip();
	Buffer src(10), dst(10);
	// The fixed seed makes a failing iteration come out the same on the next run.
	std::mt19937 rng(2718);
	for (size_t i = 0; i < src.size; i++)
		src.at(src.phys)[i] = static_cast<u8>(rng());
	for (int iter = 0; iter < 250; iter++) {
		SCOPED_TRACE("iteration " + std::to_string(iter));
		auto pick = [&](u64 lo, u64 hi) {
			return std::uniform_int_distribution<u64>(lo, hi)(rng);
		};
		bool big = iter % 5 == 0;

		// send
		std::vector<api_iov> siov = random_iov(rng, src, big);
		u64 total = 0;
		for (auto &e : siov)
			total += e.len;
		// At least one byte is sent, and offset plus length stay within the iovec.
		u64 soff = pick(0, total - 1), len = pick(1, total - soff);
		u64 off = soff;
		int idx = 0;
		// off goes in as an offset into the whole iovec and comes back, with idx, as an entry and
		// an offset inside it. soff keeps the original for flatten().
		ntnal_msg *m = ntnal_allocate_message(
			nic_, nullptr, 0, nullptr, 0, siov.data(),
			(int)siov.size(), &off, &idx, len, 0, 0);
		ASSERT_NE(m, nullptr);
		ntnal_encode_transmit(m, len, off, idx, siov.data(),
				      (int)siov.size());
		EXPECT_LE(m->ndesc, m->ndesc_max);
		std::vector<u8> stream;
		ASSERT_TRUE(chip.gather(m->desc_addr, m->ndesc, stream));
		// The chip reads whole words, so the stream begins with align bytes that are not part of
		// the message and is padded at the end. With align 3 and 6 bytes it is 12 long.
		unsigned align = (siov[idx].base + off) & 3;
		ASSERT_EQ(stream.size(), (align + len + 3) / 4 * 4);
		std::vector<u8> want = flatten(src, siov, soff, len);
		ASSERT_TRUE(std::equal(want.begin(), want.end(),
				       stream.begin() + align));
		ntnal_free_message(nic_, m);

		// receive, sometimes truncated
		std::vector<api_iov> diov = random_iov(rng, dst, big);
		u64 dtotal = 0;
		for (auto &e : diov)
			dtotal += e.len;
		u64 doff = pick(0, dtotal - 1);
		// The destination's room limits the delivery, and one time in three it is cut further,
		// possibly to nothing.
		u64 mlen = (std::min)(len, dtotal - doff);
		if (pick(0, 2) == 0)
			mlen = pick(0, mlen);
		std::memset(dst.at(dst.phys), 0x5a, dst.size);
		off = doff;
		idx = 0;
		m = ntnal_allocate_message(nic_, nullptr, 0, nullptr, 0,
					   diov.data(), (int)diov.size(), &off,
					   &idx, mlen, len - mlen, 3);
		ASSERT_NE(m, nullptr);
		// align is passed as the shift because the stream still carries the sender's leading
		// bytes, which the receiver's list has to allow for.
		ntnal_encode_receive(m, align, diov.data(), (int)diov.size(),
				     idx, off, mlen, len);
		EXPECT_LE(m->ndesc, m->ndesc_max);
		if (m->ndesc) {
			ASSERT_TRUE(
				chip.scatter(m->desc_addr, m->ndesc, stream));
		}
		std::vector<u8> got = flatten(dst, diov, doff, mlen);
		ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
			<< "mlength " << mlen;
		// nothing outside the delivered bytes changed
		size_t touched = 0;
		// A delivered byte that happens to be 0x5a looks untouched, so the expected count leaves
		// those out as well.
		for (size_t k = 0; k < dst.size; k++)
			touched += dst.at(dst.phys)[k] != 0x5a;
		size_t expect_touched = 0;
		for (size_t k = 0; k < mlen; k++)
			expect_touched += want[k] != 0x5a;
		EXPECT_EQ(touched, expect_touched);
		ntnal_free_message(nic_, m);
	}
}

// ---- credits ----

struct Kid {
	std::atomic<task_struct *> t{nullptr};
	std::atomic<bool> done{false};
	std::atomic<int> rc{-1};
	std::thread th;
	explicit Kid(std::function<int()> f)
	{
		th = std::thread([this, f] {
			t = current;
			rc = f();
			done = true;
		});
		while (!t.load())
			std::this_thread::yield();
	}
	~Kid()
	{
		if (th.joinable())
			th.join();
	}
};

void take_all_credits()
{
	while (!down_trylock(&credit_sem)) {
	}
}

// Reports an interrupted sleep as PTL_NAL_FAILED, unlike the default path's PTL_AGAIN, so the
// result shows which of the two was used.
int wait_slot(struct semaphore *sem)
{
	return down_interruptible(sem) ? PTL_NAL_FAILED : PTL_OK;
}

TEST_F(NtnalTest, CreditsInEachContext)
{
	take_all_credits();
	clear_trace();
	{
		// An interrupt cannot sleep, so with no credit left the call has to return at once.
		nk::IrqScope irq;
		EXPECT_EQ(ntnal_get_credit(nullptr), PTL_AGAIN);
	}
	EXPECT_TRUE(traced("CredAgn"));

	// Process context sleeps until a credit comes back.
	Kid waiter([] { return ntnal_get_credit(nullptr); });
	// The credit is given only after the task is seen asleep; earlier, the call could find it free
	// and not sleep at all.
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return nk::task_sleeping(waiter.t.load()); }));
	ntnal_add_credit();
	ASSERT_TRUE(
		testsupport::wait_until([&] { return waiter.done.load(); }));
	EXPECT_EQ(waiter.rc.load(), PTL_OK);

	// An interrupted sleep gives up.
	Kid intr([] { return ntnal_get_credit(nullptr); });
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return nk::task_sleeping(intr.t.load()); }));
	send_sig(SIGINT, intr.t.load(), 1);
	ASSERT_TRUE(testsupport::wait_until([&] { return intr.done.load(); }));
	EXPECT_EQ(intr.rc.load(), PTL_AGAIN);
	EXPECT_TRUE(traced("CredIntr"));

	// The kernel bridge's wait slot answers for itself.
	nal_cb nal{};
	nal.cb_wait_for_credit = wait_slot;
	Kid kb([&] { return ntnal_get_credit(&nal); });
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return nk::task_sleeping(kb.t.load()); }));
	send_sig(SIGINT, kb.t.load(), 1);
	ASSERT_TRUE(testsupport::wait_until([&] { return kb.done.load(); }));
	EXPECT_EQ(kb.rc.load(), PTL_NAL_FAILED);

	// A free credit is taken at once, even in an interrupt.
	ntnal_add_credit();
	{
		nk::IrqScope irq;
		EXPECT_EQ(ntnal_get_credit(nullptr), PTL_OK);
	}
	// The two credits added above were each taken again, so this gives back just what
	// take_all_credits() drained.
	for (unsigned i = 0; i < portals_user_tx_credits; i++)
		ntnal_add_credit();
}

// ---- bring-up without the module: failures and the retry ----

class BringUpTest : public ::testing::Test
{
      protected:
	// Without the module nothing has set the configuration: its defaults.
	void SetUp() override
	{
		portals_user_tx_credits = 16;
		portals_tx_pendings = 640;
		portals_rx_pendings = 384;
		portals_eq_size = 4096;
		portals_cam_len = 256;
		portals_max_nodes = 128;
	}
	void TearDown() override
	{
		nk::inject_clear();
		exit_ntnal_hardware(nullptr);
	}
	nk::NodeScope node_;
};

TEST_F(BringUpTest, RetryAfterAFailedInterruptHookDoesNotRepeatTheFirmwareSteps)
{
	nautrel::Chip &chip = nautrel::chip();
	{
		// The failure is armed for this block only; the second bring-up below runs without it.
		nk::InjectScope fail("register_nautrel_interrupt");
		EXPECT_EQ(init_ntnal_hardware(16), nullptr);
	}
	EXPECT_TRUE(nk::printk_contains(
		"Unable to register NTNAL interrupt handler\n"));
	EXPECT_EQ(chip.process_inits(), 1u);

	// Events raised while nothing is hooked are handled once it is.
	chip.raise_event(0, NT_EVENT(300, 1));
	ntnal_nic *nic = init_ntnal_hardware(16);
	ASSERT_EQ(nic, &ntnal_nic_rec);
	EXPECT_EQ(chip.process_inits(), 1u);
	// These counts span both attempts, so 1 means the retry sent neither command again.
	EXPECT_EQ(chip.commands(COMMAND_INIT_EQCB), 1u);
	EXPECT_EQ(chip.commands(COMMAND_MARK_ALIVE), 1u);
	ASSERT_TRUE(chip.quiesce());
	EXPECT_EQ(chip.handler_runs(), 1u);
	EXPECT_EQ(nic->alive, 1u);
	EXPECT_EQ(chip.violations(), std::vector<std::string>{});
}

// A firmware or processor the layer was not built for halts the node.
TEST(NtnalDeathTest, BringUpFaults)
{
	// In this style the child runs the test binary afresh instead of going on from a fork, so it
	// does not depend on threads already running here.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char *what;
		uint32_t version;
		const char *vendor;
		unsigned line;
		const char *text;
	};
	// Only the first two parts of the version have to match: 03.0c.0042 is accepted although the
	// message names 03.0c.0000. The processor cases use that version so that they get past this
	// check. The texts are regular expressions, hence the escaped brackets.
	const Case cases[] = {
		{"firmware 4.12", 0x040C0042, "AuthenticAMD", 64,
		 "Invalid NT firmware version: 04.0c.0042 expecting "
		 "03.0c.0000"},
		{"firmware 3.11", 0x030B0001, "AuthenticAMD", 64,
		 "Invalid NT firmware version: 03.0b.0001 expecting "
		 "03.0c.0000"},
		{"another vendor", 0x030C0042, "GenuineIntel", 64,
		 "get_cache_line_size\\(\\) failed"},
		{"32-byte lines", 0x030C0042, "AuthenticAMD", 32,
		 "CACHE_LINE_SIZE define doesn't match actual size \\(32\\)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The node, the chip and the processor identity are set up inside the statement, so they
		// exist in the child alone and each case starts fresh.
		EXPECT_DEATH(
			{
				nk::NodeConfig cfg;
				cfg.death = nk::DeathMode::Exit;
				nk::NodeScope node(cfg);
				nautrel::Config fw;
				fw.version = c.version;
				nautrel::chip().start(fw);
				nk::set_cpu_identity(c.vendor, c.line);
				init_ntnal_hardware(16);
			},
			c.text);
	}
}

} // namespace
