/*
 * The Nautrel layer's core: registration in the layer table, the one-time
 * chip bring-up, the NIC record, the message pool with its DMA descriptor
 * lists and their encoders, transmit credits, the alignment, debug and
 * pre-send slots, the interface shutdown hook and the fault routine.
 */
#include <linux/kernel.h>
#include <linux/bootmem.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/proc_fs.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/nautrel.h>
#include <asm/page.h>

#include "ntnal.h"
#include "vozu.h"
#include "ptl_trace.h"

struct ntnal_nic ntnal_nic_rec;
struct fw_region *portals_hostregion;
struct semaphore credit_sem;
u32 ntnal_generation;
atomic_t total_msgs;

static DECLARE_MUTEX(nic_init_sem);
static int initialized;

/*
 * How far the bring-up got. A bring-up that fails part way keeps what it
 * finished, and the next attempt starts at the step that failed: the
 * firmware steps (process, event queue, CAM length, MARK_ALIVE) are not
 * repeatable and run once. Unloading the module takes everything down.
 */
enum ntnal_stage {
	NTNAL_UP_NONE,
	NTNAL_UP_HOST,	   /* host region, windows, own nid */
	NTNAL_UP_REGIONS,  /* descriptor-list and firmware-structure regions */
	NTNAL_UP_FIRMWARE, /* the firmware side is set up */
	NTNAL_UP_POOL,	   /* message pool */
	NTNAL_UP_IRQ,	   /* interrupt hooked */
};
static enum ntnal_stage ntnal_up;

void ntnal_fault(const char *fmt, ...)
{
	char buf[256];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	panic("%s", buf);
}

void ntnal_lock(void)
{
}

void ntnal_unlock(void)
{
}

void ntnal_dma_write(struct ntnal_nic *nic, u32 offset, u32 value)
{
	writel(value, nic->dma + offset);
}

/* ---- message pool ---- */

#define NTNAL_POOL_HEADER 128
#define NTNAL_POOL_BITMAP 4096
static_assert(sizeof(struct handle_pool) <= NTNAL_POOL_HEADER, "pool header");
static_assert(NTNAL_MSGS / 8 == NTNAL_POOL_BITMAP, "pool bitmap");

static struct handle_pool *ntnal_pool_create(void)
{
	size_t bytes = NTNAL_POOL_HEADER + NTNAL_POOL_BITMAP +
		       (size_t)NTNAL_MSGS * sizeof(struct ntnal_msg);
	char *mem = (char *)__portals_mem_alloc(bytes);
	struct handle_pool *pool = (struct handle_pool *)mem;

	if (!mem)
		return NULL;
	pool->count = NTNAL_MSGS;
	pool->slot_size = sizeof(struct ntnal_msg);
	pool->bitmap = (u32 *)(mem + NTNAL_POOL_HEADER);
	pool->slots = mem + NTNAL_POOL_HEADER + NTNAL_POOL_BITMAP;
	spin_lock_init(&pool->lock);
	return pool;
}

u32 ntnal_msg_index(struct ntnal_nic *nic, struct ntnal_msg *m)
{
	return lib_pool_index(nic->msg_pool, m);
}

int ntnal_deref(struct ntnal_private *p)
{
	if (!atomic_dec_and_test(&p->refcount))
		return 0;
	portals_mem_free(p);
	return 1;
}

/* Moves (i, o) to the entry that holds offset o; kind 1 skips whole pages. */
void ntnal_iov_seek(int kind, struct api_iov *iov, int niov, int *ip, u64 *op)
{
	int i = 0;
	u64 o = *op;

	while (i < niov && o >= iov[i].len) {
		o -= iov[i].len;
		i++;
		if (kind == NTNAL_IOV_PAGES && i == 1 && niov > 1) {
			u64 skip = o / 4096;

			if (skip > (u64)(niov - 1))
				skip = niov - 1;
			i += (int)skip;
			o -= skip * 4096;
		}
	}
	*ip = i;
	*op = o;
}

/* Descriptors a walk of len bytes from entry i at offset o needs: one per
 * piece, cut where the send encoder cuts. */
