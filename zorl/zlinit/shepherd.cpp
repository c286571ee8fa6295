/*
 * The shepherd the daemon forks for an application on every node: it
 * forwards the launch down the control tree, prepares the node, starts one
 * process per local PE, passes the start-up barrier, supervises the
 * processes and the tree's links until everything is gone, passes the exit
 * barrier and ends with a code of the exit-code table.
 *
 * Descriptors 100 to 111 are the PEs' (identity descriptors and the pipe
 * channel, zorl/appif.h): every descriptor the shepherd keeps for itself
 * lives at 112 or above, and 0-2 stay open on /dev/null.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <kanto/kanto.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysroot/sysroot.h>
#include <time.h>
#include <unistd.h>
#include <zorl/appif.h>

#include <string>
#include <vector>

#include "comblock.h"
#include "lli.h"
#include "placement.h"
#include "vyx.h"
#include "zlcpuset.h"
#include "zldaemon.h"
#include "zlevent.h"
#include "zlhuge.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

namespace
{

struct apInfo *current;
int pollErrors, ioPollErrors;
bool exitPassed;

/* What the alarm handler writes: built when the alarm is armed, so the handler only writes. */
struct {
    char *frame;
    int len;
} alarmOut;

const struct {
    int code;
    const char *text;
} shepherdExitTable[] = {
    {0, "ok"},
    {111, "fork error"},
    {110, "forwarding error"},
    {109, "proxy error"},
    {108, "setup failed before exec was called"},
    {107, "exec failed"},
    {106, "export sync error"},
    {105, "remote mode setup error"},
    {104, "set smp identity failed"},
    {103, "a.out transport failed"},
    {102, "node work file creation failed"},
    {101, "timeout alarm - zlinit shepherd hung"},
    {100, "exec failed no memory"},
    {99, "cpuset files setup error"},
    {98, "cpu binding error"},
};

void onHup(int) {}

/* Reaps and records every child that has exited by now. */
void reapExited(struct apInfo *ap)
{
    for (;;) {
        siginfo_t o;
        memset(&o, 0, sizeof o);
        if (waitid(P_ALL, 0, &o, WEXITED | WNOHANG | WNOWAIT) < 0 || o.si_pid == 0)
            break;
        if (!pidExit(ap, o.si_pid))
            break;
    }
}

/* Every exited child, also those whose notices merged into one. */
void onChild(int, siginfo_t *si, void *)
{
    if (si->si_code == CLD_STOPPED || si->si_code == CLD_CONTINUED || si->si_code == CLD_TRAPPED ||
        !current)
        return;
    int saved = errno;
    reapExited(current);
    errno = saved;
}

char *frameOf(XMLRPC_REQUEST m, int *total)
{
    int len = 0;
    char *xml = lz_msgToXML(m, &len);
    char *frame = xml ? lz_frameMsg(xml, len, total, nullptr) : nullptr;
    free(xml);
    return frame;
}

void onAlarm(int)
{
    struct apInfo *ap = current;
    if (alarmOut.frame && ap && ap->controlFd >= 0) {
        ssize_t w = write(ap->controlFd, alarmOut.frame, alarmOut.len);
        (void)w;
    }
    if (!zd.noAbort)
        _exit(101);
    alarm(zd.alarmSecs > 0 ? zd.alarmSecs : 20);
}

void armAlarm(struct apInfo *ap)
{
    if (!alarmOut.frame) {
        char text[64];
        snprintf(text, sizeof text, "Apid %llu /proc/pid read timeout alarm",
                 (unsigned long long)(ap ? ap->apid : 0));
        XMLRPC_REQUEST m = zd.noAbort
                               ? formUserMsg(ZORLMSG_MSGINFO, "%s. Alarm reset.", text)
                               : formUserMsg(ZORLMSG_MSGFATAL, "%s. Application aborted.", text);
        alarmOut.frame = frameOf(m, &alarmOut.len);
        lz_freeMsg(m);
    }
    alarm(zd.alarmSecs > 0 ? zd.alarmSecs : 20);
}

} // namespace

void msgFatal(struct apInfo *ap, const char *fmt, ...)
{
    char text[1024];
    va_list va;
    va_start(va, fmt);
    vsnprintf(text, sizeof text, fmt, va);
    va_end(va);
    XMLRPC_REQUEST m = formUserMsg(ZORLMSG_MSGFATAL, "%s", text);
    sendControlMsg(ap, m, nullptr, 0);
    lz_freeMsg(m);
}

namespace
{

void blockChild(int how)
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    if (sigprocmask(how, &s, nullptr) < 0)
        LOGERR(errno, how == SIG_BLOCK ? "sigprocmask SIG_BLOCK\n" : "sigprocmask SIG_UNBLOCK\n");
}

void defaultSignals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig <= 64; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &sa, nullptr);
}

void shepherdSignals(void)
{
    defaultSignals();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &sa, nullptr) < 0 || sigaction(SIGTTIN, &sa, nullptr) < 0)
        PANIC("assertion failed: %s\n", "sigaction");
    sa.sa_handler = onHup;
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        PANIC("assertion failed: %s\n", "sigaction");
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGPIPE);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGABRT);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

