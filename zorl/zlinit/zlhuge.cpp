/*
 * Huge pages and the file-system cache limit. Every launch sets the pool, to
 * zero pages too when none are asked, so the pool always matches the
 * application on the node. Shepherds of different applications serialise on
 * an exclusive flock of the node-wide count file: each update is one write
 * and one read back under that lock.
 */
#include "zlhuge.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include "numaseg.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

namespace
{

// Sets the huge page pool for a launch and then gives the Lustre cache a share of the memory left
// over. The wanted pages follow from the memory per PE; if there are any, caches are flushed
// first, and the counts are then set for each NUMA node in use or through one global file. The
// count read back decides the outcome, not the count written. A shortfall ends the process after a
// fatal message or, when the request is advisory, sends a warning and goes on. The flush and the
// cache update run under an alarm that measures overlong steps.
volatile sig_atomic_t alarmRings;

// Rearms itself every second: a step of 12.5 s rings at 10, 11 and 12 s and is reported with 3
// rings.
void countRing(int)
{
    alarmRings = alarmRings + 1;
    alarm(1);
}

/* Counts how long a step takes past 10 s; the step itself is never cut short. */
struct RingAlarm {
    struct sigaction old;
    // A process has just one alarm timer and the counter is shared, so two of these must not be
    // active at the same time.
    RingAlarm()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = countRing;
        sigemptyset(&sa.sa_mask);
        alarmRings = 0;
        sigaction(SIGALRM, &sa, &old);
        alarm(10);
    }
    int stop()
    {
        // Cancelled before the old handler returns, so that a late ring cannot reach it.
        alarm(0);
        sigaction(SIGALRM, &old, nullptr);
        return alarmRings;
    }
};

// Takes over msg, sends it to the controller and ends the process with status 108, so callers need
// no error path after it.
[[noreturn]] void hugeFatal(struct apInfo *ap, XMLRPC_REQUEST msg)
{
    sendControlMsg(ap, msg, nullptr, 0);
    lz_freeMsg(msg);
    exit(108);
}

/* Writes then reads back one count file while the node-wide lock is held. */
int setCount(int fd, int pages)
{
    // A negative request is written as 0. The result is -4 for a failed write, -5 for a failed
    // read, or else the count now in effect, which can be lower than asked because the kernel
    // grants only what it can build.
    if (pwrite0_int(fd, pages < 0 ? 0 : pages) < 0)
        return -4;
    int got = pread0_int(fd);
    return got < 0 ? -5 : got;
}

} // namespace

// Reads from offset 0 without moving the file position. Returns -1 when the read fails or no
// number is found.
int pread0_int(int fd)
{
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n < 0) {
        int e = errno;
        DEBUG(DBG_GENERAL, "pread0_int: read failed, errno %d, %s\n", e, strerror(e));
        return -1;
    }
    buf[n] = '\0';
    char *end;
    long v = strtol(buf, &end, 0);
    // No digits were consumed, which covers an empty file as well; a "0" moves end forward and is
    // a valid count.
    if (end == buf && v == 0) {
        DEBUG(DBG_GENERAL, "pread0_int: invalid read string \"%s\"\n", buf);
        return -1;
    }
    return static_cast<int>(v);
}

int pwrite0_int(int fd, int value)
{
    char buf[32];
    int len = snprintf(buf, sizeof buf, "%d\n", value);
    /* One write at offset 0: what the kernel takes as the new count. */
    ssize_t n = sr_lseek(fd, 0, SEEK_SET) == 0 ? sr_write(fd, buf, static_cast<size_t>(len)) : -1;
    if (n < 0) {
        int e = errno;
        DEBUG(DBG_GENERAL, "pwrite0_int: write failed, errno %d, %s\n", e, strerror(e));
        return -1;
    }
    // A short write is a failure too, since the file was given only part of the number.
    if (n != len) {
        DEBUG(DBG_GENERAL, "pwrite0_int: wrote %zd of %d?\n", n, len);
        return -1;
    }
    return 0;
}

