/* Framing: full reads and writes, the framed reader and the frame builder. */
#include "lz.h"
#include "lz_priv.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Carries launch messages over sockets, either framed, as a msgHdr that opens with one of two
// magics and gives the payload length, or as bare text. Receiving starts in recvAttMsg, which
// picks a reader by socket type and first bytes; lz_read_server_resp then parses the payload.
// Sending runs from lz_send_msg through lz_frameMsg to lz_writeFull. Receivers report through
// status: a payload length, -1 for a closed connection, -2 for a short or late message, otherwise
// a negated errno. Deadlines and the frame size limit come from lz_limits.
struct lzLimits lz_limits = {10000, 30000, LZ_MAX_FRAME};

namespace
{

constexpr int kUnframedChunk = 16384;
constexpr int kPeekWaitMs = 100;

long long nowMs()
{
    // The monotonic clock does not jump when the system time is set, so deadlines computed from it
    // hold.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* Milliseconds left before deadline, never negative. */
int leftMs(long long deadline)
{
    long long left = deadline - nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

/*
 * Waits before retrying an EAGAIN: the first nine waits are short, later ones
 * longer. Waiting on the descriptor rather than sleeping wakes at once when it
 * becomes ready. Returns 0, or -1 with ETIMEDOUT past the deadline.
 */
int retryWait(int fd, short events, int *waits, long long deadline)
{
    int left = leftMs(deadline);
    if (left == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    // The counter belongs to one transfer and is not reset by progress: calls one to nine wait at
    // most 2 ms, later ones 10 ms. With 3 ms left, a 10 ms wait is cut to 3.
    int wait = (*waits)++ < 9 ? 2 : 10;
    struct pollfd p = {fd, events, 0};
    poll(&p, 1, wait < left ? wait : left);
    return 0;
}

// Returns count, a smaller number when the stream ended first, or -1 with errno set. The deadline
// is looked at only after EAGAIN, so it takes effect on non-blocking descriptors.
int readFullBy(int fd, void *buf, int count, long long deadline)
{
    char *p = static_cast<char *>(buf);
    int done = 0, waits = 0;
    while (done < count) {
        ssize_t n = read(fd, p + done, count - done);
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (retryWait(fd, POLLIN, &waits, deadline) < 0)
                return -1;
        } else {
            return -1;
        }
    }
    return done;
}

bool isDatagram(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

bool isMagic(const char *p)
{
    return memcmp(p, ZORLXML_MAGIC, LZ_MAGIC_LEN) == 0 ||
           memcmp(p, ZORLBLK_MAGIC, LZ_MAGIC_LEN) == 0;
}

/* Could the n bytes seen so far still grow into a frame header? */
bool couldBeMagic(const char *p, int n)
{
    int m = n < LZ_MAGIC_LEN ? n : LZ_MAGIC_LEN;
    return memcmp(p, ZORLXML_MAGIC, m) == 0 || memcmp(p, ZORLBLK_MAGIC, m) == 0;
}

/* A length the reader will allocate and read; larger ones are refused unread. */
bool lengthAcceptable(uint64_t length)
{
    // The first bound keeps header plus payload within an int, the type of sizes and status: with
    // the 40-byte header the largest length is 2147483607. Subtracting from the constant avoids a
    // sum that could wrap.
    return length <= static_cast<uint64_t>(INT32_MAX) - sizeof(msgHdr) &&
           length <= lz_limits.maxFrameLen;
}

/* Splits a whole frame held in buf (40 + length bytes) into header copy and payload. */
char *splitFrame(const char *buf, uint64_t length, int *status, struct msgHdr **hdr)
{
    *hdr = static_cast<msgHdr *>(malloc(sizeof(msgHdr)));
    if (!*hdr) {
        *status = -errno;
        return nullptr;
    }
    memcpy(*hdr, buf, sizeof(msgHdr));
    *status = static_cast<int>(length);
    // An empty payload is a success that returns null: status is 0 and the caller gets the header
    // copy, so a null result alone does not mean failure.
    if (length == 0)
        return nullptr;
    char *payload = static_cast<char *>(malloc(length));
    if (!payload) {
        *status = -errno;
        free(*hdr);
        *hdr = nullptr;
        return nullptr;
    }
    memcpy(payload, buf + sizeof(msgHdr), length);
    return payload;
}

/*
 * Reads and drops the bytes of a refused frame, so the stream goes on at the
 * next frame. What has not come by the deadline, or a peer announcing more
 * than it sends, leaves the rest to be refused as what it looks like then.
 */
void discard(int fd, uint64_t count, long long deadline)
{
    char sink[16384];
    while (count) {
        int chunk = count < sizeof sink ? static_cast<int>(count) : static_cast<int>(sizeof sink);
        int got = readFullBy(fd, sink, chunk, deadline);
        if (got <= 0)
            return;
        count -= got;
        if (got < chunk)
            return;
    }
}

void consumeDatagram(int fd)
{
    char c;
    // Receiving one byte removes the whole datagram, since the kernel drops the part that does not
    // fit.
    recv(fd, &c, 1, MSG_DONTWAIT);
}

/*
 * A datagram is one message: it is taken whole in one receive, so a short one
 * is never completed by the bytes of the next.
 */
char *recvDatagram(int fd, int *status, struct msgHdr **hdr, struct sockaddr_in *from)
{
    char head[sizeof(msgHdr)] = {};
    ssize_t size;
    do {
        // MSG_PEEK leaves the datagram queued, and MSG_TRUNC returns its real size: a 5000-byte
        // datagram gives 5000 though only the header's bytes are copied. An empty queue fails at
        // once with EAGAIN.
        size = recv(fd, head, sizeof head, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
        *status = -errno;
        return nullptr;
    }
    bool framed = size >= LZ_MAGIC_LEN && isMagic(head);
    // A datagram cannot grow, so one that is only the beginning of a header is refused. Past this
    // test a framed datagram holds a whole header, which reading the length below relies on.
    if (size == 0 || (size < static_cast<ssize_t>(sizeof(msgHdr)) && couldBeMagic(head, size))) {
        consumeDatagram(fd);
        *status = -2;
        return nullptr;
    }
    uint64_t length = 0;
    if (framed) {
        memcpy(&length, head + offsetof(msgHdr, length), sizeof length);
        if (!lengthAcceptable(length)) {
            consumeDatagram(fd);
            *status = -EMSGSIZE;
            return nullptr;
        }
    } else if (static_cast<uint64_t>(size) > lz_limits.maxFrameLen) {
        consumeDatagram(fd);
        *status = -EMSGSIZE;
        return nullptr;
    }
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) {
        *status = -errno;
        // Status was taken first because this receive may change errno.
        consumeDatagram(fd);
        return nullptr;
    }
    socklen_t alen = sizeof *from;
    ssize_t n;
    do {
        n = recvfrom(fd, buf, size, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from),
                     &alen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *status = -errno;
        free(buf);
        return nullptr;
    }
    // Bare text is handed over in the receive buffer itself, without a terminator, and hdr keeps
    // the null its callers put there.
    if (!framed) {
        *status = static_cast<int>(n);
        return buf;
    }
    char *payload = nullptr;
    // The header must account for the datagram exactly: a length of 100 needs 140 bytes, and 139
    // or 141 are refused.
    if (static_cast<uint64_t>(n) != sizeof(msgHdr) + length)
        *status = -2;
    else
        payload = splitFrame(buf, length, status, hdr);
    free(buf);
    return payload;
}

} // namespace

int lz_readFull(int fd, void *buf, int count)
{
    return readFullBy(fd, buf, count, nowMs() + lz_limits.frameMs);
}

int lz_writeFull(int fd, const void *buf, int count)
{
    const char *p = static_cast<const char *>(buf);
    long long deadline = nowMs() + lz_limits.writeMs;
    int done = 0, waits = 0;
    while (done < count) {
        ssize_t n = write(fd, p + done, count - done);
        if (n >= 0) {
            done += n;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            if (retryWait(fd, POLLOUT, &waits, deadline) < 0)
                return -1;
        } else {
            return -1;
        }
    }
    return done;
}

// Collects the bytes queued right now into a buffer the caller frees; status is their count. An
// open stream with nothing queued gives a buffer with status 0.
char *lz_readUnframed(int fd, int *status)
{
    if (isDatagram(fd)) {
        struct msgHdr *hdr = nullptr;
        struct sockaddr_in from;
        char *buf = recvDatagram(fd, status, &hdr, &from);
        free(hdr);
        return buf;
    }
    int size = kUnframedChunk, held = 0;
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) {
        *status = -errno;
        return nullptr;
    }
    for (;;) {
        if (held == size) {
            // The buffer grows 16384, 32768, 65536 and so on until a doubling would pass the frame
            // limit or an int. With a limit of 100000, filling 65536 bytes ends in -EMSGSIZE.
            if (static_cast<uint64_t>(size) * 2 > lz_limits.maxFrameLen || size > INT_MAX / 2) {
                free(buf);
                *status = -EMSGSIZE;
                return nullptr;
            }
            char *bigger = static_cast<char *>(realloc(buf, size * 2));
            if (!bigger) {
                *status = -errno;
                free(buf);
                return nullptr;
            }
            buf = bigger;
            size *= 2;
        }
        /* Take only what is there: an unframed peer marks no end. */
        ssize_t n = recv(fd, buf + held, size - held, MSG_DONTWAIT);
        if (n > 0) {
            held += n;
        } else if (n == 0) {
            if (held == 0) {
                free(buf);
                *status = -1;
                return nullptr;
            }
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            break;
        } else {
            *status = -errno;
            free(buf);
            return nullptr;
        }
    }
    *status = held;
    return buf;
}

// Returns the payload of one message, which the caller frees along with hdr. hdr is null for
// unframed text and on failure.
char *recvAttMsg(int fd, int *status, struct msgHdr **hdr, struct sockaddr_in *from)
{
    char head[48];
    memset(head, 0, sizeof head);
    memset(from, 0, sizeof *from);
    *hdr = nullptr;
    if (isDatagram(fd))
        return recvDatagram(fd, status, hdr, from);

    // One deadline is shared by the wait for the first byte, the header and the body of a stream
    // frame.
    long long deadline = nowMs() + lz_limits.frameMs;
    ssize_t n;
    for (;;) {
        socklen_t alen = sizeof *from;
        // Peeking keeps the bytes queued, so the reader chosen afterwards still sees the message
        // from its first byte.
        n = recvfrom(fd, head, sizeof(msgHdr), MSG_PEEK | MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(from), &alen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                if (leftMs(deadline) == 0) {
                    *status = -2;
                    return nullptr;
                }
                struct pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, leftMs(deadline));
                continue;
            }
            *status = errno == ECONNRESET ? -1 : -errno;
            return nullptr;
        }
        if (n == 0) {
            *status = -1;
            return nullptr;
        }
        if (n >= static_cast<ssize_t>(sizeof(msgHdr)) || !couldBeMagic(head, n))
            break;
        /* Part of a header: wait for the rest, or for the peer to give up. */
        if (leftMs(deadline) == 0) {
            *status = -2;
            return nullptr;
        }
        // The peeked bytes are still queued, so POLLIN would return at once and the loop would
        // spin. Polling for the peer's close alone makes this a pause of at most 100 ms before the
        // next peek.
        struct pollfd p = {fd, POLLRDHUP, 0};
        int wait = leftMs(deadline) < kPeekWaitMs ? leftMs(deadline) : kPeekWaitMs;
        if (poll(&p, 1, wait) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            // The rest of the header may have arrived together with the close, so look once more
            // before calling it short.
            n = recv(fd, head, sizeof(msgHdr), MSG_PEEK | MSG_DONTWAIT);
            if (n < static_cast<ssize_t>(sizeof(msgHdr))) {
                *status = -2;
                return nullptr;
            }
            break;
        }
    }
    if (n < LZ_MAGIC_LEN || !isMagic(head))
        return lz_readUnframed(fd, status);

