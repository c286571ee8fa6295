// The fake network layer (fake_layer.h) as a test fixture.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "fake_layer.h"

namespace fake
{

// Every test starts from a fresh module's pid hint and an empty slot 3
// filled with the fake layer, and ends with everything it opened closed.
class Fixture : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		layer = Layer{};
		lines.clear();
		eq_callbacks = 0;
		base_blocks_ = live_blocks;
		start_hint = 16;
		portals_msgs = 64;
		nal_table[NAL_NTNAL] = init;
	}

	void TearDown() override
	{
		for (nal_cb *nal : open_)
			nal_ni_close(nal, b_free);
		open_.clear();
		nal_table[NAL_NTNAL] = nullptr;
		EXPECT_EQ(live_blocks, base_blocks_);
		EXPECT_EQ(layer.live_private, 0);
	}

	nal_cb *open(u16 pid = PTL_PID_ANY, ni_limits lim = small_limits(),
		     int *rc_out = nullptr)
	{
		nal_cb *nal = nullptr;
		ni_limits granted;
		int rc = nal_ni_open(&bridge, nullptr, NAL_NTNAL, pid, &lim,
				     &granted, 0x03020100, &nal);
		if (rc_out)
			*rc_out = rc;
		if (nal)
			open_.push_back(nal);
		return nal;
	}

	void close(nal_cb *nal)
	{
		std::erase(open_, nal);
		nal_ni_close(nal, b_free);
	}

	std::vector<nal_cb *> open_;
	long base_blocks_ = 0;
};

} // namespace fake
