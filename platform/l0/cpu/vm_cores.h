// The node's processors running the applet images themselves on virtual
// processors (vcpu.h): each run starts a core at the image's entry the way the
// dispatch code calls main, and every exit is answered by the same processor
// model the host build runs on (machine.h): port I/O to the configuration
// space, MSRs (an MSR the model lacks raises #GP in the guest). HLT after
// main returns ends the run with main's return value.
//
// A core that faults (a triple fault, an exit the model cannot answer) or
// runs away (no stop within a bound of exits or of time) is stopped and
// reported with its registers; the controller's timeout then ends the run, as
// for a hung processor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine.h"
#include "preboot.h"
#include "vcpu.h"

namespace appletsim
{

struct RunLimits {
    u64 exits = 1'000'000;
    // Below the shortest timeout of the cold start's applets, so a runaway
    // core is reported before the controller gives up on it.
    std::chrono::milliseconds time{1500};
};

struct CoreReport {
    enum How { Returned, Stopped, Runaway, Cancelled } how = Stopped;
    u32 ret = 0;     // Returned: main's return value
    std::string why; // otherwise
    Regs regs;
    std::string text(unsigned core) const;
};

// Where the run's resident part lives in node memory: a flat GDT, the HLT
// main returns to, and the stack below them. Paging keeps the top 2 MB mapped
// one to one, so all of it stays reachable while an applet pages.
constexpr u32 kResidentBase = 0xFFFDF000;
constexpr u32 kReturnStub = kResidentBase + 0x18;

// The start state for an applet whose entry is entry, and the resident part
// it needs, written through the model into node memory.
CoreStart core_start(u32 entry);
void write_resident(Machine &m);

// Runs one applet on one core until it stops; cancel (with a kick) ends it early.
CoreReport run_core(Machine &m, Vcpu &cpu, unsigned core, u32 entry, const RunLimits &limits,
                    const std::atomic<bool> &cancel);

class VmCores
{
  public:
    // The model's memory becomes the node memory for the machine's lifetime.
    VmCores(Machine &m, l0sim::node_memory &mem, std::unique_ptr<Vm> vm, RunLimits limits = {});
    ~VmCores();
    VmCores(const VmCores &) = delete;
    VmCores &operator=(const VmCores &) = delete;

    // The pre-boot script that runs whatever image the controller loaded at calldest.
    l0sim::applet_script script();

    // Reports of the cores that stopped, in order.
    std::vector<std::string> faults() const;

  private:
    class Run;
    std::unique_ptr<Vcpu> &vcpu(unsigned core);

    Machine &m_;
    std::unique_ptr<Vm> vm_;
    const RunLimits limits_;
    std::vector<std::unique_ptr<Vcpu>> vcpus_; // by core
    std::shared_ptr<Run> current_;
    mutable std::mutex mu_;
    std::vector<std::string> faults_;
};

} // namespace appletsim
