/*
 * The shepherd's parts and what they share; zldaemon.h has what the daemon
 * calls. The shepherd the daemon forks for an application on every node
 * forwards the launch down the control tree, prepares the node, starts one
 * process per local PE, passes the start-up barrier, supervises the
 * processes and the tree's links until everything is gone, passes the exit
 * barrier and ends with a code of the exit-code table.
 *
 *   shepherd.cpp         start-up: the shepherd's signals and descriptors,
 *                        and its life from fork to exit in order
 *   shepherd_fanout.cpp  forwarding the launch down the control tree
 *   shepherd_exec.cpp    process creation: a PE from fork to exec
 *   shepherd_watch.cpp   supervision: reaped children, the local processes,
 *                        the control links, the start-up barrier
 *   shepherd_intake.cpp  what the PEs send: their output and the pipe channel
 *   shepherd_exit.cpp    the exit barrier, the exit report, the exit codes
 *
 * Descriptors 100 to 111 are the PEs' (identity descriptors and the pipe
 * channel, zorl/appif.h): every descriptor the shepherd keeps for itself
 * lives at 112 or above, and 0-2 stay open on /dev/null.
 */
#ifndef ZORL_SHEPHERD_H
#define ZORL_SHEPHERD_H

#include <signal.h>
#include <stdint.h>

#include "apinfo.h"

namespace shep
{

/* start-up (shepherd.cpp) */
void defaultSignals(void);

/* supervision (shepherd_watch.cpp) */

/* The application the signal handlers act on, once the shepherd has one. */
extern struct apInfo *current;
void blockChild(int how);
void onChild(int, siginfo_t *si, void *);
void onAlarm(int);
int isAppPresent(struct apInfo *ap, int countReparented);
void checkControlSockets(struct apInfo *ap);
int isOffnodePresent(struct apInfo *ap);
int startupBarrier(struct apInfo *ap);
/* The router's view of the local processes (shepOps). */
int contextSwitch(struct apInfo *ap, int action);
int localPresent(struct apInfo *ap);
int localPids(struct apInfo *ap, int32_t *out, int max);
void answerStartup(struct apInfo *ap);

/* what the PEs send (shepherd_intake.cpp) */

/* Closes a descriptor the shepherd polls and marks it gone. */
void drop(int32_t *fd);
/* The pseudo-terminal master of standard descriptor k, or -1. */
int masterOf(struct apInfo *ap, int k);
/*
 * Forwards what the PEs wrote: from the masters poll reported ready, or
 * after polling both for timeoutMs. The number of messages sent up.
 */
int doLocalIo(struct apInfo *ap, int ready, int errMaster, int outMaster, int timeoutMs);
bool takeOutputEvent(struct apInfo *ap, int fd, short ev);
bool takePipeEvent(struct apInfo *ap, int fd, short ev);

/* exit (shepherd_exit.cpp) */
void exitBarrier(struct apInfo *ap);
void reportExits(struct apInfo *ap);

} // namespace shep

#endif