    uint64_t length;
    memcpy(&length, head + offsetof(msgHdr, length), sizeof length);
    if (!lengthAcceptable(length)) {
        // The header was only peeked, so it is dropped too. The clamp avoids a wrapped sum: a
        // length of UINT64_MAX - 10 plus 40 would come out as 29.
        discard(fd, length > UINT64_MAX - sizeof(msgHdr) ? UINT64_MAX : sizeof(msgHdr) + length,
                deadline);
        *status = -EMSGSIZE;
        return nullptr;
    }
    int total = static_cast<int>(sizeof(msgHdr) + length);
    char *buf = static_cast<char *>(malloc(total));
    if (!buf) {
        *status = -errno;
        return nullptr;
    }
    int got = readFullBy(fd, buf, total, deadline);
    char *payload = nullptr;
    // A timeout and an end inside the frame both become -2, while an end before its first byte is
    // a close.
    if (got < 0)
        *status = errno == ETIMEDOUT ? -2 : -errno;
    else if (got == 0)
        *status = -1;
    else if (got < total)
        *status = -2;
    else
        payload = splitFrame(buf, length, status, hdr);
    free(buf);
    return payload;
}

char *lz_frameMsg(const char *payload, int len, int *total, const struct msgHdr *hdr)
{
    // A given header decides the size and len is then ignored, so payload must hold hdr->length
    // bytes. A negative len turns into a huge unsigned value and is refused below.
    uint64_t body = hdr ? hdr->length : static_cast<uint64_t>(len);
    *total = 0;
    if (body > static_cast<uint64_t>(INT32_MAX) - sizeof(msgHdr))
        return nullptr;
    int size = static_cast<int>(sizeof(msgHdr) + body);
    char *frame = static_cast<char *>(malloc(size));
    if (!frame)
        return nullptr;
    if (hdr) {
        memcpy(frame, hdr, sizeof(msgHdr));
    } else {
        struct msgHdr h;
        memset(&h, 0, sizeof h);
        memcpy(h.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN);
        h.length = body;
        memcpy(frame, &h, sizeof h);
    }
    // An empty body yields a bare header, and payload may then be null.
    if (body)
        memcpy(frame + sizeof(msgHdr), payload, body);
    *total = size;
    return frame;
}

