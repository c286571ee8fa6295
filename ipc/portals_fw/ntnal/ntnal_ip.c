/*
 * IP over the interconnect: the network device "nt". IPv4 packets travel
 * between nodes with a 4-byte interconnect header in place of the Ethernet
 * header, one IP-send firmware command per packet, the frame sent in place.
 * Transmission borrows transmit pendings from the Portals pool and yields to
 * Portals by stopping its queue while few are free. Reception uses 64 host
 * buffers whose word addresses the firmware reads from chip memory.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/proc_fs.h>
#include <linux/skbuff.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <linux/if_ether.h>
#include <linux/if_arp.h>
#include <linux/jiffies.h>
#include <net/arp.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <arpa/inet.h>

#include "ntnal.h"
#include "ptl_trace.h"
#include "ptl_module.h"

/* Allocation failures and path tracing have separate bits, so a debug level of 1 shows failed
   buffers without a line for each packet. */
#define NT_DBG_ALLOC 0x1
#define NT_DBG_TRACE 0x2

#define ntdbg(bit, ...)                      \
	do {                                 \
		if (nt_debug_level & (bit))  \
			printk(__VA_ARGS__); \
	} while (0)

/* The interconnect header's third and fourth bytes. */
#define NT_IP_HDR_B2 0x00
#define NT_IP_HDR_B3 0x40

/* One less than the buffer in write_proc_info, which keeps a byte for the terminating zero. */
#define NT_IP_WRITE_MAX 255

/* Per-device state, reached through dev->priv and the proc entry's data pointer. rx_skb and
   skb_table describe the same slots: a filled slot has its buffer in rx_skb and that buffer's word
   address in the chip table, an empty one has NULL and 0. rx_posted counts the filled slots. */
struct ntnal_ip_priv {
	struct ntnal_nic *nic;
	struct net_device *dev;
	struct net_device_stats stats;
	s32 running;
	s32 rx_posted;
	/* Drops made by the host; ntnal_ip_get_stats adds the firmware's own counts to these two. */
	s32 tx_drops;
	s32 rx_drops;
	s32 stalls;
	u64 __iomem *skb_table;
	struct sk_buff *rx_skb[NT_IP_RX_SLOTS];
	/* Frames handed to the firmware whose completion has not yet come through ntnal_ip_tx_end. */
	s32 tx_outstanding;
};

struct net_device ntnal_ip_dev;
/* Guards the receive slots, the running flag and the life of the device. ntnal_ip_free clears the
   device pointers under it, so an event handler that holds it finds either a whole device or none.
   It is the outer lock: cmd_lock is taken inside it. */
static spinlock_t native_ip_lock = SPIN_LOCK_UNLOCKED;
/* Roughly the number of slots left empty by failed allocations: raised when a refill fails,
   lowered by what refill_empty recovers. Above 7 it makes ntnal_ip_rx scan the other slots. */
int skb_alloc_fail;
int tx_while_stopped;
int ntip_rx_fifo_errors;
u32 nt_debug_level;
static s64 nt_debug[4];
static struct proc_dir_entry *ntnal_ip_proc;

/* Free transmit pendings: the count moves under the free-list lock, and is
 * read here without it, from any context. */
static u32 tx_free(struct fwapi_state *st)
{
	/* The value may be stale by the time it is used. It serves to throttle the queue; the real
	   claim on a pending is made by ntnal_take_tx_pending, which can still fail. */
	return __atomic_load_n(&st->tx_free_count, __ATOMIC_RELAXED);
}

static struct ntnal_ip_priv *ntnal_ip_priv_of(struct net_device *dev)
{
	return (struct ntnal_ip_priv *)dev->priv;
}

/* ---- receive buffers ---- */

/* Room for the largest frame the receive path accepts at the current MTU. */
static unsigned int ntnal_ip_rx_size(struct net_device *dev)
{
	/* Packet plus interconnect header, rounded up to whole 4-byte words because frames are counted
	   in words: an MTU of 1500 gives 1504 before the header room, 1501 gives 1508. */
	return ((dev->mtu + 4 + 3) & ~3u) + NTNAL_IP_HDR_ROOM;
}

