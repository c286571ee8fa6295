/*
 * The Nautrel network abstraction layer: firmware memory regions, the
 * firmware command client, the NIC record, the message pool with its DMA
 * descriptor lists, and transmit credits. The formats shared with the chip
 * firmware are in <nautrel_fw.h>.
 */
#ifndef NTNAL_H
#define NTNAL_H

#include <linux/types.h>
#include <linux/spinlock.h>
#include <asm/atomic.h>
#include <asm/semaphore.h>

#include <nautrel_fw.h>

#include "../baselib/lib.h"
#include "../baselib/lib_data.h"

/* ---- firmware memory regions ---- */

struct fw_region {
	u64 start; /* in the region's own address space */
	u32 size;
	u32 used;
	struct fw_region *prev, *next; /* address order */
	struct fw_region *head;	       /* the head points to itself */
	spinlock_t lock;	       /* head only */
	unsigned long lock_flags;
};

struct fw_region *create_fw_region(u64 base, int size);
struct fw_region *fwalloc(struct fw_region *region, int size);
void fwfree(struct fw_region *block);
/* Frees a region whose blocks are all free again (module unload). */
void destroy_fw_region(struct fw_region *region);

extern struct fw_region *portals_hostregion;

/* Host-physical memory of the bridges, from portals_hostregion. */
void *ukbridge_malloc_phys(size_t size, void **kaddr, unsigned long *paddr);
void ukbridge_free_phys(void *handle);

/* ---- firmware command client ---- */

struct fw_ring {
	void *base;
	u32 entry_size;
	u32 entries;
	volatile u32 *cons;
	volatile u32 *prod;
};

struct fw_eq {
	u32 read;
	u32 length; /* words */
	u32 *base;
};

struct fwapi_state {
	struct fw_ring cmd;
	struct fw_ring result;
	u8 *pendings; /* host pending array of the generic process */
	u8 *tx_free;  /* transmit pending free list */
	u32 tx_free_count;
	struct semaphore tx_free_sem;
	spinlock_t tx_free_lock;
	unsigned long tx_free_flags;
	spinlock_t cmd_lock;
	unsigned long cmd_flags;
	struct fw_eq *eq; /* NT_EVENT_QUEUES; 0 is the generic queue */
	u32 ntx;
	u32 cmd_prod; /* the driver's copies */
	u32 cmd_cons;
	u32 result_cons;
};

struct ntnal_nic;

struct fw_process {
	struct ntnal_nic *nic;
	u32 index;
	struct fw_region *fw_pendings;
	u32 ntx;
	u32 npendings;
	void *host_handle;
	unsigned long host_phys;
	u8 *host_virt;
	u32 host_size;
	struct fw_region *event_region;
	unsigned long event_phys;
	u8 *event_virt;
	struct fw_region *eqcb;
};

#define NTNAL_GENERIC_PROCESS 1

/* A host physical address as the chip reaches it through the host window. */
u32 ntnal_host_window(struct ntnal_nic *nic, unsigned long phys);

void *accel_allocate_command(struct fwapi_state *st);
void *accel_try_allocate_command(struct fwapi_state *st);
void accel_publish(struct fwapi_state *st);
int accel_send_ctrl_cmd(struct ntnal_nic *nic);
void accel_get(struct fwapi_state *st, int pending, int zero);
void accel_free_pending(struct fwapi_state *st, int pending, int zero);
void ntnal_set_cam_len(struct ntnal_nic *nic, int length);
void ntnal_set_rx_pending_count(struct ntnal_nic *nic, int count);
u32 accel_check_eq(struct fwapi_state *st, int queue);
void accel_advance_eq(struct fwapi_state *st, int queue);
struct fw_region *accel_alloc_eq(struct fw_process *p, int words, int index);
struct fw_process *ntnal_allocate_process(struct ntnal_nic *nic, int index,
					  int pid, int flag, int npendings,
					  int ntx);
int ntnal_mark_process_alive(struct ntnal_nic *nic, int index);
void initialize_fwapi(struct fwapi_state *st);
int ntnal_integ_process_init(struct ntnal_nic *nic);
int ntnal_integ_nic_init(struct ntnal_nic *nic);
void init_shdr_table(u32 *table);
/*
 * The transmit pending free list: take waits for a pending where it may
 * sleep (NULL in atomic context or when interrupted); return gives one back
 * and lets the IP device restart its queue.
 */
