/*
 * The Nautrel chip and its firmware, as a stand-in: the control interface
 * for the node host and tests (never for module code, which sees only the
 * windows and <nautrel_fw.h>).
 *
 * One chip per node kernel. When this library is linked in, the chip comes
 * up at every node boot (firmware reloaded: mailbox cleared, information
 * block and nid written) and goes down at node halt. Its firmware thread
 * consumes the command ring; its interrupt thread writes buffered event
 * words into the host's event queues and runs the hooked interrupt handler,
 * one run at a time; events raised during a run trigger another.
 *
 * Strict mode: whatever breaks the contract between driver and firmware is
 * recorded as a violation (and the offending command is not carried out);
 * tests read violations() and expect none.
 */
#ifndef NAUTREL_CHIP_H
#define NAUTREL_CHIP_H

#include "nk/cxx_begin.h"
#include <cstdint>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <vector>
#include "nk/cxx_end.h"

namespace nautrel
{

struct Config {
    uint32_t version = 0x030C0000u | 0x0042; // 3.12, build 0x42
    uint32_t build_time = 13 * 3600 + 5 * 60 + 9;
    bool strict = true;
};

// Memory for payloads. Blocks of kPayloadKept bytes and up that are let go
// are kept (up to kPayloadKeptMax in all) for the next payload of their
// size: a megabyte taken fresh from the system for every message cost its
// page faults and the zeroing of its pages, more than the copy into it.
constexpr size_t kPayloadKept = 64 << 10;
constexpr size_t kPayloadKeptMax = 16 << 20;
void *payload_alloc(size_t bytes);
void payload_free(void *p, size_t bytes) noexcept;
// What the kept blocks hold now, in bytes.
size_t payload_kept();

// A message's payload bytes. Growing it leaves the new bytes as they are:
// a payload is sized and then filled by whoever receives it (a megabyte of
// zeros written only to be overwritten was a pass over memory per message).
// Fill it with memcpy, not insert or assign, which go byte by byte through
// the allocator.
template <class T> struct PayloadAllocator {
    using value_type = T;
    PayloadAllocator() = default;
    template <class U> PayloadAllocator(const PayloadAllocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(payload_alloc(n * sizeof(T))); }
    void deallocate(T *p, size_t n) noexcept { payload_free(p, n * sizeof(T)); }
    template <class U> void construct(U *p) { ::new (static_cast<void *>(p)) U; }
    template <class U, class... A> void construct(U *p, A &&...a)
    {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
    template <class U> bool operator==(const PayloadAllocator<U> &) const { return true; }
};
using Payload = std::vector<uint8_t, PayloadAllocator<uint8_t>>;

// What one chip hands another over the fabric. The pending image is bytes
// 0-59 of the sender's pending record as the sender wrote it (its inline
// area, 44-59, whole); the payload is what the DMA engine gathered, without
// the leading misalignment.
enum class WireKind : uint8_t { Inline = 0, Dma = 1, Ip = 2 };
constexpr size_t kWireImage = 60;

struct WireMsg {
    uint32_t source = 0;      // the sender's nid
    uint32_t destination = 0; // as the send command named it (hashed)
    WireKind kind = WireKind::Inline;
    std::array<uint8_t, kWireImage> image{};
    Payload payload;
};

// One firmware process as INIT_PROCESS set it up.
struct ProcessInfo {
    bool live = false;
    bool alive = false; // MARK_ALIVE seen
    unsigned pid = 0, npendings = 0, ntx = 0, flag = 0;
    unsigned rx_limit = 0; // receive pendings in use (command 30)
    uint32_t fw_pendings = 0, eqcb = 0;
    uint64_t host_pendings = 0, shdr = 0; // physical
    uint32_t event_region = 0;            // host-window address
};

class Chip
{
  public:
    Chip();
    ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    // Power the chip up with this firmware (stops it first when running).
    void start(const Config &cfg = Config());
    void stop();
    bool running() const;
    // The firmware sleeps on the producer index (nothing on the ring for a while).
    bool firmware_asleep() const;
    const Config &config() const;

    // The firmware stops taking commands until resume(); pause returns once
    // it is between two commands.
    void pause();
    void resume();

    // The next control command of this code is answered with this status.
    void answer_next(unsigned code, uint32_t status);

    // Raises an event on event queue `queue` (buffered until it can be
    // written) and interrupts the host.
    void raise_event(unsigned queue, uint32_t word);
    // Raises these events at once: one handler run sees as many as fit.
    void raise_events(unsigned queue, const std::vector<uint32_t> &words);
    // Waits (up to timeout_ms) until no event is buffered and no handler
    // run is in progress or due.
    bool quiesce(int timeout_ms = 5000);

    // Where the firmware sends what is not for its own nid; without a wire
    // such a message is lost (counted).
    void set_wire(std::function<void(WireMsg &&)> wire);

    // A message arriving from the wire. It takes a free receive pending of
    // the generic process, written in the receive layout, and raises 2 (data
    // to place: the payload moves on the receive command, then the type's
    // END code is raised) or 123 (inline). Without a free receive pending it
    // waits, in order, until one comes back. An IP frame goes into the next
    // buffer posted in the receive table (event 126 with the slot), or is
    // dropped with event 127 when none is posted.
    void deliver(WireMsg msg);
    // The message is dropped at this chip as a CAM overflow: event 64 with
    // the pending still in the sender's layout.
    void deliver_dropped(WireMsg msg);
    // The next n arrivals overflow the CAM.
    void inject_cam_overflow(unsigned n);
    // Inline arrivals raise 2 followed by their END code instead of 123.
    void set_inline_as_header(bool on);
    unsigned arrivals_waiting() const;
    unsigned lost() const; // sends with neither a wire nor this nid as destination
    unsigned delivered() const;

    std::vector<std::string> violations() const;
    void clear_violations();

    // Observations.
    unsigned commands(unsigned code) const; // commands of this code carried out
    unsigned process_inits() const;
    unsigned cam_len() const;
    bool reachable() const; // MARK_ALIVE of process 1 seen
    ProcessInfo process(unsigned index) const;
    unsigned handler_runs() const;

    // The DMA engine, on node memory. A send list gathers whole words; a
    // receive list scatters an incoming word stream. Both check the list
    // (range, kinds, termination) and that it adds up to `words` incoming
    // or outgoing words; false with a violation recorded when it does not.
    bool gather(uint32_t list, uint32_t count, std::vector<uint8_t> &out);
    bool scatter(uint32_t list, uint32_t count, const std::vector<uint8_t> &in);

    // Address decoding, as the chip does it; false when the address reaches
    // nothing.
    bool host_window(uint32_t addr, uint64_t &phys) const;
    bool list_phys(uint32_t addr, uint32_t count, uint64_t &phys) const;

    // The node platform tells the chip its interrupt got a handler.
    void line_hooked();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The node's chip.
Chip &chip();

} // namespace nautrel

#endif
