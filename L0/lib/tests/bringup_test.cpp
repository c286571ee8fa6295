/*
 * Cold starts whose microcode and ramquell phases run on the node's processors:
 * every scenario once on the applets' host builds and once with the i386 images
 * themselves on KVM, with the same outcome expected of both.
 */
#include <elf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "fixture.h"
#include "kvm.h"
#include "machine.h"
#include "microcode.h"
#include "processors.h"

extern "C" int ramquell_main(uint32_t *dataIn);
extern "C" int microcode_main(uint32_t *dataIn);
extern "C" int unknown_msr_main(uint32_t *dataIn);
extern "C" int spin_main(uint32_t *dataIn);

using appletsim::Backend;
using appletsim::Machine;

namespace
{

constexpr uint32_t SIG_FAM10_B2 = 0x00100F22;
constexpr uint32_t SIG_FAM10_UNKNOWN = 0x00100F91; /* in no processor table: key 1091 */
constexpr uint64_t MB = 1 << 20;
/* The image whose entry lies in neither of its segments. */
constexpr const char *ENTRY_OUTSIDE = "entry_outside";

struct scenario {
    const char *name;
    const char *microcode; /* the image that runs as the microcode applet */
    uint32_t signature;
    bool accept_patches;
    int result;
    std::vector<std::pair<std::string, int>> lines; /* controller log lines and how often */
    const char *fault;                              /* what the first stopped core's report says */
};

const scenario scenarios[] = {
    {"patch_load_and_memory_finishing",
     "microcode",
     SIG_FAM10_B2,
     true,
     0,
     {{"microCODE applet startup", 2},
      {"  patch 1000083 loaded OK", 2},
      {"ramquell applet startup", 2},
      {"  ecc is on", 1},
      {"    scrubbed", 1},
      {"  fam10 errata 261", 2},
      {"ramquell completed", 2},
      {"node 0.1 ramquell: applet completed", 1},
      {"  topmem  00000000-00800000", 1}},
     nullptr},
    {"low_image",
     "microcode.low",
     SIG_FAM10_B2,
     true,
     0,
     {{"  loading patch 5", 2}, {"  patch 1000083 loaded OK", 2}, {"ramquell completed", 2}},
     nullptr},
    {"unknown_processor",
     "microcode",
     SIG_FAM10_UNKNOWN,
     true,
     0,
     {{"  no patch found for patchid 1091/0000", 2},
      {"microCODE complete", 2},
      {"ramquell completed", 2}},
     nullptr},
    {"patch_refused",
     "microcode",
     SIG_FAM10_B2,
     false,
     L0_ERR_FAILED,
     {{"  patch 1000083 load FAILED", 1},
      {"node 0.0 microcode: applet FAILED", 1},
      {"ramquell applet startup", 0}},
     nullptr},
    {"entry_outside_segments",
     ENTRY_OUTSIDE,
     SIG_FAM10_B2,
     true,
     L0_ERR_ELF,
     {{"l0_load_elf_file() failed", 1}, {"microCODE applet startup", 0}},
     nullptr},
    /* A stopped core never answers: each pass times out and resets the node until it gives up. */
    {"unknown_msr",
     "unknown_msr",
     SIG_FAM10_B2,
     true,
     L0_ERR_FAILED,
     {{"reading MSR C0019999", 10},
      {"node 0.0 microcode: applet TIMEOUT", 10},
      {"node 0 too many resets -- giving up", 1}},
     "#GP: rdmsr of unimplemented MSR 0xC0019999"},
    {"runaway_core",
     "spin",
     SIG_FAM10_B2,
     true,
     L0_ERR_FAILED,
     {{"waiting", 10},
      {"node 0.0 microcode: applet TIMEOUT", 10},
      {"node 0 too many resets -- giving up", 1}},
     "no stop within"},
};

const char *backend_name(Backend b)
{
    return b == Backend::Kvm ? "kvm" : "host";
}

std::string image_path(const std::string &file)
{
    const bool faulty = file == "unknown_msr" || file == "spin";
    return std::string(faulty ? FAULTY_APPLET_DIR : APPLET_DIR) + "/" + file;
}

} // namespace

