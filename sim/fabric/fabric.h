// The fabric between the chip models of a machine's nodes. Each node
// process holds one Fabric: what its chip sends for another nid goes through
// the fabric's rules (partition, drop, delay) and is counted, then leaves by
// a carrier; what arrives is handed to the chip. A dropped message still
// reaches its destination, where the chip drops it as a CAM overflow.
//
// The carrier is the only part that knows how bytes move: UcxCarrier joins
// node processes over UCX (shared memory on one host, TCP or RDMA between
// hosts) with endpoint addresses exchanged through the machine directory;
// a test can give a plain function and run the fabric in one process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nautrel/chip.h"

namespace fabric
{

// One message on the wire: a fixed header, then the payload.
struct WireHeader {
    uint32_t magic;
    uint32_t source;
    uint32_t destination;
    uint8_t kind;
    uint8_t dropped;
    uint8_t pad[2];
    uint32_t payload_len;
    uint8_t image[nautrel::kWireImage];
} __attribute__((packed));
static_assert(sizeof(WireHeader) == 80, "wire header");
constexpr uint32_t kWireMagic = 0x4E544657; // "WFTN"
// Where the message type sits in a pending image.
constexpr size_t kImageType = 14;

WireHeader encode_header(const nautrel::WireMsg &m, bool dropped);
// False when the header does not read as one of ours.
bool decode_header(const WireHeader &h, nautrel::WireMsg &m, bool &dropped);

struct Counts {
    uint64_t sent = 0;        // handed to the carrier
    uint64_t dropped = 0;     // sent as a CAM overflow at the receiver
    uint64_t partitioned = 0; // discarded: the destination is cut off
    uint64_t unreachable = 0; // the carrier refused it outright
    uint64_t delayed = 0;
    uint64_t received = 0; // per peer: from that peer
    uint64_t bytes = 0;    // payload bytes sent
    // What the carrier lost on the way, by cause. A failed send or receive
    // still reaches the receiving chip as a CAM overflow where it can, so
    // that the reliability layer asks for the message again.
    uint64_t parked = 0;         // waited for the peer to publish its address
    uint64_t no_endpoint = 0;    // lost: no address in time, or no endpoint
    uint64_t send_failed = 0;    // the carrier's send failed
    uint64_t receive_failed = 0; // per peer: a receive from it failed
    uint64_t lost() const { return no_endpoint + send_failed + receive_failed; }
};

// What the carrier reports about one message to or from a peer.
enum class Mishap : uint8_t { Parked, NoEndpoint, SendFailed, ReceiveFailed };

// Random misbehaviour for traffic this node sends: each message is delayed
// by up to max_delay (order is kept per destination, so traffic to
// different destinations overtakes), and one whose type (the type byte of
// the pending image) is in drop_types is dropped with probability drop.
struct Chaos {
    uint64_t seed = 1;
    double drop = 0;
    uint32_t drop_types = 0; // bit t: messages of type t may be dropped
    std::chrono::microseconds max_delay{0};
};

class Fabric
{
  public:
    // Carries one message to its destination; false when it cannot.
    using Carrier = std::function<bool(nautrel::WireMsg &&msg, bool dropped)>;
    // Where arrivals for this node go.
    using Sink = std::function<void(nautrel::WireMsg &&msg, bool dropped)>;
    // Where the report of losses goes, one line at a time (stderr without).
    using Report = std::function<void(const std::string &line)>;

    Fabric(Carrier carrier, Sink sink);
    ~Fabric();
    Fabric(const Fabric &) = delete;
    Fabric &operator=(const Fabric &) = delete;

    // From the chip.
    void send(nautrel::WireMsg &&msg);
    // From the carrier.
    void arrive(nautrel::WireMsg &&msg, bool dropped);
    // From the carrier: what befell a message to or from `peer`. Losses
    // are reported at most once a second, a line per peer that lost any.
    void mishap(uint32_t peer, Mishap what);
    void on_report(Report report);

