/*
 * libtorvik: node bring-up on the blade controller.
 *
 * The library keeps shared state (debug level, test mode, memspd, hwinv and the
 * reset counter of a cold start): the control program runs one cold start at a
 * time. Every call blocks until the node answers or its timeout passes.
 */
#ifndef LIBTORVIK_H
#define LIBTORVIK_H

#include <stddef.h>
#include <stdint.h>

#include "l0_mailbox.h"
#include "l0ctl/l0ctl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; 0 is success. */
#define L0_ERR_MEMWRITE 0x2005F
#define L0_ERR_SSI 0x20060
#define L0_ERR_NODECTL 0x20063
#define L0_ERR_ELF 0x20064
#define L0_ERR_DRAMCFG 0x20065
#define L0_ERR_TIMEOUT 0x20066
#define L0_ERR_FAILED 0x20067
#define L0_ERR_ARG 0x2006A
#define L0_ERR_BIST 0x200EF
#define L0_ERR_MEMINIT 0x20117
#define L0_NEED_RESET 0x30067

/* Cold-start flag bits (also every phase-2 and phase-3 applet's data word). */
#define L0_CS_CORE0_ONLY 0x2
#define L0_CS_NO_CACHE 0x4
#define L0_CS_NO_CMDLINE 0x8
#define L0_CS_NO_MPTABLE 0x10
#define L0_CS_NO_PCI 0x20
#define L0_CS_NO_MICROCODE 0x40
#define L0_CS_STOP_PHASE1 0x100
#define L0_CS_STOP_HT 0x200
#define L0_CS_STOP_RAM 0x400
#define L0_CS_CLEAR_MEM 0x800
#define L0_CS_KEEP_CORES 0x1000

/* A raw serial-interface command word and its answer. */
typedef struct __attribute__((packed)) ssi_cmd {
    uint64_t data : 32;
    uint64_t target : 3;
    uint64_t : 11;
    uint64_t read : 1;
    uint64_t command : 1;
    uint64_t : 16;
} ssi_cmd_t;

typedef struct __attribute__((packed)) ssi_rsp {
    uint64_t data : 32;
    uint64_t target : 3;
    uint64_t : 6;
    uint64_t error : 3;
    uint64_t done : 2;
    uint64_t read : 1;
    uint64_t command : 1;
    uint64_t : 16;
} ssi_rsp_t;

#ifdef __cplusplus
static_assert(sizeof(ssi_cmd_t) == 8);
static_assert(sizeof(ssi_rsp_t) == 8);
#endif

/* DDR2 speed classes of memspd. */
enum { UNDEF = 0, SLOW = 1, M667 = 2, FAST = 3 };

typedef struct __attribute__((packed)) hwinv_s {
    uint8_t mem_ddr_types[4]; /* 1 DDR1, 2 DDR2 or dual, 0 unknown */
    uint8_t coreCounts[4];
    uint8_t coreTypes[4]; /* 1 for DDR2 and dual processors */
    uint16_t coreSpeeds[4];
    uint32_t ddr2_dimm_mask[4];
    uint8_t ddr2_spds[4][8][128];
    dramAPI_t dapi[4];
} hwinv_t;

#ifdef __cplusplus
static_assert(sizeof(hwinv_t) == 4628);
static_assert(offsetof(hwinv_t, coreCounts) == 4);
static_assert(offsetof(hwinv_t, coreTypes) == 8);
static_assert(offsetof(hwinv_t, coreSpeeds) == 12);
static_assert(offsetof(hwinv_t, ddr2_dimm_mask) == 20);
static_assert(offsetof(hwinv_t, ddr2_spds) == 36);
static_assert(offsetof(hwinv_t, dapi) == 4132);
#endif

extern hwinv_t hwinv;
extern int memspd;

int libtorvik_debug_level(int level);
int libtorvik_test_mode(int on);

int l0sys_opteron_run_phase1(const l0_sysid_t *sysid, int sysfd, int node, const char *applet,
                             uint32_t timeout, uint32_t mbox[4]);
int l0sys_opteron_run_phase2(const l0_sysid_t *sysid, int node, const char *applet,
                             uint32_t timeout, uint32_t dataIn, uint32_t mbox[4], int core);
int l0sys_opteron_run_phase3(const l0_sysid_t *sysid, int node, const char *applet,
                             uint32_t timeout, uint32_t dataIn, uint32_t mbox[4], int core);
int l0sys_opteron_boot(int sysfd, int node, uint32_t flag, uint32_t entry);
int l0sys_opteron_up(int sysfd, int node);
int l0sys_opteron_down(int sysfd, int node);
int l0sys_opteron_start(int sysfd, int node);
int l0sys_opteron_stop(int sysfd, int node);

int l0sys_opteron_coldstart(const l0_sysid_t *sysid, int sysfd, int node, uint32_t flag);
void l0sys_opteron_fetch_ddrtypes(uint8_t types[4]);
void l0sys_opteron_fetch_cpuinfo(uint32_t *mask, uint8_t types[4], uint8_t speeds[4]);
int l0sys_opteron_fetch_ddr2_info(int node, uint32_t *mask, dramAPI_t *dapi, uint8_t spds[1024]);
void fam10_dutycycle_fixup(int sysfd, int hd, int node, int device);
int run(uint8_t *buf, int cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
