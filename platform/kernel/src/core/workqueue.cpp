// Workqueues: each has one worker kernel thread that runs its work items in
// order, in process context. The shared queue "events" serves schedule_work.
#include <deque>
#include <set>

#include "internal.h"
#include "nk/inject.h"

#include <linux/kthread.h>
#include <linux/workqueue.h>

// Runs queued work items one at a time on a kernel thread that belongs to the queue. queue_work()
// claims an item through its pending bit and appends it under `mu`; the worker pops it, clears the
// bit and calls its function with `mu` dropped. A delayed item waits on a kernel timer first,
// whose callback appends it. Flushing compares counts of items queued and items ended. Live queues
// are registered in a set, so that halting the node can destroy those left over.
struct workqueue_struct {
    std::string name;
    std::mutex mu;
    std::condition_variable more; // work queued, or stopping
    std::condition_variable done; // a work item ended
    std::deque<work_struct *> list;
    // Both counts are guarded by mu and only grow; they are equal when nothing is queued or
    // running.
    unsigned long insert_seq = 0;
    unsigned long remove_seq = 0;
    bool stopping = false;
    task_struct *worker = nullptr;
};

using namespace nk::core;

namespace
{

std::mutex wqs_mu;
std::set<workqueue_struct *> &wqs()
{
    static auto *s = new std::set<workqueue_struct *>;
    return *s;
}

std::mutex keventd_mu;
workqueue_struct *keventd_wq;

// Runs one item; wq->mu is held on entry and on return.
void run_one(workqueue_struct *wq, std::unique_lock<std::mutex> &lk)
{
    work_struct *work = wq->list.front();
    wq->list.pop_front();
    // Dropped so that the function can queue work on this same queue, which takes mu.
    lk.unlock();
    void (*f)(void *) = work->func;
    void *data = work->data;
    // Cleared before the call, so that an item queued again while it runs is run again. func and
    // data are already copied and the item is not touched afterwards, so its function may free it.
    clear_bit(0, &work->pending);
    try {
        f(data);
    } catch (const nk::NodeDeath &) {
        // The node died in this work item; the text is kept.
    }
    Ctx &c = ctx();
    // A leaked preempt count or interrupts left off would otherwise carry over into the next item.
    if (c.preempt || c.irqs_off) {
        printk(KERN_ERR "BUG: workqueue leaked atomic context (preempt %08x, irqs off %d) in %p\n",
               c.preempt, c.irqs_off, reinterpret_cast<void *>(f));
        c.preempt = 0;
        c.irqs_off = false;
    }
    lk.lock();
    // Counted only after the function has ended, so a flush also waits for the item being run.
    wq->remove_seq++;
    wq->done.notify_all();
}

int worker_thread(void *arg)
{
    auto *wq = static_cast<workqueue_struct *>(arg);
    std::unique_lock lk(wq->mu);
    for (;;) {
        wq->more.wait(lk, [&] { return wq->stopping || !wq->list.empty(); });
        // Stopping alone does not end the thread: what is still queued runs first.
        if (wq->list.empty() && wq->stopping)
            break;
        run_one(wq, lk);
    }
    return 0;
}

void insert_work(workqueue_struct *wq, work_struct *work)
{
    std::lock_guard g(wq->mu);
    work->wq_data = wq;
    wq->list.push_back(work);
    wq->insert_seq++;
    wq->more.notify_one();
}

// Timer callback. The pending bit has been held since queue_delayed_work(), so the item is
// appended without claiming it again.
void delayed_work_timer_fn(unsigned long data)
{
    auto *work = reinterpret_cast<work_struct *>(data);
    insert_work(static_cast<workqueue_struct *>(work->wq_data), work);
}

workqueue_struct *keventd()
{
    std::lock_guard g(keventd_mu);
    // Created on first use with keventd_mu held, so two callers cannot create two queues.
    if (!keventd_wq)
        keventd_wq = __create_workqueue("events", 0);
    BUG_ON(!keventd_wq);
    return keventd_wq;
}

} // namespace

