/*
 * Process set-up helpers of zlinit and its shepherd: identity, limits and
 * the record of reaped processes.
 */
#include "zlsetup.h"

#include <dirent.h>
#include <fcntl.h>
#include <kanto/kanto.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "vyx.h"

namespace
{

/* Whole seconds; a remainder above half a second rounds up. */
int64_t secondsOf(const struct timeval &tv)
{
    // The comparison is strict: 2 s and 500000 us give 2, while 2 s and 500001 us give 3. pidExit
    // rounds user and system time separately, so a child that used 0.4 s of both adds nothing to
    // either total.
    return static_cast<int64_t>(tv.tv_sec) + (tv.tv_usec > 500000 ? 1 : 0);
}

} // namespace

// The order matters: userLimitPairs walks the table once and copies the RSS pair (index 5) into
// MEMLOCK (index 8), so RSS has to stay ahead of MEMLOCK. The table must also keep ZL_RLIMITS
// entries, since a shorter one would leave null names for the lookup in the launch request.
const struct rlimitName rlimitNames[ZL_RLIMITS] = {
    {"RLIMIT_CPU", RLIMIT_CPU},           {"RLIMIT_FSIZE", RLIMIT_FSIZE},
    {"RLIMIT_DATA", RLIMIT_DATA},         {"RLIMIT_STACK", RLIMIT_STACK},
    {"RLIMIT_CORE", RLIMIT_CORE},         {"RLIMIT_RSS", RLIMIT_RSS},
    {"RLIMIT_NPROC", RLIMIT_NPROC},       {"RLIMIT_NOFILE", RLIMIT_NOFILE},
    {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK},   {"RLIMIT_AS", RLIMIT_AS},
    {"RLIMIT_LOCKS", RLIMIT_LOCKS},       {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING},
    {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE}, {"RLIMIT_NICE", RLIMIT_NICE},
    {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},
};

// Descends from "cmds" to its "cmdcount" and then to the entry named after ap->cmdIndex, stopping
// at the first that is missing. cmdIndex has to be set before the call. memPerPe is written on the
// success path alone, so a refusal leaves its old value.
const char *getCmdDetail(struct apInfo *ap)
{
    // Static, so that the returned pointer stays valid after the call; the next refusal overwrites
    // it.
    static char text[160];
    int f;
    XMLRPC_VALUE cmds = lz_getStruct(ap->launchReq, "cmds", &f);
    if (f != 1 || !cmds) {
        snprintf(text, sizeof text, "Missing cmds array in placement msg\n");
        return text;
    }
    int count = lz_getStructInt(cmds, "cmdcount", &f);
    // cmdIndex counts from 0: a cmdcount of 2 admits the indexes 0 and 1 and refuses 2. An absent
    // count is reported as 0.
    if (f != 1 || count <= static_cast<int>(ap->cmdIndex)) {
        snprintf(text, sizeof text,
                 "Apid %llu cmdcount value %d is less than the command index %d\n",
                 (unsigned long long)ap->apid, f == 1 ? count : 0, static_cast<int>(ap->cmdIndex));
        return text;
    }
    char name[32];
    snprintf(name, sizeof name, "cmdinfo%d", static_cast<int>(ap->cmdIndex));
    XMLRPC_VALUE info = lz_getStructStruct(cmds, name, &f);
    if (f != 1 || !info) {
        snprintf(text, sizeof text, "Apid %llu missing command entry %s\n",
                 (unsigned long long)ap->apid, name);
        return text;
    }
    // An absent, zero or negative figure becomes 0, which userLimitPairs reads as "keep the RSS
    // pair of the launch". It is logged but does not refuse the launch.
    int mem = lz_getStructInt(info, "mem", &f);
    ap->memPerPe = f == 1 && mem > 0 ? mem : 0;
    if (!ap->memPerPe)
        LOG("Apid %llu mem missing. Set unlimited\n", (unsigned long long)ap->apid);
    return nullptr;
}

