// The Nautrel chip stand-in: windows, address decoding, the firmware thread
// on the command ring, event queues and the interrupt thread, the DMA engine.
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

namespace
{

template <class T> T ld(const void *p)
{
    return __atomic_load_n(static_cast<const T *>(p), __ATOMIC_ACQUIRE);
}

template <class T> void st(void *p, T v)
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

} // namespace

// WYRM_CHIP_TRACE=<dir>: every command, arrival, event and handler run,
// stamped in microseconds of the monotonic clock, to <dir>/chip.<nid> (for
// finding where time goes, also between nodes).
struct Trace {
    FILE *f = nullptr;
    std::mutex mu;
    void open(unsigned nid)
    {
        close();
        if (const char *d = getenv("WYRM_CHIP_TRACE"))
            f = std::fopen((std::string(d) + "/chip." + std::to_string(nid)).c_str(), "w");
    }
    void close()
    {
        if (f)
            std::fclose(f);
        f = nullptr;
    }
    void operator()(const char *what, unsigned long a, unsigned long b = 0)
    {
        if (!f)
            return;
        // The monotonic clock, whose stamps the node processes share.
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        std::lock_guard g(mu);
        std::fprintf(f, "%lld %s %lu %lu\n", (long long)us.count(), what, a, b);
    }
};

struct Chip::Impl {
    // How long the firmware looks at an idle command ring before it sleeps.
    static constexpr auto kSpin = std::chrono::microseconds(200);
    Trace trace;
    Config cfg;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool up = false;
    bool stopping = false;
    std::thread fw, irq;

    // firmware thread control
    bool paused = false, paused_ack = false;
    bool fw_asleep = false; // on the producer index, until the driver writes it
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
    struct Held {
        std::vector<uint8_t> payload;
        unsigned align = 0;
        unsigned end_code = 0;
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

    // interrupt side
    std::deque<Event> buffered;
    bool run_due = false, in_run = false;
    unsigned runs = 0;

    std::vector<std::string> viol;

    uint8_t *chipw() const { return static_cast<uint8_t *>(nk_va(NT_CHIP_PHYS)); }
    uint8_t *dmaw() const { return static_cast<uint8_t *>(nk_va(NT_DMA_PHYS)); }
    nt_mailbox *mb() const { return reinterpret_cast<nt_mailbox *>(chipw() + NT_MAILBOX); }

    // mu held.
    void note_locked(const char *text)
    {
        if (!cfg.strict)
            return;
        viol.push_back(text);
        std::fprintf(stderr, "nautrel: contract violation: %s\n", text);
    }

    void violation(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        std::lock_guard g(mu);
        note_locked(buf);
    }

    // Node memory at a physical address, when the whole range is there.
    uint8_t *phys(uint64_t addr, uint64_t len) const
    {
        uint64_t size = nk::mem_file_size();
        if (addr > size || len > size - addr)
            return nullptr;
        return static_cast<uint8_t *>(nk_va(addr));
    }

    bool host_window(uint32_t addr, uint64_t &out) const
    {
        if ((addr & 0xE0000000u) != NT_HOSTWIN_BASE)
            return false;
        uint32_t reg = ld<uint32_t>(dmaw() + NT_DMA_HOSTWIN0 + 4 * ((addr >> 28) & 1));
        if (!(reg & NT_HOSTWIN_ENABLE))
            return false;
        out = (uint64_t(reg & 0x7FFF) << 28) | (addr & 0x0FFFFFFFu);
        return true;
    }

    bool fwstruct(uint32_t addr, uint64_t len) const
    {
        return addr >= NT_FWSTRUCT_PHYS && len <= NT_FWSTRUCT_SIZE &&
               addr - NT_FWSTRUCT_PHYS <= NT_FWSTRUCT_SIZE - len;
    }

    bool list_phys(uint32_t addr, uint32_t count, uint64_t &out) const
    {
        uint64_t len = 8ull * count;
        if (addr >= NT_CHIP_LOCAL_BASE && addr - NT_CHIP_LOCAL_BASE < NT_CHIP_SIZE) {
            uint64_t off = addr - NT_CHIP_LOCAL_BASE;
            if (off < NT_DESC_REGION || off + len > NT_DESC_REGION + NT_DESC_REGION_SIZE)
                return false;
            out = NT_CHIP_PHYS + off;
            return true;
        }
        return host_window(addr, out) && phys(out, len);
    }

    // ---- DMA engine ----

    // Checks the kind sequence of a list: last kinds only at the end.
    bool list_entry(uint32_t i, uint32_t count, bool last_kind)
    {
        if (last_kind && i + 1 != count) {
            violation("descriptor %u of %u ends the list early", i, count);
            return false;
        }
        if (!last_kind && i + 1 == count) {
            violation("descriptor list of %u not terminated", count);
            return false;
        }
        return true;
    }

