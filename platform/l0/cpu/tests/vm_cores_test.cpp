// The run loop of the images' back-end over a scripted virtual processor: what
// a core starts with, how the model answers its exits, and how a core that
// faults or runs away is stopped. KVM itself is exercised by the cold-start
// table where /dev/kvm is usable.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <testsupport/temp_dir.h>

#include "hw.h"
#include "l0_mailbox.h"
#include "processors.h"
#include "vm_cores.h"

namespace
{

using namespace appletsim;
using namespace std::chrono_literals;

Exit io(Exit::Kind kind, u16 port, u32 value = 0)
{
    Exit e;
    e.kind = kind;
    e.port = port;
    e.value = value;
    return e;
}

Exit msr(Exit::Kind kind, u32 index, u64 value = 0)
{
    Exit e;
    e.kind = kind;
    e.msr = index;
    e.value = value;
    return e;
}

Exit plain(Exit::Kind kind, std::string why = {})
{
    Exit e;
    e.kind = kind;
    e.why = std::move(why);
    return e;
}

// A guest that makes the exits it is given, then spins without exits until
// kicked.
class FakeVcpu : public Vcpu
{
  public:
    explicit FakeVcpu(std::deque<Exit> exits = {}) : exits_(std::move(exits)) {}

    void start(const CoreStart &s) override
    {
        started = s;
        regs_ = s.regs;
    }
    Exit run() override
    {
        std::unique_lock l(mu_);
        if (!kicked_ && !exits_.empty()) {
            Exit e = exits_.front();
            exits_.pop_front();
            if (e.kind == Exit::Halt) {
                regs_.eip = halt_eip ? halt_eip : kReturnStub + 1;
                regs_.eax = halt_eax;
            }
            return e;
        }
        cv_.wait(l, [this] { return kicked_; });
        kicked_ = false;
        return plain(Exit::Interrupted);
    }
    void answer_in(u32 value) override { answers.push_back(value); }
    void answer_msr(u64 value, bool gp) override { answers.push_back(gp ? ~0ULL : value); }
    Regs regs() override { return regs_; }
    void control(u32 &cr0, u32 &cr3, u32 &cr4) override
    {
        cr0 = started.cr0;
        cr3 = started.cr3;
        cr4 = started.cr4;
    }
    void kick() override
    {
        std::lock_guard l(mu_);
        kicked_ = true;
        cv_.notify_all();
    }

    CoreStart started;
    std::vector<u64> answers; // in order; a #GP shows as all ones
    u32 halt_eip = 0;         // where a HLT stops; 0: main's return
    u32 halt_eax = 0;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Exit> exits_;
    bool kicked_ = false;
    Regs regs_;
};

struct OneRun {
    Machine m{1, 2, 0x00100F22};
    std::atomic<bool> cancel{false};
    RunLimits limits;

