/*
 * Names the cgroup directories of a node, lists the processes in them and removes them.
 * cgroup_base() derives a directory name from the node root, while marked_base() takes one from
 * the marker file under that root for node_members() and sweep_node(). Removal goes through
 * remove_cgroup(), which first moves the processes elsewhere, because the kernel refuses to remove
 * a populated cgroup.
 */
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

namespace jobfs
{

std::string cgroup_base(const std::string &cgroup_root, const std::string &node_root, int nid)
{
    std::string machine = "host";
    std::string root = node_root;
    // Trailing slashes go first, so that "/srv/m1/n0/" and "/srv/m1/n0" give the same name.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    size_t slash = root.rfind('/');
    if (!root.empty() && slash != std::string::npos && slash > 0) {
        // The machine's directory: its last name to read, a hash of the whole
        // path so that two machines with directories of one name stay apart.
        std::string dir = root.substr(0, slash);
        uint32_t h = 2166136261u;
        // The unsigned char keeps bytes above 127 from being sign-extended into the hash.
        for (unsigned char c : dir)
            h = (h ^ c) * 16777619u;
        char hex[16];
        snprintf(hex, sizeof hex, "%08x", h);
        // For "/srv/m1/n0" dir is "/srv/m1", so machine is "m1-" and eight hex digits. A root such
        // as "/n0" has its slash at 0 and stays "host".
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
                // A new stream for each pid gives each its own write, as cgroup.procs takes one
                // pid at a time, and a refused pid does not stop the next.
                std::ofstream out(root_procs);
                out << line << "\n";
            }
        }
        if (rmdir(dir.c_str()) == 0 || errno == ENOENT)
            return 0;
        int err = errno;
        if (err != EBUSY && err != ENOTEMPTY)
            return err;
        // Tested after the attempt, so ms = 0 still tries once. Each retry reads the process list
        // again and so catches newly forked children.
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
    // The base comes last, since a cgroup with child cgroups cannot be removed.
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

namespace
{

// The cgroup directory the node root's marker names, when it is a jobfs- one.
std::string marked_base(const std::string &node_root)
{
    std::string base;
    std::ifstream in(node_root + cgroup_marker);
    std::getline(in, base);
    size_t slash = base.rfind('/');
    return slash != std::string::npos && base.compare(slash + 1, 6, "jobfs-") == 0 ? base : "";
}

} // namespace

std::vector<int> node_members(const std::string &node_root)
{
    std::vector<int> pids;
    std::string base = marked_base(node_root);
    DIR *d = base.empty() ? nullptr : opendir(base.c_str());
    if (!d)
        return pids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != 'j')
            continue;
        std::ifstream in(base + "/" + e->d_name + "/cgroup.procs");
        for (int pid; in >> pid;)
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

std::vector<std::string> sweep_node(const std::string &node_root)
{
    std::string base = marked_base(node_root);
    std::vector<std::string> stays;
    if (!base.empty())
        stays = remove_cgroup_tree(base);
    // The marker goes after its name has been used: without it neither node_members() nor another
    // sweep can find the tree.
    unlink((node_root + cgroup_marker).c_str());
    return stays;
}

} // namespace jobfs