/* Posts a fresh buffer in an empty slot; 0, or -1 with the slot left empty. */
static int refill_skb(struct ntnal_ip_priv *priv, int slot)
{
	/* GFP_ATOMIC because the callers hold native_ip_lock with interrupts off and must not sleep. */
	struct sk_buff *skb =
		alloc_skb(ntnal_ip_rx_size(priv->dev), GFP_ATOMIC);

	if (!skb) {
		ntdbg(NT_DBG_ALLOC, "%s: Unable to allocate skb\n", __func__);
		return -1;
	}
	/* Together 28 bytes of headroom. Received data starts there with the 4-byte interconnect
	   header, so the IP header lands at offset 32. nt2eth later takes 10 of the reserved bytes for
	   the Ethernet header. 28 is also a multiple of four, as the word address below needs. */
	skb_reserve(skb, 16);
	skb_reserve(skb, 12);
	skb->dev = priv->dev;
	priv->rx_posted++;
	/* The table holds physical addresses in 4-byte words, so 0x1000 is written as 0x400. An event
	   for this slot cannot overtake the next line, since ntnal_ip_rx waits for the lock held here. */
	writeq((u64)virt_to_phys(skb->data) >> 2, &priv->skb_table[slot]);
	priv->rx_skb[slot] = skb;
	return 0;
}

/* Takes the buffer out of a slot and clears its table entry. */
static struct sk_buff *take_skb(struct ntnal_ip_priv *priv, int slot)
{
	/* The caller becomes the owner of the buffer, and gets NULL if the slot was already empty; the
	   posted count moves only for a filled slot. Clearing both records together keeps the table
	   from naming a buffer that is about to be freed or passed up. */
	struct sk_buff *skb = priv->rx_skb[slot];

	priv->rx_skb[slot] = NULL;
	writeq(0, &priv->skb_table[slot]);
	if (skb)
		priv->rx_posted--;
	return skb;
}

/* Refills empty slots from 0 upwards until one fails; the number refilled. */
static int refill_empty(struct ntnal_ip_priv *priv)
{
	int i, n = 0;

	for (i = 0; i < NT_IP_RX_SLOTS; i++) {
		if (priv->rx_skb[i])
			continue;
		/* A failed allocation ends the scan, since the next one would probably fail too; the
		   remaining slots wait for a later call. */
		if (refill_skb(priv, i))
			break;
		n++;
	}
	return n;
}

/* ---- device operations ---- */

static int ntnal_ip_open(struct net_device *dev)
{
	struct ntnal_ip_priv *priv = ntnal_ip_priv_of(dev);
	unsigned long flags;
	int i;

	ntdbg(NT_DBG_TRACE, "%s: entered\n", __func__);
	spin_lock_irqsave(&native_ip_lock, flags);
	/* A second open would overwrite rx_skb and lose the buffers already posted, so it is refused
	   while the device runs. */
	if (priv->running) {
		spin_unlock_irqrestore(&native_ip_lock, flags);
		return -1;
	}
	memset(&priv->stats, 0, sizeof(priv->stats));
	priv->rx_posted = 0;
	priv->tx_drops = 0;
	priv->rx_drops = 0;
	priv->stalls = 0;
	priv->tx_outstanding = 0;
	/* The queue opens before the slots are filled, but ntnal_ip_tx needs the lock held here and so
	   cannot run until the setup is finished. */
	netif_start_queue(dev);
	priv->running = 1;
	printk("ip started\n");
	for (i = 0; i < NT_IP_RX_SLOTS; i++) {
		writeq(0, &priv->skb_table[i]);
		priv->rx_skb[i] = NULL;
		/* A failed slot does not fail the open. The device starts with a hole, which is counted
		   and filled later by ntnal_ip_rx or ntnal_ip_rx_refill. */
		if (refill_skb(priv, i)) {
			ntdbg(NT_DBG_ALLOC, "%s: %s: skb_alloc_fail %d -> %d\n",
			      dev->name, __func__, skb_alloc_fail,
			      skb_alloc_fail + 1);
			skb_alloc_fail++;
		}
	}
	spin_unlock_irqrestore(&native_ip_lock, flags);
	return 0;
}

static int ntnal_ip_stop(struct net_device *dev)
{
	struct ntnal_ip_priv *priv = ntnal_ip_priv_of(dev);
	unsigned long flags;
	int i;

	ntdbg(NT_DBG_TRACE, "%s: entered\n", __func__);
	printk("stopping ip on nic ...\n");
	netif_stop_queue(dev);
	spin_lock_irqsave(&native_ip_lock, flags);
	/* Cleared under the lock before the slots are emptied, so that a later receive event or refill
	   request sees the device down and posts nothing new. */
	priv->running = 0;
	/* These frames are just reported. Each still belongs to its pending and is freed by
	   ntnal_ip_tx_end when its completion arrives. */
	if (priv->tx_outstanding)
		printk("%s: %i outstanding TX skb!\n", __func__,
		       priv->tx_outstanding);
	for (i = 0; i < NT_IP_RX_SLOTS; i++)
		dev_kfree_skb_any(take_skb(priv, i));
	spin_unlock_irqrestore(&native_ip_lock, flags);
	return 0;
}