/* What the daemon holds for others stays with the daemon: their links close when it closes them. */
void dropDaemonDescriptors(struct apInfo *ap)
{
    closePorts();
    for (struct apInfo *o = apList.first; o; o = o->next)
        if (o != ap && o->controlFd > 0 && o->controlFd != ap->controlFd)
            close(o->controlFd);
    for (int i = 0; comPage && i < comPage->count; i++)
        if (comPage->blocks[i].replyFd > 0 && comPage->blocks[i].replyFd != ap->controlFd)
            close(comPage->blocks[i].replyFd);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            dup2(null, fd);
    if (null > 2)
        close(null);
    ap->controlFd = highFd(ap->controlFd, 1);
}

/* Closes a descriptor the shepherd polls and marks it gone. */
void drop(int32_t *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

int masterOf(struct apInfo *ap, int k)
{
    return ap->ioDescs && ap->ioDescCount > k ? ap->ioDescs[k].master : -1;
}

} // namespace

const char *shepherdExitText(int code)
{
    static char text[64];
    for (const auto &e : shepherdExitTable)
        if (e.code == code) {
            snprintf(text, sizeof text, "exit(%d) %s", code, e.text);
            return text;
        }
    snprintf(text, sizeof text, "exit(%d)", code);
    return text;
}

int doLocalIo(struct apInfo *ap, int ready, int errMaster, int outMaster, int timeoutMs)
{
    struct pollfd fds[2];
    int n = 0;
    if (ready) {
        if (errMaster > 0)
            fds[n++] = {errMaster, POLLIN, POLLIN};
        if (outMaster > 0)
            fds[n++] = {outMaster, POLLIN, POLLIN};
    } else {
        for (int k = 2; k >= 1; k--)
            if (masterOf(ap, k) > 0)
                fds[n++] = {masterOf(ap, k), POLLIN | POLLPRI, 0};
        if (!n)
            return 0;
        int r = poll(fds, n, timeoutMs);
        if (r < 0 && errno != EINTR)
            PANIC("poll() error %s\n", strerror(errno));
        if (r <= 0) {
            ioPollErrors = 0;
            return 0;
        }
    }
    int sent = 0;
    bool error = false;
    for (int i = 0; i < n; i++) {
        short ev = fds[i].revents;
        if (ev & POLLNVAL) {
            LOG("POLLNVAL (0x%x) on fd %d\n", ev, fds[i].fd);
            error = true;
        } else if (ev & POLLERR) {
            LOG("POLLERR 0x%x on fd %d\n", ev, fds[i].fd);
            error = true;
        }
        if (!(ev & (POLLIN | POLLPRI | POLLHUP)))
            continue;
        int k = fds[i].fd == masterOf(ap, 1) ? 1 : fds[i].fd == masterOf(ap, 2) ? 2 : -1;
        if (k < 0) {
            LOG("got data on apFd %d\n", fds[i].fd);
            continue;
        }
        char buf[2048];
        for (int reads = 0; reads < 16; reads++) {
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EIO || errno == EPIPE)) {
                drop(&ap->ioDescs[k].master);
                break;
            }
            if (got < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    LOGERR(errno, "read from app\n");
                break;
            }
            if (got == 0) {
                /* End of file: every writer has closed its end. */
                drop(&ap->ioDescs[k].master);
                break;
            }
            DEBUG(DBG_PROCESS, "got %d bytes from masterFd %d\n", static_cast<int>(got), fds[i].fd);
            if (ap->placementFlags & PLACE_OUTPUT_DETAIL)
                ap->outputFd = fds[i].fd;
            formControlMsg(k == 1 ? ZORLMSG_STDOUT : ZORLMSG_STDERR, ap, buf,
                           static_cast<int>(got));
            sent++;
            if (got != static_cast<ssize_t>(sizeof buf))
                break;
        }
    }
    ioPollErrors = error ? ioPollErrors + 1 : 0;
    if (ioPollErrors > 100)
        PANIC("POLLERR or POLLNVAL on the output of the application\n");
    return sent;
}

