// Nodes that fail: on purpose while the sample application runs, or found
// dead by any phase.
#include "blade_run.h"

#include "jobfs/cgroups.h"

#include <csignal>
#include <sstream>
#include <thread>

namespace sim::mainjob
{

// A node host or rykd_svcs that ended says so; the node failed on
// purpose is not one of them.
std::string BladeRun::casualties()
{
    std::string why;
    if (machine_)
        for (const sim::NodeDown &d : machine_->reap_down())
            why +=
                (why.empty() ? "" : "; ") + ("node " + std::to_string(d.nid) + " died: " + d.how);
    for (size_t nid = 0; nid < managers_.size(); nid++)
        if (managers_[nid] && int(nid) != failed_nid_ && !managers_[nid]->running())
            why += (why.empty() ? "" : "; ") +
                   ("rykd_svcs on node " + std::to_string(nid) + " ended with status " +
                    std::to_string(managers_[nid]->status()));
    return why;
}

// Node o_.fail fails: the hub tells the other nodes' agents, and the
// node's host dies at once, as a node does. Empty when it went so, else
// what went otherwise.
std::string BladeRun::fail_node()
{
    int status = -1;
    std::string said = run_tool(
        "", {SIM_L0HUB, "ctl", "--dir", o_.dir, "inject-node-failed", std::to_string(o_.fail)},
        &status);
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    console_.say("simblade: failing node " + std::to_string(o_.fail) + ": the hub says " +
                 (said.empty() ? "nothing" : said));
    failed_nid_ = o_.fail;
    // The node's processes leave its job containers when its host goes
    // (the containers go with the host): they are kept here, so that
    // what still runs of them can be ended with the node.
    for (int pid : jobfs::node_members(root(o_.fail)))
        failed_procs_.add(pid);
    // The node host is its init's child: it dies at once, as a node
    // does, and its init ends what was left of the host.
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
    std::string why;
    for (const sim::NodeDown &d : down) {
        console_.say("simblade: node " + std::to_string(d.nid) + " died: " + d.how);
        if (d.nid != o_.fail)
            why += (why.empty() ? "" : "; ") + ("node " + std::to_string(d.nid) + " died too");
    }
    if (down.empty())
        why = "node " + std::to_string(o_.fail) + " did not go down";
    if (why.empty())
        machine_->down_on_purpose();
    return why;
}

// What the failed node's host left running (its services, zlinit, a
// shepherd winding up) ends as the rest of the node did.
void BladeRun::end_failed_node()
{
    if (failed_nid_ < 0)
        return;
    if (size_t(failed_nid_) < managers_.size())
        managers_[size_t(failed_nid_)]->kill_group();
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
        std::vector<pid_t> left = failed_procs_.alive();
        if (left.empty())
            return;
        for (pid_t pid : left)
            kill(pid, SIGKILL);
        std::this_thread::sleep_for(10ms);
    }
    console_.sayf("simblade: %zu processes of node %d would not end", failed_procs_.alive().size(),
                  failed_nid_);
}

} // namespace sim::mainjob
