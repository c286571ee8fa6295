/*
 * What the blade controller and a node's pre-boot applets share: the mailbox, the
 * print buffer and the memory result record at the top of the node's 32-bit
 * physical address space.
 */
#ifndef L0_MAILBOX_H
#define L0_MAILBOX_H

#include <stddef.h>
#include <stdint.h>

#define SYNCAPI_ADDR 0xFFFFFFE0u
#define PRINTBUF_ADDR 0xFFFFEC00u
#define PRINTBUF_SIZE 1024
#define DRAMAPI_ADDR 0xFFFFFF00u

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

typedef struct __attribute__((packed)) syncAPI {
    uint32_t cmdsts;
    uint32_t heartbeat;
    uint32_t calldest;
    uint32_t data;
} syncAPI_t;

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

#ifdef __cplusplus
static_assert(sizeof(syncAPI_t) == 16);
static_assert(offsetof(syncAPI_t, heartbeat) == 4);
static_assert(offsetof(syncAPI_t, calldest) == 8);
static_assert(offsetof(syncAPI_t, data) == 12);
static_assert(sizeof(dramAPI_t) == 124);
static_assert(offsetof(dramAPI_t, csmask) == 40);
static_assert(offsetof(dramAPI_t, csmap) == 72);
static_assert(offsetof(dramAPI_t, conflo) == 84);
static_assert(offsetof(dramAPI_t, topmem2hi) == 104);
static_assert(offsetof(dramAPI_t, scrubtest) == 108);
static_assert(offsetof(dramAPI_t, cpuspeed) == 116);
static_assert(offsetof(dramAPI_t, numcpus) == 120);
#endif

#endif
