/*
 * The application's identity on the node: the identity descriptors every PE
 * gets (zorl/appif.h has their records), the start of the local PEs, the list
 * writers that hand each PE the whole application's {nid, pid, pe} list, the
 * NUMA segment table of the node's PEs and their CPU binding.
 */
#ifndef ZORL_VYX_H
#define ZORL_VYX_H

#include <stdint.h>
#include <sys/types.h>

#include "apinfo.h"
#include "numaseg.h"

/* Starts every local PE through startAp: 0, 108 (no pipes) or startAp's result. */
int vyxLaunch(struct apInfo *ap);
/* In the PE: identity on 100, pair on 102, list on 104, every other pipe closed. 0 or the failed
 * write's result. */
int connectIdentityFds(struct pesHere *me, int totalPes, int rank, struct pesHere *all, int count);
void vyxGetNidPid(uint64_t apid, struct pesHere *pe);
int vyxAllPesRegistered(struct apInfo *ap);
void mergeLocalNidPids(struct apInfo *ap);
void vyxListToApp(struct apInfo *ap);
pid_t deliverList(struct apInfo *ap, int j);
int isListWriter(struct apInfo *ap, pid_t pid);
int runningWriters(struct apInfo *ap);
void vyxKillWriters(struct apInfo *ap);
void vyxSetCpuAffinity(int mask);

const char *get_pes_per_seg(struct apInfo *ap, struct numaSeg **segs, int32_t *depth);
const char *get_affinity_detail(struct apInfo *ap, int32_t *strictMem, char **cpubind,
                                char **cpubindFile);
const char *prepareAffinity(struct apInfo *ap);
const char *setup_affinity(struct apInfo *ap);

/* The shepherd's side: starts local PE j (0 or 111); the child never returns. */
int startAp(struct apInfo *ap, int j);

/* Moves fd to VYXAPI_FD_FIRST_FREE or above (close-on-exec when asked); the new number, or -1. */
int highFd(int fd, int cloexec);

#endif
