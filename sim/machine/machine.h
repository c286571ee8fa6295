// The simulated machine launcher: node roots, node hosts under their node's
// init, readiness, and stopping everything it started.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim
{

struct MachineConfig {
    std::string dir; // node roots are <dir>/nid<N>
    std::vector<int> nids;
    std::string host = SIM_NODEHOST;    // node host executable
    std::vector<std::string> host_args; // given to every node host after its nid and root
    std::string hub;                    // controller hub executable, started first; empty: none
    int ready_timeout_ms = 0;           // 0: default_ready_timeout_ms(nids.size())
    // Where each node's host and the hub write their output (<log_dir>/nid<N>.log,
    // <log_dir>/hub.log); empty: they share ours.
    std::string log_dir;
    // Asked while start() waits for the nodes: true gives up the start.
    std::function<bool()> abandon;
    // Told while stop() waits for the nodes, with how many have ended.
    std::function<void(int)> stopping;
};

// How many times slower than a plain build this one runs (the sanitizer
// builds): deadlines for what merely takes time are multiplied by it.
int slow_build_factor();

// How long a machine of n nodes is given to become ready: a fixed part for
// one node and a share for each node, as start-up work grows with the count,
// all scaled by the build's slowness.
int default_ready_timeout_ms(size_t n);

// A node whose host has died, and how.
struct NodeDown {
    int nid;
    std::string how; // "node host killed by SIGKILL", "node host exited with status 1", ...
};

class NetBlock;

class Machine
{
  public:
    // Claims the machine's block of loopback addresses (see netblock.h). The
    // first machine of a process makes its block the process's (SR_NET_ENV),
    // so that the process's own sr_nid_addr finds its nodes; a later one
    // takes that block again when it is free.
    explicit Machine(MachineConfig cfg);
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Lays out the roots, starts every node and waits until all are ready.
    // On failure everything started is stopped again; error() says why.
    bool start();
    // Stops every node at once (SIGTERM, then SIGKILL to those still running
    // after one grace period for all, which grows with the count) and waits
    // for them. True when every node host ended cleanly (none went down before).
    bool stop();
    // The nodes whose host has died since the last call (their inits are
    // reaped here). Each is marked down: its ready file removed and the job
    // containers its host left swept. The others keep running.
    std::vector<NodeDown> reap_down();
    // Nodes started and not (yet) down.
    int nodes_up() const;
    // The nodes down so far went down on purpose: stop() does not count
    // them against a clean stop.
    void down_on_purpose() { went_down_ = false; }

    std::string root(int nid) const;
    // The machine's block (its first address, "" when none could be had),
    // and node nid's address in it.
    std::string net() const;
    in_addr addr(int nid) const;
    // What a machine that died had left on our block, ended when we took it.
    const std::vector<std::string> &swept() const { return swept_; }
    // The controller hub's socket (<dir>/hub.sock) and what it sees (<dir>/hub.status).
    std::string hub_socket() const { return cfg_.dir + "/hub.sock"; }
    std::string hub_status() const { return cfg_.dir + "/hub.status"; }
    // The controller hub's process, or -1 when there is none.
    pid_t hub_pid() const { return hub_pid_; }
    // The node's init (the process the launcher started), or -1.
    pid_t init_pid(int nid) const;
    const std::string &error() const { return error_; }

  private:
    MachineConfig cfg_;
    bool start_hub();
    std::string log_of(const std::string &name) const;
    void mark_down(size_t i);
    bool start_keeper();
    void dismiss_keeper();
    std::unique_ptr<NetBlock> net_;
    std::vector<std::string> swept_;
    pid_t keeper_pid_ = -1;
    int keeper_fd_ = -1;
    bool owns_env_ = false;
    std::vector<pid_t> pids_;
    pid_t hub_pid_ = -1;
    bool went_down_ = false;
    std::string error_;
};

} // namespace sim
