/*
 * The placement file: where this node stands in an application. One per
 * application and node, "/var/spool/zorl/places<apid>", a 136-byte header
 * followed by arrays of i32; every offset is from the start of the file.
 * A reader sees zero offsets and totLength 136 until the writer has finished.
 */
#ifndef ZORL_PLACEMENT_H
#define ZORL_PLACEMENT_H

#include <stddef.h>
#include <stdint.h>

struct apInfo;

struct __attribute__((packed)) placeHeader {
    uint64_t totLength;
    uint64_t apid;
    int32_t controllerNid;
    uint32_t controllerIp; /* network byte order */
    int32_t firstPeHere;
    int32_t pesHere;
    int32_t cpus;
    int32_t depth;
    int32_t cmd;
    int32_t totalPes;
    uint64_t offNidList;
    int32_t numTargets;
    int32_t pad0;
    uint64_t offTargetNid;
    uint64_t offTargetPe;
    uint64_t offTargetLen;
    uint64_t offTargetIp;
    int32_t numCmds;
    int32_t pad1;
    uint64_t offStartPe;
    uint64_t offNumPes;
    uint64_t offPerNode;
    uint64_t offDepth;
};
static_assert(sizeof(struct placeHeader) == 136, "placement header is 136 bytes");
static_assert(offsetof(struct placeHeader, controllerNid) == 16);
static_assert(offsetof(struct placeHeader, firstPeHere) == 24);
static_assert(offsetof(struct placeHeader, totalPes) == 44);
static_assert(offsetof(struct placeHeader, offNidList) == 48);
static_assert(offsetof(struct placeHeader, numTargets) == 56);
static_assert(offsetof(struct placeHeader, offTargetNid) == 64);
static_assert(offsetof(struct placeHeader, offTargetIp) == 88);
static_assert(offsetof(struct placeHeader, numCmds) == 96);
static_assert(offsetof(struct placeHeader, offStartPe) == 104);
static_assert(offsetof(struct placeHeader, offDepth) == 128);

#define PLACE_FILE_FMT "/var/spool/zorl/places%llu"

/* Writes this node's placement file; 0, or -1 when it could not be created or written whole. */
int writePlacementFile(struct apInfo *ap);

/* A placement file as read back: the header and views of its arrays into buf. */
struct placeInfo {
    struct placeHeader hdr;
    const int32_t *nids;      /* totalPes */
    const int32_t *targetNid; /* numTargets each; none when 0 */
    const int32_t *targetPe;
    const int32_t *targetLen;
    const uint32_t *targetIp;
    const int32_t *startPe; /* numCmds each */
    const int32_t *numPes;
    const int32_t *perNode;
    const int32_t *depth;
    char *buf;
};

/*
 * Reads and checks a placement file (the path is a platform path). 0, or -1
 * with errno: EAGAIN while the writer has not finished, EINVAL when a count or
 * an offset does not fit the file. freePlaceInfo releases what it holds.
 */
int readPlacementFile(const char *path, struct placeInfo *out);
void freePlaceInfo(struct placeInfo *info);

#endif