int isAppPresent(struct apInfo *ap, int countReparented)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    DEBUG(DBG_PROCESS, "apid %llu ifSignaled %d flag 0x%x totalPEs %d killApidSent 0x%x\n",
          (unsigned long long)ap->apid, ap->ifSignaled, ap->placementFlags, ap->totalPEs,
          ap->killApidSent);
    if (ap->ifSignaled && !(ap->killApidSent & KILL_TAKEN)) {
        if (ap->totalPEs > 1)
            formControlMsg(ZORLMSG_KILLAPID, ap, nullptr, 0);
        ap->killApidSent |= KILL_TAKEN;
    }
    int n = 0;
    int32_t *pids = getLocalPids(ap, &n, 0, 1);
    int present = 0, reparented = 0;
    armAlarm(ap);
    for (int i = 0; i < n; i++) {
        char state;
        int ppid;
        unsigned long ut, st;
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
            int s = ap->pendingSignal;
            if (s && isListWriter(ap, pids[i])) {
                /* The list writers are the shepherd's, not the application's. */
            } else if (s && (!zd.diagSignal || s != zd.diagSignal ||
                             (ap->lliAppStart && ppid == ap->shepherdPid))) {
                LOG("Apid %llu uid %d sending %s to pid %d\n", (unsigned long long)ap->apid,
                    ap->uid, strsignal(s), pids[i]);
                kill(pids[i], s);
            } else if (s) {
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
    ap->pendingSignal = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    DEBUG(DBG_PROCESS, "isAppPresent() returns %d\n", present);
    return present;
}

namespace
{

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
    int state = info[0];
    if (text)
        LOG("%s\n", text);
    if (!text && state == 1) {
        LOG("controlFd %d tcp_info state %d (%s)\n", fd, state, "established");
        if (!(ev & (POLLNVAL | POLLERR | POLLHUP)))
            return;
    }
    close(fd);
    ap->pendingSignal = SIGKILL;
    ap->aout.aoutState = APINFO_AOUT_ABANDONED;
    if (fdIx < 0) {
        DEBUG(DBG_GENERAL, "Apid %llu Lost control socket\n", (unsigned long long)ap->apid);
        ap->controlFd = -1;
        return;
    }
    struct branchInfo *b = &ap->branch[fdIx];
    if (!(ap->toolHelp && b->syncReported))
        msgFatal(ap, "Apid %llu: Lost contact with controlled node %d",
                 (unsigned long long)ap->apid, b->targ);
    DEBUG(DBG_GENERAL, "Apid %llu Lost contact with controlled node %d\n",
          (unsigned long long)ap->apid, b->targ);
    b->targ = -1;
    b->fd = -1;
}

} // namespace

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
    int cap = ap->pesHere + 36;
    struct pollfd *fds = static_cast<struct pollfd *>(calloc(cap, sizeof *fds));
    if (!fds)
        PANIC("No memory\n");
    int n = 0;
    auto add = [&](int fd) {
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
    int r = 0;
    blockChild(SIG_UNBLOCK);
    if (n) {
        if (ap->exitInfoNum > 0)
            zd.pollMs = 100;
        r = poll(fds, n, zd.pollMs);
    }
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
        if (fd == masterOf(ap, 1) || fd == masterOf(ap, 2)) {
            int k = fd == masterOf(ap, 1) ? 1 : 2;
            int got = (ev & (POLLIN | POLLPRI | POLLHUP))
                          ? doLocalIo(ap, 1, k == 2 ? fd : -1, k == 1 ? fd : -1, 0)
                          : 0;
            if (got < 0 || ((ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLIN)))
                drop(&ap->ioDescs[k].master);
            continue;
        }
        DEBUG(DBG_PORTS, "lliFd %d poll[%d].fd %d event 0x%x\n", ap->pipeFd, i, fd, ev);
        bool readable = ev & (POLLIN | POLLPRI | POLLHUP);
        if (ev & (POLLERR | POLLNVAL)) {
            error = true;
            if (pollErrors > 100)
                PANIC("POLLERR or POLLNVAL (0x%x) on fd %d\n", ev, fd);
        }
        bool handled = false;
        for (int j = 0; ap->pipes && j < ap->pesHere && !handled; j++)
            if (ap->pipes[j].pairPipe[0] == fd) {
                handled = true;
                /* A PE gone without its pair reads short: it is recorded as unknown. */
                if ((ev & POLLIN) || !ap->pipes[j].infoSet)
                    vyxGetNidPid(ap->apid, &ap->pipes[j]);
                else
                    drop(&ap->pipes[j].pairPipe[0]);
            }
        if (handled)
            continue;
        if (fd == ap->pipeFd) {
            if ((ev & POLLIN) ? getLliMessage(ap) < 0 : (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                drop(&ap->pipeFd);
            continue;
        }
        int fdIx = -1;
        for (int b = 0; b < MAX_BRANCH; b++)
            if (ap->branch[b].fd == fd)
                fdIx = b;
        if (fd != ap->controlFd && fdIx < 0)
            continue;
        if (readable && readControlMsg(fd, ap))
            continue;
        lostLink(ap, fd, ev, fd == ap->controlFd ? -1 : fdIx);
        if (ap->controlFd < 0)
            break;
    }
    free(fds);
    pollErrors = error ? pollErrors + 1 : 0;
    if (error)
        DEBUG(DBG_GENERAL, "Poll error count is %d\n", pollErrors);
}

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
                ap->branch[ix[i]].fd = -1;
            }
        }
    }
}

