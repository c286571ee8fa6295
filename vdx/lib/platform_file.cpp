/*
 * Wraps a descriptor from the sysroot calls in a stdio stream, carrying the descriptor number
 * itself in the cookie pointer so that no state needs allocating, and prints the message for a
 * node that cannot go on.
 */
#include "platform_file.h"

#include <sysroot/sysroot.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>

namespace
{

ssize_t cookie_read(void *c, char *buf, size_t n)
{
    return sr_read((int)(intptr_t)c, buf, n);
}

int cookie_close(void *c)
{
    return sr_close((int)(intptr_t)c);
}

} // namespace

FILE *platform_fopen_read(const char *path)
{
    int fd = sr_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    cookie_io_functions_t io{cookie_read, nullptr, nullptr, cookie_close};
    FILE *f = fopencookie((void *)(intptr_t)fd, "r", io);
    if (!f) {
        // sr_close may overwrite errno, and the caller must see why fopencookie failed.
        int e = errno;
        sr_close(fd);
        errno = e;
    }
    return f;
}

void ssi_cannot_run()
{
    fputs("This node cannot run this program.  Either this node does not perform\n", stderr);
    fputs("the role required to run this program, or if it can run this program, a\n", stderr);
    fputs("required service is not running.  Please contact your administrator.\n", stderr);
    abort();
}
