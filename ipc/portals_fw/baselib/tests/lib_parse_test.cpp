// Matching of incoming requests against a portal's entries, the results of
// the incoming parse with its drop statistics, and the header listing.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wire.h"

namespace
{

using wire::desc;
using wire::pump;
using wire::st;

class Match : public wire::Pair
{
};

// Each row builds a fresh entry on portal 3, calls lib_find_me directly and removes the entry
// again, so a row can match nothing but its own MD. No data moves; only the decision and the
// arithmetic are checked.
TEST_F(Match, Table)
{
	constexpr u32 TR = PTL_MD_TRUNCATE, MR = PTL_MD_MANAGE_REMOTE,
		      MX = PTL_MD_MAX_SIZE;
	struct Case {
		const char *what;
		// The low two bits say which operations the MD takes and are compared with op: 1 refuses
		// op 2, while 2 still accepts op 3, so one shared bit is enough.
		u32 options;
		// The space left is length minus local_offset: with 100 and 60, a request of 50 is
		// refused, or with MD_TRUNCATE cut to 40, which moves the offset to 100.
		u64 length, local_offset;
		int max_size, threshold;
		// roffset counts only with PTL_MD_MANAGE_REMOTE, where it replaces the MD's own offset: 10
		// bytes at 30 leave it at 40. Past the end, a truncating MD accepts 0 bytes and still
		// takes the offset 500.
		u64 rlength, roffset;
		u32 op;
		bool accepted;
		// Compared only when the row is accepted; the zeros in refused rows are fillers.
		u64 mlength, new_offset;
		// True once the space left drops below max_size on an auto-unlink MD: 40 bytes at offset
		// 40 of 100 leave 20, less than 40.
		bool unlink_now;
	} cases[] = {
		{"fits", 3, 100, 0, 0, -1, 50, 0, 1, true, 50, 50, false},
		{"too long", 3, 100, 60, 0, -1, 50, 0, 1, false, 0, 0, false},
		{"truncated", 3 | TR, 100, 60, 0, -1, 50, 0, 1, true, 40, 100,
		 false},
		{"remote offset", 3 | MR, 100, 0, 0, -1, 10, 30, 1, true, 10,
		 40, false},
		{"remote offset past the end", 3 | MR, 100, 0, 0, -1, 10, 500,
		 1, false, 0, 0, false},
		{"remote offset past the end, truncating", 3 | MR | TR, 100, 0,
		 0, -1, 10, 500, 1, true, 0, 500, false},
		{"above max size", 3 | MX, 100, 0, 40, -1, 50, 0, 1, false, 0,
		 0, false},
		{"max size truncates", 3 | MX | TR, 100, 0, 40, -1, 50, 0, 1,
		 true, 40, 40, false},
		{"max size, short", 3 | MX | TR, 100, 0, 40, -1, 30, 0, 1, true,
		 30, 30, false},
		{"max size leaves too little", 3 | MX | MEMD_AUTO_UNLINK, 100,
		 40, 40, -1, 40, 0, 1, true, 40, 80, true},
		{"threshold 0", 3, 100, 0, 0, 0, 1, 0, 1, false, 0, 0, false},
		{"get on a put-only MD", 1, 100, 0, 0, -1, 1, 0, 2, false, 0, 0,
		 false},
		{"atomic on a get-only MD", 2, 100, 0, 0, -1, 8, 0, 3, true, 8,
		 8, false},
		{"zero-length MD, zero request", 3, 0, 0, 0, -1, 0, 0, 1, true,
		 0, 0, false},
		{"zero-length MD, one byte", 3, 0, 0, 0, -1, 1, 0, 1, false, 0,
		 0, false},
		{"zero-length MD truncating", 3 | TR, 0, 0, 0, -1, 9, 0, 1,
		 true, 0, 0, false},
	};
	static char buf[100];
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		u32 meh = me(b, 3);
		ptl_md_desc d = desc(c.length ? buf : nullptr, c.length,
				     c.threshold, c.options & ~MEMD_AUTO_UNLINK,
				     PTL_HANDLE_NONE, c.max_size);
		ASSERT_EQ(attach(b, meh, d, c.options & MEMD_AUTO_UNLINK),
			  PTL_OK);
		// Presets the offset as if earlier requests had used the MD, which saves sending them.
		md_of(b, meh)->offset = c.local_offset;
		ptl_hdr h{};
		h.src_nid = 7;
		h.src_pid = 20;
		h.portal = 3;
		h.length = c.rlength;
		h.offset = c.roffset;
		u64 mlen = 99, off = 99;
		// Starts at -1, which converts to true, so a row that expects false also fails if the
		// match leaves the flag unwritten.
		int now = -1;
		memd *m = lib_find_me(b, &h, c.op, &mlen, &off, &now);
		EXPECT_EQ(m != nullptr, c.accepted);
		if (m) {
			EXPECT_EQ(mlen, c.mlength);
			EXPECT_EQ(m->offset, c.new_offset);
			EXPECT_EQ(bool(now), c.unlink_now);
			// A match comes back with the MD's lock held and the interrupt flags saved in the MD,
			// so the caller has to release it before the entry is unlinked below. A refusal
			// returns no MD and nothing to release.
			spin_unlock_irqrestore(&m->lock, m->lock_flags);
		}
		ptl_handle_args ha{meh};
		ptl_rc_reply r{};
		EXPECT_EQ(do_PtlMEUnlink(b, nullptr, &ha, &r), PTL_OK);
	}
}

