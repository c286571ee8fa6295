/*
 * Node-failure events: a shepherd watches its controller and its branches
 * through the resiliency agent, and a failed or halted one ends the
 * application on this node.
 */
#ifndef ZORL_ZLEVENT_H
#define ZORL_ZLEVENT_H

#include <stdint.h>

#include "apinfo.h"

#define NODE_LAYOUT_QV 1
#define NODE_LAYOUT_VYX 2

/* Subscribes to node-failed and node-halt events of the controller and every branch. */
void subscribeTreeNodes(struct apInfo *ap);
/* Both events for one nid in one node layout; handles are written at *slot and moved on. */
void nodeEventSubscribe(struct apInfo *ap, int nid, int layout, uint64_t **slot);
/* Reads the events that arrived; 0 (after a match the control link is gone). */
int handleNodeEvent(struct apInfo *ap);

#endif
