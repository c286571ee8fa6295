/*
 * Drives the library's phase 1, 2 and 3 runs, node control and boot calls against the simulated
 * blade, then checks return codes, log lines and what reached the nodes. A test first scripts what
 * the applet or dispatcher answers, or sets a fail_ counter on a node, and then makes the call.
 * Such a counter makes that many operations fail and is used up by them, so it is set again before
 * each failing call. Tests on the phase2 fixture start with a completed dispatch on node 0.
 */
#include <cerrno>

#include "fixture.h"

using namespace l0sim;

namespace
{
std::vector<action> acts(std::vector<action> v)
{
    return v;
}
} // namespace

TEST_F(blade, phase1_reports_the_dispatch_words_and_passes_flag_zero_when_polling)
{
    uint32_t mbox[4];
    // The report's first three values come back in mbox[0], mbox[2] and mbox[3]; the last one,
    // when true, makes the run time out, as phase1_failures shows.
    pre(1).set_dispatch([](int) { return dispatch_report{0xF00DF00D, 0x10, 0x100F22, false}; });
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 1, "dispatch", 10000, mbox), 0);
    EXPECT_EQ(mbox[0], 0xF00DF00Du);
    EXPECT_EQ(mbox[2], 0x10u);
    EXPECT_EQ(mbox[3], 0x100F22u);
    EXPECT_TRUE(logged("node 1 dispatch: applet completed"));
    /* The start mailbox goes out with node 1's flag, the poll with 0. */
    auto &f = node(1).access_flags;
    // Stops the test here if too few accesses were recorded, since f[0] and f.back() need elements
    // to read.
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0], 2);
    EXPECT_EQ(f.back(), 0);
    EXPECT_EQ(cp.journal, (std::vector<std::string>{"node 1 reset on", "node 1 reset off"}));
}

TEST_F(blade, phase1_failures)
{
    uint32_t mbox[4];
    pre(0).set_dispatch([](int) { return dispatch_report{0xBAD, 0, 0, false}; });
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "dispatch", 100, mbox),
              L0_ERR_FAILED);
    EXPECT_TRUE(logged("node 0 dispatch: applet FAILED (00000BAD"));

    // With no signature the data word stays 0, which is the value the timeout line prints.
    pre(0).set_dispatch([](int) { return dispatch_report{0, 0, 0, true}; });
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "dispatch", 100, mbox),
              L0_ERR_TIMEOUT);
    EXPECT_TRUE(logged("  Phase 1 timeout, data = 00000000"));
    EXPECT_TRUE(logged("node 0 dispatch: applet TIMEOUT"));

    node(0).fail_mem_read = 1;
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "dispatch", 100, mbox), L0_ERR_SSI);
    EXPECT_TRUE(logged("node 0 dispatch: ssi FAILURE"));

    node(0).fail_mem_write = 1;
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "dispatch", 100, mbox),
              L0_ERR_MEMWRITE);

    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "nosuch", 100, mbox), L0_ERR_ARG);
    EXPECT_TRUE(logged("l0sys_opteron_run_phase1: 'nosuch' not found"));
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, nullptr, 100, mbox), L0_ERR_ARG);
    EXPECT_EQ(errno, EINVAL);

    // The file exists but has no valid image, so the error is L0_ERR_ELF rather than the
    // L0_ERR_ARG given for a name that isn't found.
    std::FILE *f = std::fopen((root + "/applets/broken").c_str(), "w");
    std::fputs("not an image", f);
    std::fclose(f);
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "broken", 100, mbox), L0_ERR_ELF);
}

