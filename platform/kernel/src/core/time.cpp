// The node clock (jiffies at HZ, hand-driven or following real time), kernel
// timers, schedule_timeout, delays, time of day and the time-stamp counter.
#include <chrono>
#include <map>
#include <vector>

#include "internal.h"
#include "nk/context.h"

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/time.h>
#include <linux/timer.h>
#include <asm/timex.h>

static void process_timeout(unsigned long data);

unsigned long nk_jiffies_var = INITIAL_JIFFIES;
int nk_jiffies_follow;
unsigned int cpu_khz = 2400000;

namespace nk::core
{
namespace
{

using Key = std::pair<unsigned long, unsigned long>; // expires, order of adding

struct TimerBase {
    std::mutex mu;
    std::condition_variable done; // a callback ended
    std::condition_variable kick; // the earliest timer or the clock moved
    bool ticker_stop = false;
    std::map<Key, timer_list *> pending;
    unsigned long seq = 0;
    timer_list *running = nullptr;
    Ctx *running_ctx = nullptr;
};

TimerBase &base()
{
    static auto *b = new TimerBase;
    return *b;
}

void poke_sleepers(TimerBase &b);

// Following real time, the clock does not tick: jiffies are `follow_j` plus
// the whole periods of 1/HZ since `follow_ns` on the monotonic clock, and the
// ticker thread sleeps until the earliest timer is due.
struct Clock {
    std::mutex tick_mu; // one tick at a time
    std::atomic<ClockMode> mode{ClockMode::Manual};
    std::atomic<unsigned long> initial{INITIAL_JIFFIES};
    std::atomic<long long> boot_wall_ns{0};
    std::atomic<unsigned long> follow_j{INITIAL_JIFFIES};
    std::atomic<long long> follow_ns{0};
    nk::host::Thread *ticker = nullptr;
    std::mutex ticker_mu; // the ticker thread's handle
};

Clock &clk()
{
    static auto *c = new Clock;
    return *c;
}

long long mono_now_ns()
{
    return nk::host::ops.monotonic_ns();
}

long long wall_now_ns()
{
    return nk::host::ops.realtime_ns();
}

constexpr long long kTickNs = NSEC_PER_SEC / HZ;

unsigned long follow_jiffies(long long mono_ns)
{
    Clock &c = clk();
    long long d = mono_ns - c.follow_ns.load(std::memory_order_acquire);
    return c.follow_j.load(std::memory_order_acquire) +
           static_cast<unsigned long>(d < 0 ? 0 : d / kTickNs);
}

// Jiffies go from the stored count to following real time (or back) without
// a step: the count they stood at is where the other way of keeping them
// starts.
void follow_real_time(bool on)
{
    Clock &c = clk();
    if (on) {
        c.follow_j.store(__atomic_load_n(&nk_jiffies_var, __ATOMIC_ACQUIRE),
                         std::memory_order_release);
        c.follow_ns.store(mono_now_ns(), std::memory_order_release);
        __atomic_store_n(&nk_jiffies_follow, 1, __ATOMIC_RELEASE);
        std::lock_guard g(base().mu);
        poke_sleepers(base());
    } else if (__atomic_load_n(&nk_jiffies_follow, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&nk_jiffies_var, follow_jiffies(mono_now_ns()), __ATOMIC_RELEASE);
        __atomic_store_n(&nk_jiffies_follow, 0, __ATOMIC_RELEASE);
    }
}

void set_pending(timer_list *t, bool on)
{
    __atomic_store_n(&t->entry.next, on ? &t->entry : static_cast<list_head *>(nullptr),
                     __ATOMIC_RELEASE);
}

using Pending = std::map<Key, timer_list *>::iterator;

// The timer of a task sleeping in schedule_timeout, which wakes itself when
// its time comes (the tick thread does not wake for it).
bool sleeper_timer(const timer_list *t)
{
    return t->function == process_timeout;
}

task_struct *sleeper_of(const timer_list *t)
{
    return reinterpret_cast<task_struct *>(t->data);
}

// A sleeper whose time came while an earlier timer was still pending waits for
// that one to go; when the first timer goes, the next is told if its time has
// come. Called with the base's lock held.
void poke_first_due(TimerBase &b)
{
    if (b.pending.empty() || b.running)
        return;
    timer_list *first = b.pending.begin()->second;
    if (sleeper_timer(first) && time_after_eq(nk_jiffies(), first->expires))
        schedule_poke(sleeper_of(first));
}

void erase_pending(TimerBase &b, Pending it)
{
    bool first = it == b.pending.begin();
    b.pending.erase(it);
    if (first)
        poke_first_due(b);
}

// A sleeper whose time came takes its timer, as running it would, when no
// earlier timer is still to run or running (timers run in order).
bool take_own_timer(timer_list *t)
{
    TimerBase &b = base();
    std::lock_guard g(b.mu);
    if (!timer_pending(t) || b.running)
        return false; // its wake-up, or the word to look again, is on the way
    auto it = b.pending.find(Key(t->expires, t->nk_seq));
    if (it != b.pending.begin() || it->second != t)
        return false;
    erase_pending(b, it);
    set_pending(t, false);
    return true;
}

// The clock moved other than by the passing of time: sleepers work out their
// time again. Called with the base's lock held.
void poke_sleepers(TimerBase &b)
{
    for (auto &[k, t] : b.pending)
        if (sleeper_timer(t))
            schedule_poke(sleeper_of(t));
}

// Runs the timers due at tick j (those added before the tick began).
void run_timers(unsigned long j)
{
    TimerBase &b = base();
    std::vector<std::pair<Key, timer_list *>> due;
    {
        std::lock_guard g(b.mu);
        for (auto &[k, t] : b.pending) {
            if (k.first > j)
                break;
            due.emplace_back(k, t);
        }
    }
    for (auto &[k, t] : due) {
        void (*fn)(unsigned long);
        unsigned long data;
        int cpu;
        {
            std::lock_guard g(b.mu);
            auto it = b.pending.find(k);
            if (it == b.pending.end() || it->second != t)
                continue;        // deleted or moved meanwhile
            b.pending.erase(it); // the next sleeper hears when this has run
            set_pending(t, false);
            fn = t->function;
            data = t->data;
            cpu = t->nk_cpu;
            b.running = t;
            b.running_ctx = &ctx();
        }
        Ctx &c = ctx();
        const int preempt = c.preempt;
        const bool irqs_off = c.irqs_off;
        auto not_running = [&] {
            std::lock_guard g(b.mu);
            b.running = nullptr;
            b.running_ctx = nullptr;
            b.done.notify_all();
            poke_first_due(b);
        };
        try {
            nk::SoftirqScope s(cpu);
            fn(data);
            const int expect = preempt + static_cast<int>(SOFTIRQ_OFFSET);
            if (c.preempt != expect || c.irqs_off != irqs_off) {
                printk(KERN_ERR
                       "huh, entered softirq timer %p with preempt_count %08x, exited with %08x?\n",
                       reinterpret_cast<void *>(fn), expect, c.preempt);
                c.preempt = expect;
                c.irqs_off = irqs_off;
            }
        } catch (...) {
            c.preempt = preempt;
            c.irqs_off = irqs_off;
            not_running();
            throw;
        }
        not_running();
    }
}

void tick_once()
{
    unsigned long j = __atomic_add_fetch(&nk_jiffies_var, 1UL, __ATOMIC_ACQ_REL);
    run_timers(j);
}

// The monotonic time at which jiffies following real time reach `j`.
std::chrono::steady_clock::time_point tick_time(unsigned long j)
{
    Clock &c = clk();
    long ahead = static_cast<long>(j - c.follow_j.load(std::memory_order_acquire));
    // Far-off timers (MAX_JIFFY_OFFSET) are looked at again after a day.
    const long a_day = 24L * 3600 * HZ;
    if (ahead > a_day)
        ahead = a_day;
    long long ns = c.follow_ns.load(std::memory_order_acquire) + ahead * kTickNs;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Runs timers as the real-time clock reaches them and otherwise sleeps. A
// timer added while timers run at tick j, due at j or before, runs at tick j+1
// as it would on a ticking clock.
void ticker_main()
{
    nk::host::ops.thread_set_name("nk-tick");
    Clock &c = clk();
    TimerBase &b = base();
    unsigned long last = nk_jiffies(); // timers due by this tick have run
    std::unique_lock lk(b.mu);
    while (!b.ticker_stop) {
        // Sleepers' timers wake their own tasks; they run here only when
        // they are due together with another timer.
        auto first = std::find_if(b.pending.begin(), b.pending.end(),
                                  [](const auto &p) { return !sleeper_timer(p.second); });
        if (first == b.pending.end()) {
            b.kick.wait(lk);
            continue;
        }
        unsigned long due = first->first.first;
        if (time_before_eq(due, last))
            due = last + 1;
        if (time_before(nk_jiffies(), due)) {
            b.kick.wait_until(lk, tick_time(due));
            continue; // the earliest timer may have changed meanwhile
        }
        lk.unlock();
        {
            std::lock_guard g(c.tick_mu);
            last = nk_jiffies();
            try {
                run_timers(last);
            } catch (const NodeDeath &) {
                // The node is dead; the clock goes on so that the host can
                // still look at it.
            }
        }
        lk.lock();
    }
}

void ticker_start()
{
    Clock &c = clk();
    std::lock_guard g(c.ticker_mu);
    if (c.ticker)
        return;
    {
        std::lock_guard bg(base().mu);
        base().ticker_stop = false;
    }
    c.ticker = nk::host::ops.thread_spawn([](void *) { ticker_main(); }, nullptr);
    if (!c.ticker)
        nk::core::die("nk-tick: no thread");
}

void ticker_stop()
{
    Clock &c = clk();
    std::lock_guard g(c.ticker_mu);
    {
        std::lock_guard bg(base().mu);
        base().ticker_stop = true;
        base().kick.notify_all();
    }
    if (c.ticker) {
        nk::host::ops.thread_join(c.ticker);
        c.ticker = nullptr;
    }
}

} // namespace

void clock_boot(const NodeConfig &cfg)
{
    ticker_stop();
    timers_clear();
    Clock &c = clk();
    __atomic_store_n(&nk_jiffies_follow, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&nk_jiffies_var, cfg.initial_jiffies, __ATOMIC_RELEASE);
    c.initial = cfg.initial_jiffies;
    c.boot_wall_ns = wall_now_ns();
    __atomic_store_n(&cpu_khz, cfg.cpu_khz, __ATOMIC_RELAXED);
    c.mode = cfg.clock;
    if (cfg.clock == ClockMode::RealTime) {
        follow_real_time(true);
        ticker_start();
    }
}

void clock_halt()
{
    ticker_stop();
    follow_real_time(false); // a halted node's clock stands, as it did
    timers_clear();
}

void timers_clear()
{
    TimerBase &b = base();
    std::lock_guard g(b.mu);
    for (auto &[k, t] : b.pending)
        set_pending(t, false);
    b.pending.clear();
}

} // namespace nk::core

using namespace nk::core;

unsigned long nk_jiffies_now(void)
{
    // A reader racing the switch back to the stored count takes that count.
    unsigned long j = follow_jiffies(mono_now_ns());
    if (!__atomic_load_n(&nk_jiffies_follow, __ATOMIC_ACQUIRE))
        return __atomic_load_n(&nk_jiffies_var, __ATOMIC_ACQUIRE);
    return j;
}

// ---- nk/node.h ----

namespace nk
{

unsigned long clock_jiffies()
{
    return nk_jiffies();
}

void clock_advance(unsigned long ticks)
{
    Clock &c = clk();
    if (__atomic_load_n(&nk_jiffies_follow, __ATOMIC_ACQUIRE)) {
        // Following real time, the clock moves ahead a tick at a time and
        // what each tick made due runs before the call returns (a timer that
        // re-arms itself runs at each of its ticks, as on a ticking clock).
        for (unsigned long i = 0; i < ticks; i++) {
            std::lock_guard g(c.tick_mu);
            {
                std::lock_guard bg(base().mu);
                c.follow_j.fetch_add(1, std::memory_order_acq_rel);
                base().kick.notify_all();
                poke_sleepers(base());
            }
            run_timers(nk_jiffies());
        }
        return;
    }
    for (unsigned long i = 0; i < ticks; i++) {
        std::lock_guard g(c.tick_mu);
        tick_once();
    }
}

void clock_advance_ms(unsigned long ms)
{
    clock_advance(msecs_to_jiffies(static_cast<unsigned>(ms)));
}

void clock_set_mode(ClockMode mode)
{
    if (mode == clk().mode)
        return;
    clk().mode = mode;
    if (mode == ClockMode::RealTime) {
        follow_real_time(true);
        ticker_start();
    } else {
        ticker_stop();
        follow_real_time(false);
    }
}

ClockMode clock_mode()
{
    return clk().mode;
}

unsigned timers_pending()
{
    std::lock_guard g(base().mu);
    return static_cast<unsigned>(base().pending.size());
}

} // namespace nk

// ---- timers ----

void init_timer(struct timer_list *timer)
{
    set_pending(timer, false);
    timer->entry.prev = nullptr;
    timer->base = nullptr;
}

int __mod_timer(struct timer_list *timer, unsigned long expires)
{
    TimerBase &b = base();
    BUG_ON(!timer->function);
    std::lock_guard g(b.mu);
    int was = 0;
    if (timer_pending(timer)) {
        auto it = b.pending.find(Key(timer->expires, timer->nk_seq));
        if (it != b.pending.end() && it->second == timer) {
            erase_pending(b, it);
            was = 1;
        }
    }
    timer->expires = expires;
    timer->nk_seq = ++b.seq;
    timer->nk_cpu = smp_processor_id();
    timer->base = reinterpret_cast<timer_base_s *>(&b);
    auto at = b.pending.emplace(Key(expires, timer->nk_seq), timer).first;
    set_pending(timer, true);
    // The ticker sleeps until the earliest timer that is not a sleeper's.
    if (!sleeper_timer(timer) &&
        std::all_of(b.pending.begin(), at, [](const auto &p) { return sleeper_timer(p.second); }))
        b.kick.notify_one();
    return was;
}

void add_timer(struct timer_list *timer)
{
    BUG_ON(timer_pending(timer));
    __mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
    BUG_ON(timer_pending(timer));
    __mod_timer(timer, timer->expires);
    std::lock_guard g(base().mu);
    timer->nk_cpu = cpu;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    if (timer->expires == expires && timer_pending(timer))
        return 1;
    return __mod_timer(timer, expires);
}

int del_timer(struct timer_list *timer)
{
    TimerBase &b = base();
    std::lock_guard g(b.mu);
    if (!timer_pending(timer))
        return 0;
    auto it = b.pending.find(Key(timer->expires, timer->nk_seq));
    if (it != b.pending.end() && it->second == timer)
        erase_pending(b, it);
    set_pending(timer, false);
    return 1;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
    TimerBase &b = base();
    std::lock_guard g(b.mu);
    if (b.running == timer)
        return -1;
    if (!timer_pending(timer))
        return 0;
    auto it = b.pending.find(Key(timer->expires, timer->nk_seq));
    if (it != b.pending.end() && it->second == timer)
        erase_pending(b, it);
    set_pending(timer, false);
    return 1;
}

int del_timer_sync(struct timer_list *timer)
{
    TimerBase &b = base();
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
        std::unique_lock lk(b.mu);
        if (b.running == timer && b.running_ctx == &ctx())
            nk::core::die(
                format("BUG: del_timer_sync(%p) from the timer's own callback", (void *)timer));
        b.done.wait(lk, [&] { return b.running != timer; });
    }
}

