// Transfers between two processes of one node: the decision between the
// on-node path and the network, the ordering count, the copy itself, the
// atomics applied on this node and the descriptor-to-descriptor copy.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "uk_fixture.h"

#include <linux/bootmem.h>

#include "lib_data.h"

namespace
{

using uktest::Bridge;
using uktest::Proc;

constexpr unsigned long kPage = 4096;

// A receive that completes at once, for messages that took the network.
int finishing_recv(nal_cb *nal, void *, cookie *c, int, int, void *, u64, u64,
		   u64)
{
	// A null cookie means there is no message to complete. Otherwise the message is finished with
	// status 0 and without copying a byte, so a network delivery in these tests never changes the
	// target's memory.
	if (c)
		lib_finalize(nal, nal->bridge_private, c, 0);
	return 0;
}

// Fixture with the client calls these tests repeat. The chip revision is a global that some tests
// change, so it is saved before each test and put back after it.
class W2w : public Bridge
{
      protected:
	void SetUp() override
	{
		Bridge::SetUp();
		saved_rev_ = nautrel_revision;
	}
	void TearDown() override
	{
		nautrel_revision = saved_rev_;
		Bridge::TearDown();
	}

	// n bytes of fresh, touched memory in p.
	unsigned long buffer(Proc &p, size_t n)
	{
		// Rounds up to whole pages: 819201 bytes take 201 pages. For n = 0 one page is mapped but
		// none is touched.
		size_t len = (n + kPage - 1) / kPage * kPage;
		unsigned long a =
			static_cast<unsigned long>(p.map(0, len ? len : kPage));
		for (size_t off = 0; off < len; off += kPage) {
			char c = 0;
			p.put(a + off, &c, 1);
		}
		return a;
	}
	// A threshold of -1 sets no limit on the operations; tests that care about the count pass 1 or
	// 2. Both the call and its rc are checked here, so the handle returned can be used directly.
	u32 bind(Session &s, unsigned long start, u64 len, int threshold = -1)
	{
		ptl_md_args a{};
		a.md = ptl_md_desc{start,	    len, threshold, 0, 3,
				   PTL_HANDLE_NONE, 0};
		ptl_md_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_MDBIND, a, &r), 0);
		EXPECT_EQ(r.rc, 0u);
		return r.handle;
	}
	// A match entry on portal 1 with match bits `bits` and an MD over it.
	u32 post(Session &s, unsigned long start, u64 len, u64 bits = 0,
		 u32 opts = 3)
	{
		// The entry has to exist first, since the descriptor is attached through its handle. It
		// accepts any sender, so the match bits alone decide which entry of portal 1 a message
		// finds.
		ptl_me_args m{};
		m.portal = 1;
		m.position = 1;
		m.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
		m.match_bits = bits;
		ptl_me_reply mr{};
		EXPECT_EQ(s.c->call(PTL_API_MEATTACH, m, &mr), 0);
		EXPECT_EQ(mr.rc, 0u);
		ptl_md_args a{};
		a.handle = mr.handle;
		a.md = ptl_md_desc{start, len, -1, 0, opts, PTL_HANDLE_NONE, 0};
		ptl_md_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_MDATTACH, a, &r), 0);
		EXPECT_EQ(r.rc, 0u);
		return r.handle;
	}
	// Returns the bridge's rc. The plain PUT is called with off and len 0 and moves the whole
	// descriptor, while the region calls move len bytes from off. Nid 7 is this node.
	int move(Session &from, int api, u32 md, const Session &to, u64 off,
		 u64 len, u64 bits = 0, u64 remote = 0)
	{
		ptl_move_args m{};
		m.offset = off;
		m.length = len;
		m.md = md;
		m.ack = 1;
		m.target = {7, to.pid, 0};
		m.portal = 1;
		m.match_bits = bits;
		m.remote_offset = remote;
		ptl_rc_reply r{};
		EXPECT_EQ(from.c->call(api, m, &r), 0);
		return int(r.rc);
	}
	// The three descriptors have separate roles: get receives the target's old value, put holds
	// the new value for a swap, and op holds the compare value or the addend. An add has no use
	// for put and passes PTL_HANDLE_NONE.
	int amo(Session &from, int api, const Session &to, u32 get, u64 get_off,
		u32 put, u64 put_off, u32 op, u64 op_off, u64 len, u64 bits = 0,
		u64 remote = 0)
	{
		ptl_amo_args m{};
		m.get_offset = get_off;
		m.put_offset = put_off;
		m.op_offset = op_off;
		m.length = len;
		m.get_md = get;
		m.put_md = put;
		m.op_md = op;
		m.target = {7, to.pid, 0};
		m.portal = 1;
		m.match_bits = bits;
		m.remote_offset = remote;
		ptl_rc_reply r{};
		EXPECT_EQ(from.c->call(api, m, &r), 0);
		return int(r.rc);
	}
	template <class T> void poke(Session &s, unsigned long a, T v)
	{
		s.p->put(a, &v, sizeof(v));
	}
	template <class T> T peek(Session &s, unsigned long a)
	{
		return s.p->peek<T>(a);
	}
	// The fake layer records what is sent to it, so an unchanged count shows that a transfer
	// stayed on the node.
	size_t network_sends() const
	{
		return fake::layer.sends.size();
	}

	// Hands message i of those that took the network (the last by default)
	// to its target, which completes it at once.
	void deliver(Session &to, int i = -1)
	{
		// The header is copied, so parsing works on the copy and the record in sends keeps its
		// place. That is why later calls can still pick messages by index.
		ptl_hdr h = i < 0 ? fake::layer.sends.back().hdr
				  : fake::layer.sends.at(size_t(i)).hdr;
		nal_cb *n = to.nal();
		// The replacement stays in place for the rest of the test.
		n->cb_recv = finishing_recv;
		unsigned long f;
		// lib_parse is entered with this lock held for reading.
		read_lock_irqsave(&ptl_interrupt_lock, f);
		lib_parse(n, &h, nullptr);
		read_unlock_irqrestore(&ptl_interrupt_lock, f);
	}

	unsigned char saved_rev_ = 0;
};