// Runs dispatch on node 0 before each test, then clears the logs so that logged() can't match
// lines from phase 1. The mbox in SetUp is a local that hides the member, so tests begin with the
// member still zeroed.
class phase2 : public blade
{
  protected:
    void SetUp() override
    {
        blade::SetUp();
        uint32_t mbox[4];
        ASSERT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "dispatch", 10000, mbox), 0);
        logs.clear();
    }
    int run2(const std::vector<action> &a, uint32_t timeout = 1000, int core = 0)
    {
        // The script keeps its own copy of the actions, because it stays registered after the
        // caller's temporary vector is gone.
        script(0, "fidvid", [a](const applet_ctx &) { return a; });
        return l0sys_opteron_run_phase2(&sysid, 0, "fidvid", timeout, 0x42, mbox, core);
    }
    uint32_t mbox[4] = {};
};

TEST_F(phase2, fid_change_stops_the_clock_and_asserts_ldtstop_around_the_answer)
{
    EXPECT_EQ(run2(acts({act_request(0xF123, 7), act_return(0)})), 0);
    EXPECT_TRUE(logged("  FID change F123"));
    // Builds the expected raw word: bit 47 set, the target from bit 32 up and the data in the low
    // half. For example, cmd(1, 0x44) is 0x800100000044.
    auto cmd = [](int target, uint32_t data) {
        return (1ull << 47) | (uint64_t(target) << 32) | data;
    };
    // Order matters here, as the vectors are compared element by element. The same four-word group
    // comes before and after the pair sent to target 1, its second word changing only in the
    // lowest bit (FDF91035, then FDF91034).
    EXPECT_EQ(node(0).raw,
              (std::vector<uint64_t>{cmd(5, 0xFFE2004C), cmd(4, 0xFDF91035), cmd(5, 0xFFE20300),
                                     cmd(4, 0), cmd(1, 0x44), cmd(1, 0x04), cmd(5, 0xFFE2004C),
                                     cmd(4, 0xFDF91034), cmd(5, 0xFFE20300), cmd(4, 0)}));
    EXPECT_EQ(cp.bus(0).ldtstop, (std::vector<uint8_t>{14, 12}));
    // The bus is settled first, so that opens and closes are compared at rest.
    cp.settle();
    EXPECT_EQ(cp.bus(0).opens, cp.bus(0).closes);
}

// The waits add up to 125 against a timeout of 60, though no single one exceeds 40.
TEST_F(phase2, requests_are_served_and_restart_the_timeout)
{
    /* Each print comes close to the timeout; only the restart keeps the applet alive. */
    EXPECT_EQ(
        run2(acts({act_wait(40), act_print("a\tb\nc\rd"), act_wait(40), act_print(""), act_wait(40),
                   act_request(0xB00C, 0), act_request(0x1234, 0xCAFE), act_request(0xD000, 0),
                   act_wait(5), act_request(0xD001, 0), act_return(0)}),
             60),
        0);
    // Tab, newline and carriage return each come out as one space, keeping the print on a single
    // log line.
    EXPECT_TRUE(logged("a b c d"));
    EXPECT_EQ(count(""), int(logs.size()));
    // Looks for an exactly empty line, left by the empty print; logged("") would match any line at
    // all.
    EXPECT_TRUE(std::find(logs.begin(), logs.end(), "") != logs.end());
    EXPECT_TRUE(logged("  VID change B00C"));
    EXPECT_TRUE(logged("  unknown stopclock msg 0000CAFE"));
    EXPECT_GT(node(0).mem->load32(0xFFFFFFEC), 0u); /* the timer's elapsed time */
    EXPECT_TRUE(logged("node 0.0 fidvid: loaded, entry=FFFF0000"));
    EXPECT_TRUE(logged("node 0.0 fidvid: applet completed"));
}

TEST_F(phase2, an_unterminated_print_buffer_is_cut_at_its_end)
{
    // The text is twice the buffer size, so the buffer fills up with no terminator in it.
    EXPECT_EQ(run2(acts({act_print(std::string(2 * PRINTBUF_SIZE, 'x'))})), 0);
    EXPECT_TRUE(logged(std::string(PRINTBUF_SIZE, 'x')));
}

