/*
 * Holds the zlpeer launcher code and the lz library to one wire format, first on fixed bytes and
 * then in conversation over loopback sockets. The golden-frame tests compare what either side
 * writes, or feed the same bytes to both readers. In the Peer tests a second thread plays the
 * daemon with lz calls, while the test's own thread drives zlpeer as the launcher. The listening
 * or datagram socket is bound before that thread starts, so neither side depends on which runs
 * first. Results gathered in the daemon thread are read after it is joined.
 */
#include "lz.h"
#include "zlmsg.h"
#include "zlpeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

// Out-parameter handed to the lz getters and setters. Nothing reads it: the tests judge a getter
// by the value it returns.
int found;

/* The daemon's end, written with the lz library as zlinit uses it. */
struct FakeDaemon {
    int fd = -1;
    // Host byte order, as the peer's connect and request calls are given it.
    int port = 0;
    // The address leaves the port at zero, so the kernel picks a free one and getsockname reads it
    // back. Test runs side by side therefore don't collide on a fixed port.
    explicit FakeDaemon(int type)
    {
        fd = socket(AF_INET, type, 0);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me);
        socklen_t len = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len);
        port = ntohs(me.sin_port);
        // A datagram socket has no connections to queue, so listen applies to the stream type
        // alone.
        if (type == SOCK_STREAM)
            listen(fd, 4);
    }
    ~FakeDaemon() { close(fd); }
};

// One received frame with its parsed message, if it has one. The destructor frees msg, so a copy
// would free it twice; pass a Frame by reference and use a new one for each read.
struct Frame {
    int status = 0;
    msgHdr hdr{};
    std::string payload;
    sockaddr_in from{};
    XMLRPC_REQUEST msg = nullptr;
    ~Frame() { lz_freeMsg(msg); }
    // Empty for a block frame or a failed read, so comparing it with an expected type fails
    // cleanly instead of dereferencing null.
    std::string type() const { return msg && lz_msgType(msg) ? lz_msgType(msg) : ""; }
};

/* One frame from fd, waiting up to two seconds. */
void readFrame(int fd, Frame &f)
{
    // ASSERT_GT returns from this helper only, which is why it is void and fills an out-parameter.
    // After a timeout the caller carries on with an empty Frame, and its own type check fails
    // next.
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    msgHdr *hdr = nullptr;
    char *payload = recvAttMsg(fd, &f.status, &hdr, &f.from);
    if (hdr)
        f.hdr = *hdr;
    // The status doubles as the payload length, so bytes after an embedded NUL are kept.
    if (payload)
        f.payload.assign(payload, f.status);
    free(hdr);
    free(payload);
    // Only XML frames are parsed; a block's payload stays raw. Without a header the zeroed magic
    // matches nothing and msg stays null.
    if (!memcmp(f.hdr.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN))
        f.msg = lz_parseMsg(f.payload.data(), static_cast<int>(f.payload.size()));
}

// Takes over m and frees it once sent, so the caller must not use it afterwards.
void sendMsg(int fd, XMLRPC_REQUEST m)
{
    lz_send_msg(fd, m, nullptr, 0, nullptr);
    lz_freeMsg(m);
}

// The caller owns the result, usually handing it straight to sendMsg.
XMLRPC_REQUEST withApid(const char *type, uint64_t apid)
{
    XMLRPC_REQUEST m = lz_createMsg(type);
    lz_setU64(m, "apid", apid, &found);
    return m;
}

// Copies the array into a vector and frees the one lz returned. A count of zero or less gives an
// empty vector.
std::vector<int> ints(XMLRPC_REQUEST m, const char *name)
{
    int n;
    int *v = lz_getIntArray(m, name, &n);
    std::vector<int> out(v, v + (n > 0 ? n : 0));
    free(v);
    return out;
}

/*
 * Golden frames: bytes as the frame format and the message catalogue give them,
 * written down here rather than produced by either codec. The peer must write
 * them and the system's lz must read them; what lz writes must read back in the
 * peer as the members the catalogue names.
 */
