/*
 * Socket buffers: one linear data area with head room in front of data and
 * tail room after it.
 */
#ifndef NK_LINUX_SKBUFF_H
#define NK_LINUX_SKBUFF_H

#include <linux/types.h>
#include <linux/compiler.h>

/* The helpers keep head <= data <= tail <= end and len equal to tail - data by moving the
   pointers; no packet bytes are copied. A sender typically reserves head room, appends payload
   with skb_put and prepends headers with skb_push, while a receiver strips headers with skb_pull. */
struct net_device;
struct iphdr;
struct ethhdr;

#define CHECKSUM_NONE 0
#define CHECKSUM_HW 1
#define CHECKSUM_UNNECESSARY 2

/* Head room dev_alloc_skb leaves for a link header. */
#define NET_SKB_PAD 16

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	struct net_device *dev;
	union {
		struct iphdr *iph;
		unsigned char *raw;
	} nh;
	union {
		struct ethhdr *ethernet;
		unsigned char *raw;
	} mac;
	unsigned int len;
	unsigned int csum;
	unsigned char ip_summed;
	unsigned char pkt_type;
	unsigned short protocol;
	unsigned int truesize;
	unsigned char *head;
	unsigned char *data;
	unsigned char *tail;
	unsigned char *end;
	char cb[48];
};

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
struct sk_buff *dev_alloc_skb(unsigned int length);
void kfree_skb(struct sk_buff *skb);
#define dev_kfree_skb(skb) kfree_skb(skb)
#define dev_kfree_skb_irq(skb) kfree_skb(skb)
#define dev_kfree_skb_any(skb) kfree_skb(skb)

static inline unsigned int skb_headroom(const struct sk_buff *skb)
{
	return skb->data - skb->head;
}

static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb->end - skb->tail;
}

/* For empty buffers only: data and tail move together and len stays, so bytes already stored would
   be left behind. On an empty 100-byte buffer, reserving 16 leaves 16 bytes of head room and 84 of
   tail room. Nothing is bounds-checked. */
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

void skb_over_panic(struct sk_buff *skb, int len);
void skb_under_panic(struct sk_buff *skb, int len);

static inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	/* The old tail is where the caller must write the new len bytes. */
	unsigned char *tmp = skb->tail;
	skb->tail += len;
	skb->len += len;
	/* Tested after the move, so skb_over_panic sees the fields already advanced. */
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len);
	return tmp;
}

static inline unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, len);
	return skb->data;
}

static inline unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	/* Without this test the unsigned len would wrap; a NULL return leaves the buffer unchanged. */
	if (len > skb->len)
		return NULL;
	skb->len -= len;
	/* The stripped bytes become head room: pulling 14 from 60 leaves 46, and pushing 14 restores
	   them. */
	return skb->data += len;
}

/* Cuts the data down to len bytes (a link's padding past the packet). */
static inline void skb_trim(struct sk_buff *skb, unsigned int len)
{
	/* Only shortens; an equal or larger len changes nothing. */
	if (skb->len > len) {
		skb->len = len;
		skb->tail = skb->data + len;
	}
}

#endif
