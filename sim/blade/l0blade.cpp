// The blade controller of the simulated machine: cold-starts the nodes whose
// roots it is given (node n of the blade is the n-th root), running the
// applets ramquell and microcode on the node's processors (the i386 images on
// KVM where this machine has it, else their host builds), then hands each node
// its kernel. A node host started with --wait-boot boots on the hand-off.
//
//   l0blade --dir DIR --images APPLET_BUILD_DIR NODE_ROOT...
//
// DIR is the controller's own root (its devices, applet directory and log,
// DIR/l0blade.log); the other applets of the sequence are stand-in images.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <glib.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "l0ctl/standin.h"
#include "libtorvik.h"
#include "microcode.h"
#include "processors.h"

extern "C" int ramquell_main(uint32_t *dataIn);
extern "C" int microcode_main(uint32_t *dataIn);

namespace fs = std::filesystem;

namespace
{

constexpr uint32_t kSignature = 0x00100F22; /* family 10h, model 2, stepping 2: a patch exists */
constexpr uint32_t kKernelEntry = 0x00100000;

void to_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer file)
{
    std::fprintf(static_cast<FILE *>(file), "%s\n", message);
}

// The node memory is there once its host has given it its size: the file
// appears empty first, and mapping it then would fault.
bool wait_for(const std::string &path, int seconds)
{
    for (int i = 0; i < seconds * 100; i++) {
        std::error_code ec;
        if (fs::file_size(path, ec) > 0 && !ec)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One node of the blade as its processors would be after memory training:
// one package of two cores, 8 MB with ECC, a scrubber that completes its pass.
std::unique_ptr<appletsim::Machine> node_machine()
{
    auto m = std::make_unique<appletsim::Machine>(1, 2, kSignature);
    m->set_pci(0x18, 1, 0x40, 0x00000003);
    m->set_pci(0x18, 1, 0x44, 0x003F0000);
    m->set_pci(0x18, 2, 0x90, (1u << 19) | 0x5);
    m->core(0).msr[0xC001001A] = 8u << 20;
    m->scrub_pass_after(3);
    m->load(MICROCODE_HOST_DATA_ADDR, &ucodeData, sizeof ucodeData);
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0); /* beside the node hosts' own lines */
    std::string dir, images;
    std::vector<std::string> roots;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--images" && i + 1 < argc)
            images = argv[++i];
        else
            roots.push_back(a);
    }
    if (dir.empty() || images.empty() || roots.empty() || roots.size() > 4) {
        std::fprintf(
            stderr,
            "usage: l0blade --dir DIR --images APPLET_BUILD_DIR NODE_ROOT... (at most 4)\n");
        return 2;
    }

    fs::create_directories(dir + "/applets");
    for (const char *role : {"dispatch", "ht_setup", "multicore", "fidvid", "meminit_dual",
                             "cacheset", "pcitables", "mptable", "cmdline", "waitboot"})
        l0sim::make_applet_image(dir + "/applets/" + role);
    for (const char *image : {"ramquell", "microcode"})
        fs::copy_file(images + "/" + image, dir + "/applets/" + image,
                      fs::copy_options::overwrite_existing);
    FILE *log = std::fopen((dir + "/l0blade.log").c_str(), "w");
    if (!log) {
        std::fprintf(stderr, "l0blade: %s/l0blade.log: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    g_log_set_handler("libtorvik",
                      GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      to_log, log);

    appletsim::Backend backend;
    try {
        backend = appletsim::node_backend();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "l0blade: %s\n", e.what());
        return 2;
    }
    l0sim::control_program &cp = l0sim::control_program::get();
    cp.reset(dir, dir + "/applets");
    l0_sysid_t sysid{};
    sysid.board_type = 1;

    int failed = 0;
    std::vector<std::unique_ptr<appletsim::Machine>> machines;
    std::vector<std::unique_ptr<appletsim::NodeProcessors>> cpus;
    for (size_t n = 0; n < roots.size(); n++) {
        const std::string memory = roots[n] + "/.simnode/memory";
        if (!wait_for(memory, 30)) {
            std::fprintf(stderr, "l0blade: node %zu: no node memory at %s\n", n, memory.c_str());
            failed++;
            continue;
        }
        cp.attach_node(int(n), memory);
        l0sim::preboot &pre = *cp.node(int(n)).pre;
        pre.set_dispatch([](int) {
            l0sim::dispatch_report r;
            r.signature = kSignature;
            return r;
        });
        cp.bus(int(n)).pages[{0x60, 0}] = l0sim::make_spd(0x25, 1);
        pre.set_script("multicore", [](const l0sim::applet_ctx &) {
            return std::vector<l0sim::action>{l0sim::act_data(2)};
        });
        pre.set_script("waitboot", [](const l0sim::applet_ctx &) {
            return std::vector<l0sim::action>{l0sim::act_call([](l0sim::node_memory &m, uint32_t) {
                m.store32(DRAMAPI_FIELD(cpuspeed), 2600);
                m.store32(DRAMAPI_FIELD(numcpus), 2);
                return 0u;
            })};
        });
        machines.push_back(node_machine());
        cpus.push_back(appletsim::node_processors(
            backend, *machines.back(), *cp.node(int(n)).mem,
            {{"ramquell", ramquell_main}, {"microcode", microcode_main}}));
        for (const char *applet : {"ramquell", "microcode"})
            pre.set_script(applet, cpus.back()->script(applet));

        const int rc = l0sys_opteron_coldstart(&sysid, cp.sysfd(), int(n), 0);
        for (const std::string &f : cpus.back()->faults())
            std::printf("  node %zu: %s\n", n, f.c_str());
        if (rc) {
            std::printf("  node %zu: cold start failed: 0x%05X (see %s/l0blade.log)\n", n, rc,
                        dir.c_str());
            failed++;
            continue;
        }
        std::printf("  node %zu: cold-started, %u cores, %u MB below 4 GB; patch level %08llX\n", n,
                    hwinv.coreCounts[n], hwinv.dapi[n].topmemlo >> 20,
                    static_cast<unsigned long long>(machines.back()->core(0).msr[0x8B]));
        if (l0sys_opteron_boot(cp.sysfd(), int(n), 0x3, kKernelEntry)) {
            std::printf("  node %zu: boot hand-off failed\n", n);
            failed++;
        }
    }
    std::fflush(stdout);
    cpus.clear();
    cp.stop();
    std::fclose(log);
    return failed ? 1 : 0;
}
