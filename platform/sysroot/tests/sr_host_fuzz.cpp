/*
 * Fuzz target: the node host reading a client's requests off its stream.
 * Whatever the client sends, the host takes exactly the leading whole requests
 * that carry the magic, one by one, and nothing after the first that does not.
 */
#include <sysroot/devproto.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* what one write fits in the socket's buffer, so the client never blocks */
    if (size > 32768)
        size = 32768;
    size_t expected = 0;
    while ((expected + 1) * sizeof(sr_request) <= size) {
        uint32_t magic;
        memcpy(&magic, data + expected * sizeof(sr_request), sizeof magic);
        if (magic != SR_PROTO_MAGIC)
            break;
        expected++;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return 0;
    if (size && write(sv[0], data, size) != static_cast<ssize_t>(size))
        abort();
    shutdown(sv[0], SHUT_WR);
    sr_request req;
    size_t taken = 0;
    while (sr_host_recv(sv[1], &req)) {
        if (taken >= expected || memcmp(&req, data + taken * sizeof req, sizeof req) != 0)
            abort();
        taken++;
        if (!sr_host_reply(sv[1], req.seq, -EINVAL, 0, -1))
            abort();
    }
    if (taken != expected)
        abort();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
