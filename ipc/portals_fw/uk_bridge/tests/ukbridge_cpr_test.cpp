// Checkpoint and restore of an interface's entries through the bridge: the
// image's size and layout, a round trip into a fresh interface, and images
// a process could have changed before handing them back.
#include <cstring>
#include <functional>
#include <vector>

#include "uk_fixture.h"

#include "lib_data.h"

namespace
{

using uktest::Bridge;

constexpr unsigned long kPage = 4096;

class Cpr : public Bridge
{
      protected:
	unsigned long buffer(Session &s, size_t pages)
	{
		unsigned long a =
			static_cast<unsigned long>(s.p->map(0, pages * kPage));
		for (size_t i = 0; i < pages; i++) {
			char c = 1;
			s.p->put(a + i * kPage, &c, 1);
		}
		return a;
	}
	u32 me(Session &s, u16 portal, u64 bits)
	{
		ptl_me_args m{};
		m.portal = portal;
		m.position = 1;
		m.match_id = {PTL_NID_ANY, PTL_PID_ANY, 0};
		m.match_bits = bits;
		ptl_me_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_MEATTACH, m, &r), 0);
		EXPECT_EQ(r.rc, 0u);
		return r.handle;
	}
	u32 md(Session &s, int api, u32 handle, ptl_md_desc d)
	{
		ptl_md_args a{};
		a.handle = handle;
		a.md = d;
		ptl_md_reply r{};
		EXPECT_EQ(s.c->call(api, a, &r), 0);
		EXPECT_EQ(r.rc, 0u);
		return r.handle;
	}
	// An iovec list of n 64-byte pieces in s, for an MD with option 0x20.
	unsigned long iovecs(Session &s, unsigned long mem, int n)
	{
		std::vector<api_iov> l;
		for (int i = 0; i < n; i++)
			l.push_back({mem + u64(i) * 128, 64});
		unsigned long a = s.p->alloc(l.size() * sizeof(api_iov));
		s.p->put(a, l.data(), l.size() * sizeof(api_iov));
		return a;
	}
	ptl_ckpt_reply checkpoint(Session &s, unsigned long addr, u32 len)
	{
		ptl_ckpt_args a{len, 0, addr};
		ptl_ckpt_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_NICHECKPOINT, a, &r), 0);
		return r;
	}
	std::vector<char> image(Session &s)
	{
		u32 size = checkpoint(s, 0, 0).size;
		unsigned long at = s.p->alloc(size + 64);
		ptl_ckpt_reply r = checkpoint(s, at, size);
		EXPECT_EQ(r.rc, 0u);
		EXPECT_EQ(r.size, size);
		std::vector<char> img(size);
		s.p->get(at, img.data(), size);
		return img;
	}
	int restore(Session &s, const std::vector<char> &img)
	{
		unsigned long at = s.p->alloc(img.size() + 64);
		s.p->put(at, img.data(), img.size());
		ptl_ckpt_args a{u32(img.size()), 0, at};
		ptl_rc_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_NIRESTORE, a, &r), 0);
		return int(r.rc);
	}
	// A second interface of the same process, to restore into; `small`
	// gives it 4 entries of at most 2 iovecs.
	Session again(Session &s, bool small = false)
	{
		Session n{s.p, std::make_unique<ukclient::Client>(*s.p), 0};
		EXPECT_GE(n.c->open(), 0);
		ukbridge_init_reply r{};
		ptl_ni_init_args ia{};
		ia.pid = 0xffff;
		ukclient::Limits l = ukclient::all_ones();
		if (small) {
			l.words[0] = l.words[1] = 4;
			l.words[5] = 2;
		}
		std::memcpy(&ia.limits, &l, sizeof(l));
		ia.nal = 3;
		ia.version = UKBRIDGE_VERSION;
		EXPECT_EQ(n.c->register_ni(ia, &r), 0);
		ptl_getid_reply id{};
		ptl_ni_args a{0};
		EXPECT_EQ(n.c->call(1, a, &id), 0);
		n.pid = id.pid;
		return n;
	}
	memd *slot(Session &s, u32 h)
	{
		return static_cast<memd *>(
			lib_pool_lookup(&s.nal()->memd_pool, h));
	}

	// Entries with 0, 1 and 3 iovecs: a bare entry on portal 4, an MD on a
	// second entry of portal 4, and a bound MD.
	struct Three {
		u32 bare, attached, bound;
	};
	Three three(Session &s)
	{
		unsigned long mem = buffer(s, 2);
		Three t;
		t.bare = me(s, 4, 0x10);
		u32 second = me(s, 4, 0x20);
		t.attached =
			md(s, PTL_API_MDATTACH, second,
			   ptl_md_desc{mem, 256, -1, 0, 3, PTL_HANDLE_NONE, 0});
		t.bound = md(s, PTL_API_MDBIND, 0,
			     ptl_md_desc{iovecs(s, mem + 1024, 3), 3, -1, 0,
					 3 | PTL_MD_IOVEC, PTL_HANDLE_NONE, 0});
		return t;
	}
};

