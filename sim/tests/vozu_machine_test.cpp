// End-to-end reliability between two node processes on the fabric. Node 1
// sends to node 2 while the fabric misbehaves on purpose (a message of one
// type dropped at the receiver as a CAM overflow, the peer cut off) and the
// node clock is moved on by hand where the recovery waits for the cleanup
// timer. Node 2 serves and checks what arrived; in one pair it owes an ACK
// under flow control until node 1's next message. Both end with every send credit back in
// the credit semaphore and nothing left queued for the peer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "node_procs.h"

#include "fabric.h"
#include "machine.h"
#include "nautrel/chip.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "kclient.h"
#include "ptl_module.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "vozu.h"

extern struct semaphore credit_sem;

namespace
{

using kclient::Buffer;
using kclient::Iface;
using testsupport::wait_until;

// A deadline for something that must happen, longer in the slow builds.
int slow(int ms)
{
    return ms * sim::slow_build_factor();
}

constexpr u16 kPid = 50;
constexpr u16 kPortal = 4;
constexpr u32 kPeer = 2;
constexpr unsigned long kTick = VOZU_CLEANUP_JIFFIES; // one cleanup tick

struct PeerState {
    u32 state;
    s32 npending;
    u32 tx_seq;
};

PeerState peer_state(u32 peer)
{
    vozu_lock_node(peer);
    PeerState s{vozu_nodes[peer].state, vozu_nodes[peer].npending, vozu_nodes[peer].tx_seq};
    vozu_unlock_node(peer);
    return s;
}

int credits_free()
{
    return atomic_read(&credit_sem.count);
}

// A message VOZU failed (status 4) among what the interface has seen.
bool saw_failure(Iface &me)
{
    for (const ptl_event &e : me.events())
        if (e.ni_fail_type == 4)
            return true;
    return false;
}

// Everything quiet again: credits home, nothing queued for the peer, no
// flow control.
bool settled(u32 peer)
{
    return wait_until(
        [&] {
            PeerState s = peer_state(peer);
            return credits_free() == int(portals_user_tx_credits) && s.npending == 0 &&
                   !(s.state & VOZU_ST_FLOW);
        },
        slow(10000));
}

struct Node {
    u32 nid;
    std::string dir;
    fabric::ChipLink link;
    Iface me{kPid};
    Buffer inbox{4 * 4096};
    Buffer out{4096};

    Node(u32 n, const std::string &d) : nid(n), dir(d), link(n, d)
    {
        for (u64 bits = 1; bits <= 4; bits++)
            me.attach(kPortal, bits, {{inbox.data() + (bits - 1) * 4096, 4096}}, 1);
        for (size_t i = 0; i < 4096; i++)
            out.data()[i] = u8(i * 7 + nid);
    }
    void mark(const char *what) { std::ofstream(dir + "/" + std::to_string(nid) + what).put('1'); }
    bool seen(u32 who, const char *what, int ms = 20000)
    {
        return sim::wait_file(dir + "/" + std::to_string(who) + what, ms);
    }
    int put(size_t len, u64 bits, bool ack)
    {
        return me.put(me.bind({{out.data(), len}}), {kPeer, kPid, 0}, kPortal, bits, ack);
    }
    bool landed(u64 bits, size_t len)
    {
        const u8 *p = inbox.data() + (bits - 1) * 4096;
        for (size_t i = 0; i < len; i++)
            if (p[i] != u8(i * 7 + 1))
                return false;
        return true;
    }
    bool untouched(u64 bits)
    {
        const u8 *p = inbox.data() + (bits - 1) * 4096;
        for (size_t i = 0; i < 4096; i++)
            if (p[i])
                return false;
        return true;
    }
};

// A PUT that needs an explicit release is lost at the receiver: the NAK
// brings it back under flow control and the queue drains.
int released_drop_sender(Node &n)
{
    u32 nid = n.nid;
    n.link.fabric().drop_next_of(kPeer, PTL_MSG_PUT, 1);
    NODE_CHECK(n.put(4000, 1, true) == PTL_OK, "put 4000");
    NODE_CHECK(n.put(8, 2, true) == PTL_OK, "put 8");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "first ACK missing");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "second ACK missing");
    NODE_CHECK(n.link.fabric().counts_to(kPeer).dropped == 1, "the put was not dropped");
    NODE_CHECK(!saw_failure(n.me), "a message failed");
    return 0;
}

