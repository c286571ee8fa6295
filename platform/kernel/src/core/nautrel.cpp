// The interconnect chip's interrupt line, the processor identity and the
// chip stand-in's place in the node's boot and halt.
#include "internal.h"

#include "nk/nautrel.h"

#include <asm/nautrel.h>
#include <asm/processor.h>
#include <linux/errno.h>

namespace nk::core
{
namespace
{

// Handler, dev and running change only under mu. While running is set, a handler call is in
// progress outside the lock, and idle wakes whoever waits for it to end.
struct Line {
    std::mutex mu;
    std::condition_variable idle;
    nautrel_handler_t handler = nullptr;
    void *dev = nullptr;
    bool running = false;
};

Line &line()
{
    static Line l;
    return l;
}

struct Identity {
    std::mutex mu;
    std::string vendor = "AuthenticAMD";
    unsigned cache_line = 64;
};

Identity &identity()
{
    static Identity id;
    return id;
}

// Plugged from a static initializer of the chip stand-in: function-local, so
// it exists whatever the order of initialisation.
struct Plug {
    std::mutex mu;
    NautrelPlug plug;
};

Plug &plug_slot()
{
    static Plug p;
    return p;
}

// Returns a copy, so callers invoke its hooks with the slot unlocked.
NautrelPlug plug()
{
    Plug &p = plug_slot();
    std::lock_guard g(p.mu);
    return p.plug;
}

} // namespace

void nautrel_boot()
{
    // Each boot restores the default identity before the boot hook runs, so a hook that sets
    // another one has the last word.
    set_cpu_identity("AuthenticAMD", 64);
    if (auto p = plug(); p.boot)
        p.boot();
}

void nautrel_halt()
{
    // Runs before the line is locked, so the halt hook may itself call functions that take that
    // lock.
    if (auto p = plug(); p.halt)
        p.halt();
    Line &l = line();
    std::unique_lock lk(l.mu);
    if (l.handler)
        printk(KERN_WARNING "nk: nautrel interrupt still hooked at halt\n");
    // A handler still in flight finishes before the line forgets it.
    l.idle.wait(lk, [&] { return !l.running; });
    l.handler = nullptr;
    l.dev = nullptr;
}

} // namespace nk::core

namespace nk
{

void nautrel_plug(NautrelPlug p)
{
    core::Plug &slot = core::plug_slot();
    std::lock_guard g(slot.mu);
    slot.plug = std::move(p);
}

bool nautrel_irq_run(int cpu)
{
    core::Line &l = core::line();
    nautrel_handler_t h;
    void *dev;
    {
        std::unique_lock lk(l.mu);
        // One run at a time, as the platform delivers the interrupt.
        l.idle.wait(lk, [&] { return !l.running; });
        if (!l.handler)
            return false;
        h = l.handler;
        dev = l.dev;
        l.running = true;
    }
    // Needed on both the normal and the throwing path: if running stayed set, the next run,
    // unregister or halt would wait forever.
    auto done = [&] {
        std::lock_guard g(l.mu);
        l.running = false;
        l.idle.notify_all();
    };
    try {
        // The scope ends with the try block, before done() lets another run start.
        IrqScope irq(cpu);
        h(dev);
    } catch (...) {
        done();
        throw;
    }
    done();
    return true;
}

bool nautrel_irq_hooked()
{
    core::Line &l = core::line();
    std::lock_guard g(l.mu);
    return l.handler != nullptr;
}

void set_cpu_identity(const std::string &vendor, unsigned cache_line)
{
    core::Identity &id = core::identity();
    std::lock_guard g(id.mu);
    id.vendor = vendor;
    id.cache_line = cache_line;
}

} // namespace nk

int register_nautrel_interrupt(nautrel_handler_t handler, void *dev)
{
    if (nk::inject_should_fail("register_nautrel_interrupt"))
        return -ENOMEM;
    nk::core::Line &l = nk::core::line();
    {
        std::lock_guard g(l.mu);
        if (l.handler)
            return -EBUSY;
        l.handler = handler;
        l.dev = dev;
    }
    // Called after the line's lock is released, so the hook may deliver an interrupt at once
    // through nautrel_irq_run.
    if (auto p = nk::core::plug(); p.hooked)
        p.hooked();
    return 0;
}

void unregister_nautrel_interrupt(void *dev)
{
    nk::core::Line &l = nk::core::line();
    std::unique_lock lk(l.mu);
    if (l.dev != dev)
        return;
    // Clearing the handler first stops new runs; the wait then drains the current one, so the
    // caller may dispose of dev once this returns.
    l.handler = nullptr;
    l.dev = nullptr;
    l.idle.wait(lk, [&] { return !l.running; });
}

void cpuid(unsigned int op, unsigned int *eax, unsigned int *ebx, unsigned int *ecx,
           unsigned int *edx)
{
    nk::core::Identity &id = nk::core::identity();
    std::lock_guard g(id.mu);
    unsigned regs[4] = {0, 0, 0, 0}; // eax, ebx, ecx, edx
    if (op == 0) {
        char v[12] = {};
        // A longer vendor string is cut to 12 bytes and a shorter one is padded with zeros.
        std::memcpy(v, id.vendor.data(), std::min<size_t>(12, id.vendor.size()));
        regs[0] = 1;
        // "AuthenticAMD" splits into "Auth" in ebx, "enti" in edx and "cAMD" in ecx.
        std::memcpy(&regs[1], v, 4);     // ebx
        std::memcpy(&regs[3], v + 4, 4); // edx
        std::memcpy(&regs[2], v + 8, 4); // ecx
    } else if (op == 1) {
        regs[0] = 0x00020f12; // family 0Fh, an Opteron
        // Bits 8 to 15 carry the line size in 8-byte units: 64 / 8 = 8 gives 0x0800.
        regs[1] = ((id.cache_line / 8) & 0xff) << 8;
    }
    *eax = regs[0];
    *ebx = regs[1];
    *ecx = regs[2];
    *edx = regs[3];
}
