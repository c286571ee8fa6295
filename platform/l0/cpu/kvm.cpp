/*
 * Runs 32-bit guest processors on Linux KVM and turns each stop of a processor into an Exit that
 * the caller handles. A machine is opened and checked first, then given its memory and MSR rules,
 * and only then creates processors. A processor needs start() before run(). After an In, RdMsr or
 * WrMsr exit the caller answers through answer_in() or answer_msr(), and the next run() completes
 * the guest instruction. Exits and answers travel through the run area that the kernel shares with
 * the process, while kick() may come from another thread.
 */
#include "kvm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/kvm.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace appletsim
{
namespace
{

// The default argument reads errno at the call, so call this straight after the failing operation,
// or pass a saved value when cleanup comes between.
[[noreturn]] void fail(const std::string &what, int err = errno)
{
    throw std::runtime_error("KVM: " + what + ": " + std::strerror(err));
}

// Sole owner of a descriptor; -1 means empty. A moved-from object holds -1, so a descriptor is
// closed once.
class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Swapping hands the old descriptor to the source, whose destructor closes it. In k.dev =
    // Fd(open(...)) the temporary leaves with -1 and closes nothing.
    Fd &operator=(Fd &&o) noexcept
    {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// /dev/kvm and a virtual machine on it, with what the back-end relies on.
struct Kvm {
    Fd dev, vm;
};

// A throw at any step closes what was opened so far, because k owns it.
Kvm open_kvm()
{
    Kvm k;
    k.dev = Fd(open("/dev/kvm", O_RDWR | O_CLOEXEC));
    if (k.dev.get() < 0)
        fail("/dev/kvm");
    if (ioctl(k.dev.get(), KVM_GET_API_VERSION, 0) != KVM_API_VERSION)
        throw std::runtime_error("KVM: unexpected API version");
    const struct {
        int cap;
        const char *name;
    } needed[] = {{KVM_CAP_X86_USER_SPACE_MSR, "MSR exits to user space"},
                  {KVM_CAP_X86_MSR_FILTER, "MSR filters"},
                  {KVM_CAP_IMMEDIATE_EXIT, "immediate exit"}};
    // KVM_CHECK_EXTENSION gives 0 for an absent feature and a negative value for an error; both
    // are refused here, before a machine is created.
    for (const auto &n : needed)
        if (ioctl(k.dev.get(), KVM_CHECK_EXTENSION, n.cap) <= 0)
            throw std::runtime_error(std::string("KVM: no ") + n.name);
    k.vm = Fd(ioctl(k.dev.get(), KVM_CREATE_VM, 0));
    if (k.vm.get() < 0)
        fail("KVM_CREATE_VM");
    return k;
}

// The signal that takes a processor's thread out of KVM_RUN; its handler
// does nothing, the interrupted ioctl is the point.
int kick_signal()
{
    return SIGRTMIN + 4;
}
void on_kick(int) {}

void install_kick()
{
    static std::once_flag once;
    // Signal handlers belong to the whole process, so one installation serves all processors.
    // Without a handler the default action of a real-time signal would end the process.
    std::call_once(once, [] {
        struct sigaction sa {
        };
        sa.sa_handler = on_kick;
        sigemptyset(&sa.sa_mask);
        sigaction(kick_signal(), &sa, nullptr);
    });
}

// Builds a 32-bit segment with base 0 and a 4 GiB limit, so offsets equal linear addresses.
// Privilege level stays 0 from the zero initialisation.
kvm_segment flat(u16 selector, u8 type)
{
    kvm_segment s{};
    s.limit = 0xFFFFFFFF;
    s.selector = selector;
    s.type = type;
    s.present = 1;
    s.db = 1;
    s.s = 1;
    s.g = 1;
    return s;
}

struct Cpuid2Head {
    __u32 nent;
    __u32 padding;
};
// _IOW encodes the argument's size in the request number, so a head of any other size would
// produce a request the kernel does not recognise.
static_assert(sizeof(Cpuid2Head) == 8);
const unsigned long kSetCpuid2 = _IOW(KVMIO, 0x90, Cpuid2Head);

// run() holds its thread until the guest stops; mu_ guards only what kick() needs to find that
// thread. A pending port read is remembered as a pointer into the run area.
class KvmVcpu : public Vcpu
{
  public:
    KvmVcpu(int dev, int vm, unsigned id, const std::map<u32, CpuidRegs> &cpuid)
        : fd_(ioctl(vm, KVM_CREATE_VCPU, id))
    {
        if (fd_.get() < 0)
            fail("KVM_CREATE_VCPU");
        // The kernel chooses the mapping size, which exceeds kvm_run because port data lies behind
        // the structure.
        const int size = ioctl(dev, KVM_GET_VCPU_MMAP_SIZE, 0);
        if (size < static_cast<int>(sizeof(kvm_run)))
            fail("KVM_GET_VCPU_MMAP_SIZE");
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (p == MAP_FAILED)
            fail("mmap of the run area");
        run_ = static_cast<kvm_run *>(p);
        run_size_ = static_cast<std::size_t>(size);

        // The uapi header's kvm_cpuid2 ends in a flexible array that C++
        // lays out one byte later than C (and so its ioctl number carries
        // the wrong size): build the record as the kernel reads it.
        std::vector<unsigned char> buf(sizeof(Cpuid2Head) +
                                       cpuid.size() * sizeof(kvm_cpuid_entry2));
        // The zeroed buffer leaves index and flags at 0 in each entry, so entries match on the
        // function alone. With two functions the record takes 8 + 2 * 40 = 88 bytes.
        auto *head = reinterpret_cast<Cpuid2Head *>(buf.data());
        auto *entries = reinterpret_cast<kvm_cpuid_entry2 *>(buf.data() + sizeof(Cpuid2Head));
        head->nent = static_cast<u32>(cpuid.size());
        unsigned i = 0;
        for (const auto &[fn, r] : cpuid) {
            kvm_cpuid_entry2 &e = entries[i++];
            e.function = fn;
            e.eax = r.eax;
            e.ebx = r.ebx;
            e.ecx = r.ecx;
            e.edx = r.edx;
        }
        if (ioctl(fd_.get(), kSetCpuid2, buf.data()) < 0) {
            // The destructor does not run when a constructor throws, so the mapping is released by
            // hand; errno is saved first because munmap may change it.
            const int err = errno;
            munmap(run_, run_size_);
            fail("KVM_SET_CPUID2", err);
        }
        install_kick();
    }

    ~KvmVcpu() override { munmap(run_, run_size_); }

    void start(const CoreStart &s) override
    {
        // Reading the current state first keeps the fields not set below, such as the task
        // register and the APIC base, at the kernel's values.
        kvm_sregs sr;
        if (ioctl(fd_.get(), KVM_GET_SREGS, &sr) < 0)
            fail("KVM_GET_SREGS");
        sr.cs = flat(s.code_selector, 0xB); // execute/read, accessed
        sr.ds = sr.es = sr.fs = sr.gs = sr.ss = flat(s.data_selector, 0x3); // read/write, accessed
        sr.gdt.base = s.gdt_base;
        sr.gdt.limit = s.gdt_limit;
        // No handlers: any exception becomes a triple fault, which stops the core.
        sr.idt.base = 0;
        sr.idt.limit = 0;
        sr.cr0 = s.cr0;
        sr.cr3 = s.cr3;
        sr.cr4 = s.cr4;
        sr.efer = 0;
        if (ioctl(fd_.get(), KVM_SET_SREGS, &sr) < 0)
            fail("KVM_SET_SREGS");
        kvm_regs r{};
        r.rax = s.regs.eax;
        r.rbx = s.regs.ebx;
        r.rcx = s.regs.ecx;
        r.rdx = s.regs.edx;
        r.rsi = s.regs.esi;
        r.rdi = s.regs.edi;
        r.rbp = s.regs.ebp;
        r.rsp = s.regs.esp;
        r.rip = s.regs.eip;
        r.rflags = s.regs.eflags;
        if (ioctl(fd_.get(), KVM_SET_REGS, &r) < 0)
            fail("KVM_SET_REGS");
        // Forgets a port read left from before the restart, so a late answer cannot write into the
        // run area.
        pending_in_ = nullptr;
    }

    Exit run() override
    {
        {
            // in_run_ is set before the ioctl, and the lock is released so that kick() can take it
            // while the guest runs.
            std::lock_guard l(mu_);
            thread_ = pthread_self();
            in_run_ = true;
        }
        const int r = ioctl(fd_.get(), KVM_RUN, 0);
        // Saved at once, since the locking below could change errno.
        const int err = errno;
        {
            std::lock_guard l(mu_);
            in_run_ = false;
        }
        Exit e;
        if (r < 0) {
            if (err == EINTR || err == EAGAIN) {
                // Uses up the kick; left at 1, it would make every later KVM_RUN return
                // immediately. If another exit wins the race the flag stays set, so the next run()
                // reports the interruption.
                __atomic_store_n(&run_->immediate_exit, 0, __ATOMIC_SEQ_CST);
                e.kind = Exit::Interrupted;
            } else {
                e.why = std::string("KVM_RUN: ") + std::strerror(err);
            }
            return e;
        }
        char text[96];
        switch (run_->exit_reason) {
        case KVM_EXIT_IO: {
            const auto &io = run_->io;
            // Only single 32-bit transfers pass. A one-byte write to port 0x80 has size 1 and
            // count 1, and ends as "1-byte port write at 0x80 (x1) is not modelled".
            if (io.size != 4 || io.count != 1) {
                std::snprintf(text, sizeof text, "%u-byte port %s at 0x%X (x%u) is not modelled",
                              io.size, io.direction == KVM_EXIT_IO_OUT ? "write" : "read", io.port,
                              io.count);
                e.why = text;
                return e;
            }
            // data_offset counts bytes from the start of the run area. For a read the guest
            // receives whatever this slot holds at the next KVM_RUN, so the pointer is kept for
            // answer_in().
            auto *data = reinterpret_cast<u32 *>(reinterpret_cast<char *>(run_) + io.data_offset);
            e.port = io.port;
            if (io.direction == KVM_EXIT_IO_OUT) {
                e.kind = Exit::Out;
                e.value = *data;
            } else {
                e.kind = Exit::In;
                pending_in_ = data;
            }
            return e;
        }
        case KVM_EXIT_X86_RDMSR:
        case KVM_EXIT_X86_WRMSR:
            e.kind = run_->exit_reason == KVM_EXIT_X86_RDMSR ? Exit::RdMsr : Exit::WrMsr;
            e.msr = run_->msr.index;
            e.value = run_->msr.data;
            return e;
        case KVM_EXIT_HLT:
            e.kind = Exit::Halt;
            return e;
        case KVM_EXIT_SHUTDOWN:
            e.kind = Exit::Shutdown;
            return e;
        case KVM_EXIT_INTR:
            e.kind = Exit::Interrupted;
            return e;
        // KVM reports an access as MMIO when no memory slot covers the address; no device is
        // modelled there, so it ends as an error text.
        case KVM_EXIT_MMIO:
            std::snprintf(text, sizeof text, "access to unbacked physical address 0x%llX",
                          static_cast<unsigned long long>(run_->mmio.phys_addr));
            break;
        case KVM_EXIT_FAIL_ENTRY:
            std::snprintf(
                text, sizeof text, "entry failed, hardware reason 0x%llX",
                static_cast<unsigned long long>(run_->fail_entry.hardware_entry_failure_reason));
            break;
        case KVM_EXIT_INTERNAL_ERROR:
            std::snprintf(text, sizeof text, "KVM internal error %u", run_->internal.suberror);
            break;
        default:
            std::snprintf(text, sizeof text, "unexpected exit %u", run_->exit_reason);
            break;
        }
        e.why = text;
        return e;
    }

    // Does nothing without a pending read, and clears the pointer so that a second answer has no
    // effect.
    void answer_in(u32 value) override
    {
        if (pending_in_)
            *pending_in_ = value;
        pending_in_ = nullptr;
    }

    void answer_msr(u64 value, bool gp) override
    {
        // A nonzero error makes KVM raise a general protection fault in the guest on the next
        // KVM_RUN. The value matters only for a successful read; a write needs just the error
        // field.
        run_->msr.error = gp ? 1 : 0;
        if (!gp && run_->exit_reason == KVM_EXIT_X86_RDMSR)
            run_->msr.data = value;
    }

    Regs regs() override
    {
        kvm_regs r;
        Regs out;
        // Failure yields a default Regs instead of an exception, unlike control().
        if (ioctl(fd_.get(), KVM_GET_REGS, &r) < 0)
            return out;
        out.eax = static_cast<u32>(r.rax);
        out.ebx = static_cast<u32>(r.rbx);
        out.ecx = static_cast<u32>(r.rcx);
        out.edx = static_cast<u32>(r.rdx);
        out.esi = static_cast<u32>(r.rsi);
        out.edi = static_cast<u32>(r.rdi);
        out.ebp = static_cast<u32>(r.rbp);
        out.esp = static_cast<u32>(r.rsp);
        out.eip = static_cast<u32>(r.rip);
        out.eflags = static_cast<u32>(r.rflags);
        return out;
    }

    void control(u32 &cr0, u32 &cr3, u32 &cr4) override
    {
        kvm_sregs sr;
        if (ioctl(fd_.get(), KVM_GET_SREGS, &sr) < 0)
            fail("KVM_GET_SREGS");
        cr0 = static_cast<u32>(sr.cr0);
        cr3 = static_cast<u32>(sr.cr3);
        cr4 = static_cast<u32>(sr.cr4);
    }

    // immediate_exit covers a kick that comes before KVM_RUN starts; the
    // signal, one that comes while the guest runs.
    void kick() override
    {
        // run() clears in_run_ under the same lock, so the signal goes only to a thread still
        // inside run(). The flag is set before the signal, so a signal that lands just ahead of
        // KVM_RUN still stops it.
        std::lock_guard l(mu_);
        __atomic_store_n(&run_->immediate_exit, 1, __ATOMIC_SEQ_CST);
        if (in_run_)
            pthread_kill(thread_, kick_signal());
    }

  private:
    Fd fd_;
    kvm_run *run_ = nullptr;
    std::size_t run_size_ = 0;
    u32 *pending_in_ = nullptr;
    std::mutex mu_;
    pthread_t thread_{};
    bool in_run_ = false;
};

// Applies the machine-wide settings in its constructor, before vcpu() can be called. The guest
// uses the node memory in place, so mem must stay mapped while the machine runs.
class KvmVm : public Vm
{
  public:
    explicit KvmVm(l0sim::node_memory &mem) : kvm_(open_kvm())
    {
        // Guest physical address 0 maps to mem.at(0), and address n to n bytes beyond it, up to
        // span.
        kvm_userspace_memory_region region{};
        region.slot = 0;
        region.guest_phys_addr = 0;
        region.memory_size = l0sim::node_memory::span;
        region.userspace_addr = reinterpret_cast<u64>(mem.at(0));
        if (ioctl(kvm_.vm.get(), KVM_SET_USER_MEMORY_REGION, &region) < 0)
            fail("KVM_SET_USER_MEMORY_REGION");

        kvm_enable_cap cap{};
        cap.cap = KVM_CAP_X86_USER_SPACE_MSR;
        // Without these reasons KVM would answer a denied, unknown or invalid MSR access itself
        // with a fault in the guest.
        cap.args[0] =
            KVM_MSR_EXIT_REASON_FILTER | KVM_MSR_EXIT_REASON_UNKNOWN | KVM_MSR_EXIT_REASON_INVAL;
        if (ioctl(kvm_.vm.get(), KVM_ENABLE_CAP, &cap) < 0)
            fail("KVM_ENABLE_CAP user-space MSRs");

        // Deny by default, with one denying range since an empty filter
        // cannot deny; every denied access exits to the model.
        u8 deny = 0;
        kvm_msr_filter filter{};
        filter.flags = KVM_MSR_FILTER_DEFAULT_DENY;
        // A clear bit denies. MSR 0 meets bit 0 of deny, which is 0; MSR 0x10 lies outside the
        // one-register range and falls to the default.
        filter.ranges[0].flags = KVM_MSR_FILTER_READ | KVM_MSR_FILTER_WRITE;
        filter.ranges[0].nmsrs = 1;
        filter.ranges[0].base = 0;
        filter.ranges[0].bitmap = &deny;
        if (ioctl(kvm_.vm.get(), KVM_X86_SET_MSR_FILTER, &filter) < 0)
            fail("KVM_X86_SET_MSR_FILTER");
    }

    std::unique_ptr<Vcpu> vcpu(const std::map<u32, CpuidRegs> &cpuid) override
    {
        // Ids count up from 0, and a failed creation still uses one up.
        return std::make_unique<KvmVcpu>(kvm_.dev.get(), kvm_.vm.get(), next_id_++, cpuid);
    }

  private:
    Kvm kvm_;
    unsigned next_id_ = 0;
};

} // namespace

bool kvm_usable(std::string &why)
{
    try {
        // The result is dropped, which closes both descriptors. Memory registration and the MSR
        // filter are not tried here, so kvm_vm() can still throw after a true; why is written only
        // on failure.
        open_kvm();
        return true;
    } catch (const std::exception &e) {
        why = e.what();
        return false;
    }
}

std::unique_ptr<Vm> kvm_vm(l0sim::node_memory &mem)
{
    return std::make_unique<KvmVm>(mem);
}

} // namespace appletsim
