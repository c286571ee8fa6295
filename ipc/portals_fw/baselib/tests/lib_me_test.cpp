// Match entries: list order on a portal, insert next to an entry, the first
// empty portal, and unlink.
#include <vector>

#include <gtest/gtest.h>

#include "fake_nal.h"

namespace
{

// Runs each test on a fresh interface with a small table. The helpers check the reply's code
// themselves and return the handle, so a test can go on to compare list order by handle.
class Me : public fake::Fixture
{
      protected:
	void SetUp() override
	{
		Fixture::SetUp();
		// These limits give sixteen memd slots and portals 0 to 3, few enough for the tests to
		// fill either completely.
		nal = open(PTL_PID_ANY, fake::small_limits(16, 4, 3));
		ASSERT_NE(nal, nullptr);
	}

	// Position 1 appends to the portal's list; 0 and other values such as 7 put the entry at the
	// front.
	u32 attach(u16 portal, u32 position, int want = PTL_OK)
	{
		ptl_me_args a{};
		a.portal = portal;
		a.position = position;
		ptl_me_reply r{};
		do_PtlMEAttach(nal, nullptr, &a, &r);
		EXPECT_EQ(r.rc, u32(want));
		return r.handle;
	}

	u32 insert(u32 ref, u32 position, int want = PTL_OK)
	{
		ptl_me_args a{};
		a.ref_handle = ref;
		a.position = position;
		ptl_me_reply r{};
		do_PtlMEInsert(nal, nullptr, &a, &r);
		EXPECT_EQ(r.rc, u32(want));
		return r.handle;
	}

	int unlink(u32 h)
	{
		ptl_handle_args a{h};
		ptl_rc_reply r{};
		do_PtlMEUnlink(nal, nullptr, &a, &r);
		return int(r.rc);
	}

	std::vector<u32> list(u16 portal)
	{
		std::vector<u32> out;
		list_head *head = &nal->portals[portal];
		// The address of the link, not of the memd, goes to lib_pool_index, so check this helper
		// when moving the list member within memd.
		for (list_head *p = head->next; p != head; p = p->next)
			out.push_back(lib_pool_index(&nal->memd_pool, p));
		return out;
	}

	memd *entry(u32 h)
	{
		return static_cast<memd *>(lib_pool_lookup(&nal->memd_pool, h));
	}

