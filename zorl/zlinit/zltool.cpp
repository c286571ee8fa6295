/*
 * The tool helper, in the daemon (doLaunchAssist) and in the process it
 * forks for each request (startToolAssist).
 */
#include "zltool.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kanto/kanto.h>
#include <sysroot/sysroot.h>

#include <string>
#include <vector>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

namespace
{

/* An id the launcher sends as a decimal string (or, from older tools, as an int). */
uint64_t getId(XMLRPC_REQUEST req, const char *name, bool *found)
{
    // The int form is tried when the 64-bit one is absent, and a negative int counts as not found.
    // As 0 is also the result on failure, callers need found to tell an id of 0 from a missing
    // one.
    int f = 0;
    uint64_t v = lz_getU64(req, name, &f);
    *found = f == 1;
    if (f == 1)
        return v;
    int i = lz_getInt(req, name, &f);
    *found = f == 1 && i >= 0;
    return *found ? static_cast<uint64_t>(i) : 0;
}

/*
 * What to answer a toolhelp request, or none when it can be taken: the
 * application it names in *out.
 */
const char *checkToolRequest(XMLRPC_REQUEST req, struct apInfo **out, char *text, size_t len)
{
    *out = nullptr;
    // The first failed check decides the answer. It is either a literal or the caller's text
    // buffer, so that buffer has to live as long as the answer is used. *out stays null until all
    // checks have passed, which doLaunchAssist relies on when it cleans up.
    bool found;
    uint64_t apid = getId(req, "apid", &found);
    if (!found)
        return "apid field is not present in ZORLMSG_TOOLHELP";
    struct apInfo *ap = findApInfo(&apList, apid);
    // Records with apid 0 stand for links, not applications, so a request that names 0 is refused
    // even if such a record exists.
    if (!ap || apid == 0) {
        snprintf(text, len, "Apid %llu is not present\n", (unsigned long long)apid);
        return text;
    }
    int f;
    int cmdcount = lz_getInt(req, "cmdcount", &f);
    if (f != 1 || cmdcount < 0)
        return "cmdcount field is not present in ZORLMSG_TOOLHELP";
    XMLRPC_VALUE cmd = lz_getStruct(req, "cmd", &f);
    if (f != 1)
        return "cmd field is not present in ZORLMSG_TOOLHELP";
    char cmd0[16];
    snprintf(cmd0, sizeof cmd0, "cmd%d", 0);
    // The value is not needed here, but its presence is: doLaunchAssist later copies cmd0 without
    // testing for it.
    lz_getStructString(cmd, cmd0, &f);
    if (f != 1) {
        snprintf(text, len, "%s field is not present in ZORLMSG_TOOLHELP", cmd0);
        return text;
    }
    // An account of 0 is accepted as long as the field is there, whereas pagg must be present and
    // nonzero.
    getId(req, "account", &found);
    if (!found)
        return "account field is not present in ZORLMSG_TOOLHELP";
    if (getId(req, "pagg", &found) == 0 || !found)
        return "pagg field is not present in ZORLMSG_TOOLHELP";
    int uid = lz_getInt(req, "uid", &f);
    if (f != 1 || uid == -1)
        return "uid field is not present in ZORLMSG_TOOLHELP";
    /* 0 stands for any user: the tool runs as the application's user in any case. */
    if (uid != 0 && uid != ap->uid) {
        snprintf(text, len, "Apid %llu uid does not match the uid of the requestor\n",
                 (unsigned long long)apid);
        return text;
    }
    *out = ap;
    return nullptr;
}

/* Reads the helper's links until pred holds or the control link is gone; false when it is gone. */
template <typename Pred> bool superviseToolLinks(struct apInfo *ap, Pred pred)
{
    // pred is tested before each poll, so a condition that already holds costs no wait. If the
    // control link goes in the same round that fulfils pred, the result is still false.
    while (ap->controlFd >= 0 && !pred()) {
        // Rebuilt in each round because branches may close in between. One place is for the
        // control link and MAX_BRANCH for the branches, with unused slots left out.
        struct pollfd fds[1 + MAX_BRANCH];
        int n = 0;
        fds[n++] = {ap->controlFd, POLLIN, 0};
        for (auto &b : ap->branch)
            if (b.targ >= 0 && b.fd > 0)
                fds[n++] = {b.fd, POLLIN, 0};
        // A timeout of one second, like an interrupted poll, just leads back to the tests at the
        // top of the loop.
        if (poll(fds, n, 1000) <= 0)
            continue;
        for (int i = 0; i < n; i++) {
            // A zero from readControlMsg is taken as the end of that link, which is then closed
            // here.
            if (!fds[i].revents || readControlMsg(fds[i].fd, ap))
                continue;
            close(fds[i].fd);
            if (fds[i].fd == ap->controlFd) {
                // Ends the outer loop as well, since its condition asks for an open control link;
                // the branches still pending in this round no longer matter.
                ap->controlFd = -1;
                break;
            }
            /* A branch that is gone has nothing more to report. */
            for (auto &b : ap->branch)
                if (b.fd == fds[i].fd) {
                    b.fd = -1;
                    b.syncReported = 1;
                }
        }
    }
    return ap->controlFd >= 0;
}

// Slots with a negative targ are unused and do not hold up the result, so a node without branches
// is done at once. A lost branch counts as reported because superviseToolLinks sets its flag.
bool branchesReported(const struct apInfo *ap)
{
    for (const auto &b : ap->branch)
        if (b.targ >= 0 && !b.syncReported)
            return false;
    return true;
}

// Sends at most 255 characters of the text over the control link and ends the helper with code.
// startToolAssist uses it for transfer failures, where no TOOLHELPREP has been sent yet.
[[noreturn]] void toolFatal(struct apInfo *ap, int code, const char *text)
{
    XMLRPC_REQUEST m = formUserMsg(ZORLMSG_MSGFATAL, "%.255s", text);
    sendControlMsg(ap, m, nullptr, 0);
    lz_freeMsg(m);
    exit(code);
}

// Passes a killapid message with SIGTERM down the branches. It needs the links that
// startToolAssist opened, so it runs while they are still there; a message that cannot be built
// completely is a panic.
void sendToolKill(struct apInfo *ap)
{
    DEBUG(DBG_GENERAL, "Apid %llu: Helper sending killapid to helpers on all controlled nodes\n",
          (unsigned long long)ap->apid);
    XMLRPC_REQUEST m = lz_createMsg(ZORLMSG_KILLAPID);
    if (!m)
        PANIC("type killapid apid\n");
    int f = 0;
    lz_setU64(m, "apid", ap->apid, &f);
    if (f != 1)
        PANIC("type killapid apid\n");
    lz_setInt(m, "nid", zlLog.nid, &f);
    if (f != 1)
        PANIC("type killapid node number\n");
    lz_setInt(m, "signal", SIGTERM, &f);
    if (f != 1)
        PANIC("type killapid signal\n");
    distributeControlMsg(ap, m, nullptr, 0, nullptr, nullptr);
    lz_freeMsg(m);
}

/* Becomes the application's user in its environment and runs the command through the shell. */
[[noreturn]] void execTool(struct apInfo *ap, struct toolInfo *ti)
{
    // The pointer is cleared along with the mapping, so that later code in this process does not
    // reach for the page.
    if (comPage) {
        DEBUG(DBG_COMBLOCK, "munmap of 0x%llx, size %d\n", (unsigned long long)(uintptr_t)comPage,
              static_cast<int>(sysconf(_SC_PAGESIZE)));
        munmap(comPage, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
        comPage = nullptr;
    }
    int f;
    /* A forwarded launch carries the list's closing entry as an empty string. */
    std::vector<const char *> env;
    if (!environmentOf(ap->launchReq, env))
        PANIC("Missing application env\n");
    int mask = lz_getInt(ap->launchReq, "umask", &f);
    if (f != 1)
        PANIC("Missing application umask\n");
    // The mask keeps the nine permission bits and drops anything above them.
    umask(static_cast<mode_t>(mask) & 0777);
    int ng = -1;
    int *groups = lz_getIntArray(ap->launchReq, "groups", &ng);
    if (!groups)
        PANIC("Missing application groups\n");
    gid_t gl[NGROUPS_MAX];
    // gl has a fixed size, so a longer list is cut to it before the copy.
    if (ng > NGROUPS_MAX)
        ng = NGROUPS_MAX;
    for (int i = 0; i < ng; i++)
        gl[i] = static_cast<gid_t>(groups[i]);
    free(groups);
    // Groups and gid have to be set before setuid, because giving up root also gives up the right
    // to change them.
    if (setgroups(static_cast<size_t>(ng), gl) < 0)
        PANIC("setgroups failed\n");
    const char *cwd = lz_getString(ap->launchReq, "cwd", &f);
    if (f != 1)
        PANIC("Missing application cwd\n");
    // A failure here is logged and the tool still runs, unlike the identity calls around it, which
    // end the helper.
    if (job_setacctid(getpid(), static_cast<uint64_t>(ap->account)) < 0)
        LOGERR(errno, "job_setacctid\n");
    if (setgid(static_cast<gid_t>(ap->gid)) < 0)
        PANIC("setgid\n");
    if (setuid(static_cast<uid_t>(ap->uid)) < 0)
        PANIC("setuid\n");
    // Comes after setuid, so the directory is entered with the user's own permissions and not with
    // root's.
    if (chdir(cwd) < 0) {
        LOGERR(errno, "chdir(%s)\n", cwd);
        PANIC("chdir\n");
    }
    // execve needs a null pointer at the end of the list. It is added last, after environmentOf
    // has filled in the entries.
    env.push_back(nullptr);
    /* The shell finds the stored file where this node keeps it. */
    std::string stored = ti->xfer.path ? sysroot::path(ti->xfer.path) : "";
    // The line is a copy of its own, so stored is not needed after this call. Without a
    // transferred file the command goes to the shell unchanged.
    char *line = toolCommandLine(ti->cmd, ti->xfer.path ? stored.c_str() : nullptr);
    if (!line)
        PANIC("No memory\n");
    DEBUG(DBG_GENERAL, "Apid %llu: Helper ready to exec %s (local name %s)\n",
          (unsigned long long)ap->apid, ti->cmd, ti->xfer.path ? ti->xfer.path : "(null)");
    // The control link and the branch links go too, so the tool cannot hold them open or write to
    // them. Nothing can be reported to the launcher from here on.
    for (int fd = 0; fd < 1024; fd++)
        close(fd);
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), line, nullptr};
    execve("/bin/sh", argv, const_cast<char **>(env.data()));
    int e = errno;
    /* Standard error is closed: the text goes nowhere unless the shell's descriptor was reopened.
     */
    fprintf(stderr, "execve error: %s\n", strerror(e));
    // execve returns only on failure. Running out of memory gets code 100, any other cause 107.
    exit(e == ENOMEM ? 100 : 107);
}

} // namespace