static int ntnal_ip_header(struct sk_buff *skb, struct net_device *dev,
			   unsigned short type, void *daddr, void *saddr,
			   unsigned len)
{
	unsigned char *h;

	if (!dev || !skb || !daddr)
		return -EFAULT;
	/* On a NOARP device the kernel gives a neighbour it made up itself the device's own address,
	   in state NUD_NOARP. Such a packet would go to this node by mistake, so it is refused unless
	   it really is addressed to its own source or the neighbour entry is in another state. */
	if ((dev->flags & IFF_NOARP) &&
	    !memcmp(daddr, dev->dev_addr, ETH_ALEN) && type == ETH_P_IP) {
		u32 src, dst;

		/* 20 bytes is the shortest IPv4 header; the source address lies at byte 12 and the
		   destination at byte 16. */
		if (skb->len < 20)
			return -EFAULT;
		memcpy(&src, skb->data + 12, 4);
		memcpy(&dst, skb->data + 16, 4);
		if (src != dst) {
			struct neighbour *n = neigh_lookup(&arp_tbl, &dst, dev);
			int ok = n && n->nud_state != NUD_NOARP;

			/* neigh_lookup took a reference, which must be dropped whether or not the entry is
			   accepted. */
			if (n)
				neigh_release(n);
			if (!ok)
				return -EFAULT;
		}
	}
	/* Only the first four bytes of each address are filled; ntnal_ip_tx reads the destination node
	   from them, high byte first, so 0, 0, 1, 2 means node 258. The type goes in network order at
	   bytes 12 and 13. */
	h = skb_push(skb, ETH_HLEN);
	memset(h, 0, ETH_HLEN);
	memcpy(h, daddr, 4);
	memcpy(h + 6, saddr ? saddr : dev->dev_addr, 4);
	h[12] = (unsigned char)(type >> 8);
	h[13] = (unsigned char)type;
	return ETH_HLEN;
}

/* Cuts the 14-byte Ethernet header down to the interconnect header. */
static int eth2nt(struct sk_buff *skb)
{
	u16 words;

	if (!skb->data) {
		ntdbg(NT_DBG_TRACE, "%s: eth2nt: NULL sbk->data\n", __func__);
		return -1;
	}
	if (skb->len < 10)
		return -1;
	/* Dropping 10 of the 14 bytes leaves 4 in front of the IP packet, which the interconnect
	   header then overwrites. */
	skb_pull(skb, 10);
	/* The length is sent as words minus one. A 100-byte packet leaves 104 bytes here, or 26 words,
	   stored as 25; 101 bytes round up to 27 words, stored as 26. ntnal_ip_tx has already required
	   14 bytes, so the result cannot fall below zero. */
	words = (u16)(((skb->len + 3) >> 2) - 1);
	memcpy(skb->data, &words, 2);
	skb->data[2] = NT_IP_HDR_B2;
	skb->data[3] = NT_IP_HDR_B3;
	return 0;
}

/* Called with native_ip_lock held. The queue stays stopped until ntnal_ip_tx_restart_locked finds
   enough pendings free; the stall count is reported as collisions. */
static void ntnal_ip_stall(struct ntnal_ip_priv *priv, struct net_device *dev)
{
	netif_stop_queue(dev);
	priv->stalls++;
}

/* The return value decides who owns the buffer. NETDEV_TX_BUSY leaves it, unchanged, with the
   kernel for a retry; NETDEV_TX_OK means it was sent or dropped here, and the kernel must not
   touch it again. */
