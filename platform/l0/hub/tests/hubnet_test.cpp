// Three node hosts running l0chan and ryk, and the controller hub process
// between them, each node on its own socket connection: heartbeats seen in
// node memory, node words and mesh buffers from the hub, and an event crossing
// from one node to another's subscriber without coming back to its source.
#include "machine.h"
#include "sysroot/sysroot.h"
#include "ryk/ryk_ioctl.h"
#include "l0ch/wire.h"

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::TempDir;

struct NodeSeen {
    unsigned beat = 0;
    unsigned long up = 0, down = 0;
};

// The hub's status file: refused frames and what it sees of every node.
std::map<int, NodeSeen> hub_status(const std::string &path, unsigned long *refused = nullptr)
{
    std::map<int, NodeSeen> seen;
    std::ifstream in(path);
    std::string word;
    while (in >> word) {
        if (word == "refused") {
            unsigned long r;
            in >> r;
            if (refused)
                *refused = r;
        } else if (word == "nid") {
            int nid;
            NodeSeen s;
            double rate;
            std::string w;
            in >> nid >> w >> s.beat >> w >> rate >> w >> s.up >> w >> s.down;
            seen[nid] = s;
        }
    }
    return seen;
}


// A file is the node's only while the process's root is that node's, so
// every call names its node root again.
std::map<int, std::string> g_root_of;

// /dev/ryk of one node, opened by this process through the node host.
int open_ryk(const sim::Machine &m, int nid)
{
    setenv(SR_ROOT_ENV, m.root(nid).c_str(), 1);
    int fd = sr_open("/dev/ryk", O_RDWR);
    g_root_of[fd] = m.root(nid);
    return fd;
}

int ryk_ioctl(int fd, unsigned long cmd, void *arg)
{
    setenv(SR_ROOT_ENV, g_root_of[fd].c_str(), 1);
    return sr_ioctl(fd, cmd, arg);
}

void ryk_close(int fd)
{
    setenv(SR_ROOT_ENV, g_root_of[fd].c_str(), 1);
    sr_close(fd);
    g_root_of.erase(fd);
}

vk_service_id_t any_node()
{
    vk_service_id_t f{};
    f.svid_inst = VK_SVID_INST_ANY;
    f.svid_type = VK_SVID_TYPE_ANY;
    f.svid_node.vk_node_flat = VK_NODE_ANY_FLAT;
    return f;
}

// Every ec_service_failed of instance `inst` waiting on fd.
int failed_events(int fd, int inst, unsigned *from_nid = nullptr)
{
    int n = 0;
    while (ryk_ioctl(fd, RYK_IOC_CHECK_MESSAGE, nullptr) > 0) {
        vk_event_t ev{};
        if (ryk_ioctl(fd, RYK_IOC_GET_MESSAGE, &ev) != 0)
            break;
        if (ev.ev_id == ec_service_failed && ev.ev_gen.svid_inst == (uint32_t)inst) {
            n++;
            if (from_nid)
                *from_nid = ev.ev_gen.svid_node.vk_node_s._node_id;
        }
    }
    return n;
}

