/*
 * Execution contexts of the node kernel stand-in, for the node host and
 * tests. Every host thread that runs kernel code has its own context: a task
 * (`current`), a simulated CPU, a preempt count and an interrupt flag.
 */
#ifndef NK_CONTEXT_H
#define NK_CONTEXT_H

#include "nk/cxx_begin.h"
#include <functional>
#include <string>
#include <sys/types.h>
#include "nk/cxx_end.h"

struct task_struct;

namespace nk
{

// The calling thread's CPU (its task's CPU).
void set_cpu(int cpu);

// Runs the rest of a scope on another CPU.
struct CpuScope {
    explicit CpuScope(int cpu);
    ~CpuScope();
    CpuScope(const CpuScope &) = delete;
    CpuScope &operator=(const CpuScope &) = delete;

  private:
    int saved_;
};

// Runs the rest of a scope in hard interrupt context (interrupts off), on the
// given CPU (-1: the thread's own), as if an interrupt had come in.
struct IrqScope {
    explicit IrqScope(int cpu = -1);
    ~IrqScope();
    IrqScope(const IrqScope &) = delete;
    IrqScope &operator=(const IrqScope &) = delete;

  private:
    int saved_cpu_;
    bool saved_irqs_off_;
};

// The same in softirq context (as timers and tasklets run).
struct SoftirqScope {
    explicit SoftirqScope(int cpu = -1);
    ~SoftirqScope();
    SoftirqScope(const SoftirqScope &) = delete;
    SoftirqScope &operator=(const SoftirqScope &) = delete;

  private:
    int saved_cpu_;
};

// Makes the calling thread a task with this name (and pid, 0: the next free
// one) for the rest of a scope; its previous task comes back after.
struct TaskScope {
    explicit TaskScope(const std::string &comm, pid_t pid = 0);
    ~TaskScope();
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;
    task_struct *task() const { return task_; }

  private:
    task_struct *task_;
    task_struct *saved_;
};

// Calls fn(arg) once, the first time the calling thread is about to sleep in
// schedule() (a wait, a semaphore, a timeout), then forgets it; NULL clears
// it. The node host uses it to hand a connection to another thread when a
// call it serves blocks.
void set_sleep_hook(void (*fn)(void *), void *arg);

// Raises interrupt line irq: runs its handlers (request_irq) on the calling
// thread in hard interrupt context on the given CPU. Returns how many
// handlers said IRQ_HANDLED; a disabled line runs them when enabled again.
int irq_raise(unsigned irq, int cpu = 0);

// Waits until no tasklet is scheduled or running (disabled ones aside).
void softirq_sync();

// Kernel threads alive (kernel_thread, kthread, workqueue workers).
int kernel_threads_alive();

// True while a task is blocked in schedule(): false from the moment it is
// woken, so a test can tell "woken" from "still asleep" without waiting.
bool task_sleeping(task_struct *t);

} // namespace nk

#endif