static int ntnal_ip_tx(struct sk_buff *skb, struct net_device *dev)
{
	struct ntnal_ip_priv *priv = ntnal_ip_priv_of(dev);
	struct ntnal_nic *nic = priv->nic;
	struct fwapi_state *st = nic->fwapi;
	struct nt_cmd_ip_send __iomem *c;
	unsigned long flags, cflags;
	/* Twice the Portals credits are kept back for Portals. With 100 credits the mark is 200: at
	   199 free a frame is refused, at 201 it is sent and the queue then stops, as 200 remain, and
	   it wakes again once 201 are free. */
	u32 credits2 = 2 * portals_user_tx_credits;
	u32 nid, len;
	u16 hdr;
	unsigned long phys;
	u8 *p;
	u8 saved[4];

	spin_lock_irqsave(&native_ip_lock, flags);
	if (netif_queue_stopped(dev)) {
		tx_while_stopped++;
		spin_unlock_irqrestore(&native_ip_lock, flags);
		return NETDEV_TX_BUSY;
	}
	if (tx_free(st) < credits2) {
		ntdbg(NT_DBG_TRACE,
		      "%s: Free pendings too low: stopping NTIP TX queue.\n",
		      __func__);
		goto busy;
	}
	if (skb->len < ETH_HLEN) {
		ntdbg(NT_DBG_TRACE,
		      "%s: Error converting to nthdr. Dropping TX.\n",
		      __func__);
		goto drop;
	}
	/* Node and type must be read before eth2nt, which moves skb->data past the destination
	   address. */
	nid = ((u32)skb->data[0] << 24) | ((u32)skb->data[1] << 16) |
	      ((u32)skb->data[2] << 8) | skb->data[3];
	if (skb->data[12] != (ETH_P_IP >> 8) ||
	    skb->data[13] != (ETH_P_IP & 0xFF)) {
		ntdbg(NT_DBG_TRACE,
		      "%s: Non-IPv4 frame detected. Dropping TX.\n", __func__);
		goto drop;
	}
	/* what the interconnect header overwrites, for a frame handed back */
	memcpy(saved, skb->data + 10, sizeof(saved));
	if (eth2nt(skb)) {
		ntdbg(NT_DBG_TRACE,
		      "%s: Error converting to nthdr. Dropping TX.\n",
		      __func__);
		goto drop;
	}
	phys = virt_to_phys(skb->data);
	/* The command carries a word address, so the low two bits would be lost: 0x1002 would be sent
	   as though it began at 0x1000. A retry would find the same address, hence a drop and not a
	   stall. */
	if (phys & 3) {
		ntdbg(NT_DBG_TRACE,
		      "%s: Misaligned address %llx. Dropping TX.\n", __func__,
		      (unsigned long long)phys);
		goto drop;
	}

	/* the path is atomic: no pending free means a stall, never a wait */
	p = ntnal_take_tx_pending(st);
	if (!p) {
		ntdbg(NT_DBG_TRACE,
		      "%s: No pendings available: stopping NTIP TX queue.\n",
		      __func__);
		goto unconvert;
	}
	if (tx_free(st) <= credits2) {
		ntdbg(NT_DBG_TRACE,
		      "%s: Free pendings getting low: stopping NTIP TX "
		      "queue.\n",
		      __func__);
		/* This frame already has its pending and still goes out; the stop holds back the ones
		   after it. */
		ntnal_ip_stall(priv, dev);
	}
	/* The buffer pointer travels in the first bytes of the pending, where ntnal_ip_tx_end reads it
	   back to free the buffer. */
	memcpy(p, &skb, sizeof(skb));

	/* Held from allocation to publish, so that another sender's command cannot come between. The
	   separate cflags keeps the interrupt state saved by the outer lock intact. */
	spin_lock_irqsave(&st->cmd_lock, cflags);
	c = (struct nt_cmd_ip_send __iomem *)accel_try_allocate_command(st);
	if (!c) {
		spin_unlock_irqrestore(&st->cmd_lock, cflags);
		ntdbg(NT_DBG_TRACE,
		      "%s: Command Queue Full: stopping NTIP TX queue.\n",
		      __func__);
		memset(p, 0, sizeof(skb));
		__ntnal_return_tx_pending(st, p);
		goto unconvert;
	}
	memcpy(&hdr, skb->data, 2);
	writeb(COMMAND_IP_SEND, &c->code);
	writeb(0, &c->_r1);
	writew((u16)ntnal_q7_nid(nic, nid), &c->nid);
	writew(hdr, &c->hdr);
	writeq((u64)phys >> 2, &c->word_addr);
	/* The index of the record in the pendings array, the form in which ntnal_ip_tx_end is given
	   the pending again. */
	writew((u16)((p - st->pendings) / NT_PENDING_SIZE), &c->pending);
	accel_publish(st);
	spin_unlock_irqrestore(&st->cmd_lock, cflags);

	/* The buffer is still valid after the command is published, because ntnal_ip_tx_end must take
	   native_ip_lock before it can free it. The length includes the 4-byte interconnect header,
	   and so does tx_bytes. */
	len = skb->len;
	ntdbg(NT_DBG_TRACE, "%s: TX -> %d: %d bytes skb->data=%p qb_len=%08x\n",
	      __func__, nid, len, (void *)skb->data, hdr);
	priv->stats.tx_packets++;
	priv->stats.tx_bytes += len;
	priv->tx_outstanding++;
	spin_unlock_irqrestore(&native_ip_lock, flags);
	return NETDEV_TX_OK;

unconvert:
	/* the kernel retries this buffer: give it back as it came */
	memcpy(skb->data, saved, sizeof(saved));
	/* Undoes the pull in eth2nt. The saved bytes go back first, while skb->data still points at
	   the interconnect header. */
	skb_push(skb, 10);
busy:
	ntnal_ip_stall(priv, dev);
	spin_unlock_irqrestore(&native_ip_lock, flags);
	return NETDEV_TX_BUSY;
drop:
	/* Dropped frames are freed here and reported as sent, since the kernel would otherwise offer
	   the same unsendable frame again. */
	priv->tx_drops++;
	spin_unlock_irqrestore(&native_ip_lock, flags);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static struct net_device_stats *ntnal_ip_get_stats(struct net_device *dev)
{
	struct ntnal_ip_priv *priv = ntnal_ip_priv_of(dev);
	u8 __iomem *info = priv->nic->info;

	/* Dropped counts are recomputed from chip memory on each call, firmware plus host. Events
	   without a matching standard field borrow one: stalls appear as collisions, calls on a
	   stopped queue as carrier errors, bad or empty receive slots as fifo errors. */
	priv->stats.tx_dropped =
		readl(info + NT_INFO_IP_TX_DROPS) + (u32)priv->tx_drops;
	priv->stats.rx_dropped =
		readl(info + NT_INFO_IP_RX_DROPS) + (u32)priv->rx_drops;
	priv->stats.collisions = (unsigned long)priv->stalls;
	priv->stats.tx_carrier_errors = (unsigned long)tx_while_stopped;
	priv->stats.rx_fifo_errors = (unsigned long)ntip_rx_fifo_errors;
	return &priv->stats;
}

/* Peers' firmware writes into buffers sized for this MTU at most. */
static int ntnal_ip_change_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu < 1 || new_mtu > NTNAL_IP_MTU)
		return -EINVAL;
	/* Buffers already posted keep their old size; new ones follow the new MTU through
	   ntnal_ip_rx_size. */
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

