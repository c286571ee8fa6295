// Data movement between two interfaces on two nids over the wire layer:
// what arrives where, the events each side sees and in which order, and
// the completion rules (ACK, unlink, failure status).
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "wire.h"

namespace
{

using wire::desc;
using wire::pump;
using wire::st;
using wire::step;

class Xfer : public wire::Pair
{
};

TEST_F(Xfer, PutEventOrderWithAndWithoutAck)
{
	struct Case {
		u32 ack;	 // 0 asks for an ACK
		u32 target_opts; // 0x10 refuses ACKs
		bool want_ack;
	} cases[] = {{0, 3, true},
		     {1, 3, false},
		     {0, 3 | PTL_MD_ACK_DISABLE, false}};
	for (auto c : cases) {
		SCOPED_TRACE(c.ack * 100 + c.target_opts);
		u32 qa = eq(a), qb = eq(b);
		std::array<char, 16> src{}, dst{};
		std::memcpy(src.data(), "hello, target!", 15);
		u32 mdh = bind(a, desc(src.data(), 16, -1, 0, qa));
		u32 meh = me(b, 1);
		ASSERT_EQ(attach(b, meh,
				 desc(dst.data(), 16, -1, c.target_opts, qb)),
			  PTL_OK);
		ASSERT_EQ(put(mdh, b, 1, 0, c.ack), PTL_OK);
		EXPECT_EQ(st.sent.back().md_handle, c.ack ? 0xffffu : mdh);
		pump();
		EXPECT_STREQ(dst.data(), "hello, target!");
		std::vector<u32> want_a = {PTL_EVENT_SEND_START,
					   PTL_EVENT_SEND_END};
		if (c.want_ack)
			want_a.push_back(PTL_EVENT_ACK);
		auto ea = events(a, qa), eb = events(b, qb);
		EXPECT_EQ(kinds(ea), want_a);
		EXPECT_EQ(kinds(eb), (std::vector<u32>{PTL_EVENT_PUT_START,
						       PTL_EVENT_PUT_END}));
		// An END carries the START's sequence as its link.
		EXPECT_EQ(eb[1].link, eb[0].sequence);
		EXPECT_EQ(ea[1].link, ea[0].sequence);
		EXPECT_EQ(eb[1].initiator_nid, 7u);
		EXPECT_EQ(eb[1].hdr_data, 0xdadau);
		EXPECT_EQ(eb[1].mlength, 16u);
		if (c.want_ack) {
			EXPECT_EQ(ea[2].mlength, 16u);
		}
		EXPECT_EQ(unlink(a, mdh), PTL_OK);
		EXPECT_EQ(unlink(b, meh), PTL_OK);
	}
}

TEST_F(Xfer, GetEventsAndData)
{
	u32 qa = eq(a), qb = eq(b);
	std::array<char, 32> src{}, dst{};
	std::memcpy(src.data() + 8, "remote bytes", 13);
	u32 mdh = bind(a, desc(dst.data(), 32, 2, 0, qa));
	ASSERT_EQ(
		attach(b, me(b, 1),
		       desc(src.data(), 32, -1, 3 | PTL_MD_MANAGE_REMOTE, qb)),
		PTL_OK);
	ptl_move_args m = move(mdh, b);
	m.offset = 4;
	m.length = 13;
	m.remote_offset = 8;
	ptl_rc_reply r{};
	ASSERT_EQ(do_PtlGetRegion(a, nullptr, &m, &r), PTL_OK);
	pump();
	EXPECT_STREQ(dst.data() + 4, "remote bytes");
	auto ea = events(a, qa);
	EXPECT_EQ(
		kinds(ea),
		(std::vector<u32>{PTL_EVENT_SEND_START, PTL_EVENT_SEND_END,
				  PTL_EVENT_REPLY_START, PTL_EVENT_REPLY_END}));
	EXPECT_EQ(ea[3].offset, 4u);
	EXPECT_EQ(ea[3].mlength, 13u);
	EXPECT_EQ(kinds(events(b, qb)),
		  (std::vector<u32>{PTL_EVENT_GET_START, PTL_EVENT_GET_END}));
	// The send and the reply each took one of the two operations.
	EXPECT_EQ(md_of(a, mdh)->threshold, 0);
	EXPECT_EQ(unlink(a, mdh), PTL_OK);
}

TEST_F(Xfer, AtomicsReturnTheOldValue)
{
	struct Case {
		u32 type;
		u64 target, put, operand;
		u64 want_target;
	} cases[] = {
		{PTL_MSG_GETPUT, 5, 9, 0, 9},
		{PTL_MSG_CGETPUT, 5, 9, 5, 9}, // compare matches: swapped
		{PTL_MSG_CGETPUT, 5, 9, 4, 5}, // compare differs: kept
		{PTL_MSG_GETADD, 5, 0, 3, 8},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.type * 100 + c.operand);
		u32 qb = eq(b);
		u64 target = c.target, old = 0, putv = c.put, opv = c.operand;
		u32 meh = me(b, 1);
		ASSERT_EQ(attach(b, meh, desc(&target, 8, -1, 3, qb)), PTL_OK);
		u32 g = bind(a, desc(&old, 8, -1, 0));
		u32 p = c.type == PTL_MSG_GETADD
				? PTL_HANDLE_NONE
				: bind(a, desc(&putv, 8, -1, 0));
		u32 o = c.type == PTL_MSG_GETPUT
				? PTL_HANDLE_NONE
				: bind(a, desc(&opv, 8, -1, 0));
		ptl_amo_args m = amo(g, p, o, 0);
		ptl_rc_reply r{};
		int rc = c.type == PTL_MSG_GETPUT
				 ? do_PtlGetPut(a, nullptr, &m, &r)
			 : c.type == PTL_MSG_CGETPUT
				 ? do_PtlCGetPut(a, nullptr, &m, &r)
				 : do_PtlGetAdd(a, nullptr, &m, &r);
		ASSERT_EQ(rc, PTL_OK);
		EXPECT_EQ(st.sent.back().type, c.type);
		EXPECT_EQ(st.sent.back().length, 8u);
		pump();
		EXPECT_EQ(old, c.target);
		EXPECT_EQ(target, c.want_target);
		u32 start = c.type == PTL_MSG_GETADD ? PTL_EVENT_GETADD_START
						     : PTL_EVENT_GETPUT_START;
		EXPECT_EQ(kinds(events(b, qb)),
			  (std::vector<u32>{start, start + 1}));
		for (u32 h : {g, p, o}) {
			if (h != PTL_HANDLE_NONE) {
				EXPECT_EQ(unlink(a, h), PTL_OK);
			}
		}
		EXPECT_EQ(unlink(b, meh), PTL_OK);
	}
}

