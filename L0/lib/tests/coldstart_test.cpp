/*
 * Runs l0sys_opteron_coldstart on simulated nodes and checks which applets ran, what was logged
 * and what ended up in the hardware inventory. A test first sets the processor signature, the
 * memory modules on the simulated buses and any faults or scripted applet results, and these
 * decide the path through the cold start. A node's applet history grows over all cold starts
 * within a test, and the log is emptied only by an explicit clear, so the order of the calls
 * matters. The later tests call the fetch and duty-cycle functions directly, and the last one
 * boots a separate node host process.
 */
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fixture.h"
#include "testsupport/wait.h"

using namespace l0sim;

namespace
{
// The signature selects the memory path: these three are logged as DDR2, DDR2-dual and DDR1 and
// lead to different memory-init applets.
constexpr uint32_t SIG_DDR2 = 0x00040F33;
constexpr uint32_t SIG_DUAL = 0x00100F23; /* model 2, stepping 3 */
constexpr uint32_t SIG_DDR1 = 0x00020F51;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
} // namespace

class cold : public blade
{
  protected:
    void SetUp() override
    {
        blade::SetUp();
        /* No JTAG tool unless a test installs one. */
        cp.bus(0).pages[{0x60, 0}] = make_spd(0x25, 1);
        // The two modules differ so that a mix-up of slots is noticed. Tests rebuild this one with
        // the same arguments to compare its 128 bytes.
        cp.bus(0).pages[{0x60, 1}] = make_spd(0x30, 2);
    }
    // Call it once per test at most: copy_file without options throws when the target already
    // exists.
    void install_hdt() { std::filesystem::copy_file(L0_HDT_PATH, root + "/applets/hdt"); }
};

TEST_F(cold, ddr2_node_runs_the_whole_sequence_and_boots)
{
    signature(0, SIG_DDR2);
    sysid.board_type = 0;
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, 0), 0);
    // A suffix of .1 marks a run on core 1. Here multicore comes before memory init; the dual
    // processor below has it afterwards.
    EXPECT_EQ(ran(0), (std::vector<std::string>{"ht_setup", "ht_setup", "multicore", "fidvid",
                                                "microcode", "meminit_ddr2", "ramquell", "cacheset",
                                                "microcode.1", "ramquell.1", "cacheset.1",
                                                "pcitables", "mptable", "cmdline", "waitboot"}));
    EXPECT_EQ(count("node 0 reset"), 1);
    EXPECT_TRUE(logged("node 0 cpuid 00040F33, rev FF, bist 00000000, ANY2, DDR2"));
    EXPECT_TRUE(logged("node 0 is Nautrel-0.0 I/O"));
    EXPECT_TRUE(logged("node 0 is running 2-core"));
    EXPECT_EQ(hwinv.mem_ddr_types[0], 2);
    EXPECT_EQ(hwinv.coreTypes[0], 1);
    EXPECT_EQ(hwinv.coreCounts[0], 2);
    EXPECT_EQ(hwinv.coreSpeeds[0], 0x0A28);
    // One bit per slot: the modules in slots 0 and 1 give 1 + 2 = 3.
    EXPECT_EQ(hwinv.ddr2_dimm_mask[0], 3u);
    EXPECT_EQ(memcmp(hwinv.ddr2_spds[0][1], make_spd(0x30, 2).data(), 128), 0);
    /* Each applet saw the flag as its data word. */
    for (auto &r : pre(0).history())
        EXPECT_EQ(r.data, 0u) << r.name;

    // The counters are compared only once the buses have settled. Each open needs its close and
    // each take its release, or a later user could find the bus still held.
    cp.settle();
    for (int b = 0; b <= 4; b++) {
        EXPECT_EQ(cp.bus(b).opens, cp.bus(b).closes) << b;
        EXPECT_EQ(cp.bus(b).takes, cp.bus(b).releases) << b;
    }

    EXPECT_EQ(l0sys_opteron_boot(cp.sysfd(), 0, 0x3, 0x00100000), 0);
    EXPECT_TRUE(pre(0).booted());
    // The flag 0x3 passed to the boot call comes back as the core mask of the boot record, next to
    // the entry address.
    EXPECT_EQ(slurp(boot_record_path(memory_path(0))), "entry=0x00100000 cores=0x03\n");

    uint32_t mask;
    uint8_t types[4], speeds[4];
    l0sys_opteron_fetch_cpuinfo(&mask, types, speeds);
    // Bit 0 stands for node 0, the one node started here.
    EXPECT_EQ(mask, 1u);
    EXPECT_EQ(types[0], 2 << 3);
    // Only the low byte of the recorded speed 0x0A28 is returned.
    EXPECT_EQ(speeds[0], 0x28);
}

