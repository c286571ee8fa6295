/*
 * The shepherd's start-up and its life in order: it leaves the daemon's
 * descriptors behind, takes a job container, sets its signals, forwards the
 * launch, prepares the node, waits for a sent executable, starts the PEs,
 * passes the start-up barrier, supervises until the application is gone
 * everywhere below it, passes the exit barrier and reports. shepherd.h
 * lists the parts.
 */
#include <errno.h>
#include <fcntl.h>
#include <kanto/kanto.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zorl/appif.h>

#include "comblock.h"
#include "lli.h"
#include "placement.h"
#include "shepherd.h"
#include "vyx.h"
#include "zlcpuset.h"
#include "zldaemon.h"
#include "zlevent.h"
#include "zlhuge.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

using namespace shep;

namespace
{

// An empty handler, unlike SIG_IGN, lets a SIGHUP interrupt a waiting call such as poll without
// ending the process.
void onHup(int) {}

void shepherdSignals(void)
{
    defaultSignals();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    // With SIGPIPE ignored, a write to a link whose other end has closed fails with EPIPE instead
    // of killing the shepherd.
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
    // SIG_SETMASK replaces the mask inherited through fork, so nothing the daemon had blocked
    // stays blocked by accident.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
}

/* What the daemon holds for others stays with the daemon: their links close when it closes them. */
void dropDaemonDescriptors(struct apInfo *ap)
{
    closePorts();
    // An entry that holds the same number as this application's control link is passed over, or
    // the shepherd would cut its own link.
    for (struct apInfo *o = apList.first; o; o = o->next)
        if (o != ap && o->controlFd > 0 && o->controlFd != ap->controlFd)
            close(o->controlFd);
    for (int i = 0; comPage && i < comPage->count; i++)
        if (comPage->blocks[i].replyFd > 0 && comPage->blocks[i].replyFd != ap->controlFd)
            close(comPage->blocks[i].replyFd);
    // open takes the lowest free number, so with only 1 closed it returns 1 and simply stays
    // there. Any other gap in 0-2 is filled by dup2, and a number above 2 is closed as surplus.
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && null >= 0; fd++)
        if (fcntl(fd, F_GETFD) < 0)
            dup2(null, fd);
    if (null > 2)
        close(null);
    // Moved last, because the comparisons above need the old number.
    ap->controlFd = highFd(ap->controlFd, 1);
}

} // namespace

void shep::defaultSignals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP cannot be changed. Results are ignored because the C library may refuse
    // signal numbers it keeps for itself.
    for (int sig = 1; sig <= 64; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &sa, nullptr);
}

void startLaunchShepherd(struct apInfo *ap, int rootNid)
{
    /*
     * The daemon's descriptors go first, while the shepherd holds nothing of
     * its own: the shared page names the daemon's current descriptors, which
     * may by now be numbers the shepherd has opened for itself.
     */
    dropDaemonDescriptors(ap);
    // The plain job_create is tried only when this call returns -1; failing both ends the
    // shepherd.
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
    // Set before the SIGCHLD and SIGALRM handlers are installed further down, since they act on
    // it.
    current = ap;
    ap->shepherdPid = getpid();
    ap->startTime = time(nullptr);
    ap->pipeFd = -1;
    // The router calls the shepherd through this table, so it is filled before the launch is
    // forwarded and control messages are handled.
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
    // A null result means success; otherwise the text becomes the message sent up, and the cpuset
    // is not attempted after a failed affinity step.
    const char *err = prepareAffinity(ap);
    if (!err)
        err = createAppCpuset(ap);
    if (err) {
        msgFatal(ap, "Apid %llu: %s", (unsigned long long)ap->apid, err);
        exit(99);
    }
    // Written before any local PE is started, so the file is complete by the time one could look
    // for it.
    if (writePlacementFile(ap) < 0) {
        msgFatal(ap, "Apid %llu: cannot write placement info file", (unsigned long long)ap->apid);
        exit(102);
    }
    subscribeTreeNodes(ap);
    if (ap->pesHere > 1)
        zd.pollMs = 100;
    // Skipped when no executable is awaited. It ends on a new state, an error text or a lost
    // control link. The error text is tested first below, as the state may still be waiting then;
    // waiting without a text means the link was lost.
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
    // Installed before the first fork, so a PE that dies at once leaves its SIGCHLD pending
    // instead of unnoticed.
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
    // The pipes must exist before vyxLaunch, because the PEs get their ends by inheritance.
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
    // These are the PEs' ends, closed only now that the children have their copies. A write end
    // kept here would prevent the request pipe from ever showing end of file.
    close(ZORL_APP_LLI_REQ_WRITE);
    close(ZORL_APP_LLI_REPLY_READ);
    // The same holds for the terminals: a master sees the hang-up only once the last slave copy is
    // closed. Numbers 0-2 are left alone because they must stay open.
    for (int i = 0; ap->ioDescs && i < ap->ioDescCount; i++)
        if (ap->ioDescs[i].slave > 2) {
            close(ap->ioDescs[i].slave);
            ap->ioDescs[i].slave = -1;
        }
    for (auto &b : ap->branch)
        b.ctxswState = CTXSW_DONE;
    startupBarrier(ap);

    DEBUG(DBG_ADMIN, "Enter wait apid %llu termination\n", (unsigned long long)ap->apid);
    // Assumed true until isOffnodePresent says otherwise. Both conditions are one-way: once the
    // local processes or the nodes below are found gone, they are not asked about again.
    int remote = 1;
    while (ap->controlFd >= 0 && (!ap->localExit || remote)) {
        if (!ap->localExit && !isAppPresent(ap, 0)) {
            ap->localExit = 1;
            DEBUG(DBG_GENERAL, "set local exit on apid %llu\n", (unsigned long long)ap->apid);
        }
        if (remote && !(remote = isOffnodePresent(ap)) && ap->totalNodes > 1)
            DEBUG(DBG_DETAIL, "Apid %llu all controlled nodes exited\n",
                  (unsigned long long)ap->apid);
        // When this pass found the last of them gone, the sockets are not checked again, as the
        // loop is about to end.
        if (!ap->localExit || remote)
            checkControlSockets(ap);
    }
    if (ap->shepherdFailure)
        msgFatal(ap, "Apid %llu: cannot execute: %s", (unsigned long long)ap->apid,
                 shepherdExitText(ap->shepherdFailure));
    exitBarrier(ap);
    DEBUG(DBG_GENERAL, "Exit local %d export ready %d\n", ap->localExit, ap->exportReady);
    // A lost link can end the loop while PEs still run. A signal already pending is kept,
    // otherwise SIGKILL is chosen; the next call is made for its effect, not its result.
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
    // The status is 0 even when shepherdFailure is set; that failure has been told by message
    // instead.
    exit(0);
}
