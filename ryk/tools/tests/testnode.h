// A simulated machine for the ryk programs' tests: nodes with jobfs, l0chan
// and ryk, the controller hub between them, programs run as processes of a
// node, and the test's own subscriber on a node.
#pragma once

#include "machine.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

#include <ryk/ryk_ioctl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testnode
{

using namespace std::chrono_literals;

// wait_until with the limit stretched for a slow (sanitizer) build.
template <class Pred> bool eventually(Pred p, std::chrono::milliseconds limit = 10s)
{
    return testsupport::wait_until(p, static_cast<int>(limit.count()) * sim::slow_build_factor());
}

// Programs started on a node need the node to know their children from
// their first moment, which a job container gives: it takes root and the
// host's cgroups. Tests skip without them.
bool can_run_programs();

class Machine
{
  public:
    explicit Machine(std::vector<int> nids);
    ~Machine();
    bool start();
    const std::string &error() const { return m_->error(); }
    std::string root(int nid) const { return m_->root(nid); }
    std::string dir() const { return tmp_.path().string(); }
    // A file below the test's directory.
    std::string file(const std::string &rel) const { return dir() + "/" + rel; }
    // `l0hub ctl --dir DIR ARGS`: its exit status.
    int hub_ctl(const std::string &args, std::string *said = nullptr) const;
    // The heartbeat word of every node as the hub last saw it.
    std::map<int, unsigned> heartbeats() const;
    // The frames the hub has had from each node (a subscription's forwarding
    // is one).
    std::map<int, unsigned long> frames_up() const;

  private:
    testsupport::TempDir tmp_;
    sim::MachineConfig cfg_;
    std::unique_ptr<sim::Machine> m_;
};

// A program run as a process of node nid, in its own process group, with
// its output captured. Whatever of the group is left is killed at the end.
class Program
{
  public:
    Program(const Machine &m, int nid, const std::vector<std::string> &argv,
            const std::vector<std::string> &env = {});
    ~Program();
    pid_t pid() const { return pid_; }
    // Its exit status (128 + signal when killed), or -1 when it is still
    // running at the limit.
    int wait(std::chrono::milliseconds limit = 10s);
    bool running();
    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_, err_;
};

vk_service_id_t any_filter();
vk_service_id_t svid(uint32_t inst, uint32_t type, uint64_t node);

// The test's own registration on a node: subscriptions, sends and the
// events that came.
class Listener
{
  public:
    Listener(const Machine &m, int nid);
    ~Listener();
    bool ok() const { return fd_ >= 0; }
    int subscribe(int code, vk_service_id_t filter = any_filter());
    int send(int code, vk_service_id_t target, const std::string &data);
    uint64_t node();
    // Every event that came, the new ones fetched first.
    const std::vector<vk_event_t> &events();
    // The events of code for service type `type` (any type when 0).
    std::vector<vk_event_t> of(int code, uint32_t type = 0);
    bool wait_count(int code, uint32_t type, size_t n, std::chrono::milliseconds limit = 10s);

  private:
    int ioctl(unsigned long cmd, void *arg);
    std::string root_;
    int fd_ = -1;
    std::vector<vk_event_t> seen_;
};

std::string read_file(const std::string &path);
std::vector<std::string> lines(const std::string &text);

} // namespace testnode
