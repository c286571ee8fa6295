/*
 * The placement file writer and reader.
 */
#include "placement.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include "apinfo.h"
#include "zllog.h"

namespace
{

/* An i32 list of the launch that must hold exactly n entries. */
int *needList(XMLRPC_REQUEST req, const char *name, int n, const char *missing,
              const char *badLength)
{
    int count = 0;
    int *v = lz_getIntArray(req, name, &count);
    if (!v)
        PANIC("%s", missing);
    if (count != n)
        PANIC("%s", badLength);
    return v;
}

/* Appends one array at the current end; false when the write failed or fell short. */
bool putArray(int fd, uint64_t *totLength, uint64_t *offset, const void *v, int n, const char *what,
              const char *debugFmt)
{
    // Entries are four bytes wide, so three of them make 12. An empty array skips the write,
    // counts as written and still gets an offset.
    size_t len = static_cast<size_t>(n) * 4;
    ssize_t w = len ? write(fd, v, len) : 0;
    if (w < 0 || static_cast<size_t>(w) != len) {
        LOGERR(errno, "%s", what);
        return false;
    }
    if (offset)
        *offset = *totLength;
    DEBUG(DBG_PLACEMENT, "%s bufLen %d totLength %d\n", debugFmt, static_cast<int>(len),
          static_cast<int>(*totLength));
    *totLength += len;
    return true;
}

} // namespace

