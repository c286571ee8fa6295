// The chip's firmware: the command ring, process and queue set-up, sends,
// and the firmware thread that executes them.
#include "chip_impl.h"

#include "hostidle/hostidle.h"

namespace nautrel
{

// Posts one status word in the result ring, waiting while the ring is full and giving up only when
// the chip stops. It takes mu itself, so callers must have released it.
void Chip::Impl::answer(unsigned code, uint32_t status)
{
    nt_mailbox *m = mb();
    for (;;) {
        // Both indices live in memory shared with the driver; reducing them keeps a stray value
        // from reaching beyond the ring.
        uint32_t prod = ld<uint32_t>(&m->result_prod) % NT_RESULT_SLOTS;
        uint32_t cons = ld<uint32_t>(&m->result_cons) % NT_RESULT_SLOTS;
        // One slot stays empty so that a full ring differs from an empty one: producer at the last
        // slot and consumer at 0 counts as full.
        if ((prod + 1) % NT_RESULT_SLOTS != cons) {
            st<uint32_t>(&m->result[prod], status);
            // The index moves after the status is stored, as it is what shows the driver that the
            // slot is filled.
            st<uint32_t>(&m->result_prod, (prod + 1) % NT_RESULT_SLOTS);
            return;
        }
        std::unique_lock lk(mu);
        if (stopping)
            return;
        // The wait is bounded so that the consumer index is read again even if nothing signals cv.
        cv.wait_for(lk, std::chrono::microseconds(50));
        (void)code;
    }
}

// An answer set for a command code is used once and then erased. Callers that get one send it back
// and skip the command's own effect; without one, status keeps the caller's value.
bool Chip::Impl::override_answer(unsigned code, uint32_t &status)
{
    std::lock_guard g(mu);
    auto it = answers.find(code);
    if (it == answers.end())
        return false;
    status = it->second;
    answers.erase(it);
    return true;
}

// Reads and checks the whole command before changing any state, so a refused process leaves an
// earlier one with the same index as it was. When an answer is overridden, neither the check's
// result nor the new process is recorded.
void Chip::Impl::init_process(const uint8_t *s)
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
    // Pendings below ntx transmit and the rest receive. The two counts may be equal, which leaves
    // no receive pendings.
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
        // With 10 pendings and ntx 4, the receive limit is 6 and pendings 4 to 9 start as the
        // firmware's, ready for arrivals, while 0 to 3 start idle.
        i.rx_limit = i.npendings - i.ntx;
        p.pendings.assign(i.npendings, PState::Idle);
        for (unsigned k = i.ntx; k < i.npendings; k++)
            p.pendings[k] = PState::Firmware;
        // The lock ends with this branch, before answer() below takes it again.
        std::lock_guard g(mu);
        // A process set up again starts afresh: its queues and events go.
        if (procs.count(index) && procs[index].info.live) {
            // Queues, buffered events, held messages and the backlog are shared by the whole chip,
            // so setting up any live process again clears them for all.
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

void Chip::Impl::mark_alive(const uint8_t *s)
{
    unsigned index = ld<uint8_t>(s + 1);
    uint32_t status = NT_MARK_ALIVE_OK;
    // The failure is only noted while mu is held and reported after its release; code that must
    // report under the lock uses note_locked() instead.
    bool missing = false;
    if (!override_answer(COMMAND_MARK_ALIVE, status)) {
        std::lock_guard g(mu);
        auto it = procs.find(index);
        if (it == procs.end() || !it->second.info.live) {
            status = 1;
            missing = true;
        } else {
            it->second.info.alive = true;
            // Process 1 is the one that pending() looks up for sends and receives, so only its
            // mark sets reach.
            if (index == 1)
                reach = true;
        }
    }
    if (missing)
        violation("MARK_ALIVE %u: no such process", index);
    answer(COMMAND_MARK_ALIVE, status);
}

// Failure is answered with 0 here, whereas INIT_PROCESS and MARK_ALIVE answer 1. Only the form of
// the window address is checked; deliver_locked() decodes it at each write.
void Chip::Impl::init_eqcb(const uint8_t *s)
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
        // The write index starts at 0, and a nonzero word count marks the queue as set up. Events
        // raised for it earlier are still buffered and can now be delivered in order.
        queues[index] = Queue{hw, n, 0};
    }
    answer(COMMAND_INIT_EQCB, status);
}

