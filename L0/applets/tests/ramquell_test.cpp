/*
 * Runs the memory finishing applet on a simulated node and checks its effects on registers,
 * memory, PCI configuration space, printed lines and the mailbox. Node prepares the machine as
 * memory training would leave it; a test then adjusts registers, runs the applet on a chosen core
 * and inspects the recorded state. Core 0 does the long work and fills the result record, which
 * later cores read, so it has to run first where a test depends on that record. Many tests use a
 * later core just to avoid the scrubber set-up and the large memory test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "machine.h"
#include "ramquell.h"
#include "l0_mailbox.h"

extern "C" int ramquell_main(std::uint32_t *dataIn);

namespace
{

using appletsim::Machine;
using appletsim::RunResult;
using appletsim::u32;
using appletsim::u64;

// Processor signatures for the three code paths: family 10h, then family 0Fh with extended model
// 4, then family 0Fh with extended model 2.
constexpr u32 kFam10B2 = 0x00100F22;
constexpr u32 kRevF = 0x00040F12;
constexpr u32 kOlder = 0x00020F12;
constexpr u32 kSyscfg = 0xC0010010, kTopMem = 0xC001001A, kTopMem2 = 0xC001001D;
// The 64-bit type matters: products such as 4100 * kMB do not fit in 32 bits.
constexpr u64 kMB = 1 << 20;

// One node after memory training: 8 MB of memory, ECC on, a scrubber that
// completes a pass after a few polls.
struct Node {
	Machine m;

	explicit Node(u32 sig, unsigned packages = 1, unsigned cores = 2)
	    : m(packages, cores, sig)
	{
		// The ECC enable bit moved between models: signatures with an extended model below 4 have
		// it at bit 17, later ones at bit 19. For 0x00020F12 the masked value is 0x20000, so bit
		// 17 is chosen.
		const u32 ecc =
			(sig & 0xFF0000) < 0x40000 ? (1u << 17) : (1u << 19);
		for (unsigned p = 0; p < packages; ++p) {
			// Each package's northbridge is its own PCI device, counted up from 0x18.
			const u32 dev = 0x18 + p;
			m.set_pci(dev, 1, 0x40, 0x00000003);
			m.set_pci(dev, 1, 0x44, 0x003F0000);
			m.set_pci(dev, 2, 0x88, 0x11111111);
			m.set_pci(dev, 2, 0x8C, 0x22222222);
			m.set_pci(dev, 2, 0x90, ecc | 0x5);
			m.set_pci(dev, 2, 0x94, 0x44444444);
		}
		// Only core 0 is given the top of memory; the other cores start without it and must obtain
		// it from the result record.
		m.core(0).msr[kTopMem] = 8 * kMB;
		m.scrub_pass_after(3);
	}

	RunResult run(unsigned core, u32 data = 0)
	{
		return m.run(core, ramquell_main, data);
	}
	// Takes a byte offset into dramAPI_t and reads that 32-bit field from the record in simulated
	// memory.
	u32 rec(std::size_t off) const
	{
		return static_cast<u32>(m.read(DRAMAPI_ADDR + off, 4));
	}
	bool printed(const std::string &line) const
	{
		return std::find(m.printed.begin(), m.printed.end(), line) !=
		       m.printed.end();
	}
	std::vector<std::string> lines_with(const std::string &part) const
	{
		std::vector<std::string> out;
		for (const auto &l : m.printed)
			if (l.find(part) != std::string::npos)
				out.push_back(l);
		return out;
	}
	// Each recorded write is {device, function, register, value}; the result keeps the order in
	// which the applet made them.
	std::vector<std::array<u32, 4>> writes_to(u32 dev, u32 fn) const
	{
		std::vector<std::array<u32, 4>> out;
		for (const auto &w : m.pci_writes)
			if (w[0] == dev && w[1] == fn)
				out.push_back(w);
		return out;
	}
};

TEST(Ramquell, BootstrapProcessorFillsTheResultRecord)
{
	// The scrub test bit is the limit register's top set bit plus 8. 0x003F0000 has bit 21 on top,
	// giving bit 29 of register 0x5C; 0x01FF0000 has bit 24, giving address bit 32, which is bit 0
	// of the next register, 0x60. A zero limit gives bit 8.
	struct Case {
		u32 sig, limit, scrubbit, reg;
	} cases[] = {
		{kFam10B2, 0x003F0000, 29, 0x5C},
		{kRevF, 0x003F0000, 29, 0x5C},
		{kRevF, 0x01FF0000, 0, 0x60},
		{kOlder, 0x00000000, 8, 0x5C},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sig);
		Node n(c.sig);
		n.m.set_pci(0x18, 1, 0x44, c.limit);
		// The value is split over two record words: 1 in the high one and 0x23400000 in the low
		// one.
		n.m.core(0).msr[kTopMem2] = 0x0000000123400000ULL;
		const RunResult r = n.run(0);
		ASSERT_EQ(r.how, RunResult::Returned) << r.fault;
		EXPECT_EQ(r.ret, 0);
		EXPECT_EQ(n.m.cmdsts(), SYNCAPI_DONE);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, dramlimit)), c.limit);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, drambase)), 3u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, topmemlo)), 8 * kMB);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, topmemhi)), 0u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, topmem2lo)), 0x23400000u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, topmem2hi)), 1u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, timelo)), 0x11111111u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, timehi)), 0x22222222u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, confhi)), 0x44444444u);
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, scrubbit)), c.scrubbit);
		// A PCI configuration address: enable bit 31, device 0x18 shifted left by 11 (0xC000),
		// function 3 shifted left by 8 (0x300), and the register.
		EXPECT_EQ(n.rec(offsetof(dramAPI_t, scrubtest)),
			  0x8000C300u | c.reg);
		EXPECT_EQ(n.m.printed.front(), "ramquell applet startup\n");
		EXPECT_EQ(n.m.printed.back(), "ramquell completed\n");
	}
}

TEST(Ramquell, LaterCoresTakeTopOfMemoryFromTheRecord)
{
	Node n(kRevF, 2, 2);
	n.m.core(0).msr[kTopMem2] = 0x0000000110000000ULL;
	// Must come before the loop, since cores 1 to 3 read the record that this run writes.
	ASSERT_EQ(n.run(0).ret, 0);
	for (unsigned c = 1; c < 4; ++c) {
		ASSERT_EQ(n.run(c).ret, 0);
		EXPECT_EQ(n.m.core(c).msr[kTopMem], 8 * kMB);
		EXPECT_EQ(n.m.core(c).msr[kTopMem2], 0x0000000110000000ULL);
		EXPECT_TRUE(n.m.core(c).msr[kSyscfg] & (1u << 21));
	}
	// Each package's first core starts its own scrubbers.
	EXPECT_FALSE(n.writes_to(0x18, 3).empty());
	// With two cores per package, core 2 is the first of the second package and so sets up device
	// 0x19.
	EXPECT_FALSE(n.writes_to(0x19, 3).empty());
}

TEST(Ramquell, EccScrubberSetUp)
{
	{
		Node n(kFam10B2);
		n.m.set_pci(0x18, 2, 0x90, 0);
		ASSERT_EQ(n.run(1).ret,
			  0); // not core 0 of its package: no scrubber work
		EXPECT_TRUE(n.lines_with("ecc").empty());
		ASSERT_EQ(n.run(0).ret, 0);
		EXPECT_TRUE(n.printed("  ecc is off\n"));
		for (const auto &w : n.writes_to(0x18, 3))
			EXPECT_EQ(w[2], 0x44u); // only the erratum write, from
						// each core
	}
	{
		Node n(kOlder);
		// A nonzero scrub control register means the scrubbers already run, and the applet must
		// then leave function 3 untouched. The older processor also has no erratum write there, so
		// the list can be checked for being empty.
		n.m.set_pci(0x18, 3, 0x58, 0x00060601);
		ASSERT_EQ(n.run(0).ret, 0);
		EXPECT_TRUE(n.printed("  ecc is on\n"));
		EXPECT_TRUE(n.printed(
			"  ecc scrubbers already set up [00060601]\n"));
		EXPECT_TRUE(n.writes_to(0x18, 3).empty());
	}
	// Register 0x58 is written twice: the start value for the first full pass, then the finish
	// value that stays in place.
	struct Case {
		u32 sig, start, finish;
	} cases[] = {{kFam10B2, 0x06060601, 0x1010100C},
		     {kOlder, 0x00060601, 0x0010100C}};
	for (const Case &c : cases) {
		Node n(c.sig);
		// The base register's upper half holds address bits 24 and up: 0x1234 means address
		// 0x1234000000, which is written as 0x34000000 to 0x5C and 0x12 to 0x60.
		n.m.set_pci(0x18, 1, 0x40, 0x12340003);
		ASSERT_EQ(n.run(0).ret, 0);
		const std::vector<std::string> want = {
			"  ecc is on\n", "  setup ecc scrubbers [00000000]\n",
			"    scrub to high (8000C35C 20000000)\n",
			"    scrub to low\n", "    scrubbed\n"};
		// std::search needs the five lines next to each other and in this order, with other output
		// allowed before and after.
		EXPECT_NE(std::search(n.m.printed.begin(), n.m.printed.end(),
				      want.begin(), want.end()),
			  n.m.printed.end());
		std::vector<std::array<u32, 4>> scrub;
		// Register 0x44 belongs to an erratum and not to the scrubber sequence, so it is left out.
		for (const auto &w : n.writes_to(0x18, 3))
			if (w[2] != 0x44)
				scrub.push_back(w);
		const std::vector<std::array<u32, 4>> want_writes = {
			{0x18, 3, 0x5C, 0x34000000}, {0x18, 3, 0x60, 0x12},
			{0x18, 3, 0x48, 0},	     {0x18, 3, 0x4C, 0},
			{0x18, 3, 0x58, c.start},    {0x18, 3, 0x58, c.finish}};
		EXPECT_EQ(scrub, want_writes);
	}
}

TEST(Ramquell, ScrubPassThatNeverEndsIsLeftToTheController)
{
	Node n(kRevF);
	// Zero tells the simulator that the pass never completes. The run then ends in a fault and not
	// a return code, and the last line shows it still waiting in the high phase.
	n.m.scrub_pass_after(0);
	const RunResult r = n.run(0);
	EXPECT_EQ(r.how, RunResult::Fault);
	EXPECT_EQ(r.fault, "scrub pass never completes");
	EXPECT_EQ(n.m.printed.back(),
		  "    scrub to high (8000C35C 20000000)\n");
}

TEST(Ramquell, ErrataOnlyForTheirModelsAndSteppings)
{
	const std::string
		e261 = "  fam10 errata 261\n",
		e264 = "  fam10 B* errata 264 DatIntLv not set, DisDatMsk "
		       "already clear\n",
		b0_254 = "  fam10 revB0 errata 254\n",
		b12_254 = "  fam10 revB12 errata 254\n",
		e298 = "  fam10 revB12C0 errata 298 (L2 evic)\n",
		e265 = "  fam10 B0 errata 265\n",
		e309 = "  fam10 B012 errata 309\n",
		e326 = "  fam10 B*C0 errata 326 (fix)\n",
		bu2 = "  fam10 set BU_CFG2 bit 29, and clear bit 15\n";
	struct Case {
		u32 sig;
		std::vector<std::string> lines;
	} cases[] = {
		{kRevF,
		 {"  famF errata 122\n",
		  "  famF errata 169 (supersedes 131)\n"}},
		{kOlder, {}},
		{0x00100F20, {e261, e264, b0_254, e265, e309, e326, bu2}},
		{0x00100F21, {e261, e264, b12_254, e298, e309, e326, bu2}},
		{0x00100F22, {e261, e264, b12_254, e298, e309, e326, bu2}},
		{0x00100F2A, {e261, e264, b12_254, e298, e309, e326, bu2}},
		{0x00100F23, {e261, e264, e326, bu2}},
		{0x00100F40, {e261, e298, e326, bu2}},
		{0x00100F41, {e261, bu2}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sig);
		Node n(c.sig);
		// Core 1 is not first in its package, so the errata are applied without any scrubber work.
		ASSERT_EQ(n.run(1).ret, 0);
		std::vector<std::string> got = n.lines_with("errata");
		// The BU_CFG2 line does not contain "errata", so it is collected separately and lands at
		// the end whatever its place in the output.
		for (const auto &l : n.lines_with("BU_CFG2"))
			got.push_back(l);
		EXPECT_EQ(got, c.lines);
	}
}

TEST(Ramquell, ErrataRegisterChanges)
{
	auto bit = [](unsigned b) { return u64{1} << b; };
	{
		Node n(kRevF);
		// Bit 20 starts set so that the test proves it gets cleared as well as bit 32 being set.
		n.m.core(1).msr[0xC001001F] = bit(20);
		ASSERT_EQ(n.run(1).ret, 0);
		EXPECT_EQ(n.m.core(1).msr[0xC0010015], bit(6));
		EXPECT_EQ(n.m.core(1).msr[0xC001001F], bit(32));
	}
	{
		Node n(0x00100F20);
		// Bits preset here and missing from the expected values below must be cleared, such as 42
		// and 43. In PCI register 0x44 the preset bit 0 must survive: 0x1 becomes 0x0A001441.
		n.m.core(1).msr[0xC0011022] = bit(42) | bit(43);
		n.m.core(1).msr[0xC001102A] = bit(15);
		n.m.set_pci(0x18, 3, 0x44, 0x1);
		ASSERT_EQ(n.run(1).ret, 0);
		Machine &m = n.m;
		EXPECT_EQ(m.core(1).msr[0xC0010015], bit(3) | bit(24));
		EXPECT_EQ(m.core(1).msr[0xC0011022],
			  bit(24) | bit(34) | bit(35));
		EXPECT_EQ(m.core(1).msr[0xC0011023], bit(1) | bit(23));
		EXPECT_EQ(m.core(1).msr[0xC0011020], bit(1));
		EXPECT_EQ(m.core(1).msr[0xC001102A], bit(29));
		EXPECT_EQ(m.pci(0x18, 3, 0x44), 0x0A001441u);
	}
	{
		Node n(0x00100F22);
		ASSERT_EQ(n.run(1).ret, 0);
		// Stepping 2 differs from stepping 0 above: bit 21 is set here in addition, and 0xC0011020
		// stays untouched.
		EXPECT_EQ(n.m.core(1).msr[0xC0011023],
			  bit(1) | bit(21) | bit(23));
		EXPECT_EQ(n.m.core(1).msr[0xC0011020], 0u);
	}
}

TEST(Ramquell, Erratum264ReadsTheExtendedRegister)
{
	struct Case {
		u32 f2x110;
		u64 nbcfg;
		std::string line;
		bool dismsk;
	} cases[] = {
		{0x20, 1ULL << 36,
		 "  fam10 B* errata 264 DatIntLv set, DisDatMsk already set\n",
		 true},
		{0x20, 1ULL << 46,
		 "  fam10 B* errata 264 DatIntLv set, set DisDatMsk\n", true},
		{0x00, 1ULL << 36,
		 "  fam10 B* errata 264 DatIntLv not set, clear DisDatMsk\n",
		 false},
		{0x00, 0,
		 "  fam10 B* errata 264 DatIntLv not set, DisDatMsk already "
		 "clear\n",
		 false},
	};
	for (const Case &c : cases) {
		Node n(kFam10B2);
		n.m.set_pci(0x18, 2, 0x110, c.f2x110);
		// An 8-bit register number would turn 0x110 into 0x10. That register gets the opposite of
		// bit 5, so a read by the plain path would choose the wrong branch and print the wrong
		// line.
		n.m.set_pci(0x18, 2, 0x10,
			    c.f2x110 ^ 0x20); // what the plain path would read
		n.m.core(1).msr[0xC001001F] = c.nbcfg;
		ASSERT_EQ(n.run(1).ret, 0);
		EXPECT_EQ(n.lines_with("264"),
			  std::vector<std::string>{c.line});
		const u64 nb = n.m.core(1).msr[0xC001001F];
		EXPECT_EQ((nb >> 36) & 1, c.dismsk ? 1u : 0u);
		// Bit 46 has to be clear afterwards, even in the second case, which starts with it set.
		EXPECT_EQ((nb >> 46) & 1, 0u);
	}
}

TEST(Ramquell, ProcessorNameString)
{
	// In family 10h the name index starts at bit 11 of EBX, the model at bit 4, the page is bit 15
	// and the package type starts at bit 28. The later family 0Fh parts have the index at bit 9.
	// For the older ones the low six bits yield the number: 0x486 ends in 6, and 38 + 2 * 6 = 50
	// completes "250"; 0xC09 ends in 9, and 45 + 5 * 9 = 90 completes "290".
	struct Case {
		u32 sig;
		unsigned cores;
		u32 ebx;
		std::string name;
	} cases[] = {
		{0x00100F22, 4, (2u << 11) | (5u << 4),
		 "Quad-Core AMD Opteron(tm) Processor 83 (B2)"},
		{0x00100F2A, 4, (2u << 11) | (5u << 4),
		 "Quad-Core AMD Opteron(tm) Processor 83 (Ba)"},
		{0x00100F22, 4, 2u << 11,
		 "Quad-Core AMD Engineering Sample (B2)"},
		{0x00100F23, 2, (1u << 15) | (3u << 11),
		 "Dual-Core AMD Thermal Test Kit (B3)"},
		{0x00100F40, 4, (4u << 11) | (1u << 4),
		 "Quad-Core AMD Opteron(tm) Processor 13 (C0)"},
		{0x00100F22, 4, (1u << 28) | (7u << 11) | (1u << 4),
		 "Quad-Core AMD Opteron(tm) Processor 13 (B2)"},
		{0x00100F22, 4, (3u << 11) | (1u << 4),
		 "Quad-Core AMD Opteron(tm) Processor 23 (B2)"},
		{0x00100F22, 8, (7u << 11) | (1u << 4),
		 "AMD fam10 Unkn-Core model unknown (B2)"},
		{kRevF, 2, 1u << 9, "Dual-Core AMD Opteron(tm) Processor"},
		{kRevF, 2, 4u << 9,
		 "AMD Athlon(tm) 64 X2 Dual Core Processor TT00+"},
		{kRevF, 2, 9u << 9, "AMD famF Processor model unknown 09"},
		{kOlder, 1, 0x486, "AMD Opteron(tm) Processor 250 HE"},
		{kOlder, 1, 0xC09, "Dual Core AMD Opteron(tm) Processor 290 "},
		{kOlder, 2, 0xAC1,
		 "Dual Core AMD Opteron(tm) Processor 350 EE"},
		{kOlder, 1, 0x000, "AMD Engineering Sample"},
		{kOlder, 1, 0x700, "AMD pre-FamF Processor model unknown 07"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Node n(c.sig, 1, c.cores);
		n.m.set_cpuid_all(0x80000001, {0, c.ebx, 0, 0});
		const unsigned core =
			c.cores - 1; // a later core: the short memory test
		ASSERT_EQ(n.run(core).ret, 0);
		EXPECT_TRUE(n.printed("  name \"" + c.name + "\"\n"));
		std::string bytes;
		// The name fills six registers of eight bytes, lowest byte first. All 48 bytes are
		// compared, so the unused tail must be zero.
		for (u32 i = 0; i < 6; ++i) {
			const u64 v = n.m.core(core).msr[0xC0010030 + i];
			for (int b = 0; b < 8; ++b)
				bytes += static_cast<char>(v >> (8 * b));
		}
		EXPECT_EQ(bytes,
			  c.name + std::string(48 - c.name.size(), '\0'));
	}
	Node n(0x00100F22, 1, 4);
	n.m.set_cpuid_all(0x80000001, {0, (2u << 11) | (5u << 4), 0, 0});
	ASSERT_EQ(n.run(3).ret, 0);
	EXPECT_TRUE(n.printed(
		"  fam10 index 2, page 0, model 5, package 0, cores 4\n"));
}

TEST(Ramquell, MemoryTypeRanges)
{
	for (const u32 sig : {kFam10B2, kOlder}) {
		Node n(sig);
		n.m.core(1).msr[kSyscfg] = 0;
		ASSERT_EQ(n.run(1).ret, 0);
		std::vector<std::pair<u32, u64>> got;
		bool started = false;
		for (const auto &w : n.m.msr_writes) {
			// Recording starts at the first SYSCFG write with bit 18 set, which opens the range
			// set-up; earlier writes are not of interest. The name string registers are skipped
			// because they are not part of it.
			started = started ||
				  (w.msr == kSyscfg && (w.value & (1u << 18)));
			if (started && w.msr != 0xC0000000 &&
			    (w.msr < 0xC0010030 || w.msr > 0xC0010035))
				got.emplace_back(w.msr, w.value);
		}
		std::vector<std::pair<u32, u64>> want = {{kSyscfg, 0xC0000}};
		for (u32 f : {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B,
			      0x26C, 0x26D, 0x26E, 0x26F})
			want.emplace_back(f, 0x1E1E1E1E1E1E1E1EULL);
		// The fixed ranges are written under 0xC0000 (bits 18 and 19). This write drops bit 19 and
		// sets bit 20 before the variable ranges are cleared and the first one is set to type 6,
		// write-back, from address 0.
		want.emplace_back(kSyscfg, 0x140000);
		for (u32 v = 0x200; v <= 0x20F; ++v)
			want.emplace_back(v, 0);
		want.emplace_back(0x2FF, 0xC00);
		want.emplace_back(0x200, 6);
		// The mask covers the physical address width, 48 bits on family 10h and 40 bits on the
		// older one, with valid bit 11 set.
		want.emplace_back(0x201, sig == kFam10B2
						 ? 0x0000FFFFFFFFF800ULL
						 : 0x000000FFFFFFF800ULL);
		for (u32 io = 0xC0010016; io <= 0xC0010019; ++io)
			want.emplace_back(io, 0);
		// Family 10h makes further register writes afterwards, so only the leading part is
		// compared. The older processor must match to the last write.
		if (sig == kFam10B2)
			got.resize(std::min(got.size(), want.size()));
		EXPECT_EQ(got, want);
	}
}

TEST(Ramquell, JumpAheadMatchesTheSequence)
{
	// Steps the sequence one position at a time and compares each value with the direct jump,
	// starting from the special case n = 0, which returns 1.
	u64 r = 1;
	for (s64 n = 0; n <= 5000; ++n) {
		ASSERT_EQ(HPCC_starts(n), r) << n;
		r = (r << 1) ^ ((static_cast<std::int64_t>(r) < 0) ? 7 : 0);
	}
}

TEST(Ramquell, RandomAccessPassesOnGoodMemory)
{
	Node n(kFam10B2, 1, 2);
	const RunResult r = n.run(0);
	ASSERT_EQ(r.ret, 0);
	EXPECT_TRUE(n.printed("  testing memory with RandomAccess test\n"));
	EXPECT_TRUE(n.lines_with("RandomAccess test:").empty());
	// The table has 131072 words of 8 bytes, so this is the last one. It reads back as its index
	// because the second round of updates cancels the first; the word after it must remain
	// untouched.
	EXPECT_EQ(n.m.read(RA_TABLE_ADDR + 8 * 131071, 8),
		  131071u); // a 1 MB table on core 0
	EXPECT_EQ(n.m.read(RA_TABLE_ADDR + 8 * 131072, 8), 0u);
	EXPECT_EQ(n.m.core(0).cr0 & 0x60000000u,
		  0x60000000u); // caches off again
}

TEST(Ramquell, RandomAccessStuckBitAsksForAReset)
{
	// Bit 3 is stuck at 1 and must be clear in the word's index to show: 5 reads back as 13, and
	// 100000 as 100008. Each gives exactly one error.
	struct Case {
		unsigned core;
		u64 word;
		bool fails;
		std::string line;
	} cases[] = {
		{0, 100000, true,
		 "  RandomAccess test: found 1 errors in 131072 locations "
		 "(failed).\n"},
		{1, 5, true,
		 "  RandomAccess test: found 1 errors in 512 locations "
		 "(failed).\n"},
		{1, 600, false, ""}, // beyond the later cores' 512-word table
	};
	for (const Case &c : cases) {
		Node n(kFam10B2, 1, 2);
		n.m.stick_bit(RA_TABLE_ADDR + 8 * c.word, 3, true);
		const RunResult r = n.run(c.core);
		if (!c.fails) {
			EXPECT_EQ(r.ret, 0);
			continue;
		}
		// 11 is the code that asks the controller for a node reset, and the mailbox must carry it
		// as well.
		EXPECT_EQ(r.ret, 11);
		EXPECT_EQ(n.m.cmdsts(), 11u);
		EXPECT_EQ(n.m.printed.back(), c.line);
		EXPECT_EQ(n.m.core(c.core).cr0 & 0x60000000u,
			  0u); // left on: the node is reset next
	}
}

TEST(Ramquell, ClearOnlyOnRequestOnCoreZeroOfOlderProcessors)
{
	// 0x800 and 0xFFFF request the clear while 0x7FF does not, which pins the lower edge of the
	// request. The other rows show that a later core or family 10h ignores it.
	struct Case {
		u32 sig;
		unsigned core;
		u32 flag;
		bool clears;
	} cases[] = {
		{kRevF, 0, 0x800, true},     {kOlder, 0, 0xFFFF, true},
		{kRevF, 0, 0x7FF, false},    {kRevF, 1, 0x800, false},
		{kFam10B2, 0, 0x800, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.sig);
		Node n(c.sig);
		n.m.write(3 * kMB + 8, 0xABCD, 8);
		ASSERT_EQ(n.run(c.core, c.flag).ret, 0);
		EXPECT_EQ(n.printed("  clear_all_memory\n"), c.clears);
		if (!c.clears) {
			EXPECT_TRUE(n.m.cleared().empty());
			continue;
		}
		// Clearing goes in 2 MB blocks, so 8 MB gives four start addresses. The marker at 3 MB + 8
		// lies in the second block.
		EXPECT_EQ(n.m.cleared(),
			  (std::vector<u64>{0, 2 * kMB, 4 * kMB, 6 * kMB}));
		EXPECT_EQ(n.m.read(3 * kMB + 8, 8), 0u);
		EXPECT_TRUE(n.printed("  low mb: 0-8\n"));
		EXPECT_TRUE(n.printed("  zeroing gb 0\n"));
		EXPECT_TRUE(n.lines_with("high mb").empty());
		EXPECT_EQ(n.m.core(c.core).cr4, 0u);
		EXPECT_EQ(n.m.core(c.core).cr0 & 0x60000000u, 0x60000000u);
	}
}

TEST(Ramquell, HighMemoryIsClearedThroughThePagingWindow)
{
	Node n(kRevF);
	// 4100 MB leaves 4 MB above the 4 GB line, which is two blocks. SYSCFG bit 21 must be set too
	// for this upper limit to count.
	n.m.core(0).msr[kTopMem2] = 4100 * kMB;
	n.m.core(0).msr[kSyscfg] = 1u << 21;
	n.m.write(4096 * kMB + 0x123450, 0xFFFF, 8);
	const RunResult r = n.run(0, 0x800);
	ASSERT_EQ(r.how, RunResult::Returned) << r.fault;
	ASSERT_EQ(r.ret, 0);
	EXPECT_EQ(n.m.cleared(), (std::vector<u64>{0, 2 * kMB, 4 * kMB, 6 * kMB,
						   4096 * kMB, 4098 * kMB}));
	EXPECT_EQ(n.m.read(4096 * kMB + 0x123450, 8), 0u);
	EXPECT_TRUE(n.printed("  high mb: 4096-4100\n"));
	EXPECT_TRUE(n.printed("  zeroing pages at gb 4\n"));
	EXPECT_EQ(n.m.read(0, 4), 0u);
	// Bit 31 of CR0 is paging, which must be off again once the window is no longer needed.
	EXPECT_EQ(n.m.core(0).cr0 & 0x80000000u, 0u);
	EXPECT_EQ(n.m.core(0).cr4, 0u);
	EXPECT_EQ(n.m.printed.back(), "ramquell completed\n");

	// Two ways to have no high memory: a limit of exactly 4 GB leaves nothing above it, and 8 GB
	// does not count while bit 21 is clear. Only the four low blocks are cleared in both.
	for (u64 top2 : {4096 * kMB, 8192 * kMB}) {
		Node quiet(kRevF);
		quiet.m.core(0).msr[kTopMem2] = top2;
		quiet.m.core(0).msr[kSyscfg] =
			top2 == 4096 * kMB ? (1u << 21) : 0;
		ASSERT_EQ(quiet.run(0, 0x800).ret, 0);
		EXPECT_EQ(quiet.m.cleared().size(), 4u);
	}
}

TEST(Ramquell, WrappedMemoryStopsWithMemWrap)
{
	Node n(kOlder);
	// Addresses from 4 GB up reach low memory again, so clearing them would wipe what is in use
	// there; the applet has to notice and quit.
	n.m.alias_at(4096 * kMB);
	n.m.core(0).msr[kTopMem2] = 4098 * kMB;
	n.m.core(0).msr[kSyscfg] = 1u << 21;
	const RunResult r = n.run(0, 0x800);
	ASSERT_EQ(r.how, RunResult::Quit) << r.fault;
	EXPECT_EQ(r.quit_code, 0x185u);
	EXPECT_EQ(r.quit_data, 0xDEAD0000u);
	EXPECT_EQ(n.m.printed.back(), "MemWrap!\n");
	// The request word combines SYNCAPI_REQUEST (0x44440000), SYNCAPI_REQ_QUIT (0xE000) and the
	// quit code 0x185.
	EXPECT_EQ(n.m.cmdsts(), 0x4444E185u);
}

} // namespace