namespace
{

bool branchesDone(const struct apInfo *ap)
{
    for (const auto &b : ap->branch)
        if (b.targ >= 0 && b.fd >= 0 && !b.syncReported)
            return false;
    return true;
}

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

int startupBarrier(struct apInfo *ap)
{
    bool csDone = false;
    while (ap->controlFd > 0) {
        if (!csDone)
            csDone = awaitBranches(ap) || branchesDone(ap);
        if (!ap->syncLocal && vyxAllPesRegistered(ap))
            ap->syncLocal = 1;
        if (csDone && ap->syncLocal) {
            formControlMsg(ap->lliAppStart ? ZORLMSG_EXPORTED : ZORLMSG_NIDPID, ap, nullptr, 0);
            break;
        }
        int here = isAppPresent(ap, 0);
        if (!here) {
            ap->syncLocal = 1;
        } else if (here == runningWriters(ap)) {
            vyxKillWriters(ap);
            ap->syncLocal = 1;
        }
        if (csDone && !ap->syncLocal)
            checkControlSockets(ap);
        DEBUG(DBG_PORTS, "apid %llu waiting for startup sync csDone %d syncLocal %d\n",
              (unsigned long long)ap->apid, csDone, ap->syncLocal);
    }
    while (ap->controlFd > 0 && !ap->exportReady && isAppPresent(ap, 0)) {
        DEBUG(DBG_GENERAL, "startupBarrier waiting for message from controller fd %d\n",
              ap->controlFd);
        checkControlSockets(ap);
    }
    LOG("Apid %llu startup barrier passed, syncLocal %d, exitInfoNum %d, lliAppStart %d\n",
        (unsigned long long)ap->apid, ap->syncLocal, ap->exitInfoNum, ap->lliAppStart);
    if (ap->syncLocal && ap->exitInfoNum == 0)
        zd.pollMs = 10000;
    return 1;
}

void check_abort_info(struct apInfo *ap)
{
    char *text = nullptr;
    int r = job_get_abort_info(ap->jid, &text);
    if (r < 0) {
        LOG("Apid %llu pagg %llu job_get_abort_info failure: %s\n", (unsigned long long)ap->apid,
            (unsigned long long)ap->jid, strerror(-r));
    } else if (text && *text) {
        LOG("Apid %llu: job_get_abort_info %s\n", (unsigned long long)ap->apid, text);
        XMLRPC_REQUEST m =
            formUserMsg(ZORLMSG_MSGWARN, "Apid %llu: %s", (unsigned long long)ap->apid, text);
        sendControlMsg(ap, m, nullptr, 0);
        lz_freeMsg(m);
    }
    free(text);
}

int openOutputs(struct apInfo *ap)
{
    return (masterOf(ap, 1) > 0) + (masterOf(ap, 2) > 0);
}

/*
 * Forwards everything the application wrote before it ended. A read returns
 * what the terminal or pipe holds at that moment, which may be a part of what
 * is still buffered, so it reads on until each output reports its end (every
 * writer is gone). Only an output that a stray process still holds open can
 * stay quiet; it is given up after a pause, and the whole drain is bounded.
 */
void drainOutput(struct apInfo *ap)
{
    time_t giveUp = time(nullptr) + 10;
    while (openOutputs(ap) && time(nullptr) < giveUp) {
        int open = openOutputs(ap);
        if (doLocalIo(ap, 0, -1, -1, 200) == 0 && openOutputs(ap) == open)
            break;
    }
}

void exitBarrier(struct apInfo *ap)
{
    /* Reached from the main loop and from the router's last exit report: it runs once. */
    if (exitPassed)
        return;
    exitPassed = true;
    drainOutput(ap);
    check_abort_info(ap);
    formControlMsg(ZORLMSG_EXIT, ap, nullptr, 0);
    while (ap->controlFd > 0) {
        isAppPresent(ap, 0);
        struct pollfd p = {ap->controlFd, POLLIN | POLLPRI, 0};
        blockChild(SIG_UNBLOCK);
        int r = poll(&p, 1, -1);
        int e = errno;
        blockChild(SIG_BLOCK);
        if (r < 0 && e == EINTR)
            continue;
        if (r < 0) {
            LOG("exitBarrier control socket poll error\n");
            break;
        }
        if (p.revents & (POLLERR | POLLNVAL)) {
            LOG("POLLERR or POLLNVAL (0x%x) on fd %d\n", p.revents, p.fd);
            break;
        }
        if (readControlMsg(ap->controlFd, nullptr) < 1)
            break;
        DEBUG(DBG_DETAIL, "Apid %llu: discarded control message in exitBarrier wait\n",
              (unsigned long long)ap->apid);
    }
    drop(&ap->controlFd);
    for (auto &b : ap->branch)
        if (b.targ >= 0 && b.fd > 0) {
            close(b.fd);
            b.fd = -1;
            b.targ = -1;
        }
    LOG("Apid %llu exit barrier passed\n", (unsigned long long)ap->apid);
}

int contextSwitch(struct apInfo *ap, int action)
{
    int sig = action == CTXSW_IN ? SIGCONT : action == CTXSW_OUT ? SIGSTOP : 0;
    if (!sig)
        return CTXSW_FAIL;
    const char *name = sig == SIGCONT ? "SIGCONT" : "SIGSTOP";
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
    n = n < max ? n : max;
    for (int i = 0; i < n; i++)
        out[i] = pids[i];
    free(pids);
    return n;
}

} // namespace

/* The base64 entries of "env", empty ones left out; false when it is no such list. */
bool environmentOf(XMLRPC_REQUEST req, std::vector<const char *> &env)
{
    /* The message's struct is its first parameter. */
    XMLRPC_VALUE data = XMLRPC_RequestGetData(req);
    XMLRPC_VALUE st = data && XMLRPC_GetVectorType(data) == xmlrpc_vector_array
                          ? XMLRPC_VectorRewind(data)
                          : data;
    XMLRPC_VALUE arr = st ? XMLRPC_VectorGetValueWithID(st, "env") : nullptr;
    if (!arr || XMLRPC_GetValueTypeEasy(arr) != xmlrpc_type_array)
        return false;
    for (XMLRPC_VALUE e = XMLRPC_VectorRewind(arr); e; e = XMLRPC_VectorNext(arr)) {
        XMLRPC_VALUE_TYPE t = XMLRPC_GetValueType(e);
        if (t == xmlrpc_base64 && XMLRPC_GetValueStringLen(e) > 0)
            env.push_back(XMLRPC_GetValueBase64(e));
        else if (!((t == xmlrpc_base64 || t == xmlrpc_string) && XMLRPC_GetValueStringLen(e) == 0))
            return false;
    }
    return true;
}