// Checks that a command names a pending of process 1 with the right direction and state, then
// returns its place in host memory. It changes no state. Without cfg.strict a mismatch is passed
// over, so a caller that indexes by idx needs its own bound.
uint8_t *Chip::Impl::pending(unsigned code, unsigned idx, bool tx, PState want)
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
    // With ntx 4 and a receive limit of 3, pendings 0 to 3 transmit, 4 to 6 receive, and 7 upward
    // are refused even if the process has more.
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

// Builds one message from any of the three send commands. Each refusal returns before the
// completion event is raised, so the driver gets no send-end for it.
void Chip::Impl::send(unsigned code, const uint8_t *s)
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
    // The image is copied now because the driver may reuse the pending once the completion event
    // is raised.
    std::memcpy(out.image.data(), pend, kWireImage);
    uint32_t w0, len;
    std::memcpy(&w0, pend + NT_PEND_WORD0, 4);
    std::memcpy(&len, pend + NT_PEND_LENGTH, 4);
    unsigned align = NT_PEND_ALIGN(w0);
    std::vector<Range> ranges; // a payload's words
    if (code == COMMAND_IP_SEND) {
        uint64_t wa = ld<uint64_t>(s + offsetof(nt_cmd_ip_send, word_addr));
        unsigned hdr = ld<uint16_t>(s + offsetof(nt_cmd_ip_send, hdr));
        // hdr is the frame's word count less one: 4 means 20 bytes.
        uint64_t bytes = 4ull * (hdr + 1);
        const uint8_t *f = phys(wa << 2, bytes);
        if (!f) {
            violation("IP send: frame beyond node memory");
            return;
        }
        out.kind = WireKind::Ip;
        out.payload.resize(bytes);
        std::memcpy(out.payload.data(), f, bytes);
    } else if (code == COMMAND_SEND && ld<uint32_t>(s + offsetof(nt_cmd_send, words)) == 0) {
        // Everything travels in the pending's inline area (a GET's
        // length is that of the reply it asks for).
        if (ld<uint64_t>(s + offsetof(nt_cmd_send, word_addr))) {
            violation("inline send with a data address");
            return;
        }
        out.kind = WireKind::Inline;
    } else {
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
        // The words must cover the bytes skipped for alignment plus the message, rounded up to
        // whole words: align 2 and length 5 need 8 bytes. More is refused as well as less.
        uint64_t need = (uint64_t(align) + len + 3) / 4 * 4, have = 0;
        for (const Range &r : ranges)
            have += r.bytes;
        if (have != need) {
            violation("send of %u bytes at alignment %u carries %llu bytes of words", len, align,
                      (unsigned long long)have);
            return;
        }
        out.kind = WireKind::Dma;
    }
    trace.message("send", out, out.destination, false);
    uint32_t done = NT_EVENT(code == COMMAND_IP_SEND ? NT_EV_IP_TX_END : NT_EV_SEND_END, idx);
    // A message to this node keeps its ranges uncopied, and the completion event goes along with
    // it. It may come later than for a remote send: a lent message still held raises it when its
    // pending is given back.
    if (out.destination == own_nid) {
        loop_back(std::move(out), ranges, align, len, done);
        return;
    }
    // The payload starts align bytes into the ranges and is len bytes long, which leaves out the
    // padding at both ends. This copy has to come before the event below.
    if (out.kind == WireKind::Dma)
        take_ranges(ranges, align, len, out.payload);
    // The payload is out of host memory: the pending is the driver's again.
    raise(0, done);
    std::function<void(WireMsg &&)> w;
    {
        std::lock_guard g(mu);
        // The function is copied under mu but called after its release, so the lock is not held
        // while the message travels. With no wire set the message counts as lost, though the
        // sender has already had its completion event.
        w = wire;
        if (!w)
            nlost++;
    }
    if (w)
        w(std::move(out));
    else
        trace.message("lost", out, out.destination, false);
}

