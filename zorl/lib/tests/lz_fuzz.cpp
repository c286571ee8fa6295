/* Fuzz target: the frame reader over a stream and the XML parse with the getters. */
#include "lz.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Calls getters of each kind with fixed member names, so inputs holding those names get past the
// lookup. Results are ignored; only the arrays are freed.
void readMembers(XMLRPC_REQUEST msg)
{
    int found, n;
    lz_getInt(msg, "flags", &found);
    lz_getU64(msg, "apid", &found);
    lz_getString(msg, "cwd", &found);
    lz_getBase64(msg, "msgtext", &n);
    free(lz_getIntArray(msg, "pe_nid", &n));
    free(lz_getStringArray(msg, "argv", &n, 1));
    free(lz_getBase64Array(msg, "env", &n));
    free(lz_getU64Array(msg, "sigmask", &n));
    free(lz_getFileContexts(msg, "fdCtx", &n));
    XMLRPC_VALUE aff = lz_getStruct(msg, "affinity", &found);
    // The struct is passed on unchecked, so these getters also run on whatever a failed lookup
    // returns.
    lz_getStructBitMask(aff, "cpus", &found);
    free(lz_getStructIntArray(aff, "cpus", &n));
    XMLRPC_VALUE cmd = lz_getStructStruct(lz_getStruct(msg, "cmds", &found), "cmdinfo0", &found);
    lz_getStructInt(cmd, "mem", &found);
    lz_getStructString(cmd, "cpubind", &found);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Short limits keep one input from stalling the run or asking for more than 1 MiB.
    lz_limits.frameMs = 50;
    lz_limits.maxFrameLen = 1 << 20;
    XMLRPC_REQUEST direct =
        lz_parseMsg(reinterpret_cast<const char *>(data), static_cast<int>(size));
    // No null check, so a failed parse also goes through the getters.
    readMembers(direct);
    lz_freeMsg(direct);

    /* The same bytes as a peer's stream: every frame in it is read and parsed. */
    if (size > 60000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return 0;
    // 262144 bytes, well over the 60000 let through, because the blocking write below has no
    // reader yet.
    int buf = 1 << 18;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    if (size)
        (void)!write(sv[0], data, size);
    // Ends the stream after the input, so a cut-off last frame meets the end at once instead of
    // waiting 50 ms.
    shutdown(sv[0], SHUT_WR);
    for (int frames = 0; frames < 64; frames++) {
        char *payload;
        int len = 0;
        XMLRPC_REQUEST msg = lz_read_server_resp(sv[1], &payload, &len);
        if (msg) {
            readMembers(msg);
            lz_freeMsg(msg);
            free(payload);
            continue;
        }
        char probe;
        // Null can mean a bad frame or the end of the stream. Peeking tells them apart without
        // taking a byte: the loop goes on only while data is left.
        if (recv(sv[1], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
            break;
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
