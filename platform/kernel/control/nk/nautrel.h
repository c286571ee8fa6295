/*
 * The interconnect chip's side of the node platform, for the chip stand-in
 * and tests (never for module code): the chip's interrupt line, the
 * processor identity the driver checks, and the chip's place in the node's
 * boot and halt.
 */
#ifndef NK_NAUTREL_H
#define NK_NAUTREL_H

#include "nk/cxx_begin.h"
#include <functional>
#include <string>
#include "nk/cxx_end.h"

namespace nk
{

// The chip stand-in plugs in once per process: boot runs at every node boot
// (after the initcalls), halt at every node halt (after the modules are
// unloaded); hooked runs whenever a handler is hooked on the line.
struct NautrelPlug {
    std::function<void()> boot;
    std::function<void()> halt;
    std::function<void()> hooked;
};
void nautrel_plug(NautrelPlug plug);

// Runs the hooked handler once in hard interrupt context on `cpu`, on the
// calling thread. False when no handler is hooked.
bool nautrel_irq_run(int cpu = 0);
bool nautrel_irq_hooked();

// What CPUID answers on this node: the vendor string of leaf 0 and the
// CLFLUSH line size of leaf 1 (in bytes). An AMD Opteron with 64-byte
// lines unless a test says otherwise; every boot restores that.
void set_cpu_identity(const std::string &vendor, unsigned cache_line);
struct CpuIdentityScope {
    CpuIdentityScope(const std::string &vendor, unsigned cache_line)
    {
        set_cpu_identity(vendor, cache_line);
    }
    ~CpuIdentityScope() { set_cpu_identity("AuthenticAMD", 64); }
    CpuIdentityScope(const CpuIdentityScope &) = delete;
    CpuIdentityScope &operator=(const CpuIdentityScope &) = delete;
};

} // namespace nk

#endif