int released_drop_receiver(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "first put never arrived");
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "second put never arrived");
    NODE_CHECK(n.landed(1, 4000) && n.landed(2, 8), "puts landed wrong");
    return 0;
}

// A short PUT without acknowledgement needs no release: the sender forgets
// it once the chip took it, so the NAK finds nothing to resend. What follows
// is refused out of sequence until the cleanup timer gives up on it after
// 80 ticks (240 s); then a new first contact lets traffic through again.
int unreleased_drop_sender(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.put(8, 4, true) == PTL_OK, "put to make contact");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "contact ACK missing");
    n.link.fabric().drop_next_of(kPeer, PTL_MSG_PUT, 1);
    NODE_CHECK(n.put(8, 1, false) == PTL_OK, "put without ack");
    NODE_CHECK(n.put(8, 2, true) == PTL_OK, "put after the loss");
    NODE_CHECK(!n.me.wait(PTL_EVENT_ACK, nullptr, 1000), "the loss went unnoticed");
    // the lost put leaves the queue once the chip reports it sent
    NODE_CHECK(wait_until([&] { return peer_state(kPeer).npending == 1; }, slow(20000)),
               "the put after the loss is not queued");

    nk::clock_advance((VOZU_AGE_LIMIT - 1) * kTick);
    NODE_CHECK(!saw_failure(n.me) && peer_state(kPeer).npending == 1, "failed before the limit");
    nk::clock_advance(3 * kTick);
    NODE_CHECK(wait_until([&] { return saw_failure(n.me); }, slow(5000)),
               "no failure after the limit");
    NODE_CHECK(peer_state(kPeer).tx_seq == 0, "the peer was not reset");

    NODE_CHECK(n.put(8, 3, true) == PTL_OK, "put after the reset");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)),
               "no ACK after the new first contact");
    return 0;
}

int unreleased_drop_receiver(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "contact put never arrived");
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(30000)),
               "no put after the new first contact");
    NODE_CHECK(n.landed(3, 8), "the last put landed wrong");
    NODE_CHECK(n.untouched(1) && n.untouched(2), "a lost or refused put landed");
    return 0;
}

// The peer is cut off from the start: the first-contact NOP goes unanswered
// and everything queued behind it fails once the NOP limit passes. When the
// peer is back, a new first contact carries the traffic.
int absent_sender(Node &n)
{
    u32 nid = n.nid;
    n.link.fabric().partition(kPeer, true);
    NODE_CHECK(n.put(8, 1, true) == PTL_OK, "put to the absent peer");
    NODE_CHECK(wait_until([&] { return peer_state(kPeer).npending == 2; }, slow(2000)),
               "NOP and put are not queued");
    nk::clock_advance((VOZU_NOP_AGE_LIMIT - 1) * kTick);
    NODE_CHECK(!saw_failure(n.me), "failed before the NOP limit");
    nk::clock_advance(3 * kTick);
    NODE_CHECK(wait_until([&] { return saw_failure(n.me); }, slow(5000)),
               "no failure after the NOP limit");
    NODE_CHECK(peer_state(kPeer).npending == 0, "records left after the failure");

    n.link.fabric().partition(kPeer, false);
    NODE_CHECK(n.put(8, 2, true) == PTL_OK, "put to the returned peer");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)),
               "no ACK after the new first contact");
    return 0;
}

int absent_receiver(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(30000)), "the put never arrived");
    NODE_CHECK(n.landed(2, 8) && n.untouched(1), "puts landed wrong");
    return 0;
}

