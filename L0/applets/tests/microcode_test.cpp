/*
 * Runs the microcode applet on a simulated one-core machine and checks which patch image it loads,
 * what it prints and what it returns. Each Core copies ucodeData into simulated memory, so a test
 * can alter an image there without touching the linked-in data. The patch table is different: the
 * tests edit the global patchTbl itself, and Core saves and restores it around its lifetime.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "machine.h"
#include "microcode.h"

extern "C" int microcode_main(std::uint32_t *dataIn);

namespace
{

using appletsim::Machine;
using appletsim::RunResult;
using appletsim::u32;

u32 patch_addr(unsigned i)
{
	return MICROCODE_HOST_DATA_ADDR + offsetof(ucode_data, patch) +
	       i * PATCH_SIZE;
}

// A core whose image has been loaded, as the controller's loader would.
struct Core {
	Machine m;
	// One entry more than NPATCHES, so that the closing entry with address 0 is saved and restored
	// too.
	patch_entry_t saved[NPATCHES + 1];

	explicit Core(u32 sig) : m(1, 1, sig)
	{
		m.load(MICROCODE_HOST_DATA_ADDR, &ucodeData, sizeof ucodeData);
		std::copy(std::begin(patchTbl), std::end(patchTbl), saved);
	}
	~Core()
	{
		std::copy(std::begin(saved), std::end(saved), patchTbl);
	}
	RunResult run()
	{
		return m.run(0, microcode_main, 0x40);
	}
};

TEST(Microcode, KeyAndEquivalenceChooseThePatch)
{
	// The key joins the signature's upper half and low byte: 0x00100F23 gives 1023, which the
	// table maps to 1022, the id of image 5. 040A is in the table but no image carries it; 0711 is
	// not in the table, hence the 0000.
	struct Case {
		u32 sig;
		int patch; // -1: none
		std::string line;
	} cases[] = {
		{0x00100F22, 5, "  patch 1000083 loaded OK\n"},
		{0x00100F23, 5, "  patch 1000083 loaded OK\n"},
		{0x00100F2A, 6, "  patch 1000065 loaded OK\n"},
		{0x00000F5A, 1, "  patch 003A loaded OK\n"},
		{0x00040F0A, -1, "  no patch found for patchid 040A/040A\n"},
		{0x00070F11, -1, "  no patch found for patchid 0711/0000\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sig);
		Core core(c.sig);
		const RunResult r = core.run();
		ASSERT_EQ(r.how, RunResult::Returned) << r.fault;
		EXPECT_EQ(r.ret, 0);
		std::vector<std::string> want = {"microCODE applet startup\n"};
		if (c.patch >= 0) {
			want.push_back("  loading patch " +
				       std::to_string(c.patch) + "\n");
			EXPECT_EQ(core.m.patch_loads,
				  std::vector<u32>{patch_addr(c.patch)});
			EXPECT_EQ(core.m.core(0).msr[0xC0010020],
				  patch_addr(c.patch));
		} else {
			EXPECT_TRUE(core.m.patch_loads.empty());
		}
		want.push_back(c.line);
		want.push_back("microCODE complete\n");
		EXPECT_EQ(core.m.printed, want);
	}
}

TEST(Microcode, ProcessorMissingFromTheTableTakesAnImageOfItsOwnKey)
{
	Core core(0x00070F11);
	// Only the copy in simulated memory is changed. With no table row for 0711, the applet must
	// fall back to matching the raw key.
	core.m.write(patch_addr(3) + offsetof(ucode_patch_t, processor_rev_id),
		     0x0711, 2);
	ASSERT_EQ(core.run().ret, 0);
	EXPECT_EQ(core.m.patch_loads, std::vector<u32>{patch_addr(3)});
}

TEST(Microcode, HeaderChecksSkipAnImage)
{
	// Each pass spoils one byte of image 5 in a freshly loaded Core, so one check at a time has to
	// reject it.
	const std::size_t fields[] = {16, 20, 26, 27, 1856};
	for (std::size_t off : fields) {
		SCOPED_TRACE(off);
		Core core(0x00100F22);
		core.m.write(patch_addr(5) + off, 1, 1);
		ASSERT_EQ(core.run().ret, 0);
		EXPECT_TRUE(core.m.patch_loads.empty());
		EXPECT_EQ(core.m.printed[1],
			  "  no patch found for patchid 1022/1022\n");
	}
	Core core(0x00100F22);
	// The size is held in patchTbl and not in the image, so it is changed directly; Core's
	// destructor puts it back.
	patchTbl[5].size = 2047;
	ASSERT_EQ(core.run().ret, 0);
	EXPECT_TRUE(core.m.patch_loads.empty());
}

TEST(Microcode, RejectedPatchFails)
{
	Core core(0x00100F22);
	core.m.accept_patches(false);
	const RunResult r = core.run();
	EXPECT_EQ(r.ret, 5);
	EXPECT_EQ(core.m.cmdsts(), 5u);
	EXPECT_EQ(core.m.printed[2], "  patch 1000083 load FAILED\n");
	EXPECT_EQ(core.m.patch_loads.size(), 1u); // no further image is tried
}

TEST(Microcode, TablesAsCarried)
{
	unsigned rows = 0;
	// A zero key ends the table, so this count relies on the terminator being present.
	while (ucodeData.cpuTbl[rows].key)
		++rows;
	EXPECT_EQ(rows, 63u);
	const unsigned short equiv[NPATCHES] = {0x0048, 0x004A, 0x0150,
						0x0210, 0x1000, 0x1022,
						0x1020, 0x1040, 0x1041};
	for (unsigned i = 0; i < NPATCHES; ++i) {
		EXPECT_EQ(ucodeData.patch[i].processor_rev_id, equiv[i]);
		EXPECT_EQ(patchTbl[i].size, PATCH_SIZE);
	}
	EXPECT_EQ(patchTbl[NPATCHES].address, 0u);
}

} // namespace
