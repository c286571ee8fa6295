// The simulated machine's main job, as far as the machine stands: lays out one
// node root, as the machine launcher does, shows what the node sees of it, and
// boots the node kernel stand-in with the modules this host links in.
#include "nk/files.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/netdevice.h>

namespace fs = std::filesystem;

// Builds a node root on disk, then exports its path in the environment and prints what the sysroot
// calls answer for it. It then boots the node kernel in this process, loads each linked module and
// lists the dummy network devices and a few /proc entries. Teardown runs in reverse: modules are
// unloaded before the kernel is halted. A module that fails to load does not stop the run but
// turns the exit status to 1.
int main(int argc, char **argv)
{
    int nid = argc > 1 ? atoi(argv[1]) : 0;
    fs::path root = fs::absolute(fs::path("run") / ("nid" + std::to_string(nid)));
    fs::create_directories(root / ".simnode");
    fs::create_directories(root / "etc");
    std::ofstream(root / ".simnode/nid") << nid << "\n";
    char name[16];
    // Nid 7 gives "nid00007"; the hosts file and the lookup below must use the same string.
    snprintf(name, sizeof name, "nid%05d", nid);
    std::ofstream(root / "etc/hosts") << inet_ntoa(sr_nid_addr(nid)) << " " << name << "\n";
    setenv(SR_ROOT_ENV, root.c_str(), 1);

    in_addr a{};
    printf("node root     %s\n", root.c_str());
    printf("node nid      %d\n", sr_node_nid());
    printf("binds         %s\n", inet_ntoa(sr_node_addr()));
    if (sr_host_lookup(name, &a) == 0)
        printf("%s      %s\n", name, inet_ntoa(a));
    printf("/dev/ryk  ->  %s\n", sysroot::path("/dev/ryk").c_str());

    nk::NodeConfig cfg;
    cfg.nid = nid;
    cfg.clock = nk::ClockMode::RealTime;
    cfg.death = nk::DeathMode::Exit;
    nk::node_boot(cfg);
    unsigned long j0 = nk::clock_jiffies();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string log = nk::printk_log();
    // The newline is kept because the format has none. With no newline in the log, npos + 1 wraps
    // to 0 and nothing of it is shown.
    printf("node kernel   %s", log.substr(0, log.find('\n') + 1).c_str());
    printf("node clock    %lu jiffies in 100 ms\n", nk::clock_jiffies() - j0);
    std::vector<std::string> linked = nk::modules_linked();
    int failed = 0;
    for (const std::string &m : linked) {
        int r = nk::module_load(m, m == "dummy" ? "numdummies=2 name=dummy%d" : "");
        printf("module %-12s %s\n", m.c_str(),
               r == 0 ? "loaded" : ("failed: " + std::to_string(r)).c_str());
        failed += r != 0;
    }
    std::vector<std::string> loaded = nk::modules_loaded();
    printf("kernel modules loaded: %zu", loaded.size());
    for (const std::string &m : loaded)
        printf(" %s", m.c_str());
    printf("%s\n", linked.empty() ? " (none linked into this host yet)" : "");
    // Probes dummy0, dummy1 and so on, ending at the first name not found, so a gap in the
    // numbering would hide later devices.
    for (int i = 0;; i++) {
        std::string dn = "dummy" + std::to_string(i);
        struct net_device *dev = dev_get_by_name(dn.c_str());
        if (!dev)
            break;
        const unsigned char *m = dev->dev_addr;
        printf("net device    %-8s %02x:%02x:%02x:%02x:%02x:%02x mtu %u flags 0x%x\n", dev->name,
               m[0], m[1], m[2], m[3], m[4], m[5], dev->mtu, dev->flags);
        // Drops the reference the lookup took; dev and m must not be used after it.
        dev_put(dev);
    }
    // A few of what the loaded modules publish, read as a reader of /proc would.
    for (const char *path :
         {"/proc/halvern_vyx/nid", "/proc/halvern_vyx/cname", "/proc/portals/meminfo"}) {
        long err = 0;
        std::string text = nk::read_file(path, 4096, &err);
        if (err)
            continue;
        std::string first = text.substr(0, text.find('\n'));
        printf("%-24s %s\n", path, first.c_str());
    }
    // Walks the copied list backwards, so unloading cannot disturb the iteration.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
        nk::module_unload(*it);
    nk::node_halt();
    return failed ? 1 : 0;
}
