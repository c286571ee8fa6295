#ifndef NK_LINUX_THREADS_H
#define NK_LINUX_THREADS_H

/* The most simulated CPUs a node can have. */
#define NR_CPUS 64
#define PID_MAX_DEFAULT 0x8000

#endif
