/* Reading control messages on a shepherd's links and routing them through the tree. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

namespace
{

// Claims an immediate, successful switch for the two real directions and fails any other action.
int stubContextSwitch(struct apInfo *, int action)
{
    return action == CTXSW_IN || action == CTXSW_OUT ? CTXSW_DONE : CTXSW_FAIL;
}
// Reporting nobody present lets the exit barrier in doExit depend on the branches alone.
int stubLocalPresent(struct apInfo *)
{
    return 0;
}
void stubExitBarrier(struct apInfo *) {}
// A null result means there is no text for readControlMsg to log.
const char *stubLocalAout(struct apInfo *, const struct msgHdr *, const char *, int)
{
    return nullptr;
}
int stubGetLocalPids(struct apInfo *, int32_t *, int)
{
    return 0;
}
void stubAp(struct apInfo *) {}

// A negative targ marks an unused slot in the branch array.
bool liveBranch(const struct branchInfo *b)
{
    return b->targ >= 0;
}

// One parsed message together with its origin. msg, payload and type are borrowed: readControlMsg
// releases them after dispatch returns, so a handler must copy what it wants to keep.
struct Route {
    int fd;
    int fdIx; /* branch index, -1 for the controller */
    struct apInfo *ap;
    XMLRPC_REQUEST msg;
    const char *payload;
    int len;
    const char *type;
};

// Forwards the payload bytes as received, so members this process does not read still reach the
// branches.
void relayDown(const Route &r)
{
    distributeControlMsg(r.ap, nullptr, r.payload, r.len, nullptr, nullptr);
}
// Sends the received bytes unchanged towards the controller, where formControlMsg is used for
// replies that originate here.
void passUp(const Route &r)
{
    sendControlMsg(r.ap, nullptr, r.payload, r.len);
}

/* Reads nid, pe and pid; true with all three of the same length. */
struct Triples {
    // The arrays belong to this struct and are freed with it. Copying it would free them twice, so
    // it is passed by reference.
    int *nid = nullptr, *pe = nullptr, *pid = nullptr;
    int n = 0;
    ~Triples()
    {
        free(nid);
        free(pe);
        free(pid);
    }
};

// A count still negative after the lookup stands for a missing array. With missingIsEmpty it
// becomes 0, otherwise the message is refused. On failure t.n stays 0, and arrays already fetched
// are still freed by t's destructor.
bool readTriples(XMLRPC_REQUEST msg, Triples &t, bool missingIsEmpty)
{
    int cn = -1, cp = -1, cq = -1;
    t.nid = lz_getIntArray(msg, "nid", &cn);
    t.pe = lz_getIntArray(msg, "pe", &cp);
    t.pid = lz_getIntArray(msg, "pid", &cq);
    if (missingIsEmpty) {
        cn = cn < 0 ? 0 : cn;
        cp = cp < 0 ? 0 : cp;
        cq = cq < 0 ? 0 : cq;
    } else {
        // All three arrays are checked before giving up, so the log names each one that is
        // missing.
        bool ok = true;
        if (cn < 0) {
            LOG("nid\n");
            ok = false;
        }
        if (cp < 0) {
            LOG("pe\n");
            ok = false;
        }
        if (cq < 0) {
            LOG("pid\n");
            ok = false;
        }
        if (!ok)
            return false;
    }
    // Entry i of the three arrays describes one process, so lengths must agree: counts 3, 3, 2 are
    // refused, and so are 0, 4, 4 after a missing nid was taken as empty.
    if (cn != cp || cn != cq) {
        LOG("Array size mismatch\n");
        return false;
    }
    t.n = cn;
    return true;
}

// Tests one report flag, chosen by member pointer, over the live branches. With no live branch the
// result is true, so a leaf of the tree never waits.
bool allBranches(const struct apInfo *ap, int16_t branchInfo::*flag)
{
    for (const auto &b : ap->branch)
        if (liveBranch(&b) && !(b.*flag))
            return false;
    return true;
}

