/*
 * What the blade controller and a node's pre-boot applets share: the mailbox, the
 * print buffer and the memory result record at the top of the node's 32-bit
 * physical address space. All words are little-endian.
 *
 * One definition for both sides: the applets include it as freestanding i386 C,
 * libtorvik and the stand-ins as C++.
 */
#ifndef L0_MAILBOX_H
#define L0_MAILBOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define L0_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define L0_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

typedef struct __attribute__((packed)) syncAPI {
    uint32_t cmdsts;
    uint32_t heartbeat;
    uint32_t calldest;
    uint32_t data;
} syncAPI_t;

L0_STATIC_ASSERT(sizeof(syncAPI_t) == 16, "mailbox is 16 bytes");
L0_STATIC_ASSERT(offsetof(syncAPI_t, heartbeat) == 4, "heartbeat at 4");
L0_STATIC_ASSERT(offsetof(syncAPI_t, calldest) == 8, "calldest at 8");
L0_STATIC_ASSERT(offsetof(syncAPI_t, data) == 12, "data at 12");

#define SYNCAPI_ADDR 0xFFFFFFE0u
#define SYNCAPI_CMDSTS (SYNCAPI_ADDR + (uint32_t)offsetof(syncAPI_t, cmdsts))
#define SYNCAPI_CALLDEST (SYNCAPI_ADDR + (uint32_t)offsetof(syncAPI_t, calldest))
#define SYNCAPI_DATA (SYNCAPI_ADDR + (uint32_t)offsetof(syncAPI_t, data))

/* cmdsts values */
#define SYNCAPI_PHASE1 1u /* dispatch applet loaded (phase 1), or jump to calldest (boot) */
#define SYNCAPI_FEED 0xFEEDFEEDu
#define SYNCAPI_FOOD 0xF00DF00Du
#define SYNCAPI_RUN 0x11110000u /* + core */
#define SYNCAPI_SERVED 0x22220000u
#define SYNCAPI_DONE 0x33330000u
#define SYNCAPI_REQUEST 0x44440000u /* + request */
#define SYNCAPI_RESET_CODE 11       /* an applet's code asking for a node reset */

/* Requests: the top four bits of the low half. */
#define SYNCAPI_REQ_FID 0xF000u
#define SYNCAPI_REQ_QUIT 0xE000u
#define SYNCAPI_REQ_TIMER 0xD000u /* low bit 0 start, 1 stop */
#define SYNCAPI_REQ_PRINT 0xC000u
#define SYNCAPI_REQ_VID 0xB000u

/* One NUL-terminated text. */
#define PRINTBUF_ADDR 0xFFFFEC00u
#define PRINTBUF_SIZE 1024u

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
    uint32_t scrubtest;
    uint32_t scrubbit;
    uint32_t cpuspeed;
    uint32_t numcpus;
} dramAPI_t;

L0_STATIC_ASSERT(sizeof(dramAPI_t) == 124, "memory result record is 124 bytes");
L0_STATIC_ASSERT(offsetof(dramAPI_t, csaddr) == 8, "csaddr at 8");
L0_STATIC_ASSERT(offsetof(dramAPI_t, csmask) == 40, "csmask at 40");
L0_STATIC_ASSERT(offsetof(dramAPI_t, csmap) == 72, "csmap at 72");
L0_STATIC_ASSERT(offsetof(dramAPI_t, timelo) == 76, "timelo at 76");
L0_STATIC_ASSERT(offsetof(dramAPI_t, conflo) == 84, "conflo at 84");
L0_STATIC_ASSERT(offsetof(dramAPI_t, topmemlo) == 92, "topmemlo at 92");
L0_STATIC_ASSERT(offsetof(dramAPI_t, topmem2lo) == 100, "topmem2lo at 100");
L0_STATIC_ASSERT(offsetof(dramAPI_t, topmem2hi) == 104, "topmem2hi at 104");
L0_STATIC_ASSERT(offsetof(dramAPI_t, scrubtest) == 108, "scrubtest at 108");
L0_STATIC_ASSERT(offsetof(dramAPI_t, scrubbit) == 112, "scrubbit at 112");
L0_STATIC_ASSERT(offsetof(dramAPI_t, cpuspeed) == 116, "cpuspeed at 116");
L0_STATIC_ASSERT(offsetof(dramAPI_t, numcpus) == 120, "numcpus at 120");

#define DRAMAPI_ADDR 0xFFFFFF00u
#define DRAMAPI_FIELD(f) (DRAMAPI_ADDR + (uint32_t)offsetof(dramAPI_t, f))

#endif
