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

namespace {

int found;

/* The daemon's end, written with the lz library as zlinit uses it. */
struct FakeDaemon {
    int fd = -1;
    int port = 0;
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
        if (type == SOCK_STREAM)
            listen(fd, 4);
    }
    ~FakeDaemon() { close(fd); }
};

struct Frame {
    int status = 0;
    msgHdr hdr{};
    std::string payload;
    sockaddr_in from{};
    XMLRPC_REQUEST msg = nullptr;
    ~Frame() { lz_freeMsg(msg); }
    std::string type() const { return msg && lz_msgType(msg) ? lz_msgType(msg) : ""; }
};

/* One frame from fd, waiting up to two seconds. */
void readFrame(int fd, Frame &f)
{
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    msgHdr *hdr = nullptr;
    char *payload = recvAttMsg(fd, &f.status, &hdr, &f.from);
    if (hdr)
        f.hdr = *hdr;
    if (payload)
        f.payload.assign(payload, f.status);
    free(hdr);
    free(payload);
    if (!memcmp(f.hdr.magic, ZORLXML_MAGIC, LZ_MAGIC_LEN))
        f.msg = lz_parseMsg(f.payload.data(), static_cast<int>(f.payload.size()));
}

void sendMsg(int fd, XMLRPC_REQUEST m)
{
    lz_send_msg(fd, m, nullptr, 0, nullptr);
    lz_freeMsg(m);
}

XMLRPC_REQUEST withApid(const char *type, uint64_t apid)
{
    XMLRPC_REQUEST m = lz_createMsg(type);
    lz_setU64(m, "apid", apid, &found);
    return m;
}

std::vector<int> ints(XMLRPC_REQUEST m, const char *name)
{
    int n;
    int *v = lz_getIntArray(m, name, &n);
    std::vector<int> out(v, v + (n > 0 ? n : 0));
    free(v);
    return out;
}

class Peer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "reserved ports need root";
    }
};

TEST_F(Peer, LaunchRunsToExit)
{
    FakeDaemon d(SOCK_STREAM);
    std::string gz(150000, 'z');
    gz[0] = '\x1f';
    std::thread daemon([&] {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = accept(d.fd, reinterpret_cast<sockaddr *>(&from), &len);
        EXPECT_LT(ntohs(from.sin_port), 1024) << "request from a reserved port";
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
        ASSERT_EQ(n, 4);
        EXPECT_STREQ(argv[0], "/bin/app");
        EXPECT_STREQ(argv[2], "-v");
        EXPECT_EQ(argv[3], nullptr);
        free(argv);
        const char **env = lz_getBase64Array(launch.msg, "env", &n);
        ASSERT_EQ(n, 1);
        EXPECT_STREQ(env[0], "HOME=/");
        free(env);
        XMLRPC_VALUE info = lz_getStructStruct(lz_getStruct(launch.msg, "cmds", &found), "cmdinfo0", &found);
        EXPECT_EQ(lz_getStructInt(info, "mem", &found), 256);

        std::string received;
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
        EXPECT_GT(poll(&p, 1, 2000), 0);
        EXPECT_EQ(read(c, &byte, 1), 0) << "the launcher closes after exit";
        close(c);
    });

    std::string err;
    auto link = zlpeer::Link::connect(in_addr{htonl(INADDR_LOOPBACK)}, d.port, &err);
    ASSERT_TRUE(link) << err;
    zlpeer::LaunchSpec app;
    app.apid = 77;
    app.uid = 100;
    app.flags = PLACE_SEND_AOUT;
    app.peNid = {3, 3, 4};
    app.peCmd = {0, 0, 0};
    app.peCpus = {1, 1, 1};
    app.cmds = {{"/bin/app", "app", "-v"}};
    app.memPerPe = {256};
    app.env = {"HOME=/"};
    EXPECT_TRUE(link->send(zlpeer::launchRequest(app)));
    EXPECT_TRUE(link->sendExecutable(gz, 0));
    zlpeer::Transcript t = link->runToExit(5000);
    daemon.join();
    EXPECT_TRUE(t.exited);
    EXPECT_EQ(t.out, "hello\n");
    EXPECT_EQ(t.texts["msginfo"], std::vector<std::string>{"[NID 00003] starting"});
    EXPECT_EQ(t.exitCodes, (std::vector<int>{3, 0, 0, 0}));
    EXPECT_EQ(t.types, (std::vector<std::string>{"msginfo", "nidpid", "exported", "stdout", "exit"}));
    EXPECT_EQ(link->fd(), -1);
}

