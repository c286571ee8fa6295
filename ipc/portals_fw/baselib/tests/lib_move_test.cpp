// Outgoing operations: region bounds, the portal bound, atomic lengths, the
// MD checks and lock release of the atomic calls, and what a refused send
// leaves behind.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "wire.h"

namespace
{

using wire::desc;
using wire::pump;
using wire::st;

class Move : public wire::Pair
{
      protected:
	int put_region(u32 mdh, u64 offset, u64 length, u16 portal = 1)
	{
		ptl_move_args m = move(mdh, b, portal);
		m.offset = offset;
		m.length = length;
		ptl_rc_reply r{};
		return do_PtlPutRegion(a, nullptr, &m, &r);
	}

	int call_amo(int api, ptl_amo_args m)
	{
		ptl_rc_reply r{};
		r.rc = 0xbad;
		lib_dispatch(a, nullptr, u32(api), &m, &r);
		return int(r.rc);
	}
};

TEST_F(Move, RegionAndPortalChecks)
{
	static char buf[16];
	u32 h = bind(a, desc(buf, 16, -1, 0));
	struct Case {
		u64 offset, length;
		u16 portal;
		int want;
	} cases[] = {
		{16, 0, 1, PTL_OK},
		{0, 16, 1, PTL_OK},
		{8, 9, 1, PTL_MD_ILLEGAL},
		{17, 0, 1, PTL_MD_ILLEGAL},
		{0, ~0ull, 1, PTL_MD_ILLEGAL},
		// The own interface's count bounds the target's portal index.
		{0, 1, 9, PTL_PT_INDEX_INVALID},
	};
	for (auto &c : cases)
		EXPECT_EQ(put_region(h, c.offset, c.length, c.portal), c.want)
			<< c.offset << "+" << c.length;
	EXPECT_EQ(put_region(PTL_HANDLE_NONE, 0, 0), PTL_MD_INVALID);
	// A bare match entry has no MD to send from.
	EXPECT_EQ(put_region(me(a, 1), 0, 0), PTL_MD_INVALID);
	EXPECT_EQ(md_of(a, h)->pending, 2);
	pump();
	EXPECT_EQ(md_of(a, h)->pending, 0);
	EXPECT_EQ(unlink(a, h), PTL_OK);
}

TEST_F(Move, FailedSendRestoresThresholdAndPending)
{
	static char buf[8];
	u32 q = eq(a);
	u32 h = bind(a, desc(buf, 8, 1, 0, q));
	st.fail_sends = 1;
	st.send_rc = PTL_AGAIN;
	EXPECT_EQ(put(h, b), PTL_AGAIN);
	EXPECT_EQ(md_of(a, h)->threshold, 1);
	EXPECT_EQ(md_of(a, h)->pending, 0);
	EXPECT_EQ(atomic_read(&a->stats[LIB_STAT_MSGS_IN_USE]), 0);
	EXPECT_EQ(atomic_read(&a->stats[LIB_STAT_SEND_COUNT]), 0);
	EXPECT_TRUE(events(a, q).empty());
	EXPECT_EQ(put(h, b), PTL_OK);
	EXPECT_EQ(put(h, b), PTL_MD_INVALID);
	pump();
	EXPECT_EQ(unlink(a, h), PTL_OK);
}

TEST_F(Move, AtomicLengths)
{
	static u64 g, p;
	u32 gh = bind(a, desc(&g, 8, -1, 0));
	u32 ph = bind(a, desc(&p, 8, -1, 0));
	static char wide[16];
	u32 wh = bind(a, desc(wide, 16, -1, 0));
	for (u64 len : {0ull, 1ull, 2ull, 4ull, 8ull})
		EXPECT_EQ(call_amo(PTL_API_GETPUTREGION,
				   amo(gh, ph, PTL_HANDLE_NONE, len)),
			  PTL_OK)
			<< len;
	for (u64 len : {3ull, 16ull})
		EXPECT_EQ(call_amo(PTL_API_GETPUTREGION,
				   amo(gh, wh, PTL_HANDLE_NONE, len)),
			  PTL_FAIL)
			<< len;
	// The whole-MD form takes the put MD's length.
	EXPECT_EQ(call_amo(PTL_API_GETPUT, amo(gh, wh, PTL_HANDLE_NONE, 0)),
		  PTL_FAIL);
	ptl_amo_args beyond = amo(gh, ph, PTL_HANDLE_NONE, 8);
	beyond.put_offset = 4;
	EXPECT_EQ(call_amo(PTL_API_GETPUTREGION, beyond), PTL_MD_ILLEGAL);
	EXPECT_EQ(call_amo(PTL_API_GETPUTREGION,
			   amo(gh, ph, PTL_HANDLE_NONE, 8, 9)),
		  PTL_PT_INDEX_INVALID);
	// presend_check ran before interrupts went off, once per call.
	EXPECT_EQ(st.presend_checks, 10);
	EXPECT_FALSE(st.presend_irqs_off);
	pump();
	for (u32 h : {gh, ph, wh})
		EXPECT_EQ(unlink(a, h), PTL_OK);
}

// Every refusal of an atomic call releases ptl_amo_lock and each MD lock:
// the next call, which takes them all, would hang otherwise.
TEST_F(Move, AtomicRefusalsReleaseEveryLock)
{
	static u64 g, p, o, t;
	u32 gh = bind(a, desc(&g, 8, -1, 0));
	u32 ph = bind(a, desc(&p, 8, -1, 0));
	u32 oh = bind(a, desc(&o, 8, -1, 0));
	u32 spent = bind(a, desc(&o, 8, 0, 0));
	ASSERT_EQ(attach(b, me(b, 1), desc(&t, 8, -1, 3)), PTL_OK);
	struct Case {
		int api;
		u32 get, put, op;
		int want;
	} cases[] = {
		{PTL_API_CGETPUTREGION, gh, ph, PTL_HANDLE_NONE,
		 PTL_MD_INVALID},
		{PTL_API_CGETPUTREGION, gh, ph, spent, PTL_MD_INVALID},
		{PTL_API_CGETPUTREGION, gh, PTL_HANDLE_NONE, oh,
		 PTL_MD_INVALID},
		{PTL_API_CGETPUTREGION, spent, ph, oh, PTL_MD_INVALID},
		{PTL_API_GETADDREGION, gh, PTL_HANDLE_NONE, PTL_HANDLE_NONE,
		 PTL_MD_INVALID},
		{PTL_API_GETADDREGION, gh, PTL_HANDLE_NONE, spent,
		 PTL_MD_INVALID},
		{PTL_API_GETPUTREGION, spent, ph, PTL_HANDLE_NONE,
		 PTL_MD_INVALID},
		// One MD in several roles is locked once.
		{PTL_API_GETPUTREGION, gh, gh, PTL_HANDLE_NONE, PTL_OK},
		{PTL_API_CGETPUTREGION, gh, ph, gh, PTL_OK},
		{PTL_API_GETADDREGION, oh, PTL_HANDLE_NONE, oh, PTL_OK},
		{PTL_API_CGETPUTREGION, gh, ph, oh, PTL_OK},
	};
	for (auto &c : cases)
		EXPECT_EQ(call_amo(c.api, amo(c.get, c.put, c.op, 8)), c.want)
			<< c.api << " " << c.op;
	pump();
	for (u32 h : {gh, ph, oh, spent})
		EXPECT_EQ(unlink(a, h), PTL_OK);
}

TEST_F(Move, GetAddSendsNoMemoryAndNamesTheGetMd)
{
	static u64 g, o = 2, t = 40;
	u32 q = eq(a);
	// Threshold 1 is enough: the get MD gives it up to the reply only.
	u32 gh = bind(a, desc(&g, 8, 1, 0, q));
	u32 oh = bind(a, desc(&o, 8, -1, 0));
	ASSERT_EQ(attach(b, me(b, 1), desc(&t, 8, -1, 3)), PTL_OK);
	ASSERT_EQ(call_amo(PTL_API_GETADD, amo(gh, PTL_HANDLE_NONE, oh, 0)),
		  PTL_OK);
	const ptl_hdr &h = st.sent.back();
	EXPECT_EQ(h.type, PTL_MSG_GETADD);
	EXPECT_EQ(h.md_handle, gh);
	EXPECT_EQ(h.length, 8u);
	pump();
	EXPECT_EQ(g, 40u);
	EXPECT_EQ(t, 42u);
	EXPECT_EQ(
		kinds(events(a, q)),
		(std::vector<u32>{PTL_EVENT_SEND_START, PTL_EVENT_SEND_END,
				  PTL_EVENT_REPLY_START, PTL_EVENT_REPLY_END}));
	EXPECT_EQ(md_of(a, gh)->threshold, 0);
	for (u32 hd : {gh, oh})
		EXPECT_EQ(unlink(a, hd), PTL_OK);
}

} // namespace
