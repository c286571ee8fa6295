/*
 * The application cpuset: filled by the shepherd before the PEs start, read
 * by the supervision to find processes left in it.
 */
#include "zlcpuset.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sysroot/sysroot.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "numaseg.h"
#include "zldaemon.h"
#include "zllog.h"

namespace
{

// Each function that builds error text returns its own static buffer, so callers never free it and
// the next failure of that function overwrites it. Separate buffers also let one message be
// wrapped in another without snprintf reading and writing the same memory.
char cpusetErr[512];
char cpumaskErr[512];
char cpusErr[512];
char memErr[512];

/* The segment table, made when the shepherd has not placed any PE yet. */
struct numaSeg *segTable(struct apInfo *ap)
{
    // A table made here is zeroed, so no node counts as having threads. With no NUMA nodes known
    // nothing is allocated and the result can be null; callers must then not index it.
    if (!ap->numaSegs && zd.numaCount > 0) {
        ap->numaSegs = static_cast<struct numaSeg *>(
            calloc(static_cast<size_t>(zd.numaCount), sizeof(struct numaSeg)));
        if (!ap->numaSegs)
            PANIC("No memory\n");
    }
    return ap->numaSegs;
}

void appendNum(std::string &s, int n)
{
    if (!s.empty())
        s += ',';
    s += std::to_string(n);
}

void sleepMs(int ms)
{
    // nanosleep stores the unslept time back into ts, so a sleep broken by a signal goes on with
    // the remainder instead of starting over.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

} // namespace

// Returns null on success, otherwise a message in a static buffer that the next failing call
// overwrites.
const char *write_cpuset_value(const char *path, const char *value)
{
    static char text[512];
    if (!path) {
        LOG("Cpuset file name NULL\n");
        return "Cpuset file name NULL";
    }
    if (!value) {
        LOG("Cpuset file value NULL\n");
        snprintf(text, sizeof text, "Cpuset file %s value NULL", path);
        return text;
    }
    DEBUG(DBG_GENERAL, "Cpuset file %s, value %s\n", path, value);
    int fd = sr_open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first because logging may change errno before the message is built.
        int e = errno;
        LOG("Open %s error\n", path);
        snprintf(text, sizeof text, "Cpuset file %s open failed, errno %s", path, strerror(e));
        return text;
    }
    char line[512];
    int len = snprintf(line, sizeof line, "%s\n", value);
    // snprintf reports the length it wanted, not what fitted; without the cap the write would read
    // past the buffer.
    if (len >= static_cast<int>(sizeof line))
        len = sizeof line - 1;
    ssize_t n = sr_write(fd, line, static_cast<size_t>(len));
    // A short write counts as a failure, and the whole line is sent again. After the first try
    // come up to ten retries, with pauses growing from 100 to 500 ms, about 2.7 seconds in all,
    // and none after the last.
    for (int retry = 0; n != len && retry < 10; retry++) {
        DEBUG(DBG_GENERAL, "Cpuset write retry %d\n", retry);
        n = sr_write(fd, line, static_cast<size_t>(len));
        if (n != len && retry < 9)
            sleepMs(100 + 50 * retry);
    }
    sr_close(fd);
    if (n != len) {
        LOG("Cpuset file %s wrote %zd of %d\n", path, n, len);
        snprintf(text, sizeof text, "Cpuset file %s wrote %zd of %d", path, n, len);
        return text;
    }
    return nullptr;
}

