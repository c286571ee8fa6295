// Tasklets (run by the node's softirq thread, in softirq context), interrupt
// lines raised by simulated devices, and cross-CPU calls.
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "internal.h"
#include "nk/context.h"
#include "nk/inject.h"

#include <linux/interrupt.h>
#include <linux/smp.h>

using namespace nk::core;

// ---- tasklets ----

namespace
{

// mu guards the queue, held, running and stop. held keeps disabled tasklets out of the queue, so
// the thread can sleep instead of spinning on them, and softirq_sync() does not wait for them.
struct Softirq {
    std::mutex mu;
    std::condition_variable more;
    std::condition_variable idle;
    std::deque<tasklet_struct *> queue;
    std::vector<tasklet_struct *> held; // scheduled while disabled
    int running = 0;
    bool stop = false;
    nk::host::Thread *thread = nullptr;
};

Softirq &sirq()
{
    static auto *s = new Softirq;
    return *s;
}

void softirq_main()
{
    nk::host::ops.thread_set_name("ksoftirqd/0");
    Softirq &s = sirq();
    std::unique_lock lk(s.mu);
    for (;;) {
        // Idle is announced under mu before the wait. A tasklet that was just moved to held also
        // counts as done here.
        if (s.queue.empty() && !s.running)
            s.idle.notify_all();
        s.more.wait(lk, [&] { return s.stop || !s.queue.empty(); });
        // A stop takes effect only once the queue is drained, so tasklets queued before the halt
        // still get their turn.
        if (s.stop && s.queue.empty())
            break;
        tasklet_struct *t = s.queue.front();
        s.queue.pop_front();
        // count is read under mu, and tasklet_enable() searches held under mu after its decrement.
        // Either this read sees the tasklet enabled, or the enabling thread finds it in held.
        if (atomic_read(&t->count)) {
            s.held.push_back(t);
            continue;
        }
        if (test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            s.queue.push_back(t); // running elsewhere; later
            continue;
        }
        s.running++;
        lk.unlock();
        // Cleared before the function runs, so a tasklet that schedules itself, or is scheduled
        // meanwhile, is queued for another run. Cleared afterwards, that request would be lost.
        clear_bit(TASKLET_STATE_SCHED, &t->state);
        try {
            nk::SoftirqScope sc(0);
            t->func(t->data);
        } catch (const nk::NodeDeath &) {
        }
        // The function may have ended by an exception with preemption or interrupts off; the
        // thread's context is reset so that the next tasklet starts from a known state.
        Ctx &c = ctx();
        c.preempt = 0;
        c.irqs_off = false;
        clear_bit(TASKLET_STATE_RUN, &t->state);
        lk.lock();
        s.running--;
    }
}

void enqueue(tasklet_struct *t)
{
    Softirq &s = sirq();
    std::lock_guard g(s.mu);
    // The thread is made at first use. The test is under mu, so two first callers can't start two
    // threads.
    if (!s.thread) {
        s.stop = false;
        s.thread = nk::host::ops.thread_spawn([](void *) { softirq_main(); }, nullptr);
        if (!s.thread)
            nk::core::die("ksoftirqd: no thread");
    }
    s.queue.push_back(t);
    s.more.notify_one();
}

} // namespace

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

void tasklet_schedule(struct tasklet_struct *t)
{
    // The bit admits one queue entry: scheduling twice before the run starts gives one run.
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        enqueue(t);
}

void tasklet_hi_schedule(struct tasklet_struct *t)
{
    tasklet_schedule(t);
}

void tasklet_enable(struct tasklet_struct *t)
{
    atomic_dec(&t->count);
    Softirq &s = sirq();
    std::lock_guard g(s.mu);
    // With nested disables the tasklet is queued here even though count is still above zero; the
    // thread then puts it back into held. Going from 2 to 1 thus costs one pass but runs nothing.
    for (auto it = s.held.begin(); it != s.held.end();) {
        if (*it == t) {
            s.queue.push_back(t);
            it = s.held.erase(it);
            s.more.notify_one();
        } else {
            ++it;
        }
    }
}