// A refusal returns 0 but leaves the fields filled so far in ap, so they are of no use to the
// caller then. Both integer arrays belong to this function, and each exit after a successful fetch
// has to free the one it still holds.
int fixLocalIdentity(struct apInfo *ap, int nid)
{
    XMLRPC_REQUEST req = ap->launchReq;
    int f;
    // A missing or negative base falls back to this node's own nid, just as a missing or negative
    // start below falls back to PE 0.
    int base = lz_getInt(req, "_tfBase", &f);
    ap->appBase = f == 1 && base >= 0 ? base : nid;
    DEBUG(DBG_GENERAL, "_tfBase stat %d appBase %d\n", f, ap->appBase);
    int start = lz_getInt(req, "_tfStart", &f);
    ap->firstPeHere = f == 1 && start >= 0 ? start : 0;
    DEBUG(DBG_GENERAL, "_tfStart stat %d firstPeHere %d cmd Index %d\n", f, ap->firstPeHere,
          static_cast<int>(ap->cmdIndex));
    int nCpus = 0, nNid = 0;
    int *cpus = lz_getIntArray(req, "pe_cpus", &nCpus);
    if (!cpus) {
        LOG("No pe_cpus in placement list\n");
        msgFatal(ap, "Apid %llu: no pe_cpus field in the placement list",
                 (unsigned long long)ap->apid);
        return 0;
    }
    // The list has one entry per PE, so its length defines totalPEs; pe_nid is held to the same
    // length further down.
    ap->totalPEs = nCpus;
    // The log takes the text with its newline, the launcher's message goes without. strcspn stops
    // at the terminator when there is no newline, so the write stays inside the buffer either way.
    if (const char *err = getCmdDetail(ap)) {
        LOG("%s", err);
        char text[160];
        snprintf(text, sizeof text, "%s", err);
        text[strcspn(text, "\n")] = 0;
        msgFatal(ap, "%s", text);
        free(cpus);
        return 0;
    }
    // This has to come before cpus[firstPeHere] is read, and it covers peNid[firstPeHere] too once
    // both lengths are known to match. An empty pe_cpus ends here as well, because 0 is not less
    // than 0.
    if (ap->firstPeHere >= ap->totalPEs) {
        msgFatal(ap, "Apid %llu: firstPeHere %d not less than totalPEs %d",
                 (unsigned long long)ap->apid, ap->firstPeHere, ap->totalPEs);
        LOG("firstPeHere %d >= totalPEs %d\n", ap->firstPeHere, ap->totalPEs);
        free(cpus);
        return 0;
    }
    ap->peWidth = bitCount(static_cast<uint32_t>(cpus[ap->firstPeHere]), 8);
    free(cpus);
    int *peNid = lz_getIntArray(req, "pe_nid", &nNid);
    if (!peNid) {
        msgFatal(ap, "Apid %llu: no pe_nid field in the placement list",
                 (unsigned long long)ap->apid);
        LOG("No pe_nid in placement list\n");
        return 0;
    }
    /* Every PE has its nid: a shorter list would be read past its end. */
    if (nNid != ap->totalPEs) {
        msgFatal(ap, "Apid %llu: pe_nid has %d entries for %d PEs", (unsigned long long)ap->apid,
                 nNid, ap->totalPEs);
        LOG("pe_nid length %d totalPEs %d\n", nNid, ap->totalPEs);
        free(peNid);
        return 0;
    }
    // This node's PEs are the unbroken run of equal nids from firstPeHere on. With pe_nid 4 4 5 5
    // 5 and firstPeHere 2, here is 5 and run ends at 3. The index test comes first so that a run
    // reaching the last PE stops there.
    int here = peNid[ap->firstPeHere], run = 0;
    while (ap->firstPeHere + run < nNid && peNid[ap->firstPeHere + run] == here)
        run++;
    ap->pesHere = run;
    ap->totalNodes = 0;
    // Counts the places where the nid changes, so 4 4 5 5 5 gives 2 nodes. This relies on the PEs
    // of one node being adjacent: a nid that returned after another would be counted again.
    for (int i = 0; i < nNid; i++)
        if (i == 0 || peNid[i] != peNid[i - 1])
            ap->totalNodes++;
    free(peNid);
    DEBUG(DBG_GENERAL, "firstPE %d appBase %d pesHere %d totalPEs %d peWidth %d totalNodes %d\n",
          ap->firstPeHere, ap->appBase, ap->pesHere, ap->totalPEs, ap->peWidth, ap->totalNodes);
    return 1;
}

