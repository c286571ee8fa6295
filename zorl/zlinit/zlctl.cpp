/* Building control messages from the application record and sending them on. */
#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

// Turns application records into framed XML-RPC messages and writes them to the controller, to a
// UDP peer or to the branch nodes. A control message is filled member by member from the record,
// serialised unless the caller brings a ready payload, framed and written, after which message,
// XML and frame are freed. Failure to build a message ends the process, while failure to send is
// logged, and only the fan-out to the branches also reports it to its caller. The merge helpers
// maintain the signal sets and process maps that the exit and map messages carry, and the list of
// applications supplies the apids of a status reply.
struct apInfoList apList;

namespace
{

/* Fatal when memory is gone: a message we cannot build cannot be answered either. */
#define MSG_ASSERT(cond, what)                                                                     \
    do {                                                                                           \
        if (!(cond))                                                                               \
            PANIC("assertion failed: %s\n", what);                                                 \
    } while (0)

// Serialises the message a second time just for the log, so the work is skipped unless DBG_XML is
// on.
void dumpXml(XMLRPC_REQUEST msg)
{
    if (!(zlLog.debugMask & DBG_XML))
        return;
    int len = 0;
    char *xml = lz_msgToXML(msg, &len);
    if (xml)
        LOG("pbuf: %s\n", xml);
    free(xml);
}

/* The payload to send: the given one, or the message serialised (*made is then the caller's to
 * free). */
const char *payloadOf(XMLRPC_REQUEST msg, const char *payload, int *len, char **made)
{
    *made = nullptr;
    // A given payload wins over the message: *len keeps the caller's value and *made stays null,
    // which makes the caller's later free() harmless.
    if (payload)
        return payload;
    *made = lz_msgToXML(msg, len);
    return *made;
}

// Checked after nearly every member that is set, so the panic names the member that could not be
// added.
void setMember(bool ok, const char *step)
{
    if (!ok)
        PANIC("%s set\n", step);
}

int ownNid()
{
    return zlLog.nid;
}

// Chooses the members by message type and returns a message the caller must free. What n means
// depends on the type: the action code of a context switch, or the byte count of output text.
// Building has side effects on the record: an exit message reorders the signals, a kill message
// notes the flags it carried and a process map reply empties the gathered map. Build once for each
// message to be sent.
XMLRPC_REQUEST buildControlMsg(const char *type, struct apInfo *ap, const char *text, int n)
{
    XMLRPC_REQUEST msg = lz_createMsg(type);
    if (!msg)
        PANIC("Allocation of the control message failed\n");
    int f = 0;
    if (!strcmp(type, ZORLMSG_APPLLI)) {
        lz_setInt(msg, "nid", ownNid(), &f);
        setMember(f == 1, "nid");
        lz_setInt(msg, "request", ap->lliRequest, &f);
        setMember(f == 1, "request");
        // The signal number goes along only when the request is to signal; for other requests the
        // member is absent.
        if (ap->lliRequest == APPLLI_SIGNAL) {
            lz_setInt(msg, "signal", ap->lliSignal, &f);
            setMember(f == 1, "signal");
        }
        if (ap->lliTargets) {
            lz_setIntArray(msg, "target", ap->lliTargets, ap->lliTargetCount, &f);
            setMember(f == 1, "target");
        }
    } else if (!strcmp(type, ZORLMSG_CTXSW)) {
        DEBUG(DBG_ADMIN, "ZORLMSG_CTXSW action code %d (%s) apid %llu\n", n, ctxswName(n),
              (unsigned long long)ap->apid);
        lz_setInt(msg, "action", n, &f);
        setMember(f == 1, "action");
        lz_setU64(msg, "apid", ap->apid, &f);
        setMember(f == 1, "apid");
    } else if (!strcmp(type, ZORLMSG_EXPORTED)) {
        lz_setU64(msg, "apid", ap->apid, &f);
        setMember(f == 1, "apid");
    } else if (!strcmp(type, ZORLMSG_EXIT)) {
        lz_setU64(msg, "apid", ap->apid, &f);
        setMember(f == 1, "apid");
        lz_setU64(msg, "utime", ap->utime, &f);
        setMember(f == 1, "utime");
        lz_setU64(msg, "stime", ap->stime, &f);
        setMember(f == 1, "stime");
        lz_setIntArray(msg, "exitarray", reinterpret_cast<const int *>(ap->exitCodes), 4, &f);
        setMember(f == 1, "exitarray");
        // With no source values this only reorders: a 9 in the first slot trades places with the
        // first other signal, so {9, 15, 0, 0} is sent as {15, 9, 0, 0}.
        mergeInfo(ap->exitSignals, 4, nullptr, 0, MERGE_SIGNALS);
        lz_setIntArray(msg, "sigarray", reinterpret_cast<const int *>(ap->exitSignals), 4, &f);
        setMember(f == 1, "sigarray");
    } else if (!strcmp(type, ZORLMSG_KILLAPID)) {
        lz_setU64(msg, "apid", ap->apid, &f);
        setMember(f == 1, "apid");
        // Bits 1 and 2 of ifSignaled select one flag each, so a value of 3 sends the sum of both.
        int flags = ((ap->ifSignaled & 1) ? KILL_SIGNALED : 0) +
                    ((ap->ifSignaled & 2) ? KILL_EXITED_NO_NOTICE : 0);
        lz_setInt(msg, "flags", flags, &f);
        setMember(f == 1, "flags");
        // Bits accumulate over several messages, so the record tells which of the two reasons have
        // already been put in a kill message.
        ap->killApidSent |= ap->ifSignaled & 3;
        lz_setInt(msg, "nid", ownNid(), &f);
        setMember(f == 1, "nid");
        lz_setInt(msg, "signal", 9, &f);
        setMember(f == 1, "signal");
    } else if (!strcmp(type, ZORLMSG_NIDPID) || !strcmp(type, ZORLMSG_PROCMAPREP)) {
        bool rep = !strcmp(type, ZORLMSG_PROCMAPREP);
        // The reply carries the gathered map and names its application; the other type carries the
        // local map, which the shepherd's hook refreshes first when one is installed.
        struct procMap *map = rep ? &ap->gatherMap : &ap->localMap;
        if (rep) {
            lz_setU64(msg, "apid", ap->apid, &f);
            setMember(f == 1, "apid");
        } else if (shepOps.fillLocalMap) {
            shepOps.fillLocalMap(ap);
        }
        lz_setIntArray(msg, "nid", map->nid, map->count, &f);
        setMember(f == 1, "nidnumber");
        lz_setIntArray(msg, "pe", map->pe, map->count, &f);
        setMember(f == 1, "pe");
        lz_setIntArray(msg, "pid", map->pid, map->count, &f);
        setMember(f == 1, "pid");
        // The gathered entries have gone into this reply. A count of 0 with reset set frees the
        // arrays and zeroes the map, so the next gathering starts empty.
        if (rep)
            mergeNidPid(map, 0, 1, nullptr, nullptr, nullptr);
    } else if (!strcmp(type, ZORLMSG_STATUSREP)) {
        // Two passes over the list, one to count the records with a nonzero apid and one to copy
        // them. Both must use the same test, or the second would overrun the array.
        int count = 0;
        for (struct apInfo *p = apList.first; p; p = p->next)
            count += p->apid != 0;
        // Asks for at least one element, because calloc of zero elements may return null and would
        // trip the assertion on a node without applications.
        uint64_t *ids = static_cast<uint64_t *>(calloc(count ? count : 1, sizeof *ids));
        MSG_ASSERT(ids, "ids");
        int i = 0;
        for (struct apInfo *p = apList.first; p; p = p->next)
            if (p->apid)
                ids[i++] = p->apid;
        lz_setU64Array(msg, "apid", ids, count, &f);
        free(ids);
        setMember(f == 1, "apid");
    } else if (!strcmp(type, ZORLMSG_STDERR) || !strcmp(type, ZORLMSG_STDOUT)) {
        // Output goes as base64 with an explicit length, so it may hold zero bytes and others that
        // XML text cannot carry. A null text sends an empty member.
        lz_setBase64(msg, "msgtext", text ? text : "", text ? n : 0, &f);
        setMember(f == 1, "msgtext");
        lz_setInt(msg, "nid", ownNid(), &f);
        setMember(f == 1, "nid");
        lz_setInt(msg, "fd", ap->outputFd, &f);
        setMember(f == 1, "fd");
    } else if (!strcmp(type, ZORLMSG_TOOLHELPREP)) {
        if (text) {
            lz_setString(msg, "msgtext", text, &f);
            setMember(f == 1, "msgtext");
        }
    } else if (!strcmp(type, ZORLMSG_CHKPNTREP)) {
        lz_setU64(msg, "apid", ap->apid, &f);
        setMember(f == 1, "apid");
        // Text marks the reply as an intermediate one; without text it carries just the apid.
        if (text) {
            lz_setString(msg, "msg", text, &f);
            setMember(f == 1, "msg");
            lz_setInt(msg, "flags", CHKPNTREP_INTERMEDIATE, &f);
            setMember(f == 1, "flags");
        }
    } else {
        lz_freeMsg(msg);
        PANIC("no control msg type <%s>\n", type);
    }
    return msg;
}

} // namespace

