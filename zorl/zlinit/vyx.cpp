/* The identity descriptors, the list writers, the NUMA segment table and CPU binding of a node's
 * PEs. */
#include "vyx.h"

#include <errno.h>
#include <fcntl.h>
#include <kanto/kanto.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zorl/appif.h>

#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

namespace
{

// Set by the signal handler and polled by the list writer in deliverList, hence a type that a
// handler may write.
volatile sig_atomic_t released;
void onRelease(int, siginfo_t *, void *)
{
    released = 1;
}

// Closed ends become -1 and are skipped next time, so a pair may be passed here more than once or
// half open.
void closePair(int32_t p[2])
{
    for (int k = 0; k < 2; k++)
        if (p[k] >= 0) {
            close(p[k]);
            p[k] = -1;
        }
}

/* A pipe whose ends sit above the fixed descriptors, close-on-exec. */
int highPipe(int32_t p[2])
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    p[0] = highFd(fds[0], 1);
    p[1] = highFd(fds[1], 1);
    // Either end may have failed alone; closePair closes the one that did not and leaves both at
    // -1.
    if (p[0] < 0 || p[1] < 0) {
        closePair(p);
        return -1;
    }
    return 0;
}

} // namespace

// Moves a descriptor out of the range of fixed numbers, because a later dup2 onto such a number
// would silently close whatever was there. A descriptor already high enough keeps its number.
// Returns -1 when fd is negative or cannot be duplicated.
int highFd(int fd, int cloexec)
{
    if (fd < 0 || fd >= VYXAPI_FD_FIRST_FREE) {
        if (fd >= 0 && cloexec)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    int n = fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, VYXAPI_FD_FIRST_FREE);
    // Closed even when the duplication failed, so the caller is left with the returned descriptor
    // alone.
    close(fd);
    return n;
}

// Makes the pipes for all local PEs, sets the affinity, then starts the PEs one by one. Returns 0,
// 108 when a pipe cannot be made, or the first nonzero result of startAp. A refused affinity is
// reported to the launcher and ends the process with 98, before a PE has started.
int vyxLaunch(struct apInfo *ap)
{
    // At least one element is asked for, because calloc of zero elements may return null and would
    // end in the panic below.
    ap->pipes =
        static_cast<struct pesHere *>(calloc(ap->pesHere > 0 ? ap->pesHere : 1, sizeof *ap->pipes));
    if (!ap->pipes)
        PANIC("assertion failed: %s\n", "pipes");
    // calloc leaves 0, which is a valid descriptor. Marking every end as closed first keeps a
    // cleanup after a failed pipe from closing descriptor 0.
    for (int j = 0; j < ap->pesHere; j++) {
        struct pesHere *p = &ap->pipes[j];
        p->identityPipe[0] = p->identityPipe[1] = p->pairPipe[0] = p->pairPipe[1] = -1;
        p->listPipe[0] = p->listPipe[1] = -1;
    }
    for (int j = 0; j < ap->pesHere; j++) {
        struct pesHere *p = &ap->pipes[j];
        if (highPipe(p->identityPipe) < 0 || highPipe(p->pairPipe) < 0 ||
            highPipe(p->listPipe) < 0) {
            LOGERR(errno, "pipe\n");
            return 108;
        }
    }
    if (const char *err = setup_affinity(ap)) {
        XMLRPC_REQUEST m =
            formUserMsg(ZORLMSG_MSGFATAL, "Apid %llu: %s", (unsigned long long)ap->apid, err);
        sendControlMsg(ap, m, nullptr, 0);
        lz_freeMsg(m);
        exit(98);
    }
    for (int j = 0; j < ap->pesHere; j++) {
        struct pesHere *p = &ap->pipes[j];
        // The rank in the whole application: with firstPeHere 4, local PE 1 is PE 5.
        p->pe = ap->firstPeHere + j;
        if (int r = startAp(ap, j))
            return r;
        /* The PE holds its ends alone: its identity ends with end of file, a PE gone is a hang-up
         * on its pair. */
        closePair(p->identityPipe);
        close(p->pairPipe[1]);
        p->pairPipe[1] = -1;
        // This side keeps the writing end for deliverList. With no reader left here, a write to a
        // PE that has gone fails instead of filling the pipe and waiting.
        close(p->listPipe[0]);
        p->listPipe[0] = -1;
    }
    return 0;
}

