/*
 * Sends control calls to the kernel side through /dev/wmt. The named wrappers turn their arguments
 * into three 64-bit words and go through wlxctl to call(). That function opens the device on first
 * use and keeps the descriptor until the process ends. Results come back as from ioctl, with -1
 * and errno on failure.
 */
#include "vdx/wmt.h"
#include "vdx/rm_config.h"
#include "platform_file.h"

#include <sysroot/sysroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

namespace
{

int wmt_fd = -1;

uint64_t addr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

// The command takes the first word, so the caller's arguments move up by one:
// ssi_config_get_sys(4, buf) sends CONFIG_GET_SYS, 4 and the address of buf.
int config(rm_config_command cmd, uint64_t arg, uint64_t arg2 = 0)
{
    return wlxctl(RQ_CONFIG_IOCTL, cmd, arg, arg2);
}

} // namespace

namespace
{

int call(int code, uint64_t word1, uint64_t word2, uint64_t word3, int passed)
{
    if (wmt_fd < 0) {
        int fd = sr_open("/dev/wmt", O_RDONLY);
        if (fd < 0) {
            // A missing device means that this node lacks the service, which gets its own message;
            // other errors are printed with their cause.
            if (errno == ENOENT)
                ssi_cannot_run();
            perror("unable to open /dev/wmt");
            abort();
        }
        /* Programs this one starts must not inherit the link to the kernel side. */
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
            perror("Unable to set close-on-exec flag for /dev/wmt");
            abort();
        }
        wmt_fd = fd;
    }
    rq_ioctl_args args{word1, word2, word3};
    // 0 is a valid descriptor, so only a negative value means that none goes along.
    if (passed >= 0)
        return sr_ioctl_passing(wmt_fd, (unsigned long)code, &args, passed);
    return sr_ioctl(wmt_fd, (unsigned long)code, &args);
}

} // namespace

int wlxctl(int code, uint64_t word1, uint64_t word2, uint64_t word3)
{
    return call(code, word1, word2, word3, -1);
}

int wlxctl_passing(int code, uint64_t word1, uint64_t word2, uint64_t word3, int passed)
{
    return call(code, word1, word2, word3, passed);
}

int ssi_shutdown()
{
    return wlxctl(RQ_SHUTDOWN_IOCTL, 0, 0, 0);
}

int ssi_config_test(int node)
{
    return config(CONFIG_TEST, (uint64_t)node);
}

int ssi_config_get(rm_node_config *cfg)
{
    return config(CONFIG_GET, addr(cfg));
}

int ssi_config_set(rm_node_config *cfg)
{
    return config(CONFIG_SET, addr(cfg));
}

int ssi_get_rm_node(int *rm_and_backup)
{
    return config(GET_RM, addr(rm_and_backup));
}

int ssi_config_get_sys(int n, void *buf)
{
    return config(CONFIG_GET_SYS, (uint64_t)n, addr(buf));
}

int ssi_set_rm(int node)
{
    return config(SET_RM, (uint64_t)node);
}

int ssi_config_fs_set(void *fs_record)
{
    return config(CONFIG_FS_SET, addr(fs_record));
}

int ssi_delete_node(rm_delete_node *rec)
{
    return config(DELETE_NODE, addr(rec));
}

int ssi_config_rm(uint32_t *value)
{
    return config(CONFIG_RM, addr(value));
}

// The three fetch calls share one request code; the position of the argument among the words tells
// them apart.
int ssi_fetch_mpi1(uint64_t a)
{
    return wlxctl(RQ_FETCH_MPI_IOCTL, a, 0, 0);
}

int ssi_fetch_mpi2(uint64_t a)
{
    return wlxctl(RQ_FETCH_MPI_IOCTL, 0, a, 0);
}

int ssi_fetch_mpi3(void *p)
{
    return wlxctl(RQ_FETCH_MPI_IOCTL, 0, 0, addr(p));
}