	nal_cb *nal = nullptr;
};

TEST_F(Me, AttachAtFrontOrEnd)
{
	u32 a = attach(1, 0), b = attach(1, 0), c = attach(1, 0);
	EXPECT_EQ(list(1), (std::vector<u32>{c, b, a}));
	u32 d = attach(2, 1), e = attach(2, 1), f = attach(2, 7);
	EXPECT_EQ(list(2), (std::vector<u32>{f, d, e}));
	EXPECT_EQ(entry(d)->portal, 2);
	attach(4, 0, PTL_PT_INDEX_INVALID); // three is the highest index
}

TEST_F(Me, InsertBeforeAndAfter)
{
	u32 a = attach(0, 1), b = attach(0, 1);
	u32 first = insert(a, 0);
	u32 last = insert(b, 1);
	u32 mid = insert(a, 1);
	// Starting from a, b: first goes before a, last after b, and mid directly after a, not at the
	// end.
	EXPECT_EQ(list(0), (std::vector<u32>{first, a, mid, b, last}));
	EXPECT_EQ(entry(mid)->portal, 0);

	// All sixteen slots fit in this bitmap word, so a slot taken by a refused insert and not given
	// back would change it.
	u32 before = nal->memd_pool.bitmap[0];
	insert(40, 0, PTL_ME_INVALID);
	insert(first + 100, 0, PTL_ME_INVALID);
	// an entry that is on no portal list (a bound descriptor links to
	// itself)
	memd *bound = entry(b);
	// Takes b off the portal while its slot stays allocated: the handle is still valid, and only
	// the self-linked list can cause the refusal.
	list_del_init(&bound->list);
	insert(b, 1, PTL_ME_INVALID);
	EXPECT_EQ(nal->memd_pool.bitmap[0], before);
}

TEST_F(Me, AttachAnyTakesTheFirstEmptyPortal)
{
	ptl_me_args a{};
	ptl_me_reply r{};
	attach(0, 0);
	attach(2, 0);
	// Portals 0 and 2 are occupied, so the search must yield 1 and then 3, after which no portal
	// is empty.
	do_PtlMEAttachAny(nal, nullptr, &a, &r);
	EXPECT_EQ(r.rc, u32(PTL_OK));
	EXPECT_EQ(r.portal, 1);
	u32 on3 = [&] {
		do_PtlMEAttachAny(nal, nullptr, &a, &r);
		EXPECT_EQ(r.portal, 3);
		return r.handle;
	}();
	u32 before = nal->memd_pool.bitmap[0];
	do_PtlMEAttachAny(nal, nullptr, &a, &r);
	EXPECT_EQ(r.rc, u32(PTL_PT_FULL));
	EXPECT_EQ(nal->memd_pool.bitmap[0], before);
	EXPECT_EQ(unlink(on3), PTL_OK);
	do_PtlMEAttachAny(nal, nullptr, &a, &r);
	EXPECT_EQ(r.rc, u32(PTL_OK));
	EXPECT_EQ(r.portal, 3);
}

TEST_F(Me, PoolExhaustionLeavesNoSlot)
{
	for (int i = 0; i < 16; i++)
		attach(0, 1);
	EXPECT_EQ(attach(0, 1, PTL_NO_SPACE), u32(PTL_HANDLE_NONE));
	// Handle 0 is a live entry, so the refusal comes from the full pool and not from the
	// reference.
	insert(0, 0, PTL_NO_SPACE);
}

TEST_F(Me, UnlinkBareEntryAndOneWithABusyDescriptor)
{
	u32 a = attach(0, 1), b = attach(0, 1), c = attach(0, 1);
	EXPECT_EQ(unlink(b), PTL_OK);
	EXPECT_EQ(list(0), (std::vector<u32>{a, c}));
	EXPECT_EQ(unlink(b), PTL_ME_INVALID);

	// a descriptor with an operation pending holds its entry
	u32 q;
	ASSERT_EQ(do_PtlEQAlloc_internal(nal, nullptr, 4, nullptr, &q, nullptr),
		  PTL_OK);
	memd *md = entry(a);
	// Builds an active descriptor by hand. Setting eq_handle needs the matching lib_eq_reference,
	// because the unlink drops one reference and the count is expected to end at 0.
	md->options |= MEMD_ACTIVE | PTL_MD_EVENT_MANUAL_UNLINK_ENABLE;
	md->eq_handle = q;
	lib_eq_reference(nal, q);
	md->pending = 1;
	EXPECT_EQ(unlink(a), PTL_ME_INUSE);
	// The refusal must release the lock, or the second unlink of this entry would hang.
	EXPECT_FALSE(spin_is_locked(&md->lock));
	EXPECT_EQ(list(0), (std::vector<u32>{a, c}));

	md->pending = 0;
	// Read before the unlink, since afterwards the slot is free and entry(a) returns null.
	u16 count = md->unlink_count;
	EXPECT_EQ(unlink(a), PTL_OK);
	EXPECT_EQ(list(0), (std::vector<u32>{c}));
	EXPECT_EQ(entry(a), nullptr);
	lib_eq *eq = static_cast<lib_eq *>(lib_pool_lookup(&nal->eq_pool, q));
	EXPECT_EQ(atomic_read(&eq->refcount), 0);
	EXPECT_EQ(eq->sequence, 1u); // an explicit unlink writes no event
	// the slot's unlink count survives its reuse
	u32 again = attach(0, 1);
	// Slots of a and b are both free here, and the pool hands out the lowest, which is a's.
	EXPECT_EQ(again, a);
	// The cast keeps the comparison right when the 16-bit count wraps from 65535 to 0.
	EXPECT_EQ(entry(again)->unlink_count, u16(count + 1));
}

TEST_F(Me, DebugLineForUnlink)
{
	nal->debug = 0x2;
	u32 a = attach(0, 1);
	// Drops anything logged so far, so that the single line expected below belongs to the unlink.
	fake::lines.clear();
	unlink(a);
	ASSERT_EQ(fake::lines.size(), 1u);
	// rfind with position 0 tests for a prefix; the digits after 0x vary and are left out.
	EXPECT_EQ(fake::lines[0].rfind("7: Unlinking ME 0 0x", 0), 0u)
		<< fake::lines[0];
}

} // namespace