static u32 ntnal_count_pieces(struct api_iov *iov, int niov, int i, u64 o,
			      u64 len)
{
	u32 d = 0;

	while (len > 0 && i < niov) {
		u64 addr = iov[i].base + o;
		u64 piece = iov[i].len - o;
		u64 lim = NT_SEND_PIECE_MAX - (addr & 3);

		if (piece > len)
			piece = len;
		if (piece > lim)
			piece = lim;
		if (piece) {
			d++;
			len -= piece;
		}
		o += piece;
		if (o >= iov[i].len) {
			i++;
			o = 0;
		}
	}
	return d;
}

struct ntnal_msg *ntnal_allocate_message(struct ntnal_nic *nic,
					 struct ntnal_private *priv,
					 int pending, struct cookie *cookie,
					 int kind, struct api_iov *iov,
					 int niov, u64 *offset, int *iov_index,
					 u64 walk, u64 extra, int extra_desc)
{
	struct handle_pool *pool = nic->msg_pool;
	struct ntnal_msg *m;
	u32 idx, d;
	size_t bytes;

	idx = lib_pool_alloc(pool);
	if (idx == PTL_HANDLE_NONE) {
		ptl_trace(NULL, "!FWMSG", 0);
		return NULL;
	}
	m = (struct ntnal_msg *)((char *)pool->slots +
				 (size_t)idx * pool->slot_size);
	memset(m, 0, sizeof(*m));
	m->cookie = cookie;
	m->priv = priv;
	if (priv)
		atomic_inc(&priv->refcount);
	m->nic = nic;

	d = (u32)extra_desc + (extra ? (u32)(extra / 262140 + 1) : 0);
	if (walk > 0) {
		ntnal_iov_seek(kind, iov, niov, iov_index, offset);
		d += ntnal_count_pieces(iov, niov, *iov_index, *offset, walk);
	}
	atomic_inc(&total_msgs);
	if (!d)
		return m;

	bytes = 8 * (size_t)d;
	m->resource = fwalloc(nic->desc_region, (int)bytes);
	if (m->resource) {
		struct fw_region *blk = (struct fw_region *)m->resource;

		m->release = (void (*)(void *))fwfree;
		m->desc = (u64 *)(nic->chip + blk->start);
		m->desc_addr = NT_CHIP_LOCAL(blk->start);
	} else {
		void *kaddr = NULL;
		unsigned long paddr = 0;

		if (lus_portals_debug)
			lus_portals_debug(0x400, 0x4000, __FILE__,
					  "ntnal_allocate_message", __LINE__, 0,
					  "%s: falling back to host region.  "
					  "%d sends need %d bytes\n",
					  "ntnal_allocate_message",
					  atomic_read(&total_msgs), (int)bytes);
		ptl_trace(NULL, "AllocMHR", 2, (u64)atomic_read(&total_msgs),
			  (u64)bytes);
		m->resource = nic->malloc_phys(bytes, &kaddr, &paddr);
		if (!m->resource) {
			lib_pool_free_index(pool, idx);
			if (priv)
				ntnal_deref(priv);
			ptl_trace(NULL, "!DMASPC", 1, (u64)bytes);
			return NULL;
		}
		m->release = nic->free_phys;
		m->desc = (u64 *)kaddr;
		m->desc_addr = ntnal_host_window(nic, paddr);
	}
	m->ndesc_max = d;
	return m;
}

void ntnal_free_message(struct ntnal_nic *nic, struct ntnal_msg *m)
{
	if (m->resource && m->release)
		m->release(m->resource);
	m->resource = NULL;
	lib_pool_free_index(nic->msg_pool, ntnal_msg_index(nic, m));
}

/* ---- DMA descriptors ---- */

/* The list was sized when the message was allocated; running past it would
 * write over a neighbour's list. */
static void ntnal_append(struct ntnal_msg *m, u64 d)
{
	if (m->ndesc >= m->ndesc_max)
		ntnal_fault("ntnal: DMA descriptor list overrun (%u of %u)\n",
			    m->ndesc + 1, m->ndesc_max);
	writeq(d, &m->desc[m->ndesc]);
	m->ndesc++;
}

