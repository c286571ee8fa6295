/*
 * Signals as the node kernel keeps them for its tasks: the signal numbers and
 * sigset_t are the C library's (the system's <linux/signal.h> is written for
 * user space and cannot sit beside the C library's, so it is not included;
 * the C library never includes it). A task's signal state is simulated: see
 * struct task_struct in <linux/sched.h>.
 */
#ifndef NK_LINUX_SIGNAL_H
#define NK_LINUX_SIGNAL_H

#include <signal.h>

#include <linux/list.h>
#include <linux/spinlock.h>

#ifndef _NSIG_WORDS
#define _NSIG_WORDS 1
#endif
#define NK_NSIG 64

#undef sigmask /* the C library's is an int */
#define sigmask(sig) (1UL << ((sig)-1))

static inline void sigaddsetmask(sigset_t *set, unsigned long mask)
{
	for (int s = 1; s <= NK_NSIG; s++)
		if (mask & sigmask(s))
			sigaddset(set, s);
}

static inline void sigdelsetmask(sigset_t *set, unsigned long mask)
{
	for (int s = 1; s <= NK_NSIG; s++)
		if (mask & sigmask(s))
			sigdelset(set, s);
}

static inline int sigtestsetmask(sigset_t *set, unsigned long mask)
{
	for (int s = 1; s <= NK_NSIG; s++)
		if ((mask & sigmask(s)) && sigismember(set, s))
			return 1;
	return 0;
}

static inline void siginitset(sigset_t *set, unsigned long mask)
{
	sigemptyset(set);
	sigaddsetmask(set, mask);
}

static inline void siginitsetinv(sigset_t *set, unsigned long mask)
{
	sigfillset(set);
	sigdelsetmask(set, mask);
}

struct sigpending {
	struct list_head list;
	sigset_t signal;
};

#define SEND_SIG_NOINFO ((siginfo_t *)0)
#define SEND_SIG_PRIV ((siginfo_t *)1)
#define SEND_SIG_FORCED ((siginfo_t *)2)

#endif