    // The node memory a send list names, range by range, checked whole
    // before anything is read.
    struct Range {
        const uint8_t *src;
        uint64_t bytes;
    };
    bool gather_ranges(uint32_t list, uint32_t count, std::vector<Range> &out)
    {
        uint64_t lp;
        if (count == 0 || !list_phys(list, count, lp)) {
            violation("send descriptor list %#x (%u) out of range", list, count);
            return false;
        }
        out.clear();
        const uint8_t *l = phys(lp, 8ull * count);
        for (uint32_t i = 0; i < count; i++) {
            uint64_t d = ld<uint64_t>(l + 8 * i);
            unsigned kind = NT_DESC_KIND(d);
            if ((kind != NT_DK_MORE && kind != NT_DK_SEND_LAST) || (d & NT_DESC_RSVD_MASK) ||
                NT_DESC_SHIFTOF(d)) {
                violation("send descriptor %u: bad descriptor %#llx", i, (unsigned long long)d);
                return false;
            }
            if (!list_entry(i, count, kind == NT_DK_SEND_LAST))
                return false;
            uint64_t bytes = 4ull * (NT_DESC_FIELD(d) + 1);
            const uint8_t *src = phys(NT_DESC_WORD(d) << 2, bytes);
            if (!src) {
                violation("send descriptor %u: words beyond node memory", i);
                return false;
            }
            out.push_back({src, bytes});
        }
        return true;
    }

    // Bytes [from, from + len) of the word stream the ranges make, appended
    // to out: one copy from node memory to the wire.
    static void take_ranges(const std::vector<Range> &ranges, uint64_t from, uint64_t len,
                            std::vector<uint8_t> &out)
    {
        out.reserve(out.size() + len);
        for (const Range &r : ranges) {
            if (!len)
                break;
            if (from >= r.bytes) {
                from -= r.bytes;
                continue;
            }
            uint64_t n = std::min(r.bytes - from, len);
            out.insert(out.end(), r.src + from, r.src + from + n);
            from = 0;
            len -= n;
        }
    }

    bool gather(uint32_t list, uint32_t count, std::vector<uint8_t> &out)
    {
        std::vector<Range> ranges;
        if (!gather_ranges(list, count, ranges))
            return false;
        uint64_t total = 0;
        for (const Range &r : ranges)
            total += r.bytes;
        out.clear();
        take_ranges(ranges, 0, total, out);
        return true;
    }

    // An incoming word stream: `lead` zero bytes (the sender's misalignment),
    // the payload, zeros to the end of the last word. Nothing is copied to
    // make it.
    struct Stream {
        const uint8_t *data;
        uint64_t lead, len, words;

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
                    k = std::min<uint64_t>(n, lead + len - uint64_t(from));
                    std::memcpy(dst, data + (uint64_t(from) - lead), k);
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

    bool scatter(uint32_t list, uint32_t count, const Stream &in)
    {
        uint64_t lp;
        if (count == 0 || !list_phys(list, count, lp)) {
            violation("receive descriptor list %#x (%u) out of range", list, count);
            return false;
        }
        const uint8_t *l = phys(lp, 8ull * count);
        // Words are taken in order; `carry` is always the word before the
        // next one (zeros before the first), so a shifted run of whole
        // words is one copy from the stream, `sh` bytes back.
        uint64_t nwords = in.words, pos = 0;
        auto short_of = [&](uint32_t i) {
            violation("receive descriptor %u: more words asked than arrive (%llu)", i,
                      (unsigned long long)nwords);
            return false;
        };
        for (uint32_t i = 0; i < count; i++) {
            uint64_t d = ld<uint64_t>(l + 8 * i);
            unsigned kind = NT_DESC_KIND(d), sh = NT_DESC_SHIFTOF(d), field = NT_DESC_FIELD(d);
            uint64_t word = NT_DESC_WORD(d);
            if (d & NT_DESC_RSVD_MASK) {
                violation("receive descriptor %u: reserved bits set", i);
                return false;
            }
            bool last =
                kind == NT_DK_RECV_LAST || kind == NT_DK_PART_LAST || kind == NT_DK_SKIP_LAST;
            if (!list_entry(i, count, last))
                return false;
            switch (kind) {
            case NT_DK_SKIP_MORE:
            case NT_DK_SKIP_LAST:
                if (nwords - pos < uint64_t(field) + 1) {
                    pos = nwords;
                    return short_of(i);
                }
                pos += uint64_t(field) + 1;
                break;
            case NT_DK_MORE:
            case NT_DK_RECV_LAST: {
                uint8_t *dst = phys(word << 2, 4ull * (field + 1));
                if (!dst) {
                    violation("receive descriptor %u: words beyond node memory", i);
                    return false;
                }
                uint64_t n = std::min<uint64_t>(uint64_t(field) + 1, nwords - pos);
                in.copy(dst, int64_t(4 * pos) - sh, 4 * n);
                pos += n;
                if (n < uint64_t(field) + 1)
                    return short_of(i);
                break;
            }
            case NT_DK_PART_MORE:
            case NT_DK_PART_LAST: {
                unsigned mask = field;
                if (mask > 0x1F) {
                    violation("receive descriptor %u: byte mask %#x", i, mask);
                    return false;
                }
                if (kind == NT_DK_PART_MORE && mask == 0 && word == 0) {
                    // shift adjust: the first incoming word is only held
                    if (pos >= nwords)
                        return short_of(i);
                    pos++;
                    break;
                }
                if (!(mask & 0xF)) {
                    violation("receive descriptor %u: empty byte mask", i);
                    return false;
                }
                uint8_t *dst = phys(word << 2, 4);
                if (!dst) {
                    violation("receive descriptor %u: word beyond node memory", i);
                    return false;
                }
                bool held_only = mask & NT_DESC_MASK_CARRY;
                if (!held_only && pos >= nwords)
                    return short_of(i);
                // Byte p is the stream's at 4 * pos - sh + p: from the word
                // taken (the one at pos) or, below sh, the carry before it.
                uint8_t bytes[4];
                in.copy(bytes, int64_t(4 * pos) - sh, 4);
                for (unsigned p = 0; p < 4; p++) {
                    if (!(mask & (1u << p)))
                        continue;
                    if (p >= sh && held_only) {
                        violation("receive descriptor %u: byte %u needs a word not taken", i, p);
                        return false;
                    }
                    dst[p] = bytes[p];
                }
                if (!held_only)
                    pos++;
                break;
            }
            default:
                violation("receive descriptor %u: kind %#x", i, kind);
                return false;
            }
        }
        if (pos != nwords) {
            violation("receive descriptors take %llu of %llu incoming words",
                      (unsigned long long)pos, (unsigned long long)nwords);
            return false;
        }
        return true;
    }

