// The node host's side of the seam's device protocol (sysroot/devproto.h): a
// Unix socket at each served path under the node root, one connection per open
// file, each call run in the calling process's task context.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class DevServer {
public:
    explicit DevServer(std::string root);
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Serves the node path `path` (/dev/x, /proc/y) at root + path. 0 or -errno.
    int serve(const std::string &path);
    // Starts answering connections.
    void start();
    // Stops listening, interrupts the calls in progress and releases every open
    // file, so the modules can unload.
    void stop();

private:
    struct Listener {
        int fd;
        std::string path;
    };
    struct Conn;

    void accept_loop();
    void janitor_loop();
    void run_conn(Conn *c);

    std::string root_;
    std::vector<Listener> listeners_;
    int stop_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_, janitor_;
    std::mutex lock_;
    std::list<Conn *> conns_;
    std::set<int> pids_; // processes that have called, until they are gone
};

} // namespace sim
