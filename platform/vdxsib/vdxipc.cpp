/*
 * vdxipc: the sibling Vdx services the single-system-image modules call, as a
 * stand-in of our own.
 *
 * - IPC between nodes: every node listens on <dir>/node<id>.sock; a message
 *   is one connection. A synchronous request waits on its connection for the
 *   reply; every request is served on a thread of its own with its own task
 *   (and process-table entry). A node the harness marked down, or whose
 *   socket does not answer, gives -EHOSTDOWN, also to requests pending when it
 *   goes down. A caller interrupted by a signal while it waits has the signal
 *   passed on to the task serving it.
 * - Remote memory: the client maps a caller's buffer; the serving node's put
 *   is carried to the client node, which writes it into the caller's memory
 *   before the put returns, so before the reply.
 * - /dev/wmt: code 7 calls handler 261 in the caller's context; codes 0, 1, 2
 *   and 18 are the link daemon's side of the kernel transport; 24 and 25
 *   record the file-system records; 3 records its words.
 * - The kernel transport asks for connections through the link daemon,
 *   keeps the sockets handed to it and proves each real by a token sent from
 *   the connecting node to the accepting one.
 *
 * /proc/vdxsib/control takes the harness's lines ("up K", "down K", "connect
 * K", "command C K", "pts-drop PID", "rma-fail N", "wmt-errno E", and
 * "sender K": what the writing task sends carries node K as its sender, -1
 * ends it);
 * /proc/vdxsib/state shows what crossed the interface.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/wait.h>
#include <asm/uaccess.h>

#include "nk/files.h"
#include "nk/task.h"
#include "vdxsib/vdxsib.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vdx IPC, remote memory, /dev/wmt and the kernel transport (stand-in)");

// This node's id, and its place in the image: vdxipc_init refuses a value outside 0 to nodes - 1.
// The id picks the socket this node listens on, goes out as the sender in request headers and is
// written into the link token.
static int node;
module_param(node, int, 0444);
MODULE_PARM_DESC(node, "this node's id in the single-system image");
static int nodes = 0;
module_param(nodes, int, 0444);
MODULE_PARM_DESC(nodes, "number of node ids");
static int rm = 0;
module_param(rm, int, 0444);
static int backup = -1;
module_param(backup, int, 0444);
static char *dir = "";
module_param(dir, charp, 0444);
MODULE_PARM_DESC(dir, "directory of the nodes' IPC sockets");

// Plain copies of the module parameters, exported for other modules. vdxipc_init fills them before
// the socket and the device exist, so a request served later sees the final values.
int rm_node;
int backup_rm_node = -1;
int max_nodes;
int hb_all;
EXPORT_SYMBOL(rm_node);
EXPORT_SYMBOL(backup_rm_node);
EXPORT_SYMBOL(max_nodes);
EXPORT_SYMBOL(hb_all);

/* vdxproc's number of this node, when vdxproc is loaded. */
extern int wlx_node_addr;
// The import is weak, so loading does not depend on vdxproc. The code reaches the variable through
// weak_wlx_node_addr, which has to be tested for null before it is written.
module_weak_import(wlx_node_addr);