// Returns the open count file with the node-wide lock held; the caller must close it, which
// releases the lock. Failure to open gives -1 and failure to lock -2.
int huge_count_fd(void)
{
    int fd = sr_open(HUGE_COUNT_FILE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        DEBUG(DBG_GENERAL, "huge_count_fd: open failed, errno %d, %s\n", e, strerror(e));
        return -1;
    }
    int rc;
    int tries = 0;
    // Waits until the current holder lets go. An interrupted wait is retried up to 5 times; a
    // sixth EINTR gives up.
    while ((rc = flock(fd, LOCK_EX)) < 0 && errno == EINTR && tries++ < 5) {
    }
    if (rc < 0) {
        int e = errno;
        DEBUG(DBG_GENERAL, "huge_count_fd: flock failed, errno %d, %s\n", e, strerror(e));
        close(fd);
        return -2;
    }
    return fd;
}

// The locked file is also the one to be set, so one descriptor serves both purposes. Negative
// results of the helpers are passed on unchanged.
int setHugePageCountGlobal(int pages)
{
    int fd = huge_count_fd();
    if (fd < 0)
        return fd;
    int got = setCount(fd, pages);
    close(fd);
    return got;
}

// Takes the lock on the global file although it writes the file of one NUMA node, so updates
// through either path exclude each other. Failure to open the node's file gives -3.
int setHugePageCountNode(int node, int pages)
{
    int lock = huge_count_fd();
    if (lock < 0)
        return lock;
    char path[96];
    snprintf(path, sizeof path, HUGE_NODE_FILE, node);
    int fd = sr_open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        LOG("setHugePageCountNode: open failed on nid %d, errno %d, %s\n", node, e, strerror(e));
        close(lock);
        return -3;
    }
    int got = setCount(fd, pages);
    // The lock is closed last, after the count has been written and read back.
    close(fd);
    close(lock);
    return got;
}

void do_memflush(struct apInfo *ap)
{
    DEBUG(DBG_GENERAL, "flushing io buffers and memory for huge pages\n");
    RingAlarm ring;
    // Comes before dropping the caches, because the kernel drops only clean pages and unwritten
    // data would stay.
    sync();
    int fd = sr_open(DROP_CACHES_FILE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        LOG("do_drop_caches: open: errno %d, %s", e, strerror(e));
    } else {
        // The value 3 drops the page cache together with cached directory entries and inodes. A
        // failure is logged and the launch goes on.
        ssize_t n = sr_write(fd, "3\n", 2);
        if (n != 2) {
            int e = n < 0 ? errno : 0;
            LOG("do_drop_caches: write: wrote %zd of 2, errno %d, %s\n", n, e, strerror(e));
        }
        close(fd);
    }
    int rings = ring.stop();
    if (rings > 0)
        LOG("Apid %llu memory flush timeout alarm: %d rings\n", (unsigned long long)ap->apid,
            rings);
}

// Three quarters of the memory not taken by huge pages. With 33554432 KB in total and 8192 MiB of
// huge pages, 25165824 KB are left and the result is 18432 MiB. It turns negative when the huge
// pages exceed the total, which the caller must check.
long lustreCacheMiB(long memTotalKb, int hugeMiB)
{
    int64_t left = static_cast<int64_t>(memTotalKb) - static_cast<int64_t>(hugeMiB) * 1024;
    return static_cast<long>(static_cast<double>(left) * 0.75 / 1024);
}