TEST_F(W2w, PutSizeLimitFollowsTheChipRevision)
{
	struct Case {
		unsigned char rev;
		u64 len;
		bool on_node;
	} cases[] = {{2, 819200, true},	 {2, 819201, false},
		     {0, 524288, true},	 {0, 524289, false},
		     {32, 524288, true}, {32, 524289, false}};
	for (auto c : cases) {
		SCOPED_TRACE(std::to_string(c.rev) + "/" +
			     std::to_string(c.len));
		nautrel_revision = c.rev;
		// The list of sends outlasts one round of the loop, and without this the counts below
		// would add up.
		fake::layer.sends.clear();
		auto a = session("a"), b = session("b");
		unsigned long src = buffer(*a.p, c.len),
			      dst = buffer(*b.p, c.len);
		// The marker sits in the last eight bytes, so it arrives only if the full length was
		// copied.
		poke<u64>(a, src + c.len - 8, 0x1122334455667788ull);
		u32 md = bind(a, src, c.len);
		post(b, dst, c.len);
		EXPECT_EQ(move(a, PTL_API_PUT, md, b, 0, 0), PTL_OK);
		EXPECT_EQ(network_sends(), c.on_node ? 0u : 1u);
		// Nothing delivers a message that took the network, so in those cases the target still
		// holds the zero it was mapped with.
		EXPECT_EQ(peek<u64>(b, dst + c.len - 8),
			  c.on_node ? 0x1122334455667788ull : 0u);
	}
}

