/*
 * What a node's launch daemon and the application's runtime share: the
 * identity descriptors and the pipe channel. Both sides are built apart, so
 * these records are the whole contract; integers are in host byte order.
 *
 * How a process of the application learns who it is and where its peers are:
 *
 *   100 (VYXAPI_FD_IDENTITY)  read: one vyxIdentity {total PEs, own rank},
 *                             then end of file.
 *   102 (VYXAPI_FD_MYNIDPID)  write once: one vyxNidPid {own nid, own pid}.
 *                             The start-up barrier waits until every PE of the
 *                             node has written it (or has exited).
 *   104 (VYXAPI_FD_NIDPIDS)   read: vyxNidPidPe {nid, pid, rank} entries, one
 *                             for every PE of the application that registered,
 *                             once the whole application has registered. No end
 *                             of file follows: read total PEs entries (fewer
 *                             when a PE failed to register) and stop.
 *
 * The pipe channel asks the node's shepherd for services: every PE writes
 * requests on 108 and reads replies on 110, holding a write lock over 108
 * from request to reply (lliRequest does all of it).
 */
#ifndef ZORL_APPIF_H
#define ZORL_APPIF_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#define VYXAPI_FD_IDENTITY 100
#define VYXAPI_FD_MYNIDPID 102
#define VYXAPI_FD_NIDPIDS 104
/* The shepherd keeps every descriptor of its own at or above this. */
#define VYXAPI_FD_FIRST_FREE 112

struct __attribute__((packed)) vyxIdentity {
    int32_t totalPes;
    int32_t rank;
};
static_assert(sizeof(struct vyxIdentity) == 8 && offsetof(struct vyxIdentity, rank) == 4,
              "vyxIdentity");

struct __attribute__((packed)) vyxNidPid {
    int32_t nid;
    int32_t pid;
};
static_assert(sizeof(struct vyxNidPid) == 8 && offsetof(struct vyxNidPid, pid) == 4, "vyxNidPid");

struct __attribute__((packed)) vyxNidPidPe {
    int32_t nid;
    int32_t pid;
    int32_t pe;
};
static_assert(sizeof(struct vyxNidPidPe) == 12 && offsetof(struct vyxNidPidPe, pe) == 8,
              "vyxNidPidPe");

/* The pipe channel: request pipe 108 (PEs write) -> 109, reply pipe 111 -> 110 (PEs read). */
#define ZORL_APP_LLI_REQ_WRITE 108
#define ZORL_APP_LLI_REQ_READ 109
#define ZORL_APP_LLI_REPLY_READ 110
#define ZORL_APP_LLI_REPLY_WRITE 111

#define ZORL_APP_LLI_ZORL_REQ_SIGNAL 1   /* i32 signal, i32 rank...; a negative rank: every PE */
#define ZORL_APP_LLI_ZORL_REQ_EXIT 2     /* this PE's exit is expected */
#define ZORL_APP_LLI_ZORL_REQ_APID 3     /* reply: u64 apid */
#define ZORL_APP_LLI_ZORL_REQ_AFFINITY 4 /* reply: 128-byte cpu set of the node's PEs */
#define ZORL_APP_LLI_ZORL_REQ_START                                                                \
    5 /* answered when the application's start barrier is released */
#define ZORL_APP_LLI_ZORL_REQ_REBIND 6 /* undo the cpu binding of the sending process */

#define ZORL_APP_LLI_OK 0
#define ZORL_APP_LLI_UNDEFINED 1
#define ZORL_APP_LLI_BAD_REQUEST 2
#define ZORL_APP_LLI_NO_REPLY 3
#define ZORL_APP_LLI_NO_PECPUS 4
#define ZORL_APP_LLI_REBIND_FAILED 5
#define ZORL_APP_LLI_CPUSET_BYTES 128

struct __attribute__((packed)) lliRequestHdr {
    int32_t code;
    int32_t pid;
    uint64_t length;
};
static_assert(sizeof(struct lliRequestHdr) == 16 && offsetof(struct lliRequestHdr, length) == 8,
              "lliRequestHdr");

/* pid is the requester's: a reply meant for a process that is gone is recognised and dropped. */
struct __attribute__((packed)) lliReplyHdr {
    int32_t status;
    int32_t pid;
    uint64_t length;
};
static_assert(sizeof(struct lliReplyHdr) == 16 && offsetof(struct lliReplyHdr, length) == 8,
              "lliReplyHdr");

/* ---- the client, in the application's processes ---- */

