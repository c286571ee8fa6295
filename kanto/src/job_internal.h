/* Inside libkanto: the way to /proc/job and the CPU-list parser. */
#ifndef KANTO_JOB_INTERNAL_H
#define KANTO_JOB_INTERNAL_H

#include "kanto/kanto.h"

/*
 * How the library reaches the driver. On the machine these are the system calls
 * (through the node seam, which also serves /proc/job from the node host in the
 * simulation); unit tests put a fake driver in their place.
 */
struct job_transport {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
};

/*
 * Routes every later call through t (NULL: the system's way) and forgets the
 * descriptor, so the next call opens /proc/job again.
 */
void job_use_transport(const struct job_transport *t);

/* One call on /proc/job: 0, or the negative errno. */
int job_ioctl(unsigned nr, void *record);

/*
 * Parses a CPU list for a pid that may use ncpus CPUs, storing at most cap
 * entries into cpus when cpus is set. Returns the number of CPUs accepted, or -1
 * with errno and request->message set.
 */
int job_parse_cpu_list(affinity_info *request, int ncpus, const char *text, int32_t *cpus, int cap);

/* Replaces request->message with a formatted text (at most 127 characters). */
void job_set_message(affinity_info *request, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#endif
