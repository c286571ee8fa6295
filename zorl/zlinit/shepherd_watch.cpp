/*
 * Supervision: the shepherd reaps its children as they exit, walks the
 * application's processes (delivering a pending signal, killing what was
 * left behind by a parent that exited), guards the walk with an alarm,
 * polls its control links and the PEs' channels, and holds the start-up
 * barrier until every branch and every local PE has reported.
 */
#include <errno.h>
#include <kanto/kanto.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zorl/appif.h>

#include "comblock.h"
#include "lli.h"
#include "shepherd.h"
#include "vyx.h"
#include "zldaemon.h"
#include "zlevent.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

namespace shep
{

// Waits in repeated passes: checkControlSockets polls the links and channels, isAppPresent walks
// the processes, and startupBarrier alternates between them. This pointer gives the signal
// handlers their application; while it is null, onChild reaps nothing and onAlarm writes nothing.
// SIGCHLD is let in around the poll and held off during the walk, so exit records do not change
// under it. A signal meant for the application is left in ap->pendingSignal, and the next walk
// delivers it.
struct apInfo *current;

namespace
{

// Polling passes in a row that saw POLLERR or POLLNVAL; one pass without them resets it.
int pollErrors;

/* What the alarm handler writes: built when the alarm is armed, so the handler only writes. */
struct {
    // Built once and kept, so later walks arm the alarm without allocating again.
    char *frame;
    int len;
} alarmOut;

/* Reaps and records every child that has exited by now. */
void reapExited(struct apInfo *ap)
{
    for (;;) {
        siginfo_t o;
        // With WNOHANG and no exited child, waitid succeeds without naming one, so si_pid must be
        // zero beforehand to show that.
        memset(&o, 0, sizeof o);
        // WNOWAIT only looks: the child stays waitable, and pidExit can still collect its status.
        if (waitid(P_ALL, 0, &o, WEXITED | WNOHANG | WNOWAIT) < 0 || o.si_pid == 0)
            break;
        // Going on after a failure could find the same child again without end.
        if (!pidExit(ap, o.si_pid))
            break;
    }
}

// The caller owns the returned frame and frees it; null means the message could not be converted
// or framed.
char *frameOf(XMLRPC_REQUEST m, int *total)
{
    int len = 0;
    char *xml = lz_msgToXML(m, &len);
    char *frame = xml ? lz_frameMsg(xml, len, total, nullptr) : nullptr;
    free(xml);
    return frame;
}

void armAlarm(struct apInfo *ap)
{
    if (!alarmOut.frame) {
        char text[64];
        snprintf(text, sizeof text, "Apid %llu /proc/pid read timeout alarm",
                 (unsigned long long)(ap ? ap->apid : 0));
        // The choice mirrors onAlarm: with noAbort it rearms and goes on, otherwise it ends the
        // shepherd.
        XMLRPC_REQUEST m = zd.noAbort
                               ? formUserMsg(ZORLMSG_MSGINFO, "%s. Alarm reset.", text)
                               : formUserMsg(ZORLMSG_MSGFATAL, "%s. Application aborted.", text);
        alarmOut.frame = frameOf(m, &alarmOut.len);
        lz_freeMsg(m);
    }
    // A new alarm replaces the pending one, so each walk gets the full time: alarmSecs, or 20
    // seconds when that is not positive.
    alarm(zd.alarmSecs > 0 ? zd.alarmSecs : 20);
}

/* A control link that read nothing: kept while TCP says it is established and it had no hang-up. */
void lostLink(struct apInfo *ap, int fd, short ev, int fdIx)
{
    if (ev & (POLLNVAL | POLLERR | POLLHUP))
        LOG("Poll revent %s %s %s on control socket fd %d\n", (ev & POLLNVAL) ? "POLLNVAL" : "",
            (ev & POLLERR) ? "POLLERR" : "", (ev & POLLHUP) ? "POLLHUP" : "", fd);
    else
        DEBUG(DBG_GENERAL, "zero len msg on control socket %d\n", fd);
    unsigned char info[128] = {0};
    const char *text = lz_getTcpInfo(fd, info);
    // tcp_info begins with the connection state, and 1 is established.
    int state = info[0];
    if (text)
        LOG("%s\n", text);
    if (!text && state == 1) {
        LOG("controlFd %d tcp_info state %d (%s)\n", fd, state, "established");
        if (!(ev & (POLLNVAL | POLLERR | POLLHUP)))
            return;
    }
    close(fd);
    // Losing either kind of link ends the local application: the next isAppPresent sends this
    // SIGKILL to its processes.
    ap->pendingSignal = SIGKILL;
    ap->aout.aoutState = APINFO_AOUT_ABANDONED;
    // A negative index stands for the controller. No message can go up any more, and controlFd at
    // -1 stops the loops that wait on it.
    if (fdIx < 0) {
        DEBUG(DBG_GENERAL, "Apid %llu Lost control socket\n", (unsigned long long)ap->apid);
        ap->controlFd = -1;
        return;
    }
    struct branchInfo *b = &ap->branch[fdIx];
    // A tool helper's branch that has already reported its start may go without a fatal message.
    if (!(ap->toolHelp && b->syncReported))
        msgFatal(ap, "Apid %llu: Lost contact with controlled node %d",
                 (unsigned long long)ap->apid, b->targ);
    DEBUG(DBG_GENERAL, "Apid %llu Lost contact with controlled node %d\n",
          (unsigned long long)ap->apid, b->targ);
    // Clearing the target also takes the branch out of branchesDone, so the start-up barrier does
    // not wait for a lost node.
    b->targ = -1;
    b->fd = -1;
}

bool branchesDone(const struct apInfo *ap)
{
    // Unused and lost branches count as done, so a node without branches gets true at once.
    for (const auto &b : ap->branch)
        if (b.targ >= 0 && b.fd >= 0 && !b.syncReported)
            return false;
    return true;
}

// Returns 1 when the branches are done, 0 when the controller is gone or no local process is left.
// Each round polls the links first and then walks the processes.
int awaitBranches(struct apInfo *ap)
{
    for (;;) {
        if (branchesDone(ap))
            return 1;
        checkControlSockets(ap);
        if (ap->controlFd <= 0 || !isAppPresent(ap, 0))
            return 0;
    }
}

} // namespace

/* Every exited child, also those whose notices merged into one. */
void onChild(int, siginfo_t *si, void *)
{
    if (si->si_code == CLD_STOPPED || si->si_code == CLD_CONTINUED || si->si_code == CLD_TRAPPED ||
        !current)
        return;
    // The handler can run between a failed call and the reading of its errno, as around the poll
    // in checkControlSockets.
    int saved = errno;
    reapExited(current);
    errno = saved;
}

void onAlarm(int)
{
    struct apInfo *ap = current;
    if (alarmOut.frame && ap && ap->controlFd >= 0) {
        ssize_t w = write(ap->controlFd, alarmOut.frame, alarmOut.len);
        (void)w;
    }
    // _exit skips the exit handlers and stdio flushing, which are not usable from a signal
    // handler. 101 is the table's code for a hung shepherd.
    if (!zd.noAbort)
        _exit(101);
    // An alarm fires once, so it is set again; a walk that stays stuck repeats the message every
    // period.
    alarm(zd.alarmSecs > 0 ? zd.alarmSecs : 20);
}

void blockChild(int how)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    if (sigprocmask(how, &s, nullptr) < 0)
        LOGERR(errno, how == SIG_BLOCK ? "sigprocmask SIG_BLOCK\n" : "sigprocmask SIG_UNBLOCK\n");
}