TEST_F(cold, dual_node_reads_spds_fixes_duty_cycle_and_starts_cores_after_memory)
{
    signature(0, SIG_DUAL);
    install_hdt();
    add_applet("meminit_dual667");
    std::vector<uint8_t> chain(187, 0);
    // Together with the next line this sets bits 54 and 57 (6 * 8 + 6 and 7 * 8 + 1). The STPC
    // bits, from byte 96 on, start out clear, so the checks below can tell that the fix set them.
    chain[6] = 0x40;
    chain[7] = 0x02;
    std::filesystem::create_directories(root + "/var/tmp/hdt");
    std::ofstream(root + "/var/tmp/hdt/n0_1D", std::ios::binary)
        .write((const char *)chain.data(), chain.size());

    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_NO_PCI), 0);
    // L0_CS_NO_PCI removes pcitables. Core 1 starts only after memory init, so its own fidvid run
    // comes late in the list.
    EXPECT_EQ(ran(0), (std::vector<std::string>{"ht_setup", "ht_setup", "fidvid", "microcode",
                                                "meminit_dual667", "multicore", "ramquell",
                                                "cacheset", "fidvid.1", "microcode.1", "ramquell.1",
                                                "cacheset.1", "mptable", "cmdline", "waitboot"}));
    EXPECT_TRUE(logged("node 0 cpuid 00100F23, rev B3, bist 00000000, ANY2, DDR2-dual"));
    EXPECT_TRUE(logged("node 0 PCI applet skipped"));
    EXPECT_TRUE(logged("unscreened part: fused STPC bit is not set"));
    EXPECT_TRUE(logged("set duty-cycle"));

    /* The fix: duty-cycle 1 at bit 54 + 256 i, STPC at bit 768 + 128 i. */
    std::string fixed = slurp(root + "/var/tmp/hdt/n0_1D");
    // Must stop the test on a mismatch: the loop reads as far as bit 768 + 128 * 3 = 1152, which
    // lies in byte 144.
    ASSERT_EQ(fixed.size(), 187u);
    for (unsigned i = 0; i < 4; i++) {
        // For i = 1 these are bits 310 and 896: byte 38 from bit 6 up, and byte 112 bit 0.
        unsigned duty = 54 + 256 * i, stpc = 768 + 128 * i;
        EXPECT_EQ((uint8_t(fixed[duty / 8]) >> (duty % 8)) & 0xF, 1u) << i;
        EXPECT_EQ((uint8_t(fixed[stpc / 8]) >> (stpc % 8)) & 1, 1u) << i;
    }
    /* The -H runs happen with the node held in reset. */
    std::string j = slurp(root + "/var/tmp/l0journal");
    auto on =
        j.find("node 0 reset on\nhdt -n0 -H -j0x1E:8/6\nhdt -n0 -H -j0x1C:1/1\nnode 0 reset off");
    EXPECT_NE(on, std::string::npos) << j;
    EXPECT_FALSE(std::filesystem::exists(root + "/var/tmp/_run"));

    /* A second cold start finds the soft bit set and leaves the part alone. */
    logs.clear();
    // Relies on the chain file the first cold start rewrote. The log was cleared just before, so
    // both messages must come from this run.
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_PHASE1), 0);
    EXPECT_TRUE(logged("soft STPC bit is already set"));
    EXPECT_TRUE(logged("FAM10 DUTY-CYCLE FIXUP DONE"));
}

// A module in slot 5 alone turns the same signature into the HD kind, which changes the first
// applet and the memory-init applet and skips the duty-cycle fix.
TEST_F(cold, dual_with_a_module_in_slot_5_is_hd)
{
    signature(0, SIG_DUAL);
    install_hdt();
    add_applet("ht_setup_hd");
    add_applet("meminit_dual_hd");
    cp.bus(0).pages[{0x60, 5}] = make_spd(0x25, 5);
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM), 0);
    EXPECT_TRUE(logged("FAM10 DUTY-CYCLE FIXUP HD detected, skip it for now"));
    EXPECT_TRUE(logged(", HD"));
    auto r = ran(0);
    EXPECT_EQ(r[0], "ht_setup_hd");
    EXPECT_NE(std::find(r.begin(), r.end(), "meminit_dual_hd"), r.end());
    // Slots 0 and 1 from the fixture plus slot 5: 0x01 + 0x02 + 0x20.
    EXPECT_EQ(hwinv.ddr2_dimm_mask[0], 0x23u);
}