// Needs memPerPe, so fixLocalIdentity has to run first. On -1 the entries after the bad one have
// not been written, and out must not be used.
int userLimitPairs(struct apInfo *ap, struct limitPair out[ZL_RLIMITS])
{
    // Starts as unlimited, so a launch that gives MEMLOCK but no RSS gets an unlimited MEMLOCK.
    uint64_t rss[2] = {ZL_RLIM_UNLIMITED, ZL_RLIM_UNLIMITED};
    for (int i = 0; i < ZL_RLIMITS; i++) {
        out[i] = {0, 0, 0};
        int f;
        const char *text = lz_getString(ap->launchReq, rlimitNames[i].name, &f);
        if (f != 1 || !text)
            continue;
        unsigned long long soft, hard;
        // The member is text such as "1024 2048", soft limit first. One bad member ends the whole
        // conversion, while an absent one is merely skipped.
        if (sscanf(text, "%llu %llu", &soft, &hard) != 2) {
            DEBUG(DBG_GENERAL, "Resource limit %s has bad values %s\n", rlimitNames[i].name, text);
            LOG("Resource limit message format error\n");
            return -1;
        }
        out[i] = {1, soft, hard};
        if (rlimitNames[i].resource == RLIMIT_RSS) {
            // memPerPe counts units of 2^20 bytes: 512 becomes 536870912 for both soft and hard.
            // The cast comes before the shift because 4096 << 20 does not fit in 32 bits. With
            // PLACE_HUGEPAGES the launch's own RSS numbers stay.
            if (ap->memPerPe > 0 && !(ap->placementFlags & PLACE_HUGEPAGES))
                out[i].soft = out[i].hard = static_cast<uint64_t>(ap->memPerPe) << 20;
            rss[0] = out[i].soft;
            rss[1] = out[i].hard;
        } else if (rlimitNames[i].resource == RLIMIT_MEMLOCK) {
            // The member's own two numbers had to parse, but they are then replaced by the RSS
            // pair as it stands after the memory per PE was applied.
            out[i].soft = rss[0];
            out[i].hard = rss[1];
        }
    }
    return 0;
}

// pair holds the soft limit, then the hard one. For RLIMIT_CPU a positive cpuTime takes the place
// of the soft limit, after being cut to the hard one, and the cut value is stored back in ap. With
// cpuTime 600 and a hard limit of 300, cpuTime and the soft limit both become 300.
int setUserLimit(const uint64_t pair[2], int resource, struct apInfo *ap)
{
    struct rlimit rl;
    rl.rlim_cur = pair[0];
    rl.rlim_max = pair[1];
    if (resource == RLIMIT_CPU && ap->cpuTime > 0) {
        // The comparison is made in 64 bits, so an unlimited hard limit never cuts cpuTime. The
        // cast back to 32 bits cannot lose anything, since the hard limit is below cpuTime here.
        if (static_cast<uint64_t>(ap->cpuTime) > pair[1])
            ap->cpuTime = static_cast<int32_t>(pair[1]);
        rl.rlim_cur = static_cast<rlim_t>(ap->cpuTime);
    }
    if (resource == RLIMIT_CPU)
        DEBUG(DBG_GENERAL, "Apid %llu cpu current limit %lld\n", (unsigned long long)ap->apid,
              static_cast<long long>(rl.rlim_cur));
    if (resource == RLIMIT_CORE)
        DEBUG(DBG_GENERAL, "Apid %llu core current limit %lld\n", (unsigned long long)ap->apid,
              static_cast<long long>(rl.rlim_cur));
    // A failure, for instance raising a hard limit without the privilege, is logged and the
    // process keeps the limit it had.
    if (setrlimit(static_cast<__rlimit_resource>(resource), &rl) < 0)
        LOGERR(errno, "setrlimit\n");
    return 0;
}