// Answers a printable text for every code, so callers can pass the result straight to a %s format.
const char *ctxswName(int action)
{
    switch (action) {
    case CTXSW_DONE:
        return "done";
    case CTXSW_STARTING:
        return "starting";
    case CTXSW_FAIL:
        return "fail";
    case CTXSW_IN:
        return "switch in";
    case CTXSW_OUT:
        return "switch out";
    default:
        return "unknown";
    }
}

// Puts the nid prefix before the formatted text and returns a message the caller must free. Text
// beyond USER_MSG_MAX - 1 characters, prefix included, is cut off.
XMLRPC_REQUEST formUserMsg(const char *type, const char *fmt, ...)
{
    char text[USER_MSG_MAX];
    int head = snprintf(text, sizeof text, ZL_MSG_NID_PREFIX, zlLog.nid);
    va_list ap;
    va_start(ap, fmt);
    // Appends after the prefix in the room that is left, terminator included. This counts on the
    // prefix being shorter than the buffer.
    vsnprintf(text + head, sizeof text - head, fmt, ap);
    va_end(ap);
    XMLRPC_REQUEST msg = lz_createMsg(type);
    MSG_ASSERT(msg, "msg");
    DEBUG(DBG_XML, "SetMethodName %s\n", type);
    DEBUG(DBG_XML, "SetRequestType xmlrpc_request_call\n");
    DEBUG(DBG_XML, "SetData xmlrpc_vector_struct\n");
    int f = 0;
    lz_setString(msg, "msgtext", text, &f);
    DEBUG(DBG_XML, " ZORLTEXT_MSGTEXT AppendString text %s\n", text);
    MSG_ASSERT(f == 1, "ret");
    return msg;
}

