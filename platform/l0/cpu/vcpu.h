// A virtual processor that runs an applet image's real instructions, as narrow
// as the run loop needs: the start state, run to the next exit, answer it, read
// the registers. KVM is one device behind it (kvm.h); tests put a scripted one.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "machine.h"

namespace appletsim
{

// The general registers a 32-bit applet uses.
struct Regs {
    u32 eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0, esp = 0, eip = 0, eflags = 2;
};

// A core's state at an applet's entry: flat 32-bit protected mode, paging off.
struct CoreStart {
    Regs regs;
    u32 cr0 = 0, cr3 = 0, cr4 = 0;
    u32 gdt_base = 0;
    u16 gdt_limit = 0;
    u16 code_selector = 0, data_selector = 0;
};

// Why a virtual processor stopped running.
struct Exit {
    enum Kind { In, Out, RdMsr, WrMsr, Halt, Shutdown, Interrupted, Failed } kind = Failed;
    u16 port = 0;    // In, Out: a 4-byte access
    u32 msr = 0;     // RdMsr, WrMsr
    u64 value = 0;   // Out: the data; WrMsr: the value
    std::string why; // Failed: what the device said
};

class Vcpu
{
  public:
    virtual ~Vcpu() = default;
    virtual void start(const CoreStart &s) = 0;
    // Runs until the next exit; the answer to the last one goes in first.
    virtual Exit run() = 0;
    virtual void answer_in(u32 value) = 0;
    // gp: the access raises #GP in the guest instead (value is then unused).
    virtual void answer_msr(u64 value, bool gp) = 0;
    virtual Regs regs() = 0;
    virtual void control(u32 &cr0, u32 &cr3, u32 &cr4) = 0;
    // From any thread: the current run, or the next, returns Interrupted.
    virtual void kick() = 0;
};

// One virtual machine per node; its guest physical memory is the node memory.
class Vm
{
  public:
    virtual ~Vm() = default;
    // A new virtual processor with the CPUID leaves of a core of the model.
    virtual std::unique_ptr<Vcpu> vcpu(const std::map<u32, CpuidRegs> &cpuid) = 0;
};

} // namespace appletsim