namespace
{

/* The command section of this node: argv from its path on, up to the empty entry that ends it. */
const char **commandSection(const char **argv, int count, int cmd)
{
    int i = 0;
    for (int nulls = 0; i < count && nulls < cmd; i++)
        if (!argv[i])
            nulls++;
    return i < count ? argv + i : nullptr;
}

} // namespace

int sendFanoutMsg(struct apInfo *ap, int ix, XMLRPC_REQUEST req, const char *buf, int len)
{
    struct branchInfo *b = &ap->branch[ix];
    char host[32];
    snprintf(host, sizeof host, "%s%5.5d", "nid", b->targ);
    struct in_addr addr;
    int found = sr_host_lookup(host, &addr);
    DEBUG(DBG_DETAIL, "gethostbyname node >%s< result 0x%x\n", host, found == 0 ? 1u : 0u);
    if (found < 0) {
        /* The nids come from the launch request: an unknown one fails the forwarding, not the
         * shepherd. */
        char text[96];
        snprintf(text, sizeof text, "sendFanoutMsg: Apid %llu: node %s is not a host name",
                 (unsigned long long)ap->apid, host);
        LOG("%s\n", text);
        replyMsgFatal(ap->controlFd, text);
        return 0;
    }
    memset(&b->addr, 0, sizeof b->addr);
    b->addr.sin_family = AF_INET;
    b->addr.sin_addr = addr;
    b->addr.sin_port = htons(static_cast<uint16_t>(zd.port));
    DEBUG(DBG_DETAIL, "Connect to controlled node %d: %s on port %d\n", b->targ, inet_ntoa(addr),
          zd.port);
    const char *err = nullptr;
    b->fd = highFd(openSocket(&b->addr, 1, 1, &err), 1);
    if (b->fd < 0) {
        if (err) {
            LOG("%s\n", err);
            replyMsgFatal(ap->controlFd, err);
        } else {
            LOGERR(errno, "sendFanoutMsg\n");
        }
        return 0;
    }
    char text[512];
    if (fcntl(b->fd, F_SETFL, O_NONBLOCK) < 0) {
        snprintf(
            text, sizeof text,
            "sendFanoutMsg: Unable to set nonblock error %s on TCP socket fd %d to %s, port %d",
            strerror(errno), b->fd, inet_ntoa(addr), zd.port);
        LOG("%s\n", text);
        replyMsgFatal(ap->controlFd, text);
        close(b->fd);
        b->fd = -1;
        return 0;
    }
    char *made = nullptr;
    if (req) {
        made = lz_msgToXML(req, &len);
        buf = made;
    }
    DEBUG(DBG_PORTS, "msgBuf: %s\n", buf ? buf : "");
    int total = 0;
    char *frame = buf ? lz_frameMsg(buf, len, &total, nullptr) : nullptr;
    int wrote = frame ? lz_writeFull(b->fd, frame, total) : -1;
    if (wrote != total || !frame) {
        if (wrote < 0)
            LOGERR(errno, "sendFanoutMsg write\n");
        else
            LOG("sendFanoutMsg short write, request %d wrote %d\n", total, wrote);
        snprintf(text, sizeof text,
                 "sendFanoutMsg: Apid %llu write failure to node %d, %s, port %d, %s",
                 (unsigned long long)ap->apid, b->targ, inet_ntoa(addr), zd.port, strerror(errno));
        LOG("%s\n", text);
        replyMsgFatal(ap->controlFd, text);
        close(b->fd);
        b->fd = -1;
    }
    free(frame);
    free(made);
    DEBUG(DBG_GENERAL, "sendFanoutMsg write request %d actual %d to nid %d\n", total, wrote,
          b->targ);
    return frame && wrote == total;
}

int forwardLaunch(struct apInfo *ap, int rootNid)
{
    XMLRPC_REQUEST req = lz_dupMsg(ap->launchReq);
    if (!req)
        PANIC("XMLRPC_DupValueNew failed\n");
    int f;
    int base = lz_getInt(req, "_tfBase", &f);
    if (f != 1 || base < 0)
        lz_setInt(req, "_tfBase", rootNid, &f);
    int ok = 1;
    for (int i = 0; i < MAX_BRANCH && ok; i++) {
        struct branchInfo *b = &ap->branch[i];
        if (b->targ < 0)
            continue;
        lz_setInt(req, "_tfFrom", zlLog.nid, &f);
        if (f != 1)
            PANIC("Can't set _tfFrom attribute value\n");
        lz_setInt(req, "_tfStart", b->tIndex, &f);
        if (f != 1)
            PANIC("Can't set _tfStart attribute value\n");
        lz_setInt(req, "_tfEnts", b->tLen, &f);
        if (f != 1)
            PANIC("Can't set _tfEnts attribute value\n");
        ok = sendFanoutMsg(ap, i, req, nullptr, 0);
    }
    lz_freeMsg(req);
    return ok;
}

