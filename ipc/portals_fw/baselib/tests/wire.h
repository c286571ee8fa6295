// The wire layer (wire_layer.h) as a test fixture: two interfaces, their
// event rings and short forms of the library's calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "wire_layer.h"
#include "fake_nal.h"

namespace wire
{

// Two interfaces: a (nid 7, pid 20) initiates, b (nid 8, pid 21) targets.
class Pair : public fake::Fixture
{
      protected:
	void SetUp() override
	{
		// The wire state st outlives a single test, so after the base set-up every setting and
		// counter used here is put back before the interfaces open.
		Fixture::SetUp();
		portals_msgs = 64;
		{
			std::lock_guard<std::mutex> g(st.mu);
			st.queue.clear();
		}
		st.fail_sends = 0;
		st.fail_only_type = -1;
		// Tests that only set fail_sends rely on this default and expect PTL_AGAIN from the parse.
		st.send_rc = PTL_AGAIN;
		st.recv_status = 0;
		st.lists = 0;
		st.discarded = 0;
		st.discards = 0;
		st.sent.clear();
		st.parse_rcs.clear();
		st.presend_checks = 0;
		st.presend_irqs_off = false;
		a = open(20, fake::small_limits(32, 4, 8));
		b = open(21, fake::small_limits(32, 4, 8));
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		install(a, 7);
		install(b, 8);
	}

	void TearDown() override
	{
		// Runs the completions still queued; until then their cookies would count as in use.
		pump();
		for (nal_cb *n : {a, b}) {
			// A failed ASSERT in SetUp still leads here, possibly with an interface that never
			// opened.
			if (n) {
				EXPECT_EQ(
					atomic_read(
						&n->stats[LIB_STAT_MSGS_IN_USE]),
					0);
			}
		}
		Fixture::TearDown();
		EXPECT_EQ(st.lists, 0);
	}

	struct Ring {
		std::vector<ptl_event> slots;
		// The reader's position, kept between calls so that events() carries on where it stopped.
		u32 next = 1;
	};

	u32 eq(nal_cb *n, int size = 32)
	{
		rings_.emplace_back(std::make_unique<Ring>());
		// The library's ring takes one slot more than the number of events asked for.
		rings_.back()->slots.resize(size + 1);
		u32 h = PTL_HANDLE_NONE;
		EXPECT_EQ(do_PtlEQAlloc_internal(n, rings_.back()->slots.data(),
						 size, nullptr, &h, nullptr),
			  PTL_OK);
		// Keyed by interface as well, since a and b may hand out equal handles. A handle reused
		// after a free simply replaces its old ring here.
		ring_of_[{n, h}] = rings_.back().get();
		return h;
	}

	// Every event written since the last call.
	std::vector<ptl_event> events(nal_cb *n, u32 h)
	{
		Ring *r = ring_of_.at({n, h});
		std::vector<ptl_event> out;
		ptl_event ev;
		// Any result other than PTL_EQ_EMPTY is taken as an event.
		while (lib_eq_ring_read(r->slots.data(), r->slots.size() - 1,
					&r->next, 0, &ev) != PTL_EQ_EMPTY)
			out.push_back(ev);
		return out;
	}

	static std::vector<u32> kinds(const std::vector<ptl_event> &evs)
	{
		std::vector<u32> k;
		for (auto &e : evs)
			k.push_back(e.type);
		return k;
	}

	u32 me(nal_cb *n, u16 portal, u64 bits = 0, u64 ignore = 0,
	       u32 unlink = 0,
	       ptl_process_id id = {PTL_NID_ANY, PTL_PID_ANY, 0},
	       u32 position = 1)
	{
		ptl_me_args m{};
		m.portal = portal;
		// With the default position, entries on a portal are tried in the order they were made.
		m.position = position;
		m.match_id = id;
		m.match_bits = bits;
		m.ignore_bits = ignore;
		m.unlink = unlink;
		ptl_me_reply r{};
		do_PtlMEAttach(n, nullptr, &m, &r);
		EXPECT_EQ(r.rc, u32(PTL_OK));
		return r.handle;
	}

	int attach(nal_cb *n, u32 meh, ptl_md_desc d, u32 unlink = 0)
	{
		ptl_md_args m{};
		m.handle = meh;
		m.md = d;
		m.unlink = unlink;
		ptl_md_reply r{};
		// The code is returned unchecked, because some callers expect a refusal such as
		// PTL_ME_INUSE and try again.
		return do_PtlMDAttach(n, nullptr, &m, &r);
	}

	u32 bind(nal_cb *n, ptl_md_desc d, u32 unlink = 0, int want = PTL_OK)
	{
		ptl_md_args m{};
		m.md = d;
		m.unlink = unlink;
		ptl_md_reply r{};
		EXPECT_EQ(do_PtlMDBind(n, nullptr, &m, &r), want);
		return r.handle;
	}

	int unlink(nal_cb *n, u32 mdh, ptl_md_desc *out = nullptr)
	{
		ptl_md_args m{};
		m.handle = mdh;
		ptl_md_reply r{};
		// PTL_OK does not mean the MD is gone: with operations pending it stays active until the
		// last one completes.
		int rc = do_PtlMDUnlink(n, nullptr, &m, &r);
		if (out)
			*out = r.md;
		return rc;
	}

	memd *md_of(nal_cb *n, u32 h)
	{
		// Takes no lock. The result is null for a free slot, but a non-null one may have lost
		// MEMD_ACTIVE, so callers test that too.
		return static_cast<memd *>(
			lib_pool_lookup(&n->memd_pool, h & 0xffff));
	}

	ptl_move_args move(u32 mdh, nal_cb *to, u16 portal = 1, u64 bits = 0,
			   u32 ack = 1)
	{
		ptl_move_args m{};
		m.md = mdh;
		// 0 asks for an ACK and 1 does not, hence the default of 1 in the callers.
		m.ack = ack;
		m.target = {to->nid, to->pid, 0};
		m.portal = portal;
		m.match_bits = bits;
		m.hdr_data = 0xdada;
		return m;
	}

	int put(u32 mdh, nal_cb *to, u16 portal = 1, u64 bits = 0, u32 ack = 1)
	{
		ptl_move_args m = move(mdh, to, portal, bits, ack);
		ptl_rc_reply r{};
		// Sends from a whatever the target, so mdh must be one of a's handles.
		return do_PtlPut(a, nullptr, &m, &r);
	}

	int get(u32 mdh, nal_cb *to, u16 portal = 1, u64 bits = 0)
	{
		ptl_move_args m = move(mdh, to, portal, bits, 0);
		ptl_rc_reply r{};
		return do_PtlGet(a, nullptr, &m, &r);
	}

	ptl_amo_args amo(u32 get_md, u32 put_md, u32 op_md, u64 length,
			 u16 portal = 1)
	{
		ptl_amo_args m{};
		m.get_md = get_md;
		m.put_md = put_md;
		m.op_md = op_md;
		// The calls that work on whole MDs are given 0 here, and the header they send still says 8
		// for an 8-byte MD.
		m.length = length;
		m.target = {b->nid, b->pid, 0};
		m.portal = portal;
		return m;
	}

	nal_cb *a = nullptr, *b = nullptr;
	std::vector<std::unique_ptr<Ring>> rings_;
	std::map<std::pair<nal_cb *, u32>, Ring *> ring_of_;
};

} // namespace wire