// Slots fill from the front, so the first 0 ends the used part and the search. {9, 15, 0, 0} is
// unchanged by 15 and becomes {9, 15, 11, 0} with 11. As 0 marks a free slot, it cannot be stored
// as a value; pidExit passes nonzero codes and signals.
void addToSet(uint32_t set[4], uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        if (set[i] == value)
            return;
        if (set[i] == 0) {
            set[i] = value;
            return;
        }
    }
}

// Goes on past the match because the writers still running have to be counted in the same pass.
// Clearing the slot also keeps a later process that gets the same pid from being taken for a
// writer. Without a pipes table the result is 0 and wasWriter stays 0.
int writerExited(struct apInfo *ap, pid_t pid, int *wasWriter)
{
    int left = 0;
    *wasWriter = 0;
    for (int j = 0; ap->pipes && j < ap->pesHere; j++) {
        if (ap->pipes[j].writerPid == pid && pid > 0) {
            ap->pipes[j].writerPid = 0;
            *wasWriter = 1;
        }
        if (ap->pipes[j].writerPid > 0)
            left++;
    }
    return left;
}

// Waits for the child, sorts it into list writer or application process, and for the latter
// updates the totals, the exit record and the sets of codes and signals. The wait has no WNOHANG,
// so a call for a child that is still running blocks until it ends.
bool pidExit(struct apInfo *ap, pid_t pid)
{
    int status;
    struct rusage ru;
    pid_t got;
    do
        got = wait4(pid, &status, 0, &ru);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    int wasWriter;
    int left = writerExited(ap, pid, &wasWriter);
    /* One unit for CPU times: whole seconds of what the kernel accounted to the child. */
    int64_t utime = secondsOf(ru.ru_utime), stime = secondsOf(ru.ru_stime);
    // A writer's CPU time is kept out of the application's totals. syncLocal is set when the last
    // writer goes; testing wasWriter first matters, because left is also 0 when an ordinary
    // process ends and no writer is running.
    if (!wasWriter) {
        ap->utime += static_cast<uint64_t>(utime);
        ap->stime += static_cast<uint64_t>(stime);
    } else if (left == 0) {
        ap->syncLocal = 1;
    }
    // Stands ahead of the writer's early return, so it is called for writers as well as for
    // application processes.
    appDeleteMarker(pid, status);
    // A writer leaves no exit record, and neither its code nor its signal reaches exitCodes,
    // exitSignals or ifSignaled.
    if (wasWriter) {
        if (WIFEXITED(status))
            DEBUG(DBG_PROCESS, "pidExit apid %llu writer pid %d exit code %d\n",
                  (unsigned long long)ap->apid, pid, WEXITSTATUS(status));
        else
            DEBUG(DBG_PROCESS, "pidExit apid %llu writer pid %d signal %s\n",
                  (unsigned long long)ap->apid, pid, strsignal(WTERMSIG(status)));
        return true;
    }
    struct exitInfo *rec = nullptr;
    int exitIx = -1;
    // With no table, or a full one, rec stays null and exitInfoNum stands still, but the code or
    // signal still goes into the sets below. The memset matters because just one of code and
    // signal is filled in later.
    if (ap->exitInfo && ap->exitInfoNum < ap->exitInfoCap) {
        exitIx = ap->exitInfoNum++;
        rec = &ap->exitInfo[exitIx];
        memset(rec, 0, sizeof *rec);
        rec->when = time(nullptr);
        rec->utime = utime;
        rec->stime = stime;
        rec->pid = pid;
    }
    // This exit is already counted if it got a record. With one notice received, a second recorded
    // exit makes 2 > 1 and sets bit 2 of ifSignaled, unless KILL_TAKEN is set. Bit 1 is separate
    // and means that a process died from a signal.
    if (ap->exitInfoNum > ap->exitNotices && !(ap->killApidSent & KILL_TAKEN)) {
        ap->ifSignaled |= 2;
        DEBUG(DBG_PROCESS, "pidExit apid %llu pid %d forced ZORLMSG_KILLAPID on unexpected exit\n",
              (unsigned long long)ap->apid, pid);
    }
    if (WIFEXITED(status)) {
        int c = WEXITSTATUS(status);
        DEBUG(DBG_PROCESS, "pidExit apid %llu pid %d exit %d\n", (unsigned long long)ap->apid, pid,
              c);
        if (rec)
            rec->code = c;
        // Codes 98 to 111 are read as failures of the set-up, not of the program, and stay out of
        // exitCodes; the latest one wins. The tool helper's exit codes, such as 107 and 110, lie
        // in the same range. Code 0 is not collected.
        if (c >= 98 && c <= 111)
            ap->shepherdFailure = c;
        else if (c != 0)
            addToSet(ap->exitCodes, static_cast<uint32_t>(c));
    } else if (WIFSIGNALED(status)) {
        int s = WTERMSIG(status);
        ap->ifSignaled |= 1;
        if (rec)
            rec->signal = s;
        DEBUG(DBG_PROCESS, "pidExit apid %llu pid %d got %s, exitIx %d\n",
              (unsigned long long)ap->apid, pid, strsignal(s), exitIx);
        addToSet(ap->exitSignals, static_cast<uint32_t>(s));
    }
    // With pesHere 4 the fourth recorded exit sets pollMs; while lliAppStart is 0 the first one
    // already does. An exit that found no room in the table leaves it alone.
    if (rec && (ap->lliAppStart == 0 || ap->exitInfoNum >= ap->pesHere))
        zd.pollMs = 100;
    return true;
}

