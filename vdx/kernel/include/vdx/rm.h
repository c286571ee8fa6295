/*
 * The resource manager's requests and replies between nodes, and the helpers
 * vdxrmclient exports to vdxrmserver: the sender context, the RM move and
 * the allocation retry.
 */
#ifndef VDX_RM_H
#define VDX_RM_H

#include "vdx/rm_config.h"

#include <linux/types.h>
#include <linux/sched.h>

#include "vdxsib/vdxsib.h"

#define RQ_RESOURCE_CODE 264
#define RQ_RESOURCE_CLIENT_CODE 277
#define RQ_IPC_NODE_UP_CODE 266

enum rm_request_number {
	RQ_RM_REGISTER,
	RQ_RM_NODE_DOWN,
	RQ_RM_INQUIRE,
	RQ_RM_ALLOCATE,
	RQ_RM_RETURN,
	RQ_RM_CONFIG,
	RQ_RM_SET_RM,
	RQ_RM_PREALLOCATE,
	RQ_RM_DEALLOCATE,
	RQ_RM_UPDATE_CONFIG,
	RQ_RM_CLEAN_DISK,
	RQ_RM_CLEAN_FINISHED,
	RQ_RM_DEALLOCATE_OWNER,
	RQ_RM_KILL_APP,
	RQ_RM_KILL_APP_PGRP,
	RQ_RM_PUSH_JOB_RES,
	RQ_RM_SUSPEND_RESUME_KILL,
	RQ_RM_GET_SUSPLIST,
	RQ_RM_CLEAN_WAIT,
};

#define RM_NGROUPS 32
#define RM_NLIMITS 15
#define RM_SUSPENDED_SIZE 736
#define RM_FS_RECORD_SIZE 840
#define RM_REQUEST_SIZE 2384
#define RM_REPLY_SIZE 1072
#define RM_REGISTER_ENTRIES 1648

struct rm_rlimit {
	u64 cur, max;
} __attribute__((packed));

struct rm_request {
	struct ipc_header hdr;
	u32 uid, euid, suid, fsuid, gid, egid, sgid, fsgid;
	s32 ngroups;
	u32 groups[RM_NGROUPS];
	u8 pad0[12];
	u32 cap_effective, cap_inheritable, cap_permitted;
	u8 keep_caps;
	u8 pad1[3];
	u32 umask;
	s32 node;
	s32 leader;
	u8 pad2[4];
	u64 tty;
	u64 blocked;
	s32 pgrp, tty_old_pgrp, session;
	s32 tgid;
	struct rm_rlimit rlim[RM_NLIMITS];
	s64 nice;
	u64 pts[PTS_ENTRY_SIZE / 8];
	s32 request;
	u8 pad3[4];
	s32 subcmd;
	u8 pad4[4];
	u8 payload[RM_REQUEST_SIZE - 864];
} __attribute__((packed));

static_assert(sizeof(struct rm_request) == RM_REQUEST_SIZE, "rm_request");
static_assert(offsetof(struct rm_request, uid) == 224, "uid");
static_assert(offsetof(struct rm_request, ngroups) == 256, "ngroups");
static_assert(offsetof(struct rm_request, groups) == 260, "groups");
static_assert(offsetof(struct rm_request, cap_effective) == 400, "caps");
static_assert(offsetof(struct rm_request, keep_caps) == 412, "keep");
static_assert(offsetof(struct rm_request, umask) == 416, "umask");
static_assert(offsetof(struct rm_request, node) == 420, "node");
static_assert(offsetof(struct rm_request, leader) == 424, "leader");
static_assert(offsetof(struct rm_request, tty) == 432, "tty");
static_assert(offsetof(struct rm_request, blocked) == 440, "blocked");
static_assert(offsetof(struct rm_request, pgrp) == 448, "pgrp");
static_assert(offsetof(struct rm_request, tgid) == 460, "tgid");
static_assert(offsetof(struct rm_request, rlim) == 464, "rlim");
static_assert(offsetof(struct rm_request, nice) == 704, "nice");
static_assert(offsetof(struct rm_request, pts) == 712, "pts");
static_assert(offsetof(struct rm_request, request) == 848, "request");
static_assert(offsetof(struct rm_request, subcmd) == 856, "subcmd");
static_assert(offsetof(struct rm_request, payload) == 864, "payload");

