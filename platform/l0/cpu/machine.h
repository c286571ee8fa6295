// The simulated node an applet's host build runs on: processors with CPUID
// and MSRs, the northbridges' configuration space behind ports 0xCF8/0xCFC,
// control registers with a PAE walk, sparse physical memory, the ECC
// scrubber, the microcode loader, and the controller's side of the mailbox.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace appletsim
{

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The processor stopped the applet: #GP, #PF, #UD, or a loop the model ended
// because nothing would ever end it but the controller's timeout.
struct MachineFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A #GP the processor raises for an access it does not implement (an MSR it
// lacks). A back-end that runs real instructions delivers it to the guest.
struct GeneralProtection : MachineFault {
    using MachineFault::MachineFault;
};

// A quit request: the controller never answers it.
struct AppletQuit {
    u32 code;
    u32 data;
};

struct CpuidRegs {
    u32 eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct Core {
    u32 apic_id = 0;
    std::map<u32, CpuidRegs> cpuid;
    std::map<u32, u64> msr;
    u32 cr0 = 0x60000010; // caches disabled, as out of reset
    u32 cr3 = 0;
    u32 cr4 = 0;
    std::unordered_map<u64, u64> tlb; // 2 MB virtual frame -> physical frame
};

struct MsrWrite {
    unsigned core;
    u32 msr;
    u64 value;
};

struct RunResult {
    enum How { Returned, Quit, Fault } how = Returned;
    int ret = 0;       // main's return when Returned
    u32 quit_code = 0; // low 12 bits of a quit request
    u32 quit_data = 0; // data word posted with it
    std::string fault;
};

class Machine
{
  public:
    using Entry = int (*)(u32 *);

    // Every core of every package gets the same signature; core 0 is the
    // bootstrap processor.
    Machine(unsigned packages, unsigned cores_per_package, u32 signature);
    ~Machine();

    unsigned cores() const { return static_cast<unsigned>(cores_.size()); }
    unsigned cores_per_package() const { return per_package_; }
    Core &core(unsigned i) { return cores_.at(i); }
    void set_cpuid_all(u32 fn, CpuidRegs regs);
    void set_msr_all(u32 msr, u64 value);

    // Runs an applet's main on one core the way the dispatch applet does.
    RunResult run(unsigned core, Entry entry, u32 data);

    // A run that touches the hardware more often than this has run away and
    // is stopped with a MachineFault; 0: no bound.
    void access_bound(u64 accesses) { access_bound_ = accesses; }

    // For a back-end whose cores run real instructions: the core whose exits
    // the calls below answer, and its control registers as the guest left them.
    void select(unsigned core);
    void sync_control(u32 cr0, u32 cr3, u32 cr4);

    // Physical memory, after aliasing and stuck bits.
    u64 read(u64 pa, unsigned size) const;
    void write(u64 pa, u64 value, unsigned size);
    void load(u64 pa, const void *bytes, std::size_t len);
    // Physical addresses wrap at this power of two (a mis-sized memory).
    void alias_at(u64 size) { alias_ = size; }
    void stick_bit(u64 pa, unsigned bit, bool value);
    // Physical addresses of every 2 MB non-temporal clear, in order.
    const std::vector<u64> &cleared() const { return cleared_; }
    std::size_t resident_pages() const { return pages_.size(); }

    // Northbridge configuration space of device 0x18 + package.
    u32 pci(u32 dev, u32 fn, u32 reg) const;
    void set_pci(u32 dev, u32 fn, u32 reg, u32 value);
    std::vector<std::array<u32, 4>> pci_writes; // dev, fn, reg, value

    // Once started, the scrubber's top address bit rises after this many
    // reads of its register and falls after as many more; 0: never.
    void scrub_pass_after(unsigned reads) { scrub_reads_ = reads; }

    // Whether the microcode loader takes the patches it is handed.
    void accept_patches(bool accept) { accept_patches_ = accept; }
    std::vector<u32> patch_loads; // addresses handed to the loader

    // Physical [base, base + len) is the given bytes, the node memory the blade
    // controller also reaches, and the controller there is the real one: the
    // model no longer posts or answers the mailbox, and every read of cmdsts
    // first calls wait, which lets the controller go on.
    void share(u64 base, u64 len, unsigned char *bytes, std::function<void()> wait);

    std::vector<MsrWrite> msr_writes;
    std::vector<std::string> printed; // the controller's log of print requests
    u32 cmdsts() const { return static_cast<u32>(read(0xFFFFFFE0, 4)); }

    // The hardware-access back-end's view: the running core.
    static Machine &current();
    void cpuid(u32 fn, u32 regs[4]);
    u64 rdmsr(u32 msr);
    void wrmsr(u32 msr, u64 value);
    void outl(u32 port, u32 value);
    u32 inl(u32 port);
    u32 cr(int n) const;
    void set_cr(int n, u32 value);
    void invlpg(u32 va);
    u64 cpu_read(u32 va, unsigned size);
    void cpu_write(u32 va, u64 value, unsigned size);
    void cpu_clear_2mb(u32 va);

  private:
    using Page = std::array<unsigned char, 4096>;
    struct Stuck {
        unsigned char mask = 0, value = 0;
    };

    u64 phys(u64 pa) const { return alias_ ? (pa & (alias_ - 1)) : pa; }
    unsigned char *shared(u64 pa, unsigned size) const;
    u64 translate(u32 va);
    void mailbox_request(u32 value);
    u32 config_read(u32 dev, u32 fn, u32 reg);
    void check_msr(u32 msr, const char *op) const;
    unsigned width_for_cores() const;

    std::vector<Core> cores_;
    unsigned per_package_;
    unsigned running_ = 0;
    std::unordered_map<u64, std::unique_ptr<Page>> pages_;
    std::map<u64, Stuck> stuck_;
    u64 alias_ = 0;
    u64 access_bound_ = 100'000'000;
    u64 accesses_ = 0;
    std::vector<u64> cleared_;
    std::map<u64, u32> pci_;
    std::map<u32, u64> scrub_polls_; // per device
    unsigned scrub_reads_ = 1;
    bool accept_patches_ = true;
    u32 cf8_ = 0;
    u64 shared_base_ = 0, shared_len_ = 0;
    unsigned char *shared_ = nullptr;
    std::function<void()> wait_;
};

} // namespace appletsim
