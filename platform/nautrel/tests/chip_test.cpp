// The chip stand-in as a driver sees it: the mailbox, address decoding,
// event queues with the interrupt, and strict mode.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/wait.h"
#include "nautrel/chip.h"
#include "nk/context.h"
#include "nk/nautrel.h"
#include "nk/node.h"

#include <linux/gfp.h>
#include <asm/io.h>
#include <asm/nautrel.h>
#include <asm/page.h>
#include <nautrel_fw.h>

namespace
{

// A raw driver: posts slots, waits for results, owns one page of host memory
// reached through the host window.
class ChipTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mb_ = static_cast<nt_mailbox *>(__va(NT_CHIP_PHYS));
        dma_ = static_cast<u8 *>(__va(NT_DMA_PHYS));
        page_ = __get_free_pages(GFP_KERNEL, 2);
        phys_ = __pa(page_);
        writel(static_cast<u32>(phys_ >> 28) | NT_HOSTWIN_ENABLE, dma_ + NT_DMA_HOSTWIN0);
        writel(static_cast<u32>((phys_ >> 28) + 1) | NT_HOSTWIN_ENABLE, dma_ + NT_DMA_HOSTWIN1);
    }
    void TearDown() override
    {
        unregister_nautrel_interrupt(this);
        nautrel::chip().quiesce();
        free_pages(page_, 2);
    }

    u32 hw(unsigned long phys) const
    {
        return NT_HOSTWIN_BASE | static_cast<u32>(phys & 0x0FFFFFFF);
    }

    void post(const std::vector<u8> &slot)
    {
        u32 prod = readl(&mb_->cmd_prod);
        std::memcpy(mb_->cmd[prod], slot.data(), slot.size());
        writel((prod + 1) % NT_CMD_SLOTS, &mb_->cmd_prod);
    }
    bool drained()
    {
        return testsupport::wait_until(
            [&] { return readl(&mb_->cmd_cons) == readl(&mb_->cmd_prod); });
    }
    u32 result()
    {
        u32 cons = readl(&mb_->result_cons);
        EXPECT_TRUE(testsupport::wait_until([&] { return readl(&mb_->result_prod) != cons; }));
        u32 status = readl(&mb_->result[cons]);
        writel((cons + 1) % NT_RESULT_SLOTS, &mb_->result_cons);
        return status;
    }
    u32 init_eqcb(u16 index, unsigned long phys, u32 words)
    {
        std::vector<u8> s(12);
        s[0] = COMMAND_INIT_EQCB;
        std::memcpy(&s[2], &index, 2);
        u32 a = hw(phys);
        std::memcpy(&s[4], &a, 4);
        std::memcpy(&s[8], &words, 4);
        post(s);
        return result();
    }
    std::vector<std::string> take_violations()
    {
        auto v = nautrel::chip().violations();
        nautrel::chip().clear_violations();
        return v;
    }

    nk::NodeScope node_{[] {
        nk::NodeConfig c;
        c.nid = 9;
        return c;
    }()};
    nt_mailbox *mb_ = nullptr;
    u8 *dma_ = nullptr;
    unsigned long page_ = 0, phys_ = 0;
};

TEST_F(ChipTest, PowersUpWithItsFirmwareAndTheNodesNid)
{
    u8 *info = static_cast<u8 *>(__va(NT_CHIP_PHYS + NT_INFO_BLOCK));
    EXPECT_EQ(readl(info + NT_INFO_VERSION), nautrel::Config().version);
    EXPECT_EQ(readl(info + NT_INFO_BUILD_TIME), nautrel::Config().build_time);
    EXPECT_EQ(readl(dma_ + NT_DMA_NID), 9u);
    EXPECT_EQ(readl(&mb_->cmd_prod), 0u);
    EXPECT_EQ(readl(&mb_->cmd_cons), 0u);
}

// With nothing on the ring for a while the firmware sleeps until the driver
// writes the producer index: a command then still runs, and a pause or a stop
// still reaches it.
TEST_F(ChipTest, FirmwareAsleepOnTheRingWakesForCommandsPauseAndStop)
{
    nautrel::Chip &chip = nautrel::chip();
    auto asleep = [&] { return testsupport::wait_until([&] { return chip.firmware_asleep(); }); };
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(asleep());
        EXPECT_EQ(init_eqcb(round, phys_, 4), static_cast<u32>(NT_INIT_EQCB_OK));
    }
    // A command written while the firmware sleeps is carried out by the
    // writing thread before its store returns; the firmware sleeps on.
    bool on_writer = false;
    for (int attempt = 0; attempt < 20 && !on_writer; attempt++) {
        ASSERT_TRUE(asleep());
        std::vector<u8> s(4);
        s[0] = COMMAND_SET_CAM_LEN;
        s[2] = static_cast<u8>(attempt + 1);
        post(s);
        on_writer = readl(&mb_->cmd_cons) == readl(&mb_->cmd_prod) &&
                    chip.cam_len() == unsigned(attempt + 1) && chip.firmware_asleep();
        ASSERT_TRUE(drained());
    }
    EXPECT_TRUE(on_writer);
    ASSERT_TRUE(asleep());
    chip.pause();
    // Paused, nothing runs: not on the firmware, not at the doorbell.
    std::vector<u8> cam(4);
    cam[0] = COMMAND_SET_CAM_LEN;
    cam[2] = 77;
    post(cam);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(chip.cam_len(), 77u);
    chip.resume();
    ASSERT_TRUE(drained());
    EXPECT_EQ(chip.cam_len(), 77u);
    EXPECT_EQ(init_eqcb(2, phys_, 4), static_cast<u32>(NT_INIT_EQCB_OK));
    ASSERT_TRUE(asleep());
    chip.stop();
    EXPECT_FALSE(chip.running());
    chip.start();
    EXPECT_TRUE(chip.running());
}

