#include "svcs.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace svcs
{

namespace
{

bool space(char c)
{
    return isspace((unsigned char)c) != 0;
}

// Word building into the fixed buffer and list.
struct Builder {
    CmdWords *w;
    int used = 0;
    bool open = false;
    bool overflow = false;

    void begin()
    {
        if (open)
            return;
        if (w->argc >= kCmdWords || used >= kCmdBytes) {
            overflow = true;
            return;
        }
        w->argv[w->argc++] = w->buf + used;
        open = true;
    }
    void put(char c)
    {
        begin();
        if (overflow)
            return;
        // Room for this byte and the word's NUL.
        if (used + 1 >= kCmdBytes) {
            overflow = true;
            return;
        }
        w->buf[used++] = c;
    }
    void end()
    {
        if (!open || overflow)
            return;
        w->buf[used++] = '\0';
        open = false;
    }
};

} // namespace

int split_command(const char *cmd, CmdWords *w)
{
    w->argc = 0;
    w->argv[0] = nullptr;
    if (!cmd || !*cmd || space(*cmd) || *cmd == '"')
        return -3;
    Builder b{w};
    for (const char *p = cmd; *p && !b.overflow;) {
        if (*p == '"') {
            b.end();
            b.begin();
            for (p++; *p && *p != '"'; p++)
                b.put(*p);
            b.end();
            if (*p == '"')
                p++;
        } else if (*p == '\\' && p[1] && space(p[1])) {
            b.put(p[0]);
            b.put(p[1]);
            p += 2;
        } else if (space(*p)) {
            b.end();
            p++;
        } else {
            b.put(*p++);
        }
    }
    b.end();
    if (b.overflow) {
        w->argc = 0;
        w->argv[0] = nullptr;
        return -E2BIG;
    }
    w->argv[w->argc] = nullptr;
    return 0;
}

bool check_record(unsigned char *bytes, int32_t size)
{
    if (size < kMinRecord || size > kMaxRecord)
        return false;
    int32_t stored;
    memcpy(&stored, bytes, sizeof stored);
    if (stored != size || bytes[size - 1] != '\0')
        return false;
    bytes[offsetof(svinfo, name) + SVINFO_NAME_MAX] = '\0';
    return true;
}

int shutdown_selects(const vk_event_t &ev, unsigned nid, int *count)
{
    // The sender fills an i32, but only its first byte is the count: a
    // count of 256 reads as none and is refused like one.
    int n = (int8_t)ev.ev_data[0];
    *count = n;
    if (n == 0)
        return -1;
    int32_t len = ev.ev_len < 4 ? 4 : (ev.ev_len > VK_EV_DATA ? VK_EV_DATA : ev.ev_len);
    int fit = (len - 4) / (int)sizeof(vk_service_id_t);
    for (int i = 0; i < n && i < fit; i++) {
        vk_service_id_t id;
        memcpy(&id, ev.ev_data + 4 + i * sizeof id, sizeof id);
        const auto &node = id.svid_node.vk_node_s;
        // The first id that names a system or a node settles it; a later
        // one may not widen the event to more nodes than it first named.
        if (node._node_type == rt_smw)
            return node._node_id == 0;
        if (node._node_type == rt_node)
            return node._node_id == nid;
    }
    return 0;
}

} // namespace svcs