// Fills the table that matchFds later applies inside a PE. Forwarded numbers are first occupied
// with /dev/null, then the connection and the pseudo-terminals are opened, and the extra /dev/null
// descriptor is closed last.
int setupAppIo(struct apInfo *ap)
{
    free(ap->ioDescs);
    ap->ioDescs = nullptr;
    ap->ioDescCount = 0;
    // Without contexts the table stays null, and matchFds then closes 0, 1 and 2 in the PE.
    if (ap->fileCtxCount <= 0)
        return 1;
    int null = open("/dev/null", O_RDONLY | O_CREAT, 0666);
    /* Forwarded numbers stay taken, so later opens do not land on them. */
    for (int i = 0; i < ap->fileCtxCount; i++) {
        int fd = ap->fileCtx[i].fd;
        // EBADF means that the number is free; a descriptor already open there is left as it is.
        // If /dev/null itself landed on the number, it holds the place already.
        if (fd >= 0 && fd != null && fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            int r = dup2(null, fd);
            DEBUG(DBG_DETAIL, "setupSocs dup2(%d, %d) returned %s\n", null, fd,
                  r < 0 ? strerror(errno) : "ok");
        }
    }
    DEBUG(DBG_GENERAL, "Zlrun forwarded %d file contexts\n", ap->fileCtxCount);
    int n = ap->fileCtxCount > 3 ? ap->fileCtxCount : 3;
    struct ioDesc *d = static_cast<struct ioDesc *>(malloc(n * sizeof *d));
    if (!d)
        PANIC("No memory\n");
    // An entry left at -1 is skipped by matchFds, so any descriptor whose preparation fails below
    // ends up closed in the PE.
    for (int i = 0; i < n; i++)
        d[i] = {-1, -1, -1, -1};
    for (int i = 0; i < ap->fileCtxCount; i++) {
        int fd = ap->fileCtx[i].fd;
        // Standard input is connected on the head node alone; elsewhere entry 0 stays unused. The
        // port comes from the file context, but the host is replaced by that of the launcher's own
        // connection.
        if (fd == 0 && zd.headMark) {
            struct sockaddr_in to = ap->fileCtx[i].addr;
            to.sin_addr = ap->peer.sin_addr;
            const char *err = nullptr;
            int s = openSocket(&to, 0, 0, &err);
            if (s < 0) {
                LOG("openSocket\n");
            } else {
                d[0].target = 0;
                d[0].socket = highFd(s, 1);
            }
        } else if (fd == 1 || fd == 2) {
            int m, sl;
            if (openpty(&m, &sl, nullptr, nullptr, nullptr) < 0) {
                LOGERR(errno, fd == 1 ? "openpty1\n" : "openpty2\n");
                continue;
            }
            d[fd] = {fd, -1, highFd(m, 1), highFd(sl, 1)};
            struct termios t;
            if (tcgetattr(d[fd].slave, &t) < 0) {
                LOGERR(errno, "tcgetattr stdout\n");
            } else {
                // With output processing on, the terminal would normally turn "\n" into "\r\n" and
                // so change what the application wrote.
                t.c_oflag &= ~OPOST;
                if (tcsetattr(d[fd].slave, TCSANOW, &t) < 0)
                    LOGERR(errno, "tcsetattr stdout\n");
            }
        }
    }
    // This drops the spare descriptor; the placeholders made by dup2 are separate descriptors and
    // stay open.
    if (null >= 0)
        close(null);
    ap->ioDescs = d;
    /* The table is indexed by descriptor: a launch forwarding 1 and 2 but not 0 has two
     * contexts and still needs the entry for 2. */
    ap->ioDescCount = n;
    return 1;
}

