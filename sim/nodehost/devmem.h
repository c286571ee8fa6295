// The node host's side of node memory in real processes (sysroot/devproto.h:
// SR_OP_MMAP, SR_OP_MEMBIND, SR_OP_MUNMAP, SR_OP_MAPSYNC): areas of the
// caller's remote task that the caller maps from the node memory file.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "sysroot/devproto.h"

struct file;

namespace sim
{

// Serves one of them as the calling task (current): file is the connection's
// open file (SR_OP_MMAP needs one). On success *pass_fd is a descriptor of the
// node memory file to send with the reply, which the caller closes after.
int64_t devmem_call(const std::string &root, struct file *file, const sr_request &req,
                    const ucred &cred, int *pass_fd);

} // namespace sim
