/*
 * A device served at a socket path with the node host's device protocol
 * (sysroot/devproto.h), for testing device clients without a node host.
 * Every request but a cancel goes to the handler, on the connection's own
 * thread; its reply is sent back. A handler that blocks until a cancel reads
 * the cancel itself with Conn::next.
 */
#pragma once

#include <sysroot/devproto.h>

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport
{

struct DeviceReply {
    int64_t result = 0;
    uint64_t aux = 0;
    int pass_fd = -1; /* when >= 0, passed with the reply (SCM_RIGHTS), then closed */
};

class FakeDevice
{
  public:
    /* One connection: one open file. */
    class Conn
    {
      public:
        explicit Conn(int fd) : fd_(fd) {}
        /* Reads the next request (a cancel, say); false once the client has gone. */
        bool next(sr_request &req) { return sr_host_recv(fd_, &req); }

      private:
        int fd_;
    };
    using Handler = std::function<DeviceReply(Conn &, const sr_request &)>;

    FakeDevice(const std::filesystem::path &socket, Handler handler);
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    /* Connections whose client has gone (the file's last close). */
    int released() const { return released_; }

    /* The caller's memory, as the node host reaches it. */
    static bool peek(pid_t pid, uint64_t addr, void *buf, size_t len);
    static bool poke(pid_t pid, uint64_t addr, const void *buf, size_t len);

  private:
    void serve();
    void serve_conn(int fd);

    Handler handler_;
    int lfd_ = -1;
    std::thread accept_thread_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> conn_threads_;
    std::atomic<int> released_{0};
};

} // namespace testsupport