// Node 2 restarts with the same nid while node 1 has a message for its
// old life queued. The first sequenced message to the new life is adopted
// with a warm-sync NOP, on which node 1 fails what the old life never
// released; traffic then goes on.
int restart_sender(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.put(8, 1, true) == PTL_OK, "put to the first life");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "first life's ACK missing");
    n.link.fabric().partition(kPeer, true);
    NODE_CHECK(n.put(4000, 2, true) == PTL_OK, "put lost with the first life");
    n.mark(".cut");
    NODE_CHECK(n.seen(kPeer, ".back", slow(30000)), "the peer never came back");
    NODE_CHECK(!saw_failure(n.me), "a put failed early");
    NODE_CHECK(wait_until([&] { return peer_state(kPeer).npending == 1; }, slow(20000)),
               "the lost put is not queued");
    n.link.fabric().partition(kPeer, false);
    NODE_CHECK(n.put(8, 3, true) == PTL_OK, "put to the second life");
    NODE_CHECK(wait_until([&] { return saw_failure(n.me); }, slow(20000)),
               "the lost put was not failed");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "second life's ACK missing");
    return 0;
}

int restart_first_life(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "first put never arrived");
    NODE_CHECK(n.seen(1, ".cut"), "the sender never cut us off");
    return 0;
}

int restart_second_life(Node &n)
{
    u32 nid = n.nid;
    n.mark(".back");
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)),
               "put to the second life never arrived");
    NODE_CHECK(n.landed(3, 8) && n.untouched(2), "puts landed wrong");
    return 0;
}

// The sending interface closes with one message lost and waiting for its
// NAK and one queued behind it under flow control. The records outlive the
// interface and go quietly; a new interface then sends as before.
int close_sender(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.put(8, 4, true) == PTL_OK, "put to make contact");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "contact ACK missing");
    n.link.fabric().drop_next_of(kPeer, PTL_MSG_PUT, 1);
    NODE_CHECK(n.put(4000, 1, true) == PTL_OK, "put to be lost");
    NODE_CHECK(n.put(4000, 2, true) == PTL_OK, "put behind it");
    n.me.close();
    NODE_CHECK(wait_until([&] { return peer_state(kPeer).npending == 0; }, slow(20000)),
               "records of the closed interface stay queued");
    Iface again(kPid);
    NODE_CHECK(again.put(again.bind({{n.out.data(), 8}}), {kPeer, kPid, 0}, kPortal, 3, true) ==
                   PTL_OK,
               "put from the new interface");
    NODE_CHECK(again.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "no ACK for the new interface");
    return 0;
}

int close_receiver(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "contact put never arrived");
    // the lost put may have been resent and landed before the close
    ptl_event e{};
    do
        NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, &e, slow(20000)),
                   "the new interface's put never arrived");
    while (e.match_bits != 3);
    NODE_CHECK(n.landed(3, 8), "the new interface's put landed wrong");
    return 0;
}

// An acknowledgement leaves from the target's own interface. Node 2 is
// under flow control toward node 1 with an earlier message still owed (its
// wire to node 1 cut for the while), so the ACK it owes for node 1's PUT
// waits in its queue until node 1's next message prompts the queue on. When
// node 2 stays until that next message (an application's closing message),
// the ACK goes. (Had its interface closed first, as a process that ends
// does, a filler NOP would take the ACK's sequence: why a process must not
// end while its peers wait for it.)
int owed_ack_sender(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.put(8, 4, true) == PTL_OK, "put to make contact");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "contact ACK missing");
    NODE_CHECK(n.seen(2, ".flow"), "node 2 never turned flow control on");
    NODE_CHECK(n.put(64, 1, true) == PTL_OK, "put whose ACK is owed");
    NODE_CHECK(n.seen(2, ".owed"), "node 2 never held the ACK back");
    // The closing message: asks for no ACK, needs a release.
    NODE_CHECK(n.put(64, 2, false) == PTL_OK, "closing put");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "the owed ACK never came");
    return 0;
}

