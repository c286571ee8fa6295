/*
 * Fixed handle pools. A slot is in use while its bitmap bit is set; lookups
 * read the bit without the lock, so the bit is set only once the slot index
 * is handed out and records are initialised by their owner.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "lib.h"

static u32 pool_words(u32 count)
{
	/* a pool of no slots still has one (all-clear) word to scan */
	return count ? (count - 1) / 32 + 1 : 1;
}

int lib_pool_create(struct nal_cb *nal, struct handle_pool *pool, int count,
		    u32 slot_size)
{
	u32 n = count < 0 ? 0 : (u32)count;
	u32 words;
	size_t map_bytes, bytes;
	char *mem;

	if (n > HANDLE_POOL_MAX)
		n = HANDLE_POOL_MAX;
	words = pool_words(n);
	/* the records behind the bitmap keep their natural alignment */
	map_bytes = ((size_t)words * sizeof(u32) + 15) & ~(size_t)15;
	bytes = map_bytes + (size_t)n * slot_size;
	mem = (char *)nal->cb_malloc(bytes);
	if (!mem)
		return PTL_NO_SPACE;
	memset(mem, 0, (size_t)words * sizeof(u32));
	pool->count = n;
	pool->slot_size = slot_size;
	pool->bitmap = (u32 *)mem;
	pool->slots = mem + map_bytes;
	spin_lock_init(&pool->lock);
	pool->lock_flags = 0;
	return PTL_OK;
}

void lib_pool_destroy(struct nal_cb *nal, struct handle_pool *pool)
{
	if (pool->bitmap)
		nal->cb_free(pool->bitmap);
	pool->bitmap = NULL;
	pool->slots = NULL;
	pool->count = 0;
}

u32 lib_pool_alloc(struct handle_pool *pool)
{
	unsigned long flags;
	u32 words = pool_words(pool->count);
	u32 w, index = PTL_HANDLE_NONE;

	spin_lock_irqsave(&pool->lock, flags);
	for (w = 0; w < words && w * 32 < pool->count; w++) {
		u32 word = pool->bitmap[w];
		u32 bit;

		if (word == 0xffffffffu)
			continue;
		bit = __builtin_ctz(~word);
		if (w * 32 + bit < pool->count) {
			index = w * 32 + bit;
			__atomic_store_n(&pool->bitmap[w], word | (1u << bit),
					 __ATOMIC_RELEASE);
		}
		break;
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return index;
}

void lib_pool_free_index(struct handle_pool *pool, u32 index)
{
	unsigned long flags;

	if (index >= pool->count)
		return;
	spin_lock_irqsave(&pool->lock, flags);
	__atomic_store_n(&pool->bitmap[index / 32],
			 pool->bitmap[index / 32] & ~(1u << (index % 32)),
			 __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&pool->lock, flags);
}

void lib_pool_free(struct handle_pool *pool, void *rec)
{
	lib_pool_free_index(pool, lib_pool_index(pool, rec));
}
