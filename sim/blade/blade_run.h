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
#include <cstdio>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim::mainjob
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Read by the phases on either thread.
inline std::atomic<int> &stop_signal = blade_stop_signal;

// How many per-node programs of a phase run at once (the blade controllers
// of the cold start, the writers that give each node its map and tell it of
// the others): a few a core of this host, as each mostly waits for its node
// host, so that the work of many nodes queues rather than crowds the host;
// the rest start as these end.
int pool_size();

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
    // SIGKILL to the group, at once.
    void kill_group();
    // SIGTERM to the group, SIGKILL after grace; true when it ended on the first.
    bool stop(std::chrono::milliseconds grace = 5s);

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Processes known by pid and start time (so that a pid used again is
// not taken for one of them), and whatever they fork.
class ProcessSet
{
  public:
    void add(pid_t pid);
    // Those that still run (not merely unreaped), with the children they
    // have had since, which join the set.
    std::vector<pid_t> alive();

  private:
    std::map<pid_t, unsigned long long> known_; // start times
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

// The TCP sockets that listen on this host, by address and port: read
// from the kernel's socket table, so that a probe connects to nothing (a
// daemon that checks who calls would log it as an intruder).
using Listeners = std::map<std::pair<in_addr_t, int>, std::set<unsigned long>>; // inodes
Listeners tcp_listeners();
// Whether process pid holds a socket of l listening on the port at addr.
bool listens(const Listeners &l, pid_t pid, in_addr addr, int port);

// What the main job shows: a line per phase with the nodes done out of N
// and its time against its limit (rewritten in place on a terminal, a line
// at each change otherwise, no more than one a second), the lines said
// between, and each phase's detail. Everything also goes to the transcript
// in the logs, the details there in full; on the screen a long detail
// shows its first lines and says where the rest is.
class Console
{
  public:
    explicit Console(bool tty) : tty_(tty) {}
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // The transcript's file, from now on; false with *why when it cannot
    // be made.
    bool open_transcript(const std::string &path, std::string *why);
    const std::string &transcript() const { return path_; }

    // A line of the main job's own, above the progress line of a phase
    // under way.
    void say(const std::string &line);
    void sayf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Indented detail lines under a phase.
    void detail(const std::string &text);

    void begin(const std::string &name, int total, std::chrono::seconds limit);
    // The count now; the line is redrawn as it changes and as time passes.
    void show(int done);
    void end(bool ok, const std::string &why = "");
    // Every phase so far: its name, the nodes done out of N, its time.
    void summary();

  private:
    void screen(const std::string &text);
    void record(const std::string &text);
    std::string progress_line() const;

    struct Row {
        std::string name;
        int done, total;
        double seconds;
        bool ok;
    };
    bool tty_;
    FILE *file_ = nullptr;
    std::string path_;
    bool active_ = false; // a phase runs and, on a terminal, its line is drawn
    std::string name_;
    int total_ = 0, done_ = -1;
    std::chrono::seconds limit_{0};
    bool pending_ = false; // a change not yet in the transcript
    Clock::time_point first_, start_, drawn_, lined_;
    std::vector<Row> rows_;
};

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

    // What each node's processes print goes to a file of dir as well: a
    // node's one rank R to rankR.log, else to nidN.log.
    void log_output(const std::string &dir, const std::vector<int> &pe_nid);

    // Takes what has arrived, without waiting for more. Once every process
    // has registered (its inbox up) the list of them goes back down, which
    // lets them go: at once when release is true, else it is held.
    void pump(bool release);
    bool held() const { return held_; }
    bool exited() const { return exited_; }
    // The link has closed, with the exit or without it.
    bool closed() const { return link_.fd() < 0; }
    // N once every process ended well; before, the processes that have
    // reported what they received (never N).
    int done(int n) const;
    // Why the application failed; empty while it runs or when it ended well.
    std::string failure() const;
    // The first fatal message the daemons sent up, if any.
    const std::string &fatal() const { return fatal_; }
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
    std::map<int, std::string> logs_; // by nid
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
    void write_log_index() const;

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
    void end_failed_node();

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
    Console console_;
    std::string logs_;
    std::unique_ptr<sim::Machine> machine_;
    std::vector<std::unique_ptr<NodeProgram>> blades_;
    std::vector<std::unique_ptr<NodeProgram>> managers_;
    std::atomic<bool> abandon_{false};
    bool down_ = false, clean_ = true;
    int failed_nid_ = -1; // the node failed on purpose, once it has been
    ProcessSet failed_procs_;
};

} // namespace sim::mainjob