    // Rules, for traffic this node sends.
    void drop_next(uint32_t destination, unsigned n);
    // Drops only the next n messages of one message type (the type byte of
    // the sender's pending image), letting the others through.
    void drop_next_of(uint32_t destination, uint8_t type, unsigned n);
    void delay(uint32_t destination, std::chrono::microseconds d);
    void partition(uint32_t destination, bool cut);
    void chaos(const Chaos &c);

    Counts counts() const;
    Counts counts_to(uint32_t destination) const;
    // Every peer's counts as a table, a line per peer.
    std::string stats() const;

    static constexpr auto kReportEvery = std::chrono::seconds(1);

  private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        nautrel::WireMsg msg;
        bool dropped;
    };
    // Messages to one destination wait in sending order; one is carried
    // at a time, so none overtakes another to the same destination.
    struct Line {
        std::deque<Held> held;
        bool carrying = false;
    };
    void carry(nautrel::WireMsg &&msg, bool dropped);
    void delay_loop();
    void report_locked(std::vector<std::string> &lines);

    Carrier carrier_;
    Sink sink_;
    Report report_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, unsigned> drops_;
    std::map<std::pair<uint32_t, uint8_t>, unsigned> type_drops_;
    std::map<uint32_t, std::chrono::microseconds> delays_;
    std::set<uint32_t> cut_;
    Counts total_;
    std::map<uint32_t, Counts> per_;
    std::map<uint32_t, Line> lines_;
    bool chaos_on_ = false;
    Chaos chaos_;
    uint64_t rng_ = 0; // splitmix64 state, from the seed
    uint64_t random();
    // Losses since the last report, per peer, and when the next may go.
    std::map<uint32_t, Counts> unreported_;
    std::chrono::steady_clock::time_point next_report_{};
    bool report_due_ = false;
    bool stopping_ = false;
    std::thread delayer_;
};

// Node processes joined over UCX. Each writes its worker address to
// <dir>/<nid>.ucx at start-up; a peer's address is read at first contact.
// A message for a peer that has not published one yet is parked, with
// whatever follows it to that peer, and goes once the address appears; after
// `wait_ms` without one it is lost. The sender never waits for it.
class UcxCarrier
{
  public:
    UcxCarrier(uint32_t nid, std::string dir, int wait_ms = 10000);
    ~UcxCarrier();
    UcxCarrier(const UcxCarrier &) = delete;
    UcxCarrier &operator=(const UcxCarrier &) = delete;

    // Where arrivals go; what arrives before it is first set waits for it.
    void set_sink(Fabric::Sink sink);
    // Where mishaps are told.
    void set_mishap(std::function<void(uint32_t peer, Mishap)> fn);
    bool carry(nautrel::WireMsg &&msg, bool dropped);

    // Faults on purpose: the next n sends fail at the carrier, the next n
    // payloads that come by rendezvous are not received.
    void fail_next_sends(unsigned n);
    void fail_next_receives(unsigned n);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The node's chip on the machine's fabric: what the chip sends leaves over
// UCX, what arrives is delivered to the chip. Lives as long as the node.
class ChipLink
{
  public:
    // With `stats`, that file is kept as the fabric's table (stats()),
    // rewritten with every report of losses and when the link goes.
    ChipLink(uint32_t nid, const std::string &dir, const std::string &stats = "");
    ~ChipLink();
    Fabric &fabric() { return *fabric_; }

    // Calls into the fabric from the chip's wire and the carrier's sink,
    // both made outside their owners' locks: the link waits for them to
    // return before the fabric goes.
    struct Gate {
        std::mutex mu;
        std::condition_variable idle;
        Fabric *fabric = nullptr;
        int in_flight = 0;
    };

    UcxCarrier &carrier() { return *ucx_; }

  private:
    void write_stats(const Fabric &f);

    uint32_t nid_;
    std::string stats_;
    std::unique_ptr<UcxCarrier> ucx_;
    std::unique_ptr<Fabric> fabric_;
    std::shared_ptr<Gate> gate_;
};

} // namespace fabric