TEST_F(Xfer, ExplicitUnlinkWaitsForPendingAndWritesNoUnlinkEvent)
{
	u32 qb = eq(b);
	std::array<char, 64> src{}, dst{};
	u32 mdh = bind(a, desc(src.data(), 8, -1, 0));
	u32 meh = me(b, 1, 0, 0, 1);
	ASSERT_EQ(attach(b, meh,
			 desc(dst.data(), 64, -1,
			      3 | PTL_MD_EVENT_AUTO_UNLINK_ENABLE, qb)),
		  PTL_OK);
	ASSERT_EQ(put(mdh, b), PTL_OK);
	ASSERT_EQ(put(mdh, b), PTL_OK);
	// Run the two deliveries; their receive completions stay queued.
	for (int i = 0; i < 4; i++)
		step();
	EXPECT_EQ(md_of(b, meh)->pending, 2);
	EXPECT_EQ(unlink(b, meh), PTL_OK);
	EXPECT_TRUE(md_of(b, meh)->options & MEMD_ACTIVE);
	step();
	EXPECT_TRUE(md_of(b, meh)->options & MEMD_ACTIVE);
	step();
	EXPECT_EQ(md_of(b, meh), nullptr);
	auto eb = events(b, qb);
	EXPECT_EQ(kinds(eb),
		  (std::vector<u32>{PTL_EVENT_PUT_START, PTL_EVENT_PUT_START,
				    PTL_EVENT_PUT_END, PTL_EVENT_PUT_END}));
	EXPECT_EQ(eb[3].unlinked, 1u);
	EXPECT_EQ(unlink(a, mdh), PTL_OK);
}

