// A simulated interrupt delivers PUTs and REPLYs to an interface while
// other threads attach, unlink and update its MDs and free its event
// queues. Run under ASan and TSan, this is where a REPLY into freed memory,
// an event written into a freed queue or a lock taken the wrong way round
// shows up.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wire.h"

namespace
{

using wire::desc;
using wire::st;

class Race : public wire::Pair
{
};

TEST_F(Race, DeliveriesAgainstDescriptorChanges)
{
	constexpr int kRounds = 150;
	// A REPLY target published by the binding thread: handle << 16 | unlink
	// count.
	std::atomic<u32> reply_to{0xffffffffu};
	std::atomic<bool> done{false};
	std::atomic<int> entry_rounds{0}, bind_rounds{0};
	u32 shared_q = eq(b, 64);
	u32 test_q = eq(b, 4);

	std::thread irq([&] {
		for (int i = 0; !done.load() || i < 2 * kRounds; i++) {
			auto p = std::make_shared<wire::Packet>();
			p->hdr.dest_nid = b->nid;
			p->hdr.dest_pid = b->pid;
			p->hdr.src_nid = a->nid;
			p->hdr.src_pid = a->pid;
			p->hdr.length = 8;
			p->data.assign(8, u8(i));
			if (i % 2) {
				p->hdr.type = PTL_MSG_PUT;
				p->hdr.portal = 1;
				p->hdr.md_handle = PTL_HANDLE_NONE;
			} else {
				u32 t = reply_to.load();
				p->hdr.type = PTL_MSG_REPLY;
				p->hdr.md_handle = t >> 16;
				p->hdr.md_unlink_count = u16(t);
			}
			{
				nk::IrqScope in_irq_ctx(0);
				wire::arrive(p);
			}
			wire::pump();
			if (i > 20 * kRounds)
				break;
		}
	});

	// Long-lived entries: MDs come and go on them.
	u32 entry[4];
	for (u32 &e : entry)
		e = me(b, 1);
	std::thread entries([&] {
		static char bufs[4][8];
		for (int i = 0; i < kRounds; i++) {
			u32 meh = entry[i % 4];
			int rc;
			while ((rc = attach(b, meh,
					    desc(bufs[i % 4], 8, -1, 3,
						 shared_q))) == PTL_ME_INUSE)
				std::this_thread::yield();
			EXPECT_EQ(rc, PTL_OK);
			std::this_thread::yield();
			EXPECT_EQ(unlink(b, meh), PTL_OK);
			entry_rounds++;
		}
	});

	std::thread binds([&] {
		static u64 words[4];
		for (int i = 0; i < kRounds; i++) {
			auto ring = std::make_unique<ptl_event[]>(9);
			u32 q = PTL_HANDLE_NONE;
			ASSERT_EQ(do_PtlEQAlloc_internal(b, ring.get(), 8,
							 nullptr, &q, nullptr),
				  PTL_OK);
			u32 opts = PTL_MD_EVENT_AUTO_UNLINK_ENABLE;
			u32 h = bind(b, desc(&words[i % 4], 8, 2, opts, q), 1);
			reply_to.store(h << 16 | md_of(b, h)->unlink_count);
			if (i % 2) {
				ptl_md_args m{};
				m.handle = h;
				m.md = desc(&words[(i + 1) % 4], 8, 2, opts, q);
				m.new_md = 1;
				m.test_eq = test_q;
				m.consumer = 1;
				ptl_md_reply r{};
				int rc = do_PtlMDUpdate_internal(b, nullptr, &m,
								 &r);
				EXPECT_TRUE(rc == PTL_OK ||
					    rc == PTL_MD_NO_UPDATE ||
					    rc == PTL_MD_INVALID)
					<< rc;
			}
			std::this_thread::yield();
			int rc = unlink(b, h);
			EXPECT_TRUE(rc == PTL_OK || rc == PTL_MD_INVALID) << rc;
			// The queue goes once no MD holds it; its ring with it.
			ptl_handle_args fa{q};
			ptl_rc_reply fr{};
			while (do_PtlEQFree_internal(b, nullptr, &fa, &fr) ==
			       PTL_EQ_IN_USE)
				std::this_thread::yield();
			EXPECT_EQ(fr.rc, u32(PTL_OK));
			bind_rounds++;
		}
	});

	entries.join();
	binds.join();
	done = true;
	irq.join();
	wire::pump();
	EXPECT_EQ(entry_rounds.load(), kRounds);
	EXPECT_EQ(bind_rounds.load(), kRounds);
	EXPECT_EQ(atomic_read(&b->stats[LIB_STAT_MSGS_IN_USE]), 0);
	EXPECT_EQ(st.lists, 0);
}

} // namespace