    CoreReport go(FakeVcpu &cpu, unsigned core = 0, u32 entry = 0xFFFF0040)
    {
        return run_core(m, cpu, core, entry, limits, cancel);
    }
};

u64 descriptor(Machine &m, const CoreStart &s, u16 selector)
{
    EXPECT_LE(selector + 7u, s.gdt_limit + 0u);
    return m.read(s.gdt_base + selector, 8);
}

TEST(VmCores, CoreStartsAtTheEntryAsTheDispatchCodeCallsMain)
{
    OneRun r;
    FakeVcpu cpu({plain(Exit::Halt)});
    cpu.halt_eax = 7;
    const CoreReport rep = r.go(cpu, 0, 0xFFFF0040);
    ASSERT_EQ(rep.how, CoreReport::Returned) << rep.why;
    EXPECT_EQ(rep.ret, 7u);

    const CoreStart &s = cpu.started;
    EXPECT_EQ(s.regs.eip, 0xFFFF0040u);
    // Protected mode, paging off; no interrupts.
    EXPECT_TRUE(s.cr0 & 1);
    EXPECT_FALSE(s.cr0 & CR0_PG);
    EXPECT_FALSE(s.regs.eflags & (1u << 9));
    // main's return address is a HLT, its argument the posted data word.
    const u32 ret = static_cast<u32>(r.m.read(s.regs.esp, 4));
    EXPECT_EQ(r.m.read(ret, 1), 0xF4u);
    EXPECT_EQ(r.m.read(s.regs.esp + 4, 4), SYNCAPI_DATA);
    // Flat 4 GB segments: present, base 0, limit 0xFFFFF in pages, 32-bit.
    for (u16 sel : {s.code_selector, s.data_selector}) {
        const u64 d = descriptor(r.m, s, sel);
        EXPECT_EQ(d & 0xFFFF, 0xFFFFu) << sel;
        EXPECT_EQ((d >> 48) & 0xF, 0xFu) << sel;
        EXPECT_EQ(((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24), 0u) << sel;
        EXPECT_EQ((d >> 47) & 1, 1u) << sel; // present
        EXPECT_EQ((d >> 54) & 3, 3u) << sel; // 32-bit, 4 KB granularity
    }
    EXPECT_EQ((descriptor(r.m, s, s.code_selector) >> 43) & 1, 1u); // executable
    EXPECT_EQ((descriptor(r.m, s, s.data_selector) >> 41) & 1, 1u); // writable
    // The stack and the resident part stay mapped when an applet pages: the top 2 MB.
    EXPECT_GE(s.regs.esp, 0xFFE00000u);
}

TEST(VmCores, ExitsAreAnsweredByTheModel)
{
    OneRun r;
    r.m.set_pci(0x18, 1, 0x44, 0x003F0000);
    r.m.set_pci(0x18, 3, 0x58, 0);
    // A patch whose id the loader reports as the level once loaded.
    const u32 patch = 0x00100000;
    r.m.write(patch + 4, 0x01000083, 4);
    FakeVcpu cpu({io(Exit::Out, 0xCF8, pci_cfg_addr(0x18, 1, 0x44)), io(Exit::In, 0xCFC),
                  io(Exit::Out, 0xCF8, pci_cfg_addr(0x18, 3, 0x58)),
                  io(Exit::Out, 0xCFC, 0x06060601), msr(Exit::RdMsr, 0x1B),
                  msr(Exit::WrMsr, 0xC0010020, patch), msr(Exit::RdMsr, 0x8B), plain(Exit::Halt)});
    const CoreReport rep = r.go(cpu, 1);
    ASSERT_EQ(rep.how, CoreReport::Returned) << rep.why;
    // Core 1 is no bootstrap processor: bit 8 of its APIC base is clear.
    EXPECT_EQ(cpu.answers, (std::vector<u64>{0x003F0000, 0xFEE00800, 0, 0x01000083}));
    EXPECT_EQ(r.m.pci(0x18, 3, 0x58), 0x06060601u);
    EXPECT_EQ(r.m.patch_loads, std::vector<u32>{patch});
    EXPECT_EQ(r.m.core(1).msr[0x8B], 0x01000083u);
    EXPECT_EQ(r.m.core(0).msr.count(0x8B), 0u);
}

TEST(VmCores, FaultsStopTheCoreWithItsRegisters)
{
    struct Case {
        const char *name;
        std::deque<Exit> exits;
        u32 halt_eip;
        std::string why;
        std::vector<u64> answers;
    } cases[] = {
        {"unknown MSR",
         {msr(Exit::RdMsr, 0xC0019999), plain(Exit::Shutdown)},
         0,
         "#GP: rdmsr of unimplemented MSR 0xC0019999, then a triple fault",
         {~0ULL}},
        {"unknown MSR written",
         {msr(Exit::WrMsr, 0x10, 1), plain(Exit::Shutdown)},
         0,
         "#GP: wrmsr of unimplemented MSR 0x00000010, then a triple fault",
         {~0ULL}},
        {"exception", {plain(Exit::Shutdown)}, 0, "triple fault", {}},
        {"unmodelled port", {io(Exit::Out, 0x80, 1)}, 0, "write to unmodelled port", {}},
        {"device failure",
         {plain(Exit::Failed, "entry failed, hardware reason 0x21")},
         0,
         "entry failed, hardware reason 0x21",
         {}},
        {"HLT of its own", {plain(Exit::Halt)}, 0xFFFF0123, "HLT", {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        OneRun r;
        FakeVcpu cpu(c.exits);
        cpu.halt_eip = c.halt_eip;
        const CoreReport rep = r.go(cpu);
        EXPECT_EQ(rep.how, CoreReport::Stopped);
        EXPECT_EQ(rep.why, c.why);
        EXPECT_EQ(cpu.answers, c.answers);
        const std::string text = rep.text(0);
        EXPECT_EQ(text.rfind("core 0 stopped: " + c.why, 0), 0u) << text;
        EXPECT_NE(text.find("eip="), std::string::npos) << text;
    }
}

TEST(VmCores, RunawayCoreIsStoppedWithinItsBounds)
{
    {
        SCOPED_TRACE("exits");
        OneRun r;
        r.limits.exits = 100;
        std::deque<Exit> forever(1000, io(Exit::In, 0xCFC));
        FakeVcpu cpu(forever);
        const CoreReport rep = r.go(cpu);
        EXPECT_EQ(rep.how, CoreReport::Runaway);
        EXPECT_EQ(rep.why, "no stop within 100 exits");
        EXPECT_EQ(cpu.answers.size(), 100u);
    }
    {
        SCOPED_TRACE("time: a loop that makes no exit");
        OneRun r;
        r.limits.time = 20ms;
        FakeVcpu cpu;
        const CoreReport rep = r.go(cpu);
        EXPECT_EQ(rep.how, CoreReport::Runaway);
        EXPECT_EQ(rep.why, "no stop within 20 ms");
    }
    {
        SCOPED_TRACE("a node reset cancels the run");
        OneRun r;
        r.limits.time = std::chrono::hours(1);
        FakeVcpu cpu;
        std::thread reset([&] {
            r.cancel = true;
            cpu.kick();
        });
        const CoreReport rep = r.go(cpu);
        reset.join();
        EXPECT_EQ(rep.how, CoreReport::Cancelled);
    }
}

// A virtual machine whose processors are scripted by the test, in order of creation.
class FakeVm : public Vm
{
  public:
    explicit FakeVm(std::vector<std::deque<Exit>> scripts) : scripts_(std::move(scripts)) {}
    std::unique_ptr<Vcpu> vcpu(const std::map<u32, CpuidRegs> &cpuid) override
    {
        apic_ids.push_back(cpuid.at(1).ebx >> 24);
        auto cpu = std::make_unique<FakeVcpu>(scripts_.at(apic_ids.size() - 1));
        return cpu;
    }
    std::vector<u32> apic_ids; // of each processor made

  private:
    std::vector<std::deque<Exit>> scripts_;
};

// The pre-boot side runs loaded images on the virtual machine's processors;
// a processor that stopped is replaced by a fresh one at the next run.
TEST(VmCores, StoppedProcessorComesBackAsANewOne)
{
    testsupport::TempDir dir{"vmcores"};
    const std::string path = dir.path().string() + "/memory";
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, l0sim::node_memory::span), 0);
        close(fd);
    }
    l0sim::node_memory mem(path);
    l0sim::preboot pre(mem);
    Machine m(1, 2, 0x00100F22);
    auto vm = std::make_unique<FakeVm>(std::vector<std::deque<Exit>>{
        {plain(Exit::Shutdown)}, {msr(Exit::RdMsr, 0x1B), plain(Exit::Halt)}});
    FakeVm &fake = *vm;
    VmCores cores(m, mem, std::move(vm));
    pre.set_script("image", cores.script());
    pre.loaded(0xFFFF0000, "image");

    pre.hold(false);
    mem.store32(SYNCAPI_CMDSTS, SYNCAPI_PHASE1);
    pre.step(); // the dispatch applet reports
    auto run_on = [&](unsigned core) {
        mem.store32(SYNCAPI_CALLDEST, 0xFFFF0000);
        mem.store32(SYNCAPI_CMDSTS, SYNCAPI_RUN + core);
        for (int i = 0; i < 2000 && (mem.load32(SYNCAPI_CMDSTS) & 0xFFFF0000u) == SYNCAPI_RUN; ++i)
            pre.step();
        return mem.load32(SYNCAPI_CMDSTS);
    };

    EXPECT_EQ(run_on(1), SYNCAPI_RUN + 1); // stopped: the controller's timeout ends it
    ASSERT_EQ(cores.faults().size(), 1u);
    EXPECT_EQ(cores.faults()[0].rfind("core 1 stopped: triple fault", 0), 0u) << cores.faults()[0];

    pre.hold(true);
    pre.hold(false);
    pre.step();
    EXPECT_EQ(run_on(1), SYNCAPI_DONE);
    EXPECT_EQ(fake.apic_ids, (std::vector<u32>{1, 1}));
    EXPECT_EQ(cores.faults().size(), 1u);
    // The model's memory is the node's: the resident part went there.
    EXPECT_EQ(*mem.at(kReturnStub), 0xF4);
}

TEST(NodeBackend, SettingOrMachineChooses)
{
    struct Case {
        const char *setting;
        bool usable;
        Backend want;
        const char *error; // the choice throws with this in its text
    } cases[] = {
        {nullptr, true, Backend::Host, nullptr},
        {"", true, Backend::Host, nullptr},
        {"auto", true, Backend::Kvm, nullptr},
        {"auto", false, Backend::Host, nullptr},
        {"host", true, Backend::Host, nullptr},
        {"kvm", true, Backend::Kvm, nullptr},
        {"kvm", false, Backend::Host, "WYRM_NODE_CPUS=kvm, but no device"},
        {"qemu", true, Backend::Host, "WYRM_NODE_CPUS=qemu: not host, kvm or auto"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        auto probe = [&](std::string &why) {
            why = "no device";
            return c.usable;
        };
        try {
            const BackendChoice got = choose_backend(c.setting, probe);
            EXPECT_EQ(c.error, nullptr);
            EXPECT_EQ(got.backend, c.want);
            if (!c.usable && c.want == Backend::Host) {
                EXPECT_NE(got.said.find("no device"), std::string::npos) << got.said;
            }
        } catch (const std::exception &e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

} // namespace
