// The event pool on its own: tiers, fall-through, refused frees and the
// double free that ends the node.
#include <vector>

#include <gtest/gtest.h>

#include "nk/node.h"

#include "../rykd.h"

namespace
{

// gtest builds a new fixture for each test, so each one starts on a freshly booted node with a
// full pool, and the counts below rely on that. The pool goes down before the node it was set up
// on.
class PoolTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		nk::node_boot();
		ASSERT_EQ(kpmInit(), 0);
	}
	void TearDown() override
	{
		kpmExit();
		nk::node_halt();
	}
	PoolStats stats()
	{
		PoolStats ps;
		kpm_stats(&ps);
		return ps;
	}
};

TEST_F(PoolTest, FullCountsAndTierChoice)
{
	PoolStats ps = stats();
	for (int t = 0; t < RYK_POOL_TIERS; t++)
		EXPECT_EQ(ps.BucketCounts[t], (uint32_t)TierBufCounts[t]);
	EXPECT_EQ(ps.PC_oob + ps.PC_nip + ps.PC_cuc, 0u);

	// A request for 0 bytes still takes a tier 0 buffer, which has to be freed.
	void *zero = kpalloc(0);
	EXPECT_EQ(stats().BucketCounts[0], (uint32_t)TierBufCounts[0] - 1);
	EXPECT_EQ(kpfree(zero), 1);
	// 2048 is the largest size served; one byte more gets null.
	EXPECT_EQ(kpalloc(2049), nullptr);
	void *big = kpalloc(2048);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(kpfree(big), 1);
}

TEST_F(PoolTest, ExhaustedTierFallsThroughAndFreesByAddress)
{
	std::vector<void *> t6;
	for (int i = 0; i < TierBufCounts[6]; i++)
		t6.push_back(kpalloc(368));
	EXPECT_EQ(stats().BucketCounts[6], 0u);
	// With tier 6 drained, the same size comes from tier 7. kpfree is given no size, so the
	// address alone has to lead the buffer back to tier 7.
	void *p = kpalloc(368);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(stats().BucketCounts[7], (uint32_t)TierBufCounts[7] - 1);
	EXPECT_EQ(kpfree(p), 1);
	EXPECT_EQ(stats().BucketCounts[7], (uint32_t)TierBufCounts[7]);
	for (void *q : t6)
		EXPECT_EQ(kpfree(q), 1);
	EXPECT_EQ(stats().BucketCounts[6], (uint32_t)TierBufCounts[6]);
}

TEST_F(PoolTest, FreesOutsideTheTiersAreCountedAndRefused)
{
	char *a = static_cast<char *>(kpalloc(1));
	char *block = a - 8; // tier 0's first buffer opens the block
	EXPECT_EQ(kpfree(block + 0x480000), 0);
	EXPECT_EQ(kpfree(block - 0x100000000L),
		  0); // would wrap into range at 32 bits
	// 4606976 + 16 is below 0x480000 (4718592), so this address is within the block but in no
	// tier: it counts in PC_nip, not in PC_oob.
	EXPECT_EQ(kpfree(block + 4606976 + 16), 0); // the unused tail
	PoolStats ps = stats();
	EXPECT_EQ(ps.PC_oob, 2u);
	EXPECT_EQ(ps.PC_nip, 1u);
	EXPECT_EQ(kpfree(a), 1);
}

TEST_F(PoolTest, DoubleFreeEndsTheNode)
{
	void *p = kpalloc(24);
	ASSERT_EQ(kpfree(p), 1);
	EXPECT_THROW(kpfree(p), nk::NodeDeath);
	EXPECT_TRUE(nk::printk_contains("Probable double free!"));
}

} // namespace