void tasklet_kill(struct tasklet_struct *t)
{
    if (in_interrupt())
        printk(KERN_WARNING "Attempt to kill tasklet from interrupt\n");
    // Taking the SCHED bit for itself keeps new schedules out while it waits for a run in
    // progress. A tasklet that is scheduled but disabled keeps the bit, so this waits until
    // someone enables it.
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do
            nk::host::ops.yield();
        while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    tasklet_unlock_wait(t);
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// ---- interrupt lines ----

namespace
{

struct IrqAction {
    irqreturn_t (*handler)(int, void *, struct pt_regs *);
    unsigned long flags;
    std::string name;
    void *dev_id;
};

// disabled is a nesting depth, running counts deliveries in progress and pending counts raises
// that came while disabled. All are guarded by the mutex of Irqs.
struct IrqLine {
    std::vector<IrqAction> actions;
    int disabled = 0;
    int running = 0;
    int pending = 0;
};

struct Irqs {
    std::mutex mu;
    std::condition_variable idle;
    std::map<unsigned, IrqLine> lines;
};

Irqs &irqs()
{
    static auto *i = new Irqs;
    return *i;
}

// Works on a copy of the actions and without the mutex, so a handler may call functions such as
// disable_irq_nosync() that take it.
int run_handlers(unsigned irq, int cpu, std::vector<IrqAction> actions)
{
    int handled = 0;
    {
        nk::IrqScope s(cpu);
        for (auto &a : actions)
            if (a.handler(static_cast<int>(irq), a.dev_id, nullptr) == IRQ_HANDLED)
                handled++;
    }
    return handled;
}

} // namespace

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
                unsigned long irqflags, const char *devname, void *dev_id)
{
    if (irq >= NR_IRQS || !handler)
        return -EINVAL;
    if (nk::inject_should_fail("request_irq"))
        return -EBUSY;
    Irqs &i = irqs();
    std::lock_guard g(i.mu);
    IrqLine &l = i.lines[irq];
    // Looking at the first action is enough: a second one is admitted only if both are shared, so
    // a line with several handlers has shared ones only.
    if (!l.actions.empty() && (!(irqflags & SA_SHIRQ) || !(l.actions.front().flags & SA_SHIRQ)))
        return -EBUSY;
    l.actions.push_back({handler, irqflags, devname ? devname : "", dev_id});
    return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
    Irqs &i = irqs();
    std::unique_lock lk(i.mu);
    IrqLine &l = i.lines[irq];
    for (auto it = l.actions.begin(); it != l.actions.end(); ++it) {
        if (it->dev_id == dev_id) {
            l.actions.erase(it);
            // The action is already off the list, so new deliveries don't see it, but one in
            // progress may hold a copy. Waiting for running to reach 0 ensures the handler and
            // dev_id are no longer in use. A handler must not free its own line, as its own run
            // would keep the count above 0.
            i.idle.wait(lk, [&] { return l.running == 0; });
            return;
        }
    }
    printk(KERN_ERR "Trying to free free IRQ%u\n", irq);
}

void disable_irq_nosync(unsigned int irq)
{
    std::lock_guard g(irqs().mu);
    irqs().lines[irq].disabled++;
}

void synchronize_irq(unsigned int irq)
{
    Irqs &i = irqs();
    std::unique_lock lk(i.mu);
    IrqLine &l = i.lines[irq];
    i.idle.wait(lk, [&] { return l.running == 0; });
}

// Waits for running handlers, so it must not be called from a handler of the same line;
// disable_irq_nosync() does not wait.
void disable_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    synchronize_irq(irq);
}

void enable_irq(unsigned int irq)
{
    Irqs &i = irqs();
    std::vector<IrqAction> actions;
    int pending = 0;
    {
        std::lock_guard g(i.mu);
        IrqLine &l = i.lines[irq];
        if (l.disabled == 0) {
            printk(KERN_WARNING "Unbalanced enable for IRQ %u\n", irq);
            return;
        }
        // Only the outermost enable delivers, and several raises collapse into one: two disables,
        // three raises and two enables run the handlers once. running goes up before the mutex is
        // dropped, so free_irq() and synchronize_irq() see the delivery coming.
        if (--l.disabled == 0 && l.pending) {
            pending = l.pending;
            l.pending = 0;
            actions = l.actions;
            l.running++;
        }
    }
    if (!pending)
        return;
    // The line was raised while disabled: it is delivered now.
    run_handlers(irq, smp_processor_id(), actions);
    std::lock_guard g(i.mu);
    i.lines[irq].running--;
    i.idle.notify_all();
}

