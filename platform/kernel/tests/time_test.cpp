/*
 * Checks jiffies, timers, sleeps, time of day and the cycle counter against a node's clock in its
 * two modes. Tests on the fixture move the clock by hand: clock_advance steps jiffies and runs due
 * timers on the calling thread, so exact ticks and counts can be compared. The TimeRealTime tests
 * boot a node whose jiffies follow real time; there callbacks run on other threads, so the tests
 * poll, take locks and mostly check order and bounds. Timer callbacks report through globals or
 * through a pointer passed as the timer's data. Timers and records on a test's stack must be done
 * with before it returns.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <testsupport/wait.h>
#include <mutex>
#include <thread>
#include <vector>

#include "nk/context.h"
#include "nk/node.h"

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/time.h>
#include <linux/timer.h>
#include <asm/msr.h>
#include <asm/timex.h>

namespace
{

using namespace std::chrono_literals;

// Boots a fresh node for each test, so jiffies start at INITIAL_JIFFIES and no timer is left from
// an earlier test.
class Time : public ::testing::Test
{
  protected:
    void SetUp() override { nk::node_boot(); }
    void TearDown() override { nk::node_halt(); }
};

// What the timers that run record() did, in the order they ran. The lock matters on a real-time
// clock, where a test reads the log while timers may still be adding to it.
struct Fired {
    std::mutex mu;
    std::vector<std::pair<int, unsigned long>> log; // timer id, jiffies
    std::vector<int> cpus;
    bool all_softirq = true;
};
// record() gets just a number as its argument, so it finds the log here. Each test must point this
// at its own Fired before it arms a timer.
Fired *fired;

void record(unsigned long data)
{
    std::lock_guard g(fired->mu);
    fired->log.emplace_back(static_cast<int>(data), jiffies);
    fired->cpus.push_back(smp_processor_id());
    if (!in_softirq() || in_irq())
        fired->all_softirq = false;
}

TEST_F(Time, ClockStartsAtInitialJiffiesAndRunsAt250Hz)
{
    EXPECT_EQ(HZ, 250);
    EXPECT_EQ(jiffies, INITIAL_JIFFIES);
    EXPECT_EQ(msecs_to_jiffies(1000), 250u);
    // A tick is 4 ms; 1 ms is rounded up to a whole tick, since rounding down would make a short
    // wait no wait at all.
    EXPECT_EQ(msecs_to_jiffies(1), 1u);
    EXPECT_EQ(jiffies_to_msecs(5), 20u);
    unsigned long a = jiffies;
    nk::clock_advance(3);
    EXPECT_EQ(jiffies - a, 3u);
    EXPECT_TRUE(time_after(jiffies, a));
    EXPECT_TRUE(time_before(a, jiffies));
    // The comparison looks at the sign of the difference: -5 minus 5 is -10, so 5 counts as later
    // although -5 is the larger number when unsigned.
    EXPECT_TRUE(time_after((unsigned long)5, (unsigned long)-5)); // across the wrap
}

TEST_F(Time, TimersFireAtTheRightJiffies)
{
    Fired f;
    fired = &f;
    unsigned long j0 = jiffies;
    struct timer_list t[5];
    // The last timer is already 3 ticks overdue when it is added. It cannot run before the next
    // tick, so it is logged at j0 + 1, ahead of timer 0, which is due on that tick.
    unsigned long when[5] = {j0 + 1, j0 + 5, j0 + 5, j0 + 10, j0 - 3};
    for (int i = 0; i < 5; i++) {
        init_timer(&t[i]);
        t[i].function = record;
        t[i].data = i;
        t[i].expires = when[i];
        add_timer(&t[i]);
        EXPECT_TRUE(timer_pending(&t[i]));
    }
    nk::clock_advance(1); // the one at j0+1, and the one already due
    // No lock is needed here: the callbacks ran on this thread before clock_advance returned.
    ASSERT_EQ(f.log.size(), 2u);
    EXPECT_EQ(f.log[0], std::make_pair(4, j0 + 1));
    EXPECT_EQ(f.log[1], std::make_pair(0, j0 + 1));
    // Stops at j0 + 4, one tick short of the next two timers, so neither may have run.
    nk::clock_advance(3);
    EXPECT_EQ(f.log.size(), 2u);
    nk::clock_advance(1);
    ASSERT_EQ(f.log.size(), 4u);
    EXPECT_EQ(f.log[2], std::make_pair(1, j0 + 5)); // same tick: in the order added
    EXPECT_EQ(f.log[3], std::make_pair(2, j0 + 5));
    EXPECT_FALSE(timer_pending(&t[1]));
    nk::clock_advance(5);
    ASSERT_EQ(f.log.size(), 5u);
    EXPECT_EQ(f.log[4], std::make_pair(3, j0 + 10));
    EXPECT_TRUE(f.all_softirq);
    EXPECT_EQ(nk::timers_pending(), 0u);
}

TEST_F(Time, ModAndDelTimer)
{
    Fired f;
    fired = &f;
    struct timer_list t;
    setup_timer(&t, record, 7);
    EXPECT_EQ(mod_timer(&t, jiffies + 10), 0);
    // The answer tells whether the timer was pending: 0 for the first call, 1 here. A pending
    // timer is moved, not added a second time, so it fires once at 2 and not again at 10.
    EXPECT_EQ(mod_timer(&t, jiffies + 2), 1);
    nk::clock_advance(2);
    ASSERT_EQ(f.log.size(), 1u);
    mod_timer(&t, jiffies + 1);
    EXPECT_EQ(del_timer(&t), 1);
    EXPECT_EQ(del_timer(&t), 0);
    nk::clock_advance(5);
    EXPECT_EQ(f.log.size(), 1u);
}

TEST_F(Time, TimerRunsOnTheCpuThatAddedIt)
{
    Fired f;
    fired = &f;
    struct timer_list t;
    setup_timer(&t, record, 1);
    {
        // Just the arming happens as CPU 2. setup_timer ran before the scope and the clock is
        // advanced after it, so the CPU in the log can come from mod_timer alone.
        nk::CpuScope on(2);
        mod_timer(&t, jiffies + 1);
    }
    nk::clock_advance(1);
    ASSERT_EQ(f.cpus.size(), 1u);
    EXPECT_EQ(f.cpus[0], 2);
    EXPECT_EQ(smp_processor_id(), 0);
}

struct timer_list periodic;
int periodic_runs;
// Arms itself again relative to the jiffies of its own tick. This works within one large
// clock_advance because jiffies moves a tick at a time while timers run.
void periodic_fn(unsigned long period)
{
    periodic_runs++;
    mod_timer(&periodic, jiffies + period);
}

TEST_F(Time, ATimerCanRearmItself)
{
    periodic_runs = 0;
    setup_timer(&periodic, periodic_fn, 4);
    mod_timer(&periodic, jiffies + 4);
    nk::clock_advance(20);
    // Runs at ticks 4, 8, 12, 16 and 20. The last run armed tick 24, and del_timer_sync removes
    // that one.
    EXPECT_EQ(periodic_runs, 5);
    del_timer_sync(&periodic);
    nk::clock_advance(20);
    EXPECT_EQ(periodic_runs, 5);
}

std::atomic<bool> cb_entered, cb_release, cb_left;
// Stays inside the callback until the test releases it, so that a deletion can be tried while the
// callback is running.
void slow_fn(unsigned long)
{
    cb_entered = true;
    while (!cb_release)
        std::this_thread::yield();
    cb_left = true;
}

TEST_F(Time, DelTimerSyncWaitsForTheCallback)
{
    cb_entered = cb_release = cb_left = false;
    struct timer_list t;
    setup_timer(&t, slow_fn, 0);
    mod_timer(&t, jiffies + 1);
    // The callback runs on whichever thread advances the clock and does not return until released,
    // so this has to be a thread other than the test's.
    std::thread ticker([] { nk::clock_advance(1); });
    ASSERT_TRUE(testsupport::wait_until([] { return cb_entered.load(); }));
    std::atomic<bool> deleted{false};
    std::thread del([&] {
        del_timer_sync(&t);
        deleted = true;
    });
    // Gives the deleting thread time to get into del_timer_sync. Had that returned while the
    // callback was spinning, deleted would be true by now.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(deleted);
    cb_release = true;
    del.join();
    ticker.join();
    EXPECT_TRUE(cb_left);
}

TEST_F(Time, ScheduleTimeoutSleepsOnTheNodeClock)
{
    std::atomic<long> left{-1};
    std::atomic<bool> done{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread k([&] {
        // The reference is taken before the pointer is published, so the test can look at the task
        // even if the thread has already ended.
        get_task_struct(current); // held until after the join
        task = current;
        left = schedule_timeout_uninterruptible(10);
        done = true;
    });
    // The clock may move only once the task sleeps with its timer armed. Ticks that passed earlier
    // would not count towards its timeout.
    ASSERT_TRUE(testsupport::wait_until([&] { return task && nk::task_sleeping(task); }));
    ASSERT_EQ(nk::timers_pending(), 1);
    nk::clock_advance(9);
    EXPECT_TRUE(nk::task_sleeping(task)); // timers run on this thread: still asleep
    EXPECT_FALSE(done);
    nk::clock_advance(1);
    ASSERT_TRUE(testsupport::wait_until([&] { return done.load(); }));
    k.join();
    put_task_struct(task.load());
    // 0 means the whole timeout went by; the initial -1 would show that no result was stored.
    EXPECT_EQ(left, 0);
}

TEST_F(Time, InterruptibleSleepEndsEarlyOnASignal)
{
    std::atomic<task_struct *> task{nullptr};
    std::atomic<unsigned long> left{0};
    std::atomic<bool> done{false};
    std::thread k([&] {
        task = current;
        // 1000 ms is 250 ticks, plus one. The clock stops after 50, so only the signal can end
        // this sleep; the 201 ticks left come back as 201 * 4 = 804 ms.
        left = msleep_interruptible(1000);
        done = true;
    });
    ASSERT_TRUE(
        testsupport::wait_until([&] { return task.load() && nk::task_sleeping(task.load()); }));
    nk::clock_advance(50); // 200 ms
    send_sig(SIGINT, task.load(), 1);
    ASSERT_TRUE(testsupport::wait_until([&] { return done.load(); }));
    k.join();
    EXPECT_EQ(left, 804u); // 251 jiffies asked, 50 gone
}

TEST_F(Time, MsleepEndsAfterEnoughTicks)
{
    std::atomic<bool> done{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread k([&] {
        get_task_struct(current); // held until after the join
        task = current;
        msleep(100); // 25 jiffies, plus one
        done = true;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return task && nk::task_sleeping(task); }));
    ASSERT_EQ(nk::timers_pending(), 1);
    // 100 ms worth of ticks is not enough: the tick in progress when the sleep began may have been
    // nearly over, and the extra one makes up for it.
    nk::clock_advance(25);
    EXPECT_TRUE(nk::task_sleeping(task)); // timers run on this thread: still asleep
    EXPECT_FALSE(done);
    nk::clock_advance(1);
    ASSERT_TRUE(testsupport::wait_until([&] { return done.load(); }));
    k.join();
    put_task_struct(task.load());
}

TEST_F(Time, TimeOfDayFollowsTheNodeClock)
{
    struct timeval a, b;
    do_gettimeofday(&a);
    unsigned long s = get_seconds();
    // 750 ticks of 4 ms are exactly 3,000,000 microseconds. Equality can be asked for because the
    // time of day moves with the ticks and not with the time the test takes.
    nk::clock_advance(HZ * 3);
    do_gettimeofday(&b);
    long long us = (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_usec - a.tv_usec);
    EXPECT_EQ(us, 3000000);
    EXPECT_EQ(get_seconds() - s, 3u);
}

TEST_F(Time, TimeStampCounterMovesAtCpuKhz)
{
    EXPECT_EQ(cpu_khz, 2400000u);
    unsigned long long a, b;
    rdtscll(a);
    udelay(1000);
    rdtscll(b);
    // 2,400,000 kHz is 2,400 cycles a microsecond, so 1000 microseconds give at least 2,400,000.
    // The upper bound is a full second of cycles, which leaves room for a busy machine.
    EXPECT_GE(b - a, 2400000ull); // at least 1 ms of cycles
    EXPECT_LT(b - a, 2400000000ull);
}

TEST(TimeRealTime, JiffiesFollowRealTime)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    unsigned long a = jiffies;
    std::this_thread::sleep_for(200ms);
    unsigned long d = jiffies - a;
    // 200 ms is 50 ticks. The bounds allow half of that and three times as much, as the host may
    // be late in waking this thread.
    EXPECT_GE(d, 25u);
    EXPECT_LE(d, 150u);
    std::atomic<bool> done{false};
    std::thread k([&] {
        msleep(20);
        done = true;
    });
    EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }, 2000));
    k.join();
}

// Following real time the clock does not tick: the ticker sleeps to the
// earliest timer, yet timers run in order, never before their jiffies, and a
// timer re-armed for "now" runs once a tick, not over and over.
TEST(TimeRealTime, TimersRunInOrderWhenDue)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    Fired f;
    fired = &f;
    unsigned long j0 = jiffies;
    struct timer_list t[4];
    unsigned long when[4] = {j0 + 12, j0 + 5, j0 + 5, j0 - 2};
    for (int i = 0; i < 4; i++) {
        setup_timer(&t[i], record, i);
        t[i].expires = when[i];
        add_timer(&t[i]);
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            // record() may be adding to the log on another thread at this moment.
            std::lock_guard g(f.mu);
            return f.log.size() >= 4;
        },
        10000));
    std::lock_guard g(f.mu);
    ASSERT_EQ(f.log.size(), 4u);
    // Timer 3 was due before it was added, 1 and 2 share a tick and keep the order they were added
    // in, and 0 is due last.
    int order[4] = {3, 1, 2, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(f.log[i].first, order[i]);
        EXPECT_TRUE(time_after_eq(f.log[i].second, when[order[i]]))
            << "timer " << order[i] << " ran early";
    }
    EXPECT_TRUE(f.all_softirq);
}

struct Rearm {
    struct timer_list t;
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
};

void rearm_now(unsigned long data)
{
    auto *r = reinterpret_cast<Rearm *>(data);
    // The cap ends the chain if a timer armed for the current tick were run over and over within
    // it.
    if (++r->runs < 1000 && !r->stop)
        mod_timer(&r->t, jiffies);
}

TEST(TimeRealTime, TimerArmedForNowRunsOnceATick)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    Rearm r;
    setup_timer(&r.t, rearm_now, reinterpret_cast<unsigned long>(&r));
    unsigned long j0 = jiffies;
    mod_timer(&r.t, j0);
    EXPECT_TRUE(testsupport::wait_until([&] { return r.runs.load() >= 5; }, 10000));
    r.stop = true;
    // Deleting before jiffies is read again means that no run can come after the tick count it is
    // compared with.
    del_timer_sync(&r.t);
    unsigned long ticks = jiffies - j0;
    // The extra one is for a run in the starting tick: runs at j0 to j0 + 4 are five runs over
    // four elapsed ticks.
    EXPECT_LE(static_cast<unsigned long>(r.runs.load()), ticks + 1);
}

TEST(TimeRealTime, SwitchingClocksNeverStepsBack)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    std::this_thread::sleep_for(20ms);
    unsigned long a = jiffies;
    nk::clock_set_mode(nk::ClockMode::Manual);
    unsigned long b = jiffies;
    EXPECT_TRUE(time_after_eq(b, a));
    std::this_thread::sleep_for(20ms);
    // Five ticks' worth of real time has gone by, and none of it may show.
    EXPECT_EQ(jiffies, b); // by hand now
    nk::clock_advance(5);
    EXPECT_EQ(jiffies, b + 5);
    nk::clock_set_mode(nk::ClockMode::RealTime);
    // The hand-made steps took the clock to b + 5; real time has to carry on from there, not from
    // a value of its own that could be lower.
    EXPECT_TRUE(time_after_eq(jiffies, b + 5));

    // Moving by hand while following real time runs what each tick made due
    // before it returns: a timer that re-arms itself runs at its every tick.
    Rearm r;
    setup_timer(&r.t, rearm_now, reinterpret_cast<unsigned long>(&r));
    unsigned long j0 = jiffies;
    mod_timer(&r.t, j0 + 10 * HZ);
    nk::clock_advance(10 * HZ + 100);
    r.stop = true;
    del_timer_sync(&r.t);
    // First due at tick 2500 and then at every tick up to 2600, the timer runs 101 times if each
    // tick's timers run before the next tick. Running them just once at the end would give far
    // fewer.
    EXPECT_GE(r.runs.load(), 100);
    EXPECT_TRUE(time_after_eq(jiffies, j0 + 10 * HZ + 100));
}

// A task sleeping in schedule_timeout on a real-time clock wakes itself when
// its time comes: never early, after every timer due before or with it has
// run, and at once when the clock is moved or starts following real time.
struct SlowTimer {
    struct timer_list t;
    std::atomic<bool> done{false};
};

void slow_timer(unsigned long data)
{
    auto *s = reinterpret_cast<SlowTimer *>(data);
    // 30 ms is seven and a half ticks. Due at j0 + 25, the callback is still running past j0 + 32,
    // which covers the sleepers' deadlines at 25, 27 and 31.
    udelay(30000);
    // Set at the very end, so a sleeper that finds it true knows the callback's work was complete.
    s->done = true;
}

TEST(TimeRealTime, SleepersWakeInTurnAndNeverEarly)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    SlowTimer slow;
    setup_timer(&slow.t, slow_timer, reinterpret_cast<unsigned long>(&slow));
    const unsigned long j0 = jiffies;
    // Armed before any sleeper starts, so it is ahead of the first sleeper, which has the same
    // deadline.
    mod_timer(&slow.t, j0 + 25);
    struct Sleeper {
        unsigned long asked = 0, woke = 0;
        bool after_slow = false;
        long left = -1;
    };
    // Sized in advance, and each thread writes just its own element, so the joins below are all
    // the synchronisation the results need.
    std::vector<Sleeper> s(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            s[i].asked = jiffies;
            // The first is due with the slow timer, added after it; the
            // others while it runs.
            long want = i == 0 ? static_cast<long>(j0 + 25 - s[i].asked)
                               : static_cast<long>(j0 + 23 + 4 * i - s[i].asked);
            s[i].left = schedule_timeout_uninterruptible(want);
            s[i].woke = jiffies;
            s[i].after_slow = slow.done;
            // Turns the start time into the deadline: a sleeper that began at j0 + 1 and wanted 26
            // ticks must not wake before j0 + 27.
            s[i].asked += want;
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s[i].left, 0) << i;
        EXPECT_TRUE(time_after_eq(s[i].woke, s[i].asked)) << "sleeper " << i << " woke early";
        EXPECT_TRUE(s[i].after_slow)
            << "sleeper " << i << " woke before the timer due ahead of it had run";
    }
    EXPECT_EQ(nk::timers_pending(), 0u);
}

TEST(TimeRealTime, ATimerBehindASleeperRunsOnTime)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    std::atomic<task_struct *> task{nullptr};
    std::thread k([&] {
        get_task_struct(current);
        task = current;
        schedule_timeout_uninterruptible(25);
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return task && nk::task_sleeping(task); }));
    // The tick thread has nothing of its own to run; a timer due after the
    // sleeper's must still wake it.
    Fired f;
    fired = &f;
    struct timer_list t;
    setup_timer(&t, record, 1);
    // Counted from a moment after the sleeper began its 25 ticks, so this deadline is certain to
    // be the later one.
    const unsigned long when = jiffies + 50;
    t.expires = when;
    add_timer(&t);
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            std::lock_guard g(f.mu);
            return !f.log.empty();
        },
        5000));
    // Must come before the lock is taken: it waits for a running record(), which needs the same
    // lock to finish.
    del_timer_sync(&t);
    k.join();
    put_task_struct(task.load());
    std::lock_guard g(f.mu);
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_TRUE(time_after_eq(f.log[0].second, when));
}

TEST(TimeRealTime, SleepersFollowTheClockWhenItIsMoved)
{
    nk::NodeConfig cfg;
    cfg.clock = nk::ClockMode::RealTime;
    nk::NodeScope node(cfg);
    std::atomic<bool> done{false};
    std::atomic<task_struct *> task{nullptr};
    std::thread k([&] {
        get_task_struct(current);
        task = current;
        schedule_timeout_uninterruptible(60 * HZ);
        done = true;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return task && nk::task_sleeping(task); }));
    // 60 * HZ is 15000 ticks, of which all but 10 are skipped. The sleeper has to work out its
    // remaining time again, or it would sleep on for the original minute.
    nk::clock_advance(60 * HZ - 10); // 40 ms left, not a minute
    EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }, 10000));
    k.join();
    put_task_struct(task.load());

    // Asleep on a clock moved by hand, then following real time.
    nk::clock_set_mode(nk::ClockMode::Manual);
    done = false;
    // Cleared before the second thread starts. Otherwise the wait below could look at the first
    // thread's task, whose reference has already been given back.
    task = nullptr;
    std::thread m([&] {
        get_task_struct(current);
        task = current;
        schedule_timeout_uninterruptible(10);
        done = true;
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return task && nk::task_sleeping(task); }));
    // Longer than the 40 ms that 10 ticks would take in real time, so a sleeper that wrongly
    // followed real time would have woken.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done); // by hand, nothing moves
    nk::clock_set_mode(nk::ClockMode::RealTime);
    EXPECT_TRUE(testsupport::wait_until([&] { return done.load(); }, 10000));
    m.join();
    put_task_struct(task.load());
}

} // namespace
