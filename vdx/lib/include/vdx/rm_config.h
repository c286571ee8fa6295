/*
 * The resource manager's per-node record and the configuration sub-commands of
 * RQ_CONFIG_IOCTL, as user programs and the resource-manager modules share them.
 */
#ifndef VDX_RM_CONFIG_H
#define VDX_RM_CONFIG_H

#include <cstddef>
#include <cstdint>

enum rm_config_command {
    CONFIG_SET = 0,
    CONFIG_GET = 1,
    SET_RM = 2,
    CONFIG_COUNT = 3,
    RESERVE_CPUS = 4,
    CONFIG_FS_SET = 5,
    CONFIG_FS_GET = 6,
    CONFIG_BATCH = 7,
    CONFIG_TEST = 9,
    CONFIG_LAUNCH = 10,
    RELEASE_CPUS = 11,
    CONFIG_GET_SYS = 12,
    GET_RM = 13,
    KILL_APP = 14,
    CONFIG_RM = 15,
    CONFIG_SET_NODE_ATTRS = 16,
    DELETE_NODE = 17,
};

/* Role flags of a node. */
enum {
    RM_ROLE_R = 0x1,
    RM_ROLE_D = 0x2,
    RM_ROLE_L = 0x4,
    RM_ROLE_C = 0x8,
    RM_ROLE_B = 0x10,
    RM_ROLE_P = 0x20,
};

/* Node states. */
enum {
    RM_STATE_NONE = 0,
    RM_STATE_READY = 1,
    RM_STATE_DOWN = 2,
    RM_STATE_REBOOT = 3,
    RM_STATE_CLEANING = 4,
};

struct __attribute__((packed)) rm_pcai {
    uint8_t pad0[16];
    uint64_t time;
    uint8_t pad1[40];
};
static_assert(sizeof(rm_pcai) == 64);

struct __attribute__((packed)) rm_node_config {
    int32_t node;
    uint32_t roles;
    int32_t state;
    int32_t inuse;
    int32_t ncpus;
    int32_t ncpus2;
    int32_t serial;
    int32_t present;
    rm_pcai pcai[8];
    uint8_t busy;
    uint8_t pad0[199];
    int32_t local_disk;
    uint8_t launch;
    uint8_t pad1[3];
    uint64_t cleared[2];
    int32_t clean_mark;
    uint8_t pad2[4];
};
static_assert(sizeof(rm_node_config) == 776);
static_assert(offsetof(rm_node_config, present) == 28);
static_assert(offsetof(rm_node_config, pcai) == 32);
static_assert(offsetof(rm_node_config, busy) == 544);
static_assert(offsetof(rm_node_config, local_disk) == 744);
static_assert(offsetof(rm_node_config, launch) == 748);
static_assert(offsetof(rm_node_config, cleared) == 752);
static_assert(offsetof(rm_node_config, clean_mark) == 768);

/* CONFIG_GET_SYS fills a 48-byte header followed by one record per node id. */
inline constexpr size_t RM_SYS_HEADER = 48;
inline constexpr size_t rm_sys_size(int n)
{
    return RM_SYS_HEADER + (size_t)n * sizeof(rm_node_config);
}

/* DELETE_NODE's record; kind 2 removes the D role, kind with 0x20 the L, C, B and P roles. */
struct __attribute__((packed)) rm_delete_node {
    uint32_t kind;
    int32_t node;
};
static_assert(sizeof(rm_delete_node) == 8);
static_assert(offsetof(rm_delete_node, node) == 4);

#endif
