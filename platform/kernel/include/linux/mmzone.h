/*
 * Zones of node memory: below 4 GB (reachable with 32-bit addresses) and
 * above. One memory node.
 */
#ifndef NK_LINUX_MMZONE_H
#define NK_LINUX_MMZONE_H

#define MAX_ORDER 13 /* blocks of order 0 to 12 */
#define MAX_NUMNODES 1

#define ZONE_DMA32 0
#define ZONE_NORMAL 1
#define MAX_NR_ZONES 2

#endif