void set_lustre_cache_size(struct apInfo *ap, int hugeMiB)
{
    RingAlarm ring;
    long size = lustreCacheMiB(zd.memTotalKb, hugeMiB);
    if (size < 0) {
        LOG("negative size?  memTotal %ld, huge_size %d\n", zd.memTotalKb, hugeMiB);
    } else {
        LOG("Setting lustre cache size to %ldM, huge memory %dM\n", size, hugeMiB);
        std::string dir = sysroot::path(LUSTRE_LLITE_DIR);
        DIR *d = opendir(dir.c_str());
        if (!d)
            LOG("opendir %s\n", LUSTRE_LLITE_DIR);
        // A directory that could not be opened ends the loop at once, and a failure on one entry
        // does not keep the others from being set.
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, 0) < 0 || !S_ISDIR(st.st_mode))
                continue;
            char path[512];
            snprintf(path, sizeof path, "%s/%s/max_cached_mb", LUSTRE_LLITE_DIR, e->d_name);
            int fd = sr_open(path, O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                LOG("open %s\n", path);
                continue;
            }
            char text[32];
            int len = snprintf(text, sizeof text, "%ld\n", size);
            ssize_t n = sr_write(fd, text, static_cast<size_t>(len));
            if (n < 0)
                LOGERR(errno, "write\n");
            else if (n != len)
                LOG("write: wrote %zd of %d\n", n, len);
            close(fd);
        }
        if (d)
            closedir(d);
    }
    int rings = ring.stop();
    if (rings > 0)
        LOG("Apid %llu set lustre cache timeout alarm: %d rings\n", (unsigned long long)ap->apid,
            rings);
}

