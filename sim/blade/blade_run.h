// Inside the main job (see blade.h): the one class that runs a machine of
// blades phase by phase, and what its phases share. Each phase has a source
// of its own: phase_boot.cpp (power on to the first ping), phase_launch.cpp
// (launches through zlinit), phase_fail.cpp (nodes that fail), the
// checkpoint and restart in phase_checkpoint.cpp, phase_shutdown.cpp. The
// run itself and the front blade.h shows are in blade_run.cpp; the programs
// the phases start and the lines they show are in support.cpp.
#pragma once

#include "blade.h"
#include "machine.h"
#include "zlpeer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim::mainjob
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read by the phases on either thread.
inline std::atomic<int> &stop_signal = blade_stop_signal;

constexpr int kBladeNodes = 4;
constexpr int kZlinitPort = 607;
constexpr uint64_t kApid = 1;           // the sample application's
constexpr uint64_t kCheckpointApid = 2; // the checkpointed application's
constexpr uint64_t kRestartApid = 3;    // and its restart's

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Writes text as the whole of a file, making its directory first.
void write_file(const std::string &path, const std::string &text);

// A program in its own process group with its output in a log: a process of
// the node at root, or of this host when root is empty. Whatever of its group
// is left goes with it.
class NodeProgram
{
  public:
    NodeProgram(const std::string &root, const std::vector<std::string> &argv,
                const std::string &log, const std::vector<std::string> &env = {});
    ~NodeProgram() { stop(); }
    NodeProgram(const NodeProgram &) = delete;
    NodeProgram &operator=(const NodeProgram &) = delete;

    pid_t pid() const { return pid_; }
    // True while it runs; once it has ended, status() says how.
    bool running();
    int status() const { return status_; }
    // SIGTERM to the group, so that several can end side by side.
    void terminate();
    // SIGTERM to the group, SIGKILL after grace; true when it ended on the first.
    bool stop(std::chrono::milliseconds grace = 5s);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs argv as a plain program with the node's root (a tool: vdxstat), or
// of this host when root is empty, and returns its output; *status gets its
// exit status.
std::string run_tool(const std::string &root, const std::vector<std::string> &argv, int *status);

// Writes each of texts into one of a node's files as one write of its own,
// on one open of the file, as a node's program does. Empty when all went in,
// else what went wrong.
std::string node_write(const std::string &root, const std::string &path,
                       const std::vector<std::string> &texts);

// node_write in a process of its own (the seam's root is a process's), so
// that many nodes take their lines side by side. Killed if it still runs
// when it goes.
class NodeWriter
{
  public:
    NodeWriter(const std::string &root, const std::string &path,
               const std::vector<std::string> &texts);
    ~NodeWriter();
    NodeWriter(const NodeWriter &) = delete;
    NodeWriter &operator=(const NodeWriter &) = delete;

    // Whether it has ended; *why then says what went wrong, empty when
    // everything went in.
    bool ended(std::string *why);

  private:
    pid_t pid_ = -1;
    int said_ = -1;
    std::string why_;
};

// Whether something accepts connections on the port at the node's address.
bool serves(int nid, int port);

// One line per phase with the nodes done out of N: rewritten in place on a
// terminal, a plain line at each change otherwise.
class Progress
{
  public:
    explicit Progress(bool tty) : tty_(tty) {}

    void begin(const std::string &name, int total);
    void show(int done);
    // A line said in the middle of a phase, above its progress line.
    void note(const std::string &line);
    void end(bool ok, const std::string &why = "");

  private:
    bool tty_;
    std::string name_;
    int total_ = 0, done_ = -1;
    Clock::time_point start_;
};

// Indented detail lines under a phase.
void detail(const std::string &text);

// Why an application failed, from its exit: the processes' exit codes and
// signals, else the first fatal message; empty when it ended well.
std::string ended_badly(const std::vector<int> &codes, const std::vector<int> &signals,
                        const std::string &fatal);

// Whether every rank registered once, from the node it was placed on
// (pe_nid[rank]): empty when so, else what was amiss.
std::string misplaced(const std::vector<int> &pe_nid, const zlpeer::Transcript &t);

// The launcher's end of one application's link to the node it was launched
// on: everything the daemons send up until the exit.
class Launch
{
  public:
    explicit Launch(zlpeer::Link link, uint64_t apid = kApid) : link_(std::move(link)), apid_(apid)
    {
    }

