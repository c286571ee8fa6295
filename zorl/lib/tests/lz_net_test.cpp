/*
 * Exercises the node-level helpers of lz.h against a private node root: reading the node id,
 * looking up a UDP port in a socket table, forming host names, and opening, listening on and
 * accepting sockets. The fixture gives each test its own root, and the tests write below it the
 * files that the library then reads through its platform paths. The sockets are real ones on
 * loopback, so connect and accept go through the kernel of the machine running the test.
 */
#include "lz.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace
{

/* A node root of our own for the platform paths. */
class NodeRoot : public ::testing::Test
{
  protected:
    // Must stay declared before root, which is initialised from it.
    testsupport::NodeRoot node;
    fs::path root = node.path();
    void file(const std::string &rel, const std::string &content) { node.write(rel, content); }
};

TEST_F(NodeRoot, ReadNid)
{
    int nid = -1;
    // Read before the test writes a file of its own, so this is the id present by default.
    EXPECT_EQ(lz_readNid(&nid), nullptr);
    EXPECT_EQ(nid, 99998);

    struct Case {
        const char *content;
        int nid;
        const char *err;
    } cases[] = {
        {"42\n", 42, nullptr},
        {"", -1, "Zero length read /proc/halvern_vyx/nid"},
        {"-3\n", -1, "Strtol /proc/halvern_vyx/nid error: Numerical result out of range"},
    };
    for (const auto &c : cases) {
        file("proc/halvern_vyx/nid", c.content);
        // Reset so that the 42 read by the first case cannot show up in the failing ones, which
        // expect -1.
        nid = -1;
        const char *err = lz_readNid(&nid);
        if (c.err)
            EXPECT_STREQ(err, c.err) << c.content;
        else
            EXPECT_EQ(err, nullptr) << c.content;
        EXPECT_EQ(nid, c.nid) << c.content;
    }
}

TEST_F(NodeRoot, UdpPortInUse)
{
    const std::string title =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n";
    // 025F is 607 in hexadecimal (512 + 80 + 15), and the zero address is the wildcard.
    const std::string any607 =
        "  12: 00000000:025F 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
        "0 1234 2 0000000000000000 0\n";
    const std::string local606 =
        "  13: 0100007F:025E 00000000:0000 07 00000000:00000000 00:00000000 00000000     0  "
        "      0 1235 2 0000000000000000 0\n";
    sockaddr_in any{}, loop606{}, loop607{};
    any.sin_port = htons(607);
    loop606.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loop606.sin_port = htons(606);
    loop607.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loop607.sin_port = htons(607);
    // In the last case a row cut short comes before a matching one: the lookup reports an error
    // and 0, not the later match.
    struct Case {
        std::string content;
        const sockaddr_in *addr;
        int inUse;
        bool err;
    } cases[] = {
        {title, &any, 0, false},
        {title + any607, &any, 1, false},
        {title + local606, &loop606, 1, false},
        {title + local606, &loop607, 0, false},
        {title + "  14: 0100\n" + any607, &any, 0, true},
    };
    const std::string path = (root / "udp").string();
    for (const auto &c : cases) {
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before the lookup opens it.
        std::ofstream(path) << c.content;
        const char *err = nullptr;
        EXPECT_EQ(lz_udpPortInUse(path.c_str(), c.addr, &err), c.inUse) << c.content;
        EXPECT_EQ(err != nullptr, c.err) << c.content;
    }
    const char *err = nullptr;
    EXPECT_EQ(lz_udpPortInUse("/nonexistent/udp", &any, &err), 0);
    EXPECT_NE(err, nullptr);
}

TEST_F(NodeRoot, HostNamesAndListenConnectAccept)
{
    char *host;
    int port;
    lz_hostPort606(&host, &port, 42);
    EXPECT_STREQ(host, "nid00042");
    EXPECT_EQ(port, 606);
    lz_hostPort607(&host, &port, 7);
    EXPECT_STREQ(host, "nid00007");
    EXPECT_EQ(port, 607);

    // Only node 7 gets a name here; the calls for node 8 below rely on theirs not resolving.
    file("etc/hosts", "127.0.0.1 nid00007\n");
    int listenPort = 0;
    int lfd = lz_setup_listenPort(&listenPort, 7);
    ASSERT_GE(lfd, 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // No htons: the port comes back from lz_setup_listenPort in network byte order already.
    to.sin_port = static_cast<in_port_t>(listenPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    int afd = lz_acceptControlConn(lfd);
    ASSERT_GE(afd, 0);
    unsigned char info[104];
    EXPECT_EQ(lz_getTcpInfo(afd, info), nullptr);
    EXPECT_STREQ(lz_getTcpInfo(-1, info), "Invalid socket fd -1");
    close(afd);
    close(c);

    EXPECT_EQ(lz_setup_listenPort(&listenPort, 8), -1); /* no such host */

    int udp = lz_openSocket("nid00007", 607, 3, 0);
    EXPECT_GE(udp, 0);
    EXPECT_TRUE(fcntl(udp, F_GETFL) & O_NONBLOCK);
    close(udp);
    EXPECT_EQ(lz_openSocket("nid00008", 607, 3, 0), -1);
}

} // namespace