// Handles both directions of a context switch. An order from the controller is carried out locally
// and relayed; the answers from the branches are collected in ctxswState, and one combined result
// goes up when the last has arrived.
void doCtxsw(const Route &r, bool match)
{
    struct apInfo *ap = r.ap;
    if (!match) {
        LOG("ZORLMSG_CTXSW message with bad apid\n");
        return;
    }
    int f;
    if (r.fdIx < 0) {
        ap->ctxswResult = 0;
        bool rejected = false;
        // A live branch still at 0 has not answered yet, so a new order is turned away with
        // CTXSW_STARTING and the branch states are left alone.
        for (const auto &b : ap->branch)
            if (liveBranch(&b) && b.ctxswState == 0)
                rejected = true;
        int freeEntries = 0;
        int result = 0;
        if (rejected) {
            result = CTXSW_STARTING;
        } else {
            for (auto &b : ap->branch) {
                // 0 marks an answer as outstanding. Empty slots start as done, so the collecting
                // loop further down need not tell them apart.
                b.ctxswState = liveBranch(&b) ? 0 : CTXSW_DONE;
                freeEntries += !liveBranch(&b);
            }
            int action = lz_getInt(r.msg, "action", &f);
            if (f != 1) {
                LOG("Bad message from controller\n");
                result = CTXSW_FAIL;
            } else {
                DEBUG(DBG_ADMIN, "Controller sent ZORLMSG_CTXSW %d (%s) apid %llu\n", action,
                      ctxswName(action), (unsigned long long)ap->apid);
                result = action == CTXSW_IN || action == CTXSW_OUT
                             ? shepOps.contextSwitch(ap, action)
                             : CTXSW_FAIL;
            }
            ap->ctxswResult = result;
        }
        // Nobody below will trigger a reply in these two cases, so it is sent at once. Otherwise
        // the order is relayed even if the local switch failed, and the local result is merged in
        // when the branches have answered.
        if (rejected || freeEntries == MAX_BRANCH) {
            DEBUG(DBG_ADMIN, "%s reply %d apid %llu\n",
                  result == CTXSW_STARTING ? "Rejected - not ready to switch"
                                           : "Single node context switch is done",
                  result, (unsigned long long)ap->apid);
            formControlMsg(ZORLMSG_CTXSW, ap, nullptr, result);
        } else {
            relayDown(r);
        }
        return;
    }
    struct branchInfo *b = &ap->branch[r.fdIx];
    int action = lz_getInt(r.msg, "action", &f);
    if (f != 1) {
        LOG("Bad message from controlled nid %d\n", b->targ);
        // An unreadable answer counts as a failure, so the branch is still recorded as having
        // answered and the others are not held up.
        action = CTXSW_FAIL;
    }
    DEBUG(DBG_ADMIN, "Branch %d sent ZORLMSG_CTXSW %d (%s) apid %llu\n", r.fdIx, action,
          ctxswName(action), (unsigned long long)ap->apid);
    // From a branch these two are requests rather than answers; they go up without touching
    // ctxswState.
    if (action == CTXSW_IN || action == CTXSW_OUT) {
        formControlMsg(ZORLMSG_CTXSW, ap, nullptr, action);
        return;
    }
    if (action != CTXSW_DONE && action != CTXSW_STARTING && action != CTXSW_FAIL) {
        LOG("Context switching action %d is not supported\n", action);
        formControlMsg(ZORLMSG_CTXSW, ap, nullptr, CTXSW_FAIL);
        return;
    }
    b->ctxswState = static_cast<int16_t>(action);
    bool any4 = false, any99 = false;
    for (const auto &e : ap->branch) {
        // Any other state means that an answer is outstanding; the branch that delivers the last
        // one gets past this loop.
        if (e.ctxswState != CTXSW_DONE && e.ctxswState != CTXSW_STARTING &&
            e.ctxswState != CTXSW_FAIL)
            return;
        any4 |= e.ctxswState == CTXSW_STARTING;
        any99 |= e.ctxswState == CTXSW_FAIL;
    }
    // Starting outranks failure, and failure outranks done: states 3, 99, 4 combine to 4, while 3,
    // 99, 3 combine to 99.
    int combined = any4 ? CTXSW_STARTING : any99 ? CTXSW_FAIL : CTXSW_DONE;
    int local = ap->ctxswResult;
    if (local == 0) {
        LOG("Local ctx switch not done\n");
        local = CTXSW_FAIL;
    }
    // A local failure or starting replaces the branches' result unless that is already starting:
    // branches 3 with local 99 send 99, branches 99 with local 4 send 4.
    if (combined != CTXSW_STARTING && (local == CTXSW_FAIL || local == CTXSW_STARTING))
        combined = local;
    DEBUG(DBG_ADMIN, "All branches/local ctx switch done: apid %llu\n",
          (unsigned long long)ap->apid);
    formControlMsg(ZORLMSG_CTXSW, ap, nullptr, combined);
}