int owed_ack_receiver(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "contact put never arrived");
    NODE_CHECK(wait_until([&] { return peer_state(1).npending == 0; }, slow(20000)),
               "contact ACK still queued");
    n.link.fabric().partition(1, true);
    NODE_CHECK(n.me.put(n.me.bind({{n.out.data(), 64}}), {1, kPid, 0}, kPortal, 3, false) == PTL_OK,
               "put to be owed");
    NODE_CHECK(wait_until([&] { return peer_state(1).npending == 1; }, slow(20000)),
               "the put is not queued");
    vozu_lock_node(1);
    vozu_nodes[1].state |= VOZU_ST_FLOW;
    vozu_unlock_node(1);
    n.mark(".flow");
    NODE_CHECK(wait_until([&] { return peer_state(1).npending == 2; }, slow(20000)),
               "the ACK was not held back");
    n.link.fabric().partition(1, false);
    n.mark(".owed");
    ptl_event e{};
    do
        NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, &e, slow(20000)), "the closing put never arrived");
    while (e.match_bits != 2);
    return 0;
}

// Every send credit is held by messages queued for an absent peer: the
// next send waits for a credit until the peer is failed, which gives every
// queued message's credit back; the waiting send then goes out by a new
// first contact once the peer is reachable again.
int starved_sender(Node &n)
{
    u32 nid = n.nid;
    const int all = credits_free();
    n.link.fabric().partition(kPeer, true);
    for (int i = 0; i < all; i++)
        NODE_CHECK(n.put(8, 1, true) == PTL_OK, "put to the absent peer");
    NODE_CHECK(credits_free() == 0, "queued messages do not hold their credits");
    std::atomic<int> rc{-1};
    std::thread late([&] { rc = n.put(8, 2, true); });
    usleep(300 * 1000);
    bool waited = rc == -1;
    nk::clock_advance((VOZU_NOP_AGE_LIMIT + 2) * kTick);
    late.join();
    NODE_CHECK(waited, "a send went out without a credit");
    NODE_CHECK(rc == PTL_OK, "the waiting send failed");
    int failed = 0;
    for (const ptl_event &e : n.me.events())
        failed += e.ni_fail_type == 4;
    NODE_CHECK(failed >= all, "not every queued message failed");

    n.link.fabric().partition(kPeer, false);
    nk::clock_advance(2 * kTick); // the first-contact NOP goes again
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "the waiting send never arrived");
    return 0;
}

// The interface's allocator, failing on demand: once the pool of pending
// records is used up, VOZU takes its records from here.
std::atomic<int> g_refuse_allocs{0};
void *refusing_alloc(size_t n)
{
    int left = g_refuse_allocs.load();
    while (left > 0)
        if (g_refuse_allocs.compare_exchange_weak(left, left - 1))
            return nullptr;
    return portals_mem_alloc(n);
}

// Every send credit and every pooled pending record of node 1 is held by
// messages queued for an absent third node. A GET from node 2 is answered
// from the receive interrupt all the same, since a reply needs no credit;
// the first answer finds no record, so the GET is refused with a NAK and
// answered when node 2 sends it again. Failing the absent node then gives
// every credit back. The GET matches an entry that stays for any number of
// requests and reads where the request says: the refused request has
// already counted against the entry's threshold and local offset.
constexpr u32 kAbsent = 3;
constexpr u64 kAnyGet = 5;

