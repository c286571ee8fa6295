// The chip stand-in's inside, shared by the files that model its parts:
// address decoding and the DMA engine, the event queues and the interrupt
// thread, the firmware on the command ring, arrivals from the wire, trace.
#pragma once

#include "nautrel/chip.h"

// The C++ library before the kernel headers (their min/max macros).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "nk/mem.h"
#include "nk/nautrel.h"
#include "nk/node.h"

#include <asm/io.h>
#include <asm/page.h>
#include <nautrel_fw.h>

namespace nautrel
{

template <class T> inline T ld(const void *p)
{
    return __atomic_load_n(static_cast<const T *>(p), __ATOMIC_ACQUIRE);
}

template <class T> inline void st(void *p, T v)
{
    __atomic_store_n(static_cast<T *>(p), v, __ATOMIC_RELEASE);
}

enum class PState { Idle, Sending, Firmware, Held };

struct Queue {
    uint32_t hw = 0; // host-window address of the word array
    uint32_t words = 0;
    uint32_t widx = 0;
};

struct Process {
    ProcessInfo info;
    std::vector<PState> pendings;
};

struct Event {
    unsigned queue;
    uint32_t word;
};

// WYRM_CHIP_TRACE=<dir>: every command, arrival, event and handler run,
// stamped in microseconds of the monotonic clock, to <dir>/chip.<nid> (for
// finding where time goes, also between nodes).
struct Trace {
    FILE *f = nullptr;
    std::mutex mu;
    void open(unsigned nid);
    void close();
    void operator()(const char *what, unsigned long a, unsigned long b = 0);
    // Which message crossed the wire: its peer, its type byte, its first
    // word (the sequence numbers) and whether it came as a drop.
    void message(const char *what, const WireMsg &m, unsigned peer, bool dropped);
};

struct Chip::Impl {
    // Bytes of node memory (or of a payload) the DMA engine reads.
    struct Range {
        const uint8_t *src;
        uint64_t bytes;
    };
    // How long the firmware looks at an idle command ring before it sleeps.
    static constexpr auto kSpin = std::chrono::microseconds(200);
    Trace trace;
    Config cfg;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool up = false;
    std::atomic<bool> stopping{false};
    std::thread fw, irq;

    // firmware thread control (written under mu; read also by the doorbell,
    // which may be rung with mu held)
    std::atomic<bool> paused{false};
    bool paused_ack = false;
    std::atomic<bool> fw_asleep{false}; // on the producer index, until the driver writes it
    // Held while a command is taken from the ring and carried out, by the
    // firmware thread or by a driver thread whose store to the producer
    // index found the firmware asleep (the doorbell). Taken before mu.
    std::mutex ring_mu;
    std::map<unsigned, uint32_t> answers;

    // firmware state (firmware thread; read by observers under mu)
    std::map<unsigned, Process> procs;
    Queue queues[NT_EVENT_QUEUES];
    unsigned cam = 0;
    bool reach = false;
    std::map<unsigned, unsigned> ncmds;
    unsigned inits = 0;
    bool bad_prod_seen = false;
    std::function<void(WireMsg &&)> wire;
    // A message placed in a receive pending, waiting for its receive
    // command. Its payload is its own (from the wire) or, looped back on
    // this chip, still in the sender's node memory: the receive then copies
    // it straight from there, and only then is the sender's "payload out"
    // event (`done`) raised, so the sender keeps its buffer until the copy.
    struct Held {
        Payload payload;
        unsigned align = 0;
        unsigned end_code = 0;
        std::vector<Range> lent; // the sender's payload bytes, in order
        uint32_t done = 0;       // the sender's event once lent is read
        bool is_lent = false;
    };
    std::map<unsigned, Held> held; // arrivals waiting for their receive command
    struct Waiting {
        WireMsg msg;
        bool dropped;
    };
    std::deque<Waiting> backlog; // arrivals waiting for a receive pending
    unsigned own_nid = 0;
    unsigned cam_overflows = 0; // arrivals still to drop
    bool inline_as_header = false;
    unsigned nlost = 0, ndelivered = 0;
    unsigned ip_next = 0; // the receive table slot tried first

