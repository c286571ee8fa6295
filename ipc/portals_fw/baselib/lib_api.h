/*
 * Argument and reply records of the API calls the library serves. The
 * user-level library and the kernel API build them, so each is packed with
 * its offsets pinned. The leading word of an argument record is the
 * caller's interface handle, which the bridge has already used.
 */
#ifndef PTL_LIB_API_H
#define PTL_LIB_API_H

#include "lib.h"

/* Fixes the call numbers and the byte layout of the requests and replies exchanged with the
   library's do_ handlers. A caller names a call by number and fills one argument record; the
   handler gets it and the reply as untyped pointers, so both sides depend on the same offsets. A
   return code leads each reply except the PtlNIDebug one. Numbers 12 to 15, 19 to 22 and 28 to 39
   belong to the data path calls in lib_data.h, so a new call needs a number free in both headers
   and below LIB_MAX_DISPATCH (42). */
enum {
	PTL_API_GETID = 1,
	PTL_API_GETUID = 2,
	PTL_API_NISTATUS = 3,
	PTL_API_NIDIST = 4,
	PTL_API_NIDEBUG = 5,
	PTL_API_MEATTACH = 6,
	PTL_API_MEATTACHANY = 7,
	PTL_API_MEINSERT = 8,
	PTL_API_MEUNLINK = 9,
	PTL_API_GETJID = 10,
	PTL_API_NALSETUP = 11,
	PTL_API_EQALLOC = 16,
	PTL_API_EQFREE = 17,
	PTL_API_ACENTRY = 18,
	PTL_API_EQGET = 23,
	PTL_API_NALEQALLOC = 27,
	PTL_API_EQCHECKPOINT = 40
};

struct ptl_rc_reply {
	u32 rc;
} __attribute__((packed));
/* A layout change stops the build here instead of making one side read the other's fields at the
   wrong offsets. */
static_assert(sizeof(struct ptl_rc_reply) == 4);

struct ptl_ni_args {
	u32 ni;
} __attribute__((packed));
static_assert(sizeof(struct ptl_ni_args) == 4);

struct ptl_nistatus_args {
	u32 ni;
	u32 reg;
} __attribute__((packed));
static_assert(sizeof(struct ptl_nistatus_args) == 8);
static_assert(offsetof(struct ptl_nistatus_args, reg) == 4);

struct ptl_nistatus_reply {
	u32 rc;
	/* Packing suppresses compiler padding, so this word is spelled out to put the 64-bit value at
	   offset 8, on its natural alignment. */
	u32 pad;
	s64 value;
} __attribute__((packed));
static_assert(sizeof(struct ptl_nistatus_reply) == 16);
static_assert(offsetof(struct ptl_nistatus_reply, value) == 8);

struct ptl_nidist_args {
	u32 ni;
	/* The id takes 8 bytes, nid first, so its pid lands at 4 + 4 = 8, as asserted below. */
	struct ptl_process_id id;
} __attribute__((packed));
static_assert(sizeof(struct ptl_nidist_args) == 12);
static_assert(offsetof(struct ptl_nidist_args, id.pid) == 8);

struct ptl_nidist_reply {
	u32 rc;
	u32 pad;
	u64 dist;
} __attribute__((packed));
static_assert(sizeof(struct ptl_nidist_reply) == 16);
static_assert(offsetof(struct ptl_nidist_reply, dist) == 8);

struct ptl_nidebug_args {
	/* The mask is the whole record; unlike most requests here it carries no interface handle in
	   front. */
	u32 mask;
} __attribute__((packed));
struct ptl_nidebug_reply {
	/* There is no return code in this reply, so the call has no way to report a failure through
	   it. */
	u32 prev;
} __attribute__((packed));
static_assert(sizeof(struct ptl_nidebug_args) == 4 &&
	      sizeof(struct ptl_nidebug_reply) == 4);

