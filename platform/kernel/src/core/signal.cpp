// The simulated signal state of tasks: a pending set and a blocked set under
// the task's siglock. A pending signal that is not blocked marks the task
// (signal_pending) and ends an interruptible sleep.
#include "internal.h"
#include "nk/task.h"

#include <linux/sched.h>
#include <linux/signal.h>

namespace
{

// Scans from 1 because signal 0 is not a signal but the probe that deliver() answers. Callers that
// need a steady answer hold siglock, since both sets are read here.
bool any_unblocked(struct task_struct *t)
{
    for (int s = 1; s <= NK_NSIG; s++)
        if (sigismember(&t->pending.signal, s) == 1 && sigismember(&t->blocked, s) != 1)
            return true;
    return false;
}

bool valid_signal(int sig)
{
    return sig >= 1 && sig <= NK_NSIG;
}

} // namespace

// Stores the result as a flag, so every change to pending or blocked has to be followed by this
// call or the flag goes stale.
void recalc_sigpending_tsk(struct task_struct *t)
{
    __atomic_store_n(&t->nk_sigpending, any_unblocked(t) ? 1 : 0, __ATOMIC_SEQ_CST);
}

void recalc_sigpending(void)
{
    recalc_sigpending_tsk(current);
}

// Marks sig pending in the task's simulated state.
static int make_pending(int sig, struct task_struct *p, bool force)
{
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    // Unblocking comes before the recalculation, so a forced signal counts at once. An ordinary
    // blocked signal is still recorded, but it doesn't by itself set the flag; it shows when
    // allow_signal() unblocks it.
    if (force)
        sigdelset(&p->blocked, sig);
    sigaddset(&p->pending.signal, sig);
    recalc_sigpending_tsk(p);
    if (signal_pending(p))
        wake_up_state(p, TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    return 0;
}

// A task that has exited takes no more signals; a real process gets its
// signals from the host's kernel, which delivers them.
static int deliver(int sig, struct task_struct *p, bool force)
{
    if (sig != 0 && !valid_signal(sig))
        return -EINVAL;
    // Signal 0 gets this far too, so a caller can probe for a live task: -ESRCH if it is exiting,
    // 0 if it is a live simulated task.
    if (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & PF_EXITING)
        return -ESRCH;
    if (p->nk->host_pid)
        return nk::host::ops.process_signal(p->nk->host_pid, sig);
    if (sig == 0)
        return 0;
    return make_pending(sig, p, force);
}

namespace nk
{

// Goes straight to make_pending(), without the exit and host process tests of deliver(). An
// invalid number is ignored.
void task_interrupt(task_struct *t, int sig)
{
    if (valid_signal(sig))
        make_pending(sig, t, false);
}

} // namespace nk

int send_sig_info(int sig, siginfo_t *info, struct task_struct *p)
{
    (void)info;
    return deliver(sig, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
    (void)priv;
    return deliver(sig, p, false);
}

void force_sig(int sig, struct task_struct *p)
{
    deliver(sig, p, true);
}

int kill_proc(pid_t pid, int sig, int priv)
{
    (void)priv;
    struct task_struct *p = nk::core::task_get_by_pid(pid);
    if (!p)
        return -ESRCH;
    // The reference from the lookup is held across delivery, then dropped whatever the result.
    int ret = deliver(sig, p, false);
    put_task_struct(p);
    return ret;
}

// Empties only the pending set; blocked signals stay blocked.
void flush_signals(struct task_struct *t)
{
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    sigemptyset(&t->pending.signal);
    recalc_sigpending_tsk(t);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// Takes the lowest-numbered pending signal that mask does not block, or returns 0 if there is
// none. With 2 and 9 pending and 2 in mask, it returns 9 and leaves 2 pending. It takes no lock,
// so the caller holds siglock.
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
    for (int s = 1; s <= NK_NSIG; s++) {
        if (sigismember(&tsk->pending.signal, s) == 1 && sigismember(mask, s) != 1) {
            sigdelset(&tsk->pending.signal, s);
            recalc_sigpending_tsk(tsk);
            // info may be null; otherwise only the signal number is filled in and the rest is
            // zero.
            if (info) {
                memset(info, 0, sizeof *info);
                info->si_signo = s;
            }
            return s;
        }
    }
    return 0;
}

int allow_signal(int sig)
{
    if (!valid_signal(sig))
        return -EINVAL;
    struct task_struct *t = current;
    spin_lock_irq(&t->sighand->siglock);
    sigdelset(&t->blocked, sig);
    // A signal that arrived while blocked becomes visible here, without being sent again.
    recalc_sigpending();
    spin_unlock_irq(&t->sighand->siglock);
    return 0;
}

int disallow_signal(int sig)
{
    if (!valid_signal(sig))
        return -EINVAL;
    struct task_struct *t = current;
    spin_lock_irq(&t->sighand->siglock);
    sigaddset(&t->blocked, sig);
    recalc_sigpending();
    spin_unlock_irq(&t->sighand->siglock);
    return 0;
}
