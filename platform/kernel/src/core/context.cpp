// Execution contexts, tasks and the scheduler: current, preempt count,
// interrupt flag, simulated CPUs, schedule / wake_up_process, the big kernel
// lock, and the misuse checks around sleeping.
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "internal.h"
#include "nk/context.h"

#include <linux/hardirq.h>
#include <linux/sched.h>
#include <linux/smp_lock.h>
#include <linux/capability.h>
#include <linux/file.h>
#include <asm/uaccess.h>
#include <asm/system.h>

namespace nk::core
{
namespace
{

// Guards the registry map and next_pid.
std::mutex registry_mu;
std::unordered_map<pid_t, task_struct *> &registry()
{
    // Allocated on first use and never freed, so a host thread that ends while the process exits
    // can still unregister its task after static destructors have run.
    static auto *m = new std::unordered_map<pid_t, task_struct *>;
    return *m;
}
pid_t next_pid = PID_MAX_LIMIT;
// Counts placements of kernel threads; next_kthread_cpu turns it into a CPU number.
std::atomic<unsigned> kthread_cpu_rr{0};

// Each host thread has its own current task, preempt count and interrupt flag, so the functions
// below read and change them without a lock.
thread_local Ctx t_ctx;

// The mutex behind the big kernel lock. A task's lock_depth counts its nesting, so nested calls
// leave the mutex alone.
std::mutex bkl;

} // namespace

Ctx &ctx()
{
    return t_ctx;
}

Ctx::~Ctx()
{
    // A host thread's own task ends with the thread.
    if (task && task->nk && task->nk->adopted) {
        // The order matters. Files are closed while the task is still current and registered;
        // unregistering then stops new lookups; the barrier waits for those already inside; the
        // last step drops the thread's own reference.
        exit_files(task);
        task_unregister(task);
        task_exit_barrier(task);
        put_task_struct(task);
    }
    task = nullptr;
}

pid_t pid_alloc()
{
    std::lock_guard g(registry_mu);
    for (;;) {
        pid_t p = next_pid++;
        // Generated pids run from PID_MAX_LIMIT to 2 * PID_MAX_LIMIT - 1 and then start over.
        if (next_pid >= 2 * PID_MAX_LIMIT)
            next_pid = PID_MAX_LIMIT;
        // After a wrap some pids may still be in use, so registered ones are skipped. The pid is
        // not registered yet on return, but next_pid has moved past it, so a concurrent caller
        // gets another.
        if (!registry().count(p))
            return p;
    }
}

// Builds a task with one reference, which belongs to the caller. It is neither registered nor
// current yet; callers see to that. A pid of 0 asks for a generated one.
task_struct *task_alloc(const char *comm, pid_t pid)
{
    auto *t = new task_struct;
    // Everything starts as zero or null, so the lines below set just the fields that need
    // something else.
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->state = TASK_RUNNING;
    // -1 means the big kernel lock is not held; 0 means it is held once.
    t->lock_depth = -1;
    atomic_set(&t->usage, 1);
    t->cpu = 0;
    // 120 is the priority of nice 0, the same base set_user_nice adds to.
    t->prio = t->static_prio = 120;
    t->pid = t->tgid = pid ? pid : pid_alloc();
    // At most TASK_COMM_LEN - 1 bytes are copied, so the last byte stays the zero the memset left
    // and ends the name.
    strncpy(t->comm, comm, TASK_COMM_LEN - 1);
    t->sighand = new sighand_struct;
    atomic_set(&t->sighand->count, 1);
    spin_lock_init(&t->sighand->siglock);
    sigemptyset(&t->blocked);
    sigemptyset(&t->real_blocked);
    sigemptyset(&t->pending.signal);
    INIT_LIST_HEAD(&t->pending.list);
    t->exit_signal = SIGCHLD;
    spin_lock_init(&t->alloc_lock);
    // Kernel threads and host threads act as root with every capability, on
    // kernel addresses; a process's own values replace these.
    t->cap_effective = t->cap_permitted = CAP_FULL_SET;
    t->addr_limit = KERNEL_DS;
    t->signal = new signal_struct{};
    atomic_set(&t->signal->count, 1);
    // The new task leads its own process group and session.
    t->signal->pgrp = t->signal->session = t->pid;
    for (struct rlimit &r : t->signal->rlim)
        r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    // Open files are the one resource with a finite limit.
    t->signal->rlim[RLIMIT_NOFILE].rlim_cur = t->signal->rlim[RLIMIT_NOFILE].rlim_max =
        NR_OPEN_DEFAULT;
    t->fs = new fs_struct{};
    atomic_set(&t->fs->count, 1);
    rwlock_init(&t->fs->lock);
    t->fs->umask = 022;
    t->group_info = new group_info{};
    atomic_set(&t->group_info->usage, 1);
    t->nk = new nk_task;
    return t;
}

void task_register(task_struct *t)
{
    std::lock_guard g(registry_mu);
    registry()[t->pid] = t;
}

void task_unregister(task_struct *t)
{
    std::lock_guard g(registry_mu);
    auto it = registry().find(t->pid);
    // Another task may have been registered under the same pid since; its entry must stay, so the
    // pointer is compared too.
    if (it != registry().end() && it->second == t)
        registry().erase(it);
}

void task_set_current(task_struct *t)
{
    t_ctx.task = t;
}

task_struct *task_get_by_pid(pid_t pid)
{
    std::lock_guard g(registry_mu);
    auto it = registry().find(pid);
    if (it == registry().end())
        return nullptr;
    // The reference is taken before registry_mu is dropped. The teardown paths unregister a task
    // before giving up their own reference, so a task found here cannot be freed first.
    get_task_struct(it->second);
    return it->second;
}

void task_exit_barrier(task_struct *t)
{
    // Polls the lock word without taking the lock. The acquire load pairs with the release store
    // of the unlock, so what the last holder wrote is visible before the task is freed.
    while (__atomic_load_n(&t->sighand->siglock.slock, __ATOMIC_ACQUIRE))
        nk::host::ops.yield();
    // Taking the mutex once is enough: a waker inside wake_up_state or schedule_poke has to leave
    // before this succeeds. The task must be unregistered by now, or new ones could still find it.
    std::lock_guard g(t->nk->mu);
}

// Copies the registry so that callers can walk the tasks without holding registry_mu. The caller
// must put each task it gets.
std::vector<task_struct *> tasks_snapshot(bool kthreads_only)
{
    std::vector<task_struct *> v;
    std::lock_guard g(registry_mu);
    for (auto &[pid, t] : registry()) {
        if (kthreads_only && !t->nk->kthread)
            continue;
        get_task_struct(t);
        v.push_back(t);
    }
    return v;
}

int next_kthread_cpu()
{
    int n = num_online_cpus();
    // Round robin: with 4 CPUs online, successive calls give 0, 1, 2, 3, 0. With none online the
    // answer is CPU 0.
    return n > 0 ? static_cast<int>(kthread_cpu_rr++ % n) : 0;
}

// Held spinlocks, disabled bottom halves and interrupt scopes all add to the one preempt count, so
// any nonzero value means sleeping is not allowed.
bool atomic_context()
{
    return t_ctx.preempt != 0 || t_ctx.irqs_off;
}

// Returns to the caller unless sleep_bug is set, so by default the misuse is counted and logged
// and the sleep goes ahead.
void report_sleep_in_atomic(const char *what)
{
    node().sleep_reports++;
    printk(KERN_ERR "%s\n", what);
    printk(KERN_ERR "in_atomic():%d, irqs_disabled():%d\n", t_ctx.preempt != 0, t_ctx.irqs_off);
    if (node().sleep_bug.load())
        die(std::string("kernel BUG: ") + what);
}

// Unlocks once whatever the nesting and leaves lock_depth as it is, which tells
// bkl_reacquire_after_sleep to lock again. A task at depth 2, three calls deep, gives the mutex up
// and takes it back once.
void bkl_release_for_sleep(task_struct *t)
{
    if (t->lock_depth >= 0)
        bkl.unlock();
}

void bkl_reacquire_after_sleep(task_struct *t)
{
    if (t->lock_depth >= 0)
        bkl.lock();
}

} // namespace nk::core

