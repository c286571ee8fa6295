// Two processes timing Portals through the user-kernel bridge of their
// nodes: an 8-byte PUT bounced back and forth (half the round trip is the
// latency), then 1 MiB PUTs back to back from rank 0 to rank 1, timed until
// rank 1 says it has had them all. Rank 0 prints one line:
//
//   pingpong: latency_us L bandwidth_gbs B put_call_us C
//
// (C: the mean time a 1 MiB PUT call takes the sender.)
// It is launched through zlinit as an application of two processes, on two
// nodes or both on one.
#include "appstart.h"
#include "ptlbridge.h"
#include "sysroot/sysroot.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace
{

using namespace ptlbridge;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPidBase = 78; // rank r's Portals pid is kPidBase + r
constexpr uint16_t kPortal = 4;
constexpr size_t kBig = 1 << 20;
constexpr int kWaitMs = 30000;
constexpr int kWarm = 50, kPings = 1000, kBulk = 128;
constexpr size_t kAnswer = 64; // the last PUT, rank 1's answer to the bulk

struct Peer {
    Bridge &bridge;
    Events &events;
    uint32_t md;
    abi::ProcessId to;
    int puts = 0, ends = 0; // PUTs made, and those whose send has ended

    void put(uint64_t length)
    {
        abi::PutArgs a{};
        a.length = length;
        a.md = md;
        a.ack = 1; // none
        a.target = to;
        a.portal = kPortal;
        uint32_t rc = ~0u;
        bridge.call(abi::kPutRegion, a, &rc, "PtlPutRegion");
        if (rc != 0)
            fail("PtlPutRegion: rc " + std::to_string(rc));
        puts++;
    }
    // The next event; false when it is not an arriving PUT.
    bool next(const char *waiting)
    {
        abi::Event ev{};
        if (!events.next(&ev, kWaitMs))
            fail(waiting);
        if (ev.ni_fail_type != 0)
            fail("event " + std::to_string(ev.type) +
                 " failed: " + std::to_string(ev.ni_fail_type));
        ends += ev.type == abi::kEventSendEnd;
        return ev.type == abi::kEventPutEnd;
    }
    // Waits for n PUTs to have arrived; other events pass.
    void arrived(int n)
    {
        while (n > 0)
            n -= next(("waiting for a PUT: " + std::to_string(n) + " still to come").c_str());
    }
    // Waits until every PUT made has left: a message still queued in the
    // reliability layer when its process ends is never sent.
    void drained()
    {
        while (ends < puts)
            next(("waiting for the sends to end: " + std::to_string(ends) + " of " +
                  std::to_string(puts))
                     .c_str());
    }
};

} // namespace

int main()
{
    appstart::adopt_node_root();
    appstart::Identity id;
    std::string why;
    if (!appstart::identity(&id, &why))
        fail(why);
    if (id.size != 2)
        fail("wants two processes, not " + std::to_string(id.size));
    const int me = id.rank, other = 1 - me;
    Bridge bridge(uint16_t(kPidBase + me));
    abi::GetIdReply self{};
    bridge.call(abi::kGetId, uint32_t{0}, &self, "PtlGetId");
    if (self.rc != 0)
        fail("PtlGetId: rc " + std::to_string(self.rc));
    Events events(bridge);

    attach_inbox(bridge, events, kPortal, kBig);
    uint32_t md = 0;
    char *outbox = bind_outbox(bridge, events, kBig, &md);
    memset(outbox, 'p', kBig);

    if (!appstart::join(self.id.nid, &id, kWaitMs, &why))
        fail(why);
    Peer peer{bridge, events, md, {id.nids[other], uint16_t(kPidBase + other), 0}};

    // Ping-pong: rank 0 serves, rank 1 returns.
    auto bounce = [&](int n) {
        for (int i = 0; i < n; i++) {
            if (me == 0) {
                peer.put(8);
                peer.arrived(1);
            } else {
                peer.arrived(1);
                peer.put(8);
            }
        }
    };
    bounce(kWarm);
    auto t0 = Clock::now();
    bounce(kPings);
    double latency_us =
        std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPings / 2;

    // Bandwidth: rank 1 answers once all of them are in.
    t0 = Clock::now();
    double call_us = 0; // the sender's time in its PUT calls
    if (me == 0) {
        for (int i = 0; i < kBulk; i++) {
            auto c0 = Clock::now();
            peer.put(kBig);
            call_us += std::chrono::duration<double, std::micro>(Clock::now() - c0).count();
        }
        peer.arrived(1);
    } else {
        peer.arrived(kBulk);
        // Longer than a message the receiving node may take without
        // releasing it, so the send's end says rank 0's node has it.
        peer.put(kAnswer);
        peer.drained();
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (me == 0) {
        printf("pingpong: latency_us %.3f bandwidth_gbs %.4f put_call_us %.1f\n", latency_us,
               double(kBig) * kBulk / secs / 1e9, call_us / kBulk);
        fflush(stdout);
    }
    if (!appstart::announce_exit(&why))
        fail(why);
    return 0;
}