// ORs the cpu masks of the PEs on this node, which are a slice of the application-wide array. With
// firstPeHere 4, pesHere 2 and entries 3 and 12 at indexes 4 and 5, the mask is 15.
const char *get_cpumask_local(struct apInfo *ap, uint64_t *mask)
{
    *mask = 0;
    int len = -1;
    int *cpus = lz_getIntArray(ap->launchReq, "pe_cpus", &len);
    if (!cpus)
        return "No PECPUS field in placement list";
    // Summed in 64 bits so that large values cannot wrap around and pass the check that guards the
    // loop below.
    if (static_cast<int64_t>(ap->firstPeHere) + ap->pesHere > len) {
        free(cpus);
        snprintf(cpumaskErr, sizeof cpumaskErr,
                 "firstPeHere %d, pesHere %d greater than cpumask array len %d", ap->firstPeHere,
                 ap->pesHere, len);
        return cpumaskErr;
    }
    for (int i = ap->firstPeHere; i < ap->firstPeHere + ap->pesHere; i++)
        *mask |= static_cast<uint32_t>(cpus[i]);
    free(cpus);
    DEBUG(DBG_GENERAL, "cpuMap len %d, firstPeHere %d, pesHere %d, cpumaskAll %llu\n", len,
          ap->firstPeHere, ap->pesHere, (unsigned long long)*mask);
    return nullptr;
}

// Widens the PEs' mask to whole NUMA nodes: one wanted cpu brings in every cpu of its node. With
// 16 cpus on 2 nodes and only bit 8 set, the list is 8 to 15. The caller frees the string.
const char *get_cpuset_cpus(struct apInfo *ap, char **out)
{
    *out = nullptr;
    uint64_t mask;
    if (const char *t = get_cpumask_local(ap, &mask)) {
        snprintf(cpusErr, sizeof cpusErr, "%s", t);
        return cpusErr;
    }
    int ncpu = zd.cpuCount, nodes = zd.numaCount > 0 ? zd.numaCount : 1;
    // Rounded up, so 10 cpus on 4 nodes give ranges of 3, 3, 3 and 1.
    int perSeg = (ncpu + nodes - 1) / nodes;
    std::string list;
    for (int i = 0; i < nodes; i++) {
        /* The last node may hold fewer cpus than the others. */
        int first = i * perSeg, end = (i + 1) * perSeg < ncpu ? (i + 1) * perSeg : ncpu;
        bool meets = false;
        // The limit of 64 keeps the shift within the width of the mask.
        for (int c = first; c < end && c < 64; c++)
            meets = meets || (mask >> c & 1);
        for (int c = first; meets && c < end; c++)
            appendNum(list, c);
    }
    *out = strdup(list.c_str());
    if (!*out) {
        snprintf(cpusErr, sizeof cpusErr, "Unable to calloc %d bytes for cpustr", ncpu * 3 + 20);
        return cpusErr;
    }
    DEBUG(DBG_GENERAL, "Cpuset cpuStr %s, cpumaskAll %llu\n", *out, (unsigned long long)mask);
    return nullptr;
}

const char *get_cpuset_mem(struct apInfo *ap, char **out)
{
    *out = nullptr;
    int nodes = zd.numaCount;
    struct numaSeg *seg = segTable(ap);
    // Without a memory request the application gets every node.
    if (ap->memPerPe <= 0) {
        for (int i = 0; i < nodes; i++)
            seg[i].inUse = 1;
        *out = strdup(zd.numaList ? zd.numaList : "");
    } else {
        std::string list;
        int listed = 0, last = -1;
        for (int i = 0; i < nodes; i++)
            if (seg[i].threads > 0) {
                appendNum(list, i);
                seg[i].inUse = 1;
                listed++;
                last = i;
            }
        // When the nodes running threads hold too little memory, nodes after the last of them are
        // added. With 8192 MiB per node, only node 0 listed and 4 PEs of 5000 MiB, 11808 MiB are
        // lacking, so two more nodes make the list 0,1,2.
        int64_t segMem = zd.memPerNumaMiB;
        int64_t needed = static_cast<int64_t>(ap->memPerPe) * ap->pesHere;
        int64_t have = listed * segMem;
        int more = 0;
        if (have < needed && segMem > 0) {
            int64_t want = (needed - have + segMem - 1) / segMem;
            int left = nodes - 1 - last;
            // Asking for more than the remaining nodes is not an error: the list just takes all of
            // them.
            if (want > left) {
                DEBUG(DBG_GENERAL,
                      "Memory NUMA nodes %d and more needed %d greater than node total NUMA nodes "
                      "%d\n",
                      listed, static_cast<int>(want), nodes);
                want = left;
            }
            more = static_cast<int>(want);
            for (int i = last + 1; i <= last + more; i++) {
                appendNum(list, i);
                seg[i].inUse = 1;
            }
        }
        DEBUG(DBG_GENERAL,
              "Cpuset memStr %s, segCnt %d, numMoreSegs %d, segMem %dMb, memNeeded %dMb, memDiff "
              "%dMb\n",
              list.c_str(), listed, more, static_cast<int>(segMem), static_cast<int>(needed),
              static_cast<int>(needed - have));
        *out = strdup(list.c_str());
    }
    if (!*out) {
        snprintf(memErr, sizeof memErr, "Unable to calloc %d bytes for memstr", nodes * 3 + 20);
        return memErr;
    }
    return nullptr;
}

