/*
 * Adds word counts, size orders and 32-bit rotations on top of the bit primitives of asm/bitops.h.
 */
#ifndef NK_LINUX_BITOPS_H
#define NK_LINUX_BITOPS_H

#include <asm/bitops.h>

#define BITS_TO_LONGS(bits) (((bits) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define generic_fls fls
#define generic_ffs ffs

static inline unsigned long hweight_long(unsigned long w)
{
	return hweight64(w);
}

static inline int get_bitmask_order(unsigned int count)
{
	return fls(count);
}

/* Rounds up to a power of two: 8 gives 3, while 9 has a second bit set and gives 4. A count of 0
   gives -1. */
static inline int get_count_order(unsigned int count)
{
	int order = fls(count) - 1;
	if (count & (count - 1))
		order++;
	return order;
}

static inline unsigned int rol32(unsigned int word, unsigned int shift)
{
	return (word << shift) | (word >> (32 - shift));
}

static inline unsigned int ror32(unsigned int word, unsigned int shift)
{
	return (word >> shift) | (word << (32 - shift));
}

#endif