// Puts this PE's pipe ends on the fixed descriptors, then closes the originals of every PE in the
// array. Returns -1 if a step failed. dup2 clears close-on-exec, so the three fixed descriptors
// survive an exec.
int connectIdentityFds(struct pesHere *me, int totalPes, int rank, struct pesHere *all, int count)
{
    int r = 0;
    if (dup2(me->identityPipe[0], VYXAPI_FD_IDENTITY) < 0)
        r = -1;
    struct vyxIdentity id = {totalPes, rank};
    // The process writes into the pipe it will itself read from. The record is small enough for
    // the pipe's buffer, so the write does not wait for a reader.
    if (r == 0 && write(me->identityPipe[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id))
        r = -1;
    if (r == 0 && (dup2(me->pairPipe[1], VYXAPI_FD_MYNIDPID) < 0 ||
                   dup2(me->listPipe[0], VYXAPI_FD_NIDPIDS) < 0))
        r = -1;
    // Done after a failure too. Closing the write end of the identity pipe is what lets the reader
    // see end of file after the record; the fixed copies stay open because the originals have
    // higher numbers.
    for (int j = 0; j < count; j++) {
        closePair(all[j].identityPipe);
        closePair(all[j].pairPipe);
        closePair(all[j].listPipe);
    }
    return r;
}

// Reads the nid and pid that a PE sends about itself. After a good read the pipe stays open, so
// that its hang-up can later tell that the PE is gone.
void vyxGetNidPid(uint64_t apid, struct pesHere *pe)
{
    struct vyxNidPid pair;
    ssize_t n;
    do
        n = read(pe->pairPipe[0], &pair, sizeof pair);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof pair)) {
        pe->nid = pair.nid;
        pe->pid = pair.pid;
    } else {
        if (n < 0)
            LOGERR(errno, "mynidpidFd read error\n");
        else
            LOG("Apid %llu, PE %d mynidpidFd: needed 2 ints, got %d\n", (unsigned long long)apid,
                pe->pe, static_cast<int>(n / 4));
        // End of file or a partial pair means nothing useful will follow, so the descriptor is
        // given up and marked closed.
        close(pe->pairPipe[0]);
        pe->pairPipe[0] = -1;
        // The largest int marks a PE without an identity; mergeLocalNidPids leaves such a PE out.
        pe->nid = pe->pid = 0x7fffffff;
    }
    DEBUG(DBG_GENERAL, "vyxGetNidPid: nid %d pid %d\n", pe->nid, pe->pid);
    // Set on failure as well, or vyxAllPesRegistered would keep waiting for a PE that can no
    // longer answer.
    pe->infoSet = 1;
}

// Also 1 when there are no pipes or no local PEs, as nobody is left to wait for.
int vyxAllPesRegistered(struct apInfo *ap)
{
    for (int j = 0; ap->pipes && j < ap->pesHere; j++)
        if (!ap->pipes[j].infoSet)
            return 0;
    return 1;
}

// Adds the local PEs that have reported to localMap, the map from which deliverList builds its
// list.
void mergeLocalNidPids(struct apInfo *ap)
{
    for (int j = 0; ap->pipes && j < ap->pesHere; j++) {
        struct pesHere *p = &ap->pipes[j];
        if (p->infoSet && p->nid != 0x7fffffff)
            mergeNidPid(&ap->localMap, 1, 0, &p->pe, &p->nid, &p->pid);
    }
}

