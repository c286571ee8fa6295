/*
 * The firmware command client: the command ring the driver fills and the
 * firmware consumes, the two-entry result ring of the set-up commands, the
 * event queues the firmware fills, and the set-up of the generic firmware
 * process that carries every message of the layer.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/io.h>
#include <asm/processor.h>

#include "ntnal.h"
#include "vozu.h"
#include "ptl_trace.h"

/* The two host windows each cover 256 MB: the segment holding host_phys and the one after it.
   Flipping bit 28 by that of host_phys puts the first segment in the lower half whichever parity
   it has. With host_phys 0x30000000, phys 0x30001000 gives offset 0x00001000 and 0x40001000 gives
   0x10001000. Addresses outside those two segments alias into them. */
u32 ntnal_host_window(struct ntnal_nic *nic, unsigned long phys)
{
	return (u32)(NT_HOSTWIN_BASE |
		     ((phys & 0x1FFFFFFFUL) ^ (nic->host_phys & 0x10000000UL)));
}

/* Waits for room and returns the slot at the producer index; the caller
 * holds the command-ring lock, or runs before anyone else can post. */
void *accel_allocate_command(struct fwapi_state *st)
{
	void *c;

	while (!(c = accel_try_allocate_command(st)))
		cpu_relax();
	return c;
}

/* The slot at the producer index, or NULL while the ring is full. */
void *accel_try_allocate_command(struct fwapi_state *st)
{
	/* One slot stays empty, so that equal indices mean an empty ring. With 4 entries, producer 3
	   and consumer 0, next is 0 and the ring counts as full. */
	u32 next = (st->cmd_prod + 1) % st->cmd.entries;

	/* cmd_cons is a cached copy that can only lag behind the firmware, so the slow read of chip
	   memory is needed only when the ring looks full. */
	if (next == st->cmd_cons) {
		st->cmd_cons = readl(st->cmd.cons);
		if (next == st->cmd_cons)
			return NULL;
	}
	/* The producer index does not move here. Until accel_publish runs, another call returns the
	   same slot. */
	return (u8 *)st->cmd.base + st->cmd.entry_size * st->cmd_prod;
}

/* Hands the slot at the producer index to the firmware. The window is
 * uncached, so this store reaches the firmware after every store into the
 * slot. */
void accel_publish(struct fwapi_state *st)
{
	st->cmd_prod = (st->cmd_prod + 1) % st->cmd.entries;
	writel(st->cmd_prod, st->cmd.prod);
}

/* Publishes a set-up command the caller has already written into its slot, then spins until the
   firmware posts a status word. It takes no lock and there is one result ring, so nothing else may
   post to the command ring meanwhile. */
int accel_send_ctrl_cmd(struct ntnal_nic *nic)
{
	struct fwapi_state *st = nic->fwapi;
	u32 status;

	/* The producer index has not moved since the caller filled its slot, so this yields that same
	   slot and the result can be dropped. */
	accel_allocate_command(st);
	accel_publish(st);
	while (readl(st->result.prod) == st->result_cons)
		cpu_relax();
	status = readl((u8 __iomem *)st->result.base +
		       st->result.entry_size * st->result_cons);
	st->result_cons = (st->result_cons + 1) % st->result.entries;
	/* Handing the consumer index back frees the result entry, which must happen after the status
	   has been read out of it. */
	writel(st->result_cons, st->result.cons);
	return (int)status;
}

/* Posts a command that has no status to wait for. The lock spans allocation to publish, because
   two posters would otherwise fill the same slot. Interrupts stay off so that a handler posting on
   this CPU cannot deadlock on it. */
static void post_short(struct fwapi_state *st, u8 code, u16 arg)
{
	struct nt_cmd_short __iomem *c;
	unsigned long flags;

	spin_lock_irqsave(&st->cmd_lock, flags);
	c = (struct nt_cmd_short __iomem *)accel_allocate_command(st);
	writeb(code, &c->code);
	writew(arg, &c->arg);
	if (code == COMMAND_RETURN_PENDING || code == COMMAND_FREE_PENDING)
		writew(0, &c->zero);
	accel_publish(st);
	spin_unlock_irqrestore(&st->cmd_lock, flags);
}

void accel_get(struct fwapi_state *st, int pending, int zero)
{
	post_short(st, COMMAND_RETURN_PENDING, (u16)pending);
}

