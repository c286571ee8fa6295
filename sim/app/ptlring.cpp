// The sample application: one process per node, talking Portals through the
// user-kernel bridge of its node (/dev/ukbridge). Each rank exposes one
// buffer on a portal, sends its successor a message around a ring, then
// sends every other rank a message (one all-to-all), and prints what it
// received. Exit status 0 when every message arrived and was acknowledged.
//
//   ptlring
//
// It is launched through zlinit: rank, size and the ranks' nodes come from
// what the node's shepherd gives it (appstart.h).
#include "appstart.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The bridge's calls and the library's records, as the user-level library
// declares them.
namespace abi {

constexpr unsigned kRegister = 0xC0287500u, kForward = 0xC0287501u;
constexpr uint32_t kVersion = 0x03020001u;
enum : int { kGetId = 1, kMdBind = 13, kEqAlloc = 16, kPutRegion = 21, kMeMdAttach = 36 };
constexpr uint32_t kOpPut = 0x1, kManageRemote = 0x4, kStartDisable = 0x400;
constexpr uint32_t kEventAck = 1, kEventPutEnd = 3;
constexpr uint32_t kNidAny = 0xffffffffu;
constexpr uint16_t kPidAny = 0xffff;

struct FwdHeader {
    uint64_t args, args_len, ret, ret_len;
    int32_t api;
    uint32_t unused;
} __attribute__((packed));
static_assert(sizeof(FwdHeader) == 40 && offsetof(FwdHeader, api) == 32);

struct InitArgs {
    uint16_t pid, unused;
    uint32_t limits[8];
    uint32_t nal, version;
} __attribute__((packed));
struct InitReply {
    uint32_t limits[8];
    int32_t rc;
    uint32_t cpu_khz;
} __attribute__((packed));
static_assert(sizeof(InitArgs) == 44 && sizeof(InitReply) == 40 && offsetof(InitReply, rc) == 32);

struct ProcessId {
    uint32_t nid;
    uint16_t pid, pad;
} __attribute__((packed));
struct GetIdReply {
    uint32_t rc;
    ProcessId id;
} __attribute__((packed));
static_assert(sizeof(ProcessId) == 8 && sizeof(GetIdReply) == 12);

struct EqAllocArgs {
    uint32_t ni, unused0;
    int32_t count;
    uint8_t unused1[16];
    int32_t ring_bytes;
    uint64_t callback;
} __attribute__((packed));
struct EqReply {
    int32_t rc;
    uint32_t handle;
    int64_t fd;
    uint64_t unused, uaddr;
} __attribute__((packed));
static_assert(sizeof(EqAllocArgs) == 40 && offsetof(EqAllocArgs, ring_bytes) == 28);
static_assert(sizeof(EqReply) == 32 && offsetof(EqReply, uaddr) == 24);

struct MdDesc {
    uint64_t start, length;
    int32_t threshold, max_size;
    uint32_t options, eq_handle;
    uint64_t user_ptr;
} __attribute__((packed));
static_assert(sizeof(MdDesc) == 40 && offsetof(MdDesc, options) == 24);

struct MdArgs {
    uint32_t ni, handle;
    MdDesc md;
    uint32_t new_md, unlink, test_eq, consumer;
} __attribute__((packed));
struct MdReply {
    uint32_t rc, handle;
    MdDesc md;
} __attribute__((packed));
static_assert(sizeof(MdArgs) == 64 && sizeof(MdReply) == 48);

struct MeMdArgs {
    ProcessId match_id;
    uint64_t match_bits, ignore_bits;
    uint32_t me_unlink, position;
    MdDesc md;
    uint32_t portal, md_unlink, test_eq, consumer;
} __attribute__((packed));
struct MeMdReply {
    uint32_t me_handle, md_handle, rc;
} __attribute__((packed));
static_assert(sizeof(MeMdArgs) == 88 && offsetof(MeMdArgs, md) == 32 && offsetof(MeMdArgs, portal) == 72);
static_assert(sizeof(MeMdReply) == 12);

struct PutArgs {
    uint64_t offset, length;
    uint32_t md, ack;
    ProcessId target;
    uint16_t portal, pad0;
    uint32_t ac_index;
    uint64_t match_bits, remote_offset, hdr_data;
} __attribute__((packed));
static_assert(sizeof(PutArgs) == 64 && offsetof(PutArgs, target) == 24 && offsetof(PutArgs, remote_offset) == 48);

struct Event {
    uint32_t type, initiator_nid;
    uint16_t initiator_pid, pad0;
    uint32_t uid, jid;
    uint16_t portal, pad1;
    uint64_t match_bits, rlength, mlength, offset;
    uint32_t md_handle, pad2;
    MdDesc md;
    uint64_t hdr_data;
    uint32_t link, ni_fail_type, sequence, unlinked;
} __attribute__((packed));
static_assert(sizeof(Event) == 128 && offsetof(Event, mlength) == 40 && offsetof(Event, sequence) == 120);

} // namespace abi

constexpr uint16_t kPid = 77;   // every rank's Portals pid
constexpr uint16_t kPortal = 4; // where every rank receives
constexpr size_t kSlot = 64;    // one message
constexpr int kEqCount = 1024;
constexpr int kWaitMs = 30000;

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "ptlring: %s\n", why.c_str());
    exit(1);
}

// One registered interface of this process over the bridge.
class Bridge {
public:
    Bridge()
    {
        fd_ = sr_open("/dev/ukbridge", O_RDWR);
        if (fd_ < 0)
            fail(std::string("/dev/ukbridge: ") + strerror(errno));
        abi::InitArgs a{};
        a.pid = kPid;
        memset(a.limits, 0xff, sizeof a.limits);
        a.nal = 3;
        a.version = abi::kVersion;
        abi::InitReply r{};
        abi::FwdHeader h{uint64_t(uintptr_t(&a)), sizeof a, uint64_t(uintptr_t(&r)), sizeof r, 0, 0};
        if (sr_ioctl(fd_, abi::kRegister, &h) != 0 || r.rc != 0)
            fail("registering with the bridge: " + std::string(strerror(errno)) + ", rc " + std::to_string(r.rc));
    }
    ~Bridge() { sr_close(fd_); }

    template <class A, class R> void call(int api, const A &args, R *reply, const char *what)
    {
        abi::FwdHeader h{uint64_t(uintptr_t(&args)), sizeof(A), uint64_t(uintptr_t(reply)), sizeof(R), api, 0};
        if (sr_ioctl(fd_, abi::kForward, &h) != 0)
            fail(std::string(what) + ": " + strerror(errno));
    }

private:
    int fd_ = -1;
};

// Pages the node's kernel reaches: the bytes are the process's. They stay
// for the process's life (the interface holds them until it closes).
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

// The event queue mapped into this process.
class Events {
public:
    explicit Events(Bridge &b)
    {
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
    uint32_t handle() const { return handle_; }

    // The next event, or false after timeout_ms.
    bool next(abi::Event *ev, int timeout_ms)
    {
        uint32_t want = *consumer_;
        auto *slot = reinterpret_cast<volatile abi::Event *>(ring_ + (want % kEqCount) * sizeof(abi::Event));
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (slot->sequence != want) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        memcpy(ev, const_cast<const abi::Event *>(slot), sizeof *ev);
        *consumer_ = want + 1;
        return true;
    }

private:
    uint32_t handle_ = 0;
    char *ring_ = nullptr;
    volatile uint32_t *consumer_ = nullptr;
};

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16); // one report, written at once
    appstart::adopt_node_root();
    Bridge bridge;
    abi::GetIdReply self{};
    bridge.call(abi::kGetId, uint32_t{0}, &self, "PtlGetId");
    if (self.rc != 0)
        fail("PtlGetId: rc " + std::to_string(self.rc));
    appstart::Identity id;
    std::string why;
    if (!appstart::identity(&id, &why))
        fail(why);
    const int me = id.rank, n = id.size;
    Events events(bridge);

    // Slot 0 takes the ring's message, slot 1 + r the all-to-all's from rank r.
    char *inbox = node_buffer((1 + n) * kSlot);
    abi::MeMdArgs attach{};
    attach.match_id = {abi::kNidAny, abi::kPidAny, 0};
    attach.ignore_bits = ~0ULL;
    attach.md = {uint64_t(uintptr_t(inbox)), (1 + n) * kSlot, -1, 0,
                 abi::kOpPut | abi::kManageRemote | abi::kStartDisable, events.handle(), 0};
    attach.portal = kPortal;
    abi::MeMdReply attached{};
    bridge.call(abi::kMeMdAttach, attach, &attached, "PtlMEMDAttach");
    if (attached.rc != 0)
        fail("PtlMEMDAttach: rc " + std::to_string(attached.rc));

    char *outbox = node_buffer((1 + n) * kSlot);
    abi::MdArgs bind{};
    bind.md = {uint64_t(uintptr_t(outbox)), (1 + n) * kSlot, -1, 0, abi::kStartDisable, events.handle(), 0};
    abi::MdReply bound{};
    bridge.call(abi::kMdBind, bind, &bound, "PtlMDBind");
    if (bound.rc != 0)
        fail("PtlMDBind: rc " + std::to_string(bound.rc));

    // Everyone's inbox is there before anyone sends: a rank joins once its
    // inbox is up, and the ranks' nodes come when all have joined.
    if (!appstart::join(self.id.nid, &id, kWaitMs, &why))
        fail(why);
    if (id.nids[me] != self.id.nid)
        fail("this process is on nid " + std::to_string(self.id.nid) + ", the start-up says nid " +
             std::to_string(id.nids[me]));

    auto put = [&](int slot, int to, uint64_t remote_offset) {
        abi::PutArgs a{};
        a.offset = slot * kSlot;
        a.length = kSlot;
        a.md = bound.handle;
        a.ack = 0; // an acknowledgement, please
        a.target = {id.nids[to], kPid, 0};
        a.portal = kPortal;
        a.remote_offset = remote_offset;
        uint32_t rc = ~0u;
        bridge.call(abi::kPutRegion, a, &rc, "PtlPutRegion");
        if (rc != 0)
            fail("PtlPutRegion to rank " + std::to_string(to) + ": rc " + std::to_string(rc));
    };
    const int next = (me + 1) % n;
    snprintf(outbox, kSlot, "ring: hello from rank %d on nid %u", me, id.nids[me]);
    put(0, next, 0);
    int sent = 1;
    for (int to = 0; to < n; to++) {
        if (to == me)
            continue;
        snprintf(outbox + (1 + to) * kSlot, kSlot, "all-to-all: rank %d on nid %u to rank %d", me, id.nids[me], to);
        put(1 + to, to, (1 + me) * kSlot);
        sent++;
    }

    // What came in and what was acknowledged: the ring's message and one
    // from every other rank; an acknowledgement for each send.
    int got = 0, acked = 0;
    while (got < sent || acked < sent) {
        abi::Event ev{};
        if (!events.next(&ev, kWaitMs))
            fail("waiting: " + std::to_string(got) + " of " + std::to_string(sent) + " messages in, " +
                 std::to_string(acked) + " acknowledged");
        if (ev.ni_fail_type != 0)
            fail("event " + std::to_string(ev.type) + " failed: " + std::to_string(ev.ni_fail_type));
        got += ev.type == abi::kEventPutEnd;
        acked += ev.type == abi::kEventAck;
    }
    // Each message is what its sender wrote, so the bytes say who sent them.
    const int prev = (me + n - 1) % n;
    char want[kSlot];
    bool right = true;
    printf("rank %d of %d on nid %u received:\n", me, n, id.nids[me]);
    printf("  from rank %d  %.*s\n", prev, int(kSlot), inbox);
    snprintf(want, kSlot, "ring: hello from rank %d on nid %u", prev, id.nids[prev]);
    right = right && strncmp(inbox, want, kSlot) == 0;
    for (int from = 0; from < n; from++) {
        if (from == me)
            continue;
        printf("  from rank %d  %.*s\n", from, int(kSlot), inbox + (1 + from) * kSlot);
        snprintf(want, kSlot, "all-to-all: rank %d on nid %u to rank %d", from, id.nids[from], me);
        right = right && strncmp(inbox + (1 + from) * kSlot, want, kSlot) == 0;
    }
    fflush(stdout);
    if (!right)
        fail("a message is not what its sender wrote");
    // Every message meant for this rank is in and every send acknowledged:
    // nobody sends to it any more, so it may go.
    if (!appstart::announce_exit(&why))
        fail(why);
    return 0;
}