int startAp(struct apInfo *ap, int j)
{
    pid_t pid = fork();
    if (pid < 0)
        return 111;
    if (pid > 0) {
        setsid();
        return 0;
    }
    setsid();
    setpgrp();
    /* Descriptors 0-2 become the PE's: a log on one of them moves out of the way first. */
    if (zlLog.stream && fileno(zlLog.stream) >= 0 && fileno(zlLog.stream) <= 2) {
        fflush(zlLog.stream);
        int fd = fcntl(fileno(zlLog.stream), F_DUPFD_CLOEXEC, VYXAPI_FD_FIRST_FREE);
        FILE *moved = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (moved) {
            setvbuf(moved, nullptr, _IOLBF, 0);
            zlLog.stream = moved;
        }
    }
    int rank = ap->firstPeHere + j;
    LOG("Apid %llu local PE %d starting%s\n", (unsigned long long)ap->apid, j,
        zd.headMark ? ". Head shepherd" : "");
    int errors = 0;
    int argc = 0, envc;
    const char **argv = lz_getStringArray(ap->launchReq, "argv", &argc, 1);
    if (!argv) {
        LOG("Missing application argv\n");
        errors++;
    }
    /*
     * exec gets lists that end where they must, whether or not the launch kept
     * the empty entry that ends them; an empty entry may come back from a
     * forwarding as an empty string.
     */
    std::vector<const char *> env;
    if (!environmentOf(ap->launchReq, env)) {
        LOG("Missing application env\n");
        errors++;
    }
    env.push_back(nullptr);
    envc = static_cast<int>(env.size()) - 1;
    const char **found =
        argv ? commandSection(argv, argc, static_cast<int>(ap->cmdIndex)) : nullptr;
    std::vector<const char *> sectionList;
    for (const char **p = found; p && p < argv + argc && *p; p++)
        sectionList.push_back(*p);
    sectionList.push_back(nullptr);
    const char **section = found ? sectionList.data() : nullptr;
    if (argv && (!section || sectionList.size() < 3)) {
        LOG("Missing command argument section in argv\n");
        errors++;
    }
    if (connectIdentityFds(&ap->pipes[j], ap->totalPEs, rank, ap->pipes, ap->pesHere) != 0) {
        LOG("Cannot connect pipes\n");
        errors++;
    }
    close(ZORL_APP_LLI_REQ_READ);
    close(ZORL_APP_LLI_REPLY_WRITE);
    if (comPage) {
        DEBUG(DBG_COMBLOCK, "munmap of 0x%llx, size %d\n", (unsigned long long)(uintptr_t)comPage,
              static_cast<int>(sysconf(_SC_PAGESIZE)));
        munmap(comPage, sysconf(_SC_PAGESIZE));
        comPage = nullptr;
    }
    DEBUG(DBG_GENERAL, "application will exec %s (argv[0] %s) from pid %d (err %d)\n",
          section && section[0] ? section[0] : "",
          section && section[0] && section[1] ? section[1] : "", static_cast<int>(getpid()),
          errors);
    if (errors)
        _exit(108);

    DEBUG(DBG_GENERAL, "starting user identity setup\n");
    defaultSignals();
    const char *failed = nullptr, *arg = "";
    int err = 0;
    char cause[64] = "";
    int nMask = 0;
    const char **mask = lz_getStringArray(ap->launchReq, "sigmask", &nMask, 0);
    sigset_t set;
    sigfillset(&set);
    if (mask && nMask > 0 && mask[0]) {
        unsigned long long bits = strtoull(mask[0], nullptr, 10);
        sigemptyset(&set);
        for (int s = 1; s <= 64; s++)
            if (bits & (1ull << (s - 1)))
                sigaddset(&set, s);
    } else {
        /* Without a mask, or with an empty one, everything is blocked. */
        DEBUG(DBG_DETAIL, "Setting default sigmask\n");
    }
    free(mask);
    if (sigprocmask(SIG_SETMASK, &set, nullptr) < 0) {
        failed = "sigprocmask";
        err = errno;
    }
    int f;
    int um = lz_getInt(ap->launchReq, "umask", &f);
    if (f == 1)
        umask(static_cast<mode_t>(um));
    else if (!failed) {
        LOG("Missing application umask\n");
        failed = "setup error";
    }
    int nGroups = 0;
    int *groups = lz_getIntArray(ap->launchReq, "groups", &nGroups);
    if (!failed) {
        if (nGroups > 65536) {
            LOG("Incorrect application groups\n");
            failed = "setgroups";
            snprintf(cause, sizeof cause, "incorrect groups information from zlrun");
        } else {
            gid_t one = static_cast<gid_t>(ap->gid);
            gid_t *list = &one;
            int count = 1;
            if (groups && nGroups > 0) {
                list = reinterpret_cast<gid_t *>(groups);
                count = nGroups;
            }
            if (setgroups(count, list) < 0) {
                LOGERR(errno, "setgroups\n");
                failed = "setgroups";
                err = errno;
            }
        }
    }
    free(groups);
    DEBUG(DBG_GENERAL, "UID/GID will be set to %d/%d\n", ap->uid, ap->gid);
    const char *cwd = lz_getString(ap->launchReq, "cwd", &f);
    DEBUG(DBG_GENERAL, "chdir %s\n", f == 1 && cwd ? cwd : "No directory");
    if (!failed && (f != 1 || !cwd)) {
        LOG("Missing application cwd\n");
        failed = "setup error";
    }
    if (!failed) {
        struct limitPair lim[ZL_RLIMITS];
        if (userLimitPairs(ap, lim) < 0) {
            failed = "setup error";
        } else {
            for (int i = 0; i < ZL_RLIMITS; i++)
                if (lim[i].given) {
                    uint64_t pair[2] = {lim[i].soft, lim[i].hard};
                    setUserLimit(pair, rlimitNames[i].resource, ap);
                }
        }
    }
    if (!failed && !matchFds(ap))
        failed = "setup error";
    if (j != 0) {
        close(0);
        int in = open("/dev/null", O_RDONLY);
        if (in > 0) {
            dup2(in, 0);
            close(in);
        }
    }
    if (!failed) {
        if (job_setapid(getpid(), ap->apid) < 0)
            LOG("job_setapid\n");
        if (job_setacctid(getpid(), static_cast<uint64_t>(ap->account)) < 0)
            LOG("job_setacctid\n");
    }
    if (zd.affinity) {
        int n = 0;
        int *cpus = lz_getIntArray(ap->launchReq, "pe_cpus", &n);
        if (cpus && rank < n)
            vyxSetCpuAffinity(cpus[rank] & 0xffff);
        free(cpus);
    }
    if (!failed && setgid(static_cast<gid_t>(ap->gid)) < 0) {
        failed = "setgid";
        err = errno;
    }
    if (!failed && setuid(static_cast<uid_t>(ap->uid)) < 0) {
        failed = "setuid";
        err = errno;
    }
    if (!failed && chdir(cwd) < 0) {
        failed = "chdir";
        arg = cwd;
        err = errno;
    }
    if (zlLog.stream)
        fflush(zlLog.stream);
    if (!failed) {
        bool restart = (ap->placementFlags & (PLACE_RESTART | PLACE_SEND_AOUT)) ==
                       (PLACE_RESTART | PLACE_SEND_AOUT);
        /* A sent executable lies in the node's spool, a platform path. */
        std::string stored =
            (ap->placementFlags & PLACE_SEND_AOUT) ? sysroot::path(ap->aout.path) : "";
        const char *file = restart ? section[0] : stored.empty() ? ap->aout.path : stored.c_str();
        DEBUG(DBG_GENERAL, "Execing file %s argv[0] %s env 0x%x\n", file,
              section[1] ? section[1] : "", envc);
        execve(file, const_cast<char *const *>(section + 1), const_cast<char *const *>(env.data()));
        int e = errno;
        dprintf(2, "execve error: %s\n", strerror(e));
        if (e == ENOMEM)
            _exit(100);
        LOGERR(e, "execve error\n");
        _exit(107);
    }
    LOG("Apid %llu failed to start\n", (unsigned long long)ap->apid);
    /* The PE's own descriptor 0-2 may be the user's now: the message goes up the shepherd's link.
     */
    msgFatal(ap, "Exec %s failed: %s %s %s", section[0], failed, arg,
             *cause ? cause
             : err  ? strerror(err)
                    : "");
    _exit(108);
}

