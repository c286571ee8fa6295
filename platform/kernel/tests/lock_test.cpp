/*
 * Runs the kernel's spinlocks, reader-writer locks and sleep checks on real host threads. The
 * Locks fixture boots a node before each of its tests and halts it afterwards, so even a test that
 * kills the node leaves a fresh start for the next. Tests of lock order use atomic flags to force
 * a chosen interleaving, then join the threads with a time limit, so a deadlock shows up as a
 * failed expectation. A plain thread stands for process context, and an IrqScope marks code as
 * running in an interrupt.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <testsupport/wait.h>
#include <thread>
#include <vector>

#include "nk/context.h"
#include "nk/node.h"

#include <linux/sched.h>
#include <linux/spinlock.h>
#include <asm/semaphore.h>

namespace
{

using namespace std::chrono_literals;

class Locks : public ::testing::Test
{
  protected:
    void SetUp() override { nk::node_boot(); }
    void TearDown() override { nk::node_halt(); }
};

// Joins a thread that should end soon; a hung one fails the test instead of
// the run.
bool join_within(std::thread &t, std::atomic<bool> &done, int ms)
{
    // Callers set done as the thread's last act, so the join returns promptly once the flag is
    // seen. Destroying a joinable std::thread calls std::terminate, hence the detach on a timeout.
    if (!testsupport::wait_until([&] { return done.load(); }, ms)) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}

TEST_F(Locks, SpinlockExcludes)
{
    // Static storage lets the captureless lambda use both objects. The counter is reset because a
    // static keeps its value if the test is repeated in one process.
    static DEFINE_SPINLOCK(lock);
    static long counter;
    counter = 0;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([] {
            for (int k = 0; k < 20000; k++) {
                spin_lock(&lock);
                // A plain read-modify-write: if two threads were let in together, updates could be
                // lost and the total would fall short of 4 * 20000.
                counter++;
                spin_unlock(&lock);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST_F(Locks, IrqsaveKeepsFlagsInAStructField)
{
    struct {
        spinlock_t lock;
        unsigned long flags;
    } s = {SPIN_LOCK_UNLOCKED, 0};
    EXPECT_FALSE(irqs_disabled());
    // The saved state goes into the second argument although no address is passed, so a struct
    // field must work there as well as a local.
    spin_lock_irqsave(&s.lock, s.flags);
    EXPECT_TRUE(irqs_disabled());
    EXPECT_TRUE(in_atomic());
    // trylock on a lock this thread already holds reports failure; it neither spins nor counts as
    // recursion.
    EXPECT_FALSE(spin_trylock(&s.lock));
    unsigned long inner;
    // Interrupts are already off, so inner records that state and the restore keeps them off. A
    // restore that simply enabled them would fail the check below.
    local_irq_save(inner);
    local_irq_restore(inner);
    EXPECT_TRUE(irqs_disabled());
    spin_unlock_irqrestore(&s.lock, s.flags);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_FALSE(in_atomic());
    EXPECT_TRUE(spin_trylock(&s.lock));
    spin_unlock(&s.lock);
}

TEST_F(Locks, SpinlockRecursionIsABug)
{
    spinlock_t lock = SPIN_LOCK_UNLOCKED;
    spin_lock(&lock);
    // The holder asks again and would otherwise spin forever, so the node dies with an exception
    // the test can catch.
    EXPECT_THROW(spin_lock(&lock), nk::NodeDeath);
    EXPECT_TRUE(nk::node_dead());
    EXPECT_NE(nk::node_death_text().find("spinlock recursion"), std::string::npos);
}

// Thread a keeps the read side until release is set, w asks for the write side, and r must then
// read and finish while a still holds. Setting release lets a and w end in turn.
TEST_F(Locks, ReaderGetsInWhileAWriterWaits)
{
    static DEFINE_RWLOCK(rw);
    std::atomic<bool> release{false}, a_holds{false}, a_done{false};
    std::atomic<bool> w_trying{false}, w_got{false}, w_done{false};
    std::atomic<bool> r_got{false}, r_done{false};

    std::thread a([&] {
        read_lock(&rw);
        a_holds = true;
        while (!release)
            std::this_thread::yield();
        read_unlock(&rw);
        a_done = true;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return a_holds.load(); }));
    std::thread w([&] {
        w_trying = true;
        write_lock(&rw);
        w_got = true;
        write_unlock(&rw);
        w_done = true;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return w_trying.load(); }));
    // w_trying is set just before write_lock, so it cannot show that the writer is already
    // waiting; the pause covers that gap.
    std::this_thread::sleep_for(20ms); // the writer is spinning by now
    std::thread r([&] {
        read_lock(&rw);
        r_got = true;
        read_unlock(&rw);
        r_done = true;
    });
    EXPECT_TRUE(join_within(r, r_done, 5000)) << "a reader waited for a queued writer";
    EXPECT_TRUE(r_got);
    // Checked before release is set, while a still holds the read side and must keep the writer
    // out.
    EXPECT_FALSE(w_got);
    release = true;
    EXPECT_TRUE(join_within(a, a_done, 5000));
    EXPECT_TRUE(join_within(w, w_done, 5000));
    EXPECT_TRUE(w_got);
}

// If the nested read queued behind the writer, the writer would wait for the outer read and p
// would wait for the writer, so p would never finish.
TEST_F(Locks, ReadSideIsRecursiveFromAnInterruptWhileAWriterWaits)
{
    static DEFINE_RWLOCK(rw);
    std::atomic<bool> w_trying{false}, w_done{false}, p_done{false};
    std::thread w;
    std::thread p([&] {
        read_lock(&rw); // process context
        // The writer is started only once p holds the read side, so it is sure to find the lock
        // taken.
        w = std::thread([&] {
            unsigned long flags;
            w_trying = true;
            write_lock_irqsave(&rw, flags);
            write_unlock_irqrestore(&rw, flags);
            w_done = true;
        });
        while (!w_trying)
            std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        {
            nk::IrqScope irq; // an interrupt on this CPU takes the read side again
            unsigned long f2;
            read_lock_irqsave(&rw, f2);
            read_unlock_irqrestore(&rw, f2);
        }
        read_unlock(&rw);
        p_done = true;
    });
    EXPECT_TRUE(join_within(p, p_done, 5000));
    EXPECT_TRUE(testsupport::wait_until([&] { return w_done.load(); }));
    if (w.joinable())
        w.join();
}

// The messaging module's orders: its interrupt handler holds the read side
// of ptl_interrupt_lock and then takes ptl_amo_lock; its process-context
// atomics hold ptl_amo_lock and then take the read side; shutdown takes the
// write side. With a writer-preferring lock the three deadlock.
TEST_F(Locks, InterruptAndProcessPathOrdersDoNotDeadlock)
{
    static DEFINE_RWLOCK(ptl_interrupt_lock);
    static DEFINE_SPINLOCK(ptl_amo_lock);
    static int amo_value;
    amo_value = 0;
    std::atomic<bool> irq_reading{false}, proc_has_amo{false}, writer_trying{false};
    std::atomic<bool> irq_done{false}, proc_done{false}, writer_done{false};

    std::thread irq([&] {
        nk::IrqScope irq_ctx(1);
        unsigned long flags, f2;
        read_lock_irqsave(&ptl_interrupt_lock, flags);
        irq_reading = true;
        // Keeps the read side until the process path owns ptl_amo_lock and the writer has
        // announced itself. From here irq waits for proc and the writer waits for irq; the cycle
        // closes only if proc's read has to wait for the writer.
        while (!proc_has_amo || !writer_trying)
            std::this_thread::yield();
        spin_lock_irqsave(&ptl_amo_lock, f2);
        amo_value++;
        spin_unlock_irqrestore(&ptl_amo_lock, f2);
        read_unlock_irqrestore(&ptl_interrupt_lock, flags);
        irq_done = true;
    });
    std::thread writer([&] {
        while (!irq_reading)
            std::this_thread::yield();
        writer_trying = true;
        unsigned long flags;
        write_lock_irqsave(&ptl_interrupt_lock, flags);
        amo_value += 100;
        write_unlock_irqrestore(&ptl_interrupt_lock, flags);
        writer_done = true;
    });
    std::thread proc([&] {
        unsigned long flags, f2;
        while (!irq_reading || !writer_trying)
            std::this_thread::yield();
        spin_lock_irqsave(&ptl_amo_lock, flags);
        proc_has_amo = true;
        // Gives irq time to start spinning on ptl_amo_lock and the writer time to reach its lock
        // call before the read side is asked for.
        std::this_thread::sleep_for(20ms);
        read_lock_irqsave(&ptl_interrupt_lock, f2);
        amo_value += 10;
        read_unlock_irqrestore(&ptl_interrupt_lock, f2);
        spin_unlock_irqrestore(&ptl_amo_lock, flags);
        proc_done = true;
    });
    EXPECT_TRUE(join_within(proc, proc_done, 10000));
    EXPECT_TRUE(join_within(irq, irq_done, 10000));
    EXPECT_TRUE(join_within(writer, writer_done, 10000));
    // 1 from the interrupt, 10 from the process path and 100 from the writer. The first two
    // exclude each other through ptl_amo_lock, and the write side keeps the third apart from both.
    EXPECT_EQ(amo_value, 111);
}

TEST_F(Locks, WriterExcludesEveryone)
{
    static DEFINE_RWLOCK(rw);
    static long a, b;
    a = b = 0;
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([] {
            for (int k = 0; k < 5000; k++) {
                write_lock(&rw);
                // a and b differ only between these two increments, so a reader that sees them
                // unequal was let in beside a writer.
                a++;
                b++;
                write_unlock(&rw);
            }
        });
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 5000; k++) {
                read_lock(&rw);
                if (a != b)
                    bad = true;
                read_unlock(&rw);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(bad);
    // 2 writers times 5000 rounds; overlapping writers could lose increments.
    EXPECT_EQ(a, 10000);
}

TEST_F(Locks, SleepingUnderASpinlockIsReported)
{
    spinlock_t lock = SPIN_LOCK_UNLOCKED;
    struct semaphore sem;
    sema_init(&sem, 1);
    spin_lock(&lock);
    down(&sem); // does not block, but may sleep
    spin_unlock(&lock);
    up(&sem);
    // The count runs on through the test: down() under the lock makes it 1, might_sleep() with
    // interrupts off 2, and the one inside an interrupt 3. The last call, in plain process
    // context, adds nothing.
    EXPECT_EQ(nk::sleep_in_atomic_reports(), 1u);
    EXPECT_TRUE(nk::printk_contains("BUG: sleeping function called from invalid context"));
    EXPECT_TRUE(nk::printk_contains("in_atomic():1, irqs_disabled():0"));

    unsigned long flags;
    local_irq_save(flags);
    might_sleep();
    local_irq_restore(flags);
    EXPECT_EQ(nk::sleep_in_atomic_reports(), 2u);
    EXPECT_TRUE(nk::printk_contains("in_atomic():0, irqs_disabled():1"));

    {
        nk::IrqScope irq;
        might_sleep();
    }
    EXPECT_EQ(nk::sleep_in_atomic_reports(), 3u);
    might_sleep();
    EXPECT_EQ(nk::sleep_in_atomic_reports(), 3u);
}

TEST(LocksStrict, SleepingWhileAtomicCanBeABug)
{
    // The Locks fixture boots without a config, so this test stands outside it to pass its own.
    // With the flag set, the misuse ends in NodeDeath.
    nk::NodeConfig cfg;
    cfg.sleep_in_atomic_is_bug = true;
    nk::NodeScope node(cfg);
    spinlock_t lock = SPIN_LOCK_UNLOCKED;
    spin_lock(&lock);
    EXPECT_THROW(might_sleep(), nk::NodeDeath);
    EXPECT_TRUE(nk::node_dead());
}

} // namespace