static int ntnal_ip_probe(struct net_device *dev)
{
	ntdbg(NT_DBG_TRACE, "%s: entered name=%s\n", __func__, dev->name);
	/* Must come first, as it fills in Ethernet defaults that the lines below replace, the MTU and
	   flags among them. */
	ether_setup(dev);
	dev->open = ntnal_ip_open;
	dev->stop = ntnal_ip_stop;
	dev->hard_header = ntnal_ip_header;
	dev->hard_start_xmit = ntnal_ip_tx;
	dev->get_stats = ntnal_ip_get_stats;
	dev->rebuild_header = NULL;
	/* Without a header cache the kernel builds each header through ntnal_ip_header, so the
	   neighbour check there is not bypassed. */
	dev->hard_header_cache = NULL;
	dev->header_cache_update = NULL;
	dev->change_mtu = ntnal_ip_change_mtu;
	dev->mtu = NTNAL_IP_MTU;
	dev->flags = IFF_NOARP;
	return 0;
}

/* ---- events from the chip ---- */

/* Called with native_ip_lock held, so that the device cannot go meanwhile. */
static void ntnal_ip_tx_restart_locked(void)
{
	struct net_device *dev = &ntnal_ip_dev;
	struct ntnal_ip_priv *priv = ntnal_ip_priv_of(dev);

	/* The device may not exist yet or may be gone already, as the callers are not tied to its
	   life. */
	if (!priv || priv->dev != dev || !netif_queue_stopped(dev))
		return;
	if (tx_free(priv->nic->fwapi) > 2 * portals_user_tx_credits)
		netif_wake_queue(dev);
}

/* For callers that do not hold native_ip_lock; the lock does not nest, so code inside it uses the
   _locked form. */
void ntnal_ip_tx_restart(void)
{
	unsigned long flags;

	spin_lock_irqsave(&native_ip_lock, flags);
	ntnal_ip_tx_restart_locked();
	spin_unlock_irqrestore(&native_ip_lock, flags);
}

