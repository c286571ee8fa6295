/*
 * libzorlutil: the placement file of an application on this node, as the
 * restart helper reads it.
 */
#ifndef ZORL_ZORLUTIL_H
#define ZORL_ZORLUTIL_H

#include <stdint.h>

#include "placement.h"

/*
 * Reads "/var/spool/zorl/places<apid>": the 136-byte header into hdr and,
 * for each output given whose offset in the header is set, a heap copy of
 * its array (the caller frees it): nid list, target nids, first PEs, PE
 * counts, IPv4 addresses, then per command start PEs, PE counts, PEs per
 * node, depths. 1, or -1 with every output none (a missing file, another
 * application's, or one whose counts or offsets do not fit inside it).
 * Diagnostics go to standard output when LIBZORLUTIL_DEBUG is set.
 */
int zorl_get_placement_info(uint64_t apid, struct placeHeader *hdr, int32_t **nidList,
                            int32_t **targetNid, int32_t **targetPe, int32_t **targetLen,
                            int32_t **targetIp, int32_t **startPe, int32_t **numPes,
                            int32_t **perNode, int32_t **depth);

#endif