TEST_F(Match, BitsAndInitiators)
{
	static char buf[8];
	// Bits 0x13 differ from 0x10 only by 0x03, which the ignore mask 0x0f covers. Bits 0x23 differ
	// by 0x33, of which 0x30 is not covered, so they fall through to the second entry, which
	// ignores every bit.
	u32 first = me(b, 4, 0x10, 0x0f);
	u32 second = me(b, 4, 0, ~0ull);
	u32 only_pid = me(b, 5, 0, 0, 0, {7, 22, 0});
	for (u32 h : {first, second, only_pid})
		ASSERT_EQ(attach(b, h, desc(buf, 8)), PTL_OK);
	struct Case {
		u16 portal;
		u64 bits;
		u32 nid;
		u16 pid;
		u32 want;
	} cases[] = {
		{4, 0x13, 7, 20, first},
		{4, 0x23, 7, 20, second},
		{5, 0, 7, 22, only_pid},
		{5, 0, 7, 20, PTL_HANDLE_NONE},
		{5, 0, 9, 22, PTL_HANDLE_NONE},
		{8, 0, 7, 20, PTL_HANDLE_NONE}, // past the portal count
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.bits + c.portal * 1000 + c.pid);
		ptl_hdr h{};
		h.src_nid = c.nid;
		h.src_pid = c.pid;
		h.portal = c.portal;
		h.match_bits = c.bits;
		u64 mlen, off;
		int now;
		memd *m = lib_find_me(b, &h, 1, &mlen, &off, &now);
		// An attached MD has the same pool index as its entry, so the index tells which entry
		// matched.
		EXPECT_EQ(m ? lib_pool_index(&b->memd_pool, m)
			    : u32(PTL_HANDLE_NONE),
			  c.want);
		if (m)
			spin_unlock_irqrestore(&m->lock, m->lock_flags);
	}
}

// The auto-unlink of a max-size MD is queued at match and done when the
// request that queued it completes.
TEST_F(Match, MaxSizeUnlinkHappensAtCompletion)
{
	static char src[40], dst[100];
	u32 q = eq(b);
	u32 mdh = bind(a, desc(src, 40, -1, 0));
	u32 meh = me(b, 1, 0, 0, 1);
	// The first PUT of 40 leaves 60 bytes, enough for another of max size, so the MD stays. The
	// second moves the offset to 80 and leaves 20, which triggers the unlink.
	ASSERT_EQ(attach(b, meh, desc(dst, 100, -1, 3 | PTL_MD_MAX_SIZE, q, 40),
			 1),
		  PTL_OK);
	ASSERT_EQ(put(mdh, b), PTL_OK);
	pump();
	EXPECT_TRUE(md_of(b, meh)->options & MEMD_ACTIVE);
	ASSERT_EQ(put(mdh, b), PTL_OK);
	pump();
	EXPECT_EQ(md_of(b, meh), nullptr);
	auto ev = events(b, q);
	ASSERT_EQ(ev.size(), 4u);
	// The last of the four events is the END of the second PUT, and it is the one that reports the
	// unlink.
	EXPECT_EQ(ev[3].unlinked, 1u);
	EXPECT_EQ(unlink(a, mdh), PTL_OK);
}

