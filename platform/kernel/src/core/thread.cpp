// Kernel threads: each is a detached host thread with its own task. The node
// counts the live ones, so that halting can wait for them.
#include <chrono>
#include <vector>

#include "internal.h"
#include "nk/inject.h"

#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/sched.h>

using namespace nk::core;

namespace
{

struct Start {
    task_struct *task;
    int (*fn)(void *);
    void *arg;
    bool stopped_start; // kthread_create: wait to be woken first
};

std::mutex live_mu;
std::condition_variable live_cv;

void thread_main(Start s)
{
    task_struct *t = s.task;
    task_set_current(t);
    {
        char name[16];
        strncpy(name, t->comm, sizeof name - 1);
        name[sizeof name - 1] = 0;
        nk::host::ops.thread_set_name(name);
    }
    // A kthread stopped before it ever ran reports -EINTR, as in 2.6.
    int result = -EINTR;
    try {
        if (s.stopped_start)
            schedule(); // until wake_up_process or kthread_stop
        if (!s.stopped_start || !t->nk->should_stop.load())
            result = s.fn(s.arg);
    } catch (const ThreadExit &e) {
        result = static_cast<int>(e.code);
    } catch (const nk::NodeDeath &) {
        result = -EIO; // the node died in this thread; the text is kept
    }
    Ctx &c = ctx();
    c.preempt = 0;
    c.irqs_off = false;
    exit_files(t);
    task_unregister(t);
    {
        std::lock_guard g(live_mu);
        node().kthreads--;
        live_cv.notify_all();
    }
    {
        std::lock_guard g(t->nk->mu);
        t->nk->result = result;
        t->nk->exited = true;
        __atomic_store_n(&t->state, (long)EXIT_DEAD, __ATOMIC_SEQ_CST);
        t->nk->exit_cv.notify_all();
    }
    task_set_current(nullptr);
    task_exit_barrier(t);
    put_task_struct(t);
}

// Makes the task and starts its thread; NULL on failure.
task_struct *start_thread(int (*fn)(void *), void *arg, const char *name, bool stopped)
{
    if (nk::inject_should_fail("kernel_thread"))
        return nullptr;
    task_struct *t = task_alloc(name, 0);
    t->nk->kthread = true;
    t->flags |= PF_KTHREAD_NK;
    t->cpu = next_kthread_cpu();
    if (stopped)
        t->state = TASK_UNINTERRUPTIBLE;
    get_task_struct(t); // the thread's own reference
    task_register(t);
    node().kthreads++;
    auto *start = new Start{t, fn, arg, stopped};
    auto run = [](void *p) {
        Start s = *static_cast<Start *>(p);
        delete static_cast<Start *>(p);
        thread_main(s);
    };
    if (nk::host::ops.thread_start(run, start) < 0) {
        delete start;
        task_unregister(t);
        node().kthreads--;
        put_task_struct(t);
        put_task_struct(t);
        return nullptr;
    }
    return t;
}

} // namespace

long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    (void)flags;
    task_struct *t = start_thread(fn, arg, current->comm, false);
    if (!t)
        return -ENOMEM;
    pid_t pid = t->pid;
    put_task_struct(t);
    return pid;
}

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[],
                                   ...)
{
    va_list ap;
    va_start(ap, namefmt);
    std::string name = vformat(namefmt, ap);
    va_end(ap);
    task_struct *t = start_thread(threadfn, data, name.c_str(), true);
    if (!t)
        return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
    // The creator's reference is dropped by kthread_stop, or stays with the
    // thread's record for the node's life.
    return t;
}

void kthread_bind(struct task_struct *k, unsigned int cpu)
{
    __atomic_store_n(&k->cpu, static_cast<int>(cpu), __ATOMIC_RELAXED);
}

int kthread_should_stop(void)
{
    task_struct *t = current;
    return t->nk->should_stop.load() ? 1 : 0;
}

int kthread_stop(struct task_struct *k)
{
    might_sleep();
    get_task_struct(k);
    k->nk->should_stop = true;
    wake_up_process(k);
    int ret;
    {
        std::unique_lock lk(k->nk->mu);
        k->nk->exit_cv.wait(lk, [&] { return k->nk->exited; });
        ret = k->nk->result;
    }
    put_task_struct(k);
    put_task_struct(k); // kthread_create's
    return ret;
}

void daemonize(const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    std::string s = vformat(name, ap);
    va_end(ap);
    task_struct *t = current;
    set_task_comm(t, s.c_str());
    spin_lock_irq(&t->sighand->siglock);
    sigfillset(&t->blocked);
    sigemptyset(&t->pending.signal);
    recalc_sigpending();
    spin_unlock_irq(&t->sighand->siglock);
    char buf[16];
    strncpy(buf, t->comm, sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    nk::host::ops.thread_set_name(buf);
}

void reparent_to_init(void) {}

void do_exit(long code)
{
    task_struct *t = current;
    if (!t->nk->kthread)
        nk::core::die(
            format("do_exit(%ld) in %s/%d, which is not a kernel thread", code, t->comm, t->pid));
    throw ThreadExit{code};
}

void complete_and_exit(struct completion *comp, long code)
{
    if (comp)
        complete(comp);
    do_exit(code);
}

namespace nk::core
{

void kthreads_halt()
{
    std::unique_lock lk(live_mu);
    if (live_cv.wait_for(lk, std::chrono::milliseconds(100),
                         [] { return node().kthreads.load() == 0; }))
        return;
    lk.unlock();
    printk(KERN_WARNING "nk: %d kernel threads still running at halt; sending SIGKILL\n",
           node().kthreads.load());
    // Wake every kernel thread with a signal; those that look at it end.
    std::vector<task_struct *> ts = tasks_snapshot(true);
    for (task_struct *t : ts) {
        force_sig(SIGKILL, t);
        t->nk->should_stop = true;
        wake_up_process(t);
        put_task_struct(t);
    }
    lk.lock();
    live_cv.wait_for(lk, std::chrono::seconds(2), [] { return node().kthreads.load() == 0; });
}

} // namespace nk::core
