#include "machine.h"
#include "netblock.h"
#include "node_memory.h"

#include "jobfs/cgroups.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim
{

int slow_build_factor()
{
#if defined(__SANITIZE_THREAD__)
    return 5;
#elif defined(__SANITIZE_ADDRESS__)
    return 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 5;
#elif __has_feature(address_sanitizer)
    return 3;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

int default_ready_timeout_ms(size_t n)
{
    return (10000 + 100 * static_cast<int>(std::min<size_t>(n, 100000))) * slow_build_factor();
}

namespace
{

constexpr int kStopGraceMs = 10000;

// Whether a live machine of this process has its block in SR_NET_ENV.
std::mutex env_lock;
bool env_owned;

// How long the nodes of a machine of n are given to end before they are
// killed: every host unloads its modules and halts at once, so the work
// grows with the count (and a sanitizer's exit checks add to each).
int stop_grace_ms(size_t n)
{
    return kStopGraceMs + 500 * static_cast<int>(std::min<size_t>(n, 100000));
}

// Waits for pid up to timeout_ms; its status, or -1 while it still runs.
int wait_for(pid_t pid, int timeout_ms)
{
    for (int waited = 0;; waited += 10) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return r == pid ? st : 0;
        if (waited >= timeout_ms)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Our environment with the machine's block in it: each machine's processes
// carry their own, whatever the launching process's is.
std::vector<std::string> machine_env(const std::string &net)
{
    std::vector<std::string> env;
    std::string key = std::string(SR_NET_ENV) + "=";
    for (char **e = environ; *e; e++)
        if (strncmp(*e, key.c_str(), key.size()) != 0)
            env.push_back(*e);
    if (!net.empty())
        env.push_back(key + net);
    return env;
}

pid_t spawn(std::vector<std::string> args, const std::string &log = "",
            std::vector<std::string> env = machine_env(""))
{
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!log.empty()) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// The nids as the hub takes them: "0-3,7".
std::string nid_ranges(std::vector<int> nids)
{
    std::sort(nids.begin(), nids.end());
    std::string out;
    for (size_t i = 0; i < nids.size();) {
        size_t j = i;
        while (j + 1 < nids.size() && nids[j + 1] <= nids[j] + 1)
            j++;
        out += (out.empty() ? "" : ",") + std::to_string(nids[i]);
        if (nids[j] != nids[i])
            out += "-" + std::to_string(nids[j]);
        i = j + 1;
    }
    return out;
}

// How a node's init ended says how its host did: the init passes the host's
// exit status on, or 128 + the signal that ended it.
std::string how_it_ended(int st)
{
    auto sig = [](int n) {
        const char *abbrev = sigabbrev_np(n);
        return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(n);
    };
    if (WIFSIGNALED(st))
        return "its init was killed by " + sig(WTERMSIG(st));
    int code = WEXITSTATUS(st);
    if (code > 128 && code < 128 + NSIG)
        return "node host killed by " + sig(code - 128);
    return "node host exited with status " + std::to_string(code);
}

} // namespace

Machine::Machine(MachineConfig cfg) : cfg_(std::move(cfg))
{
    cfg_.dir = fs::absolute(cfg_.dir).string();
    if (cfg_.ready_timeout_ms <= 0)
        cfg_.ready_timeout_ms = default_ready_timeout_ms(cfg_.nids.size());
    const char *had = getenv(SR_NET_ENV);
    net_ = NetBlock::claim(cfg_.dir, had ? had : "", &error_, &swept_);
    for (const std::string &line : swept_)
        fprintf(stderr, "simmachine: swept %s\n", line.c_str());
    // The process's block is the one of its machine that set it while that
    // one lives; once it has gone the next machine's is.
    std::lock_guard<std::mutex> hold(env_lock);
    if (net_ && !env_owned) {
        setenv(SR_NET_ENV, net_->base().c_str(), 1);
        env_owned = owns_env_ = true;
    }
}

Machine::~Machine()
{
    stop();
    net_.reset();
    std::lock_guard<std::mutex> hold(env_lock);
    if (owns_env_)
        env_owned = false;
}

void Machine::dismiss_keeper()
{
    if (keeper_fd_ < 0)
        return;
    // Stopped by us: the keeper has nothing to end.
    if (write(keeper_fd_, "s", 1) != 1)
        perror("simmachine: telling the keeper");
    close(keeper_fd_);
    waitpid(keeper_pid_, nullptr, 0);
    keeper_fd_ = -1;
    keeper_pid_ = -1;
}

std::string Machine::net() const
{
    return net_ ? net_->base() : "";
}

in_addr Machine::addr(int nid) const
{
    if (net_)
        return net_->addr(nid);
    in_addr none{};
    return none;
}

// The keeper holds the block's lock beside us and ends the machine if we die
// without stopping it: the nodes' own inits end their hosts, but not what the
// main job started on the nodes, which setsid() took out of reach.
bool Machine::start_keeper()
{
    if (keeper_fd_ >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> env = machine_env("");
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string base = net_->base();
    const char *argv[] = {SIM_KEEPER, base.c_str(), cfg_.dir.c_str(), nullptr};
    int lock = net_->lock_fd();
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own: what signals our group (^C) leaves it be.
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(fds[0], 3) < 0 || dup2(lock, 4) < 0)
            _exit(126);
        close_range(5, ~0U, 0);
        execve(argv[0], const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        error_ = "fork failed";
        return false;
    }
    keeper_pid_ = pid;
    keeper_fd_ = fds[1];
    return true;
}

std::string Machine::log_of(const std::string &name) const
{
    return cfg_.log_dir.empty() ? "" : cfg_.log_dir + "/" + name + ".log";
}

std::string Machine::root(int nid) const
{
    return cfg_.dir + "/nid" + std::to_string(nid);
}

pid_t Machine::init_pid(int nid) const
{
    for (size_t i = 0; i < cfg_.nids.size() && i < pids_.size(); i++)
        if (cfg_.nids[i] == nid)
            return pids_[i];
    return -1;
}

bool Machine::start()
{
    for (int nid : cfg_.nids)
        if (nid < 0 || nid > SR_NID_MAX) {
            error_ = "nid " + std::to_string(nid) + " is no nid of the machine (0 to " +
                     std::to_string(SR_NID_MAX) + ")";
            return false;
        }
    if (!net_ || !start_keeper())
        return false;
    std::error_code ec;
    fs::create_directories(cfg_.dir, ec);
    std::ofstream(cfg_.dir + "/net") << net_->base() << "\n";
    std::string hosts = "127.0.0.1 localhost\n";
    for (int nid : cfg_.nids) {
        char name[16];
        snprintf(name, sizeof name, "nid%05d", nid);
        hosts += std::string(inet_ntoa(addr(nid))) + " " + name + "\n";
    }
    for (int nid : cfg_.nids) {
        std::string r = root(nid);
        fs::create_directories(r + "/.simnode", ec);
        fs::create_directories(r + "/etc", ec);
        fs::remove(r + "/.simnode/ready", ec);
        std::ofstream(r + SR_NID_FILE) << nid << "\n";
        std::ofstream(r + "/etc/hosts") << hosts;
        std::ofstream(r + SR_NET_FILE) << net_->base() << "\n";
    }
    // Nodes connect to the hub as they load their channel: it serves first.
    if (!cfg_.hub.empty() && !start_hub()) {
        stop();
        return false;
    }
    for (int nid : cfg_.nids) {
        std::vector<std::string> args = {SIM_NODEINIT,        root(nid), cfg_.host, "--nid",
                                         std::to_string(nid), "--root",  root(nid)};
        args.insert(args.end(), cfg_.host_args.begin(), cfg_.host_args.end());
        pid_t pid = spawn(args, log_of("nid" + std::to_string(nid)), machine_env(net_->base()));
        if (pid < 0) {
            error_ = "fork failed";
            stop();
            return false;
        }
        pids_.push_back(pid);
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.ready_timeout_ms);
    for (size_t i = 0; i < cfg_.nids.size(); i++) {
        std::string ready = root(cfg_.nids[i]) + "/.simnode/ready";
        while (!fs::exists(ready)) {
            int st;
            if (waitpid(pids_[i], &st, WNOHANG) == pids_[i]) {
                pids_[i] = -1;
                mark_down(i);
                error_ = "node " + std::to_string(cfg_.nids[i]) +
                         " ended before it was ready: " + how_it_ended(st);
                stop();
                return false;
            }
            if (cfg_.abandon && cfg_.abandon()) {
                error_ = "start abandoned";
                stop();
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                error_ = "node " + std::to_string(cfg_.nids[i]) + " not ready in time";
                stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

void Machine::mark_down(size_t i)
{
    std::string r = root(cfg_.nids[i]);
    std::error_code ec;
    fs::remove(r + "/.simnode/ready", ec);
    node_memory_remove(r);
    for (const std::string &line : jobfs::sweep_node(r))
        fprintf(stderr, "simmachine: node %d: cannot remove %s\n", cfg_.nids[i], line.c_str());
}

std::vector<NodeDown> Machine::reap_down()
{
    std::vector<NodeDown> down;
    for (size_t i = 0; i < pids_.size(); i++) {
        int st;
        if (pids_[i] <= 0 || waitpid(pids_[i], &st, WNOHANG) != pids_[i])
            continue;
        pids_[i] = -1;
        went_down_ = true;
        mark_down(i);
        down.push_back({cfg_.nids[i], how_it_ended(st)});
    }
    return down;
}

int Machine::nodes_up() const
{
    int n = 0;
    for (pid_t pid : pids_)
        n += pid > 0;
    return n;
}

bool Machine::start_hub()
{
    std::error_code ec;
    fs::remove(hub_status(), ec);
    hub_pid_ = spawn(
        {cfg_.hub, "--socket", hub_socket(), "--dir", cfg_.dir, "--nodes", nid_ranges(cfg_.nids)},
        log_of("hub"), machine_env(net_->base()));
    if (hub_pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.ready_timeout_ms);
    while (!fs::exists(hub_status())) {
        int st;
        if (waitpid(hub_pid_, &st, WNOHANG) == hub_pid_) {
            hub_pid_ = -1;
            error_ = "the controller hub ended before it served";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "the controller hub did not serve in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool Machine::stop()
{
    bool clean = !went_down_;
    went_down_ = false;
    // Every node goes at once; one grace period covers them all, then what
    // still runs is killed and given one more.
    std::vector<size_t> left;
    for (size_t i = 0; i < pids_.size(); i++)
        if (pids_[i] > 0) {
            kill(pids_[i], SIGTERM);
            left.push_back(i);
        }
    const size_t stopping = left.size();
    for (int round = 0; round < 2 && !left.empty(); round++) {
        if (round == 1) {
            clean = false;
            for (size_t i : left)
                kill(pids_[i], SIGKILL);
        }
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(stop_grace_ms(left.size()));
        while (!left.empty()) {
            std::erase_if(left, [&](size_t i) {
                int st;
                pid_t r = waitpid(pids_[i], &st, WNOHANG);
                if (r == 0)
                    return false;
                clean = clean && r == pids_[i] && WIFEXITED(st) && WEXITSTATUS(st) == 0;
                pids_[i] = -1;
                // A host that did not unload cleanly leaves what a dead one would.
                mark_down(i);
                return true;
            });
            if (cfg_.stopping)
                cfg_.stopping(int(stopping - left.size()));
            if (left.empty() || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    for (size_t i : left) {
        fprintf(stderr, "simmachine: node %d: init %d did not end even when killed\n", cfg_.nids[i],
                pids_[i]);
        pids_[i] = -1;
    }
    pids_.clear();
    // The hub goes last: nodes unloading their channel still talk to it.
    if (hub_pid_ > 0) {
        kill(hub_pid_, SIGTERM);
        int st = wait_for(hub_pid_, kStopGraceMs);
        if (st == -1) {
            kill(hub_pid_, SIGKILL);
            st = wait_for(hub_pid_, kStopGraceMs);
            clean = false;
        }
        clean = clean && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        hub_pid_ = -1;
    }
    dismiss_keeper();
    return clean;
}

} // namespace sim