TEST_F(ChipTest, DecodesTheChipsAddressForms)
{
    nautrel::Chip &chip = nautrel::chip();
    uint64_t p = 0;
    EXPECT_TRUE(chip.host_window(hw(phys_) + 0x10, p));
    EXPECT_EQ(p, phys_ + 0x10);
    EXPECT_TRUE(chip.host_window(0x90000000u | 0x20, p));
    EXPECT_EQ(p, (((phys_ >> 28) + 1) << 28) | 0x20);
    EXPECT_FALSE(chip.host_window(0x40001000u, p));
    writel(0, dma_ + NT_DMA_HOSTWIN1); // register without its enable bit
    EXPECT_FALSE(chip.host_window(0x90000000u, p));

    EXPECT_TRUE(chip.list_phys(NT_CHIP_LOCAL(NT_DESC_REGION), 2, p));
    EXPECT_EQ(p, NT_CHIP_PHYS + NT_DESC_REGION);
    EXPECT_FALSE(chip.list_phys(NT_CHIP_LOCAL(0x100), 1, p));   // the mailbox
    EXPECT_FALSE(chip.list_phys(NT_CHIP_LOCAL(0x14FF8), 2, p)); // runs off the region
    EXPECT_TRUE(chip.list_phys(hw(phys_), 4, p));
}

TEST_F(ChipTest, StrictModeRecordsEveryContractViolation)
{
    nautrel::Chip &chip = nautrel::chip();
    u64 *list = static_cast<u64 *>(__va(NT_CHIP_PHYS + NT_DESC_REGION));
    std::vector<u8> bytes;
    struct Case {
        const char *what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"unknown command",
         [&] {
             post({99});
             ASSERT_TRUE(drained());
         }},
        {"a pending before any process",
         [&] {
             post({COMMAND_RETURN_PENDING, 0, 5, 0});
             ASSERT_TRUE(drained());
         }},
        {"a list outside the descriptor region",
         [&] { EXPECT_FALSE(chip.gather(NT_CHIP_LOCAL(0x200), 1, bytes)); }},
        {"an unterminated send list",
         [&] {
             list[0] = NT_DESC(NT_DK_MORE, 0, 0, phys_ >> 2);
             EXPECT_FALSE(chip.gather(NT_CHIP_LOCAL(NT_DESC_REGION), 1, bytes));
         }},
        {"a list that ends early",
         [&] {
             list[0] = NT_DESC(NT_DK_SEND_LAST, 0, 0, phys_ >> 2);
             list[1] = NT_DESC(NT_DK_SEND_LAST, 0, 0, phys_ >> 2);
             EXPECT_FALSE(chip.gather(NT_CHIP_LOCAL(NT_DESC_REGION), 2, bytes));
         }},
        {"receive descriptors that do not add up",
         [&] {
             list[0] = NT_DESC(NT_DK_RECV_LAST, 0, 1, phys_ >> 2); // two words of three
             EXPECT_FALSE(chip.scatter(NT_CHIP_LOCAL(NT_DESC_REGION), 1, std::vector<u8>(12)));
         }},
        {"receive descriptors that ask for more than arrives",
         [&] {
             list[0] = NT_DESC(NT_DK_RECV_LAST, 0, 3, phys_ >> 2);
             EXPECT_FALSE(chip.scatter(NT_CHIP_LOCAL(NT_DESC_REGION), 1, std::vector<u8>(12)));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_EQ(take_violations().size(), 1u);
    }
}

// The firmware's word-stream shifter, on one hand-built receive list: the
// sender's payload starts at byte 3 of its first word, the receiver's at
// byte 1 of its first word.
TEST_F(ChipTest, ScatterShiftsTheIncomingWordsIntoPlace)
{
    u64 *list = static_cast<u64 *>(__va(NT_CHIP_PHYS + NT_DESC_REGION));
    std::vector<u8> in = {0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 0};
    u8 *dst = reinterpret_cast<u8 *>(page_);
    std::memset(dst, '.', 16);
    unsigned long w = phys_ >> 2;
    list[0] = NT_DESC(NT_DK_PART_MORE, 2, 0, 0);       // hold the first word
    list[1] = NT_DESC(NT_DK_PART_MORE, 2, 0xE, w);     // bytes 1-3
    list[2] = NT_DESC(NT_DK_PART_LAST, 2, 0x7, w + 1); // bytes 0-2
    ASSERT_TRUE(nautrel::chip().scatter(NT_CHIP_LOCAL(NT_DESC_REGION), 3, in));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dst), 8), ".abcdef.");
    EXPECT_EQ(take_violations(), std::vector<std::string>{});
}