void lz_send_msg(int fd, XMLRPC_REQUEST msg, const char *payload, int len, const struct msgHdr *hdr)
{
    if (fd <= 0)
        return;
    char *xml = nullptr;
    struct msgHdr own;
    if (payload) {
        // lz_frameMsg copies as many bytes as the header says, so a differing len is refused here.
        if (hdr && hdr->length != static_cast<uint64_t>(len)) {
            LZ_DEBUG("lz_send_msg: buffer len %d != msgHdr len %d\n", len,
                     static_cast<int>(hdr->length));
            return;
        }
    } else {
        xml = lz_msgToXML(msg, &len);
        if (!xml) {
            LZ_DEBUG("lz_send_msg: MLRPC_REQUEST_ToXML failed\n");
            return;
        }
        payload = xml;
        /* The header frames the text made here, whatever length it carried. */
        if (hdr) {
            own = *hdr;
            own.length = static_cast<uint64_t>(len);
            hdr = &own;
        }
    }
    // With SIGPIPE ignored, writing to a closed peer fails with EPIPE instead of ending the
    // process. The setting is process-wide, hence the restore at the end.
    struct sigaction ign, saved;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &ign, &saved) < 0)
        LZ_DEBUG("lz_send_msg: sigaction SIGPIPE SIG_IGN error %d\n", errno);
    int total;
    char *frame = lz_frameMsg(payload, len, &total, hdr);
    if (frame) {
        LZ_DEBUG("lz_send_msg: fd %d calling write, bufLen %d, len %d\n", fd, total, len);
        int wrote = lz_writeFull(fd, frame, total);
        if (wrote != total)
            LZ_DEBUG("lz_send_msg: socket write expected %d, wrote %d\n", total, wrote);
    }
    free(xml);
    free(frame);
    if (sigaction(SIGPIPE, &saved, nullptr) < 0)
        LZ_DEBUG("lz_send_msg: sigaction SIGPIPE restore error %d\n", errno);
}

