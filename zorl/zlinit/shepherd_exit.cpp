/*
 * The end of the shepherd: the exit barrier (the application's remaining
 * output forwarded, its abort information and exit report sent up, then the
 * controller's word awaited), the log of how each PE ended, the exit-code
 * table the shepherd's own codes come from, and the fatal message that
 * reports a failure to the launcher.
 */
#include <errno.h>
#include <kanto/kanto.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "shepherd.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

using namespace shep;

namespace
{

bool exitPassed;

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

namespace shep
{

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

} // namespace shep