void accel_free_pending(struct fwapi_state *st, int pending, int zero)
{
	post_short(st, COMMAND_FREE_PENDING, (u16)pending);
}

void ntnal_set_cam_len(struct ntnal_nic *nic, int length)
{
	ptl_trace(NULL, "ntnSCL", 2, (u64)(unsigned long)nic, (u64)length);
	post_short(nic->fwapi, COMMAND_SET_CAM_LEN, (u16)length);
}

void ntnal_set_rx_pending_count(struct ntnal_nic *nic, int count)
{
	ptl_trace(NULL, "ntnSPC", 2, (u64)(unsigned long)nic, (u64)count);
	post_short(nic->fwapi, COMMAND_SET_RX_PENDINGS, (u16)count);
}

/* Returns the event word at the read index, or 0 when the queue is empty. The acquire load keeps
   reads of whatever the event describes from running ahead of the event itself. */
u32 accel_check_eq(struct fwapi_state *st, int queue)
{
	struct fw_eq *q = &st->eq[queue];

	return __atomic_load_n(&q->base[q->read], __ATOMIC_ACQUIRE);
}

void accel_advance_eq(struct fwapi_state *st, int queue)
{
	struct fw_eq *q = &st->eq[queue];

	/* Zero marks the entry empty again; without it the old event would be seen once more after the
	   index wraps. The release store keeps earlier reads tied to the event ahead of the clearing. */
	__atomic_store_n(&q->base[q->read], 0, __ATOMIC_RELEASE);
	q->read = (q->read + 1) % q->length;
}

/* Carves an event queue out of the process's event area and registers it with the firmware under
   the given index. The caller owns the returned block and must itself fill in the base and length
   in st->eq. NULL means no space or a refusal by the firmware. */
struct fw_region *accel_alloc_eq(struct fw_process *p, int words, int index)
{
	struct ntnal_nic *nic = p->nic;
	struct nt_cmd_init_eqcb __iomem *c;
	struct fw_region *blk;
	int status;

	blk = fwalloc(p->event_region, 4 * words);
	if (!blk)
		return NULL;
	/* The event region was created with base 0, so blk->start is an offset that serves both the
	   virtual and the physical address. The words must be zero before the firmware learns of the
	   queue, since a nonzero word reads as an event. */
	memset(p->event_virt + blk->start, 0, 4 * (size_t)words);
	c = (struct nt_cmd_init_eqcb __iomem *)accel_allocate_command(
		nic->fwapi);
	writeb(COMMAND_INIT_EQCB, &c->code);
	writew((u16)index, &c->index);
	writel(ntnal_host_window(nic, p->event_phys + blk->start),
	       &c->words_hw);
	writel((u32)words, &c->nwords);
	status = accel_send_ctrl_cmd(nic);
	if (status != NT_INIT_EQCB_OK) {
		printk("COMMAND_INIT_EQCB failed (status=%d)\n", status);
		fwfree(blk);
		return NULL;
	}
	return blk;
}

/* Fills 65536 words, each encoding its own position: bit 31 set, i in bit 29, j in bits 27 and 28,
   k in the low bits. For i=1, j=2, k=5 the index is 49157 and the value 0xB0000005. */
void init_shdr_table(u32 *table)
{
	u32 i, j, k;

	for (i = 0; i < 2; i++)
		for (j = 0; j < 4; j++)
			for (k = 0; k < 8192; k++)
				table[i * 32768 + j * 8192 + k] =
					0x80000000U | i << 29 | j << 27 | k;
}

static unsigned long round64(unsigned long v)
{
	return (v + 63) & ~63UL;
}

/* The processor must be the one the firmware's structures were laid out
 * for. */
static void ntnal_check_cpu(void)
{
	unsigned int eax, ebx, ecx, edx;
	char vendor[13];
	int line;

	/* CPUID leaf 0 returns the vendor string in the order ebx, edx, ecx, hence the order of the
	   copies. */
	cpuid(0, &eax, &ebx, &ecx, &edx);
	memcpy(vendor, &ebx, 4);
	memcpy(vendor + 4, &edx, 4);
	memcpy(vendor + 8, &ecx, 4);
	vendor[12] = 0;
	if (strcmp(vendor, "AuthenticAMD"))
		ntnal_fault("get_cache_line_size() failed\n");
	cpuid(1, &eax, &ebx, &ecx, &edx);
	/* Bits 8 to 15 of ebx give the cache line flush size in units of 8 bytes, so a value of 8
	   means 64. */
	line = ((ebx >> 8) & 0xff) * 8;
	if (line != 64)
		ntnal_fault("CACHE_LINE_SIZE define doesn't match actual size "
			    "(%d)\n",
			    line);
}