// Carries out one command from the ring, on the firmware thread or on a thread that rang the
// doorbell. Commands refused further down are still counted in ncmds; unknown codes are not.
void Chip::Impl::execute(const uint8_t *s)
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
        // The pending must be a receive one that is held. pending() has released mu by the time
        // the guard below takes it.
        if (pending(code, idx, false, PState::Held)) {
            // One step under the lock: once the pending is the firmware's
            // again an arrival may be placed in it, and that message must
            // not be taken for the one dropped here.
            std::lock_guard g(mu);
            auto h = held.find(idx); // a message nobody received is dropped
            if (h != held.end()) {
                // A lent message's sender is still owed its completion, so it is raised before the
                // message goes.
                if (h->second.is_lent)
                    raise_locked(0, h->second.done);
                held.erase(h);
            }
            auto it = procs.find(1);
            // The index is checked again because pending() lets a bad one through when not strict.
            if (it != procs.end() && idx < it->second.pendings.size())
                it->second.pendings[idx] = PState::Firmware;
            // This comes last so that a waiting arrival can find the pending just given back.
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
        // The limit may not exceed the receive share: with 10 pendings and ntx 4, up to 6.
        // Lowering it makes pending() refuse the higher ones but leaves their states alone.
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

// Takes at most one command off the ring. Both callers hold ring_mu, which keeps two threads from
// executing the same slot.
bool Chip::Impl::step()
{
    nt_mailbox *m = mb();
    uint32_t prod = ld<uint32_t>(&m->cmd_prod);
    uint32_t cons = ld<uint32_t>(&m->cmd_cons);
    if (prod >= NT_CMD_SLOTS || cons >= NT_CMD_SLOTS) {
        // The firmware loop comes back here again and again, so a bad index is reported once and
        // then stays silent until power_up().
        if (!bad_prod_seen)
            violation("command producer index %u", prod);
        bad_prod_seen = true;
        return false;
    }
    if (prod == cons)
        return false;
    execute(m->cmd[cons]);
    trace("done", cons);
    // The slot is released only after execute() has finished reading it; sooner, the driver could
    // overwrite the command in use. The last slot is followed by 0.
    st<uint32_t>(&m->cmd_cons, (cons + 1) % NT_CMD_SLOTS);
    return true;
}

// Picks out sends that carry data to another node. Inline sends, which have no words, and messages
// to this node give false, so ring() may run them on the driver's own thread.
bool Chip::Impl::may_wait(const uint8_t *s) const
{
    unsigned code = ld<uint8_t>(s);
    uint32_t nid;
    if (code == COMMAND_SEND_LIST)
        nid = ld<uint16_t>(s + offsetof(nt_cmd_list, nid));
    else if (code == COMMAND_SEND && ld<uint32_t>(s + offsetof(nt_cmd_send, words)))
        nid = ld<uint16_t>(s + offsetof(nt_cmd_send, nid));
    else if (code == COMMAND_IP_SEND)
        nid = ld<uint16_t>(s + offsetof(nt_cmd_ip_send, nid));
    else
        return false;
    return nid != own_nid;
}

// Runs on the thread that stored the producer index, set up as the doorbell in power_up(). True
// means the commands were dealt with here and the firmware can sleep on; false means it has to
// wake.
bool Chip::Impl::ring()
{
    if (!fw_asleep || paused || stopping)
        return false;
    std::unique_lock r(ring_mu, std::try_to_lock);
    if (!r.owns_lock())
        return false; // another thread is at the ring: the firmware wakes
    nt_mailbox *m = mb();
    while (!paused && !stopping) {
        uint32_t cons = ld<uint32_t>(&m->cmd_cons);
        // The test is made before each step, so earlier commands may already be done when a remote
        // send is met. It stops there instead of passing over it, which keeps the ring's order.
        if (cons < NT_CMD_SLOTS && cons != ld<uint32_t>(&m->cmd_prod) && may_wait(m->cmd[cons]))
            return false;
        if (!step())
            break;
    }
    return true;
}

// Each pass honours a stop or pause, then tries one command, and only an empty ring leads to
// spinning and sleep.
void Chip::Impl::fw_loop()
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
                // The acknowledgement is given between commands, so whoever asked for the pause
                // knows that this thread has none in progress.
                paused_ack = true;
                cv.notify_all();
                cv.wait(lk, [&] { return !paused || stopping; });
                paused_ack = false;
                continue;
            }
        }
        // Read before step() looks at the ring: if the driver stores a new index after this, the
        // word no longer matches prod and the sleep below returns at once instead of missing the
        // command.
        uint32_t prod = ld<uint32_t>(&m->cmd_prod);
        bool did;
        {
            std::lock_guard r(ring_mu);
            did = step();
        }
        if (did) {
            idle = 0;
            continue;
        }
        // Nothing to do: spin a little, then sleep until the driver
        // writes the producer index (or the chip is stopped or paused,
        // which wakes the same word). The driver's store wakes a
        // sleeper at once, or rings the doorbell: the storing thread
        // then carries the command out itself and this one sleeps on.
        // The spin is timed: a wake from the futex costs a busy host
        // a hundred microseconds and more, and the next command of a
        // message exchange usually comes within that. It runs only
        // while the host has an idle core: on a crowded one it takes
        // the core from the thread that would write the next command.
        auto now = std::chrono::steady_clock::now();
        // The clock starts at the first empty pass and starts afresh after any command.
        if (idle++ == 0)
            idle_since = now;
        if (now - idle_since < kSpin && hostidle::idle_cores()) {
            std::this_thread::yield();
            continue;
        }
        {
            // Stop and pause are tested again under the same lock that sets fw_asleep, so a
            // request made since the top of the loop is either seen here or finds the flag set and
            // can use rouse_fw().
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

// The flag is set shortly before the thread really sleeps, so a single wake could come too early
// and be lost; it is repeated until the flag clears. Waiting on cv releases mu, which the firmware
// thread needs to clear it.
void Chip::Impl::rouse_fw(std::unique_lock<std::mutex> &lk)
{
    while (fw_asleep) {
        nk_io_wake(&mb()->cmd_prod);
        cv.wait_for(lk, std::chrono::milliseconds(1));
    }
}

void Chip::Impl::power_up()
{
    // Firmware reload: mailbox and the chip's own memory cleared, the
    // information block written, the node's nid in the DMA window.
    uint8_t *c = chipw();
    std::memset(c, 0, NT_INFO_BLOCK);
    std::memset(c + NT_INFO_BLOCK, 0, 0x100);
    st<uint32_t>(c + NT_INFO_BLOCK + NT_INFO_VERSION, cfg.version);
    st<uint32_t>(c + NT_INFO_BLOCK + NT_INFO_BUILD_TIME, cfg.build_time);
    uint8_t *d = dmaw();
    // Clearing the window also disables both host windows, so host_window() refuses addresses
    // until the driver writes the registers again. The nid must be written after this.
    std::memset(d, 0, NT_DMA_SIZE);
    st<uint32_t>(d + NT_DMA_NID, static_cast<uint32_t>(nk::node_config().nid));
    own_nid = static_cast<unsigned>(nk::node_config().nid);
    trace.open(own_nid);
    // The doorbell keeps a plain pointer to this object, which must outlive its use.
    nk::io_doorbell(
        &mb()->cmd_prod, [](void *i) { return static_cast<Impl *>(i)->ring(); }, this);
    // The state is reset without taking mu or ring_mu, so the caller must see to it that no other
    // thread is using it.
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
    // Lets the next bad ring index be reported again.
    bad_prod_seen = false;
}

} // namespace nautrel