struct workqueue_struct *__create_workqueue(const char *name, int singlethread)
{
    (void)singlethread;
    if (nk::inject_should_fail("create_workqueue"))
        return nullptr;
    auto *wq = new workqueue_struct;
    wq->name = name;
    task_struct *t = kthread_create(worker_thread, wq, "%s/0", name);
    if (IS_ERR(t)) {
        delete wq;
        return nullptr;
    }
    wq->worker = t;
    {
        std::lock_guard g(wqs_mu);
        wqs().insert(wq);
    }
    // The thread does not run until woken, so wq->worker is set before an item can compare itself
    // with it.
    wake_up_process(t);
    return wq;
}

void flush_workqueue(struct workqueue_struct *wq)
{
    might_sleep();
    std::unique_lock lk(wq->mu);
    // The worker must not wait here: the item it is in counts as ended only after it returns.
    if (current == wq->worker) {
        // Flushing from one of its own work items: run what is queued here.
        while (!wq->list.empty())
            run_one(wq, lk);
        return;
    }
    // Work queued later does not prolong the wait: with 5 queued and 3 ended it waits for 5, even
    // if a sixth arrives. A delayed item whose timer has not fired is not counted.
    unsigned long target = wq->insert_seq;
    wq->done.wait(lk, [&] { return wq->remove_seq >= target; });
}

void destroy_workqueue(struct workqueue_struct *wq)
{
    flush_workqueue(wq);
    {
        std::lock_guard g(wqs_mu);
        wqs().erase(wq);
    }
    {
        std::lock_guard g(wq->mu);
        // The worker sleeps on `more`, so it needs the flag and the notify to leave its loop;
        // kthread_stop() then waits for it to exit, and only after that may wq be freed.
        wq->stopping = true;
        wq->more.notify_all();
    }
    kthread_stop(wq->worker);
    delete wq;
}

int queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    // The atomic test-and-set lets one caller in; an item already waiting is not queued twice.
    if (test_and_set_bit(0, &work->pending))
        return 0;
    insert_work(wq, work);
    return 1;
}

int queue_delayed_work(struct workqueue_struct *wq, struct work_struct *work, unsigned long delay)
{
    if (delay == 0)
        return queue_work(wq, work);
    if (test_and_set_bit(0, &work->pending))
        return 0;
    struct timer_list *timer = &work->timer;
    BUG_ON(timer_pending(timer));
    // Set before the timer starts, as its callback finds the queue here.
    work->wq_data = wq;
    timer->expires = jiffies + delay;
    timer->data = reinterpret_cast<unsigned long>(work);
    timer->function = delayed_work_timer_fn;
    add_timer(timer);
    return 1;
}

int schedule_work(struct work_struct *work)
{
    return queue_work(keventd(), work);
}

int schedule_delayed_work(struct work_struct *work, unsigned long delay)
{
    return queue_delayed_work(keventd(), work, delay);
}

int schedule_delayed_work_on(int cpu, struct work_struct *work, unsigned long delay)
{
    (void)cpu;
    return schedule_delayed_work(work, delay);
}

void flush_scheduled_work(void)
{
    flush_workqueue(keventd());
}

int current_is_keventd(void)
{
    std::lock_guard g(keventd_mu);
    return keventd_wq && current == keventd_wq->worker;
}

int keventd_up(void)
{
    return 1;
}

void cancel_rearming_delayed_workqueue(struct workqueue_struct *wq, struct work_struct *work)
{
    // Meant for items that re-arm themselves: if the timer was not pending, the flush lets the
    // item run and arm it again, and the next round cancels it.
    while (!cancel_delayed_work(work))
        flush_workqueue(wq);
}

void cancel_rearming_delayed_work(struct work_struct *work)
{
    cancel_rearming_delayed_workqueue(keventd(), work);
}

namespace nk::core
{

void workqueues_halt()
{
    workqueue_struct *k;
    {
        std::lock_guard g(keventd_mu);
        k = keventd_wq;
        // Forgotten under the lock, so a later keventd() creates a new queue instead of using this
        // one.
        keventd_wq = nullptr;
    }
    std::vector<workqueue_struct *> left;
    {
        std::lock_guard g(wqs_mu);
        // Copied out first, because destroy_workqueue() takes wqs_mu itself and erases from the
        // set being walked.
        for (auto *wq : wqs())
            if (wq != k)
                left.push_back(wq);
    }
    for (auto *wq : left) {
        printk(KERN_WARNING "nk: workqueue %s not destroyed before halt\n", wq->name.c_str());
        destroy_workqueue(wq);
    }
    if (k)
        destroy_workqueue(k);
}

} // namespace nk::core