using namespace std::string_literals;

// Compared byte for byte, so member order and the absence of white space matter. Changing the text
// also changes the length in the frame below: 0x0c, 0x01 is 12 + 1 * 256 = 268.
const std::string kCtxswXml =
    "<?xml "
    "version=\"1.0\"?><methodCall><methodName>ctxsw</methodName><params><param><value><struct>"
    "<member><name>apid</name><value><string>9</string></value></member>"
    "<member><name>action</name><value><i4>2</i4></value></member>"
    "</struct></value></param></params></methodCall>";
/* "ZORLXML", NUL, length 268 as a little-endian u64, 24 reserved zero bytes. */
const std::string kCtxswFrame =
    "ZORLXML\0"s + "\x0c\x01\0\0\0\0\0\0"s + std::string(24, '\0') + kCtxswXml;
/* "ZORLBLK", NUL, length 3, block 1, last, every command (0x7fff), 18 zeros. */
const std::string kBlockFrame =
    "ZORLBLK\0"s + "\x03\0\0\0\0\0\0\0"s + "\x01\0\x01\0\xff\x7f"s + std::string(18, '\0') + "abc";

/* A document as another XML-RPC writer might send it: i4 and int, untyped string
 * values, white space, base64 broken over lines, nested structs. */
const std::string kForeignXml = R"(<?xml version="1.0" encoding="utf-8"?>
<methodCall>
  <methodName>nidpid</methodName>
  <params><param><value><struct>
    <member><name>nid</name><value><array><data>
      <value><i4>3</i4></value><value><int>-4</int></value>
    </data></array></value></member>
    <member><name>apid</name><value>18446744073709551615</value></member>
    <member><name>msgtext</name><value><base64>aGVs
bG8A</base64></value></member>
    <member><name>argv</name><value><array><data>
      <value><string>a &amp; &lt;b&gt;</string></value><value><string></string></value>
    </data></array></value></member>
    <member><name>cmds</name><value><struct>
      <member><name>cmdinfo0</name><value><struct>
        <member><name>mem</name><value><i4>256</i4></value></member>
      </struct></value></member>
    </struct></value></member>
  </struct></value></param></params>
</methodCall>)";

/* Feeds bytes to lz's frame reader over a socket pair. */
struct LzRead {
    int status = 0;
    msgHdr hdr{};
    std::string payload;
    // Writes the whole frame before reading any of it, in one thread. That works because the
    // frames are small enough for the socket buffer, the larger being 40 header bytes plus 268 of
    // XML. Closing the writing end lets the reader meet end of file rather than block on a short
    // frame.
    explicit LzRead(const std::string &bytes)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_EQ(write(sv[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(sv[0]);
        msgHdr *h = nullptr;
        sockaddr_in from{};
        char *p = recvAttMsg(sv[1], &status, &h, &from);
        if (h)
            hdr = *h;
        if (p)
            payload.assign(p, status);
        free(h);
        free(p);
        close(sv[1]);
    }
};

TEST(GoldenFrames, PeerWritesTheFormatsBytes)
{
    // The document is checked bare and then framed, so a failure shows whether the XML or the
    // header is wrong.
    EXPECT_EQ(zlpeer::ctxsw_request(9, 2).to_xml(), kCtxswXml);
    EXPECT_EQ(zlpeer::frame_xml(zlpeer::ctxsw_request(9, 2).to_xml()), kCtxswFrame);
    EXPECT_EQ(zlpeer::frame_block("abc", 1, zlpeer::kLastBlock, 0x7fff), kBlockFrame);
}

TEST(GoldenFrames, LzReadsThemAsTheFormatSays)
{
    LzRead x(kCtxswFrame);
    ASSERT_EQ(x.status, static_cast<int>(kCtxswXml.size()));
    EXPECT_EQ(memcmp(x.hdr.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN), 0);
    EXPECT_EQ(x.payload, kCtxswXml);
    XMLRPC_REQUEST m = lz_parseMsg(x.payload.data(), static_cast<int>(x.payload.size()));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(lz_msgType(m), "ctxsw");
    EXPECT_EQ(lz_getU64(m, "apid", &found), 9u);
    EXPECT_EQ(lz_getInt(m, "action", &found), 2);
    lz_freeMsg(m);

    LzRead b(kBlockFrame);
    ASSERT_EQ(b.status, 3);
    EXPECT_EQ(memcmp(b.hdr.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN), 0);
    EXPECT_EQ(b.hdr.blockNum, 1);
    EXPECT_EQ(b.hdr.blockFlags, LZ_BLK_LAST);
    EXPECT_EQ(b.hdr.blockCmd, LZ_BLK_ALLCMDS);
    EXPECT_EQ(b.payload, "abc");
    /* A relayed block keeps its header byte for byte. */
    int total;
    // Given a header, lz_frameMsg reuses it; with nullptr, as in the next test, it builds a fresh
    // XML one. The total covers header and payload, here 40 + 3 bytes.
    char *again = lz_frameMsg("abc", 3, &total, &b.hdr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again, total), kBlockFrame);
    free(again);
}

TEST(GoldenFrames, LzFramesWithTheFormatsHeader)
{
    int total;
    char *f = lz_frameMsg("xyz", 3, &total, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f, total),
              "ZORLXML\0"s + "\x03\0\0\0\0\0\0\0"s + std::string(24, '\0') + "xyz");
    free(f);
}