// Starts a child that writes the nid and pid list to one PE. A list larger than the pipe makes
// write wait until the PE reads, and the child takes that wait in place of the daemon. Returns the
// child's pid, or 0 when there is nothing to send, the pipe is closed or fork fails.
pid_t deliverList(struct apInfo *ap, int j)
{
    struct pesHere *p = &ap->pipes[j];
    if (ap->localMap.count <= 0 || p->listPipe[1] < 0)
        return 0;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onRelease;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // Installed before the fork so that the child has it from its start; a release that came
    // before the handler would end the child, the default action of SIGUSR2.
    if (sigaction(SIGUSR2, &sa, &old) < 0)
        PANIC("assertion failed: %s\n", "sigaction");
    pid_t pid = fork();
    if (pid != 0) {
        // The parent needed the handler just for the child to inherit, so its own action is put
        // back even when fork failed.
        sigaction(SIGUSR2, &old, nullptr);
        if (pid < 0) {
            LOGERR(errno, "deliverList fork\n");
            return 0;
        }
        return pid;
    }
    /* The writer: wait for the release, then the whole list. */
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // The child inherits the parent's signal mask; with SIGUSR2 blocked the release would stay
    // pending and the loop would not end.
    sigprocmask(SIG_UNBLOCK, &usr2, nullptr);
    while (!released) {
        // A signal that lands between the test and the sleep does not cut the sleep short, so the
        // nap is kept to 100 ms and the flag is looked at again.
        struct timespec t = {0, 100 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    // The child's copy of the map dates from the fork; entries merged by the daemon later are not
    // in this list.
    int n = ap->localMap.count;
    struct vyxNidPidPe *list = static_cast<struct vyxNidPidPe *>(calloc(n, sizeof *list));
    if (!list)
        _exit(1);
    for (int i = 0; i < n; i++)
        list[i] = {ap->localMap.nid[i], ap->localMap.pid[i], ap->localMap.pe[i]};
    DEBUG(DBG_GENERAL, "Apid %llu, local PE %d: nidpid list has %d entries (%d bytes)\n",
          (unsigned long long)ap->apid, j, n, n * static_cast<int>(sizeof *list));
    const char *at = reinterpret_cast<const char *>(list);
    size_t left = n * sizeof *list;
    // write may take part of the list: if 4096 of 12000 bytes went out, 7904 remain from the new
    // position. An interruption or a full pipe counts as 0 bytes and is tried again.
    while (left > 0) {
        ssize_t w = write(p->listPipe[1], at, left);
        if (w < 0 && (errno == EAGAIN || errno == EINTR))
            w = 0;
        if (w < 0) {
            LOGERR(errno, "deliverList write\n");
            _exit(1);
        }
        at += w;
        left -= static_cast<size_t>(w);
    }
    // _exit leaves the daemon's exit handlers and buffered output, inherited through fork, alone.
    _exit(0);
}

// Works in two passes: writers are started for the PEs that have reported, then they are released
// together. A PE that has not reported gets no writer.
void vyxListToApp(struct apInfo *ap)
{
    for (int j = 0; ap->pipes && j < ap->pesHere; j++)
        if (ap->pipes[j].infoSet) {
            ap->pipes[j].writerPid = deliverList(ap, j);
            if (ap->pipes[j].writerPid)
                DEBUG(DBG_GENERAL, "Started writer pid %d\n", ap->pipes[j].writerPid);
        }
    // The test for a positive pid matters: kill with pid 0 would signal the daemon's whole process
    // group.
    for (int j = 0; ap->pipes && j < ap->pesHere; j++)
        if (ap->pipes[j].writerPid > 0)
            kill(ap->pipes[j].writerPid, SIGUSR2);
}

int isListWriter(struct apInfo *ap, pid_t pid)
{
    // writerPid is 0 where no writer was started, so a pid of 0 has to be turned away or it would
    // match.
    for (int j = 0; pid > 0 && ap->pipes && j < ap->pesHere; j++)
        if (ap->pipes[j].writerPid == pid)
            return 1;
    return 0;
}

// Counts recorded pids and does not ask the system, so the number falls when a writerPid is
// cleared, not when the process ends.
int runningWriters(struct apInfo *ap)
{
    int n = 0;
    for (int j = 0; ap->pipes && j < ap->pesHere; j++)
        n += ap->pipes[j].writerPid > 0;
    return n;
}

// The pids stay recorded, so isListWriter still recognises the killed writers when they are
// reaped.
void vyxKillWriters(struct apInfo *ap)
{
    for (int j = 0; ap->pipes && j < ap->pesHere; j++)
        if (ap->pipes[j].writerPid > 0) {
            DEBUG(DBG_GENERAL, "killing writer pid %d\n", ap->pipes[j].writerPid);
            kill(ap->pipes[j].writerPid, SIGKILL);
        }
}

// Takes CPUs 0 to 7 from the low eight bits; of 0x301 just CPU 0 is used. A failure is logged and
// the process goes on with its old binding.
void vyxSetCpuAffinity(int mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < 8; c++)
        if (mask & (1 << c))
            CPU_SET(c, &set);
    // The kernel refuses an empty set, so a mask such as 0x300 leaves the binding unchanged.
    if (!CPU_COUNT(&set))
        return;
    DEBUG(DBG_DETAIL, "Set CPU affinity mask 0x%x\n", mask);
    if (sched_setaffinity(0, sizeof set, &set) < 0)
        LOGERR(errno, "sched_setaffinity mask 0x%x error\n", mask);
}

// Counts PEs and threads per NUMA segment from the CPU masks, and takes the depth from the first
// local PE's mask alone. Returns null on success, else a text the caller must not free; one built
// in the static buffer lasts until the next such error. On error segs and depth keep their old
// values.
const char *get_pes_per_seg(struct apInfo *ap, struct numaSeg **segs, int32_t *depth)
{
    static char text[160];
    int n = 0;
    int *cpus = lz_getIntArray(ap->launchReq, "pe_cpus", &n);
    if (!cpus)
        return "No PECPUS field in placement list";
    // Checked before the masks are read, since the loop below goes up to index firstPeHere +
    // pesHere - 1.
    if (n < ap->firstPeHere + ap->pesHere) {
        snprintf(text, sizeof text, "firstPeHere %d, pesHere %d greater than cpumask array len %d",
                 ap->firstPeHere, ap->pesHere, n);
        free(cpus);
        return text;
    }
    // Counts that are not known are taken as 1, which also keeps the division below from dividing
    // by zero.
    int nodes = zd.numaCount > 0 ? zd.numaCount : 1;
    int ncpu = zd.cpuCount > 0 ? zd.cpuCount : 1;
    // Rounded up so that no CPU falls outside the last segment: 10 CPUs on 4 nodes give 3 per
    // segment, where rounding down would cover just 8.
    int perSeg = (ncpu + nodes - 1) / nodes;
    struct numaSeg *t = static_cast<struct numaSeg *>(calloc(nodes, sizeof *t));
    if (!t) {
        free(cpus);
        return "Cannot allocate NUMA node memory info array";
    }
    for (int j = 0; j < ap->pesHere; j++) {
        uint32_t mask = static_cast<uint32_t>(cpus[ap->firstPeHere + j]);
        bool first = true;
        for (int i = 0; i < nodes; i++) {
            int on = 0;
            // Bits past 31 do not exist in the mask, and shifting by 32 or more is undefined,
            // hence the second bound.
            for (int c = i * perSeg; c < (i + 1) * perSeg && c < 32; c++)
                on += (mask >> c) & 1;
            if (!on)
                continue;
            t[i].threads += on;
            // A PE across two segments adds its threads to both but is counted in the first. With
            // 4 CPUs per segment, mask 0x3c adds two threads to segments 0 and 1 and one PE to
            // segment 0.
            if (first)
                t[i].pes++;
            first = false;
        }
    }
    *depth = bitCount(static_cast<uint32_t>(cpus[ap->firstPeHere]), 32);
    free(cpus);
    // The old table goes once the new one is complete, so segs must hold null or an allocated
    // table on entry.
    free(*segs);
    *segs = t;
    if (zlLog.debugMask & DBG_GENERAL) {
        char list[256] = "";
        size_t at = 0;
        // snprintf returns the length it needed, so at can pass the end of a full buffer; the loop
        // test stops before the remaining size would wrap.
        for (int i = 0; i < nodes && at < sizeof list; i++)
            at += snprintf(list + at, sizeof list - at, "%s%d/%d", i ? ", " : "", t[i].pes,
                           t[i].threads);
        LOG("PE information: cpusPerSeg %d, pes/threads [%s], peDepth %d\n", perSeg, list, *depth);
    }
    return nullptr;
}

// Reads the binding wishes of this command. Defaults are stored first, so a launch without an
// affinity member, or without an entry for this command, succeeds with "numa_node", no file and
// strict memory 0.
const char *get_affinity_detail(struct apInfo *ap, int32_t *strictMem, char **cpubind,
                                char **cpubindFile)
{
    static char text[160];
    int f;
    *strictMem = 0;
    // The old strings are freed on entry, so the fields must hold null or allocated strings, not
    // literals.
    free(*cpubind);
    free(*cpubindFile);
    *cpubind = strdup("numa_node");
    *cpubindFile = nullptr;
    XMLRPC_VALUE aff = lz_getStruct(ap->launchReq, "affinity", &f);
    if (f != 1 || !aff)
        return nullptr;
    int count = lz_getStructInt(aff, "affinitycount", &f);
    // The index counts from 0, so command 1 needs a count of at least 2. A missing count is
    // reported as 0.
    if (f != 1 || count <= static_cast<int>(ap->cmdIndex)) {
        snprintf(text, sizeof text,
                 "Apid %llu affinitycount value %d is less than the command index %d\n",
                 (unsigned long long)ap->apid, f == 1 ? count : 0, static_cast<int>(ap->cmdIndex));
        return text;
    }
    char name[32];
    snprintf(name, sizeof name, "affinityinfo%d", static_cast<int>(ap->cmdIndex));
    XMLRPC_VALUE info = lz_getStructStruct(aff, name, &f);
    if (f != 1 || !info)
        return nullptr;
    // A missing or negative value is stored as 0.
    int sm = lz_getStructInt(info, "strict_mem", &f);
    *strictMem = f == 1 && sm > 0 ? sm : 0;
    const char *bind = lz_getStructString(info, "cpubind", &f);
    // An entry that exists must name its binding; the default is for launches that have no entry.
    if (f != 1 || !bind) {
        snprintf(text, sizeof text, "Apid %llu missing ZORLPLACEMENT_CPUBIND  value",
                 (unsigned long long)ap->apid);
        return text;
    }
    free(*cpubind);
    *cpubind = strdup(bind);
    const char *file = lz_getStructString(info, "cpubindfile", &f);
    if (f == 1 && file)
        *cpubindFile = strdup(file);
    return nullptr;
}

// Fills the fields of ap that setup_affinity reads later, so it has to run first. The first error
// ends it, and the binding details are then left as they were.
const char *prepareAffinity(struct apInfo *ap)
{
    if (const char *err = get_pes_per_seg(ap, &ap->numaSegs, &ap->peDepth))
        return err;
    return get_affinity_detail(ap, &ap->strictMem, &ap->cpubind, &ap->cpubindFile);
}

// Hands the prepared placement to the job container. Returns null on success, even with a warning,
// or a text in a static buffer that the next failure overwrites.
const char *setup_affinity(struct apInfo *ap)
{
    static char text[512];
    int perSeg = 1;
    // The first segment that has PEs speaks for the node: counts of 0, 4, 2 give 4. Without a
    // table the value stays 1.
    for (int i = 0; ap->numaSegs && i < (zd.numaCount > 0 ? zd.numaCount : 1); i++)
        if (ap->numaSegs[i].pes) {
            perSeg = ap->numaSegs[i].pes;
            break;
        }
    DEBUG(DBG_GENERAL,
          "Apid %llu affinity_info strict_mem %d, pesPerSeg %d, depth %d, cpu_list %s, "
          "placement_file %s\n",
          (unsigned long long)ap->apid, ap->strictMem, perSeg, ap->peDepth,
          ap->cpubind ? ap->cpubind : "NULL", ap->cpubindFile ? ap->cpubindFile : "NULL");
    affinity_info req;
    memset(&req, 0, sizeof req);
    req.strict_mem = static_cast<uint32_t>(ap->strictMem);
    req.pesPerSeg = static_cast<uint32_t>(perSeg);
    req.depth = static_cast<uint32_t>(ap->peDepth);
    req.cpu_list = ap->cpubind ? ap->cpubind : "numa_node";
    req.placement_file = ap->cpubindFile;
    int r = job_set_affinity(ap->jid, getpid(), &req);
    if (r != 0) {
        // Two ways of reporting an error are accepted: -1 with the reason in errno, or the negated
        // error number itself, so -22 becomes 22. errno is saved before the logging calls can
        // change it.
        int e = r < 0 && r != -1 ? -r : errno;
        const char *why = req.message ? req.message : strerror(e);
        LOG("Apid %llu job_set_affinity failure %s (%s)\n", (unsigned long long)ap->apid, why,
            strerror(e));
        snprintf(text, sizeof text, "Affinity failure: %s", why);
        // why may point into this message, so it is freed after the text has been copied out.
        free(req.message);
        return text;
    }
    if (req.message && *req.message) {
        LOG("Apid %llu job_set_affinity message %s\n", (unsigned long long)ap->apid, req.message);
        // The launcher gets this warning once per application; later ones are just logged.
        if (!(ap->warningsSent & THROTTLE_CPUBIND)) {
            XMLRPC_REQUEST m = formUserMsg(ZORLMSG_MSGWARN, "%s", req.message);
            int f;
            lz_setInt(m, "throttle", THROTTLE_CPUBIND, &f);
            if (f == 1) {
                // Marked as sent only when the throttle member could be added. Otherwise the
                // warning is dropped and a later call may try again.
                ap->warningsSent |= THROTTLE_CPUBIND;
                sendControlMsg(ap, m, nullptr, 0);
            } else {
                LOG("Apid %llu unable to append ZORLTEXT_THROTTLE_CPUBIND to warning message\n",
                    (unsigned long long)ap->apid);
            }
            lz_freeMsg(m);
        }
    }
    // The message from job_set_affinity is owned here, so it is freed on success as well as on
    // failure.
    free(req.message);
    return nullptr;
}