TEST_F(W2w, BusyTargetSendsLaterMessagesThroughTheNetworkUntilDone)
{
	auto a = session("a"), b = session("b"), c = session("c");
	unsigned long src = buffer(*a.p, 64), dst = buffer(*b.p, 64),
		      dst_c = buffer(*c.p, 64);
	u32 md = bind(a, src, 64);
	// With PTL_MD_MANAGE_REMOTE the sender's remote offset, here 0, decides where the data lands.
	// Repeated PUTs therefore all go to the start of the buffer.
	post(b, dst, 64, 0, 3 | PTL_MD_MANAGE_REMOTE);
	post(c, dst_c, 64, 0, 3 | PTL_MD_MANAGE_REMOTE);
	auto put8 = [&](Session &to) {
		return move(a, PTL_API_PUTREGION, md, to, 0, 8);
	};

	// The target's layer lock is busy: the PUT takes the network.
	std::atomic<int> stage{0};
	// stage passes control back and forth: 1 says the lock is held, 2 lets the holder release it.
	// The lock is taken in a second thread, so the PUT meets one held by somebody else.
	std::thread holder([&] {
		spin_lock(&b.nal()->nal_lock);
		stage = 1;
		while (stage != 2)
			std::this_thread::yield();
		spin_unlock(&b.nal()->nal_lock);
	});
	while (stage != 1)
		std::this_thread::yield();
	// The PUT has to return while the lock is still held. If it waited for the lock, stage would
	// never become 2 and the test would hang.
	EXPECT_EQ(put8(b), PTL_OK);
	stage = 2;
	holder.join();
	EXPECT_EQ(network_sends(), 1u);

	// Until every one of them has completed at its target, the next one
	// to any local process follows them.
	EXPECT_EQ(put8(c), PTL_OK);
	EXPECT_EQ(network_sends(), 2u);
	// This completes the newest message, the one to c. The first one, to b, is still on its way,
	// so the next PUT has to take the network too although c is idle.
	deliver(c);
	EXPECT_EQ(put8(c), PTL_OK);
	EXPECT_EQ(network_sends(), 3u);
	deliver(c);
	// Message 0 is the one to b. With it all three are complete, and the next PUT may go on-node
	// again.
	deliver(b, 0);
	poke<u64>(a, src, 42);
	EXPECT_EQ(put8(c), PTL_OK);
	EXPECT_EQ(network_sends(), 3u);
	EXPECT_EQ(peek<u64>(c, dst_c), 42u);
}

TEST_F(W2w, RefusedNetworkMessageGivesTheCountBack)
{
	auto a = session("a"), b = session("b");
	// Revision 0 stops at 524288 bytes, so 600000 must go over the network.
	nautrel_revision = 0;
	const u64 big = 600000;
	unsigned long src = buffer(*a.p, big), dst = buffer(*b.p, 64);
	u32 md = bind(a, src, big);
	post(b, dst, 64, 0x5);
	// Too long for the on-node path, and matching nothing at the target.
	ASSERT_EQ(move(a, PTL_API_PUT, md, b, 0, 0, 0x6), PTL_OK);
	// The sender got PTL_OK although bits 0x6 match no entry: a message that takes the network is
	// judged at the target later, not in the call.
	ASSERT_EQ(network_sends(), 1u);
	// The target finds no match and drops the message. It must still be counted as done, or the
	// small PUT below would follow it onto the network.
	deliver(b);
	poke<u64>(a, src, 7);
	EXPECT_EQ(move(a, PTL_API_PUTREGION, md, b, 0, 8, 0x5), PTL_OK);
	EXPECT_EQ(network_sends(), 1u);
	EXPECT_EQ(peek<u64>(b, dst), 7u);
}

// Stands for a network layer that cannot take the message now. It neither records nor completes
// anything.
int refusing_send(nal_cb *, void *, cookie *, ptl_hdr *, u32, u16, int, int,
		  void *, u64, u64, int)
{
	return PTL_AGAIN;
}

TEST_F(W2w, FailedNetworkSendGivesTheCountBack)
{
	auto a = session("a"), b = session("b");
	nautrel_revision = 0;
	const u64 big = 600000;
	unsigned long src = buffer(*a.p, big), dst = buffer(*b.p, big);
	u32 md = bind(a, src, big);
	post(b, dst, big);
	a.nal()->cb_send = refusing_send;
	// The layer's refusal reaches the caller unchanged.
	EXPECT_EQ(move(a, PTL_API_PUT, md, b, 0, 0), PTL_AGAIN);
	// The layer still refuses everything, so an OK from the next PUT and the 9 at the target show
	// that it went on-node. That needs the count raised for the failed send to have been taken
	// back.
	poke<u64>(a, src, 9);
	EXPECT_EQ(move(a, PTL_API_PUTREGION, md, b, 0, 8), PTL_OK);
	EXPECT_EQ(peek<u64>(b, dst), 9u);
}

