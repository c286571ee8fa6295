/*
 * Places the blade controller and an applet share at the top of the node's
 * 32-bit physical address space: the mailbox, the print buffer and the
 * memory result record.  All words are little-endian.
 */
#ifndef APPLETS_SYNCAPI_H
#define APPLETS_SYNCAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Fixes where the controller and an applet meet in memory, so the two sides must agree on each
   address and offset. A request travels through cmdsts: the applet puts its text or data in place
   first, then writes a word with 0x4444 in the high half and the request in the low half. Memory
   results lie in a separate record, reached field by field through DRAMAPI_FIELD. */
#define APPLET_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define APPLET_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

typedef struct __attribute__((packed)) syncAPI {
	uint32_t cmdsts;
	uint32_t heartbeat;
	uint32_t calldest;
	uint32_t data;
} syncAPI_t;

/* These checks stop the build if a field moves; a moved field would otherwise be read from the
   wrong shared address. */
APPLET_STATIC_ASSERT(sizeof(syncAPI_t) == 16, "mailbox is 16 bytes");
APPLET_STATIC_ASSERT(offsetof(syncAPI_t, heartbeat) == 4, "heartbeat at 4");
APPLET_STATIC_ASSERT(offsetof(syncAPI_t, calldest) == 8, "calldest at 8");
APPLET_STATIC_ASSERT(offsetof(syncAPI_t, data) == 12, "data at 12");

/* cmdsts lies at 0xFFFFFFE0 and data at 0xFFFFFFEC. */
#define SYNCAPI_ADDR     0xFFFFFFE0u
#define SYNCAPI_CMDSTS   (SYNCAPI_ADDR + offsetof(syncAPI_t, cmdsts))
#define SYNCAPI_DATA     (SYNCAPI_ADDR + offsetof(syncAPI_t, data))

#define SYNCAPI_RUN      0x11110000u   /* + core */
#define SYNCAPI_RUNVAL   0x22220000u
#define SYNCAPI_DONE     0x33330000u
#define SYNCAPI_REQUEST  0x44440000u   /* + request in the low half */
#define SYNCAPI_PRINT    (SYNCAPI_REQUEST | 0xC000u)
#define SYNCAPI_QUIT     (SYNCAPI_REQUEST | 0xE000u)

#define PRINTBUF_ADDR    0xFFFFEC00u
/* Ends at 0xFFFFEFFF and includes the terminator, so one message holds at most 1023 characters. */
#define PRINTBUF_SIZE    1024u

typedef struct __attribute__((packed)) dramAPI {
	uint32_t dramlimit;
	uint32_t drambase;
	uint32_t csaddr[8];
	uint32_t csmask[8];
	uint32_t csmap;
	uint32_t timelo;
	uint32_t timehi;
	uint32_t conflo;
	uint32_t confhi;
	uint32_t topmemlo;
	uint32_t topmemhi;
	uint32_t topmem2lo;
	uint32_t topmem2hi;
	/* A whole configuration address as pci_cfg_addr builds it, not a bare register number;
	   scrubbit is the bit to watch there. */
	uint32_t scrubtest;
	uint32_t scrubbit;
	uint32_t cpuspeed;
	uint32_t numcpus;
} dramAPI_t;

APPLET_STATIC_ASSERT(sizeof(dramAPI_t) == 124, "memory result record is 124 bytes");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, csaddr) == 8, "csaddr at 8");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, csmask) == 40, "csmask at 40");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, csmap) == 72, "csmap at 72");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, timelo) == 76, "timelo at 76");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, conflo) == 84, "conflo at 84");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, topmemlo) == 92, "topmemlo at 92");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, topmem2lo) == 100, "topmem2lo at 100");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, scrubtest) == 108, "scrubtest at 108");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, scrubbit) == 112, "scrubbit at 112");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, cpuspeed) == 116, "cpuspeed at 116");
APPLET_STATIC_ASSERT(offsetof(dramAPI_t, numcpus) == 120, "numcpus at 120");

#define DRAMAPI_ADDR     0xFFFFFF00u
/* conflo is at offset 84, which gives 0xFFFFFF54. */
#define DRAMAPI_FIELD(f) (DRAMAPI_ADDR + (uint32_t)offsetof(dramAPI_t, f))

#endif