    // ---- event queues and the interrupt ----

    void raise_locked(unsigned q, uint32_t w)
    {
        trace("raise", q, w);
        buffered.push_back({q, w});
        run_due = true;
        cv.notify_all();
    }

    void raise(unsigned q, uint32_t w)
    {
        std::lock_guard g(mu);
        raise_locked(q, w);
    }

    // Writes what fits of the buffered events; mu held. True when any
    // was written.
    bool deliver_locked()
    {
        bool wrote = false;
        bool blocked[NT_EVENT_QUEUES] = {};
        unsigned written[NT_EVENT_QUEUES] = {};
        for (auto it = buffered.begin(); it != buffered.end();) {
            unsigned q = it->queue;
            if (q >= NT_EVENT_QUEUES || blocked[q] || !queues[q].words) {
                if (q < NT_EVENT_QUEUES)
                    blocked[q] = true; // keeps the order of the queue's events
                ++it;
                continue;
            }
            Queue &e = queues[q];
            uint64_t base = 0;
            uint8_t *slot = host_window(e.hw, base) ? phys(base + 4ull * e.widx, 4) : nullptr;
            if (slot && ld<uint32_t>(slot) != 0 && written[q]) {
                // full with this run's words: the rest waits for the next run
                blocked[q] = true;
                ++it;
                continue;
            }
            if (!slot || ld<uint32_t>(slot) != 0) {
                // the last run left a word the driver was given
                char text[128];
                if (slot)
                    std::snprintf(text, sizeof(text), "event queue %u full: word %u not consumed",
                                  q, e.widx);
                else
                    std::snprintf(text, sizeof(text), "event queue %u at %#x unreachable", q, e.hw);
                note_locked(text);
                blocked[q] = true;
                ++it;
                continue;
            }
            st<uint32_t>(slot, it->word);
            e.widx = (e.widx + 1) % e.words;
            written[q]++;
            it = buffered.erase(it);
            wrote = true;
        }
        return wrote;
    }

    void irq_loop()
    {
        std::unique_lock lk(mu);
        while (!stopping) {
            // Events raised with no handler hooked wait with the lock
            // released: the hook (and anyone raising more) needs it.
            cv.wait(lk, [&] { return stopping || (run_due && nk::nautrel_irq_hooked()); });
            if (stopping)
                break;
            if (!run_due)
                continue;
            // With no handler hooked the events stay buffered and the run
            // waits for line_hooked(); keeping run_due here would spin with
            // the lock held.
            run_due = false;
            if (!nk::nautrel_irq_hooked())
                continue;
            bool wrote = deliver_locked();
            in_run = true;
            trace("irq", buffered.size());
            lk.unlock();
            try {
                nk::nautrel_irq_run(0);
            } catch (const std::exception &) {
                // the node died in the handler; the node's own record says why
            }
            trace("irqdone", 0);
            lk.lock();
            in_run = false;
            runs++;
            if (wrote && !buffered.empty())
                run_due = true;
            cv.notify_all();
        }
    }

    // ---- firmware ----

    void answer(unsigned code, uint32_t status)
    {
        nt_mailbox *m = mb();
        for (;;) {
            uint32_t prod = ld<uint32_t>(&m->result_prod) % NT_RESULT_SLOTS;
            uint32_t cons = ld<uint32_t>(&m->result_cons) % NT_RESULT_SLOTS;
            if ((prod + 1) % NT_RESULT_SLOTS != cons) {
                st<uint32_t>(&m->result[prod], status);
                st<uint32_t>(&m->result_prod, (prod + 1) % NT_RESULT_SLOTS);
                return;
            }
            std::unique_lock lk(mu);
            if (stopping)
                return;
            cv.wait_for(lk, std::chrono::microseconds(50));
            (void)code;
        }
    }

    bool override_answer(unsigned code, uint32_t &status)
    {
        std::lock_guard g(mu);
        auto it = answers.find(code);
        if (it == answers.end())
            return false;
        status = it->second;
        answers.erase(it);
        return true;
    }

