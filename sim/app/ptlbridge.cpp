// The bridge's side of a sample application: its interface, node memory
// and event queue.
#include "ptlbridge.h"

#include "hostidle/hostidle.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace ptlbridge
{

namespace
{
constexpr unsigned kSpinLooks = 2000;
// A crowded host's naps: from short, doubling up to the longest. Hundreds
// of waiting processes each looking every 200 us were most of its load.
constexpr auto kFirstNap = std::chrono::microseconds(20);
constexpr auto kLongestNap = std::chrono::microseconds(2000);
} // namespace

void fail(const std::string &why)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    exit(1);
}

Bridge::Bridge(uint16_t pid)
{
    fd_ = sr_open("/dev/ukbridge", O_RDWR);
    if (fd_ < 0)
        fail(std::string("/dev/ukbridge: ") + strerror(errno));
    abi::InitArgs a{};
    a.pid = pid;
    memset(a.limits, 0xff, sizeof a.limits);
    a.nal = 3;
    a.version = abi::kVersion;
    abi::InitReply r{};
    abi::FwdHeader h{uint64_t(uintptr_t(&a)), sizeof a, uint64_t(uintptr_t(&r)), sizeof r, 0, 0};
    if (sr_ioctl(fd_, abi::kRegister, &h) != 0 || r.rc != 0)
        fail("registering with the bridge: " + std::string(strerror(errno)) + ", rc " +
             std::to_string(r.rc));
}

Bridge::~Bridge()
{
    sr_close(fd_);
}

void Bridge::forward(abi::FwdHeader *h, const char *what)
{
    if (sr_ioctl(fd_, abi::kForward, h) != 0)
        fail(std::string(what) + ": " + strerror(errno));
}

char *node_buffer(size_t len)
{
    len = (len + 4095) & ~size_t(4095);
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        fail(std::string("mmap: ") + strerror(errno));
    auto *p = static_cast<char *>(m);
    memset(p, 0, len);
    if (sr_node_memory_bind(p, len) != 0)
        fail(std::string("node memory: ") + strerror(errno));
    return p;
}

char *attach_inbox(Bridge &bridge, const Events &events, uint16_t portal, size_t len)
{
    char *inbox = node_buffer(len);
    abi::MeMdArgs attach{};
    attach.match_id = {abi::kNidAny, abi::kPidAny, 0};
    attach.ignore_bits = ~0ULL;
    attach.md = {uint64_t(uintptr_t(inbox)),
                 len,
                 -1,
                 0,
                 abi::kOpPut | abi::kManageRemote | abi::kStartDisable,
                 events.handle(),
                 0};
    attach.portal = portal;
    abi::MeMdReply attached{};
    bridge.call(abi::kMeMdAttach, attach, &attached, "PtlMEMDAttach");
    if (attached.rc != 0)
        fail("PtlMEMDAttach: rc " + std::to_string(attached.rc));
    return inbox;
}

char *bind_outbox(Bridge &bridge, const Events &events, size_t len, uint32_t *md)
{
    char *outbox = node_buffer(len);
    abi::MdArgs bind{};
    bind.md = {uint64_t(uintptr_t(outbox)), len, -1, 0, abi::kStartDisable, events.handle(), 0};
    abi::MdReply bound{};
    bridge.call(abi::kMdBind, bind, &bound, "PtlMDBind");
    if (bound.rc != 0)
        fail("PtlMDBind: rc " + std::to_string(bound.rc));
    *md = bound.handle;
    return outbox;
}

Events::Events(Bridge &b)
{
    // Short naps between looks stay short (the default slack adds 50 us).
    prctl(PR_SET_TIMERSLACK, 1000UL);
    abi::EqAllocArgs a{};
    a.count = kEqCount;
    a.ring_bytes = kEqCount * int(sizeof(abi::Event));
    abi::EqReply r{};
    b.call(abi::kEqAlloc, a, &r, "event queue");
    if (r.rc != 0)
        fail("event queue: rc " + std::to_string(r.rc));
    handle_ = r.handle;
    ring_ = reinterpret_cast<char *>(uintptr_t(r.uaddr));
    consumer_ = reinterpret_cast<volatile uint32_t *>(ring_ + a.ring_bytes);
}

bool Events::next(abi::Event *ev, int timeout_ms)
{
    uint32_t want = *consumer_;
    auto *slot =
        reinterpret_cast<volatile abi::Event *>(ring_ + (want % kEqCount) * sizeof(abi::Event));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Look often at first (an answer is usually tens of microseconds away),
    // then less: a process that waits long costs the node's CPUs little.
    // The queue has nothing to sleep on, so a crowded host gets no looks
    // in a row, only naps that grow.
    auto nap = kFirstNap;
    for (unsigned looks = 0; slot->sequence != want; looks++) {
        bool idle = hostidle::idle_cores();
        if (looks < kSpinLooks && idle) {
            sched_yield();
            continue;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (idle) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(looks < kSpinLooks + 1000 ? 10 : 200));
            continue;
        }
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, kLongestNap);
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    memcpy(ev, const_cast<const abi::Event *>(slot), sizeof *ev);
    *consumer_ = want + 1;
    return true;
}

} // namespace ptlbridge
