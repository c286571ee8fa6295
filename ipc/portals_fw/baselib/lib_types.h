/*
 * Records the library shares with user space, kernel clients and the
 * network layer. Their layout is an interface: packed, offsets pinned.
 */
#ifndef PTL_LIB_TYPES_H
#define PTL_LIB_TYPES_H

#include <linux/types.h>
#include <stddef.h>

#define PTL_HANDLE_NONE 0xffff
#define PTL_NID_ANY 0xffffffffu
#define PTL_PID_ANY 0xffff

/* A process id as it travels in every record: nid, pid, 2 bytes padding. */
struct ptl_process_id {
	u32 nid;
	u16 pid;
	u16 pad;
} __attribute__((packed));
static_assert(sizeof(struct ptl_process_id) == 8);
static_assert(offsetof(struct ptl_process_id, pid) == 4);

/* Limits requested by an opener and granted by its bridge. */
struct ni_limits {
	u32 max_mes;
	u32 max_mds;
	u32 max_eqs;
	u32 max_ac_index;
	u32 max_pt_index;
	u32 max_md_iovecs;
	u32 max_me_list;
	u32 max_getput_mds;
} __attribute__((packed));
static_assert(sizeof(struct ni_limits) == 32);
static_assert(offsetof(struct ni_limits, max_pt_index) == 16);
static_assert(offsetof(struct ni_limits, max_getput_mds) == 28);

/* The caller's description of a memory descriptor, and what replies and
 * events give back. */
struct ptl_md_desc {
	u64 start;
	u64 length;
	s32 threshold;
	s32 max_size;
	u32 options;
	u32 eq_handle;
	u64 user_ptr;
} __attribute__((packed));
static_assert(sizeof(struct ptl_md_desc) == 40);
static_assert(offsetof(struct ptl_md_desc, threshold) == 16);
static_assert(offsetof(struct ptl_md_desc, options) == 24);
static_assert(offsetof(struct ptl_md_desc, eq_handle) == 28);
static_assert(offsetof(struct ptl_md_desc, user_ptr) == 32);

/* The header every message carries on the wire and on the on-node path. */
struct ptl_hdr {
	u32 dest_nid;
	u32 src_nid;
	u16 dest_pid;
	u16 src_pid;
	u16 rel_seq[2];
	u32 uid;
	u32 jid;
	u16 type;
	u16 src_align;
	u32 md_handle;
	u16 md_unlink_count;
	u16 portal;
	u32 w2w;
	u64 match_bits;
	u64 length;
	u64 offset;
	u64 init_offset;
	u64 hdr_data;
} __attribute__((packed));
static_assert(sizeof(struct ptl_hdr) == 80);
static_assert(offsetof(struct ptl_hdr, dest_pid) == 8);
static_assert(offsetof(struct ptl_hdr, rel_seq) == 12);
static_assert(offsetof(struct ptl_hdr, uid) == 16);
static_assert(offsetof(struct ptl_hdr, type) == 24);
static_assert(offsetof(struct ptl_hdr, md_handle) == 28);
static_assert(offsetof(struct ptl_hdr, portal) == 34);
static_assert(offsetof(struct ptl_hdr, w2w) == 36);
static_assert(offsetof(struct ptl_hdr, match_bits) == 40);
static_assert(offsetof(struct ptl_hdr, length) == 48);
static_assert(offsetof(struct ptl_hdr, offset) == 56);
static_assert(offsetof(struct ptl_hdr, init_offset) == 64);
static_assert(offsetof(struct ptl_hdr, hdr_data) == 72);

enum ptl_msg_type {
	PTL_MSG_ACK = 0,
	PTL_MSG_PUT = 1,
	PTL_MSG_GET = 2,
	PTL_MSG_REPLY = 3,
	PTL_MSG_GETPUT = 8,
	PTL_MSG_GETPUT_REPLY = 9,
	PTL_MSG_CGETPUT = 12,
	PTL_MSG_GETADD = 14
};

/* One 128-byte slot of an event ring. The sequence word is written last;
 * a reader without the queue lock trusts a slot once its sequence is what
 * it expects. */