// Adds a branch's exit report to the application's totals and triggers the exit barrier once all
// live branches have reported and no local process is present. Reports from the controller or for
// another apid are ignored.
void doExit(const Route &r, bool match)
{
    struct apInfo *ap = r.ap;
    if (r.fdIx < 0 || !match)
        return;
    struct branchInfo *b = &ap->branch[r.fdIx];
    b->syncReported = 1;
    b->exitReported = 1;
    int f;
    uint64_t ut = lz_getU64(r.msg, "utime", &f);
    // Without utime the rest of the report is not read. A missing stime, in contrast, costs only
    // that value.
    if (f != 1) {
        LOG("get utime error\n");
    } else {
        ap->utime += ut;
        uint64_t st = lz_getU64(r.msg, "stime", &f);
        if (f != 1)
            LOG("get stime error\n");
        else
            ap->stime += st;
        int n = 0;
        int *codes = lz_getIntArray(r.msg, "exitarray", &n);
        if (codes)
            mergeInfo(ap->exitCodes, 4, reinterpret_cast<uint32_t *>(codes), n, MERGE_EXIT_CODES);
        free(codes);
        int *sigs = lz_getIntArray(r.msg, "sigarray", &n);
        if (sigs)
            mergeInfo(ap->exitSignals, 4, reinterpret_cast<uint32_t *>(sigs), n, MERGE_SIGNALS);
        free(sigs);
    }
    /* The barrier check runs whatever this branch's report lacked: its exit is counted. */
    if (allBranches(ap, &branchInfo::exitReported) && !shepOps.localPresent(ap)) {
        DEBUG(DBG_GENERAL, "Exit barrier trigger in readControlMsg\n");
        shepOps.exitBarrier(ap);
    }
}

// An order coming up from a branch is passed to the controller at most once per kind; one coming
// down is recorded and relayed. match is a pointer because an order from above is accepted
// whatever apid it carries.
void doKillapid(const Route &r, bool *match)
{
    struct apInfo *ap = r.ap;
    int f;
    int flags = lz_getInt(r.msg, "flags", &f);
    if (f != 1)
        flags = KILL_BOTH;
    // The bits in killApidSent are crossed relative to the message flags: flag 1 gives bit 2 and
    // flag 2 gives bit 1. KILL_BOTH gives 3, and KILL_TAKEN uses the separate bit 4.
    uint32_t bits =
        ((flags & KILL_EXITED_NO_NOTICE) ? 2u : 0u) | ((flags & KILL_SIGNALED) ? 1u : 0u);
    if (r.fdIx >= 0) {
        DEBUG(DBG_GENERAL, "Passing message %s to the controller\n", r.type);
        // Passed up only if it adds a kind not sent yet: with 1 already sent, an order for 3 goes
        // up and a repeated 1 does not.
        if ((ap->killApidSent & bits) != bits) {
            passUp(r);
            ap->killApidSent |= bits;
        }
        return;
    }
    if (ap->toolHelp) {
        DEBUG(DBG_GENERAL, "Tool helper acting on message %s and distributing it\n", r.type);
        // The relay has to come before the exit, or the branches would not get the order.
        relayDown(r);
        exit(0);
    }
    *match = true;
    int sig = lz_getInt(r.msg, "signal", &f);
    if (f != 1) {
        LOG("type of signalis not INT32 or signal number not given\n");
        sig = KILL_DEFAULT_SIGNAL;
    }
    ap->pendingSignal = sig;
    // Signal 0 is stored and relayed but neither abandons the executable nor starts the kill time.
    if (sig) {
        ap->killApidSent |= KILL_TAKEN;
        ap->aout.aoutState = APINFO_AOUT_ABANDONED;
        ap->killTime = time(nullptr);
    }
    DEBUG(DBG_GENERAL, "Acting on message %s and distributing it\n", r.type);
    relayDown(r);
    shepOps.localPresent(ap);
}

