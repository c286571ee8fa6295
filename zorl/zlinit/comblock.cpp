/* The communication-block page shared by the daemon and the shepherds. */
#include "comblock.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

// Carries administrative commands from the daemon to the shepherds and their replies back, through
// one block per application in a shared page. The daemon fills an idle block, sets its command and
// sends SIGHUP; the shepherd acts in doMasterCommand, sets the reply and signals back; the daemon
// forwards the answer and marks the block idle. Command and reply together are the state: both
// zero is idle, command alone is a request, both set is a reply to collect. initSharedMem must run
// before the first fork, because the shepherds inherit the mapping.
struct comPage *comPage;

namespace
{

struct comBlock *block(int ix)
{
    // Indexes outside 0 to count - 1 stop the process here, so callers must test for a comBlockIx
    // of -1 first.
    if (!comPage || ix < 0 || ix >= comPage->count)
        PANIC("Bad index %d\n", ix);
    return &comPage->blocks[ix];
}

/*
 * The page has no lock: fields the other process writes are read and
 * written through a volatile view so each look sees what is there now.
 */
volatile struct comBlock *vol(struct comBlock *cb)
{
    return cb;
}

} // namespace

void initSharedMem(void)
{
    long page = sysconf(_SC_PAGESIZE);
    // The header comes off before dividing: a 4096-byte page gives (4096 - 8) / 152 = 26 blocks.
    int count = static_cast<int>((page - static_cast<long>(sizeof(struct comPage))) /
                                 static_cast<long>(sizeof(struct comBlock)));
    if (count <= 3)
        PANIC("Cannot run with page size returned as %d bytes\n", static_cast<int>(page));
    // MAP_SHARED keeps parent and child on the same memory after fork; a private mapping would
    // hide each side's writes from the other.
    void *mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        PANIC("mmap %d-byte block failed\n", static_cast<int>(page));
    comPage = static_cast<struct comPage *>(mem);
    DEBUG(DBG_COMBLOCK, "hdr 0x%llx mem 0x%llx szhdr %u szmem %u\n",
          (unsigned long long)(uintptr_t)comPage, (unsigned long long)(uintptr_t)comPage->blocks,
          static_cast<unsigned>(sizeof(struct comPage)),
          static_cast<unsigned>(sizeof(struct comBlock)));
    memset(mem, 0, page);
    comPage->count = count;
    LOG("Allocated %d entries in the shared memory page of size %d\n", count,
        static_cast<int>(page));
}

int claimComBlock(uint64_t apid)
{
    for (int i = 0; i < comPage->count; i++)
        if (comPage->blocks[i].apid == 0) {
            memset(&comPage->blocks[i], 0, sizeof(struct comBlock));
            // Zero is a valid descriptor, so the cleared field needs -1 to mean that no requester
            // waits.
            comPage->blocks[i].replyFd = -1;
            comPage->blocks[i].apid = apid;
            return i;
        }
    return -1;
}

void logComBlocks(void)
{
    LOG("Communications block %d entries:\n", comPage->count);
    char line[256];
    int used = 0;
    for (int i = 0; i < comPage->count; i++) {
        unsigned long long a = comPage->blocks[i].apid;
        // An entry takes at most 39 characters (20 decimal digits, 16 hex digits and punctuation),
        // so five need 195 of the 256 bytes.
        used += snprintf(line + used, sizeof line - used, "%llu(%llx) ", a, a);
        if (i % 5 == 4 || i == comPage->count - 1) {
            LOG("%s\n", line);
            used = 0;
        }
    }
}

void setComShepherd(int ix, int pid)
{
    vol(block(ix))->shepPid = static_cast<int32_t>(pid);
}

void clearComShepherd(int ix)
{
    vol(block(ix))->shepPid = 0;
}

