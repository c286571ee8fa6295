/* Doubly linked lists and hash lists, as in 2.6.16 (without the RCU variants'
 * barriers beyond what a plain list needs). */
#ifndef NK_LINUX_LIST_H
#define NK_LINUX_LIST_H

#include <linux/kernel.h>

/* Left in the links of a removed entry. They are not NULL, so hlist_unhashed does not report a
   node removed with hlist_del as free. */
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

/* The list is a ring through its head, and an empty head points at itself. Adding and removing
   therefore need no NULL tests, but a zeroed head is not a valid empty list. */
struct list_head {
	struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name)     \
	{                        \
		&(name), &(name) \
	}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

/* prev and next must be neighbours. Nothing here locks, so callers must keep other users of the
   list out while the four links change. */
static inline void __list_add(struct list_head *n, struct list_head *prev,
			      struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}

static inline void list_add(struct list_head *n, struct list_head *head)
{
	__list_add(n, head, head->next);
}

/* In a ring, the place before the head is the tail. Adding here and taking from head->next gives
   first in, first out; list_add gives last in, first out. */
static inline void list_add_tail(struct list_head *n, struct list_head *head)
{
	__list_add(n, head->prev, head);
}

/* Closes the gap but leaves the removed entry's own links stale, for the caller to reset or
   overwrite. For the last remaining entry both arguments are the head, which ends up pointing at
   itself. */
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
	next->prev = prev;
	prev->next = next;
}

/* The entry must be on a list. A second list_del would write through the poison values; use
   list_del_init where an entry may be removed again. */
static inline void list_del(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

/* Leaves the entry as a ring of its own, so list_empty(entry) is true and another removal changes
   nothing. */
static inline void list_del_init(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}

/* The entry may come from another list. Its old links need no reset, since list_add overwrites
   both. */
static inline void list_move(struct list_head *list, struct list_head *head)
{
	__list_del(list->prev, list->next);
	list_add(list, head);
}

static inline void list_move_tail(struct list_head *list,
				  struct list_head *head)
{
	__list_del(list->prev, list->next);
	list_add_tail(list, head);
}

static inline int list_empty(const struct list_head *head)
{
	return head->next == head;
}

/* INIT_LIST_HEAD sets next before prev, so next alone can already look empty while list_del_init
   is still at work elsewhere. Both links are compared for that reason, with plain reads and no
   barrier. */
static inline int list_empty_careful(const struct list_head *head)
{
	struct list_head *next = head->next;
	return (next == head) && (next == head->prev);
}

/* list must not be empty, or its own head would be linked in as an entry. Splicing X, Y into a
   list holding A gives X, Y, A. */
static inline void __list_splice(struct list_head *list, struct list_head *head)
{
	struct list_head *first = list->next;
	struct list_head *last = list->prev;
	struct list_head *at = head->next;

	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
}

/* The emptied source head still points at the moved entries; reinitialize it before reuse, or call
   list_splice_init. */
static inline void list_splice(struct list_head *list, struct list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head);
}

