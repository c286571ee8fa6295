// Applications launched through zlinit on the first node, as the launcher
// launches them: the launcher's end of the link, and the sample application.
#include "blade_run.h"

#include "sysroot/sysroot.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim::mainjob
{

// Why an application failed, from its exit: the processes' exit codes and
// signals, else the first fatal message; empty when it ended well.
std::string ended_badly(const std::vector<int> &codes, const std::vector<int> &signals,
                        const std::string &fatal)
{
    std::string why;
    for (int code : codes)
        if (code)
            why += (why.empty() ? "" : ", ") + ("exit code " + std::to_string(code));
    for (int sig : signals)
        if (sig)
            why += (why.empty() ? "" : ", ") + ("killed by signal " + std::to_string(sig));
    if (why.empty() && !fatal.empty())
        why = fatal;
    return why.empty() ? "" : "the application ended with " + why;
}

// Whether every rank registered once, from the node it was placed on
// (pe_nid[rank]): empty when so, else what was amiss.
std::string misplaced(const std::vector<int> &pe_nid, const zlpeer::Transcript &t)
{
    std::vector<int> from(pe_nid.size(), -1);
    for (size_t i = 0; i < t.pe.size() && i < t.nid.size(); i++) {
        int pe = t.pe[i];
        if (pe < 0 || size_t(pe) >= pe_nid.size() || from[size_t(pe)] != -1)
            return "rank " + std::to_string(pe) +
                   " registered twice or is no rank of the application";
        from[size_t(pe)] = t.nid[i];
    }
    for (size_t r = 0; r < pe_nid.size(); r++)
        if (from[r] != pe_nid[r])
            return "rank " + std::to_string(r) +
                   (from[r] < 0 ? " never registered"
                                : " registered from nid " + std::to_string(from[r])) +
                   ", placed on nid " + std::to_string(pe_nid[r]);
    return "";
}

// Takes what has arrived, without waiting for more. Once every process
// has registered (its inbox up) the list of them goes back down, which
// lets them go: at once when release is true, else it is held.
void Launch::pump(bool release)
{
    while (!exited_ && link_.fd() >= 0) {
        if (held_ && release) {
            held_ = false;
            zlpeer::Msg conf("nidpidconf");
            conf.set_ints("nid", nid_).set_ints("pe", pe_).set_ints("pid", pid_);
            link_.send(conf);
        }
        pollfd p{link_.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        std::optional<zlpeer::Received> r = link_.next(10000);
        if (!r) {
            link_.close();
            failure_ = "the launch link to nid0 closed before the exit";
            return;
        }
        take(r->msg);
    }
}

// N once every process ended well; before, the processes that have
// reported what they received (never N).
int Launch::done(int n) const
{
    if (exited_ && failure().empty())
        return n;
    int k = 0;
    for (size_t at = 0; (at = out_.find(" received:\n", at)) != std::string::npos; at++)
        k++;
    return std::min(k, n - 1);
}

// Why the application failed; empty while it runs or when it ended well.
std::string Launch::failure() const
{
    if (!failure_.empty() || !exited_)
        return failure_;
    return ended_badly(codes_, signals_, fatal_);
}

void Launch::kill()
{
    link_.send(zlpeer::killapid_request(apid_, SIGKILL, 3));
}

std::vector<Launch::Pe> Launch::pes() const
{
    std::vector<Pe> pes;
    for (size_t i = 0; i < nid_.size() && i < pe_.size() && i < pid_.size(); i++)
        pes.push_back({nid_[i], pe_[i], pid_[i]});
    return pes;
}

void Launch::log_output(const std::string &dir, const std::vector<int> &pe_nid)
{
    std::map<int, std::vector<int>> ranks;
    for (size_t r = 0; r < pe_nid.size(); r++)
        ranks[pe_nid[r]].push_back(int(r));
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto &[nid, on] : ranks) {
        std::string file =
            dir + "/" +
            (on.size() == 1 ? "rank" + std::to_string(on.front()) : "nid" + std::to_string(nid)) +
            ".log";
        // A run in a kept directory starts its files afresh.
        fs::remove(file, ec);
        logs_[nid] = file;
    }
}

void Launch::take(const zlpeer::Msg &m)
{
    const std::string &type = m.type();
    if (type == "stdout" || type == "stderr") {
        std::string text = m.get_base64("msgtext").value_or("");
        (type == "stdout" ? out_ : err_) += text;
        auto log = logs_.find(m.get_int("nid").value_or(-1));
        if (log != logs_.end())
            std::ofstream(log->second, std::ios::app) << text;
    } else if (type == "msgfatal" || type == "msgwarn" || type == "msginfo") {
        std::string text = m.get_string("msgtext").value_or("");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        notes_ += type + ": " + text + "\n";
        if (type == "msgfatal" && fatal_.empty())
            fatal_ = text;
    } else if (type == "nidpid") {
        const std::pair<const char *, std::vector<int> *> lists[] = {
            {"nid", &nid_}, {"pe", &pe_}, {"pid", &pid_}};
        for (auto [key, list] : lists) {
            std::vector<int> got = m.get_ints(key).value_or(std::vector<int>{});
            list->insert(list->end(), got.begin(), got.end());
        }
        held_ = true;
    } else if (type == "exported") {
        link_.send(zlpeer::Msg("exportready"));
    } else if (type == "exit") {
        codes_ = m.get_ints("exitarray").value_or(std::vector<int>{});
        signals_ = m.get_ints("sigarray").value_or(std::vector<int>{});
        exited_ = true;
        link_.close();
    }
}

// One process of program on each node of pe_nid, in rank order.
zlpeer::LaunchDescription BladeRun::describe(uint64_t apid, const std::string &program,
                                             const std::vector<int> &pe_nid)
{
    zlpeer::LaunchDescription app;
    app.apid = apid;
    app.uid = int(getuid());
    app.gid = int(getgid());
    app.pe_nid = pe_nid;
    app.pe_cmd.assign(pe_nid.size(), 0);
    app.pe_cpus.assign(pe_nid.size(), 1);
    app.cmds = {{program, fs::path(program).filename().string()}};
    // The process takes its node's root for the seam from its shepherd:
    // the environment is the same on every node.
    app.env = {"PATH=/usr/bin:/bin"};
    app.file_contexts = {1, 2};
    return app;
}

std::string BladeRun::launch(uint64_t apid, const std::string &program,
                             const std::vector<int> &pe_nid, std::string *out)
{
    std::string why;
    std::optional<zlpeer::Link> link = zlpeer::Link::connect(sr_nid_addr(0), kZlinitPort, &why);
    if (!link)
        return "launching on nid0: " + why;
    if (!link->send(zlpeer::launch_request(describe(apid, program, pe_nid))))
        return "launching on nid0: the launch request was not taken";
    std::chrono::seconds wait = limit(120);
    zlpeer::Transcript t = link->run_to_exit(int(std::chrono::milliseconds(wait).count()));
    if (out)
        *out = t.out;
    if (!t.exited)
        return "no exit came back within " + std::to_string(wait.count()) + " s";
    auto fatal = t.texts.find("msgfatal");
    why = ended_badly(t.exit_codes, t.signals,
                      fatal == t.texts.end() || fatal->second.empty() ? "" : fatal->second.front());
    if (!why.empty())
        return why + (t.err.empty() ? "" : ": " + t.err);
    return misplaced(pe_nid, t);
}

// Sends a launch to zlinit on nid0; the link it goes on, or none with *why.
std::optional<Launch> BladeRun::start_launch(const zlpeer::LaunchDescription &app, std::string *why)
{
    std::optional<zlpeer::Link> link = zlpeer::Link::connect(sr_nid_addr(0), kZlinitPort, why);
    if (!link)
        return std::nullopt;
    if (!link->send(zlpeer::launch_request(app))) {
        *why = "the launch request was not taken";
        return std::nullopt;
    }
    return std::optional<Launch>(std::in_place, std::move(*link), app.apid);
}

// Kills what is left of an application and waits a while for its exit.
void BladeRun::end_launch(Launch &l)
{
    if (!l.exited())
        l.kill();
    auto end = Clock::now() + 15s;
    while (!l.exited() && l.failure().find("closed") == std::string::npos && Clock::now() < end) {
        l.pump(true);
        std::this_thread::sleep_for(20ms);
    }
}

// The sample application, launched through zlinit on the first node as
// the launcher does: the launch goes down the control tree and each
// node's shepherd starts the node's process of it. This side answers the
// start-up exchange, relays what the processes print and takes the exit.
// With --fail the node goes down once every process has its inbox up and
// waits at the start barrier, before any sends: the barrier (the list of
// the processes) is held here until then. zlinit, told of the failure,
// kills the application: that is the phase done as planned.
bool BladeRun::run_app()
{
    std::vector<int> pe_nid;
    for (int nid = 0; nid < n(); nid++)
        pe_nid.push_back(nid);
    zlpeer::LaunchDescription app = describe(kApid, SIM_PTLRING, pe_nid);
    std::string why;
    std::optional<zlpeer::Link> link = zlpeer::Link::connect(sr_nid_addr(0), kZlinitPort, &why);
    if (link && !link->send(zlpeer::launch_request(app)))
        why = "the launch request was not taken";
    if (!link || !why.empty()) {
        console_.sayf("simblade: launching on nid0: %s", why.c_str());
        return false;
    }
    Launch launch(std::move(*link));
    const std::string out = logs_ + "/app" + std::to_string(kApid) + "-ptlring";
    launch.log_output(out, pe_nid);
    const bool failing = o_.fail >= 0;
    const std::string killed =
        "Received node failed or halted event for nid " + std::to_string(o_.fail);
    bool failed_yet = false;
    // The launch going down zlinit's tree: a node's shepherd makes the
    // application's cpuset on the node as it starts there.
    const std::string cpuset = "/dev/cpuset/" + std::to_string(kApid);
    bool ok = phase(
        "sample application launched on every node", n(), limit(60),
        [&] {
            launch.pump(!failing);
            return count_nodes([&](int nid) { return fs::exists(root(nid) + cpuset); });
        },
        [&] {
            std::string w = launch.failure();
            return w.empty() ? casualties() : w;
        });
    ok = ok &&
         phase(
             failing ? "sample application killed when nid" + std::to_string(o_.fail) + " fails"
                     : "sample application: ring and all-to-all",
             n(), limit(60),
             [&] {
                 launch.pump(!failing || failed_yet);
                 if (!failing)
                     return launch.done(n());
                 if (!failed_yet && launch.held()) {
                     failed_yet = true;
                     why = fail_node();
                 }
                 // Every process registered; then nid0's shepherd, a parent of
                 // the failed node in the control tree, says it killed the
                 // application and closes its link, which ends the launch.
                 bool done = launch.closed() && launch.fatal().find(killed) != std::string::npos;
                 return done ? n() : std::min(int(launch.pes().size()), n() - 1);
             },
             [&] {
                 std::string w = why;
                 if (w.empty() && failing && launch.closed())
                     w = "the application ended, not killed for the failed node: " +
                         (launch.failure().empty() ? "it ended well" : launch.failure());
                 if (w.empty() && !failing)
                     w = launch.failure();
                 return w.empty() ? casualties() : w;
             });
    // Whatever of it is left goes, and the exit still comes back.
    end_launch(launch);
    end_failed_node();
    if (ok && failing)
        console_.sayf("simblade: application killed as planned: node %d failed while it ran",
                      o_.fail);
    console_.detail(launch.said());
    std::error_code ec;
    if (!fs::is_empty(out, ec) && !ec)
        console_.say("        each rank's output: " + out + "/rankR.log");
    if (failing && failed_yet)
        console_.detail(read_file(o_.dir + "/hub.status"));
    return ok;
}

} // namespace sim::mainjob
