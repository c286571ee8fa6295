/*
 * The user-space seam: how a user program of the system reaches its node.
 *
 * On the machine a program opens /dev/ryk, reads /proc/halvern_vyx/nid, writes
 * /var/spool/zorl/... and binds the wildcard address. In the simulation several
 * nodes share one host, so every platform path lives under the node's root
 * directory (named by SIMNODE_ROOT), devices are Unix sockets served by the node
 * host, each node binds its own loopback address, and the calls that act on the
 * whole system (the clock, memory locking, limits, syslog) act on the node.
 * With SIMNODE_ROOT unset all of this is the identity and plain system calls.
 */
#ifndef SYSROOT_SYSROOT_H
#define SYSROOT_SYSROOT_H

#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The environment variable naming the node's root directory. */
#define SR_ROOT_ENV "SIMNODE_ROOT"
/* Files the machine launcher keeps in a node root for the seam. */
#define SR_NID_FILE "/.simnode/nid"
#define SR_INIT_FILE "/.simnode/init.pid"
/*
 * The machine's block of loopback addresses: its first address, dotted. Each
 * machine on a host owns a block of its own; the launcher gives it to every
 * process it starts in this variable and writes it in every node root.
 */
#define SR_NET_ENV "SIMNODE_NET"
#define SR_NET_FILE "/.simnode/net"
/* The block of a process that names none (a lone test node). */
#define SR_NET_DEFAULT "127.1.0.0"
/* Node memory (offset = physical address) and the node host's socket for
 * requests that concern no open file. */
#define SR_MEM_FILE "/.simnode/memory"
#define SR_MEM_SOCKET "/.simnode/memsrv"
/* The node's clock, as the seconds and microseconds sr_settimeofday last set. */
#define SR_CLOCK_FILE "/.simnode/clock"

/* The node root, or NULL when unset or empty (the real machine). */
const char *sr_root(void);

/*
 * Maps a platform path (/proc, /sys, /dev, /etc, /var, /usr/sbin, /sbin) under the node root.
 * Other paths and every path with no root set are copied unchanged. Returns 0, or
 * -1 with errno ENAMETOOLONG when buf cannot hold the result.
 */
int sr_map_path(const char *path, char *buf, size_t len);

/*
 * Device calls. On a real device or file these are the system calls. When the
 * mapped path is a Unix socket the file is served by the node host: the calls go
 * over the connection, blocking calls end with EINTR when a signal interrupts
 * them, and close releases the file. Return conventions are those of the system
 * calls (-1 with errno).
 */
int sr_open(const char *path, int flags, ...);
int sr_ioctl(int fd, unsigned long request, void *arg);
/* An ioctl whose argument names the caller's descriptor `passed` (a socket
 * handed to the driver): a host-served file sees that descriptor under the
 * same number for the length of the call. Otherwise sr_ioctl. */
int sr_ioctl_passing(int fd, unsigned long request, void *arg, int passed);
ssize_t sr_read(int fd, void *buf, size_t count);
ssize_t sr_write(int fd, const void *buf, size_t count);
off_t sr_lseek(int fd, off_t off, int whence);
int sr_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
void *sr_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int sr_close(int fd);
/* munmap; a mapping of a host-served file is also unmapped in the node, which
 * runs its driver's close. */
int sr_munmap(void *addr, size_t len);
/*
 * What a driver maps or unmaps in its caller during a call (a file mapped for
 * the process, as the Portals bridge maps an event queue) is mapped or
 * unmapped here before the call returns. A descriptor that a driver opens in
 * the process during a call is the node's: the call's result names it, and
 * sr_node_poll polls it (revents, or -1 with errno: EBADF when the process
 * holds no such descriptor in the node, EINTR when a signal interrupted it).
 */
int sr_node_poll(int node_fd, short events, int timeout_ms);

/*
 * Makes the pages spanning [addr, addr + len) node memory, so that the node
 * kernel pins, reads and writes the very bytes the process sees (memory that
 * the chip reads and writes for it: Portals buffers). Any readable memory will
 * do: heap, stack, static data, mappings. The bytes stay as they were, and
 * pages that are node memory already stay as they are. Until the node frees
 * them (when the process ends) the pages are the node's; a forked child gets
 * its own copies. No other thread may write the pages while they move.
 * Returns 0, or -1 with errno: EFAULT for a page not mapped or not readable,
 * ENOMEM when node memory ran out, EPERM when the node host is another user's.
 * Outside the simulation it does nothing and returns 0.
 */