TEST(GoldenFrames, BothReadAForeignDocumentAlike)
{
    auto peer = zlpeer::Msg::from_xml(kForeignXml);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->type(), "nidpid");
    EXPECT_EQ(peer->get_ints("nid"), (std::vector<int>{3, -4}));
    // The largest u64, sent without a type tag: a reader going through a signed or narrower
    // integer would lose it.
    EXPECT_EQ(peer->get_u64("apid"), UINT64_MAX);
    // The base64 text aGVsbG8A is split by a line break and decodes to six bytes, the last a NUL.
    EXPECT_EQ(peer->get_base64("msgtext"), "hello\0"s);
    EXPECT_EQ(peer->get_strings("argv"), (std::vector<std::string>{"a & <b>", ""}));
    // Walks the nested structs a member at a time, from cmds to cmdinfo0 to mem.
    EXPECT_EQ(peer->get("cmds")->member("cmdinfo0")->member("mem")->i, 256);

    XMLRPC_REQUEST m = lz_parseMsg(kForeignXml.data(), static_cast<int>(kForeignXml.size()));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(lz_msgType(m), "nidpid");
    EXPECT_EQ(ints(m, "nid"), (std::vector<int>{3, -4}));
    EXPECT_EQ(lz_getU64(m, "apid", &found), UINT64_MAX);
    int len;
    // The length counts the trailing NUL, so the comparison builds a string from pointer and
    // length instead of relying on termination.
    const char *bytes = lz_getBase64(m, "msgtext", &len);
    ASSERT_EQ(len, 6);
    EXPECT_EQ(std::string(bytes, len), "hello\0"s);
    int n;
    // With a last argument of 0 the count is just the two strings; the launch test passes 1 and
    // gets an extra null entry, counted too.
    const char **argv = lz_getStringArray(m, "argv", &n, 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(argv[0], "a & <b>");
    EXPECT_STREQ(argv[1], "");
    free(argv);
    XMLRPC_VALUE info = lz_getStructStruct(lz_getStruct(m, "cmds", &found), "cmdinfo0", &found);
    EXPECT_EQ(lz_getStructInt(info, "mem", &found), 256);
    lz_freeMsg(m);
}

