// The node's processors running applets' host builds in place of their images:
// each applet the pre-boot side runs is a native entry (ramquell_main, ...) run
// on a simulated machine's core, the one the controller's run request names.
// The machine's print buffer, memory result record and mailbox are the node
// memory the controller reaches, so requests go to the real controller.
//
// The applet runs on a thread of its own in lockstep with the node's steps: a
// step lets it go on until it next reads cmdsts (waiting for the controller)
// or returns. A fault stops the core, as a hung processor would: only the
// controller's timeout ends the run then.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "preboot.h"

namespace appletsim
{

class NodeCores
{
  public:
    NodeCores(Machine &m, l0sim::node_memory &mem);
    ~NodeCores();
    NodeCores(const NodeCores &) = delete;
    NodeCores &operator=(const NodeCores &) = delete;

    // The pre-boot script that runs entry for an applet file.
    l0sim::applet_script script(Machine::Entry entry);

    std::vector<std::string> faults; // why a core stopped, in order

  private:
    class Run;
    std::shared_ptr<Run> current_;
    Machine &m_;
};

} // namespace appletsim