void ntnal_ip_tx_end(struct ntnal_nic *nic, u32 pending)
{
	struct fwapi_state *st = nic->fwapi;
	u8 *p = (u8 *)ntnal_pending(st, pending);
	struct sk_buff *skb;
	unsigned long flags;

	spin_lock_irqsave(&native_ip_lock, flags);
	/* The pointer is read out before the pending goes back to the free list, where another sender
	   could take and overwrite it. The restart check follows the return so that this pending can
	   count towards it. */
	memcpy(&skb, p, sizeof(skb));
	dev_kfree_skb_any(skb);
	__ntnal_return_tx_pending(st, p);
	ntnal_ip_tx_restart_locked();
	/* A completion can arrive after ntnal_ip_free. The buffer and the pending are released all the
	   same, and just the device's counter is skipped. */
	if (nic->ip_dev)
		ntnal_ip_priv_of(nic->ip_dev)->tx_outstanding--;
	spin_unlock_irqrestore(&native_ip_lock, flags);
}

/* Rebuilds the Ethernet header over the interconnect header. */
static void nt2eth(struct sk_buff *skb, struct net_device *dev)
{
	/* Ten new bytes plus the four of the interconnect header make the 14-byte Ethernet header. The
	   word count is overwritten here, so it must have been read already. The destination is this
	   device and the source a fixed pattern. */
	unsigned char *h = skb_push(skb, 10);

	memcpy(h, dev->dev_addr, ETH_ALEN);
	h[6] = 0;
	h[7] = 0;
	memset(h + 8, 0xff, 4);
	h[12] = ETH_P_IP >> 8;
	h[13] = ETH_P_IP & 0xFF;
}

static void ntnal_ip_rx_skb(struct ntnal_ip_priv *priv, struct sk_buff *skb,
			    u32 bytes)
{
	struct net_device *dev = priv->dev;

	ntdbg(NT_DBG_TRACE, "%s: RX: %d bytes (%d qb)\n", __func__, bytes,
	      bytes / 4);
	/* The byte count includes the interconnect header. For 104 bytes the buffer grows to 114 with
	   the Ethernet header, and the pull of 14 leaves the 100-byte IP packet. */
	skb_put(skb, bytes);
	nt2eth(skb, dev);
	skb->mac.raw = skb->data;
	skb->protocol = htons(ETH_P_IP);
	/* Tells the stack not to verify checksums in software. */
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	skb_pull(skb, ETH_HLEN);
	skb->nh.raw = skb->data;
	priv->stats.rx_packets++;
	priv->stats.rx_bytes += bytes;
	dev->last_rx = jiffies;
	/* Only queues the buffer, so the stack does not call back into the transmit path while the
	   lock is held. The buffer must not be touched after this. */
	netif_rx(skb);
}

