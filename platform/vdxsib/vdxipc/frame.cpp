/*
 * Frames on a node's socket. A message is one connection to the receiving
 * node's socket, <dir>/node<id>.sock: a frame header (its kind, the length of
 * the data after it, and for a put the mapping and the address within it),
 * then the data. Both sides read and write whole frames or give up on the
 * connection.
 */
#include <cerrno>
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

bool read_all(int fd, void *p, size_t n)
{
    auto *c = static_cast<char *>(p);
    while (n) {
        ssize_t r = ::recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

} // namespace

bool send_frame(int fd, const Frame &f, const void *data)
{
    return write_all(fd, &f, sizeof f) && (f.len == 0 || write_all(fd, data, f.len));
}

bool recv_frame(int fd, Frame &f, std::vector<char> &data)
{
    if (!read_all(fd, &f, sizeof f) || f.len > kMaxMessage)
        return false;
    data.resize(f.len);
    return f.len == 0 || read_all(fd, data.data(), f.len);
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
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace vdxipc
