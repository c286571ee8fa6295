// Registration, subscriptions, messages and queries over /dev/ryk.
#include "ryklib.h"
#include "ryklib_int.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// A drained event waiting for ryk_get_message.
struct fifo_node {
    // Held by value, so a waiting event does not depend on any buffer of the caller.
    vk_event_t ev;
    fifo_node *next;
};

fifo_node *fifo_head;
fifo_node *fifo_tail;

// Moves every event the kernel holds into the FIFO, in delivery order.
int drain()
{
    for (;;) {
        int rc = rykd_if_ioctl(RYK_IOC_CHECK_MESSAGE, nullptr);
        // A failure ends the pass, but events moved by earlier rounds stay in the FIFO for a later
        // call.
        if (rc < 0)
            return rc;
        if (rc != 1)
            return 0;
        auto *n = static_cast<fifo_node *>(calloc(1, sizeof(fifo_node)));
        if (!n)
            return 0; // the event stays in the kernel for a later call
        vk_event_t ev;
        rc = rykd_if_ioctl(RYK_IOC_GET_MESSAGE, &ev);
        if (rc < 0) {
            free(n);
            return rc;
        }
        n->ev = ev;
        if (fifo_tail)
            fifo_tail->next = n;
        else
            fifo_head = n;
        fifo_tail = n;
    }
}

vk_service_id_t empty_id()
{
    vk_service_id_t id{};
    id.svid_node.vk_node_flat = VK_NODE_EMPTY_FLAT;
    return id;
}

// True when neither the code nor a part of the target is a wildcard. The node test needs both
// halves: node id 0 with another type passes, and so does rt_all with a nonzero id.
bool names_one_service(int code, const vk_service_id_t &t)
{
    const auto &n = t.svid_node.vk_node_s;
    return code != VK_EC_ANY && t.svid_type != VK_SVID_TYPE_ANY &&
           !(n._node_id == 0 && n._node_type == rt_all) && t.svid_inst != VK_SVID_INST_ANY;
}

// Copies len bytes without a bound of its own, so callers must have kept len within VK_EV_DATA.
// The zeroed event leaves the bytes past a short payload at 0.
int send_event(int code, vk_service_id_t gen, int priority, const void *data, int len)
{
    vk_event_t ev{};
    ev.ev_id = code;
    ev.ev_gen = gen;
    ev.ev_src = empty_id();
    ev.ev_priority = (uint32_t)priority;
    ev.ev_len = len;
    if (len > 0)
        memcpy(ev.ev_data, data, (size_t)len);
    return rykd_if_ioctl(RYK_IOC_SEND, &ev);
}

} // namespace

void ryk_fifo_clear(void)
{
    while (fifo_head) {
        fifo_node *n = fifo_head;
        fifo_head = n->next;
        free(n);
    }
    // The tail must go too, or the next drain would link its event behind a freed node and leave
    // the head null.
    fifo_tail = nullptr;
}

