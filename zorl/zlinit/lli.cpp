/* The pipe channel: the shepherd serves the requests of the node's PEs. */
#include "lli.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zorl/appif.h>

#include <kanto/kanto.h>

#include "apinfo.h"
#include "vyx.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

namespace
{

/* The process whose request 5 waits for the start barrier; 0 for none. */
int startWaiter;

int ontoFixed(int fd, int target)
{
    int high = highFd(fd, 0);
    if (high < 0)
        return -1;
    int r = dup2(high, target);
    close(high);
    return r < 0 ? -1 : 0;
}

/*
 * A request being read from 109. The PEs share the pipe, so the shepherd
 * never waits inside a request: it takes what has arrived, keeps the rest of
 * the request here and goes back to supervising. A payload above the limit is
 * skipped by its stated length so that the requests behind it stay readable.
 */
struct Intake {
    unsigned char hdr[sizeof(struct lliRequestHdr)];
    size_t hdrGot;
    struct lliRequestHdr h; /* valid once hdrGot is whole */
    char *payload;
    uint64_t payGot;
    uint64_t skip; /* bytes of a refused payload still to be read and dropped */
    bool refused;
    struct timespec moved; /* when the request last received bytes */
} intake;

/* Replies 111 could not take yet, written in order as it drains. */
struct {
    char *buf;
    size_t len, cap;
} outq;

long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long long movedMs(void)
{
    return static_cast<long long>(intake.moved.tv_sec) * 1000 + intake.moved.tv_nsec / 1000000;
}

bool midRequest(void)
{
    return intake.hdrGot > 0;
}

void resetIntake(void)
{
    free(intake.payload);
    intake = Intake{};
}

/* The sender of a request whose header came at least as far as its pid; 0 when unknown. */
int32_t partialPid(void)
{
    if (intake.hdrGot < offsetof(struct lliRequestHdr, length))
        return 0;
    int32_t pid;
    memcpy(&pid, intake.hdr + offsetof(struct lliRequestHdr, pid), sizeof pid);
    return pid;
}

int flushReplies(void)
{
    while (outq.len) {
        ssize_t w = write(ZORL_APP_LLI_REPLY_WRITE, outq.buf, outq.len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN)
            return 0;
        if (w <= 0) {
            /* No reader is left: nobody waits for these replies. */
            outq.len = 0;
            return -1;
        }
        memmove(outq.buf, outq.buf + w, outq.len - static_cast<size_t>(w));
        outq.len -= static_cast<size_t>(w);
    }
    return 0;
}

void serve(struct apInfo *ap, const struct lliRequestHdr &h, const char *payload);

} // namespace

int lliStallMs = LLI_STALL_MS;

namespace
{

bool inContainer(struct apInfo *ap, int pid)
{
    int n = 0;
    int32_t *pids = getLocalPids(ap, &n, 0, 0);
    bool found = false;
    for (int i = 0; i < n && !found; i++)
        found = pids[i] == pid;
    free(pids);
    return found;
}

} // namespace

int lliSetupPipes(void)
{
    int req[2], rep[2];
    if (pipe(req) < 0)
        return -1;
    if (ontoFixed(req[0], ZORL_APP_LLI_REQ_READ) < 0 ||
        ontoFixed(req[1], ZORL_APP_LLI_REQ_WRITE) < 0) {
        close(ZORL_APP_LLI_REQ_READ);
        close(ZORL_APP_LLI_REQ_WRITE);
        return -1;
    }
    if (pipe(rep) < 0 || ontoFixed(rep[0], ZORL_APP_LLI_REPLY_READ) < 0 ||
        ontoFixed(rep[1], ZORL_APP_LLI_REPLY_WRITE) < 0) {
        close(ZORL_APP_LLI_REQ_READ);
        close(ZORL_APP_LLI_REQ_WRITE);
        close(ZORL_APP_LLI_REPLY_READ);
        close(ZORL_APP_LLI_REPLY_WRITE);
        return -1;
    }
    /* The shepherd's ends never reach the application's exec. */
    fcntl(ZORL_APP_LLI_REQ_READ, F_SETFD, FD_CLOEXEC);
    fcntl(ZORL_APP_LLI_REPLY_WRITE, F_SETFD, FD_CLOEXEC);
    /*
     * Neither end of the shepherd's may wait on a PE: a PE that stops in the
     * middle of a request, or never reads its replies, would stop supervision.
     * The PEs' ends are other open files and keep blocking.
     */
    fcntl(ZORL_APP_LLI_REQ_READ, F_SETFL, O_NONBLOCK);
    fcntl(ZORL_APP_LLI_REPLY_WRITE, F_SETFL, O_NONBLOCK);
    startWaiter = 0;
    resetIntake();
    outq.len = 0;
    return 0;
}