    void init_process(const uint8_t *s)
    {
        auto f32 = [&](size_t off) { return ld<uint32_t>(s + off); };
        auto f16 = [&](size_t off) { return ld<uint16_t>(s + off); };
        Process p;
        ProcessInfo &i = p.info;
        unsigned index = ld<uint8_t>(s + 1);
        i.pid = f16(offsetof(nt_cmd_init_process, pid));
        i.npendings = f16(offsetof(nt_cmd_init_process, npendings));
        i.flag = f16(offsetof(nt_cmd_init_process, flag));
        i.ntx = f16(offsetof(nt_cmd_init_process, ntx));
        i.fw_pendings = f32(offsetof(nt_cmd_init_process, fw_pendings));
        i.eqcb = f32(offsetof(nt_cmd_init_process, eqcb));
        uint32_t hp = f32(offsetof(nt_cmd_init_process, host_pendings));
        uint32_t hpw = f32(offsetof(nt_cmd_init_process, host_pendings_word));
        uint32_t shdr = f32(offsetof(nt_cmd_init_process, shdr_word));
        uint32_t ev = f32(offsetof(nt_cmd_init_process, event_region));
        uint32_t evsize = f32(offsetof(nt_cmd_init_process, event_region_size));
        // The host-window registers may be written only later: host-window
        // addresses are checked for form here and decoded when used.
        auto hw = [](uint32_t a) { return (a & 0xE0000000u) == NT_HOSTWIN_BASE; };
        const char *bad = nullptr;
        if (i.npendings == 0 || i.ntx > i.npendings)
            bad = "pending counts";
        else if (i.flag != 1 || ld<uint8_t>(s + 60) != 1)
            bad = "flag words";
        else if (!fwstruct(i.fw_pendings, uint64_t(NT_FW_PENDING_SIZE) * i.npendings) ||
                 !fwstruct(i.eqcb, NT_EQCB_SIZE))
            bad = "firmware structure addresses";
        else if (!hw(hp) || !phys(uint64_t(hpw) << 2, uint64_t(NT_PENDING_SIZE) * i.npendings))
            bad = "host pending array";
        else if (!phys(uint64_t(shdr) << 2, 4ull * NT_SHDR_ENTRIES))
            bad = "header table";
        else if (evsize != NT_EVENT_REGION_SIZE || !hw(ev))
            bad = "event region";
        i.host_pendings = uint64_t(hpw) << 2;
        i.event_region = ev;
        uint32_t status = 0;
        if (override_answer(COMMAND_INIT_PROCESS, status)) {
        } else if (bad) {
            violation("INIT_PROCESS %u: bad %s", index, bad);
            status = 1;
        } else {
            i.shdr = uint64_t(shdr) << 2;
            i.live = true;
            i.rx_limit = i.npendings - i.ntx;
            p.pendings.assign(i.npendings, PState::Idle);
            for (unsigned k = i.ntx; k < i.npendings; k++)
                p.pendings[k] = PState::Firmware;
            std::lock_guard g(mu);
            // A process set up again starts afresh: its queues and events go.
            if (procs.count(index) && procs[index].info.live) {
                for (Queue &q : queues)
                    q = Queue();
                buffered.clear();
                held.clear();
                backlog.clear();
            }
            procs[index] = p;
            inits++;
        }
        answer(COMMAND_INIT_PROCESS, status);
    }

    void mark_alive(const uint8_t *s)
    {
        unsigned index = ld<uint8_t>(s + 1);
        uint32_t status = NT_MARK_ALIVE_OK;
        bool missing = false;
        if (!override_answer(COMMAND_MARK_ALIVE, status)) {
            std::lock_guard g(mu);
            auto it = procs.find(index);
            if (it == procs.end() || !it->second.info.live) {
                status = 1;
                missing = true;
            } else {
                it->second.info.alive = true;
                if (index == 1)
                    reach = true;
            }
        }
        if (missing)
            violation("MARK_ALIVE %u: no such process", index);
        answer(COMMAND_MARK_ALIVE, status);
    }

    void init_eqcb(const uint8_t *s)
    {
        unsigned index = ld<uint16_t>(s + offsetof(nt_cmd_init_eqcb, index));
        uint32_t hw = ld<uint32_t>(s + offsetof(nt_cmd_init_eqcb, words_hw));
        uint32_t n = ld<uint32_t>(s + offsetof(nt_cmd_init_eqcb, nwords));
        uint32_t status = NT_INIT_EQCB_OK;
        if (override_answer(COMMAND_INIT_EQCB, status)) {
        } else if (index >= NT_EVENT_QUEUES || n == 0 || (hw & 0xE0000000u) != NT_HOSTWIN_BASE) {
            violation("INIT_EQCB %u: bad queue (%#x, %u words)", index, hw, n);
            status = 0;
        } else {
            std::lock_guard g(mu);
            queues[index] = Queue{hw, n, 0};
        }
        answer(COMMAND_INIT_EQCB, status);
    }

    // The generic process's pending `idx`, checked for its class and state.
    uint8_t *pending(unsigned code, unsigned idx, bool tx, PState want)
    {
        std::lock_guard g(mu);
        auto it = procs.find(1);
        if (it == procs.end() || !it->second.info.live) {
            char t[96];
            std::snprintf(t, sizeof(t), "command %u before the generic process exists", code);
            note_locked(t);
            return nullptr;
        }
        Process &p = it->second;
        bool is_tx = idx < p.info.ntx;
        bool in_use = idx < p.info.ntx + p.info.rx_limit;
        const char *why = nullptr;
        if (idx >= p.info.npendings || !in_use)
            why = "no such pending";
        else if (is_tx != tx)
            why = tx ? "a receive pending" : "a transmit pending";
        else if (p.pendings[idx] != want)
            why = "a pending in the wrong state";
        if (why) {
            char t[128];
            std::snprintf(t, sizeof(t), "command %u names pending %u: %s", code, idx, why);
            if (cfg.strict) {
                note_locked(t);
                return nullptr;
            }
        }
        return phys(p.info.host_pendings + uint64_t(NT_PENDING_SIZE) * idx, NT_PENDING_SIZE);
    }