// Prepares the slot at toolInUse but does not count it: doLaunchAssist raises toolInUse once the
// fork has worked, and until then the next call returns the same slot. The array may move, so
// pointers into ap->tool taken earlier are no longer valid.
int addToolEntry(struct apInfo *ap)
{
    if (ap->toolInUse >= ap->toolCap) {
        // The capacity goes 0, 2, 4, 8. realloc leaves the new part unset, so the memset starts at
        // the old capacity.
        int cap = ap->toolCap ? ap->toolCap * 2 : 2;
        auto *t = static_cast<struct toolInfo *>(
            realloc(ap->tool, static_cast<size_t>(cap) * sizeof(struct toolInfo)));
        if (!t)
            PANIC("realloc tool entries\n");
        memset(t + ap->toolCap, 0, static_cast<size_t>(cap - ap->toolCap) * sizeof *t);
        ap->tool = t;
        ap->toolCap = cap;
    }
    int ix = ap->toolInUse;
    // An existing slot may have been used by a request that failed, so it is cleared even when the
    // array did not grow.
    memset(&ap->tool[ix], 0, sizeof ap->tool[ix]);
    ap->tool[ix].fd = -1;
    return ix;
}

// Takes what follows the last '/' of the first word: "/usr/bin/gdb -p 1" gives "gdb". Null comes
// back for "bin/ x", for a command that starts with a blank and when strndup fails. The caller
// frees the name.
char *toolLocalName(const char *cmd)
{
    size_t word = strcspn(cmd, " \t");
    const char *start = cmd;
    for (const char *p = cmd; p < cmd + word; p++)
        if (*p == '/')
            start = p + 1;
    size_t len = static_cast<size_t>(cmd + word - start);
    /* "." and ".." name no file of the tool directory. */
    if (len == 0 || (len == 1 && start[0] == '.') ||
        (len == 2 && start[0] == '.' && start[1] == '.'))
        return nullptr;
    return strndup(start, len);
}