int lliSendReply(const void *payload, uint64_t length, int status, int pid)
{
    struct lliReplyHdr h = {status, pid, length};
    size_t n = sizeof h + length;
    if (length > LLI_MAX_REPLY || outq.len + n > LLI_REPLY_QUEUE) {
        /* Replies nobody reads have filled the pipe and the queue behind it. */
        LOG("Low-level reply to pid %d dropped: %zu bytes of replies are not read\n", pid,
            outq.len);
        return -1;
    }
    if (outq.len + n > outq.cap) {
        size_t cap = outq.cap ? outq.cap : 4096;
        while (cap < outq.len + n)
            cap *= 2;
        char *b = static_cast<char *>(realloc(outq.buf, cap));
        if (!b)
            PANIC("memory\n");
        outq.buf = b;
        outq.cap = cap;
    }
    memcpy(outq.buf + outq.len, &h, sizeof h);
    if (length)
        memcpy(outq.buf + outq.len + sizeof h, payload, length);
    outq.len += n;
    /* A reply is at most a few hundred bytes: the pipe takes it whole or not at all. */
    return flushReplies();
}

int lliFlushReplies(void)
{
    return flushReplies();
}

bool lliRepliesWaiting(void)
{
    return outq.len > 0;
}

int lliWaitMs(void)
{
    if (!midRequest())
        return -1;
    long long left = movedMs() + lliStallMs - nowMs();
    return left < 0 ? 0 : static_cast<int>(left);
}

void lliCheckStall(struct apInfo *ap)
{
    if (!midRequest() || nowMs() - movedMs() < lliStallMs)
        return;
    int32_t pid = partialPid();
    int code = 0;
    memcpy(&code, intake.hdr, intake.hdrGot >= sizeof code ? sizeof code : 0);
    /*
     * The rest is not coming: a request that stopped half-way is refused, and
     * the next byte starts a new request. Without a pid there is nobody to
     * answer (a reply for any pid would be taken by the next requester).
     */
    LOG("Apid %llu low-level request %d from pid %d stopped after %llu bytes: refused\n",
        (unsigned long long)ap->apid, code, pid,
        (unsigned long long)(intake.hdrGot + intake.payGot +
                             (intake.refused ? intake.h.length - intake.skip : 0)));
    resetIntake();
    if (pid > 0)
        lliSendReply(nullptr, 0, ZORL_APP_LLI_BAD_REQUEST, pid);
}

void lliAnswerStart(struct apInfo *)
{
    if (!startWaiter)
        return;
    lliSendReply(nullptr, 0, ZORL_APP_LLI_OK, startWaiter);
    startWaiter = 0;
}

int getLliMessage(struct apInfo *ap)
{
    unsigned long long id = ap->apid;
    char sink[4096];
    /* Bounded work per call: a PE that keeps writing does not hold the shepherd here. */
    for (int reads = 0; reads < LLI_READS_PER_PASS; reads++) {
        void *dst;
        size_t want;
        if (intake.hdrGot < sizeof intake.hdr) {
            dst = intake.hdr + intake.hdrGot;
            want = sizeof intake.hdr - intake.hdrGot;
        } else if (intake.refused) {
            dst = sink;
            want = intake.skip < sizeof sink ? static_cast<size_t>(intake.skip) : sizeof sink;
        } else {
            dst = intake.payload + intake.payGot;
            want = static_cast<size_t>(intake.h.length - intake.payGot);
        }
        ssize_t r = read(ZORL_APP_LLI_REQ_READ, dst, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN)
            return 0;
        if (r <= 0) {
            if (r < 0)
                LOGERR(errno, "Apid %llu low-level request read\n", id);
            if (midRequest())
                LOG("Apid %llu low-level request from pid %d ended before it was complete\n", id,
                    partialPid());
            resetIntake();
            return -1;
        }
        clock_gettime(CLOCK_MONOTONIC, &intake.moved);
        if (intake.hdrGot < sizeof intake.hdr) {
            intake.hdrGot += static_cast<size_t>(r);
            if (intake.hdrGot < sizeof intake.hdr)
                continue;
            memcpy(&intake.h, intake.hdr, sizeof intake.h);
            if (intake.h.length > LLI_MAX_PAYLOAD) {
                LOG("Apid %llu low-level request %d from pid %d: payload of %llu bytes refused\n",
                    id, intake.h.code, intake.h.pid, (unsigned long long)intake.h.length);
                intake.refused = true;
                intake.skip = intake.h.length;
            } else if (intake.h.length) {
                intake.payload = static_cast<char *>(malloc(intake.h.length));
                if (!intake.payload)
                    PANIC("memory\n");
            }
        } else if (intake.refused) {
            intake.skip -= static_cast<uint64_t>(r);
        } else {
            intake.payGot += static_cast<uint64_t>(r);
        }
        if (intake.refused && !intake.skip) {
            int32_t pid = intake.h.pid;
            resetIntake();
            lliSendReply(nullptr, 0, ZORL_APP_LLI_BAD_REQUEST, pid);
        } else if (!intake.refused && intake.payGot == intake.h.length) {
            struct lliRequestHdr h = intake.h;
            char *payload = intake.payload;
            intake.payload = nullptr;
            resetIntake();
            serve(ap, h, payload);
            free(payload);
        }
    }
    return 0;
}

