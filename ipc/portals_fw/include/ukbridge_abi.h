/*
 * Records that cross device major 62: the ioctl header of register and
 * forward, the register's argument and reply, and the event-queue records
 * that the bridge itself serves (API 16 and 41). The user-level library
 * builds the same bytes, so the header uses only the C types whose sizes
 * both sides agree on (x86-64, and the same layout for 32-bit callers).
 */
#ifndef UKBRIDGE_ABI_H
#define UKBRIDGE_ABI_H

#include <stddef.h>

#define UKBRIDGE_IOC_TYPE 'u'
#define UKBRIDGE_REGISTER 0xC0287500u
#define UKBRIDGE_FORWARD 0xC0287501u
#define UKBRIDGE_EQ_ATTACH 0xC0087502u

#define UKBRIDGE_MAX_ARGS 256
#define UKBRIDGE_MAX_REPLY 128
#define UKBRIDGE_INIT_ARGS 44
#define UKBRIDGE_INIT_REPLY 40

/* The library version this bridge speaks: 3.2.1; only the major is checked. */
#define UKBRIDGE_VERSION 0x03020001u

struct ukbridge_fwd_header {
	unsigned long long args;
	unsigned long long args_len;
	unsigned long long ret;
	unsigned long long ret_len;
	int api;
	unsigned int unused;
} __attribute__((packed));
static_assert(sizeof(struct ukbridge_fwd_header) == 40, "fwd header");
static_assert(offsetof(struct ukbridge_fwd_header, ret) == 16, "fwd header");
static_assert(offsetof(struct ukbridge_fwd_header, api) == 32, "fwd header");

struct ukbridge_limits {
	unsigned int words[8];
} __attribute__((packed));
static_assert(sizeof(struct ukbridge_limits) == 32, "limits");

struct ptl_ni_init_args {
	unsigned short pid;
	unsigned short unused;
	struct ukbridge_limits limits;
	unsigned int nal;
	unsigned int version;
} __attribute__((packed));
static_assert(sizeof(struct ptl_ni_init_args) == 44, "init args");
static_assert(offsetof(struct ptl_ni_init_args, limits) == 4, "init args");
static_assert(offsetof(struct ptl_ni_init_args, nal) == 36, "init args");
static_assert(offsetof(struct ptl_ni_init_args, version) == 40, "init args");

struct ukbridge_init_reply {
	struct ukbridge_limits limits;
	int rc;
	unsigned int cpu_khz;
} __attribute__((packed));
static_assert(sizeof(struct ukbridge_init_reply) == 40, "init reply");
static_assert(offsetof(struct ukbridge_init_reply, rc) == 32, "init reply");

/* API 16: allocate an event queue mapped into the caller. */
struct ukbridge_eqalloc_args {
	unsigned int ni;
	unsigned int unused0;
	int count;
	unsigned char unused1[16];
	int ring_bytes;
	unsigned long long callback;
} __attribute__((packed));
static_assert(sizeof(struct ukbridge_eqalloc_args) == 40, "eq alloc args");
static_assert(offsetof(struct ukbridge_eqalloc_args, count) == 8,
	      "eq alloc args");
static_assert(offsetof(struct ukbridge_eqalloc_args, ring_bytes) == 28,
	      "eq alloc args");
static_assert(offsetof(struct ukbridge_eqalloc_args, callback) == 32,
	      "eq alloc args");

struct ukbridge_eq_reply {
	int rc;
	unsigned int handle;
	long long fd;
	unsigned long long unused;
	unsigned long long uaddr;
} __attribute__((packed));
static_assert(sizeof(struct ukbridge_eq_reply) == 32, "eq reply");
static_assert(offsetof(struct ukbridge_eq_reply, fd) == 8, "eq reply");
static_assert(offsetof(struct ukbridge_eq_reply, uaddr) == 24, "eq reply");

/* API 41: connect a restored queue to the mapping a restart re-created. */
struct ukbridge_eqconnect_args {
	unsigned int handle;
	unsigned int sequence;
	unsigned int unused;
	int refcount;
	unsigned long long count;
	unsigned long long uaddr;
	int ring_bytes;
} __attribute__((packed));
static_assert(sizeof(struct ukbridge_eqconnect_args) == 36, "eq connect args");
static_assert(offsetof(struct ukbridge_eqconnect_args, refcount) == 12,
	      "eq connect args");
static_assert(offsetof(struct ukbridge_eqconnect_args, count) == 16,
	      "eq connect args");
static_assert(offsetof(struct ukbridge_eqconnect_args, uaddr) == 24,
	      "eq connect args");
static_assert(offsetof(struct ukbridge_eqconnect_args, ring_bytes) == 32,
	      "eq connect args");

#endif
