/*
 * The NUMA segment table of an application on this node: one entry per NUMA
 * node, kept in the application record with the PE depth.
 */
#ifndef ZORL_NUMASEG_H
#define ZORL_NUMASEG_H

#include <stdint.h>

struct numaSeg {
    int32_t pes;       /* local PEs whose lowest used NUMA node is this one */
    int32_t threads;   /* cpus of local PEs on this node */
    int32_t inUse;     /* one of the application's memory nodes (its cpuset's mems) */
    int32_t hugePages; /* huge pages set on this node for the application */
    int32_t matched;   /* the node granted all it was asked for */
};

#endif
