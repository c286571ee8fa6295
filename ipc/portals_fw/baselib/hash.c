/*
 * A chained hash table that doubles its buckets once it holds more entries
 * than buckets. The caller does its own locking (pid_map uses the table's
 * rwlock); allocation never sleeps, because pid_map inserts under a
 * write lock with interrupts off.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib.h"

#define HASH_INITIAL_BUCKETS 4

struct hash_table *hash_create_table(int (*compare)(void *, unsigned long),
				     u32 (*key_fn)(unsigned long))
{
	struct hash_table *t =
		(struct hash_table *)portals_mem_alloc(sizeof(*t));

	if (!t)
		return NULL;
	t->buckets = (struct hash_entry **)portals_mem_alloc(
		HASH_INITIAL_BUCKETS * sizeof(struct hash_entry *));
	if (!t->buckets) {
		portals_mem_free(t);
		return NULL;
	}
	t->nbuckets = HASH_INITIAL_BUCKETS;
	t->count = 0;
	t->compare = compare;
	t->key_fn = key_fn;
	rwlock_init(&t->lock);
	return t;
}

void hash_destroy_table(struct hash_table *t)
{
	u32 i;

	for (i = 0; i < t->nbuckets; i++) {
		struct hash_entry *e = t->buckets[i];

		while (e) {
			struct hash_entry *next = e->next;

			portals_mem_free(e);
			e = next;
		}
	}
	portals_mem_free(t->buckets);
	portals_mem_free(t);
}

/* The link that points at the entry for key, or the bucket head. */
static struct hash_entry **table_lookup(struct hash_table *t, u32 hkey,
					unsigned long key)
{
	struct hash_entry **link = &t->buckets[hkey % t->nbuckets];

	for (; *link; link = &(*link)->next) {
		if (t->compare && (*link)->key == hkey &&
		    t->compare((*link)->value, key))
			return link;
	}
	return &t->buckets[hkey % t->nbuckets];
}

static int entry_matches(struct hash_table *t, struct hash_entry *e, u32 hkey,
			 unsigned long key)
{
	return e && t->compare && e->key == hkey && t->compare(e->value, key);
}

void *hash_table_find(struct hash_table *t, unsigned long key)
{
	u32 hkey = t->key_fn(key);
	struct hash_entry **link = table_lookup(t, hkey, key);

	return entry_matches(t, *link, hkey, key) ? (*link)->value : NULL;
}

static void table_grow(struct hash_table *t)
{
	u32 n = t->nbuckets * 2, i;
	struct hash_entry **nb =
		(struct hash_entry **)portals_mem_alloc(n * sizeof(*nb));

	/* Without the larger array the table goes on with the old one: chains
	 * get longer, nothing is lost. */
	if (!nb)
		return;
	for (i = 0; i < t->nbuckets; i++) {
		struct hash_entry *e = t->buckets[i];

		while (e) {
			struct hash_entry *next = e->next;

			e->next = nb[e->key % n];
			nb[e->key % n] = e;
			e = next;
		}
	}
	portals_mem_free(t->buckets);
	t->buckets = nb;
	t->nbuckets = n;
}

int hash_table_insert(struct hash_table *t, void *value, unsigned long key)
{
	u32 hkey = t->key_fn(key);
	struct hash_entry **link = table_lookup(t, hkey, key);
	struct hash_entry *e;

	if (entry_matches(t, *link, hkey, key)) {
		(*link)->value = value;
		return 0;
	}
	e = (struct hash_entry *)portals_mem_alloc(sizeof(*e));
	if (!e)
		return -1;
	e->key = hkey;
	e->value = value;
	e->next = *link;
	*link = e;
	t->count++;
	if (t->count > t->nbuckets)
		table_grow(t);
	return 0;
}

void hash_table_remove(struct hash_table *t, unsigned long key)
{
	u32 hkey = t->key_fn(key);
	struct hash_entry **link = table_lookup(t, hkey, key);
	struct hash_entry *e = *link;

	if (!entry_matches(t, e, hkey, key))
		return;
	*link = e->next;
	portals_mem_free(e);
	t->count--;
}
