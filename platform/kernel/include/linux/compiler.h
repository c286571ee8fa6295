#ifndef NK_LINUX_COMPILER_H
#define NK_LINUX_COMPILER_H

/* The C library names a structure field __init; let it be parsed before the
 * annotation below takes the name. */
#include <stdlib.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __user
#define __kernel
#define __iomem
#define __force
#define __init
#define __exit
#define __devinit
#define __devexit
#define __initdata
#define __read_mostly
#define barrier() __asm__ __volatile__("" ::: "memory")
#define __must_check __attribute__((warn_unused_result))
#ifndef __attribute_used__
#define __attribute_used__ __attribute__((__used__))
#endif
#ifndef __attribute_const__
#define __attribute_const__ __attribute__((__const__))
#endif
#define __deprecated
#define __cold __attribute__((cold))
#define noinline __attribute__((noinline))
#define __acquires(x)
#define __releases(x)
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

#endif