void ntnal_encode_transmit(struct ntnal_msg *m, u64 len, u64 o, int i,
			   struct api_iov *iov, int niov)
{
	if (!len)
		return;
	if (i < 0 || i >= niov || o >= iov[i].len)
		ntnal_fault("ntnal: tx DMA vector invalid\n");
	while (i < niov && len > 0) {
		u64 addr = iov[i].base + o;
		u64 a = addr & 3;
		u64 piece = iov[i].len - o;
		u64 words;

		if (piece > len)
			piece = len;
		if (piece + a > NT_SEND_PIECE_MAX)
			piece = NT_SEND_PIECE_MAX - a;
		o += piece;
		if (o >= iov[i].len) {
			i++;
			o = 0;
		}
		if (!piece)
			continue;
		words = (piece + a + 3) / 4;
		len -= piece;
		ntnal_append(m, NT_DESC(len ? NT_DK_MORE : NT_DK_SEND_LAST, 0,
					words - 1, addr >> 2));
	}
	if (len > 0)
		ntnal_fault("ntnal: tx DMA not encoded due to iov index out of "
			    "bounds\n");
}

void ntnal_encode_unaligned(struct ntnal_msg *m, int s, u64 addr, u64 n,
			    int first, int last)
{
	u32 f = addr & 3;
	u64 t = f + n;
	u32 tail = t & 3;
	s64 mid = ((s64)(t & ~3ULL) - (s64)((4 - f) & 3)) / 4;

	if (f != 0 && t > 3 && first) {
		ntnal_append(m, NT_DESC((t == 4 && last) ? NT_DK_PART_LAST
							 : NT_DK_PART_MORE,
					s, 16 - (1 << f), addr >> 2));
		addr += 4;
	}
	while (mid > 0) {
		u64 c = mid > NT_RECV_DESC_WORDS ? NT_RECV_DESC_WORDS
						 : (u64)mid;
		int end;

		mid -= (s64)c;
		end = tail == 0 && mid == 0;
		ntnal_append(m,
			     NT_DESC(end && last ? NT_DK_RECV_LAST : NT_DK_MORE,
				     s, c - 1, addr >> 2));
		addr += 4 * c;
	}
	/*
	 * The partial last word is written whenever there is one: when the
	 * message was truncated, discard descriptors follow it and it is not
	 * the last of the list.
	 */
	if (tail > 0) {
		u32 mask = (1u << tail) - 1;

		if (t <= 3)
			mask ^= (1u << f) - 1;
		if (tail <= (u32)s)
			mask |= NT_DESC_MASK_CARRY;
		ntnal_append(m,
			     NT_DESC(last ? NT_DK_PART_LAST : NT_DK_PART_MORE,
				     s, mask, addr >> 2));
	}
}

int ntnal_encode_unaligned_shift(struct ntnal_msg *m, int s, u64 addr)
{
	int f = addr & 3;

	if (s > f) {
		ntnal_append(m, NT_DESC(NT_DK_PART_MORE, f - s + 4, 0, 0));
		return f - s + 4;
	}
	return f - s;
}

void ntnal_discard_region(struct ntnal_msg *m, u64 n)
{
	u64 w = n / 4;

	while (w > 0) {
		u64 c = w > NT_RECV_DESC_WORDS ? NT_RECV_DESC_WORDS : w;

		ntnal_append(m,
			     NT_DESC(c == w ? NT_DK_SKIP_LAST : NT_DK_SKIP_MORE,
				     0, c - 1, 0));
		w -= c;
	}
}