TEST_F(cold, flags_skip_applets_and_stop_early)
{
    signature(0, SIG_DDR2);
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_PHASE1), 0);
    EXPECT_TRUE(ran(0).empty());
    EXPECT_TRUE(logged("node 0 coldstart phase1 complete\n"));

    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_HT), 0);
    // The first cold start stopped before any applet ran, so both entries belong to this one.
    EXPECT_EQ(ran(0), (std::vector<std::string>{"ht_setup", "ht_setup"}));

    const uint32_t skip = L0_CS_NO_CACHE | L0_CS_NO_CMDLINE | L0_CS_NO_MPTABLE |
                          L0_CS_NO_MICROCODE | L0_CS_CORE0_ONLY;
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, skip), 0);
    auto r = ran(0);
    // The history still begins with the two ht_setup runs of the previous cold start, and these
    // are dropped before comparing.
    EXPECT_EQ(std::vector<std::string>(r.begin() + 2, r.end()),
              (std::vector<std::string>{"ht_setup", "ht_setup", "multicore", "fidvid",
                                        "meminit_ddr2", "ramquell", "waitboot"}));
    EXPECT_TRUE(logged("node 0 microcode applet not run"));
    // No PCI flag is passed here. Unlike the first test, which gets pcitables, this one does not
    // set board_type to 0.
    EXPECT_TRUE(logged("node 0 PCI applet skipped"));
    for (auto &h : pre(0).history())
        if (h.name == "ramquell") {
            // An applet receives the whole flag word, including the bits that concern other
            // applets.
            EXPECT_EQ(h.data, skip);
        }
}

// Type 1, revision 2 on board type 0 makes the cold start add L0_CS_CORE0_ONLY by itself.
// L0_CS_KEEP_CORES prevents that, and board type 1 is not an I/O node, so the rule does not apply.
TEST_F(cold, nautrel_1_2_io_node_rule)
{
    signature(0, SIG_DDR2);
    sysid.board_type = 0;
    sysid.sic_type[0] = 1;
    sysid.sic_rev[0] = 2;
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM), 0);
    EXPECT_TRUE(logged("node 0 forcing Nautrel-1.2 I/O node to Core-Zero only"));
    // The last applet's data word shows the flags as the cold start changed them, not just as the
    // caller passed them.
    EXPECT_EQ(pre(0).history().back().data, uint32_t(L0_CS_STOP_RAM | L0_CS_CORE0_ONLY));
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM | L0_CS_KEEP_CORES), 0);
    EXPECT_TRUE(logged("node 0 is Nautrel-1.2 I/O"));
    EXPECT_EQ(pre(0).history().back().data, uint32_t(L0_CS_STOP_RAM | L0_CS_KEEP_CORES));
    sysid.board_type = 1;
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_HT), 0);
    EXPECT_TRUE(logged("node 0 is Nautrel-1.2 non-I/O"));
}

TEST_F(cold, resets)
{
    signature(0, SIG_DDR2);
    /* ramquell asks for a reset on core 1 every time: the 11th reset gives up. */
    script(0, "ramquell", [](const applet_ctx &c) {
        // Core 0 succeeds, so each pass gets as far as core 1 before the reset code 11 sends it
        // back to the start.
        return std::vector<action>{act_return(c.core == 1 ? 11 : 0)};
    });
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, 0), L0_ERR_FAILED);
    // Ten resets are carried out; the eleventh request is refused.
    EXPECT_EQ(count("node 0 reset"), 10);
    EXPECT_TRUE(logged("node 0 too many resets -- giving up"));

    /* A BIST failure five times gives up after four resets. */
    pre(1).set_dispatch([](int) { return dispatch_report{0xFEEDFEED, 0x10, SIG_DDR2, false}; });
    // Without this the counts below would include messages from the node 0 part.
    logs.clear();
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 1, 0), L0_ERR_BIST);
    EXPECT_EQ(count("node 1 reset -- try, try, try again"), 4);
    EXPECT_EQ(count("node 1: failed bist test (00000010)"), 5);

    /* A failing applet past the first pass is returned; unknown processors are refused. */
    script(2, "fidvid", [](const applet_ctx &) { return std::vector<action>{act_return(3)}; });
    signature(2, SIG_DDR2);
    // A return value of 3 is not the reset code, so it ends the cold start as a plain failure.
    // Node 2 is used because node 0 still has its ramquell script.
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 2, 0), L0_ERR_FAILED);
    signature(3, 0x00200F00);
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 3, 0), L0_ERR_FAILED);
    EXPECT_TRUE(logged("unknown memory type on node 3, cpuid 200F00"));
}