void vyxHandleHugeMemory(struct apInfo *ap)
{
    unsigned long long apid = static_cast<unsigned long long>(ap->apid);
    int advisory = (ap->placementFlags & PLACE_HUGEPAGES_ADVISORY) != 0;
    int mem = (ap->placementFlags & PLACE_HUGEPAGES) ? ap->memPerPe : 0;
    // Pages are 2 MiB and the division rounds up: 5 MiB per PE take 3 pages, and 4 such PEs need
    // 12.
    int pagesPerPe = (mem + 1) / 2;
    int total = pagesPerPe * ap->pesHere;
    DEBUG(DBG_GENERAL, "huge pages will be set to %d (%s)\n", total,
          advisory ? "advisory" : "required");
    // Done before the counts are raised, since dropped caches leave the kernel more free memory to
    // form huge pages from.
    if (total > 0)
        do_memflush(ap);

    int nodes = zd.numaCount;
    if (!ap->numaSegs && nodes > 0) {
        /* No PEs placed on any NUMA node: every node reads as unused. */
        ap->numaSegs = static_cast<struct numaSeg *>(
            calloc(static_cast<size_t>(nodes), sizeof(struct numaSeg)));
        if (!ap->numaSegs)
            PANIC("No memory\n");
    }
    auto seg = [ap](int j) -> struct numaSeg &
    {
        return ap->numaSegs[j];
    };
    int sum = 0;
    if (zd.hugeNuma) {
        int depth = ap->peDepth;
        if (depth < 1) {
            /* A first PE without cpus: count its pages as one thread's. */
            LOG("Apid %llu: PE depth %d taken as 1 for huge pages\n", apid, depth);
            depth = 1;
        }
        // Rounds up, so the sum over the nodes can exceed the total: 10 pages at depth 4 give 3
        // per thread, and 4 threads ask for 12.
        int pagesPerThread = (pagesPerPe + depth - 1) / depth;
        DEBUG(DBG_GENERAL,
              "vyxHandleHugeMemory: %d NUMA node page counts: actual desired (threads * "
              "pages_per_thread)\n",
              nodes);
        int error = 0, matched = 0;
        for (int j = 0; j < nodes; j++) {
            struct numaSeg &s = seg(j);
            if (!s.inUse) {
                DEBUG(DBG_GENERAL, "vyxHandleHugeMemory:   [%d]: skip\n", j);
                continue;
            }
            int desired = s.threads * pagesPerThread;
            int got = setHugePageCountNode(j, desired);
            DEBUG(DBG_GENERAL, "vyxHandleHugeMemory:   [%d]: %d %d (%d * %d)\n", j, got, desired,
                  s.threads, pagesPerThread);
            if (got < 0) {
                error = 1;
                break;
            }
            s.hugePages = got;
            /* More than asked are another application's pages: this one cannot run beside them. */
            if (got > desired)
                hugeFatal(ap, formUserMsg(ZORLMSG_MSGFATAL,
                                          "Apid %llu: more pages than requested? NUMA node %d, "
                                          "actual %d, requested %d\n",
                                          apid, j, got, desired));
            sum += got;
            // Only a node that granted its full request is worth asking for more in the rounds
            // below.
            if (got == desired) {
                s.matched = 1;
                matched++;
            }
        }
        DEBUG(DBG_GENERAL,
              "vyxHandleHugeMemory: strictMem %d, error %d, node_pages %d, new %d, matched %d\n",
              ap->strictMem, error, total, sum, matched);
        // Spreads a shortage over the nodes that still have room, unless strictMem forbids moving
        // pages to other nodes. With 100 wanted, 80 granted and 3 matched nodes, the first round
        // adds 6 to each, and the second adds 1 to each of two nodes. The rounds end when the
        // total is reached, a call fails or no matched node remains.
        while (!ap->strictMem && !error && sum < total && matched > 0) {
            int delta = (total - sum) / matched;
            if (delta < 1)
                delta = 1;
            DEBUG(DBG_GENERAL, "vyxHandleHugeMemory: matched %d, delta %d\n", matched, delta);
            for (int j = 0; j < nodes && sum < total && !error; j++) {
                struct numaSeg &s = seg(j);
                if (!s.inUse || !s.matched)
                    continue;
                int before = s.hugePages;
                int got = setHugePageCountNode(j, before + delta);
                if (got < 0) {
                    error = 1;
                    break;
                }
                if (got < before)
                    hugeFatal(ap, formUserMsg(ZORLMSG_MSGFATAL,
                                              "Apid %llu: less pages than previous set? NUMA node "
                                              "%d, before %d, delta "
                                              "%d, after %d\n",
                                              apid, j, before, delta, got));
                sum += got - before;
                s.hugePages = got;
                DEBUG(DBG_GENERAL, "vyxHandleHugeMemory: seg %d: actual_delta %d, ncount %d\n", j,
                      got - before, got);
                // A node that falls short has nothing more to give and leaves the following
                // rounds.
                if (got - before < delta) {
                    s.matched = 0;
                    matched--;
                }
            }
        }
        // Partial counts are discarded, so the check below reports a failed count and not a mere
        // shortage.
        if (error)
            sum = -1;
    } else {
        DEBUG(DBG_GENERAL, "vyxHandleHugeMemory: using generic code...\n");
        bool even = nodes > 0;
        // One global count is spread evenly by the kernel, so it fits only when every node has
        // threads and, if pages are wanted, equally many. Threads of 4 and 2 pass only with a
        // total of 0.
        for (int j = 0; j < nodes && even; j++)
            if (seg(j).threads <= 0 || (total > 0 && seg(j).threads != seg(0).threads))
                even = false;
        if (!even)
            hugeFatal(
                ap, formUserMsg(
                        ZORLMSG_MSGFATAL,
                        "Apid %llu: kernel support not available for per-NUMA huge page allocation",
                        apid));
        sum = setHugePageCountGlobal(total);
    }

    if (sum < 0 || sum < total) {
        const char *type = advisory ? ZORLMSG_MSGWARN : ZORLMSG_MSGFATAL;
        XMLRPC_REQUEST msg =
            sum < 0
                ? formUserMsg(
                      type, "Apid %llu: unable to get/set huge page count, no huge pages allocated",
                      apid)
                : formUserMsg(
                      type,
                      "Apid %llu: unable to acquire enough huge memory: desired %dM, actual %dM",
                      apid, total * 2, sum * 2);
        if (!advisory)
            hugeFatal(ap, msg);
        // Unless throttling is switched off by flag, the warning carries a throttle member and the
        // record notes that it was issued.
        if (!(ap->placementFlags & PLACE_HUGEPAGES_NOTHROTTLE)) {
            int f = 0;
            lz_setInt(msg, "throttle", THROTTLE_HUGEPAGES, &f);
            if (f != 1)
                PANIC("assertion failed: %s\n", "throttle");
            ap->warningsSent |= THROTTLE_HUGEPAGES;
        }
        sendControlMsg(ap, msg, nullptr, 0);
        lz_freeMsg(msg);
    }
    /* A failed count left no pages to the application: the cache may have all the rest. */
    set_lustre_cache_size(ap, (sum < 0 ? 0 : sum) * 2);
}
