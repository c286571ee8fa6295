/*
 * Chooses which back-end stands in for the node's processors and wraps it behind one interface.
 * choose_backend() decides from the setting and a KVM probe, node_backend() makes that decision
 * for the process and reports it, and node_processors() builds the matching adapter. Each adapter
 * turns an applet file name into a pre-boot script and passes on the reasons cores stopped.
 */
#include "processors.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "kvm.h"
#include "node_cores.h"

namespace appletsim
{
namespace
{

class HostProcessors : public NodeProcessors
{
  public:
    // Keeps references to the machine and shares the node memory with it until destroyed, so both
    // must outlive this object.
    HostProcessors(Machine &m, l0sim::node_memory &mem,
                   std::map<std::string, Machine::Entry> entries)
        : cores_(m, mem), entries_(std::move(entries))
    {
    }
    l0sim::applet_script script(const std::string &file) override
    {
        auto it = entries_.find(file);
        // An applet without a native entry fails when its script is asked for, not when the node
        // runs it.
        if (it == entries_.end())
            throw std::invalid_argument("no host build of " + file);
        // The script refers back to cores_, so it must not be run after this object is gone.
        return cores_.script(it->second);
    }
    std::vector<std::string> faults() const override { return cores_.faults; }

  private:
    NodeCores cores_;
    const std::map<std::string, Machine::Entry> entries_;
};

class KvmProcessors : public NodeProcessors
{
  public:
    KvmProcessors(Machine &m, l0sim::node_memory &mem, RunLimits limits)
        : cores_(m, mem, kvm_vm(mem), limits)
    {
    }
    // The file name is ignored because the image already loaded in node memory is what runs.
    l0sim::applet_script script(const std::string &) override { return cores_.script(); }
    std::vector<std::string> faults() const override { return cores_.faults(); }

  private:
    VmCores cores_;
};

} // namespace

BackendChoice choose_backend(const char *setting,
                             const std::function<bool(std::string &)> &kvm_usable)
{
    // An unset variable counts as empty. Host, unknown and empty settings are settled before the
    // probe, so KVM is only tried for "kvm" and "auto".
    const std::string want = setting ? setting : "";
    if (want == "host")
        return {Backend::Host,
                "the applets' host builds (" + std::string(kBackendSetting) + "=host)"};
    if (want != "kvm" && want != "auto" && !want.empty())
        throw std::invalid_argument(std::string(kBackendSetting) + "=" + want +
                                    ": not host, kvm or auto");
    if (want.empty())
        return {Backend::Host, "the applets' host builds (" + std::string(kBackendSetting) +
                                   "=kvm or auto runs the i386 images on KVM)"};
    std::string why;
    if (kvm_usable(why))
        return {Backend::Kvm, "the i386 images on KVM"};
    // The probe's reason is an error when KVM was named, but with "auto" it only goes into the
    // text of the fallback to the host builds.
    if (want == "kvm")
        throw std::runtime_error(std::string(kBackendSetting) + "=kvm, but " + why);
    return {Backend::Host, "the applets' host builds (" + why + ")"};
}

Backend node_backend()
{
    // Decided on the first call and kept, so later changes to the environment have no effect. If
    // the choice throws, nothing is kept and the next call tries again.
    static const BackendChoice choice = [] {
        BackendChoice c = choose_backend(std::getenv(kBackendSetting), kvm_usable);
        std::fprintf(stderr, "node processors: %s\n", c.said.c_str());
        return c;
    }();
    return choice.backend;
}

std::unique_ptr<NodeProcessors> node_processors(Backend backend, Machine &m,
                                                l0sim::node_memory &mem,
                                                std::map<std::string, Machine::Entry> host_entries,
                                                RunLimits limits)
{
    // KVM makes no use of host_entries, and the host back-end makes none of limits.
    if (backend == Backend::Kvm)
        return std::make_unique<KvmProcessors>(m, mem, limits);
    return std::make_unique<HostProcessors>(m, mem, std::move(host_entries));
}

} // namespace appletsim
