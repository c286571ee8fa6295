/*
 * Searches /proc twice: once for other processes whose command line or environment contains the
 * directory, once for children of this process. A process that cannot be read gives empty text. So
 * does a zombie's command line, which is why unreaped children need the second search.
 */
#include "left_behind.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim
{

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> left_behind(const fs::path &dir)
{
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        // atoi gives 0 for names such as "self", which drops entries that are not processes.
        int pid = atoi(e.path().filename().c_str());
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmd = read_file(e.path() / "cmdline");
        if ((cmd + read_file(e.path() / "environ")).find(dir.string()) == std::string::npos)
            continue;
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        left.push_back("pid " + std::to_string(pid) + ": " + cmd);
    }
    // Each thread has its own children list.
    for (const auto &t : fs::directory_iterator("/proc/self/task", ec)) {
        std::istringstream children(read_file(t.path() / "children"));
        for (int pid; children >> pid;)
            left.push_back("child " + std::to_string(pid));
    }
    return left;
}

} // namespace sim
