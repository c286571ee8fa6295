// The machine of the main job, phase by phase: the front blade.h shows, the
// run from start to end, and how each phase is waited for and shown.
#include "blade.h"
#include "blade_run.h"

#include "kanto/kanto.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim
{

std::atomic<int> blade_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void blade_take_signals()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {
    };
    sa.sa_handler = [](int sig) { blade_stop_signal = sig; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Becomes a process of the node at root: its root for the seam, and a job
// container of its own. Returns only on failure (after saying why).
void become_node_process(const std::string &root)
{
    setenv(SR_ROOT_ENV, root.c_str(), 1);
    if (job_create(0, (int)getuid(), 0) == (jid_t)-1) {
        fprintf(stderr, "simblade: job_create on %s: %s\n", root.c_str(), strerror(errno));
        _exit(125);
    }
}

[[noreturn]] void exec_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    fprintf(stderr, "simblade: %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

} // namespace sim

namespace sim::mainjob
{

BladeRun::BladeRun(BladeOptions o) : o_(std::move(o)), console_(isatty(1)) {}

// What a node takes of this host's memory at its peak: its node host, the
// pages of its memory the cold start and its kernel touch, its daemons, its
// rank of the sample application and its share of the logs, and for every
// other node its fabric endpoint and the page tables of the peer's
// receive buffers it maps (measured: 16.4 MB a node at 64 nodes, 18.9 at
// 256).
constexpr long kNodePeakKb = 15700;
constexpr long kPeerKb = 13;

static long peak_mb(long nodes)
{
    return nodes * (kNodePeakKb + kPeerKb * (nodes - 1)) / 1024;
}

// The host's memory available now, in MB; -1 when it cannot be read.
static long available_mb()
{
    std::ifstream in("/proc/meminfo");
    std::string key;
    long kb;
    while (in >> key >> kb) {
        if (key == "MemAvailable:")
            return kb / 1024;
        in.ignore(256, '\n');
    }
    return -1;
}

// Tasks (processes and threads) a node runs at its peak: its node host's
// threads (one for each connection and call area of its processes), its
// daemons and its rank of the sample application (33 a node measured at 256
// nodes). Every task takes a pid, and the kernel has no more than pid_max.
constexpr long kNodeTasks = 34;

// Tasks the host could still start, in pid_max and threads-max; -1 when it
// cannot be read.
static long free_tasks()
{
    long pid_max = -1, threads_max = -1, running = 0, tasks = -1;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    std::ifstream("/proc/sys/kernel/threads-max") >> threads_max;
    std::ifstream loadavg("/proc/loadavg");
    std::string a, b, c;
    char slash;
    if (!(loadavg >> a >> b >> c >> running >> slash >> tasks) || pid_max < 0)
        return -1;
    long limit = threads_max > 0 && threads_max < pid_max ? threads_max : pid_max;
    return limit - tasks;
}

bool BladeRun::prepare(std::string *why)
{
    long tasks = kNodeTasks * n(), room = free_tasks();
    if (room >= 0 && tasks > room) {
        *why = std::to_string(n()) + " nodes run about " + std::to_string(tasks) +
               " processes and threads at their peak (" + std::to_string(kNodeTasks) +
               " a node); this host has room for " + std::to_string(room) +
               " more (kernel.pid_max, kernel.threads-max)";
        return false;
    }
    // A machine that outgrows the memory has the host's OOM killer end
    // processes, its own and others' alike: such a machine is not started.
    long need = peak_mb(n()), have = available_mb();
    if (have >= 0 && need > have) {
        *why = std::to_string(n()) + " nodes need about " + std::to_string(need) +
               " MB of memory at their peak (" + std::to_string(need / n()) +
               " MB a node); this host has " + std::to_string(have) + " MB available";
        return false;
    }
    if (o_.dir.empty()) {
        char tmpl[] = "/tmp/wyrmblade.XXXXXX";
        if (!mkdtemp(tmpl)) {
            *why = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        o_.dir = tmpl;
    }
    o_.dir = fs::absolute(o_.dir).lexically_normal().string();
    logs_ = o_.dir + "/logs";
    std::error_code ec;
    fs::create_directories(logs_, ec);
    fs::create_directories(o_.dir + "/fabric", ec);
    fs::create_directories(o_.dir + "/ipc", ec);
    if (ec) {
        *why = o_.dir + ": " + ec.message();
        return false;
    }
    return console_.open_transcript(logs_ + "/simblade.log", why);
}

// Runs the whole job; its exit status.
int BladeRun::run()
{
    console_.sayf("simblade: a machine of %d node%s; logs under %s", o_.nodes,
                  o_.nodes == 1 ? "" : "s", logs_.c_str());
    bool ok = power_on() && boot_services() && beat() && show_vdx() && ping() && run_app() &&
              (!o_.checkpoint || checkpoint_restart());
    if (ok && o_.keep)
        ok = keep_running();
    int status = ok ? 0 : 1;
    if (stop_signal) {
        console_.sayf("simblade: stopping on %s", sigabbrev_np(stop_signal.load()));
        status = 128 + stop_signal;
    }
    if (!shut_down() && status == 0)
        status = 1;
    console_.summary();
    write_log_index();
    console_.sayf("simblade: %s; logs under %s, listed in its index",
                  status == 0 ? "done" : "failed", logs_.c_str());
    return status;
}

// Every log of the machine with what it holds, in logs/index: the main
// job's own logs are in logs/, the node programs' where the node puts them.
void BladeRun::write_log_index() const
{
    std::vector<std::pair<std::string, std::string>> rows; // path in the directory, what
    auto add = [&](const std::string &rel, const std::string &what) {
        std::error_code ec;
        if (fs::is_regular_file(o_.dir + "/" + rel, ec))
            rows.emplace_back(rel, what);
    };
    auto files_in = [](const std::string &dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file(ec))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    add("logs/simblade.log", "the main job's transcript: every phase, every detail in full");
    add("logs/hub.log", "the controller hub: heartbeats, node failures, events it routed");
    add("hub.status", "the controller hub's view of every node now");
    for (int b = 0; b * kBladeNodes < n(); b++) {
        std::string blade = std::to_string(b),
                    nids = "nids " + std::to_string(b * kBladeNodes) + "-" +
                           std::to_string(std::min(n(), (b + 1) * kBladeNodes) - 1);
        add("logs/l0blade" + blade + ".log",
            "blade controller " + blade + " (" + nids + "): what its cold start showed");
        add("l0/blade" + blade + "/l0blade.log",
            "blade controller " + blade + ": the control program's log, applet by applet");
        add("l0/blade" + blade + "/var/tmp/l0journal", "blade controller " + blade + ": journal");
    }
    std::error_code ec;
    std::vector<std::string> apps;
    for (const auto &e : fs::directory_iterator(logs_, ec))
        if (e.is_directory(ec) && e.path().filename().string().rfind("app", 0) == 0)
            apps.push_back(e.path().filename().string());
    std::sort(apps.begin(), apps.end());
    for (const std::string &app : apps) {
        // appA-NAME: application A running NAME.
        size_t dash = app.find('-');
        std::string which = "application " + app.substr(3, dash - 3) +
                            (dash == std::string::npos ? "" : " (" + app.substr(dash + 1) + ")");
        for (const std::string &f : files_in(logs_ + "/" + app)) {
            std::string who = f.substr(0, f.rfind('.'));
            who = who.rfind("rank", 0) == 0 ? "rank " + who.substr(4) : "the ranks on " + who;
            add("logs/" + app + "/" + f, "what " + who + " of " + which + " printed");
        }
    }
    for (int nid = 0; nid < n(); nid++) {
        std::string node = "nid" + std::to_string(nid);
        add("logs/" + node + ".log", node + "'s node host: its boot and its kernel's messages");
        add("logs/" + node + "-rykd_svcs.log",
            node + "'s rykd_svcs and the services it started, as they wrote to their output");
        for (const std::string &f : files_in(root(nid) + "/var/log/zorl"))
            add(node + "/var/log/zorl/" + f,
                node + "'s zlinit: requests, launches, shepherds, exits (a file a day)");
        add(node + "/tmp/zlrestart.log", node + "'s zlrestart: its restart, step by step");
        add(node + "/var/log/csanodeacct.runs", node + "'s accounting program: each run");
    }
    for (const std::string &f : files_in(o_.dir + "/ckpt"))
        if (f.rfind("zlrestart.log.", 0) == 0)
            add("ckpt/" + f, "the zlrestart log of the node whose first rank is " + f.substr(14) +
                                 ", kept on a failed restart (the failed node's, the first's)");
    size_t width = 0;
    for (const auto &r : rows)
        width = std::max(width, r.first.size());
    std::string text = "# The logs of the machine in " + o_.dir + ", by path in it.\n";
    for (const auto &[path, what] : rows)
        text += path + std::string(width + 2 - path.size(), ' ') + what + "\n";
    write_file(logs_ + "/index.new", text);
    fs::rename(logs_ + "/index.new", logs_ + "/index", ec);
}

// How long a step that takes base seconds on a blade may take here: the
// work grows with the nodes, and a sanitizer build is slower.
std::chrono::seconds BladeRun::limit(int base) const
{
    return std::chrono::seconds(base * (64 + n()) / 64 * sim::slow_build_factor());
}

// Runs one phase until count() reaches total; false on a stop, a failure
// that failed() names, or the limit (late() says what it waited for).
bool BladeRun::phase(const std::string &name, int total, std::chrono::seconds limit,
                     const std::function<int()> &count, const std::function<std::string()> &failed,
                     const std::function<std::string()> &late)
{
    console_.begin(name, total, limit);
    auto end = Clock::now() + limit;
    for (;;) {
        int done = count();
        console_.show(done);
        if (done >= total) {
            console_.end(true);
            return true;
        }
        if (stop_signal) {
            console_.end(false, "interrupted");
            return false;
        }
        if (failed) {
            std::string why = failed();
            if (!why.empty()) {
                console_.end(false, why);
                return false;
            }
        }
        if (Clock::now() > end) {
            std::string why = late ? late() : "";
            console_.end(false, "not done in " + std::to_string(limit.count()) + " s" +
                                    (why.empty() ? "" : ": ") + why);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

int BladeRun::count_nodes(const std::function<bool(int)> &done) const
{
    int k = 0;
    for (int nid = 0; nid < n(); nid++)
        k += done(nid);
    return k;
}

bool BladeRun::keep_running()
{
    write_log_index();
    console_.say("");
    console_.sayf(
        "The machine keeps running until Ctrl-C.\n"
        "  your own program:   %s --launch %s [-n NIDS] PROGRAM [ARG]...\n"
        "                      one rank a node through zlinit, each line headed by its rank;\n"
        "                      a rank finds SIMNODE_ROOT, WYRM_NID, WYRM_RANK, WYRM_SIZE\n"
        "To reach node N:\n"
        "  its root:           %s/nidN\n"
        "  the system's tools: %s --on %s/nidN PROGRAM  (vdxstat: %s)\n"
        "  a shell on it:      %s --on %s/nidN /bin/bash\n"
        "    In it the system's tools and simblade --launch see the node, and so do plain\n"
        "    tools where FUSE can be had: /proc and /dev are the node's, its kernel's\n"
        "    entries plain files (cat /proc/halvern_vyx/nid, echo 0x1 > /proc/wmt/debug),\n"
        "    what the node lacks the host's (processes, /dev/null, the terminal); the\n"
        "    shell says at its start which it got. The shell ends when the machine stops.\n"
        "  its logs:           %s/index",
        self_.c_str(), o_.dir.c_str(), o_.dir.c_str(), self_.c_str(), o_.dir.c_str(), SIM_VDXSTAT,
        self_.c_str(), o_.dir.c_str(), logs_.c_str());
    while (!stop_signal) {
        std::string why = casualties();
        if (!why.empty()) {
            console_.sayf("simblade: %s", why.c_str());
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The way a kept machine is meant to end.
    console_.sayf("simblade: stopping the kept machine on %s", sigabbrev_np(stop_signal.load()));
    stop_signal = 0;
    return true;
}

} // namespace sim::mainjob

namespace sim
{

struct Blade::Impl : mainjob::BladeRun {
    using BladeRun::BladeRun;
};

Blade::Blade(BladeOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}
Blade::~Blade() = default;
bool Blade::prepare(std::string *why)
{
    return impl_->prepare(why);
}
void Blade::set_self(const std::string &self)
{
    impl_->self_ = self;
}
int Blade::run()
{
    return impl_->run();
}
bool Blade::boot()
{
    return impl_->boot();
}
std::string Blade::launch(uint64_t apid, const std::string &program, const std::vector<int> &pe_nid,
                          std::string *out)
{
    return impl_->launch(apid, program, pe_nid, out);
}
bool Blade::shut_down()
{
    return impl_->shut_down();
}

} // namespace sim