namespace
{

void serve(struct apInfo *ap, const struct lliRequestHdr &h, const char *payload)
{
    unsigned long long id = ap->apid;
    ap->lliRequest = h.code;
    int status = ZORL_APP_LLI_OK;
    bool answered = false;
    switch (h.code) {
    case ZORL_APP_LLI_ZORL_REQ_SIGNAL: {
        int n = static_cast<int>(h.length / 4);
        if (n < 2) {
            LOG("Apid %llu low-level signal request: bad request size\n", id);
            status = ZORL_APP_LLI_BAD_REQUEST;
            break;
        }
        int32_t v0;
        memcpy(&v0, payload, sizeof v0);
        ap->lliSignal = v0;
        int targets = n - 1;
        bool all = false;
        for (int i = 1; i < n; i++) {
            int32_t t;
            memcpy(&t, payload + 4 * i, sizeof t);
            all |= t < 0;
        }
        ap->lliTargetCount = all ? 1 : targets;
        ap->lliTargets = static_cast<int32_t *>(malloc(ap->lliTargetCount * sizeof(int32_t)));
        if (!ap->lliTargets)
            PANIC("memory\n");
        if (all)
            ap->lliTargets[0] = -1;
        else
            memcpy(ap->lliTargets, payload + 4, targets * sizeof(int32_t));
        LOG("Apid %llu sending signal %d to %d PEs\n", id, ap->lliSignal, targets);
        formControlMsg(ZORLMSG_APPLLI, ap, nullptr, 0);
        free(ap->lliTargets);
        ap->lliTargets = nullptr;
        ap->lliTargetCount = 0;
        break;
    }
    case ZORL_APP_LLI_ZORL_REQ_EXIT:
        ap->exitNotices++;
        LOG("Apid %llu generated exit notification %d\n", id, ap->exitNotices);
        break;
    case ZORL_APP_LLI_ZORL_REQ_APID: {
        DEBUG(DBG_GENERAL, "Apid %llu apid requested\n", id);
        uint64_t apid = ap->apid;
        lliSendReply(&apid, sizeof apid, ZORL_APP_LLI_OK, h.pid);
        answered = true;
        break;
    }
    case ZORL_APP_LLI_ZORL_REQ_AFFINITY: {
        int n = 0;
        int *cpus = lz_getIntArray(ap->launchReq, "pe_cpus", &n);
        if (!cpus) {
            LOG("ZORLPLACEMENT_PECPUS field is missing\n");
            status = ZORL_APP_LLI_NO_PECPUS;
            break;
        }
        unsigned char set[ZORL_APP_LLI_CPUSET_BYTES] = {0};
        unsigned mask = 0;
        for (int j = ap->firstPeHere; j < ap->firstPeHere + ap->pesHere && j < n; j++)
            mask |= static_cast<unsigned>(cpus[j]) & 0xff;
        set[0] = static_cast<unsigned char>(mask);
        free(cpus);
        DEBUG(DBG_PROCESS, "Apid %llu combined affinity mask 0x%x\n", id, mask);
        lliSendReply(set, sizeof set, ZORL_APP_LLI_OK, h.pid);
        answered = true;
        break;
    }
    case ZORL_APP_LLI_ZORL_REQ_START:
        LOG("Apid %llu generated start barrier notification\n", id);
        ap->syncLocal = 1;
        ap->lliAppStart = 1;
        /* Answered when the barrier is released; at once when that has already happened. */
        startWaiter = h.pid;
        if (ap->exportReady)
            lliAnswerStart(ap);
        answered = true;
        break;
    case ZORL_APP_LLI_ZORL_REQ_REBIND:
        if (h.pid <= 0) {
            LOG("Apid %llu low-level cpu rebind request: bad caller pid\n", id);
            status = ZORL_APP_LLI_BAD_REQUEST;
        } else if (!inContainer(ap, h.pid)) {
            /* Only a process of this application may have its binding undone. */
            LOG("Apid %llu low-level cpu rebind request: pid %d is not of the application\n", id,
                h.pid);
            status = ZORL_APP_LLI_BAD_REQUEST;
        } else if (job_reset_affinity(ap->jid, h.pid) != 0) {
            LOG("Apid %llu pagg %llu, caller pid %d job_reset_affinity failure\n", id,
                (unsigned long long)ap->jid, h.pid);
            status = ZORL_APP_LLI_REBIND_FAILED;
        }
        break;
    default:
        LOG("Apid %llu low-level request %d is not defined\n", id, h.code);
        status = ZORL_APP_LLI_UNDEFINED;
        break;
    }
    if (!answered)
        lliSendReply(nullptr, 0, status, h.pid);
}

} // namespace
