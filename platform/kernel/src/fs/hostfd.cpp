// Host calls for files over host descriptors, kept apart from the kernel's
// headers (their poll structures collide with the C library's).
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nk::fs
{

int host_poll_now(int fd, int events)
{
    pollfd p{fd, static_cast<short>(events), 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

long host_write_nosignal(int fd, const void *buf, size_t n)
{
    ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK)
        w = ::write(fd, buf, n);
    return w;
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
        auto events = static_cast<short>((POLLIN | POLLOUT | POLLPRI) & ~seen);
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

    Watcher() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        std::thread([this] { run(); }).detach();
    }

    void poke()
    {
        uint64_t one = 1;
        if (::write(wake_fd_, &one, sizeof one) < 0) {
            // the counter is already non-zero: the thread will look again
        }
    }

    void run()
    {
        std::vector<pollfd> set;
        for (;;) {
            set.assign(1, pollfd{wake_fd_, POLLIN, 0});
            {
                std::lock_guard g(mu_);
                for (auto &[fd, w] : watches_)
                    set.push_back({fd, w.events, 0});
            }
            if (::poll(set.data(), set.size(), -1) <= 0)
                continue;
            if (set[0].revents) {
                uint64_t v;
                if (::read(wake_fd_, &v, sizeof v) < 0) {
                    // nothing to drain
                }
            }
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
    if (seen & (POLLERR | POLLHUP | POLLNVAL))
        return;
    Watcher::get().watch(fd, seen, wake, arg);
}

void host_unwatch(int fd)
{
    if (Watcher *w = Watcher::made())
        w->unwatch(fd);
}

} // namespace nk::fs
