/*
 * Runs kernel calls and macros against the node and checks the outcome through the same kernel
 * interfaces and the nk:: accessors. The fixture boots a node before a test body and halts it
 * afterwards, so a body may boot again or end the node by BUG or panic. Scope objects put the
 * calling thread into a task, CPU or interrupt context, and leaving the block restores the
 * previous one. The exit-mode test stands outside the fixture because its node must boot and die
 * in a child process.
 */
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <testsupport/wait.h>
#include <string>
#include <thread>

#include "nk/context.h"
#include "nk/node.h"

#include <linux/bitops.h>
#include <linux/hardirq.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/nmi.h>
#include <linux/percpu.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <linux/smp_lock.h>
#include <linux/string.h>
#include <linux/version.h>
#include <asm/atomic.h>

namespace
{

// Lives outside the fixture and is never reset, so it must be compared with an earlier reading,
// not with a fixed number.
int initcall_runs;
int nkt_initcall(void)
{
    initcall_runs++;
    return 0;
}
// Nothing calls the function directly; this registration is what makes a boot run it.
late_initcall(nkt_initcall);

class Context : public ::testing::Test
{
  protected:
    void SetUp() override { nk::node_boot(); }
    void TearDown() override { nk::node_halt(); }
};

TEST_F(Context, InitcallsRunAtEachBoot)
{
    // SetUp has already booted once, so this reading leaves only the second boot to be counted.
    int before = initcall_runs;
    nk::node_boot();
    EXPECT_EQ(initcall_runs, before + 1);
}

TEST_F(Context, EachHostThreadIsATask)
{
    task_struct *me = current;
    EXPECT_EQ(current, me);
    // Above every pid the host can give, so never a real process's.
    long host_pid_max = 0;
    if (FILE *f = fopen("/proc/sys/kernel/pid_max", "re")) {
        EXPECT_EQ(fscanf(f, "%ld", &host_pid_max), 1);
        fclose(f);
    }
    // If the limit could not be read it is still 0, and the pid comparison below would prove
    // nothing.
    EXPECT_GT(host_pid_max, 0);
    EXPECT_GT(me->pid, host_pid_max);
    EXPECT_EQ(find_task_by_pid(me->pid), me);
    pid_t other = 0;
    std::thread([&] { other = current->pid; }).join();
    EXPECT_NE(other, me->pid);
    EXPECT_EQ(find_task_by_pid(other), nullptr); // gone with its thread
    {
        // The scope replaces this thread's current task; once it ends, the thread's own task is
        // back and pid 4242 finds nothing.
        nk::TaskScope t("app", 4242);
        EXPECT_EQ(current->pid, 4242);
        EXPECT_STREQ(current->comm, "app");
        EXPECT_EQ(find_task_by_pid(4242), t.task());
    }
    EXPECT_EQ(current, me);
    EXPECT_EQ(find_task_by_pid(4242), nullptr);
}

TEST_F(Context, InterruptContexts)
{
    EXPECT_FALSE(in_interrupt());
    EXPECT_FALSE(in_atomic());
    EXPECT_EQ(smp_processor_id(), 0);
    {
        // A hard interrupt counts as in_interrupt but not as in_softirq, and it runs here as CPU 2
        // with interrupts off.
        nk::IrqScope irq(2);
        EXPECT_TRUE(in_irq());
        EXPECT_TRUE(in_interrupt());
        EXPECT_FALSE(in_softirq());
        EXPECT_TRUE(irqs_disabled());
        EXPECT_EQ(smp_processor_id(), 2);
    }
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(smp_processor_id(), 0);
    {
        nk::SoftirqScope soft;
        EXPECT_TRUE(in_softirq());
        EXPECT_TRUE(in_interrupt());
        EXPECT_FALSE(in_irq());
    }
    // Disabling bottom halves alone makes in_softirq true, although no softirq is running.
    local_bh_disable();
    EXPECT_TRUE(in_softirq());
    local_bh_enable();
    // get_cpu turns preemption off, which in_atomic reports until the matching put_cpu.
    int cpu = get_cpu();
    EXPECT_EQ(cpu, 0);
    EXPECT_TRUE(in_atomic());
    put_cpu();
    EXPECT_FALSE(in_atomic());
    {
        nk::CpuScope on(3);
        EXPECT_EQ(smp_processor_id(), 3);
    }
    EXPECT_EQ(smp_processor_id(), 0);
}

DEFINE_PER_CPU(int, nkt_counter);

TEST_F(Context, PerCpuData)
{
    for (int cpu = 0; cpu < 4; cpu++) {
        // Moving to the CPU selects which copy __get_cpu_var writes, so CPU 3 gets 3 * 10 = 30.
        nk::CpuScope on(cpu);
        __get_cpu_var(nkt_counter) = cpu * 10;
    }
    EXPECT_EQ(per_cpu(nkt_counter, 3), 30);
    long *p = alloc_percpu(long);
    ASSERT_NE(p, nullptr);
    *per_cpu_ptr(p, 1) = 5;
    EXPECT_EQ(*per_cpu_ptr(p, 1), 5);
    EXPECT_EQ(*per_cpu_ptr(p, 2), 0);
    free_percpu(p);
}

TEST_F(Context, PrintkKeepsLevels)
{
    // The comparison below covers the whole log, so earlier output has to go first.
    nk::printk_clear();
    printk(KERN_INFO "first line\n");
    printk("no level\n");
    printk(KERN_ERR "part one, ");
    printk("part two\n");
    printk(KERN_DEBUG "%s=%d\n", "x", 3);
    // A line without a level gets <4>, while "part two" gets none because it continues an
    // unfinished line.
    EXPECT_EQ(nk::printk_log(), "<6>first line\n<4>no level\n<3>part one, part two\n<7>x=3\n");
    EXPECT_TRUE(nk::printk_contains("part two"));
    EXPECT_TRUE(nk::printk_wait_for("x=3", 10));
}

TEST_F(Context, BugEndsTheNodeObservably)
{
    EXPECT_FALSE(nk::node_dead());
    BUG_ON(0);
    // BUG reports its own line, so the macro must stay directly below this one.
    int line = __LINE__ + 1;
    EXPECT_THROW(BUG(), nk::NodeDeath);
    EXPECT_TRUE(nk::node_dead());
    EXPECT_EQ(nk::node_death_text(), "kernel BUG at " __FILE__ ":" + std::to_string(line) + "!");
    EXPECT_TRUE(nk::printk_contains("<0>kernel BUG at"));
}

TEST_F(Context, PanicEndsTheNodeWithItsText)
{
    try {
        panic("chip fault %d\n", 7);
    } catch (const nk::NodeDeath &d) {
        EXPECT_STREQ(d.what(), "Kernel panic - not syncing: chip fault 7");
    }
    // Also catches a panic that did not throw, which would skip the handler above. The message's
    // trailing newline is dropped.
    EXPECT_EQ(nk::node_death_text(), "Kernel panic - not syncing: chip fault 7");
    nk::node_boot(); // a new boot brings the node back
    EXPECT_FALSE(nk::node_dead());
}

TEST(ContextDeath, ExitModeEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            nk::NodeConfig cfg;
            cfg.death = nk::DeathMode::Exit;
            nk::node_boot(cfg);
            BUG();
        },
        ::testing::ExitedWithCode(134), "kernel BUG at");
}

