/*
 * zlinit's control messages: the writers that send them up, down and back by
 * UDP, the router that reads them on a shepherd's links, and the communication
 * blocks the daemon and the shepherds share.
 */
#ifndef ZORL_ZLINIT_H
#define ZORL_ZLINIT_H

#include <netinet/in.h>
#include <stdint.h>

#include "apinfo.h"
#include "lz.h"

/* The records this process serves. */
extern struct apInfoList apList;

/* Writers. */
XMLRPC_REQUEST formUserMsg(const char *type, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void formControlMsg(const char *type, struct apInfo *ap, const char *text, int n);
void formControlMsgUdp(const char *type, struct apInfo *ap, const char *text, int n,
                       const struct sockaddr_in *to);
void sendControlMsg(struct apInfo *ap, XMLRPC_REQUEST msg, const char *payload, int len);
void sendControlMsgUdp(struct apInfo *ap, XMLRPC_REQUEST msg, const char *payload, int len,
                       const struct sockaddr_in *to);
int distributeControlMsg(struct apInfo *ap, XMLRPC_REQUEST msg, const char *payload, int len,
                         const struct msgHdr *hdr, char **errText);
void mergeInfo(uint32_t *set, int size, const uint32_t *src, int count, int kind);
void mergeNidPid(struct procMap *map, int count, int reset, const int32_t *pe, const int32_t *nid,
                 const int32_t *pid);
void replyMsgFatal(int fd, const char *text);
/* The word for a context-switch action in log lines. */
const char *ctxswName(int action);

#define MERGE_EXIT_CODES 0
#define MERGE_SIGNALS 1
#define USER_MSG_MAX 4096

/* Router. */
int readControlMsg(int fd, struct apInfo *ap);
const char *recvAttMsgErr(const char *name, int status, int fd, const char *kind,
                          const struct sockaddr_in *peer, int isBlock);

/*
 * What the router asks of the shepherd around it: the local processes,
 * their context switch, the executable being received and the runtime's
 * channels. The shepherd fills these in; until then they answer as a node
 * with no local processes would.
 */
struct shepOps {
    int (*contextSwitch)(struct apInfo *ap, int action); /* 3 done, 99 not supported */
    int (*localPresent)(struct apInfo *ap); /* delivers a pending signal; 1 when processes live */
    void (*exitBarrier)(struct apInfo *ap);
    const char *(*localAout)(struct apInfo *ap, const struct msgHdr *hdr, const char *buf, int len);
    int (*getLocalPids)(struct apInfo *ap, int32_t *pids, int max);
    void (*fillLocalMap)(struct apInfo *ap);
    void (*deliverProcList)(struct apInfo *ap);
    void (*answerStartup)(struct apInfo *ap);
};
extern struct shepOps shepOps;

#endif