// ---- cross-CPU calls ----

namespace
{

// Cross-CPU calls run in interrupt context on a host thread of the target
// CPU's own, made at its first call and kept until the node halts: a call is
// a hand-off to a sleeping thread, not a thread made and ended. `started`
// counts up when a call begins and `finished` when it ends; the caller is
// woken once, when the count it waits for reaches `calls`.
struct CallCount {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool wait = false;
    int started = 0;
    int finished = 0;
};

// The count is shared because a caller that doesn't wait may return while the target thread still
// has to update it.
struct Call {
    void (*func)(void *);
    void *info;
    std::shared_ptr<CallCount> cc;
};

struct CpuCaller {
    std::mutex mu;
    std::condition_variable more;
    std::deque<Call> queue;
    bool stop = false;
    bool ended = false;
    std::condition_variable end;
    int cpu = 0;
    nk::host::Thread *thread = nullptr;
};

struct Callers {
    std::mutex mu;
    std::map<int, CpuCaller *> cpus;
};

Callers &callers()
{
    static auto *c = new Callers;
    return *c;
}

void caller_main(int cpu, CpuCaller *k)
{
    char name[16];
    snprintf(name, sizeof name, "nk-ipi/%d", cpu);
    nk::host::ops.thread_set_name(name);
    std::unique_lock lk(k->mu);
    for (;;) {
        k->more.wait(lk, [&] { return k->stop || !k->queue.empty(); });
        if (k->queue.empty())
            break;
        // The call is moved out and the lock dropped before it runs, so others can queue more
        // calls for this CPU meanwhile.
        Call c = std::move(k->queue.front());
        k->queue.pop_front();
        lk.unlock();
        {
            std::lock_guard g(c.cc->mu);
            if (++c.cc->started == c.cc->calls && !c.cc->wait)
                c.cc->cv.notify_all();
        }
        try {
            nk::IrqScope s(cpu);
            c.func(c.info);
        } catch (const nk::NodeDeath &) {
        }
        {
            std::lock_guard g(c.cc->mu);
            if (++c.cc->finished == c.cc->calls && c.cc->wait)
                c.cc->cv.notify_all();
        }
        node().transient--;
        lk.lock();
    }
    k->ended = true;
    k->end.notify_all();
}

// Finds or makes the CPU's thread under the lock of Callers, so each CPU gets one, then queues the
// call. A failed start removes the slot again before the node dies.
void call_on(int cpu, void (*func)(void *), void *info, std::shared_ptr<CallCount> cc)
{
    CpuCaller *k;
    {
        Callers &all = callers();
        std::lock_guard g(all.mu);
        auto &slot = all.cpus[cpu];
        if (!slot) {
            slot = new CpuCaller;
            slot->cpu = cpu;
            slot->thread = nk::host::ops.thread_spawn(
                [](void *p) {
                    auto *k = static_cast<CpuCaller *>(p);
                    caller_main(k->cpu, k);
                },
                slot);
            if (!slot->thread) {
                delete slot;
                all.cpus.erase(cpu);
                nk::core::die("nk-ipi: no thread");
            }
        }
        k = slot;
    }
    // Counted before the call is queued and uncounted after it has ended, so irq_halt() sees calls
    // still waiting in a queue.
    node().transient++;
    std::lock_guard g(k->mu);
    k->queue.push_back({func, info, std::move(cc)});
    k->more.notify_one();
}

int call_others(void (*func)(void *), void *info, int wait, int only)
{
    int me = smp_processor_id();
    auto cc = std::make_shared<CallCount>();
    std::vector<int> targets;
    int cpu;
    for_each_online_cpu(cpu)
    {
        if (cpu == me || (only >= 0 && cpu != only))
            continue;
        targets.push_back(cpu);
    }
    // Set before the first hand-off, since the target threads compare their counts with it. With
    // no other CPU online it is 0 and the wait below ends at once.
    cc->calls = static_cast<int>(targets.size());
    cc->wait = wait != 0;
    for (int t : targets)
        call_on(t, func, info, cc);
    std::unique_lock lk(cc->mu);
    // Without wait, this returns when all targets have begun, not ended; info must then stay valid
    // until the functions are done with it.
    cc->cv.wait(lk, [&] { return wait ? cc->finished == cc->calls : cc->started == cc->calls; });
    return 0;
}

} // namespace

