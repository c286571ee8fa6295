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

#pragma push_macro("min")
#pragma push_macro("max")
#pragma push_macro("current")
#undef min
#undef max
#undef current
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#pragma pop_macro("current")
#pragma pop_macro("max")
#pragma pop_macro("min")

namespace nautrel {

struct Config {
    uint32_t version = 0x030C0000u | 0x0042; // 3.12, build 0x42
    uint32_t build_time = 13 * 3600 + 5 * 60 + 9;
    bool strict = true;
};

// A send the firmware carried out: what NT-PATH's wire takes.
struct Send {
    unsigned process = 1;
    unsigned pending = 0;
    unsigned nid = 0;          // as the command named it (hashed)
    unsigned code = 0;         // command code
    std::vector<uint8_t> pending_record; // the 128 bytes as sent
    std::vector<uint8_t> payload;        // payload bytes (without the leading misalignment)
};

// A message arriving from the wire, as the receiving firmware holds it.
struct Arrival {
    std::vector<uint8_t> record;  // the pending record the host reads (128 bytes)
    std::vector<uint8_t> payload; // the payload bytes
    unsigned align = 0;           // source alignment: where the payload starts in its first word
    unsigned end_code = 3;        // completion code once the receive command has run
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

class Chip {
public:
    Chip();
    ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    // Power the chip up with this firmware (stops it first when running).
    void start(const Config &cfg = Config());
    void stop();
    bool running() const;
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
    // Waits (up to timeout_ms) until no event is buffered and no handler
    // run is in progress or due.
    bool quiesce(int timeout_ms = 5000);

    // Hands an arriving message to the host: takes a free receive pending
    // of the generic process, fills it and raises event 2, or 123 when the
    // payload fits inline (the host then only returns the pending). The
    // receive command that follows event 2 moves the payload and raises
    // end_code. The pending index, or -1 when no receive pending is free.
    int arrive(const Arrival &msg);

    // Where the firmware sends what it transmits; without one, a send is
    // reported done at once.
    void set_wire(std::function<void(const Send &)> wire);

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