namespace
{

// The fields add up to 8 + 4 + 4 + 4 + 4 + 200 = 224 bytes. The sender follows seq, code and size,
// hence offset 16. Both checks fail the build if an edit to the packed struct moves anything.
static_assert(sizeof(ipc_header) == IPC_HEADER_SIZE);
static_assert(offsetof(ipc_header, sender) == 16);

// 64 << 20 is 67108864 bytes. recv_frame tests a frame's length against it before allocating, and
// ipc_rma_put tests a put before narrowing its length to 32 bits.
constexpr unsigned kMaxMessage = 64u << 20;
constexpr int kPtsEntry = PTS_ENTRY_SIZE;

// kSync, kAsync and kPut open a connection. kReply and kPutAck travel back on that same
// connection, and kInterrupt may follow a kSync from the caller while it waits.
enum FrameKind : uint32_t { kSync = 1, kAsync, kReply, kPut, kPutAck, kInterrupt };

// Written to the socket as raw memory, so both ends must agree on layout and byte order. It takes
// 4 + 4 + 8 + 8 = 24 bytes without padding, and len bytes of payload follow it.
struct Frame {
    uint32_t kind;
    uint32_t len;
    uint64_t handle; /* kPut: the mapping; kPutAck: the status */
    uint64_t addr;   /* kPut: where in the mapping */
};

// Loops because a stream socket may take part of the data per call. MSG_NOSIGNAL turns a
// connection closed by the peer into a false return, where a plain send would raise SIGPIPE in the
// calling task.
bool write_all(int fd, const void *p, size_t n)
{
    auto *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        // A signal must not cut a frame in half: the peer would read the next bytes as the rest of
        // this one.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

bool read_all(int fd, void *p, size_t n)
{
    auto *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed or shut down the connection. That counts as failure even
        // after some bytes came, so a true return means exactly n bytes were read.
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

bool send_frame(int fd, const Frame &f, const void *data)
{
    // With len 0 the data pointer is not touched, so callers pass nullptr for frames that are a
    // bare header.
    return write_all(fd, &f, sizeof f) && (f.len == 0 || write_all(fd, data, f.len));
}

bool recv_frame(int fd, Frame &f, std::vector<char> &data)
{
    // The length comes from the peer, so it is compared with the limit before resize allocates for
    // it. After a false return, neither f nor data should be relied on.
    if (!read_all(fd, &f, sizeof f) || f.len > kMaxMessage)
        return false;
    data.resize(f.len);
    return f.len == 0 || read_all(fd, data.data(), f.len);
}

std::string socket_path(int n)
{
    return std::string(dir) + "/node" + std::to_string(n) + ".sock";
}

// Returns a connected socket that the caller must close, or -1 for every kind of failure. The
// senders turn -1 into -EHOSTDOWN, so a node that is not running looks the same as one marked
// down.
int connect_node(int n)
{
    std::string path = socket_path(n);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminator as well. On Linux sun_path holds 108 bytes, so 107
    // characters is the longest path that passes.
    if (path.size() >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/* ---- shared state ---- */

std::mutex mu;
// One function per number, guarded by mu like the rest of this block. The lock covers the lookup
// but not the call, because handlers call back into functions that take mu.
std::map<int, void *> handlers;
// ssi_pts_table_find_entry hands out pointers into these vectors. Map nodes stay put when other
// pids come and go, so a pointer holds until its own pid is erased.
std::map<pid_t, std::vector<unsigned char>> pts; /* entries by pid */
std::set<int> down_nodes;
// A multimap, since several tasks can wait on one node at once. mark_down uses it to find the
// connections it has to break.
std::multimap<int, int> pending; /* node -> connection of a waiting request */
// The key is the address of the request buffer, so a handler must answer with the very pointer it
// was given. An entry present here means that the request still lacks a reply.
std::map<void *, int> replies;   /* request being served -> its connection */
// How many of the coming remote-memory calls are to fail. map_ipc_memory and ipc_rma_put draw on
// the same count, so a value of 2 fails the next two calls of either kind.
int rma_failures;
/* A test's stand-in for another node's messages: the sender they carry. */
int sender_override = -1;
/* The task that set it: only its own messages carry the other sender, never
   what the node's handlers send meanwhile. */
const task_struct *sender_task;
// A positive errno that wmt_record returns negated for as long as it is non-zero.
int wmt_errno;
std::vector<std::string> events; /* what /proc/vdxsib/state shows */
uint64_t next_seq = 1;

// Holds a reference on the task, taken by map_ipc_memory and dropped by unmap_ipc_memory or at
// module exit, so the pointer stays valid while the mapping is listed.
struct Mapping {
    task_struct *task;
    unsigned long addr;
    unsigned long len;
};
std::map<uint64_t, Mapping> mappings;
// Starts at 1 so that the first handle, cast to a pointer, differs from the NULL that
// map_ipc_memory returns on failure.
uint64_t next_mapping = 1;

// Takes mu, which is not recursive, so calling it with mu held would deadlock. Code that already
// holds the lock pushes to events directly.
void note(const std::string &s)
{
    std::lock_guard g(mu);
    events.push_back(s);
}

void *handler(int number)
{
    // The lock ends with this function. Held across the handler's call, it would deadlock as soon
    // as the handler sent a reply or a request.
    std::lock_guard g(mu);
    auto it = handlers.find(number);
    return it == handlers.end() ? nullptr : it->second;
}

void pts_create(pid_t pid)
{
    std::lock_guard g(mu);
    // try_emplace leaves an existing entry alone, so a process that opens the device twice keeps
    // what its entry holds. A new entry is 136 zero bytes.
    pts.try_emplace(pid, kPtsEntry, 0);
}

void pts_remove(pid_t pid)
{
    std::lock_guard g(mu);
    pts.erase(pid);
}

/* ---- serving ---- */

std::mutex serve_mu;
std::condition_variable serve_cv;
// Counts serving threads under serve_mu. The threads are detached, so this count is what module
// exit has to wait on.
int serving;
int listen_fd = -1;
std::thread accept_thread;
std::atomic<bool> stopping{false};

/* Runs fn on a thread of its own, as the IPC module's serving threads do:
 * a task of its own with a process-table entry. */
template <typename Fn> void serve(Fn fn)
{
    {
        std::lock_guard g(serve_mu);
        // Counted before the thread starts; counting inside it would let exit see zero while a
        // thread was still on its way up.
        serving++;
    }
    std::thread([fn]() mutable {
        pid_t pid = current->pid;
        // The entry has to exist before fn runs, since a handler may look up its own task. It goes
        // again before the count drops, so a finished thread leaves no entry behind.
        pts_create(pid);
        fn();
        pts_remove(pid);
        std::lock_guard g(serve_mu);
        if (--serving == 0)
            serve_cv.notify_all();
    }).detach();
}

/* Passes a waiting caller's signal on to the task serving its request. */
void watch_for_interrupt(int fd, task_struct *server, std::atomic<bool> &done)
{
    // Polls in steps of 20 ms so that it notices done soon after the handler returns, even when
    // the caller sends nothing more.
    while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        Frame f;
        std::vector<char> data;
        // A failed read counts as an interrupt too: the caller's connection is gone, for instance
        // after mark_down shut it. The return afterwards limits this to one signal per request.
        if (!recv_frame(fd, f, data) || f.kind == kInterrupt) {
            send_sig(SIGINT, server, 1);
            return;
        }
    }
}

void serve_request(int fd, const Frame &f, std::vector<char> &data)
{
    // Too short to hold a header. The connection then closes without a reply frame, which a
    // synchronous caller sees as -EHOSTDOWN.
    if (data.size() < IPC_HEADER_SIZE)
        return;
    auto *hdr = reinterpret_cast<ipc_header *>(data.data());
    // Translates the wire code to a handler number; code 277, for example, goes to handler 265.
    // Other codes give 0, are noted in the state text and get no reply frame.
    int number = hdr->code == 264   ? IPC_HANDLER_RM_SERVER
                 : hdr->code == 277 ? IPC_HANDLER_RM_CLIENT
                 : hdr->code == 266 ? IPC_HANDLER_NODE_UP
                                    : 0;
    void *fn = number ? handler(number) : nullptr;
    if (!fn) {
        note("unrouted code " + std::to_string(hdr->code));
    } else if (number == IPC_HANDLER_NODE_UP) {
        reinterpret_cast<ipc_node_handler_t>(fn)(hdr->sender);
    } else {
        void *req = data.data();
        if (f.kind == kSync) {
            std::lock_guard g(mu);
            // Entered before the handler runs, or its send_ipc_reply would not find the request.
            // Asynchronous requests are not entered, so a reply to one returns -EINVAL.
            replies[req] = fd;
        }
        std::atomic<bool> done{false};
        std::thread watcher;
        if (f.kind == kSync) {
            // Read here because inside the watcher's lambda current would be the watcher's own
            // task. The extra reference keeps the task structure alive until the watcher has
            // finished with it.
            task_struct *me = current;
            get_task_struct(me);
            watcher = std::thread([fd, me, &done] {
                watch_for_interrupt(fd, me, done);
                put_task_struct(me);
            });
        }
        reinterpret_cast<ipc_request_handler_t>(fn)(req);
        // The watcher refers to done on this stack and reads from fd, so it must be joined before
        // either goes away. The join can take up to one 20 ms poll.
        done = true;
        if (watcher.joinable())
            watcher.join();
        // The watcher may have sent SIGINT just as the handler was finishing. Clearing it keeps
        // that signal from staying pending on this task during the work that follows.
        flush_signals(current);
        bool unanswered;
        {
            std::lock_guard g(mu);
            // send_ipc_reply removes the entry when it answers, so an erase that still finds one
            // means the handler returned without replying.
            unanswered = replies.erase(req) > 0;
        }
        if (unanswered) {
            /* A handler that sends no reply: the caller reads zeros. */
            Frame r{kReply, 0, 0, 0};
            send_frame(fd, r, nullptr);
        }
    }
}

void serve_put(int fd, const Frame &f, std::vector<char> &data)
{
    long status = -EFAULT;
    Mapping m{};
    {
        std::lock_guard g(mu);
        auto it = mappings.find(f.handle);
        if (it != mappings.end()) {
            m = it->second;
            // Taken while mu is held: an unmap_ipc_memory right after the unlock drops the
            // mapping's own reference, and the copy below still needs the task.
            get_task_struct(m.task);
        }
    }
    if (m.task) {
        // Compares by subtraction so that no sum can wrap; f.len <= m.len is tested first to keep
        // m.len - f.len from going below zero. In a mapping of 100 bytes, 40 bytes at offset 60
        // pass (60 <= 60), while 41 bytes there fail (60 <= 59).
        if (f.addr >= m.addr && f.len <= m.len && f.addr - m.addr <= m.len - f.len) {
            // The address belongs to the task that made the mapping, not to this serving thread,
            // so the copy has to run as that task.
            nk::AsTask as(m.task);
            status = copy_to_user(reinterpret_cast<void __user *>(f.addr), data.data(), f.len)
                         ? -EFAULT
                         : 0;
        }
        put_task_struct(m.task);
    }
    // Sent after the copy has ended, which is what lets ipc_rma_put return knowing the outcome.
    // The negative status travels as an unsigned 64-bit value and is cast back on the other side.
    Frame ack{kPutAck, 0, (uint64_t)status, 0};
    send_frame(fd, ack, nullptr);
}

// Owns fd and reads a single opening frame from it. A frame of another kind, or a broken one, just
// leads to the close, which the peer sees as the end of the stream.
void serve_connection(int fd)
{
    Frame f;
    std::vector<char> data;
    if (recv_frame(fd, f, data)) {
        if (f.kind == kSync || f.kind == kAsync)
            serve_request(fd, f, data);
        else if (f.kind == kPut)
            serve_put(fd, f, data);
    }
    ::close(fd);
}

void accept_loop()
{
    while (!stopping) {
        // The 50 ms limit lets the loop see stopping when nobody connects; module exit joins this
        // thread and depends on that.
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The new thread takes over fd. Serving here instead would block further requests for as
        // long as one handler ran, including those the handler's own work might depend on.
        serve([fd] { serve_connection(fd); });
    }
}

/* Runs a node handler as the harness's event, on a serving thread, and waits. */
void node_event(int number, int n)
{
    // Without a registered handler the event is dropped silently, though control_write has by then
    // already updated the down list.
    auto fn = reinterpret_cast<ipc_node_handler_t>(handler(number));
    if (!fn)
        return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The lambda captures m, cv and done by reference from this stack frame, which is why the
    // function must not return before done is set. Notifying with m held keeps cv alive through
    // the call.
    serve([&] {
        fn(n);
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
}

/* ---- the kernel transport ---- */

struct Transport {
    bool stopped = false;
    std::deque<std::pair<int, int>> commands;
    std::vector<struct file *> sockets;
    std::vector<std::thread> readers;
} transport;
// Tasks in the send and receive calls of /dev/wmt sleep here. Whoever queues a command or stops
// the transport must wake it after changing the state.
wait_queue_head_t transport_wq;

// "VDXLINK " is 8 characters, the padded number 7 and the newline 1, which makes 16. Node 3 gives
// six spaces and a 3 after the prefix's own space.
constexpr size_t kTokenLen = 16;

void token_for(int from, char *out)
{
    // Writes a terminator after the 16 characters, so out must have room for kTokenLen + 1 bytes.
    snprintf(out, kTokenLen + 1, "VDXLINK %7d\n", from);
}

long file_io(struct file *f, void *buf, size_t n, bool write)
{
    mm_segment_t old = get_fs();
    // The file operations check for user addresses, while buf is kernel memory. KERNEL_DS lifts
    // that check for this call, and the old limit must come back afterwards so that later user
    // copies are checked again.
    set_fs(KERNEL_DS);
    long r = write ? nk::file_write(f, buf, n) : nk::file_read(f, buf, n);
    set_fs(old);
    return r;
}

/* Reads the token the connecting node sends first on an accepted link. */
void read_token(struct file *f)
{
    // The extra zero byte ends the string for sscanf, as the token arrives without a terminator.
    char buf[kTokenLen + 1] = {};
    size_t got = 0;
    while (!stopping && got < kTokenLen) {
        {
            std::lock_guard g(mu);
            if (transport.stopped)
                return;
        }
        // Waits in slices of 50 ms so that a link whose peer stays silent does not hold up the
        // join at module exit.
        long ev = nk::file_poll(f, POLLIN, 50);
        if (ev <= 0)
            continue;
        // A stream may deliver the token in pieces, so each read asks for the remaining bytes and
        // adds to got. End of stream or an error leaves got short, and the link is noted as having
        // no token.
        long r = file_io(f, buf + got, kTokenLen - got, false);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    int from;
    if (got == kTokenLen && sscanf(buf, "VDXLINK %d", &from) == 1)
        note("token from " + std::to_string(from));
    else
        note("link without a token");
}

int take_socket(int fd, struct file **out)
{
    // The descriptor number is looked up in the calling process, so this must run in the daemon's
    // own call. The reference taken here keeps the socket open after that process closes it or
    // exits.
    struct file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    std::lock_guard g(mu);
    // Tested under the same lock as the push, so no socket joins the list once the transport is
    // stopped. A refused one gives its reference back.
    if (transport.stopped) {
        fput(f);
        return -ESHUTDOWN;
    }
    // The list now owns the reference. The pointer handed to the caller is borrowed, and the
    // caller must not fput it.
    transport.sockets.push_back(f);
    *out = f;
    return 0;
}

} // namespace

/* ---- the interface the Vdx modules call ---- */

int ssiutil_register_handlers(int number, void *fn)
{
    std::lock_guard g(mu);
    // A taken number is refused, so the present owner has to unregister first. A null function
    // gets the same -EBUSY.
    if (!fn || handlers.count(number))
        return -EBUSY;
    handlers[number] = fn;
    return 0;
}
EXPORT_SYMBOL(ssiutil_register_handlers);

int ssiutil_unregister_handlers(int number, void *fn)
{
    std::lock_guard g(mu);
    auto it = handlers.find(number);
    // The function must match the registered one, so a module cannot remove a handler that another
    // has put under the same number.
    if (it == handlers.end() || it->second != fn)
        return -ENOENT;
    handlers.erase(it);
    return 0;
}
EXPORT_SYMBOL(ssiutil_unregister_handlers);

void *ssi_pts_table_find_entry(struct task_struct *task)
{
    std::lock_guard g(mu);
    auto it = pts.find(task->pid);
    return it == pts.end() ? nullptr : it->second.data();
}
EXPORT_SYMBOL(ssi_pts_table_find_entry);

void ipc_get_params(int *type, int *limit)
{
    *type = 1;
    *limit = max_nodes;
}
EXPORT_SYMBOL(ipc_get_params);

static int fill_header(int dest, int code, void *request, int size)
{
    // A bad destination wins over a bad size. With three nodes, destination 3 and size 10 give
    // -EHOSTDOWN, while destination 2 and size 10 give -EINVAL.
    if (size < IPC_HEADER_SIZE || dest < 0 || dest >= max_nodes)
        return dest < 0 || dest >= max_nodes ? -EHOSTDOWN : -EINVAL;
    auto *h = static_cast<ipc_header *>(request);
    std::lock_guard g(mu);
    if (down_nodes.count(dest))
        return -EHOSTDOWN;
    // Wipes the first 224 bytes of the caller's buffer, so a payload must start after them. The
    // failures above return before this point and leave the buffer as it was.
    memset(h, 0, sizeof *h);
    h->seq = next_seq++;
    h->code = (u32)code;
    h->size = (u32)size;
    h->sender = sender_override >= 0 && sender_task == current ? sender_override : node;
    h->dest = dest;
    return 0;
}

// Runs one connection per request: fill the header, send, wait, read the reply. The wait has no
// time limit; it ends with a reply, with the server closing, or with mark_down shutting the
// connection.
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
        // From here on mark_down can find the connection and end the wait.
        pending.emplace(dest, fd);
    }
    Frame f{kSync, (uint32_t)size, 0, 0};
    bool ok = send_frame(fd, f, request);
    bool interrupted = false;
    while (ok) {
        // Wakes every 20 ms to look for a pending signal. The signal goes to the server once, and
        // the loop then keeps waiting, since the handler decides how to end and its reply is still
        // wanted.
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
        // Must happen before the close. The descriptor number can be reused at once, and mark_down
        // would otherwise shut down somebody else's connection.
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if (it->second == fd) {
                pending.erase(it);
                break;
            }
    }
    ::close(fd);
    if (!ok)
        return -EHOSTDOWN;
    size_t want = reply_size > 0 ? (size_t)reply_size : 0;
    // The smaller of the two lengths is copied. A 300-byte reply to a 256-byte buffer is cut to
    // 256; a 100-byte reply fills 100, and the remaining 156 bytes are zeroed below.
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
    // Success means that the bytes were handed to the socket, not that a handler ran. The
    // connection is not in pending, because nobody waits on it.
    return ok ? 0 : -EHOSTDOWN;
}
EXPORT_SYMBOL(send_ipc_request_async);

int send_ipc_reply(void *request, void *reply, int size)
{
    int fd;
    {
        std::lock_guard g(mu);
        auto it = replies.find(request);
        if (it == replies.end())
            return -EINVAL;
        fd = it->second;
        // Removed under the lock before sending, so a second reply to the same request gets
        // -EINVAL and serve_request does not add its empty one.
        replies.erase(it);
    }
    if (size < 0)
        return -EINVAL;
    Frame f{kReply, (uint32_t)size, 0, 0};
    return send_frame(fd, f, reply) ? 0 : -EHOSTDOWN;
}
EXPORT_SYMBOL(send_ipc_reply);

void *map_ipc_memory(unsigned long uaddr, unsigned long len, int flags)
{
    // An empty range is refused here, and count_ipc_memory relies on that: it computes the last
    // byte as addr + len - 1.
    if (len == 0 || !access_ok(VERIFY_WRITE, (void __user *)uaddr, len))
        return NULL;
    std::lock_guard g(mu);
    if (rma_failures > 0) {
        rma_failures--;
        return NULL;
    }
    // The mapping outlives this call and is used from serving threads, so it needs a task
    // reference of its own.
    get_task_struct(current);
    uint64_t id = next_mapping++;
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
    // Counts the pages touched, not len divided by 4096. A buffer of 0x20 bytes at 0x1ff0 ends at
    // 0x200f, so first is 0x1000, last is 0x2000 and the result is 2.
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
    // Lists user page addresses from the page holding the buffer's start, so a buffer at 0x1ff0
    // with n = 2 gives 0x1000 and 0x2000. The caller supplies n, normally from count_ipc_memory,
    // and room for that many entries.
    unsigned long page = it->second.addr & ~4095UL;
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
        mappings.erase(it);
    }
    // Dropped after mu is released. A put in progress holds a reference of its own and can still
    // finish. An unknown handle has already returned above without effect.
    put_task_struct(t);
}
EXPORT_SYMBOL(unmap_ipc_memory);

// Records the parameters without contacting the client node, so a stale handle or a wrong address
// shows up at the first put.
int setup_rma(struct rma_state *st, int n, u64 handle, unsigned long addr, unsigned long len,
              int flags, u64 *list, long count, u64 hdr)
{
    memset(st, 0, sizeof *st);
    st->node = n;
    st->handle = handle;
    st->addr = addr;
    st->len = len;
    st->count = count;
    // Keeps at most four list entries while count keeps the full number: a count of 6 stores four
    // addresses and still reads 6.
    for (long i = 0; i < count && i < 4; i++)
        st->list[i] = list[i];
    return 0;
}
EXPORT_SYMBOL(setup_rma);

int ipc_rma_put(int dest, unsigned long addr, void *buf, unsigned long len, struct rma_state *st)
{
    {
        std::lock_guard g(mu);
        if (rma_failures > 0) {
            rma_failures--;
            return -EIO;
        }
        if (dest < 0 || dest >= max_nodes || down_nodes.count(dest))
            return -EHOSTDOWN;
    }
    if (len > kMaxMessage)
        return -EINVAL;
    int fd = connect_node(dest);
    if (fd < 0)
        return -EHOSTDOWN;
    // addr is an address in the client's buffer, not an offset. The client looks up the handle and
    // checks the address against that mapping.
    Frame f{kPut, (uint32_t)len, st->handle, addr};
    Frame ack{};
    std::vector<char> data;
    bool ok = send_frame(fd, f, buf) && recv_frame(fd, ack, data) && ack.kind == kPutAck;
    ::close(fd);
    // The handle field of the acknowledgement carries the status of the remote copy, so -EFAULT
    // from the client comes back here as a negative int.
    return ok ? (int)(long)ack.handle : -EHOSTDOWN;
}
EXPORT_SYMBOL(ipc_rma_put);

void end_rma(struct rma_state *st, u64 handle)
{
    memset(st, 0, sizeof *st);
}
EXPORT_SYMBOL(end_rma);

/* ---- /dev/wmt ---- */

namespace
{

/* The argument record of every /dev/wmt call. */
struct wmt_args {
    // Three 8-byte words whose meaning depends on the command: they may be user pointers, plain
    // values or a descriptor number.
    u64 word1, word2, word3;
} __attribute__((packed));
static_assert(sizeof(wmt_args) == 24);

enum {
    WMT_SEND = 0,
    WMT_RCV = 1,
    WMT_RCV_CONN = 2,
    WMT_FETCH_MPI = 3,
    WMT_CONFIG = 7,
    WMT_SHUTDOWN = 18,
    WMT_FAILOVER = 24,
    WMT_MKFS = 25,
};
constexpr size_t kFailoverSize = 512;
constexpr size_t kSuperblockSize = 33088;

/*
 * The link daemon's exchange. A connect child's report (3: connected, with
 * its socket; 6: failed) returns at once, the socket taken before the child
 * can exit. The send daemon's reports (0, 4) wait for the next command.
 */
long wmt_send(const wmt_args &a)
{
    // All three words point to ints in the daemon's memory. The status and node ints are read now
    // and overwritten with the next command at the end.
    int __user *pstatus = (int __user *)a.word1;
    int __user *pnode = (int __user *)a.word2;
    int __user *pfd = (int __user *)a.word3;
    int status, n, fd;
    if (get_user(status, pstatus) || get_user(n, pnode) || get_user(fd, pfd))
        return -EFAULT;
    note("status " + std::to_string(status) + " node " + std::to_string(n));
    if (status == 3) {
        struct file *f;
        int err = take_socket(fd, &f);
        if (err)
            return err;
        char token[kTokenLen + 1];
        token_for(node, token);
        // A failed token write is noted but the call still returns 0, and the socket stays in the
        // list.
        if (file_io(f, token, kTokenLen, true) != (long)kTokenLen)
            note("token not sent to " + std::to_string(n));
        return 0;
    }
    if (status == 6)
        return 0;
    int cmd, to;
    // The condition takes mu on each evaluation, so the lock is not held while the task sleeps. A
    // signal ends the wait with an error and leaves the queue untouched.
    int err = wait_event_interruptible(transport_wq, ({
                                           std::lock_guard g(mu);
                                           transport.stopped || !transport.commands.empty();
                                       }));
    if (err)
        return err;
    {
        std::lock_guard g(mu);
        // Looks again because the lock was free between the wait and here. Commands queued before
        // a stop are still handed out first; after them the daemon gets command 2 with node 0. A
        // harness line "connect 3" arrives as command 1, node 3.
        if (!transport.commands.empty()) {
            cmd = transport.commands.front().first;
            to = transport.commands.front().second;
            transport.commands.pop_front();
        } else {
            cmd = 2;
            to = 0;
        }
    }
    if (put_user(cmd, pstatus) || put_user(to, pnode))
        return -EFAULT;
    return 0;
}

long wmt_rcv_conn(const wmt_args &a)
{
    struct file *f;
    // Here word1 is the descriptor itself, not a pointer to it as in wmt_send.
    int err = take_socket((int)a.word1, &f);
    if (err)
        return err;
    note("accepted link");
    std::lock_guard g(mu);
    // The token is read on a thread of its own so that the daemon's call returns at once, even if
    // the peer has not written yet.
    transport.readers.emplace_back([f] { read_token(f); });
    return 0;
}

long wmt_record(const wmt_args &a, size_t size, const char *what)
{
    std::vector<char> rec(size);
    // The whole record must be readable: a bad pointer gives -EFAULT even when a test errno is
    // set.
    if (copy_from_user(rec.data(), (const void __user *)a.word1, size))
        return -EFAULT;
    std::lock_guard g(mu);
    if (wmt_errno)
        return -wmt_errno;
    /* The superblock's directory is at 56, the failover record's at 256. */
    const char *dir_text = rec.data() + (size == kFailoverSize ? 256 : 56);
    // strnlen bounds text that lacks a terminator. In the failover record the text starts at 256
    // and may run 256 bytes, which ends exactly at the record's 512.
    events.push_back(std::string(what) + " " + std::string(dir_text, strnlen(dir_text, 256)));
    return 0;
}

long wmt_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    wmt_args a;
    // Runs before the command is looked at, so even commands that ignore the words need a readable
    // 24-byte argument.
    if (copy_from_user(&a, (const void __user *)arg, sizeof a))
        return -EFAULT;
    switch (cmd) {
    case WMT_CONFIG: {
        auto fn = reinterpret_cast<ipc_config_handler_t>(handler(IPC_HANDLER_CONFIG));
        return fn ? fn((int)a.word1, (long)a.word2, (unsigned long)a.word3) : -ENOSYS;
    }
    case WMT_SEND:
        return wmt_send(a);
    case WMT_RCV: {
        // This call hands out no data: it sleeps until the transport stops and then returns 0, or
        // returns an error if a signal comes first.
        int err = wait_event_interruptible(transport_wq, ({
                                               std::lock_guard g(mu);
                                               transport.stopped;
                                           }));
        return err;
    }
    case WMT_RCV_CONN:
        return wmt_rcv_conn(a);
    case WMT_SHUTDOWN: {
        std::lock_guard g(mu);
        if (transport.stopped)
            return -ESHUTDOWN;
        // Stopping sets the flag and wakes the sleepers; the sockets keep their references until
        // module exit. A second stop returns -ESHUTDOWN.
        transport.stopped = true;
        events.push_back("transport stopped");
        wake_up_interruptible_all(&transport_wq);
        return 0;
    }
    case WMT_FAILOVER:
        return wmt_record(a, kFailoverSize, "failover");
    case WMT_MKFS:
        return wmt_record(a, kSuperblockSize, "mkfs");
    case WMT_FETCH_MPI:
        note("fetch " + std::to_string(a.word1) + " " + std::to_string(a.word2) + " " +
             std::to_string(a.word3));
        return 0;
    default:
        return -ENOTTY;
    }
}

int wmt_open(struct inode *inode, struct file *file)
{
    /* A process gets its process-table entry with its first open. */
    pts_create(current->pid);
    return 0;
}

const struct file_operations wmt_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = wmt_ioctl,
    .open = wmt_open,
};

struct miscdevice wmt_dev = {MISC_DYNAMIC_MINOR, "wmt", &wmt_fops};

/* ---- the harness's entries ---- */

struct proc_dir_entry *sib_dir;

void mark_down(int n)
{
    std::lock_guard g(mu);
    // The node is listed while mu is held, so fill_header refuses requests that start after this.
    down_nodes.insert(n);
    /* Requests waiting on the node end with -EHOSTDOWN. */
    auto range = pending.equal_range(n);
    // Shuts the connections down without closing them, because the waiting task owns the
    // descriptor and closes it itself once its poll wakes.
    for (auto it = range.first; it != range.second; ++it)
        ::shutdown(it->second, SHUT_RDWR);
}

int control_write(struct file *file, const char __user *buffer, unsigned long count, void *data)
{
    char text[64];
    // Leaves room for the terminator, so a line may have at most 63 bytes.
    if (count >= sizeof text)
        return -EINVAL;
    if (copy_from_user(text, buffer, count))
        return -EFAULT;
    text[count] = 0;
    char word[16];
    int a = 0, b = 0;
    // n counts the word and the numbers after it, and the branches below test it exactly: "up 2"
    // gives 2, "command 1 3" gives 3, and "up" alone is refused.
    int n = sscanf(text, "%15s %d %d", word, &a, &b);
    std::string w = n >= 1 ? word : "";
    if (w == "up" && n == 2) {
        {
            std::lock_guard g(mu);
            // Taken off the down list before the handler runs, so the handler can already send to
            // that node.
            down_nodes.erase(a);
        }
        node_event(IPC_HANDLER_NODE_UP, a);
    } else if (w == "down" && n == 2) {
        // Breaks the waiting requests first, so they are already ending when the node-down handler
        // runs.
        mark_down(a);
        node_event(IPC_HANDLER_NODE_DOWN, a);
    } else if ((w == "connect" && n == 2) || (w == "command" && n == 3)) {
        std::lock_guard g(mu);
        // Both words fill one queue: "connect K" becomes the pair (1, K) and "command C K" the
        // pair (C, K).
        transport.commands.emplace_back(w == "connect" ? 1 : a, w == "connect" ? a : b);
        wake_up_interruptible_all(&transport_wq);
    } else if (w == "pts-drop" && n == 2) {
        pts_remove(a);
    } else if (w == "rma-fail" && n == 2) {
        std::lock_guard g(mu);
        rma_failures = a;
    } else if (w == "sender" && n == 2) {
        std::lock_guard g(mu);
        sender_override = a;
        // Kept for comparison with current and not dereferenced, so no reference is taken.
        sender_task = current;
    } else if (w == "wmt-errno" && n == 2) {
        std::lock_guard g(mu);
        wmt_errno = a;
    } else {
        return -EINVAL;
    }
    return (int)count;
}

int state_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    std::string text;
    {
        std::lock_guard g(mu);
        for (const std::string &e : events)
            text += e + "\n";
    }
    // Keeps the newest text within one page: of 4500 characters the first 500 are dropped, so the
    // first line shown may be cut.
    if (text.size() > 4000)
        text = text.substr(text.size() - 4000);
    *eof = 1;
    if ((size_t)off >= text.size())
        return 0;
    size_t n = text.size() - (size_t)off;
    if (n > (size_t)count)
        n = (size_t)count;
    // Setting start to page tells the proc code that the data begins at the page's start, not at
    // the offset. The text is rebuilt on each read, so events added between two reads can shift
    // it.
    memcpy(page, text.data() + off, n);
    *start = page;
    return (int)n;
}

} // namespace

