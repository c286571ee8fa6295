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
 * Processes (credentials, address spaces, descriptor tables) are in the same
 * record; nk/task.h makes and ends them.
 */
#ifndef NK_LINUX_SCHED_H
#define NK_LINUX_SCHED_H

#include_next <linux/sched.h>
#include <sys/resource.h>

#include <linux/cpumask.h>
#include <linux/hardirq.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/rwsem.h>
#include <linux/signal.h>
#include <linux/smp.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <asm/atomic.h>
#include <asm/param.h>
#include <asm/segment.h>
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

struct files_struct;
struct completion;
struct nk_task;
struct vm_area_struct;
struct ioproc_ops;
struct tty_struct;

struct sighand_struct {
	atomic_t count;
	spinlock_t siglock;
};

/* Resource limits of a process (struct rlimit and RLIMIT_* are the C
 * library's). */
#undef RLIM_NLIMITS /* the C library counts a later one */
#define RLIM_NLIMITS 15

/* What the threads of a process share. */
struct signal_struct {
	atomic_t count;
	int leader; /* the task is its session's leader */
	struct tty_struct *tty;
	pid_t tty_old_pgrp;
	pid_t pgrp;
	pid_t session;
	struct rlimit rlim[RLIM_NLIMITS];
};

struct fs_struct {
	atomic_t count;
	rwlock_t lock;
	int umask;
};

#define NGROUPS_SMALL 32
struct group_info {
	int ngroups;
	atomic_t usage;
	gid_t small_block[NGROUPS_SMALL];
};
#define GROUP_AT(gi, i) ((gi)->small_block[i])
#define get_group_info(gi) atomic_inc(&(gi)->usage)
void put_group_info(struct group_info *gi);
int in_group_p(gid_t grp);
int in_egroup_p(gid_t grp);

typedef __u32 kernel_cap_t;

/* An address space: its areas (sorted, linked by vm_next), its page table
 * (four levels of node-memory pages) and the notifiers watching it. */
struct mm_struct {
	struct vm_area_struct *mmap;
	int map_count;
	unsigned long *pgd;
	atomic_t mm_users; /* tasks using it */
	atomic_t mm_count; /* references to the record */
	struct rw_semaphore mmap_sem;
	spinlock_t page_table_lock; /* the page table and ioproc_ops */
	unsigned long total_vm, locked_vm, rss;
	unsigned long start_brk, brk, start_stack;
	struct ioproc_ops *ioproc_ops;
	unsigned long
		nk_mmap_base; /* where the next unfixed mapping is looked for */
	int nk_host_pid; /* a real process's space: its pid on the host, else 0
			  */
};

struct task_struct {
	volatile long state; /* TASK_*; use set_current_state() */
	unsigned long flags; /* PF_* */
	int lock_depth;	     /* big kernel lock depth, -1 when not held */
	atomic_t usage;
	int cpu; /* the simulated CPU the task runs on */
	int prio, static_prio;

	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	struct task_struct *parent, *real_parent;

	uid_t uid, euid, suid, fsuid;
	gid_t gid, egid, sgid, fsgid;
	struct group_info *group_info;
	kernel_cap_t cap_effective, cap_inheritable, cap_permitted;
	unsigned keep_capabilities : 1;
	struct signal_struct *signal;
	mm_segment_t addr_limit;

	struct mm_struct *mm, *active_mm;
	struct files_struct *files;
	struct fs_struct *fs;
	spinlock_t alloc_lock; /* task_lock: mm, files, fs */

	int exit_code, exit_signal;

	/* Simulated signal state, under sighand->siglock. */
	struct sighand_struct *sighand;
	sigset_t blocked, real_blocked;
	struct sigpending pending;
	int nk_sigpending; /* an unblocked signal is pending (TIF_SIGPENDING) */

	struct nk_task *nk; /* the stand-in's scheduling record */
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

/* Looked up under tasklist_lock (read side). */
struct task_struct *find_task_by_pid(pid_t pid);
#define process_group(tsk) ((tsk)->signal->pgrp)
#define thread_group_leader(p) ((p)->pid == (p)->tgid)
#define task_lock(p) spin_lock(&(p)->alloc_lock)
#define task_unlock(p) spin_unlock(&(p)->alloc_lock)
void __put_task_struct(struct task_struct *tsk);
#define get_task_struct(tsk) atomic_inc(&(tsk)->usage)
#define put_task_struct(tsk)                            \
	do {                                            \
		if (atomic_dec_and_test(&(tsk)->usage)) \
			__put_task_struct(tsk);         \
	} while (0)
char *get_task_comm(char *buf, struct task_struct *tsk);
void set_task_comm(struct task_struct *tsk, const char *name);

/* The task's descriptor table goes; files are released with their last
 * reference. */
void exit_files(struct task_struct *tsk);

/* Address spaces. */
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);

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
static inline int dequeue_signal_lock(struct task_struct *tsk, sigset_t *mask,
				      siginfo_t *info)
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
void complete_and_exit(struct completion *comp, long code)
	__attribute__((noreturn));

#endif
