/*
 * Memory descriptors, message completion, the incoming parse and the
 * outgoing operations: the data path of the library. The argument and
 * reply records cross the user-kernel boundary, so each is packed with its
 * offsets pinned.
 */
#ifndef PTL_LIB_DATA_H
#define PTL_LIB_DATA_H

#include <linux/spinlock.h>

#include "lib_api.h"

enum {
	PTL_API_MDATTACH = 12,
	PTL_API_MDBIND = 13,
	PTL_API_MDUPDATE = 14,
	PTL_API_MDUNLINK = 15,
	PTL_API_PUT = 19,
	PTL_API_GET = 20,
	PTL_API_PUTREGION = 21,
	PTL_API_GETREGION = 22,
	PTL_API_GETPUT = 28,
	PTL_API_CGETPUT = 29,
	PTL_API_GETADD = 30,
	PTL_API_GETPUTREGION = 31,
	PTL_API_CGETPUTREGION = 32,
	PTL_API_GETADDREGION = 33,
	PTL_API_MEMDPOST = 34,
	PTL_API_MEMDINSERT = 35,
	PTL_API_MEMDATTACH = 36,
	PTL_API_MDMDCOPY = 37,
	PTL_API_NICHECKPOINT = 38,
	PTL_API_NIRESTORE = 39
};

/*
 * Interrupt-context matching and completion hold the read side; descriptor
 * update and post hold the write side, so no matching runs while a
 * descriptor changes. Atomic operations, outgoing and incoming, serialise
 * on ptl_amo_lock (taken before ptl_interrupt_lock).
 */
extern rwlock_t ptl_interrupt_lock;
extern spinlock_t ptl_amo_lock;
extern unsigned long ptl_amo_flags;

/* PtlMDAttach, PtlMDBind, PtlMDUpdate_internal and PtlMDUnlink. */
struct ptl_md_args {
	u32 ni;
	u32 handle; /* entry (attach) or MD (update, unlink) */
	struct ptl_md_desc md;
	u32 new_md;   /* update: 1 when md is given */
	u32 unlink;   /* attach, bind */
	u32 test_eq;  /* update */
	u32 consumer; /* update */
} __attribute__((packed));
static_assert(sizeof(struct ptl_md_args) == 64);
static_assert(offsetof(struct ptl_md_args, handle) == 4);
static_assert(offsetof(struct ptl_md_args, md) == 8);
static_assert(offsetof(struct ptl_md_args, new_md) == 48);
static_assert(offsetof(struct ptl_md_args, unlink) == 52);
static_assert(offsetof(struct ptl_md_args, test_eq) == 56);
static_assert(offsetof(struct ptl_md_args, consumer) == 60);

struct ptl_md_reply {
	u32 rc;
	u32 handle;
	struct ptl_md_desc md;
} __attribute__((packed));
static_assert(sizeof(struct ptl_md_reply) == 48);
static_assert(offsetof(struct ptl_md_reply, md) == 8);

/* PtlMEMDPost, PtlMEMDInsert and PtlMEMDAttach. */
struct ptl_memd_args {
	struct ptl_process_id match_id;
	u64 match_bits;
	u64 ignore_bits;
	u32 me_unlink;
	u32 position;
	struct ptl_md_desc md;
	u32 ref; /* reference entry, or portal index (attach) */
	u32 md_unlink;
	u32 test_eq;  /* post only */
	u32 consumer; /* post only */
} __attribute__((packed));
static_assert(sizeof(struct ptl_memd_args) == 88);
static_assert(offsetof(struct ptl_memd_args, match_bits) == 8);
static_assert(offsetof(struct ptl_memd_args, ignore_bits) == 16);
static_assert(offsetof(struct ptl_memd_args, me_unlink) == 24);
static_assert(offsetof(struct ptl_memd_args, position) == 28);
static_assert(offsetof(struct ptl_memd_args, md) == 32);
static_assert(offsetof(struct ptl_memd_args, ref) == 72);
static_assert(offsetof(struct ptl_memd_args, md_unlink) == 76);
static_assert(offsetof(struct ptl_memd_args, test_eq) == 80);
static_assert(offsetof(struct ptl_memd_args, consumer) == 84);

