/* Links and frames for the router and writer tests: the far end of a socketpair plays the peer. */
#ifndef ZORL_ZLTEST_UTIL_H
#define ZORL_ZLTEST_UTIL_H

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lz.h"

namespace zltest
{

// Owns both ends and closes them at the end of its life. The test hands near to the code under
// test and reads or writes at far.
struct Link {
    int near = -1, far = -1;
    Link()
    {
        int sv[2];
        // On failure both ends stay -1, which the destructor skips.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            near = sv[0];
            far = sv[1];
        }
    }
    ~Link()
    {
        if (near >= 0)
            close(near);
        if (far >= 0)
            close(far);
    }
    // A copy would close the same two descriptors a second time.
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
};

/* A parsed message owned by the test. */
struct Msg {
    XMLRPC_REQUEST req = nullptr;
    Msg() = default;
    explicit Msg(XMLRPC_REQUEST r) : req(r) {}
    // The source is left empty, so one Msg alone frees the request.
    Msg(Msg &&o) noexcept : req(o.req) { o.req = nullptr; }
    Msg &operator=(Msg &&o) noexcept
    {
        // The message held before moves into o and is freed when o goes.
        std::swap(req, o.req);
        return *this;
    }
    ~Msg() { lz_freeMsg(req); }
    explicit operator bool() const { return req != nullptr; }
    std::string type() const { return req && lz_msgType(req) ? lz_msgType(req) : ""; }
    int integer(const char *name) const
    {
        int f;
        int v = lz_getInt(req, name, &f);
        // A missing member gives -12345, which a test can tell from 0 or -1.
        return f == 1 ? v : -12345;
    }
    // The member's type is not known here, so the getters are tried one after another until one
    // finds it.
    bool has(const char *name) const
    {
        int f;
        lz_getInt(req, name, &f);
        if (f == 1)
            return true;
        lz_getString(req, name, &f);
        if (f == 1)
            return true;
        // Starts at -1 so that an empty array, with n 0, still counts as present.
        int n = -1;
        free(lz_getIntArray(req, name, &n));
        if (n >= 0)
            return true;
        return lz_getBase64(req, name, &n) != nullptr;
    }
    std::string text(const char *name) const
    {
        int f;
        const char *s = lz_getString(req, name, &f);
        return f == 1 ? s : "";
    }
    std::vector<int> ints(const char *name) const
    {
        // A missing member leaves n at -1 and the loop does not run, so missing and empty both
        // give an empty vector.
        int n = -1;
        int *v = lz_getIntArray(req, name, &n);
        std::vector<int> out;
        for (int i = 0; i < n; i++)
            out.push_back(v[i]);
        free(v);
        return out;
    }
};

inline bool readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    // Also true at end of file or hang-up, so a true answer does not promise a frame.
    return poll(&p, 1, ms) > 0;
}

/* The next frame on fd parsed, or an empty Msg when none comes within ms. */
inline Msg recvMsg(int fd, int ms = 2000)
{
    if (!readable(fd, ms))
        return Msg();
    int status;
    struct msgHdr *hdr = nullptr;
    struct sockaddr_in from;
    char *payload = recvAttMsg(fd, &status, &hdr, &from);
    Msg m;
    // A frame that did not arrive whole gives an empty Msg, the same as a timeout.
    if (payload && hdr)
        m = Msg(lz_parseMsg(payload, static_cast<int>(hdr->length)));
    free(payload);
    free(hdr);
    return m;
}

// Takes ownership: msg is freed after sending and must not be used by the caller again.
inline void sendMsg(int fd, XMLRPC_REQUEST msg)
{
    lz_send_msg(fd, msg, nullptr, 0, nullptr);
    lz_freeMsg(msg);
}

} // namespace zltest

#endif
