/*
 * The sending side of vdxipc, what a node's modules call to reach another
 * node: requests, synchronous (the caller waits on the connection for the
 * reply, and a signal it takes meanwhile is passed on to the serving task)
 * or not, and remote memory: the client's mappings of a caller's buffer, and
 * the serving node's puts into them, carried to the client node.
 */
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "vdxipc.h"

#include <linux/errno.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <asm/uaccess.h>

namespace vdxipc
{

// Carries requests and memory puts to other nodes, each on a connection of its own that is closed
// before the call returns. Both request calls let fill_header check and stamp the message first;
// the synchronous one also lists its socket in pending, so that marking the node down can end the
// wait. For remote memory, map_ipc_memory enters the buffer here under a handle, and ipc_rma_put
// sends that handle with the data. mu guards this table and is not held while a socket is in use.
std::map<uint64_t, Mapping> mappings;

namespace
{
/* A handle another node could guess would let it write into any caller's
 * memory here: handles are random, never 0, never one in use. Under mu. */
uint64_t new_handle()
{
    for (;;) {
        uint64_t h = 0;
        if (::getrandom(&h, sizeof h, 0) != (ssize_t)sizeof h)
            continue;
        if (h && !mappings.count(h))
            return h;
    }
}
} // namespace

void rma_release()
{
    // Drops the task reference of each mapping still open at unload.
    std::lock_guard g(mu);
    for (auto &m : mappings)
        put_task_struct(m.second.task);
    mappings.clear();
}

} // namespace vdxipc

using namespace vdxipc;

/* ---- requests ---- */

static int fill_header(int dest, int code, void *request, int size)
{
    if (dest < 0 || dest >= max_nodes)
        return -EHOSTDOWN;
    // The header is written over the start of the caller's buffer, so the buffer must have room
    // for it.
    if (size < IPC_HEADER_SIZE)
        return -EINVAL;
    if (size > IPC_MAX_MESSAGE)
        return -EMSGSIZE;
    auto *h = static_cast<ipc_header *>(request);
    std::lock_guard g(mu);
    if (down_nodes.count(dest))
        return -EHOSTDOWN;
    // Reached only once the checks have passed: a refused request keeps its contents and uses up
    // no sequence number.
    memset(h, 0, sizeof *h);
    h->seq = next_seq++;
    h->code = (u32)code;
    h->size = (u32)size;
    // The override counts only for the task that set it; other tasks go on sending under this
    // node's own number.
    h->sender = sender_override >= 0 && sender_task == current ? sender_override : node;
    h->dest = dest;
    return 0;
}

int send_ipc_request(int dest, int code, void *request, int size, void *reply, int reply_size)
{
    int err = fill_header(dest, code, request, size);
    if (err)
        return err;
    int fd = connect_node(dest);
    if (fd < 0)
        return -EHOSTDOWN;
    {
        std::lock_guard g(mu);
        // Listed before the send, so that marking the node down also cuts a send that is blocked.
        pending.emplace(dest, fd);
    }
    Frame f{kSync, (uint32_t)size, 0, 0};
    bool ok = send_frame(fd, f, request);
    bool interrupted = false;
    // Waiting in slices of 20 ms lets a signal be noticed between polls. The interrupt frame goes
    // out once, and the wait for the reply then continues. The wait itself has no time limit; the
    // frame timeout starts only when recv_frame is called.
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        if (r > 0)
            break;
        if (!interrupted && signal_pending(current)) {
            interrupted = true;
            Frame i{kInterrupt, 0, 0, 0};
            ok = send_frame(fd, i, nullptr);
        }
    }
    std::vector<char> data;
    Frame r{};
    ok = ok && recv_frame(fd, r, data) && r.kind == kReply;
    {
        std::lock_guard g(mu);
        // Several requests can wait on one node, so the entry is found by its descriptor. It must
        // go before the close, or a later shutdown could hit a new socket with the same number.
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->second == fd) {
                pending.erase(it);
                break;
            }
    }
    ::close(fd);
    if (!ok)
        return -EHOSTDOWN;
    // A longer reply is cut to the caller's size and a shorter one filled with zeros: 16 bytes
    // received for a reply_size of 24 are copied and followed by 8 zero bytes.
    size_t want = reply_size > 0 ? (size_t)reply_size : 0;
    size_t n = data.size() < want ? data.size() : want;
    if (n)
        memcpy(reply, data.data(), n);
    if ((size_t)reply_size > n)
        memset(static_cast<char *>(reply) + n, 0, (size_t)reply_size - n);
    return 0;
}
EXPORT_SYMBOL(send_ipc_request);

