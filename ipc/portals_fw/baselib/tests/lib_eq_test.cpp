// Event queues and events: allocation and restore, the ring as its reader
// sees it, START/END links, checkpoint and the consumer's position.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fake_nal.h"

namespace
{

// A ring as the bridges give it: size slots and the consumer word after them.
struct Ring {
	// size is declared before raw, so it is already set when raw's initializer computes its length
	// from it.
	explicit Ring(size_t n) : size(n)
	{
	}
	ptl_event *data()
	{
		return reinterpret_cast<ptl_event *>(raw.data());
	}
	u32 &consumer_word()
	{
		return *reinterpret_cast<u32 *>(data() + size);
	}
	size_t size;
	// Allows 128 bytes a slot plus 4 for the consumer word: 4 slots take 516 bytes.
	// consumer_word() stays inside only while sizeof(ptl_event) is no more than 128.
	std::vector<unsigned char> raw =
		std::vector<unsigned char>(size * 128 + 4);
};

class Eq : public fake::Fixture
{
      protected:
	void SetUp() override
	{
		// Must come first: it installs the fake layer in nal_table, which open() needs.
		Fixture::SetUp();
		nal = open();
		ASSERT_NE(nal, nullptr);
	}

	u32 alloc(Ring &ring, void (*cb)(ptl_event *) = nullptr)
	{
		u32 h = 0;
		EXPECT_EQ(do_PtlEQAlloc_internal(nal, ring.data(),
						 int(ring.size), cb, &h,
						 nullptr),
			  PTL_OK);
		return h;
	}

	lib_eq *queue(u32 h)
	{
		return static_cast<lib_eq *>(lib_pool_lookup(&nal->eq_pool, h));
	}

	// An entry with an active descriptor on queue q (the descriptor calls
	// are not needed to write events).
	u32 md_on(u32 q, u32 options)
	{
		// The entry's handle also indexes its descriptor in memd_pool, so the fields are filled in
		// directly. The queue is named without lib_eq_reference, so its reference count does not
		// change.
		ptl_me_args a{};
		ptl_me_reply r{};
		do_PtlMEAttach(nal, nullptr, &a, &r);
		memd *md = static_cast<memd *>(
			lib_pool_lookup(&nal->memd_pool, r.handle));
		md->options |= MEMD_ACTIVE | options;
		md->eq_handle = q;
		md->threshold = -1;
		md->length = 4096;
		md->user_ptr = 0xfeed;
		return r.handle;
	}

	// Posts a bare event of the given kind without going through lib_format_event; the queue
	// assigns its sequence number.
	void write(u32 q, u32 kind)
	{
		ptl_event ev{};
		ev.type = kind;
		ev.link = u32(-1);
		EXPECT_EQ(lib_write_event(nal, nullptr, q, &ev), 0);
	}

