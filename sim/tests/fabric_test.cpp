// The fabric in one process: its rules and counters over a carrier the test
// holds, and the UCX carrier between two endpoints of this process.
#include <chrono>
#include <cstring>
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

TEST_F(FabricRules, DelayHoldsMessagesAndKeepsTheirOrder)
{
    fab_.delay(2, std::chrono::milliseconds(150));
    auto t0 = std::chrono::steady_clock::now();
    fab_.send(msg(2, 1));
    fab_.delay(2, std::chrono::microseconds(0));
    fab_.send(msg(2, 2)); // not delayed, but behind the first
    fab_.send(msg(5, 3));
    EXPECT_TRUE(carried().empty());
    ASSERT_TRUE(testsupport::wait_until([&] { return carried().size() == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    std::vector<Carried> c = carried();
    EXPECT_EQ(c[0].tag, 1);
    EXPECT_EQ(c[1].tag, 2);
    EXPECT_EQ(c[2].tag, 3);
    EXPECT_EQ(fab_.counts().delayed, 3u);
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

} // namespace
