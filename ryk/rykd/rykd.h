/*
 * ryk module internals shared by the pool, the agent core, the controller
 * link and the device.
 */
#ifndef RYKD_H
#define RYKD_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <linux/fs.h>
#include <asm/semaphore.h>

#include "ryk/vk_types.h"
#include "ryk/ryk_ioctl.h"

/* Sets the limits, pool sizes, records and function declarations that the pool, the agent core and
   the controller link share. Registrations sit in the fixed table reg, while subscriptions, code
   buckets, events and started services are pool records tied together by lists and pointers. The
   inline helpers give each record type one fixed request size, so that it lands in a known tier of
   the pool unless that tier is empty. They add no lock and no initialisation: an alloc helper can
   return NULL, and the caller must fill in the fields and list heads. */
#define RYKD_MAXREG 1024
/* 250 x hrtbt must stay far inside a jiffies difference. */
#define RYKD_MAX_HRTBT (0x3fffffff / HZ)

/* ---- event pool ---- */
#define POOL_BYTES 0x480000
extern const int TierBufSizes[RYK_POOL_TIERS];
extern const int TierBufCounts[RYK_POOL_TIERS];
int kpmInit(void);
void kpmExit(void);
void *kpalloc(size_t size);
/* Returns 1 when the buffer went back and 0 when the address was refused; the free helpers below
   drop that result. */
int kpfree(void *addr);
void kpm_stats(PoolStats *ps);

/* ---- agent core records ---- */
#define REG_CLAIMED 0x01
#define REG_RELEASING 0x02
#define REG_UNREGISTERED 0x04

struct rykd_svc;
struct rykd_evt;

/* One slot of the reg table, not a pool record. Slots are reused, so a pointer to one cannot tell
   its present holder from an earlier one; gen can. */
struct rykd_reg {
	int pid;
	struct file *file;
	vk_service_id_t id;
	int refcount;
	u8 flags;
	int hrtbt;
	unsigned int
		gen; /* bumped at every reset: stale files and work see it */
	struct timer_list timer;
	unsigned long hb_expires;
	struct work_struct work;
	struct list_head subs;
	struct semaphore sem;
	struct rykd_svc *svc;
};

/* What an open file holds: its entry and the life of the entry it joined. */
struct rykd_file {
	struct rykd_reg *reg;
	unsigned int gen;
};

struct rykd_svc {
	struct list_head list;
	int type;
	int inst;
	char name[65];
	struct rykd_reg *reg;
};

/* One copy of an event for its waiting subscriptions, counted by refcnt; a rykd_evi is the small
   link that puts it on one subscription's queue. That asks the pool for 24 bytes a subscriber
   instead of another 368. */
struct rykd_evt {
	struct list_head list;
	int refcnt;
	int nids;
	/* A separate array of nids ids, which rykd_free_evt does not release: it frees the record's
	   own buffer only. */
	vk_service_id_t *ids;
	vk_event_t ev;
};

struct rykd_evi {
	int idx;
	struct rykd_evt *evt;
	struct rykd_evi *next;
};

struct rykd_bucket {
	struct list_head list;
	struct list_head subs;
	int code;
};

/* Carries two list links, so it can be on its owner's list and its bucket's list at once. Both
   must be undone before the record is freed, or the lists keep pointing into a reused buffer. */
struct rykd_sub {
	struct list_head owner_list;
	struct list_head bucket_list;
	int code;
	vk_service_id_t filter;
	int forwarded;
	struct rykd_evi *head, *tail;
	struct rykd_reg *owner;
	struct rykd_bucket *bucket;
};

struct l0_sendq_ent {
	struct list_head list;
	vk_event_t ev;
};

/* Pool helpers: fixed sizes, so the pool's tiers count as the layout says. */
#define RYKD_SZ_SENDQ 344
/* These sizes are a tier less the 8-byte header: 40 + 8 = 48, 96 + 8 = 104, 24 + 8 = 32, 368 + 8 =
   376, 104 + 8 = 112. A larger value would move the record to the next tier and use up buffers
   counted for another type. */
#define RYKD_SZ_EVSUBENT 40
#define RYKD_SZ_SUB 96
#define RYKD_SZ_EVI 24
#define RYKD_SZ_EVT 368
#define RYKD_SZ_SVCS 104
/* A record that outgrows its size must stop the build here: kpalloc sees only the number, and the
   record would run over the next buffer's header. */
static_assert(sizeof(struct l0_sendq_ent) <= RYKD_SZ_SENDQ);
static_assert(sizeof(struct rykd_bucket) <= RYKD_SZ_EVSUBENT);
static_assert(sizeof(struct rykd_sub) <= RYKD_SZ_SUB);
static_assert(sizeof(struct rykd_evi) <= RYKD_SZ_EVI);
static_assert(sizeof(struct rykd_evt) <= RYKD_SZ_EVT);
static_assert(sizeof(struct rykd_svc) <= RYKD_SZ_SVCS);