struct ptl_memd_reply {
	u32 me_handle;
	u32 md_handle;
	u32 rc;
} __attribute__((packed));
static_assert(sizeof(struct ptl_memd_reply) == 12);
static_assert(offsetof(struct ptl_memd_reply, rc) == 8);

/* PtlPut, PtlGet and their region forms. */
struct ptl_move_args {
	u64 offset;
	u64 length;
	u32 md;
	u32 ack; /* PUT: 0 asks for an ACK */
	struct ptl_process_id target;
	u16 portal;
	u16 pad0;
	u32 ac_index;
	u64 match_bits;
	u64 remote_offset;
	u64 hdr_data;
} __attribute__((packed));
static_assert(sizeof(struct ptl_move_args) == 64);
static_assert(offsetof(struct ptl_move_args, md) == 16);
static_assert(offsetof(struct ptl_move_args, ack) == 20);
static_assert(offsetof(struct ptl_move_args, target) == 24);
static_assert(offsetof(struct ptl_move_args, portal) == 32);
static_assert(offsetof(struct ptl_move_args, ac_index) == 36);
static_assert(offsetof(struct ptl_move_args, match_bits) == 40);
static_assert(offsetof(struct ptl_move_args, remote_offset) == 48);
static_assert(offsetof(struct ptl_move_args, hdr_data) == 56);

/* The atomic operations and their region forms. */
struct ptl_amo_args {
	u64 get_offset;
	u64 put_offset;
	u64 op_offset;
	u64 length;
	u32 get_md;
	u32 put_md;
	u32 op_md;
	u32 pad0;
	struct ptl_process_id target;
	u16 portal;
	u16 pad1;
	u32 ac_index;
	u64 match_bits;
	u64 remote_offset;
	u64 hdr_data;
} __attribute__((packed));
static_assert(sizeof(struct ptl_amo_args) == 88);
static_assert(offsetof(struct ptl_amo_args, length) == 24);
static_assert(offsetof(struct ptl_amo_args, get_md) == 32);
static_assert(offsetof(struct ptl_amo_args, put_md) == 36);
static_assert(offsetof(struct ptl_amo_args, op_md) == 40);
static_assert(offsetof(struct ptl_amo_args, target) == 48);
static_assert(offsetof(struct ptl_amo_args, portal) == 56);
static_assert(offsetof(struct ptl_amo_args, ac_index) == 60);
static_assert(offsetof(struct ptl_amo_args, match_bits) == 64);
static_assert(offsetof(struct ptl_amo_args, remote_offset) == 72);
static_assert(offsetof(struct ptl_amo_args, hdr_data) == 80);

/* ---- memory descriptors ---- */
int lib_md_build_iovs(struct nal_cb *nal, struct ptl_md_desc *md, u32 *api_niov,
		      struct api_iov **api_iov, u32 *niov, void **iov,
		      u64 *total);
int lib_md_build(struct nal_cb *nal, struct memd *md, struct ptl_md_desc *desc,
		 u64 total, u32 unlink);
int lib_md_decrement_threshold(struct memd *md);
int lib_md_increment_threshold(struct memd *md);
void lib_format_manual_unlink_event(struct nal_cb *nal, struct memd *md,
				    struct ptl_event *ev);
int lib_memd_post(struct ptl_memd_args *a, struct list_head *pos, int after,
		  struct memd *me, struct portal_lock *plock, struct memd *ref);