static inline void list_splice_init(struct list_head *list,
				    struct list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_for_each(pos, head) \
	for (pos = (head)->next; pos != (head); pos = pos->next)
#define __list_for_each(pos, head) list_for_each(pos, head)
#define list_for_each_prev(pos, head) \
	for (pos = (head)->prev; pos != (head); pos = pos->prev)
/* n is fetched before the body runs, so the body may remove or free pos, but not the entry n
   refers to. */
#define list_for_each_safe(pos, n, head)                       \
	for (pos = (head)->next, n = pos->next; pos != (head); \
	     pos = n, n = pos->next)
/* After a full pass pos is computed from the head itself and is no real entry, so it must not be
   used. The body must not remove pos, as the step reads its next link. */
#define list_for_each_entry(pos, head, member)                         \
	for (pos = list_entry((head)->next, __typeof__(*pos), member); \
	     &pos->member != (head);                                   \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_reverse(pos, head, member)                 \
	for (pos = list_entry((head)->prev, __typeof__(*pos), member); \
	     &pos->member != (head);                                   \
	     pos = list_entry(pos->member.prev, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                  \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),  \
	    n = list_entry(pos->member.next, __typeof__(*pos), member); \
	     &pos->member != (head);                                    \
	     pos = n, n = list_entry(n->member.next, __typeof__(*n), member))
#define list_for_each_entry_continue(pos, head, member)                    \
	for (pos = list_entry(pos->member.next, __typeof__(*pos), member); \
	     &pos->member != (head);                                       \
	     pos = list_entry(pos->member.next, __typeof__(*pos), member))
/* For list_for_each_entry_continue: with a NULL pos the head stands in as an entry, so the walk
   starts at the first real one. */
#define list_prepare_entry(pos, head, member) \
	((pos) ?: list_entry(head, __typeof__(*pos), member))

/* Hash lists: one pointer per bucket head. */
struct hlist_head {
	struct hlist_node *first;
};

/* pprev is the address of the pointer that leads here, either the head's first or the previous
   node's next. A node can thus be unlinked without knowing its bucket. */
struct hlist_node {
	struct hlist_node *next, **pprev;
};

#define HLIST_HEAD_INIT \
	{               \
		NULL    \
	}
#define HLIST_HEAD(name) struct hlist_head name = {NULL}
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = NULL)
#define INIT_HLIST_NODE(ptr) ((ptr)->next = NULL, (ptr)->pprev = NULL)

static inline int hlist_unhashed(const struct hlist_node *h)
{
	return !h->pprev;
}

static inline int hlist_empty(const struct hlist_head *h)
{
	return !h->first;
}

static inline void __hlist_del(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	*pprev = next;
	if (next)
		next->pprev = pprev;
}

static inline void hlist_del(struct hlist_node *n)
{
	__hlist_del(n);
	n->next = (struct hlist_node *)LIST_POISON1;
	n->pprev = (struct hlist_node **)LIST_POISON2;
}

/* The test makes this harmless on an initialized node that was never added, or was already removed
   this way. */
static inline void hlist_del_init(struct hlist_node *n)
{
	if (n->pprev) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	h->first = n;
	n->pprev = &h->first;
}

static inline void hlist_add_before(struct hlist_node *n,
				    struct hlist_node *next)
{
	/* next must already be hashed. Its pprev is copied before being redirected, so the final store
	   reaches the bucket head when next was first. */
	n->pprev = next->pprev;
	n->next = next;
	next->pprev = &n->next;
	*(n->pprev) = n;
}

/* Here n is the node already on the list and next is the new one, the reverse of hlist_add_before. */
static inline void hlist_add_after(struct hlist_node *n,
				   struct hlist_node *next)
{
	next->next = n->next;
	n->next = next;
	next->pprev = &n->next;
	if (next->next)
		next->next->pprev = &next->next;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_for_each(pos, head) \
	for (pos = (head)->first; pos; pos = pos->next)
/* The statement expression saves pos->next only once pos is known to be non-NULL, and yields 1 so
   that the loop goes on. */
#define hlist_for_each_safe(pos, n, head)                \
	for (pos = (head)->first; pos && ({              \
					  n = pos->next; \
					  1;             \
				  });                    \
	     pos = n)
/* pos is NULL after a full pass, while tpos still holds the last entry; test pos to learn whether
   a search stopped early. */
#define hlist_for_each_entry(tpos, pos, head, member)                    \
	for (pos = (head)->first;                                        \
	     pos && ({                                                   \
		     tpos = hlist_entry(pos, __typeof__(*tpos), member); \
		     1;                                                  \
	     });                                                         \
	     pos = pos->next)
#define hlist_for_each_entry_safe(tpos, pos, n, head, member)            \
	for (pos = (head)->first;                                        \
	     pos && ({                                                   \
		     n = pos->next;                                      \
		     1;                                                  \
	     }) &&                                                       \
	     ({                                                          \
		     tpos = hlist_entry(pos, __typeof__(*tpos), member); \
		     1;                                                  \
	     });                                                         \
	     pos = n)

#endif