struct ptl_event {
	u32 type;
	u32 initiator_nid;
	u16 initiator_pid;
	u16 pad0;
	u32 uid;
	u32 jid;
	u16 portal;
	u16 pad1;
	u64 match_bits;
	u64 rlength;
	u64 mlength;
	u64 offset;
	u32 md_handle;
	u32 pad2;
	struct ptl_md_desc md;
	u64 hdr_data;
	u32 link;
	u32 ni_fail_type;
	u32 sequence;
	u32 unlinked;
} __attribute__((packed));
static_assert(sizeof(struct ptl_event) == 128);
static_assert(offsetof(struct ptl_event, initiator_nid) == 4);
static_assert(offsetof(struct ptl_event, initiator_pid) == 8);
static_assert(offsetof(struct ptl_event, uid) == 12);
static_assert(offsetof(struct ptl_event, jid) == 16);
static_assert(offsetof(struct ptl_event, portal) == 20);
static_assert(offsetof(struct ptl_event, match_bits) == 24);
static_assert(offsetof(struct ptl_event, rlength) == 32);
static_assert(offsetof(struct ptl_event, mlength) == 40);
static_assert(offsetof(struct ptl_event, offset) == 48);
static_assert(offsetof(struct ptl_event, md_handle) == 56);
static_assert(offsetof(struct ptl_event, md) == 64);
static_assert(offsetof(struct ptl_event, hdr_data) == 104);
static_assert(offsetof(struct ptl_event, link) == 112);
static_assert(offsetof(struct ptl_event, ni_fail_type) == 116);
static_assert(offsetof(struct ptl_event, sequence) == 120);
static_assert(offsetof(struct ptl_event, unlinked) == 124);

enum ptl_event_kind {
	PTL_EVENT_ACK = 1,
	PTL_EVENT_PUT_START = 2,
	PTL_EVENT_PUT_END = 3,
	PTL_EVENT_GET_START = 4,
	PTL_EVENT_GET_END = 5,
	PTL_EVENT_REPLY_START = 6,
	PTL_EVENT_REPLY_END = 7,
	PTL_EVENT_SEND_START = 8,
	PTL_EVENT_SEND_END = 9,
	PTL_EVENT_UNLINK = 10,
	PTL_INTERNAL_EVENT_NOP_START = 12,
	PTL_INTERNAL_EVENT_NOP_END = 13,
	PTL_INTERNAL_EVENT_RELEASE_START = 14,
	PTL_INTERNAL_EVENT_RELEASE_END = 15,
	PTL_EVENT_GETPUT_START = 16,
	PTL_EVENT_GETPUT_END = 17,
	PTL_EVENT_CGETPUT_START = 24,
	PTL_EVENT_CGETPUT_END = 25,
	PTL_EVENT_GETADD_START = 28,
	PTL_EVENT_GETADD_END = 29,
	PTL_EVENT_KINDS = 30
};

extern const char *ptl_event_str[PTL_EVENT_KINDS];

/* Kind 19 has no name but stands among the END kinds, so an MD without END
 * events never sees it either. */
static inline int ptl_event_is_start(u32 kind)
{
	return kind == 2 || kind == 4 || kind == 6 || kind == 8 || kind == 16 ||
	       kind == 24 || kind == 28;
}

static inline int ptl_event_is_end(u32 kind)
{
	return kind == 3 || kind == 5 || kind == 7 || kind == 9 || kind == 17 ||
	       kind == 19 || kind == 25 || kind == 29;
}

/* Options of a memory descriptor. */
#define PTL_MD_OP_PUT 0x1
#define PTL_MD_OP_GET 0x2
#define PTL_MD_MANAGE_REMOTE 0x4
#define PTL_MD_TRUNCATE 0x8
#define PTL_MD_ACK_DISABLE 0x10
#define PTL_MD_IOVEC 0x20
#define PTL_MD_PHYS 0x40
#define PTL_MD_MAX_SIZE 0x80
#define MEMD_UNLINK_ENTRY 0x100
#define MEMD_ACTIVE 0x200
#define PTL_MD_EVENT_START_DISABLE 0x400
#define PTL_MD_EVENT_END_DISABLE 0x800
#define MEMD_UNLINK_QUEUED 0x1000
#define MEMD_MANUAL_UNLINK 0x2000
#define MEMD_AUTO_UNLINK 0x4000
#define PTL_MD_EVENT_AUTO_UNLINK_ENABLE 0x8000
#define PTL_MD_EVENT_MANUAL_UNLINK_ENABLE 0x10000

#endif
