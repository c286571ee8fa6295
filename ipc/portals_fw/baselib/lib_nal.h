/*
 * The network interface record. One nal_cb per open interface joins the
 * bridge that opened it, the network layer found in nal_table, and the
 * library, which moves every message through the operation slots below and
 * never calls the chip, the kernel or user memory itself.
 */
#ifndef PTL_LIB_NAL_H
#define PTL_LIB_NAL_H

#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/list.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include "lib_types.h"

struct nal_cb;
struct nal_bridge;
struct lib_eq;
struct cookie;

/* A fixed pool of records addressed by slot index. */
struct handle_pool {
	u32 count;
	u32 slot_size;
	void *slots;
	u32 *bitmap;
	spinlock_t lock;
	unsigned long lock_flags;
};

/* Largest pool: slot 0xffff would read as "none". */
#define HANDLE_POOL_MAX 0xffff

/* The library's statistics words, in register order of PtlNIStatus. */
enum {
	LIB_STAT_RECV_COUNT,
	LIB_STAT_RECV_LENGTH,
	LIB_STAT_SEND_COUNT,
	LIB_STAT_SEND_LENGTH,
	LIB_STAT_DROP_COUNT,
	LIB_STAT_DROP_LENGTH,
	LIB_STAT_MSGS_IN_USE,
	LIB_STAT_SPARE,
	LIB_STAT_WORDS
};

struct portal_lock {
	spinlock_t lock;
	unsigned long flags;
};

typedef int (*nal_send_t)(struct nal_cb *nal, void *private_,
			  struct cookie *cookie, struct ptl_hdr *hdr, u32 nid,
			  u16 pid, int api_niov, int niov, void *iov,
			  u64 offset, u64 len, int flag);
typedef int (*nal_recv_t)(struct nal_cb *nal, void *ctx, struct cookie *cookie,
			  int api_niov, int niov, void *iov, u64 offset,
			  u64 mlen, u64 rlen);

#define NAL_UK_BRIDGE 0x1
#define NAL_K_BRIDGE 0x2
#define NAL_EQ_CONSUMER 0x4

struct nal_cb {
	void *bridge_private;
	struct nal_bridge *nal_bridge;
	u32 flags;

	/* the library's own words */
	u32 init_count;
	u32 nid;
	u16 pid;
	u32 jid;
	u32 debug;
	u32 num_portals;
	struct list_head *portals;
	struct portal_lock *portal_locks;
	atomic_t stats[LIB_STAT_WORDS];
	u32 max_iov;
	struct handle_pool memd_pool;
	struct handle_pool cookie_pool;
	struct handle_pool eq_pool;
	rwlock_t ni_lock;
	struct semaphore eq_sem;

	u32 physical;
	u32 version;

	/* operation slots */
	nal_send_t cb_send;
	nal_recv_t cb_recv;
	nal_send_t cb_w2w_send;
	nal_recv_t cb_w2w_recv;
	int (*cb_read)(struct nal_cb *nal, void *private_, void *dst,
		       void *usrc, size_t len);
	int (*cb_write)(struct nal_cb *nal, void *private_, void *dst,
			void *src, size_t len);
	int (*cb_eq_alloc)(struct nal_cb *nal, void *private_, void *args,
			   void *ret);
	void (*cb_eq_free)(struct nal_cb *nal, struct lib_eq *eq);
	void (*cb_callback)(struct nal_cb *nal, void *private_,
			    struct lib_eq *eq, struct ptl_event *ev);
	void *(*cb_malloc)(size_t size);
	void (*cb_free)(void *ptr);
	void (*cb_invalidate)(struct nal_cb *nal, u32 phys, u32 api_niov,
			      void *api_iov, u32 niov, void *iov);
	int (*cb_validate)(struct nal_cb *nal, u32 phys, u32 api_niov,
			   void *api_iov, u32 *niov, void **iov);
	int (*cb_alignment)(struct nal_cb *nal, int niov, void *iov);
	void (*cb_printf)(const char *fmt, ...);
	void (*cb_debug)(struct nal_cb *nal, u32 mask);
	void (*cb_cli)(void);
	void (*cb_sti)(void);
	void (*cb_nal_setup)(struct nal_cb *nal, void *ret);
	int (*cb_dist)(struct nal_cb *nal, struct ptl_process_id *id,
		       u64 *dist);
	int (*cb_w2w_test_ref_and_lock)(struct nal_cb *nal,
					struct ptl_process_id *id, u64 len,
					struct cookie *cookie);
	void (*cb_no_w2w_deref)(void *bridge_private);
	void (*cb_test_and_deref_w2w)(struct nal_cb *nal,
				      struct cookie *cookie);
	void (*cb_presend_check)(struct nal_cb *nal);
	int (*cb_wait_for_credit)(struct semaphore *credit_sem);

