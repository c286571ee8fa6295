/*
 * Keeps the records of applications: creates and frees them, links them into a list and finds them
 * by apid, process id or peer address. Each record's prev holds the address of the pointer that
 * leads to it, either the list's first or the next field of the record before. Freeing does not
 * unlink, so a linked record has to go through unlinkApInfo before freeApInfo. New records go to
 * the front, and searches return the first match from there.
 */
#include "apinfo.h"

#include <stdlib.h>
#include <string.h>

namespace
{

void freeProcMap(struct procMap *m)
{
    free(m->pe);
    free(m->nid);
    free(m->pid);
}

void closeXfer(struct aoutXfer *x)
{
    free(x->path);
    if (x->gunzip)
        pclose(x->gunzip);
}

} // namespace

struct apInfo *newApInfo(void)
{
    struct apInfo *ap = static_cast<apInfo *>(calloc(1, sizeof *ap));
    if (!ap)
        return nullptr;
    // Zero is a valid descriptor, so the cleared memory is not enough to mean unset.
    for (auto &b : ap->branch) {
        b.targ = -1;
        b.fd = -1;
    }
    ap->uid = -1;
    ap->controlFd = -1;
    ap->comBlockIx = -1;
    ap->pipeFd = -1;
    return ap;
}

void freeApInfo(struct apInfo *ap)
{
    if (!ap)
        return;
    lz_freeMsg(ap->launchReq);
    freeProcMap(&ap->localMap);
    freeProcMap(&ap->gatherMap);
    free(ap->fileCtx);
    free(ap->ioDescs);
    free(ap->pipes);
    free(ap->cpusetDir);
    free(ap->spoolDir);
    free(ap->numaSegs);
    free(ap->cpubind);
    free(ap->cpubindFile);
    closeXfer(&ap->aout);
    free(ap->exitInfo);
    free(ap->lliTargets);
    // Goes by capacity, so free entries are visited too; their null pointers do no harm to free.
    for (int i = 0; ap->tool && i < ap->toolCap; i++) {
        free(ap->tool[i].cmd);
        free(ap->tool[i].reply);
        closeXfer(&ap->tool[i].xfer);
    }
    free(ap->tool);
    free(ap);
}

void linkApInfo(struct apInfoList *list, struct apInfo *ap)
{
    ap->next = list->first;
    if (ap->next)
        ap->next->prev = &ap->next;
    list->first = ap;
    ap->prev = &list->first;
}

// Needs no list: for the first record, prev points at the list's first. The record keeps its old
// links, so it must not be unlinked twice.
void unlinkApInfo(struct apInfo *ap)
{
    *ap->prev = ap->next;
    if (ap->next)
        ap->next->prev = ap->prev;
}

struct apInfo *findApInfo(struct apInfoList *list, uint64_t apid)
{
    for (struct apInfo *ap = list->first; ap; ap = ap->next)
        if (ap->apid == apid)
            return ap;
    return nullptr;
}

struct apInfo *findApInfoByShepherd(struct apInfoList *list, int pid)
{
    for (struct apInfo *ap = list->first; ap; ap = ap->next)
        if (ap->shepherdPid == pid)
            return ap;
    return nullptr;
}

uint64_t findApInfoByTool(struct apInfoList *list, int pid)
{
    if (pid <= 0) /* 0 marks a free or reaped entry */
        return 0;
    for (struct apInfo *ap = list->first; ap; ap = ap->next)
        for (int i = 0; ap->tool && i < ap->toolCap; i++)
            if (ap->tool[i].pid == pid) {
                // A match is used up: asking again for the same pid gives 0, and a later process
                // with that number cannot hit the old entry.
                ap->tool[i].pid = 0;
                return ap->apid;
            }
    return 0;
}

struct apInfo *findApInfoByPeer(struct apInfoList *list, const struct sockaddr_in *peer)
{
    for (struct apInfo *ap = list->first; ap; ap = ap->next)
        if (ap->peer.sin_addr.s_addr == peer->sin_addr.s_addr &&
            ap->peer.sin_port == peer->sin_port)
            return ap;
    return nullptr;
}

// Counts the set bits among the lowest n: mask 0xB with n = 3 gives 2, as bit 3 is left out. The
// bound of 32 keeps the shift defined, and n of 0 or less gives 0.
int bitCount(uint32_t mask, int n)
{
    int count = 0;
    for (int i = 0; i < n && i < 32; i++)
        count += (mask >> i) & 1;
    return count;
}