// Answers the order with a reason. The nonzero chkpntState then keeps doChkpntrep from passing up
// further replies until a new order resets it.
void chkpntRefuse(struct apInfo *ap, const char *why)
{
    char text[256];
    snprintf(text, sizeof text, "[NID %d] Apid %llu ZORLMSG_CHKPNT message %s", zlLog.nid,
             (unsigned long long)ap->apid, why);
    formControlMsg(ZORLMSG_CHKPNTREP, ap, text, 0);
    ap->chkpntState = 1;
}

// Both values are nonzero, which is what marks the reply as sent; they differ only by whether the
// order asked for a kill.
int chkpntFinal(const struct apInfo *ap)
{
    return (ap->chkpntFlags & CHKPNT_KILL) ? 2 : 4;
}

// Validates a checkpoint order, then relays it, or answers directly when there are no branches.
// chkpntState 0 means that a reply is still owed upwards.
void doChkpnt(const Route &r, bool match)
{
    struct apInfo *ap = r.ap;
    if (!match) {
        LOG("ZORLMSG_CHKPNT message with bad apid\n");
        chkpntRefuse(ap, "with bad apid");
        return;
    }
    int f;
    int flags = lz_getInt(r.msg, "flags", &f);
    if (f != 1 || flags <= 0) {
        LOG("ZORLMSG_CHKPNT message with bad flags\n");
        chkpntRefuse(ap, "with bad flags");
        return;
    }
    if ((flags & CHKPNT_KILL) && (flags & CHKPNT_PERIODIC)) {
        LOG("ZORLMSG_CHKPNT message kill and periodic flags set\n");
        chkpntRefuse(ap, "kill and periodic flags set");
        return;
    }
    ap->chkpntFlags = flags;
    ap->chkpntState = 0;
    bool anyLive = false;
    for (auto &b : ap->branch) {
        // Empty slots count as reported from the start. This has to happen before the relay so
        // that old reports are not mistaken for answers to this order.
        b.chkpntReported = !liveBranch(&b);
        anyLive |= liveBranch(&b);
    }
    if (!anyLive) {
        formControlMsg(ZORLMSG_CHKPNTREP, ap, nullptr, 0);
        // chkpntFinal reads chkpntFlags, so it must run before those are cleared below.
        ap->chkpntState = chkpntFinal(ap);
    } else {
        DEBUG(DBG_GENERAL, "Acting on message %s and distributing it\n", r.type);
        relayDown(r);
    }
    LOG("Apid %llu checkpoint flags %d, %s%s%s%s%s%s\n", (unsigned long long)ap->apid, flags,
        (flags & CHKPNT_KILL) ? "Kill " : "", (flags & CHKPNT_PERIODIC) ? "Periodic " : "",
        (flags & CHKPNT_BEGIN) ? "Begin " : "", (flags & CHKPNT_END) ? "End " : "",
        (flags & CHKPNT_ERROR) ? "Error " : "", (flags & CHKPNT_TERMINATE) ? "Terminate " : "");
    if (flags & (CHKPNT_END | CHKPNT_ERROR | CHKPNT_TERMINATE)) {
        ap->chkpntFlags = 0;
        ap->chkpntState = 0;
    }
}

