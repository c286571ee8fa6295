// Nodes that fail: on purpose while the sample application runs, or found
// dead by any phase.
#include "blade_run.h"

#include <csignal>
#include <sstream>
#include <thread>

namespace sim::mainjob
{

// A node host or rykd_svcs that ended says so.
std::string BladeRun::casualties()
{
    std::string why;
    if (machine_)
        for (const sim::NodeDown &d : machine_->reap_down())
            why +=
                (why.empty() ? "" : "; ") + ("node " + std::to_string(d.nid) + " died: " + d.how);
    for (size_t nid = 0; nid < managers_.size(); nid++)
        if (managers_[nid] && !managers_[nid]->running())
            why += (why.empty() ? "" : "; ") +
                   ("rykd_svcs on node " + std::to_string(nid) + " ended with status " +
                    std::to_string(managers_[nid]->status()));
    return why;
}

// Node o_.fail fails: the hub tells the other nodes' agents, and the
// node's host and everything on it end at once. Says how it ended.
std::string BladeRun::fail_node()
{
    int status = -1;
    std::string said = run_tool(
        "", {SIM_L0HUB, "ctl", "--dir", o_.dir, "inject-node-failed", std::to_string(o_.fail)},
        &status);
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    progress_.note("simblade: failing node " + std::to_string(o_.fail) + ": the hub says " +
                   (said.empty() ? "nothing" : said));
    // The node host is its init's child: it dies at once, as a node
    // does, and its init ends what was left of the node.
    pid_t init = machine_->init_pid(o_.fail);
    std::istringstream children(
        read_file("/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children"));
    for (int pid; children >> pid;)
        kill(pid, SIGKILL);
    auto end = Clock::now() + 30s;
    std::vector<sim::NodeDown> down;
    while (down.empty() && Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        down = machine_->reap_down();
    }
    std::string how = "node " + std::to_string(o_.fail) + " failed";
    for (const sim::NodeDown &d : down)
        how = "node " + std::to_string(d.nid) + " died: " + d.how;
    progress_.note("simblade: " + how);
    return how;
}

} // namespace sim::mainjob
