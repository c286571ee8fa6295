/*
 * The receiving side of vdxipc: this node's socket, <dir>/node<id>.sock, and
 * what arrives on it. Every connection is served on a thread of its own with
 * a task of its own (and a process-table entry), as the IPC module's serving
 * threads are: a request goes to the handler its code routes to, which
 * answers a synchronous one with send_ipc_reply (a handler that does not
 * leaves its caller reading zeros); a put is written into the caller's
 * memory as the mapping's task, and acknowledged with the outcome. The
 * harness's node events run as serving tasks too. Nothing a peer sends is
 * taken on its word: see serve_request and serve_put.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vdxipc.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <asm/uaccess.h>

#include "nk/task.h"

namespace vdxipc
{

namespace
{

std::mutex serve_mu;
std::condition_variable serve_cv;
int serving;
int listen_fd = -1;
std::thread accept_thread;

/* Runs fn on a thread of its own, as the IPC module's serving threads do:
 * a task of its own with a process-table entry. */
template <typename Fn> void serve(Fn fn)
{
    {
        std::lock_guard g(serve_mu);
        serving++;
    }
    std::thread([fn]() mutable {
        pid_t pid = current->pid;
        pts_create(pid);
        fn();
        pts_remove(pid);
        std::lock_guard g(serve_mu);
        --serving;
        serve_cv.notify_all();
    }).detach();
}

/* Passes a waiting caller's signal on to the task serving its request. */
void watch_for_interrupt(int fd, task_struct *server, std::atomic<bool> &done)
{
    while (!done) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        Frame f;
        std::vector<char> data;
        if (!recv_frame(fd, f, data) || f.kind == kInterrupt) {
            send_sig(SIGINT, server, 1);
            return;
        }
    }
}

void serve_request(int fd, const Frame &f, std::vector<char> &data)
{
    if (data.size() < IPC_HEADER_SIZE)
        return;
    auto *hdr = reinterpret_cast<ipc_header *>(data.data());
    /* The handlers size what they read by what arrived, not by the peer's
     * word; and a sender or destination that is no node is no request. */
    hdr->size = (u32)data.size();
    if (hdr->sender < 0 || hdr->sender >= max_nodes || hdr->dest != node) {
        note("dropped request from " + std::to_string(hdr->sender) + " to " +
             std::to_string(hdr->dest));
        return;
    }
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
            replies[req] = fd;
        }
        std::atomic<bool> done{false};
        std::thread watcher;
        if (f.kind == kSync) {
            task_struct *me = current;
            get_task_struct(me);
            watcher = std::thread([fd, me, &done] {
                watch_for_interrupt(fd, me, done);
                put_task_struct(me);
            });
        }
        reinterpret_cast<ipc_request_handler_t>(fn)(req);
        done = true;
        if (watcher.joinable())
            watcher.join();
        flush_signals(current);
        bool unanswered;
        {
            std::lock_guard g(mu);
            unanswered = replies.erase(req) > 0;
        }
        if (unanswered) {
            /* A handler that sends no reply: the caller reads zeros. */
            Frame r{kReply, 0, 0, 0};
            send_frame(fd, r, nullptr);
        }
    }
}

/* A put goes only into a mapping this node made, and only within it: the
 * handle and the range are checked before the data is read. */
void serve_put(int fd, const Frame &f)
{
    long status = -EFAULT;
    Mapping m{};
    {
        std::lock_guard g(mu);
        auto it = mappings.find(f.handle);
        if (it != mappings.end() && f.addr >= it->second.addr && f.len <= it->second.len &&
            f.addr - it->second.addr <= it->second.len - f.len) {
            m = it->second;
            get_task_struct(m.task);
        }
    }
    if (m.task) {
        std::vector<char> data;
        bool got = recv_data(fd, f.len, data);
        if (got) {
            /* Only while the mapping stands: its caller unmaps once it has
             * its reply, and a late put must not land in freed memory. */
            std::lock_guard g(mu);
            auto it = mappings.find(f.handle);
            if (it != mappings.end() && it->second.task == m.task) {
                nk::AsTask as(m.task);
                status = copy_to_user(reinterpret_cast<void __user *>(f.addr), data.data(), f.len)
                             ? -EFAULT
                             : 0;
            }
        }
        put_task_struct(m.task);
        if (!got)
            return;
    } else {
        note("put refused: handle or range not mapped");
    }
    Frame ack{kPutAck, 0, (uint64_t)status, 0};
    send_frame(fd, ack, nullptr);
}

void serve_connection(int fd)
{
    Frame f;
    if (recv_header(fd, f)) {
        if (f.kind == kSync || f.kind == kAsync) {
            std::vector<char> data;
            if (f.len >= IPC_HEADER_SIZE && f.len <= IPC_MAX_MESSAGE && recv_data(fd, f.len, data))
                serve_request(fd, f, data);
        } else if (f.kind == kPut) {
            serve_put(fd, f);
        }
    }
    ::close(fd);
}

void accept_loop()
{
    while (!stopping) {
        {
            /* At the limit, further peers wait in the backlog until a
             * connection ends (a silent one within timeout_ms). */
            std::unique_lock l(serve_mu);
            if (!serve_cv.wait_for(l, std::chrono::milliseconds(50),
                                   [] { return serving < max_conns; }))
                continue;
        }
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        set_send_timeout(fd);
        serve([fd] { serve_connection(fd); });
    }
}

} // namespace

int listen_open()
{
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
    if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        ::listen(listen_fd, 128) < 0) {
        int err = -errno;
        ::close(listen_fd);
        listen_fd = -1;
        return err;
    }
    return 0;
}

void listen_close()
{
    ::close(listen_fd);
    listen_fd = -1;
    ::unlink(socket_path(node).c_str());
}

void accept_start()
{
    accept_thread = std::thread(accept_loop);
}

void serve_stop()
{
    if (accept_thread.joinable())
        accept_thread.join();
    listen_close();
    std::unique_lock l(serve_mu);
    serve_cv.wait_for(l, std::chrono::seconds(5), [] { return serving == 0; });
}

void node_event(int number, int n)
{
    auto fn = reinterpret_cast<ipc_node_handler_t>(handler(number));
    if (!fn)
        return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    serve([&] {
        fn(n);
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
}

} // namespace vdxipc

using namespace vdxipc;

int send_ipc_reply(void *request, void *reply, int size)
{
    /* A reply that cannot go leaves the request unanswered: its caller
     * reads zeros. */
    if (size < 0)
        return -EINVAL;
    if (size > IPC_MAX_MESSAGE)
        return -EMSGSIZE;
    int fd;
    {
        std::lock_guard g(mu);
        auto it = replies.find(request);
        if (it == replies.end())
            return -EINVAL;
        fd = it->second;
        replies.erase(it);
    }
    Frame f{kReply, (uint32_t)size, 0, 0};
    return send_frame(fd, f, reply) ? 0 : -EHOSTDOWN;
}
EXPORT_SYMBOL(send_ipc_reply);