namespace
{

/* A PE that died unannounced ends the whole application: the other nodes are told once. */
void orderKillOnUnannouncedExit(struct apInfo *ap)
{
    // KILL_TAKEN makes repeated calls harmless. With a single PE there is nobody else to tell, but
    // the flag is set all the same.
    if (ap->ifSignaled && !(ap->killApidSent & KILL_TAKEN)) {
        if (ap->totalPEs > 1)
            formControlMsg(ZORLMSG_KILLAPID, ap, nullptr, 0);
        ap->killApidSent |= KILL_TAKEN;
    }
}

} // namespace

// Returns how many of the application's processes are still there, zombies excluded. With three
// running and one left behind it gives 3, or 4 if countReparented is set. The caller's signal mask
// is restored at the end, so it may be called with SIGCHLD blocked or not.
int isAppPresent(struct apInfo *ap, int countReparented)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    DEBUG(DBG_PROCESS, "apid %llu ifSignaled %d flag 0x%x totalPEs %d killApidSent 0x%x\n",
          (unsigned long long)ap->apid, ap->ifSignaled, ap->placementFlags, ap->totalPEs,
          ap->killApidSent);
    orderKillOnUnannouncedExit(ap);
    int n = 0;
    int32_t *pids = getLocalPids(ap, &n, 0, 1);
    int present = 0, reparented = 0;
    armAlarm(ap);
    for (int i = 0; i < n; i++) {
        char state;
        int ppid;
        unsigned long ut, st;
        // A process that ended after the list was taken has no stat to read and is not counted.
        if (!readProcStat(pids[i], &state, &ppid, &ut, &st))
            continue;
        /*
         * A process of the application whose parent is neither the shepherd nor
         * another of its processes was left behind by a parent that exited
         * (re-parented to init, or to a reaper above the shepherd).
         */
        bool inApp = ppid == ap->shepherdPid;
        for (int k = 0; !inApp && k < n; k++)
            inApp = pids[k] == ppid;
        if (state == 'Z') {
            DEBUG(DBG_PROCESS, "pid %d is a zombie\n", pids[i]);
            // Only the parent can reap a zombie; one with another parent is left to that parent.
            if (ppid == getpid())
                pidExit(ap, pids[i]);
        } else if (ppid == 1 || !inApp) {
            DEBUG(DBG_DETAIL, "Apid %llu pid %d uid %d reparented to init -- killed\n",
                  (unsigned long long)ap->apid, pids[i], ap->uid);
            kill(pids[i], SIGKILL);
            reparented++;
            present += countReparented != 0;
        } else {
            DEBUG(DBG_PROCESS, "isAppPresent zlshepherd child pid %d\n", pids[i]);
            present++;
            // List writers are counted as present but get no signal, which is why startupBarrier
            // compares the count with runningWriters.
            int s = ap->pendingSignal;
            if (s && isListWriter(ap, pids[i])) {
                /* The list writers are the shepherd's, not the application's. */
            } else if (s && (!zd.diagSignal || s != zd.diagSignal ||
                             (ap->lliAppStart && ppid == ap->shepherdPid))) {
                LOG("Apid %llu uid %d sending %s to pid %d\n", (unsigned long long)ap->apid,
                    ap->uid, strsignal(s), pids[i]);
                kill(pids[i], s);
            } else if (s) {
                // The diagnostic signal goes only to the shepherd's direct children, and only with
                // lliAppStart set. For other processes their CPU times are sent up instead.
                XMLRPC_REQUEST m =
                    formUserMsg(ZORLMSG_MSGDIAG, "Application %llu resources: utime %lu, stime %lu",
                                (unsigned long long)ap->apid, ut, st);
                sendControlMsg(ap, m, nullptr, 0);
                lz_freeMsg(m);
            }
        }
    }
    alarm(0);
    free(pids);
    // Killed processes may take a moment to vanish, so the application still counts as present and
    // the caller looks again. If two were killed, a new /proc count of 1 gives 1, and a count of 0
    // gives 2.
    if (!present && reparented) {
        int c = 0;
        free(getFromProc(&c));
        DEBUG(DBG_PROCESS, "isAppPresent() init reparented pids %d, /proc pids %d\n", reparented,
              c);
        present = c ? c : reparented;
    }
    /*
     * A PE leaves its job container as it exits, before it is reaped: with
     * none left, take the exits whose SIGCHLD is still blocked, so that the
     * application's exit report has every code.
     */
    if (!present)
        reapExited(ap);
    /* Exits taken just now: the kill order goes before the exit report that may follow. */
    orderKillOnUnannouncedExit(ap);
    // Cleared after the walk, so a request is delivered in one pass and not repeated in the next.
    ap->pendingSignal = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    DEBUG(DBG_PROCESS, "isAppPresent() returns %d\n", present);
    return present;
}