int sr_node_memory_bind(void *addr, size_t len);

/* True when fd is a file served by the node host. */
int sr_is_remote(int fd);

/*
 * True when the platform path names a device: a character device, or under
 * a node root the node host's socket for it. Otherwise 0 with errno ENODEV,
 * or the error that kept the path from being looked at.
 */
int sr_is_device(const char *path);

/*
 * Looks a host name up: the node root's etc/hosts first (where the simulated
 * machine lists "nid%05d" names), then the system's resolver. Returns 0 and the
 * IPv4 address, or -1 with errno ENOENT.
 */
int sr_host_lookup(const char *name, struct in_addr *addr);

/*
 * The name of a host by its IPv4 address: the node root's etc/hosts first
 * (the first name on the address's line), then the system's resolver.
 * Returns 0 with the name, or -1 with errno ENOENT (no name) or ENAMETOOLONG.
 */
int sr_host_name(struct in_addr addr, char *name, size_t len);

/*
 * Directories of platform file systems. On the machine /dev/cpuset is the
 * cpuset file system: making a directory there makes a cpuset with its
 * control files, and removing one fails with EBUSY while its "tasks" file
 * lists a process. Under a node root the same behaviour is given by a
 * directory tree; anywhere else these are mkdir(2) and rmdir(2).
 */
int sr_mkdir(const char *path, mode_t mode);
int sr_rmdir(const char *path);

/* The largest nid of the machine: its mesh numbers nodes 0 to 32767. */
#define SR_NID_MAX 32767

/*
 * The node's nid as the machine launcher recorded it; -1 outside the
 * simulation, and for a recorded nid that is no nid of the machine.
 */
int sr_node_nid(void);

/*
 * The address the node's daemons bind: sr_nid_addr of the node's nid, or
 * INADDR_ANY outside the simulation (no root, or no nid recorded in it). A
 * root whose recorded nid is no nid of the machine gives INADDR_NONE, which
 * nothing can bind, and says why on standard error once: such a node would
 * otherwise take the port on every node's address.
 */
struct in_addr sr_node_addr(void);

/*
 * The loopback address of simulated node nid: the first address of the
 * machine's block (SR_NET_ENV, else the node root's SR_NET_FILE, else
 * SR_NET_DEFAULT) plus the nid, one for each nid 0 to SR_NID_MAX;
 * INADDR_NONE for any other value.
 */
struct in_addr sr_nid_addr(int nid);

/* The first address of the machine's block, as sr_nid_addr finds it. */
struct in_addr sr_net_base(void);

/* The pid that acts as the node's init (1 outside the simulation). */
pid_t sr_init_pid(void);

/*
 * The IPv4 address of a network interface (SIOCGIFADDR). Under a node root
 * the interconnect's IP device "nt" has the node's own address.
 * 0, or -1 with errno.
 */
int sr_if_addr(const char *ifname, struct in_addr *addr);

/* The kernel's log, at most len bytes of its newest (syslog's read-all); bytes read or -1. */
int sr_klog_read_all(char *buf, int len);

/* A path in the node's own /tmp (the root's tmp/ under a node root); 0, or -1 with ENAMETOOLONG. */
int sr_map_tmp_path(const char *path, char *buf, size_t len);

/*
 * System calls that act on the node (on the real machine, the system calls).
 * Under a node root: the clock set is the node's (SR_CLOCK_FILE), memory is
 * not locked, syslog lines go to the node's /var/log/messages, and a limit
 * that the host refuses to raise (EPERM) is set as far as the hard limit
 * allows.
 */
struct timeval;
struct rlimit;
/* settimeofday with no time zone: 0, or -1 with errno. */
int sr_settimeofday(const struct timeval *tv);
/* mlockall: 0, or -1 with errno. */
int sr_mlockall(int flags);
/* setrlimit: 0, or -1 with errno. */
int sr_setrlimit(int resource, const struct rlimit *rl);
/* openlog, and one line to syslog at priority (the text is not a format). */
void sr_openlog(const char *ident, int option, int facility);
void sr_syslog(int priority, const char *text);

#ifdef __cplusplus
}

#include <string>

namespace sysroot
{
/* The mapped form of a platform path, for code that builds paths as strings. */
std::string path(const std::string &p);
} // namespace sysroot
#endif

#endif