    void send(unsigned code, const uint8_t *s)
    {
        WireMsg out;
        unsigned idx;
        if (code == COMMAND_SEND_LIST) {
            idx = ld<uint16_t>(s + offsetof(nt_cmd_list, pending));
            out.destination = ld<uint16_t>(s + offsetof(nt_cmd_list, nid));
        } else if (code == COMMAND_SEND) {
            idx = ld<uint16_t>(s + offsetof(nt_cmd_send, pending));
            out.destination = ld<uint16_t>(s + offsetof(nt_cmd_send, nid));
        } else {
            idx = ld<uint16_t>(s + offsetof(nt_cmd_ip_send, pending));
            out.destination = ld<uint16_t>(s + offsetof(nt_cmd_ip_send, nid));
        }
        uint8_t *pend = pending(code, idx, true, PState::Idle);
        if (!pend)
            return;
        out.source = own_nid;
        std::memcpy(out.image.data(), pend, kWireImage);
        uint32_t w0, len;
        std::memcpy(&w0, pend + NT_PEND_WORD0, 4);
        std::memcpy(&len, pend + NT_PEND_LENGTH, 4);
        unsigned align = NT_PEND_ALIGN(w0);
        if (code == COMMAND_IP_SEND) {
            uint64_t wa = ld<uint64_t>(s + offsetof(nt_cmd_ip_send, word_addr));
            unsigned hdr = ld<uint16_t>(s + offsetof(nt_cmd_ip_send, hdr));
            uint64_t bytes = 4ull * (hdr + 1);
            const uint8_t *f = phys(wa << 2, bytes);
            if (!f) {
                violation("IP send: frame beyond node memory");
                return;
            }
            out.kind = WireKind::Ip;
            out.payload.assign(f, f + bytes);
        } else if (code == COMMAND_SEND && ld<uint32_t>(s + offsetof(nt_cmd_send, words)) == 0) {
            // Everything travels in the pending's inline area (a GET's
            // length is that of the reply it asks for).
            if (ld<uint64_t>(s + offsetof(nt_cmd_send, word_addr))) {
                violation("inline send with a data address");
                return;
            }
            out.kind = WireKind::Inline;
        } else {
            std::vector<Range> ranges;
            if (code == COMMAND_SEND) {
                uint64_t n = ld<uint32_t>(s + offsetof(nt_cmd_send, words));
                uint64_t wa = ld<uint64_t>(s + offsetof(nt_cmd_send, word_addr));
                const uint8_t *src = phys(wa << 2, 4 * n);
                if (!src) {
                    violation("send: words beyond node memory");
                    return;
                }
                ranges.push_back({src, 4 * n});
            } else if (!gather_ranges(ld<uint32_t>(s + offsetof(nt_cmd_list, list)),
                                      ld<uint32_t>(s + offsetof(nt_cmd_list, count)), ranges)) {
                return;
            }
            uint64_t need = (uint64_t(align) + len + 3) / 4 * 4, have = 0;
            for (const Range &r : ranges)
                have += r.bytes;
            if (have != need) {
                violation("send of %u bytes at alignment %u carries %llu bytes of words", len,
                          align, (unsigned long long)have);
                return;
            }
            out.kind = WireKind::Dma;
            take_ranges(ranges, align, len, out.payload);
        }
        // The payload is out of host memory: the pending is the driver's again.
        raise(0, NT_EVENT(code == COMMAND_IP_SEND ? NT_EV_IP_TX_END : NT_EV_SEND_END, idx));
        if (out.destination == own_nid) {
            deliver(std::move(out), false);
            return;
        }
        std::function<void(WireMsg &&)> w;
        {
            std::lock_guard g(mu);
            w = wire;
            if (!w)
                nlost++;
        }
        if (w)
            w(std::move(out));
    }

    // A free receive pending of the generic process, taken; mu held.
    uint8_t *take_rx_pending_locked(unsigned &idx)
    {
        auto it = procs.find(1);
        if (it == procs.end() || !it->second.info.live)
            return nullptr;
        Process &p = it->second;
        for (idx = p.info.ntx; idx < p.info.ntx + p.info.rx_limit; idx++)
            if (p.pendings[idx] == PState::Firmware)
                break;
        if (idx >= p.info.ntx + p.info.rx_limit)
            return nullptr;
        uint8_t *pend =
            phys(p.info.host_pendings + uint64_t(NT_PENDING_SIZE) * idx, NT_PENDING_SIZE);
        if (pend)
            p.pendings[idx] = PState::Held;
        return pend;
    }

    // An IP frame goes into the next posted receive buffer, whose table
    // entry the firmware clears (the host posts a new one); without one the
    // frame is dropped, counted in the information block, and 127 tells the
    // host. mu held.
    void place_ip_locked(const WireMsg &msg)
    {
        uint8_t *table = chipw() + NT_IP_RX_TABLE;
        for (unsigned k = 0; k < NT_IP_RX_SLOTS; k++) {
            unsigned slot = (ip_next + k) % NT_IP_RX_SLOTS;
            uint64_t wa = ld<uint64_t>(table + 8 * slot);
            if (!wa)
                continue;
            uint8_t *buf = phys(wa << 2, msg.payload.size());
            if (!buf) {
                violation("IP receive: buffer of slot %u beyond node memory", slot);
                return;
            }
            std::memcpy(buf, msg.payload.data(), msg.payload.size());
            st<uint64_t>(table + 8 * slot, 0);
            ip_next = (slot + 1) % NT_IP_RX_SLOTS;
            ndelivered++;
            raise_locked(0, NT_EVENT(NT_EV_IP_RX, slot));
            return;
        }
        uint8_t *drops = chipw() + NT_INFO_BLOCK + NT_INFO_IP_RX_DROPS;
        st<uint32_t>(drops, ld<uint32_t>(drops) + 1);
        raise_locked(0, NT_EVENT(NT_EV_IP_NO_BUFS, 0));
    }