static int __init vdxipc_init(void)
{
    if (nodes <= 0 || node < 0 || node >= nodes || !dir || !*dir)
        return -EINVAL;
    max_nodes = nodes;
    rm_node = rm;
    backup_rm_node = backup;
    hb_all = 0;
    // Null when vdxproc is not loaded, in which case there is nothing to set.
    if (weak_wlx_node_addr)
        *weak_wlx_node_addr = node;
    {
        std::lock_guard g(mu);
        pts.clear();
        down_nodes.clear();
        pending.clear();
        replies.clear();
        events.clear();
        rma_failures = 0;
        sender_override = -1;
        sender_task = nullptr;
        wmt_errno = 0;
        transport.stopped = false;
        transport.commands.clear();
    }
    // Must come before misc_register, because a process can sleep on the queue as soon as the
    // device is visible.
    init_waitqueue_head(&transport_wq);
    stopping = false;

    std::string path = socket_path(node);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return -ENAMETOOLONG;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        return -errno;
    // bind fails if the path already exists, so a socket file left from an earlier run is unlinked
    // above.
    if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        ::listen(listen_fd, 128) < 0) {
        // Saved before the close, which may change errno.
        int err = -errno;
        ::close(listen_fd);
        listen_fd = -1;
        return err;
    }

    int err = misc_register(&wmt_dev);
    if (err)
        goto fail_sock;
    sib_dir = proc_mkdir("vdxsib", NULL);
    // The proc entries are optional: loading goes on without them.
    if (sib_dir) {
        struct proc_dir_entry *c = create_proc_entry("control", S_IFREG | 0200, sib_dir);
        struct proc_dir_entry *s = create_proc_entry("state", S_IFREG | 0400, sib_dir);
        if (c)
            c->write_proc = control_write;
        if (s)
            s->read_proc = state_read;
    }
    // Started last, after the steps that can fail, so the error path has no thread to stop.
    // Connections made since listen wait in the socket's backlog.
    accept_thread = std::thread(accept_loop);
    return 0;

