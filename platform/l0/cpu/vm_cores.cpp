/*
 * Runs an applet on a virtual processor and answers its exits from the processor model, while the
 * controller's steps poll for the result. The action made by script() stops the run before it,
 * reads the entry from node memory and starts a Run on its own thread; later calls only step that
 * Run. The thread fetches the core's Vcpu and stays in run_core until the applet returns, faults,
 * meets a limit or is cancelled. The result passes back under the Run's mutex, and fault reports
 * collect under the owner's. A Vcpu is kept for the next run only if main returned.
 */
#include "vm_cores.h"

#include <condition_variable>
#include <cstdio>
#include <optional>
#include <thread>

#include "l0_mailbox.h"

namespace appletsim
{
namespace
{

// A step of the node gives a running core this long to finish or to ask the
// controller something: the controller's clock moves a millisecond a poll, so
// the core gets about as much real time as the controller's timeouts allow.
constexpr auto kSlice = std::chrono::milliseconds(1);

// Three 8-byte entries fill 0x18 bytes, which is why kReturnStub sits at kResidentBase + 0x18.
// Their order fixes the selectors in core_start: 8 for code, 0x10 for data.
constexpr u64 kGdt[3] = {0, 0x00CF9A000000FFFFULL,
                         0x00CF92000000FFFFULL};       // null, flat code, flat data
// The displacement 0xFD is -3, counted from the end of the three bytes, so the jump lands on
// offset 0.
constexpr unsigned char kStub[3] = {0xF4, 0xEB, 0xFD}; // hlt; jmp back to the hlt

// Kicks the core once its time is up, unless the run ends first.
class Watchdog
{
  public:
    Watchdog(Vcpu &cpu, std::chrono::milliseconds time)
        : thread_([this, &cpu, time] {
              std::unique_lock l(mu_);
              if (cv_.wait_for(l, time, [this] { return done_; }))
                  return;
              // Set before the kick and under the lock, so a run loop woken by this kick finds
              // fired() true.
              fired_ = true;
              cpu.kick();
          })
    {
    }
    // Joining here means no kick can come from this thread once run_core has returned, when the
    // caller may destroy the Vcpu.
    ~Watchdog()
    {
        {
            std::lock_guard l(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool fired()
    {
        std::lock_guard l(mu_);
        return fired_;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false, fired_ = false;
    // Declared last: the mutex, the condition variable and the flags must exist before the thread
    // that uses them starts.
    std::thread thread_;
};

// No exit kind reports a write to a control register, so the model's copies are refreshed from the
// core before it handles an MSR access.
void sync_control(Machine &m, Vcpu &cpu)
{
    u32 cr0, cr3, cr4;
    cpu.control(cr0, cr3, cr4);
    m.sync_control(cr0, cr3, cr4);
}

} // namespace

std::string CoreReport::text(unsigned core) const
{
    // Ten registers at eight digits each make 135 characters with their labels, so the text fits
    // with its terminator.
    char regs_text[160];
    std::snprintf(regs_text, sizeof regs_text,
                  " (eax=%08X ebx=%08X ecx=%08X edx=%08X esi=%08X edi=%08X ebp=%08X esp=%08X "
                  "eip=%08X eflags=%08X)",
                  regs.eax, regs.ebx, regs.ecx, regs.edx, regs.esi, regs.edi, regs.ebp, regs.esp,
                  regs.eip, regs.eflags);
    const char *how_text = how == Runaway ? "ran away" : how == Cancelled ? "cancelled" : "stopped";
    return "core " + std::to_string(core) + " " + how_text + ": " + why + regs_text;
}

CoreStart core_start(u32 entry)
{
    CoreStart s;
    s.regs.eip = entry;
    // The stack looks as it does just after a call: the return address at esp, the argument at esp
    // + 4. write_resident fills both words.
    s.regs.esp = kResidentBase - 8;
    s.cr0 = Core{}.cr0 | 1; // protected mode, otherwise as out of reset
    s.gdt_base = kResidentBase;
    // A descriptor table limit is the offset of the last valid byte, here 23.
    s.gdt_limit = sizeof kGdt - 1;
    s.code_selector = 1 * 8;
    s.data_selector = 2 * 8;
    return s;
}

// main is called as the dispatch code calls it: its return address is the
// HLT, its one argument the address of the posted data word.
void write_resident(Machine &m)
{
    for (unsigned i = 0; i < 3; ++i)
        m.write(kResidentBase + 8 * i, kGdt[i], 8);
    for (unsigned i = 0; i < sizeof kStub; ++i)
        m.write(kReturnStub + i, kStub[i], 1);
    m.write(kResidentBase - 8, kReturnStub, 4);
    m.write(kResidentBase - 4, SYNCAPI_DATA, 4);
}

// Alternates between running the core and answering its exit. MSR accesses the model refuses go
// back into the guest as #GP and the loop goes on; other model faults end the run.
CoreReport run_core(Machine &m, Vcpu &cpu, unsigned core, u32 entry, const RunLimits &limits,
                    const std::atomic<bool> &cancel)
{
    m.select(core);
    write_resident(m);
    Watchdog dog(cpu, limits.time);
    cpu.start(core_start(entry));

    CoreReport r;
    std::string gp; // the last #GP delivered, which a triple fault follows
    auto end = [&](CoreReport::How how, std::string why) {
        r.how = how;
        r.why = std::move(why);
        r.regs = cpu.regs();
        return r;
    };
    for (u64 exits = 0;; ++exits) {
        if (cancel)
            return end(CoreReport::Cancelled, "node reset");
        // Checked before the core runs again, so exactly limits.exits exits are handled before the
        // run counts as a runaway.
        if (exits == limits.exits)
            return end(CoreReport::Runaway,
                       "no stop within " + std::to_string(limits.exits) + " exits");
        const Exit e = cpu.run();
        try {
            m.select(core);
            switch (e.kind) {
            case Exit::Out:
                m.outl(e.port, static_cast<u32>(e.value));
                continue;
            case Exit::In:
                cpu.answer_in(m.inl(e.port));
                continue;
            case Exit::RdMsr:
                sync_control(m, cpu);
                cpu.answer_msr(m.rdmsr(e.msr), false);
                continue;
            case Exit::WrMsr:
                sync_control(m, cpu);
                m.wrmsr(e.msr, e.value);
                cpu.answer_msr(0, false);
                continue;
            case Exit::Interrupted:
                if (cancel)
                    return end(CoreReport::Cancelled, "node reset");
                if (dog.fired())
                    return end(CoreReport::Runaway,
                               "no stop within " + std::to_string(limits.time.count()) + " ms");
                // Neither cause holds, so this kick is a leftover: a watchdog may fire just as
                // main returns, and the kept Vcpu then reports it in its next run.
                continue;
            case Exit::Halt:
                r = end(CoreReport::Stopped, "HLT");
                // HLT is one byte long and eip already points past it. With the stub at
                // 0xFFFDF018, only 0xFFFDF019 means main returned; an HLT anywhere else is the
                // applet's own stop.
                if (r.regs.eip != kReturnStub + 1)
                    return r;
                r.how = CoreReport::Returned;
                r.ret = r.regs.eax;
                return r;
            case Exit::Shutdown:
                return end(CoreReport::Stopped,
                           gp.empty() ? "triple fault" : gp + ", then a triple fault");
            case Exit::Failed:
                return end(CoreReport::Stopped, e.why);
            }
        } catch (const GeneralProtection &f) {
            gp = f.what();
            cpu.answer_msr(0, true);
        } catch (const MachineFault &f) {
            return end(CoreReport::Stopped, f.what());
        }
    }
}

// One applet run on its own thread. The core runs in real time beside the
// controller; the node's steps only wait for it a little.
class VmCores::Run
{
  public:
    Run(VmCores &owner, unsigned core, u32 entry) : owner_(owner), core_(core), entry_(entry)
    {
        thread_ = std::thread([this] { body(); });
    }
    ~Run() { stop(); }

    std::optional<u32> step(l0sim::node_memory &mem)
    {
        std::unique_lock l(mu_);
        const auto until = std::chrono::steady_clock::now() + kSlice;
        // The core's mailbox writes do not signal the condition variable, so the command word is
        // looked at again every 50 microseconds; only the end of the run wakes the wait early.
        while (!done_ && std::chrono::steady_clock::now() < until &&
               (mem.load32(SYNCAPI_CMDSTS) & 0xFFFF0000u) != SYNCAPI_REQUEST)
            cv_.wait_for(l, std::chrono::microseconds(50));
        // A core that stopped in another way gives no value here, so the controller goes on
        // waiting until its own timeout.
        if (done_ && report_.how == CoreReport::Returned)
            return report_.ret;
        return std::nullopt;
    }

    // Stops the core wherever it is; a reset takes the processor from the applet.
    void stop()
    {
        // After the first stop the thread is no longer joinable, so the destructor may call this
        // again.
        if (!thread_.joinable())
            return;
        {
            // The lock keeps cpu_ alive during the kick, because body() clears it under the same
            // lock before it drops the Vcpu. If cpu_ is not set yet, run_core sees cancel_ before
            // its first run. The lock must be released before the join, since body() needs it to
            // finish.
            std::lock_guard l(mu_);
            cancel_ = true;
            if (cpu_)
                cpu_->kick();
        }
        thread_.join();
    }

  private:
    void body()
    {
        CoreReport r;
        try {
            std::unique_ptr<Vcpu> &slot = owner_.vcpu(core_);
            {
                std::lock_guard l(mu_);
                cpu_ = slot.get();
            }
            r = run_core(owner_.m_, *slot, core_, entry_, owner_.limits_, cancel_);
            std::lock_guard l(mu_);
            cpu_ = nullptr;
            // A stopped processor comes back from the reset as a new one.
            if (r.how != CoreReport::Returned)
                slot.reset();
        } catch (const std::exception &e) {
            r.how = CoreReport::Stopped;
            r.why = e.what();
        }
        // A cancelled run is an ordinary reset, so it leaves no report.
        if (r.how == CoreReport::Stopped || r.how == CoreReport::Runaway) {
            std::lock_guard l(owner_.mu_);
            owner_.faults_.push_back(r.text(core_));
        }
        std::lock_guard l(mu_);
        cpu_ = nullptr;
        report_ = r;
        done_ = true;
        cv_.notify_all();
    }

    VmCores &owner_;
    const unsigned core_;
    const u32 entry_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> cancel_{false};
    Vcpu *cpu_ = nullptr;
    bool done_ = false;
    CoreReport report_;
    std::thread thread_;
};

VmCores::VmCores(Machine &m, l0sim::node_memory &mem, std::unique_ptr<Vm> vm, RunLimits limits)
    : m_(m), vm_(std::move(vm)), limits_(limits), vcpus_(m.cores())
{
    m.share(0, l0sim::node_memory::span, mem.at(0), [] {});
}

VmCores::~VmCores()
{
    // The run's thread uses the model, the limits and the slots, so it must end before the memory
    // is unshared and the members go.
    if (current_)
        current_->stop();
    m_.share(0, 0, nullptr, nullptr);
}

std::vector<std::string> VmCores::faults() const
{
    std::lock_guard l(mu_);
    return faults_;
}

// The slots have no lock: script() stops the previous run before it starts another, so one run's
// thread at a time gets here.
std::unique_ptr<Vcpu> &VmCores::vcpu(unsigned core)
{
    // A core number the machine lacks throws here; body() catches it and reports the core as
    // stopped.
    std::unique_ptr<Vcpu> &slot = vcpus_.at(core);
    if (!slot)
        slot = vm_->vcpu(m_.core(core).cpuid);
    return slot;
}

l0sim::applet_script VmCores::script()
{
    return [this](const l0sim::applet_ctx &ctx) {
        // Empty until the action is first called; the mutable lambda keeps its own copy, so the
        // applet starts once and later calls step the same run.
        std::shared_ptr<Run> run;
        const unsigned core = static_cast<unsigned>(ctx.core);
        return std::vector<l0sim::action>{
            l0sim::act_call([this, run, core](l0sim::node_memory &mem,
                                              uint32_t) mutable -> std::optional<uint32_t> {
                if (!run) {
                    if (current_)
                        current_->stop();
                    current_.reset();
                    run = std::make_shared<Run>(*this, core, mem.load32(SYNCAPI_CALLDEST));
                    current_ = run;
                }
                return run->step(mem);
            })};
    };
}

} // namespace appletsim