class images : public blade, public ::testing::WithParamInterface<std::tuple<Backend, scenario>>
{
  protected:
    void install(const std::string &file, const std::string &as)
    {
        std::filesystem::copy_file(
            file == ENTRY_OUTSIDE ? image_path("microcode") : image_path(file),
            root + "/applets/" + as, std::filesystem::copy_options::overwrite_existing);
        if (file != ENTRY_OUTSIDE)
            return;
        /* Just past the pad word, the end of the last segment. */
        std::fstream f(root + "/applets/" + as, std::ios::in | std::ios::out | std::ios::binary);
        const uint32_t entry = 0xFFFF0000 + 0xF000;
        f.seekp(offsetof(Elf32_Ehdr, e_entry));
        f.write(reinterpret_cast<const char *>(&entry), sizeof entry);
    }
};

TEST_P(images, cold_start)
{
    const auto &[backend, sc] = GetParam();
    if (backend == Backend::Kvm) {
        const char *setting = std::getenv(appletsim::kBackendSetting);
        const std::string want = setting ? setting : "";
        if (want != "kvm" && want != "auto")
            GTEST_SKIP() << "the images run on KVM only when " << appletsim::kBackendSetting
                         << "=kvm or auto asks for it";
        std::string why;
        if (!appletsim::kvm_usable(why))
            GTEST_SKIP() << "the images cannot run here without KVM (" << why << ")";
    }
    install("ramquell", "ramquell");
    install(sc.microcode, "microcode");
    signature(0, sc.signature);
    cp.bus(0).pages[{0x60, 0}] = l0sim::make_spd(0x25, 1);

    /* One package of two cores after memory training: 8 MB with ECC, a scrubber that finishes its
     * pass. */
    Machine m(1, 2, sc.signature);
    m.set_pci(0x18, 1, 0x40, 0x00000003);
    m.set_pci(0x18, 1, 0x44, 0x003F0000);
    m.set_pci(0x18, 2, 0x90, (1u << 19) | 0x5);
    m.core(0).msr[0xC001001A] = 8 * MB;
    m.scrub_pass_after(3);
    m.accept_patches(sc.accept_patches);
    m.access_bound(2000000);
    /* The host build has no image: its patch table points at a copy of its data. */
    if (backend == Backend::Host)
        m.load(MICROCODE_HOST_DATA_ADDR, &ucodeData, sizeof ucodeData);

    const auto microcode_entry = std::string(sc.microcode) == "unknown_msr" ? unknown_msr_main
                                 : std::string(sc.microcode) == "spin"      ? spin_main
                                                                            : microcode_main;
    appletsim::RunLimits limits;
    /* A runaway core is caught by the watchdog, so that case keeps it short;
     * the others get room for a slow guest (nested virtualisation on a busy
     * host runs the memory tests many times slower). */
    limits.time = std::chrono::milliseconds(std::string(sc.microcode) == "spin" ? 200 : 10000);
    auto cpus = appletsim::node_processors(
        backend, m, *node(0).mem, {{"ramquell", ramquell_main}, {"microcode", microcode_entry}},
        limits);
    for (const char *applet : {"microcode", "ramquell"})
        script(0, applet, cpus->script(applet));

    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, L0_CS_STOP_RAM), sc.result);
    for (const auto &[line, times] : sc.lines)
        EXPECT_EQ(count(line), times) << line;

    const std::vector<std::string> faults = cpus->faults();
    if (!sc.fault) {
        EXPECT_TRUE(faults.empty()) << faults.front();
    } else {
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults.front().find(sc.fault), std::string::npos) << faults.front();
    }
    if (sc.result == 0) {
        /* Each core took the patch, and core 0's result record reached the inventory. */
        const uint64_t level = sc.signature == SIG_FAM10_B2 ? 0x1000083u : 0u;
        for (unsigned c = 0; c < 2; c++)
            EXPECT_EQ(m.core(c).msr[0x8B], level) << c;
        EXPECT_EQ(hwinv.dapi[0].dramlimit, 0x003F0000u);
        EXPECT_EQ(hwinv.dapi[0].topmemlo, 8 * MB);
    }
}

INSTANTIATE_TEST_SUITE_P(both_backends, images,
                         ::testing::Combine(::testing::Values(Backend::Host, Backend::Kvm),
                                            ::testing::ValuesIn(scenarios)),
                         [](const auto &info) {
                             return std::string(backend_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });
