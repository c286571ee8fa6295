// A process's own use of Portals through its node's user-kernel bridge
// (/dev/ukbridge): the bridge's calls and the library's records, one
// registered interface, node memory for buffers and a mapped event queue.
// The sample applications share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ptlbridge
{

// The bridge's calls and the library's records, as the user-level library
// declares them.
namespace abi
{

constexpr unsigned kRegister = 0xC0287500u, kForward = 0xC0287501u;
constexpr uint32_t kVersion = 0x03020001u;
enum : int { kGetId = 1, kMdBind = 13, kEqAlloc = 16, kPutRegion = 21, kMeMdAttach = 36 };
constexpr uint32_t kOpPut = 0x1, kManageRemote = 0x4, kStartDisable = 0x400;
constexpr uint32_t kEventAck = 1, kEventPutEnd = 3, kEventSendEnd = 9;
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
static_assert(sizeof(MeMdArgs) == 88 && offsetof(MeMdArgs, md) == 32 &&
              offsetof(MeMdArgs, portal) == 72);
static_assert(sizeof(MeMdReply) == 12);

struct PutArgs {
    uint64_t offset, length;
    uint32_t md, ack;
    ProcessId target;
    uint16_t portal, pad0;
    uint32_t ac_index;
    uint64_t match_bits, remote_offset, hdr_data;
} __attribute__((packed));
static_assert(sizeof(PutArgs) == 64 && offsetof(PutArgs, target) == 24 &&
              offsetof(PutArgs, remote_offset) == 48);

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
static_assert(sizeof(Event) == 128 && offsetof(Event, mlength) == 40 &&
              offsetof(Event, sequence) == 120);

} // namespace abi

constexpr int kEqCount = 1024;

// Says why on stderr, after the program's name, and exits with status 1.
[[noreturn]] void fail(const std::string &why);

// One registered interface of this process over the bridge, as Portals
// pid `pid`.
class Bridge
{
  public:
    explicit Bridge(uint16_t pid);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // One forwarded library call; a failed call ends the process.
    template <class A, class R> void call(int api, const A &args, R *reply, const char *what)
    {
        abi::FwdHeader h{
            uint64_t(uintptr_t(&args)), sizeof(A), uint64_t(uintptr_t(reply)), sizeof(R), api, 0};
        forward(&h, what);
    }

  private:
    void forward(abi::FwdHeader *h, const char *what);
    int fd_ = -1;
};

// Pages the node's kernel reaches: the bytes are the process's. They stay
// for the process's life (the interface holds them until it closes).
char *node_buffer(size_t len);

class Events;

// len bytes of node memory on portal, open to PUTs from anyone at the offset
// the sender names, their events to events.
char *attach_inbox(Bridge &bridge, const Events &events, uint16_t portal, size_t len);
// len bytes of node memory bound for sending from; *md gets its handle.
char *bind_outbox(Bridge &bridge, const Events &events, size_t len, uint32_t *md);

// The event queue mapped into this process.
class Events
{
  public:
    explicit Events(Bridge &b);
    uint32_t handle() const { return handle_; }

    // The next event, or false after timeout_ms.
    bool next(abi::Event *ev, int timeout_ms);

  private:
    uint32_t handle_ = 0;
    char *ring_ = nullptr;
    volatile uint32_t *consumer_ = nullptr;
};

} // namespace ptlbridge
