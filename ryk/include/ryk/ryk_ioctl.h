/*
 * /dev/ryk: the ioctl codes and their argument records, shared by the
 * kernel module and the programs built separately against it. The codes are
 * plain numbers, not built with the direction and size encoding.
 */
#ifndef RYK_RYK_IOCTL_H
#define RYK_RYK_IOCTL_H

#include "vk_types.h"

#define RYK_IOC_BASE 0x72796b00u
#define RYK_IOC_REGISTER (RYK_IOC_BASE | 0x01)
#define RYK_IOC_UNREGISTER (RYK_IOC_BASE | 0x02)
#define RYK_IOC_HEARTBEAT (RYK_IOC_BASE | 0x03)
#define RYK_IOC_SEND (RYK_IOC_BASE | 0x04)
#define RYK_IOC_SUBSCRIBE (RYK_IOC_BASE | 0x05)
#define RYK_IOC_UNSUBSCRIBE (RYK_IOC_BASE | 0x06)
#define RYK_IOC_CHECK_MESSAGE (RYK_IOC_BASE | 0x07)
#define RYK_IOC_GET_MESSAGE (RYK_IOC_BASE | 0x08)
#define RYK_IOC_GET_NODEID (RYK_IOC_BASE | 0x0a)
#define RYK_IOC_GET_MESHCOORD (RYK_IOC_BASE | 0x0b)
#define RYK_IOC_GET_MESHTOPO (RYK_IOC_BASE | 0x0c)
#define RYK_IOC_GET_SYSNODES (RYK_IOC_BASE | 0x0d)
#define RYK_IOC_GET_NUM_SYSNODES (RYK_IOC_BASE | 0x0e)
#define RYK_IOC_GET_BOOT_CFG (RYK_IOC_BASE | 0x0f)
#define RYK_IOC_PRE_REGISTER (RYK_IOC_BASE | 0x51)
#define RYK_IOC_POOL_STATS 9998u

#define RYK_SVC_NAME_LEN 68

typedef struct {
	int32_t svc_type;
	int32_t svc_inst;
	int32_t hrtbt;
	int32_t pid;
	char svc_name[RYK_SVC_NAME_LEN];
} __attribute__((packed)) ryk_reg_req;

typedef struct {
	int32_t code;
	vk_service_id_t filter;
	uint32_t unused;
	uint64_t handle;
} __attribute__((packed)) ryk_sub_req;

#define RYK_POOL_TIERS 9

typedef struct {
	uint32_t BucketCounts[RYK_POOL_TIERS];
	uint32_t PC_oob;
	uint32_t PC_nip;
	uint32_t PC_cuc;
} __attribute__((packed)) PoolStats;

/* The mesh coordinate query: nid in, coordinates out over the same record. */
typedef struct {
	uint16_t x, y, z;
} __attribute__((packed)) ryk_meshcoord;

#define RYK_BOOT_CFG_LEN 568
#define RYK_MAX_SYSNODES 32768

/* The mesh buffer the controller fills; its layout is shared with it. */
#define RYK_MESH_PAGES_ORDER 7
#define RYK_MESH_BYTES (4096UL << RYK_MESH_PAGES_ORDER)
#define RYK_MESH_TOPO 0x30000
#define RYK_MESH_MARKER 0x30002
#define RYK_MESH_NSYS 0x3000C
#define RYK_MESH_SYSNODES 0x30010
#define RYK_MESH_BOOTCFG 0x70010
#define RYK_MESH_MARKER_DONE 0xBAAF

VK_STATIC_ASSERT(sizeof(ryk_reg_req) == 84, "ryk_reg_req is 84 bytes");
VK_STATIC_ASSERT(sizeof(ryk_sub_req) == 32, "ryk_sub_req is 32 bytes");
VK_STATIC_ASSERT(sizeof(PoolStats) == 48, "PoolStats is 48 bytes");
VK_STATIC_ASSERT(sizeof(ryk_meshcoord) == 6, "a mesh coordinate is 6 bytes");
VK_STATIC_ASSERT(RYK_MESH_BOOTCFG + RYK_BOOT_CFG_LEN <= RYK_MESH_BYTES,
		 "boot config fits");
VK_STATIC_ASSERT(RYK_MESH_SYSNODES + 8 * RYK_MAX_SYSNODES == RYK_MESH_BOOTCFG,
		 "node words fit");
#ifdef __cplusplus
static_assert(offsetof(ryk_reg_req, hrtbt) == 8);
static_assert(offsetof(ryk_reg_req, pid) == 12);
static_assert(offsetof(ryk_reg_req, svc_name) == 16);
static_assert(offsetof(ryk_sub_req, filter) == 4);
static_assert(offsetof(ryk_sub_req, unused) == 20);
static_assert(offsetof(ryk_sub_req, handle) == 24);
static_assert(offsetof(PoolStats, PC_oob) == 36);
static_assert(offsetof(PoolStats, PC_nip) == 40);
static_assert(offsetof(PoolStats, PC_cuc) == 44);
#endif

#endif
