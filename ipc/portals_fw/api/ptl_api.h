/*
 * The Portals calls kernel clients make. An open interface is an api_nal
 * made by a bridge constructor (the kernel bridge's kbridge_init) and kept
 * in a table of 8; calls pack an API record and forward it to the library.
 * Event queues are read straight from their rings through a descriptor the
 * API keeps itself.
 */
#ifndef PTL_API_H
#define PTL_API_H

#include <linux/types.h>

#include "../baselib/lib_data.h"

#define PTL_MAX_INTERFACES 8

/* A handle word above this names no interface. */
#define PTL_HANDLE_MAX 0x7ffff

struct api_nal;

/* One per event queue, in the interface's queue table at the library's
 * slot index. */
struct api_eq {
	u32 next; /* sequence of the next event to read */
	u32 pad;
	u64 size; /* slots of 128 bytes */
	struct ptl_event *ring;
	u64 word8;   /* reply +8 of the allocation; unused here */
	u32 cleared; /* written at each get */
	u32 pad2;
	void (*handler)(struct ptl_event *ev);
	u64 spare[2];
};
static_assert(sizeof(struct api_eq) == 64);

struct api_nal {
	int refcount;
	struct handle_pool eq_table;
	void *private_; /* the bridge's record */
	int (*forward)(struct api_nal *a, u32 api, void *args, size_t args_len,
		       void *ret, size_t ret_len);
	int (*shutdown)(struct api_nal *a, int index);
	int (*poll)(struct api_nal *a, u32 *handles, int count, int timeout,
		    struct ptl_event *ev, int *which);
	int (*eq_get)(struct api_nal *a, u32 handle, struct ptl_event *ev);
	void (*lock)(struct api_nal *a, unsigned long *flags);
	void (*unlock)(struct api_nal *a, unsigned long *flags);
	void (*consumer)(struct api_nal *a, u32 handle);
};

/* Kernel bridge constructor (bridge_table slots 0 and 4). */
void *kbridge_init(u32 ni, u16 pid, struct ni_limits *req,
		   struct ni_limits *granted, int *rc);

/* ---- exported calls ---- */
int PtlInit(int *max_interfaces);
void PtlFini(void);
int PtlNIInit(u32 ni, u16 pid, struct ni_limits *desired,
	      struct ni_limits *actual, u32 *handle);
int PtlNIFini(u32 ni);
int PtlGetId(u32 ni, struct ptl_process_id *id);
int PtlNIDebug(u32 ni, u32 mask);
int PtlMEAttach(u32 ni, u32 portal, struct ptl_process_id match_id,
		u64 match_bits, u64 ignore_bits, u32 unlink, u32 position,
		u32 *handle);
int PtlMEUnlink(u32 me);
int PtlMDAttach(u32 me, struct ptl_md_desc md, u32 unlink, u32 *handle);
int PtlMDBind(u32 ni, struct ptl_md_desc md, u32 unlink, u32 *handle);
int PtlMDUnlink(u32 md);
int PtlMEMDPost(u32 ni, u32 ref, struct ptl_process_id match_id, u64 match_bits,
		u64 ignore_bits, u32 me_unlink, u32 position,
		struct ptl_md_desc md, u32 md_unlink, u32 *me_out, u32 *md_out,
		u32 test_eq);
int PtlMEMDInsert(u32 ni, u32 ref, struct ptl_process_id match_id,
		  u64 match_bits, u64 ignore_bits, u32 me_unlink, u32 position,
		  struct ptl_md_desc md, u32 md_unlink, u32 *me_out,
		  u32 *md_out);
int PtlMEMDAttach(u32 ni, u32 portal, struct ptl_process_id match_id,
		  u64 match_bits, u64 ignore_bits, u32 me_unlink, u32 position,
		  struct ptl_md_desc md, u32 md_unlink, u32 *me_out,
		  u32 *md_out);
int PtlPut(u32 md, u32 ack, struct ptl_process_id target, u32 portal,
	   u32 ac_index, u64 match_bits, u64 remote_offset, u64 hdr_data);
