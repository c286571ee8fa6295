/*
 * The node's pool of 2 MiB huge pages, sized for each application before its
 * processes start, and the file-system client cache limited to what is left.
 */
#ifndef ZORL_ZLHUGE_H
#define ZORL_ZLHUGE_H

#include "apinfo.h"

#define HUGE_COUNT_FILE "/proc/sys/vm/nr_hugepages"
#define HUGE_NODE_FILE "/sys/devices/system/node/node%d/nr_hugepages"
#define DROP_CACHES_FILE "/proc/sys/vm/drop_caches"
#define LUSTRE_LLITE_DIR "/proc/fs/lustre/llite"

/* Sizes the pool for the application; returns, or ends the shepherd with 108. */
void vyxHandleHugeMemory(struct apInfo *ap);

/* The node-wide count file opened read-write and locked: -1 not openable, -2 not lockable. */
int huge_count_fd(void);
/* Sets a count and reads back what was granted, under the node-wide lock; < 0 on failure. */
int setHugePageCountGlobal(int pages);
int setHugePageCountNode(int node, int pages);
int pread0_int(int fd);
int pwrite0_int(int fd, int value);

void do_memflush(struct apInfo *ap);
void set_lustre_cache_size(struct apInfo *ap, int hugeMiB);
/* The client cache limit in MiB for the memory left outside hugeMiB of huge pages; < 0 when none is
 * left. */
long lustreCacheMiB(long memTotalKb, int hugeMiB);

#endif