/* PtlMEAttach, PtlMEAttachAny and PtlMEInsert share one record. */
struct ptl_me_args {
	u32 ni;
	u16 portal;
	u16 pad0;
	u32 position;
	struct ptl_process_id match_id;
	/* The fields before this one end at byte 20; the filler moves match_bits to 24 so that both
	   64-bit masks are aligned. */
	u32 pad1;
	u64 match_bits;
	u64 ignore_bits;
	u32 unlink;
	u32 ref_handle;
} __attribute__((packed));
static_assert(sizeof(struct ptl_me_args) == 48);
static_assert(offsetof(struct ptl_me_args, portal) == 4);
static_assert(offsetof(struct ptl_me_args, position) == 8);
static_assert(offsetof(struct ptl_me_args, match_id) == 12);
static_assert(offsetof(struct ptl_me_args, match_bits) == 24);
static_assert(offsetof(struct ptl_me_args, ignore_bits) == 32);
static_assert(offsetof(struct ptl_me_args, unlink) == 40);
static_assert(offsetof(struct ptl_me_args, ref_handle) == 44);

struct ptl_me_reply {
	u32 rc;
	u32 handle;
	/* Needed by PtlMEAttachAny, where the library rather than the caller picks the portal; the
	   caller learns the choice here. */
	u16 portal;
	u16 pad;
} __attribute__((packed));
static_assert(sizeof(struct ptl_me_reply) == 12);
static_assert(offsetof(struct ptl_me_reply, handle) == 4);
static_assert(offsetof(struct ptl_me_reply, portal) == 8);

struct ptl_handle_args {
	u32 handle;
} __attribute__((packed));
static_assert(sizeof(struct ptl_handle_args) == 4);

struct ptl_eqget_args {
	u32 handle;
	u32 consumer;
} __attribute__((packed));
static_assert(sizeof(struct ptl_eqget_args) == 8);
static_assert(offsetof(struct ptl_eqget_args, consumer) == 4);

struct ptl_eqckpt_reply {
	u32 rc;
	/* This and sequence correspond to parameters of do_PtlEQRestore_internal; the ring size it
	   also takes is not part of this reply. */
	u32 refcount;
	u32 sequence;
	u32 consumer;
} __attribute__((packed));
static_assert(sizeof(struct ptl_eqckpt_reply) == 16);
static_assert(offsetof(struct ptl_eqckpt_reply, sequence) == 8);
static_assert(offsetof(struct ptl_eqckpt_reply, consumer) == 12);

struct ptl_getid_reply {
	u32 rc;
	u32 nid;
	u16 pid;
	u16 pad;
} __attribute__((packed));
static_assert(sizeof(struct ptl_getid_reply) == 12);
static_assert(offsetof(struct ptl_getid_reply, pid) == 8);

struct ptl_u32_reply {
	u32 rc;
	u32 value;
} __attribute__((packed));
static_assert(sizeof(struct ptl_u32_reply) == 8);

struct ptl_acentry_args {
	u32 ni;
	/* Signed, so a bounds check on it has to cover negative values as well as the upper end. */
	s32 index;
	struct ptl_process_id id;
	u32 uid;
	u32 portal;
} __attribute__((packed));
static_assert(sizeof(struct ptl_acentry_args) == 24);
static_assert(offsetof(struct ptl_acentry_args, uid) == 16);

/* These handlers share the lib_handler_t signature so that each fits a dispatch_table row. The
   void pointers hide the record types, so pairing a number with the wrong handler compiles without
   complaint. */
int do_PtlGetId(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGetUid(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlGetJid(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlNIStatus(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlNIDist(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlNIDebug(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMEAttach(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMEAttachAny(struct nal_cb *nal, void *private_, void *args,
		      void *ret);
int do_PtlMEInsert(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlMEUnlink(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlNalSetup(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlEQAlloc(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlEQFree_internal(struct nal_cb *nal, void *private_, void *args,
			  void *ret);
int do_PtlACEntry(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlEQGet_internal(struct nal_cb *nal, void *private_, void *args,
			 void *ret);
int do_PtlNalEQAlloc(struct nal_cb *nal, void *private_, void *args, void *ret);
int do_PtlEQCheckpoint(struct nal_cb *nal, void *private_, void *args,
		       void *ret);

#endif
