// The node clock (jiffies at HZ, hand-driven or following real time), kernel
// timers, schedule_timeout, delays, time of day and the time-stamp counter.
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "internal.h"
#include "nk/context.h"

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/time.h>
#include <linux/timer.h>
#include <asm/timex.h>

unsigned long nk_jiffies_var = INITIAL_JIFFIES;
unsigned int cpu_khz = 2400000;

namespace nk::core {
namespace {

using Key = std::pair<unsigned long, unsigned long>; // expires, order of adding

struct TimerBase {
    std::mutex mu;
    std::condition_variable done; // a callback ended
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

struct Clock {
    std::mutex tick_mu; // one tick at a time
    std::atomic<ClockMode> mode{ClockMode::Manual};
    std::atomic<unsigned long> initial{INITIAL_JIFFIES};
    std::atomic<long long> boot_wall_ns{0};
    std::thread ticker;
    std::mutex ticker_mu;
    std::condition_variable ticker_cv;
    bool ticker_stop = false;
};

Clock &clk()
{
    static auto *c = new Clock;
    return *c;
}

long long now_ns(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void set_pending(timer_list *t, bool on)
{
    __atomic_store_n(&t->entry.next, on ? &t->entry : static_cast<list_head *>(nullptr),
                     __ATOMIC_RELEASE);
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
                continue; // deleted or moved meanwhile
            b.pending.erase(it);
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
        };
        try {
            nk::SoftirqScope s(cpu);
            fn(data);
            const int expect = preempt + static_cast<int>(SOFTIRQ_OFFSET);
            if (c.preempt != expect || c.irqs_off != irqs_off) {
                printk(KERN_ERR "huh, entered softirq timer %p with preempt_count %08x, exited with %08x?\n",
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

void ticker_main()
{
    pthread_setname_np(pthread_self(), "nk-tick");
    Clock &c = clk();
    auto period = std::chrono::microseconds(1000000 / HZ);
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock lk(c.ticker_mu);
    while (!c.ticker_stop) {
        c.ticker_cv.wait_until(lk, next, [&] { return c.ticker_stop; });
        if (c.ticker_stop)
            break;
        lk.unlock();
        while (std::chrono::steady_clock::now() >= next) {
            {
                std::lock_guard g(c.tick_mu);
                try {
                    tick_once();
                } catch (const NodeDeath &) {
                    // The node is dead; the clock goes on so that the host can
                    // still look at it.
                }
            }
            next += period;
        }
        lk.lock();
    }
}

void ticker_start()
{
    Clock &c = clk();
    std::lock_guard g(c.ticker_mu);
    if (c.ticker.joinable())
        return;
    c.ticker_stop = false;
    c.ticker = std::thread(ticker_main);
}

void ticker_stop()
{
    Clock &c = clk();
    {
        std::lock_guard g(c.ticker_mu);
        c.ticker_stop = true;
        c.ticker_cv.notify_all();
    }
    if (c.ticker.joinable())
        c.ticker.join();
}

} // namespace

void clock_boot(const NodeConfig &cfg)
{
    ticker_stop();
    timers_clear();
    Clock &c = clk();
    __atomic_store_n(&nk_jiffies_var, cfg.initial_jiffies, __ATOMIC_RELEASE);
    c.initial = cfg.initial_jiffies;
    c.boot_wall_ns = now_ns(CLOCK_REALTIME);
    __atomic_store_n(&cpu_khz, cfg.cpu_khz, __ATOMIC_RELAXED);
    c.mode = cfg.clock;
    if (cfg.clock == ClockMode::RealTime)
        ticker_start();
}

void clock_halt()
{
    ticker_stop();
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

// ---- nk/node.h ----

namespace nk {

unsigned long clock_jiffies() { return nk_jiffies(); }

void clock_advance(unsigned long ticks)
{
    for (unsigned long i = 0; i < ticks; i++) {
        std::lock_guard g(clk().tick_mu);
        tick_once();
    }
}

void clock_advance_ms(unsigned long ms) { clock_advance(msecs_to_jiffies(static_cast<unsigned>(ms))); }

void clock_set_mode(ClockMode mode)
{
    if (mode == clk().mode)
        return;
    clk().mode = mode;
    if (mode == ClockMode::RealTime)
        ticker_start();
    else
        ticker_stop();
}

ClockMode clock_mode() { return clk().mode; }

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
            b.pending.erase(it);
            was = 1;
        }
    }
    timer->expires = expires;
    timer->nk_seq = ++b.seq;
    timer->nk_cpu = smp_processor_id();
    timer->base = reinterpret_cast<timer_base_s *>(&b);
    b.pending.emplace(Key(expires, timer->nk_seq), timer);
    set_pending(timer, true);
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
        b.pending.erase(it);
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
        b.pending.erase(it);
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
            nk::core::die(format("BUG: del_timer_sync(%p) from the timer's own callback", (void *)timer));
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
    unsigned long expire = timeout + jiffies;
    struct timer_list timer;
    setup_timer(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
    __mod_timer(&timer, expire);
    schedule();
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
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(usecs);
    if (usecs >= 200) {
        std::this_thread::sleep_until(end);
        return;
    }
    while (std::chrono::steady_clock::now() < end)
        __builtin_ia32_pause();
}

void ndelay(unsigned long nsecs) { udelay((nsecs + 999) / 1000); }

// ---- time of day, TSC ----

static long long wall_ns()
{
    Clock &c = clk();
    if (c.mode == nk::ClockMode::RealTime)
        return now_ns(CLOCK_REALTIME);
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

unsigned long get_seconds(void) { return static_cast<unsigned long>(wall_ns() / NSEC_PER_SEC); }

cycles_t get_cycles(void)
{
    unsigned __int128 ns = static_cast<unsigned long long>(now_ns(CLOCK_MONOTONIC));
    return static_cast<cycles_t>(ns * __atomic_load_n(&cpu_khz, __ATOMIC_RELAXED) / 1000000);
}