void checkControlSockets(struct apInfo *ap)
{
    static int passes;
    if (ap->controlFd < 0)
        return;
    /* A failed controller or branch ends the application here. */
    handleNodeEvent(ap);
    if (ap->controlFd < 0)
        return;
    doMasterCommand(ap);
    // One pair pipe per PE, plus 36 for the controller, the branches, two outputs, the request
    // pipe and the reply pipe: 4 PEs give 40 slots.
    int cap = ap->pesHere + 36;
    struct pollfd *fds = static_cast<struct pollfd *>(calloc(cap, sizeof *fds));
    if (!fds)
        PANIC("No memory\n");
    int n = 0;
    auto add = [&](int fd) {
        // Closed descriptors are held as -1 and drop out here, so the calls below need no test of
        // their own.
        if (fd > 0 && n < cap)
            fds[n++] = {fd, POLLIN | POLLPRI, 0};
    };
    add(ap->controlFd);
    for (auto &b : ap->branch)
        if (b.targ >= 0 && b.fd >= 0)
            add(b.fd);
    add(masterOf(ap, 1));
    add(masterOf(ap, 2));
    add(ap->pipeFd);
    for (int j = 0; ap->pipes && j < ap->pesHere; j++)
        add(ap->pipes[j].pairPipe[0]);
    // Polled only while replies wait: a pipe with room is always writable and would make every
    // poll return at once.
    if (lliRepliesWaiting() && n < cap)
        fds[n++] = {ZORL_APP_LLI_REPLY_WRITE, POLLOUT, 0};
    int r = 0;
    blockChild(SIG_UNBLOCK);
    if (n) {
        // After the first recorded exit the wait is cut to 100 ms, so the remaining processes are
        // looked at often.
        if (ap->exitInfoNum > 0)
            zd.pollMs = 100;
        /* An incomplete request on the pipe channel is refused on time. */
        int ms = zd.pollMs;
        int stall = ap->pipeFd > 0 ? lliWaitMs() : -1;
        // The shorter wait wins: pollMs 10000 with a stall time of 300 waits 300 ms, and so does
        // an endless pollMs of -1.
        if (stall >= 0 && (ms < 0 || stall < ms))
            ms = stall;
        r = poll(fds, n, ms);
    }
    // Saved before blockChild and the logging can change it. EINTR is normal here, since SIGCHLD
    // is let in during the poll.
    int e = errno;
    blockChild(SIG_BLOCK);
    if (++passes % 10 == 0)
        DEBUG(DBG_PORTS, "CheckControlSockets count %d sel %d\n", passes, r);
    if (r < 0 && e != EINTR)
        PANIC("shepherd poll() error %s\n", strerror(e));
    bool error = false;
    for (int i = 0; r > 0 && i < n && ap->controlFd > 0; i++) {
        int fd = fds[i].fd;
        short ev = fds[i].revents;
        if (!ev)
            continue;
        if (takeOutputEvent(ap, fd, ev))
            continue;
        DEBUG(DBG_PORTS, "lliFd %d poll[%d].fd %d event 0x%x\n", ap->pipeFd, i, fd, ev);
        bool readable = ev & (POLLIN | POLLPRI | POLLHUP);
        if (ev & (POLLERR | POLLNVAL)) {
            error = true;
            // The count is from earlier passes: after 101 bad passes in a row it stands at 101,
            // and the next bad one panics.
            if (pollErrors > 100)
                PANIC("POLLERR or POLLNVAL (0x%x) on fd %d\n", ev, fd);
        }
        if (takePipeEvent(ap, fd, ev))
            continue;
        int fdIx = -1;
        for (int b = 0; b < MAX_BRANCH; b++)
            if (ap->branch[b].fd == fd)
                fdIx = b;
        // Handling an earlier event in this pass may have closed this link, and then the
        // descriptor matches nothing any more.
        if (fd != ap->controlFd && fdIx < 0)
            continue;
        // A result of zero, or an event with nothing to read, goes on to lostLink, which decides
        // whether the link is kept.
        if (readable && readControlMsg(fd, ap))
            continue;
        lostLink(ap, fd, ev, fd == ap->controlFd ? -1 : fdIx);
        if (ap->controlFd < 0)
            break;
    }
    free(fds);
    if (ap->pipeFd > 0)
        lliCheckStall(ap);
    pollErrors = error ? pollErrors + 1 : 0;
    if (error)
        DEBUG(DBG_GENERAL, "Poll error count is %d\n", pollErrors);
}

