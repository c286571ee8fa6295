// Arrivals from the wire: receive pendings, held and backlogged messages,
// IP frames into posted buffers.
#include "chip_impl.h"

namespace nautrel
{

// Takes messages in and leads them to node memory. deliver() handles those from the wire and
// loop_back() those the node sends itself; both go through place_locked(), which writes a free
// receive pending and raises an event, or leaves the message for the backlog. A DMA payload then
// waits in held, under its pending's index, until receive() carries out the driver's command and
// raises the end code. IP frames bypass the pendings and go straight into posted buffers. The
// functions ending in _locked need mu held by the caller.
uint8_t *Chip::Impl::take_rx_pending_locked(unsigned &idx)
{
    auto it = procs.find(1);
    if (it == procs.end() || !it->second.info.live)
        return nullptr;
    Process &p = it->second;
    // Receive pendings follow the transmit ones: with ntx 64 and rx_limit 128 the search covers 64
    // to 191 and takes the lowest free index.
    for (idx = p.info.ntx; idx < p.info.ntx + p.info.rx_limit; idx++)
        if (p.pendings[idx] == PState::Firmware)
            break;
    if (idx >= p.info.ntx + p.info.rx_limit)
        return nullptr;
    uint8_t *pend = phys(p.info.host_pendings + uint64_t(NT_PENDING_SIZE) * idx, NT_PENDING_SIZE);
    // The state changes only once the record's address has proved reachable, so a null return
    // leaves the pending free.
    if (pend)
        p.pendings[idx] = PState::Held;
    return pend;
}

void Chip::Impl::place_ip_locked(const WireMsg &msg)
{
    uint8_t *table = chipw() + NT_IP_RX_TABLE;
    // Each slot is looked at once, beginning after the last one used: from ip_next 62 the order is
    // 62, 63, 0, 1. A zero entry means no buffer is posted.
    for (unsigned k = 0; k < NT_IP_RX_SLOTS; k++) {
        unsigned slot = (ip_next + k) % NT_IP_RX_SLOTS;
        uint64_t wa = ld<uint64_t>(table + 8 * slot);
        if (!wa)
            continue;
        // The table holds word addresses, so 0x400 stands for byte address 0x1000.
        uint8_t *buf = phys(wa << 2, msg.payload.size());
        if (!buf) {
            violation("IP receive: buffer of slot %u beyond node memory", slot);
            return;
        }
        std::memcpy(buf, msg.payload.data(), msg.payload.size());
        // Cleared only after the copy, so an empty entry means its frame is complete.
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

// True means the message is dealt with, even if dropped. False means no pending was available and
// leaves msg and lent untouched, so the caller can still queue or copy them.
bool Chip::Impl::place_locked(WireMsg &msg, bool dropped, Held *lent)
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
        // The record keeps the sender's layout here, with type and pids unturned.
        raise_locked(0, NT_EVENT(NT_EV_CAM_OVERFLOW, idx));
        return true;
    }
    // The receive layout: the type byte turned, the two pids swapped.
    pend[NT_PEND_TYPE] = static_cast<uint8_t>(msg.image[NT_PEND_TYPE] ^ 1);
    // Both pids are read from the image, not from pend, where the first copy would already have
    // overwritten the source of the second.
    std::memcpy(pend + NT_PEND_SRC_PID, msg.image.data() + NT_PEND_DST_PID, 2);
    std::memcpy(pend + NT_PEND_DST_PID, msg.image.data() + NT_PEND_SRC_PID, 2);
    // Computed from the sender's type, before the XOR: type 2 gives 5, and 0x41 is masked to 1 and
    // gives 3.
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
    Held h;
    if (lent)
        h = std::move(*lent);
    else
        h.payload = std::move(msg.payload);
    // A first word of 0x30000000 carries the DMA bit and an alignment of 2.
    h.align = NT_PEND_ALIGN(w0);
    h.end_code = end;
    held[idx] = std::move(h);
    raise_locked(0, NT_EVENT(NT_EV_PUT_START, idx));
    return true;
}

void Chip::Impl::drain_backlog_locked()
{
    // Stops at the first message that finds no pending, so later ones cannot overtake it.
    while (!backlog.empty() && place_locked(backlog.front().msg, backlog.front().dropped))
        backlog.pop_front();
}

void Chip::Impl::deliver(WireMsg msg, bool dropped)
{
    std::unique_lock lk(mu);
    if (!dropped && cam_overflows) {
        cam_overflows--;
        dropped = true;
    }
    trace.message("arrive", msg, msg.source, dropped);
    // Set only while mu is held for the placements below, and only if no handler run is in
    // progress.
    run_here = !in_run;
    drain_backlog_locked();
    // If older messages still wait after the drain, the new one goes behind them without trying
    // for a pending.
    if (!backlog.empty() || !place_locked(msg, dropped))
        backlog.push_back({std::move(msg), dropped});
    run_here = false;
    run_handler_locked(lk);
}

void Chip::Impl::loop_back(WireMsg msg, const std::vector<Range> &ranges, unsigned align,
                           uint64_t len, uint32_t done)
{
    std::unique_lock lk(mu);
    bool dropped = false;
    if (cam_overflows) {
        cam_overflows--;
        dropped = true;
    }
    trace.message("arrive", msg, msg.source, dropped);
    drain_backlog_locked();
    // The sender's buffer is lent, not copied, only if a pending can be had at once; a backlog
    // entry has no room for lent ranges.
    if (!dropped && msg.kind == WireKind::Dma && backlog.empty()) {
        Held lent;
        lent.lent = slice(ranges, align, len);
        lent.done = done;
        lent.is_lent = true;
        // On success done is not raised yet: the sender's buffer stays in use until receive() has
        // finished with it.
        if (place_locked(msg, false, &lent))
            return;
    }
    if (msg.kind == WireKind::Dma)
        take_ranges(ranges, align, len, msg.payload);
    // The payload now has its own copy, so the sender can be told at once, even if the message has
    // to wait.
    raise_locked(0, done);
    if (!backlog.empty() || !place_locked(msg, dropped))
        backlog.push_back({std::move(msg), dropped});
}

void Chip::Impl::receive(unsigned code, const uint8_t *s)
{
    // The index sits at byte 2 of the plain receive command but at byte 4 of the list command.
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
            std::snprintf(t, sizeof(t), "receive command %u for pending %u: no message held", code,
                          idx);
            note_locked(t);
            return;
        }
        // Moved out under mu so that the copy itself runs without the lock; a second receive for
        // this pending finds nothing.
        msg = std::move(it->second);
        held.erase(it);
    }
    // A looped-back message's sender gets its buffer back once the copy is
    // done (or refused), before the receive's own end.
    auto finish = [&](bool ok) {
        std::lock_guard g(mu);
        if (msg.is_lent)
            raise_locked(0, msg.done);
        if (ok)
            raise_locked(0, NT_EVENT(msg.end_code, idx));
    };
    Stream in{{}, msg.align, 0, 0};
    if (msg.is_lent) {
        in.pieces = std::move(msg.lent);
        for (const Range &r : in.pieces)
            in.len += r.bytes;
    } else {
        in.pieces.push_back({msg.payload.data(), msg.payload.size()});
        in.len = msg.payload.size();
    }
    // Rounded up to whole words with the misalignment included: lead 2 and 9 bytes make 14 / 4 = 3
    // words.
    in.words = (in.lead + in.len + 3) / 4;
    if (code == COMMAND_RECV) {
        uint32_t len = ld<uint32_t>(s + offsetof(nt_cmd_recv, length));
        uint64_t at = ld<uint64_t>(s + offsetof(nt_cmd_recv, phys));
        if (len > in.len) {
            violation("receive of %u bytes from a message of %llu", len,
                      (unsigned long long)in.len);
            return finish(false);
        }
        // A zero length skips the address check, so phys may then hold anything.
        if (len) {
            uint8_t *dst = phys(at, len);
            if (!dst) {
                violation("receive into %#llx beyond node memory", (unsigned long long)at);
                return finish(false);
            }
            // Stream positions include the leading misalignment, so the payload's first byte is at
            // lead.
            in.copy(dst, int64_t(in.lead), len);
        }
        // What lies beyond the length is dropped by the firmware.
    } else if (!scatter(ld<uint32_t>(s + offsetof(nt_cmd_list, list)),
                        ld<uint32_t>(s + offsetof(nt_cmd_list, count)), in)) {
        return finish(false);
    }
    finish(true);
}

} // namespace nautrel
