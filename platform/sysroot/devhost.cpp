/*
 * The node host's end of a host-served file: whole requests in, with the
 * sender's credentials and a passed descriptor, and replies out. Only the
 * host links this part.
 */
#include "sysroot/devproto.h"
#include "seam.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {

// Returns 1 only for a full request with the right magic; end of stream, a receive error or a
// wrong magic gives 0. With no control buffer, it takes neither credentials nor a descriptor.
int sr_host_recv(int fd, struct sr_request *req)
{
    size_t got = 0;
    char *c = reinterpret_cast<char *>(req);
    while (got < sizeof *req) {
        ssize_t r = recv(fd, c + got, sizeof *req - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        got += (size_t)r;
    }
    return req->magic == SR_PROTO_MAGIC;
}

// On 1 the caller owns *passed_fd, which is -1 if none came; on 0 any descriptor received is
// already closed and *passed_fd is -1.
int sr_host_recv_msg(int fd, struct sr_request *req, struct ucred *cred, int *passed_fd)
{
    size_t got = 0;
    char *c = reinterpret_cast<char *>(req);
    *passed_fd = -1;
    *cred = ucred{};
    while (got < sizeof *req) {
        iovec iov{c + got, sizeof *req - got};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR)
            continue;
        // A failure is only noted here, so the walk below still collects every descriptor of this
        // chunk before the request is dropped.
        bool ok = r > 0;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); r > 0 && cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_SOCKET)
                continue;
            if (cm->cmsg_type == SCM_CREDENTIALS) {
                ucred uc;
                memcpy(&uc, CMSG_DATA(cm), sizeof uc);
                /* A request is one sender's. */
                if (got > 0 && (uc.pid != cred->pid || uc.uid != cred->uid || uc.gid != cred->gid))
                    ok = false;
                *cred = uc;
            } else if (cm->cmsg_type == SCM_RIGHTS) {
                // The header's length is taken off first: with 16-byte headers, a cmsg_len of 24
                // leaves 8 bytes, so two descriptors.
                size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < n; i++) {
                    int pfd;
                    memcpy(&pfd, CMSG_DATA(cm) + i * sizeof(int), sizeof pfd);
                    // *passed_fd outlives each receive, so the first descriptor of the whole
                    // request is kept.
                    if (*passed_fd < 0)
                        *passed_fd = pfd;
                    else
                        close(pfd);
                }
            }
        }
        // The stream may also end mid-request, after an earlier chunk brought a descriptor.
        if (!ok) {
            if (*passed_fd >= 0)
                close(*passed_fd);
            *passed_fd = -1;
            return 0;
        }
        got += (size_t)r;
    }
    if (req->magic != SR_PROTO_MAGIC) {
        if (*passed_fd >= 0)
            close(*passed_fd);
        *passed_fd = -1;
        return 0;
    }
    return 1;
}

// The waiting client skips replies whose seq is neither its own nor 0, so seq must echo the
// request's, or be 0 to refuse.
int sr_host_reply(int fd, uint32_t seq, int64_t result, uint64_t aux, int pass_fd)
{
    sr_reply rep{SR_PROTO_MAGIC, seq, result, aux};
    if (pass_fd < 0)
        return sr_send_all(fd, &rep, sizeof rep);
    return sr_send_passing(fd, &rep, sizeof rep, pass_fd);
}

} // extern "C"