TEST(GoldenFrames, LzWritesTheCatalogueTypes)
{
    XMLRPC_REQUEST m = lz_createMsg("exit");
    // The top bit is set, so the value doesn't fit a signed 64-bit integer and must come out as
    // 18364758544493064720, not as a negative number.
    lz_setU64(m, "apid", 0xfedcba9876543210ull, &found);
    lz_setInt(m, "flags", -7, &found);
    lz_setString(m, "msgtext", "<x & y>", &found);
    // The length is passed explicitly because the data begins with a NUL.
    lz_setBase64(m, "out", "\0\xff\n", 3, &found);
    const int codes[] = {3, 0};
    lz_setIntArray(m, "exitarray", codes, 2, &found);
    const char *apids[] = {"5", ""};
    lz_setStringArray(m, "apid2", apids, 2, &found);
    lz_structSetInt(lz_setStruct(m, "cmds", &found), "cmdcount", 1);
    lz_setInt(m, "flags", 8, &found); /* replaces, leaving one member of the name */
    int len;
    char *xml = lz_msgToXML(m, &len);
    ASSERT_NE(xml, nullptr);
    auto peer = zlpeer::Msg::from_xml(std::string_view(xml, len));
    // Freed before the checks below, so the parsed message must hold its own copies of the text.
    free(xml);
    lz_freeMsg(m);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->type(), "exit");
    EXPECT_EQ(peer->get_string("apid"), "18364758544493064720") << "u64 travels as decimal text";
    EXPECT_EQ(peer->get_int("flags"), 8);
    EXPECT_EQ(peer->get_string("msgtext"), "<x & y>");
    EXPECT_EQ(peer->get_base64("out"), "\0\xff\n"s);
    EXPECT_EQ(peer->get_ints("exitarray"), (std::vector<int>{3, 0}));
    EXPECT_EQ(peer->get_strings("apid2"), (std::vector<std::string>{"5", ""}));
    EXPECT_EQ(peer->get("cmds")->member("cmdcount")->i, 1);
    // Looking up flags by name would not reveal a leftover duplicate, so the members of that name
    // are counted.
    size_t flags = 0;
    for (const auto &[name, v] : peer->body().members)
        flags += name == "flags";
    EXPECT_EQ(flags, 1u);
}

TEST(GoldenFrames, PeerRefusesWhatIsNotALaunchMessage)
{
    // In order: an empty document, a call without params, a parameter that is no struct, an
    // integer with trailing characters, invalid base64, and a document cut off midway.
    for (const char *bad :
         {"", "<methodCall><methodName>x</methodName></methodCall>",
          "<methodCall><methodName>x</methodName><params><param><value><i4>1</i4></value>"
          "</param></params></methodCall>",
          "<methodCall><methodName>x</methodName><params><param><value><struct><member>"
          "<name>a</name><value><i4>1x</i4></value></member></struct></value></param>"
          "</params></methodCall>",
          "<methodCall><methodName>x</methodName><params><param><value><struct><member>"
          "<name>a</name><value><base64>@@</base64></value></member></struct></value>"
          "</param></params></methodCall>",
          "<methodCall><methodName>x</methodName><params>"})
        EXPECT_FALSE(zlpeer::Msg::from_xml(bad)) << bad;
    // Five bytes are not a multiple of three, so the round trip also covers a padded final group.
    EXPECT_EQ(zlpeer::base64_decode(zlpeer::base64_encode("\x01\x02\x03\x04\x05")),
              "\x01\x02\x03\x04\x05");
}

class Peer : public ::testing::Test
{
  protected:
    // A fatal failure in SetUp keeps the test body from running, so a run without root is reported
    // as failed rather than passing unnoticed.
    void SetUp() override
    {
        /* The launcher speaks from reserved ports, as the daemon demands. */
        if (geteuid() != 0)
            FAIL() << "this test binds reserved ports and must run as root";
    }
};

