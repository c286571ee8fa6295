// The node's processors in a cold start, on one of two back-ends over the
// same processor model (machine.h): the applets' host builds run natively
// (node_cores.h), or the loaded i386 images run on KVM (vm_cores.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"
#include "preboot.h"
#include "vm_cores.h"

namespace appletsim
{

enum class Backend { Host, Kvm };

// The setting that chooses the back-end: "host" or "kvm" by name, "auto" for
// KVM when this machine can open it, else the host build. Unset or empty: the
// host build, whose speed does not depend on the host's virtualisation (a
// nested KVM can run the memory applets hundreds of times slower than the
// cold start's time-outs allow).
constexpr const char *kBackendSetting = "WYRM_NODE_CPUS";

struct BackendChoice {
    Backend backend;
    std::string said; // which, and why, for the start-up line
};

// Throws std::invalid_argument for a value it does not know and
// std::runtime_error when KVM is asked for by name and cannot run here.
BackendChoice choose_backend(const char *setting,
                             const std::function<bool(std::string &why)> &kvm_usable);

// The choice for this process from its environment and this machine, said
// once on standard error.
Backend node_backend();

class NodeProcessors
{
  public:
    virtual ~NodeProcessors() = default;
    // The pre-boot script that runs the applet file on these processors.
    virtual l0sim::applet_script script(const std::string &file) = 0;
    // Why cores stopped, in order.
    virtual std::vector<std::string> faults() const = 0;
};

// host_entries: the host builds' entries by applet file name (the host
// back-end runs those; the KVM one runs whatever image was loaded).
std::unique_ptr<NodeProcessors> node_processors(Backend backend, Machine &m,
                                                l0sim::node_memory &mem,
                                                std::map<std::string, Machine::Entry> host_entries,
                                                RunLimits limits = {});

} // namespace appletsim