// Builds, sends and frees in one step. Without a control link the message is still built, with its
// side effects on the record, and then dropped by sendControlMsg.
void formControlMsg(const char *type, struct apInfo *ap, const char *text, int n)
{
    XMLRPC_REQUEST msg = buildControlMsg(type, ap, text, n);
    DEBUG(DBG_GENERAL, "formControlMsg sending <%s> fd %d for apid %llu\n", type, ap->controlFd,
          (unsigned long long)ap->apid);
    sendControlMsg(ap, msg, nullptr, 0);
    lz_freeMsg(msg);
}

void formControlMsgUdp(const char *type, struct apInfo *ap, const char *text, int n,
                       const struct sockaddr_in *to)
{
    // Only a status reply may go out as a datagram; other types panic before anything is built.
    if (strcmp(type, ZORLMSG_STATUSREP))
        PANIC("no control msg type <%s>\n", type);
    XMLRPC_REQUEST msg = buildControlMsg(type, ap, text, n);
    DEBUG(DBG_GENERAL, "formControlMsgUdp sending <%s> to host %s, port %d for apid %llu\n", type,
          inet_ntoa(to->sin_addr), ntohs(to->sin_port), (unsigned long long)ap->apid);
    sendControlMsgUdp(ap, msg, nullptr, 0, to);
    lz_freeMsg(msg);
}

// Best effort: nothing is returned and failures are just logged. A negative controlFd means there
// is no link, and the message is dropped silently. The caller keeps ownership of msg and payload,
// and msg may be null when a payload is given.
void sendControlMsg(struct apInfo *ap, XMLRPC_REQUEST msg, const char *payload, int len)
{
    if (ap->controlFd < 0)
        return;
    char *made;
    // When the message is serialised, len is overwritten with the length of the XML, so the
    // caller's value counts only together with a payload.
    const char *body = payloadOf(msg, payload, &len, &made);
    if (!body) {
        LOGERR(errno, "XMLRPC_REQUEST_ToXML failure\n");
        return;
    }
    int total = 0;
    char *frame = lz_frameMsg(body, len, &total, nullptr);
    if (frame) {
        // A negative result is logged with errno; a short count is logged separately with the two
        // sizes.
        int wrote = lz_writeFull(ap->controlFd, frame, total);
        if (wrote < 0)
            LOGERR(errno, "sendControlMsg\n");
        else if (wrote != total)
            LOG("sendControlMsg wrote %d of %d\n", wrote, total);
        DEBUG(DBG_GENERAL, "fd %d, wrote %d of %d\n", ap->controlFd, wrote, total);
    }
    if (msg)
        dumpXml(msg);
    // Null when the payload came from the caller, so this releases only text serialised here.
    free(made);
    free(frame);
}

