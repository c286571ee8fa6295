/*
 * The shepherd the daemon forks for an application: it forwards the launch
 * down the control tree and routes the tree's messages. Starting the
 * application's processes is not built yet: in their place stands an
 * application that lives until a signal is delivered to it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysroot/sysroot.h>
#include <time.h>
#include <unistd.h>

#include "comblock.h"
#include "zldaemon.h"
#include "zlevent.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

namespace {

bool exitSent;

void onHup(int) {}

/* The stand-in application: alive until a signal is delivered to it. */
int appPresent(struct apInfo *ap) { return ap->pendingSignal == 0; }

void sendExit(struct apInfo *ap)
{
    if (exitSent)
        return;
    exitSent = true;
    if (ap->pendingSignal) {
        uint32_t sig[4] = {static_cast<uint32_t>(ap->pendingSignal), 0, 0, 0};
        mergeInfo(ap->exitSignals, 4, sig, 4, MERGE_SIGNALS);
    }
    formControlMsg(ZORLMSG_EXIT, ap, nullptr, 0);
}

bool branchesExited(const struct apInfo *ap)
{
    for (const auto &b : ap->branch)
        if (b.targ >= 0 && !b.exitReported)
            return false;
    return true;
}

void shepherdSignals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        sa.sa_handler = SIG_DFL;
        sigaction(sig, &sa, nullptr);
    }
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGTTIN, &sa, nullptr);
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
}

void superviseLinks(struct apInfo *ap)
{
    while (ap->controlFd >= 0 && !exitSent) {
        handleNodeEvent(ap);
        if (ap->controlFd < 0)
            break;
        struct pollfd fds[1 + MAX_BRANCH];
        int n = 0;
        fds[n++] = {ap->controlFd, POLLIN, 0};
        for (auto &b : ap->branch)
            if (b.targ >= 0 && b.fd > 0)
                fds[n++] = {b.fd, POLLIN, 0};
        if (poll(fds, n, 100) > 0) {
            for (int i = 0; i < n; i++) {
                if (!fds[i].revents)
                    continue;
                if (readControlMsg(fds[i].fd, ap))
                    continue;
                close(fds[i].fd);
                if (fds[i].fd == ap->controlFd) {
                    ap->controlFd = -1;
                    break;
                }
                /* A branch that is gone has nothing more to report. */
                for (auto &b : ap->branch)
                    if (b.fd == fds[i].fd) {
                        b.fd = -1;
                        b.exitReported = 1;
                    }
            }
        }
        doMasterCommand(ap);
        if (!ap->localExit && !appPresent(ap))
            ap->localExit = 1;
        if (ap->localExit && branchesExited(ap))
            sendExit(ap);
    }
}

/* The exit barrier ends when the controller closes the link (bounded: a silent controller is not waited for). */
void awaitClose(struct apInfo *ap)
{
    for (int waited = 0; ap->controlFd >= 0 && waited < 10000; waited += 100) {
        struct pollfd p = {ap->controlFd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && !readControlMsg(ap->controlFd, nullptr))
            break;
    }
}

} // namespace

const char *shepherdExitText(int code)
{
    static char text[64];
    switch (code) {
    case 0: return "normal exit";
    case 111: return "fork error";
    case 110: return "forwarding error";
    case 109: return "proxy error";
    case 108: return "setup failed before exec was called";
    case 107: return "exec failed";
    case 106: return "export sync error";
    case 105: return "remote mode setup error";
    case 104: return "set smp identity failed";
    case 103: return "a.out transport failed";
    case 102: return "node work file creation failed";
    case 101: return "timeout alarm - zlinit shepherd hung";
    case 100: return "exec failed no memory";
    case 99: return "cpuset files setup error";
    case 98: return "cpu binding error";
    default: snprintf(text, sizeof text, "exit code %d", code); return text;
    }
}

int sendFanoutMsg(struct apInfo *ap, int ix, XMLRPC_REQUEST req, const char *buf, int len)
{
    struct branchInfo *b = &ap->branch[ix];
    char host[32];
    snprintf(host, sizeof host, "%s%5.5d", "nid", b->targ);
    struct in_addr addr;
    int found = sr_host_lookup(host, &addr);
    DEBUG(DBG_DETAIL, "gethostbyname node >%s< result 0x%x\n", host, found == 0 ? 1u : 0u);
    if (found < 0) {
        /* The nids come from the launch request: an unknown one fails the forwarding, not the shepherd. */
        char text[96];
        snprintf(text, sizeof text, "sendFanoutMsg: Apid %llu: node %s is not a host name", (unsigned long long)ap->apid,
                 host);
        LOG("%s\n", text);
        replyMsgFatal(ap->controlFd, text);
        return 0;
    }
    memset(&b->addr, 0, sizeof b->addr);
    b->addr.sin_family = AF_INET;
    b->addr.sin_addr = addr;
    b->addr.sin_port = htons(static_cast<uint16_t>(zd.port));
    DEBUG(DBG_DETAIL, "Connect to controlled node %d: %s on port %d\n", b->targ, inet_ntoa(addr), zd.port);
    const char *err = nullptr;
    b->fd = openSocket(&b->addr, 1, 1, &err);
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
        snprintf(text, sizeof text, "sendFanoutMsg: Unable to set nonblock error %s on TCP socket fd %d to %s, port %d",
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
        snprintf(text, sizeof text, "sendFanoutMsg: Apid %llu write failure to node %d, %s, port %d, %s",
                 (unsigned long long)ap->apid, b->targ, inet_ntoa(addr), zd.port, strerror(errno));
        LOG("%s\n", text);
        replyMsgFatal(ap->controlFd, text);
        close(b->fd);
        b->fd = -1;
    }
    free(frame);
    free(made);
    DEBUG(DBG_GENERAL, "sendFanoutMsg write request %d actual %d to nid %d\n", total, wrote, b->targ);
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

void startLaunchShepherd(struct apInfo *ap, int rootNid)
{
    shepherdSignals();
    DEBUG(DBG_GENERAL, "Shepherd for apid %llu is pid %d\n", (unsigned long long)ap->apid, static_cast<int>(getpid()));
    dropDaemonDescriptors(ap);
    ap->shepherdPid = getpid();
    ap->startTime = time(nullptr);
    shepOps.localPresent = appPresent;
    shepOps.exitBarrier = sendExit;
    if (!forwardLaunch(ap, rootNid))
        exit(110);
    subscribeTreeNodes(ap);
    if (ap->controlFd >= 0)
        fcntl(ap->controlFd, F_SETFL, O_NONBLOCK);
    superviseLinks(ap);
    awaitClose(ap);
    LOG("Apid %llu shepherd marked app exited\n", (unsigned long long)ap->apid);
    exit(0);
}
