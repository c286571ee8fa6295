#ifndef NK_LINUX_THREADS_H
#define NK_LINUX_THREADS_H

/* The most simulated CPUs a node can have. */
#define NR_CPUS 64
#define PID_MAX_DEFAULT 0x8000
/* No host pid reaches this (the host's pid_max is at most this); the node's
 * own tasks take pids from here up, so theirs and real processes' never meet.
 */
#define PID_MAX_LIMIT (4 * 1024 * 1024)

#endif