int writePlacementFile(struct apInfo *ap)
{
    char path[128];
    snprintf(path, sizeof path, PLACE_FILE_FMT, (unsigned long long)ap->apid);
    DEBUG(DBG_PLACEMENT, "Placement file name is %s\n", path);
    // The three lists are indexed by application-wide rank: one entry per PE of the whole
    // application, not just of this node.
    int totalPes = ap->totalPEs;
    int *peNid =
        needList(ap->launchReq, "pe_nid", totalPes, "No pe_nid\n", "pe_nid length error\n");
    int *peCpus =
        needList(ap->launchReq, "pe_cpus", totalPes, "No pe_cpus\n", "pe_cpus length error\n");
    int *peCmd =
        needList(ap->launchReq, "pe_cmd", totalPes, "No pe_cmd\n", "pe_cmd length error\n");
    if (totalPes == 0)
        PANIC("No commands are specified\n");

    // Counts runs of equal neighbours: 0,0,1,1,1,2 gives 3. The result sizes the per-command
    // arrays.
    int numCmds = 0;
    for (int i = 0; i < totalPes; i++)
        if (i == 0 || peCmd[i] != peCmd[i - 1])
            numCmds++;
    /* Every command index must name one of the per-command slots. */
    for (int i = 0; i < totalPes; i++)
        if (peCmd[i] < 0 || peCmd[i] >= numCmds) {
            // Indexes 0,2 form two runs, so only slots 0 and 1 exist and the 2 is refused before
            // it could index past them.
            LOG("Apid %llu pe_cmd[%d] %d is outside 0..%d\n", (unsigned long long)ap->apid, i,
                peCmd[i], numCmds - 1);
            free(peNid);
            free(peCpus);
            free(peCmd);
            return -1;
        }

    // The mask is cleared so that the file gets exactly mode 0644, then put back at once because
    // it belongs to the whole process.
    mode_t mask = umask(0);
    // O_EXCL makes an existing file for the same apid an error, so an earlier one is never
    // overwritten.
    int fd = sr_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int openErr = errno;
    umask(mask);
    if (fd < 0) {
        LOGERR(openErr, "open(%s) error\n", path);
        free(peNid);
        free(peCpus);
        free(peCmd);
        return -1;
    }

    struct placeHeader h;
    memset(&h, 0, sizeof h);
    h.totLength = sizeof h;
    h.apid = ap->apid;
    h.controllerNid = ap->controllerNid;
    h.controllerIp = ap->peer.sin_addr.s_addr;
    h.firstPeHere = ap->firstPeHere;
    h.pesHere = ap->pesHere;
    h.depth = ap->peWidth;
    h.cmd = static_cast<int32_t>(ap->cmdIndex);
    h.totalPes = totalPes;
    DEBUG(DBG_PLACEMENT, "Controller %s NID %d\n", inet_ntoa(ap->peer.sin_addr), ap->controllerNid);

    int32_t tNid[MAX_BRANCH], tPe[MAX_BRANCH], tLen[MAX_BRANCH];
    uint32_t tIp[MAX_BRANCH];
    // One zeroed block holds four arrays of numCmds entries: with 3 commands they begin at entries
    // 0, 3, 6 and 9. The zeros are needed because numPes and perNode are added to.
    int32_t *perCmd =
        static_cast<int32_t *>(calloc(4 * static_cast<size_t>(numCmds), sizeof(int32_t)));
    if (!perCmd)
        PANIC("No memory\n");
    int32_t *startPe = perCmd, *numPes = perCmd + numCmds, *perNode = perCmd + 2 * numCmds,
            *depth = perCmd + 3 * numCmds;
    /* Offsets are gathered here and go into the header once everything is written. */
    uint64_t tot = sizeof h;
    struct {
        uint64_t nidList, targetNid, targetPe, targetLen, targetIp, startPe, numPes, perNode, depth;
    } off = {};
    // This first header reserves the front of the file, so the arrays that follow by plain write
    // begin at 136.
    bool ok = write(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h);
    if (!ok)
        LOGERR(errno, "write header\n");
    ok = ok && putArray(fd, &tot, &off.nidList, peNid, totalPes, "write NidList\n", "xmlBuf");
    if (ok) {
        // Takes branches from the front and stops at the first without a descriptor. The bound is
        // tested first, so a full table is not read past its end.
        while (h.numTargets < MAX_BRANCH && ap->branch[h.numTargets].fd >= 0) {
            const struct branchInfo *b = &ap->branch[h.numTargets];
            tNid[h.numTargets] = b->targ;
            tPe[h.numTargets] = b->tIndex;
            tLen[h.numTargets] = b->tLen;
            tIp[h.numTargets] = b->addr.sin_addr.s_addr;
            h.numTargets++;
        }
        DEBUG(DBG_PLACEMENT, "Number of targets %d totLength %d\n", h.numTargets,
              static_cast<int>(tot));
    }
    // With no targets the four offsets stay 0, which the reader accepts because it does not look
    // at the offset of an empty array.
    if (ok && h.numTargets > 0)
        ok = putArray(fd, &tot, &off.targetNid, tNid, h.numTargets, "write TargetNid\n", "targ") &&
             putArray(fd, &tot, &off.targetPe, tPe, h.numTargets, "write TargetPe\n", "tIndex") &&
             putArray(fd, &tot, &off.targetLen, tLen, h.numTargets, "write TargetLen\n", "tLen") &&
             putArray(fd, &tot, &off.targetIp, tIp, h.numTargets, "write TargetIp\n", "tAddr");
    if (ok) {
        h.numCmds = numCmds;
        for (int i = 0; i < totalPes; i++) {
            int c = peCmd[i];
            // With commands 0,0,0,1 on nodes 5,5,6,6, command 0 gets start 0, perNode 2 and numPes
            // 3; command 1 gets start 3, perNode 1 and numPes 1.
            if (i == 0 || c != peCmd[i - 1]) {
                startPe[c] = i;
                depth[c] = bitCount(static_cast<uint32_t>(peCpus[i]), 8);
                int run = 0;
                while (i + run < totalPes && peNid[i + run] == peNid[i])
                    run++;
                perNode[c] += run;
            }
            numPes[c]++;
            // Joins the low 16 mask bits of the PEs that run this node's command, on whichever
            // node they are: 0x3 and 0xc give 0xf.
            if (c == h.cmd)
                h.cpus |= peCpus[i] & 0xffff;
        }
        DEBUG(DBG_PLACEMENT, "firstPe %d pesHere %d cpus 0x%x depth %d cmd %d totalPes %d\n",
              h.firstPeHere, h.pesHere, h.cpus, h.depth, h.cmd, h.totalPes);
        // With 4 PEs, 2 targets and 2 commands the node list is at 136, the target arrays run from
        // 152 and these four start at 184, 192, 200 and 208, for a total of 216.
        ok = putArray(fd, &tot, &off.startPe, startPe, numCmds, "write startPe\n", "startPe") &&
             putArray(fd, &tot, &off.numPes, numPes, numCmds, "write numPes\n", "numPes") &&
             putArray(fd, &tot, &off.perNode, perNode, numCmds, "write perNode\n", "perNode") &&
             putArray(fd, &tot, &off.depth, depth, numCmds, "write depth\n", "depth");
        DEBUG(DBG_PLACEMENT, "totLength %d\n", static_cast<int>(tot));
    }
    /* Only a complete file gets its final header: until then a reader sees zero offsets. */
    h.totLength = tot;
    h.offNidList = off.nidList;
    h.offTargetNid = off.targetNid;
    h.offTargetPe = off.targetPe;
    h.offTargetLen = off.targetLen;
    h.offTargetIp = off.targetIp;
    h.offStartPe = off.startPe;
    h.offNumPes = off.numPes;
    h.offPerNode = off.perNode;
    h.offDepth = off.depth;
    // pwrite replaces the header in place. After an earlier failure it is skipped, and the zero
    // offNidList on disk keeps telling readers that the file is unfinished.
    if (ok && pwrite(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) {
        LOGERR(errno, "write header\n");
        ok = false;
    }
    close(fd);
    free(perCmd);
    free(peNid);
    free(peCpus);
    free(peCmd);
    return ok ? 0 : -1;
}

namespace
{

/* The view of n i32 at off when they lie inside the file past the header. */
bool viewOf(const struct placeInfo *p, uint64_t off, int64_t n, const int32_t **out)
{
    *out = nullptr;
    if (n == 0)
        return true;
    uint64_t len = p->hdr.totLength;
    // The order avoids wrap-around: off is compared with len before the subtraction, and n with a
    // quotient instead of being multiplied. At off 208 of 216 there is room for 2 entries, so 3
    // fail.
    if (n < 0 || off < sizeof(struct placeHeader) || off > len || (off & 3) ||
        static_cast<uint64_t>(n) > (len - off) / 4)
        return false;
    *out = reinterpret_cast<const int32_t *>(p->buf + off);
    return true;
}

} // namespace

int readPlacementFile(const char *path, struct placeInfo *out)
{
    // Cleared first, so a failed read leaves null pointers and freePlaceInfo may still be called
    // on the result.
    memset(out, 0, sizeof *out);
    int fd = sr_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // An empty file still asks for one byte, so a null from malloc can only mean that memory ran
    // out.
    size_t size = static_cast<size_t>(st.st_size);
    /* The arrays are read as i32 in place: keep the buffer 8-byte aligned. */
    out->buf = static_cast<char *>(malloc(size ? size : 1));
    if (!out->buf) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, out->buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        // An error and an early end of file both stop the loop with got below size; the checks
        // that follow turn that into an error code.
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    int err = 0;
    struct placeHeader &h = out->hdr;
    if (got < sizeof h) {
        // A file that is itself shorter than a header is malformed; one that was longer but could
        // not be read that far is an I/O error.
        err = got == size ? EINVAL : EIO;
    } else {
        memcpy(&h, out->buf, sizeof h);
        // This test comes before the length test: an unfinished file may already hold arrays while
        // totLength is still 136, and would otherwise be reported as EINVAL instead of EAGAIN.
        if (h.offNidList == 0)
            err = EAGAIN;
        else if (h.totLength != got || h.totalPes < 0 || h.numTargets < 0 ||
                 h.numTargets > MAX_BRANCH || h.numCmds < 0)
            err = EINVAL;
    }
    const int32_t *ip = nullptr;
    if (!err && !(viewOf(out, h.offNidList, h.totalPes, &out->nids) &&
                  viewOf(out, h.offTargetNid, h.numTargets, &out->targetNid) &&
                  viewOf(out, h.offTargetPe, h.numTargets, &out->targetPe) &&
                  viewOf(out, h.offTargetLen, h.numTargets, &out->targetLen) &&
                  viewOf(out, h.offTargetIp, h.numTargets, &ip) &&
                  viewOf(out, h.offStartPe, h.numCmds, &out->startPe) &&
                  viewOf(out, h.offNumPes, h.numCmds, &out->numPes) &&
                  viewOf(out, h.offPerNode, h.numCmds, &out->perNode) &&
                  viewOf(out, h.offDepth, h.numCmds, &out->depth)))
        err = EINVAL;
    // errno is set after the release, so that nothing done there can change what the caller sees.
    if (err) {
        freePlaceInfo(out);
        errno = err;
        return -1;
    }
    out->targetIp = reinterpret_cast<const uint32_t *>(ip);
    return 0;
}

void freePlaceInfo(struct placeInfo *info)
{
    // The array views point into buf and end with it. Clearing the struct leaves null behind, so a
    // second call frees nothing.
    free(info->buf);
    memset(info, 0, sizeof *info);
}