u8 *ntnal_take_tx_pending(struct fwapi_state *st);
void ntnal_return_tx_pending(struct fwapi_state *st, u8 *pending);
void __ntnal_return_tx_pending(struct fwapi_state *st, u8 *pending);
/* The IP device restarts its transmit queue when pendings come back;
 * called with the free-list lock held. */
void ntnal_ip_tx_restart(void) __attribute__((weak));

/* ---- the NIC ---- */

/* One NIC message: 72 bytes in the message pool. */
struct ntnal_msg {
	void *resource; /* descriptor list block, host allocation, or rx context
			 */
	void (*release)(void *resource);
	u64 *desc;     /* kernel address of the descriptor list */
	u32 desc_addr; /* the list as the firmware sees it */
	u32 ndesc;     /* appended so far */
	void *rx_ctx;
	struct cookie *cookie;
	struct ntnal_private *priv;
	struct ntnal_nic *nic;
	s32 flag;      /* send: no credit taken; 1 for receives */
	u32 ndesc_max; /* descriptors the list has room for */
} __attribute__((packed));
static_assert(sizeof(struct ntnal_msg) == 72, "NIC message");

#define NTNAL_MSGS 32768

struct ntnal_nic {
	struct fw_process *generic;
	struct fw_region *generic_eq;
	struct fwapi_state *fwapi;
	u32 nid;
	u8 __iomem *chip;
	u8 __iomem *info;
	u8 __iomem *dma;
	u8 *host_virt;
	unsigned long host_phys;
	u32 fw_version;
	u32 fw_build_time;
	struct fw_region *desc_region;
	struct fw_region *fwstruct_region;
	u32 alive;
	struct handle_pool *msg_pool;
	void *(*malloc_phys)(size_t size, void **kaddr, unsigned long *paddr);
	void (*free_phys)(void *handle);
	void (*interrupt)(struct ntnal_nic *nic);
	struct proc_dir_entry *proc_nt;
	struct net_device *ip_dev; /* "nt", once created */
};

/* Per interface. */
struct ntnal_private {
	struct nal_bridge *bridge;
	struct ntnal_nic *nic;
	atomic_t refcount;
	s32 active;
	u32 debug;
	u32 generation;
	atomic_t tx_retry;
};

extern struct ntnal_nic ntnal_nic_rec;
extern struct semaphore credit_sem;
extern u32 ntnal_generation;
extern atomic_t total_msgs;

int ntnal_init(struct nal_bridge *b, u16 pid, u32 *nid, u16 *pid_out);
struct ntnal_nic *init_ntnal_hardware(int credits);
void exit_ntnal_hardware(struct ntnal_nic *nic);
int ntnal_nic_init(struct ntnal_nic *nic);
void ntnal_dma_write(struct ntnal_nic *nic, u32 offset, u32 value);

int ntnal_alignment(struct nal_cb *nal, int niov, void *iov);
void ntnal_debug(struct nal_cb *nal, u32 mask);
void ntnal_presend_check(struct nal_cb *nal);
int ntnal_get_credit(struct nal_cb *nal);
void ntnal_add_credit(void);
void ntnal_shutdown(struct nal_bridge *b);
int ntnal_deref(struct ntnal_private *p);
void ntnal_lock(void);
void ntnal_unlock(void);
void ntnal_fault(const char *fmt, ...)
	__attribute__((noreturn, format(printf, 1, 2)));

/* iovec kind 1: the entries after the first are whole 4096-byte pages */
#define NTNAL_IOV_PAGES 1

/* Moves (*ip, *op) to the entry that holds offset *op of a physical list. */
void ntnal_iov_seek(int kind, struct api_iov *iov, int niov, int *ip, u64 *op);
/*
 * Copies len bytes of a physical list from offset into dst. Kind 1 lists
 * are one segment: the entries after the first are whole pages. A list
 * shorter than asked leaves the rest as it was.
 */
void ntnal_copy_from_iov(u8 *dst, int kind, struct api_iov *iov, int niov,
			 u64 o, u64 len);

struct ntnal_msg *ntnal_allocate_message(struct ntnal_nic *nic,
					 struct ntnal_private *priv,
					 int pending, struct cookie *cookie,
					 int kind, struct api_iov *iov,
					 int niov, u64 *offset, int *iov_index,
					 u64 walk, u64 extra, int extra_desc);
