// The records' bit layout, the identity and filter rules and the cname.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ryk/ryk_ioctl.h"
#include "../rykd.h"

namespace
{

// Lays the bytes down in memory order and leaves the rest zero, so a test can state the layout
// without going through the bit-fields it checks. Takes at most eight bytes, the size of b.
vk_node_t from_bytes(std::initializer_list<unsigned> bytes)
{
	vk_node_t n{};
	unsigned char b[8] = {};
	int i = 0;
	for (unsigned v : bytes)
		b[i++] = static_cast<unsigned char>(v);
	std::memcpy(&n, b, 8);
	return n;
}

TEST(Records, NodeWordFieldsSitWhereTheBytesSay)
{
	vk_node_t e = from_bytes({0x24});
	EXPECT_EQ(e.vk_node_s._node_type, (unsigned)rt_none);
	EXPECT_EQ(e.vk_node_s._node_id, 0u);
	// Comparing the whole word also proves that the seven bytes not given are zero in the empty
	// value.
	EXPECT_EQ(e.vk_node_flat, VK_NODE_EMPTY_FLAT);
	EXPECT_EQ(from_bytes({0x34}).vk_node_s._node_type, (unsigned)rt_all);

	// arch 2, type rt_l0, state 0x55, svc, nid 0x1234; x 5, subtype 3, row
	// 7, cage 2, slot 6, modcomp 3, link 9.
	vk_node_t n =
		from_bytes({0x06, 0xD5, 0x34, 0x12, 0x14, 0x73, 0x62, 0x93});
	EXPECT_EQ(n.vk_node_s._node_arch, 2u);
	EXPECT_EQ(n.vk_node_s._node_type, (unsigned)rt_l0);
	EXPECT_EQ(n.vk_node_s._node_state, 0x55u);
	EXPECT_EQ(n.vk_node_s._node_is_svc, 1u);
	EXPECT_EQ(n.vk_node_s._node_id, 0x1234u);
	EXPECT_EQ(n.vk_node_s._node_x, 5u);
	EXPECT_EQ(n.vk_node_s._node_subtype, 3u);
	EXPECT_EQ(n.vk_node_s._node_row, 7u);
	EXPECT_EQ(n.vk_node_s._node_cage, 2u);
	EXPECT_EQ(n.vk_node_s._node_slot, 6u);
	EXPECT_EQ(n.vk_node_s._node_modcomp, 3u);
	EXPECT_EQ(n.vk_node_s._node_link, 9u);
	// The views share the same eight bytes: 0x62 is cage 2 and slot 6 above, and here one whole
	// number; 0x93 is modcomp 3 and link 9, or _node_endx.
	EXPECT_EQ(n.vk_node_s1._node_startx, 0x62u);
	EXPECT_EQ(n.vk_node_s1._node_endx, 0x93u);
	EXPECT_EQ(n.vk_node_sq7._node_arch, 2u);
	EXPECT_EQ(n.vk_node_sq7._node_id, 0x1234u);
	// Row and slot depend on the view: the same word gave row 7 and slot 6 through vk_node_s.
	EXPECT_EQ(n.vk_node_sq7._node_cab_row, 4u);
	EXPECT_EQ(n.vk_node_sq7._node_slot, 1u);

	vk_node_swapped_t s{};
	s.vk_node_s._node_arch = 1;   // bits 0-1 mirrored to 63-62
	s.vk_node_s._node_link = 0xA; // bits 60-63 mirrored to 0-3
	// Fields change place but keep their own bit order: arch 1 becomes 1 << 62, not 1 << 63, and
	// link 0xA stays 0xA in the lowest four bits.
	EXPECT_EQ(s.vk_node_flat, (1ULL << 62) | 0xAULL);
}

vk_service_id_t id(uint32_t inst, uint32_t type, unsigned nid, unsigned ntype,
		   unsigned x = 0, unsigned slot = 0)
{
	vk_service_id_t s{};
	s.svid_inst = inst;
	s.svid_type = type;
	s.svid_node.vk_node_s._node_id = nid;
	s.svid_node.vk_node_s._node_type = ntype;
	s.svid_node.vk_node_s._node_x = x;
	s.svid_node.vk_node_s._node_slot = slot;
	return s;
}

// An instance of ~0u, VK_SVID_TYPE_ANY and rt_all each match whatever the target holds, even
// rt_none. A node id of 0 is no wildcard: under rt_node it matches id 0 and not 7. The node type
// must agree as well, while x and slot are ignored, as the last case shows.
TEST(Records, FilterMatching)
{
	struct {
		vk_service_id_t filter, target;
		bool match;
	} cases[] = {
		{id(~0u, VK_SVID_TYPE_ANY, 0, rt_all), id(5, 6, 7, rt_node),
		 true},
		{id(~0u, VK_SVID_TYPE_ANY, 0, rt_all), id(0, 0, 0, rt_none),
		 true},
		{id(~0u, VK_SVID_TYPE_ANY, 0, rt_node), id(5, 6, 0, rt_node),
		 true},
		{id(~0u, VK_SVID_TYPE_ANY, 0, rt_node), id(5, 6, 7, rt_node),
		 false},
		{id(~0u, VK_SVID_TYPE_ANY, 7, rt_node), id(5, 6, 7, rt_l0),
		 false},
		{id(5, VK_SVID_TYPE_ANY, 0, rt_all), id(6, 6, 7, rt_node),
		 false},
		{id(~0u, 6, 0, rt_all), id(5, 7, 7, rt_node), false},
		{id(5, 6, 7, rt_node, 1, 2), id(5, 6, 7, rt_node, 3, 4), true},
	};
	for (auto &c : cases)
		EXPECT_EQ(vk_filter_match(&c.filter, &c.target) != 0, c.match);
	// Identity also leaves out x and slot, which differ here; a different node id, as in c, is
	// enough to break it.
	auto a = id(5, 6, 7, rt_node, 1, 2), b = id(5, 6, 7, rt_node, 3, 4);
	EXPECT_TRUE(vk_same_id(&a, &b));
	auto c = id(5, 6, 8, rt_node);
	EXPECT_FALSE(vk_same_id(&a, &c));
}

TEST(Records, Cname)
{
	vk_node_t n{};
	n.vk_node_s._node_x = 3;
	n.vk_node_s._node_row = 1;
	n.vk_node_s._node_cage = 2;
	n.vk_node_s._node_slot = 5;
	n.vk_node_s._node_modcomp = 3;
	char buf[15];
	vk_format_cname(buf, sizeof(buf), &n);
	EXPECT_STREQ(buf, "c3-1c2s5n3");
	n.vk_node_s._node_x = 63;
	n.vk_node_s._node_row = 15;
	n.vk_node_s._node_cage = 15;
	n.vk_node_s._node_slot = 15;
	n.vk_node_s._node_modcomp = 15;
	// The widest values make "c63-15c15s15n15", 15 characters. The buffer has room for 14 and the
	// terminating NUL, so the name must come out cut and still terminated.
	vk_format_cname(buf, sizeof(buf), &n);
	EXPECT_EQ(std::string(buf).size(), 14u);
}

} // namespace
