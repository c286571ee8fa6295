// A simulated machine of blades, as the main job runs it: the blade
// controllers cold-start the nodes, the node hosts boot and load their
// modules, the node map reaches the Vdx modules, rykd_svcs starts each node's
// services (zlinit among them) and the heartbeats beat; applications are
// launched through zlinit on nid0; everything stops again at the end. Every
// phase is shown on stdout as it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim
{

// Set by SIGINT, SIGTERM or SIGHUP once blade_take_signals() has run: the
// phase under way stops and the machine shuts down.
extern std::atomic<int> blade_stop_signal;

// For a program that runs a blade: those signals set blade_stop_signal,
// SIGPIPE is ignored, and stdout goes out a line at a time.
void blade_take_signals();

struct BladeOptions {
    int nodes = 4;
    bool keep = false;
    int fail = -1; // the node failed on purpose while the application runs, or -1
    // After the sample application: another one checkpointed while it runs,
    // ended, and restarted through zlinit with zlrestart as its processes.
    bool checkpoint = false;
    int bad_context = -1; // with checkpoint: the node whose context is spoilt, or -1
    std::string dir;      // node roots and logs; empty for a new /tmp/wyrmblade.XXXXXX
};

class Blade
{
  public:
    explicit Blade(BladeOptions o);
    ~Blade(); // shuts the machine down
    Blade(const Blade &) = delete;
    Blade &operator=(const Blade &) = delete;

    // Makes the machine's directory; false with *why when it cannot.
    bool prepare(std::string *why);
    // This program's path, for the way to reach a node that --keep prints.
    void set_self(const std::string &self);

    // The whole main job (boot, ping, the sample application, shut down);
    // its exit status.
    int run();

    // Only the boot: the machine ready for launches.
    bool boot();
    // Launches program through zlinit on nid0 as application apid, rank r's
    // process on node pe_nid[r], and returns once its exit has come back:
    // empty when every process registered from its node and ended well,
    // else why not. *out gets what the processes printed.
    std::string launch(uint64_t apid, const std::string &program, const std::vector<int> &pe_nid,
                       std::string *out = nullptr);
    // Stops everything in the reverse of its start; true when all ended cleanly.
    bool shut_down();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Becomes a process of the node at root: its root for the seam, and a job
// container of its own. Returns only on failure (after saying why).
void become_node_process(const std::string &root);
[[noreturn]] void exec_argv(const std::vector<std::string> &argv);

// simblade --launch MACHINE_DIR [-n NIDS] [-t SECONDS] PROGRAM [ARG]...: the
// program launched through zlinit across the running machine; its exit status.
int launch_command(int argc, char **argv);

} // namespace sim
