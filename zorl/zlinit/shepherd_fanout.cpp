/*
 * Forwarding the launch down the control tree: the launch request, marked
 * with this node and the part of the tree each branch heads, goes to every
 * branch's daemon over a connection of its own, which stays the branch's
 * control link.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include "vyx.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"

// Reaches the branches one after another and leaves each new socket in the branch's fd.
// forwardLaunch works on its own copy of ap->launchReq, rewrites the copy's tree fields for the
// branch at hand and passes it to sendFanoutMsg, which looks up the node, connects, serializes,
// frames and writes. A result of 0 means failure and ends the loop, while branches already reached
// keep their connections.
int sendFanoutMsg(struct apInfo *ap, int ix, XMLRPC_REQUEST req, const char *buf, int len)
{
    struct branchInfo *b = &ap->branch[ix];
    char host[32];
    // Zero-padded to five digits: targ 42 gives "nid00042".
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
    // From here on a failure must leave b->fd negative, because the polling code takes 0 or more
    // with a valid targ as a live link.
    b->fd = highFd(openSocket(&b->addr, 1, 1, &err), 1);
    if (b->fd < 0) {
        // The controller is told only when openSocket supplied a text; otherwise errno goes to the
        // log alone.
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
    // A given req replaces buf and len. The new text is also kept in made, so the free below never
    // touches a buffer that belongs to the caller.
    if (req) {
        made = lz_msgToXML(req, &len);
        buf = made;
    }
    DEBUG(DBG_PORTS, "msgBuf: %s\n", buf ? buf : "");
    int total = 0;
    char *frame = buf ? lz_frameMsg(buf, len, &total, nullptr) : nullptr;
    // Without a frame, wrote is -1, so the failure branch below also covers a message that could
    // not be built.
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
    // A base already in the request is passed on unchanged; rootNid fills in only when it is
    // absent or negative.
    int base = lz_getInt(req, "_tfBase", &f);
    if (f != 1 || base < 0)
        lz_setInt(req, "_tfBase", rootNid, &f);
    // Starting at 1 lets a node without branches succeed with nothing sent.
    int ok = 1;
    for (int i = 0; i < MAX_BRANCH && ok; i++) {
        struct branchInfo *b = &ap->branch[i];
        if (b->targ < 0)
            continue;
        // The same copy serves every branch, so the fields that differ must be set again before
        // each send.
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
