/*
 * Bit operations on arrays of unsigned long. The plain names are atomic (the
 * compiler's atomic builtins, so they are also atomic for the thread
 * sanitizer); the __ names are not.
 */
#ifndef NK_ASM_BITOPS_H
#define NK_ASM_BITOPS_H

#include <strings.h> /* ffs(), which has the kernel's meaning */

#include <linux/compiler.h>

/* The word and mask arithmetic below depends on this matching the real width of unsigned long. */
#define BITS_PER_LONG 64
/* Bit 70 is in word 70 / 64 = 1, under mask 1UL << 6. nr must not be negative, since the remainder
   would then give a negative shift count. Neither macro checks nr against the array's length. */
#define BITOP_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITOP_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))

static inline void set_bit(int nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(addr + BITOP_WORD(nr), BITOP_MASK(nr),
			  __ATOMIC_SEQ_CST);
}
static inline void clear_bit(int nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + BITOP_WORD(nr), ~BITOP_MASK(nr),
			   __ATOMIC_SEQ_CST);
}
static inline void change_bit(int nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(addr + BITOP_WORD(nr), BITOP_MASK(nr),
			   __ATOMIC_SEQ_CST);
}
/* Returns the bit's value from before the change, taken from the same atomic step. Of several
   threads setting a clear bit at once, exactly one gets 0, so the result can decide who owns a
   flag. */
static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_or(addr + BITOP_WORD(nr), BITOP_MASK(nr),
				  __ATOMIC_SEQ_CST) &
		BITOP_MASK(nr)) != 0;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_and(addr + BITOP_WORD(nr), ~BITOP_MASK(nr),
				   __ATOMIC_SEQ_CST) &
		BITOP_MASK(nr)) != 0;
}
static inline int test_and_change_bit(int nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_xor(addr + BITOP_WORD(nr), BITOP_MASK(nr),
				   __ATOMIC_SEQ_CST) &
		BITOP_MASK(nr)) != 0;
}
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	return (__atomic_load_n(addr + BITOP_WORD(nr), __ATOMIC_SEQ_CST) &
		BITOP_MASK(nr)) != 0;
}

/* The load and the store are separate here, so a concurrent change to any bit of the same word,
   not just bit nr, can be lost. The caller must keep other writers of that word out. */
static inline void __set_bit(int nr, volatile unsigned long *addr)
{
	addr[BITOP_WORD(nr)] = addr[BITOP_WORD(nr)] | BITOP_MASK(nr);
}
static inline void __clear_bit(int nr, volatile unsigned long *addr)
{
	addr[BITOP_WORD(nr)] = addr[BITOP_WORD(nr)] & ~BITOP_MASK(nr);
}
static inline void __change_bit(int nr, volatile unsigned long *addr)
{
	addr[BITOP_WORD(nr)] = addr[BITOP_WORD(nr)] ^ BITOP_MASK(nr);
}
static inline int __test_and_set_bit(int nr, volatile unsigned long *addr)
{
	unsigned long old = addr[BITOP_WORD(nr)];
	addr[BITOP_WORD(nr)] = old | BITOP_MASK(nr);
	return (old & BITOP_MASK(nr)) != 0;
}
static inline int __test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	unsigned long old = addr[BITOP_WORD(nr)];
	addr[BITOP_WORD(nr)] = old & ~BITOP_MASK(nr);
	return (old & BITOP_MASK(nr)) != 0;
}

/* A compiler barrier is enough because clear_bit is itself sequentially consistent. */
#define smp_mb__before_clear_bit() barrier()
#define smp_mb__after_clear_bit() barrier()

/* Index of the first set bit; undefined for 0. */
static inline unsigned long __ffs(unsigned long word)
{
	return __builtin_ctzl(word);
}
/* Index of the first zero bit; undefined for ~0. */
static inline unsigned long ffz(unsigned long word)
{
	return __builtin_ctzl(~word);
}
/* 1-based index of the last set bit, 0 for 0. */
static inline int fls(int x)
{
	/* The zero test is needed because __builtin_clz is undefined for 0. The cast makes a negative
	   x count as having bit 31 set: fls(8) is 4 and fls(-1) is 32. */
	return x ? 32 - __builtin_clz((unsigned int)x) : 0;
}
static inline int fls64(unsigned long long x)
{
	return x ? 64 - __builtin_clzll(x) : 0;
}
/* Counts from 0, unlike fls64: for 8 this gives 3 and fls64 gives 4. Undefined for 0. */
static inline unsigned long __fls(unsigned long word)
{
	return BITS_PER_LONG - 1 - __builtin_clzl(word);
}

unsigned long find_next_bit(const unsigned long *addr, unsigned long size,
			    unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
				 unsigned long offset);
#define find_first_bit(addr, size) find_next_bit((addr), (size), 0)
#define find_first_zero_bit(addr, size) find_next_zero_bit((addr), (size), 0)

static inline unsigned int hweight32(unsigned int w)
{
	return __builtin_popcount(w);
}
static inline unsigned int hweight16(unsigned int w)
{
	/* The mask drops bits above the low 16 that a wider argument may carry: 0x1ffff counts as 16,
	   not 17. */
	return __builtin_popcount(w & 0xffff);
}
static inline unsigned int hweight8(unsigned int w)
{
	return __builtin_popcount(w & 0xff);
}
static inline unsigned long hweight64(unsigned long long w)
{
	return __builtin_popcountll(w);
}

#endif
