// Memory descriptors: what a build accepts, attach on a busy entry, update
// and its refusals, the event-queue reference, unlink, and the combined
// entry-and-descriptor calls.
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

// The suites below run on one interface, b. They use st.lists as the leak check: it must read 0
// when no descriptor is built, and one more for each that is, however many refused calls came
// between.
class Md : public wire::Pair
{
};

TEST_F(Md, BuildRefusals)
{
	static char buf[64];
	// The middle segment is empty, so the pointer and count of a case decide whether the build
	// meets it: segs with 3 and segs + 1 with 2 both include it, segs with 1 stops before it.
	static api_iov segs[3] = {
		{u64(buf), 8}, {u64(buf + 8), 0}, {u64(buf + 16), 8}};
	// Every one of these segments is valid in itself, which leaves their number as the only ground
	// for refusal.
	static api_iov many[20];
	for (auto &s : many)
		s = {u64(buf), 1};
	// With PTL_MD_IOVEC the second argument of desc counts segments, while length here is in
	// bytes: the one-segment case passes 1 and expects 8.
	struct Case {
		const char *what;
		ptl_md_desc d;
		int want;
		u64 length;
	} cases[] = {
		{"threshold -2", desc(buf, 8, -2), PTL_MD_ILLEGAL, 0},
		{"threshold 0 builds", desc(buf, 8, 0), PTL_OK, 8},
		{"no start", desc(nullptr, 8), PTL_MD_ILLEGAL, 0},
		{"zero length", desc(nullptr, 0), PTL_OK, 0},
		{"zero-length segment", desc(segs, 3, -1, 3 | PTL_MD_IOVEC),
		 PTL_VAL_FAILED, 0},
		{"two segments", desc(segs + 1, 2, -1, 3 | PTL_MD_IOVEC),
		 PTL_VAL_FAILED, 0},
		{"one segment", desc(segs, 1, -1, 3 | PTL_MD_IOVEC), PTL_OK, 8},
		{"too many segments", desc(many, 20, -1, 3 | PTL_MD_IOVEC),
		 PTL_NO_SPACE, 0},
		{"max size above length",
		 desc(buf, 8, -1, 3 | PTL_MD_MAX_SIZE, PTL_HANDLE_NONE, 9),
		 PTL_MD_INVALID, 0},
		{"max size negative",
		 desc(buf, 8, -1, 3 | PTL_MD_MAX_SIZE, PTL_HANDLE_NONE, -1),
		 PTL_MD_INVALID, 0},
		{"max size 0",
		 desc(buf, 8, -1, 3 | PTL_MD_MAX_SIZE, PTL_HANDLE_NONE, 0),
		 PTL_OK, 8},
		{"queue not in use", desc(buf, 8, -1, 3, 3), PTL_EQ_INVALID, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		u32 meh = me(b, 1);
		EXPECT_EQ(attach(b, meh, c.d), c.want);
		// The entry outlives a refused attach, so its memd can still be looked up; MEMD_ACTIVE is
		// what tells a built descriptor from a bare entry.
		memd *m = md_of(b, meh);
		EXPECT_EQ(bool(m->options & MEMD_ACTIVE), c.want == PTL_OK);
		if (c.want == PTL_OK) {
			EXPECT_EQ(m->length, c.length);
			// This removes the descriptor but not the entry, which is why the PtlMEUnlink at the
			// end of the loop must succeed for accepted and refused cases alike.
			EXPECT_EQ(unlink(b, meh), PTL_OK);
		}
		// Nothing of a refused build is left behind.
		EXPECT_EQ(st.lists, 0);
		// The same descriptor must get the same verdict without an entry. A refused bind may not
		// leave a memd that can be looked up.
		u32 bh = bind(b, c.d, 0, c.want);
		if (c.want == PTL_OK) {
			EXPECT_EQ(unlink(b, bh), PTL_OK);
		} else {
			EXPECT_EQ(md_of(b, bh), nullptr);
		}
		ptl_handle_args h{meh};
		ptl_rc_reply r{};
		EXPECT_EQ(do_PtlMEUnlink(b, nullptr, &h, &r), PTL_OK);
	}
}

TEST_F(Md, SecondAttachIsInUseAndLeavesTheFirst)
{
	char one[8], two[16];
	u32 meh = me(b, 1);
	ASSERT_EQ(attach(b, meh, desc(one, 8, 5)), PTL_OK);
	// Length and threshold differ from the first attach, so the description returned by the unlink
	// below shows which of the two the entry kept.
	EXPECT_EQ(attach(b, meh, desc(two, 16, 3)), PTL_ME_INUSE);
	EXPECT_EQ(st.lists, 1);
	ptl_md_desc d{};
	EXPECT_EQ(unlink(b, meh, &d), PTL_OK);
	EXPECT_EQ(d.start, u64(one));
	EXPECT_EQ(d.length, 8u);
	EXPECT_EQ(d.threshold, 5);
	// The reported options still include MEMD_ACTIVE: the reply describes the descriptor as it was
	// before the unlink took effect.
	EXPECT_EQ(d.options, 3u | MEMD_ACTIVE);
	// The second unlink finds nothing active, even through the lock.
	EXPECT_EQ(unlink(b, meh), PTL_MD_INVALID);
}

TEST_F(Md, ManualUnlinkEvent)
{
	char buf[8];
	u32 q = eq(b);
	// The option makes an explicit descriptor unlink write an event. Unlinking through the match
	// entry does not, even with the same option set; lib_me_test.cpp checks that side.
	u32 h = bind(
		b, desc(buf, 8, -1, 3 | PTL_MD_EVENT_MANUAL_UNLINK_ENABLE, q));
	EXPECT_EQ(unlink(b, h), PTL_OK);
	auto ev = events(b, q);
	ASSERT_EQ(kinds(ev), std::vector<u32>{PTL_EVENT_UNLINK});
	EXPECT_EQ(ev[0].unlinked, 1u);
	EXPECT_EQ(ev[0].initiator_nid, 8u);
	EXPECT_EQ(ev[0].md.user_ptr, 0x5eedu);
	// The handle in the event is wider than the pool index, so only its low 16 bits are compared.
	EXPECT_EQ(ev[0].md_handle & 0xffff, h);
}

class MdUpdate : public Md
{
      protected:
	// A null nd leaves new_md at 0, which turns the call into a plain read of the descriptor.
	// consumer is the caller's position in test_eq: 1 matches a queue without events, and each
	// event written moves the required value up by one.
	int update(u32 mdh, const ptl_md_desc *nd, u32 test_eq, u32 consumer,
		   ptl_md_desc *old)
	{
		ptl_md_args m{};
		m.handle = mdh;
		if (nd) {
			m.md = *nd;
			m.new_md = 1;
		}
		m.test_eq = test_eq;
		m.consumer = consumer;
		ptl_md_reply r{};
		int rc = do_PtlMDUpdate_internal(b, nullptr, &m, &r);
		if (old)
			*old = r.md;
		return rc;
	}
};

TEST_F(MdUpdate, RefusalsAndTheQueueReference)
{
	char one[8], two[24];
	u32 qa = eq(b), qb = eq(b);
	// The descriptor starts out on qa and its replacement names qb, so the two EQFree calls near
	// the end can tell which queue holds the reference.
	u32 h = bind(b, desc(one, 8, 4, 3, qa), 1);
	ptl_md_desc old{};
	// Reading only.
	EXPECT_EQ(update(h, nullptr, qa, 1, &old), PTL_OK);
	EXPECT_EQ(old.length, 8u);
	// No queue to test is refused like a bad one.
	ptl_md_desc nd = desc(two, 24, 7, 3, qb);
	EXPECT_EQ(update(h, &nd, PTL_HANDLE_NONE, 1, nullptr), PTL_EQ_INVALID);
	EXPECT_EQ(update(PTL_HANDLE_NONE, &nd, qa, 1, nullptr), PTL_MD_INVALID);
	// An unread event in the test queue.
	ptl_event ev{};
	ev.link = u32(-1);
	// This moves the queue on from 1 to 2, so the update that still passes consumer 1 is refused.
	lib_write_event(b, nullptr, qa, &ev);
	EXPECT_EQ(update(h, &nd, qa, 1, nullptr), PTL_MD_NO_UPDATE);
	// An operation pending.
	md_of(b, h)->pending = 1;
	// consumer is now 2 and satisfies the queue check, which leaves the pending count as the only
	// reason to refuse.
	EXPECT_EQ(update(h, &nd, qa, 2, nullptr), PTL_MD_NO_UPDATE);
	md_of(b, h)->pending = 0;
	// Still one list: the refused updates neither kept a new one nor released the one in use.
	EXPECT_EQ(st.lists, 1);
	ASSERT_EQ(update(h, &nd, qa, 2, &old), PTL_OK);
	EXPECT_EQ(old.start, u64(one));
	memd *m = md_of(b, h);
	EXPECT_EQ(m->length, 24u);
	EXPECT_EQ(m->threshold, 7);
	// The new descriptor asked for options 3 only, yet both unlink flags must be present after the
	// replacement.
	EXPECT_TRUE(m->options & MEMD_AUTO_UNLINK);
	EXPECT_TRUE(m->options & MEMD_UNLINK_ENTRY);
	// One list again, now the new one; a count of 2 would mean that the replaced list was not
	// released.
	EXPECT_EQ(st.lists, 1);
	// The reference moved from the first queue to the second.
	ptl_rc_reply r{};
	ptl_handle_args fb{qb};
	EXPECT_EQ(do_PtlEQFree_internal(b, nullptr, &fb, &r), PTL_EQ_IN_USE);
	ptl_handle_args fa{qa};
	EXPECT_EQ(do_PtlEQFree_internal(b, nullptr, &fa, &r), PTL_OK);
	// The unlink drops the last reference to qb, so the free that was refused above now succeeds.
	EXPECT_EQ(unlink(b, h), PTL_OK);
	EXPECT_EQ(do_PtlEQFree_internal(b, nullptr, &fb, &r), PTL_OK);
}

class Memd : public Md
{
      protected:
	// ref has two meanings: a portal index for PTL_API_MEMDATTACH, and the handle of a
	// neighbouring entry for PTL_API_MEMDINSERT and PTL_API_MEMDPOST.
	ptl_memd_reply call(int api, u32 ref, u32 position, ptl_md_desc d,
			    u32 test_eq = 0, u32 consumer = 1)
	{
		ptl_memd_args m{};
		m.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
		m.position = position;
		m.md = d;
		m.ref = ref;
		m.test_eq = test_eq;
		m.consumer = consumer;
		ptl_memd_reply r{};
		lib_dispatch(b, nullptr, u32(api), &m, &r);
		return r;
	}

	std::vector<u32> portal_list(u16 pt)
	{
		std::vector<u32> out;
		memd *m;
		list_for_each_entry(m, &b->portals[pt], list)
			out.push_back(lib_pool_index(&b->memd_pool, m));
		return out;
	}
};

TEST_F(Memd, CombinedCallsLinkFullyBuiltDescriptors)
{
	char buf[8];
	u32 q = eq(b);
	auto r1 = call(PTL_API_MEMDATTACH, 2, 1, desc(buf, 8));
	ASSERT_EQ(r1.rc, u32(PTL_OK));
	// One memd serves as both entry and descriptor, hence the equal handles.
	EXPECT_EQ(r1.me_handle, r1.md_handle);
	EXPECT_TRUE(md_of(b, r1.md_handle)->options & MEMD_ACTIVE);
	auto r2 = call(PTL_API_MEMDINSERT, r1.me_handle, 0, desc(buf, 8));
	auto r3 = call(PTL_API_MEMDPOST, r1.me_handle, 1, desc(buf, 8), q);
	ASSERT_EQ(r2.rc, u32(PTL_OK));
	ASSERT_EQ(r3.rc, u32(PTL_OK));
	// r2 went in before r1 (position 0) and r3 after it (position 1).
	EXPECT_EQ(portal_list(2),
		  (std::vector<u32>{r2.me_handle, r1.me_handle, r3.me_handle}));
	// The post was given no portal; it takes over that of the entry it was placed next to.
	EXPECT_EQ(md_of(b, r3.md_handle)->portal, 2);

	// Refusals leave no slot, no list and nothing linked.
	EXPECT_EQ(call(PTL_API_MEMDATTACH, 9, 1, desc(buf, 8)).rc,
		  u32(PTL_PT_INDEX_INVALID));
	EXPECT_EQ(call(PTL_API_MEMDINSERT, 30, 1, desc(buf, 8)).rc,
		  u32(PTL_ME_INVALID));
	EXPECT_EQ(call(PTL_API_MEMDPOST, r1.me_handle, 1, desc(buf, 8),
		       PTL_HANDLE_NONE)
			  .rc,
		  u32(PTL_EQ_INVALID));
	EXPECT_EQ(
		call(PTL_API_MEMDINSERT, r1.me_handle, 1, desc(buf, 8, -2)).rc,
		u32(PTL_MD_ILLEGAL));
	ptl_event ev{};
	ev.link = u32(-1);
	lib_write_event(b, nullptr, q, &ev);
	// The event just written puts q at 2, so consumer 1 is out of date and the post must fail
	// without handing out a handle.
	auto busy = call(PTL_API_MEMDPOST, r1.me_handle, 1, desc(buf, 8), q, 1);
	EXPECT_EQ(busy.rc, u32(PTL_MD_NO_UPDATE));
	EXPECT_EQ(busy.me_handle, u32(PTL_HANDLE_NONE));
	EXPECT_EQ(call(PTL_API_MEMDATTACH, 2, 1, desc(buf, 8, -1, 3, 3)).rc,
		  u32(PTL_EQ_INVALID));
	// Three entries and three lists are exactly r1, r2 and r3, so none of the refusals above left
	// anything.
	EXPECT_EQ(portal_list(2).size(), 3u);
	EXPECT_EQ(st.lists, 3);
	// A bound descriptor is on no list: it cannot be a reference.
	u32 bound = bind(b, desc(buf, 8));
	EXPECT_EQ(call(PTL_API_MEMDINSERT, bound, 1, desc(buf, 8)).rc,
		  u32(PTL_ME_INVALID));
	for (u32 h : {r1.md_handle, r2.md_handle, r3.md_handle, bound})
		EXPECT_EQ(unlink(b, h), PTL_OK);
}

} // namespace