// ---- sleeping for a time ----

static void process_timeout(unsigned long data)
{
    wake_up_process(reinterpret_cast<struct task_struct *>(data));
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    const unsigned long now = jiffies;
    unsigned long expire = timeout + now;
    struct timer_list timer;
    setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
    __mod_timer(&timer, expire);
    // Following real time, the sleeper wakes itself when its timer comes due
    // rather than the tick thread waking to wake it: one host wake-up, not
    // two. The timer stays pending meanwhile, so it runs in its turn whenever
    // timers run before the sleeper takes it (a clock moved by hand, earlier
    // timers still to run), and one already due, as any timer, at the next
    // tick.
    const unsigned long wake_at = time_after(expire, now) ? expire : now + 1;
    task_struct *self = current;
    for (;;) {
        const unsigned pokes = self->nk->pokes.load(std::memory_order_acquire);
        std::chrono::steady_clock::time_point at;
        bool timed = false;
        if (__atomic_load_n(&nk_jiffies_follow, __ATOMIC_ACQUIRE)) {
            if (time_before(nk_jiffies(), wake_at)) {
                at = tick_time(wake_at);
                timed = true;
            } else if (take_own_timer(&timer)) {
                wake_up_process(self);
                break;
            }
            // Else an earlier timer is still to run: whoever runs or removes
            // it, or runs this one with it, tells this sleeper.
        }
        if (schedule_until(timed ? &at : nullptr, &pokes))
            break;
    }
    del_timer_sync(&timer);
    timeout = static_cast<long>(expire - jiffies);
    return timeout < 0 ? 0 : timeout;
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

void msleep(unsigned int msecs)
{
    might_sleep();
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    might_sleep();
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

void udelay(unsigned long usecs)
{
    const nk::host::Ops &h = nk::host::ops;
    long long end = h.monotonic_ns() + static_cast<long long>(usecs) * 1000;
    if (usecs >= 200) {
        h.sleep_until_ns(end);
        return;
    }
    while (h.monotonic_ns() < end)
        __builtin_ia32_pause();
}

void ndelay(unsigned long nsecs)
{
    udelay((nsecs + 999) / 1000);
}

// ---- time of day, TSC ----

static long long wall_ns()
{
    Clock &c = clk();
    if (c.mode == nk::ClockMode::RealTime)
        return wall_now_ns();
    unsigned long ticks = nk_jiffies() - c.initial.load();
    return c.boot_wall_ns.load() + static_cast<long long>(ticks) * (NSEC_PER_SEC / HZ);
}

void do_gettimeofday(struct timeval *tv)
{
    long long ns = wall_ns();
    tv->tv_sec = ns / NSEC_PER_SEC;
    tv->tv_usec = (ns % NSEC_PER_SEC) / NSEC_PER_USEC;
}

void getnstimeofday(struct timespec *ts)
{
    long long ns = wall_ns();
    ts->tv_sec = ns / NSEC_PER_SEC;
    ts->tv_nsec = ns % NSEC_PER_SEC;
}

struct timespec current_kernel_time(void)
{
    struct timespec ts;
    getnstimeofday(&ts);
    return ts;
}

unsigned long get_seconds(void)
{
    return static_cast<unsigned long>(wall_ns() / NSEC_PER_SEC);
}

cycles_t get_cycles(void)
{
    unsigned __int128 ns = static_cast<unsigned long long>(mono_now_ns());
    return static_cast<cycles_t>(ns * __atomic_load_n(&cpu_khz, __ATOMIC_RELAXED) / 1000000);
}
