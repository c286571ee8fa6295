/*
 * The /dev/wmt control call and the codes shared by every part of the
 * single-system-image services: the control codes of /dev/wmt and the message
 * types of the transport, each with its name table. Every program and module
 * that includes this header carries its own copy of the tables.
 */
#ifndef VDX_WMT_H
#define VDX_WMT_H

#include <cstddef>
#include <cstdint>
#include <iterator>

/* Argument record of every /dev/wmt control call. */
struct __attribute__((packed)) rq_ioctl_args {
    uint64_t word1;
    uint64_t word2;
    uint64_t word3;
};
static_assert(sizeof(rq_ioctl_args) == 24);
static_assert(offsetof(rq_ioctl_args, word2) == 8);
static_assert(offsetof(rq_ioctl_args, word3) == 16);

/* The ioctl request number is the plain code, not an encoded _IOWR value. */
enum rq_ioctl_code {
    RQ_SEND_IOCTL,
    RQ_RCV_IOCTL,
    RQ_RCV_CONN_IOCTL,
    RQ_FETCH_MPI_IOCTL,
    RQ_FETCH_LAUNCH_DATA_IOCTL,
    RQ_RELEASE_LAUNCH_PROCS_IOCTL,
    RQ_FORCE_EXEC_REMOTE_IOCTL,
    RQ_CONFIG_IOCTL,
    RQ_DUMP_TASK_IOCTL,
    RQ_REXEC_IOCTL,
    RQ_IPC_PASSTHROUGH_IOCTL,
    RQ_SETJOB_IOCTL,
    RQ_KILLJOB_IOCTL,
    RQ_PUSHJOB_IOCTL,
    RQ_SUSPEND_IOCTL,
    RQ_RESUME_IOCTL,
    RQ_GET_SUSPLIST_IOCTL,
    RQ_GET_IOFFSET_IOCTL,
    RQ_SHUTDOWN_IOCTL,
    RQ_NODE_MAP_UPDATED_IOCTL,
    RQ_CREATE_TRAMPOLINES_IOCTL,
    RQ_ENABLE_TRAMPOLINES_IOCTL,
    RQ_DESTROY_TRAMPOLINES_IOCTL,
    RQ_CREATE_HIDDENSYM_IOCTL,
    RQ_VDX_FAILOVER_IOCTL,
    RQ_MKFS_IOCTL,
    RQ_VDX_PING_IOCTL,
    RQ_DEV_WMT_END_V1,
};

inline constexpr const char *rq_ioctl_names[] = {
    "RQ_SEND_IOCTL",
    "RQ_RCV_IOCTL",
    "RQ_RCV_CONN_IOCTL",
    "RQ_FETCH_MPI_IOCTL",
    "RQ_FETCH_LAUNCH_DATA_IOCTL",
    "RQ_RELEASE_LAUNCH_PROCS_IOCTL",
    "RQ_FORCE_EXEC_REMOTE_IOCTL",
    "RQ_CONFIG_IOCTL",
    "RQ_DUMP_TASK_IOCTL",
    "RQ_REXEC_IOCTL",
    "RQ_IPC_PASSTHROUGH_IOCTL",
    "RQ_SETJOB_IOCTL",
    "RQ_KILLJOB_IOCTL",
    "RQ_PUSHJOB_IOCTL",
    "RQ_SUSPEND_IOCTL",
    "RQ_RESUME_IOCTL",
    "RQ_GET_SUSPLIST_IOCTL",
    "RQ_GET_IOFFSET_IOCTL",
    "RQ_SHUTDOWN_IOCTL",
    "RQ_NODE_MAP_UPDATED_IOCTL",
    "RQ_CREATE_TRAMPOLINES_IOCTL",
    "RQ_ENABLE_TRAMPOLINES_IOCTL",
    "RQ_DESTROY_TRAMPOLINES_IOCTL",
    "RQ_CREATE_HIDDENSYM_IOCTL",
    "RQ_VDX_FAILOVER_IOCTL",
    "RQ_MKFS_IOCTL",
    "RQ_VDX_PING_IOCTL",
    "RQ_DEV_WMT_END_V1",
};
static_assert(std::size(rq_ioctl_names) == RQ_DEV_WMT_END_V1 + 1);

/* Message types of the transport; IPC codes are these plus 0x100. */
enum rq_cmd_type {
    RQ_FILE,
    RQ_PROCESS,
    RQ_REPLY,
    RQ_RMA_GET,
    RQ_RMA_PUT,
    RQ_EXIT,
    RQ_CALLBACK,
    RQ_IPC_FAILURE,
    RQ_RESOURCE,
    RQ_IPC_TIMEOUT,
    RQ_IPC_NODE_UP,
    RQ_REPLY_ERROR,
    RQ_IPC_NODE_DOWN,
    RQ_IPC_HEARTBEAT,
    RQ_WAITING_REPLY,
    RQ_IPC_INTERRUPTED,
    RQ_IPC_NULL,
    RQ_IPC_ADD_NODE,
    RQ_IPC_PING,
    RQ_IPC_PING_ACK,
    RQ_FLUSH_EXEC,
    RQ_RESOURCE_CLIENT,
    RQ_FILE_SERVER,
    RQ_FUNC_END_V1,
};

inline constexpr const char *rq_cmd_names[] = {
    "RQ_FILE",          "RQ_PROCESS",
    "RQ_REPLY",         "RQ_RMA_GET",
    "RQ_RMA_PUT",       "RQ_EXIT",
    "RQ_CALLBACK",      "RQ_IPC_FAILURE",
    "RQ_RESOURCE",      "RQ_IPC_TIMEOUT",
    "RQ_IPC_NODE_UP",   "RQ_REPLY_ERROR",
    "RQ_IPC_NODE_DOWN", "RQ_IPC_HEARTBEAT",
    "RQ_WAITING_REPLY", "RQ_IPC_INTERRUPTED",
    "RQ_IPC_NULL",      "RQ_IPC_ADD_NODE",
    "RQ_IPC_PING",      "RQ_IPC_PING_ACK",
    "RQ_FLUSH_EXEC",    "RQ_RESOURCE_CLIENT",
    "RQ_FILE_SERVER",   "RQ_FUNC_END_V1",
};
static_assert(std::size(rq_cmd_names) == RQ_FUNC_END_V1 + 1);

struct rm_node_config;
struct rm_delete_node;

/*
 * Issues control call `code` on /dev/wmt with the three words. The device is
 * opened on the first call and kept, close-on-exec, for the life of the process;
 * a node without it cannot run the program, so the process aborts. Returns what
 * the ioctl returns (-1 with errno on failure).
 */
int wlxctl(int code, uint64_t word1, uint64_t word2, uint64_t word3);
/*
 * The same for a call that hands the kernel the caller's descriptor `passed`
 * (a socket the kernel takes from the caller's table by its number).
 */
int wlxctl_passing(int code, uint64_t word1, uint64_t word2, uint64_t word3, int passed);

int ssi_shutdown();
int ssi_config_test(int node);
int ssi_config_get(rm_node_config *cfg);
int ssi_config_set(rm_node_config *cfg);
int ssi_get_rm_node(int *rm_and_backup);
int ssi_config_get_sys(int n, void *buf);
int ssi_set_rm(int node);
int ssi_config_fs_set(void *fs_record);
int ssi_delete_node(rm_delete_node *rec);
int ssi_config_rm(uint32_t *value);
int ssi_fetch_mpi1(uint64_t a);
int ssi_fetch_mpi2(uint64_t a);
int ssi_fetch_mpi3(void *p);

#endif