extern "C" {

int ryk_register(int svc_type, int svc_inst, int hrtbt)
{
    ryk_reg_req req{};
    req.svc_type = svc_type;
    req.svc_inst = svc_inst;
    req.hrtbt = hrtbt;
    return rykd_if_ioctl(RYK_IOC_REGISTER, &req);
}

int ryk_unregister(void)
{
    return rykd_if_ioctl(RYK_IOC_UNREGISTER, nullptr);
}

void ryk_heartbeat(void)
{
    rykd_if_ioctl(RYK_IOC_HEARTBEAT, nullptr);
}

int ryk_subscribe(int code, uint64_t *handle, vk_service_id_t filter)
{
    ryk_sub_req req{};
    req.code = code;
    req.filter = filter;
    int rc = rykd_if_ioctl(RYK_IOC_SUBSCRIBE, &req);
    if (rc == 0 && handle)
        *handle = req.handle;
    return rc;
}

int ryk_unsubscribe(uint64_t handle)
{
    // The handle is the argument itself, not the address of one.
    return rykd_if_ioctl(RYK_IOC_UNSUBSCRIBE, reinterpret_cast<void *>((uintptr_t)handle));
}

int ryk_check_message(void)
{
    int rc = drain();
    if (rc < 0)
        return rc;
    return fifo_head ? 1 : 0;
}

int ryk_get_message(vk_event_t *ev)
{
    // Draining before the FIFO is read puts newer kernel events behind older waiting ones: with
    // 0x22 waiting and 0x44 in the kernel, 0x22 comes out first.
    int rc = drain();
    if (rc < 0)
        return rc;
    if (fifo_head) {
        fifo_node *n = fifo_head;
        *ev = n->ev;
        fifo_head = n->next;
        if (!fifo_head)
            fifo_tail = nullptr;
        free(n);
        return 0;
    }
    // Received aside so that a call cut short by a signal leaves the
    // caller's buffer as it was.
    vk_event_t got;
    rc = rykd_if_ioctl(RYK_IOC_GET_MESSAGE, &got);
    if (rc != 0)
        return -1;
    *ev = got;
    return 0;
}

int ryk_send_data(int code, const void *data, int len, int priority, vk_service_id_t target)
{
    // The result is ignored, so a failed drain does not stop the send. It runs before the checks
    // so that it cannot overwrite the errno they set.
    drain();
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    // With a VK_EV_DATA of 256 the longest payload is 236 bytes: 20 + 236 passes and 20 + 237 is
    // refused.
    if (20 + len > VK_EV_DATA) {
        errno = EOVERFLOW;
        return -1;
    }
    if (!names_one_service(code, target)) {
        errno = EINVAL;
        return -1;
    }
    return send_event(code, target, priority, data, len);
}

int ryk_send_str(int code, const char *text, int priority, vk_service_id_t target)
{
    size_t len = strlen(text);
    // Tested as size_t before the cast, so that a huge length cannot turn into a small or negative
    // int. The tighter limit is left to ryk_send_data.
    if (len > VK_EV_DATA) {
        drain();
        errno = EOVERFLOW;
        return -1;
    }
    return ryk_send_data(code, text, (int)len, priority, target);
}

int ryk_send_log(int level, const char *text)
{
    drain();
    size_t len = strlen(text);
    // No 20 bytes are set aside here, but one zero byte stays after the text: with 256 bytes of
    // data, 255 characters fit.
    if (len >= VK_EV_DATA) {
        errno = EOVERFLOW;
        return -1;
    }
    if (level < 0 || level >= 8) {
        errno = EINVAL;
        return -1;
    }
    return send_event(ec_log_msg, empty_id(), level, text, (int)len);
}

int ryk_get_nodeid(uint64_t *node)
{
    return rykd_if_ioctl(RYK_IOC_GET_NODEID, node) != 0 ? -1 : 0;
}

int ryk_get_meshcoord(int nid, ryk_meshcoord *coord)
{
    // The low 16 bits are read as signed: 40000 becomes -25536 and is refused without asking the
    // kernel.
    if ((int16_t)(uint16_t)nid < 0) {
        errno = ERANGE;
        return -1;
    }
    ryk_meshcoord rec{};
    // x carries the nid in and a coordinate out; three fields of 0xFFFF come back for a nid
    // without coordinates.
    rec.x = (uint16_t)nid;
    if (rykd_if_ioctl(RYK_IOC_GET_MESHCOORD, &rec) != 0)
        return -1;
    if (rec.x == 0xFFFF && rec.y == 0xFFFF && rec.z == 0xFFFF) {
        errno = ERANGE;
        return -1;
    }
    *coord = rec;
    return 0;
}

int ryk_get_meshtopo(int *topo)
{
    int32_t cls = 0;
    if (rykd_if_ioctl(RYK_IOC_GET_MESHTOPO, &cls) != 0)
        return -1;
    if (cls < 0 || cls > 4) {
        errno = EINVAL;
        return -1;
    }
    *topo = cls;
    return 0;
}

int ryk_get_sysnodes(ryk_sysnodes_t *list)
{
    int32_t count = 0;
    if (rykd_if_ioctl(RYK_IOC_GET_NUM_SYSNODES, &count) != 0)
        return -1;
    if (count < 1 || count > RYK_MAX_SYSNODES) {
        errno = EOVERFLOW;
        return -1;
    }
    // From here on a failure leaves count 0 and nodes null; the refusals above leave the list as
    // the caller had it.
    list->count = 0;
    list->nodes = static_cast<uint64_t *>(malloc((size_t)count * sizeof(uint64_t)));
    if (!list->nodes)
        return -1;
    if (rykd_if_ioctl(RYK_IOC_GET_SYSNODES, list->nodes) != 0) {
        // free may change errno, so the ioctl's value is kept across it.
        int err = errno;
        free(list->nodes);
        list->nodes = nullptr;
        errno = err;
        return -1;
    }
    list->count = count;
    return 0;
}

int ryk_get_boot_cfg(void *cfg)
{
    return rykd_if_ioctl(RYK_IOC_GET_BOOT_CFG, cfg) != 0 ? -1 : 0;
}

} // extern "C"
