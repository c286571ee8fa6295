// Device access: the process's one descriptor of /dev/ryk, opened lazily.
#include "ryklib.h"
#include "ryklib_int.h"

#include "sysroot/sysroot.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{

int ryk_fd = -1;
// The process that opened ryk_fd. The kernel refuses a descriptor used by any
// other process, so a forked child opens its own.
pid_t ryk_fd_pid = -1;

} // namespace

extern "C" int rykd_if_open(void)
{
    if (ryk_fd >= 0 && ryk_fd_pid == getpid())
        sr_close(ryk_fd);
    ryk_fd = -1;
    ryk_fd_pid = -1;
    if (!sr_is_device("/dev/ryk"))
        return -1;
    int fd = sr_open("/dev/ryk", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ryk_fd = fd;
    ryk_fd_pid = getpid();
    return 0;
}

extern "C" int rykd_if_ioctl(unsigned long cmd, void *arg)
{
    if (ryk_fd >= 0 && ryk_fd_pid != getpid()) {
        // Inherited across fork: useless here, and the events drained
        // through it were the parent's.
        sr_close(ryk_fd);
        ryk_fd = -1;
        ryk_fifo_clear();
    }
    if (ryk_fd < 0 && rykd_if_open() < 0)
        return -1;
    int rc = sr_ioctl(ryk_fd, cmd, arg);
    if (cmd == RYK_IOC_UNREGISTER) {
        // Forgotten, not closed: the next call opens the device afresh.
        ryk_fd = -1;
        ryk_fd_pid = -1;
    }
    return rc;
}
