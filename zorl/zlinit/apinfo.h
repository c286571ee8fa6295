/*
 * apInfo: zlinit's record of one application it serves on this node, also used
 * as a link record (apid 0) for a connection back to the launcher.
 */
#ifndef ZORL_APINFO_H
#define ZORL_APINFO_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "lz.h"

#define MAX_BRANCH 32
#define APINFO_AOUT_WAITING 0
#define APINFO_AOUT_READY 1
#define APINFO_AOUT_ABANDONED 0xffff

/* One child node in the control tree. */
struct branchInfo {
    int32_t targ; /* nid of the child, -1 for a free entry */
    int32_t fd;   /* link to the child, -1 unset */
    int32_t tIndex;
    int32_t tLen;
    int16_t syncReported;
    int16_t exitReported;
    int16_t procmapReported;
    int16_t ctxswState;
    int16_t chkpntReported;
    struct sockaddr_in addr;
};

#define PROCMAP_GATHERING 0x1
#define PROCMAP_LOCAL_ADDED 0x2

/* {nid, PE, pid} triples in three parallel vectors. */
struct procMap {
    uint32_t state;
    int32_t count;
    int32_t *pe;
    int32_t *nid;
    int32_t *pid;
};

/* Where an executable is loaded from or written to while it is sent down the tree. */
struct aoutXfer {
    char *path;
    char errText[256];
    FILE *gunzip;
    int32_t aoutState;
    int32_t lastBlock;
};

/* A local PE's end of the identity and pipe channel set-up. */
struct pesHere {
    int32_t infoSet;
    int32_t pe;
    int32_t nid;
    int32_t pid;
    int32_t identityPipe[2];
    int32_t pairPipe[2];
    int32_t listPipe[2];
    int32_t writerPid;
};

/* One reaped process of the application. */
struct exitInfo {
    int64_t when;
    int64_t utime;
    int64_t stime;
    int32_t pid;
    int32_t code;
    int32_t signal;
};

/* A tool helper started beside the application. */
struct toolInfo {
    uint64_t account;
    uint64_t pagg;
    uint64_t jid;
    uint32_t flags;
    int32_t pid;
    int32_t fd;
    char *cmd;
    char *reply;
    struct aoutXfer xfer; /* xfer.path is the local path of a sent helper */
};

struct numaSeg;
struct ioDesc;

struct apInfo {
    struct apInfo *next;
    struct apInfo *
        *prev; /* the link that points here: the list head or the previous record's next */
    uint64_t apid;
    uint64_t jid;
    uint64_t pagg;
    int64_t account;
    int32_t uid, gid;
    int32_t memPerPe;
    int32_t cpuTime;
    int32_t pendingSignal;
    int64_t killTime;
    XMLRPC_REQUEST launchReq;
    struct branchInfo branch[MAX_BRANCH];
    struct procMap localMap;
    struct procMap gatherMap;
    int32_t shepherdPid;
    struct sockaddr_in peer;
    int32_t controlFd;
    int32_t controllerNid;
    int32_t comBlockIx;
    uint32_t ifSignaled;
    uint32_t killApidSent;
    uint32_t warningsSent;
    int32_t outputFd;
    int32_t syncLocal;
    int32_t localExit;
    int32_t exportReady;
    int32_t ctxswResult;
    int32_t shepherdFailure;
    uint32_t chkpntFlags;
    int32_t chkpntState;
    struct fileContext *fileCtx;
    int32_t fileCtxCount;
    struct ioDesc *ioDescs;
    int32_t ioDescCount;
    struct aoutXfer *xfer;
    struct pesHere *pipes;
    int64_t launchTime;
    int64_t startTime;
    uint64_t utime, stime;
    uint32_t exitCodes[4];
    uint32_t exitSignals[4];
    uint32_t cmdIndex;
    struct aoutXfer aout;
    char *spoolDir;
    char *cpusetDir;
    struct numaSeg *numaSegs;
    int32_t peDepth;
    int32_t strictMem;
    char *cpubind;
    char *cpubindFile;
    uint32_t placementFlags;
    int32_t firstPeHere, pesHere;
    int32_t appBase;
    int32_t totalPEs, peWidth, totalNodes;
    struct exitInfo *exitInfo;
    int32_t exitInfoCap;
    int32_t exitInfoNum;
    int32_t pipeFd;
    int32_t lliRequest, lliSignal;
    int32_t lliAppStart;
    int32_t exitNotices;
    int32_t *lliTargets;
    int32_t lliTargetCount;
    int32_t toolHelp;
    struct toolInfo *tool;
    int32_t toolInUse, toolCap;
};

/* The list head cell: the first record's prev points at it. */
struct apInfoList {
    struct apInfo *first;
};

struct apInfo *newApInfo(void);
void freeApInfo(struct apInfo *ap);
void linkApInfo(struct apInfoList *list, struct apInfo *ap);
void unlinkApInfo(struct apInfo *ap);
struct apInfo *findApInfo(struct apInfoList *list, uint64_t apid);
struct apInfo *findApInfoByShepherd(struct apInfoList *list, int pid);
uint64_t findApInfoByTool(struct apInfoList *list, int pid);
struct apInfo *findApInfoByPeer(struct apInfoList *list, const struct sockaddr_in *peer);
int bitCount(uint32_t mask, int n);

#endif