TEST_F(Cpr, ImageSizeAndShortBuffer)
{
	auto s = session();
	EXPECT_EQ(checkpoint(s, 0, 0).size, 0u);
	EXPECT_TRUE(image(s).empty());

	three(s);
	ptl_ckpt_reply q = checkpoint(s, 0, 0);
	EXPECT_EQ(q.rc, 0u);
	EXPECT_EQ(q.pid, s.pid);
	EXPECT_EQ(q.size, 344u);

	unsigned long at = s.p->alloc(400);
	std::vector<char> fill(400, 'x');
	s.p->put(at, fill.data(), fill.size());
	EXPECT_EQ(checkpoint(s, at, 343).rc, u32(PTL_NO_SPACE));
	std::vector<char> after(400);
	s.p->get(at, after.data(), after.size());
	EXPECT_EQ(after, fill);
}

TEST_F(Cpr, RoundTripIntoAFreshInterface)
{
	auto s = session();
	Three t = three(s);
	std::vector<char> img = image(s);
	auto n = again(s);
	ASSERT_EQ(restore(n, img), PTL_OK);

	// The same slots, the same order on portal 4, memory pinned again.
	nal_cb *nal = n.nal();
	std::vector<u32> order;
	memd *e;
	list_for_each_entry(e, &nal->portals[4], list)
		order.push_back(lib_pool_index(&nal->memd_pool, e));
	EXPECT_EQ(order, (std::vector<u32>{t.bare, t.attached}));
	memd *b = slot(n, t.bound);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->api_niov, 3u);
	EXPECT_EQ(b->length, 192u);
	EXPECT_GE(b->niov, 3u);
	EXPECT_EQ(slot(n, t.attached)->match_bits, 0x20u);

	// A saved slot that is taken stops the restore at that record.
	EXPECT_EQ(restore(n, img), PTL_NO_SPACE);
}

TEST_F(Cpr, HostileImagesAreRefused)
{
	auto s = session();
	unsigned long mem = buffer(s, 1);
	md(s, PTL_API_MDBIND, 0,
	   ptl_md_desc{mem, 64, -1, 0, 3, PTL_HANDLE_NONE, 0});
	const std::vector<char> img = image(s);
	ASSERT_EQ(img.size(), 104u);

	auto put32 = [](std::vector<char> &v, size_t off, u32 x) {
		std::memcpy(&v[off], &x, 4);
	};
	auto put64 = [](std::vector<char> &v, size_t off, u64 x) {
		std::memcpy(&v[off], &x, 8);
	};
	struct Case {
		const char *name;
		std::function<void(std::vector<char> &)> edit;
		int rc;
		u64 length;  // of the restored MD
		u32 options; // bits that must be clear after the restore
	} cases[] = {
		{"another owner", [&](auto &v) { put32(v, 72, 4242); },
		 PTL_NO_SPACE, 0, 0},
		{"offset past the end", [&](auto &v) { put64(v, 24, 65); },
		 PTL_NO_SPACE, 0, 0},
		{"max size past the end",
		 [&](auto &v) {
			 put32(v, 64, 3 | PTL_MD_MAX_SIZE | MEMD_ACTIVE);
			 put64(v, 40, 65);
		 },
		 PTL_NO_SPACE, 0, 0},
		{"negative max size",
		 [&](auto &v) {
			 put32(v, 64, 3 | PTL_MD_MAX_SIZE | MEMD_ACTIVE);
			 put64(v, 40, u64(-1));
		 },
		 PTL_NO_SPACE, 0, 0},
		{"physical list",
		 [&](auto &v) { put32(v, 64, 3 | PTL_MD_PHYS | MEMD_ACTIVE); },
		 PTL_NO_SPACE, 0, 0},
		{"length not from its list",
		 [&](auto &v) { put64(v, 32, 1ull << 40); }, PTL_OK, 64, 0},
		{"internal option bits",
		 [&](auto &v) {
			 put32(v, 64,
			       3 | MEMD_ACTIVE | MEMD_UNLINK_QUEUED |
				       MEMD_MANUAL_UNLINK | 0x80000000u);
		 },
		 PTL_OK, 64,
		 MEMD_UNLINK_QUEUED | MEMD_MANUAL_UNLINK | 0x80000000u},
	};
	s.p->task()->euid = 1000;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<char> v = img;
		put32(v, 72, 1000);
		c.edit(v);
		auto n = again(s);
		EXPECT_EQ(restore(n, v), c.rc);
		memd *m = slot(n, 0);
		if (c.rc == PTL_OK) {
			ASSERT_NE(m, nullptr);
			EXPECT_EQ(m->length, c.length);
			EXPECT_EQ(m->options & c.options, 0u);
			EXPECT_EQ(m->uid, 1000u);
		} else {
			EXPECT_EQ(m, nullptr);
		}
	}

	// An image longer than the interface could ever hold is not copied in.
	auto n = again(s, true);
	EXPECT_EQ(restore(n, std::vector<char>(4096)), PTL_NO_SPACE);
}

} // namespace