    // Places one arrival in a receive pending and raises its events; mu
    // held. False when no receive pending is free.
    bool place_locked(WireMsg &msg, bool dropped)
    {
        if (msg.kind == WireKind::Ip) {
            place_ip_locked(msg);
            return true;
        }
        unsigned idx;
        uint8_t *pend = take_rx_pending_locked(idx);
        if (!pend)
            return false;
        ndelivered++;
        uint16_t src = static_cast<uint16_t>(msg.source);
        // Bytes 60-67 are the host's own: never written.
        std::memcpy(pend, msg.image.data(), kWireImage);
        std::memcpy(pend + NT_PEND_NID, &src, 2);
        if (dropped) {
            raise_locked(0, NT_EVENT(NT_EV_CAM_OVERFLOW, idx));
            return true;
        }
        // The receive layout: the type byte turned, the two pids swapped.
        pend[NT_PEND_TYPE] = static_cast<uint8_t>(msg.image[NT_PEND_TYPE] ^ 1);
        std::memcpy(pend + NT_PEND_SRC_PID, msg.image.data() + NT_PEND_DST_PID, 2);
        std::memcpy(pend + NT_PEND_DST_PID, msg.image.data() + NT_PEND_SRC_PID, 2);
        unsigned end = 2 * (msg.image[NT_PEND_TYPE] & 0x3F) + 1;
        if (msg.kind == WireKind::Inline) {
            if (inline_as_header) {
                raise_locked(0, NT_EVENT(NT_EV_PUT_START, idx));
                raise_locked(0, NT_EVENT(end, idx));
            } else {
                raise_locked(0, NT_EVENT(NT_EV_INLINE, idx));
            }
            return true;
        }
        uint32_t w0;
        std::memcpy(&w0, msg.image.data(), 4);
        held[idx] = Held{std::move(msg.payload), NT_PEND_ALIGN(w0), end};
        raise_locked(0, NT_EVENT(NT_EV_PUT_START, idx));
        return true;
    }

    // Arrivals that waited for a receive pending go first; mu held.
    void drain_backlog_locked()
    {
        while (!backlog.empty() && place_locked(backlog.front().msg, backlog.front().dropped))
            backlog.pop_front();
    }

    void deliver(WireMsg msg, bool dropped)
    {
        trace("arrive", unsigned(msg.kind), msg.payload.size());
        std::lock_guard g(mu);
        if (!dropped && cam_overflows) {
            cam_overflows--;
            dropped = true;
        }
        drain_backlog_locked();
        if (!backlog.empty() || !place_locked(msg, dropped))
            backlog.push_back({std::move(msg), dropped});
    }

    void receive(unsigned code, const uint8_t *s)
    {
        unsigned idx = ld<uint16_t>(s + (code == COMMAND_RECV ? offsetof(nt_cmd_recv, pending)
                                                              : offsetof(nt_cmd_list, pending)));
        if (!pending(code, idx, false, PState::Held))
            return;
        Held msg;
        {
            std::lock_guard g(mu);
            auto it = held.find(idx);
            if (it == held.end()) {
                char t[96];
                std::snprintf(t, sizeof(t), "receive command %u for pending %u: no message held",
                              code, idx);
                note_locked(t);
                return;
            }
            msg = std::move(it->second);
            held.erase(it);
        }
        if (code == COMMAND_RECV) {
            uint32_t len = ld<uint32_t>(s + offsetof(nt_cmd_recv, length));
            uint64_t at = ld<uint64_t>(s + offsetof(nt_cmd_recv, phys));
            if (len > msg.payload.size()) {
                violation("receive of %u bytes from a message of %zu", len, msg.payload.size());
                return;
            }
            if (len) {
                uint8_t *dst = phys(at, len);
                if (!dst) {
                    violation("receive into %#llx beyond node memory", (unsigned long long)at);
                    return;
                }
                std::memcpy(dst, msg.payload.data(), len);
            }
            // What lies beyond the length is dropped by the firmware.
        } else {
            Stream in{msg.payload.data(), msg.align, msg.payload.size(),
                      (msg.align + msg.payload.size() + 3) / 4};
            if (!scatter(ld<uint32_t>(s + offsetof(nt_cmd_list, list)),
                         ld<uint32_t>(s + offsetof(nt_cmd_list, count)), in))
                return;
        }
        raise(0, NT_EVENT(msg.end_code, idx));
    }