// Returns 0 when no connected branch still owes its exit report, 1 when some do but nothing is
// waiting to be read. The poll does not wait, and the loop repeats until the pending messages are
// used up.
int isOffnodePresent(struct apInfo *ap)
{
    static int passes;
    for (;;) {
        doMasterCommand(ap);
        struct pollfd fds[MAX_BRANCH];
        int ix[MAX_BRANCH];
        int n = 0;
        for (int b = 0; b < MAX_BRANCH; b++)
            if (ap->branch[b].targ >= 0 && ap->branch[b].fd > 0 && !ap->branch[b].exitReported) {
                ix[n] = b;
                fds[n++] = {ap->branch[b].fd, POLLIN | POLLPRI, 0};
            }
        if (++passes % 10 == 0)
            DEBUG(DBG_PORTS, "isOffnodePresent numFds %d\n", n);
        if (!n)
            return 0;
        int r = poll(fds, n, 0);
        if (r == 0)
            return 1;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            PANIC("poll() error %s\n", strerror(errno));
        for (int i = n - 1; i >= 0; i--) {
            short ev = fds[i].revents;
            if (!ev)
                continue;
            bool failed = false;
            if (ev & (POLLERR | POLLNVAL)) {
                LOG("POLLERR or POLLNVAL (0x%x) on fd %d\n", ev, fds[i].fd);
                failed = true;
            }
            if (failed || !readControlMsg(fds[i].fd, ap)) {
                close(fds[i].fd);
                // Without a descriptor the branch is left out of the next round, so a lost node
                // cannot hold up the end.
                ap->branch[ix[i]].fd = -1;
            }
        }
    }
}