TEST_F(phase2, endings_by_phase)
{
    // Each case runs the same actions in phase 2 and in phase 3, which may report them
    // differently: a hang is L0_NEED_RESET in phase 2 but L0_ERR_TIMEOUT in phase 3. Return value
    // 5 shows up in the low digits of DEAD0005 and as errno 5, and request 0xE00A logs QUIT 10,
    // because 0x0A is 10.
    struct {
        std::vector<action> acts;
        int phase2, phase3;
        const char *line;
    } cases[] = {
        {{act_return(11)}, L0_NEED_RESET, L0_ERR_FAILED, "applet"},
        {{act_return(5)},
         L0_ERR_FAILED,
         L0_ERR_FAILED,
         "applet FAILED (DEAD0005 00000000 FFFF0000 00000042) errno 5"},
        {{act_request(0xE00A, 0x99)}, L0_NEED_RESET, L0_ERR_TIMEOUT, "  QUIT    10 00000099"},
        /* Last: a hung applet keeps its core until the node is reset. */
        {{act_hang()}, L0_NEED_RESET, L0_ERR_TIMEOUT, "applet TIMEOUT"},
    };
    for (auto &c : cases) {
        // The script refers to the case instead of copying it; cases outlives every call in this
        // test.
        script(0, "fidvid", [&](const applet_ctx &) { return c.acts; });
        // Cleared so that a line from an earlier case can't satisfy the check below.
        logs.clear();
        EXPECT_EQ(l0sys_opteron_run_phase2(&sysid, 0, "fidvid", 100, 0x42, mbox, 0), c.phase2)
            << c.line;
        EXPECT_TRUE(logged(c.line)) << c.line << "\n" << ::testing::PrintToString(logs);
        EXPECT_EQ(l0sys_opteron_run_phase3(&sysid, 0, "fidvid", 100, 0x42, mbox, 0), c.phase3)
            << c.line;
    }
    // One failed read is L0_ERR_SSI in phase 3 but L0_NEED_RESET in phase 2, whereas a failed
    // write in phase 2 is reported as L0_ERR_MEMWRITE.
    node(0).fail_mem_read = 1;
    EXPECT_EQ(l0sys_opteron_run_phase3(&sysid, 0, "fidvid", 100, 0x42, mbox, 0), L0_ERR_SSI);
    node(0).fail_mem_read = 1;
    EXPECT_EQ(l0sys_opteron_run_phase2(&sysid, 0, "fidvid", 100, 0x42, mbox, 0), L0_NEED_RESET);
    node(0).fail_mem_write = 1;
    EXPECT_EQ(l0sys_opteron_run_phase2(&sysid, 0, "fidvid", 100, 0x42, mbox, 0), L0_ERR_MEMWRITE);
    EXPECT_TRUE(logged("dal_mem_write(0,0xffffffe8,...) failed"));
}

TEST_F(phase2, runs_on_the_named_core_with_data_and_resets_memspd)
{
    // Starts from a value other than UNDEF, so the last check proves that the run reset it.
    memspd = FAST;
    EXPECT_EQ(run2(acts({}), 1000, 3), 0);
    ASSERT_FALSE(pre(0).history().empty());
    EXPECT_EQ(pre(0).history().back().core, 3);
    EXPECT_EQ(pre(0).history().back().data, 0x42u);
    EXPECT_EQ(memspd, UNDEF);
}

TEST_F(phase2, dram_configuration_variant_loads_the_configuration_first)
{
    EXPECT_EQ(l0sys_opteron_run_phase2(&sysid, 0, "meminit_ddr1_cfg", 100, 0, mbox, 0), 0);
    // The same call has just succeeded, so the error can only come from loading the configuration.
    node(0).fail_dram_cfg = 1;
    EXPECT_EQ(l0sys_opteron_run_phase2(&sysid, 0, "meminit_ddr1_cfg", 100, 0, mbox, 0),
              L0_ERR_DRAMCFG);
    EXPECT_TRUE(logged("node 0 load_dram_cfg FAILED"));
}

