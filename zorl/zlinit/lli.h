/* The shepherd's side of the pipe channel (zorl/appif.h has the records and the client). */
#ifndef ZORL_LLI_H
#define ZORL_LLI_H

#include <stdint.h>

struct apInfo;

/* The largest request payload taken: a signal and one rank for each of 65536 PEs. */
#define LLI_MAX_PAYLOAD (4 + 4 * 65536ull)
/* How long a request may stay incomplete before it is refused. */
#define LLI_STALL_MS 5000
/* Reads of 109 in one call of getLliMessage. */
#define LLI_READS_PER_PASS 64
/* The largest reply payload, and the replies kept while the PEs do not read them. */
#define LLI_MAX_REPLY 4096
#define LLI_REPLY_QUEUE (256 * 1024)

/* LLI_STALL_MS unless changed (tests shorten it). */
extern int lliStallMs;

/* Request pipe onto 109 (read) and 108 (write), reply pipe onto 110 (read) and 111 (write); 0 or <
 * 0. */
int lliSetupPipes(void);
/*
 * Takes what has arrived on 109 and serves every request that is complete;
 * never waits for the rest of one. 0, or -1 when 109 is to be closed.
 */
int getLliMessage(struct apInfo *ap);
/* Refuses a request that has stopped coming in for lliStallMs. */
void lliCheckStall(struct apInfo *ap);
/* Milliseconds until an incomplete request is refused; -1 when none is. */
int lliWaitMs(void);
/* Replies to 111 for the process pid, queued while the pipe is full; 0 or -1. */
int lliSendReply(const void *payload, uint64_t length, int status, int pid);
/* Writes queued replies as far as 111 takes them; 0, or -1 when nobody reads 110. */
int lliFlushReplies(void);
bool lliRepliesWaiting(void);
/* The start barrier is released: the deferred answer to request 5, if one waits. */
void lliAnswerStart(struct apInfo *ap);

#endif