void ntnal_free_message(struct ntnal_nic *nic, struct ntnal_msg *m);
u32 ntnal_msg_index(struct ntnal_nic *nic, struct ntnal_msg *m);

void ntnal_encode_transmit(struct ntnal_msg *m, u64 len, u64 offset, int index,
			   struct api_iov *iov, int niov);
void ntnal_encode_unaligned(struct ntnal_msg *m, int shift, u64 addr, u64 len,
			    int first, int last);
int ntnal_encode_unaligned_shift(struct ntnal_msg *m, int shift, u64 addr);
void ntnal_discard_region(struct ntnal_msg *m, u64 len);
/* The whole receive list of a message arriving with source alignment
 * `align` and length rlength, of which mlength bytes go into the iovec
 * from entry `index` at `offset` (the position the allocation walked to). */
void ntnal_encode_receive(struct ntnal_msg *m, int align, struct api_iov *iov,
			  int niov, int index, u64 offset, u64 mlength,
			  u64 rlength);

/* ---- transmit and receive ---- */

/* One arriving message: the rebuilt header first, so that the library can
 * read the context as the header. */
struct ntnal_rx_ctx {
	struct ptl_hdr hdr;
	u8 *pending;
	u32 index;
	/* filled by the recv slot */
	u8 *inline_data;
	s32 kind;
	s32 niov;
	struct api_iov *iov;
	spinlock_t *md_lock;
	u64 offset;
	u64 mlength;
};
static_assert(offsetof(struct ntnal_rx_ctx, hdr) == 0, "rx context");

/* The pending record at index i of the generic process. */
static inline struct nt_pending *ntnal_pending(struct fwapi_state *st, u32 i)
{
	return (struct nt_pending *)(st->pendings +
				     (size_t)i * NT_PENDING_SIZE);
}

extern int ntnal_fifo_full;

u32 ntnal_q7_nid(struct ntnal_nic *nic, u32 nid);
int ntnal_can_send(struct ntnal_nic *nic, int n);
void ntnal_fail_pending_tx(void);
u32 ntnal_get_generation(struct nal_bridge *b);
void ntnal_print_tx_limit_error(struct ptl_hdr *hdr, const char *reason);
int ntnal_integ_resend(struct nal_cb *nal, struct cookie *cookie,
		       struct ptl_hdr *hdr, u32 nid, u16 pid, int kind,
		       int niov, void *iov, u64 offset, u64 len, int flag,
		       const u8 *saved_inline);
int ntnal_base_send(struct ntnal_nic *nic, struct ptl_hdr *hdr);
void ntnal_post_list(struct fwapi_state *st, u8 code, u32 pending, u32 nid,
		     u32 count, u32 list);
void discard(struct ntnal_nic *nic, struct ntnal_rx_ctx *ctx, int inline_);
void handle_rcv_buf(struct ntnal_rx_ctx *ctx, u8 **cursor);

void ntnal_integ_interrupt_handler(struct ntnal_nic *nic);
int ntnal_integ_send(struct nal_cb *nal, void *private_, struct cookie *cookie,
		     struct ptl_hdr *hdr, u32 nid, u16 pid, int kind, int niov,
		     void *iov, u64 offset, u64 len, int flag);
int ntnal_integ_recv(struct nal_cb *nal, void *ctx, struct cookie *cookie,
		     int kind, int niov, void *iov, u64 offset, u64 mlen,
		     u64 rlen);

/* ---- IP over the interconnect: the network device "nt" ---- */

#define NTNAL_IP_MTU 16000
#define NTNAL_IP_HDR_ROOM 28 /* reserved in front of a receive buffer */

struct sk_buff;
struct net_device;

extern struct net_device ntnal_ip_dev;
extern u32 nt_debug_level;
extern int skb_alloc_fail;
extern int tx_while_stopped;
extern int ntip_rx_fifo_errors;

int ntnal_ip_init(struct ntnal_nic *nic);
void ntnal_ip_free(struct ntnal_nic *nic);
void ntnal_ip_tx_end(struct ntnal_nic *nic, u32 pending);
void ntnal_ip_rx(struct ntnal_nic *nic, u32 slot);
void ntnal_ip_rx_refill(struct ntnal_nic *nic);

/* The slice of a formatted /proc text a read asks for. */
int proc_slice(char *page, char **start, off_t off, int count, int *eof,
	       int len);

#endif