    // interrupt side: a run of the handler is due or in progress, on the
    // interrupt thread or on a thread that delivered an arrival
    std::condition_variable irq_cv; // the interrupt thread waits for a run due
    std::deque<Event> buffered;
    bool run_due = false, in_run = false;
    bool run_here = false; // the raising thread runs the handler itself
    unsigned runs = 0;

    std::vector<std::string> viol;

    uint8_t *chipw() const { return static_cast<uint8_t *>(nk_va(NT_CHIP_PHYS)); }
    uint8_t *dmaw() const { return static_cast<uint8_t *>(nk_va(NT_DMA_PHYS)); }
    nt_mailbox *mb() const { return reinterpret_cast<nt_mailbox *>(chipw() + NT_MAILBOX); }

    // ---- contract violations (chip.cpp) ----

    // mu held.
    void note_locked(const char *text);

    void violation(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // ---- address decoding and the DMA engine (chip_dma.cpp) ----

    // Node memory at a physical address, when the whole range is there.
    uint8_t *phys(uint64_t addr, uint64_t len) const;

    bool host_window(uint32_t addr, uint64_t &out) const;

    bool fwstruct(uint32_t addr, uint64_t len) const;

    bool list_phys(uint32_t addr, uint32_t count, uint64_t &out) const;

    // Checks the kind sequence of a list: last kinds only at the end.
    bool list_entry(uint32_t i, uint32_t count, bool last_kind);

    // The node memory a send list names, range by range (Range), checked
    // whole before anything is read.
    bool gather_ranges(uint32_t list, uint32_t count, std::vector<Range> &out);

    // Bytes [from, from + len) of the word stream the ranges make, as
    // ranges of their own: nothing is copied.
    static std::vector<Range> slice(const std::vector<Range> &ranges, uint64_t from, uint64_t len)
    {
        std::vector<Range> out;
        for (const Range &r : ranges) {
            if (!len)
                break;
            if (from >= r.bytes) {
                from -= r.bytes;
                continue;
            }
            uint64_t n = std::min(r.bytes - from, len);
            out.push_back({r.src + from, n});
            from = 0;
            len -= n;
        }
        return out;
    }

    // Bytes [from, from + len) of the word stream the ranges make, appended
    // to out: one copy from node memory to the wire.
    template <class Bytes>
    static void take_ranges(const std::vector<Range> &ranges, uint64_t from, uint64_t len,
                            Bytes &out)
    {
        // Sized first, then copied range by range: an insert of a payload's
        // bytes went element by element through its allocator.
        size_t at = out.size();
        out.resize(at + len);
        for (const Range &r : slice(ranges, from, len)) {
            std::memcpy(out.data() + at, r.src, r.bytes);
            at += r.bytes;
        }
        out.resize(at); // ranges shorter than len give what they hold
    }

    bool gather(uint32_t list, uint32_t count, std::vector<uint8_t> &out);

    // An incoming word stream: `lead` zero bytes (the sender's misalignment),
    // the payload (`len` bytes in `pieces`, in order), zeros to the end of
    // the last word. Nothing is copied to make it.
    struct Stream {
        std::vector<Range> pieces;
        uint64_t lead, len, words;
        // The piece a copy reads from, and the payload offset it starts
        // at: a scatter reads the stream mostly forward.
        mutable size_t at = 0;
        mutable uint64_t at_off = 0;

        // Stream bytes [from, from + n) into dst; a byte before the stream
        // (the carry of the first word) reads as zero.
        void copy(uint8_t *dst, int64_t from, uint64_t n) const
        {
            while (n) {
                uint64_t k;
                if (from < int64_t(lead)) {
                    k = std::min<uint64_t>(n, uint64_t(int64_t(lead) - from));
                    std::memset(dst, 0, k);
                } else if (uint64_t(from) < lead + len) {
                    uint64_t p = uint64_t(from) - lead;
                    if (p < at_off)
                        at = 0, at_off = 0;
                    while (p >= at_off + pieces[at].bytes)
                        at_off += pieces[at++].bytes;
                    k = std::min(n, at_off + pieces[at].bytes - p);
                    std::memcpy(dst, pieces[at].src + (p - at_off), k);
                } else {
                    k = n;
                    std::memset(dst, 0, k);
                }
                dst += k;
                from += int64_t(k);
                n -= k;
            }
        }
    };

    bool scatter(uint32_t list, uint32_t count, const Stream &in);

    // ---- event queues and the interrupt (chip_events.cpp) ----

    void raise_locked(unsigned q, uint32_t w);

    void raise(unsigned q, uint32_t w);

    // Writes what fits of the buffered events; mu held. True when any
    // was written.
    bool deliver_locked();

    // Runs the handler while a run is due and none is in progress, on the
    // calling thread; mu held (released during the runs).
    void run_handler_locked(std::unique_lock<std::mutex> &lk);

    void irq_loop();

    // ---- firmware: commands and the command ring (chip_fw.cpp) ----

    void answer(unsigned code, uint32_t status);

    bool override_answer(unsigned code, uint32_t &status);

    void init_process(const uint8_t *s);

    void mark_alive(const uint8_t *s);

    void init_eqcb(const uint8_t *s);

    // The generic process's pending `idx`, checked for its class and state.
    uint8_t *pending(unsigned code, unsigned idx, bool tx, PState want);

    void send(unsigned code, const uint8_t *s);

    // ---- arrivals from the wire (chip_arrivals.cpp) ----

    // A free receive pending of the generic process, taken; mu held.
    uint8_t *take_rx_pending_locked(unsigned &idx);

    // An IP frame goes into the next posted receive buffer, whose table
    // entry the firmware clears (the host posts a new one); without one the
    // frame is dropped, counted in the information block, and 127 tells the
    // host. mu held.
    void place_ip_locked(const WireMsg &msg);

    // Places one arrival in a receive pending and raises its events; mu
    // held. False when no receive pending is free. With `lent` (a payload
    // message looped back on this chip) the payload stays where the sender
    // has it; see Held.
    bool place_locked(WireMsg &msg, bool dropped, Held *lent = nullptr);

    // Arrivals that waited for a receive pending go first; mu held.
    void drain_backlog_locked();

    // An arrival from the wire. The calling thread then runs the handler
    // itself unless a run is in progress (which takes the new events): it
    // is handled without waking the interrupt thread.
    void deliver(WireMsg msg, bool dropped);

    // A send to this chip's own nid: `ranges` are the words the send
    // names, `done` the sender's "payload out" event. A payload message
    // placed at once is received straight from the sender's memory (one
    // copy); otherwise the payload is copied out, `done` raised, and the
    // message placed (or queued) as one from the wire would be. It never
    // runs the handler: it may execute inside the driver's locks.
    void loop_back(WireMsg msg, const std::vector<Range> &ranges, unsigned align, uint64_t len,
                   uint32_t done);

    void receive(unsigned code, const uint8_t *s);

    // ---- the firmware thread (chip_fw.cpp) ----

    void execute(const uint8_t *s);

    // Carries out the command at the consumer index, if any; ring_mu held.
    // True when one was.
    bool step();

    // The doorbell: the driver wrote the producer index while the firmware
    // slept. Unless paused or stopping, the writing thread carries out what
    // is on the ring itself, sparing the firmware thread's wake-up; false
    // when it did not (the firmware thread is woken instead).
    bool ring();

    // A payload for the wire, which waits while the fabric has no room for
    // it: a driver thread at the doorbell (which may hold the driver's
    // locks, and may be the thread that makes the room) leaves such a
    // command to the firmware thread.
    bool may_wait(const uint8_t *s) const;

    void fw_loop();

    // mu held. A firmware thread asleep on the producer index looks again at
    // stopping and paused; until it has, it is woken again.
    void rouse_fw(std::unique_lock<std::mutex> &lk);

    void power_up();
};

} // namespace nautrel