namespace
{

void answerStartup(struct apInfo *ap)
{
    lliAnswerStart(ap);
}

void reportExits(struct apInfo *ap)
{
    for (int i = 0; ap->exitInfo && i < ap->exitInfoNum; i++) {
        struct exitInfo *e = &ap->exitInfo[i];
        if (!e->pid)
            continue;
        struct tm tm;
        time_t t = static_cast<time_t>(e->when);
        char when[32];
        if (!localtime_r(&t, &tm) || !strftime(when, sizeof when, "%T", &tm))
            PANIC("time conversion\n");
        if (e->signal)
            LOG("Apid %llu pid %d at %s utime %lld stime %lld signal %s\n",
                (unsigned long long)ap->apid, e->pid, when, static_cast<long long>(e->utime),
                static_cast<long long>(e->stime), strsignal(e->signal));
        else
            LOG("Apid %llu pid %d at %s utime %lld stime %lld %s\n", (unsigned long long)ap->apid,
                e->pid, when, static_cast<long long>(e->utime), static_cast<long long>(e->stime),
                shepherdExitText(e->code));
    }
}

} // namespace

void startLaunchShepherd(struct apInfo *ap, int rootNid)
{
    /*
     * The daemon's descriptors go first, while the shepherd holds nothing of
     * its own: the shared page names the daemon's current descriptors, which
     * may by now be numbers the shepherd has opened for itself.
     */
    dropDaemonDescriptors(ap);
    ap->jid = job_create_halvern(0, ap->pagg, ap->uid, 0);
    if (ap->jid == static_cast<jid_t>(-1))
        ap->jid = job_create(0, ap->uid, 0);
    if (ap->jid == static_cast<jid_t>(-1)) {
        ap->jid = 0;
        LOG("Unable to create PAGG job container\n");
        exit(108);
    }
    DEBUG(DBG_GENERAL, "PAGG job id %llu for apid %llu\n", (unsigned long long)ap->jid,
          (unsigned long long)ap->apid);
    shepherdSignals();
    DEBUG(DBG_GENERAL, "Shepherd for apid %llu is pid %d\n", (unsigned long long)ap->apid,
          static_cast<int>(getpid()));
    ap->exitInfoNum = 0;
    if (ap->pesHere == 0)
        LOG("PEs on this node is set to zero\n");
    else if (!(ap->exitInfo =
                   static_cast<struct exitInfo *>(calloc(ap->pesHere, sizeof *ap->exitInfo))))
        PANIC("No memory\n");
    ap->exitInfoCap = ap->pesHere;
    current = ap;
    ap->shepherdPid = getpid();
    ap->startTime = time(nullptr);
    ap->pipeFd = -1;
    shepOps.contextSwitch = contextSwitch;
    shepOps.localPresent = localPresent;
    shepOps.exitBarrier = exitBarrier;
    shepOps.getLocalPids = localPids;
    shepOps.fillLocalMap = mergeLocalNidPids;
    shepOps.deliverProcList = vyxListToApp;
    shepOps.answerStartup = answerStartup;
    shepOps.localAout = localAout;
    if (!forwardLaunch(ap, rootNid))
        exit(110);
    if (!zlLog.toStdout)
        LOG("Shepherd debug flag is 0x%x\n", zlLog.debugMask);
    const char *err = prepareAffinity(ap);
    if (!err)
        err = createAppCpuset(ap);
    if (err) {
        msgFatal(ap, "Apid %llu: %s", (unsigned long long)ap->apid, err);
        exit(99);
    }
    if (writePlacementFile(ap) < 0) {
        msgFatal(ap, "Apid %llu: cannot write placement info file", (unsigned long long)ap->apid);
        exit(102);
    }
    subscribeTreeNodes(ap);
    if (ap->pesHere > 1)
        zd.pollMs = 100;
    while (ap->aout.aoutState == APINFO_AOUT_WAITING && !ap->aout.errText[0] &&
           ap->controlFd >= 0) {
        checkControlSockets(ap);
        isOffnodePresent(ap);
    }
    if (ap->aout.errText[0]) {
        msgFatal(ap, "%.255s", ap->aout.errText);
        exit(103);
    }
    if (ap->aout.aoutState == APINFO_AOUT_WAITING) {
        msgFatal(ap, "Apid %llu: Binary transport stopped before EOF",
                 (unsigned long long)ap->apid);
        exit(103);
    }
    if (ap->aout.aoutState == APINFO_AOUT_ABANDONED)
        exit(103);

    /* Child exits are taken only inside the supervision's wait, from the first PE on. */
    blockChild(SIG_BLOCK);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = onChild;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGCHLD, &sa, nullptr);
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onAlarm;
    sigaction(SIGALRM, &sa, nullptr);

    free(ap->fileCtx);
    ap->fileCtx = lz_getFileContexts(ap->launchReq, "fdCtx", &ap->fileCtxCount);
    if (!ap->fileCtx)
        ap->fileCtxCount = 0;
    setupAppIo(ap);
    if (lliSetupPipes() < 0) {
        LOG("Apid %llu low level app interface setup failed\n", (unsigned long long)ap->apid);
        exit(108);
    }
    vyxHandleHugeMemory(ap);
    ap->pipeFd = ZORL_APP_LLI_REQ_READ;
    DEBUG(DBG_GENERAL, "Apid %llu initializing %d local PEs\n", (unsigned long long)ap->apid,
          ap->pesHere);
    int r = vyxLaunch(ap);
    ap->launchTime = time(nullptr);
    DEBUG(DBG_GENERAL, "vyxLaunch returns %d\n", r);
    if (r) {
        LOG("Apid %llu failed to start\n", (unsigned long long)ap->apid);
        exit(r);
    }
    close(ZORL_APP_LLI_REQ_WRITE);
    close(ZORL_APP_LLI_REPLY_READ);
    for (int i = 0; ap->ioDescs && i < ap->ioDescCount; i++)
        if (ap->ioDescs[i].slave > 2) {
            close(ap->ioDescs[i].slave);
            ap->ioDescs[i].slave = -1;
        }
    for (auto &b : ap->branch)
        b.ctxswState = CTXSW_DONE;
    startupBarrier(ap);

    DEBUG(DBG_ADMIN, "Enter wait apid %llu termination\n", (unsigned long long)ap->apid);
    int remote = 1;
    while (ap->controlFd >= 0 && (!ap->localExit || remote)) {
        if (!ap->localExit && !isAppPresent(ap, 0)) {
            ap->localExit = 1;
            DEBUG(DBG_GENERAL, "set local exit on apid %llu\n", (unsigned long long)ap->apid);
        }
        if (remote && !(remote = isOffnodePresent(ap)) && ap->totalNodes > 1)
            DEBUG(DBG_DETAIL, "Apid %llu all controlled nodes exited\n",
                  (unsigned long long)ap->apid);
        if (!ap->localExit || remote)
            checkControlSockets(ap);
    }
    if (ap->shepherdFailure)
        msgFatal(ap, "Apid %llu: cannot execute: %s", (unsigned long long)ap->apid,
                 shepherdExitText(ap->shepherdFailure));
    exitBarrier(ap);
    DEBUG(DBG_GENERAL, "Exit local %d export ready %d\n", ap->localExit, ap->exportReady);
    if (ap->controlFd < 0 && isAppPresent(ap, 0)) {
        LOG("Apid %llu control socket was lost\n", (unsigned long long)ap->apid);
        if (!ap->pendingSignal)
            ap->pendingSignal = SIGKILL;
        isAppPresent(ap, 0);
    }
    reportExits(ap);
    DEBUG(DBG_GENERAL, "shepherd pid %d %s controlFd %d\n", static_cast<int>(getpid()),
          shepherdExitText(ap->shepherdFailure), ap->controlFd);
    LOG("Apid %llu shepherd marked app exited\n", (unsigned long long)ap->apid);
    exit(0);
}
