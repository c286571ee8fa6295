/*
 * What the PEs send the shepherd: their standard output and error, read
 * from the pseudo-terminal masters and sent up as control messages, and the
 * pipe channel (zorl/appif.h): each PE's pair pipe with its identity, and
 * the request pipe they share, whose requests lli.cpp serves.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zorl/appif.h>

#include "lli.h"
#include "placement.h"
#include "shepherd.h"
#include "vyx.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

namespace shep
{

namespace
{
int ioPollErrors;
} // namespace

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

/* An event on the PEs' output; false when fd is not one of it. */
bool takeOutputEvent(struct apInfo *ap, int fd, short ev)
{
    if (fd != masterOf(ap, 1) && fd != masterOf(ap, 2))
        return false;
    int k = fd == masterOf(ap, 1) ? 1 : 2;
    int got = (ev & (POLLIN | POLLPRI | POLLHUP))
                  ? doLocalIo(ap, 1, k == 2 ? fd : -1, k == 1 ? fd : -1, 0)
                  : 0;
    if (got < 0 || ((ev & (POLLHUP | POLLERR | POLLNVAL)) && !(ev & POLLIN)))
        drop(&ap->ioDescs[k].master);
    return true;
}

/*
 * An event on the pipe channel: a PE's pair pipe, which carries its identity,
 * or the request pipe the PEs share. False when fd is neither.
 */
bool takePipeEvent(struct apInfo *ap, int fd, short ev)
{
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
        return true;
    if (fd == ZORL_APP_LLI_REPLY_WRITE) {
        /* 111 takes more of the replies the PEs had left unread. */
        lliFlushReplies();
        return true;
    }
    if (fd == ap->pipeFd) {
        if ((ev & POLLIN) ? getLliMessage(ap) < 0 : (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            drop(&ap->pipeFd);
        return true;
    }
    return false;
}

} // namespace shep