int starved_reply_sender(Node &n)
{
    u32 nid = n.nid;
    n.me.nal()->cb_malloc = refusing_alloc; // before any traffic
    std::memcpy(n.inbox.data(), n.out.data(), 100);
    n.me.attach(kPortal, kAnyGet, {{n.inbox.data(), 4096}}, -1,
                PTL_MD_OP_GET | PTL_MD_MANAGE_REMOTE);
    n.link.fabric().partition(kAbsent, true);
    const int all = credits_free();
    for (int i = 0; i < all; i++)
        NODE_CHECK(n.me.put(n.me.bind({{n.out.data(), 8}}), {kAbsent, kPid, 0}, kPortal, 1, true) ==
                       PTL_OK,
                   "put to the absent node");
    NODE_CHECK(credits_free() == 0, "queued messages do not hold their credits");
    NODE_CHECK(peer_state(kAbsent).npending > VOZU_POOL_RECORDS, "the pool is not used up");
    g_refuse_allocs = 1;
    n.mark(".starved");
    NODE_CHECK(n.seen(kPeer, ".got", 30000), "the GET was never answered");
    NODE_CHECK(g_refuse_allocs == 0, "the answer never went short of a record");
    NODE_CHECK(credits_free() == 0, "the answer took a credit");
    NODE_CHECK(wait_until([&] { return peer_state(kPeer).npending == 0; }, slow(20000)),
               "the answer stays queued");

    nk::clock_advance((VOZU_NOP_AGE_LIMIT + 2) * kTick);
    NODE_CHECK(wait_until([&] { return peer_state(kAbsent).npending == 0; }, slow(5000)),
               "the absent node's messages were not failed");
    return 0;
}

int starved_reply_receiver(Node &n)
{
    u32 nid = n.nid;
    Buffer got(4096);
    NODE_CHECK(n.seen(1, ".starved"), "the peer never starved");
    NODE_CHECK(n.me.get(n.me.bind({{got.data(), 100}}), {1, kPid, 0}, kPortal, kAnyGet) == PTL_OK,
               "get");
    NODE_CHECK(n.me.wait(PTL_EVENT_REPLY_END, nullptr, slow(30000)), "no reply");
    for (size_t i = 0; i < 100; i++)
        NODE_CHECK(got.data()[i] == u8(i * 7 + 1), "the reply carried the wrong bytes");
    NODE_CHECK(!saw_failure(n.me), "a message failed");
    n.mark(".got");
    return 0;
}

// A node that has never published its address on the fabric: the send
// to it waits for the address off the chip's firmware thread, so traffic to
// the live peer goes on at once. The absent node is failed in the end.
int unpublished_sender(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.put(n.me.bind({{n.out.data(), 8}}), {kAbsent, kPid, 0}, kPortal, 1, true) ==
                   PTL_OK,
               "put to the unpublished node");
    auto t0 = std::chrono::steady_clock::now();
    NODE_CHECK(n.put(8, 2, true) == PTL_OK, "put to the peer");
    NODE_CHECK(n.me.wait(PTL_EVENT_ACK, nullptr, slow(20000)), "the peer's ACK is missing");
    NODE_CHECK(std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(slow(2000)),
               "the peer's traffic waited for the unpublished node");
    NODE_CHECK(n.link.fabric().counts_to(kAbsent).parked >= 1, "nothing was parked");
    nk::clock_advance((VOZU_NOP_AGE_LIMIT + 2) * kTick);
    NODE_CHECK(wait_until([&] { return peer_state(kAbsent).npending == 0; }, slow(5000)),
               "the unpublished node's messages were not failed");
    return 0;
}

int unpublished_receiver(Node &n)
{
    u32 nid = n.nid;
    NODE_CHECK(n.me.wait(PTL_EVENT_PUT_END, nullptr, slow(20000)), "the put never arrived");
    NODE_CHECK(n.landed(2, 8), "the put landed wrong");
    return 0;
}

struct Scenario {
    const char *name;
    int (*sender)(Node &);
    int (*receiver)(Node &);
    int (*receiver_again)(Node &); // node 2 restarts and runs this
};