using namespace nk::core;

rwlock_t tasklist_lock = {0, 0};

struct task_struct *get_current(void)
{
    Ctx &c = t_ctx;
    // A host thread gets a task the first time it asks for one. The adopted mark makes the
    // thread's Ctx tear that task down when the thread ends.
    if (!c.task) {
        // The name stays "host" if the call below writes nothing.
        char name[TASK_COMM_LEN] = "host";
        nk::host::ops.thread_get_name(name, sizeof name);
        task_struct *t = task_alloc(name, 0);
        t->nk->adopted = true;
        task_register(t);
        c.task = t;
    }
    return c.task;
}

// Frees the task with the structures task_alloc gave it. Open files are not handled here: ~Ctx and
// ~TaskScope call exit_files beforehand, while the task is still current.
void __put_task_struct(struct task_struct *tsk)
{
    if (tsk->nk->status_fd >= 0)
        nk::host::ops.fd_close(tsk->nk->status_fd); // a remote task's, read by calls holding it
    if (tsk->nk->ids_fd >= 0)
        nk::host::ops.fd_close(tsk->nk->ids_fd);
    put_group_info(tsk->group_info);
    delete tsk->signal;
    delete tsk->fs;
    delete tsk->sighand;
    delete tsk->nk;
    delete tsk;
}