void ntnal_ip_rx(struct ntnal_nic *nic, u32 slot)
{
	struct ntnal_ip_priv *priv;
	struct sk_buff *skb;
	unsigned long flags;
	int taken = 0;

	spin_lock_irqsave(&native_ip_lock, flags);
	if (!nic->ip_dev) {
		spin_unlock_irqrestore(&native_ip_lock, flags);
		printk("%s: IP is not initialized!\n", __func__);
		return;
	}
	priv = ntnal_ip_priv_of(nic->ip_dev);
	/* Tested before the slot is used as an index into rx_skb and the chip table. */
	if (slot >= NT_IP_RX_SLOTS) {
		ntip_rx_fifo_errors++;
		spin_unlock_irqrestore(&native_ip_lock, flags);
		printk("%s: RX event for slot %u out of range\n", __func__,
		       slot);
		return;
	}
	skb = take_skb(priv, (int)slot);
	ntdbg(NT_DBG_TRACE, "%s: RX skb_index %d -> %llx\n", __func__, slot,
	      (unsigned long long)(unsigned long)skb);
	if (!priv->running) {
		ntdbg(NT_DBG_TRACE, "%s: Interface down, dropping RX\n",
		      __func__);
		dev_kfree_skb_any(skb);
		priv->rx_drops++;
		goto recover;
	}
	if (!skb) {
		ntdbg(NT_DBG_TRACE, "%s: Drop at skb_table index %d\n",
		      __func__, slot);
		ntip_rx_fifo_errors++;
	} else {
		u16 w;
		u32 bytes;

		taken = 1;
		memcpy(&w, skb->data, 2);
		/* The reverse of eth2nt: a stored 25 gives 104 bytes. The largest 16-bit count gives
		   262144, which fits in 32 bits. */
		bytes = ((u32)w + 1) * 4;
		/* the buffer may be older than a raised MTU */
		if (bytes > priv->dev->mtu + 4 ||
		    bytes > (u32)skb_tailroom(skb)) {
			u32 q[4];

			memcpy(q, skb->data, sizeof(q));
			printk("***** ERROR: RX: %d bytes: MTU overflow. "
			       "errors=%lu\n",
			       bytes, priv->stats.rx_errors);
			printk("**** skb->data = %p: %x %x %x %x\n",
			       (void *)skb->data, q[0], q[1], q[2], q[3]);
			priv->stats.rx_errors++;
			dev_kfree_skb_any(skb);
		} else {
			ntnal_ip_rx_skb(priv, skb, bytes);
		}
	}
	/* The slot is refilled even if it was found empty. A failure counts only when a buffer was
	   taken just now, since a slot that was empty before would be counted twice. */
	if (refill_skb(priv, (int)slot) && taken) {
		ntdbg(NT_DBG_ALLOC, "%s: %s: skb_alloc_fail %d -> %d\n",
		      priv->dev->name, __func__, skb_alloc_fail,
		      skb_alloc_fail + 1);
		skb_alloc_fail++;
	}
recover:
	/* A filled slot shows that allocation works again, so the other holes are tried as well. On
	   the interface-down path the slot is empty, which keeps a stopped device from being refilled. */
	if (skb_alloc_fail > 7 && priv->rx_skb[slot]) {
		int before = skb_alloc_fail, n, empty = 0, i;

		n = refill_empty(priv);
		skb_alloc_fail -= n;
		for (i = 0; i < NT_IP_RX_SLOTS; i++)
			if (!priv->rx_skb[i])
				empty++;
		ntdbg(NT_DBG_ALLOC,
		      "%s: %s: %d failures, recovered %d, %d still empty.  %d "
		      "-> %d\n",
		      priv->dev->name, __func__, before, n, empty, before,
		      skb_alloc_fail);
	}
	spin_unlock_irqrestore(&native_ip_lock, flags);
}

void ntnal_ip_rx_refill(struct ntnal_nic *nic)
{
	struct ntnal_ip_priv *priv;
	unsigned long flags;
	int n, before;

	if (!nic) {
		if (printk_ratelimit())
			printk("%s: No NIC structure!\n", __func__);
		return;
	}
	spin_lock_irqsave(&native_ip_lock, flags);
	if (!nic->ip_dev || !ntnal_ip_priv_of(nic->ip_dev)->running) {
		spin_unlock_irqrestore(&native_ip_lock, flags);
		return;
	}
	priv = ntnal_ip_priv_of(nic->ip_dev);
	/* Fills the holes without waiting for a receive event, which may not come if no buffers are
	   posted. */
	n = refill_empty(priv);
	before = skb_alloc_fail;
	skb_alloc_fail -= n;
	spin_unlock_irqrestore(&native_ip_lock, flags);
	if (printk_ratelimit())
		printk("%s: FW out of rx skb's, recovered %d.  skb_alloc_fail "
		       "%d -> %d\n",
		       __func__, n, before, before - n);
}

/* ---- /proc/nt/ip ---- */

static int read_proc_info(char *page, char **start, off_t off, int count,
			  int *eof, void *data)
{
	struct ntnal_ip_priv *priv = (struct ntnal_ip_priv *)data;
	int len;

	ntdbg(NT_DBG_TRACE, "%s: entered\n", __func__);
	/* Here tx_pendings is the number of frames awaiting completion and recvSkb the number of
	   filled slots. The whole text is built on each read and proc_slice returns the part asked
	   for. */
	len = sprintf(page,
		      "node              %d\ndebug             "
		      "%08x\ntx_pendings       %i\n"
		      "recvSkb           %i\ndebug[0] %lli\ndebug[1] "
		      "%lli\ndebug[2] %lli\n"
		      "debug[3] %lli\n",
		      priv->nic->nid, nt_debug_level, priv->tx_outstanding,
		      priv->rx_posted, (long long)nt_debug[0],
		      (long long)nt_debug[1], (long long)nt_debug[2],
		      (long long)nt_debug[3]);
	return proc_slice(page, start, off, count, eof, len);
}