// Returns null on success with the index in *ix; otherwise *ix is -1 and the result is an error
// text in a static buffer that the next failure overwrites.
const char *getComIndex(uint64_t apid, int *ix)
{
    static char text[64];
    struct apInfo *ap = findApInfo(&apList, apid);
    *ix = -1;
    if (!ap) {
        snprintf(text, sizeof text, "Apid %llu not present", (unsigned long long)apid);
        return text;
    }
    if (ap->comBlockIx < 0) {
        snprintf(text, sizeof text, "Apid %llu has no communication block",
                 (unsigned long long)apid);
        return text;
    }
    if (!comPage || ap->comBlockIx >= comPage->count) {
        snprintf(text, sizeof text, "Apid %llu communication block idx corrupt (%#x)",
                 (unsigned long long)apid, ap->comBlockIx);
        return text;
    }
    *ix = ap->comBlockIx;
    DEBUG(DBG_COMBLOCK, "apid %llu index %d\n", (unsigned long long)apid, *ix);
    return nullptr;
}

int isComIdle(int ix)
{
    struct comBlock *cb = block(ix);
    uint32_t cmd = vol(cb)->command, reply = vol(cb)->reply;
    int ret = cmd == 0 && reply == 0;
    if (!ret)
        DEBUG(DBG_COMBLOCK, "idx %d cmd %d reply %d ret %d\n", ix, cmd, reply, ret);
    return ret;
}

int isReplyPresent(int ix)
{
    struct comBlock *cb = block(ix);
    uint32_t cmd = vol(cb)->command, reply = vol(cb)->reply;
    int ret = cmd != 0 && reply != 0;
    if (ret)
        DEBUG(DBG_COMBLOCK, "idx %d cmd %d reply %d ret %d\n", ix, cmd, reply, ret);
    return ret;
}

struct comBlock *isRequestPresent(int ix)
{
    struct comBlock *cb = block(ix);
    uint32_t cmd = vol(cb)->command, reply = vol(cb)->reply;
    struct comBlock *ret = cmd != 0 && reply == 0 ? cb : nullptr;
    DEBUG(DBG_COMBLOCK, "idx %d cmd %d reply %d ret %#x\n", ix, cmd, reply,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(ret)));
    return ret;
}

// Leaves apid, shepPid, command and reply alone; the argument and replyFd are to be filled in
// after this call and before makeShepRequest.
void prepareComBlock(int ix)
{
    struct comBlock *cb = block(ix);
    cb->replyFd = -1;
    cb->argument = 0;
    memset(cb->reserved1, 0, sizeof cb->reserved1);
    memset(cb->reserved2, 0, sizeof cb->reserved2);
}

void makeShepRequest(int ix, uint32_t command)
{
    struct comBlock *cb = block(ix);
    int pid = vol(cb)->shepPid;
    DEBUG(DBG_COMBLOCK, "idx %d action %d shepPid %d\n", ix, command, pid);
    // kill with pid 0 would signal the daemon's whole process group.
    if (pid == 0)
        PANIC("makeShepRequest: shepPid 0\n");
    __sync_synchronize(); /* the other process sees the block before the command */
    vol(cb)->command = command;
    kill(pid, SIGHUP);
}

// Searches after ix, so a scan starts with -1 and passes each result back in until -1 is returned.
int nextShepReply(int ix)
{
    for (int i = ix + 1; i < comPage->count; i++)
        if (comPage->blocks[i].apid && isReplyPresent(i))
            return i;
    return -1;
}

void processShepReply(struct comBlock *cb)
{
    uint32_t reply = vol(cb)->reply;
    XMLRPC_REQUEST msg;
    if (reply == COM_REPLY_COMPLETE)
        msg = formUserMsg(ZORLMSG_MSGINFO, "Request complete");
    else if (reply == COM_REPLY_FATAL)
        msg = formUserMsg(ZORLMSG_MSGFATAL, "Fatal error on admin request");
    else
        msg = formUserMsg(ZORLMSG_MSGFATAL, "Unknown admin reply code %d", static_cast<int>(reply));
    int f;
    const char *text = lz_getString(msg, "msgtext", &f);
    DEBUG(DBG_COMBLOCK, "Master sending reply on fd %d type %s with message %s for apid %llu\n",
          cb->replyFd, lz_msgType(msg), text, (unsigned long long)cb->apid);
    // A zeroed record serves only to carry the descriptor, so the answer goes to the requester's
    // socket and not to the application's own control link.
    struct apInfo scratch;
    memset(&scratch, 0, sizeof scratch);
    scratch.controlFd = cb->replyFd;
    sendControlMsg(&scratch, msg, nullptr, 0);
    lz_freeMsg(msg);
}