int send_ipc_request_async(int dest, int code, void *request, int size)
{
    int err = fill_header(dest, code, request, size);
    if (err)
        return err;
    int fd = connect_node(dest);
    if (fd < 0)
        return -EHOSTDOWN;
    Frame f{kAsync, (uint32_t)size, 0, 0};
    bool ok = send_frame(fd, f, request);
    ::close(fd);
    // Success means the frame was handed to the socket, not that a handler has run.
    return ok ? 0 : -EHOSTDOWN;
}
EXPORT_SYMBOL(send_ipc_request_async);

/* ---- remote memory ---- */

void *map_ipc_memory(unsigned long uaddr, unsigned long len, int flags)
{
    // An empty range is refused, since count_ipc_memory takes addr + len - 1 as the last byte.
    if (len == 0 || !access_ok(VERIFY_WRITE, (void __user *)uaddr, len))
        return NULL;
    std::lock_guard g(mu);
    if (rma_failures > 0) {
        rma_failures--;
        return NULL;
    }
    // The reference keeps the task structure alive until unmap_ipc_memory or rma_release drops it.
    get_task_struct(current);
    uint64_t id = new_handle();
    mappings[id] = {current, uaddr, len};
    return reinterpret_cast<void *>(id);
}
EXPORT_SYMBOL(map_ipc_memory);

long count_ipc_memory(void *handle)
{
    std::lock_guard g(mu);
    auto it = mappings.find(reinterpret_cast<uint64_t>(handle));
    if (it == mappings.end())
        return 0;
    // Counts the pages touched, not len / 4096: addr 4000 with len 200 ends at byte 4199, so first
    // is 0, last is 4096 and the result is 2.
    unsigned long first = it->second.addr & ~4095UL;
    unsigned long last = (it->second.addr + it->second.len - 1) & ~4095UL;
    return (long)((last - first) / 4096 + 1);
}
EXPORT_SYMBOL(count_ipc_memory);

int build_rma_list(void *handle, u64 *list, long n)
{
    std::lock_guard g(mu);
    auto it = mappings.find(reinterpret_cast<uint64_t>(handle));
    if (it == mappings.end())
        return -EINVAL;
    unsigned long page = it->second.addr & ~4095UL;
    // Entries are page-aligned user addresses, 0 and 4096 in the example above. The list must have
    // room for n of them.
    for (long i = 0; i < n; i++)
        list[i] = page + (u64)i * 4096;
    return 0;
}
EXPORT_SYMBOL(build_rma_list);

void unmap_ipc_memory(void *handle, unsigned long uaddr)
{
    task_struct *t = nullptr;
    {
        std::lock_guard g(mu);
        auto it = mappings.find(reinterpret_cast<uint64_t>(handle));
        if (it == mappings.end())
            return;
        t = it->second.task;
        // An unknown handle returns earlier, so a second unmap does not drop the reference twice.
        mappings.erase(it);
    }
    put_task_struct(t);
}
EXPORT_SYMBOL(unmap_ipc_memory);

int setup_rma(struct rma_state *st, int n, u64 handle, unsigned long addr, unsigned long len,
              int flags, u64 *list, long count, u64 hdr)
{
    memset(st, 0, sizeof *st);
    st->node = n;
    st->handle = handle;
    st->addr = addr;
    st->len = len;
    st->count = count;
    // At most four list entries are kept, though count holds the full number. ipc_rma_put reads
    // only the handle from this state.
    for (long i = 0; i < count && i < 4; i++)
        st->list[i] = list[i];
    return 0;
}
EXPORT_SYMBOL(setup_rma);

int ipc_rma_put(int dest, unsigned long addr, void *buf, unsigned long len, struct rma_state *st)
{
    {
        std::lock_guard g(mu);
        // Shares its counter with map_ipc_memory, so each forced failure is used up by whichever
        // call comes first.
        if (rma_failures > 0) {
            rma_failures--;
            return -EIO;
        }
        if (dest < 0 || dest >= max_nodes || down_nodes.count(dest))
            return -EHOSTDOWN;
    }
    // Checked before the length is narrowed to the frame's 32 bits.
    if (len > kMaxPut)
        return -EINVAL;
    int fd = connect_node(dest);
    if (fd < 0)
        return -EHOSTDOWN;
    Frame f{kPut, (uint32_t)len, st->handle, addr};
    Frame ack{};
    std::vector<char> data;
    bool ok = send_frame(fd, f, buf) && recv_frame(fd, ack, data) && ack.kind == kPutAck;
    ::close(fd);
    // The acknowledgement carries the put's result in its handle field; the casts bring a negative
    // error such as -14 back from its unsigned 64-bit form.
    return ok ? (int)(long)ack.handle : -EHOSTDOWN;
}
EXPORT_SYMBOL(ipc_rma_put);

void end_rma(struct rma_state *st, u64 handle)
{
    // Clears only the caller's state; the mapping stays until it is unmapped.
    memset(st, 0, sizeof *st);
}
EXPORT_SYMBOL(end_rma);
