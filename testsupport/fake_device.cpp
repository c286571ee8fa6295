/*
 * Serves a device on a Unix stream socket with one accept thread and a further thread for each
 * connection. serve hands every accepted descriptor to serve_conn, which receives, calls the
 * handler and replies until the client goes or a reply fails. Connection descriptors stay in
 * conns_ until the destructor has joined their threads.
 */
#include "testsupport/fake_device.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport
{

FakeDevice::FakeDevice(const std::filesystem::path &socket_path, Handler handler)
    : handler_(std::move(handler))
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equality is refused too, since strcpy also needs room for the terminating null.
    if (socket_path.string().size() >= sizeof sa.sun_path)
        throw std::runtime_error("socket path too long: " + socket_path.string());
    strcpy(sa.sun_path, socket_path.c_str());
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
        listen(lfd_, 16) < 0) {
        // Taken before close, which may change errno.
        std::string why = strerror(errno);
        if (lfd_ >= 0)
            close(lfd_);
        throw std::runtime_error("cannot serve " + socket_path.string() + ": " + why);
    }
    accept_thread_ = std::thread([this] { serve(); });
}

FakeDevice::~FakeDevice()
{
    // Wakes the blocked accept4 with an error, so serve returns; after the join conns_ can no
    // longer grow.
    shutdown(lfd_, SHUT_RDWR);
    accept_thread_.join();
    close(lfd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard g(mu_);
        // Shutdown ends a blocked receive but keeps the descriptor number taken, so no thread can
        // touch a reused one; closing waits for the joins.
        for (int c : conns_)
            shutdown(c, SHUT_RDWR);
        threads.swap(conn_threads_);
    }
    for (auto &t : threads)
        t.join();
    for (int c : conns_)
        close(c);
}

bool FakeDevice::peek(pid_t pid, uint64_t addr, void *buf, size_t len)
{
    iovec local{buf, len};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), len};
    // A partial transfer counts as failure, though buf may already be partly filled.
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool FakeDevice::poke(pid_t pid, uint64_t addr, const void *buf, size_t len)
{
    iovec local{const_cast<void *>(buf), len};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), len};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

void FakeDevice::serve()
{
    for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::lock_guard g(mu_);
        conns_.push_back(c);
        conn_threads_.emplace_back([this, c] { serve_conn(c); });
    }
}

void FakeDevice::serve_conn(int fd)
{
    Conn conn(fd);
    sr_request req;
    while (conn.next(req)) {
        if (req.op == SR_OP_CANCEL)
            continue; /* the call it meant has answered already */
        /* A fake does nothing at close: a holder's close succeeds. */
        DeviceReply r = req.op == SR_OP_CLOSE ? DeviceReply{} : handler_(conn, req);
        bool sent = sr_host_reply(fd, req.seq, r.result, r.aux, r.pass_fd);
        // The client gets its own duplicate, so this one is closed whether or not the reply was
        // sent.
        if (r.pass_fd >= 0)
            close(r.pass_fd);
        if (!sent)
            break;
    }
    released_++;
}

} // namespace testsupport