TEST_F(Xfer, ThresholdOneUnlinksAutomatically)
{
	for (u32 opts : {3u, 3u | PTL_MD_EVENT_AUTO_UNLINK_ENABLE}) {
		u32 qb = eq(b);
		std::array<char, 8> src{}, dst{};
		u32 mdh = bind(a, desc(src.data(), 8, -1, 0));
		u32 meh = me(b, 1, 0, 0, 1);
		ASSERT_EQ(attach(b, meh, desc(dst.data(), 8, 1, opts, qb), 1),
			  PTL_OK);
		ASSERT_EQ(put(mdh, b), PTL_OK);
		pump();
		auto eb = events(b, qb);
		std::vector<u32> want = {PTL_EVENT_PUT_START,
					 PTL_EVENT_PUT_END};
		if (opts & PTL_MD_EVENT_AUTO_UNLINK_ENABLE)
			want.push_back(PTL_EVENT_UNLINK);
		EXPECT_EQ(kinds(eb), want);
		EXPECT_EQ(eb[1].unlinked, 1u);
		EXPECT_EQ(md_of(b, meh), nullptr);
		// The queue is free to go once the MD let go of it.
		ptl_handle_args fa{qb};
		ptl_rc_reply fr{};
		EXPECT_EQ(do_PtlEQFree_internal(b, nullptr, &fa, &fr), PTL_OK);
		EXPECT_EQ(unlink(a, mdh), PTL_OK);
	}
}

TEST_F(Xfer, FailedCompletionCarriesStatusAndSendsNoAck)
{
	u32 qa = eq(a), qb = eq(b);
	std::array<char, 8> src{}, dst{};
	u32 mdh = bind(a, desc(src.data(), 8, -1, 0, qa));
	ASSERT_EQ(attach(b, me(b, 1), desc(dst.data(), 8, -1, 3, qb)), PTL_OK);
	st.recv_status = 7;
	ASSERT_EQ(put(mdh, b, 1, 0, 0), PTL_OK);
	pump();
	auto eb = events(b, qb);
	ASSERT_EQ(kinds(eb),
		  (std::vector<u32>{PTL_EVENT_PUT_START, PTL_EVENT_PUT_END}));
	EXPECT_EQ(eb[1].ni_fail_type, 7u);
	EXPECT_EQ(kinds(events(a, qa)),
		  (std::vector<u32>{PTL_EVENT_SEND_START, PTL_EVENT_SEND_END}));
	EXPECT_EQ(unlink(a, mdh), PTL_OK);
}

TEST_F(Xfer, FinalizeAfterLastFiniDoesNothing)
{
	std::array<char, 8> src{};
	u32 mdh = bind(a, desc(src.data(), 8, -1, 0));
	ASSERT_EQ(put(mdh, b), PTL_OK);
	// The transmit completion of a's cookie is first in the queue.
	std::function<void()> fin;
	{
		std::lock_guard<std::mutex> g(st.mu);
		fin = st.queue.front();
		st.queue.pop_front();
	}
	cookie *c = static_cast<cookie *>(lib_pool_lookup(&a->cookie_pool, 0));
	ASSERT_NE(c, nullptr);
	int in_use = atomic_read(&a->stats[LIB_STAT_MSGS_IN_USE]);
	a->init_count = 1;
	lib_fini(a);
	EXPECT_EQ(lib_finalize(a, nullptr, c, 0), -1);
	EXPECT_EQ(atomic_read(&a->stats[LIB_STAT_MSGS_IN_USE]), in_use);
	// The teardown's own lib_fini finds nothing left to free.
	a->init_count = 1;
	atomic_set(&a->stats[LIB_STAT_MSGS_IN_USE], 0);
	pump();
}