TEST_F(Context, WarnOnCountsAndGoesOn)
{
    EXPECT_FALSE(WARN_ON(0));
    EXPECT_TRUE(WARN_ON(1 + 1 == 2));
    EXPECT_EQ(nk::warnings(), 1u);
    EXPECT_TRUE(nk::printk_contains("BUG: warning at"));
    EXPECT_FALSE(nk::node_dead());
}

TEST_F(Context, BigKernelLockIsRecursiveAndDroppedWhileAsleep)
{
    lock_kernel();
    lock_kernel();
    EXPECT_TRUE(kernel_locked());
    std::atomic<bool> got{false};
    std::thread t([&] {
        lock_kernel();
        got = true;
        unlock_kernel();
    });
    // The clock moves only after the other task got the lock, so the sleep below cannot time out
    // before that.
    std::thread clock([&] {
        testsupport::wait_until([&] { return got.load(); });
        nk::clock_advance(2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(got);
    // Sleeping gives up the lock despite its depth of two and takes it back before returning, so
    // two unlocks are still due.
    schedule_timeout_uninterruptible(2); // the other task gets in meanwhile
    EXPECT_TRUE(got);
    EXPECT_TRUE(kernel_locked());
    unlock_kernel();
    unlock_kernel();
    EXPECT_FALSE(kernel_locked());
    t.join();
    clock.join();
}

TEST_F(Context, AtomicsAndBits)
{
    // The value goes 1, 0, 5, -1, 9; the last add is refused because the value already equals 9.
    atomic_t a = ATOMIC_INIT(1);
    EXPECT_TRUE(atomic_dec_and_test(&a));
    EXPECT_EQ(atomic_add_return(5, &a), 5);
    EXPECT_TRUE(atomic_add_negative(-6, &a));
    EXPECT_EQ(atomic_cmpxchg(&a, -1, 9), -1);
    EXPECT_EQ(atomic_read(&a), 9);
    EXPECT_FALSE(atomic_add_unless(&a, 1, 9));
    unsigned long bits[2] = {0, 0};
    // With 64-bit longs, bit 70 is bit 6 of the second word, so this checks indexing across words.
    set_bit(70, bits);
    EXPECT_TRUE(test_bit(70, bits));
    EXPECT_TRUE(test_and_clear_bit(70, bits));
    EXPECT_FALSE(test_and_set_bit(3, bits));
    EXPECT_EQ(find_first_bit(bits, 128), 3u);
    EXPECT_EQ(find_next_zero_bit(bits, 128, 3), 4u);
    EXPECT_EQ(fls(0x80), 8);
    EXPECT_EQ(ffs(0x80), 8);
    EXPECT_EQ(hweight32(0xf0f0), 8u);
}

TEST_F(Context, KernelHelpers)
{
    EXPECT_EQ(LINUX_VERSION_CODE, KERNEL_VERSION(2, 6, 16));
    char *end;
    // Base 0 lets the prefix decide: 0x1f is hexadecimal 31, and 017 below is octal 15.
    EXPECT_EQ(simple_strtoul("0x1f,", &end, 0), 31u);
    EXPECT_EQ(*end, ',');
    EXPECT_EQ(simple_strtol("-017", nullptr, 0), -15);
    char buf[4];
    // strlcpy returns the full source length, 6, whereas scnprintf returns the 3 characters it
    // stored.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(scnprintf(buf, sizeof buf, "%d", 12345), 3);
    EXPECT_EQ(min(3u, 7u), 3u);
    EXPECT_EQ(max_t(long, -1, 2), 2);
    touch_nmi_watchdog();
    EXPECT_EQ(nk::nmi_watchdog_touches(), 1u);
}

} // namespace
