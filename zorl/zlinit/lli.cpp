/* The pipe channel: the shepherd serves the requests of the node's PEs. */
#include "lli.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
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

/* The largest payload a request may carry: a signal with one rank per PE, nothing for the rest. */
uint64_t payloadCap(const struct apInfo *ap, int code)
{
    return code == ZORL_APP_LLI_ZORL_REQ_SIGNAL
               ? 4 + 4 * static_cast<uint64_t>(ap->totalPEs > 0 ? ap->totalPEs : 0)
               : 0;
}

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
    startWaiter = 0;
    return 0;
}

int lliSendReply(const void *payload, uint64_t length, int status, int pid)
{
    struct lliReplyHdr h = {status, pid, length};
    if (lliWriteAll(ZORL_APP_LLI_REPLY_WRITE, &h, sizeof h) < 0)
        return -1;
    return length ? lliWriteAll(ZORL_APP_LLI_REPLY_WRITE, payload, length) : 0;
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
    struct lliRequestHdr h;
    if (lliReadAll(ZORL_APP_LLI_REQ_READ, &h, sizeof h) < 0)
        return -1;
    unsigned long long id = ap->apid;
    if (h.length > payloadCap(ap, h.code)) {
        /* The rest of an oversized request cannot be told from the next one: the channel closes. */
        LOG("Apid %llu low-level request %d: payload of %llu bytes refused\n", id, h.code,
            (unsigned long long)h.length);
        lliSendReply(nullptr, 0, ZORL_APP_LLI_BAD_REQUEST, h.pid);
        return -1;
    }
    char *payload = nullptr;
    if (h.length) {
        payload = static_cast<char *>(malloc(h.length));
        if (!payload)
            PANIC("memory\n");
        if (lliReadAll(ZORL_APP_LLI_REQ_READ, payload, h.length) < 0) {
            free(payload);
            return -1;
        }
    }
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
        int32_t *v = reinterpret_cast<int32_t *>(payload);
        ap->lliSignal = v[0];
        int targets = n - 1;
        bool all = false;
        for (int i = 1; i < n; i++)
            all |= v[i] < 0;
        ap->lliTargetCount = all ? 1 : targets;
        ap->lliTargets = static_cast<int32_t *>(malloc(ap->lliTargetCount * sizeof(int32_t)));
        if (!ap->lliTargets)
            PANIC("memory\n");
        if (all)
            ap->lliTargets[0] = -1;
        else
            memcpy(ap->lliTargets, v + 1, targets * sizeof(int32_t));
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
    free(payload);
    if (!answered)
        lliSendReply(nullptr, 0, status, h.pid);
    return 0;
}