class Parse : public wire::Pair
{
      protected:
	// Addresses the header to n, gives it a zeroed body of h.length bytes and calls lib_parse at
	// once inside an IrqScope, bypassing the wire queue, so the test sees the return code itself.
	int parse(nal_cb *n, ptl_hdr h)
	{
		h.dest_nid = n->nid;
		h.dest_pid = n->pid;
		wire::Packet p{h, std::vector<u8>(h.length), {}};
		nk::IrqScope irq(0);
		return lib_parse(n, &h, &p);
	}

	int stat(nal_cb *n, int which)
	{
		return atomic_read(&n->stats[which]);
	}
};

TEST_F(Parse, ResultsAndDropStatistics)
{
	struct Case {
		const char *what;
		u16 type;
		// For a REPLY or ACK this names the receiver's own MD, and 30 is a slot without one. The
		// atomics need something other than PTL_HANDLE_NONE, or they would be dropped before
		// matching is tried.
		u32 md_handle;
		int want;
		// A GET counts as a drop of 0 bytes although its length is 24, because that length is what
		// it asks for, not what it carries. A stray ACK and an unknown type are not counted at
		// all.
		int drops, drop_bytes;
		long discarded;
	} cases[] = {
		{"PUT, no match", PTL_MSG_PUT, PTL_HANDLE_NONE, PTL_MD_INVALID,
		 1, 24, 24},
		{"GET, no match", PTL_MSG_GET, 0, PTL_MD_INVALID, 1, 0, 0},
		{"REPLY, no MD", PTL_MSG_REPLY, 30, -1, 1, 24, 24},
		{"GTPR, no MD", PTL_MSG_GETPUT_REPLY, 30, -1, 1, 24, 24},
		{"ACK, no MD", PTL_MSG_ACK, 30, -1, 0, 0, 0},
		{"GETP, no match", PTL_MSG_GETPUT, 0, PTL_MD_INVALID, 1, 24,
		 24},
		{"CGTP, no match", PTL_MSG_CGETPUT, 0, PTL_MD_INVALID, 1, 24,
		 24},
		{"GTAD, no match", PTL_MSG_GETADD, 0, -1, 1, 24, 24},
		{"type 5", 5, 0, -1, 0, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The counters run on from row to row, so each row compares differences.
		int d0 = stat(b, LIB_STAT_DROP_COUNT),
		    l0 = stat(b, LIB_STAT_DROP_LENGTH);
		long x0 = st.discarded;
		int n0 = st.discards;
		fake::lines.clear();
		ptl_hdr h{};
		h.type = c.type;
		h.src_nid = 7;
		h.src_pid = 20;
		h.portal = 1;
		h.length = 24;
		h.md_handle = c.md_handle;
		EXPECT_EQ(parse(b, h), c.want);
		EXPECT_EQ(stat(b, LIB_STAT_DROP_COUNT) - d0, c.drops);
		EXPECT_EQ(stat(b, LIB_STAT_DROP_LENGTH) - l0, c.drop_bytes);
		EXPECT_EQ(st.discarded - x0, c.discarded);
		// One discard each: a refused GET does not receive a second
		// time.
		EXPECT_EQ(st.discards - n0, 1);
		if (c.type == 5) {
			// The warning under the default debug mask, then the
			// LBUG line.
			ASSERT_EQ(fake::lines.size(), 2u);
			EXPECT_EQ(
				fake::lines[0],
				"8: lib_parse: Header corrupted.  Type=0x5\n");
			EXPECT_NE(fake::lines[1].find("LBUG!!!"),
				  std::string::npos);
		}
	}
}

TEST_F(Parse, NoCookie)
{
	static char buf[8];
	ASSERT_EQ(attach(b, me(b, 1), desc(buf, 8)), PTL_OK);
	std::vector<cookie *> held;
	// Takes cookies until none is left, so that each request below matches the entry but cannot
	// get one.
	while (cookie *c = lib_get_new_msg(b))
		held.push_back(c);
	struct Case {
		u16 type;
		int want;
	} cases[] = {{PTL_MSG_PUT, PTL_AGAIN},
		     {PTL_MSG_GET, PTL_AGAIN},
		     {PTL_MSG_GETPUT, PTL_AGAIN},
		     {PTL_MSG_GETADD, -1}};
	for (auto &c : cases) {
		// md_handle stays 0, so the atomics are not refused for lack of a reply handle.
		ptl_hdr h{};
		h.type = c.type;
		h.portal = 1;
		h.length = 8;
		EXPECT_EQ(parse(b, h), c.want) << c.type;
	}
	// Handle 0 is the entry attached above, the first on b. An unmoved offset shows that the
	// refused requests did not use up any of the MD.
	EXPECT_EQ(md_of(b, 0)->threshold, -1);
	EXPECT_EQ(md_of(b, 0)->offset, 0u);
	// The cookies must go back before TearDown, which expects no message in use.
	for (cookie *c : held)
		lib_msg_free(b, c);
}

// An atomic request with nowhere to send the old value is dropped before
// matching: the MD keeps its offset and threshold.
TEST_F(Parse, AtomicWithoutReplyHandleIsDroppedBeforeMatching)
{
	static u64 target = 5;
	u32 meh = me(b, 1);
	ASSERT_EQ(attach(b, meh, desc(&target, 8, 3)), PTL_OK);
	for (u16 type : {PTL_MSG_GETPUT, PTL_MSG_CGETPUT, PTL_MSG_GETADD}) {
		ptl_hdr h{};
		h.type = type;
		h.portal = 1;
		h.length = 8;
		h.md_handle = PTL_HANDLE_NONE;
		EXPECT_NE(parse(b, h), 0);
	}
	// One accepted request would have left offset 8 and threshold 2.
	EXPECT_EQ(md_of(b, meh)->offset, 0u);
	EXPECT_EQ(md_of(b, meh)->threshold, 3);
	EXPECT_TRUE(st.sent.empty());
}

TEST_F(Parse, OrphanedAckAndReply)
{
	static char buf[8];
	u32 h = bind(a, desc(buf, 8, -1, 0));
	for (u16 type : {PTL_MSG_ACK, PTL_MSG_REPLY}) {
		ptl_hdr hd{};
		hd.type = type;
		hd.md_handle = h;
		// The handle is valid but the count is one ahead of the MD's, as in a header meant for
		// another use of the same slot. The count alone must cause the refusal.
		hd.md_unlink_count = u16(md_of(a, h)->unlink_count + 1);
		hd.length = 8;
		EXPECT_EQ(parse(a, hd), -1);
	}
	EXPECT_EQ(unlink(a, h), PTL_OK);
}

TEST(Header, Listing)
{
	ptl_hdr h{};
	h.type = PTL_MSG_GETPUT_REPLY;
	h.src_nid = 0x1a;
	h.src_pid = 3;
	h.dest_nid = 0x2b;
	h.dest_pid = 4;
	h.match_bits = 0xabc;
	h.length = 8;
	h.portal = 5;
	h.offset = 16;
	char buf[256];
	int n = lib_format_header(buf, &h);
	// Nids and match bits are printed in hex, the latter padded to 16 digits, and the offset in
	// decimal. The returned length covers the whole text.
	EXPECT_EQ(std::string(buf, n),
		  "    type:gpreply source (1a,3) dest (2b,4) \n"
		  "    match 0000000000000abc length 8 portal 5\n"
		  "     offset 16\n");
	h.type = 5;
	lib_format_header(buf, &h);
	// This time the text is read up to its terminating NUL, so lib_format_header has to write one.
	EXPECT_EQ(std::string(buf).substr(0, 17), "    type:invalid ");
}

} // namespace