static inline struct l0_sendq_ent *rykd_alloc_l0_sendq(void)
{
	return (struct l0_sendq_ent *)kpalloc(RYKD_SZ_SENDQ);
}
static inline void rykd_free_l0_sendq(struct l0_sendq_ent *p)
{
	kpfree(p);
}
static inline struct rykd_bucket *rykd_alloc_evsubent(void)
{
	return (struct rykd_bucket *)kpalloc(RYKD_SZ_EVSUBENT);
}
static inline void rykd_free_evsubent(struct rykd_bucket *p)
{
	kpfree(p);
}
static inline struct rykd_sub *rykd_alloc_sub(void)
{
	return (struct rykd_sub *)kpalloc(RYKD_SZ_SUB);
}
static inline void rykd_free_sub(struct rykd_sub *p)
{
	kpfree(p);
}
static inline struct rykd_evi *rykd_alloc_evi(void)
{
	return (struct rykd_evi *)kpalloc(RYKD_SZ_EVI);
}
static inline void rykd_free_evi(struct rykd_evi *p)
{
	kpfree(p);
}
static inline struct rykd_evt *rykd_alloc_evt(void)
{
	return (struct rykd_evt *)kpalloc(RYKD_SZ_EVT);
}
static inline void rykd_free_evt(struct rykd_evt *p)
{
	kpfree(p);
}
static inline struct rykd_svc *rykd_alloc_svcs(void)
{
	return (struct rykd_svc *)kpalloc(RYKD_SZ_SVCS);
}
static inline void rykd_free_svcs(struct rykd_svc *p)
{
	kpfree(p);
}
static inline vk_service_id_t *rykd_alloc_svid_ids(int n)
{
	/* At 16 bytes an id, one id takes the 24-byte tier, 128 ids fill the largest at 2048 bytes,
	   and 129 get NULL. An n of 0 still asks for a buffer; a negative n becomes a huge size and
	   gets NULL. */
	return (vk_service_id_t *)kpalloc((size_t)n * 16);
}
static inline void rykd_free_svid_ids(vk_service_id_t *p)
{
	kpfree(p);
}

/* ---- records ---- */
static inline unsigned int node_nid(const vk_node_t *n)
{
	return n->vk_node_s._node_id;
}
static inline unsigned int node_type(const vk_node_t *n)
{
	return n->vk_node_s._node_type;
}
int vk_same_id(const vk_service_id_t *a, const vk_service_id_t *b);
int vk_filter_match(const vk_service_id_t *filter, const vk_service_id_t *id);
int vk_is_empty_id(const vk_service_id_t *id);
void vk_empty_id(vk_service_id_t *id);
int vk_format_cname(char *buf, size_t len, const vk_node_t *node);

/*
 * ---- agent core ----
 * Registrations with their heartbeats (rykd_reg.c, rykd_heart.c), the
 * services the failover manager started, subscriptions in per-code buckets
 * and the events waiting for their subscribers (rykd_events.c). One
 * spinlock, rykd_mutex, covers all of it; every record comes from the event
 * pool. Names with a leading underscore want rykd_mutex held.
 */
extern spinlock_t rykd_mutex;
extern struct rykd_reg reg[RYKD_MAXREG];
extern int nreg;
extern vk_node_t nodeid;
extern vk_service_id_t locgen;
extern struct rykd_reg *rykd_failover;
extern int rykd_running_svcs;

void rykd_core_init(void);
void rykd_core_exit(void);
void rykd_heart_init(struct rykd_reg *r, int i);
void rykd_events_init(void);
void _rykd_set_heart(struct rykd_reg *r, int period);
void _rykd_stop_heart(struct rykd_reg *r);
void _rykd_term_svc(struct rykd_reg *r);
void rykd_drop_subs(struct rykd_reg *r);
int rykd_attach(struct file *filp);
int rykd_detach(struct file *filp);
struct rykd_reg *rykd_file_reg(struct file *filp, unsigned int *gen);
void rykd_put_call(struct rykd_reg *r, unsigned int gen);
void _rykd_get_reg(struct rykd_reg *r);
void _rykd_put_reg(struct rykd_reg *r);
int do_register(struct rykd_reg *r, const ryk_reg_req *req);
int do_unregister(struct rykd_reg *r);
int do_heartbeat(struct rykd_reg *r);
/* uev is a user-space address, so the event has to be copied in rather than read through the
   pointer. */
int do_send(struct rykd_reg *r, vk_event_t __user *uev);
int do_subscribe(struct rykd_reg *r, ryk_sub_req __user *ureq);
int do_unsubscribe(struct rykd_reg *r, u64 handle);
int do_check_message(struct rykd_reg *r);
int do_get_message(struct rykd_reg *r, vk_event_t __user *uev);
int do_pre_register(struct rykd_reg *r, const ryk_reg_req *req);
int _local_event(vk_event_t *ev);
int _rykd_send_event(vk_event_t *ev);
int rykd_kernel_event(int code, const void *data, int len, int prio,
		      const vk_service_id_t *src, const vk_service_id_t *gen);
void rykd_remove_all_services(void);
void rykd_shutdown(void);

/* ---- controller link ---- */
int L0_send(vk_event_t *ev);
int L0_subscribe(int code, const vk_service_id_t *filter);
int L0_unsubscribe(int code, const vk_service_id_t *filter);
int request_mesh_and_topo_from_L0(u64 phys);
int ryk_send_event_L0(int ch);
int ryk_ch_down_callback(int ch, void *events, int count);
int ryk_ch_up_callback(int ch);
int l0ryk_init(void);
void l0ryk_exit_hb(void);
void l0ryk_exit_channels(void);
void l0ryk_exit_mesh(void);
void l0ryk_exit_proc(void);
void l0ryk_exit_queue(void);
void block_hb_2_l0_kthread(void);
void unblock_hb_2_l0_kthread(void);
void stop_hb_2_l0_kthread(void);
u32 send_hb_2_l0(void);
int rykd_hb_pid(void);
int rykd_hb_blocked(void);
int do_get_meshcoord(void __user *arg);
int do_get_meshtopo(void __user *arg);
int do_get_num_sysnodes(void __user *arg);
int do_get_sysnodes(void __user *arg);
int do_get_boot_cfg(void __user *arg);

#endif