/* Exactly n bytes; end of file first is EPIPE. */
static inline int lliReadAll(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, (char *)buf + got, n - got);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r < 0)
            return -1;
        if (r == 0) {
            errno = EPIPE;
            return -1;
        }
        got += (size_t)r;
    }
    return (int)n;
}

static inline int lliWriteAll(int fd, const void *buf, size_t n)
{
    size_t put = 0;
    while (put < n) {
        ssize_t w = write(fd, (const char *)buf + put, n - put);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EPIPE;
            return -1;
        }
        put += (size_t)w;
    }
    return 0;
}

static inline int lliLockOp(short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    int r;
    do
        r = fcntl(ZORL_APP_LLI_REQ_WRITE, type == F_UNLCK ? F_SETLK : F_SETLKW, &fl);
    while (r < 0 && (errno == EAGAIN || errno == EINTR));
    return r < 0 ? -1 : 0;
}
static inline int lliLock(void)
{
    return lliLockOp(F_WRLCK);
}
static inline int lliUnlock(void)
{
    return lliLockOp(F_UNLCK);
}
static inline int lliBeginRequest(void)
{
    return lliLock();
}
static inline int lliEndRequest(void)
{
    return lliUnlock();
}

static inline int lliSendRequest(int code, const void *payload, uint64_t length)
{
    struct lliRequestHdr h = {code, (int32_t)getpid(), length};
    if (lliWriteAll(ZORL_APP_LLI_REQ_WRITE, &h, sizeof h) < 0)
        return -1;
    return length ? lliWriteAll(ZORL_APP_LLI_REQ_WRITE, payload, length) : 0;
}

static inline int lliSendMore(const void *payload, uint64_t length)
{
    return lliWriteAll(ZORL_APP_LLI_REQ_WRITE, payload, length);
}

static inline int lliDrop(uint64_t length)
{
    char sink[256];
    while (length > 0) {
        size_t n = length < sizeof sink ? (size_t)length : sizeof sink;
        if (lliReadAll(ZORL_APP_LLI_REPLY_READ, sink, n) < 0)
            return -1;
        length -= n;
    }
    return 0;
}

/*
 * The reply to this process: 0 with its payload length, or -1 (EPIPE) when
 * the status is not 0 or no header could be read (status 3). Replies left for
 * a process that died waiting are skipped.
 */
static inline int lliGetReply(int *status, uint64_t *length)
{
    struct lliReplyHdr h;
    for (;;) {
        if (lliReadAll(ZORL_APP_LLI_REPLY_READ, &h, sizeof h) < 0) {
            *status = ZORL_APP_LLI_NO_REPLY;
            *length = 0;
            errno = EPIPE;
            return -1;
        }
        if (h.pid == 0 || h.pid == (int32_t)getpid())
            break;
        if (lliDrop(h.length) < 0) {
            *status = ZORL_APP_LLI_NO_REPLY;
            *length = 0;
            errno = EPIPE;
            return -1;
        }
    }
    *status = h.status;
    *length = h.length;
    if (h.status != ZORL_APP_LLI_OK) {
        errno = EPIPE;
        return -1;
    }
    return 0;
}

static inline int lliReadReplyPayload(void *buf, uint64_t length)
{
    return lliReadAll(ZORL_APP_LLI_REPLY_READ, buf, length) < 0 ? -1 : 0;
}

/*
 * One whole exchange under the lock. reply (may be none) takes up to
 * replyMax bytes of the payload, the rest is dropped; 0 or -1 (EPIPE for a
 * refused request).
 */
static inline int lliRequestReply(int code, const void *payload, uint64_t length, void *reply,
                                  uint64_t replyMax, int *status)
{
    int st = ZORL_APP_LLI_NO_REPLY;
    if (lliLock() < 0)
        return -1;
    int r = lliSendRequest(code, payload, length);
    uint64_t len = 0;
    if (r == 0)
        r = lliGetReply(&st, &len);
    if (r == 0 && len > 0) {
        uint64_t take = reply ? (len < replyMax ? len : replyMax) : 0;
        r = take ? lliReadReplyPayload(reply, take) : 0;
        if (r == 0)
            r = lliDrop(len - take);
    }
    int e = errno;
    lliUnlock();
    errno = e;
    if (status)
        *status = st;
    return r;
}

static inline int lliRequest(int code, const void *payload, uint64_t length)
{
    return lliRequestReply(code, payload, length, NULL, 0, NULL);
}

#endif
