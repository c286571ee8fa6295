/* The request handlers: authopen, launch, status, admin; and the control tree of a launch. */
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"
#include "zltool.h"

namespace
{

// Takes one request at a time, picks a handler by message type in newMessage, and answers it,
// opens a link back to the sender or starts an application on this node. An authopen leads to a
// connect-back, held in the backs table until it becomes a link record in apList; a launch, status
// or admin request on that connection finds the record through linkRecordOf and uses it up. A
// launch works out this node's share of the placement list and its child branches before forking a
// shepherd. Handlers share zd.msgFd, the connection being served, and refusal texts share one
// static buffer.
char refusal[512];

// Formats into the shared static buffer, so the text outlives the handler that returns it, but the
// next call overwrites it. Longer texts are cut to the buffer's size.
const char *refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *refuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(refusal, sizeof refusal, fmt, ap);
    va_end(ap);
    return refusal;
}

// The result points into a static buffer, so two calls within one log statement would both print
// the address converted last.
const char *dotted(const struct sockaddr_in *a)
{
    static char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
}

// Both sides are in network byte order, so they are compared without conversion.
bool samePeer(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

/*
 * The link record a request arrived on: a connect-back link (apid 0) of this
 * peer whose connection is the one being read. An application's record never
 * answers here, so a request can neither take over nor free a live application.
 */
struct apInfo *linkRecordOf(int fd, const struct sockaddr_in *peer)
{
    // The fd >= 0 test matters because a record without a connection holds controlFd -1, which a
    // request with msgFd -1 would otherwise match.
    for (struct apInfo *ap = apList.first; ap; ap = ap->next)
        if (ap->apid == 0 && ap->controlFd == fd && fd >= 0 && samePeer(&ap->peer, peer))
            return ap;
    return nullptr;
}

// Counts finished links; connect-backs still under way are counted by connectBacksPending, and
// doAuth adds the two against ZL_MAX_LINKS.
int linkCount(void)
{
    int n = 0;
    for (struct apInfo *ap = apList.first; ap; ap = ap->next)
        if (ap->apid == 0 && ap->controlFd > 0)
            n++;
    return n;
}

// A path ending in a slash gives an empty string, which callers must handle; "a/b" gives "b". The
// result points into the argument, so it lives only as long as that does.
const char *lastComponent(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Used after lastComponent has removed every slash, when these two names are the ones left that
// would still point at a directory instead of a new file.
bool badFileName(const char *name)
{
    return !strcmp(name, ".") || !strcmp(name, "..");
}

// The caller owns the returned string and releases it with free.
char *dupf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *dupf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = nullptr;
    if (vasprintf(&s, fmt, ap) < 0)
        PANIC("No memory\n");
    va_end(ap);
    return s;
}

// A value counts only when lz_getInt sets its flag to 1; with any other flag the default is
// returned.
int intOr(XMLRPC_REQUEST req, const char *name, int dflt)
{
    int f;
    int v = lz_getInt(req, name, &f);
    return f == 1 ? v : dflt;
}

/* Makes one of the application's directories; a msgfatal up the link when it cannot. */
bool makeAppDir(struct apInfo *ap, const char *path, mode_t mode, bool chownIt, const char *what)
{
    DEBUG(DBG_GENERAL, "%s %s\n", what, path);
    const char *step = "mkdir()";
    int rc = sr_mkdir(path, mode);
    if (rc == 0 && chownIt) {
        step = "chown()";
        // chown is called directly here, so the path has to go through sysroot::path first.
        rc = chown(sysroot::path(path).c_str(), ap->uid, ap->gid);
    }
    if (rc == 0)
        return true;
    // errno is saved at once because building and sending the message can change it before the log
    // line is written.
    int err = errno;
    XMLRPC_REQUEST msg = formUserMsg(ZORLMSG_MSGFATAL, "Apid %llu: cannot %s directory %s: %s",
                                     (unsigned long long)ap->apid, step, path, strerror(err));
    sendControlMsg(ap, msg, nullptr, 0);
    lz_freeMsg(msg);
    LOGERR(err, "Apid %llu: cannot %s directory %s\n", (unsigned long long)ap->apid, step, path);
    return false;
}

} // namespace

// The blocking form: with nonblock 0 a connection is never left in progress, so that flag can be
// dropped.
int openSocket(const struct sockaddr_in *to, int cloexec, int priv, const char **err)
{
    int inProgress;
    return openSocketStart(to, cloexec, priv, 0, &inProgress, err);
}