    // Takes what has arrived, without waiting for more. Once every process
    // has registered (its inbox up) the list of them goes back down, which
    // lets them go: at once when release is true, else it is held.
    void pump(bool release);
    bool held() const { return held_; }
    bool exited() const { return exited_; }
    // N once every process ended well; before, the processes that have
    // reported what they received (never N).
    int done(int n) const;
    // Why the application failed; empty while it runs or when it ended well.
    std::string failure() const;
    void kill();
    // Every process that registered: its nid, rank and pid.
    struct Pe {
        int nid, rank, pid;
    };
    std::vector<Pe> pes() const;
    // What the processes printed, then what the daemons said.
    std::string said() const { return out_ + err_ + notes_; }

  private:
    void take(const zlpeer::Msg &m);

    zlpeer::Link link_;
    uint64_t apid_;
    bool held_ = false, exited_ = false;
    std::string out_, err_, notes_, fatal_, failure_;
    std::vector<int> nid_, pe_, pid_, codes_, signals_;
};

// The machine of the main job, from its directory to its shut-down.
class BladeRun
{
  public:
    explicit BladeRun(BladeOptions o);
    ~BladeRun() { shut_down(); }

    int run();
    // The machine up and ready for launches: the nodes booted, their
    // services started and their heartbeats beating.
    bool boot() { return power_on() && boot_services() && beat(); }
    std::string launch(uint64_t apid, const std::string &program, const std::vector<int> &pe_nid,
                       std::string *out);
    bool prepare(std::string *why);
    bool shut_down();

    std::string self_;

  private:
    // The run (blade_run.cpp).
    int n() const { return o_.nodes; }
    std::chrono::seconds limit(int base) const;
    std::string root(int nid) const { return o_.dir + "/nid" + std::to_string(nid); }
    bool phase(const std::string &name, int total, std::chrono::seconds limit,
               const std::function<int()> &count, const std::function<std::string()> &failed = {},
               const std::function<std::string()> &late = {});
    int count_nodes(const std::function<bool(int)> &done) const;
    bool keep_running();

    // Boot (phase_boot.cpp).
    std::vector<std::string> host_args() const;
    bool power_on();
    bool boot_services();
    void lay_out_node(int nid);
    pid_t zlinit_pid(int nid) const;
    std::map<int, unsigned> heartbeats() const;
    bool beat();
    bool show_vdx();
    bool ping();

    // Launch (phase_launch.cpp).
    static zlpeer::LaunchDescription describe(uint64_t apid, const std::string &program,
                                              const std::vector<int> &pe_nid);
    std::optional<Launch> start_launch(const zlpeer::LaunchDescription &app, std::string *why);
    static void end_launch(Launch &l);
    bool run_app();

    // Fail (phase_fail.cpp).
    std::string casualties();
    std::string fail_node();

    // Checkpoint and restart (phase_checkpoint.cpp).
    bool checkpoint_restart();
    bool restart_through_zlrestart(const std::string &contexts, const std::vector<int> &pe_nid);
    // Where a node's restart stands, from its zlrestart log: whether its own
    // restart failed, and whether it holds: its hook has reported and has no
    // acknowledgement, and (on the first node and where its own restart
    // failed) the log is kept beside the contexts.
    struct RestartHold {
        bool failed_here = false;
        bool holds = false;
    };
    RestartHold restart_hold(int nid) const;
    bool hold_failed_restart(Launch &restart, const std::string &contexts, int result);
    static std::string context_file(const std::string &contexts, int rank);
    std::string lay_out_restart(const std::string &contexts);
    int free_tree_port() const;

    // Shut down (phase_shutdown.cpp).
    std::string end_node_processes();

    BladeOptions o_;
    Progress progress_;
    std::string logs_;
    std::unique_ptr<sim::Machine> machine_;
    std::vector<std::unique_ptr<NodeProgram>> blades_;
    std::vector<std::unique_ptr<NodeProgram>> managers_;
    std::atomic<bool> abandon_{false};
    bool down_ = false, clean_ = true;
};

} // namespace sim::mainjob
