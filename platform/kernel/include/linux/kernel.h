/*
 * The kernel's basic helpers: printk with its levels, panic, might_sleep,
 * min/max, container_of, number parsing.
 *
 * min() and max() are the kernel's macros; a translation unit that also uses
 * the C++ library must include the library's headers first.
 */
#ifndef NK_LINUX_KERNEL_H
#define NK_LINUX_KERNEL_H

#include_next <linux/kernel.h>

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <linux/compiler.h>
#include <linux/linkage.h>
#include <linux/stringify.h>
#include <linux/types.h>
#include <asm/bug.h>

/* The levels are string literals, so they join the format with no comma: printk(KERN_ERR "x")
   passes the single string "<3>x". */
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

/* Lines without a level get this one in the node's log, as in 2.6. */
#define default_message_loglevel 4

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The 0 tells the compiler there are no arguments to check behind a va_list, only the format
   string itself. */
int vprintk(const char *fmt, va_list args)
	__attribute__((format(printf, 1, 0)));
/* Always 1, so code that asks here before printing drops no message. */
static inline int printk_ratelimit(void)
{
	return 1;
}
void dump_stack(void);

void panic(const char *fmt, ...)
	__attribute__((noreturn, format(printf, 1, 2)));

/* Reports a call that may sleep made in atomic context (a spinlock held,
 * interrupts off, interrupt context). */
void nk_might_sleep(const char *file, int line);
#define might_sleep() nk_might_sleep(__FILE__, __LINE__)
#define might_sleep_if(cond)           \
	do {                           \
		if (cond)              \
			might_sleep(); \
	} while (0)

#define ARRAY_SIZE(x) (sizeof(x) / sizeof((x)[0]))
/* a must be a power of two: ALIGN(13, 8) is 20 & ~7 = 16. The cast widens the mask to x's type;
   without it a 32-bit unsigned a would clear the upper half of a 64-bit x. */
#define ALIGN(x, a) (((x) + (a)-1) & ~((__typeof__(x))(a)-1))
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
/* Unlike ALIGN, works for a y that is no power of two: roundup(10, 6) is (15 / 6) * 6 = 12. y is
   evaluated more than once. */
#define roundup(x, y) ((((x) + ((y)-1)) / (y)) * (y))
/* A true constant condition gives an array of size 1 - 2 = -1, which does not compile; a false one
   gives size 1 and no code. */
#define BUILD_BUG_ON(condition) ((void)sizeof(char[1 - 2 * !!(condition)]))

/* ptr must point at the member inside a real type object. The cast through char * hides a wrong
   pointer type from the compiler, and a NULL ptr does not give NULL unless the member is at offset
   0. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr)-offsetof(type, member)))

#define typecheck(type, x)                     \
	({                                     \
		type __dummy;                  \
		__typeof__(x) __dummy2;        \
		(void)(&__dummy == &__dummy2); \
		1;                             \
	})

/* Each argument is evaluated once. The pointer comparison has no effect at run time; it makes the
   compiler object when x and y differ in type. */
#define min(x, y)                              \
	({                                     \
		__typeof__(x) _min1 = (x);     \
		__typeof__(y) _min2 = (y);     \
		(void)(&_min1 == &_min2);      \
		_min1 < _min2 ? _min1 : _min2; \
	})
#define max(x, y)                              \
	({                                     \
		__typeof__(x) _max1 = (x);     \
		__typeof__(y) _max2 = (y);     \
		(void)(&_max1 == &_max2);      \
		_max1 > _max2 ? _max1 : _max2; \
	})
/* Converts both values to type before comparing, so the choice of type matters: min_t(unsigned
   int, -1, 5) is 5, because -1 becomes the largest unsigned value. */
#define min_t(type, x, y)                          \
	({                                         \
		type __min1 = (x);                 \
		type __min2 = (y);                 \
		__min1 < __min2 ? __min1 : __min2; \
	})
#define max_t(type, x, y)                          \
	({                                         \
		type __max1 = (x);                 \
		type __max2 = (y);                 \
		__max1 > __max2 ? __max1 : __max2; \
	})

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp,
				   unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
	__attribute__((format(printf, 3, 0)));
int scnprintf(char *buf, size_t size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART
};
extern int oops_in_progress;

#endif