void ntnal_encode_receive(struct ntnal_msg *m, int align, struct api_iov *iov,
			  int niov, int i, u64 o, u64 mlength, u64 rlength)
{
	/* without data the first word is not taken by a data descriptor */
	u64 taken = mlength ? (mlength + align + 3) & ~3ULL : 0;
	u64 discard = ((rlength + align + 3) & ~3ULL) - taken;
	u64 left = mlength;
	int first = 1;
	int shift;

	if (mlength) {
		if (i < 0 || i >= niov || o >= iov[i].len)
			ntnal_fault("ntnal: rx DMA vector invalid\n");
		shift = ntnal_encode_unaligned_shift(m, align, iov[i].base + o);
		for (; left > 0 && i < niov; i++, o = 0) {
			u64 piece = iov[i].len - o;

			if (piece > left)
				piece = left;
			if (!piece)
				continue;
			left -= piece;
			/* the list ends with the data unless discards follow */
			ntnal_encode_unaligned(m, shift, iov[i].base + o, piece,
					       first,
					       left == 0 && discard == 0);
			first = 0;
		}
		if (left > 0)
			ntnal_fault("ntnal: rx DMA not encoded due to iov "
				    "index out of bounds\n");
	}
	if (discard)
		ntnal_discard_region(m, discard);
}

/* ---- interface slots ---- */

int ntnal_alignment(struct nal_cb *nal, int niov, void *iovp)
{
	struct api_iov *iov = (struct api_iov *)iovp;
	int i;

	if (niov <= 1)
		return PTL_OK;
	if (((iov[0].base + iov[0].len) & 3) || (iov[niov - 1].base & 3))
		return PTL_VAL_FAILED;
	for (i = 1; i < niov - 1; i++)
		if ((iov[i].base | iov[i].len) & 3)
			return PTL_VAL_FAILED;
	return PTL_OK;
}

void ntnal_debug(struct nal_cb *nal, u32 mask)
{
	struct ntnal_private *p =
		(struct ntnal_private *)nal->nal_bridge->layer_private;

	if (p)
		p->debug = mask;
}

int ntnal_get_credit(struct nal_cb *nal)
{
	if (!down_trylock(&credit_sem))
		return PTL_OK;
	if (irqs_disabled() || in_interrupt()) {
		ptl_trace(NULL, "CredAgn", 3, (u64)irqs_disabled(),
			  (u64)hardirq_count(), (u64)softirq_count());
		return PTL_AGAIN;
	}
	if (nal && nal->cb_wait_for_credit)
		return nal->cb_wait_for_credit(&credit_sem);
	if (down_interruptible(&credit_sem)) {
		ptl_trace(NULL, "CredIntr", 0);
		return PTL_AGAIN;
	}
	return PTL_OK;
}

void ntnal_add_credit(void)
{
	up(&credit_sem);
}

void ntnal_presend_check(struct nal_cb *nal)
{
	int tries, rc = PTL_AGAIN;

	for (tries = 0; tries < 1000 && rc == PTL_AGAIN; tries++)
		rc = ntnal_get_credit(nal);
	if (rc == PTL_OK)
		ntnal_add_credit();
	else
		ptl_trace(NULL, "NTNpschk", 2, (u64)rc, (u64)tries);
}

void ntnal_shutdown(struct nal_bridge *b)
{
	struct ntnal_private *p = (struct ntnal_private *)b->layer_private;
	unsigned long flags;

	write_lock_irqsave(&ptl_interrupt_lock, flags);
	if (p) {
		p->active = 0;
		vozu_shutdown(b->nal_cb);
		/* Messages still naming the record outlive the bridge. */
		p->bridge = NULL;
		if (ntnal_deref(p))
			b->layer_private = NULL;
	}
	ptl_pid_remove(b->nal_cb->pid);
	write_unlock_irqrestore(&ptl_interrupt_lock, flags);
}

/* A successful init whose lib_init then failed: the interface never came
 * to be, and its pid is not ours to remove. */
static void ntnal_init_undo(struct nal_bridge *b)
{
	struct ntnal_private *p = (struct ntnal_private *)b->layer_private;

	if (!p)
		return;
	p->active = 0;
	if (ntnal_deref(p))
		b->layer_private = NULL;
}