TEST_F(W2w, PutAndGetOutcomes)
{
	auto a = session("a"), b = session("b");
	unsigned long src = buffer(*a.p, 3 * kPage),
		      dst = buffer(*b.p, 3 * kPage);
	std::vector<unsigned char> pattern(3 * kPage);
	// Neighbouring bytes differ by 7, so a copy that starts a few bytes off does not compare
	// equal.
	for (size_t i = 0; i < pattern.size(); i++)
		pattern[i] = static_cast<unsigned char>(i * 7 + 1);
	a.p->put(src, pattern.data(), pattern.size());
	u32 md = bind(a, src, 3 * kPage);
	u32 tmd = post(b, dst, 3 * kPage, 0x1, 3 | PTL_MD_MANAGE_REMOTE);

	// Across page boundaries on both sides, at unaligned offsets.
	EXPECT_EQ(move(a, PTL_API_PUTREGION, md, b, 100, 9000, 0x1, 50),
		  PTL_OK);
	// The source covers bytes 100 to 9099 and the target 50 to 9049, three pages each. The source
	// crosses its first page end after 3996 bytes and the target after 4046, so the copy has to
	// split at both.
	std::vector<unsigned char> got(9000);
	b.p->get(dst + 50, got.data(), got.size());
	EXPECT_EQ(std::memcmp(got.data(), pattern.data() + 100, 9000), 0);

	// No entry matches: the caller hears of it.
	EXPECT_EQ(move(a, PTL_API_PUT, md, b, 0, 0, 0x2), PTL_MD_INVALID);

	// A GET into a truncating target entry moves only what it accepts.
	unsigned long small = buffer(*b.p, 100);
	std::vector<unsigned char> fill(100, 0xab);
	b.p->put(small, fill.data(), fill.size());
	post(b, small, 100, 0x3, 3 | PTL_MD_TRUNCATE);
	std::vector<unsigned char> zero(3 * kPage, 0);
	// Clears the pattern of the PUT, so that a zero after the GET means the byte was not written.
	a.p->put(src, zero.data(), zero.size());
	u32 gmd = bind(a, src, 3 * kPage, 2);
	EXPECT_EQ(move(a, PTL_API_GETREGION, gmd, b, 10, 1000, 0x3), PTL_OK);
	std::vector<unsigned char> back(1000);
	a.p->get(src + 10, back.data(), back.size());
	// Of the 1000 bytes asked for, the entry's 100 arrive: bytes 0 to 99 hold 0xab and byte 100 is
	// still zero.
	EXPECT_EQ(back[0], 0xab);
	EXPECT_EQ(back[99], 0xab);
	EXPECT_EQ(back[100], 0);
	// The PUT that matched nothing also stayed on the node, which is how its caller learned of the
	// mismatch at once.
	EXPECT_EQ(network_sends(), 0u);
	(void)tmd;
}

TEST_F(W2w, AtomicsAppliedOnThisNode)
{
	auto a = session("a"), b = session("b");
	unsigned long mem = buffer(*a.p, kPage), tgt = buffer(*b.p, 2 * kPage);
	unsigned long get = mem, put = mem + 64, cmp = mem + 128;
	u32 tmd = post(b, tgt, 2 * kPage, 0, 3 | PTL_MD_MANAGE_REMOTE);
	(void)tmd;

	struct Case {
		const char *name;
		u64 len;
		u64 value, compare;
		bool swaps;
	} cas[] = {{"equal", 8, 0x1111, 0x1111, true},
		   {"unequal", 8, 0x1111, 0x2222, false},
		   {"three bytes", 3, 0x1111, 0x1111, false}};
	for (auto c : cas) {
		SCOPED_TRACE(c.name);
		// Bound anew for each case, because gmd has a threshold of 1 and is used up by one
		// operation.
		u32 gmd = bind(a, get, 8, 1), pmd = bind(a, put, 8),
		    cmd = bind(a, cmp, 8);
		poke<u64>(b, tgt, c.value);
		poke<u64>(a, put, 0x9999);
		poke<u64>(a, cmp, c.compare);
		poke<u64>(a, get, 0);
		int rc = amo(a, PTL_API_CGETPUTREGION, b, gmd, 0, pmd, 0, cmd,
			     0, c.len);
		// Three is not a width the atomics accept, and the call fails as a whole.
		if (c.len == 3) {
			EXPECT_EQ(rc, PTL_FAIL);
			continue;
		}
		EXPECT_EQ(rc, PTL_OK);
		// The old value comes back whether or not the swap took place. With 0x1111 compared to
		// 0x2222 the target keeps 0x1111; with equal values it becomes 0x9999.
		EXPECT_EQ(peek<u64>(a, get), c.value);
		EXPECT_EQ(peek<u64>(b, tgt), c.swaps ? 0x9999u : c.value);
	}

	// Fetch-and-add wraps at its width, and a get MD of threshold 1 still
	// takes the fetched value.
	poke<u64>(b, tgt + 16, 0x77ff);
	// The addend is one byte wide. 0xff + 1 gives 0x00 in the low byte and the carry is dropped,
	// so 0x77ff becomes 0x7700 and not 0x7800.
	poke<u8>(a, put, 1);
	poke<u64>(a, get, 0);
	u32 gmd = bind(a, get, 8, 1), amd = bind(a, put, 1);
	EXPECT_EQ(amo(a, PTL_API_GETADDREGION, b, gmd, 0, PTL_HANDLE_NONE, 0,
		      amd, 0, 1, 0, 16),
		  PTL_OK);
	EXPECT_EQ(peek<u64>(b, tgt + 16), 0x7700u);
	EXPECT_EQ(peek<u8>(a, get), 0xff);

	// A value that spans two pages of the target.
	u64 at = kPage - 4;
	// The value starts 4 bytes before the page end. Adding 1 to 0x1ffffffff carries out of the low
	// half in the first page into the high half in the second, so both parts must be updated as
	// one value.
	poke<u64>(b, tgt + at, 0x00000001ffffffffull);
	poke<u64>(a, put, 1);
	gmd = bind(a, get, 8, 1);
	amd = bind(a, put, 8);
	EXPECT_EQ(amo(a, PTL_API_GETADDREGION, b, gmd, 0, PTL_HANDLE_NONE, 0,
		      amd, 0, 8, 0, at),
		  PTL_OK);
	EXPECT_EQ(peek<u64>(b, tgt + at), 0x0000000200000000ull);
	EXPECT_EQ(peek<u64>(a, get), 0x00000001ffffffffull);
	EXPECT_EQ(network_sends(), 0u);
}