// Uses controlFd as the sending socket, with the destination taken from the address argument.
// Ownership is as in sendControlMsg.
void sendControlMsgUdp(struct apInfo *ap, XMLRPC_REQUEST msg, const char *payload, int len,
                       const struct sockaddr_in *to)
{
    char *made;
    const char *body = payloadOf(msg, payload, &len, &made);
    if (!body) {
        LOGERR(errno, "XMLRPC_REQUEST_ToXML failure\n");
        return;
    }
    int total = 0;
    char *frame = lz_frameMsg(body, len, &total, nullptr);
    if (frame) {
        // One call without a retry loop, as a datagram cannot be continued by a second write.
        // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE.
        ssize_t wrote = sendto(ap->controlFd, frame, total, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr *>(to), sizeof *to);
        if (wrote < 0)
            LOGERR(errno, "sendControlMsgUdp\n");
        else if (wrote != total)
            LOG("sendControlMsgUdp wrote %d of %d\n", static_cast<int>(wrote), total);
        DEBUG(DBG_GENERAL, "Pid %d, wrote %d of %d\n", static_cast<int>(getpid()),
              static_cast<int>(wrote), total);
    }
    if (msg)
        dumpXml(msg);
    free(made);
    free(frame);
}

// Writes one frame to each connected branch and carries on past a failed one, so a dead branch
// does not keep the message from the others. Returns 0 when all writes were complete, also when no
// branch is connected, and -1 otherwise. *errText describes the first write failure or a
// serialising failure and is the caller's to free; it can be null on -1, for instance when framing
// fails.
int distributeControlMsg(struct apInfo *ap, XMLRPC_REQUEST msg, const char *payload, int len,
                         const struct msgHdr *hdr, char **errText)
{
    if (errText)
        *errText = nullptr;
    char *made = nullptr;
    const char *body;
    // With a header the payload is passed on as it came: the length is the header's, and both len
    // and msg are ignored.
    if (hdr) {
        body = payload;
        len = static_cast<int>(hdr->length);
    } else {
        body = payloadOf(msg, payload, &len, &made);
        if (!body) {
            char text[256];
            snprintf(text, sizeof text,
                     "distributeControlMsg: Apid %llu XMLRPC_REQUEST_ToXML failure ",
                     (unsigned long long)ap->apid);
            LOGERR(errno, "%s\n", text);
            if (errText)
                *errText = strdup(text);
            return -1;
        }
    }
    int total = 0;
    char *frame = lz_frameMsg(body, len, &total, hdr);
    if (!frame) {
        free(made);
        return -1;
    }
    int result = 0;
    for (int i = 0; i < MAX_BRANCH; i++) {
        struct branchInfo *b = &ap->branch[i];
        // Skips slots without a node or a connection. Unlike controlFd, a branch descriptor of 0
        // counts as not connected.
        if (b->targ < 0 || b->fd <= 0)
            continue;
        int wrote = lz_writeFull(b->fd, frame, total);
        if (wrote == total) {
            DEBUG(DBG_GENERAL, "Pid %d: wrote %d of %d to node %d\n", static_cast<int>(getpid()),
                  wrote, total, b->targ);
            continue;
        }
        // Saved before the logging calls, which may change errno; the error text below still needs
        // it.
        int err = errno;
        if (wrote < 0)
            LOGERR(err, "control write\n");
        else
            LOG("control write buf %d wrote %d\n", total, wrote);
        // A result still at 0 means this is the first failure; later ones are logged but do not
        // replace the text, which would leak the earlier copy.
        if (result == 0 && errText) {
            char text[512];
            snprintf(text, sizeof text,
                     "distributeControlMsg: Apid %llu write failure to node %d, %s, port %d, %s",
                     (unsigned long long)ap->apid, b->targ, inet_ntoa(b->addr.sin_addr),
                     ntohs(b->addr.sin_port), wrote < 0 ? strerror(err) : "short write");
            LOG("%s\n", text);
            *errText = strdup(text);
        }
        result = -1;
    }
    free(made);
    free(frame);
    return result;
}