int ntnal_init(struct nal_bridge *b, u16 pid, u32 *nid, u16 *pid_out)
{
	struct nal_cb *nal = b->nal_cb;
	struct ntnal_private *p;
	struct ntnal_nic *nic;

	p = (struct ntnal_private *)portals_mem_alloc(sizeof(*p));
	if (!p)
		return PTL_NO_SPACE;
	nic = init_ntnal_hardware(portals_user_tx_credits);
	if (!nic) {
		portals_mem_free(p);
		return PTL_NO_SPACE;
	}

	nal->cb_send = ntnal_integ_send;
	nal->cb_recv = ntnal_integ_recv;
	nal->cb_w2w_send = NULL;
	nal->cb_w2w_recv = NULL;
	nal->physical = 1;
	nal->cb_alignment = ntnal_alignment;
	nal->cb_presend_check = ntnal_presend_check;
	nal->cb_debug = ntnal_debug;
	spin_lock_init(&nal->nal_lock);
	nal->nal_lock_flags = 0;
	b->shutdown = ntnal_shutdown;
	b->init_undo = ntnal_init_undo;

	p->bridge = b;
	p->nic = nic;
	p->active = 1;
	b->layer_private = p;
	p->generation = ntnal_generation++;
	atomic_set(&p->refcount, 1);

	*nid = nic->nid;
	*pid_out = pid;
	if (lus_portals_debug)
		lus_portals_debug(0x400, 0x4000, __FILE__, "ntnal_init",
				  __LINE__, 0,
				  "ntnal registration: nid %d pid %d %lx\n",
				  nic->nid, pid, (unsigned long)p);
	return PTL_OK;
}

/* ---- bring-up ---- */

int ntnal_nic_init(struct ntnal_nic *nic)
{
	u8 __iomem *info;

	nic->alive = 0;
	if (ntnal_up < NTNAL_UP_REGIONS) {
		nic->desc_region =
			create_fw_region(NT_DESC_REGION, NT_DESC_REGION_SIZE);
		nic->fwstruct_region =
			create_fw_region(NT_FWSTRUCT_PHYS, NT_FWSTRUCT_SIZE);
		if (!nic->desc_region || !nic->fwstruct_region) {
			destroy_fw_region(nic->desc_region);
			destroy_fw_region(nic->fwstruct_region);
			nic->desc_region = nic->fwstruct_region = NULL;
			return 2;
		}
		ntnal_up = NTNAL_UP_REGIONS;
	}

	info = nic->chip + NT_INFO_BLOCK;
	nic->info = info;
	nic->fw_version = readl(info + NT_INFO_VERSION);
	nic->fw_build_time = readl(info + NT_INFO_BUILD_TIME);
	writel((u32)(unsigned long)ptl_trace_buf, info + NT_INFO_TRACE_PHYS);
	writel((u32)ptl_trace_nslots, info + NT_INFO_TRACE_SLOTS);
	writel(1, info + NT_INFO_TRACE_ENABLE);

	if (ntnal_up < NTNAL_UP_FIRMWARE) {
		ntnal_integ_nic_init(nic);
		ntnal_up = NTNAL_UP_FIRMWARE;
	}

	nic->msg_pool = ntnal_pool_create();
	ptl_trace(NULL, "NTNInit", 1, (u64)(unsigned long)nic->msg_pool);
	return nic->msg_pool ? 0 : 2;
}

static void ntnal_irq(void *dev)
{
	struct ntnal_nic *nic = (struct ntnal_nic *)dev;

	nic->interrupt(nic);
}

struct ntnal_nic *init_ntnal_hardware(int credits)
{
	struct ntnal_nic *nic = &ntnal_nic_rec;

	down(&nic_init_sem);
	if (initialized) {
		up(&nic_init_sem);
		return nic;
	}

