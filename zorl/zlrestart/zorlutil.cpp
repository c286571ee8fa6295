/*
 * The placement file reader of the restart helper. The file is read and
 * checked whole by the launch daemon's own reader, so a header whose counts
 * or offsets point past the end is refused before any array is copied.
 */
#include "zorlutil.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *fmt, ...)
{
    if (!getenv("LIBZORLUTIL_DEBUG"))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

/* A heap copy of n i32 of the file, or none when the file has no such array. */
bool copyOut(int32_t **out, const void *from, int n, const char *name)
{
    if (!out || !from || n <= 0)
        return true;
    size_t bytes = static_cast<size_t>(n) * 4;
    *out = static_cast<int32_t *>(calloc(1, bytes));
    if (!*out) {
        debug("zorl_get_placement_info: %s calloc failure, %d bytes, errno %s\n", name,
              static_cast<int>(bytes), strerror(errno));
        return false;
    }
    memcpy(*out, from, bytes);
    return true;
}

} // namespace

int zorl_get_placement_info(uint64_t apid, struct placeHeader *hdr, int32_t **nidList,
                            int32_t **targetNid, int32_t **targetPe, int32_t **targetLen,
                            int32_t **targetIp, int32_t **startPe, int32_t **numPes,
                            int32_t **perNode, int32_t **depth)
{
    int32_t **outs[] = {nidList, targetNid, targetPe, targetLen, targetIp,
                        startPe, numPes,    perNode,  depth};
    for (int32_t **o : outs)
        if (o)
            *o = nullptr;
    char path[48];
    snprintf(path, sizeof path, PLACE_FILE_FMT, (unsigned long long)apid);
    struct placeInfo info;
    if (readPlacementFile(path, &info) < 0) {
        debug("zorl_get_placement_info: error opening %s, errno %s\n", path, strerror(errno));
        return -1;
    }
    if (info.hdr.apid != apid) {
        debug("zorl_get_placement_info: expected apid %llu, set %llu\n", (unsigned long long)apid,
              (unsigned long long)info.hdr.apid);
        freePlaceInfo(&info);
        return -1;
    }
    memcpy(hdr, &info.hdr, sizeof *hdr);
    const struct placeHeader &h = info.hdr;
    bool ok = copyOut(nidList, info.nids, h.totalPes, "offNidList");
    if (ok && h.numTargets != 0)
        ok = copyOut(targetNid, info.targetNid, h.numTargets, "offTargetNid") &&
             copyOut(targetPe, info.targetPe, h.numTargets, "offTargetPe") &&
             copyOut(targetLen, info.targetLen, h.numTargets, "offTargetLen") &&
             copyOut(targetIp, info.targetIp, h.numTargets, "offTargetIp");
    if (ok && h.numCmds != 0)
        ok = copyOut(startPe, info.startPe, h.numCmds, "offStartPe") &&
             copyOut(numPes, info.numPes, h.numCmds, "offNumPes") &&
             copyOut(perNode, info.perNode, h.numCmds, "offPerNode") &&
             copyOut(depth, info.depth, h.numCmds, "offDepth");
    freePlaceInfo(&info);
    if (!ok) {
        for (int32_t **o : outs)
            if (o) {
                free(*o);
                *o = nullptr;
            }
        return -1;
    }
    return 1;
}