TEST_F(Peer, StatusByDatagram)
{
    FakeDaemon d(SOCK_DGRAM);
    std::thread daemon([&] {
        Frame req;
        readFrame(d.fd, req);
        EXPECT_EQ(req.type(), ZORLMSG_STATUS);
        EXPECT_LT(ntohs(req.from.sin_port), 1024);
        XMLRPC_REQUEST rep = lz_createMsg(ZORLMSG_STATUSREP);
        const char *apids[] = {"5", "6"};
        lz_setStringArray(rep, "apid", apids, 2, &found);
        int len, total;
        char *xml = lz_msgToXML(rep, &len);
        char *frame = lz_frameMsg(xml, len, &total, nullptr);
        sendto(d.fd, frame, total, 0, reinterpret_cast<sockaddr *>(&req.from), sizeof req.from);
        free(frame);
        free(xml);
        lz_freeMsg(rep);
    });
    std::string err;
    auto reply = zlpeer::udpRequest(in_addr{htonl(INADDR_LOOPBACK)}, d.port, zlpeer::statusRequest(), 2000, &err);
    daemon.join();
    ASSERT_TRUE(reply) << err;
    EXPECT_EQ(reply->type, ZORLMSG_STATUSREP);
    int n;
    const char **apids = lz_getStringArray(reply->msg.get(), "apid", &n, 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(apids[1], "6");
    free(apids);
}

TEST_F(Peer, ConnectBackAndOrdersDown)
{
    FakeDaemon d(SOCK_STREAM);
    zlpeer::ConnectBack back;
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
        to.sin_port = static_cast<in_port_t>(lz_getInt(auth.msg, "authport", &found) & 0xffff);
        int l = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(l, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        fcntl(l, F_SETFL, O_NONBLOCK);
        Frame admin;
        readFrame(l, admin);
        EXPECT_EQ(admin.type(), ZORLMSG_ADMIN);
        EXPECT_EQ(lz_getInt(admin.msg, "action", &found), ADMIN_SIGNAL);
        EXPECT_EQ(lz_getInt(admin.msg, "signal", &found), 15);
        EXPECT_EQ(lz_getU64(admin.msg, "apid", &found), 9u);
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
    EXPECT_TRUE(link->send(zlpeer::authopenRequest(back.portNetOrder())));
    auto admin = back.accept(2000);
    ASSERT_TRUE(admin);
    EXPECT_TRUE(admin->send(zlpeer::adminRequest(ADMIN_SIGNAL, 9, 0, 15)));
    EXPECT_TRUE(link->send(zlpeer::killapidRequest(9, 9, KILL_BOTH)));
    EXPECT_TRUE(link->send(zlpeer::ctxswRequest(9, CTXSW_OUT)));
    EXPECT_TRUE(link->send(zlpeer::chkpntRequest(9, CHKPNT_BEGIN)));
    EXPECT_TRUE(link->send(zlpeer::procmapRequest()));
    EXPECT_TRUE(link->send(zlpeer::toolhelpRequest(9, TOOLHELP_EXEC, "app -l", 1, 2, 100)));
    daemon.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"killapid", "ctxsw", "chkpnt", "procmap", "toolhelp"}));
}

} // namespace