	nal_cb *nal = nullptr;
};

// A refused size must turn the handle from 0, which is a valid one, into PTL_HANDLE_NONE, and must
// leave no slot taken in the pool bitmap.
TEST_F(Eq, SizeMustBePositive)
{
	u32 h = 0;
	for (int size : {0, -1}) {
		EXPECT_EQ(do_PtlEQAlloc_internal(nal, nullptr, size, nullptr,
						 &h, nullptr),
			  PTL_INV_EQ_SIZE);
		EXPECT_EQ(h, u32(PTL_HANDLE_NONE));
	}
	// The arguments after the interface are slot, sequence, size and reference count, so this asks
	// for slot 2 with size 0.
	EXPECT_EQ(do_PtlEQRestore_internal(nal, 2, 5, 0, 0, nullptr),
		  PTL_INV_EQ_SIZE);
	EXPECT_EQ(nal->eq_pool.bitmap[0], 0u);
}

// Handles are given out from the lowest free slot, 0 to 3. The queues can share one ring because
// no event is written.
TEST_F(Eq, PoolOfFourThenNoSpace)
{
	Ring ring(4);
	for (u32 i = 0; i < 4; i++)
		EXPECT_EQ(alloc(ring), i);
	u32 h = 0;
	EXPECT_EQ(do_PtlEQAlloc_internal(nal, ring.data(), 4, nullptr, &h,
					 nullptr),
		  PTL_NO_SPACE);
	EXPECT_EQ(h, u32(PTL_HANDLE_NONE));
}

// Six events go into four slots, so 5 and 6 overwrite 1 and 2 while 3 and 4 remain. A reader
// expecting 1 finds 5 and reports a drop. With the drain it resumes at 6 and then finds the ring
// empty; without it, it expects 2, finds 6, and then reads the old 3 as good.
TEST_F(Eq, ReaderLappedByTheWriter)
{
	struct Case {
		int drain;
		std::vector<std::pair<int, u32>> reads; // code, sequence read
	} cases[] = {
		{1, {{PTL_EQ_DROPPED, 5}, {PTL_OK, 6}, {PTL_EQ_EMPTY, 0}}},
		// without the resync the reader walks into slots the writer
		// left behind
		{0, {{PTL_EQ_DROPPED, 5}, {PTL_EQ_DROPPED, 6}, {PTL_OK, 3}}},
	};
	int saved = PtlEQ_drain_on_drop;
	for (const Case &c : cases) {
		Ring ring(4);
		u32 q = alloc(ring);
		for (int i = 0; i < 6; i++)
			write(q, PTL_EVENT_PUT_END);
		PtlEQ_drain_on_drop = c.drain;
		u32 expected = 1;
		for (const auto &[code, seq] : c.reads) {
			ptl_event ev{};
			EXPECT_EQ(lib_eq_ring_read(ring.data(), ring.size,
						   &expected, 2, &ev),
				  code)
				<< "drain " << c.drain;
			if (code != PTL_EQ_EMPTY) {
				EXPECT_EQ(ev.sequence, seq);
				// The fourth argument of the read, 2 here, comes back in the upper half of the
				// descriptor handle.
				EXPECT_EQ(ev.md_handle >> 16, 2u);
			}
		}
		// The same word serves as argument and reply, so the result code overwrites the handle; q
		// is not used again.
		do_PtlEQFree_internal(nal, nullptr, &q, &q);
	}
	// The setting is global, so it is put back for the other tests.
	PtlEQ_drain_on_drop = saved;
	ptl_event ev;
	u32 e = 1;
	EXPECT_EQ(lib_eq_ring_read(nullptr, 0, &e, 0, &ev), PTL_INV_EQ_SIZE);
}

// START and END of one operation share a link, the sequence of the first event written for it.
// With START enabled the sequences are 2 and 3 and both links are 2; with it disabled, END is
// event 2 and links to itself.
TEST_F(Eq, StartAndEndLinks)
{
	for (u32 opts : {0u, u32(PTL_MD_EVENT_START_DISABLE)}) {
		Ring ring(8);
		u32 q = alloc(ring);
		u32 mdh = md_on(q, opts);
		write(q, PTL_EVENT_SEND_END); // another operation's event:
					      // sequence 1
		ptl_hdr hdr{};
		hdr.src_nid = 9;
		hdr.src_pid = 33;
		hdr.uid = 500;
		hdr.portal = 3;
		hdr.match_bits = 0xabc;
		hdr.length = 100;
		hdr.hdr_data = 0x77;
		ptl_event ev;
		// Writes the START event itself unless the descriptor disables it, and fills ev, which the
		// test then turns into the END event by changing only its type.
		lib_format_event(nal, nullptr, PTL_EVENT_PUT_START, &ev, &hdr,
				 mdh, 64, 128);
		ev.type = PTL_EVENT_PUT_END;
		EXPECT_EQ(lib_write_event(nal, nullptr, q, &ev), 0);

		// Starts the reader at 2 to step over the unrelated event.
		u32 e = 2;
		ptl_event got{};
		if (!opts) {
			ASSERT_EQ(lib_eq_ring_read(ring.data(), ring.size, &e,
						   0, &got),
				  PTL_OK);
			EXPECT_EQ(got.type, u32(PTL_EVENT_PUT_START));
			EXPECT_EQ(got.link, 2u);
		}
		ASSERT_EQ(lib_eq_ring_read(ring.data(), ring.size, &e, 0, &got),
			  PTL_OK);
		EXPECT_EQ(got.type, u32(PTL_EVENT_PUT_END));
		EXPECT_EQ(got.link, 2u) << "options " << opts;
		EXPECT_EQ(got.sequence, opts ? 2u : 3u);
		EXPECT_EQ(got.initiator_nid, 9u);
		EXPECT_EQ(got.initiator_pid, 33);
		EXPECT_EQ(got.uid, 500u);
		EXPECT_EQ(got.portal, 3);
		EXPECT_EQ(got.match_bits, 0xabcu);
		EXPECT_EQ(got.rlength, 100u);
		EXPECT_EQ(got.mlength, 64u);
		EXPECT_EQ(got.offset, 128u);
		EXPECT_EQ(got.hdr_data, 0x77u);
		EXPECT_EQ(got.md_handle, mdh);
		EXPECT_EQ(got.md.length, 4096u);
		EXPECT_EQ(got.md.user_ptr, 0xfeedu);
		EXPECT_EQ(got.md.eq_handle, q);
		EXPECT_EQ(lib_eq_ring_read(ring.data(), ring.size, &e, 0, &got),
			  PTL_EQ_EMPTY);
	}
}

// A new queue's next sequence is 1, so a value still at 1 proves that nothing was written. The
// null header also shows that formatting works without one.
TEST_F(Eq, NoEventsForADescriptorWithoutAQueue)
{
	Ring ring(4);
	u32 q = alloc(ring);
	u32 mdh = md_on(PTL_HANDLE_NONE, 0);
	ptl_event ev;
	lib_format_event(nal, nullptr, PTL_EVENT_GET_START, &ev, nullptr, mdh,
			 0, 0);
	EXPECT_EQ(lib_write_event(nal, nullptr, PTL_HANDLE_NONE, &ev), 0);
	EXPECT_EQ(queue(q)->sequence, 1u);
	// formatting without writing, and END kinds, never write
	u32 on_q = md_on(q, 0);
	lib_format_event_no_write(nal, nullptr, PTL_EVENT_SEND_START, &ev,
				  nullptr, on_q, 0, 0);
	EXPECT_EQ(lib_format_event(nal, nullptr, PTL_EVENT_SEND_END, &ev,
				   nullptr, on_q, 0, 0),
		  PTL_EVENT_SEND_END);
	EXPECT_EQ(queue(q)->sequence, 1u);
}

// The interface's callback slot runs for every event, while the queue's own handler also needs
// NAL_K_BRIDGE. Clearing that flag before the third event therefore raises only the first count.
TEST_F(Eq, KernelBridgeQueuesCallBackAfterEachEvent)
{
	static int slot_calls;
	slot_calls = 0;
	nal->cb_callback = [](nal_cb *, void *, lib_eq *, ptl_event *) {
		slot_calls++;
	};
	Ring ring(4);
	u32 q = alloc(ring, fake::eq_callback);
	write(q, PTL_EVENT_ACK);
	write(q, PTL_EVENT_ACK);
	EXPECT_EQ(slot_calls, 2);
	EXPECT_EQ(fake::eq_callbacks, 2);
	nal->flags &=
		~NAL_K_BRIDGE; // the queue's own handler is the kernel bridge's
	write(q, PTL_EVENT_ACK);
	EXPECT_EQ(slot_calls, 3);
	EXPECT_EQ(fake::eq_callbacks, 2);
}

// The same handle is refused while referenced, freed once the reference is dropped, and invalid
// afterwards, both for a second free and for a new reference.
TEST_F(Eq, FreeRefusedWhileADescriptorNamesTheQueue)
{
	Ring ring(4);
	u32 q = alloc(ring);
	ptl_handle_args a{q};
	ptl_rc_reply r{};
	lib_eq_reference(nal, q);
	do_PtlEQFree_internal(nal, nullptr, &a, &r);
	EXPECT_EQ(r.rc, u32(PTL_EQ_IN_USE));
	lib_eq_dereference(nal, q);
	do_PtlEQFree_internal(nal, nullptr, &a, &r);
	EXPECT_EQ(r.rc, u32(PTL_OK));
	do_PtlEQFree_internal(nal, nullptr, &a, &r);
	EXPECT_EQ(r.rc, u32(PTL_EQ_INVALID));
	EXPECT_EQ(lib_eq_reference(nal, q), nullptr);
}

TEST_F(Eq, ConsumerPositionDecidesEmpty)
{
	Ring ring(8);
	u32 q = alloc(ring);
	for (int i = 0; i < 3; i++)
		write(q, PTL_EVENT_PUT_END); // next sequence 4
	lib_eq *eq = queue(q);
	// until a consumer reports, the caller's value counts
	EXPECT_TRUE(lib_eq_empty(nal, eq, 4));
	// The next sequence is 4, so a reader at 3 still has event 3 to take.
	EXPECT_FALSE(lib_eq_empty(nal, eq, 3));
	ptl_eqget_args g{q, 3};
	ptl_rc_reply r{};
	do_PtlEQGet_internal(nal, nullptr, &g, &r);
	EXPECT_EQ(r.rc, u32(PTL_OK));
	EXPECT_TRUE(nal->flags & NAL_EQ_CONSUMER);
	// Once a position is reported, the caller's 100 is ignored: the stored 3 is still behind 4.
	EXPECT_FALSE(lib_eq_empty(nal, eq, 100));
	g.consumer = 4;
	do_PtlEQGet_internal(nal, nullptr, &g, &r);
	EXPECT_TRUE(lib_eq_empty(nal, eq, 0));
	// Only slot 0 holds a queue, so handle 3 names none.
	g.handle = 3;
	do_PtlEQGet_internal(nal, nullptr, &g, &r);
	EXPECT_EQ(r.rc, u32(PTL_EQ_INVALID));
}

TEST_F(Eq, RestoreAndCheckpoint)
{
	Ring ring(4);
	u32 q = alloc(ring);
	write(q, PTL_EVENT_ACK);
	// One event was written, so a reader that has taken it stands at 2.
	ring.consumer_word() = 2;
	ptl_handle_args a{q};
	ptl_eqckpt_reply c{};
	lib_eq_reference(nal, q);
	// A process's ring carries the consumer word after its last slot; a
	// kernel client's ring ends there.
	for (u32 flags : {u32(NAL_UK_BRIDGE), u32(NAL_K_BRIDGE)}) {
		u32 saved = nal->flags;
		// Replaces the low two flag bits with the bridge kind under test; the saved flags return
		// right after the call.
		nal->flags = (saved & ~3u) | flags;
		do_PtlEQCheckpoint(nal, nullptr, &a, &c);
		nal->flags = saved;
		EXPECT_EQ(c.rc, u32(PTL_OK));
		EXPECT_EQ(c.refcount, 1u);
		EXPECT_EQ(c.sequence, 2u);
		EXPECT_EQ(c.consumer, flags == NAL_UK_BRIDGE ? 2u : 0u);
	}

	// Slot q is already taken, which gives PTL_EQ_INVALID, while slot 4 lies past a pool of four
	// and gives PTL_NO_SPACE.
	EXPECT_EQ(do_PtlEQRestore_internal(nal, u16(q), 9, 4, 0, nullptr),
		  PTL_EQ_INVALID);
	EXPECT_EQ(do_PtlEQRestore_internal(nal, 4, 9, 4, 0, nullptr),
		  PTL_NO_SPACE);
	lib_eq *restored = nullptr;
	ASSERT_EQ(do_PtlEQRestore_internal(nal, 2, 40, 16, 3, &restored),
		  PTL_OK);
	EXPECT_EQ(restored, queue(2));
	EXPECT_EQ(restored->ring, nullptr);
	EXPECT_EQ(restored->size, 16u);
	EXPECT_EQ(restored->consumer, 1u);
	// the restored queue keeps its handle; new queues take the free ones
	EXPECT_EQ(alloc(ring), 1u);
	EXPECT_EQ(alloc(ring), 3u);

	// Until its ring is connected again, events are counted, not written,
	// and checkpoint has no consumer word to read.
	write(2, PTL_EVENT_PUT_END);
	EXPECT_EQ(restored->dropped, 1u);
	// A dropped event still uses up a sequence number, so 40 becomes 41.
	EXPECT_EQ(restored->sequence, 41u);
	a.handle = 2;
	do_PtlEQCheckpoint(nal, nullptr, &a, &c);
	EXPECT_EQ(c.rc, u32(PTL_OK));
	// The count given to restore comes back, although no descriptor here took a reference.
	EXPECT_EQ(c.refcount, 3u);
	EXPECT_EQ(c.sequence, 41u);
	EXPECT_EQ(c.consumer, 0u);
	a.handle = 7;
	do_PtlEQCheckpoint(nal, nullptr, &a, &c);
	EXPECT_EQ(c.rc, u32(PTL_EQ_INVALID));
}

} // namespace
