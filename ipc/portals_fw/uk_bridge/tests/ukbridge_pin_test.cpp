// Page pinning of descriptors made through the bridge: the physical lists,
// the shadow table kept true by the address-space notifier, mixed access and
// holes, exit with descriptors bound, and fork.
#include <vector>

#include "uk_fixture.h"

#include "lib_data.h"

namespace
{

using uktest::Bridge;

constexpr unsigned long kPage = 4096;

class Pin : public Bridge
{
      protected:
	// Binds an MD over [start, start + len); the reply code and the handle.
	u32 bind(Session &s, unsigned long start, u64 len, u32 *rc)
	{
		ptl_md_args a{};
		a.md = ptl_md_desc{start,
				   len,
				   -1,
				   0,
				   PTL_MD_OP_PUT | PTL_MD_OP_GET,
				   PTL_HANDLE_NONE,
				   0};
		ptl_md_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_MDBIND, a, &r), 0);
		*rc = r.rc;
		return r.handle;
	}
	void unlink(Session &s, u32 handle)
	{
		ptl_md_args a{};
		a.handle = handle;
		ptl_md_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_MDUNLINK, a, &r), 0);
		EXPECT_EQ(r.rc, 0u);
	}
	// The physical list of a bound MD.
	std::vector<api_iov> list(Session &s, u32 handle)
	{
		memd *md = static_cast<memd *>(
			lib_pool_lookup(&s.nal()->memd_pool, handle));
		if (!md)
			return {};
		auto *l = static_cast<api_iov *>(md->iov);
		return std::vector<api_iov>(l, l + md->niov);
	}
	int refs(unsigned long pfn)
	{
		return page_count(pfn_to_page(pfn));
	}
	// Maps n writable pages and touches each, so that each has a frame.
	unsigned long buffer(uktest::Proc &p, int n, unsigned long at = 0)
	{
		unsigned long a =
			static_cast<unsigned long>(p.map(at, n * kPage));
		for (int i = 0; i < n; i++) {
			char c = char('a' + i);
			p.put(a + i * kPage, &c, 1);
		}
		return a;
	}
};

TEST_F(Pin, ListOfATwoPageDescriptor)
{
	auto s = session();
	unsigned long buf = buffer(*s.p, 2);
	unsigned long f0 = s.p->frame(buf), f1 = s.p->frame(buf + kPage);
	int r0 = refs(f0);
	u32 rc;
	u32 h = bind(s, buf + 4090, 100, &rc);
	ASSERT_EQ(rc, 0u);
	auto l = list(s, h);
	ASSERT_EQ(l.size(), 2u);
	EXPECT_EQ(l[0].base, (f0 << 12) + 4090);
	EXPECT_EQ(l[0].len, 6u);
	EXPECT_EQ(l[1].base, f1 << 12);
	EXPECT_EQ(l[1].len, 94u);
	EXPECT_EQ(refs(f0), r0 + 1);

	// A second descriptor over the same memory gets the same frames.
	u32 h2 = bind(s, buf + 10, 4000, &rc);
	ASSERT_EQ(rc, 0u);
	auto l2 = list(s, h2);
	ASSERT_EQ(l2.size(), 1u);
	EXPECT_EQ(l2[0].base, (f0 << 12) + 10);
	EXPECT_EQ(refs(f0), r0 + 2);
	unlink(s, h2);
	unlink(s, h);
	EXPECT_EQ(refs(f0), r0);
}

TEST_F(Pin, RemappedMemoryIsPinnedAnew)
{
	auto s = session();
	unsigned long buf = buffer(*s.p, 2);
	u32 rc;
	u32 h1 = bind(s, buf, 2 * kPage, &rc);
	ASSERT_EQ(rc, 0u);
	auto old = list(s, h1);
	// The first descriptor keeps its frames pinned across the unmap, so the
	// new mapping cannot get them back.
	ASSERT_EQ(s.p->munmap(buf, 2 * kPage), 0);
	ASSERT_EQ(buffer(*s.p, 2, buf), buf);
	u32 h2 = bind(s, buf, 2 * kPage, &rc);
	ASSERT_EQ(rc, 0u);
	auto now = list(s, h2);
	ASSERT_EQ(now.size(), 2u);
	EXPECT_EQ(now[0].base, s.p->frame(buf) << 12);
	EXPECT_EQ(now[1].base, s.p->frame(buf + kPage) << 12);
	EXPECT_NE(now[0].base, old[0].base);
	unlink(s, h2);
	unlink(s, h1);
}