TEST_F(cold, ddr2_spd_retries_checksums_and_speed_classes)
{
    signature(0, SIG_DDR2);
    // Two reads fail outright and two deliver damaged data, fewer than the retries allow, so both
    // modules are still found in the end.
    cp.bus(0).fail_reads = 2;
    cp.bus(0).corrupt_reads = 2;
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM), 0);
    EXPECT_TRUE(logged("load_spds2: node 0 SPD retry 2"));
    EXPECT_TRUE(logged("SPD_CKSUM ddr2: bad checksum"));
    EXPECT_TRUE(logged("  ddr2spd7 n/a"));
    EXPECT_TRUE(logged("  ddr2spd1.112 "));
    EXPECT_EQ(hwinv.ddr2_dimm_mask[0], 3u);
    // Slot 1 lies 128 bytes after the start of the copy at 0xFFFE0000.
    EXPECT_EQ(memcmp(node(0).mem->at(0xFFFE0080), make_spd(0x30, 2).data(), 128), 0);

    /* The slowest module picks the dual memory-init variant. */
    add_applet("meminit_dual667");
    add_applet("meminit_dual800");
    // a goes into slot 0 and b into slot 3. The larger byte is the slower module and decides: 0x25
    // with 0x20 selects the 800 variant, while 0x30 with 0x25 selects 667 in either order.
    struct {
        uint8_t a, b;
        const char *variant;
    } speeds[] = {{0x25, 0x30, "meminit_dual667"},
                  {0x3D, 0x25, "meminit_dual"},
                  {0x25, 0x20, "meminit_dual800"},
                  {0x30, 0x25, "meminit_dual667"}};
    signature(2, SIG_DUAL);
    for (auto &s : speeds) {
        cp.bus(2).pages[{0x60, 0}] = make_spd(s.a);
        cp.bus(2).pages[{0x60, 3}] = make_spd(s.b);
        EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 2, L0_CS_STOP_RAM), 0);
        auto r = ran(2);
        // Only the last eight entries are searched, because the history grows over all four rounds
        // and an earlier round's variant could match.
        EXPECT_NE(std::find(r.end() - 8, r.end(), s.variant), r.end()) << s.variant;
    }

    /* Every slot failing five times: the bus is still released and closed. */
    cp.bus(1).pages[{0x60, 0}] = make_spd(0x25);
    // Far more failures than the retries can use up, so no read on this bus succeeds.
    cp.bus(1).fail_reads = 100;
    signature(1, SIG_DUAL);
    // Still returns 0: a failed SPD load is logged but does not end phase 1.
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 1, L0_CS_STOP_PHASE1), 0);
    EXPECT_TRUE(logged("load_spds2: node 1 SPD retries exhausted"));
    EXPECT_TRUE(logged("load_spds2 failed ret=71"));
    cp.settle();
    EXPECT_EQ(cp.bus(1).opens, cp.bus(1).closes);
    EXPECT_FALSE(cp.bus(1).held);
}

TEST_F(cold, ddr1_node_reads_dimms_and_the_riser_card)
{
    signature(0, SIG_DDR1);
    add_applet("meminit_ddr1_spd");
    // The DIMM answers directly at slave address 0x50, whereas the riser card's module sits on bus
    // 4 behind a page.
    cp.bus(0).slaves[0x50] = make_spd(0x50, 9);
    cp.bus(4).pages[{0x61, 1}] = make_spd(0x50, 4);
    // One damaged read causes the checksum message; the comparison with node memory below proves
    // that a good copy replaced it.
    cp.bus(4).corrupt_reads = 1;
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM), 0);
    EXPECT_TRUE(logged(", DDR1, DRC"));
    EXPECT_TRUE(logged("  ddr1spd1 n/a"));
    EXPECT_TRUE(logged("SPD_CKSUM drc: calc-cs"));
    EXPECT_TRUE(logged("  drc1spd1.000 "));
    auto r = ran(0);
    EXPECT_NE(std::find(r.begin(), r.end(), "meminit_ddr1_spd"), r.end());
    EXPECT_EQ(memcmp(node(0).mem->at(0xFFFE0000), make_spd(0x50, 9).data(), 128), 0);
    // The riser module is stored as the fourth 128-byte block from 0xFFFE0200, at 0xFFFE0380.
    EXPECT_EQ(memcmp(node(0).mem->at(0xFFFE0200 + 3 * 128), make_spd(0x50, 4).data(), 128), 0);
    EXPECT_EQ(hwinv.mem_ddr_types[0], 1);
    cp.settle();
    EXPECT_EQ(cp.bus(4).opens, cp.bus(4).closes);
    EXPECT_EQ(cp.bus(4).takes, cp.bus(4).releases);
}

