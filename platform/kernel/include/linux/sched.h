/*
 * Tasks and the scheduler of the node kernel stand-in.
 *
 * Every host thread that runs kernel code is a task: kernel threads made by
 * kernel_thread / kthread_create, the workqueue workers, and any other host
 * thread (a test, the node host serving a caller), which gets a task record
 * the first time it asks for `current`. Sleeping is real: schedule() blocks
 * the host thread until wake_up_process() makes the task runnable again, or,
 * for TASK_INTERRUPTIBLE, until a signal is pending.
 *
 * Signals are simulated per task: send_sig and friends mark a signal pending
 * (nothing is delivered to the host thread); an unblocked pending signal ends
 * interruptible sleeps and shows in signal_pending(). daemonize() blocks every
 * signal; a kernel thread unblocks those it wants with allow_signal().
 *
 * The record grows with later parts of the stand-in: the process model keeps
 * its own fields behind `proc`.
 */
#ifndef NK_LINUX_SCHED_H
#define NK_LINUX_SCHED_H

#include_next <linux/sched.h>

#include <linux/cpumask.h>
#include <linux/hardirq.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/signal.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <asm/atomic.h>
#include <asm/param.h>
#include <asm/system.h>

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_STOPPED 4
#define TASK_TRACED 8
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_NONINTERACTIVE 64

#define TASK_COMM_LEN 16
#define MAX_SCHEDULE_TIMEOUT LONG_MAX

/* task_struct.flags */
#define PF_ALIGNWARN 0x00000001
#define PF_STARTING 0x00000002
#define PF_EXITING 0x00000004
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400
#define PF_MEMALLOC 0x00000800
#define PF_FLUSHER 0x00001000
#define PF_USED_MATH 0x00002000
#define PF_FREEZE 0x00004000
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KTHREAD_NK 0x80000000 /* a kernel thread of the stand-in */

struct mm_struct;
struct files_struct;
struct fs_struct;
struct completion;
struct nk_task;

struct sighand_struct {
	atomic_t count;
	spinlock_t siglock;
};

struct task_struct {
	volatile long state; /* TASK_*; use set_current_state() */
	unsigned long flags; /* PF_* */
	int lock_depth; /* big kernel lock depth, -1 when not held */
	atomic_t usage;
	int cpu; /* the simulated CPU the task runs on */
	int prio, static_prio;

	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	struct task_struct *parent, *real_parent;

	uid_t uid, euid, suid, fsuid;
	gid_t gid, egid, sgid, fsgid;

	struct mm_struct *mm, *active_mm;
	struct files_struct *files;
	struct fs_struct *fs;

	int exit_code, exit_signal;

	/* Simulated signal state, under sighand->siglock. */
	struct sighand_struct *sighand;
	sigset_t blocked, real_blocked;
	struct sigpending pending;
	int nk_sigpending; /* an unblocked signal is pending (TIF_SIGPENDING) */

	struct nk_task *nk; /* the stand-in's scheduling record */
	void *proc; /* the process model's own fields ([KPROC]) */
};

struct task_struct *get_current(void);
#define current get_current()

extern rwlock_t tasklist_lock;

#define set_current_state(state_value) set_mb(current->state, (state_value))
#define __set_current_state(state_value) \
	__atomic_store_n(&current->state, (state_value), __ATOMIC_SEQ_CST)
#define set_task_state(tsk, state_value) set_mb((tsk)->state, (state_value))
#define __set_task_state(tsk, state_value) \
	__atomic_store_n(&(tsk)->state, (state_value), __ATOMIC_SEQ_CST)
#define task_cpu(p) (__atomic_load_n(&(p)->cpu, __ATOMIC_RELAXED))

/* Sleeps unless the task's state is TASK_RUNNING (see above). */
void schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
int wake_up_process(struct task_struct *tsk);
int wake_up_state(struct task_struct *tsk, unsigned int state);
void yield(void);
int cond_resched(void);
#define need_resched() 0
#define try_to_freeze() 0
void set_user_nice(struct task_struct *p, long nice);
int set_cpus_allowed(struct task_struct *p, cpumask_t new_mask);

struct task_struct *find_task_by_pid(pid_t pid);
void __put_task_struct(struct task_struct *tsk);
#define get_task_struct(tsk) atomic_inc(&(tsk)->usage)
#define put_task_struct(tsk)                                   \
	do {                                                   \
		if (atomic_dec_and_test(&(tsk)->usage))        \
			__put_task_struct(tsk);                \
	} while (0)
char *get_task_comm(char *buf, struct task_struct *tsk);
void set_task_comm(struct task_struct *tsk, const char *name);

/* Signals. */
static inline int signal_pending(struct task_struct *p)
{
	return __atomic_load_n(&p->nk_sigpending, __ATOMIC_SEQ_CST) != 0;
}
int send_sig(int sig, struct task_struct *p, int priv);
int send_sig_info(int sig, siginfo_t *info, struct task_struct *p);
void force_sig(int sig, struct task_struct *p);
int kill_proc(pid_t pid, int sig, int priv);
void flush_signals(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_tsk(struct task_struct *t);
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
static inline int dequeue_signal_lock(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
	unsigned long flags;
	int ret;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	ret = dequeue_signal(tsk, mask, info);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
	return ret;
}
int allow_signal(int sig);
int disallow_signal(int sig);

/* Kernel threads. */
#define CLONE_KERNEL (CLONE_FS | CLONE_FILES | CLONE_SIGHAND)
long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
void daemonize(const char *name, ...) __attribute__((format(printf, 1, 2)));
void reparent_to_init(void);
void do_exit(long code) __attribute__((noreturn));
void complete_and_exit(struct completion *comp, long code) __attribute__((noreturn));

#endif
