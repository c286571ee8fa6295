// The sample application: one process per node, talking Portals through the
// user-kernel bridge of its node (/dev/ukbridge). Each rank exposes one
// buffer on a portal, sends its successor a message around a ring, then
// sends every other rank a message (one all-to-all), and prints what it
// received. Exit status 0 when every message arrived and was acknowledged.
// A rank stays until every other rank says it is done (see the closing
// round below): an acknowledgement it owes leaves from its own interface,
// and one still queued when its process ends is never sent.
//
//   ptlring
//
// It is launched through zlinit: rank, size and the ranks' nodes come from
// what the node's shepherd gives it (appstart.h).
#include "appstart.h"
#include "ptlbridge.h"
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

namespace
{

using namespace ptlbridge;

constexpr uint16_t kPid = 77;   // every rank's Portals pid
constexpr uint16_t kPortal = 4; // where every rank receives
constexpr size_t kSlot = 64;    // one message
constexpr int kWaitMs = 30000;

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16); // one report, written at once
    appstart::adopt_node_root();
    Bridge bridge(kPid);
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

    // Slot 0 takes the ring's message, slot 1 + r the all-to-all's from rank
    // r, slot 1 + n + r the closing round's from rank r.
    const size_t done_at = (1 + n) * kSlot;
    char *inbox = attach_inbox(bridge, events, kPortal, (1 + 2 * n) * kSlot);
    uint32_t outbox_md = 0;
    char *outbox = bind_outbox(bridge, events, (1 + n) * kSlot, &outbox_md);

    // Everyone's inbox is there before anyone sends: a rank joins once its
    // inbox is up, and the ranks' nodes come when all have joined.
    if (!appstart::join(self.id.nid, &id, kWaitMs, &why))
        fail(why);
    if (id.nids[me] != self.id.nid)
        fail("this process is on nid " + std::to_string(self.id.nid) + ", the start-up says nid " +
             std::to_string(id.nids[me]));

    auto put = [&](int slot, int to, uint64_t remote_offset, bool ack = true) {
        abi::PutArgs a{};
        a.offset = slot * kSlot;
        a.length = kSlot;
        a.md = outbox_md;
        a.ack = ack ? 0 : 1; // 0: an acknowledgement, please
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
        snprintf(outbox + (1 + to) * kSlot, kSlot, "all-to-all: rank %d on nid %u to rank %d", me,
                 id.nids[me], to);
        put(1 + to, to, (1 + me) * kSlot);
        sent++;
    }

    // What came in and what was acknowledged: the ring's message and one
    // from every other rank; an acknowledgement for each send. A rank that
    // is further on may send its closing message meanwhile.
    int got = 0, acked = 0, done_in = 0, send_ends = 0;
    auto take = [&](const char *waiting) {
        abi::Event ev{};
        if (!events.next(&ev, kWaitMs))
            fail(std::string("waiting ") + waiting + ": " + std::to_string(got) + " of " +
                 std::to_string(sent) + " messages in, " + std::to_string(acked) +
                 " acknowledged, " + std::to_string(done_in) + " of " + std::to_string(n - 1) +
                 " ranks done, " + std::to_string(send_ends) + " sends ended");
        if (ev.ni_fail_type != 0)
            fail("event " + std::to_string(ev.type) +
                 " failed: " + std::to_string(ev.ni_fail_type));
        if (ev.type == abi::kEventPutEnd && ev.offset >= done_at)
            done_in++;
        else
            got += ev.type == abi::kEventPutEnd;
        acked += ev.type == abi::kEventAck;
        send_ends += ev.type == abi::kEventSendEnd;
    };
    while (got < sent || acked < sent)
        take("for the messages");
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

    // The closing round. Every message meant for this rank is in and every
    // send acknowledged, but the acknowledgements this rank owes others may
    // still wait in the reliability layer under flow control, and those of a
    // process that has ended are never sent. So each rank tells every other
    // it is done (it has all its acknowledgements, this rank's among them)
    // and goes only once all have told it so, and its own closing messages
    // are taken: they ask for no acknowledgement (which would be owed in
    // turn) but are long enough that the receiving node must release them,
    // so their send's end says the receiving node has them, whose release
    // no ending process holds back.
    // Slot 1 + me of the outbox is free: no rank sends to itself.
    snprintf(outbox + (1 + me) * kSlot, kSlot, "done: rank %d", me);
    for (int to = 0; to < n; to++)
        if (to != me)
            put(1 + me, to, done_at + me * kSlot, false);
    while (done_in < n - 1 || send_ends < sent + n - 1)
        take("for the closing round");
    if (!appstart::announce_exit(&why))
        fail(why);
    return 0;
}
