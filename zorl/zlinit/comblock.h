/*
 * Communication blocks: one shared page, mapped by the daemon before any
 * shepherd is forked, with one block per application through which the daemon
 * hands administrative commands to the shepherd and collects its reply.
 */
#ifndef ZORL_COMBLOCK_H
#define ZORL_COMBLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "apinfo.h"

#define COM_CMD_IDLE 0
#define COM_CMD_TEST 1
#define COM_CMD_SIGNAL 2
#define COM_CMD_SWITCH_IN 3
#define COM_CMD_SWITCH_OUT 4

#define COM_REPLY_NONE 0
#define COM_REPLY_COMPLETE 1
#define COM_REPLY_FATAL 2

struct __attribute__((packed)) comBlock {
    uint64_t apid;   /* 0: free */
    int32_t shepPid; /* 0 until the shepherd is forked */
    int32_t replyFd; /* the daemon's socket for the answer, -1 none */
    uint32_t command;
    int32_t argument;
    char reserved1[60];
    uint32_t reply;
    char reserved2[64];
};
static_assert(sizeof(comBlock) == 152);
static_assert(offsetof(comBlock, shepPid) == 8);
static_assert(offsetof(comBlock, replyFd) == 12);
static_assert(offsetof(comBlock, command) == 16);
static_assert(offsetof(comBlock, argument) == 20);
static_assert(offsetof(comBlock, reserved1) == 24);
static_assert(offsetof(comBlock, reply) == 84);
static_assert(offsetof(comBlock, reserved2) == 88);

struct __attribute__((packed)) comPage {
    int32_t count;
    int32_t reserved;
    struct comBlock blocks[];
};
static_assert(sizeof(comPage) == 8);
static_assert(offsetof(comPage, blocks) == 8);

extern struct comPage *comPage;

void initSharedMem(void);
/* Claims the first free block for an application; its index, or -1 when none is free. */
int claimComBlock(uint64_t apid);
void setComShepherd(int ix, int pid);
/* The shepherd has been reaped: its pid may be reused, so it must not be signalled again. */
void clearComShepherd(int ix);
const char *getComIndex(uint64_t apid, int *ix);
int isComIdle(int ix);
int isReplyPresent(int ix);
struct comBlock *isRequestPresent(int ix);
/* Prepares an idle block for a command: no reply descriptor, argument and reserved areas cleared.
 */
void prepareComBlock(int ix);
void makeShepRequest(int ix, uint32_t command);
int nextShepReply(int ix);
void shepReply(int ix);
void processShepReply(struct comBlock *cb);
void markComIdle(int ix);
/* The clean-up pass: answers what is pending and frees the block. */
void releaseComBlock(int ix, uint64_t apid);
void logComBlocks(void);

/* Shepherd side. */
void doMasterCommand(struct apInfo *ap);

#endif