TEST_F(blade, node_control_retries_three_times)
{
    // Two failures leave the third and last try to succeed; the counts of 3 below use up every try
    // and give L0_ERR_NODECTL.
    node(2).fail_power = 2;
    EXPECT_EQ(l0sys_opteron_up(cp.sysfd(), 2), 0);
    EXPECT_TRUE(node(2).powered);
    EXPECT_TRUE(logged("l0sys_opteron_up: PROC 2 power up try #2"));
    EXPECT_TRUE(logged("l0sys_opteron_up: PROC 2 power up try #3"));

    node(2).fail_reset = 3;
    EXPECT_EQ(l0sys_opteron_stop(cp.sysfd(), 2), L0_ERR_NODECTL);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(logged("l0sys_opteron_stop: PROC 2 RESETON failed - 5 - "));
    node(2).fail_power = 3;
    EXPECT_EQ(l0sys_opteron_down(cp.sysfd(), 2), L0_ERR_NODECTL);
    EXPECT_TRUE(logged("l0sys_opteron_down: PROC 2 power down try #3"));

    // Measured on the simulated clock, so the start must let at least 1000 us pass there.
    uint64_t before = cp.now_us;
    EXPECT_EQ(l0sys_opteron_start(cp.sysfd(), 2), 0);
    EXPECT_GE(cp.now_us - before, 1000u);
    EXPECT_FALSE(node(2).in_reset);
}

TEST_F(blade, test_mode_touches_nothing)
{
    uint32_t mbox[4] = {};
    EXPECT_EQ(libtorvik_test_mode(1), 0);
    // Outside test mode the unknown name would give L0_ERR_ARG, and the five power failures set
    // below would outlast the three tries.
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "nosuch", 10, mbox), 0);
    EXPECT_EQ(l0sys_opteron_run_phase2(&sysid, 0, "nosuch", 10, 0, mbox, 0), 0);
    EXPECT_EQ(l0sys_opteron_run_phase3(&sysid, 0, "nosuch", 10, 0, mbox, 0), 0);
    node(0).fail_power = 5;
    EXPECT_EQ(l0sys_opteron_up(cp.sysfd(), 0), 0);
    EXPECT_EQ(l0sys_opteron_boot(cp.sysfd(), 0, 0, 0), 0);
    EXPECT_EQ(l0sys_opteron_coldstart(&sysid, cp.sysfd(), 0, 0), 0);
    EXPECT_TRUE(node(0).access_flags.empty());
    EXPECT_TRUE(cp.journal.empty());
    // The setters return the previous value. Level -1 only queries: it returns 3, and the next
    // call still finds 3.
    EXPECT_EQ(libtorvik_test_mode(0), 1);
    EXPECT_EQ(libtorvik_debug_level(3), 0);
    EXPECT_EQ(libtorvik_debug_level(-1), 3);
    EXPECT_EQ(libtorvik_debug_level(0), 3);
}

TEST_F(blade, boot_writes_the_mailbox_in_order_and_reports_failures)
{
    // Only one write fails, and the message names 0xffffffe0, so that word is written first.
    node(3).fail_mem_write = 1;
    EXPECT_EQ(l0sys_opteron_boot(cp.sysfd(), 3, 0x10F, 0x100000), L0_ERR_MEMWRITE);
    EXPECT_TRUE(logged("l0sys_opteron_boot: dal_mem_write(3,0xffffffe0,...) failed - 5 - "));
    EXPECT_EQ(l0sys_opteron_boot(cp.sysfd(), 3, 0x10F, 0x100000), 0);
    EXPECT_EQ(node(3).mem->load32(0xFFFFFFE0), 1u);
    EXPECT_EQ(node(3).mem->load32(0xFFFFFFE8), 0x100000u);
    // 0x10F is stored as 0x0F: bit 8 doesn't reach the mailbox.
    EXPECT_EQ(node(3).mem->load32(0xFFFFFFEC), 0x0Fu);
}
