// The trace ring as its writers and the /proc and sysctl readers see it.
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <linux/errno.h>

#include "nk/files.h"
#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/node.h"

#include "ptl_trace.h"

namespace
{

// Writes entries into the trace ring with ptl_trace, then checks them from two sides: the raw
// slots in ptl_trace_buf and the text that /proc/portals/trace prints from them. The fixture loads
// the module, zeroes the ring and rewinds its counter, so a test can name the slot an entry lands
// in. The trace mask is set through its sysctl file. The last test does without the fixture,
// because its allocation failures must be in place before the module loads.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

// An 80-byte header with the fields the ring copies.
struct Hdr {
	unsigned char b[80] = {};
	Hdr(uint16_t type, uint32_t src_nid = 0x12, uint16_t src_pid = 5,
	    uint32_t dst_nid = 0x34, uint16_t dst_pid = 6)
	{
		// The destination comes before the source in the header, the reverse of the order in which
		// a trace line prints them.
		std::memcpy(b + 0, &dst_nid, 4);
		std::memcpy(b + 4, &src_nid, 4);
		std::memcpy(b + 8, &dst_pid, 2);
		std::memcpy(b + 10, &src_pid, 2);
		std::memcpy(b + 24, &type, 2);
	}
	const struct ptl_hdr *hdr() const
	{
		// The pointer leads into this object's own bytes. A temporary such as Hdr(20) lives until
		// the end of the full expression, which covers the ptl_trace call it is passed to.
		return reinterpret_cast<const struct ptl_hdr *>(b);
	}
};

class TraceTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet"), 0);
		// The chip bring-up traces too; each test starts from an empty
		// ring.
		std::memset(ptl_trace_buf, 0,
			    sizeof(*ptl_trace_buf) * ptl_trace_nslots);
		// The counter stands at the last slot taken, so -1 sends the next entry to slot 0.
		atomic_set(&ptl_ndx, -1);
	}
	void TearDown() override
	{
		nk::inject_clear();
		nk::module_unload("wyrmnet");
	}
	nk::NodeScope node_;
};

TEST_F(TraceTest, RingWrapsOverItsOldestSlots)
{
	ASSERT_EQ(ptl_trace_nslots, 3855);
	ptl_trace(nullptr, "first", 1, (u64)1);
	ptl_trace(nullptr, "second", 1, (u64)2);
	EXPECT_EQ(std::memcmp(ptl_trace_buf[0].tag, "first\0\0\0", 8), 0);
	// Not lapped yet: the reading stops at the first empty slot.
	auto lines = lines_of(nk::read_file("/proc/portals/trace"));
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], "C:       TimeStamp: Seq[RSeq] Type [SNid:SPid "
			    "DNid:DPid] TraceTag Data...");

	// With the two entries above this makes 3860 writes into 3855 slots. Values 3856 to 3860 land
	// on slots 0 to 4, so the oldest survivor is 6 in slot 5 and the newest is 3860, or 0xf14.
	for (u64 i = 3; i <= (u64)ptl_trace_nslots + 5; i++)
		ptl_trace(nullptr, "w", 1, i);
	lines = lines_of(nk::read_file("/proc/portals/trace", 1 << 22));
	// One line for each slot plus the heading.
	ASSERT_EQ(lines.size(), (size_t)ptl_trace_nslots + 1);
	EXPECT_NE(lines[1].find(" 0000000000000006"), std::string::npos)
		<< lines[1];
	EXPECT_NE(lines.back().find(" 0000000000000f14"), std::string::npos)
		<< lines.back();
	// Smaller reads give the same lines while nothing is written.
	EXPECT_EQ(nk::read_file("/proc/portals/trace", 2000),
		  nk::read_file("/proc/portals/trace", 1 << 22));
}

TEST_F(TraceTest, LineShowsHeaderTagAndValues)
{
	Hdr put(1);
	ptl_trace(put.hdr(), "ab", 2, (u64)0x1234, (u64)0xabcdef);
	ptl_trace(nullptr, "abcdefgh", 0);
	ptl_trace(Hdr(20).hdr(), "abcdefghij", 4, (u64)1, (u64)2, (u64)3,
		  (u64)4);

	// n records how many values were passed, and the line prints just that many.
	EXPECT_EQ(ptl_trace_buf[0].n, 2);
	EXPECT_EQ(ptl_trace_buf[0].val[2], 0u);
	EXPECT_EQ(ptl_trace_buf[0].val[3], 0u);
	// A long tag is cut to 8 and the fields after it are intact.
	EXPECT_EQ(std::memcmp(ptl_trace_buf[2].tag, "abcdefgh", 8), 0);
	EXPECT_EQ(ptl_trace_buf[2].n, 4);

	auto lines = lines_of(nk::read_file("/proc/portals/trace"));
	ASSERT_EQ(lines.size(), 4u);
	// cpu:tsc: then the fields after the time stamp.
	auto tail = [](const std::string &l) { return l.substr(2 + 17); };
	EXPECT_EQ(tail(lines[1]), "   0[   0]  PUT [0012:0005 0034:0006] ab    "
				  "   0000000000001234 0000000000abcdef");
	EXPECT_EQ(tail(lines[2]),
		  "   0[   0] DATA [0000:0000 0000:0000] abcdefgh");
	// A type printed as a number is in hex: 20 shows as 14.
	EXPECT_EQ(tail(lines[3]),
		  "   0[   0] [14] [0012:0005 0034:0006] abcdefgh "
		  "0000000000000001 "
		  "0000000000000002 0000000000000003 0000000000000004");
}

