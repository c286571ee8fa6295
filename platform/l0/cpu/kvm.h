// KVM as the device behind the virtual processors (vcpu.h): one virtual
// machine per node whose guest physical memory is the node memory file,
// mapped shared, so what an applet writes the controller reads at the same
// physical address. Every MSR access leaves the kernel for the processor
// model (a filter denies them all, and denials exit to user space).
#pragma once

#include <memory>
#include <string>

#include "preboot.h"
#include "vcpu.h"

namespace appletsim
{

// Whether this machine can run the node's processors on KVM; why not, if not.
bool kvm_usable(std::string &why);

// The node's virtual machine; throws std::runtime_error saying what failed.
std::unique_ptr<Vm> kvm_vm(l0sim::node_memory &mem);

} // namespace appletsim