const char *createAppCpuset(struct apInfo *ap)
{
    std::string dir = ap->cpusetDir ? ap->cpusetDir : "";
    auto file = [&](const char *name) { return dir + "/" + name; };
    if (const char *t = write_cpuset_value(file("cpu_exclusive").c_str(), "1"))
        return t;
    if (const char *t = write_cpuset_value(file("mem_exclusive").c_str(), "1"))
        return t;
    char *cpus = nullptr, *mems = nullptr;
    const char *t = get_cpuset_cpus(ap, &cpus);
    // Each step runs only while t is null, so the first failure skips the rest and its text is
    // what gets returned.
    if (t) {
        snprintf(cpusetErr, sizeof cpusetErr, "Unable to derive cpuset cpus value: %s", t);
        t = cpusetErr;
    } else if (!(t = write_cpuset_value(file("cpus").c_str(), cpus)) &&
               (t = get_cpuset_mem(ap, &mems))) {
        snprintf(cpusetErr, sizeof cpusetErr, "Unable to derive cpuset mem value: %s", t);
        t = cpusetErr;
    } else if (!t && !(t = write_cpuset_value(file("mems").c_str(), mems))) {
        // The process joins last, since the kernel refuses tasks in a cpuset whose cpus or mems
        // are still empty. Children forked afterwards inherit the cpuset.
        char pid[16];
        snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
        t = write_cpuset_value(file("tasks").c_str(), pid);
    }
    if (!t)
        LOG("Apid %llu cpuset %s created, cpus %s, mems %s\n", (unsigned long long)ap->apid,
            dir.c_str(), cpus, mems);
    free(cpus);
    free(mems);
    return t;
}

// Lists the pids in the cpuset except the caller's own: tasks 120, 121 and 130 read by 120 give
// "121,130" and a count of 2. Null with count 0 means either nothing found or a failure. The
// caller frees the string.
char *getCpusetTasks(struct apInfo *ap, uint32_t *count)
{
    *count = 0;
    if (!ap->cpusetDir)
        return nullptr;
    std::string path = std::string(ap->cpusetDir) + "/tasks";
    FILE *f = fopen(sysroot::path(path).c_str(), "re");
    if (!f) {
        LOG("Apid %llu unable to open file %s\n", (unsigned long long)ap->apid, path.c_str());
        return nullptr;
    }
    /* A hung read of the cpuset ends the shepherd through its alarm. */
    alarm(static_cast<unsigned>(zd.alarmSecs));
    pid_t self = getpid();
    std::string list;
    char line[64];
    while (fgets(line, sizeof line, f)) {
        char *end;
        long pid = strtol(line, &end, 10);
        if (end == line || pid == self)
            continue;
        appendNum(list, static_cast<int>(pid));
        (*count)++;
    }
    // A process has a single alarm, so this pair replaces and then cancels any alarm set before
    // the call.
    alarm(0);
    fclose(f);
    if (*count == 0)
        return nullptr;
    char *out = strdup(list.c_str());
    if (!out) {
        LOG("Apid %llu unable to calloc %d pid_t plus %d for tasksBufStr\n",
            (unsigned long long)ap->apid, 32, 1);
        *count = 0;
    }
    return out;
}
