// Host calls for files over host descriptors, kept apart from the kernel's
// headers (their poll structures collide with the C library's).
#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nk::fs {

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

} // namespace nk::fs
