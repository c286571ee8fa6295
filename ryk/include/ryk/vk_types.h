/*
 * Resiliency records: the node word, the service id and the event. They
 * cross the /dev/ryk ioctls and travel to the blade controller unchanged,
 * so every offset and bit position here is part of the wire format.
 * All multi-byte fields are little-endian.
 */
#ifndef RYK_VK_TYPES_H
#define RYK_VK_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
#define VK_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#define VK_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif

typedef enum {
	rt_node = 0,
	rt_l0 = 1,
	rt_cage = 2,
	rt_l1 = 3,
	rt_smw = 4,
	rt_sicproc = 5,
	rt_link = 6,
	rt_section = 7,
	rt_proc_unit = 8,
	rt_none = 9,
	rt_part = 10,
	rt_service_all = 11,
	rt_compute_all = 12,
	rt_all = 13,
	rt_last = 14
} vk_node_type_e;

typedef enum {
	vk_arch_op = 0,
	vk_arch_mz = 1,
	vk_arch_qv = 2,
	vk_arch_oth = 3,
	vk_arch_max = 4
} vk_node_arch_t;

typedef enum {
	vk_st_normal = 0,
	vk_st_optdualcore = 1,
	vk_st_am2dualcore = 2,
	vk_st_am2quadcore = 3,
	vk_st_am2octacore = 4,
	vk_subtype_max = 5
} vk_node_subtype_t;

/* Bit fields are allocated from the least significant bit up (x86-64). */
struct vk_node_s {
	uint32_t _node_arch : 2;
	uint32_t _node_type : 6;
	uint32_t _node_state : 7;
	uint32_t _node_is_svc : 1;
	uint32_t _node_id : 16;
	uint32_t _node_unused : 2;
	uint32_t _node_x : 6;
	uint32_t _node_subtype : 4;
	uint32_t _node_row : 4;
	uint32_t _node_cage : 4;
	uint32_t _node_slot : 4;
	uint32_t _node_modcomp : 4;
	uint32_t _node_link : 4;
} __attribute__((packed));

struct vk_node_s1 {
	uint32_t _node_word0;
	uint32_t _node_pad1 : 16;
	uint32_t _node_startx : 8;
	uint32_t _node_endx : 8;
} __attribute__((packed));

struct vk_node_sq7 {
	uint32_t _node_arch : 2;
	uint32_t _node_rank : 2;
	uint32_t _node_comp_type : 5;
	uint32_t _node_par_comp_type : 5;
	uint32_t _node_pad0 : 2;
	uint32_t _node_id : 16;
	uint32_t _node_cab_row : 4;
	uint32_t _node_slot : 4;
	uint32_t _node_cab_col : 6;
	uint32_t _node_chassis : 2;
	uint32_t _node_chip : 6;
	uint32_t _node_link : 6;
	uint32_t _node_pad2 : 4;
} __attribute__((packed));

typedef union {
	struct vk_node_s vk_node_s;
	struct vk_node_s1 vk_node_s1;
	struct vk_node_sq7 vk_node_sq7;
	uint32_t vk_node_words[2];
	uint64_t vk_node_flat;
} __attribute__((packed)) vk_node_t;

/*
 * The same word as big-endian peers declare it: bit i of the value is bit
 * 63 - i here. Declared for them; nothing on the node converts.
 */
struct vk_node_swapped_s {
	uint32_t _node_link : 4;
	uint32_t _node_modcomp : 4;
	uint32_t _node_slot : 4;
	uint32_t _node_cage : 4;
	uint32_t _node_row : 4;
	uint32_t _node_subtype : 4;
	uint32_t _node_x : 6;
	uint32_t _node_unused : 2;
	uint32_t _node_id : 16;
	uint32_t _node_is_svc : 1;
	uint32_t _node_state : 7;
	uint32_t _node_type : 6;
	uint32_t _node_arch : 2;
} __attribute__((packed));

typedef union {
	struct vk_node_swapped_s vk_node_s;
	uint64_t vk_node_flat;
} __attribute__((packed)) vk_node_swapped_t;