// Plays a whole launch: request, executable in blocks, nidpid and its confirmation, exported and
// its answer, output, exit. The daemon's checks run in the lambda, where a failed ASSERT leaves
// the lambda alone.
TEST_F(Peer, LaunchRunsToExit)
{
    FakeDaemon d(SOCK_STREAM);
    // Long enough to need three blocks. The odd first byte makes a misplaced start visible in the
    // final comparison.
    std::string gz(150000, 'z');
    gz[0] = '\x1f';
    std::thread daemon([&] {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = accept(d.fd, reinterpret_cast<sockaddr *>(&from), &len);
        EXPECT_LT(ntohs(from.sin_port), 1024) << "request from a reserved port";
        // Reads no longer block, so readFrame polls for data before each frame.
        fcntl(c, F_SETFL, O_NONBLOCK);
        Frame launch;
        readFrame(c, launch);
        ASSERT_EQ(launch.type(), ZORLMSG_LAUNCH);
        EXPECT_EQ(lz_getU64(launch.msg, "apid", &found), 77u);
        EXPECT_EQ(lz_getInt(launch.msg, "flags", &found), PLACE_SEND_AOUT);
        EXPECT_EQ(lz_getInt(launch.msg, "uid", &found), 100);
        EXPECT_EQ(ints(launch.msg, "pe_nid"), (std::vector<int>{3, 3, 4}));
        int n;
        const char **argv = lz_getStringArray(launch.msg, "argv", &n, 1);
        // Three strings and the null entry asked for by the last argument: the program's path,
        // then its own argv from "app" on.
        ASSERT_EQ(n, 4);
        EXPECT_STREQ(argv[0], "/bin/app");
        EXPECT_STREQ(argv[2], "-v");
        EXPECT_EQ(argv[3], nullptr);
        free(argv);
        const char **env = lz_getBase64Array(launch.msg, "env", &n);
        ASSERT_EQ(n, 2);
        EXPECT_STREQ(env[0], "HOME=/");
        EXPECT_EQ(env[1], nullptr) << "the list ends with an empty entry";
        free(env);
        uint64_t *mask = lz_getU64Array(launch.msg, "sigmask", &n);
        ASSERT_EQ(n, 1);
        // Bits 1, 14 and 63 are set; the last would be lost if the mask were cut to 32 bits.
        EXPECT_EQ(mask[0], 0x8000000000004002ull);
        free(mask);
        EXPECT_EQ(ints(launch.msg, "groups"), (std::vector<int>{100, 200}));
        XMLRPC_VALUE info =
            lz_getStructStruct(lz_getStruct(launch.msg, "cmds", &found), "cmdinfo0", &found);
        EXPECT_EQ(lz_getStructInt(info, "mem", &found), 256);

        std::string received;
        // Blocks are numbered from 0 and only block 2 carries the last flag. A new Frame each
        // round keeps one block's data out of the next.
        for (int block = 0; block < 3; block++) {
            Frame b;
            readFrame(c, b);
            EXPECT_EQ(memcmp(b.hdr.magic, ZORLBLK_MAGIC, LZ_MAGIC_LEN), 0);
            EXPECT_EQ(b.hdr.blockNum, block);
            EXPECT_EQ(b.hdr.blockFlags, block == 2 ? LZ_BLK_LAST : 0);
            received += b.payload;
        }
        EXPECT_EQ(received, gz);

        XMLRPC_REQUEST info1 = lz_createMsg(ZORLMSG_MSGINFO);
        lz_setString(info1, "msgtext", "[NID 00003] starting", &found);
        sendMsg(c, info1);
        XMLRPC_REQUEST np = lz_createMsg(ZORLMSG_NIDPID);
        const int nid[] = {3, 3}, pe[] = {0, 1}, pid[] = {500, 501};
        lz_setIntArray(np, "nid", nid, 2, &found);
        lz_setIntArray(np, "pe", pe, 2, &found);
        lz_setIntArray(np, "pid", pid, 2, &found);
        sendMsg(c, np);
        // Waiting for the confirmation before sending exported shows that it answers the nidpid
        // message. The launcher's replies come out of run_to_exit, as the test itself sends none.
        Frame conf;
        readFrame(c, conf);
        EXPECT_EQ(conf.type(), ZORLMSG_NIDPIDCONF);
        EXPECT_EQ(ints(conf.msg, "pid"), (std::vector<int>{500, 501}));
        sendMsg(c, withApid(ZORLMSG_EXPORTED, 77));
        Frame ready;
        readFrame(c, ready);
        EXPECT_EQ(ready.type(), ZORLMSG_EXPORTREADY);
        XMLRPC_REQUEST out = lz_createMsg(ZORLMSG_STDOUT);
        lz_setBase64(out, "msgtext", "hello\n", 6, &found);
        lz_setInt(out, "nid", 3, &found);
        sendMsg(c, out);
        XMLRPC_REQUEST exit = withApid(ZORLMSG_EXIT, 77);
        const int codes[] = {3, 0, 0, 0};
        lz_setIntArray(exit, "exitarray", codes, 4, &found);
        sendMsg(c, exit);
        char byte;
        pollfd p{c, POLLIN, 0};
        // The socket is non-blocking, so without the poll an early read would return -1 instead of
        // the 0 that marks a closed connection.
        EXPECT_GT(poll(&p, 1, 2000), 0);
        EXPECT_EQ(read(c, &byte, 1), 0) << "the launcher closes after exit";
        close(c);
    });

    std::string err;
    auto link = zlpeer::Link::connect(in_addr{htonl(INADDR_LOOPBACK)}, d.port, &err);
    ASSERT_TRUE(link) << err;
    zlpeer::LaunchDescription app;
    app.apid = 77;
    app.uid = 100;
    app.flags = PLACE_SEND_AOUT;
    // The pe_ lists run in parallel, one entry per PE: three PEs, two on nid 3 and one on nid 4,
    // sharing command 0.
    app.pe_nid = {3, 3, 4};
    app.pe_cmd = {0, 0, 0};
    app.pe_cpus = {1, 1, 1};
    app.cmds = {{"/bin/app", "app", "-v"}};
    app.mem_per_pe = {256};
    app.env = {"HOME=/"};
    app.sigmask = 0x8000000000004002ull;
    app.groups = {100, 200};
    EXPECT_TRUE(link->send(zlpeer::launch_request(app)));
    EXPECT_TRUE(link->send_executable(gz, 0));
    zlpeer::Transcript t = link->run_to_exit(5000);
    // Joined before the checks, so the daemon has seen the connection close and its own failures
    // are already recorded.
    daemon.join();
    EXPECT_TRUE(t.exited);
    EXPECT_EQ(t.out, "hello\n");
    EXPECT_EQ(t.texts["msginfo"], std::vector<std::string>{"[NID 00003] starting"});
    EXPECT_EQ(t.exit_codes, (std::vector<int>{3, 0, 0, 0}));
    // Received messages in order of arrival; the launcher's own replies are not among them.
    EXPECT_EQ(t.types,
              (std::vector<std::string>{"msginfo", "nidpid", "exported", "stdout", "exit"}));
    // The link has closed itself by now, which is the end of file the daemon thread waits for.
    EXPECT_EQ(link->fd(), -1);
}

