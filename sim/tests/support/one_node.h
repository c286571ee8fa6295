// One node host for a test program: started in a fresh directory under /tmp
// and made the node this process's seam calls reach; stopped and removed by
// stop(). Other users' processes reach the node when it is opened to them.
#pragma once

#include "machine.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport
{
class TempDir;
}

namespace sim
{

struct OneNodeConfig {
    std::string host = SIM_NODEHOST;
    std::vector<std::string> args; // given to the host after its nid and root
    bool open_to_others = false;   // the directory readable by every user
    int ready_timeout_ms = 0;      // 0: the machine's default
};

class OneNode
{
  public:
    explicit OneNode(OneNodeConfig cfg);
    ~OneNode();
    OneNode(const OneNode &) = delete;
    OneNode &operator=(const OneNode &) = delete;

    // Starts the node and points SIMNODE_ROOT at it; error() says why not.
    bool start();
    // Stops the node: true when its host ended cleanly.
    bool stop();
    Machine &machine() { return *machine_; }
    std::string root() const { return machine_->root(0); }
    const std::string &error() const { return machine_->error(); }

  private:
    std::unique_ptr<testsupport::TempDir> dir_;
    std::unique_ptr<Machine> machine_;
};

} // namespace sim
