/*
 * The Portals library: handle pools, the interface state, event queues,
 * match entries, events and the process-id table.
 */
#ifndef PTL_LIB_H
#define PTL_LIB_H

#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/list.h>
#include <asm/atomic.h>

#include "portals_mem.h"
#include "ptl_module.h"
#include "../api/portals_errno.h"
#include "lib_types.h"
#include "lib_nal.h"

/* Resync a ring reader on the oldest event left after a drop. */
extern int PtlEQ_drain_on_drop;

/* Debug lines go to a kernel client's hook when one is set, else through
 * the interface's printf slot. */
#define LIB_DEBUG(nal, bit, fmt, ...)                                         \
	do {                                                                  \
		if ((nal)->debug & (bit)) {                                   \
			if (lus_portals_debug)                                \
				lus_portals_debug(0x400, 0x4000, __FILE__,    \
						  __func__, __LINE__, 0, fmt, \
						  ##__VA_ARGS__);             \
			else if ((nal)->cb_printf)                            \
				(nal)->cb_printf(fmt, ##__VA_ARGS__);         \
		}                                                             \
	} while (0)

#define LIB_ASSERT(nal, cond)                                                  \
	do {                                                                   \
		if (!(cond) && (nal)->cb_printf)                               \
			(nal)->cb_printf("\n%s:%s:%d: LASSERT!!! (%s)\n",      \
					 __FILE__, __func__, __LINE__, #cond); \
	} while (0)

#define LIB_DBG_BRIDGE 0x1
#define LIB_DBG_API 0x2
#define LIB_DBG_WARN 0x8

/* ---- handle pools ---- */
int lib_pool_create(struct nal_cb *nal, struct handle_pool *pool, int count,
		    u32 slot_size);
void lib_pool_destroy(struct nal_cb *nal, struct handle_pool *pool);
u32 lib_pool_alloc(struct handle_pool *pool);
void lib_pool_free(struct handle_pool *pool, void *rec);
void lib_pool_free_index(struct handle_pool *pool, u32 index);

static inline int lib_pool_in_use(struct handle_pool *pool, u32 index)
{
	if (index >= pool->count)
		return 0;
	return (__atomic_load_n(&pool->bitmap[index / 32], __ATOMIC_ACQUIRE) >>
		(index % 32)) &
	       1;
}

static inline void *lib_pool_lookup(struct handle_pool *pool, u32 index)
{
	if (!lib_pool_in_use(pool, index))
		return NULL;
	return (char *)pool->slots + (size_t)index * pool->slot_size;
}

static inline u32 lib_pool_index(struct handle_pool *pool, void *rec)
{
	return (u32)(((char *)rec - (char *)pool->slots) / pool->slot_size);
}

/* ---- match entries and memory descriptors share one slot ---- */
struct api_iov {
	u64 base;
	u64 len;
};

struct memd {
	struct list_head list;
	struct ptl_process_id match_id;
	u64 match_bits;
	u64 ignore_bits;
	u64 offset;
	u64 length;
	s64 max_size;
	s32 threshold;
	s32 pending;
	u64 user_ptr;
	u32 options;
	u32 eq_handle;
	u32 api_niov;
	u32 niov;
	struct api_iov *api_iov;
	void *iov;
	u32 uid;
	u16 unlink_count;
	u16 portal;
	spinlock_t lock;
	unsigned long lock_flags;
};

/* ---- event queues ---- */
struct lib_eq {
	u32 sequence;
	u32 consumer;
	u64 size;
	struct ptl_event *ring;
	void (*callback)(struct ptl_event *ev);
	void *mapping;
	atomic_t refcount;
	/* events that found no ring (a restored queue not yet connected) */
	u32 dropped;
	spinlock_t lock;
	unsigned long lock_flags;
};

/* ---- message cookies ---- */
struct cookie {
	struct memd *md;
	u32 peer_nid;
	u16 peer_pid;
	u16 ack_unlink_count;
	struct ptl_event ev;
	u16 send_start_pending;
	u32 return_md;
	u32 amo32[2];
	u64 amo64[2];
	u32 w2w_ref;
	u16 w2w_pid;
	/* What the on-node decision holds for this message (W2W_HELD_*), and
	 * the interfaces it looked up under ptl_interrupt_lock. */
	u32 w2w_locks;
	unsigned long w2w_irq_flags;
	struct nal_cb *w2w_dest;
	struct nal_cb *w2w_own;
};

#define W2W_HELD_PTL 0x1  /* ptl_interrupt_lock, read side */
#define W2W_HELD_IRQS 0x2 /* interrupts off, state in w2w_irq_flags */
#define W2W_HELD_DEST 0x4 /* the destination's nal_lock */
#define W2W_HELD_OWN 0x8  /* the sender's own nal_lock */

/* Releases exactly what the on-node decision took for msg. */
void lib_w2w_unlock(struct cookie *msg);
/* Drops the no-on-node count the message's peer raised, when it has one. */
void lib_w2w_peer_deref(struct nal_cb *nal, struct cookie *msg);
/* The same for the interface that owns pid, when it is a user-kernel one. */
void ptl_pid_w2w_deref(u16 pid);

/* ---- interface state ---- */
int lib_init(struct nal_cb *nal, u32 nid, u16 pid, struct ni_limits *limits);
int lib_fini(struct nal_cb *nal);

/* ---- process ids ---- */
struct hash_entry {
	u32 key;
	void *value;
	struct hash_entry *next;
};

struct hash_table {
	u32 nbuckets;
	struct hash_entry **buckets;
	u32 count;
	int (*compare)(void *value, unsigned long key);
	u32 (*key_fn)(unsigned long key);
	rwlock_t lock;
};

struct hash_table *hash_create_table(int (*compare)(void *, unsigned long),
				     u32 (*key_fn)(unsigned long));
void hash_destroy_table(struct hash_table *t);
void *hash_table_find(struct hash_table *t, unsigned long key);
int hash_table_insert(struct hash_table *t, void *value, unsigned long key);
void hash_table_remove(struct hash_table *t, unsigned long key);

extern struct hash_table *pid_map;
extern int start_hint;

int ptl_pid_assign(struct nal_cb *nal, u16 pid, u16 *pid_out);
void ptl_pid_remove(u16 pid);
void ptl_pid_table_release(void);
struct nal_cb *nal_from_pid(u16 pid);

/* ---- event queues ---- */
int do_PtlEQAlloc_internal(struct nal_cb *nal, void *ring, int size,
			   void (*callback)(struct ptl_event *), u32 *handle,
			   struct lib_eq **out);
int do_PtlEQRestore_internal(struct nal_cb *nal, u16 handle, u32 sequence,
			     u64 size, int refcount, struct lib_eq **out);
int lib_eq_fini(struct nal_cb *nal, struct lib_eq *eq);
int lib_eq_empty(struct nal_cb *nal, struct lib_eq *eq, u32 consumer);
struct lib_eq *lib_eq_reference(struct nal_cb *nal, u32 handle);
struct lib_eq *lib_eq_dereference(struct nal_cb *nal, u32 handle);

/* ---- match entries ---- */
struct ptl_me_args;
void lib_memd_attach(struct ptl_me_args *args, struct list_head *pos,
		     struct memd *me, struct portal_lock *plock);
void lib_me_unlink(struct nal_cb *nal, struct memd *me);
/* Called with the memd lock held; 1 when the slot was freed (the lock is
 * then released), else 0. */
/*
 * Takes a free descriptor slot (match entry or memory descriptor) and clears it
 * under its own lock, keeping its unlink count.
 */
struct memd *lib_memd_take(struct nal_cb *nal, u32 *index);
int lib_md_unlink(struct nal_cb *nal, void *private_, struct memd *md,
		  struct ptl_event *ev);

/* ---- events ---- */
int lib_write_event(struct nal_cb *nal, void *private_, u32 eq_handle,
		    struct ptl_event *ev);
int lib_format_event(struct nal_cb *nal, void *private_, u32 kind,
		     struct ptl_event *ev, struct ptl_hdr *hdr, u32 md_handle,
		     u64 mlength, u64 offset);
void lib_format_event_no_write(struct nal_cb *nal, void *private_, u32 kind,
			       struct ptl_event *ev, struct ptl_hdr *hdr,
			       u32 md_handle, u64 mlength, u64 offset);
void lib_md_deconstruct(struct nal_cb *nal, struct memd *md,
			struct ptl_md_desc *desc);
/* A reader's view of a ring: the next event after *expected. */
int lib_eq_ring_read(struct ptl_event *ring, u64 size, u32 *expected,
		     u32 ni_index, struct ptl_event *ev);

struct cookie *lib_get_new_msg(struct nal_cb *nal);
void lib_msg_free(struct nal_cb *nal, struct cookie *msg);

/* ---- dispatch ---- */
typedef int (*lib_handler_t)(struct nal_cb *nal, void *private_, void *args,
			     void *ret);
struct dispatch_row {
	lib_handler_t fun;
	const char *name;
};
#define LIB_MAX_DISPATCH 42
extern struct dispatch_row dispatch_table[LIB_MAX_DISPATCH];
void lib_dispatch(struct nal_cb *nal, void *private_, u32 index, void *args,
		  void *ret);
const char *dispatch_name(u32 index);

#endif
