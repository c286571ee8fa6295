#include "jobfs/cgroups.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace jobfs {

std::string cgroup_base(const std::string &cgroup_root, const std::string &node_root, int nid)
{
    std::string machine = "host";
    std::string root = node_root;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t slash = root.rfind('/');
    if (!root.empty() && slash != std::string::npos && slash > 0) {
        // The machine's directory: its last name to read, a hash of the whole
        // path so that two machines with directories of one name stay apart.
        std::string dir = root.substr(0, slash);
        uint32_t h = 2166136261u;
        for (unsigned char c : dir)
            h = (h ^ c) * 16777619u;
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", h);
        machine = dir.substr(dir.rfind('/') + 1) + "-" + hex;
    }
    return cgroup_root + "/jobfs-" + machine + "-n" + std::to_string(nid);
}

int remove_cgroup(const std::string &dir, const std::string &root_procs, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            std::ifstream in(dir + "/cgroup.procs");
            std::string line;
            while (std::getline(in, line)) {
                std::ofstream out(root_procs);
                out << line << "\n";
            }
        }
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT)
            return 0;
        int err = errno;
        if (err != EBUSY && err != ENOTEMPTY)
            return err;
        if (std::chrono::steady_clock::now() >= deadline)
            return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<std::string> remove_cgroup_tree(const std::string &base, int ms)
{
    std::vector<std::string> stays;
    std::string root_procs = base.substr(0, base.rfind('/')) + "/cgroup.procs";
    std::vector<std::string> dirs;
    if (DIR *d = opendir(base.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] == 'j')
                dirs.push_back(base + "/" + e->d_name);
        closedir(d);
    }
    dirs.push_back(base);
    for (const std::string &dir : dirs)
        if (int err = remove_cgroup(dir, root_procs, ms)) {
            std::string line = dir + ": " + strerror(err);
            std::ifstream in(dir + "/cgroup.procs");
            std::string pid;
            while (in >> pid)
                line += " " + pid;
            stays.push_back(line);
        }
    return stays;
}

std::vector<std::string> sweep_node(const std::string &node_root)
{
    std::string marker = node_root + cgroup_marker, base;
    {
        std::ifstream in(marker);
        std::getline(in, base);
    }
    std::vector<std::string> stays;
    size_t slash = base.rfind('/');
    if (slash != std::string::npos && base.compare(slash + 1, 6, "jobfs-") == 0)
        stays = remove_cgroup_tree(base);
    unlink(marker.c_str());
    return stays;
}

} // namespace jobfs