TEST_F(Peer, StatusByDatagram)
{
    FakeDaemon d(SOCK_DGRAM);
    std::thread daemon([&] {
        Frame req;
        // No accept here: the request arrives on the bound socket itself, and the sender's address
        // kept in the Frame is where the reply goes.
        readFrame(d.fd, req);
        EXPECT_EQ(req.type(), ZORLMSG_STATUS);
        EXPECT_LT(ntohs(req.from.sin_port), 1024);
        XMLRPC_REQUEST rep = lz_createMsg(ZORLMSG_STATUSREP);
        const char *apids[] = {"5", "6"};
        lz_setStringArray(rep, "apid", apids, 2, &found);
        int len, total;
        char *xml = lz_msgToXML(rep, &len);
        char *frame = lz_frameMsg(xml, len, &total, nullptr);
        // The socket is not connected, so the frame is built by hand and sent whole to the
        // requester as a single datagram.
        sendto(d.fd, frame, total, 0, reinterpret_cast<sockaddr *>(&req.from), sizeof req.from);
        free(frame);
        free(xml);
        lz_freeMsg(rep);
    });
    std::string err;
    auto reply = zlpeer::udp_request(in_addr{htonl(INADDR_LOOPBACK)}, d.port,
                                     zlpeer::status_request(), 2000, &err);
    daemon.join();
    ASSERT_TRUE(reply) << err;
    EXPECT_EQ(reply->msg.type(), ZORLMSG_STATUSREP);
    EXPECT_EQ(reply->msg.get_strings("apid"), (std::vector<std::string>{"5", "6"}));
}