TEST_F(W2w, DescriptorCopy)
{
	auto a = session("a"), b = session("b");
	unsigned long mine = buffer(*a.p, 64), theirs = buffer(*b.p, 64);
	poke<u64>(b, theirs, 0xfeed);
	u32 md = bind(a, mine, 64, 2);
	post(b, theirs, 64);

	ptl_move_args m{};
	m.md = md;
	// Any nid but this node's is refused, and the refusal must not use up one of the descriptor's
	// two operations.
	m.target = {8, b.pid, 0};
	m.portal = 1;
	ptl_rc_reply r{};
	ASSERT_EQ(a.c->call(PTL_API_MDMDCOPY, m, &r), 0);
	EXPECT_EQ(r.rc, u32(PTL_MD_INVALID));
	memd *d = static_cast<memd *>(lib_pool_lookup(&a.nal()->memd_pool, md));
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->threshold, 2);

	m.target.nid = 7;
	ASSERT_EQ(a.c->call(PTL_API_MDMDCOPY, m, &r), 0);
	EXPECT_EQ(r.rc, u32(PTL_OK));
	// The data moves from the target's descriptor into the caller's, as in a GET.
	EXPECT_EQ(peek<u64>(a, mine), 0xfeedu);
}

TEST_F(W2w, TargetThatHasGoneSwallowsTheMessage)
{
	auto a = session("a");
	unsigned long src = buffer(*a.p, 64);
	u32 md = bind(a, src, 64);
	// No process has this pid. move() reads nothing but the pid of its target, so the null
	// pointers are not touched.
	Session gone{nullptr, nullptr, 4321};
	EXPECT_EQ(move(a, PTL_API_PUT, md, gone, 0, 0), PTL_OK);
	EXPECT_EQ(network_sends(), 0u);
	// An answer to a process that has gone touches nothing.
	ptl_hdr h{};
	// A reply is handed straight to the on-node path. Unlike the PUT above, which reports success,
	// it gets an error back.
	h.type = PTL_MSG_REPLY;
	h.dest_nid = 7;
	h.dest_pid = 4321;
	EXPECT_EQ(lib_w2w_send(a.nal(), nullptr, nullptr, &h, 7, 4321, 0, 0,
			       nullptr, 0, 0, 1),
		  PTL_PROCESS_INVALID);
}

// Atomics, descriptor copies and unlinks against one target at once; the
// sanitizers watch the lists and locks. The calls go to the library's
// dispatcher as the bridge's forward hands them on, run as each process,
// but without the bridge's statistics, which are kept without a lock.
std::atomic<long> counted_sends;
// Reports success without recording or delivering the message, so the sender sees OK for an add
// that never reaches the counter. The count is atomic because two threads send.
int counting_send(nal_cb *, void *, cookie *, ptl_hdr *, u32, u16, int, int,
		  void *, u64, u64, int)
{
	counted_sends++;
	return PTL_OK;
}