// On success a caller that passed payload owns the raw text and must free it; on failure payload
// and len are left untouched.
XMLRPC_REQUEST lz_read_server_resp(int fd, char **payload, int *len)
{
    if (fd < 0)
        return nullptr;
    int status;
    struct msgHdr *hdr;
    struct sockaddr_in from;
    char *buf = recvAttMsg(fd, &status, &hdr, &from);
    free(hdr);
    if (!buf) {
        // Status 0 with no buffer is a frame whose header announced an empty payload.
        if (status == 0)
            LZ_DEBUG("lz_read_server_resp: empty read\n");
        else if (status == -1)
            LZ_DEBUG("lz_read_server_resp: connection closed\n");
        else if (status == -2)
            LZ_DEBUG("lz_read_server_resp: short read\n");
        else
            LZ_DEBUG("lz_read_server_resp: connection read error %s\n", strerror(-status));
        return nullptr;
    }
    char why[160];
    XMLRPC_REQUEST msg = lz_parseDoc(buf, status, why, sizeof why);
    if (!msg) {
        LZ_DEBUG("lz_read_server_resp: FromXML failure\n");
        free(buf);
        return nullptr;
    }
    if (payload) {
        *payload = buf;
        if (len)
            *len = status;
    } else {
        free(buf);
    }
    return msg;
}

XMLRPC_REQUEST lz_recv_server_resp(int fd, char **payload, int *len)
{
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        // A hangup or error also counts as ready, because the read then reports it. A timeout or
        // an interrupted poll starts another second, with no overall limit.
        if (r > 0)
            return lz_read_server_resp(fd, payload, len);
        if (r < 0 && errno != EINTR) {
            LZ_DEBUG("lz_recv_server_resp: poll failed, errno %s\n", strerror(errno));
            return nullptr;
        }
    }
}