const Scenario kScenarios[] = {
    {"released_drop", released_drop_sender, released_drop_receiver, nullptr},
    {"unreleased_drop", unreleased_drop_sender, unreleased_drop_receiver, nullptr},
    {"absent", absent_sender, absent_receiver, nullptr},
    {"restart", restart_sender, restart_first_life, restart_second_life},
    {"close", close_sender, close_receiver, nullptr},
    {"owed_ack", owed_ack_sender, owed_ack_receiver, nullptr},
    {"starved", starved_sender, absent_receiver, nullptr},
    {"starved_reply", starved_reply_sender, starved_reply_receiver, nullptr},
    {"unpublished", unpublished_sender, unpublished_receiver, nullptr},
};

int node_main(u32 nid, const std::string &name, const std::string &dir, int life)
{
    const Scenario *sc = nullptr;
    for (const Scenario &s : kScenarios)
        if (name == s.name)
            sc = &s;
    NODE_CHECK(sc, "no such scenario");
    nk::NodeConfig cfg;
    cfg.nid = int(nid);
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    NODE_CHECK(nk::module_load("wyrmnet") == 0, "wyrmnet does not load");
    int rc = 0;
    {
        Node n(nid, dir);
        n.mark(".ready");
        NODE_CHECK(n.seen(1, ".ready") && n.seen(2, ".ready"), "peers never came up");
        bool last = nid == 1 || !sc->receiver_again || life == 2;
        rc = nid == 1 ? sc->sender(n) : life == 2 ? sc->receiver_again(n) : sc->receiver(n);
        if (rc || !last)
            return rc;
        n.mark(".done");
        NODE_CHECK(n.seen(1, ".done", 60000) && n.seen(2, ".done", 60000), "a peer never finished");
        NODE_CHECK(settled(nid == 1 ? kPeer : 1), "credits or queue not back where they started");
        NODE_CHECK(nautrel::chip().violations().empty(), "the chip saw contract violations");
    }
    nk::module_unload("wyrmnet");
    return rc;
}

bool start_node(sim::NodeProcs &nodes, unsigned nid, const char *scenario, const std::string &dir,
                int life)
{
    return nodes.start(nid, "vozu_node",
                       {"--node", std::to_string(nid), scenario, dir, std::to_string(life)});
}

// Runs node 1 and node 2 (twice over, one life after the other, when
// `restarts`), bounded in time; every process is waited for.
void run_pair(const char *scenario, bool restarts = false)
{
    testsupport::TempDir dir;
    std::string d = dir.path().string();
    sim::NodeProcs nodes(std::chrono::seconds(100));
    ASSERT_TRUE(start_node(nodes, 1, scenario, d, 1) && start_node(nodes, 2, scenario, d, 1));
    if (restarts && (!nodes.wait(1) || !start_node(nodes, 2, scenario, d, 2)))
        return;
    nodes.wait_all();
}

TEST(VozuMachine, ReleasedMessageDroppedIsResentUnderFlowControl)
{
    run_pair("released_drop");
}

TEST(VozuMachine, UnreleasedMessageDroppedRecoversOnlyAfterTheFailure)
{
    run_pair("unreleased_drop");
}

TEST(VozuMachine, AbsentPeerFailsAfterTheLimitThenContactIsNew)
{
    run_pair("absent");
}

TEST(VozuMachine, RestartedPeerIsWarmSyncedAndTheOldQueueFails)
{
    run_pair("restart", true);
}

TEST(VozuMachine, InterfaceClosesWithMessagesQueuedAndInFlight)
{
    run_pair("close");
}

TEST(VozuMachine, AnAckOwedByAnOpenInterfaceGoesAtThePeersNextMessage)
{
    run_pair("owed_ack");
}

TEST(VozuMachine, CreditStarvationWaitsUntilThePeerIsFailed)
{
    run_pair("starved");
}

TEST(VozuMachine, AStarvedNodeStillAnswersFromTheInterrupt)
{
    run_pair("starved_reply");
}

TEST(VozuMachine, AnUnpublishedPeerDoesNotHoldUpTheOthers)
{
    run_pair("unpublished");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::string(argv[1]) == "--node")
        return node_main(u32(atoi(argv[2])), argv[3], argv[4], atoi(argv[5]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