// Returns a descriptor the caller owns, or -1 with nothing left open. When socket() itself fails,
// *err stays null, so callers must accept a failure without text. Otherwise *err points at a
// static buffer that the next failing call overwrites.
int openSocketStart(const struct sockaddr_in *to, int cloexec, int priv, int nonblock,
                    int *inProgress, const char **err)
{
    static char text[256];
    *err = nullptr;
    *inProgress = 0;
    int fd = socket(AF_INET,
                    SOCK_STREAM | (cloexec ? SOCK_CLOEXEC : 0) | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    // A reserved source port can normally be bound only by a privileged process, which lets the
    // other side tell the daemon from an ordinary user's program. It must be bound before connect,
    // which would otherwise choose an ordinary port.
    if (priv) {
        struct sockaddr_in me;
        memset(&me, 0, sizeof me);
        me.sin_family = AF_INET;
        me.sin_addr = sr_node_addr();
        if (bindresvport(fd, &me) < 0) {
            snprintf(text, sizeof text, "openSocket: bindresvport failed: %s", strerror(errno));
            *err = text;
            close(fd);
            return -1;
        }
    }
    int rc = connect(fd, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    while (rc < 0 && errno == EINTR && !nonblock)
        rc = connect(fd, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
    // For a nonblocking socket an interrupted connect carries on in the background just as
    // EINPROGRESS does, so both are reported as in progress and the outcome is read later from
    // SO_ERROR.
    if (rc < 0 && nonblock && (errno == EINPROGRESS || errno == EINTR)) {
        *inProgress = 1;
        return fd;
    }
    if (rc < 0) {
        snprintf(text, sizeof text, "openSocket: connect to %s, port %d failed: %s", dotted(to),
                 ntohs(to->sin_port), strerror(errno));
        *err = text;
        close(fd);
        return -1;
    }
    return fd;
}

namespace
{

/*
 * Connect-backs under way. The daemon serves every node's launches from one
 * thread, so it never waits for a launcher's side of a connect-back: the
 * connection is polled with the links and given ZL_CONNECT_BACK_MS to be
 * made; the authopen's own connection stays open until then to carry a
 * refusal.
 */
struct connectBack {
    // Marks the slot as taken; the descriptors below mean nothing while it is false.
    bool used;
    bool fresh; /* made during this iteration: not in the poll set that was read */
    // The nonblocking socket being connected; makeLink takes it over on success, and on failure it
    // is closed.
    int fd;
    // The connection the authopen came in on, closed when the connect-back ends either way.
    int reqFd;
    struct sockaddr_in peer;
    // Measured on CLOCK_MONOTONIC, so setting the wall clock neither shortens nor stretches the
    // wait.
    struct timespec deadline;
};
// One slot for each permitted link. doAuth admits a new connect-back only while links plus pending
// ones are below ZL_MAX_LINKS, so a slot is then free.
struct connectBack backs[ZL_MAX_LINKS];

// The nanosecond difference may be negative and still adds up: from 10.9 s to a deadline of 12.4 s
// gives 2000 - 500 = 1500 ms. The result is zero or negative once the deadline has passed.
long msUntil(const struct timespec *t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (t->tv_sec - now.tv_sec) * 1000L + (t->tv_nsec - now.tv_nsec) / 1000000L;
}

// The UDP socket is shared by all datagrams, so it must never be closed on behalf of one request.
void closeReq(int reqFd)
{
    if (reqFd > 0 && reqFd != zd.udpFd)
        close(reqFd);
}

/* The connect-back is made: it becomes a link record, which the main loop polls from now on. */
void makeLink(int fd, const struct sockaddr_in *peer)
{
    struct apInfo *ap = newApInfo();
    if (!ap) {
        LOGERR(errno, "doAuth apInfo allocate failed\n");
        close(fd);
        return;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
        LOGERR(errno, "O_NONBLOCK\n");
    ap->controlFd = fd;
    ap->peer = *peer;
    linkApInfo(&apList, ap);
}

// The detailed reason goes to the log alone, while the requester gets the short text. Neither
// descriptor is closed here, so the caller must close them afterwards.
void refuseConnectBack(int reqFd, const struct sockaddr_in *peer, const char *why)
{
    if (why)
        LOG("%s\n", why);
    LOG("Unable to connect to %s port %d\n", dotted(peer), ntohs(peer->sin_port));
    replyMsgFatal(reqFd,
                  refuse("Unable to connect to %s port %d", dotted(peer), ntohs(peer->sin_port)));
}

void finishConnectBack(struct connectBack *b, short ev)
{
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Writability alone does not mean success: a failed nonblocking connect also wakes poll, and
    // SO_ERROR holds the real outcome.
    if (getsockopt(b->fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0)
        soErr = errno;
    else if (!soErr && (ev & (POLLERR | POLLHUP | POLLNVAL)))
        soErr = ECONNREFUSED;
    if (soErr) {
        char why[256];
        snprintf(why, sizeof why, "openSocket: connect to %s, port %d failed: %s", dotted(&b->peer),
                 ntohs(b->peer.sin_port), strerror(soErr));
        // The refusal travels over reqFd, so it has to be sent before closeReq below.
        refuseConnectBack(b->reqFd, &b->peer, why);
        close(b->fd);
    } else {
        makeLink(b->fd, &b->peer);
    }
    closeReq(b->reqFd);
    b->used = false;
}

} // namespace

int connectBacksPending(void)
{
    int n = 0;
    for (const auto &b : backs)
        n += b.used;
    return n;
}

// Appends the pending sockets to the main loop's poll set, returns the new count, and shortens the
// timeout to the nearest deadline. A negative timeout means no limit: with -1 and connect-backs
// due in 300 and 120 ms it becomes 300, then 120.
int addConnectBackPolls(struct pollfd *fds, int n, int max, int *timeoutMs)
{
    for (auto &b : backs) {
        if (!b.used)
            continue;
        // From the coming poll on, this entry is part of the set, so checkConnectBacks may judge
        // it by the results.
        b.fresh = false;
        // An entry that finds no room is not polled in this round, but its deadline still limits
        // the wait and can still expire it.
        if (n < max)
            fds[n++] = {b.fd, POLLOUT, 0};
        long left = msUntil(&b.deadline);
        if (left < 0)
            left = 0;
        if (*timeoutMs < 0 || left < *timeoutMs)
            *timeoutMs = static_cast<int>(left);
    }
    return n;
}

// Must be given the same set that addConnectBackPolls filled, after poll has returned. An event
// wins over an expired deadline, so a connection that completes at the last moment is still judged
// by its outcome.
void checkConnectBacks(const struct pollfd *fds, int n)
{
    for (auto &b : backs) {
        // A fresh entry may have been given a descriptor number that was closed during this
        // iteration and still stands in fds, and would then be judged by another connection's
        // events.
        if (!b.used || b.fresh)
            continue;
        short ev = 0;
        for (int i = 0; i < n; i++)
            if (fds[i].fd == b.fd)
                ev = fds[i].revents;
        if (ev) {
            finishConnectBack(&b, ev);
        } else if (msUntil(&b.deadline) <= 0) {
            char why[256];
            snprintf(why, sizeof why, "openSocket: connect to %s, port %d timed out after %d ms",
                     dotted(&b.peer), ntohs(b.peer.sin_port), ZL_CONNECT_BACK_MS);
            refuseConnectBack(b.reqFd, &b.peer, why);
            close(b.fd);
            closeReq(b.reqFd);
            b.used = false;
        }
    }
}

// startLaunch calls this in the forked child, where it closes the child's copies only; the
// daemon's own connect-backs go on. Without it the shepherd would hold those connections open
// after the daemon had closed them.
void dropConnectBacks(void)
{
    for (auto &b : backs)
        if (b.used) {
            close(b.fd);
            closeReq(b.reqFd);
            b.used = false;
        }
}

// Answers an admin request without a shepherd, by building a temporary reply block and handing it
// to processShepReply.
void adminReplyNow(int fd, int code)
{
    struct comBlock cb;
    memset(&cb, 0, sizeof cb);
    cb.replyFd = fd;
    cb.reply = static_cast<uint32_t>(code);
    processShepReply(&cb);
}

// Takes ownership of payload and frees it on every path. A handler that returns an error text
// leaves the refusal and the closing of the connection to the end of this function; doAuth instead
// replies and closes by itself, so its refusals still give 0 here.
int newMessage(char *payload, int len)
{
    const char *err = nullptr;
    char errText[256];
    bool stayOpen = false, taken = false;
    bool udp = zd.udpFd >= 0 && zd.msgFd == zd.udpFd;
    DEBUG(DBG_PORTS, "buf: %.*s\n", len, payload);
    XMLRPC_REQUEST req = lz_parseMsg(payload, len);
    const char *type = req ? lz_msgType(req) : nullptr;
    if (!req) {
        // The payload is printed with an explicit length, so it need not end in a null byte, and a
        // long one is cut to fit errText.
        snprintf(errText, sizeof errText, "XMLRPC_REQUEST_FromXML error: %.*s", len, payload);
        err = errText;
    } else if (!type) {
        snprintf(errText, sizeof errText, "get method name error: %.*s", len, payload);
        err = errText;
    } else if (udp && strcmp(type, ZORLMSG_STATUS) != 0) {
        /* A datagram has no connection to carry a launch or a link: only status is taken. */
        LOG("Message <%s> by UDP from %s, port %d dropped: only status is taken by UDP\n", type,
            dotted(&zd.msgPortAddr), ntohs(zd.msgPortAddr.sin_port));
        lz_freeMsg(req);
        free(payload);
        return -1;
    } else {
        DEBUG(DBG_GENERAL, "newMessage type <%s>\n", type);
        if (!strcmp(type, ZORLMSG_AUTHOPEN)) {
            err = nullptr;
            doAuth(req);
            stayOpen = true;
        } else if (!strcmp(type, ZORLMSG_LAUNCH)) {
            err = doLaunch(req);
            // An accepted launch keeps the request in its record and has already dealt with the
            // connection, so neither may be released below. A refused one leaves both to this
            // function.
            taken = stayOpen = !err;
        } else if (!strcmp(type, ZORLMSG_KILLAPID)) {
            refuseKillapid(req);
        } else if (!strcmp(type, ZORLMSG_STATUS)) {
            doStatus(req);
        } else if (!strcmp(type, ZORLMSG_TOOLHELP)) {
            doLaunchAssist(req, payload, len);
        } else if (!strcmp(type, ZORLMSG_ADMIN)) {
            int keep = 0;
            err = doAdmin(req, &keep);
            // A keep of 1 means the reply has already gone out, so the connection is closed below.
            // With 0 and no error, the shepherd's reply still needs it, and it stays open.
            stayOpen = !err && !keep;
        } else {
            DEBUG(DBG_GENERAL, "unsupported msg type %s\n", type);
            lz_freeMsg(req);
            free(payload);
            return -1;
        }
    }
    if (err) {
        if (zd.msgFd > 0 && !udp)
            replyMsgFatal(zd.msgFd, err);
        LOG("%s\n", err);
    }
    if (!taken)
        lz_freeMsg(req);
    free(payload);
    if (!stayOpen) {
        // doStatus has already closed a stream connection and set zd.msgFd to -1, so this test
        // also prevents a second close of the same number.
        if (zd.msgFd > 0 && zd.msgFd != zd.udpFd)
            close(zd.msgFd);
        zd.msgFd = -1;
    }
    return err ? -1 : 0;
}

// Sends no reply; newMessage then closes the connection.
void refuseKillapid(XMLRPC_REQUEST)
{
    LOG("The daemon does not handle message type killapid\n");
}

// Connects back to the requester's address at the port named in the message. On each path it
// settles zd.msgFd itself: -1 after a refusal or while the connect-back is pending, or the new
// link's descriptor when the connection is made at once.
void doAuth(XMLRPC_REQUEST req)
{
    int reqFd = zd.msgFd;
    /* The request connection has done its work once the link is made (or refused). */
    auto done = [&](int linkFd) {
        if (reqFd > 0 && reqFd != zd.udpFd && reqFd != linkFd)
            close(reqFd);
        zd.msgFd = linkFd;
    };
    int f;
    int port = lz_getInt(req, "authport", &f);
    if (f != 1) {
        LOG("Missing XML authentication field authport \n");
        replyMsgFatal(reqFd, "Missing XML authentication field authport");
        return done(-1);
    }
    struct sockaddr_in peer = zd.msgPortAddr;
    // The low 16 bits are stored without htons, so the sender must supply the port already in
    // network order. On a little-endian machine, authport 34835 (0x8813) means port 5000 (0x1388).
    peer.sin_port = static_cast<in_port_t>(port & 0xffff);
    // A repeated authopen is a duplicate if a link to that address and port is open or still being
    // made; it is closed without a reply, and the first attempt goes on.
    bool linked = false;
    for (struct apInfo *ap = apList.first; ap; ap = ap->next)
        linked = linked || (ap->apid == 0 && ap->controlFd > 0 && samePeer(&ap->peer, &peer));
    for (const auto &b : backs)
        linked = linked || (b.used && samePeer(&b.peer, &peer));
    if (linked) {
        DEBUG(DBG_GENERAL, "Ignoring duplicate AUTH message from %s, to port %d\n", dotted(&peer),
              ntohs(peer.sin_port));
        return done(-1);
    }
    // Pending connect-backs count too, or a burst of requests could pass the limit before any of
    // them became a link.
    if (linkCount() + connectBacksPending() >= ZL_MAX_LINKS) {
        LOG("Refusing AUTH message from %s: %d links are open\n", dotted(&peer), ZL_MAX_LINKS);
        replyMsgFatal(reqFd, refuse("Too many launcher links open on nid %d", zlLog.nid));
        return done(-1);
    }
    const char *err = nullptr;
    int inProgress = 0;
    int fd = openSocketStart(&peer, 1, 1, 1, &inProgress, &err);
    if (fd < 0) {
        refuseConnectBack(reqFd, &peer, err);
        return done(-1);
    }
    if (!inProgress) {
        makeLink(fd, &peer);
        return done(fd);
    }
    for (auto &b : backs)
        if (!b.used) {
            // Marked fresh because the poll set now being worked through was built before this
            // socket existed.
            b = {true, true, fd, reqFd, peer, {}};
            clock_gettime(CLOCK_MONOTONIC, &b.deadline);
            b.deadline.tv_sec += ZL_CONNECT_BACK_MS / 1000;
            b.deadline.tv_nsec += (ZL_CONNECT_BACK_MS % 1000) * 1000000L;
            // Keeps tv_nsec below one second. A 2500 ms limit starting at 10.8 s would give 12 s
            // plus 1300000000 ns, which becomes 13 s plus 300000000 ns.
            if (b.deadline.tv_nsec >= 1000000000L) {
                b.deadline.tv_sec++;
                b.deadline.tv_nsec -= 1000000000L;
            }
            /* The authopen's connection now waits with the connect-back, for its refusal. */
            zd.msgFd = -1;
            return;
        }
    /* Not reached: the count above keeps a free entry. */
    close(fd);
    return done(-1);
}

// Checks the placement lists and fills in the record: command index, file paths, this node's
// entries and the child branches. Returns null or a refusal text. On failure the record may be
// partly filled, and its owner releases it.
const char *fanOutSetup(struct apInfo *ap)
{
    XMLRPC_REQUEST req = ap->launchReq;
    int start = intOr(req, "_tfStart", 0), ents = intOr(req, "_tfEnts", 0),
        fanout = intOr(req, "fanout", 0);
    if (start < 0)
        start = 0;
    if (ents < 0)
        ents = 0;
    if (fanout < 1)
        fanout = LAUNCH_DEFAULT_FANOUT;
    // Rounded down to an even number, then held between 2 and MAX_BRANCH: 7 becomes 6, and 1
    // becomes 0 and then 2.
    fanout &= ~1;
    if (fanout > MAX_BRANCH)
        fanout = MAX_BRANCH;
    if (fanout < 2)
        fanout = 2;
    DEBUG(DBG_DETAIL, "Apid %llu control network fanout is %d\n", (unsigned long long)ap->apid,
          fanout);

    // These are declared before the first goto because C++ forbids jumping past an initialised
    // variable into its scope. Later variables with initialisers sit in their own blocks for the
    // same reason. The null starts let the cleanup run from any point.
    const char *err = nullptr;
    int nNid = -1, nCmd = -1, nArgv = -1, nCpus = -1, nRestart = -1;
    int *peNid = lz_getIntArray(req, "pe_nid", &nNid);
    int *peCmd = lz_getIntArray(req, "pe_cmd", &nCmd);
    int *peCpus = nullptr;
    const char **argv = nullptr, **restart = nullptr;
    const char *name = nullptr, *restartName = nullptr;
    int cmd = 0, run = 0;
    if (!peNid) {
        err = "No pe_nid";
        goto out;
    }
    if (nNid == 0) {
        err = "Zero length pe_nid";
        goto out;
    }
    if (!peCmd || nCmd == 0) {
        err = "Zero length pe_cmd";
        goto out;
    }
    // No range means the whole list, which is then taken from its beginning whatever start was
    // given.
    if (ents == 0) {
        start = 0;
        ents = nNid;
    }
    /* Nothing outside the list may be read: the range must lie inside pe_nid. */
    if (start >= nNid || ents > nNid - start) {
        err = refuse("placement range %d + %d is outside pe_nid of %d entries", start, ents, nNid);
        goto out;
    }
    zd.headMark = start == 0;
    if (start >= nCmd || nCmd != nNid) {
        err = "pe_cmd array is short";
        goto out;
    }
    {
        /* Each run of equal entries is one command; an index must name one of them. */
        int runs = 0;
        // For pe_cmd 0 0 1 1 there are two runs, so only the indices 0 and 1 are accepted.
        for (int i = 0; i < nCmd; i++)
            if (i == 0 || peCmd[i] != peCmd[i - 1])
                runs++;
        for (int i = 0; i < nCmd; i++)
            if (peCmd[i] < 0 || peCmd[i] >= runs) {
                err = refuse("pe_cmd %d is not a command index", peCmd[i]);
                goto out;
            }
    }
    cmd = peCmd[start];
    if (cmd < 0) {
        err = refuse("pe_cmd %d is not a command index", cmd);
        goto out;
    }
    ap->cmdIndex = static_cast<uint32_t>(cmd);
    argv = lz_getStringArray(req, "argv", &nArgv, 1);
    if (!argv) {
        err = " No argv array appears";
        goto out;
    }
    {
        int i = 0;
        // argv holds the commands one after another with a null after each, so skipping cmd nulls
        // lands on the wanted name. For a, -x, null, b, null and cmd 1, the loop stops at i = 3,
        // which is b.
        for (int nulls = 0; nulls < cmd; i++) {
            if (i >= nArgv) {
                err = "argv array is bad";
                goto out;
            }
            if (!argv[i])
                nulls++;
        }
        if (i >= nArgv || !argv[i]) {
            err = "argv array is bad";
            goto out;
        }
        name = argv[i];
    }
    DEBUG(DBG_GENERAL, "Command name starts as >%s< placementFlags 0x%x\n", name,
          ap->placementFlags);
    // Both bits must be set: a restart file's name matters only when the executable is sent over.
    if ((ap->placementFlags & (PLACE_RESTART | PLACE_SEND_AOUT)) ==
        (PLACE_RESTART | PLACE_SEND_AOUT)) {
        restart = lz_getStringArray(req, "restart_aout", &nRestart, 1);
        if (restart && cmd < nRestart && restart[cmd]) {
            restartName = lastComponent(restart[cmd]);
            DEBUG(DBG_GENERAL, "Restart binary transfer app filename %s, index %d\n", restartName,
                  cmd);
        }
    }
    if (ap->placementFlags & PLACE_SEND_AOUT)
        name = lastComponent(name);
    else
        ap->aout.aoutState = APINFO_AOUT_READY;
    ap->spoolDir = dupf(ZL_SPOOL_DIR "/%llu", (unsigned long long)ap->apid);
    if (!(ap->placementFlags & PLACE_SEND_AOUT)) {
        if (!*name) {
            err = "no executable";
            goto out;
        }
        // The path is copied because name comes from argv, which is released at the end of this
        // function.
        ap->aout.path = strdup(name);
        DEBUG(DBG_GENERAL, "%s %s\n", "Program will load from", ap->aout.path);
    } else {
        // A sent executable whose path ends in a slash gets a default name. An empty restart name
        // is not replaced this way and is refused below.
        if (!*name)
            name = "aout";
        const char *file = restartName ? restartName : name;
        /* The file is made in the spool directory and nowhere else. */
        if (!*file || badFileName(file)) {
            err = refuse("executable name \"%s\" names no file", file);
            goto out;
        }
        ap->aout.path = dupf("%s/%s", ap->spoolDir, file);
        // Marks the executable as the file being transferred; it is not set when the program is
        // loaded from its own path.
        ap->xfer = &ap->aout;
        DEBUG(DBG_GENERAL, "%s %s\n", "Local aout written in", ap->aout.path);
    }
    ap->cpusetDir = dupf(ZL_CPUSET_DIR "/%llu", (unsigned long long)ap->apid);
    DEBUG(DBG_GENERAL, "Cpuset directory %s\n", ap->cpusetDir);
    peCpus = lz_getIntArray(req, "pe_cpus", &nCpus);
    if (!peCpus) {
        err = "No pe_cpus";
        goto out;
    }
    if (nCpus != nNid) {
        err = "pe_nid - pe_cpus array length mismatch";
        goto out;
    }
    DEBUG(DBG_GENERAL, "Placement list node[%d] %d entries %d\n", start, peNid[start], ents);
    {
        int cpus = 0;
        // This node's share is the unbroken run of its nid at the head of the range. The loop ends
        // at the first other nid or at the end of the range, and leaves the share's length in run.
        for (run = 0; start + run < start + ents && peNid[start + run] == peNid[start]; run++)
            cpus += bitCount(static_cast<uint32_t>(peCpus[start + run]), 8);
        if (cpus > ZL_MAX_CPUS) {
            err = refuse("CPUs requested (%d) exceed available (%d) on node %d", cpus, ZL_MAX_CPUS,
                         zlLog.nid);
            goto out;
        }
    }
    {
        char host[32];
        // Only the last entry of pe_nid is looked up; nid 42 is looked up as nid00042.
        snprintf(host, sizeof host, "nid%05d", peNid[nNid - 1]);
        struct in_addr addr;
        bool known = sr_host_lookup(host, &addr) == 0;
        DEBUG(DBG_GENERAL, "Length check Max node %d node %s is %sconfiguired\n", peNid[nNid - 1],
              host, known ? "" : "not ");
        if (!known) {
            err = refuse("Max nid allocated (%s) is not a hostname on nid %d", host, zlLog.nid);
            goto out;
        }
    }
    // The range handed to a node must begin with that node, since it keeps the head of the range
    // and divides the rest among its branches.
    if (peNid[start] != zlLog.nid) {
        err = refuse("target node %d this node %d", peNid[start], zlLog.nid);
        goto out;
    }
    ap->firstPeHere = start;
    ap->pesHere = run;
    {
        int first = start + run, len = ents - run;
        // With nothing left after this node's own entries, the node is a leaf and its branches are
        // not touched.
        if (len > 0) {
            /* Runs of equal nids: a node is never split between branches. */
            int *runAt = static_cast<int *>(malloc(len * sizeof(int)));
            if (!runAt)
                PANIC("No memory\n");
            int runs = 0;
            for (int i = first; i < first + len; i++)
                if (i == first || peNid[i] != peNid[i - 1])
                    runAt[runs++] = i;
            DEBUG(DBG_DETAIL, "start %d ents %d node %d numNodeOffs %d\n", first, len, peNid[first],
                  runs);
            // Rounded up so that the branches never exceed fanout. For pe_nid 5 5 6 6 7 8 9 on
            // node 5, the rest starts at 2, 4, 5 and 6; a fanout of 2 gives step 2, so branch 0
            // gets node 6 with 3 entries and branch 1 gets node 8 with 2.
            int step = (runs + fanout - 1) / fanout;
            int j = 0;
            ap->branch[0].targ = peNid[runAt[0]];
            ap->branch[0].tIndex = runAt[0];
            DEBUG(DBG_DETAIL, "first branch[0].targ %d branch[0].tIndex[0] %d\n",
                  ap->branch[0].targ, ap->branch[0].tIndex);
            int given = 0;
            for (int k = step; k < runs && j + 1 < MAX_BRANCH; k += step) {
                j++;
                ap->branch[j].targ = peNid[runAt[k]];
                ap->branch[j].tIndex = runAt[k];
                // A branch's length is known only once the next one's start is, so each pass
                // closes the branch before it.
                ap->branch[j - 1].tLen = ap->branch[j].tIndex - ap->branch[j - 1].tIndex;
                given += ap->branch[j - 1].tLen;
                DEBUG(DBG_DETAIL,
                      "i %d branch[%d].targ %d branch[%d].tIndex %d branch[%d].tLen %d k %d\n", j,
                      j, ap->branch[j].targ, j, ap->branch[j].tIndex, j - 1, ap->branch[j - 1].tLen,
                      k);
            }
            // The last branch takes whatever has not been given out, so the lengths add up to len.
            ap->branch[j].tLen = len - given;
            DEBUG(DBG_DETAIL, "last branch[%d].tLen %d\n", j, ap->branch[j].tLen);
            free(runAt);
        }
    }
out:
    free(peNid);
    free(peCmd);
    free(peCpus);
    free(argv);
    free(restart);
    return err;
}

// Returns 1 once the shepherd is forked, 0 when the setup fails and -1 when the fork does.
// doLaunch treats both 0 and -1 as an application that has exited.
int startLaunch(struct apInfo *ap)
{
    const char *err = fanOutSetup(ap);
    if (err) {
        LOG("Apid %llu launch aborted - %s\n", (unsigned long long)ap->apid, err);
        replyMsgFatal(ap->controlFd, err);
        return 0;
    }
    if (!fixLocalIdentity(ap, zlLog.nid))
        return 0;
    // Cleared so that the directories get exactly the modes given, and put back before the result
    // is looked at.
    mode_t mask = umask(0);
    char tools[512];
    snprintf(tools, sizeof tools, "%s/toolhelper%llu", ap->spoolDir, (unsigned long long)ap->apid);
    // The order matters because the tool directory lies inside the spool directory. That one is
    // already mode 0500 and belongs to the user, so adding to it takes the daemon's privilege. The
    // first failure stops the chain.
    bool made = makeAppDir(ap, ap->spoolDir, 0500, true, "Making local zorl temp directory") &&
                makeAppDir(ap, ap->cpusetDir, 0755, false, "Making zorl cpuset directory") &&
                makeAppDir(ap, tools, 0500, true, "Making local zorl tool directory");
    umask(mask);
    if (!made)
        return 0;
    pid_t pid = zd.forkFn ? zd.forkFn() : fork();
    if (pid < 0) {
        LOGERR(errno, "launch fork\n");
        return -1;
    }
    // doLaunch has blocked signals, so no handler can see the child exit before its pid is stored
    // in the record and the block.
    if (pid > 0) {
        ap->shepherdPid = pid;
        if (!comPage || ap->comBlockIx < 0 || ap->comBlockIx >= comPage->count)
            PANIC("apid %llu: bad comBlockIx %d\n", (unsigned long long)ap->apid, ap->comBlockIx);
        setComShepherd(ap->comBlockIx, pid);
        return 1;
    }
    // The child leads its own process group, so signals sent to the daemon's group do not reach
    // it. Nothing follows startLaunchShepherd, which therefore must not return.
    setpgid(0, 0);
    zlLog.apid = ap->apid;
    dropConnectBacks();
    startLaunchShepherd(ap, zlLog.nid);
}

// Returns a refusal text while the request still belongs to the caller, or null once the record
// has taken it over. Null does not mean the application runs: a start that fails later is marked
// as exited instead.
const char *doLaunch(XMLRPC_REQUEST req)
{
    sigset_t all, old;
    sigfillset(&all);
    if (sigprocmask(SIG_BLOCK, &all, &old) < 0) {
        LOGERR(errno, "sigprocmask\n");
        PANIC("sigprocmask\n");
    }
    const char *err = nullptr;
    struct apInfo *ap = linkRecordOf(zd.msgFd, &zd.msgPortAddr);
    bool wasLink = ap != nullptr;
    int f, started;
    uint64_t apid;
    char host[256];
    if (!ap)
        ap = newApInfo();
    if (!ap) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return "doLaunch apInfo allocate failed";
    }
    ap->peer = zd.msgPortAddr;
    ap->controlFd = zd.msgFd;
    if (sr_host_name(ap->peer.sin_addr, host, sizeof host) < 0) {
        err = refuse("Cannot get host name for IP addr %s", dotted(&ap->peer));
        goto refused;
    }
    {
        const char *d = host;
        // The controller's number is read from the first digit of its host name onwards: nid00042
        // gives 42, and a name without digits gives 0.
        while (*d && !isdigit(static_cast<unsigned char>(*d)))
            d++;
        ap->controllerNid = *d ? atoi(d) : 0;
    }
    ap->launchReq = req;
    // A flags value of -1 counts as no flags; otherwise it would switch on every placement bit.
    ap->placementFlags =
        static_cast<uint32_t>(intOr(req, "flags", 0) == -1 ? 0 : intOr(req, "flags", 0));
    apid = lz_getU64(req, "apid", &f);
    if (f != 1 || apid == 0) {
        err = "missing launch message field: apid";
        goto refused;
    }
    /* A second launch of a live application would share and then free its record and block. */
    if (findApInfo(&apList, apid)) {
        err = refuse("Apid %llu is already present on nid %d", (unsigned long long)apid, zlLog.nid);
        goto refused;
    }
    // From here on a refusal must give the block back, which the cleanup recognises by a
    // comBlockIx of zero or more.
    ap->comBlockIx = claimComBlock(apid);
    if (ap->comBlockIx < 0) {
        err = "no space for communications block";
        logComBlocks();
        goto refused;
    }
    ap->uid = intOr(req, "uid", -1);
    if (ap->uid == -1) {
        err = "missing launch message field: uid";
        goto refused;
    }
    ap->gid = intOr(req, "gid", -1);
    if (ap->gid == -1) {
        err = "missing launch message field: gid";
        goto refused;
    }
    ap->cpuTime = intOr(req, "cputime", 0);
    ap->pagg = lz_getU64(req, "pagg", &f);
    if (f != 1 || ap->pagg == 0) {
        err = "missing launch message field: pagg";
        goto refused;
    }
    ap->account = static_cast<int64_t>(lz_getU64(req, "account", &f));
    if (f != 1) {
        /* The account is a signed value: a launcher may write it so. */
        const char *text = lz_getString(req, "account", &f);
        char *end = nullptr;
        errno = 0;
        // "-12" is accepted as -12. "-12x" fails because text is left over, a lone "-" because no
        // digits follow, and a number out of range because errno is set; errno is cleared first,
        // since strtoll does not reset it.
        long long v = f == 1 && text[0] == '-' ? strtoll(text, &end, 10) : 0;
        f = end && end != text + 1 && !*end && !errno ? 1 : -1;
        ap->account = v;
    }
    if (f != 1) {
        err = "missing launch message field: account";
        goto refused;
    }
    // Set only when every field has been accepted: until then the record keeps apid 0 and is still
    // a link.
    ap->apid = apid;
    DEBUG(DBG_GENERAL,
          "doLaunch apid %llu uid %d gid %d cpuTime %d paggRemote %llu account %lld controlFd %d\n",
          (unsigned long long)apid, ap->uid, ap->gid, ap->cpuTime, (unsigned long long)ap->pagg,
          (long long)ap->account, ap->controlFd);
    DEBUG(DBG_DETAIL, "Apid %llu controller %s nid %d\n", (unsigned long long)apid, host,
          ap->controllerNid);
    ap->launchTime = time(nullptr);
    // A link record is already on the list, and only a new one has to be added.
    if (!wasLink)
        linkApInfo(&apList, ap);
    rmOrphanCpusets();
    started = startLaunch(ap);
    if (started <= 0)
        markAppExited(apid);
    // The shepherd has its own copy of the connection from the fork. controlFd and zd.msgFd hold
    // the same number, so both are reset to keep it from being closed twice.
    if (ap->controlFd > 0)
        close(ap->controlFd);
    ap->controlFd = -1;
    zd.msgFd = -1;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return nullptr;

refused:
    if (ap->comBlockIx >= 0) {
        // An apid of 0 gives the block back for another launch to claim.
        comPage->blocks[ap->comBlockIx].apid = 0;
        ap->comBlockIx = -1;
    }
    ap->launchReq = nullptr; /* still the caller's */
    if (wasLink)
        unlinkApInfo(ap);
    freeApInfo(ap);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return err;
}

// Uses the link record if the request came over one, or a temporary record otherwise, and frees it
// after the reply. A status request therefore ends its link.
void doStatus(XMLRPC_REQUEST)
{
    struct apInfo *found = linkRecordOf(zd.msgFd, &zd.msgPortAddr);
    struct apInfo *ap = found ? found : newApInfo();
    if (!ap)
        PANIC("No memory\n");
    ap->controlFd = zd.msgFd;
    if (zd.msgFd == zd.udpFd) {
        formControlMsgUdp(ZORLMSG_STATUSREP, ap, nullptr, 0, &zd.msgPortAddr);
    } else {
        formControlMsg(ZORLMSG_STATUSREP, ap, nullptr, 0);
        if (zd.msgFd > 0)
            close(zd.msgFd);
        zd.msgFd = -1;
    }
    if (found)
        unlinkApInfo(found);
    freeApInfo(ap);
}

// Accepts requests only over a connection the daemon itself made, and uses up that link whatever
// the outcome. *keep becomes 1 when the reply has already been sent, and stays 0 when the shepherd
// is to answer or an error is returned.
const char *doAdmin(XMLRPC_REQUEST req, int *keep)
{
    *keep = 0;
    struct apInfo *link = linkRecordOf(zd.msgFd, &zd.msgPortAddr);
    if (!link)
        return "Administrative request must be authenticated";
    link->peer = zd.msgPortAddr;
    const char *err = nullptr;
    int f, ix = -1;
    int action = lz_getInt(req, "action", &f);
    int flags = intOr(req, "flags", 0);
    uint64_t apid;
    struct apInfo *app;
    struct comBlock *cb;
    if (f != 1 || action <= 0) {
        err = "action field is missing";
        goto done;
    }
    // A negative value would have ADMIN_GLOBAL and the other high bits set, so it is treated as no
    // flags.
    if (flags <= 0)
        flags = 0;
    apid = lz_getU64(req, "apid", &f);
    if (f != 1 || apid == 0) {
        err = "apid field is missing";
        goto done;
    }
    app = findApInfo(&apList, apid);
    if (!app) {
        // For an application that is already gone, a signal or a switch has nothing left to do and
        // counts as complete; other actions are refused.
        if (action == ADMIN_SIGNAL || action == ADMIN_SWITCH_IN || action == ADMIN_SWITCH_OUT) {
            DEBUG(DBG_ADMIN, "action %d, no app present\n", action);
            adminReplyNow(link->controlFd, COM_REPLY_COMPLETE);
            *keep = 1;
        } else {
            err = refuse("Apid %llu is not present", (unsigned long long)apid);
        }
        goto done;
    }
    err = getComIndex(apid, &ix);
    if (err)
        goto done;
    // Node zero is the node whose own entries begin at index 0 of the placement list.
    if ((flags & ADMIN_GLOBAL) && app->firstPeHere != 0) {
        err = "Admin global requests must go to application node zero";
        goto done;
    }
    // The block holds one request and one reply descriptor, so a second request must not overwrite
    // one still being worked on.
    if (!isComIdle(ix)) {
        err = refuse("Communication block for apid %llu is busy", (unsigned long long)apid);
        goto done;
    }
    cb = &comPage->blocks[ix];
    if (cb->shepPid == 0) {
        /* The shepherd is gone and its pid may be another process's now: nothing is signalled. */
        DEBUG(DBG_ADMIN, "action %d, apid %llu has no shepherd\n", action,
              (unsigned long long)apid);
        adminReplyNow(link->controlFd, COM_REPLY_COMPLETE);
        *keep = 1;
        goto done;
    }
    prepareComBlock(ix);
    switch (action) {
    case ADMIN_TEST:
        // The reply descriptor and the argument are filled in before makeShepRequest, so the
        // shepherd finds them complete.
        cb->replyFd = link->controlFd;
        cb->argument = 1;
        makeShepRequest(ix, COM_CMD_TEST);
        break;
    case ADMIN_SIGNAL: {
        int sig = lz_getInt(req, "signal", &f);
        DEBUG(DBG_ADMIN, "sending signal %d to shep pid %d\n", sig, cb->shepPid);
        if (f != 1 || sig <= 0) {
            err = "signal field is missing";
            goto done;
        }
        // SIGKILL cannot be caught, so the shepherd could neither pass it on nor answer; the
        // daemon sends it and replies itself. The shepPid test above matters here too, as kill
        // with pid 0 would strike the daemon's own process group.
        if (sig == SIGKILL) {
            kill(cb->shepPid, SIGKILL);
            adminReplyNow(link->controlFd, COM_REPLY_COMPLETE);
            *keep = 1;
        } else {
            cb->replyFd = link->controlFd;
            cb->argument = sig;
            makeShepRequest(ix, COM_CMD_SIGNAL);
        }
        break;
    }
    case ADMIN_SWITCH_IN:
    case ADMIN_SWITCH_OUT:
        cb->replyFd = link->controlFd;
        cb->argument = 0;
        DEBUG(DBG_ADMIN, "SWIN/SWOUT index %d action %d\n", ix, action);
        // The action number is passed on unchanged, so the two switch actions must have the same
        // values as the shepherd's commands for them.
        makeShepRequest(ix, static_cast<uint32_t>(action));
        break;
    default:
        err = refuse("Admin action %d is not supported", action);
        break;
    }
done:
    /* The link's connection now lives on in the block, has been answered, or is closed with the
     * refusal. */
    unlinkApInfo(link);
    freeApInfo(link);
    return err;
}