/* Also takes a half-built process: each resource is released only if it was obtained, which
   requires the record to have started out zeroed. */
static void free_process(struct fw_process *p)
{
	struct ntnal_nic *nic = p->nic;

	if (p->event_region)
		destroy_fw_region(p->event_region);
	if (p->host_handle)
		nic->free_phys(p->host_handle);
	if (p->eqcb)
		fwfree(p->eqcb);
	if (p->fw_pendings)
		fwfree(p->fw_pendings);
	portals_mem_free(p);
}

struct fw_process *ntnal_allocate_process(struct ntnal_nic *nic, int index,
					  int pid, int flag, int npendings,
					  int ntx)
{
	struct nt_cmd_init_process __iomem *c;
	struct fw_process *p;
	unsigned long pend_bytes = (unsigned long)npendings * NT_PENDING_SIZE;
	/* One host block holds three parts in this order: the host pendings, the table built by
	   init_shdr_table, and the event area. The addresses computed below depend on this order. */
	unsigned long area = pend_bytes + sizeof(u32) * NT_SHDR_ENTRIES +
			     NT_EVENT_REGION_SIZE;
	void *kaddr = NULL;
	unsigned long paddr = 0;
	int status;

	ntnal_check_cpu();

	p = (struct fw_process *)portals_mem_alloc(sizeof(*p));
	if (!p)
		return NULL;
	p->nic = nic;
	p->index = (u32)index;
	p->ntx = (u32)ntx;
	p->npendings = (u32)npendings;
	p->fw_pendings =
		fwalloc(nic->fwstruct_region, npendings * NT_FW_PENDING_SIZE);
	if (p->fw_pendings)
		p->eqcb = fwalloc(nic->fwstruct_region, NT_EQCB_SIZE);
	/* Each allocation is tried only if the one before it succeeded. A failure anywhere therefore
	   leaves event_region NULL, and that single test covers all four. The extra 64 bytes leave
	   room to align the start. */
	if (p->eqcb)
		p->host_handle = nic->malloc_phys(area + 64, &kaddr, &paddr);
	if (p->host_handle)
		p->event_region = create_fw_region(0, NT_EVENT_REGION_SIZE);
	if (!p->event_region) {
		free_process(p);
		return NULL;
	}
	/* Aligns the physical address and moves the virtual one by the same amount: paddr 0x1008
	   becomes 0x1040 and both skip 56 bytes. host_handle keeps naming the unaligned block, as
	   free_phys needs it. */
	p->host_phys = round64(paddr);
	p->host_virt = (u8 *)kaddr + (p->host_phys - paddr);
	p->host_size = (u32)area;
	memset(p->host_virt, 0, area);
	p->event_phys =
		p->host_phys + pend_bytes + sizeof(u32) * NT_SHDR_ENTRIES;
	p->event_virt =
		p->host_virt + pend_bytes + sizeof(u32) * NT_SHDR_ENTRIES;

	printk("tx pending reserve %d/%d. nic: pending=0x%x, eqcb=0x%x\n", ntx,
	       npendings, (u32)p->fw_pendings->start, (u32)p->eqcb->start);

	init_shdr_table((u32 *)(p->host_virt + pend_bytes));

	c = (struct nt_cmd_init_process __iomem *)accel_allocate_command(
		nic->fwapi);
	writeb(COMMAND_INIT_PROCESS, &c->code);
	writeb((u8)index, &c->process);
	writel((u16)pid, &c->pid);
	writel((u16)npendings, &c->npendings);
	writew((u16)flag, &c->flag);
	writew((u16)ntx, &c->ntx);
	/* The firmware-structure region is created with its chip address as base, so the block's start
	   goes out as it is, while host memory is given as window or word addresses. */
	writel((u32)p->fw_pendings->start, &c->fw_pendings);
	writel(ntnal_host_window(nic, p->host_phys), &c->host_pendings);
	writeq(p->host_phys >> 2, &c->host_pendings_word);
	writel((u32)p->eqcb->start, &c->eqcb);
	writel((u32)((p->host_phys + pend_bytes) >> 2), &c->shdr_word);
	writel(0, &c->zero40);
	writel(ntnal_host_window(nic, p->event_phys), &c->event_region);
	writel(NT_EVENT_REGION_SIZE, &c->event_region_size);
	writel(0, &c->zero56);
	writeb(1, &c->one60);
	status = accel_send_ctrl_cmd(nic);
	if (status) {
		/* what was set up stays: the firmware may hold on to it */
		printk("COMMAND_INIT_PROCESS failed (status=%d)\n", status);
		return NULL;
	}
	return p;
}

