/* The shepherd's side of the pipe channel (zorl/appif.h has the records and the client). */
#ifndef ZORL_LLI_H
#define ZORL_LLI_H

#include <stdint.h>

struct apInfo;

/* Request pipe onto 109 (read) and 108 (write), reply pipe onto 110 (read) and 111 (write); 0 or <
 * 0. */
int lliSetupPipes(void);
/* Serves one request from 109; 0, or -1 when 109 is to be closed. */
int getLliMessage(struct apInfo *ap);
/* Writes a reply to 111 for the process pid; 0 or -1. */
int lliSendReply(const void *payload, uint64_t length, int status, int pid);
/* The start barrier is released: the deferred answer to request 5, if one waits. */
void lliAnswerStart(struct apInfo *ap);

#endif