// A REPLY that arrives after its MD was unlinked must not be received into
// the old memory, nor into a new MD attached to the same entry since.
TEST_F(Xfer, LateReplyIsRefused)
{
	for (bool reattach : {false, true}) {
		SCOPED_TRACE(reattach);
		std::array<char, 16> src{}, old_dst{}, new_dst{};
		std::memcpy(src.data(), "late reply", 11);
		u32 meh = me(a, 2);
		ASSERT_EQ(attach(a, meh, desc(old_dst.data(), 16, 2, 0)),
			  PTL_OK);
		u32 tmeh = me(b, 1);
		ASSERT_EQ(attach(b, tmeh, desc(src.data(), 16, -1, 3)), PTL_OK);
		ASSERT_EQ(get(meh, b), PTL_OK);
		step(); // a's send completes
		step(); // b answers; the REPLY is queued
		ASSERT_EQ(unlink(a, meh), PTL_OK);
		if (reattach) {
			ASSERT_EQ(
				attach(a, meh, desc(new_dst.data(), 16, -1, 0)),
				PTL_OK);
		}
		st.parse_rcs.clear();
		pump();
		EXPECT_EQ(st.parse_rcs, std::vector<int>{-1});
		EXPECT_EQ(old_dst[0], 0);
		EXPECT_EQ(new_dst[0], 0);
		EXPECT_EQ(atomic_read(&a->stats[LIB_STAT_DROP_COUNT]),
			  reattach ? 2 : 1);
		if (reattach) {
			EXPECT_EQ(unlink(a, meh), PTL_OK);
		}
		ptl_handle_args h{meh};
		ptl_rc_reply r{};
		EXPECT_EQ(do_PtlMEUnlink(a, nullptr, &h, &r), PTL_OK);
		EXPECT_EQ(unlink(b, tmeh), PTL_OK);
		ptl_handle_args th{tmeh};
		EXPECT_EQ(do_PtlMEUnlink(b, nullptr, &th, &r), PTL_OK);
	}
}

// The swap of a GETPUT must not happen when its old value cannot go back;
// the request's cookie completes with the send's status.
TEST_F(Xfer, GetPutWhoseReplyCannotBeSent)
{
	u32 qb = eq(b);
	u64 target = 5, old = 0, putv = 9;
	u32 meh = me(b, 1);
	ASSERT_EQ(attach(b, meh, desc(&target, 8, 1, 3, qb)), PTL_OK);
	u32 g = bind(a, desc(&old, 8, -1, 0));
	u32 p = bind(a, desc(&putv, 8, -1, 0));
	ptl_amo_args m = amo(g, p, PTL_HANDLE_NONE, 8);
	ptl_rc_reply r{};
	ASSERT_EQ(do_PtlGetPutRegion(a, nullptr, &m, &r), PTL_OK);
	st.fail_sends = 1;
	st.fail_only_type = PTL_MSG_GETPUT_REPLY;
	st.send_rc = PTL_AGAIN;
	st.parse_rcs.clear();
	pump();
	EXPECT_EQ(st.parse_rcs, std::vector<int>{PTL_AGAIN});
	EXPECT_EQ(target, 5u);
	EXPECT_EQ(old, 0u);
	auto eb = events(b, qb);
	ASSERT_EQ(kinds(eb), (std::vector<u32>{PTL_EVENT_GETPUT_START,
					       PTL_EVENT_GETPUT_END}));
	EXPECT_EQ(eb[1].ni_fail_type, u32(PTL_AGAIN));
	memd *tmd = md_of(b, meh);
	EXPECT_EQ(tmd->threshold, 1);
	EXPECT_EQ(tmd->pending, 0);
	EXPECT_EQ(st.discarded, 8);
	EXPECT_EQ(atomic_read(&b->stats[LIB_STAT_DROP_COUNT]), 1);
	for (u32 h : {g, p})
		EXPECT_EQ(unlink(a, h), PTL_OK);
	EXPECT_EQ(unlink(b, meh), PTL_OK);
}

TEST_F(Xfer, GetWhoseReplyTheLayerRefuses)
{
	u64 src = 77, dst = 0;
	u32 meh = me(b, 1);
	ASSERT_EQ(attach(b, meh, desc(&src, 8, -1, 3)), PTL_OK);
	u32 g = bind(a, desc(&dst, 8, 2, 0));
	ASSERT_EQ(get(g, b), PTL_OK);
	st.fail_sends = 1;
	st.fail_only_type = PTL_MSG_REPLY;
	st.parse_rcs.clear();
	pump();
	EXPECT_EQ(st.parse_rcs, std::vector<int>{PTL_AGAIN});
	// The target kept neither the message slot nor a pending count: its
	// MD goes at once, and no cookie is left over (checked at tear-down).
	EXPECT_EQ(md_of(b, meh)->pending, 0);
	EXPECT_EQ(atomic_read(&b->stats[LIB_STAT_MSGS_IN_USE]), 0);
	EXPECT_EQ(unlink(b, meh), PTL_OK);
	EXPECT_FALSE(md_of(b, meh)->options & MEMD_ACTIVE);
	EXPECT_EQ(unlink(a, g), PTL_OK);
}

