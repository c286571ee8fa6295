/*
 * What the request-and-bulk self test's source files share: selflustre.c
 * (memory, pages, the shared interface), selflustre_srv.c (the server) and
 * selflustre_cli.c (the client and the run).
 */
#ifndef SELFLUSTRE_H
#define SELFLUSTRE_H

#include <linux/mutex.h>

#include "selftest.h"

#define OST_REQUEST_PORTAL 6
#define OST_BULK_PORTAL 8
#define OST_TESTREQSIZE 256
#define OST_MSG_HDR 96 /* the body starts here */
#define OST_NBUFS 64
#define OST_BUFSIZE 8192
#define OST_NTHREADS 20
#define OST_REPOST_LEVEL 32
#define OST_MAX_BULK (1 << 20) /* the largest payload a request may name */
#define PTLRPC_MAGIC 0xF00D

/* segment list, physical, no START, UNLINK event */
#define BULK_MD_OPTIONS 0x10460
/* put, maximum size, no START, UNLINK event */
#define RQBD_MD_OPTIONS 0x10481
#define REQ_MD_OPTIONS 0x10400 /* no START, UNLINK event */

#define ACK_REQ 0
#define NO_ACK 1
#define AFTER 1

/* How long teardown waits for the network to hand back what it holds. */
#define LUS_DRAIN_WAIT (10 * HZ)

struct ptlrpc_cb_id {
	void (*cbid_fn)(struct ptl_event *ev);
	void *cbid_arg;
};
static_assert(sizeof(struct ptlrpc_cb_id) == 16);

struct ptlrpc_request_buffer_desc;
struct ptlrpc_bulk_desc;

/* The request message, as sent and as it lies in a server buffer. */
struct ptlrpc_request {
	struct list_head rq_list; /* server: its request queue */
	u32 rq_magic;
	u32 rq_cmd; /* 1 the server puts, 0 it gets */
	s32 rq_size;
	s32 rq_offset; /* of the payload in its first page */
	u32 rq_reqlen; /* 256; server: the received length */
	u32 rq_pad;
	struct ptlrpc_cb_id rq_cbid;   /* client */
	struct ptl_process_id rq_self; /* the client */
	struct ptl_process_id rq_peer; /* the server */
	u32 rq_md_h;
	u32 rq_xid;
	struct ptlrpc_request_buffer_desc *rq_rqbd; /* server */
	struct ptlrpc_bulk_desc *rq_bulk;
	u8 rq_body[OST_TESTREQSIZE - OST_MSG_HDR];
};
static_assert(sizeof(struct ptlrpc_request) == OST_TESTREQSIZE);
static_assert(offsetof(struct ptlrpc_request, rq_magic) == 16);
static_assert(offsetof(struct ptlrpc_request, rq_cmd) == 20);
static_assert(offsetof(struct ptlrpc_request, rq_size) == 24);
static_assert(offsetof(struct ptlrpc_request, rq_offset) == 28);
static_assert(offsetof(struct ptlrpc_request, rq_reqlen) == 32);
static_assert(offsetof(struct ptlrpc_request, rq_cbid) == 40);
static_assert(offsetof(struct ptlrpc_request, rq_self) == 56);
static_assert(offsetof(struct ptlrpc_request, rq_peer) == 64);
static_assert(offsetof(struct ptlrpc_request, rq_md_h) == 72);
static_assert(offsetof(struct ptlrpc_request, rq_xid) == 76);
static_assert(offsetof(struct ptlrpc_request, rq_rqbd) == 80);
static_assert(offsetof(struct ptlrpc_request, rq_bulk) == 88);
static_assert(offsetof(struct ptlrpc_request, rq_body) == OST_MSG_HDR);

struct osc_progress {
	int nreqs;
	int completed;
	int msgs_out; /* request messages the network still holds */
	wait_queue_head_t waitq;
};

struct ptlrpc_bulk_desc {
	int bd_portal;
	struct ptlrpc_request *bd_req;
	wait_queue_head_t bd_waitq;
	struct ptlrpc_cb_id bd_cbid;
	int bd_index;
	u32 bd_md_h;
	struct api_iov *bd_iov;
	int bd_iov_count; /* pages held; 0 once the network let go */
	struct page **bd_pages;
	struct osc_progress *bd_progress;
};

struct ptlrpc_request_buffer_desc {
	struct ptlrpc_cb_id rqbd_cbid;
	u32 rqbd_md_h;
	int rqbd_unlinked;
	int rqbd_avail;
	int rqbd_refcount; /* its requests in progress */
	int rqbd_index;
	int rqbd_posted;
	u8 *rqbd_buffer;
};

/* The shared interface and its queue. */
extern u32 pni;
extern u32 pni_eq_h;
extern int pni_refcnt;
extern struct mutex pni_lock;
extern int lus_debug;

static inline const char *err_name(int rc)
{
	return rc >= 0 && rc <= PTL_MAX_ERRNO ? ptl_err_str[rc] : "?";
}

void *obd_alloc(int size, const char *name, int line);
void obd_free(void *p, int size, const char *name);
#define OBD_ALLOC(ptr, size, name) \
	((ptr) = (typeof(ptr))obd_alloc((size), (name), __LINE__))
#define OBD_FREE(ptr, size, name)                \
	do {                                     \
		obd_free((ptr), (size), (name)); \
		(ptr) = NULL;                    \
	} while (0)

/* pages and the shared interface (selflustre.c) */
void *phys_xlate(u64 phys);
void dealloc_phys_iov_region_cfs(struct ptlrpc_bulk_desc *desc);
int alloc_phys_iov_region_cfs(struct ptl_md_desc *md,
			      struct ptlrpc_bulk_desc *desc, int size,
			      int offset);

/* server (selflustre_srv.c) */
void request_in_callback(struct ptl_event *ev);
void server_bulk_callback(struct ptl_event *ev);
int ost_setup(void);
void ost_shutdown(void);

/* client (selflustre_cli.c) */
void request_out_callback(struct ptl_event *ev);
void client_bulk_callback(struct ptl_event *ev);

#endif