/* Words of the 136-byte process-table entry this subsystem uses. */
#define PTS_TTY 1     /* +8: controlling terminal */
#define PTS_W16 2     /* +16 */
#define PTS_NODE 3    /* +24: the terminal's node */
#define PTS_SERVING 5 /* +40: serving a remote request */
#define PTS_FROM 7    /* +56: requesting node */
#define PTS_W64 8     /* +64 */
#define PTS_W112 14   /* +112 */
#define PTS_W120 15   /* +120 */

/* REGISTER: the record, then the suspended entries. */
struct rm_register {
	struct rm_node_config cfg;
	s32 suspended_count;
	u8 pad[4];
	u8 entries[RM_SUSPENDED_SIZE];
} __attribute__((packed));
static_assert(sizeof(struct rm_register) == RM_REQUEST_SIZE - 864, "register");
static_assert(offsetof(struct rm_register, suspended_count) == 1640 - 864,
	      "suspended count");

/* CONFIG_GET_SYS: where the RM puts the table. The list grows the request. */
struct rm_get_sys {
	s32 n;
	u8 pad[4];
	u64 buf;
	u64 handle;
	s64 count;
	u64 list[];
};
static_assert(offsetof(struct rm_get_sys, list) == 896 - 864, "get_sys list");

struct rm_reply {
	struct ipc_header hdr;
	s64 status;
	u8 data[RM_REPLY_SIZE - 232];
} __attribute__((packed));
static_assert(sizeof(struct rm_reply) == RM_REPLY_SIZE, "rm_reply");
static_assert(offsetof(struct rm_reply, data) == 232, "reply data");

/* The serving task's own values while it runs a request for another. */
struct rm_saved_context {
	uid_t uid, euid, suid, fsuid;
	gid_t gid, egid, sgid, fsgid;
	struct group_info *group_info;
	struct group_info *temp_groups;
	kernel_cap_t cap_effective, cap_inheritable, cap_permitted;
	unsigned keep_caps;
	int umask;
	int leader;
	struct tty_struct *tty;
	pid_t pgrp, tty_old_pgrp, session, tgid;
	sigset_t blocked;
	struct rlimit rlim[RM_NLIMITS];
	int static_prio;
	u64 pts[PTS_ENTRY_SIZE / 8];
	int have_pts;
};

/* Exported by vdxrmclient. This node's own record (this_node_configuration),
 * which the server seeds its row from when it becomes RM and keeps in step
 * with that row; both calls hold the client's lock. */
void rm_this_node_get(struct rm_node_config *out);
void rm_this_node_set(const struct rm_node_config *in);
extern long last_rm_move_sec;
void set_rm_node(int node);
unsigned long find_cpu_speed(void);
int rm_online_cpus(void);
void capture_context(struct rm_request *req);
void push_context(struct rm_request *req, struct rm_saved_context *saved);
void pop_context(struct rm_saved_context *saved);
void *_kmalloc_ssi(size_t size, gfp_t flags, const char *func, const char *file,
		   int line);
void *_vmalloc_ssi(unsigned long size, const char *func, const char *file,
		   int line);
void _kfree_ssi(void *p, const char *func);
void _vfree_ssi(void *p, const char *func);
const char *rm_request_number_to_string(int n);
const char *rm_config_command_to_string(int n);

/*
 * The RM numbers and the move time change under serving threads while
 * callers read them: each is read and written whole.
 */
#define rm_get(v) __atomic_load_n(&(v), __ATOMIC_RELAXED)
#define rm_set(v, x) __atomic_store_n(&(v), (x), __ATOMIC_RELAXED)

#define RM_DBG_CLIENT 0x20
#define RM_DBG_SERVER 0x40
#define RM_DBG_ALLOC 0x200

#define rm_trace(bit, fmt, ...)                                       \
	do {                                                          \
		if (vdx_debug_mask & (bit))                           \
			printk(KERN_INFO "WMT: " fmt, ##__VA_ARGS__); \
	} while (0)

#endif
