// The machine stopped in the reverse of its start, and what is left on the
// nodes ended as the power going would end it.
#include "blade_run.h"

#include "jobfs/cgroups.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace sim::mainjob
{

// Stops everything in the reverse of its start; true when all ended
// cleanly (a node failed on purpose is not held against it).
bool BladeRun::shut_down()
{
    if (down_)
        return clean_;
    down_ = true;
    bool clean = true;
    end_failed_node();
    if (machine_) {
        int up = machine_->nodes_up();
        // Each wait below is bounded; the limit shown is the sum of them:
        // the services, what is left in the job containers, two rounds for
        // the node hosts and two for the hub (the machine's own graces).
        std::chrono::seconds most =
            limit(5) + limit(12) + 2 * std::chrono::seconds(10 + up / 2) + 20s;
        console_.begin("shut down", up, most);
        std::vector<bool> was_running;
        for (auto &m : managers_) {
            was_running.push_back(m->running());
            m->terminate();
        }
        auto running = [&] {
            return std::any_of(managers_.begin(), managers_.end(),
                               [](auto &m) { return m->running(); });
        };
        for (auto end = Clock::now() + limit(5); running() && Clock::now() < end;) {
            console_.show(0);
            std::this_thread::sleep_for(20ms);
        }
        for (size_t i = 0; i < managers_.size(); i++)
            clean = managers_[i]->stop(0ms) && (was_running[i] || int(i) == failed_nid_) && clean;
        std::string ended = end_node_processes();
        if (!ended.empty())
            console_.say("simblade: " + ended);
        clean = machine_->stop() && clean;
        // The logs stay; the nodes' memories (tens of MB each) go.
        std::error_code ec;
        for (int nid = 0; nid < n(); nid++)
            fs::remove(root(nid) + "/.simnode/memory", ec);
        console_.end(clean, clean ? "" : "not every part ended cleanly (see the logs)");
    }
    for (auto &b : blades_)
        b->stop(1s);
    clean_ = clean;
    return clean;
}

// What is still in the nodes' job containers a while after their
// services have stopped (a shepherd winding up after its application,
// say) ends as it would when the node's power goes: SIGTERM, then SIGKILL
// to what stays. Says what it ended; empty when nothing was left.
std::string BladeRun::end_node_processes()
{
    auto members = [&] {
        std::vector<std::pair<int, int>> left; // nid, pid
        for (int nid = 0; nid < n(); nid++)
            for (int pid : jobfs::node_members(root(nid)))
                left.emplace_back(nid, pid);
        return left;
    };
    std::vector<std::pair<int, int>> left;
    for (auto end = Clock::now() + limit(2); !(left = members()).empty() && Clock::now() < end;) {
        console_.show(0);
        std::this_thread::sleep_for(20ms);
    }
    if (left.empty())
        return "";
    std::string said = std::to_string(left.size()) + " process" + (left.size() == 1 ? "" : "es");
    constexpr size_t kNamed = 8;
    for (size_t i = 0; i < left.size() && i < kNamed; i++) {
        auto [nid, pid] = left[i];
        std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        said += (i ? ", " : ": ") +
                ("nid" + std::to_string(nid) + " " + comm + " " + std::to_string(pid));
    }
    if (left.size() > kNamed)
        said += ", ...";
    for (int sig : {SIGTERM, SIGKILL}) {
        for (auto [nid, pid] : members())
            kill(pid, sig);
        auto end = Clock::now() + limit(5);
        while (!members().empty() && Clock::now() < end) {
            console_.show(0);
            std::this_thread::sleep_for(20ms);
        }
        if (members().empty())
            break;
    }
    return "ended what was left on the nodes: " + said;
}

} // namespace sim::mainjob