fail_sock:
    ::close(listen_fd);
    listen_fd = -1;
    ::unlink(path.c_str());
    return err;
}

static void __exit vdxipc_exit(void)
{
    // Set first, because the accept loop and the token readers test it to end. Stopping the
    // transport then wakes the tasks asleep in /dev/wmt calls.
    stopping = true;
    {
        std::lock_guard g(mu);
        transport.stopped = true;
        wake_up_interruptible_all(&transport_wq);
    }
    // Joined before the listening socket is closed, since the loop still polls that descriptor.
    if (accept_thread.joinable())
        accept_thread.join();
    ::close(listen_fd);
    listen_fd = -1;
    ::unlink(socket_path(node).c_str());
    {
        std::unique_lock l(serve_mu);
        // Waits at most five seconds for the serving threads to finish.
        serve_cv.wait_for(l, std::chrono::seconds(5), [] { return serving == 0; });
    }
    std::vector<std::thread> readers;
    std::vector<struct file *> sockets;
    {
        std::lock_guard g(mu);
        // Moved out under the lock and joined without it: read_token takes mu, so joining with it
        // held would deadlock.
        readers.swap(transport.readers);
        sockets.swap(transport.sockets);
    }
    for (std::thread &t : readers)
        t.join();
    // Comes after the joins, because a reader may still be using its file until then.
    for (struct file *f : sockets)
        fput(f);
    if (sib_dir) {
        // The entries go before the directory that holds them.
        remove_proc_entry("control", sib_dir);
        remove_proc_entry("state", sib_dir);
        remove_proc_entry("vdxsib", NULL);
        sib_dir = NULL;
    }
    misc_deregister(&wmt_dev);
    std::lock_guard g(mu);
    // Mappings that were not unmapped still hold task references, which are given back here.
    for (auto &m : mappings)
        put_task_struct(m.second.task);
    mappings.clear();
}

module_init(vdxipc_init);
module_exit(vdxipc_exit);