int ntnal_mark_process_alive(struct ntnal_nic *nic, int index)
{
	struct nt_cmd_mark_alive __iomem *c;
	int status;

	c = (struct nt_cmd_mark_alive __iomem *)accel_allocate_command(
		nic->fwapi);
	writeb(COMMAND_MARK_ALIVE, &c->code);
	writeb((u8)index, &c->process);
	status = accel_send_ctrl_cmd(nic);
	if (status) {
		printk("COMMAND_MARK_ALIVE failed (status=%d)\n", status);
		return -1;
	}
	return 0;
}

/* Returns a pending without waking the IP queue: for the IP paths, which hold
 * its lock. */
void __ntnal_return_tx_pending(struct fwapi_state *st, u8 *pending)
{
	unsigned long flags;

	spin_lock_irqsave(&st->tx_free_lock, flags);
	*(u8 **)pending = st->tx_free;
	/* The free list is threaded through the first bytes of the free pendings themselves, so a
	   returned pending's contents are lost. */
	st->tx_free = pending;
	__atomic_fetch_add(&st->tx_free_count, 1, __ATOMIC_RELAXED);
	spin_unlock_irqrestore(&st->tx_free_lock, flags);
	/* Raised only after the pending is linked, so that a waiter woken by it finds an entry on the
	   list. */
	up(&st->tx_free_sem);
}

/* The restart hook is a weak symbol: when nothing defines it, its address is null and the pending
   just goes back on the list. */
void ntnal_return_tx_pending(struct fwapi_state *st, u8 *pending)
{
	__ntnal_return_tx_pending(st, pending);
	/* Outside the free-list lock: the restart takes the IP lock. */
	if (ntnal_ip_tx_restart)
		ntnal_ip_tx_restart();
}

void initialize_fwapi(struct fwapi_state *st)
{
	u32 i;

	spin_lock_init(&st->tx_free_lock);
	spin_lock_init(&st->cmd_lock);
	st->tx_free = NULL;
	st->tx_free_count = 0;
	/* Starts at 0 because every return in the loop raises it by one, leaving it equal to ntx.
	   st->pendings and st->ntx must be set before this call. Only the first ntx records become
	   transmit pendings. */
	sema_init(&st->tx_free_sem, 0);
	for (i = 0; i < st->ntx; i++)
		ntnal_return_tx_pending(
			st, st->pendings + (size_t)i * NT_PENDING_SIZE);
	st->eq = (struct fw_eq *)portals_mem_alloc(NT_EVENT_QUEUES *
						   sizeof(struct fw_eq));
}

int ntnal_integ_process_init(struct ntnal_nic *nic)
{
	struct nt_mailbox __iomem *m =
		(struct nt_mailbox __iomem *)(nic->chip + NT_MAILBOX);
	struct fwapi_state *st;
	struct fw_process *p;
	u32 ntx = portals_user_tx_credits + portals_tx_pendings;

	st = (struct fwapi_state *)portals_mem_alloc(sizeof(*st));
	if (!st)
		ntnal_fault("no generic command and result queues\n");
	st->cmd.base = m->cmd;
	st->cmd.entry_size = NT_CMD_SLOT_SIZE;
	st->cmd.entries = NT_CMD_SLOTS;
	st->cmd.cons = &m->cmd_cons;
	st->cmd.prod = &m->cmd_prod;
	st->result.base = m->result;
	st->result.entry_size = 4;
	st->result.entries = NT_RESULT_SLOTS;
	st->result.cons = &m->result_cons;
	st->result.prod = &m->result_prod;
	/* Setting each producer index to its consumer index empties both rings, so leftover commands
	   or results are not taken for new ones. The driver's copies are read only afterwards. */
	writel(readl(st->cmd.cons), st->cmd.prod);
	writel(readl(st->result.cons), st->result.prod);
	st->cmd_prod = readl(st->cmd.prod);
	st->cmd_cons = readl(st->cmd.cons);
	st->result_cons = readl(st->result.cons);
	/* Must precede ntnal_allocate_process, which posts its command through nic->fwapi. */
	nic->fwapi = st;

	p = ntnal_allocate_process(nic, NTNAL_GENERIC_PROCESS, 1, 1,
				   portals_rx_pendings + ntx, ntx);
	if (!p)
		ntnal_fault("no generic process\n");
	nic->generic = p;
	st->pendings = p->host_virt;
	st->ntx = ntx;

	initialize_fwapi(st);
	if (!st->eq)
		ntnal_fault("no generic event queue");
	st->eq[0].length = portals_eq_size;
	nic->generic_eq = accel_alloc_eq(p, portals_eq_size, 0);
	if (!nic->generic_eq)
		ntnal_fault("no generic event queue");
	st->eq[0].base = (u32 *)(p->event_virt + nic->generic_eq->start);
	return 0;
}