// Branch replies are not merged: the message that goes up is the one whose arrival meets the
// condition, and only while chkpntState is 0.
void doChkpntrep(const Route &r, bool match)
{
    struct apInfo *ap = r.ap;
    if (r.fdIx >= 0 && match)
        ap->branch[r.fdIx].chkpntReported = 1;
    int f;
    int flags = lz_getInt(r.msg, "flags", &f);
    if (f == 1 && (flags & CHKPNTREP_INTERMEDIATE)) {
        if (ap->chkpntState == 0) {
            passUp(r);
            ap->chkpntState = 1;
        }
        return;
    }
    for (const auto &b : ap->branch)
        if (liveBranch(&b) && b.fd > 0 && !b.chkpntReported)
            return;
    if (ap->chkpntState == 0) {
        passUp(r);
        ap->chkpntState = chkpntFinal(ap);
    }
}

void doApplli(const Route &r)
{
    struct apInfo *ap = r.ap;
    // Relayed before the local checks, so branches get the request even when nothing applies here.
    relayDown(r);
    int f;
    int request = lz_getInt(r.msg, "request", &f);
    if (f != 1)
        request = -1;
    int n = -1;
    int *targets = lz_getIntArray(r.msg, "target", &n);
    // From here f tells whether the signal was found; a missing request has already been folded
    // into -1.
    int sig = lz_getInt(r.msg, "signal", &f);
    if (request != APPLLI_SIGNAL) {
        LOG("applli request number is unsupported\n");
    } else if (!targets || n <= 0) {
        LOG("Apid %lld ZORL_APP_LLI_ZORL_REQ_SIGNAL provided no PE target list\n",
            (long long)ap->apid);
        LOG("applli no PE target given\n");
    } else if (f != 1) {
        LOG("Apid %lld ZORL_APP_LLI_ZORL_REQ_SIGNAL provided no signal value\n",
            (long long)ap->apid);
        LOG("applli no signal value given\n");
    } else {
        // A negative first target selects every PE. Otherwise one target in the local range is
        // enough: with firstPeHere 8 and pesHere 4, PE 11 matches and PE 12 does not.
        bool here = targets[0] < 0;
        for (int i = 0; !here && i < n; i++)
            here = targets[i] >= ap->firstPeHere && targets[i] < ap->firstPeHere + ap->pesHere;
        if (here)
            ap->pendingSignal = sig;
    }
    free(targets);
}

// Starts collecting the process map: resets the reports, relays the request, then adds the local
// processes. The replies of the branches come in through doProcmaprep.
void doProcmap(const Route &r)
{
    struct apInfo *ap = r.ap;
    mergeNidPid(&ap->gatherMap, 0, 1, nullptr, nullptr, nullptr);
    ap->gatherMap.state = PROCMAP_GATHERING;
    // Marks slots without a connection as reported. It runs before the relay, so the marks are in
    // place when replies are read.
    for (auto &b : ap->branch)
        b.procmapReported = b.fd < 1 ? 1 : 0;
    relayDown(r);
    int n = ap->pesHere > 0 ? ap->pesHere : 0;
    if (n) {
        int32_t *pids = static_cast<int32_t *>(calloc(n, sizeof *pids));
        int32_t *nids = static_cast<int32_t *>(calloc(n, sizeof *nids));
        int32_t *pes = static_cast<int32_t *>(calloc(n, sizeof *pes));
        if (!pids || !nids || !pes)
            PANIC("procmap allocation failed\n");
        // The array comes zeroed from calloc, so a pid the operation does not fill in stays 0.
        shepOps.getLocalPids(ap, pids, n);
        for (int i = 0; i < n; i++) {
            nids[i] = zlLog.nid;
            // Local processes have consecutive PE numbers: firstPeHere 8 with two processes gives
            // PEs 8 and 9.
            pes[i] = ap->firstPeHere + i;
        }
        mergeNidPid(&ap->gatherMap, n, 0, pes, nids, pids);
        free(pids);
        free(nids);
        free(pes);
    }
    // True here when no live branch is left to wait for; otherwise doProcmaprep sends the reply
    // after the last report.
    if (allBranches(ap, &branchInfo::procmapReported)) {
        ap->gatherMap.state |= PROCMAP_LOCAL_ADDED;
        formControlMsg(ZORLMSG_PROCMAPREP, ap, nullptr, 0);
    }
}