std::atomic<int> g_runs;
std::atomic<bool> g_reentered, g_inside;
u32 *g_words;
unsigned g_nwords, g_read;

void drain(void *)
{
    if (g_inside.exchange(true))
        g_reentered = true;
    g_runs++;
    while (g_words[g_read]) {
        g_words[g_read] = 0;
        g_read = (g_read + 1) % g_nwords;
    }
    g_inside = false;
}

TEST_F(ChipTest, EventsWaitForAHandlerAndNeverOverwriteAWord)
{
    nautrel::Chip &chip = nautrel::chip();
    g_words = reinterpret_cast<u32 *>(page_);
    g_nwords = 4;
    g_read = 0;
    g_runs = 0;
    g_reentered = false;
    std::memset(g_words, 0, 16);
    ASSERT_EQ(init_eqcb(0, phys_, 4), static_cast<u32>(NT_INIT_EQCB_OK));

    // Raised before anything is hooked: held, then handled at registration.
    chip.raise_event(0, NT_EVENT(9, 1));
    chip.raise_event(0, NT_EVENT(9, 2));
    ASSERT_TRUE(chip.quiesce());
    EXPECT_EQ(g_runs.load(), 0);
    EXPECT_EQ(g_words[0], 0u); // held in the chip until a handler can take it
    ASSERT_EQ(register_nautrel_interrupt(drain, this), 0);
    EXPECT_EQ(register_nautrel_interrupt(drain, this), -EBUSY);
    ASSERT_TRUE(testsupport::wait_until([] { return g_runs.load() >= 1; }));
    ASSERT_TRUE(chip.quiesce());
    EXPECT_EQ(g_read, 2u);

    // Many events, one handler run at a time.
    for (int i = 0; i < 200; i++)
        chip.raise_event(0, NT_EVENT(9, i + 1));
    ASSERT_TRUE(chip.quiesce());
    EXPECT_FALSE(g_reentered.load());
    EXPECT_EQ(g_read, (2u + 200u) % 4u);
    EXPECT_EQ(take_violations(), std::vector<std::string>{});

    // An arrival runs the handler on the thread that delivers it when no
    // run is in progress: handled by the time deliver returns.
    {
        int before = g_runs.load();
        std::thread::id ran_on;
        static std::thread::id *where;
        where = &ran_on;
        unregister_nautrel_interrupt(this);
        ASSERT_TRUE(chip.quiesce());
        ASSERT_EQ(register_nautrel_interrupt(
                      [](void *d) {
                          *where = std::this_thread::get_id();
                          drain(d);
                      },
                      this),
                  0);
        ASSERT_TRUE(chip.quiesce());
        before = g_runs.load();
        nautrel::WireMsg frame; // an IP frame with no buffer posted: event 127
        frame.kind = nautrel::WireKind::Ip;
        frame.source = 3;
        frame.destination = 9;
        frame.payload.assign(8, 0);
        chip.deliver(std::move(frame));
        EXPECT_EQ(g_runs.load(), before + 1);
        EXPECT_EQ(ran_on, std::this_thread::get_id());
        ASSERT_TRUE(chip.quiesce());
        EXPECT_EQ(take_violations(), std::vector<std::string>{});
    }

    // A word the driver never consumed is not written over.
    unregister_nautrel_interrupt(this);
    g_words[g_read] = 0xdead;
    chip.raise_event(0, NT_EVENT(9, 1));
    ASSERT_EQ(register_nautrel_interrupt(drain, this), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return !chip.violations().empty(); }));
    EXPECT_NE(take_violations()[0].find("not consumed"), std::string::npos);
}

// Large payloads reuse the blocks earlier ones let go, up to a bound; small
// ones come and go as usual.
TEST(PayloadMemory, LargeBlocksAreKeptForTheNextPayloadUpToTheBound)
{
    const size_t big = 1 << 20;
    size_t before = nautrel::payload_kept();
    const uint8_t *first;
    {
        nautrel::Payload p;
        p.resize(big);
        first = p.data();
    }
    EXPECT_EQ(nautrel::payload_kept(), before + big);
    {
        nautrel::Payload p;
        p.resize(big - 100); // the same page-rounded block
        EXPECT_EQ(p.data(), first);
        EXPECT_EQ(nautrel::payload_kept(), before);
    }
    {
        nautrel::Payload small;
        small.resize(nautrel::kPayloadKept - 1);
    }
    EXPECT_EQ(nautrel::payload_kept(), before + big);
    {
        std::vector<nautrel::Payload> many(2 * nautrel::kPayloadKeptMax / big);
        for (auto &p : many)
            p.resize(big);
    }
    EXPECT_LE(nautrel::payload_kept(), nautrel::kPayloadKeptMax);
    EXPECT_GE(nautrel::payload_kept(), nautrel::kPayloadKeptMax - big);
}

} // namespace
