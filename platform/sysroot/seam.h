// Shared between the seam's own sources; not an interface of the seam.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// A whole message on a connection to or from a node host; false when the
// peer has gone. The second passes pass_fd beside it (SCM_RIGHTS).
bool sr_send_all(int fd, const void *p, size_t n);
bool sr_send_passing(int fd, const void *p, size_t n, int pass_fd);

// One call on a host-served file (sysroot/devproto.h): the host's result or
// -errno; aux and a descriptor passed with the reply when asked for.
int64_t sr_remote_call(int fd, uint32_t op, uint64_t a0, uint64_t a1, uint64_t a2,
                       uint64_t *aux = nullptr, int *passed_fd = nullptr);

// sr_mmap of a host-served file.
void *sr_remote_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);

// The seam's one set of fork handlers (registered once; every part that keeps
// per-process state registers through it, so the order below holds).
void sr_install_fork_handlers();
// Node memory's part of it: prepare and parent run around the seam's own, and
// the child's copies of moved pages come before anything else in the child.
void sr_nodemem_fork_prepare();
void sr_nodemem_fork_parent();
void sr_nodemem_fork_child();

// A connection to the node host's socket for requests that concern no open
// file (SR_MEM_SOCKET), or -1 with errno.
int sr_memsrv_connect();
// Takes the changes kernel code made to this process's mappings (a reply
// said SR_REPLY_MAPS): maps and unmaps the same node pages here.
void sr_nodemem_sync();

// A write to a huge-page count file under a node root: the count the node's
// grant policy gives is what the file then holds. False for any other file.
bool sr_hugepage_write(int fd, const void *buf, size_t count, ssize_t *result);