void doProcmaprep(const Route &r)
{
    struct apInfo *ap = r.ap;
    // Set before the arrays are read, so a branch with unusable data still counts and cannot stall
    // the collection.
    if (r.fdIx >= 0)
        ap->branch[r.fdIx].procmapReported = 1;
    Triples t;
    // Missing arrays are taken as empty, so a branch without processes is a valid report.
    // Mismatched lengths are logged and not merged.
    if (readTriples(r.msg, t, true) && t.n > 0)
        mergeNidPid(&ap->gatherMap, t.n, 0, t.pe, t.nid, t.pid);
    bool all = true;
    for (const auto &b : ap->branch)
        all &= !liveBranch(&b) || b.procmapReported;
    if (all) {
        ap->gatherMap.state |= PROCMAP_LOCAL_ADDED;
        formControlMsg(ZORLMSG_PROCMAPREP, ap, nullptr, 0);
    }
}

// Chooses the handler by method name. The types tested first use the apid comparison in match;
// those after them are accepted regardless, which is why match is set to true midway. Moving a
// type across that point changes whether its apid is checked.
void dispatch(const Route &r, bool *match)
{
    struct apInfo *ap = r.ap;
    const char *t = r.type;
    if (!strcmp(t, ZORLMSG_CTXSW))
        return doCtxsw(r, *match);
    if (!strcmp(t, ZORLMSG_EXPORTED)) {
        if (r.fdIx >= 0 && *match)
            ap->branch[r.fdIx].syncReported = 1;
        return;
    }
    if (!strcmp(t, ZORLMSG_EXIT))
        return doExit(r, *match);
    if (!strcmp(t, ZORLMSG_KILLAPID))
        return doKillapid(r, match);
    if (!strcmp(t, ZORLMSG_CHKPNT))
        return doChkpnt(r, *match);
    if (!strcmp(t, ZORLMSG_CHKPNTREP))
        return doChkpntrep(r, *match);
    /* The rest carry no apid of their own to check. */
    *match = true;
    if (!strcmp(t, ZORLMSG_APPLLI))
        return doApplli(r);
    if (!strcmp(t, ZORLMSG_EXPORTREADY)) {
        // Set before answerStartup runs, so that operation already sees the barrier as released.
        ap->exportReady = 1;
        relayDown(r);
        if (ap->lliAppStart)
            shepOps.answerStartup(ap);
        DEBUG(DBG_GENERAL, "App %llu released from startup barrier\n",
              (unsigned long long)ap->apid);
        return;
    }
    if (!strcmp(t, ZORLMSG_EXITCONFIRM))
        return;
    if (!strcmp(t, ZORLMSG_MSGFATAL) || !strcmp(t, ZORLMSG_MSGINFO) ||
        !strcmp(t, ZORLMSG_MSGDIAG) || !strcmp(t, ZORLMSG_STDERR) || !strcmp(t, ZORLMSG_STDOUT))
        return passUp(r);
    if (!strcmp(t, ZORLMSG_MSGWARN)) {
        int f;
        int throttle = lz_getInt(r.msg, "throttle", &f);
        if (f != 1)
            throttle = 0;
        // A throttle of 0 always goes up. Otherwise one bit already in warningsSent holds the
        // message back: after class 1, another 1 is dropped, while 2 passes and leaves 3 recorded.
        if (!(static_cast<uint32_t>(throttle) & ap->warningsSent))
            passUp(r);
        ap->warningsSent |= static_cast<uint32_t>(throttle);
        return;
    }
    if (!strcmp(t, ZORLMSG_NIDPID)) {
        if (r.fdIx >= 0)
            ap->branch[r.fdIx].syncReported = 1;
        Triples tr;
        // Unlike in a procmap reply, a missing array is an error here. The branch has been marked
        // as reported either way.
        if (readTriples(r.msg, tr, false) && tr.n > 0)
            mergeNidPid(&ap->localMap, tr.n, 0, tr.pe, tr.nid, tr.pid);
        return;
    }
    if (!strcmp(t, ZORLMSG_NIDPIDCONF)) {
        // Branches get the confirmed list first, even if the arrays turn out to be unusable here.
        relayDown(r);
        Triples tr;
        if (readTriples(r.msg, tr, false)) {
            mergeNidPid(&ap->localMap, tr.n, 1, tr.pe, tr.nid, tr.pid);
            // The merge must precede delivery, and exportReady is set only after both. An
            // unreadable list leaves it untouched.
            shepOps.deliverProcList(ap);
            ap->exportReady = 1;
        }
        return;
    }
    if (!strcmp(t, ZORLMSG_STDERRCONF) || !strcmp(t, ZORLMSG_STDOUTCONF))
        return relayDown(r);
    if (!strcmp(t, ZORLMSG_PROCMAP))
        return doProcmap(r);
    if (!strcmp(t, ZORLMSG_PROCMAPREP))
        return doProcmaprep(r);
    if (!strcmp(t, ZORLMSG_TOOLHELPREP)) {
        if (r.fdIx >= 0)
            ap->branch[r.fdIx].syncReported = 1;
        int f;
        const char *text = lz_getString(r.msg, "msgtext", &f);
        // The reply is kept only when toolInUse is a valid index into the tool array.
        if (f == 1 && ap->tool && ap->toolInUse >= 0 && ap->toolInUse < ap->toolCap) {
            struct toolInfo *ti = &ap->tool[ap->toolInUse];
            // The slot owns its reply, so an earlier one is released before the new copy replaces
            // it.
            free(ti->reply);
            ti->reply = strdup(text);
            LOG("toolhelprep message %s\n", text);
        }
        return;
    }
    LOG("Message <%s> not supported\n", t);
}

} // namespace

