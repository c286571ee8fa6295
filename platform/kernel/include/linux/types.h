/*
 * Kernel basic types. The C library's own headers include <linux/types.h> too,
 * so the system's definitions come first and the kernel-only names follow.
 */
#ifndef NK_LINUX_TYPES_H
#define NK_LINUX_TYPES_H

#include_next <linux/types.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef unsigned int gfp_t;
typedef u64 dma_addr_t;
typedef unsigned long phys_addr_t;

#endif
