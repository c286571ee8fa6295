// The firmware memory region allocator: best fit, splitting, coalescing.
#include <gtest/gtest.h>

#include "nk/inject.h"
#include "nk/node.h"

#include "../ntnal.h"

namespace
{

class FwRegionTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		r_ = create_fw_region(0, 64);
	}
	void TearDown() override
	{
		destroy_fw_region(r_);
	}

	// The region's blocks as "start:size:used" in address order.
	std::string layout() const
	{
		std::string s;
		for (fw_region *b = r_; b; b = b->next)
			s += std::to_string(b->start) + ":" +
			     std::to_string(b->size) + (b->used ? "u " : "f ");
		return s;
	}

	nk::NodeScope node_;
	fw_region *r_ = nullptr;
};

TEST_F(FwRegionTest, ExactFitOfTheWholeRegionIsTheHeadItself)
{
	fw_region *b = fwalloc(r_, 64);
	EXPECT_EQ(b, r_);
	EXPECT_EQ(fwalloc(r_, 1), nullptr);
	fwfree(b);
	EXPECT_EQ(layout(), "0:64f ");
}

TEST_F(FwRegionTest, SplitsAndCoalescesInAddressOrder)
{
	fw_region *a = fwalloc(r_, 8), *b = fwalloc(r_, 8),
		  *c = fwalloc(r_, 16);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(a->start, 0u);
	EXPECT_EQ(b->start, 8u);
	EXPECT_EQ(c->start, 16u);
	fwfree(b);
	fwfree(a);
	EXPECT_EQ(layout(), "0:16f 16:16u 32:32f ");
	fwfree(c);
	EXPECT_EQ(layout(), "0:64f ");
}

TEST_F(FwRegionTest, ExactFitWinsAndOtherwiseTheSmallestLargerBlockIsSplit)
{
	// Free blocks of 48 and 32 bytes, in that address order.
	destroy_fw_region(r_);
	r_ = create_fw_region(0, 96);
	fw_region *a = fwalloc(r_, 48);
	fw_region *sep = fwalloc(r_, 16);
	fw_region *rest = fwalloc(r_, 32);
	ASSERT_TRUE(a && sep && rest);
	fwfree(a);
	fwfree(rest);
	ASSERT_EQ(layout(), "0:48f 48:16u 64:32f ");

	fw_region *x = fwalloc(r_, 32);
	EXPECT_EQ(x->start, 64u); // exact fit, though the 48 comes first
	fwfree(x);
	fw_region *y = fwalloc(r_, 24);
	EXPECT_EQ(y->start, 64u); // the smaller of the larger blocks
	EXPECT_EQ(layout(), "0:48f 48:16u 64:24u 88:8f ");
	fwfree(y);
	fwfree(sep);
	EXPECT_EQ(layout(), "0:96f ");
}

TEST_F(FwRegionTest, WithoutADescriptorForTheRestTheBlockGoesOutWhole)
{
	// The module allocator tries kmalloc, then pages, then vmalloc.
	nk::inject_fail("kmalloc");
	nk::inject_fail("alloc_pages");
	nk::inject_fail("vmalloc");
	fw_region *x = fwalloc(r_, 8);
	nk::inject_clear();
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->size, 64u);
	EXPECT_EQ(layout(), "0:64u ");
	fwfree(x);
	EXPECT_EQ(fwalloc(r_, 65), nullptr);
}

} // namespace