// The layer refuses a REPLY it has no room for, and the sender is told to
// send the GET again: the refused GET must leave the entry as it found it,
// or a one-shot entry is spent and the second GET finds nothing.
TEST_F(Xfer, RefusedGetLeavesTheEntryForItsResend)
{
	u64 src[2] = {77, 78}, dst = 0;
	u32 meh = me(b, 1);
	ASSERT_EQ(attach(b, meh, desc(src, 16, 1, 3), 1), PTL_OK);
	u32 g = bind(a, desc(&dst, 8, -1, 0));
	ASSERT_EQ(get(g, b), PTL_OK);
	st.fail_sends = 1;
	st.fail_only_type = PTL_MSG_REPLY;
	st.parse_rcs.clear();
	pump();
	ASSERT_EQ(st.parse_rcs, std::vector<int>{PTL_AGAIN});
	memd *md = md_of(b, meh);
	ASSERT_NE(md, nullptr);
	EXPECT_EQ(md->threshold, 1);
	EXPECT_EQ(md->offset, 0u);
	EXPECT_EQ(md->pending, 0);
	EXPECT_TRUE(md->options & MEMD_ACTIVE);
	EXPECT_FALSE(md->options & MEMD_UNLINK_QUEUED);

	ASSERT_EQ(get(g, b), PTL_OK);
	pump();
	EXPECT_EQ(st.parse_rcs, (std::vector<int>{PTL_AGAIN, 0, 0}));
	EXPECT_EQ(dst, 77u);
	// Spent by the GET that was answered, and unlinked with its last use.
	memd *spent = md_of(b, meh);
	EXPECT_TRUE(!spent || !(spent->options & MEMD_ACTIVE));
	EXPECT_EQ(unlink(a, g), PTL_OK);
}

} // namespace

namespace
{

nal_cb *g_nal;
u32 g_queue;
int g_refs_at_unlink = -1;

void note_refs(ptl_event *ev)
{
	if (ev->type == PTL_EVENT_UNLINK) {
		auto *q = static_cast<lib_eq *>(
			lib_pool_lookup(&g_nal->eq_pool, g_queue));
		g_refs_at_unlink = q ? atomic_read(&q->refcount) : -1;
	}
}

class XferUnlinkEvent : public wire::Pair
{
};

// The UNLINK event is written while the MD still holds its queue, so a
// caller freeing the queue the moment the reference drops never races it.
TEST_F(XferUnlinkEvent, WrittenBeforeTheQueueIsLetGo)
{
	static std::vector<ptl_event> ring(9);
	u32 q = PTL_HANDLE_NONE;
	ASSERT_EQ(do_PtlEQAlloc_internal(b, ring.data(), 8, note_refs, &q,
					 nullptr),
		  PTL_OK);
	g_nal = b;
	g_queue = q;
	std::array<char, 8> src{}, dst{};
	u32 mdh = bind(a, desc(src.data(), 8, -1, 0));
	u32 meh = me(b, 1, 0, 0, 1);
	ASSERT_EQ(attach(b, meh,
			 desc(dst.data(), 8, 1,
			      3 | PTL_MD_EVENT_AUTO_UNLINK_ENABLE, q),
			 1),
		  PTL_OK);
	ASSERT_EQ(put(mdh, b), PTL_OK);
	wire::pump();
	EXPECT_EQ(g_refs_at_unlink, 1);
	auto *eq = static_cast<lib_eq *>(lib_pool_lookup(&b->eq_pool, q));
	EXPECT_EQ(atomic_read(&eq->refcount), 0);
	EXPECT_EQ(unlink(a, mdh), PTL_OK);
}

} // namespace