int startupBarrier(struct apInfo *ap)
{
    bool csDone = false;
    while (ap->controlFd > 0) {
        // awaitBranches also gives 0 when the local processes are gone, even if the last branch
        // has just reported, hence the second test.
        if (!csDone)
            csDone = awaitBranches(ap) || branchesDone(ap);
        if (!ap->syncLocal && vyxAllPesRegistered(ap))
            ap->syncLocal = 1;
        if (csDone && ap->syncLocal) {
            formControlMsg(ap->lliAppStart ? ZORLMSG_EXPORTED : ZORLMSG_NIDPID, ap, nullptr, 0);
            break;
        }
        int here = isAppPresent(ap, 0);
        // PEs that have ended, or list writers running alone, will never register, so the local
        // side is declared done.
        if (!here) {
            ap->syncLocal = 1;
        } else if (here == runningWriters(ap)) {
            vyxKillWriters(ap);
            ap->syncLocal = 1;
        }
        // While branches are outstanding, awaitBranches does the polling; afterwards it has to
        // happen here, or the PEs' registrations would not be read.
        if (csDone && !ap->syncLocal)
            checkControlSockets(ap);
        DEBUG(DBG_PORTS, "apid %llu waiting for startup sync csDone %d syncLocal %d\n",
              (unsigned long long)ap->apid, csDone, ap->syncLocal);
    }
    // The report has gone up; now the controller's release is awaited, unless the controller or
    // the application goes first.
    while (ap->controlFd > 0 && !ap->exportReady && isAppPresent(ap, 0)) {
        DEBUG(DBG_GENERAL, "startupBarrier waiting for message from controller fd %d\n",
              ap->controlFd);
        checkControlSockets(ap);
    }
    LOG("Apid %llu startup barrier passed, syncLocal %d, exitInfoNum %d, lliAppStart %d\n",
        (unsigned long long)ap->apid, ap->syncLocal, ap->exitInfoNum, ap->lliAppStart);
    // With no exit so far a poll may last 10 seconds; checkControlSockets shortens it once an exit
    // is recorded.
    if (ap->syncLocal && ap->exitInfoNum == 0)
        zd.pollMs = 10000;
    return 1;
}

int contextSwitch(struct apInfo *ap, int action)
{
    int sig = action == CTXSW_IN ? SIGCONT : action == CTXSW_OUT ? SIGSTOP : 0;
    if (!sig)
        return CTXSW_FAIL;
    const char *name = sig == SIGCONT ? "SIGCONT" : "SIGSTOP";
    // Before the a.out is ready nothing is stopped or continued, yet the switch is reported as
    // done.
    if (ap->aout.aoutState == APINFO_AOUT_WAITING) {
        DEBUG(DBG_GENERAL, "apid %llu: Context switch NOT sending %s - a.out not ready\n",
              (unsigned long long)ap->apid, name);
        return CTXSW_DONE;
    }
    int n = 0;
    int32_t *pids = getLocalPids(ap, &n, 0, 0);
    for (int i = 0; i < n; i++) {
        DEBUG(DBG_ADMIN, "apid %llu: Context switch sending %s to pid %d\n",
              (unsigned long long)ap->apid, name, pids[i]);
        kill(pids[i], sig);
    }
    free(pids);
    return CTXSW_DONE;
}

int localPresent(struct apInfo *ap)
{
    return isAppPresent(ap, 0) > 0;
}

int localPids(struct apInfo *ap, int32_t *out, int max)
{
    int n = 0;
    int32_t *pids = getLocalPids(ap, &n, 1, 0);
    // The list is cut to the caller's room: 12 processes with max 8 give 8, so a result equal to
    // max may mean there are more.
    n = n < max ? n : max;
    for (int i = 0; i < n; i++)
        out[i] = pids[i];
    free(pids);
    return n;
}

void answerStartup(struct apInfo *ap)
{
    lliAnswerStart(ap);
}

} // namespace shep