// Puts localPath in place of the first word and keeps the rest. The caller frees the line, which
// is null when memory runs out.
char *toolCommandLine(const char *cmd, const char *localPath)
{
    if (!localPath)
        return strdup(cmd);
    const char *p = cmd + strspn(cmd, " \t");
    p += strcspn(p, " \t");
    // For "gdb -p 1" and "/t/gdb" the rest is " -p 1", so 6 + 1 + 5 + 1 gives 13 bytes with the
    // terminator. The two blanks that meet in the middle mean nothing to the shell.
    size_t n = strlen(localPath) + 1 + strlen(p) + 1;
    char *line = static_cast<char *>(malloc(n));
    if (line)
        snprintf(line, n, "%s %s", localPath, p);
    return line;
}

// Checks the request, prepares a tool entry and forks the helper. The daemon itself answers
// refusals only; the reply to an accepted request comes from the helper, once its branches have
// reported.
void doLaunchAssist(XMLRPC_REQUEST req, const char *raw, int len)
{
    // With all signals blocked, a SIGCHLD for a helper that ends at once is not delivered before
    // its pid is stored and counted.
    sigset_t all, old;
    sigfillset(&all);
    if (sigprocmask(SIG_SETMASK, &all, &old) < 0)
        PANIC("sigprocmask\n");
    /* Replies go on the requester's link record when it has one (apid 0), else on the request's
     * connection. */
    struct apInfo *ctx = nullptr;
    for (struct apInfo *p = apList.first; p && !ctx; p = p->next)
        if (p->apid == 0 && p->peer.sin_addr.s_addr == zd.msgPortAddr.sin_addr.s_addr &&
            p->peer.sin_port == zd.msgPortAddr.sin_port)
            ctx = p;
    bool stored = ctx != nullptr;
    if (!ctx) {
        ctx = newApInfo();
        if (!ctx)
            PANIC("newApInfo\n");
        ctx->peer = zd.msgPortAddr;
        // The temporary record borrows the handler's connection, which is why controlFd is reset
        // before the record is freed at the end.
        ctx->controlFd = zd.msgFd;
    }
    char text[256];
    struct apInfo *ap = nullptr;
    const char *refusal = checkToolRequest(req, &ap, text, sizeof text);
    char *copy = nullptr;
    int ix = -1;
    if (!refusal) {
        int f;
        XMLRPC_VALUE cmd = lz_getStruct(req, "cmd", &f);
        const char *cmd0 = lz_getStructString(cmd, "cmd0", &f);
        bool found;
        ix = addToolEntry(ap);
        struct toolInfo *ti = &ap->tool[ix];
        ti->account = getId(req, "account", &found);
        ti->pagg = getId(req, "pagg", &found);
        int flags = lz_getInt(req, "flags", &f);
        // Absent flags count as 0: no file is sent and nothing is executed.
        ti->flags = f == 1 ? static_cast<uint32_t>(flags) : 0;
        ti->fd = zd.msgFd;
        ti->cmd = strdup(cmd0);
        if (!ti->cmd)
            PANIC("No memory\n");
        // xfer.path doubles as the switch for the transfer: startToolAssist waits for a file when
        // it is set. For apid 12 and "/usr/bin/gdb -p 1" it ends in toolhelper12/gdb. A command
        // without a usable name leaves it null and the request goes on without a transfer.
        if (ti->flags & TOOLHELP_SEND_AOUT) {
            char *name = toolLocalName(cmd0);
            if (!name) {
                LOG("command %s terminal component is zero length\n", cmd0);
            } else {
                char path[1024];
                snprintf(path, sizeof path, "%s/toolhelper%llu/%s",
                         ap->spoolDir ? ap->spoolDir : ZL_SPOOL_DIR, (unsigned long long)ap->apid,
                         name);
                ti->xfer.path = strdup(path);
                free(name);
            }
        }
        // At least one byte is asked for, since malloc(0) may return null and would look like a
        // failure. The copy holds the raw request, which the helper forwards to its branches.
        copy = static_cast<char *>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
        if (!copy) {
            LOG("tool helper calloc failed\n");
            refusal = "tool helper calloc failed";
        } else {
            memcpy(copy, raw, static_cast<size_t>(len));
        }
        DEBUG(DBG_PLACEMENT, "tool[%d] apid %llu flags 0x%x cmd %s local name %s\n", ix,
              (unsigned long long)ap->apid, ti->flags, ti->cmd,
              ti->xfer.path ? ti->xfer.path : "(null)");
    }
    if (!refusal) {
        pid_t pid = zd.forkFn ? zd.forkFn() : fork();
        if (pid < 0) {
            LOG("tool helper fork failed\n");
            refusal = "tool helper fork failed";
        } else if (pid == 0) {
            setsid();
            dropConnectBacks();
            ap->toolHelp = 1;
            // The child leaves toolInUse as it was, because startToolAssist finds its entry at
            // that index. Its changes to ap stay in its own memory and do not reach the daemon.
            exit(startToolAssist(ap, copy, len));
        } else {
            setsid();
            ap->tool[ix].pid = pid;
            LOG("Apid %llu starting tool helper %s on pid %d\n", (unsigned long long)ap->apid,
                ap->tool[ix].cmd, static_cast<int>(pid));
            // From here on the slot is taken; the pid has been stored before it is counted.
            ap->toolInUse++;
        }
    }
    if (refusal) {
        // ap is null when the request itself was refused, and ix is set once an entry was
        // prepared, so this runs just for failures after that point.
        if (ap && ix >= 0) {
            /* The entry was never counted: leave the slot free for the next request. */
            struct toolInfo *ti = &ap->tool[ix];
            free(ti->cmd);
            free(ti->xfer.path);
            memset(ti, 0, sizeof *ti);
        }
        formControlMsg(ZORLMSG_TOOLHELPREP, ctx, refusal, 0);
    }
    free(copy);
    /* A link record stays the launcher's; a record made for the reply goes (its connection is the
     * handler's). */
    if (!stored) {
        ctx->controlFd = -1;
        freeApInfo(ctx);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Runs in the forked child and returns its exit code: 108 without a job container, 110 when a link
// fails, 0 when there is nothing to execute. Transfer failures leave through toolFatal with 103.
// Its order is container, links, file, branch reports, reply, command.
int startToolAssist(struct apInfo *ap, const char *raw, int len)
{
    struct toolInfo *ti = &ap->tool[ap->toolInUse];
    unsigned long long apid = static_cast<unsigned long long>(ap->apid);
    DEBUG(DBG_GENERAL, "Tool helper for apid %llu is pid %d\n", apid, static_cast<int>(getpid()));
    setsid();
    setpgrp();
    closePorts();
    // The first call ties the container to the application's pagg; if it fails, a plain container
    // for the same user is tried before giving up.
    jid_t jid = job_create_halvern(0, ap->pagg, ap->uid, 0);
    if (jid == static_cast<jid_t>(-1))
        jid = job_create(0, ap->uid, 0);
    if (jid == static_cast<jid_t>(-1)) {
        LOG("Unable to create PAGG job container\n");
        return 108;
    }
    ti->jid = jid;
    DEBUG(DBG_GENERAL, "PAGG job id %llu for apid %llu tool helper\n", (unsigned long long)jid,
          apid);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    // The handlers inherited from the daemon would work on this process's copy of the daemon's
    // state. SIGKILL and SIGSTOP cannot be changed, so they are skipped.
    for (int sig = 1; sig <= 64; sig++)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &sa, nullptr);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    zlLog.apid = ap->apid;

    // Replies have to go to whoever sent this request. Closing the old link affects this process's
    // descriptor alone; the daemon still has its own.
    if (ap->controlFd >= 0 && ap->controlFd != ti->fd) {
        DEBUG(DBG_GENERAL, "Switching controlFd from %d to %d\n", ap->controlFd, ti->fd);
        close(ap->controlFd);
    }
    ap->controlFd = ti->fd;
    // The inherited branch links belong to the application's traffic, so the helper closes its
    // copies and starts with fresh ones. Unused slots are marked as reported from the start.
    for (auto &b : ap->branch) {
        if (b.fd > 0)
            close(b.fd);
        b.fd = -1;
        b.syncReported = b.targ < 0;
    }
    // The unchanged request goes on to each branch in use, so the nodes below start helpers of
    // their own. One failed send ends this helper.
    for (int i = 0; i < MAX_BRANCH; i++)
        if (ap->branch[i].targ >= 0 && !sendFanoutMsg(ap, i, nullptr, raw, len))
            return 110;

    if (ti->xfer.path) {
        DEBUG(DBG_GENERAL, "Starting apid %llu tool[%d] binary transfer\n", apid, ap->toolInUse);
        // The message handling reaches the transfer through ap->xfer, so this has to be in place
        // before the links are read.
        ap->xfer = &ti->xfer;
        ti->xfer.aoutState = APINFO_AOUT_WAITING;
        /* Forked from the daemon, the helper stores the blocks itself, as a shepherd does. */
        shepOps.localAout = localAout;
        // The result can be ignored: if the control link goes first, aoutState is not READY and
        // the test below ends the helper. An error text is looked at before the state because it
        // says more.
        superviseToolLinks(ap, [&] {
            return ti->xfer.aoutState == APINFO_AOUT_READY || ti->xfer.errText[0] ||
                   ti->xfer.aoutState == APINFO_AOUT_ABANDONED;
        });
        DEBUG(DBG_GENERAL,
              "Ending tool[%d] transfer msg[0] 0x%x done %d fd %d exitLocal %d stat %d\n",
              ap->toolInUse, static_cast<unsigned>(ti->xfer.errText[0]),
              ti->xfer.aoutState == APINFO_AOUT_READY, ap->controlFd, ap->localExit,
              ti->xfer.aoutState);
        if (ti->xfer.errText[0])
            toolFatal(ap, 103, ti->xfer.errText);
        if (ti->xfer.aoutState != APINFO_AOUT_READY) {
            char text[128];
            snprintf(text, sizeof text, "Apid %llu: Tool binary transport stopped before EOF",
                     apid);
            toolFatal(ap, 103, text);
        }
    }
    // The reply goes up only after the branches have reported, so to the requester it covers this
    // node and those below it.
    if (!superviseToolLinks(ap, [ap] { return branchesReported(ap); }))
        return 110;
    DEBUG(DBG_GENERAL, "Apid %llu: Sending toolhelprep to controller\n", apid);
    formControlMsg(ZORLMSG_TOOLHELPREP, ap, ti->reply, 0);
    if (ti->reply)
        sendToolKill(ap);
    // Without TOOLHELP_EXEC the helper's work ends with the reply.
    if (!(ti->flags & TOOLHELP_EXEC))
        return 0;
    execTool(ap, ti);
}