    void execute(const uint8_t *s)
    {
        unsigned code = ld<uint8_t>(s);
        trace("cmd", code);
        switch (code) {
        case COMMAND_INIT_PROCESS:
            init_process(s);
            break;
        case COMMAND_MARK_ALIVE:
            mark_alive(s);
            break;
        case COMMAND_INIT_EQCB:
            init_eqcb(s);
            break;
        case COMMAND_SEND_LIST:
        case COMMAND_SEND:
        case COMMAND_IP_SEND:
            send(code, s);
            break;
        case COMMAND_RECV_LIST:
        case COMMAND_RECV:
            receive(code, s);
            break;
        case COMMAND_RETURN_PENDING:
        case COMMAND_FREE_PENDING: {
            unsigned idx = ld<uint16_t>(s + offsetof(nt_cmd_short, arg));
            if (pending(code, idx, false, PState::Held)) {
                // One step under the lock: once the pending is the firmware's
                // again an arrival may be placed in it, and that message must
                // not be taken for the one dropped here.
                std::lock_guard g(mu);
                held.erase(idx); // a message nobody received is dropped
                auto it = procs.find(1);
                if (it != procs.end() && idx < it->second.pendings.size())
                    it->second.pendings[idx] = PState::Firmware;
                drain_backlog_locked();
            }
            break;
        }
        case COMMAND_SET_CAM_LEN: {
            std::lock_guard g(mu);
            cam = ld<uint16_t>(s + offsetof(nt_cmd_short, arg));
            break;
        }
        case COMMAND_SET_RX_PENDINGS: {
            unsigned n = ld<uint16_t>(s + offsetof(nt_cmd_short, arg));
            std::lock_guard g(mu);
            auto it = procs.find(1);
            if (it == procs.end() || n > it->second.info.npendings - it->second.info.ntx) {
                char t[96];
                std::snprintf(t, sizeof(t), "receive pending count %u beyond the process", n);
                note_locked(t);
            } else {
                it->second.info.rx_limit = n;
            }
            break;
        }
        default:
            violation("unknown command %u", code);
            return;
        }
        std::lock_guard g(mu);
        ncmds[code]++;
    }

    void fw_loop()
    {
        nt_mailbox *m = mb();
        unsigned idle = 0;
        std::chrono::steady_clock::time_point idle_since;
        for (;;) {
            {
                std::unique_lock lk(mu);
                if (stopping)
                    return;
                if (paused) {
                    paused_ack = true;
                    cv.notify_all();
                    cv.wait(lk, [&] { return !paused || stopping; });
                    paused_ack = false;
                    continue;
                }
            }
            uint32_t prod = ld<uint32_t>(&m->cmd_prod);
            uint32_t cons = ld<uint32_t>(&m->cmd_cons);
            if (prod >= NT_CMD_SLOTS || cons >= NT_CMD_SLOTS) {
                if (!bad_prod_seen)
                    violation("command producer index %u", prod);
                bad_prod_seen = true;
            } else if (prod != cons) {
                execute(m->cmd[cons]);
                trace("done", cons);
                st<uint32_t>(&m->cmd_cons, (cons + 1) % NT_CMD_SLOTS);
                idle = 0;
                continue;
            }
            // Nothing to do: spin a little, then sleep until the driver
            // writes the producer index (or the chip is stopped or paused,
            // which wakes the same word). The driver's store wakes a
            // sleeper at once; a timed nap in between only made every
            // command after a pause wait out the nap.
            // The spin is timed: a wake from the futex costs a busy host
            // a hundred microseconds and more, and the next command of a
            // message exchange usually comes within that.
            auto now = std::chrono::steady_clock::now();
            if (idle++ == 0)
                idle_since = now;
            if (now - idle_since < kSpin) {
                std::this_thread::yield();
                continue;
            }
            {
                std::lock_guard g(mu);
                if (stopping || paused)
                    continue;
                fw_asleep = true;
            }
            nk_io_sleep(&m->cmd_prod, prod);
            std::lock_guard g(mu);
            fw_asleep = false;
        }
    }

    // mu held. A firmware thread asleep on the producer index looks again at
    // stopping and paused; until it has, it is woken again.
    void rouse_fw(std::unique_lock<std::mutex> &lk)
    {
        while (fw_asleep) {
            nk_io_wake(&mb()->cmd_prod);
            cv.wait_for(lk, std::chrono::milliseconds(1));
        }
    }

