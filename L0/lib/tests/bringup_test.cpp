/* A cold start whose ramquell and microcode phases run the applets' host builds. */
#include <algorithm>

#include "fixture.h"
#include "machine.h"
#include "microcode.h"
#include "node_cores.h"

extern "C" int ramquell_main(uint32_t *dataIn);
extern "C" int microcode_main(uint32_t *dataIn);

using appletsim::Machine;

namespace {
constexpr uint32_t SIG_FAM10_B2 = 0x00100F22;
constexpr uint64_t MB = 1 << 20;
} // namespace

class bringup : public blade {};

TEST_F(bringup, both_applets_run_on_every_core_and_print_to_the_controller_log)
{
    signature(0, SIG_FAM10_B2);
    cp.bus(0).pages[{0x60, 0}] = l0sim::make_spd(0x25, 1);

    /* One package of two cores after memory training: 8 MB with ECC, a scrubber that finishes its pass. */
    Machine m(1, 2, SIG_FAM10_B2);
    m.set_pci(0x18, 1, 0x40, 0x00000003);
    m.set_pci(0x18, 1, 0x44, 0x003F0000);
    m.set_pci(0x18, 2, 0x90, (1u << 19) | 0x5);
    m.core(0).msr[0xC001001A] = 8 * MB;
    m.scrub_pass_after(3);
    m.load(MICROCODE_HOST_DATA_ADDR, &ucodeData, sizeof ucodeData);

    appletsim::NodeCores cores(m, *node(0).mem);
    script(0, "ramquell", cores.script(ramquell_main));
    script(0, "microcode", cores.script(microcode_main));

    ASSERT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM), 0);
    EXPECT_TRUE(cores.faults.empty()) << cores.faults.front();
    auto r = ran(0);
    for (const char *applet : {"microcode", "ramquell", "microcode.1", "ramquell.1"})
        EXPECT_NE(std::find(r.begin(), r.end(), applet), r.end()) << applet;

    /* Each core loaded the patch; the controller logged every line each run printed. */
    for (unsigned c = 0; c < 2; c++)
        EXPECT_EQ(m.core(c).msr[0x8B], 0x1000083u) << c;
    EXPECT_EQ(count("microCODE applet startup"), 2);
    EXPECT_EQ(count("  patch 1000083 loaded OK"), 2);
    EXPECT_EQ(count("ramquell applet startup"), 2);
    EXPECT_EQ(count("ramquell completed"), 2);
    EXPECT_TRUE(logged("node 0.1 ramquell: applet completed"));

    /* The result record ramquell filled on core 0 reached the inventory. */
    EXPECT_EQ(hwinv.dapi[0].dramlimit, 0x003F0000u);
    EXPECT_EQ(hwinv.dapi[0].topmemlo, 8 * MB);
    EXPECT_TRUE(logged("  topmem  00000000-00800000"));
}
