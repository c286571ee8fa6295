/*
 * Node-failure events. Subscriptions stay with the process; the handles
 * are not kept.
 */
#include "zlevent.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ryklib.h>

#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"

// Watches the controller and the branch nodes for failure and halt events, and turns a matching
// event into the end of the application here. The placement flags decide in which node layouts
// each node is subscribed. Later, waiting events are read one by one and their nid is compared
// with the controller and the branch slots of the record. A match marks the application abandoned
// with signal 9 pending, drops the link to the lost node, calls the shepherd's hook and closes the
// control link.
#define NODE_EVENT_HANDLES 132

namespace
{

// Describes one node with wildcards for service type and instance. Only the low 16 bits of the nid
// are used, so 0x10005 would name node 5.
vk_service_id_t nodeTarget(int nid, int layout)
{
    vk_service_id_t t;
    memset(&t, 0, sizeof t);
    t.svid_inst = VK_SVID_INST_ANY;
    t.svid_type = VK_SVID_TYPE_ANY;
    if (layout == NODE_LAYOUT_QV) {
        t.svid_node.vk_node_sq7._node_arch = 2;
        t.svid_node.vk_node_sq7._node_comp_type = 15;
        t.svid_node.vk_node_sq7._node_id = static_cast<uint32_t>(nid) & 0xffff;
    } else {
        t.svid_node.vk_node_s._node_arch = 0;
        t.svid_node.vk_node_s._node_type = rt_node;
        t.svid_node.vk_node_s._node_id = static_cast<uint32_t>(nid) & 0xffff;
    }
    return t;
}

const char *eventName(int code)
{
    switch (code) {
    case ec_node_failed:
        return "ec_node_failed";
    case ec_node_halt:
        return "ec_node_halt";
    default:
        return "unexpected";
    }
}

} // namespace

// A failed subscription is logged and not reported. The slot moves on either way, so each call
// uses up exactly two handles.
void nodeEventSubscribe(struct apInfo *ap, int nid, int layout, uint64_t **slot)
{
    vk_service_id_t target = nodeTarget(nid, layout);
    unsigned long long apid = static_cast<unsigned long long>(ap->apid);
    if (ryk_subscribe(ec_node_failed, (*slot)++, target) < 0)
        LOGERR(errno, "Apid %llu ec_node_failed event subscribe for nid%d failed\n", apid, nid);
    if (ryk_subscribe(ec_node_halt, (*slot)++, target) < 0)
        LOGERR(errno, "Apid %llu ec_node_halt event subscribe for nid%d failed", apid, nid);
    DEBUG(DBG_PROCESS, "RYK event subscribe %s for apid %llu nid %d\n",
          layout == NODE_LAYOUT_QV ? "QV" : "Vyx", apid, nid);
}

// PLACE_QV_ONLY selects the QV layout alone, PLACE_QV_WATCH both layouts, and neither flag Vyx
// alone. The walk over the branches stops at the first negative targ, so used slots must lie
// together from index 0.
void subscribeTreeNodes(struct apInfo *ap)
{
    bool qvOnly = ap->placementFlags & PLACE_QV_ONLY;
    bool vyx = !qvOnly;
    bool qv = qvOnly || (ap->placementFlags & PLACE_QV_WATCH);
    // Room for 2 layouts * 2 events * (32 branches + 1 controller) = 132 handles; a larger
    // MAX_BRANCH needs a larger scratch.
    uint64_t *handles = static_cast<uint64_t *>(calloc(NODE_EVENT_HANDLES, sizeof(uint64_t)));
    if (!handles)
        PANIC("No memory\n");
    uint64_t *slot = handles;
    // With headMark set the controller is watched in the Vyx layout alone, even when the branches
    // are QV only.
    if (vyx || zd.headMark)
        nodeEventSubscribe(ap, ap->controllerNid, NODE_LAYOUT_VYX, &slot);
    if (qv && !zd.headMark)
        nodeEventSubscribe(ap, ap->controllerNid, NODE_LAYOUT_QV, &slot);
    /* Two layouts of two events for each of at most 32 branches and the controller fit the scratch.
     */
    for (int i = 0; i < MAX_BRANCH && ap->branch[i].targ >= 0; i++) {
        if (vyx)
            nodeEventSubscribe(ap, ap->branch[i].targ, NODE_LAYOUT_VYX, &slot);
        if (qv)
            nodeEventSubscribe(ap, ap->branch[i].targ, NODE_LAYOUT_QV, &slot);
    }
    free(handles);
}

// The loop tests controlFd before each read, so the first match, which closes that link, also ends
// the reading. Events for other nids are logged and skipped.
int handleNodeEvent(struct apInfo *ap)
{
    unsigned long long apid = static_cast<unsigned long long>(ap->apid);
    while (ap->controlFd >= 0 && ryk_check_message() == 1) {
        vk_event_t ev;
        /* A message that cannot be read now is read on a later pass. */
        if (ryk_get_message(&ev) != 0)
            break;
        int nid = static_cast<int>(ev.ev_gen.svid_node.vk_node_s._node_id);
        LOG("Apid %llu RYK %s event(%d) received for nid %d\n", apid, eventName(ev.ev_id), ev.ev_id,
            nid);
        int match = -2; /* -1 the controller, else the branch slot */
        if (nid == ap->controllerNid)
            match = -1;
        for (int i = 0; match == -2 && i < MAX_BRANCH && ap->branch[i].targ >= 0; i++)
            if (ap->branch[i].targ == nid)
                match = i;
        if (match == -2) {
            LOG("Apid %llu: event nid %d did not match any requested nids\n", apid, nid);
            continue;
        }
        // Set before the localPresent hook runs, so the hook sees the signal and the abandoned
        // state.
        ap->pendingSignal = 9;
        ap->aout.aoutState = APINFO_AOUT_ABANDONED;
        if (match == -1) {
            close(ap->controlFd);
            ap->controlFd = -1;
        } else {
            struct branchInfo *b = &ap->branch[match];
            if (b->fd > 0)
                close(b->fd);
            // Both fields are cleared, so distributeControlMsg skips the slot from now on.
            b->fd = -1;
            b->targ = -1;
        }
        shepOps.localPresent(ap);
        // After the loss of a branch the controller can still be told the reason before the link
        // is closed. If the controller itself was lost, controlFd is already -1 and nothing is
        // sent.
        if (ap->controlFd >= 0) {
            XMLRPC_REQUEST m = formUserMsg(
                ZORLMSG_MSGFATAL,
                "Apid %llu killed. Received node failed or halted event for nid %d", apid, nid);
            sendControlMsg(ap, m, nullptr, 0);
            lz_freeMsg(m);
            close(ap->controlFd);
            ap->controlFd = -1;
        }
    }
    return 0;
}