TEST_F(cold, fetch_calls)
{
    hwinv.ddr2_dimm_mask[2] = 0x5;
    hwinv.dapi[2].numcpus = 4;
    // The last byte of eight 128-byte modules, expected at 7 * 128 + 127 = 1023 in the flat
    // buffer.
    hwinv.ddr2_spds[2][7][127] = 0xAB;
    hwinv.coreCounts[1] = 8;
    hwinv.coreTypes[1] = 1;
    hwinv.coreCounts[3] = 2;
    uint32_t mask = 0;
    dramAPI_t d;
    uint8_t spds[1024];
    EXPECT_EQ(l0sys_opteron_fetch_ddr2_info(2, &mask, &d, spds), 0);
    EXPECT_EQ(mask, 5u);
    EXPECT_EQ(d.numcpus, 4u);
    EXPECT_EQ(spds[1023], 0xAB);
    // Nodes run from 0 to 3, so 4 is the first number out of range.
    EXPECT_EQ(l0sys_opteron_fetch_ddr2_info(4, &mask, &d, spds), -1);
    EXPECT_TRUE(logged("l0sys_opteron_fetch_ddr2_info: INTERNAL ERROR -- Invalid node number: 4"));
    EXPECT_EQ(l0sys_opteron_fetch_ddr2_info(0, nullptr, &d, spds), -1);
    EXPECT_TRUE(logged("l0sys_opteron_fetch_ddr2_info: INTERNAL ERROR -- NULL mask."));
    uint8_t types[4], speeds[4];
    l0sys_opteron_fetch_cpuinfo(&mask, types, speeds);
    // Bits 1 and 3, the nodes given a core count. Node 2 has only memory data and stays out of the
    // mask.
    EXPECT_EQ(mask, 0xAu);
    EXPECT_EQ(types[1], 4 << 3);
    EXPECT_EQ(types[3], 1 << 3);
}

TEST_F(cold, screened_part_and_missing_tool)
{
    // Has to come before install_hdt, as it covers the case without the tool.
    fam10_dutycycle_fixup(cp.sysfd(), 0, 0, 0);
    EXPECT_TRUE(logged("no HDT program found, skip fixup"));
    install_hdt();
    std::vector<uint8_t> chain(187, 0);
    chain[96] = 1; /* bit 768 */
    std::filesystem::create_directories(root + "/var/tmp/hdt");
    std::ofstream(root + "/var/tmp/hdt/n1_1B", std::ios::binary)
        .write((const char *)chain.data(), chain.size());
    fam10_dutycycle_fixup(cp.sysfd(), 0, 0, 1);
    EXPECT_TRUE(logged("screened part: fused STPC bit is already set"));
    // A screened part needs no fix, so nothing may be done to the node.
    EXPECT_TRUE(cp.journal.empty());
    // An empty file is enough: its presence alone skips the fix.
    std::ofstream(root + "/applets/skip_fixup") << "";
    fam10_dutycycle_fixup(cp.sysfd(), 0, 0, 0);
    EXPECT_TRUE(logged("skip_fixup detected"));
}

TEST_F(cold, boot_hand_off_starts_the_node_host)
{
    signature(0, SIG_DDR2);
    sysid.board_type = 0;
    ASSERT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, 0), 0);

    // The node's kernel waits on the memory the controller has just prepared.
    std::string node_root = memory_path(0).substr(0, memory_path(0).rfind("/.simnode"));
    std::string ready = node_root + "/.simnode/ready";
    pid_t host = fork();
    if (host == 0) {
        // The alarm survives execl, so a node host that hangs is killed after 30 seconds.
        alarm(30);
        execl(NODEHOST_PATH, "nodehost", "--nid", "0", "--root", node_root.c_str(), "--mem", "64M",
              "--wait-boot", "20", (char *)nullptr);
        // Reached only if execl fails. _exit keeps the child from running the test program's exit
        // handlers, and the parent sees 127 as a failed status.
        _exit(127);
    }
    auto wait_ready = [&](int ms) {
        return testsupport::wait_until([&] { return std::filesystem::exists(ready); }, ms);
    };
    // The host is already waiting on the prepared memory, so this shows that the boot call, and
    // not the cold start, lets it go.
    EXPECT_FALSE(wait_ready(300)) << "the node booted before its hand-off";
    EXPECT_EQ(l0sys_opteron_boot(cp.sysfd(), 0, 0x3, 0x00100000), 0);
    EXPECT_TRUE(wait_ready(15000));

    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    // The host must handle SIGTERM and exit with 0; if the signal or the alarm killed it,
    // WIFEXITED is false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
