/*
 * What the sibling Vdx modules (vdxklib, vdxipc) give the single-system-image
 * modules beside them: the shared debug mask and node numbers, IPC between
 * nodes with a fixed request header, remote memory access for replies too
 * large for a message, handler registration by number, and the per-task
 * process-table entry.
 */
#ifndef VDXSIB_VDXSIB_H
#define VDXSIB_VDXSIB_H

#include <linux/types.h>
#include <linux/sched.h>

/* vdxklib: the debug mask every Vdx module reads. */
extern unsigned long vdx_debug_mask;

/* vdxipc: the resource manager's node, its backup, the node count. */
extern int rm_node;
extern int backup_rm_node;
extern int max_nodes;
extern int hb_all;

/*
 * Every request starts with this header, filled by the IPC module. On the
 * serving node `size` is the number of bytes that arrived, whatever the
 * sender wrote there, and `sender` is a node id in 0 to max_nodes - 1.
 */
#define IPC_HEADER_SIZE 224
/* The largest request or reply a node sends or takes: a larger one is
 * refused by the sender (-EMSGSIZE) and dropped unread by the receiver. A put
 * is bounded by the mapping it goes into instead. */
#define IPC_MAX_MESSAGE (64 * 1024)
struct ipc_header {
    u64 seq;
    u32 code;
    u32 size;
    s32 sender; /* the sending node's id */
    s32 dest;
    u8 pad[200];
} __attribute__((packed));

/* Handler numbers and the codes routed to them. */
#define IPC_HANDLER_NODE_UP 257   /* void (int node): code 266 and detected node-up */
#define IPC_HANDLER_RM_SERVER 258 /* int (void *request): code 264 */
#define IPC_HANDLER_NODE_DOWN 260 /* void (int node) */
#define IPC_HANDLER_CONFIG 261 /* int (int cmd, long value, unsigned long buf): RQ_CONFIG_IOCTL */
#define IPC_HANDLER_RM_CLIENT 265 /* int (void *request): code 277 */

typedef void (*ipc_node_handler_t)(int node);
typedef int (*ipc_request_handler_t)(void *request);
typedef int (*ipc_config_handler_t)(int cmd, long value, unsigned long buf);

int ssiutil_register_handlers(int number, void *fn);
int ssiutil_unregister_handlers(int number, void *fn);

/*
 * Synchronous request: waits for the reply; 0 or a negative errno (-EHOSTDOWN
 * when the node is down, also for a request pending when it goes down). A
 * reply shorter than reply_size reads as zero past its end.
 */
int send_ipc_request(int node, int code, void *request, int size, void *reply, int reply_size);
/* Asynchronous send: returns once the message is on its way. */
int send_ipc_request_async(int node, int code, void *request, int size);
/* Answers a request a handler was given. */
int send_ipc_reply(void *request, void *reply, int size);
void ipc_get_params(int *type, int *limit);

/* Remote memory, client side: a mapping of the caller's buffer that the
 * serving node can put into. The handle is random: another node learns it
 * only from the request that carries it. */
void *map_ipc_memory(unsigned long uaddr, unsigned long len, int flags);
long count_ipc_memory(void *handle);
int build_rma_list(void *handle, u64 *list, long n);
void unmap_ipc_memory(void *handle, unsigned long uaddr);

/* Remote memory, serving side. */
struct rma_state {
    int node;
    u64 handle;
    unsigned long addr;
    unsigned long len;
    u64 list[4];
    long count;
};
int setup_rma(struct rma_state *st, int node, u64 handle, unsigned long addr, unsigned long len,
              int flags, u64 *list, long count, u64 hdr);
int ipc_rma_put(int node, unsigned long addr, void *buf, unsigned long len, struct rma_state *st);
void end_rma(struct rma_state *st, u64 handle);

/* The task's 136-byte process-table entry, or NULL. */
#define PTS_ENTRY_SIZE 136
void *ssi_pts_table_find_entry(struct task_struct *task);

#endif