// The entries are matched by position, so their order must follow the members of struct shepOps.
// The handlers above call through this table, and these stubs answer as long as an entry has not
// been replaced.
struct shepOps shepOps = {
    stubContextSwitch, stubLocalPresent, stubExitBarrier, stubLocalAout,
    stubGetLocalPids,  stubAp,           stubAp,          stubAp,
};

// Turns a receive status into text for the controller, or returns null if there is nothing to tell
// it. The text lives in a static buffer that the next call overwrites, and callers must not free
// it.
const char *recvAttMsgErr(const char *name, int status, int fd, const char *kind,
                          const struct sockaddr_in *peer, int isBlock)
{
    static char text[256];
    const char *addr = peer ? inet_ntoa(peer->sin_addr) : "unknown";
    int port = peer ? ntohs(peer->sin_port) : -1;
    // A closed connection is logged only; the null result keeps readControlMsg from reporting it
    // as fatal.
    if (status == -1) {
        LOG("%s: Connection closed on %s socket fd %d from %s, port %d\n", name, kind, fd, addr,
            port);
        return nullptr;
    }
    // -1 and -2 have meanings of their own; any other negative status is a negated errno, so on
    // Linux -104 is printed as the text for ECONNRESET.
    if (status == -2)
        snprintf(text, sizeof text, "%s: Short read on %s socket fd %d from %s, port %d", name,
                 kind, fd, addr, port);
    else if (status < 0)
        snprintf(text, sizeof text,
                 "%s: System returned error %s on %s socket fd %d from %s, port %d", name,
                 strerror(-status), kind, fd, addr, port);
    else if (status == 0 && !isBlock)
        snprintf(text, sizeof text, "%s: Empty read on %s socket fd %d from %s, port %d", name,
                 kind, fd, addr, port);
    else
        return nullptr;
    LOG("%s\n", text);
    return text;
}