#define VK_NODE_EMPTY_FLAT 0x24ULL /* rt_none, everything else 0 */
#define VK_NODE_ANY_FLAT 0x34ULL   /* rt_all, nid 0: the node wildcard */

typedef struct {
	uint32_t svid_inst;
	uint32_t svid_type;
	vk_node_t svid_node;
} __attribute__((packed)) vk_service_id_t;

#define VK_SVID_INST_ANY 0xFFFFFFFFu
#define VK_SVID_TYPE_ANY 0x07FFFFFFu

#define RYK_SVC_PROCESS 0x07000001
#define RYK_SVC_AGENT 0x07000003
#define RYK_SVC_FAILOVER 0x07000005
#define RYK_SVC_NOKILL 0x07000007
#define RYK_SVC_INFOD 0x07000014

typedef struct {
	int64_t tv_sec;
	int64_t tv_usec;
} __attribute__((packed)) vk_timeval_t;

#define VK_EV_HEAD 68
#define VK_EV_DATA 256
#define VK_EV_SIZE (VK_EV_HEAD + VK_EV_DATA)

typedef struct {
	int32_t ev_id;
	uint32_t ev_seqnum;
	vk_service_id_t ev_gen;
	vk_service_id_t ev_src;
	uint32_t ev_flag;
	union {
		vk_timeval_t _ev_stp;
		struct {
			uint64_t _rt_tv1;
			uint64_t _rt_tv2;
		} __attribute__((packed)) _rt;
	} __attribute__((packed));
	uint32_t ev_priority;
	int32_t ev_len;
	unsigned char ev_data[VK_EV_DATA];
} __attribute__((packed)) vk_event_t;

/* The service-id header in front of a sent event's payload: i32 count, ids. */
#define VK_SVC_GEN_MAX 15
#define VK_SVC_GEN_LEN(n) (4 + 16 * (n))
/* A node sends one id: 20 header bytes leave 235 of payload. */
#define VK_MAX_NODE_PAYLOAD (VK_EV_DATA - 1 - VK_SVC_GEN_LEN(1))

#define ec_l0_time 0
#define ec_log_msg 0x101C
#define ec_service_failed 0x48066
#define ec_node_failed 0x40008063
#define ec_node_halt 0x4040000B
#define ec_ryk_shutdown 0x40040068
#define ec_service_started 0x40040069
#define ec_service_unregistered 0x4004006A
#define ec_agent_shutdown 0x4004006C
#define ec_run_command 0x40040127
#define ec_l0_subscribe 0x10000015
#define ec_l0_unsubscribe 0x10000016
#define ec_l0_mesh_request 0x100000FB
#define VK_EC_ANY (-1)

VK_STATIC_ASSERT(sizeof(vk_node_t) == 8, "vk_node_t is 8 bytes");
VK_STATIC_ASSERT(sizeof(vk_node_swapped_t) == 8,
		 "vk_node_swapped_t is 8 bytes");
VK_STATIC_ASSERT(sizeof(vk_service_id_t) == 16, "vk_service_id_t is 16 bytes");
VK_STATIC_ASSERT(sizeof(vk_event_t) == VK_EV_SIZE, "vk_event_t is 324 bytes");
VK_STATIC_ASSERT(VK_MAX_NODE_PAYLOAD == 235, "a node sends at most 235 bytes");
#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(vk_service_id_t, svid_inst) == 0);
static_assert(offsetof(vk_service_id_t, svid_type) == 4);
static_assert(offsetof(vk_service_id_t, svid_node) == 8);
static_assert(offsetof(vk_event_t, ev_id) == 0);
static_assert(offsetof(vk_event_t, ev_seqnum) == 4);
static_assert(offsetof(vk_event_t, ev_gen) == 8);
static_assert(offsetof(vk_event_t, ev_src) == 24);
static_assert(offsetof(vk_event_t, ev_flag) == 40);
static_assert(offsetof(vk_event_t, _ev_stp) == 44);
static_assert(offsetof(vk_event_t, ev_priority) == 60);
static_assert(offsetof(vk_event_t, ev_len) == 64);
static_assert(offsetof(vk_event_t, ev_data) == 68);
#endif

#endif