/* VOZU's view of this layer. */
static struct vozu_info ntnal_vozu_info;

/* VOZU carries the NIC as an untyped context pointer; this adapter and the next turn it back into
   the type the layer's functions take. */
static int vozu_base_send(void *nic, struct ptl_hdr *hdr)
{
	return ntnal_base_send((struct ntnal_nic *)nic, hdr);
}

static int vozu_can_send(void *nic, int n)
{
	return ntnal_can_send((struct ntnal_nic *)nic, n);
}

static void vozu_fail_credit(struct nal_cb *nal)
{
	ntnal_fail_pending_tx();
}

static void ntnal_start_vozu(struct ntnal_nic *nic)
{
	struct vozu_info *v = &ntnal_vozu_info;

	memset(v, 0, sizeof(*v));
	v->send = vozu_base_send;
	v->resend = ntnal_integ_resend;
	v->can_send = vozu_can_send;
	v->fault = ntnal_fault;
	v->fail_pending_tx = vozu_fail_credit;
	v->get_generation = ntnal_get_generation;
	v->lock = ntnal_lock;
	v->unlock = ntnal_unlock;
	v->context = nic;
	v->nid = nic->nid;
	v->inline_limit = 16;
	v->type_mask = 0xFFFFAEB3;
	v->reserved[0] = 3;
	v->reserved[1] = 10;
	v->retrans_factor = 0;
	v->threshold = 2 * portals_user_tx_credits;
	if (vozu_init(v))
		ntnal_fault("ntnal: vozu_init failed\n");
}

int ntnal_integ_nic_init(struct ntnal_nic *nic)
{
	u32 v = nic->fw_version, t = nic->fw_build_time;
	/* Host memory is mapped in 256 MB segments, so the window number is the physical address
	   shifted right by 28. */
	u32 win = (u32)(nic->host_phys >> 28);

	if (NT_FW_MAJOR(v) != 3 || NT_FW_MINOR(v) != 12)
		ntnal_fault("Invalid NT firmware version: %02x.%02x.%04x "
			    "expecting %02x.%02x.%04x\n",
			    NT_FW_MAJOR(v), NT_FW_MINOR(v), NT_FW_BUILD(v), 3,
			    12, 0);
	printk("Running with Nautrel firmware version %02x.%02x.%04x\n", 3, 12,
	       NT_FW_BUILD(v));
	printk("Running with Portals baselib version %02x.%02x.%04x\n", 3, 2,
	       1);
	printk("Firmware built at %02d:%02d:%02d (%08x)\n", (t / 3600) % 24,
	       (t / 60) % 60, t % 60, t);

	/* Sets nic->fwapi, which the CAM length and MARK_ALIVE commands below post through. */
	ntnal_integ_process_init(nic);
	nic->interrupt = ntnal_integ_interrupt_handler;
	/* The windows cover the segment of host_phys and the next one, the layout ntnal_host_window
	   assumes; change the two together. */
	ntnal_dma_write(nic, NT_DMA_HOSTWIN0, win | NT_HOSTWIN_ENABLE);
	ntnal_dma_write(nic, NT_DMA_HOSTWIN1, (win + 1) | NT_HOSTWIN_ENABLE);
	ntnal_start_vozu(nic);
	ntnal_set_cam_len(nic, portals_cam_len);
	ntnal_mark_process_alive(nic, NTNAL_GENERIC_PROCESS);
	return 0;
}
