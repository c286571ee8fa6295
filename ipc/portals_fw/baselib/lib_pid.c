/*
 * The process-id table: which interface owns a local Portals pid. The chip
 * interrupt looks pids up, so the table's lock is always taken with
 * interrupts saved and the table is created without sleeping.
 */
#include <linux/kernel.h>
#include <linux/spinlock.h>

#include "lib.h"

struct pid_rec {
	u16 pid;
	struct nal_cb *nal;
};

struct hash_table *pid_map;
int start_hint = 16;
static int table_initialized;
static DEFINE_SPINLOCK(global_init_lock);

#define PID_DYNAMIC_FIRST 16
#define PID_LIMIT 65536
#define PID_DYNAMIC_PROBES (PID_LIMIT - PID_DYNAMIC_FIRST)

static int pid_compare(void *value, unsigned long key)
{
	return ((struct pid_rec *)value)->pid == (u16)key;
}

static u32 key_from_pid(unsigned long key)
{
	return (u32)key;
}

static int pid_table_ready(void)
{
	unsigned long flags;

	if (__atomic_load_n(&table_initialized, __ATOMIC_ACQUIRE))
		return 1;
	spin_lock_irqsave(&global_init_lock, flags);
	if (!table_initialized) {
		pid_map = hash_create_table(pid_compare, key_from_pid);
		if (pid_map)
			__atomic_store_n(&table_initialized, 1,
					 __ATOMIC_RELEASE);
	}
	spin_unlock_irqrestore(&global_init_lock, flags);
	return table_initialized;
}

/*
 * At module unload, after every interface has gone: the table lives in the
 * module's heap, which goes with the module, so a later load starts a table of
 * its own.
 */
void ptl_pid_table_release(void)
{
	unsigned long flags;

	spin_lock_irqsave(&global_init_lock, flags);
	if (table_initialized) {
		hash_destroy_table(pid_map);
		pid_map = NULL;
		__atomic_store_n(&table_initialized, 0, __ATOMIC_RELEASE);
	}
	start_hint = PID_DYNAMIC_FIRST;
	spin_unlock_irqrestore(&global_init_lock, flags);
}

static int find_free_dynamic_pid(u16 *out)
{
	int a = start_hint, i;

	start_hint = a + 1 >= PID_LIMIT ? PID_DYNAMIC_FIRST : a + 1;
	for (i = 0; i < PID_DYNAMIC_PROBES; i++) {
		if (!hash_table_find(pid_map, a)) {
			*out = (u16)a;
			return PTL_OK;
		}
		if (++a >= PID_LIMIT)
			a = PID_DYNAMIC_FIRST;
	}
	return PTL_PID_IN_USE;
}

static int assign_unused_pid(u16 req, u16 *out)
{
	if (req == PTL_PID_ANY)
		return find_free_dynamic_pid(out);
	if (req == 0)
		return PTL_PID_INVALID;
	if (hash_table_find(pid_map, req))
		return PTL_PID_IN_USE;
	*out = req;
	return PTL_OK;
}

static int ptl_pid_insert(struct nal_cb *nal, u16 pid)
{
	struct pid_rec *rec = (struct pid_rec *)portals_mem_alloc(sizeof(*rec));

	if (!rec)
		return PTL_NO_SPACE;
	rec->pid = pid;
	rec->nal = nal;
	if (hash_table_insert(pid_map, rec, pid)) {
		portals_mem_free(rec);
		return PTL_NO_SPACE;
	}
	return PTL_OK;
}

int ptl_pid_assign(struct nal_cb *nal, u16 pid, u16 *pid_out)
{
	unsigned long flags;
	u16 found = 0;
	int rc;

	if (!pid_table_ready())
		return PTL_NO_SPACE;
	write_lock_irqsave(&pid_map->lock, flags);
	rc = assign_unused_pid(pid, &found);
	if (rc == PTL_OK) {
		nal->pid = found;
		rc = ptl_pid_insert(nal, found);
		if (rc != PTL_OK)
			nal->pid = 0;
		else if (pid_out)
			*pid_out = found;
	}
	write_unlock_irqrestore(&pid_map->lock, flags);
	return rc;
}

void ptl_pid_remove(u16 pid)
{
	unsigned long flags;
	struct pid_rec *rec;

	if (!pid_table_ready())
		return;
	write_lock_irqsave(&pid_map->lock, flags);
	rec = (struct pid_rec *)hash_table_find(pid_map, pid);
	if (rec) {
		hash_table_remove(pid_map, pid);
		portals_mem_free(rec);
	}
	write_unlock_irqrestore(&pid_map->lock, flags);
}

struct nal_cb *nal_from_pid(u16 pid)
{
	unsigned long flags;
	struct pid_rec *rec;
	struct nal_cb *nal;

	if (pid == 0 || !pid_table_ready())
		return NULL;
	read_lock_irqsave(&pid_map->lock, flags);
	rec = (struct pid_rec *)hash_table_find(pid_map, pid);
	nal = rec ? rec->nal : NULL;
	read_unlock_irqrestore(&pid_map->lock, flags);
	return nal;
}

/*
 * Drops one no-on-node count of the interface that owns pid. Only a
 * user-kernel interface keeps that count in its bridge record; any other
 * bridge's record is left alone. The table's lock is held across the call,
 * so the interface cannot be closed under it (its pid goes first).
 */
void ptl_pid_w2w_deref(u16 pid)
{
	unsigned long flags;
	struct pid_rec *rec;
	struct nal_cb *nal;

	if (pid == 0 || !pid_table_ready())
		return;
	read_lock_irqsave(&pid_map->lock, flags);
	rec = (struct pid_rec *)hash_table_find(pid_map, pid);
	nal = rec ? rec->nal : NULL;
	if (nal && (nal->flags & NAL_UK_BRIDGE) && nal->bridge_private &&
	    nal->cb_no_w2w_deref)
		nal->cb_no_w2w_deref(nal->bridge_private);
	read_unlock_irqrestore(&pid_map->lock, flags);
}

void lib_w2w_peer_deref(struct nal_cb *nal, struct cookie *msg)
{
	if (msg && msg->w2w_ref)
		ptl_pid_w2w_deref(msg->w2w_pid);
}