TEST_F(TraceTest, MaskFiltersByMessageTypeBeforeTheCounter)
{
	EXPECT_EQ(nk::write_file("/proc/sys/portals/trace/trace_mask", "0"), 1);
	// SetUp left the counter at -1, so the two entries that pass the mask below take slots 0 and
	// 1.
	int before = atomic_read(&ptl_ndx);
	ptl_trace(nullptr, "none", 0);
	ptl_trace(Hdr(1).hdr(), "none", 0);
	EXPECT_EQ(atomic_read(&ptl_ndx), before);

	EXPECT_EQ(nk::write_file("/proc/sys/portals/trace/trace_mask", "2"), 1);
	ptl_trace(nullptr, "nohdr", 0);	      // type 0 needs bit 0
	ptl_trace(Hdr(2).hdr(), "get", 0);    // bit 2
	ptl_trace(Hdr(33).hdr(), "put33", 0); // 33 mod 32 is 1
	ptl_trace(Hdr(1).hdr(), "put", 0);
	EXPECT_EQ(atomic_read(&ptl_ndx), before + 2);
	EXPECT_EQ(std::memcmp(ptl_trace_buf[0].tag, "put33", 5), 0);
	// Four bytes take in the terminating zero, so "put33" would not match here.
	EXPECT_EQ(std::memcmp(ptl_trace_buf[1].tag, "put", 4), 0);
}

TEST_F(TraceTest, ConcurrentWritersNeverShareASlot)
{
	constexpr int kThreads = 4, kEach = 800;
	// 3200 entries must fit in the 3855 slots without wrapping, or later entries would overwrite
	// earlier ones and the pairs could not be counted.
	ASSERT_LT(kThreads * kEach, ptl_trace_nslots);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([t] {
			for (int i = 0; i < kEach; i++)
				ptl_trace(nullptr, "conc", 2, (u64)t, (u64)i);
		});
	for (auto &th : threads)
		th.join();
	// Each writer stores its own (thread, index) pair, so 3200 different pairs in the first 3200
	// slots mean that no entry was lost or overwritten.
	std::set<std::pair<u64, u64>> seen;
	for (int s = 0; s < kThreads * kEach; s++) {
		u64 tsc = ptl_trace_buf[s].tsc, a = ptl_trace_buf[s].val[0],
		    b = ptl_trace_buf[s].val[1];
		ASSERT_NE(tsc, 0u) << s;
		seen.insert({a, b});
	}
	EXPECT_EQ(seen.size(), (size_t)kThreads * kEach);
	// An untouched slot still has the zero stamp from SetUp, so no writer moved the counter
	// further than its entries needed.
	u64 next = ptl_trace_buf[kThreads * kEach].tsc;
	EXPECT_EQ(next, 0u);
}

TEST(TraceSetupTest, SmallerRingsWhenLowMemoryIsShort)
{
	nk::NodeScope node;
	// With orders 6 and 5 failing, the ring comes from order 4, a quarter of the usual memory:
	// 3855 / 4 gives 963 whole slots.
	nk::inject_fail("alloc_pages:order6", 1);
	nk::inject_fail("alloc_pages:order5", 1);
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	nk::inject_clear();
	EXPECT_EQ(ptl_trace_nslots, 963);
	EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/num_trace_entries"),
		  "963\n");
	ASSERT_EQ(nk::module_unload("wyrmnet"), 0);

	// When orders 3 to 6 all fail, the load itself fails, and the /proc directory must not stay
	// behind.
	for (int order = 3; order <= 6; order++)
		nk::inject_fail(
			("alloc_pages:order" + std::to_string(order)).c_str(),
			1);
	EXPECT_EQ(nk::module_load("wyrmnet"), -ENOSPC);
	nk::inject_clear();
	long err = 0;
	nk::read_file("/proc/portals", 4096, &err);
	EXPECT_EQ(err, -ENOENT);
}

} // namespace