// Two connections take part: the launcher opens the first and announces a port on it, and the
// daemon connects back to that port to receive the admin order. The remaining orders travel on the
// first connection.
TEST_F(Peer, ConnectBackAndOrdersDown)
{
    FakeDaemon d(SOCK_STREAM);
    // Must exist before authopen is sent, since that message carries its port.
    zlpeer::ConnectBack back;
    // Filled by the daemon thread and read after the join, so it needs no lock.
    std::vector<std::string> seen;
    std::thread daemon([&] {
        int c = accept(d.fd, nullptr, nullptr);
        fcntl(c, F_SETFL, O_NONBLOCK);
        Frame auth;
        readFrame(c, auth);
        ASSERT_EQ(auth.type(), ZORLMSG_AUTHOPEN);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port travels already in network order, so it is stored without htons. On a
        // little-endian machine port 0x1234 is sent as 13330 (0x3412) and goes into sin_port
        // unchanged.
        to.sin_port = static_cast<in_port_t>(lz_getInt(auth.msg, "authport", &found) & 0xffff);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(l, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        fcntl(l, F_SETFL, O_NONBLOCK);
        Frame admin;
        // The daemon opened this connection, yet the order on it comes from the launcher.
        readFrame(l, admin);
        EXPECT_EQ(admin.type(), ZORLMSG_ADMIN);
        EXPECT_EQ(lz_getInt(admin.msg, "action", &found), ADMIN_SIGNAL);
        EXPECT_EQ(lz_getInt(admin.msg, "signal", &found), 15);
        EXPECT_EQ(lz_getU64(admin.msg, "apid", &found), 9u);
        // The launcher may send these while the admin frame is still being read; the stream holds
        // them in order until this loop takes them.
        for (int i = 0; i < 5; i++) {
            Frame f;
            readFrame(c, f);
            seen.push_back(f.type());
        }
        close(l);
        close(c);
    });
    std::string err;
    auto link = zlpeer::Link::connect(in_addr{htonl(INADDR_LOOPBACK)}, d.port, &err);
    ASSERT_TRUE(link) << err;
    EXPECT_TRUE(link->send(zlpeer::authopen_request(back.port_net_order())));
    auto admin = back.accept(2000);
    ASSERT_TRUE(admin);
    // The 15 is the signal the daemon reads back, and 9 is the apid.
    EXPECT_TRUE(admin->send(zlpeer::admin_request(ADMIN_SIGNAL, 9, 0, 15)));
    EXPECT_TRUE(link->send(zlpeer::killapid_request(9, 9, KILL_BOTH)));
    EXPECT_TRUE(link->send(zlpeer::ctxsw_request(9, CTXSW_OUT)));
    EXPECT_TRUE(link->send(zlpeer::chkpnt_request(9, CHKPNT_BEGIN)));
    EXPECT_TRUE(link->send(zlpeer::procmap_request()));
    EXPECT_TRUE(link->send(zlpeer::toolhelp_request(9, TOOLHELP_EXEC, "app -l", 1, 2, 100)));
    daemon.join();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"killapid", "ctxsw", "chkpnt", "procmap", "toolhelp"}));
}

} // namespace