// Folds the nonzero values of src into a fixed-size set in which 0 marks a free slot. The count
// must be 0 or equal to size; any other count is logged and the set is left alone. For signals a 9
// ranks lowest: it gives way to a new signal and is kept out of the first slot when another signal
// is there.
void mergeInfo(uint32_t *set, int size, const uint32_t *src, int count, int kind)
{
    if (kind != MERGE_EXIT_CODES && kind != MERGE_SIGNALS)
        PANIC("Bad type\n");
    if (count != 0 && count != size) {
        LOG("mergeInfo\n");
        return;
    }
    for (int i = 0; i < count; i++) {
        if (!src[i])
            continue;
        /* A value already in the set stays where it is; only then take a free slot. */
        int at = -1;
        for (int j = 0; j < size; j++)
            if (set[j] == src[i]) {
                at = j;
                break;
            }
        // Exit codes need an empty slot, while a signal may also take the slot of a 9 it meets
        // first: {11, 9, 0, 0} takes in 15 as {11, 15, 0, 0}. When no slot fits, the value is
        // dropped and at stays -1.
        if (at < 0)
            for (int j = 0; j < size; j++)
                if (!set[j] || (kind == MERGE_SIGNALS && set[j] == 9)) {
                    set[j] = src[i];
                    at = j;
                    break;
                }
        DEBUG(DBG_DETAIL, "mergeInfo: remote[%d] %d, j %d\n", i, static_cast<int>(src[i]), at);
    }
    // Runs with a count of 0 too, which the exit message relies on for its order. A set holding
    // nothing but 9 is left as it is.
    if (kind == MERGE_SIGNALS && size > 0 && set[0] == 9)
        for (int j = 1; j < size; j++)
            if (set[j] && set[j] != 9) {
                set[0] = set[j];
                set[j] = 9;
                break;
            }
}

// Appends count entries to three parallel arrays that the map owns, after emptying it when reset
// is set. With 3 entries present and 2 added, the arrays grow to 5 and the new entries land at
// indexes 3 and 4. For a count of 0 or less the source arrays are not read and may be null;
// without reset that call changes nothing.
void mergeNidPid(struct procMap *map, int count, int reset, const int32_t *pe, const int32_t *nid,
                 const int32_t *pid)
{
    if (count <= 0) {
        if (reset) {
            free(map->pe);
            free(map->nid);
            free(map->pid);
            memset(map, 0, sizeof *map);
        }
        return;
    }
    int base = 0;
    if (reset) {
        free(map->pe);
        free(map->nid);
        free(map->pid);
        // Leaves null pointers behind, so the reallocs below act as fresh allocations and not on
        // freed memory.
        memset(map, 0, sizeof *map);
    } else {
        base = map->count;
    }
    size_t want = static_cast<size_t>(base + count) * sizeof(int32_t);
    int32_t *p;
    p = static_cast<int32_t *>(realloc(map->pe, want));
    MSG_ASSERT(p, "cp->pe");
    // Stored at once, because realloc may have moved the array and the old pointer is then
    // invalid.
    map->pe = p;
    p = static_cast<int32_t *>(realloc(map->nid, want));
    MSG_ASSERT(p, "cp->nid");
    map->nid = p;
    p = static_cast<int32_t *>(realloc(map->pid, want));
    MSG_ASSERT(p, "cp->pid");
    map->pid = p;
    memcpy(map->pe + base, pe, count * sizeof(int32_t));
    memcpy(map->nid + base, nid, count * sizeof(int32_t));
    memcpy(map->pid + base, pid, count * sizeof(int32_t));
    // Raised last, when all three arrays hold the new entries.
    map->count = base + count;
}

// Answers on a bare socket that has no application record: a zeroed scratch record lends
// sendControlMsg the descriptor. The socket stays open for the caller to close.
void replyMsgFatal(int fd, const char *text)
{
    if (!text || fd < 0)
        return;
    // The text goes in as an argument, so percent signs in it are not taken for conversions.
    XMLRPC_REQUEST msg = formUserMsg(ZORLMSG_MSGFATAL, "%s", text);
    struct apInfo scratch;
    memset(&scratch, 0, sizeof scratch);
    scratch.controlFd = fd;
    sendControlMsg(&scratch, msg, nullptr, 0);
    lz_freeMsg(msg);
}
