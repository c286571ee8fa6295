/*
 * What turns a launch request into the application's processes on this
 * node: the node's identity within the application, resource limits, and
 * the bookkeeping of reaped processes.
 */
#ifndef ZORL_ZLSETUP_H
#define ZORL_ZLSETUP_H

#include <stdint.h>
#include <sys/types.h>

#include <vector>

#include "apinfo.h"

/* Sends the launcher a fatal message for the application (at most 1023 characters of text). */
void msgFatal(struct apInfo *ap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Fills appBase, totalPEs, peWidth, pesHere, totalNodes and the memory per PE; 1, or 0 after a
 * msgfatal. */
int fixLocalIdentity(struct apInfo *ap, int nid);
/* This node's command entry: the memory per PE. The refusal's text, or none. */
const char *getCmdDetail(struct apInfo *ap);

#define ZL_RLIMITS 15
#define ZL_RLIM_UNLIMITED (~0ull)
struct rlimitName {
    const char *name;
    int resource;
};
extern const struct rlimitName rlimitNames[ZL_RLIMITS];

/* A limit of the launch as it will be set: given is 0 for a member that is absent. */
struct limitPair {
    int given;
    uint64_t soft, hard;
};
/*
 * The limits of the launch in rlimitNames order, after the memory per PE has
 * replaced RSS and MEMLOCK has taken the RSS pair. 0, or -1 when a member
 * does not hold two numbers.
 */
int userLimitPairs(struct apInfo *ap, struct limitPair out[ZL_RLIMITS]);
/* Sets one limit; the CPU time of the application bounds RLIMIT_CPU. Always 0: a limit never stops
 * a launch. */
int setUserLimit(const uint64_t pair[2], int resource, struct apInfo *ap);

/* Adds a value to a 4-slot set (0 = free); a fifth distinct value is dropped. */
void addToSet(uint32_t set[4], uint32_t value);
/* Reaps one child of the shepherd and records how it ended; false when it was not waitable. */
bool pidExit(struct apInfo *ap, pid_t pid);
/* Clears a list writer's pid; the number of writers still running. */
int writerExited(struct apInfo *ap, pid_t pid, int *wasWriter);

/* A standard descriptor of the PEs as the shepherd prepares it; -1 for what is not in use. */
struct ioDesc {
    int32_t target;
    int32_t socket;
    int32_t master;
    int32_t slave;
};
/* Input connection to the launcher (head node), pseudo-terminals for 1 and 2. Always 1. */
int setupAppIo(struct apInfo *ap);
/* In a PE: the prepared descriptors onto 0, 1, 2, the rest of 0-2 closed. 1, or 0 when a dup2
 * failed. */
int matchFds(struct apInfo *ap);
/* The pids of the application's container but the caller (and the list writers unless asked); none
 * -> count 0. */
int32_t *getLocalPids(struct apInfo *ap, int *count, int sort, int writers);
/* The pids whose parent is the caller. */
int32_t *getFromProc(int *count);
/* Stores one block of a sent executable; none, or the transfer's error text. */
const char *localAout(struct apInfo *ap, const struct msgHdr *hdr, const char *buf, int len);
/* The entries of a launch's "env" (empty ones left out); false when it has no such list. */
bool environmentOf(XMLRPC_REQUEST req, std::vector<const char *> &env);
/* Pid, state and parent of a process from /proc, and its CPU ticks; false when it cannot be read.
 */
bool readProcStat(int pid, char *state, int *ppid, unsigned long *utime, unsigned long *stime);

#endif
