/*
 * The Vdx file-system superblock, handed to the kernel by vdxconfig and stored
 * in "...vdx_sb" files, and the failover record of RQ_VDX_FAILOVER_IOCTL.
 */
#ifndef VDX_SUPERBLOCK_H
#define VDX_SUPERBLOCK_H

#include <cstddef>
#include <cstdint>

/* Fixes the byte layout of the two records as they cross between user programs and the kernel.
   Both structs are packed, so every gap is a named pad field, and the asserts stop the build when
   a field moves. */
inline constexpr uint32_t VDX_SB_MAGIC = 0x20040708;
inline constexpr int VDX_SB_MAX_NODES = 128;
inline constexpr int VDX_SB_NAME_LEN = 256;
inline constexpr uint32_t VDX_SB_FLAG_CONFIG = 0x1;
inline constexpr uint32_t VDX_SB_FLAG_CLUSTERED = 0x4;

struct __attribute__((packed)) vdx_superblock {
    uint32_t magic;
    uint8_t pad0[4];
    uint64_t cookie;
    uint32_t version;
    int32_t blocksize;
    int32_t nord;
    int32_t nnodes;
    uint32_t flags;
    uint8_t pad1[20];
    char dir[VDX_SB_NAME_LEN];
    uint8_t pad2[4];
    char nodes[VDX_SB_MAX_NODES][VDX_SB_NAME_LEN];
    /* The tail pad completes the size: nodes starts at 316 and takes 128 * 256 = 32768 bytes,
       ending at 33084, and these 4 bytes bring the record to the asserted 33088. */
    uint8_t pad3[4];
};
static_assert(sizeof(vdx_superblock) == 33088);
static_assert(offsetof(vdx_superblock, cookie) == 8);
static_assert(offsetof(vdx_superblock, version) == 16);
static_assert(offsetof(vdx_superblock, blocksize) == 20);
static_assert(offsetof(vdx_superblock, nord) == 24);
static_assert(offsetof(vdx_superblock, nnodes) == 28);
static_assert(offsetof(vdx_superblock, flags) == 32);
static_assert(offsetof(vdx_superblock, dir) == 56);
static_assert(offsetof(vdx_superblock, nodes) == 316);

struct __attribute__((packed)) vdx_failover {
    char from[VDX_SB_NAME_LEN];
    char dir[VDX_SB_NAME_LEN];
};
static_assert(sizeof(vdx_failover) == 512);

#endif
