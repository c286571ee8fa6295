// Shared between the seam's own sources; not an interface of the seam.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// One call on a host-served file (sysroot/devproto.h): the host's result or
// -errno; aux and a descriptor passed with the reply when asked for.
int64_t sr_remote_call(int fd, uint32_t op, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t *aux = nullptr,
                       int *passed_fd = nullptr);

// sr_mmap of a host-served file.
void *sr_remote_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