TEST_F(Pin, RefusedRanges)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	// read-only page then a writable one, adjacent
	unsigned long ro = static_cast<unsigned long>(p.map(0, 3 * kPage));
	ASSERT_EQ(p.munmap(ro, 3 * kPage), 0);
	ASSERT_EQ(p.map(ro, kPage, 1), long(ro));
	ASSERT_EQ(p.map(ro + kPage, kPage), long(ro + kPage));
	// two writable pages around a hole
	unsigned long hole = static_cast<unsigned long>(p.map(0, 3 * kPage));
	buffer(p, 3, hole);
	unsigned long f_first = p.frame(hole);
	int r_first = refs(f_first);
	ASSERT_EQ(p.munmap(hole + kPage, kPage), 0);
	unsigned long unmapped = hole + kPage;

	struct Case {
		const char *what;
		unsigned long start;
		u64 len;
		u32 want;
	} cases[] = {
		{"read-only then writable", ro, 2 * kPage, PTL_PT_SEGV},
		{"start not mapped", unmapped, 10, PTL_PT_SEGV},
		{"hole inside", hole, 3 * kPage, PTL_PT_VAL_FAILED},
		{"wraps", ~0UL - 10, 100, PTL_PT_SEGV},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u32 rc;
		bind(s, c.start, c.len, &rc);
		EXPECT_EQ(rc, c.want);
	}
	// Nothing stays pinned for a refused descriptor, and the frame the
	// hole case did pin is not left in the table: a later descriptor over
	// it gets the frame mapped then.
	EXPECT_EQ(refs(f_first), r_first);
	ASSERT_EQ(p.munmap(hole, kPage), 0);
	ASSERT_EQ(buffer(p, 1, hole), hole);
	u32 rc;
	u32 h = bind(s, hole, 100, &rc);
	ASSERT_EQ(rc, 0u);
	EXPECT_EQ(list(s, h)[0].base, p.frame(hole) << 12);
	unlink(s, h);
}

TEST_F(Pin, ExitWithBoundDescriptorsReleasesEverything)
{
	auto s = session();
	unsigned long buf = buffer(*s.p, 4);
	unsigned long f = s.p->frame(buf);
	u32 rc;
	bind(s, buf, 4 * kPage, &rc);
	ASSERT_EQ(rc, 0u);
	bind(s, buf + kPage, 100, &rc);
	ASSERT_EQ(rc, 0u);
	get_page(pfn_to_page(f)); // watch the frame outlive the process
	int held = refs(f);
	s.p->exit();
	EXPECT_EQ(nal_from_pid(s.pid), nullptr);
	EXPECT_EQ(refs(f), held - 2); // the mapping's and the descriptor's
	put_page(pfn_to_page(f));
}

TEST_F(Pin, ForkKeepsTheParentsPinnedFrames)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	unsigned long buf = buffer(p, 4);
	std::vector<unsigned long> before;
	for (int i = 0; i < 4; i++)
		before.push_back(p.frame(buf + i * kPage));
	u32 rc;
	u32 h = bind(s, buf + 100, 3 * kPage + 50, &rc);
	ASSERT_EQ(rc, 0u);
	// A second interface of the same process shares the registration; its
	// descriptors are protected as well.
	auto c2 = std::make_unique<ukclient::Client>(p);
	ASSERT_GE(c2->open(), 0);
	ukbridge_init_reply r{};
	ASSERT_EQ(c2->register_ni(0xffff, &r), 0);
	ASSERT_EQ(r.rc, PTL_OK);

	uktest::Proc &child = adopt(nk::task_fork(p.task()));
	// The parent keeps its frames under the descriptor: the end pages are
	// writable again at once, and writing any page keeps its frame.
	EXPECT_EQ(p.frame(buf, true), before[0]);
	EXPECT_EQ(p.frame(buf + 3 * kPage, true), before[3]);
	for (int i = 0; i < 4; i++) {
		char w = 'x';
		p.put(buf + i * kPage + 8, &w, 1);
		EXPECT_EQ(p.frame(buf + i * kPage, true), before[i]) << i;
	}
	EXPECT_FALSE(signal_pending(p.task()));
	// The child has its own first and last pages and none between.
	EXPECT_NE(child.frame(buf), 0u);
	EXPECT_NE(child.frame(buf), before[0]);
	EXPECT_NE(child.frame(buf + 3 * kPage), before[3]);
	EXPECT_EQ(child.peek<char>(buf), 'a');
	EXPECT_EQ(child.peek<char>(buf + 3 * kPage), 'd');
	char c;
	EXPECT_EQ(nk::task_peek(child.task(), buf + kPage, &c, 1), 0u);
	EXPECT_EQ(nk::task_peek(child.task(), buf + 2 * kPage, &c, 1), 0u);
	unlink(s, h);
}

} // namespace