int smp_call_function(void (*func)(void *info), void *info, int nonatomic, int wait)
{
    (void)nonatomic;
    // Another CPU may be waiting for this one with interrupts off: calling
    // with them off can deadlock, as in Linux.
    WARN_ON(irqs_disabled());
    return call_others(func, info, wait, -1);
}

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int nonatomic, int wait)
{
    (void)nonatomic;
    // The calling CPU has no need of a hand-off: the function runs right here with interrupts off
    // and has ended on return, whatever wait says.
    if (cpu == smp_processor_id()) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
        return 0;
    }
    if (!cpu_online(cpu))
        return -ENXIO;
    return call_others(func, info, wait, cpu);
}

// The other CPUs are started first. Without wait, their functions may still be running while this
// CPU runs its own.
int on_each_cpu(void (*func)(void *info), void *info, int retry, int wait)
{
    int ret = smp_call_function(func, info, retry, wait);
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return ret;
}

// ---- nk ----

namespace nk
{

int irq_raise(unsigned irq, int cpu)
{
    Irqs &i = irqs();
    std::vector<IrqAction> actions;
    {
        std::lock_guard g(i.mu);
        IrqLine &l = i.lines[irq];
        // A raise on a disabled line is remembered for enable_irq() and reports 0 handlers.
        if (l.disabled) {
            l.pending++;
            return 0;
        }
        actions = l.actions;
        l.running++;
    }
    int handled = 0;
    try {
        // A handler may throw, as when the node dies. running is put back before the exception
        // goes on, or free_irq() and synchronize_irq() would wait forever.
        handled = run_handlers(irq, cpu, actions);
    } catch (...) {
        std::lock_guard g(i.mu);
        i.lines[irq].running--;
        i.idle.notify_all();
        throw;
    }
    std::lock_guard g(i.mu);
    i.lines[irq].running--;
    i.idle.notify_all();
    return handled;
}

// Must not be called from a tasklet, whose own run keeps running above 0.
void softirq_sync()
{
    Softirq &s = sirq();
    std::unique_lock lk(s.mu);
    s.idle.wait(lk, [&] { return s.queue.empty() && !s.running; });
}

} // namespace nk

namespace nk::core
{

void softirq_halt()
{
    Softirq &s = sirq();
    {
        std::lock_guard g(s.mu);
        s.stop = true;
        s.more.notify_all();
    }
    if (s.thread) {
        // Joined without holding mu, which the thread needs to drain the queue and leave. Clearing
        // thread and stop afterwards lets a later tasklet start a new one.
        nk::host::ops.thread_join(s.thread);
        s.thread = nullptr;
    }
    std::lock_guard g(s.mu);
    s.held.clear();
    s.queue.clear();
    s.stop = false;
}

// Waits in steps of 1 ms, at most 2000 of them, so about 2 seconds for outstanding calls, then up
// to 100 ms more for each CPU's thread to end.
void irq_halt()
{
    Irqs &i = irqs();
    std::lock_guard g(i.mu);
    for (auto &[n, l] : i.lines)
        if (!l.actions.empty())
            printk(KERN_WARNING "nk: irq %u still has %zu handlers at halt\n", n, l.actions.size());
    i.lines.clear();
    // Cross-CPU calls end by themselves; wait for them briefly. A CPU's
    // calling thread still busy after that is left to end on its own.
    for (int k = 0; k < 2000 && node().transient.load(); k++)
        nk::host::ops.sleep_until_ns(nk::host::ops.monotonic_ns() + 1000000);
    Callers &all = callers();
    std::lock_guard ag(all.mu);
    for (auto &entry : all.cpus) {
        CpuCaller *k = entry.second;
        std::unique_lock lk(k->mu);
        k->stop = true;
        k->more.notify_all();
        if (k->end.wait_for(lk, std::chrono::milliseconds(100), [&] { return k->ended; })) {
            // Released before the record is deleted, because the lock's destructor would otherwise
            // unlock a mutex that is gone. The join ensures the thread has also let go of it.
            lk.unlock();
            nk::host::ops.thread_join(k->thread);
            delete k;
        } else {
            nk::host::ops.thread_detach(k->thread); // and the record with it
        }
    }
    all.cpus.clear();
}

} // namespace nk::core