void markComIdle(int ix)
{
    struct comBlock *cb = block(ix);
    // The command is cleared first: with the reply cleared first, the block would briefly look
    // like a new request and the shepherd could run the old command again.
    vol(cb)->command = 0u;
    vol(cb)->reply = 0u;
}

void shepReply(int ix)
{
    struct comBlock *cb = block(ix);
    processShepReply(cb);
    markComIdle(ix);
    DEBUG(DBG_COMBLOCK, "idx %d closing %d\n", ix, cb->replyFd);
    if (cb->replyFd >= 0)
        close(cb->replyFd);
    // Keeps releaseComBlock from closing the same descriptor number again after it may have been
    // reused.
    cb->replyFd = -1;
}

void releaseComBlock(int ix, uint64_t apid)
{
    struct comBlock *cb = block(ix);
    if (cb->apid != apid)
        PANIC("apid %llu, shmem block %d apid %llu\n", (unsigned long long)apid, ix,
              (unsigned long long)cb->apid);
    // A request still unanswered is given a reply here, so the next test finds it and the
    // requester hears back before the block is wiped.
    if (isRequestPresent(ix))
        vol(cb)->reply = static_cast<uint32_t>(COM_REPLY_COMPLETE);
    if (isReplyPresent(ix))
        processShepReply(cb);
    if (cb->replyFd > 0)
        close(cb->replyFd);
    // Zeroing apid is what makes the block free for claimComBlock.
    memset(cb, 0, sizeof *cb);
}

void doMasterCommand(struct apInfo *ap)
{
    if (ap->comBlockIx < 0)
        return;
    struct comBlock *cb = isRequestPresent(ap->comBlockIx);
    if (!cb)
        return;
    // Copied because the daemon may clear the block as soon as a reply is set, while the switch
    // cases still need the command.
    uint32_t cmd = vol(cb)->command;
    // Pairs with the barrier in makeShepRequest, so the argument read below belongs to this
    // command.
    __sync_synchronize();
    pid_t daemon = getppid();
    switch (cmd) {
    case COM_CMD_TEST: {
        uint32_t reply = cb->argument == 1 ? COM_REPLY_COMPLETE : COM_REPLY_FATAL;
        DEBUG(DBG_COMBLOCK, "Shepherd command ZORLADMIN_ACTION_TEST reply %d for apid %llu\n",
              reply, (unsigned long long)ap->apid);
        vol(cb)->reply = reply;
        kill(daemon, SIGHUP);
        break;
    }
    case COM_CMD_SIGNAL:
        // The signal is only recorded here; the complete reply says it was accepted, not that it
        // was delivered.
        ap->pendingSignal = cb->argument;
        DEBUG(DBG_COMBLOCK, "Shepherd command ZORLADMIN_ACTION_KILL %d for apid %llu\n",
              cb->argument, (unsigned long long)ap->apid);
        vol(cb)->reply = static_cast<uint32_t>(COM_REPLY_COMPLETE);
        kill(daemon, SIGHUP);
        break;
    case COM_CMD_SWITCH_IN:
    case COM_CMD_SWITCH_OUT: {
        // The reply precedes the switch message, so the requester's answer does not tell how the
        // switch went.
        vol(cb)->reply = static_cast<uint32_t>(COM_REPLY_COMPLETE);
        kill(daemon, SIGHUP);
        int action = cmd == COM_CMD_SWITCH_IN ? CTXSW_IN : CTXSW_OUT;
        DEBUG(DBG_ADMIN, "Creating ZORLMSG_CTXSW action %d (%s) apid %llu\n", action,
              action == CTXSW_IN ? "switch in" : "switch out", (unsigned long long)ap->apid);
        formControlMsg(ZORLMSG_CTXSW, ap, nullptr, action);
        break;
    }
    // Unknown codes are answered too; without a reply the block would stay busy and the requester
    // would keep waiting.
    default:
        DEBUG(DBG_COMBLOCK, "Shepherd unrecognized action code %d reply %d for apid %llu\n", cmd,
              COM_REPLY_FATAL, (unsigned long long)ap->apid);
        vol(cb)->reply = static_cast<uint32_t>(COM_REPLY_FATAL);
        kill(daemon, SIGHUP);
        break;
    }
}