// Takes no reference, unlike task_get_by_pid, so the caller must have some other reason to know
// that the task stays.
struct task_struct *find_task_by_pid(pid_t pid)
{
    {
        // The inner block drops registry_mu before remote_task_find is called, which leaves that
        // function free to register a record it makes.
        std::lock_guard g(nk::core::registry_mu);
        auto it = registry().find(pid);
        if (it != registry().end())
            return it->second;
    }
    // A process of the node that has not called in yet is still one of the
    // node's tasks.
    return nk::core::remote_task_find(pid);
}

char *get_task_comm(char *buf, struct task_struct *tsk)
{
    strncpy(buf, tsk->comm, TASK_COMM_LEN);
    // strncpy adds no terminator when the name fills the buffer. buf must have room for
    // TASK_COMM_LEN bytes.
    buf[TASK_COMM_LEN - 1] = 0;
    return buf;
}

void set_task_comm(struct task_struct *tsk, const char *name)
{
    strncpy(tsk->comm, name, TASK_COMM_LEN - 1);
    tsk->comm[TASK_COMM_LEN - 1] = 0;
}

// ---- preempt count, interrupt flag, CPU ----

int nk_preempt_count(void)
{
    return t_ctx.preempt;
}

void nk_preempt_add(int val)
{
    t_ctx.preempt += val;
}

void nk_preempt_sub(int val)
{
    t_ctx.preempt -= val;
    // An unbalanced enable is warned about and clamped. A count left below zero would make
    // atomic_context report this thread as atomic from then on.
    if (t_ctx.preempt < 0) {
        t_ctx.preempt = 0;
        WARN_ON(1);
    }
}

// The flags say whether interrupts were on before, which makes nesting work: the outer save
// returns the enabled flag, an inner one returns 0, so the inner restore keeps interrupts off and
// the outer one turns them on.
unsigned long nk_local_irq_save(void)
{
    unsigned long flags = t_ctx.irqs_off ? 0 : NK_IRQ_ENABLED_FLAG;
    t_ctx.irqs_off = true;
    return flags;
}

void nk_local_irq_restore(unsigned long flags)
{
    t_ctx.irqs_off = !(flags & NK_IRQ_ENABLED_FLAG);
}

void nk_local_irq_disable(void)
{
    t_ctx.irqs_off = true;
}

void nk_local_irq_enable(void)
{
    t_ctx.irqs_off = false;
}

unsigned long nk_local_save_flags(void)
{
    return t_ctx.irqs_off ? 0 : NK_IRQ_ENABLED_FLAG;
}

int nk_smp_processor_id(void)
{
    // Inside an interrupt scope the scope's CPU wins over the task's.
    if (t_ctx.cpu_override >= 0)
        return t_ctx.cpu_override;
    return task_cpu(get_current());
}

void local_bh_disable(void)
{
    t_ctx.preempt += SOFTIRQ_OFFSET;
}

void local_bh_enable(void)
{
    // Uses the checked subtraction, so an enable without a disable is reported.
    nk_preempt_sub(SOFTIRQ_OFFSET);
}

