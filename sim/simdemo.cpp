// The simulated machine's main job, as far as the machine stands: lays out one
// node root, as the machine launcher does, and shows what the node sees of it.
#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    int nid = argc > 1 ? atoi(argv[1]) : 0;
    fs::path root = fs::absolute(fs::path("run") / ("nid" + std::to_string(nid)));
    fs::create_directories(root / ".simnode");
    fs::create_directories(root / "etc");
    std::ofstream(root / ".simnode/nid") << nid << "\n";
    char name[16];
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
    printf("kernel modules loaded: none (no node kernel in this build yet)\n");
    return 0;
}
