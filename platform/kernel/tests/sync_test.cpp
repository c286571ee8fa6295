/*
 * Exercises the kernel's sleeping primitives (semaphores, wait queues, completions, mutexes and
 * read-write semaphores) with host threads standing in as tasks. A test starts a Kid that blocks
 * in a kernel call, waits until that task is asleep, and then releases, signals or times it out
 * from the main thread. Waiting for sleep first is what makes sure the blocking path is tested and
 * not the fast one. Results come back through atomics captured by the kid's lambda, and are
 * checked once finish() has joined the thread. The Sync fixture boots a node before each test and
 * halts it afterwards.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <testsupport/wait.h>
#include <thread>
#include <vector>

#include "nk/context.h"
#include "nk/node.h"

#include <linux/completion.h>
#include <linux/jiffies.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <asm/semaphore.h>

namespace
{

using namespace std::chrono_literals;

class Sync : public ::testing::Test
{
  protected:
    void SetUp() override { nk::node_boot(); }
    void TearDown() override { nk::node_halt(); }
};

// A host thread running kernel code as its own task; task() is valid once
// started, and stays valid (the kid holds the task) until the kid is joined.
struct Kid {
    std::atomic<task_struct *> t{nullptr};
    std::atomic<bool> done{false};
    bool joined = false;
    std::thread th;
    template <class F> explicit Kid(F f)
    {
        th = std::thread([this, f] {
            // The reference is taken before the pointer is published, so whoever reads t gets a
            // task that outlives the thread's exit. The destructor drops it after a join.
            get_task_struct(current);
            t = current;
            f();
            done = true;
        });
        // The constructor returns only once t is set, so task() and sleeping() never see the
        // initial null.
        while (!t.load())
            std::this_thread::yield();
    }
    task_struct *task() const { return t.load(); }
    bool sleeping() const { return nk::task_sleeping(t.load()); }
    bool wait_sleeping() const
    {
        return testsupport::wait_until([this] { return sleeping(); });
    }
    bool finish()
    {
        // Polls done before joining, because join has no time limit and would hang the whole run
        // on a kid that never wakes.
        if (!testsupport::wait_until([this] { return done.load(); })) {
            th.detach();
            return false;
        }
        th.join();
        joined = true;
        return true;
    }
    ~Kid()
    {
        if (joined)
            put_task_struct(t.load());
    }
};

TEST_F(Sync, SemaphoreCountGoesNegativeWithWaiters)
{
    static struct semaphore sem;
    sema_init(&sem, 1);
    down(&sem);
    EXPECT_EQ(atomic_read(&sem.count), 0);
    std::atomic<int> got{0};
    Kid a([&] {
        down(&sem);
        got++;
        up(&sem);
    });
    Kid b([&] {
        down(&sem);
        got++;
        up(&sem);
    });
    ASSERT_TRUE(a.wait_sleeping());
    ASSERT_TRUE(b.wait_sleeping());
    EXPECT_LT(atomic_read(&sem.count), 0);
    // sleepers is guarded by the wait queue's lock. It reads 1 with two kids asleep, so it is not
    // a count of waiters.
    spin_lock_irq(&sem.wait.lock);
    EXPECT_EQ(sem.sleepers, 1);
    spin_unlock_irq(&sem.wait.lock);
    EXPECT_EQ(got, 0);
    // One up is enough for both kids: whichever gets the semaphore ups it again for the other, and
    // the count ends back at 1.
    up(&sem);
    EXPECT_TRUE(a.finish());
    EXPECT_TRUE(b.finish());
    EXPECT_EQ(got, 2);
    EXPECT_EQ(atomic_read(&sem.count), 1);
}

TEST_F(Sync, DownInterruptibleReturnsEintrOnASignal)
{
    static DECLARE_MUTEX(sem);
    down(&sem);
    // Starts at 1, which is neither success nor an error code, so the value checked later must
    // have come from the call.
    std::atomic<int> ret{1};
    Kid k([&] { ret = down_interruptible(&sem); });
    ASSERT_TRUE(k.wait_sleeping());
    EXPECT_EQ(send_sig(SIGINT, k.task(), 1), 0);
    ASSERT_TRUE(k.finish());
    EXPECT_EQ(ret, -EINTR);
    // The interrupted waiter has taken back its own decrement: the count is 0 for the holder
    // alone, not negative.
    EXPECT_EQ(atomic_read(&sem.count), 0);
    up(&sem);
    EXPECT_EQ(atomic_read(&sem.count), 1);
    // down_trylock returns 0 when it gets the semaphore and 1 when it does not, the reverse of
    // mutex_trylock. The failed second try leaves the count at 0.
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
    EXPECT_EQ(atomic_read(&sem.count), 0);
    up(&sem);
}

TEST_F(Sync, AWaitEndsOnASimulatedSignal)
{
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    static int cond;
    cond = 0;
    std::atomic<int> ret{1};
    std::atomic<int> pending{0};
    Kid k([&] {
        ret = wait_event_interruptible(wq, cond != 0);
        // Read inside the kid, since current is the calling thread's task. The interrupted wait
        // does not consume the signal, so it is still pending here.
        pending = signal_pending(current);
    });
    ASSERT_TRUE(k.wait_sleeping());
    wake_up_interruptible(&wq); // a wake-up without the condition: back to sleep
    EXPECT_TRUE(k.wait_sleeping());
    EXPECT_FALSE(k.done);
    EXPECT_EQ(kill_proc(k.task()->pid, SIGTERM, 1), 0);
    ASSERT_TRUE(k.finish());
    EXPECT_EQ(ret, -ERESTARTSYS);
    EXPECT_EQ(pending, 1);
}

TEST_F(Sync, BlockedSignalsDoNotInterrupt)
{
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    static std::atomic<int> cond;
    cond = 0;
    std::atomic<int> ret{1};
    Kid k([&] {
        // The blocked mask is changed under siglock, and recalc_sigpending brings the task's
        // pending flag into line with it. This happens before the wait, so the signal sent once
        // the kid sleeps is already blocked.
        spin_lock_irq(&current->sighand->siglock);
        sigaddset(&current->blocked, SIGUSR1);
        recalc_sigpending();
        spin_unlock_irq(&current->sighand->siglock);
        ret = wait_event_interruptible(wq, cond.load() != 0);
    });
    ASSERT_TRUE(k.wait_sleeping());
    send_sig(SIGUSR1, k.task(), 1);
    EXPECT_TRUE(k.wait_sleeping()); // woken or not, it sleeps on
    EXPECT_FALSE(k.done);
    // The condition must be set before the wake-up; otherwise the kid could recheck it, find 0 and
    // go back to sleep.
    cond = 1;
    wake_up(&wq);
    ASSERT_TRUE(k.finish());
    EXPECT_EQ(ret, 0);
}

TEST_F(Sync, ExclusiveAndNonExclusiveWaiters)
{
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<Kid>> kids;
    for (int i = 0; i < 4; i++) {
        bool exclusive = i >= 2;
        // exclusive is captured by value because it belongs to one loop pass, while the kid may
        // read it later.
        kids.push_back(std::make_unique<Kid>([&, exclusive] {
            DEFINE_WAIT(w);
            if (exclusive)
                prepare_to_wait_exclusive(&wq, &w, TASK_UNINTERRUPTIBLE);
            else
                prepare_to_wait(&wq, &w, TASK_UNINTERRUPTIBLE);
            // There is no condition loop around schedule, so one wake-up ends the wait and woken
            // counts the kids that were woken.
            schedule();
            finish_wait(&wq, &w);
            woken++;
        }));
        // Each kid must be asleep before the next starts. That fixes the queue order of the two
        // exclusive waiters, so kids[3] is known to be the later one.
        ASSERT_TRUE(kids.back()->wait_sleeping());
    }
    EXPECT_TRUE(waitqueue_active(&wq));
    wake_up(&wq); // both non-exclusive waiters and one exclusive one
    EXPECT_TRUE(kids[3]->sleeping()) << "the second exclusive waiter sleeps on";
    EXPECT_TRUE(testsupport::wait_until([&] { return woken == 3; }));
    EXPECT_TRUE(kids[3]->sleeping());
    wake_up_all(&wq);
    for (auto &k : kids)
        EXPECT_TRUE(k->finish());
    EXPECT_EQ(woken, 4);
    EXPECT_FALSE(waitqueue_active(&wq));
}

TEST_F(Sync, Completions)
{
    static DECLARE_COMPLETION(c);
    // The completion is static and complete_all below leaves it completed, so it is reset for a
    // repeated run in the same process.
    INIT_COMPLETION(c);
    std::atomic<int> done{0};
    Kid a([&] {
        wait_for_completion(&c);
        done++;
    });
    Kid b([&] {
        wait_for_completion(&c);
        done++;
    });
    ASSERT_TRUE(a.wait_sleeping());
    ASSERT_TRUE(b.wait_sleeping());
    complete(&c);
    // Either kid may be the one woken, so the check adds up the sleepers and does not name one.
    EXPECT_EQ(int(a.sleeping()) + int(b.sleeping()), 1) << "complete wakes one waiter";
    EXPECT_TRUE(testsupport::wait_until([&] { return done == 1; }));
    EXPECT_TRUE((a.done ? b : a).sleeping());
    complete_all(&c);
    EXPECT_TRUE(a.finish());
    EXPECT_TRUE(b.finish());
    wait_for_completion(&c); // complete_all lets every later wait through
}

TEST_F(Sync, CompletionTimeoutOnTheNodeClock)
{
    static struct completion c;
    init_completion(&c);
    std::atomic<long> left{-1};
    Kid k([&] { left = static_cast<long>(wait_for_completion_timeout(&c, 10)); });
    ASSERT_TRUE(k.wait_sleeping());
    ASSERT_EQ(nk::timers_pending(), 1);
    // With a timeout of 10 ticks, 9 leave the timer pending; the tenth fires it and the wait
    // returns 0.
    nk::clock_advance(9);
    EXPECT_TRUE(k.sleeping()); // the timer runs on this thread: had it fired, k were awake
    EXPECT_FALSE(k.done);
    nk::clock_advance(1);
    ASSERT_TRUE(k.finish());
    EXPECT_EQ(left, 0);

    Kid k2([&] { left = static_cast<long>(wait_for_completion_timeout(&c, 10)); });
    // The clock may move only after k2's timer is armed. Then 3 of the 10 ticks pass before
    // complete, and 7 are returned as the time left.
    ASSERT_TRUE(testsupport::wait_until([] { return nk::timers_pending() == 1; }));
    nk::clock_advance(3);
    complete(&c);
    ASSERT_TRUE(k2.finish());
    EXPECT_EQ(left, 7);
}

TEST_F(Sync, InterruptibleCompletionWait)
{
    static struct completion c;
    init_completion(&c);
    std::atomic<int> ret{1};
    Kid k([&] { ret = wait_for_completion_interruptible(&c); });
    ASSERT_TRUE(k.wait_sleeping());
    send_sig(SIGINT, k.task(), 1);
    ASSERT_TRUE(k.finish());
    // An interrupted completion wait gives -ERESTARTSYS, whereas down_interruptible and
    // mutex_lock_interruptible give -EINTR in these tests.
    EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST_F(Sync, MutexExcludesAndIsInterruptible)
{
    static DEFINE_MUTEX(m);
    static long counter;
    counter = 0;
    // counter is a plain long, so the full 4 * 2000 = 8000 is reached reliably only if the mutex
    // keeps the threads apart.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([] {
            for (int k = 0; k < 2000; k++) {
                mutex_lock(&m);
                counter++;
                mutex_unlock(&m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(mutex_is_locked(&m));

    mutex_lock(&m);
    // The unlock on the right runs only if the try succeeded, and would undo it.
    EXPECT_FALSE(mutex_trylock(&m) && (mutex_unlock(&m), true));
    std::atomic<int> ret{1};
    Kid k([&] { ret = mutex_lock_interruptible(&m); });
    ASSERT_TRUE(k.wait_sleeping());
    send_sig(SIGINT, k.task(), 1);
    ASSERT_TRUE(k.finish());
    EXPECT_EQ(ret, -EINTR);
    // A second waiter shows that the interrupted one left the mutex in working order: k2 sleeps
    // until the unlock below and then gets it.
    Kid k2([&] {
        mutex_lock(&m);
        mutex_unlock(&m);
    });
    ASSERT_TRUE(k2.wait_sleeping());
    mutex_unlock(&m);
    EXPECT_TRUE(k2.finish());
    EXPECT_TRUE(mutex_trylock(&m));
    mutex_unlock(&m);
}

TEST_F(Sync, MutexUnlockByAnotherTaskIsABug)
{
    static DEFINE_MUTEX(m);
    // The owner never unlocks this static mutex, so it is initialised afresh before use.
    mutex_init(&m);
    mutex_lock(&m);
    std::atomic<bool> died{false};
    std::thread t([&] {
        // The exception has to be caught within the thread, since one that escapes a std::thread
        // function terminates the process.
        try {
            mutex_unlock(&m);
        } catch (const nk::NodeDeath &) {
            died = true;
        }
    });
    t.join();
    EXPECT_TRUE(died);
    EXPECT_TRUE(nk::node_dead());
}

TEST_F(Sync, RwSemaphoreSharesReadsAndQueuesFairly)
{
    static DECLARE_RWSEM(sem);
    down_read(&sem);
    down_read(&sem);
    EXPECT_FALSE(down_write_trylock(&sem));
    std::atomic<bool> wrote{false}, read_after{false};
    Kid w([&] {
        down_write(&sem);
        wrote = true;
        up_write(&sem);
    });
    ASSERT_TRUE(w.wait_sleeping());
    // A writer waits: a new reader queues behind it.
    EXPECT_FALSE(down_read_trylock(&sem));
    Kid r([&] {
        down_read(&sem);
        // Records whether the writer had already run when this reader got in, which shows the
        // queue order was kept.
        read_after = wrote.load();
        up_read(&sem);
    });
    ASSERT_TRUE(r.wait_sleeping());
    // Both read holds have to go before the writer can enter; the queued reader follows it.
    up_read(&sem);
    up_read(&sem);
    EXPECT_TRUE(w.finish());
    EXPECT_TRUE(r.finish());
    EXPECT_TRUE(read_after);
    EXPECT_FALSE(rwsem_is_locked(&sem));
    down_write(&sem);
    // The write hold becomes a read hold without being released in between, so a second reader can
    // join. Two up_read calls then drop the two holds.
    downgrade_write(&sem);
    EXPECT_TRUE(down_read_trylock(&sem));
    up_read(&sem);
    up_read(&sem);
}

} // namespace