void nk_might_sleep(const char *file, int line)
{
    if (!atomic_context())
        return;
    report_sleep_in_atomic(
        format("BUG: sleeping function called from invalid context at %s:%d", file, line).c_str());
}

// ---- sleeping and waking ----

void schedule(void)
{
    nk::core::schedule_until(nullptr, nullptr);
}

bool nk::core::schedule_until(const std::chrono::steady_clock::time_point *deadline,
                              const unsigned *pokes)
{
    task_struct *t = get_current();
    // Sleeping in atomic context is reported, but unless that ends the node the call carries on.
    if (atomic_context()) {
        report_sleep_in_atomic(
            format("BUG: scheduling while atomic: %s/0x%08x/%d", t->comm, t_ctx.preempt, t->pid)
                .c_str());
    }
    // A sleeper sets its state before calling. Finding it running here means a wake came first, or
    // the caller only wanted to give way, so the thread yields instead of sleeping.
    long st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
    if (st == TASK_RUNNING) {
        nk::host::ops.yield();
        return true;
    }
    if (auto hook = t_ctx.sleep_hook) {
        // Cleared before the call, so the hook runs once even if it sleeps itself. It runs before
        // the task's mutex is taken and may wake this very task; the loop below looks at the state
        // again.
        t_ctx.sleep_hook = nullptr;
        hook(t_ctx.sleep_arg);
    }
    bkl_release_for_sleep(t);
    bool woken = true;
    {
        // wake_up_state changes the state under this mutex, so a wake cannot slip in between the
        // check and the wait.
        std::unique_lock lk(t->nk->mu);
        for (;;) {
            st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
            if (st == TASK_RUNNING)
                break;
            // An interruptible sleeper with a signal pending does not sleep.
            if ((st & TASK_INTERRUPTIBLE) && signal_pending(t)) {
                // No waker has set the state, so the sleeper does it.
                __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
                break;
            }
            // Catches a poke sent before the mutex was taken. If the caller read 3 and the count
            // is now 4, its deadline may be out of date, so it gets false back without waiting.
            if (pokes && t->nk->pokes.load(std::memory_order_relaxed) != *pokes) {
                woken = false;
                break;
            }
            t->nk->blocked = true;
            // Plain schedule has nothing to report to its caller, so it goes round again after any
            // return from the wait, spurious ones included.
            if (!pokes) {
                t->nk->cv.wait(lk);
                t->nk->blocked = false;
                continue;
            }
            // Any return with the task still asleep (the time came, or the
            // sleeper was told to look at its time again) goes back to the
            // caller, which decides whether to sleep on.
            if (deadline)
                t->nk->cv.wait_until(lk, *deadline);
            else
                t->nk->cv.wait(lk);
            t->nk->blocked = false;
            // The state decides, not the wait's result: a wake that arrives just as the time runs
            // out still counts as woken.
            woken = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING;
            break;
        }
    }
    // Done after the task's mutex is released, so a wait for the big kernel lock does not hold up
    // this task's wakers.
    bkl_reacquire_after_sleep(t);
    return woken;
}

// Leaves the task's state alone. The raised count outlasts the notification, so a task that has
// not reached its wait yet still notices.
void nk::core::schedule_poke(task_struct *t)
{
    std::lock_guard g(t->nk->mu);
    t->nk->pokes.fetch_add(1, std::memory_order_acq_rel);
    t->nk->cv.notify_all();
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
    std::lock_guard g(p->nk->mu);
    long st = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);
    // TASK_RUNNING is 0 and matches no mask, so waking a running task does nothing and returns 0.
    if (!(st & static_cast<long>(state)))
        return 0;
    __atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
    // Woken is no longer sleeping, even before the sleeper's thread runs again.
    p->nk->blocked = false;
    p->nk->cv.notify_all();
    return 1;
}

int wake_up_process(struct task_struct *p)
{
    return wake_up_state(p, TASK_STOPPED | TASK_TRACED | TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE);
}

void yield(void)
{
    might_sleep();
    nk::host::ops.yield();
}

int cond_resched(void)
{
    // Unlike yield, this may be called in atomic context, where it quietly does nothing.
    if (atomic_context())
        return 0;
    nk::host::ops.yield();
    return 0;
}

