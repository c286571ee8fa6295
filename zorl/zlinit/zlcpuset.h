/*
 * The application's cpuset on this node, "/dev/cpuset/<apid>": whole NUMA
 * nodes of cpus and the memory nodes the PEs need, exclusive to the
 * application. The shepherd moves itself in so that every PE inherits it.
 * Helpers answer an error text (in a static buffer) or none for success.
 */
#ifndef ZORL_ZLCPUSET_H
#define ZORL_ZLCPUSET_H

#include <stdint.h>

#include "apinfo.h"

const char *createAppCpuset(struct apInfo *ap);
const char *write_cpuset_value(const char *path, const char *value);
const char *get_cpumask_local(struct apInfo *ap, uint64_t *mask);
/* *out is allocated for the caller. */
const char *get_cpuset_cpus(struct apInfo *ap, char **out);
/* Also marks the NUMA nodes it lists as in use in the segment table. */
const char *get_cpuset_mem(struct apInfo *ap, char **out);
/* The pids in the cpuset other than the caller, comma-separated and allocated; none when there are
 * none. */
char *getCpusetTasks(struct apInfo *ap, uint32_t *count);

#endif
