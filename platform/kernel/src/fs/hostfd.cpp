// Files over host descriptors: what a descriptor can do now, and the
// watcher that wakes pollers when that changes. Kept apart from the kernel's
// headers, whose poll structures collide with the host's view of them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "host/hostops.h"

namespace nk::fs
{

using nk::host::kPollErr;
using nk::host::kPollHup;
using nk::host::kPollIn;
using nk::host::kPollNval;
using nk::host::kPollOut;
using nk::host::kPollPri;
using nk::host::ops;
using nk::host::PollFd;

int host_poll_now(int fd, int events)
{
    PollFd p{fd, static_cast<short>(events), 0};
    return ops.poll(&p, 1, 0) > 0 ? p.revents : 0;
}

namespace
{

// One thread of the node watches the host descriptors a poll sleeps on and
// calls the file's wake-up when one of them changes. A watch is one-shot: the
// sleeper's next look arms it again with what it saw then.
class Watcher
{
  public:
    // Made at the first watch and never destroyed: its thread lives as long
    // as the process.
    static Watcher &get()
    {
        static Watcher *w = made_ = new Watcher;
        return *w;
    }
    static Watcher *made() { return made_.load(); }

    void watch(int fd, int seen, void (*wake)(void *), void *arg)
    {
        std::lock_guard g(mu_);
        auto events = static_cast<short>((kPollIn | kPollOut | kPollPri) & ~seen);
        // Another sleeper on the same file may wait for what this one saw.
        auto it = watches_.find(fd);
        if (it != watches_.end() && it->second.arg == arg)
            events |= it->second.events;
        watches_[fd] = {events, wake, arg};
        poke();
    }

    void unwatch(int fd)
    {
        std::lock_guard g(mu_);
        if (watches_.erase(fd))
            poke();
    }

  private:
    struct Watch {
        short events; // what was not ready when the sleeper looked
        void (*wake)(void *);
        void *arg;
    };

    Watcher() : wake_fd_(ops.event_open())
    {
        if (wake_fd_ < 0 ||
            ops.thread_start([](void *w) { static_cast<Watcher *>(w)->run(); }, this) < 0)
            ops.abort(); // no way left to wake a poller: better loud than hung
    }

    void poke() { ops.event_post(wake_fd_); }

    void run()
    {
        std::vector<PollFd> set;
        for (;;) {
            set.assign(1, PollFd{wake_fd_, kPollIn, 0});
            {
                std::lock_guard g(mu_);
                for (auto &[fd, w] : watches_)
                    set.push_back({fd, w.events, 0});
            }
            if (ops.poll(set.data(), set.size(), -1) <= 0)
                continue;
            if (set[0].revents)
                ops.event_drain(wake_fd_);
            // The wake-up runs under the lock, so a file whose watch was
            // taken off (its release) is never woken after.
            std::lock_guard g(mu_);
            for (size_t i = 1; i < set.size(); i++) {
                if (!set[i].revents)
                    continue;
                auto it = watches_.find(set[i].fd);
                if (it == watches_.end())
                    continue;
                it->second.wake(it->second.arg);
                watches_.erase(it);
            }
        }
    }

    static inline std::atomic<Watcher *> made_{nullptr};
    int wake_fd_;
    std::mutex mu_;
    std::map<int, Watch> watches_;
};

} // namespace

void host_watch(int fd, int seen, void (*wake)(void *), void *arg)
{
    // A descriptor in error or hung up wakes its poller at once: nothing to wait for.
    if (seen & (kPollErr | kPollHup | kPollNval))
        return;
    Watcher::get().watch(fd, seen, wake, arg);
}

void host_unwatch(int fd)
{
    if (Watcher *w = Watcher::made())
        w->unwatch(fd);
}

} // namespace nk::fs
