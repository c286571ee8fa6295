// Shared internals of the node kernel core (execution context, tasks, node
// state). Not a public interface: nk/*.h is.
#ifndef NK_CORE_INTERNAL_H
#define NK_CORE_INTERNAL_H

// The C++ library comes before the kernel headers (their min/max macros).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/hostops.h"

#include "nk/context.h"
#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/node.h"

#include <linux/sched.h>

// The stand-in's per-task record, behind task_struct.nk.
struct nk_task {
    std::mutex mu; // guards sleeping and the fields below
    std::condition_variable cv;
    bool kthread = false;
    bool adopted = false; // a host thread's own task
    std::atomic<bool> should_stop{false};
    bool exited = false;
    bool blocked = false;           // waiting in schedule()
    std::atomic<unsigned> pokes{0}; // times told to look at its time again
    pid_t host_pid = 0;             // a remote task: the real process it stands for
    int status_fd = -1;             // its /proc/<pid>/status, read when its rights change
    int ids_fd = -1;                // a handle on it, to see its ids and capabilities at a call
    std::mutex creds_mu;            // guards the three below
    bool creds_known = false;       // the fields below describe the last status read
    nk::host::ProcessIds creds_seen{};
    int64_t creds_read_ns = 0; // when the status file was last read
    int creds_grant = -1;      // the remote grant then
    int result = 0;
    std::condition_variable exit_cv;
};

namespace nk::core
{

// Per host thread.
struct Ctx {
    task_struct *task = nullptr;
    int preempt = 0;
    bool irqs_off = false;
    int cpu_override = -1;                // interrupt scopes run "on" a CPU
    void (*sleep_hook)(void *) = nullptr; // once, before the thread first sleeps
    void *sleep_arg = nullptr;
    ~Ctx();
};
Ctx &ctx();

// Thrown by do_exit in a kernel thread, caught by its trampoline.
struct ThreadExit {
    long code;
};

// ---- node ----
struct NodeState {
    std::mutex mu;
    NodeConfig cfg;
    bool booted = false;
    std::atomic<bool> dead{false};
    std::string death_text;
    std::atomic<unsigned> sleep_reports{0};
    std::atomic<unsigned> warnings{0};
    std::atomic<unsigned long> nmi_touches{0};
    std::atomic<int> kthreads{0};
    std::atomic<int> transient{0}; // smp_call_function threads
    std::atomic<bool> echo{false};
    std::atomic<bool> death_exit{false};
    std::atomic<bool> sleep_bug{false};
};
NodeState &node();

// Ends the node: keeps and prints the text, then throws NodeDeath or exits.
[[noreturn]] void die(const std::string &text);
// Prints a line into the log (no level processing beyond printk's own).
void log_text(const std::string &s);
std::string vformat(const char *fmt, va_list ap);
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reports a sleep in atomic context (printk, count, BUG if configured).
void report_sleep_in_atomic(const char *what);
bool atomic_context();

// ---- tasks ----
task_struct *task_alloc(const char *comm, pid_t pid);
void task_register(task_struct *t);
void task_unregister(task_struct *t);
pid_t pid_alloc();
void task_set_current(task_struct *t);
// The found task with a reference taken, or NULL.
task_struct *task_get_by_pid(pid_t pid);
// The record of a real process of the node that has none yet (made on
// demand), or NULL when the process is no member of the node.
task_struct *remote_task_find(pid_t pid);
// Called by an ending task before it drops its record: waits until no signal
// sender or waker is still inside it (they hold its siglock or its record's
// lock while they touch it).
void task_exit_barrier(task_struct *t);
// The registered tasks (kernel threads only, or all), each with a reference.
std::vector<task_struct *> tasks_snapshot(bool kthreads_only);
int next_kthread_cpu();

// ---- clock and timers ----
void clock_boot(const NodeConfig &cfg);
void clock_halt();
void timers_clear();

// ---- softirq, irq, workqueues, modules, initcalls ----
void softirq_halt();
void irq_halt();
void nautrel_boot();
void nautrel_halt();
void workqueues_halt();
void kthreads_halt();
void initcalls_run();
void modules_forget_all();
// schedule() that also returns with the task still asleep (false) when the
// deadline (if any) passes or the task is told to look at its time again
// (schedule_poke) after its count of pokes was *pokes, read by the caller
// before working out its time. True once the task runs again. Without
// `pokes` it is schedule() itself.
bool schedule_until(const std::chrono::steady_clock::time_point *deadline, const unsigned *pokes);
// Tells a task sleeping in schedule_until to look at its time again.
void schedule_poke(task_struct *t);

void bkl_release_for_sleep(task_struct *t);
void bkl_reacquire_after_sleep(task_struct *t);

} // namespace nk::core

#endif
