/*
 * Models the processors, memory and configuration space that an applet's hardware calls act on.
 * run() marks this machine as the thread's running one and calls the applet's entry; the hw_
 * functions at the end find it through current() and act on the selected core. Virtual addresses
 * go through translate() and then read() or write(), which resolve the shared range and aliasing.
 * A fault or quit leaves the applet as a C++ exception that run() turns into a RunResult. Cores
 * share memory, configuration registers and the latched port address, but each has its own MSRs,
 * control registers and cached translations.
 */
#include "machine.h"

#include <cstdio>
#include <cstring>

#include "hw.h"
#include "l0_mailbox.h"

namespace appletsim
{
namespace
{

// The hw_ functions take no machine argument, so run() leaves theirs here. It is per thread
// because an applet may run on a thread other than its controller's.
thread_local Machine *running_machine = nullptr;

constexpr u32 kNbCfg = 0xC001001F;
constexpr u64 kExtCfg = 1ULL << 46;
constexpr u32 kPatchLoader = 0xC0010020;
constexpr u32 kPatchLevel = 0x8B;
// A poll the model will never satisfy is ended after this many more reads.
constexpr u64 kPollBound = 100000;

// The MSRs these processors implement; anything else raises #GP. A test may
// give a core more by setting them in its map.
constexpr u32 kImplementedMsrs[][2] = {
    {0x1B, 0x1B},   // APIC base
    {0x8B, 0x8B},   // patch level
    {0x200, 0x20F}, // variable-range MTRRs
    {0x250, 0x250},
    {0x258, 0x259},
    {0x268, 0x26F},           // fixed-range MTRRs
    {0x2FF, 0x2FF},           // MTRR default type
    {0xC0010010, 0xC001001F}, // SYSCFG, HWCR, I/O ranges, TOP_MEM, TOP_MEM2, NB_CFG
    {0xC0010020, 0xC0010020}, // patch loader
    {0xC0010030, 0xC0010035}, // processor name
    {0xC0011020, 0xC0011020}, // LS_CFG
    {0xC0011022, 0xC0011023}, // DC_CFG, BU_CFG
    {0xC001102A, 0xC001102A}, // BU_CFG2
};

// Device 0x18, function 3, register 0x58 gives 0x18030058. The low 16 bits leave room for extended
// registers up to 0xFFF.
u64 pci_key(u32 dev, u32 fn, u32 reg)
{
    return (u64{dev} << 24) | (u64{fn} << 16) | reg;
}

// Index of the highest set bit: 0x003F0000 gives 21. Both 0 and 1 give 0.
u32 top_bit(u32 v)
{
    u32 b = 0;
    while (v >>= 1)
        ++b;
    return b;
}

} // namespace

Machine::Machine(unsigned packages, unsigned cores_per_package, u32 signature)
    : cores_(packages * cores_per_package), per_package_(cores_per_package)
{
    const unsigned width = width_for_cores();
    for (unsigned p = 0; p < packages; ++p) {
        for (unsigned c = 0; c < cores_per_package; ++c) {
            Core &core = cores_[p * cores_per_package + c];
            // The package number sits above the core bits: with two cores per package the width is
            // 1, so core 1 of package 1 gets id 3.
            core.apic_id = (p << width) | c;
            core.cpuid[1] = {signature, core.apic_id << 24, 0, 0};
            core.cpuid[0x80000001] = {};
            core.cpuid[0x80000008] = {0, 0, cores_per_package - 1, 0};
            // Bit 11 enables the APIC; bit 8 marks the bootstrap processor and is set on the first
            // core alone.
            core.msr[0x1B] = 0xFEE00800 | (p == 0 && c == 0 ? 0x100 : 0);
        }
    }
}

Machine::~Machine()
{
    if (running_machine == this)
        running_machine = nullptr;
}

unsigned Machine::width_for_cores() const
{
    // Starting at 1 reserves a core bit even for a single-core package, whose ids then go up in
    // twos; three or four cores give 2.
    unsigned width = 1;
    while ((1u << width) < per_package_)
        ++width;
    return width;
}

void Machine::set_cpuid_all(u32 fn, CpuidRegs regs)
{
    for (Core &c : cores_) {
        CpuidRegs r = regs;
        // The top byte of EBX in function 1 is the core's own APIC id, so the caller's top byte is
        // replaced to keep the ids distinct.
        if (fn == 1)
            r.ebx = (regs.ebx & 0x00FFFFFF) | (c.apic_id << 24);
        c.cpuid[fn] = r;
    }
}

// Setting an MSR also makes it implemented, since check_msr() accepts whatever is in the core's
// map. These values are not logged in msr_writes.
void Machine::set_msr_all(u32 msr, u64 value)
{
    for (Core &c : cores_)
        c.msr[msr] = value;
}

RunResult Machine::run(unsigned core, Entry entry, u32 data)
{
    if (core >= cores_.size())
        throw std::out_of_range("no such core");
    // With a shared mailbox the node's resident code has posted the run and posts its end.
    if (!wait_) {
        write(SYNCAPI_DATA, data, 4);
        // The data word is posted before the command. Both use write() rather than cpu_write(), so
        // they are not taken for requests from the applet.
        write(SYNCAPI_CMDSTS, SYNCAPI_RUN + core, 4);
    }
    running_ = core;
    running_machine = this;
    accesses_ = 0;
    RunResult r;
    u32 word = data;
    try {
        r.ret = entry(&word);
        // Zero reports done; any other return posts its low 16 bits, so -1 posts 0xFFFF. A quit or
        // fault skips this and leaves cmdsts as the applet last had it.
        if (!wait_)
            write(SYNCAPI_CMDSTS, r.ret == 0 ? SYNCAPI_DONE : (static_cast<u32>(r.ret) & 0xFFFF),
                  4);
    } catch (const AppletQuit &quit) {
        r.how = RunResult::Quit;
        r.quit_code = quit.code;
        r.quit_data = quit.data;
    } catch (const MachineFault &f) {
        r.how = RunResult::Fault;
        r.fault = f.what();
    }
    running_machine = nullptr;
    return r;
}

Machine &Machine::current()
{
    if (!running_machine)
        throw std::logic_error("hardware access outside an applet run");
    Machine &m = *running_machine;
    // Each hw_ call comes through here once, so this counts accesses per run: with a bound of 3
    // the fourth throws. A bound of 0 skips the count.
    if (m.access_bound_ && ++m.accesses_ > m.access_bound_)
        throw MachineFault("no stop within " + std::to_string(m.access_bound_) +
                           " hardware accesses");
    return m;
}

void Machine::select(unsigned core)
{
    if (core >= cores_.size())
        throw std::out_of_range("no such core");
    running_ = core;
}

void Machine::sync_control(u32 cr0, u32 cr3, u32 cr4)
{
    Core &c = cores_[running_];
    // The guest loads its control registers without going through set_cr(), so a change is noticed
    // here and drops the cached translations. Unchanged values keep them.
    if (c.cr0 != cr0 || c.cr3 != cr3 || c.cr4 != cr4)
        c.tlb.clear();
    c.cr0 = cr0;
    c.cr3 = cr3;
    c.cr4 = cr4;
}

// ---- physical memory ----

void Machine::share(u64 base, u64 len, unsigned char *bytes, std::function<void()> wait)
{
    // The bytes stay the caller's and must outlive the sharing. A null pointer with an empty wait
    // ends it, and the model then posts and answers the mailbox itself again.
    shared_base_ = base;
    shared_len_ = len;
    shared_ = bytes;
    wait_ = std::move(wait);
}

unsigned char *Machine::shared(u64 pa, unsigned size) const
{
    // The whole access must lie inside the range, which is compared with the address before
    // aliasing.
    if (!shared_ || pa < shared_base_ || pa + size > shared_base_ + shared_len_)
        return nullptr;
    return shared_ + (pa - shared_base_);
}

// Takes at most 8 bytes and returns them little-endian. A page that was never written reads as
// zero and is not created.
u64 Machine::read(u64 pa, unsigned size) const
{
    unsigned char bytes[8] = {};
    const u64 a = phys(pa);
    if (const unsigned char *s = shared(pa, size)) {
        std::memcpy(bytes, s, size);
    } else if ((a & 0xFFF) + size <= 4096) {
        auto it = pages_.find(a >> 12);
        if (it != pages_.end())
            std::memcpy(bytes, it->second->data() + (a & 0xFFF), size);
    } else {
        // Each byte starts again from the unaliased address, so an access over a page end also
        // wraps correctly at the alias size.
        for (unsigned i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(read(pa + i, 1));
    }
    // Stuck bits are applied on reading and the stored byte keeps what was written: with bit 3
    // stuck at 0, a stored 0xFF reads as 0xF7.
    for (unsigned i = 0; !stuck_.empty() && i < size; ++i) {
        auto s = stuck_.find(phys(pa + i));
        if (s != stuck_.end())
            bytes[i] = static_cast<unsigned char>((bytes[i] & ~s->second.mask) | s->second.value);
    }
    u64 v = 0;
    for (unsigned i = 0; i < size; ++i)
        v |= u64{bytes[i]} << (8 * i);
    return v;
}

void Machine::write(u64 pa, u64 value, unsigned size)
{
    if (unsigned char *s = shared(pa, size)) {
        for (unsigned i = 0; i < size; ++i)
            s[i] = static_cast<unsigned char>(value >> (8 * i));
        return;
    }
    const u64 a = phys(pa);
    if ((a & 0xFFF) + size > 4096) {
        for (unsigned i = 0; i < size; ++i)
            write(pa + i, value >> (8 * i), 1);
        return;
    }
    // The first write to a page creates it zero-filled, so its other bytes still read as before.
    auto &page = pages_[a >> 12];
    if (!page)
        page = std::make_unique<Page>(Page{});
    for (unsigned i = 0; i < size; ++i)
        (*page)[(a & 0xFFF) + i] = static_cast<unsigned char>(value >> (8 * i));
}

void Machine::load(u64 pa, const void *bytes, std::size_t len)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (std::size_t i = 0; i < len; ++i)
        write(pa + i, p[i], 1);
}

void Machine::stick_bit(u64 pa, unsigned bit, bool value)
{
    // The bit number may go past 7: bit 10 at 0x1000 is bit 2 of the byte at 0x1001. Sticking the
    // same bit again replaces its value.
    Stuck &s = stuck_[phys(pa + bit / 8)];
    const unsigned char m = static_cast<unsigned char>(1u << (bit % 8));
    s.mask |= m;
    s.value = static_cast<unsigned char>(value ? (s.value | m) : (s.value & ~m));
}

// ---- configuration space ----

u32 Machine::pci(u32 dev, u32 fn, u32 reg) const
{
    auto it = pci_.find(pci_key(dev, fn, reg));
    return it == pci_.end() ? 0 : it->second;
}

void Machine::set_pci(u32 dev, u32 fn, u32 reg, u32 value)
{
    pci_[pci_key(dev, fn, reg)] = value;
}

// The scrubber walks from the DRAM base to the limit: the top bit of the
// limit shows in the scrub address register once it is half-way, and goes
// again when it wraps.
u32 Machine::config_read(u32 dev, u32 fn, u32 reg)
{
    u32 v = pci(dev, fn, reg);
    const u32 b = top_bit(pci(dev, 1, 0x44));
    // The scrub address is split over two registers. A limit of 0x003F0000 has top bit 21, watched
    // as bit 29 of 0x5C; from top bit 24 on it is bit 0 upwards of 0x60.
    const u32 watched_reg = b < 24 ? 0x5C : 0x60;
    const u32 watched_bit = 1u << (b < 24 ? b + 8 : b - 24);
    if (fn != 3 || reg != watched_reg || (pci(dev, 3, 0x58) & 0x1F) == 0)
        return v;
    const u64 n = scrub_polls_[dev]++;
    // With scrub_reads_ at 1, the first read shows the bit clear, the second set and the third
    // clear again. At 0 it never rises, and the poll bound ends the loop.
    const bool high = scrub_reads_ != 0 && n >= scrub_reads_ && n < 2ULL * scrub_reads_;
    if (n > 2ULL * scrub_reads_ + kPollBound)
        throw MachineFault("scrub pass never completes");
    return high ? (v | watched_bit) : (v & ~watched_bit);
}

void Machine::outl(u32 port, u32 value)
{
    if (port == 0xCF8) {
        cf8_ = value;
        return;
    }
    if (port != 0xCFC)
        throw MachineFault("write to unmodelled port");
    // Only bus 0 with the enable bit 31 set is modelled. Other writes are dropped, and inl()
    // answers such reads with all ones.
    if (!(cf8_ & 0x80000000u) || ((cf8_ >> 16) & 0xFF))
        return;
    u32 reg = cf8_ & 0xFC;
    // Address bits 27-24 become register bits 11-8: 0x8100C380 selects register 0x180 of device
    // 0x18, function 3, but 0x80 when the running core's flag is clear.
    if (rdmsr(kNbCfg) & kExtCfg)
        reg |= ((cf8_ >> 24) & 0xF) << 8;
    const u32 dev = (cf8_ >> 11) & 0x1F, fn = (cf8_ >> 8) & 7;
    set_pci(dev, fn, reg, value);
    pci_writes.push_back({dev, fn, reg, value});
}

u32 Machine::inl(u32 port)
{
    if (port != 0xCFC)
        throw MachineFault("read from unmodelled port");
    if (!(cf8_ & 0x80000000u) || ((cf8_ >> 16) & 0xFF))
        return 0xFFFFFFFF;
    u32 reg = cf8_ & 0xFC;
    // Without EnableCf8ExtCfg the northbridge ignores address bits 27-24.
    if (rdmsr(kNbCfg) & kExtCfg)
        reg |= ((cf8_ >> 24) & 0xF) << 8;
    // Going through config_read() rather than pci() makes each port read of the watched register
    // count as a scrubber poll.
    return config_read((cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, reg);
}

// ---- processor ----

void Machine::cpuid(u32 fn, u32 regs[4])
{
    const Core &c = cores_[running_];
    auto it = c.cpuid.find(fn);
    // A function the core has no entry for answers with zeros.
    const CpuidRegs r = it == c.cpuid.end() ? CpuidRegs{} : it->second;
    regs[0] = r.eax;
    regs[1] = r.ebx;
    regs[2] = r.ecx;
    regs[3] = r.edx;
}

void Machine::check_msr(u32 msr, const char *op) const
{
    // The core's own map comes first, which lets one core have an MSR that the table lacks.
    if (cores_[running_].msr.count(msr))
        return;
    for (const auto &range : kImplementedMsrs)
        if (msr >= range[0] && msr <= range[1])
            return;
    char text[64];
    std::snprintf(text, sizeof text, "#GP: %s of unimplemented MSR 0x%08X", op, msr);
    throw GeneralProtection(text);
}

u64 Machine::rdmsr(u32 msr)
{
    check_msr(msr, "rdmsr");
    const Core &c = cores_[running_];
    auto it = c.msr.find(msr);
    return it == c.msr.end() ? 0 : it->second;
}

void Machine::wrmsr(u32 msr, u64 value)
{
    // The check must precede the store: once in the map, an unimplemented MSR would pass every
    // later check.
    check_msr(msr, "wrmsr");
    cores_[running_].msr[msr] = value;
    msr_writes.push_back({running_, msr, value});
    // The value written is the patch's virtual address. When patches are accepted, the word at
    // offset 4 becomes this core's patch level; when refused, the load is still logged and the
    // level stays.
    if (msr == kPatchLoader) {
        const u32 addr = static_cast<u32>(value);
        patch_loads.push_back(addr);
        if (accept_patches_)
            cores_[running_].msr[kPatchLevel] = read(translate(addr) + 4, 4);
    }
}

u32 Machine::cr(int n) const
{
    const Core &c = cores_[running_];
    return n == 0 ? c.cr0 : n == 3 ? c.cr3 : c.cr4;
}

void Machine::set_cr(int n, u32 value)
{
    Core &c = cores_[running_];
    (n == 0 ? c.cr0 : n == 3 ? c.cr3 : c.cr4) = value;
    // Flushes even when the value is unchanged, so rewriting CR3 is enough to make edited page
    // tables take effect.
    c.tlb.clear();
}

void Machine::invlpg(u32 va)
{
    // translate() prefers a cached entry to the tables, so an edited mapping stays stale until
    // this or a flush.
    cores_[running_].tlb.erase(va >> 21);
}

u64 Machine::translate(u32 va)
{
    Core &c = cores_[running_];
    if (!(c.cr0 & CR0_PG))
        return va;
    if (!(c.cr4 & CR4_PAE))
        throw MachineFault("only PAE paging is modelled");
    auto hit = c.tlb.find(va >> 21);
    if (hit != c.tlb.end())
        return hit->second | (va & 0x1FFFFF);
    // Address 0xC0345678 uses pointer entry 3, directory entry 1 and offset 0x145678. The tables
    // are fetched with read(), so aliasing and stuck bits affect the walk too.
    const u64 pdpte = read((c.cr3 & ~0x1Fu) + (va >> 30) * 8, 8);
    if (!(pdpte & 1))
        throw MachineFault("page fault: page-directory-pointer entry not present");
    const u64 pde = read((pdpte & 0x000FFFFFFFFFF000ULL) + ((va >> 21) & 0x1FF) * 8, 8);
    if (!(pde & 1))
        throw MachineFault("page fault: page-directory entry not present");
    if (!(pde & 0x80))
        throw MachineFault("only 2 MB pages are modelled");
    const u64 frame = pde & 0x000FFFFFFFE00000ULL;
    // Only a successful walk is cached; after a fault the next access reads the tables again.
    c.tlb[va >> 21] = frame;
    return frame | (va & 0x1FFFFF);
}

u64 Machine::cpu_read(u32 va, unsigned size)
{
    const u64 pa = translate(va);
    // The wait comes before the read, so the applet sees what the controller wrote during its
    // turn.
    if (wait_ && pa == SYNCAPI_CMDSTS)
        wait_();
    return read(pa, size);
}

void Machine::cpu_write(u32 va, u64 value, unsigned size)
{
    const u64 pa = translate(va);
    write(pa, value, size);
    // The request is already stored when it is handled, so the answer overwrites it and not the
    // reverse. Only a 4-byte write counts as a request.
    if (pa == SYNCAPI_CMDSTS && size == 4 && !wait_)
        mailbox_request(static_cast<u32>(value));
}

void Machine::cpu_clear_2mb(u32 va)
{
    if (!(cores_[running_].cr4 & CR4_OSFXSR))
        throw MachineFault("#UD: SSE store without CR4.OSFXSR");
    if (va & 0x1FFFFF)
        throw MachineFault("2 MB clear of an unaligned address");
    const u64 pa = phys(translate(va));
    cleared_.push_back(pa);
    // Dropping the 512 pages clears them, because absent pages read as zero, and keeps memory
    // sparse.
    for (u64 p = pa >> 12; p < (pa + (2u << 20)) >> 12; ++p)
        pages_.erase(p);
}

// The controller's side of the mailbox: prints are logged and answered; a
// quit is never answered, so the run ends there.
void Machine::mailbox_request(u32 value)
{
    if ((value & 0xFFFF0000u) != SYNCAPI_REQUEST)
        return;
    const u32 low = value & 0xFFFF;
    // The top nibble picks the kind: 0xC prints up to a NUL or the buffer's end, 0xE quits. Thus
    // 0xE012 quits with code 0x012 and the data word posted beforehand. Other kinds are just
    // answered.
    if ((low >> 12) == 0xC) {
        std::string text;
        for (u32 i = 0; i < PRINTBUF_SIZE; ++i) {
            const char ch = static_cast<char>(read(PRINTBUF_ADDR + i, 1));
            if (!ch)
                break;
            text += ch;
        }
        printed.push_back(text);
    } else if ((low >> 12) == 0xE) {
        throw AppletQuit{low & 0xFFF, static_cast<u32>(read(SYNCAPI_DATA, 4))};
    }
    write(SYNCAPI_CMDSTS, SYNCAPI_SERVED, 4);
}

} // namespace appletsim

// ---- the hardware-access back-end of the host build ----

using appletsim::Machine;

extern "C" {

void hw_cpuid(u32 fn, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    u32 r[4];
    Machine::current().cpuid(fn, r);
    *eax = r[0];
    *ebx = r[1];
    *ecx = r[2];
    *edx = r[3];
}

u64 hw_rdmsr(u32 msr)
{
    return Machine::current().rdmsr(msr);
}
void hw_wrmsr(u32 msr, u64 value)
{
    Machine::current().wrmsr(msr, value);
}
void hw_outl(u16 port, u32 value)
{
    Machine::current().outl(port, value);
}
u32 hw_inl(u16 port)
{
    return Machine::current().inl(port);
}
u32 hw_read_cr0(void)
{
    return Machine::current().cr(0);
}
void hw_write_cr0(u32 value)
{
    Machine::current().set_cr(0, value);
}
void hw_write_cr3(u32 value)
{
    Machine::current().set_cr(3, value);
}
u32 hw_read_cr4(void)
{
    return Machine::current().cr(4);
}
void hw_write_cr4(u32 value)
{
    Machine::current().set_cr(4, value);
}
void hw_invlpg(u32 addr)
{
    Machine::current().invlpg(addr);
}
u8 hw_read8(u32 addr)
{
    return static_cast<u8>(Machine::current().cpu_read(addr, 1));
}
void hw_write8(u32 addr, u8 value)
{
    Machine::current().cpu_write(addr, value, 1);
}
u32 hw_read32(u32 addr)
{
    return static_cast<u32>(Machine::current().cpu_read(addr, 4));
}
void hw_write32(u32 addr, u32 value)
{
    // A quit request does not return: the exception unwinds through the applet's frames to run(),
    // so those frames must allow unwinding.
    Machine::current().cpu_write(addr, value, 4);
}
u64 hw_read64(u32 addr)
{
    return Machine::current().cpu_read(addr, 8);
}
void hw_write64(u32 addr, u64 value)
{
    Machine::current().cpu_write(addr, value, 8);
}
void xmm_clear_2mb(u32 addr)
{
    Machine::current().cpu_clear_2mb(addr);
}
}
