/*
 * Sets up a Machine with the single nid 0 in a temporary directory, and on a successful start
 * publishes that node's root through the environment.
 */
#include "one_node.h"

#include "sysroot/sysroot.h"
#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <sys/stat.h>

namespace sim
{

OneNode::OneNode(OneNodeConfig cfg) : dir_(std::make_unique<testsupport::TempDir>("node"))
{
    if (cfg.open_to_others)
        chmod(dir_->path().c_str(), 0755);
    MachineConfig m;
    m.dir = dir_->path().string();
    m.nids = {0};
    m.host = cfg.host;
    m.host_args = std::move(cfg.args);
    m.ready_timeout_ms = cfg.ready_timeout_ms;
    machine_ = std::make_unique<Machine>(m);
}

OneNode::~OneNode()
{
    machine_.reset(); // the node goes before its directory
}

bool OneNode::start()
{
    if (!machine_->start())
        return false;
    // The variable is process-wide and replaces an earlier value, so the node started last is the
    // one it names.
    setenv(SR_ROOT_ENV, machine_->root(0).c_str(), 1);
    return true;
}

bool OneNode::stop()
{
    return machine_->stop();
}

} // namespace sim
