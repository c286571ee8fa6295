// The boot of the main job's machine: the blade controllers cold-start the
// nodes, the node hosts boot and load their modules, the node map reaches
// the Vdx modules, rykd_svcs starts each node's services and the heartbeats
// beat; vdxstat and a ping across the interconnect show the machine whole.
#include "blade_run.h"

#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace sim::mainjob
{

std::vector<std::string> BladeRun::host_args() const
{
    std::string last = std::to_string(n() - 1), count = std::to_string(n());
    // A node host waits for its controller's hand-off a little longer
    // than the cold start is given.
    return {"--wait-boot",
            std::to_string((limit(90) + 30s).count()),
            "--mem",
            "256M",
            "--fabric",
            o_.dir + "/fabric",
            "--ip",
            count,
            "--file",
            "/proc/halvern_vyx/nid",
            "--file",
            "/proc/halvern_vyx/cname",
            "jobfs",
            "l0chan",
            "hub=" + o_.dir + "/hub.sock",
            "nid=%n",
            "ryk",
            "wyrmnet",
            "maxnid=" + last,
            "vdxklib",
            "vdxproc",
            "ssiproc_max_nodes=" + count,
            "vdxipc",
            "node=%n",
            "nodes=" + count,
            "rm=0",
            "backup=" + std::to_string(n() > 1 ? 1 : 0),
            "dir=" + o_.dir + "/ipc",
            "vdxrmclient",
            "vdxrmserver"};
}

// The blade controllers cold-start the nodes; the node hosts boot on the
// hand-off and load their modules.
bool BladeRun::power_on()
{
    sim::MachineConfig cfg;
    cfg.dir = o_.dir;
    for (int nid = 0; nid < n(); nid++)
        cfg.nids.push_back(nid);
    cfg.hub = SIM_L0HUB;
    cfg.host_args = host_args();
    cfg.log_dir = logs_;
    cfg.ready_timeout_ms = int(std::chrono::milliseconds(limit(120)).count());
    cfg.abandon = [this] { return stop_signal != 0 || abandon_; };
    // Only the shut down shows the nodes stopping (a start that fails stops
    // them while the phases are shown from another thread).
    cfg.stopping = [this](int ended) {
        if (down_)
            console_.show(ended);
    };
    machine_ = std::make_unique<sim::Machine>(cfg);

    // The command line, an option or a module with its parameters a line.
    std::string line = "node host of each node: nodehost --nid N --root " + o_.dir + "/nidN";
    for (size_t i = 0; i < cfg.host_args.size(); i++) {
        const std::string &a = cfg.host_args[i];
        bool value = i > 0 && cfg.host_args[i - 1].rfind("--", 0) == 0;
        line += (value || a.find('=') != std::string::npos ? " " : "\n    ") + a;
    }
    console_.say(line);

    // The controllers wait for the node memories the hosts make; a pool of
    // them runs at once, the next blade's starting as one ends.
    const int blades = (n() + kBladeNodes - 1) / kBladeNodes;
    auto start_blades = [&] {
        int running = 0;
        for (auto &b : blades_)
            running += b->running();
        for (int b = int(blades_.size()); b < blades && running < pool_size(); b++, running++) {
            std::vector<std::string> argv = {SIM_L0BLADE, "--dir",
                                             o_.dir + "/l0/blade" + std::to_string(b), "--images",
                                             SIM_APPLETS};
            for (int nid = b * kBladeNodes; nid < n() && nid < (b + 1) * kBladeNodes; nid++)
                argv.push_back(root(nid));
            blades_.push_back(std::make_unique<NodeProgram>(
                "", argv, logs_ + "/l0blade" + std::to_string(b) + ".log"));
        }
    };
    start_blades();
    // The start forks the node inits, which end with the thread that
    // forked them: it runs here, and the phases are watched beside it.
    std::atomic<int> started{-1};
    std::thread watcher([&] {
        auto failed = [&]() -> std::string {
            for (size_t b = 0; b < blades_.size(); b++)
                if (!blades_[b]->running() && blades_[b]->status() != 0)
                    return "blade controller " + std::to_string(b) + " failed (status " +
                           std::to_string(blades_[b]->status()) + ")";
            return started == 0 ? "the nodes did not start" : "";
        };
        bool ok = phase(
            "cold start by the blade controller", n(), limit(90),
            [&] {
                start_blades();
                return count_nodes(
                    [&](int nid) { return fs::exists(root(nid) + "/.simnode/boot"); });
            },
            failed);
        if (ok) {
            std::string said;
            for (size_t b = 0; b < blades_.size(); b++)
                said += read_file(logs_ + "/l0blade" + std::to_string(b) + ".log");
            console_.detail(said);
        }
        ok = ok &&
             phase(
                 "node kernels booted, modules loaded", n(), limit(90),
                 [&] {
                     return started == 1 ? n() : count_nodes([&](int nid) {
                         return fs::exists(root(nid) + "/.simnode/ready");
                     });
                 },
                 [&]() -> std::string { return started == 0 ? "the nodes did not start" : ""; });
        if (!ok)
            abandon_ = true;
    });
    started = machine_->start() ? 1 : 0;
    watcher.join();
    if (started != 1 || abandon_) {
        if (!started)
            console_.sayf("simblade: %s", machine_->error().c_str());
        return false;
    }
    std::string said;
    for (int nid = 0; nid < n(); nid++) {
        std::string r = root(nid);
        std::string nidtext = read_file(r + "/proc/halvern_vyx/nid"),
                    cname = read_file(r + "/proc/halvern_vyx/cname");
        while (!nidtext.empty() && nidtext.back() == '\n')
            nidtext.pop_back();
        while (!cname.empty() && cname.back() == '\n')
            cname.pop_back();
        said += "nid" + std::to_string(nid) + ": nid " + nidtext + ", cname " + cname +
                ", on the fabric at " + inet_ntoa(sr_nid_addr(nid)) + "\n";
    }
    console_.detail(said);
    return true;
}

// The node map to the Vdx modules, then each node's service manager.
bool BladeRun::boot_services()
{
    std::string map;
    for (int nid = 0; nid < n(); nid++)
        map += "n" + std::to_string(nid) + " " + inet_ntoa(sr_nid_addr(nid)) + "\n";
    // Each node takes its map and then its id, once; then every node, up
    // with its modules loaded, learns of the others: a node's lines go in on
    // one open of its control file. Both run in writers of their own, a pool
    // of them at once, the next node's starting as one ends (the map has a
    // line a node and every node learns of n - 1 others: one node after
    // another, the work would grow as n^2).
    std::string why, refused;
    // A node's step: 0 its map, 1 its id, 2 done; its writer for the step.
    std::vector<int> step(size_t(n()), 0);
    std::vector<std::unique_ptr<NodeWriter>> giving(static_cast<size_t>(n()));
    int given = 0, next = 0; // nodes done, the next node to start on
    // The entries appear as the node host comes to serve them: a write
    // refused before then is tried again.
    bool ok = phase(
        "node map given to the Vdx modules", n(), limit(30),
        [&] {
            int running = 0;
            for (int nid = 0; nid < next; nid++) {
                std::string w;
                if (!giving[nid])
                    continue;
                if (!giving[nid]->ended(&w)) {
                    running++;
                    continue;
                }
                giving[nid].reset();
                if (!w.empty())
                    why = "nid" + std::to_string(nid) + ": " + w;
                else if (++step[nid] == 2)
                    given++;
            }
            for (int nid = 0; nid < n() && running < pool_size(); nid++) {
                if (step[nid] == 2 || giving[nid])
                    continue;
                if (nid >= next) {
                    write_file(root(nid) + "/etc/rmx/node-map", map);
                    next = nid + 1;
                }
                giving[nid] = step[nid] == 0
                                  ? std::make_unique<NodeWriter>(root(nid), "/proc/wmt/ssi-map",
                                                                 std::vector<std::string>{map})
                                  : std::make_unique<NodeWriter>(
                                        root(nid), "/proc/sys/wmt/nodeid",
                                        std::vector<std::string>{std::to_string(nid)});
                running++;
            }
            return given;
        },
        [&] { return casualties(); }, [&] { return why; });
    giving.clear();
    // A pool of writers, one a node, the next node's starting as one ends.
    std::vector<std::unique_ptr<NodeWriter>> ups;
    ok = ok && phase(
                   "every node up in every node's Vdx modules", n(), limit(30),
                   [&] {
                       int k = 0, running = 0;
                       for (size_t nid = 0; nid < ups.size(); nid++) {
                           std::string w;
                           if (!ups[nid]->ended(&w))
                               running++;
                           else if (w.empty())
                               k++;
                           else if (refused.empty())
                               refused = "nid" + std::to_string(nid) + ": " + w;
                       }
                       for (int nid = int(ups.size()); nid < n() && running < pool_size();
                            nid++, running++) {
                           std::vector<std::string> lines;
                           for (int other = 0; other < n(); other++)
                               if (other != nid)
                                   lines.push_back("up " + std::to_string(other));
                           ups.push_back(std::make_unique<NodeWriter>(
                               root(nid), "/proc/vdxsib/control", lines));
                       }
                       return k;
                   },
                   [&] { return refused.empty() ? casualties() : refused; });
    if (!ok)
        return false;

    for (int nid = 0; nid < n(); nid++) {
        lay_out_node(nid);
        managers_.push_back(std::make_unique<NodeProgram>(
            root(nid),
            std::vector<std::string>{SIM_RYKD_SVCS, "-d", "-b", "1", "-P",
                                     std::string(SIM_SVINFOD) + " -f /etc/rykd_svcs.conf"},
            logs_ + "/nid" + std::to_string(nid) + "-rykd_svcs.log"));
    }
    ok = phase(
        "rykd_svcs started the services, zlinit serves", n(), limit(60),
        [&] {
            Listeners l = tcp_listeners();
            return count_nodes([&](int nid) {
                return listens(l, zlinit_pid(nid), sr_nid_addr(nid), kZlinitPort);
            });
        },
        [&] { return casualties(); });
    if (!ok)
        return false;
    std::string said;
    for (int nid = 0; nid < n(); nid++)
        said += "nid" + std::to_string(nid) + ": rykd_svcs pid " +
                std::to_string(managers_[nid]->pid()) + " started zlinit pid " +
                std::to_string(zlinit_pid(nid)) + ", serving " + inet_ntoa(sr_nid_addr(nid)) + ":" +
                std::to_string(kZlinitPort) + "\n";
    console_.detail(said);
    return true;
}

// What a node's root holds for its programs beyond what the node host
// serves: the services' configuration and what zlinit reads at start.
void BladeRun::lay_out_node(int nid)
{
    std::string r = root(nid);
    write_file(r + "/etc/rykd_svcs.conf",
               "# name  heartbeat  restart  flags  type  instance  command\n"
               "zlinit  0  0  0  0x500  1  " SIM_ZLINIT " -r -D 0x801\n");
    write_file(r + "/proc/meminfo", "MemTotal:         262144 kB\nMemFree:          131072 kB\n");
    write_file(r + "/proc/cmdline", "console=ttyS0 qvsim=1\n");
    write_file(r + "/dev/cpuset/cpus", "0-1\n");
    // An application's cpuset says its shepherd started on the node: none
    // is left from an earlier run in the same directory.
    std::error_code ec;
    for (uint64_t apid : {kApid, kCheckpointApid, kRestartApid})
        fs::remove_all(r + "/dev/cpuset/" + std::to_string(apid), ec);
    write_file(r + "/dev/cpuset/mems", "0\n");
    // What a launch touches: the huge-page count and the page-cache drop.
    write_file(r + "/proc/sys/vm/nr_hugepages", "0\n");
    write_file(r + "/proc/sys/vm/drop_caches", "0\n");
    for (const char *d : {"/var/log", "/var/run", "/var/spool", "/usr/sbin"})
        fs::create_directories(r + d);
    fs::copy_file(SIM_CSANODEACCT, r + "/usr/sbin/csanodeacct",
                  fs::copy_options::overwrite_existing);
    fs::permissions(r + "/usr/sbin/csanodeacct", fs::perms::owner_all);
}

pid_t BladeRun::zlinit_pid(int nid) const
{
    int pid = 0;
    std::istringstream(read_file(root(nid) + "/var/run/zlinit.pid")) >> pid;
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
}

std::map<int, unsigned> BladeRun::heartbeats() const
{
    std::map<int, unsigned> beats;
    std::istringstream in(read_file(o_.dir + "/hub.status"));
    for (std::string word; in >> word;) {
        if (word != "nid")
            continue;
        int nid;
        std::string w;
        unsigned beat;
        if (in >> nid >> w >> beat)
            beats[nid] = beat;
    }
    return beats;
}

bool BladeRun::beat()
{
    std::map<int, unsigned> first = heartbeats();
    bool ok = phase(
        "node heartbeats beating at the hub", n(), limit(30),
        [&] {
            int k = 0;
            for (auto [nid, beat] : heartbeats())
                k += first.count(nid) && beat != first[nid];
            return k;
        },
        [&] { return casualties(); });
    if (ok)
        console_.detail(read_file(o_.dir + "/hub.status"));
    return ok;
}

bool BladeRun::show_vdx()
{
    std::string out;
    bool ok = phase("vdxstat lists every node", n(), limit(30), [&] {
        int status = -1;
        out = run_tool(root(0), {SIM_VDXSTAT}, &status);
        int k = 0;
        for (int nid = 0; nid < n(); nid++)
            k += out.find("\n" + std::to_string(nid) + " ") != std::string::npos;
        return status == 0 ? k : 0;
    });
    console_.detail(out);
    return ok;
}

// IPv4 over the interconnect: the first node pings the second through its
// IP device, with a small packet and an Ethernet-sized one.
bool BladeRun::ping()
{
    if (n() < 2)
        return true;
    const unsigned lens[] = {56, 1472};
    const std::string request = root(0) + "/.simnode/ping", answer = request + ".out";
    std::string said, why;
    size_t done = 0;
    bool asked = false;
    bool ok = phase(
        "IP ping nid0 -> nid1 over the interconnect", 2, limit(30),
        [&] {
            if (done < std::size(lens) && !asked) {
                std::error_code ec;
                fs::remove(answer, ec);
                std::ofstream(request + ".new") << "1 " << lens[done] << "\n";
                fs::rename(request + ".new", request, ec);
                asked = true;
            }
            std::string got = read_file(answer);
            if (asked && !got.empty()) {
                asked = false;
                if (got != "1 " + std::to_string(lens[done]) + " ok\n") {
                    why = "nid1 did not answer " + std::to_string(lens[done]) + " data bytes";
                } else {
                    said += "nid0 (10.128.0.0) pinged nid1 (10.128.0.1) over nt: " +
                            std::to_string(lens[done]) + " data bytes, answered\n";
                    done++;
                }
            }
            return int(done);
        },
        [&] { return why.empty() ? casualties() : why; });
    console_.detail(said);
    return ok;
}

} // namespace sim::mainjob