// Changes the calling process's own descriptors 0 to 2 and closes the prepared ones, so it belongs
// after the fork, in the PE. A failed dup2 does not stop the loop; it shows in the result.
int matchFds(struct apInfo *ap)
{
    bool matched[3] = {false, false, false};
    int ok = 1;
    for (int i = 0; ap->ioDescs && i < ap->ioDescCount; i++) {
        struct ioDesc *d = &ap->ioDescs[i];
        if (d->slave <= 0 && d->socket <= 0)
            continue;
        if (d->target >= 0 && d->target < 3)
            matched[d->target] = true;
        // The slave wins over the socket. -1 means that the descriptor already sits on its target,
        // where the close that follows dup2 would take it away again. For target 1 and slave 70,
        // 70 is copied onto 1 and then closed.
        int from = d->slave > 0 && d->slave != d->target     ? d->slave
                   : d->socket > 0 && d->socket != d->target ? d->socket
                                                             : -1;
        if (from >= 0) {
            if (dup2(from, d->target) < 0) {
                LOGERR(errno, "dup2-stdio FDs\n");
                ok = 0;
            }
            close(from);
        }
        DEBUG(DBG_PROCESS, "dup2[%d] dupFd %d masterFd %d slaveFd %d apFd %d %s\n", i, from,
              d->master, d->slave, d->target, ok ? "ok" : "failed");
    }
    for (int fd = 0; fd < 3; fd++)
        if (!matched[fd]) {
            DEBUG(DBG_PROCESS, "closing fd %d\n", fd);
            close(fd);
        }
    // The master side is the shepherd's to read; a copy left open in the PE would keep the
    // terminal alive after the shepherd closed its own. Numbers up to 2 are spared because they
    // now hold the PE's standard descriptors.
    for (int i = 0; ap->ioDescs && i < ap->ioDescCount; i++)
        if (ap->ioDescs[i].master > 2)
            close(ap->ioDescs[i].master);
    DEBUG(DBG_PROCESS, "matchFds returns %d\n", ok);
    return ok;
}