static int write_proc_info(struct file *file, const char __user *buffer,
			   unsigned long count, void *data)
{
	char buf[NT_IP_WRITE_MAX + 1];

	/* Longer input is cut, and the shortened count is returned, so the writer sees a partial
	   write. */
	if (count > NT_IP_WRITE_MAX)
		count = NT_IP_WRITE_MAX;
	if (copy_from_user(buf, buffer, count))
		return -EFAULT;
	buf[count] = '\0';
	/* Base 0 accepts decimal, octal and hex: "0x3" turns on both debug bits, "2" tracing alone. */
	nt_debug_level = (u32)simple_strtol(buf, NULL, 0);
	printk("%s: debug=%08x\n", __func__, nt_debug_level);
	return (int)count;
}

/* ---- creation and tear-down ---- */

int ntnal_ip_init(struct ntnal_nic *nic)
{
	struct ntnal_ip_priv *priv = NULL;
	struct proc_dir_entry *e = NULL;

	ntdbg(NT_DBG_TRACE, "%s: entered\n", __func__);
	/* There is a single static device, and a set priv means it is already in use. */
	if (ntnal_ip_dev.priv)
		goto fail;
	if (portals_user_tx_credits + portals_tx_pendings +
		    portals_rx_pendings <=
	    NT_IP_RX_SLOTS) {
		printk("%s: Max SKB is greater than maximum pendings\n",
		       __func__);
		goto fail;
	}
	priv = (struct ntnal_ip_priv *)vmalloc(sizeof(*priv));
	if (!priv)
		goto fail;
	memset(priv, 0, sizeof(*priv));
	skb_alloc_fail = 0;
	tx_while_stopped = 0;
	ntip_rx_fifo_errors = 0;
	memset(&ntnal_ip_dev, 0, sizeof(ntnal_ip_dev));
	strcpy(ntnal_ip_dev.name, "nt");
	ntnal_ip_dev.init = ntnal_ip_probe;
	/* The links must be complete before register_netdev, which runs the probe and after which the
	   device can be opened; ntnal_ip_open relies on priv and its table pointer. */
	priv->nic = nic;
	priv->dev = &ntnal_ip_dev;
	priv->skb_table = (u64 __iomem *)(nic->chip + NT_IP_RX_TABLE);
	nic->ip_dev = &ntnal_ip_dev;
	ntnal_ip_dev.priv = priv;

	/* The proc entry is optional: without it the device still works, and the error path and
	   ntnal_ip_free test for it. */
	if (nic->proc_nt)
		e = create_proc_entry("ip", 0444, nic->proc_nt);
	ntnal_ip_proc = e;
	if (e) {
		e->read_proc = read_proc_info;
		e->write_proc = write_proc_info;
		e->data = priv;
	}
	if (register_netdev(&ntnal_ip_dev)) {
		if (e)
			remove_proc_entry("ip", nic->proc_nt);
		ntnal_ip_proc = NULL;
		nic->ip_dev = NULL;
		ntnal_ip_dev.priv = NULL;
		vfree(priv);
		goto fail;
	}
	printk("%s: dev=%08llx skb_table=%08llx priv=%08llx max_skb=%d\n",
	       __func__, (unsigned long long)(unsigned long)&ntnal_ip_dev,
	       (unsigned long long)(unsigned long)priv->skb_table,
	       (unsigned long long)(unsigned long)priv, NT_IP_RX_SLOTS);
	return 0;
fail:
	printk("***** ERROR: Unable to setup IP interface\n");
	return -1;
}

void ntnal_ip_free(struct ntnal_nic *nic)
{
	struct ntnal_ip_priv *priv = ntnal_ip_priv_of(&ntnal_ip_dev);
	unsigned long flags;

	ntdbg(NT_DBG_TRACE, "%s: entered\n", __func__);
	if (!priv)
		return;
	/* Comes first because it closes a running device, and ntnal_ip_stop still needs priv to
	   release the receive buffers. The proc entry follows, since its data points at priv. */
	unregister_netdev(&ntnal_ip_dev);
	if (ntnal_ip_proc)
		remove_proc_entry("ip", nic->proc_nt);
	ntnal_ip_proc = NULL;
	spin_lock_irqsave(&native_ip_lock, flags);
	ntnal_ip_dev.priv = NULL;
	priv->dev = NULL;
	nic->ip_dev = NULL;
	spin_unlock_irqrestore(&native_ip_lock, flags);
	/* Freed after the pointers were cleared under the lock, so a handler that had seen the old
	   ones has finished. It also stays outside the lock because vfree must not run with interrupts
	   off. */
	vfree(priv);
}