	if (ntnal_up < NTNAL_UP_HOST) {
		/* The first 8 bytes of the reserved host memory are never
		 * handed out. */
		if (portals_host_memory && portals_host_size > 8 &&
		    portals_host_size <= 0x7FFFFFFF)
			portals_hostregion =
				create_fw_region(portals_host_memory + 8,
						 (int)portals_host_size - 8);
		nic->chip = (u8 __iomem *)ioremap_nocache(NT_CHIP_PHYS,
							  NT_CHIP_SIZE);
		nic->dma =
			(u8 __iomem *)ioremap_nocache(NT_DMA_PHYS, NT_DMA_SIZE);
		if (!portals_hostregion || !nic->chip || !nic->dma) {
			printk("Unable to initialize NTNAL nic\n");
			if (nic->chip)
				iounmap(nic->chip);
			if (nic->dma)
				iounmap(nic->dma);
			destroy_fw_region(portals_hostregion);
			portals_hostregion = NULL;
			memset(nic, 0, sizeof(*nic));
			up(&nic_init_sem);
			return NULL;
		}
		nic->host_virt = (u8 *)portals_host_memory;
		nic->host_phys = __pa(portals_host_memory);
		nic->malloc_phys = ukbridge_malloc_phys;
		nic->free_phys = ukbridge_free_phys;
		printk("%s: Nautrel phys %lx mapped to kernel virt %p\n",
		       "init_ntnal_hardware", NT_CHIP_PHYS, nic->chip);
		printk("%s: DMA     phys %lx mapped to kernel virt %p\n",
		       "init_ntnal_hardware", NT_DMA_PHYS, nic->dma);
		nic->nid = readl(nic->dma + NT_DMA_NID);
		ntnal_up = NTNAL_UP_HOST;
	}

	if (ntnal_up < NTNAL_UP_POOL) {
		if (ntnal_nic_init(nic)) {
			printk("Unable to initialize NTNAL nic\n");
			up(&nic_init_sem);
			return NULL;
		}
		ntnal_up = NTNAL_UP_POOL;
	}

	if (ntnal_up < NTNAL_UP_IRQ) {
		/* Ready before the first interrupt can give one back. */
		sema_init(&credit_sem, credits);
		if (register_nautrel_interrupt(ntnal_irq, nic) < 0) {
			printk("Unable to register NTNAL interrupt handler\n");
			up(&nic_init_sem);
			return NULL;
		}
		ntnal_up = NTNAL_UP_IRQ;
	}

	initialized = 1;
	nic->proc_nt = proc_mkdir("nt", NULL);
	/* the layer runs without IP when the device cannot be had */
	ntnal_ip_init(nic);
	up(&nic_init_sem);
	return nic;
}

static void ntnal_free_generic(struct ntnal_nic *nic)
{
	struct fw_process *p = nic->generic;
	struct fwapi_state *st = nic->fwapi;

	if (p) {
		destroy_fw_region(p->event_region);
		nic->free_phys(p->host_handle);
		fwfree(p->eqcb);
		fwfree(p->fw_pendings);
		portals_mem_free(p);
	}
	if (st) {
		if (st->eq)
			portals_mem_free(st->eq);
		portals_mem_free(st);
	}
}

/*
 * Takes the chip layer down for a module unload (or a failed load), in the
 * reverse of the bring-up, so that the module can be loaded again: the
 * firmware is then set up afresh.
 */
void exit_ntnal_hardware(struct ntnal_nic *unused)
{
	struct ntnal_nic *nic = &ntnal_nic_rec;

	down(&nic_init_sem);
	if (nic->ip_dev)
		ntnal_ip_free(nic);
	if (nic->proc_nt)
		remove_proc_entry("nt", NULL);
	if (ntnal_up >= NTNAL_UP_IRQ)
		unregister_nautrel_interrupt(nic);
	/* nothing calls into VOZU once the interrupt is gone */
	vozu_exit();
	if (nic->msg_pool)
		portals_mem_free(nic->msg_pool);
	if (ntnal_up >= NTNAL_UP_FIRMWARE)
		ntnal_free_generic(nic);
	if (ntnal_up >= NTNAL_UP_REGIONS) {
		destroy_fw_region(nic->desc_region);
		destroy_fw_region(nic->fwstruct_region);
	}
	if (ntnal_up >= NTNAL_UP_HOST) {
		iounmap(nic->chip);
		iounmap(nic->dma);
		destroy_fw_region(portals_hostregion);
		portals_hostregion = NULL;
	}
	memset(nic, 0, sizeof(*nic));
	ntnal_up = NTNAL_UP_NONE;
	initialized = 0;
	up(&nic_init_sem);
}