// utime and stime may be null, state and ppid may not. After a false result state and ppid may
// already have been overwritten.
bool readProcStat(int pid, char *state, int *ppid, unsigned long *utime, unsigned long *stime)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = 0;
    /* The command name may hold anything, parentheses and spaces too: the fields start after the
     * last ')'. */
    const char *paren = strrchr(buf, ')');
    // Nine fields are skipped between the parent pid and the two tick counts, and all four
    // conversions must succeed. For "42 (a) b) S 7 ..." the last ')' leaves " S 7 ...", so state
    // is S and ppid is 7.
    unsigned long ut = 0, st = 0;
    if (!paren || sscanf(paren + 1, " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu", state,
                         ppid, &ut, &st) != 4) {
        LOG("proc %s stat decode failed\n", path);
        return false;
    }
    if (utime)
        *utime = ut;
    if (stime)
        *stime = st;
    return true;
}

// Finds direct children only, not their descendants. The caller frees the array; without children
// the result is null and the count 0.
int32_t *getFromProc(int *count)
{
    *count = 0;
    DIR *d = opendir("/proc");
    if (!d) {
        LOGERR(errno, "/proc opendir\n");
        return nullptr;
    }
    int32_t *pids = nullptr;
    int cap = 0;
    pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        // atoi turns names such as "self" into 0, so this test drops entries that are not
        // processes along with pid 1.
        int pid = atoi(e->d_name);
        if (pid <= 1)
            continue;
        char state;
        int ppid;
        // A process that ends between readdir and this read gives false and is passed over.
        if (!readProcStat(pid, &state, &ppid, nullptr, nullptr) || ppid != self)
            continue;
        if (*count == cap) {
            cap += 20;
            int32_t *more = static_cast<int32_t *>(realloc(pids, cap * sizeof *pids));
            if (!more)
                PANIC("No memory\n");
            pids = more;
        }
        pids[(*count)++] = pid;
    }
    closedir(d);
    return pids;
}

// Asks the job container first and falls back on the caller's children in /proc when that yields
// nothing usable. The caller frees the array. Without a jid there is no fallback: the result is
// null.
int32_t *getLocalPids(struct apInfo *ap, int *count, int sort, int writers)
{
    *count = 0;
    if (!ap->jid)
        return nullptr;
    int32_t *pids = nullptr;
    int n = job_getpidcnt(ap->jid);
    if (n < 0 && errno != ENODATA)
        LOGERR(errno, "job_getpidcnt\n");
    /*
     * The container grows between the count and the list, and a list that
     * fills the buffer is cut at its end: the pids come in order, so the cut
     * may drop a parent whose pid is above its child's (pids wrap), and a
     * process whose parent is not in the list is taken for one left behind
     * and killed. Only a list that leaves room in the buffer is whole.
     */
    for (int cap = n + 8; n > 0; cap *= 2) {
        int32_t *more = static_cast<int32_t *>(realloc(pids, cap * sizeof *pids));
        if (!more)
            PANIC("No memory\n");
        pids = more;
        int got = job_getpidlist(ap->jid, pids, cap * static_cast<int>(sizeof *pids));
        if (got < 0)
            LOGERR(errno, "job_getpidlist\n");
        // A full buffer may mean a cut list, so it is doubled and asked for again: a count of 10
        // starts with room for 18, then 36. A negative result also leaves the loop and, being
        // stored in n, leads to the fallback.
        if (got < cap) {
            n = got;
            break;
        }
    }
    // Compacts the list in place; k never passes i, so no unread pid is overwritten. The caller is
    // left out so that it does not act on itself when it works through the list.
    auto keep = [&](int32_t *list, int len) {
        int k = 0;
        for (int i = 0; i < len; i++)
            if (list[i] != getpid() && (writers || !isListWriter(ap, list[i])))
                list[k++] = list[i];
        return k;
    };
    int kept = pids && n > 0 ? keep(pids, n) : 0;
    // Also taken when the container held nothing but the caller and its writers. The old array is
    // freed first because getFromProc returns a new one.
    if (!kept) {
        free(pids);
        pids = getFromProc(&n);
        kept = pids ? keep(pids, n) : 0;
    }
    if (!kept) {
        free(pids);
        return nullptr;
    }
    if (sort)
        std::sort(pids, pids + kept);
    *count = kept;
    return pids;
}
