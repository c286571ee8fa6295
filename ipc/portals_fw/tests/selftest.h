/*
 * The in-kernel Portals self tests: the /dev/kb_test records, the table of
 * cases and the operations the cases share with the harness.
 */
#ifndef PTL_SELFTEST_H
#define PTL_SELFTEST_H

#include <linux/types.h>

#include "../api/ptl_api.h"
#include "../api/portals_errno.h"

#define KB_TEST_MAJOR 61

#define KB_TEST_SETUP 0xC0187600u
#define KB_TEST_RUN 0xC0387601u
#define KB_TEST_SETUP_LUSTRE 0xC0187603u
#define KB_TEST_RUN_LUSTRE 0xC0387604u

/* Setup record: ioctls 0 and 3. */
struct kb_test_setup_args {
	u32 ni;
	s32 debug;
	u64 handle_addr; /* u32 interface handle out */
	u64 id_addr;	 /* 8-byte process id out */
} __attribute__((packed));
static_assert(sizeof(struct kb_test_setup_args) == 24);
static_assert(offsetof(struct kb_test_setup_args, handle_addr) == 8);
static_assert(offsetof(struct kb_test_setup_args, id_addr) == 16);

/* Run record: ioctls 1 and 4. */
struct kb_test_run_args {
	s32 test;
	u32 ni;
	s32 server;
	s32 client;
	struct ptl_process_id target;
	s32 size;
	s32 repeat;
	s32 soffset;
	s32 coffset;
	s32 step;
	s32 timeout; /* seconds; 0 waits without limit */
	s32 lus_cmd;
	s32 lus_pgoff;
} __attribute__((packed));
static_assert(sizeof(struct kb_test_run_args) == 56);
static_assert(offsetof(struct kb_test_run_args, target) == 16);
static_assert(offsetof(struct kb_test_run_args, size) == 24);
static_assert(offsetof(struct kb_test_run_args, step) == 40);
static_assert(offsetof(struct kb_test_run_args, lus_cmd) == 48);
static_assert(offsetof(struct kb_test_run_args, lus_pgoff) == 52);

/* 0 keep waiting, -1 this side is done, anything else a failure. */
typedef int (*test_handler_t)(struct ptl_event *ev);

struct portals_test {
	const char *name;
	test_handler_t (*init_server)(u32 ni, struct ptl_process_id id,
				      int size, int offset, int repeat, u32 eq);
	test_handler_t (*init_client)(u32 ni, struct ptl_process_id target,
				      int size, int offset, int repeat, u32 eq);
	void (*fini_server)(u32 ni);
	void (*fini_client)(u32 ni);
};

extern struct portals_test portals_tests[];
extern const int num_portals_tests;

/* The fixed header-data marker every put of the cases carries. */
#define SELFTEST_HDR_DATA 0x5ca1ab1e0ddba11ULL

/* ---- shared operations ---- */
int verify(u8 *buf, u64 len);
s64 verify_iov(struct api_iov *iov, u32 count, void *(*xlate)(u64));
int alloc_region(struct ptl_md_desc *r, u64 size, int threshold, u32 options,
		 u32 eq, int offset);
void dealloc_region(struct ptl_md_desc *r);
int alloc_iov_region(struct ptl_md_desc *r, u64 size, int threshold,
		     u32 options, u32 eq, int offset);
void dealloc_iov_region(struct ptl_md_desc *r);
void print_ptl_event(struct ptl_event *ev);
void test_support_init(void);
unsigned long get_time_epoc(void);
int EQFree_check(u32 eq, const char *side);
u32 selftest_random32(void);

/* The request-and-bulk emulation behind ioctls 3 and 4. */
int setup_test_lustre(struct kb_test_setup_args *a, u32 *handle,
		      struct ptl_process_id *id);
/* Drops one setup's hold on the shared interface; the last frees it. */
void pni_release(void);
int run_test_lustre(struct kb_test_run_args *a);

#endif