	spinlock_t nal_lock;
	unsigned long nal_lock_flags;
};

struct nal_bridge {
	struct nal_cb *nal_cb;
	void *layer_private;
	void (*fini)(struct nal_bridge *b);
	void (*shutdown)(struct nal_bridge *b);
	int (*copyout)(struct nal_bridge *b, void *udst, void *src, size_t len);
	int (*copyin)(struct nal_bridge *b, void *dst, void *usrc, size_t len);
	void *(*malloc_phys)(size_t size, void **kaddr, unsigned long *paddr);
	void (*free_phys)(void *handle);
	u32 (*getuid)(void);
	/*
	 * Undoes a successful layer init when lib_init then fails. The full
	 * shutdown hook would also drop the pid from the pid table, and the pid
	 * it holds then may be another interface's (lib_init failed because
	 * that pid was in use). Set by the layer together with shutdown.
	 */
	void (*init_undo)(struct nal_bridge *b);
};

/* Layer init: (bridge, requested pid, nid out, pid out) -> Portals code. */
typedef int (*nal_init_t)(struct nal_bridge *b, u16 pid, u32 *nid,
			  u16 *pid_out);

/* Bridge constructor: (interface number, requested pid, requested limits
 * or none, granted limits out, code out) -> the API-side interface record. */
typedef void *(*bridge_init_t)(u32 ni, u16 pid, struct ni_limits *req,
			       struct ni_limits *granted, int *rc);

#define NAL_TABLE_SLOTS 9
#define BRIDGE_TABLE_SLOTS 7
#define NAL_NTNAL 3

extern nal_init_t nal_table[NAL_TABLE_SLOTS];
extern bridge_init_t bridge_table[BRIDGE_TABLE_SLOTS];

#define NI_BRIDGE_TYPE(ni) ((ni) >> 16)
#define NI_LAYER_ID(ni) ((ni)&0xffff)

/* Limits a bridge grants: the request lowered to the bridge's clamps, a
 * missing request being all ones. */
void nal_clamp_limits(const struct ni_limits *req, struct ni_limits *granted,
		      u32 max_mes, u32 max_mds);

/* What a bridge brings to the common open sequence. */
struct nal_bridge_desc {
	u32 flags;	     /* NAL_UK_BRIDGE or NAL_K_BRIDGE */
	size_t private_size; /* the bridge's per-interface record */
	void *(*alloc)(size_t size);
	void (*free)(void *ptr);
	/* fills the bridge's slots of nal_cb and nal_bridge */
	void (*fill)(struct nal_cb *nal, struct nal_bridge *b, void *private_,
		     void *arg);
	u32 max_mes;
	u32 max_mds;
};

/*
 * Opens an interface on layer `layer`: allocates the bridge record,
 * nal_bridge and nal_cb, fills the bridge slots, grants limits, runs the
 * layer init and lib_init. Answers PTL_OK with *out set, or the code of the
 * step that failed with nothing left behind.
 */
int nal_ni_open(const struct nal_bridge_desc *desc, void *arg, u32 layer,
		u16 pid, const struct ni_limits *req, struct ni_limits *granted,
		u32 version, struct nal_cb **out);

/* Closes an interface opened by nal_ni_open: shutdown hook, lib_fini, fini
 * hook, then the three records through the bridge's free. */
void nal_ni_close(struct nal_cb *nal, void (*free)(void *ptr));

#endif
