/*
 * atomic_t and friends. Every access goes through the compiler's atomic
 * builtins, so the operations are atomic across host threads and visible to
 * the thread sanitizer. The operations that return a value are full barriers,
 * as on x86.
 */
#ifndef NK_ASM_ATOMIC_H
#define NK_ASM_ATOMIC_H

#include <linux/compiler.h>

/* Wrapping the counter in a struct keeps plain C arithmetic from being applied to an atomic_t by
   accident: v++ or v = 3 does not compile, so callers go through the atomic_ functions generated
   below. Code that touches counter directly with ++ or += loses that protection, because its load
   and store are separate steps and an update by another thread in between is lost. */
typedef struct {
	volatile int counter;
} atomic_t;

/* The 64-bit counterpart, relying on long being 64 bits wide. It is a distinct type from atomic_t,
   so passing one to the other's functions draws a compiler diagnostic. */
typedef struct {
	volatile long counter;
} atomic64_t;

/* An alias, not a new type: a variable declared atomic_long_t may also be passed to the atomic64_
   functions, and both families act on the same counter in the same way. */
typedef atomic64_t atomic_long_t;

/* A brace initializer for the single member, usable only where a variable is defined. To change an
   existing variable use atomic_set, which stores atomically. */
#define ATOMIC_INIT(i) \
	{              \
		(i)    \
	}
#define ATOMIC64_INIT(i) \
	{                \
		(i)      \
	}
#define ATOMIC_LONG_INIT(i) ATOMIC64_INIT(i)

/* Generates one family of functions by pasting pfx onto each name; vtype is the value type and
   ttype the wrapper. The arithmetic operations take the amount first and the pointer second, while
   set, xchg, cmpxchg and add_unless take the pointer first. The _return forms give the value after
   the change, and the test forms judge that same result instead of reading again, so when several
   threads drop references from 2, exactly one dec_and_test sees 0. With a separate read after the
   decrement, both could see it. inc_and_test is true when -1 becomes 0. */
#define NK_ATOMIC_OPS(pfx, vtype, ttype)                                      \
	static inline vtype pfx##_read(const ttype *v)                        \
	{                                                                     \
		return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST);        \
	}                                                                     \
	static inline void pfx##_set(ttype *v, vtype i)                       \
	{                                                                     \
		__atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST);           \
	}                                                                     \
	static inline void pfx##_add(vtype i, ttype *v)                       \
	{                                                                     \
		__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);         \
	}                                                                     \
	static inline void pfx##_sub(vtype i, ttype *v)                       \
	{                                                                     \
		__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);         \
	}                                                                     \
	static inline void pfx##_inc(ttype *v)                                \
	{                                                                     \
		pfx##_add(1, v);                                              \
	}                                                                     \
	static inline void pfx##_dec(ttype *v)                                \
	{                                                                     \
		pfx##_sub(1, v);                                              \
	}                                                                     \
	static inline vtype pfx##_add_return(vtype i, ttype *v)               \
	{                                                                     \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);  \
	}                                                                     \
	static inline vtype pfx##_sub_return(vtype i, ttype *v)               \
	{                                                                     \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);  \
	}                                                                     \
	static inline vtype pfx##_inc_return(ttype *v)                        \
	{                                                                     \
		return pfx##_add_return(1, v);                                \
	}                                                                     \
	static inline vtype pfx##_dec_return(ttype *v)                        \
	{                                                                     \
		return pfx##_sub_return(1, v);                                \
	}                                                                     \
	static inline int pfx##_sub_and_test(vtype i, ttype *v)               \
	{                                                                     \
		return pfx##_sub_return(i, v) == 0;                           \
	}                                                                     \
	static inline int pfx##_dec_and_test(ttype *v)                        \
	{                                                                     \
		return pfx##_sub_return(1, v) == 0;                           \
	}                                                                     \
	static inline int pfx##_inc_and_test(ttype *v)                        \
	{                                                                     \
		return pfx##_add_return(1, v) == 0;                           \
	}                                                                     \
	static inline int pfx##_add_negative(vtype i, ttype *v)               \
	{                                                                     \
		return pfx##_add_return(i, v) < 0;                            \
	}                                                                     \
	static inline vtype pfx##_xchg(ttype *v, vtype n)                     \
	{                                                                     \
		return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); \
	}                                                                     \
	static inline vtype pfx##_cmpxchg(ttype *v, vtype o, vtype n)         \
	{                                                                     \
		__atomic_compare_exchange_n(&v->counter, &o, n, 0,            \
					    __ATOMIC_SEQ_CST,                 \
					    __ATOMIC_SEQ_CST);                \
		return o;                                                     \
	}                                                                     \
	static inline int pfx##_add_unless(ttype *v, vtype a, vtype u)        \
	{                                                                     \
		vtype c = pfx##_read(v);                                      \
		while (c != u) {                                              \
			if (__atomic_compare_exchange_n(                      \
				    &v->counter, &c, c + a, 0,                \
				    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))      \
				return 1;                                     \
		}                                                             \
		return 0;                                                     \
	}

/* In each family cmpxchg returns the value found, whether or not it stored: a failed exchange
   writes the current value into o, and a successful one leaves o as it was. With counter 5,
   cmpxchg(v, 5, 9) stores 9 and returns 5, while cmpxchg(v, 4, 9) stores nothing and also returns
   5, so callers compare the result with the value they expected. add_unless relies on the same
   reload: a lost race refreshes c, and the loop tests it against u again before retrying. It
   returns 1 if it added and 0 if it met u, so atomic_inc_not_zero never raises a count from 0. */
NK_ATOMIC_OPS(atomic, int, atomic_t)
NK_ATOMIC_OPS(atomic64, long, atomic64_t)
NK_ATOMIC_OPS(atomic_long, long, atomic_long_t)

#undef NK_ATOMIC_OPS

#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

/* atomic_t operations are already full barriers. */
#define smp_mb__before_atomic_dec() barrier()
#define smp_mb__after_atomic_dec() barrier()
#define smp_mb__before_atomic_inc() barrier()
#define smp_mb__after_atomic_inc() barrier()

#endif