int do_PtlMDAttach(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMDBind(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMDUpdate_internal(struct nal_cb *nal, void *private_, void *args,
			    void *ret);
int do_PtlMDUnlink(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMEMDPost(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMEMDInsert(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMEMDAttach(struct nal_cb *nal, void *private_, void *args, void *ret);

/* ---- completion ---- */
int lib_finalize(struct nal_cb *nal, void *private_, struct cookie *msg,
		 u32 status);

/* ---- incoming ---- */
int lib_parse(struct nal_cb *nal, struct ptl_hdr *hdr, void *private_);
struct memd *lib_find_me(struct nal_cb *nal, struct ptl_hdr *hdr, u32 op,
			 u64 *mlength, u64 *offset, int *unlink_now);
int lib_format_header(char *buf, struct ptl_hdr *hdr);

/* ---- outgoing ---- */
void lib_move_header(struct nal_cb *nal, struct ptl_move_args *a, u32 type,
		     struct memd *md, struct ptl_hdr *hdr);
int do_PtlMoveRegion_lock(struct nal_cb *nal, void *private_,
			  struct ptl_move_args *a, struct ptl_rc_reply *r,
			  u32 type, struct memd *md);
int do_PtlPut(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGet(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlPutRegion(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGetRegion(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGetPut(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlCGetPut(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGetAdd(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGetPutRegion(struct nal_cb *nal, void *private_, void *args,
		       void *ret);
int do_PtlCGetPutRegion(struct nal_cb *nal, void *private_, void *args,
			void *ret);
int do_PtlGetAddRegion(struct nal_cb *nal, void *private_, void *args,
		       void *ret);

/* ---- on-node ---- */

/*
 * What an on-node message carries to the target's parse in place of the
 * layer's receive context: where the data comes from, the compare value of
 * a CGETPUT, and the receive routine that applies the message, which
 * travels with it rather than through a slot another sender could change.
 */
struct w2w_src {
	u32 api_niov;
	u32 niov;
	struct api_iov *iov;
	u64 offset;
	u32 cmp_api_niov;
	u32 cmp_niov;
	struct api_iov *cmp_iov;
	u64 cmp_offset;
	u64 cursor;
	nal_recv_t recv;
	/* the source position offset stands for, kept to walk on from */
	u32 seg;
	u64 seg_off;
	u64 seg_at;
};

int lib_w2w_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
		 struct ptl_hdr *hdr, u32 nid, u16 pid, int api_niov, int niov,
		 void *iov, u64 offset, u64 len, int flag);
int lib_w2w_recv(struct nal_cb *nal, void *ctx, struct cookie *cookie,
		 int api_niov, int niov, void *iov, u64 offset, u64 mlen,
		 u64 rlen);
int do_PtlW2WRegion_lock(struct nal_cb *nal, void *private_,
			 struct ptl_move_args *a, struct ptl_rc_reply *r,
			 u32 type, struct cookie *msg, struct memd *md);
/* The atomics: MDs put, get, operand (NULL when not used), locked. */
int do_PtlW2WAmoRegion_lock(struct nal_cb *nal, void *private_,
			    struct ptl_amo_args *a, struct ptl_rc_reply *r,
			    u32 type, struct cookie *msg, struct memd *put,
			    struct memd *get, struct memd *op,
			    void (*unlock_mds)(void *arg), void *arg);
int do_PtlMDMDCopy(struct nal_cb *nal, void *private_, void *args, void *ret);

/* ---- checkpoint and restore ---- */
struct ptl_ckpt_args {
	u32 len;
	u32 pad;
	u64 addr;
} __attribute__((packed));
static_assert(sizeof(struct ptl_ckpt_args) == 16);
static_assert(offsetof(struct ptl_ckpt_args, addr) == 8);

struct ptl_ckpt_reply {
	u32 rc;
	u32 pid;
	u32 size;
} __attribute__((packed));
static_assert(sizeof(struct ptl_ckpt_reply) == 12);
static_assert(offsetof(struct ptl_ckpt_reply, size) == 8);

u64 calculate_memd_save_size(struct nal_cb *nal);
int lib_cpr_save_memds(struct nal_cb *nal, char *buf, u64 *len);
int lib_cpr_restore_memds(struct nal_cb *nal, char *image, u64 len);
int do_PtlNICheckpoint(struct nal_cb *nal, void *private_, void *args,
		       void *ret);
int do_PtlNIRestore(struct nal_cb *nal, void *private_, void *args, void *ret);

#endif