    void power_up()
    {
        // Firmware reload: mailbox and the chip's own memory cleared, the
        // information block written, the node's nid in the DMA window.
        uint8_t *c = chipw();
        std::memset(c, 0, NT_INFO_BLOCK);
        std::memset(c + NT_INFO_BLOCK, 0, 0x100);
        st<uint32_t>(c + NT_INFO_BLOCK + NT_INFO_VERSION, cfg.version);
        st<uint32_t>(c + NT_INFO_BLOCK + NT_INFO_BUILD_TIME, cfg.build_time);
        uint8_t *d = dmaw();
        std::memset(d, 0, NT_DMA_SIZE);
        st<uint32_t>(d + NT_DMA_NID, static_cast<uint32_t>(nk::node_config().nid));
        own_nid = static_cast<unsigned>(nk::node_config().nid);
        trace.open(own_nid);
        procs.clear();
        held.clear();
        backlog.clear();
        cam_overflows = 0;
        inline_as_header = false;
        nlost = ndelivered = 0;
        ip_next = 0;
        for (Queue &q : queues)
            q = Queue();
        buffered.clear();
        answers.clear();
        ncmds.clear();
        viol.clear();
        cam = 0;
        reach = false;
        inits = 0;
        runs = 0;
        run_due = in_run = false;
        paused = paused_ack = false;
        bad_prod_seen = false;
    }
};

Chip::Chip() : impl_(std::make_unique<Impl>()) {}

Chip::~Chip()
{
    stop();
}

void Chip::start(const Config &cfg)
{
    stop();
    Impl &i = *impl_;
    i.cfg = cfg;
    i.power_up();
    i.stopping = false;
    i.up = true;
    i.fw = std::thread([&i] { i.fw_loop(); });
    i.irq = std::thread([&i] { i.irq_loop(); });
}

void Chip::stop()
{
    Impl &i = *impl_;
    {
        std::unique_lock lk(i.mu);
        if (!i.up)
            return;
        i.stopping = true;
        i.cv.notify_all();
        i.rouse_fw(lk);
    }
    i.fw.join();
    i.irq.join();
    std::lock_guard g(i.mu);
    i.up = false;
    i.wire = nullptr;
}

bool Chip::running() const
{
    std::lock_guard g(impl_->mu);
    return impl_->up;
}

bool Chip::firmware_asleep() const
{
    std::lock_guard g(impl_->mu);
    return impl_->fw_asleep;
}

const Config &Chip::config() const
{
    return impl_->cfg;
}

void Chip::pause()
{
    Impl &i = *impl_;
    std::unique_lock lk(i.mu);
    i.paused = true;
    i.cv.notify_all();
    i.rouse_fw(lk);
    i.cv.wait(lk, [&] { return i.paused_ack || !i.up || i.stopping; });
}

void Chip::resume()
{
    std::lock_guard g(impl_->mu);
    impl_->paused = false;
    impl_->cv.notify_all();
}

void Chip::answer_next(unsigned code, uint32_t status)
{
    std::lock_guard g(impl_->mu);
    impl_->answers[code] = status;
}

void Chip::raise_event(unsigned queue, uint32_t word)
{
    impl_->raise(queue, word);
}

void Chip::raise_events(unsigned queue, const std::vector<uint32_t> &words)
{
    std::lock_guard g(impl_->mu);
    for (uint32_t w : words)
        impl_->raise_locked(queue, w);
}

void Chip::line_hooked()
{
    // Events raised before the handler was hooked get their run now.
    std::lock_guard g(impl_->mu);
    if (!impl_->buffered.empty()) {
        impl_->run_due = true;
        impl_->cv.notify_all();
    }
}

bool Chip::quiesce(int timeout_ms)
{
    Impl &i = *impl_;
    std::unique_lock lk(i.mu);
    return i.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                         [&] { return !i.in_run && (!i.run_due || !nk::nautrel_irq_hooked()); });
}

void Chip::set_wire(std::function<void(WireMsg &&)> wire)
{
    std::lock_guard g(impl_->mu);
    impl_->wire = std::move(wire);
}

void Chip::deliver(WireMsg msg)
{
    impl_->deliver(std::move(msg), false);
}

void Chip::deliver_dropped(WireMsg msg)
{
    impl_->deliver(std::move(msg), true);
}

void Chip::inject_cam_overflow(unsigned n)
{
    std::lock_guard g(impl_->mu);
    impl_->cam_overflows = n;
}

void Chip::set_inline_as_header(bool on)
{
    std::lock_guard g(impl_->mu);
    impl_->inline_as_header = on;
}

unsigned Chip::arrivals_waiting() const
{
    std::lock_guard g(impl_->mu);
    return static_cast<unsigned>(impl_->backlog.size());
}

unsigned Chip::lost() const
{
    std::lock_guard g(impl_->mu);
    return impl_->nlost;
}

unsigned Chip::delivered() const
{
    std::lock_guard g(impl_->mu);
    return impl_->ndelivered;
}

std::vector<std::string> Chip::violations() const
{
    std::lock_guard g(impl_->mu);
    return impl_->viol;
}

void Chip::clear_violations()
{
    std::lock_guard g(impl_->mu);
    impl_->viol.clear();
}

unsigned Chip::commands(unsigned code) const
{
    std::lock_guard g(impl_->mu);
    auto it = impl_->ncmds.find(code);
    return it == impl_->ncmds.end() ? 0 : it->second;
}

unsigned Chip::process_inits() const
{
    std::lock_guard g(impl_->mu);
    return impl_->inits;
}

unsigned Chip::cam_len() const
{
    std::lock_guard g(impl_->mu);
    return impl_->cam;
}

bool Chip::reachable() const
{
    std::lock_guard g(impl_->mu);
    return impl_->reach;
}

ProcessInfo Chip::process(unsigned index) const
{
    std::lock_guard g(impl_->mu);
    auto it = impl_->procs.find(index);
    return it == impl_->procs.end() ? ProcessInfo() : it->second.info;
}

unsigned Chip::handler_runs() const
{
    std::lock_guard g(impl_->mu);
    return impl_->runs;
}

bool Chip::gather(uint32_t list, uint32_t count, std::vector<uint8_t> &out)
{
    return impl_->gather(list, count, out);
}

bool Chip::scatter(uint32_t list, uint32_t count, const std::vector<uint8_t> &in)
{
    return impl_->scatter(list, count, Impl::Stream{in.data(), 0, in.size(), in.size() / 4});
}

bool Chip::host_window(uint32_t addr, uint64_t &phys) const
{
    return impl_->host_window(addr, phys);
}

bool Chip::list_phys(uint32_t addr, uint32_t count, uint64_t &phys) const
{
    return impl_->list_phys(addr, count, phys);
}

Chip &chip()
{
    static Chip *c = new Chip(); // lives to the end of the process
    return *c;
}

namespace
{

// The chip comes up with the node and goes down with it.
const bool plugged = [] {
    nk::nautrel_plug({
        [] { chip().start(); },
        [] { chip().stop(); },
        [] { chip().line_hooked(); },
    });
    return true;
}();

} // namespace

} // namespace nautrel