void set_user_nice(struct task_struct *p, long nice)
{
    // Nice -20 gives 100 and nice 19 gives 139.
    p->static_prio = p->prio = 120 + (int)nice;
}

int set_cpus_allowed(struct task_struct *p, cpumask_t new_mask)
{
    // The lowest CPU in the mask is the candidate; an empty mask, or one whose lowest CPU is
    // offline, gives -EINVAL.
    int cpu = first_cpu(new_mask);
    if (cpu >= NR_CPUS || !cpu_online(cpu))
        return -EINVAL;
    // The task moves only when its present CPU is outside the mask. The mask itself is not kept.
    if (!cpu_isset(task_cpu(p), new_mask))
        __atomic_store_n(&p->cpu, cpu, __ATOMIC_RELAXED);
    return 0;
}

// ---- big kernel lock ----

void lock_kernel(void)
{
    task_struct *t = get_current();
    // Depth goes from -1 to 0 on the first call, which takes the mutex; a nested call from 0 to 1
    // only counts.
    if (++t->lock_depth == 0)
        nk::core::bkl.lock();
}

void unlock_kernel(void)
{
    task_struct *t = get_current();
    BUG_ON(t->lock_depth < 0);
    if (--t->lock_depth < 0)
        nk::core::bkl.unlock();
}

int nk_kernel_locked(void)
{
    return get_current()->lock_depth >= 0;
}

// ---- nk/context.h ----

namespace nk
{

void set_sleep_hook(void (*fn)(void *), void *arg)
{
    ctx().sleep_hook = fn;
    ctx().sleep_arg = arg;
}

void set_cpu(int cpu)
{
    __atomic_store_n(&get_current()->cpu, cpu, __ATOMIC_RELAXED);
}

CpuScope::CpuScope(int cpu) : saved_(task_cpu(get_current()))
{
    set_cpu(cpu);
}

CpuScope::~CpuScope()
{
    set_cpu(saved_);
}

IrqScope::IrqScope(int cpu) : saved_cpu_(t_ctx.cpu_override), saved_irqs_off_(t_ctx.irqs_off)
{
    // A negative cpu means the CPU the thread is on. It is pinned as an override unless an outer
    // scope has already pinned one, so the CPU stays the same throughout the scope.
    if (cpu >= 0)
        t_ctx.cpu_override = cpu;
    else if (t_ctx.cpu_override < 0)
        t_ctx.cpu_override = nk_smp_processor_id();
    t_ctx.preempt += HARDIRQ_OFFSET;
    t_ctx.irqs_off = true;
}

IrqScope::~IrqScope()
{
    t_ctx.preempt -= HARDIRQ_OFFSET;
    // Puts the earlier flag back instead of enabling interrupts, because the scope may lie inside
    // another or inside an irqsave section.
    t_ctx.irqs_off = saved_irqs_off_;
    t_ctx.cpu_override = saved_cpu_;
}

SoftirqScope::SoftirqScope(int cpu) : saved_cpu_(t_ctx.cpu_override)
{
    if (cpu >= 0)
        t_ctx.cpu_override = cpu;
    else if (t_ctx.cpu_override < 0)
        t_ctx.cpu_override = nk_smp_processor_id();
    t_ctx.preempt += SOFTIRQ_OFFSET;
}

SoftirqScope::~SoftirqScope()
{
    t_ctx.preempt -= SOFTIRQ_OFFSET;
    t_ctx.cpu_override = saved_cpu_;
}

TaskScope::TaskScope(const std::string &comm, pid_t pid) : saved_(t_ctx.task)
{
    task_ = task_alloc(comm.c_str(), pid);
    task_register(task_);
    t_ctx.task = task_;
}

TaskScope::~TaskScope()
{
    // Files are closed while the scope's task is still current. The thread gets its former task
    // back before the scope's own is unregistered and put.
    exit_files(task_);
    t_ctx.task = saved_;
    task_unregister(task_);
    task_exit_barrier(task_);
    put_task_struct(task_);
}

// True only while the task waits on its condition variable in schedule_until; a state set to sleep
// is not enough.
bool task_sleeping(task_struct *t)
{
    std::lock_guard g(t->nk->mu);
    return t->nk->blocked;
}

int kernel_threads_alive()
{
    return node().kthreads.load();
}

} // namespace nk
