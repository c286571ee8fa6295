/*
 * Exercises the frame reader and sender over real sockets: a stream pair inside one process, and
 * UDP on loopback. Tests queue bytes, often built by frame() as a 40-byte header plus payload, and
 * receive() reads them into a Received that owns the buffers. The status checked is the payload
 * length, 0 for an empty frame, -1 for a peer gone between frames, -2 for a frame cut short and
 * -EMSGSIZE for one over the cap. The fixture puts back the global limits after each test.
 */
#include "lz.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace
{

struct Pair {
    int a = -1, b = -1; /* b is the reading end, non-blocking as the daemon's sockets are */
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
        fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
    }
    ~Pair()
    {
        closeA();
        close(b);
    }
    void closeA()
    {
        if (a >= 0)
            close(a);
        // The destructor calls closeA again, so the -1 keeps it from closing a number another
        // descriptor may have taken meanwhile.
        a = -1;
    }
    void put(const std::string &s)
    {
        // This end stays blocking, so a test that writes and reads on one thread needs its bytes
        // to fit the socket buffer, or write would not return. A failed ASSERT leaves only put,
        // not the calling test.
        ASSERT_EQ(write(a, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

// A length of ~0ull means the real payload size, so the largest length a test can announce is
// ~0ull - 1. With an empty payload and length 100 the result is a bare 40-byte header promising
// 100 bytes.
std::string frame(const std::string &payload, const char *magic = ZORLXML_MAGIC,
                  uint64_t length = ~0ull)
{
    msgHdr h{};
    memcpy(h.magic, magic, LZ_MAGIC_LEN);
    h.length = length == ~0ull ? payload.size() : length;
    return std::string(reinterpret_cast<char *>(&h), sizeof h) + payload;
}

// Use a fresh one for each read: receive overwrites both pointers without freeing what they held,
// and the destructor frees only the last pair.
struct Received {
    int status = 0;
    msgHdr *hdr = nullptr;
    char *payload = nullptr;
    sockaddr_in from{};
    ~Received()
    {
        free(hdr);
        free(payload);
    }
    std::string text() const
    {
        // The status doubles as the byte count, so it must be positive before it sizes the string.
        // An empty frame and a failed read both give empty text.
        return payload && status > 0 ? std::string(payload, status) : std::string();
    }
};

void receive(int fd, Received &r)
{
    r.payload = recvAttMsg(fd, &r.status, &r.hdr, &r.from);
}

class Frame : public ::testing::Test
{
  protected:
    // Copied when the fixture is constructed, before SetUp changes the global, so TearDown
    // restores the values from before the test.
    lzLimits saved = lz_limits;
    void SetUp() override { lz_limits.frameMs = 1000; }
    void TearDown() override { lz_limits = saved; }
};

TEST_F(Frame, PayloadAndEmptyFrames)
{
    Pair p;
    p.put(frame("<methodCall/>"));
    p.put(frame(""));
    // Both frames are already queued, so the first read must stop at 40 + 13 bytes and leave the
    // second header untouched.
    Received full, empty;
    receive(p.b, full);
    EXPECT_EQ(full.text(), "<methodCall/>");
    ASSERT_NE(full.hdr, nullptr);
    EXPECT_EQ(full.hdr->length, 13u);
    receive(p.b, empty);
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.payload, nullptr);
    // The header is what tells an empty frame from a failed read, as the payload is null in both.
    ASSERT_NE(empty.hdr, nullptr);
    EXPECT_EQ(memcmp(empty.hdr->magic, ZORLXML_MAGIC, LZ_MAGIC_LEN), 0);
}

TEST_F(Frame, PeerClosing)
{
    struct Case {
        const char *name;
        std::string sent;
        int status;
    } cases[] = {
        {"before anything", "", -1},
        {"mid-body", frame("abcdefgh").substr(0, 44), -2},
        {"mid-header", frame("abcdefgh").substr(0, 20), -2},
    };
    for (const auto &c : cases) {
        Pair p;
        if (!c.sent.empty())
            p.put(c.sent);
        p.closeA();
        Received r;
        auto start = std::chrono::steady_clock::now();
        receive(p.b, r);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.payload, nullptr) << c.name;
        // Half of the fixture's 1000 ms, so a reader that waits out its deadline instead of
        // noticing the close fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
            << c.name;
    }
}

TEST_F(Frame, UnframedDocumentKeepsEveryByte)
{
    Pair p;
    std::string doc =
        "<?xml version=\"1.0\"?><methodCall>" + std::string(40000, 'x') + "</methodCall>";
    p.put(doc);
    Received r;
    receive(p.b, r);
    EXPECT_EQ(r.status, static_cast<int>(doc.size()));
    EXPECT_EQ(r.text(), doc);
    // Bytes read while looking for a header belong to the document and must come back with it: 33
    // + 40000 + 13 = 40046 in all. No header is handed over.
    EXPECT_EQ(r.hdr, nullptr);
}

TEST_F(Frame, ShortUnframedDocumentIsNotHeldBack)
{
    Pair p;
    // Four bytes can't fill a 40-byte header and the peer stays open, so the reader must settle
    // for what has arrived.
    p.put("<x/>");
    Received r;
    receive(p.b, r);
    EXPECT_EQ(r.text(), "<x/>");
}

TEST_F(Frame, SlowPeerIsWaitedForWithinTheDeadline)
{
    Pair p;
    std::string f = frame(std::string(3000, 'b'));
    std::thread writer([&] {
        /* a header in pieces, then the body after a pause, under a ticking timer */
        p.put(f.substr(0, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Brings the total to 45 bytes, the header and 5 of the 3000 body bytes. The two pauses
        // add up to 200 ms, well inside the 1000 ms allowed.
        p.put(f.substr(5, 40));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.put(f.substr(45));
    });
    struct sigaction sa {
    }, old;
    // The flags are zero, so SA_RESTART is off and a tick every 5 ms can break a waiting call with
    // EINTR. The reader has to resume without losing bytes or giving up.
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, &old);
    itimerval tick{{0, 5000}, {0, 5000}}, off{};
    setitimer(ITIMER_REAL, &tick, nullptr);
    Received r;
    receive(p.b, r);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    writer.join();
    EXPECT_EQ(r.status, 3000);
    EXPECT_EQ(r.text(), std::string(3000, 'b'));
}

TEST_F(Frame, SilentPeerEndsAtTheDeadline)
{
    lz_limits.frameMs = 200;
    Pair p;
    // Header plus 5 of 10 body bytes, with the writing end left open, so only the deadline can end
    // the read.
    p.put(frame("0123456789").substr(0, 45));
    Received r;
    auto start = std::chrono::steady_clock::now();
    receive(p.b, r);
    EXPECT_EQ(r.status, -2);
    // The bound is below the fixture's 1000 ms, which shows that the 200 ms set above is the limit
    // in force.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(Frame, OversizeFrameIsDiscardedNotHeld)
{
    lz_limits.maxFrameLen = 4096;
    struct Case {
        const char *name;
        std::string sent;
        bool peerCloses;
    } cases[] = {
        {"body over the cap", frame(std::string(5000, 'x')), false},
        {"announces 2^40 and closes", frame("", ZORLXML_MAGIC, uint64_t(1) << 40), true},
        {"announces 2^64-1 and closes", frame("", ZORLXML_MAGIC, ~0ull - 1), true},
    };
    for (const auto &c : cases) {
        Pair p;
        p.put(c.sent);
        if (c.peerCloses) {
            p.closeA();
        } else {
            // Queued behind the 5000 refused bytes. It can be read only if the reader drains that
            // whole body and stops exactly at its end.
            p.put(frame("<next/>"));
        }
        Received refused;
        auto start = std::chrono::steady_clock::now();
        receive(p.b, refused);
        EXPECT_EQ(refused.status, -EMSGSIZE) << c.name;
        EXPECT_EQ(refused.payload, nullptr) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
            << c.name;
        /* the stream goes on at the next frame, or shows the peer gone */
        Received next;
        receive(p.b, next);
        if (c.peerCloses) {
            EXPECT_EQ(next.status, -1) << c.name;
        } else {
            EXPECT_EQ(next.text(), "<next/>") << c.name;
        }
    }
}

TEST_F(Frame, SendRelaysBlockHeaderUnchanged)
{
    Pair p;
    msgHdr h{};
    memcpy(h.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN);
    h.length = 4;
    h.blockNum = 3;
    h.blockFlags = LZ_BLK_LAST;
    h.blockCmd = LZ_BLK_ALLCMDS;
    // Nonzero filler makes the final memcmp fail if the sender rebuilds the header instead of
    // passing it on byte for byte.
    memset(h.reserved, 0x5a, sizeof h.reserved);
    lz_send_msg(p.a, nullptr, "gzip", 4, &h);
    Received r;
    receive(p.b, r);
    EXPECT_EQ(r.text(), "gzip");
    ASSERT_NE(r.hdr, nullptr);
    EXPECT_EQ(memcmp(r.hdr, &h, sizeof h), 0);
}

TEST_F(Frame, SendWithMismatchedLengthSendsNothing)
{
    Pair p;
    msgHdr h{};
    memcpy(h.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN);
    // One more than the 4 bytes given. Sending it would leave the peer waiting for a fifth byte,
    // or taking it from the next frame.
    h.length = 5;
    lz_send_msg(p.a, nullptr, "gzip", 4, &h);
    char c;
    EXPECT_EQ(recv(p.b, &c, 1, MSG_DONTWAIT), -1);
    // EAGAIN means the stream is open but empty; a closed one would have made recv return 0.
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Frame, SendFramesTheSerialisedTextWhateverTheHeaderSaid)
{
    Pair p;
    XMLRPC_REQUEST msg = lz_createMsg("status");
    msgHdr h{};
    memcpy(h.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN);
    // With a message to serialise, the length comes from the resulting text, so this 3 must not
    // reach the wire. A raw payload differs: there a wrong length stops the send.
    h.length = 3;
    lz_send_msg(p.a, msg, nullptr, 0, &h);
    int len;
    char *xml = lz_msgToXML(msg, &len);
    Received r;
    receive(p.b, r);
    EXPECT_EQ(r.status, len);
    EXPECT_EQ(r.text(), std::string(xml, len));
    free(xml);
    lz_freeMsg(msg);
}

TEST_F(Frame, SendToAClosedPeerKeepsTheSigpipeAction)
{
    // Static because a lambda used as a signal handler can't capture locals.
    static int caught;
    struct sigaction mine {
    }, old, after;
    mine.sa_handler = [](int) { caught++; };
    sigaction(SIGPIPE, &mine, &old);
    Pair p;
    close(p.b);
    // Gives the Pair destructor a valid descriptor to close in place of the one closed above.
    p.b = open("/dev/null", O_RDONLY);
    XMLRPC_REQUEST msg = lz_createMsg("status");
    lz_send_msg(p.a, msg, nullptr, 0, nullptr);
    // Restores the earlier action and reads the one in force after the send, which must still be
    // the handler set here.
    sigaction(SIGPIPE, &old, &after);
    lz_freeMsg(msg);
    EXPECT_EQ(caught, 0);
    EXPECT_EQ(after.sa_handler, mine.sa_handler);
}

TEST_F(Frame, FrameMsgWritesZeroedReservedBytes)
{
    int total;
    char *f = lz_frameMsg("abc", 3, &total, nullptr);
    ASSERT_EQ(total, 43);
    msgHdr h;
    memcpy(&h, f, sizeof h);
    EXPECT_EQ(memcmp(h.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN), 0);
    EXPECT_EQ(h.length, 3u);
    // The OR is zero only when all three fields are.
    EXPECT_EQ(h.blockNum | h.blockFlags | h.blockCmd, 0);
    EXPECT_EQ(std::string(h.reserved, sizeof h.reserved), std::string(sizeof h.reserved, '\0'));
    EXPECT_EQ(std::string(f + 40, 3), "abc");
    free(f);
}

struct Udp {
    int rx, tx;
    sockaddr_in rxAddr{}, txAddr{};
    Udp()
    {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        for (auto [fd, a] : {std::pair{rx, &rxAddr}, std::pair{tx, &txAddr}}) {
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr *>(a), sizeof *a);
            // The port was bound as 0, so the kernel picks one and getsockname writes it back. The
            // sender is bound too, which lets a test compare the source port.
            socklen_t len = sizeof *a;
            getsockname(fd, reinterpret_cast<sockaddr *>(a), &len);
        }
    }
    ~Udp()
    {
        close(rx);
        close(tx);
    }
    void send(const std::string &s)
    {
        sendto(tx, s.data(), s.size(), 0, reinterpret_cast<sockaddr *>(&rxAddr), sizeof rxAddr);
    }
};

TEST_F(Frame, DatagramsAreReadWholeAndApart)
{
    Udp u;
    std::string good = frame("<methodCall>status</methodCall>");
    u.send(frame("0123456789", ZORLXML_MAGIC, 100)); /* announces more than it holds */
    u.send(good);
    u.send("<methodCall>raw</methodCall>");
    u.send(good.substr(0, 12));
    u.send(good);
    Received shortOne, whole, raw, tiny, last;
    receive(u.rx, shortOne);
    // The 90 missing bytes must not be taken from the next datagram, which has to arrive whole.
    EXPECT_EQ(shortOne.status, -2);
    receive(u.rx, whole);
    EXPECT_EQ(whole.text(), "<methodCall>status</methodCall>");
    EXPECT_EQ(whole.from.sin_port, u.txAddr.sin_port);
    EXPECT_EQ(whole.from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    receive(u.rx, raw);
    EXPECT_EQ(raw.text(), "<methodCall>raw</methodCall>");
    receive(u.rx, tiny);
    // Only 12 of the 40 header bytes, and no later datagram may complete them.
    EXPECT_EQ(tiny.status, -2);
    receive(u.rx, last);
    EXPECT_EQ(last.text(), "<methodCall>status</methodCall>");
}

TEST_F(Frame, ReadServerRespParsesAndHandsBackThePayload)
{
    Pair p;
    XMLRPC_REQUEST msg = lz_createMsg("exit");
    int found;
    lz_setInt(msg, "nid", 7, &found);
    lz_send_msg(p.a, msg, nullptr, 0, nullptr);
    p.put(frame("not xml at all"));
    char *payload = nullptr;
    int len = 0;
    XMLRPC_REQUEST got = lz_recv_server_resp(p.b, &payload, &len);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(lz_msgType(got), "exit");
    EXPECT_EQ(lz_getInt(got, "nid", &found), 7);
    EXPECT_GT(len, 0);
    EXPECT_NE(std::string(payload, len).find("exit"), std::string::npos);
    free(payload);
    // A well-formed frame whose text doesn't parse gives null. The two output pointers may be null
    // as well.
    EXPECT_EQ(lz_read_server_resp(p.b, nullptr, nullptr), nullptr);
    lz_freeMsg(got);
    lz_freeMsg(msg);
}

} // namespace