// Reads one message from fd and handles it. Returns 1 when something was consumed, including a
// message that was dropped or could not be parsed, and 0 when nothing usable arrived. The payload
// and header are freed on every path that returns.
int readControlMsg(int fd, struct apInfo *ap)
{
    int status = 0;
    struct msgHdr *hdr = nullptr;
    struct sockaddr_in from;
    char *payload = recvAttMsg(fd, &status, &hdr, &from);
    // The header can be null, so it is tested before its magic is compared.
    bool isBlock = hdr && !memcmp(hdr->magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN);
    int fdIx = -1;
    if (ap)
        for (int i = 0; i < MAX_BRANCH; i++)
            if (ap->branch[i].fd == fd && fd >= 0) {
                fdIx = i;
                break;
            }

    if (!payload) {
        if (ap) {
            const struct sockaddr_in *peer = fd == ap->controlFd ? &ap->peer
                                             : fdIx >= 0         ? &ap->branch[fdIx].addr
                                                                 : nullptr;
            // An executable block may be empty, so status 0 is no error for one.
            const char *text =
                recvAttMsgErr("readControlMsg", status, fd, "TCP", peer, isBlock && status == 0);
            if (text)
                replyMsgFatal(ap->controlFd, text);
        }
    }
    if (!ap) {
        // Without an application the message is read off the link and discarded; the result only
        // tells whether there was one.
        bool got = payload || (isBlock && status == 0);
        free(payload);
        free(hdr);
        return got;
    }
    if (isBlock && (payload || status == 0) && fd != ap->controlFd) {
        /* Executables come down from the controller only: a branch cannot plant one here. */
        LOG("Apid %llu executable block %d from branch fd %d dropped\n",
            (unsigned long long)ap->apid, hdr->blockNum, fd);
        free(payload);
        free(hdr);
        return 1;
    }
    if (isBlock && (payload || status == 0)) {
        int len = static_cast<int>(hdr->length);
        char *err = nullptr;
        // The block goes to the branches before the local copy is attempted, and whether or not
        // its command is the one wanted here.
        if (distributeControlMsg(ap, nullptr, payload, len, hdr, &err) < 0 && err)
            replyMsgFatal(ap->controlFd, err);
        free(err);
        // Only blocks for this process's command, or for all commands, are kept here, and only
        // while a transfer is set up.
        if (ap->xfer && (hdr->blockCmd == static_cast<int16_t>(ap->cmdIndex) ||
                         hdr->blockCmd == LZ_BLK_ALLCMDS)) {
            const char *text = shepOps.localAout(ap, hdr, payload, len);
            DEBUG(DBG_GENERAL, "localAout() copy of block %d length %d msg %s\n",
                  ap->xfer->lastBlock, len, text ? text : "none");
            if (text)
                LOG("%s\n", text);
        }
        free(payload);
        free(hdr);
        return 1;
    }
    if (!payload) {
        DEBUG(DBG_GENERAL, "Pid %d: Null buffer from recvAttMsg\n", static_cast<int>(getpid()));
        if (status == -1)
            DEBUG(DBG_GENERAL, "Connection reset by peer\n");
        free(hdr);
        return 0;
    }
    int len = status; /* the payload length, framed or not */
    XMLRPC_REQUEST msg = lz_parseMsg(payload, len);
    if (!msg) {
        LOG("XMLRPC_REQUEST_FromXML failure\n");
    } else {
        const char *type = lz_msgType(msg);
        if (!type) {
            LOG("get method name error\n");
        } else {
            int f;
            uint64_t apid = lz_getU64(msg, "apid", &f);
            // A missing apid is compared as 0, so it does not match an application with a nonzero
            // apid.
            if (f != 1)
                apid = 0;
            bool match = apid == ap->apid;
            DEBUG(DBG_GENERAL,
                  "readControlMsg from fdIx %d (%s): apid %llu match %d message <%s>\n", fdIx,
                  fdIx < 0 ? "controller" : "branch", (unsigned long long)apid, match, type);
            Route r{fd, fdIx, ap, msg, payload, len, type};
            dispatch(r, &match);
            // Tested after dispatch, because a handler can accept a message whose apid differs by
            // setting match.
            if (!match)
                LOG("this apid %llu declared apid %llu\n", (unsigned long long)ap->apid,
                    (unsigned long long)apid);
        }
        if (zlLog.debugMask & DBG_PORTS) {
            int xl = 0;
            char *xml = lz_msgToXML(msg, &xl);
            if (xml)
                LOG("pbuf: %s\n", xml);
            free(xml);
        }
        lz_freeMsg(msg);
    }
    free(payload);
    free(hdr);
    return 1;
}