class W2wRace : public W2w
{
      protected:
	// args is taken by value, so a loop can pass the same record again whatever the library does
	// to its copy. R must begin with its u32 rc, which is read out of the first four bytes.
	template <class A, class R>
	u32 direct(Session &s, int api, A args, R &reply)
	{
		nk::AsTask as(s.p->task());
		lib_dispatch(s.nal(), nullptr, u32(api), &args, &reply);
		u32 rc;
		std::memcpy(&rc, &reply, sizeof(rc));
		return rc;
	}
};

TEST_F(W2wRace, AtomicsCopiesAndUnlinksAgainstOneTarget)
{
	auto t = session("t"), a = session("a"), b = session("b");
	counted_sends = 0;
	a.nal()->cb_send = counting_send;
	// Both senders add to one count, so a send on behalf of the copier would upset the sum checked
	// at the end.
	b.nal()->cb_send = counting_send;
	unsigned long counter = buffer(*t.p, 64),
		      area = buffer(*t.p, 2 * kPage);
	// The counter answers to bits 0x1 and the entries that come and go to 0x2. They share portal
	// 1, so the adds walk the list while it changes but do not match the short-lived entries.
	post(t, counter, 8, 0x1);
	unsigned long am = buffer(*a.p, 64), bm = buffer(*b.p, 2 * kPage);
	poke<u64>(a, am + 8, 1);
	u32 gmd = bind(a, am, 8), amd = bind(a, am + 8, 8);

	constexpr int kOps = 200;
	std::atomic<int> added{0};
	std::thread adder([&] {
		ptl_amo_args m{};
		m.get_md = gmd;
		m.put_md = PTL_HANDLE_NONE;
		m.op_md = amd;
		m.length = 8;
		m.target = {7, t.pid, 0};
		m.portal = 1;
		m.match_bits = 0x1;
		for (int i = 0; i < kOps; i++) {
			ptl_rc_reply r{};
			// Counts adds that went on-node as well as those the network layer accepted. If 30 of
			// 200 took the network, the counter ends at 170 and 170 + 30 must equal added.
			if (direct(a, PTL_API_GETADDREGION, m, r) == PTL_OK)
				added++;
		}
	});
	std::atomic<bool> stop{false};
	std::thread unlinker([&] {
		while (!stop) {
			ptl_me_args me{};
			me.portal = 1;
			me.position = 1;
			me.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
			me.match_bits = 0x2;
			ptl_me_reply mr{};
			if (direct(t, PTL_API_MEATTACH, me, mr) != PTL_OK)
				continue;
			ptl_md_args at{};
			at.handle = mr.handle;
			at.md = ptl_md_desc{area, 2 * kPage,	   -1, 0,
					    3,	  PTL_HANDLE_NONE, 0};
			at.unlink = 1;
			ptl_md_reply r{};
			// The results from here on are not checked, because the copier may be using the entry
			// at the same moment.
			direct(t, PTL_API_MDATTACH, at, r);
			ptl_md_args u{};
			u.handle = r.handle;
			direct(t, PTL_API_MDUNLINK, u, r);
			ptl_handle_args mu{mr.handle};
			ptl_rc_reply ur{};
			direct(t, PTL_API_MEUNLINK, mu, ur);
		}
	});
	std::thread copier([&] {
		for (int i = 0; i < kOps; i++) {
			ptl_md_args bd{};
			bd.md = ptl_md_desc{bm, 2 * kPage,	 -1, 0,
					    3,	PTL_HANDLE_NONE, 0};
			ptl_md_reply br{};
			if (direct(b, PTL_API_MDBIND, bd, br) != PTL_OK)
				continue;
			ptl_move_args m{};
			m.md = br.handle;
			m.target = {7, t.pid, 0};
			m.portal = 1;
			m.match_bits = 0x2;
			ptl_rc_reply r{};
			// The outcome depends on whether an entry with bits 0x2 exists just then, so either
			// answer is accepted.
			direct(b, PTL_API_MDMDCOPY, m, r);
			ptl_md_args u{};
			u.handle = br.handle;
			direct(b, PTL_API_MDUNLINK, u, br);
		}
	});
	// The two loops with a fixed length are joined first and the unlinker is stopped after them,
	// so the list keeps changing for as long as they run.
	adder.join();
	copier.join();
	stop = true;
	unlinker.join();
	// Every add that went on-node landed once; the rest took the network.
	EXPECT_EQ(peek<u64>(t, counter) + u64(counted_sends), u64(added));
}

} // namespace