TEST(HubNet, NodesMeetThroughTheHub)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {1, 2, 3};
    cfg.hub = L0HUB;
    cfg.host_args = {"--mem", "64M", "--file", "/proc/halvern_vyx/nid",
                     "l0chan", "hub=" + dir.path().string() + "/hub.sock", "nid=%n", "ryk"};
    sim::Machine m(cfg);
    ASSERT_TRUE(m.start()) << m.error();

    // Every node's heartbeat word moves in node memory as the hub maps it.
    std::map<int, NodeSeen> first;
    ASSERT_TRUE(testsupport::wait_until([&] { return (first = hub_status(m.hub_status())).size() == 3; }));
    EXPECT_TRUE(testsupport::wait_until([&] {
        auto now = hub_status(m.hub_status());
        for (int nid : cfg.nids)
            if (now[nid].beat <= first[nid].beat)
                return false;
        return true;
    })) << "a node's heartbeat did not advance";

    // The node word came from the hub, the mesh buffer was filled by it.
    for (int nid : cfg.nids) {
        std::string text;
        EXPECT_TRUE(testsupport::wait_until([&] {
            std::ifstream(m.root(nid) + "/proc/halvern_vyx/nid") >> text;
            return text == std::to_string(nid);
        })) << "nid " << nid << " shows '" << text << "'";
        int fd = open_ryk(m, nid);
        ASSERT_GE(fd, 0) << "nid " << nid << ": " << strerror(errno);
        ryk_meshcoord c{uint16_t(nid), 0, 0};
        EXPECT_TRUE(testsupport::wait_until([&] {
            c = {uint16_t(nid), 0, 0};
            return ryk_ioctl(fd, RYK_IOC_GET_MESHCOORD, &c) == 0;
        }));
        EXPECT_EQ(c.x, nid);
        ryk_close(fd);
    }

    // Subscribers on nodes 1 and 2 for any node's failed services; the hub
    // has node 2's forwarding once its up count moved.
    int sub1 = open_ryk(m, 1), sub2 = open_ryk(m, 2);
    ASSERT_GE(sub1, 0);
    ASSERT_GE(sub2, 0);
    unsigned long ups2 = hub_status(m.hub_status())[2].up;
    unsigned long downs3 = hub_status(m.hub_status())[3].down;
    for (int fd : {sub1, sub2}) {
        ryk_sub_req req{};
        req.code = ec_service_failed;
        req.filter = any_node();
        ASSERT_EQ(ryk_ioctl(fd, RYK_IOC_SUBSCRIBE, &req), 0) << strerror(errno);
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return hub_status(m.hub_status())[2].up > ups2; }));

    // A service on node 1 that goes without unregistering is heard failing
    // on node 2; node 1 hears it once (locally), never again from the hub.
    // The service is another process: a node keeps one entry per process,
    // and this one's entry holds the subscription.
    pid_t child = fork();
    if (child == 0) {
        int svc = open_ryk(m, 1);
        ryk_reg_req reg{};
        reg.svc_type = 0x77;
        reg.svc_inst = 41;
        int rc = ryk_ioctl(svc, RYK_IOC_REGISTER, &reg);
        ryk_close(svc);
        _exit(svc >= 0 && rc == 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    unsigned from = 0;
    EXPECT_TRUE(testsupport::wait_until([&] { return failed_events(sub2, 41, &from) == 1; }));
    EXPECT_EQ(from, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(failed_events(sub1, 41), 1);
    EXPECT_EQ(failed_events(sub2, 41), 0);
    // Node 3 forwarded nothing: nothing went down to it.
    EXPECT_EQ(hub_status(m.hub_status())[3].down, downs3);

    // A peer that speaks out of turn and then garbles its stream is refused
    // and counted; the hub and its nodes carry on.
    unsigned long refused = 1;
    hub_status(m.hub_status(), &refused);
    EXPECT_EQ(refused, 0u);
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, m.hub_socket().c_str());
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        std::string bytes(sizeof(l0ch::wire::Header) + l0ch::wire::kEventLen, '\0');
        l0ch::wire::Header h{l0ch::wire::kMagic, l0ch::wire::Up, l0ch::wire::kEventLen};
        memcpy(bytes.data(), &h, sizeof h); // an event before saying who it is
        bytes += "not a frame at all";
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
        char c;
        EXPECT_EQ(recv(fd, &c, 1, 0), 0); // the hub ends this connection only
        close(fd);
    }
    EXPECT_TRUE(testsupport::wait_until([&] {
        hub_status(m.hub_status(), &refused);
        return refused == 2;
    }));
    auto before = hub_status(m.hub_status());
    EXPECT_TRUE(testsupport::wait_until([&] { return hub_status(m.hub_status())[1].beat > before[1].beat; }));
    for (int fd : {sub1, sub2})
        ryk_close(fd);
    EXPECT_TRUE(m.stop());
    EXPECT_FALSE(fs::exists(m.hub_socket()));
}

} // namespace
