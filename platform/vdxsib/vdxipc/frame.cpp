/*
 * Frames on a node's socket. A message is one connection to the receiving
 * node's socket, <dir>/node<id>.sock: a frame header (its kind, the length of
 * the data after it, and for a put the mapping and the address within it),
 * then the data. Both sides read and write whole frames or give up on the
 * connection; a peer gets timeout_ms for a frame and for each write it takes.
 */
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "vdxipc.h"

namespace vdxipc
{

namespace
{

using Clock = std::chrono::steady_clock;

bool write_all(int fd, const void *p, size_t n)
{
    auto *c = static_cast<const char *>(p);
    while (n) {
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

/* Reads n bytes before the deadline: a peer that stops sending part way
 * holds the connection no longer than that. */
bool read_all(int fd, void *p, size_t n, Clock::time_point deadline)
{
    auto *c = static_cast<char *>(p);
    while (n) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pf{fd, POLLIN, 0};
        int r = ::poll(&pf, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t got = ::recv(fd, c, n, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        c += got;
        n -= (size_t)got;
    }
    return true;
}

Clock::time_point deadline()
{
    return Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 1);
}

} // namespace

bool send_frame(int fd, const Frame &f, const void *data)
{
    return write_all(fd, &f, sizeof f) && (f.len == 0 || write_all(fd, data, f.len));
}

bool recv_header(int fd, Frame &f)
{
    return read_all(fd, &f, sizeof f, deadline());
}

bool recv_data(int fd, size_t len, std::vector<char> &data)
{
    data.resize(len);
    return len == 0 || read_all(fd, data.data(), len, deadline());
}

bool recv_frame(int fd, Frame &f, std::vector<char> &data, size_t max)
{
    auto until = deadline();
    if (!read_all(fd, &f, sizeof f, until) || f.len > max)
        return false;
    data.resize(f.len);
    return f.len == 0 || read_all(fd, data.data(), f.len, until);
}

void set_send_timeout(int fd)
{
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string socket_path(int n)
{
    return std::string(dir) + "/node" + std::to_string(n) + ".sock";
}

int connect_node(int n)
{
    std::string path = socket_path(n);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    set_send_timeout(fd);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace vdxipc