int PtlGet(u32 md, struct ptl_process_id target, u32 portal, u32 ac_index,
	   u64 match_bits, u64 remote_offset);
int PtlPutRegion(u32 md, u64 local_offset, u64 length, u32 ack,
		 struct ptl_process_id target, u32 portal, u32 ac_index,
		 u64 match_bits, u64 remote_offset, u64 hdr_data);
int PtlGetRegion(u32 md, u64 local_offset, u64 length,
		 struct ptl_process_id target, u32 portal, u32 ac_index,
		 u64 match_bits, u64 remote_offset);
int PtlEQAlloc(u32 ni, u64 count, void (*handler)(struct ptl_event *),
	       u32 *handle);
int PtlEQFree(u32 eq);
int PtlEQGet(u32 eq, struct ptl_event *ev);
int PtlEQWait(u32 eq, struct ptl_event *ev);
int PtlEQPoll(u32 *eqs, int count, int timeout, struct ptl_event *ev,
	      int *which);
int PtlSnprintHandle(char *buf, size_t size, u32 handle);
struct api_nal *ptl_hndl2nal(u32 handle);

/* ---- unexported wrappers of the same form ---- */
int PtlGetUid(u32 ni, u32 *uid);
int PtlGetJid(u32 ni, u32 *jid);
int PtlNIStatus(u32 ni, u32 reg, s64 *status);
int PtlNIDist(u32 ni, struct ptl_process_id id, u64 *dist);
int PtlMDUpdate(u32 md, struct ptl_md_desc *old, struct ptl_md_desc *nmd,
		u32 test_eq);
int PtlMEInsert(u32 base, struct ptl_process_id match_id, u64 match_bits,
		u64 ignore_bits, u32 unlink, u32 position, u32 *handle);
int PtlGetPut(u32 get_md, u32 put_md, struct ptl_process_id target, u32 portal,
	      u32 ac_index, u64 match_bits, u64 remote_offset, u64 hdr_data);
int PtlCGetPut(u32 get_md, u32 put_md, u32 cmp_md, struct ptl_process_id target,
	       u32 portal, u32 ac_index, u64 match_bits, u64 remote_offset,
	       u64 hdr_data);
int PtlGetAdd(u32 get_md, u32 add_md, struct ptl_process_id target, u32 portal,
	      u32 ac_index, u64 match_bits, u64 remote_offset, u64 hdr_data);
int PtlGetPutRegion(u32 get_md, u64 get_offset, u32 put_md, u64 put_offset,
		    u64 length, struct ptl_process_id target, u32 portal,
		    u32 ac_index, u64 match_bits, u64 remote_offset,
		    u64 hdr_data);
int PtlCGetPutRegion(u32 get_md, u64 get_offset, u32 put_md, u64 put_offset,
		     u32 cmp_md, u64 cmp_offset, u64 length,
		     struct ptl_process_id target, u32 portal, u32 ac_index,
		     u64 match_bits, u64 remote_offset, u64 hdr_data);
int PtlGetAddRegion(u32 get_md, u64 get_offset, u32 add_md, u64 add_offset,
		    u64 length, struct ptl_process_id target, u32 portal,
		    u32 ac_index, u64 match_bits, u64 remote_offset,
		    u64 hdr_data);
int PtlMDMDCopy(u32 md, struct ptl_process_id target, u32 portal, u32 ac_index,
		u64 match_bits, u64 remote_offset, u64 hdr_data);
int PtlNIHandle(u32 handle, u32 *ni);
int ptl_do_forward(u32 handle, u32 api, void *args, size_t args_len, void *ret,
		   size_t ret_len);

/* The event-get operation the kernel bridge installs. */
int PtlEQGet_internal(struct api_nal *a, u32 handle, struct ptl_event *ev);

/* Reads one event from a ring as every consumer does. */
int PtlEQPeek(u32 eq, struct ptl_event *ev);

#endif
