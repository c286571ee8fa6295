// The node host's side of the seam's device protocol (sysroot/devproto.h): a
// Unix socket at each of the node's files under the node root, one connection
// per open file, each call run in the calling process's task context.
#pragma once

#include "sysroot/devproto.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

struct task_struct;

namespace sim
{

struct DevServerOptions {
    // Node paths served some other way (a kept file, a FIFO).
    std::vector<std::string> exclude;
    // Sockets one ordinary uid may have the host hold at once, its open files
    // and their reply channels together (root: no bound).
    int max_conns_per_uid = 512;
};

class DevServer
{
  public:
    explicit DevServer(std::string root, DevServerOptions opts = {});
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Serves every device node with a driver and every /proc file now, and
    // follows them as they come and go; then answers connections.
    void start();
    // Stops listening, ends the calls in progress (each is interrupted as a
    // signal would) and releases every open file, so the modules can unload.
    // False when a call would not end within the bound.
    bool stop();

  private:
    struct Listener {
        int fd;
        std::string path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    struct Conn;
    struct Call;
    struct Channel;
    struct Serving;

    static void on_files_changed();
    static void on_sleep(void *serving);
    void sync();
    bool listen_at(Listener &l);
    void accept_loop();
    bool accept_one(const Listener &l, int *backoff_ms);
    void refuse(int fd, int err);
    bool spawn(Conn *c, uint64_t id);
    void thread_done();
    bool charge(uid_t uid);
    void uncharge(uid_t uid);
    void janitor_loop();
    void serve(Conn *c, uint64_t id);
    bool run(Conn *c, uint64_t id, const sr_request &req, const ucred &cred, int passed);
    // *not_vouched (when given) is set when the process's ids are no longer
    // those of `cred`. *held (when given) is the caller's record kept from
    // an earlier call (a reference), looked up and kept when there is none.
    long execute(Conn *c, Call &call, const sr_request &req, const ucred &cred, int passed,
                 uint64_t *aux, bool *not_vouched, struct task_struct **held = nullptr);
    int make_area(Channel &ch);
    bool spawn_area(Conn *c, std::shared_ptr<Channel> ch);
    void serve_area(Conn *c, Channel &ch);
    void run_area(Conn *c, Channel &ch, const sr_request &req);
    // pass_fd (-1 none) goes with the reply (SCM_RIGHTS); the caller keeps it.
    void reply(Conn *c, pid_t pid, uint32_t chan, uint32_t seq, long result, uint64_t aux,
               int pass_fd = -1);
    void end_stream(Conn *c);
    void leave(Conn *c);

    std::string root_;
    DevServerOptions opts_;
    int wake_fd_ = -1, reserve_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> next_id_{1}; // serving threads
    std::thread acceptor_, janitor_;

    std::mutex listeners_mu_;
    std::map<std::string, Listener> listeners_;

    std::mutex lock_; // conns_
    std::list<Conn *> conns_;

    std::mutex uid_mu_; // a leaf lock
    std::map<uid_t, int> per_uid_;

    // Calls running as each process; the janitor ends a gone process's
    // record under its shard's lock, when none runs. Shards by pid, so that
    // calls of different processes do not meet on one lock.
    struct Running {
        std::mutex mu;
        std::map<pid_t, int> calls;
    };
    static constexpr size_t kRunningShards = 16;
    Running running_[kRunningShards];
    Running &running_of(pid_t pid) { return running_[static_cast<size_t>(pid) % kRunningShards]; }

    std::mutex threads_mu_; // a leaf lock
    std::condition_variable threads_cv_;
    int threads_ = 0;
    uint64_t spawned_ = 0; // serving threads started, ever

    static constexpr int kResyncs = 5;
    std::atomic<int> resyncs_{0}; // looks at the files left before the acceptor sleeps
};

} // namespace sim
