// The fabric in one process: its rules and counters over a carrier the test
// holds, and the UCX carrier between two endpoints of this process.
#include <algorithm>
#include <array>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fabric.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace
{

using nautrel::WireMsg;

WireMsg msg(uint32_t to, uint8_t tag, size_t payload = 0)
{
    WireMsg m;
    m.source = 1;
    m.destination = to;
    m.kind = payload ? nautrel::WireKind::Dma : nautrel::WireKind::Inline;
    m.image[0] = tag;
    for (size_t i = 0; i < payload; i++)
        m.payload.push_back(uint8_t(i * 13 + tag));
    return m;
}

struct Carried {
    uint32_t to;
    uint8_t tag;
    bool dropped;
};

class FabricRules : public ::testing::Test
{
  protected:
    std::vector<Carried> carried()
    {
        std::lock_guard g(mu_);
        return carried_;
    }
    std::mutex mu_;
    std::vector<Carried> carried_;
    bool reachable_ = true;
    fabric::Fabric fab_{[this](WireMsg &&m, bool dropped) {
                            std::lock_guard g(mu_);
                            if (!reachable_)
                                return false;
                            carried_.push_back({m.destination, m.image[0], dropped});
                            return true;
                        },
                        [](WireMsg &&, bool) {}};
};

TEST_F(FabricRules, DropsPartitionsAndCountsPerDestination)
{
    fab_.drop_next(2, 2);
    for (uint8_t t = 0; t < 4; t++)
        fab_.send(msg(2, t, t * 100));
    fab_.partition(3, true);
    fab_.send(msg(3, 9));
    fab_.partition(3, false);
    fab_.send(msg(3, 10));

    std::vector<Carried> c = carried();
    ASSERT_EQ(c.size(), 5u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(c[i].tag, i);
        EXPECT_EQ(c[i].dropped, i < 2) << i; // dropped ones still travel
    }
    EXPECT_EQ(c[4].tag, 10);
    fabric::Counts to2 = fab_.counts_to(2), to3 = fab_.counts_to(3), all = fab_.counts();
    EXPECT_EQ(to2.sent, 4u);
    EXPECT_EQ(to2.dropped, 2u);
    EXPECT_EQ(to2.bytes, 600u);
    EXPECT_EQ(to3.partitioned, 1u);
    EXPECT_EQ(to3.sent, 1u);
    EXPECT_EQ(all.sent, 5u);

    reachable_ = false;
    fab_.send(msg(4, 11));
    EXPECT_EQ(fab_.counts_to(4).unreachable, 1u);
}

TEST_F(FabricRules, TypedDropsPickOneMessageTypeToOneDestination)
{
    auto typed = [](uint32_t to, uint8_t tag, uint8_t type) {
        WireMsg m = msg(to, tag);
        m.image[fabric::kImageType] = type;
        return m;
    };
    fab_.drop_next_of(2, 3, 1);
    fab_.send(typed(2, 1, 5)); // another type
    fab_.send(typed(3, 2, 3)); // another destination
    fab_.send(typed(2, 3, 3)); // this one
    fab_.send(typed(2, 4, 3)); // the rule is used up

    std::vector<Carried> c = carried();
    ASSERT_EQ(c.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(c[i].dropped, i == 2) << i;
    EXPECT_EQ(fab_.counts_to(2).dropped, 1u);
}

// A delay holds what follows to the same destination behind the delayed
// message; another destination's traffic overtakes it.
TEST_F(FabricRules, DelayKeepsTheOrderToEachDestination)
{
    fab_.delay(2, std::chrono::milliseconds(150));
    auto t0 = std::chrono::steady_clock::now();
    fab_.send(msg(2, 1));
    fab_.delay(2, std::chrono::microseconds(0));
    fab_.send(msg(2, 2)); // not delayed, but behind the first
    fab_.send(msg(5, 3));
    std::vector<Carried> c = carried();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag, 3);
    ASSERT_TRUE(testsupport::wait_until([&] { return carried().size() == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    c = carried();
    EXPECT_EQ(c[1].tag, 1);
    EXPECT_EQ(c[2].tag, 2);
    EXPECT_EQ(fab_.counts().delayed, 2u);
}

// Random delays and drops, from a seed: the same seed makes the same choices,
// only the chosen types are dropped, and each destination's order holds.
TEST_F(FabricRules, ChaosIsSeededDropsOnlyItsTypesAndKeepsEachOrder)
{
    auto run = [&](uint64_t seed) {
        {
            std::lock_guard g(mu_);
            carried_.clear();
        }
        fabric::Chaos ch;
        ch.seed = seed;
        ch.drop = 0.3;
        ch.drop_types = 1u << 3;
        ch.max_delay = std::chrono::microseconds(2000);
        fab_.chaos(ch);
        for (uint8_t t = 0; t < 200; t++) {
            WireMsg m = msg(2 + t % 3, t);
            m.image[fabric::kImageType] = t % 2 ? 3 : 5;
            fab_.send(std::move(m));
        }
        EXPECT_TRUE(testsupport::wait_until([&] { return carried().size() == 200; }));
        return carried();
    };
    std::vector<Carried> a = run(42), b = run(42), c = run(43);
    std::vector<bool> da, db, dc;
    int last[5] = {-1, -1, -1, -1, -1};
    for (const Carried &k : a) {
        EXPECT_GT(int(k.tag), last[k.to]) << "overtaken to " << k.to;
        last[k.to] = k.tag;
        if (k.tag % 2 == 0) {
            EXPECT_FALSE(k.dropped) << "a type not chosen was dropped";
        }
    }
    auto drops = [](std::vector<Carried> v) {
        std::vector<int> d;
        for (const Carried &k : v)
            if (k.dropped)
                d.push_back(k.tag);
        std::sort(d.begin(), d.end());
        return d;
    };
    EXPECT_EQ(drops(a), drops(b));
    EXPECT_NE(drops(a), drops(c));
    EXPECT_GT(drops(a).size(), 10u);
    EXPECT_LT(drops(a).size(), 60u);
}

// Losses the carrier tells are counted per peer and cause and reported a
// line per peer, at most once a second.
TEST_F(FabricRules, LossesAreCountedAndReportedAtABoundedRate)
{
    std::mutex mu;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines;
    fab_.on_report([&](const std::string &l) {
        std::lock_guard g(mu);
        lines.push_back({std::chrono::steady_clock::now(), l});
    });
    // What the lines tell, summed: no endpoint, send failed, receive failed.
    auto told = [&](uint32_t peer) {
        std::array<unsigned long long, 3> sum{};
        std::lock_guard g(mu);
        for (auto &[at, l] : lines) {
            unsigned p;
            unsigned long long n[3];
            if (std::sscanf(l.c_str(),
                            "fabric: lost with nid %u: %llu no endpoint, %llu send failed, %llu "
                            "receive failed",
                            &p, &n[0], &n[1], &n[2]) == 4 &&
                p == peer)
                for (int k = 0; k < 3; k++)
                    sum[k] += n[k];
        }
        return sum;
    };
    using Sum = std::array<unsigned long long, 3>;
    fab_.mishap(2, fabric::Mishap::Parked);
    fab_.mishap(2, fabric::Mishap::NoEndpoint);
    fab_.mishap(2, fabric::Mishap::SendFailed);
    fab_.mishap(3, fabric::Mishap::ReceiveFailed);
    ASSERT_TRUE(testsupport::wait_until([&] { return told(3) == Sum{0, 0, 1}; }, 5000));
    for (int k = 0; k < 100; k++)
        fab_.mishap(2, fabric::Mishap::SendFailed);
    ASSERT_TRUE(testsupport::wait_until([&] { return told(2) == Sum{1, 101, 0}; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard g(mu);
        // a line per peer and report; reports a second apart
        EXPECT_LE(lines.size(), 4u);
        for (size_t i = 1; i < lines.size(); i++) {
            auto gap = lines[i].first - lines[i - 1].first;
            if (gap > std::chrono::milliseconds(100)) {
                EXPECT_GE(gap, std::chrono::milliseconds(950));
            }
        }
    }
    fabric::Counts to2 = fab_.counts_to(2);
    EXPECT_EQ(to2.parked, 1u);
    EXPECT_EQ(to2.no_endpoint, 1u);
    EXPECT_EQ(to2.send_failed, 101u);
    EXPECT_EQ(fab_.counts_to(3).receive_failed, 1u);
    EXPECT_EQ(fab_.counts().lost(), 103u);
    EXPECT_NE(fab_.stats().find("\n2 0 0 0 0 0 0 1 1 101 0\n"), std::string::npos) << fab_.stats();
}

TEST(FabricWire, HeadersReadBackAndStrangersAreRefused)
{
    WireMsg m = msg(7, 42, 5);
    m.image[59] = 0x99;
    fabric::WireHeader h = fabric::encode_header(m, true);
    WireMsg back;
    bool dropped = false;
    ASSERT_TRUE(fabric::decode_header(h, back, dropped));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(back.destination, 7u);
    EXPECT_EQ(back.kind, nautrel::WireKind::Dma);
    EXPECT_EQ(back.image, m.image);
    EXPECT_EQ(h.payload_len, 5u);
    h.magic ^= 1;
    EXPECT_FALSE(fabric::decode_header(h, back, dropped));
    h = fabric::encode_header(m, false);
    h.kind = 9;
    EXPECT_FALSE(fabric::decode_header(h, back, dropped));
}

// Two endpoints of this process over UCX: small messages and one large
// enough to go by rendezvous, both ways at once from the first contact.
TEST(FabricUcx, CarriesBothWaysFromFirstContact)
{
    testsupport::TempDir dir;
    fabric::UcxCarrier a(1, dir.path()), b(2, dir.path());
    std::mutex mu;
    std::vector<WireMsg> at_a, at_b;
    std::vector<bool> dropped_at_b;
    a.set_sink([&](WireMsg &&m, bool) {
        std::lock_guard g(mu);
        at_a.push_back(std::move(m));
    });
    b.set_sink([&](WireMsg &&m, bool dropped) {
        std::lock_guard g(mu);
        dropped_at_b.push_back(dropped);
        at_b.push_back(std::move(m));
    });
    const size_t big = 4 << 20;
    std::thread ta([&] {
        for (uint8_t t = 0; t < 10; t++)
            EXPECT_TRUE(a.carry(msg(2, t, t == 9 ? big : t * 64), t == 3));
    });
    std::thread tb([&] {
        for (uint8_t t = 0; t < 10; t++)
            EXPECT_TRUE(b.carry(msg(1, t, t * 32), false));
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::lock_guard g(mu);
            return at_a.size() == 10 && at_b.size() == 10;
        },
        20000));
    std::lock_guard g(mu);
    for (uint8_t t = 0; t < 10; t++) {
        EXPECT_EQ(at_b[t].image[0], t); // in order
        EXPECT_EQ(dropped_at_b[t], t == 3);
        EXPECT_EQ(at_b[t].payload, msg(2, t, t == 9 ? big : t * 64).payload);
        EXPECT_EQ(at_a[t].payload, msg(1, t, t * 32).payload);
    }
}

// A payload that goes by rendezvous completes after small messages sent
// behind it have already come in; the chip still gets them in sending order.
TEST(FabricUcx, LargePayloadIsNotOvertaken)
{
    testsupport::TempDir dir;
    fabric::UcxCarrier a(1, dir.path()), b(2, dir.path());
    std::mutex mu;
    std::vector<WireMsg> at_b;
    b.set_sink([&](WireMsg &&m, bool) {
        std::lock_guard g(mu);
        at_b.push_back(std::move(m));
    });
    const size_t big = 8 << 20;
    constexpr uint8_t kRounds = 3, kPerRound = 20;
    for (uint8_t r = 0; r < kRounds; r++)
        for (uint8_t t = 0; t < kPerRound; t++)
            ASSERT_TRUE(a.carry(msg(2, uint8_t(r * kPerRound + t), t == 0 ? big : 8), false));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            std::lock_guard g(mu);
            return at_b.size() == kRounds * kPerRound;
        },
        30000));
    std::lock_guard g(mu);
    for (uint8_t i = 0; i < kRounds * kPerRound; i++) {
        EXPECT_EQ(at_b[i].image[0], i);
        EXPECT_EQ(at_b[i].payload.size(), i % kPerRound == 0 ? big : 8u);
    }
}

// What two carriers of this process tell of their mishaps.
struct Told {
    std::mutex mu;
    std::vector<std::pair<uint32_t, fabric::Mishap>> v;
    std::function<void(uint32_t, fabric::Mishap)> fn()
    {
        return [this](uint32_t peer, fabric::Mishap m) {
            std::lock_guard g(mu);
            v.push_back({peer, m});
        };
    }
    size_t count(fabric::Mishap m)
    {
        std::lock_guard g(mu);
        return size_t(std::count_if(v.begin(), v.end(), [&](auto &p) { return p.second == m; }));
    }
};

struct Arrivals {
    std::mutex mu;
    std::vector<std::pair<WireMsg, bool>> v;
    fabric::Fabric::Sink sink()
    {
        return [this](WireMsg &&m, bool dropped) {
            std::lock_guard g(mu);
            v.push_back({std::move(m), dropped});
        };
    }
    size_t size()
    {
        std::lock_guard g(mu);
        return v.size();
    }
};

// A peer that has not published its address yet: the sender does not wait
// for it. What it sends is parked, in order, and goes once the peer is up;
// what waits longer than the carrier's limit is lost and told.
TEST(FabricUcx, MessagesForAnUnpublishedPeerAreParkedNotWaitedFor)
{
    testsupport::TempDir dir;
    Told told; // outlives the carriers, which may tell until they go
    Arrivals at_b;
    fabric::UcxCarrier a(1, dir.path(), 2000);
    a.set_mishap(told.fn());
    auto t0 = std::chrono::steady_clock::now();
    for (uint8_t t = 0; t < 5; t++)
        ASSERT_TRUE(a.carry(msg(2, t, t * 10), false));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(told.count(fabric::Mishap::Parked), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fabric::UcxCarrier b(2, dir.path());
    b.set_sink(at_b.sink());
    ASSERT_TRUE(a.carry(msg(2, 5), false));
    ASSERT_TRUE(testsupport::wait_until([&] { return at_b.size() == 6; }, 10000));
    {
        std::lock_guard g(at_b.mu);
        for (uint8_t t = 0; t < 6; t++)
            EXPECT_EQ(at_b.v[t].first.image[0], t);
    }
    EXPECT_EQ(told.count(fabric::Mishap::NoEndpoint), 0u);

    ASSERT_TRUE(a.carry(msg(3, 9), false)); // nobody ever publishes nid 3
    ASSERT_TRUE(testsupport::wait_until([&] { return told.count(fabric::Mishap::NoEndpoint) == 1; },
                                        10000));
}

// A send that fails at the carrier, and a rendezvous receive that fails, each
// reach the receiving chip as a dropped message (a CAM overflow there, which
// the reliability layer answers with a NAK), and are told on their side.
TEST(FabricUcx, FailedSendsAndReceivesArriveAsDrops)
{
    testsupport::TempDir dir;
    Told told_a, told_b;
    Arrivals at_b;
    fabric::UcxCarrier a(1, dir.path()), b(2, dir.path());
    a.set_mishap(told_a.fn());
    b.set_mishap(told_b.fn());
    b.set_sink(at_b.sink());
    const size_t big = 4 << 20;
    a.fail_next_sends(1);
    ASSERT_TRUE(a.carry(msg(2, 1, 100), false));
    ASSERT_TRUE(a.carry(msg(2, 2, 8), false));
    b.fail_next_receives(1);
    ASSERT_TRUE(a.carry(msg(2, 3, big), false));
    ASSERT_TRUE(a.carry(msg(2, 4, big), false));
    ASSERT_TRUE(testsupport::wait_until([&] { return at_b.size() == 4; }, 20000));
    std::lock_guard g(at_b.mu);
    std::vector<uint8_t> tags;
    for (auto &[m, dropped] : at_b.v) {
        tags.push_back(m.image[0]);
        bool lost = m.image[0] == 1 || m.image[0] == 3;
        EXPECT_EQ(dropped, lost) << int(m.image[0]);
        if (!lost) {
            EXPECT_EQ(m.payload, msg(2, m.image[0], m.image[0] == 4 ? big : 8).payload);
        }
    }
    // the notice of the failed send goes after what was already on its way
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 1), 1);
    EXPECT_EQ(told_a.count(fabric::Mishap::SendFailed), 1u);
    EXPECT_EQ(told_b.count(fabric::Mishap::ReceiveFailed), 1u);
}

} // namespace
