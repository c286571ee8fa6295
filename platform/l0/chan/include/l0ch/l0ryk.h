/*
 * The controller channel driver as kernel code sees it: channel 0 carries
 * events up to the blade controller, channel 1 brings them down. Events are
 * the 324-byte resiliency event.
 *
 * ch_send_event answers 0 when the event was taken (all of it copied),
 * a positive number when the channel is full or its link to the controller
 * is down for a while (the up callback comes later, once it can take events
 * again) and a negative one when it cannot take events at all. It never
 * sleeps and never calls a callback from inside the call. Down callbacks run
 * in process context on the channel's thread, in the order the controller
 * sent. After unregister_ch_up/unregister_ch_down returns, that channel's
 * callback does not run again.
 *
 * The driver wakes ryk_wqs after events it took, after down batches, after
 * up callbacks and on a periodic tick.
 */
#ifndef L0CH_L0RYK_H
#define L0CH_L0RYK_H

#include <linux/wait.h>

#define L0CH_CNAME_LEN 16

typedef int (*ch_down_callback_t)(int ch, void *events, int count);
typedef int (*ch_up_callback_t)(int ch);

/* Fills the 8-byte node word of this node. */
int l0ryk_get_proc_id(void *node_word);
int register_ch_down(int ch, ch_down_callback_t cb, int depth);
int register_ch_up(int ch, ch_up_callback_t cb, int notify, int flags);
void unregister_ch_down(int ch);
void unregister_ch_up(int ch);
int ch_send_event(int ch, void *event);

extern wait_queue_head_t ryk_wqs;
extern char halvern_vyx_cname[L0CH_CNAME_LEN];

#endif
