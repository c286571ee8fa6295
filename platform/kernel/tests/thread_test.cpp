/*
 * Exercises kernel threads, work queues, cross-CPU calls, tasklets and interrupt lines on a node
 * booted inside the test process. A typical test hands a small callback to one of these
 * interfaces; the callback records its context, CPU, thread name or run count in an atomic or a
 * struct, and the test compares that with what a kernel would give. Callbacks can run on other
 * threads, so tests flush, wait for a completion or poll before they read such a record. Many
 * records live on the test's stack, so a callback must be finished with them before the test
 * returns.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <testsupport/wait.h>
#include <mutex>
#include <set>
#include <thread>

#include "nk/context.h"
#include "nk/inject.h"
#include "nk/node.h"

#include <linux/completion.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/smp.h>
#include <linux/string.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

namespace
{

using namespace std::chrono_literals;

class Threads : public ::testing::Test
{
  protected:
    void SetUp() override { nk::node_boot(); }
    void TearDown() override
    {
        nk::node_halt();
        // Failures armed by a test and not used up would otherwise reach the next test.
        nk::inject_clear();
    }
};

// ---- kernel_thread, daemonize, signals ----

DECLARE_WAIT_QUEUE_HEAD(daemon_wq);
DECLARE_COMPLETION(daemon_exited);
std::atomic<int> daemon_ret;
std::atomic<int> daemon_sig;
char daemon_comm[TASK_COMM_LEN];

// Sleeps as a daemon until a signal gets through. daemonize blocks signals, so allow_signal has to
// come after it to open SIGKILL again. The wait condition is the constant 0, which leaves a signal
// as the way out, with -ERESTARTSYS as the result. The signal is still queued then;
// dequeue_signal_lock takes it off and tells which one it was.
int daemon_fn(void *arg)
{
    daemonize("nkt_d%d", *static_cast<int *>(arg));
    allow_signal(SIGKILL);
    strlcpy(daemon_comm, current->comm, sizeof daemon_comm);
    daemon_ret = wait_event_interruptible(daemon_wq, 0);
    siginfo_t info;
    daemon_sig = dequeue_signal_lock(current, &current->blocked, &info);
    complete_and_exit(&daemon_exited, 0);
}

TEST_F(Threads, DaemonizedThreadEndsOnAnAllowedSignal)
{
    init_completion(&daemon_exited);
    // Neither 0 nor -ERESTARTSYS, so a value still at 1 later shows that the wait has not
    // returned.
    daemon_ret = 1;
    int n = 3;
    long pid = kernel_thread(daemon_fn, &n, CLONE_KERNEL);
    ASSERT_GT(pid, 0);
    task_struct *t = nullptr;
    ASSERT_TRUE(testsupport::wait_until([&] {
        t = find_task_by_pid(static_cast<pid_t>(pid));
        return t && nk::task_sleeping(t);
    }));
    EXPECT_STREQ(daemon_comm, "nkt_d3");
    EXPECT_EQ(nk::kernel_threads_alive(), 1);
    kill_proc(static_cast<pid_t>(pid), SIGTERM, 1); // blocked by daemonize
    EXPECT_TRUE(nk::task_sleeping(t));
    EXPECT_EQ(daemon_ret, 1);
    kill_proc(static_cast<pid_t>(pid), SIGKILL, 1);
    wait_for_completion(&daemon_exited);
    EXPECT_EQ(daemon_ret, -ERESTARTSYS);
    EXPECT_EQ(daemon_sig, SIGKILL);
    // The completion is signalled while the thread is still exiting, so its disappearance has to
    // be polled for.
    EXPECT_TRUE(testsupport::wait_until([] { return nk::kernel_threads_alive() == 0; }));
    EXPECT_EQ(find_task_by_pid(static_cast<pid_t>(pid)), nullptr);
}

// Counts its wake-ups and sleeps between them. The task state is set before the second stop check:
// a wake that arrives between that check and schedule() makes the task runnable again, so it is
// not lost. With the opposite order kthread_stop could wait for a thread that sleeps on.
int sleeper_fn(void *data)
{
    auto *runs = static_cast<std::atomic<int> *>(data);
    while (!kthread_should_stop()) {
        (*runs)++;
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 42;
}

TEST_F(Threads, KthreadCreateRunStop)
{
    std::atomic<int> runs{0};
    struct task_struct *k = kthread_create(sleeper_fn, &runs, "nkt_k/%d", 1);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_STREQ(k->comm, "nkt_k/1");
    ASSERT_TRUE(testsupport::wait_until([&] { return nk::task_sleeping(k); }));
    EXPECT_EQ(runs, 0); // made stopped
    // Binding needs a thread that is not running, so it comes before the first wake.
    kthread_bind(k, 3);
    wake_up_process(k);
    ASSERT_TRUE(testsupport::wait_until([&] { return runs == 1 && nk::task_sleeping(k); }));
    wake_up_process(k);
    ASSERT_TRUE(testsupport::wait_until([&] { return runs == 2 && nk::task_sleeping(k); }));
    // The stop wakes the sleeper, which leaves its loop without another count; its return value
    // comes back through kthread_stop.
    EXPECT_EQ(kthread_stop(k), 42);
    EXPECT_EQ(nk::kernel_threads_alive(), 0);

    struct task_struct *never = kthread_create(sleeper_fn, &runs, "never");
    ASSERT_FALSE(IS_ERR(never));
    // Stopped before its first wake, the thread never enters sleeper_fn: the result is -EINTR
    // instead of 42 and runs stays at 2.
    EXPECT_EQ(kthread_stop(never), -EINTR);
    EXPECT_EQ(runs, 2);
}

TEST_F(Threads, ThreadCreationCanFail)
{
    // One injection point serves both calls below, since kthread_create also needs a new kernel
    // thread. The null arguments are harmless because neither function gets to run. The two report
    // differently: a negative errno from one, an ERR_PTR from the other.
    nk::inject_fail("kernel_thread", 2);
    EXPECT_EQ(kernel_thread(daemon_fn, nullptr, 0), -ENOMEM);
    struct task_struct *k = kthread_create(sleeper_fn, nullptr, "x");
    ASSERT_TRUE(IS_ERR(k));
    EXPECT_EQ(PTR_ERR(k), -ENOMEM);
}

int bug_fn(void *)
{
    BUG_ON(1);
    return 0;
}

TEST_F(Threads, ABugInAKernelThreadIsObservable)
{
    ASSERT_GT(kernel_thread(bug_fn, nullptr, 0), 0);
    // The bug strikes on the new thread, so the test polls for the node's death before it reads
    // the text.
    ASSERT_TRUE(testsupport::wait_until([] { return nk::node_dead(); }));
    EXPECT_NE(nk::node_death_text().find("kernel BUG at"), std::string::npos);
    EXPECT_NE(nk::node_death_text().find("thread_test.cpp"), std::string::npos);
    EXPECT_TRUE(nk::printk_contains("<0>kernel BUG at"));
}

// ---- work items ----

struct WorkSeen {
    std::atomic<int> runs{0};
    std::atomic<int> requeue{0};
    // Starts true and is only ever cleared, so one run in the wrong context is enough to fail the
    // check.
    std::atomic<bool> process_context{true};
    std::atomic<bool> keventd{false};
    char comm[TASK_COMM_LEN] = {};
};

void work_fn(void *data)
{
    auto *s = static_cast<WorkSeen *>(data);
    if (in_interrupt() || in_atomic())
        s->process_context = false;
    s->keventd = current_is_keventd();
    strlcpy(s->comm, current->comm, sizeof s->comm);
    // Counted last, so that a test which sees the new count also finds the other fields filled in.
    s->runs++;
}

struct work_struct self_work;
void self_requeue_fn(void *data)
{
    auto *s = static_cast<WorkSeen *>(data);
    s->runs++;
    // With requeue at 4, the runs see 4, 3, 2, 1 and 0. The first four queue the item again and
    // the fifth does not, which makes five runs.
    if (s->requeue-- > 0) {
        // Its pending bit is clear while it runs.
        EXPECT_EQ(schedule_work(&self_work), 1);
    }
}

TEST_F(Threads, ScheduleWorkRunsInProcessContext)
{
    WorkSeen s;
    struct work_struct w;
    INIT_WORK(&w, work_fn, &s);
    EXPECT_EQ(schedule_work(&w), 1);
    flush_scheduled_work();
    EXPECT_EQ(s.runs, 1);
    EXPECT_TRUE(s.process_context);
    EXPECT_TRUE(s.keventd);
    EXPECT_STREQ(s.comm, "events/0");
}

TEST_F(Threads, AWorkItemCanQueueItselfAgain)
{
    WorkSeen s;
    s.requeue = 4;
    INIT_WORK(&self_work, self_requeue_fn, &s);
    schedule_work(&self_work);
    ASSERT_TRUE(testsupport::wait_until([&] { return s.runs == 5; }));
    // The fifth run raises the count before it touches requeue, so the flush waits for it to
    // return before s goes out of scope.
    flush_scheduled_work();
    EXPECT_EQ(s.runs, 5);
}

TEST_F(Threads, APendingWorkIsNotQueuedTwice)
{
    WorkSeen s;
    struct workqueue_struct *wq = create_singlethread_workqueue("nkt_wq");
    ASSERT_NE(wq, nullptr);
    DECLARE_COMPLETION(gate);
    struct work_struct blocker, w;
    INIT_WORK(
        &blocker, [](void *c) { wait_for_completion(static_cast<completion *>(c)); }, &gate);
    INIT_WORK(&w, work_fn, &s);
    // The blocker occupies the queue's single thread until the gate opens. That keeps w pending,
    // so the second queue_work has to answer 0 and w runs once.
    queue_work(wq, &blocker);
    EXPECT_EQ(queue_work(wq, &w), 1);
    EXPECT_EQ(queue_work(wq, &w), 0);
    complete(&gate);
    flush_workqueue(wq);
    EXPECT_EQ(s.runs, 1);
    EXPECT_STREQ(s.comm, "nkt_wq/0");
    destroy_workqueue(wq);
}

TEST_F(Threads, DelayedWorkWaitsForItsTicks)
{
    WorkSeen s;
    struct work_struct w;
    INIT_WORK(&w, work_fn, &s);
    EXPECT_EQ(schedule_delayed_work(&w, 10), 1);
    nk::clock_advance(9);
    // At 9 of 10 ticks the item is still on its timer, so the flush finds nothing of it to run.
    // The tenth tick queues it.
    flush_scheduled_work();
    EXPECT_EQ(s.runs, 0);
    nk::clock_advance(1);
    ASSERT_TRUE(testsupport::wait_until([&] { return s.runs == 1; }));
    EXPECT_EQ(schedule_delayed_work(&w, 5), 1);
    // 1 means the timer was still pending. The 10 ticks that follow go past the cancelled 5 and
    // must not bring a run.
    EXPECT_EQ(cancel_delayed_work(&w), 1);
    nk::clock_advance(10);
    flush_scheduled_work();
    EXPECT_EQ(s.runs, 1);
}

TEST_F(Threads, WorkqueueCreationCanFail)
{
    nk::InjectScope fail("create_workqueue");
    EXPECT_EQ(create_workqueue("nope"), nullptr);
}

// ---- other CPUs, tasklets, interrupt lines ----

struct CpuSeen {
    // The function may run on several CPUs at once, and they share this record.
    std::mutex mu;
    std::set<int> cpus;
    bool all_irq = true;
};

void on_cpu(void *data)
{
    auto *s = static_cast<CpuSeen *>(data);
    std::lock_guard g(s->mu);
    s->cpus.insert(smp_processor_id());
    if (!in_interrupt() || !irqs_disabled())
        s->all_irq = false;
}

TEST_F(Threads, SmpCallFunctionRunsOnTheOtherCpus)
{
    EXPECT_EQ(num_online_cpus(), 4);
    CpuSeen s;
    // The last argument asks to wait until the other CPUs have finished, which is why s can be on
    // the stack and be read without the lock. The calling CPU, 0, is left out; on_each_cpu below
    // includes it.
    EXPECT_EQ(smp_call_function(on_cpu, &s, 0, 1), 0);
    EXPECT_EQ(s.cpus, (std::set<int>{1, 2, 3}));
    CpuSeen all;
    on_each_cpu(on_cpu, &all, 0, 1);
    EXPECT_EQ(all.cpus, (std::set<int>{0, 1, 2, 3}));
    EXPECT_TRUE(s.all_irq);
}

// Outside the fixture, because the node has to boot with its own configuration instead of the
// default one.
TEST(ThreadsCpus, CpuCountComesFromTheNode)
{
    nk::NodeConfig cfg;
    cfg.cpus = 2;
    nk::NodeScope node(cfg);
    EXPECT_EQ(num_online_cpus(), 2);
    int cpu, n = 0;
    for_each_online_cpu(cpu) n++;
    EXPECT_EQ(n, 2);
    CpuSeen s;
    smp_call_function(on_cpu, &s, 0, 1);
    EXPECT_EQ(s.cpus, (std::set<int>{1}));
}

std::atomic<int> tasklet_runs;
std::atomic<bool> tasklet_softirq;
void tasklet_fn(unsigned long data)
{
    tasklet_runs += static_cast<int>(data);
    tasklet_softirq = in_softirq() && !in_irq();
}
DECLARE_TASKLET(nkt_tasklet, tasklet_fn, 1);

TEST_F(Threads, TaskletsRunInSoftirqContext)
{
    tasklet_runs = 0;
    tasklet_schedule(&nkt_tasklet);
    nk::softirq_sync();
    EXPECT_EQ(tasklet_runs, 1);
    EXPECT_TRUE(tasklet_softirq);
    tasklet_disable(&nkt_tasklet);
    // Scheduling a disabled tasklet leaves it pending, and the second call adds nothing to that.
    // Enabling it therefore gives one run, from 1 to 2, not two.
    tasklet_schedule(&nkt_tasklet);
    tasklet_schedule(&nkt_tasklet);
    nk::softirq_sync();
    EXPECT_EQ(tasklet_runs, 1);
    tasklet_enable(&nkt_tasklet);
    ASSERT_TRUE(testsupport::wait_until([] { return tasklet_runs == 2; }));
    tasklet_kill(&nkt_tasklet);
}

std::atomic<int> irq_hits;
irqreturn_t irq_handler(int irq, void *dev, struct pt_regs *)
{
    // A call with the wrong context, cookie or line is not counted, so it shows up in the test as
    // a missing hit.
    if (in_irq() && irqs_disabled() && dev == &irq_hits && irq == 9)
        irq_hits++;
    return IRQ_HANDLED;
}

TEST_F(Threads, InterruptLines)
{
    irq_hits = 0;
    ASSERT_EQ(request_irq(9, irq_handler, 0, "nkt", &irq_hits), 0);
    // The line was not requested as shared, so a second handler is turned away.
    EXPECT_EQ(request_irq(9, irq_handler, 0, "other", nullptr), -EBUSY);
    EXPECT_EQ(nk::irq_raise(9, 1), 1);
    EXPECT_EQ(irq_hits, 1);
    disable_irq(9);
    // The handler does not run while the line is disabled, but the interrupt is remembered:
    // enable_irq delivers it, which takes the count from 1 to 2.
    EXPECT_EQ(nk::irq_raise(9), 0);
    EXPECT_EQ(irq_hits, 1);
    enable_irq(9);
    EXPECT_EQ(irq_hits, 2);
    free_irq(9, &irq_hits);
    EXPECT_EQ(nk::irq_raise(9), 0);
}

} // namespace
