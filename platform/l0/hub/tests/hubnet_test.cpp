// Three node hosts running l0chan and ryk, and the controller hub process
// between them, each node on its own socket connection: heartbeats seen in
// node memory, node words and mesh buffers from the hub, an event crossing
// from one node to another's subscriber without coming back to its source,
// events injected through l0hub ctl, and links cut and coming back.
#include "machine.h"
#include "sysroot/sysroot.h"
#include "ryk/ryk_ioctl.h"
#include "l0ch/wire.h"

#include "testsupport/child.h"
#include "testsupport/wait.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/hnXXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct NodeSeen {
    unsigned beat = 0;
    unsigned long up = 0, down = 0;
    unsigned links = 0;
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
            in >> nid >> w >> s.beat >> w >> rate >> w >> s.up >> w >> s.down >> w >> s.links;
            seen[nid] = s;
        }
    }
    return seen;
}

// wait_until with the limit stretched for a slow (sanitizer) build.
template <class Pred> bool eventually(Pred p, int ms = 3000)
{
    return testsupport::wait_until(p, ms * sim::slow_build_factor());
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

// Runs `l0hub ctl --dir DIR ARGS`: its exit status, and what it printed.
int hub_ctl(const std::string &dir, const std::string &args, std::string *said = nullptr)
{
    auto r = testsupport::run_words(L0HUB, "ctl --dir " + dir + " " + args);
    if (said)
        *said = r.err + r.out;
    return r.status;
}

vk_service_id_t any_node()
{
    vk_service_id_t f{};
    f.svid_inst = VK_SVID_INST_ANY;
    f.svid_type = VK_SVID_TYPE_ANY;
    f.svid_node.vk_node_flat = VK_NODE_ANY_FLAT;
    return f;
}

// Every ec_service_failed of instance `inst` waiting on fd; those of
// instance `other` are added to *others.
int failed_events(int fd, int inst, unsigned *from_nid = nullptr, int *others = nullptr,
                  int other = -1)
{
    int n = 0;
    while (ryk_ioctl(fd, RYK_IOC_CHECK_MESSAGE, nullptr) > 0) {
        vk_event_t ev{};
        if (ryk_ioctl(fd, RYK_IOC_GET_MESSAGE, &ev) != 0)
            break;
        if (ev.ev_id != ec_service_failed)
            continue;
        if (ev.ev_gen.svid_inst == (uint32_t)inst) {
            n++;
            if (from_nid)
                *from_nid = ev.ev_gen.svid_node.vk_node_s._node_id;
        } else if (others && ev.ev_gen.svid_inst == (uint32_t)other) {
            ++*others;
        }
    }
    return n;
}

// The nids of every ec_node_failed waiting on fd, one list per event.
std::vector<std::vector<unsigned>> node_failed_events(int fd)
{
    std::vector<std::vector<unsigned>> got;
    while (ryk_ioctl(fd, RYK_IOC_CHECK_MESSAGE, nullptr) > 0) {
        vk_event_t ev{};
        if (ryk_ioctl(fd, RYK_IOC_GET_MESSAGE, &ev) != 0)
            break;
        if (ev.ev_id != ec_node_failed)
            continue;
        int32_t n = 0;
        std::memcpy(&n, ev.ev_data, 4);
        std::vector<unsigned> nids;
        for (int32_t i = 0; i < n && i < VK_SVC_GEN_MAX; i++) {
            vk_service_id_t id;
            std::memcpy(&id, ev.ev_data + 4 + 16 * i, 16);
            nids.push_back(id.svid_node.vk_node_s._node_id);
        }
        got.push_back(nids);
    }
    return got;
}

// A subscription of fd to `code` from any node, which the node forwards.
void subscribe_any(int fd, int code)
{
    ryk_sub_req req{};
    req.code = code;
    req.filter = any_node();
    ASSERT_EQ(ryk_ioctl(fd, RYK_IOC_SUBSCRIBE, &req), 0) << strerror(errno);
}

// A service on node `nid` that goes without unregistering: a failure the
// node sends up. It is another process: a node keeps one entry per
// process, and this one's entry holds the test's subscriptions.
void fail_a_service(const sim::Machine &m, int nid, int inst)
{
    pid_t child = fork();
    if (child == 0) {
        int svc = open_ryk(m, nid);
        ryk_reg_req reg{};
        reg.svc_type = 0x77;
        reg.svc_inst = inst;
        int rc = ryk_ioctl(svc, RYK_IOC_REGISTER, &reg);
        ryk_close(svc);
        _exit(svc >= 0 && rc == 0 ? 0 : 1);
    }
    int st = -1;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

class HubNet : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cfg.dir = dir.path;
        cfg.nids = {1, 2, 3};
        cfg.hub = L0HUB;
        cfg.host_args = {"--mem",  "64M",
                         "--file", "/proc/halvern_vyx/nid",
                         "l0chan", "hub=" + dir.path + "/hub.sock",
                         "nid=%n", "ryk"};
        m = std::make_unique<sim::Machine>(cfg);
        ASSERT_TRUE(m->start()) << m->error();
        // Every node is known to the hub.
        ASSERT_TRUE(eventually([&] { return hub_status(m->hub_status()).size() == 3; }));
    }
    void TearDown() override
    {
        for (auto it = g_root_of.begin(); it != g_root_of.end();)
            ryk_close((it++)->first);
        EXPECT_TRUE(m->stop());
        EXPECT_FALSE(fs::exists(m->hub_socket()));
        EXPECT_FALSE(fs::exists(dir.path + "/hub.ctl"));
    }
    TempDir dir;
    sim::MachineConfig cfg;
    std::unique_ptr<sim::Machine> m;
};

TEST_F(HubNet, NodesMeetThroughTheHub)
{
    sim::Machine &m = *this->m;

    // Every node's heartbeat word moves in node memory as the hub maps it.
    std::map<int, NodeSeen> first;
    ASSERT_TRUE(eventually([&] { return (first = hub_status(m.hub_status())).size() == 3; }));
    EXPECT_TRUE(eventually([&] {
        auto now = hub_status(m.hub_status());
        for (int nid : cfg.nids)
            if (now[nid].beat <= first[nid].beat)
                return false;
        return true;
    })) << "a node's heartbeat did not advance";

    // The node word came from the hub, the mesh buffer was filled by it
    // with the machine's nodes: the three of them, each at its own place on
    // the blade, the first the boot node.
    for (int nid : cfg.nids) {
        std::string text;
        EXPECT_TRUE(eventually([&] {
            std::ifstream(m.root(nid) + "/proc/halvern_vyx/nid") >> text;
            return text == std::to_string(nid);
        })) << "nid "
            << nid << " shows '" << text << "'";
        int fd = open_ryk(m, nid);
        ASSERT_GE(fd, 0) << "nid " << nid << ": " << strerror(errno);
        int count = 0;
        EXPECT_TRUE(
            eventually([&] { return ryk_ioctl(fd, RYK_IOC_GET_NUM_SYSNODES, &count) == 0; }));
        ASSERT_EQ(count, 3);
        vk_node_t sys[3];
        ASSERT_EQ(ryk_ioctl(fd, RYK_IOC_GET_SYSNODES, sys), 0);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(sys[i].vk_node_s._node_id, unsigned(cfg.nids[i]));
            ryk_meshcoord c{uint16_t(cfg.nids[i]), 0, 0};
            ASSERT_EQ(ryk_ioctl(fd, RYK_IOC_GET_MESHCOORD, &c), 0);
            EXPECT_EQ(c.z, sys[i].vk_node_s._node_modcomp) << "nid " << cfg.nids[i];
            EXPECT_EQ(c.y, sys[i].vk_node_s._node_slot);
        }
        unsigned char boot[RYK_BOOT_CFG_LEN];
        ASSERT_EQ(ryk_ioctl(fd, RYK_IOC_GET_BOOT_CFG, boot), 0);
        EXPECT_EQ(boot[6] | boot[7] << 8, 1);
        EXPECT_EQ(boot[14] | boot[15] << 8, 2);
        ryk_close(fd);
    }

    // Subscribers on nodes 1 and 2 for any node's failed services; the hub
    // has a node's forwarding once its up count moved.
    int sub1 = open_ryk(m, 1), sub2 = open_ryk(m, 2);
    ASSERT_GE(sub1, 0);
    ASSERT_GE(sub2, 0);
    unsigned long ups1 = hub_status(m.hub_status())[1].up;
    unsigned long ups2 = hub_status(m.hub_status())[2].up;
    unsigned long downs3 = hub_status(m.hub_status())[3].down;
    for (int fd : {sub1, sub2})
        subscribe_any(fd, ec_service_failed);
    ASSERT_TRUE(eventually([&] {
        auto st = hub_status(m.hub_status());
        return st[1].up > ups1 && st[2].up > ups2;
    }));

    // A service on node 1 that fails is heard failing on node 2; node 1
    // hears it once (locally), never again from the hub.
    fail_a_service(m, 1, 41);
    unsigned from = 0;
    EXPECT_TRUE(eventually([&] { return failed_events(sub2, 41, &from) == 1; }));
    EXPECT_EQ(from, 1u);
    // A failure on node 2 afterwards comes down to node 1 behind anything
    // the hub sent it for the first.
    fail_a_service(m, 2, 42);
    int own = 0, marker = 0;
    EXPECT_TRUE(eventually([&] {
        own += failed_events(sub1, 41, nullptr, &marker, 42);
        return marker > 0;
    }));
    EXPECT_EQ(own, 1);
    EXPECT_EQ(marker, 1);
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
    EXPECT_TRUE(eventually([&] {
        hub_status(m.hub_status(), &refused);
        return refused == 2;
    }));
    auto before = hub_status(m.hub_status());
    EXPECT_TRUE(eventually([&] { return hub_status(m.hub_status())[1].beat > before[1].beat; }));
}

// The controller side fails a node on purpose: the node-failed event goes
// to the nodes that asked for it, or to the one named; what the hub cannot
// do it says, and a malformed event leaves the node as it was.
TEST_F(HubNet, ControlInjectsEvents)
{
    sim::Machine &m = *this->m;
    int sub2 = open_ryk(m, 2), sub1 = open_ryk(m, 1);
    ASSERT_GE(sub2, 0);
    ASSERT_GE(sub1, 0);
    unsigned long ups2 = hub_status(m.hub_status())[2].up;
    subscribe_any(sub2, ec_node_failed);
    ASSERT_TRUE(eventually([&] { return hub_status(m.hub_status())[2].up > ups2; }));

    std::string said;
    EXPECT_EQ(hub_ctl(dir.path, "inject-node-failed 3", &said), 0) << said;
    EXPECT_EQ(said, "ok: to 1 nodes\n");
    std::vector<std::vector<unsigned>> got;
    EXPECT_TRUE(eventually([&] { return !(got = node_failed_events(sub2)).empty(); }));
    EXPECT_EQ(got, (std::vector<std::vector<unsigned>>{{3}}));

    // Named node, two failed nodes in one event. Node 1 hears it through a
    // local subscription only.
    ryk_sub_req req{};
    req.code = ec_node_failed;
    req.filter = any_node();
    req.filter.svid_node = vk_node_t{}; // this node's own: nid 1 of type node
    req.filter.svid_node.vk_node_s._node_id = 1;
    ASSERT_EQ(ryk_ioctl(sub1, RYK_IOC_SUBSCRIBE, &req), 0);
    EXPECT_EQ(hub_ctl(dir.path, "inject-node-failed 1 3 --to 1", &said), 0) << said;
    EXPECT_TRUE(eventually([&] { return !(got = node_failed_events(sub1)).empty(); }));
    EXPECT_EQ(got, (std::vector<std::vector<unsigned>>{{1, 3}}));
    EXPECT_TRUE(node_failed_events(sub2).empty());

    // Any event, with a payload, routed by forwardings.
    ups2 = hub_status(m.hub_status())[2].up;
    subscribe_any(sub2, ec_service_failed);
    ASSERT_TRUE(eventually([&] { return hub_status(m.hub_status())[2].up > ups2; }));
    EXPECT_EQ(hub_ctl(dir.path, "inject-event 0x48066 3:0x77:43 --payload gone", &said), 0) << said;
    EXPECT_TRUE(eventually([&] { return failed_events(sub2, 43) == 1; }));

    struct Refusal {
        const char *args, *says;
    } refusals[] = {
        {"inject-node-failed 40000", "error: bad nid '40000'"},
        {"inject-node-failed x", "error: bad nid 'x'"},
        {"inject-node-failed", "error: between 1 and"},
        {"inject-node-failed 3 --to 9", "error: node 9 is not connected"},
        {"inject-event 0x48066 3:x", "error: bad service '3:x'"},
        {"inject-raw 1 abc", "error: HEX"},
        {"cut-link 9", "error: node 9 is not connected"},
        {"reboot 1", "error: unknown command 'reboot'"},
    };
    for (auto &r : refusals) {
        EXPECT_EQ(hub_ctl(dir.path, r.args, &said), 1) << r.args;
        EXPECT_EQ(said.rfind(r.says, 0), 0u) << r.args << ": " << said;
    }
    EXPECT_EQ(hub_ctl("/nonexistent", "inject-node-failed 3", &said), 1);

    // A node-failed event whose count runs past its data: the node refuses it.
    std::string bad(648, '0');
    bad.replace(0, 8, "63800040");   // ec_node_failed
    bad.replace(128, 8, "00010000"); // ev_len 256 at byte 64
    bad.replace(136, 8, "e8030000"); // count 1000 at byte 68
    EXPECT_EQ(hub_ctl(dir.path, "inject-raw 2 " + bad, &said), 0) << said;
    auto before = hub_status(m.hub_status());
    EXPECT_TRUE(eventually([&] { return hub_status(m.hub_status())[2].beat > before[2].beat; }));
    EXPECT_TRUE(node_failed_events(sub2).empty());
    EXPECT_EQ(failed_events(sub2, 43), 0);
}

// A node's link to the hub that is cut comes back by itself, l0chan never
// reloaded: what the node forwarded before still reaches it, and what it
// sent while the link was down goes up once the link is back.
TEST_F(HubNet, CutLinkComesBack)
{
    sim::Machine &m = *this->m;
    int sub2 = open_ryk(m, 2);
    ASSERT_GE(sub2, 0);
    unsigned long ups2 = hub_status(m.hub_status())[2].up;
    subscribe_any(sub2, ec_service_failed);
    ASSERT_TRUE(eventually([&] { return hub_status(m.hub_status())[2].up > ups2; }));

    // The subscriber's node goes and comes back; its forwarding stays.
    ASSERT_EQ(hub_ctl(dir.path, "cut-link 2 300"), 0);
    EXPECT_TRUE(eventually([&] { return hub_status(m.hub_status())[2].links == 2; }, 5000));
    fail_a_service(m, 1, 51);
    EXPECT_TRUE(eventually([&] { return failed_events(sub2, 51) == 1; }));

    // The sender's node goes; its failure waits for the link, then goes up.
    auto cut_at = Clock::now();
    ASSERT_EQ(hub_ctl(dir.path, "cut-link 1 1000"), 0);
    EXPECT_TRUE(eventually([&] { return hub_status(m.hub_status()).count(1) == 0; }));
    fail_a_service(m, 1, 52);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Held back only while the link is still down (a slow run may already be past it).
    if (Clock::now() - cut_at < std::chrono::milliseconds(900)) {
        EXPECT_EQ(failed_events(sub2, 52), 0);
    }
    EXPECT_TRUE(eventually([&] { return hub_status(m.hub_status())[1].links == 2; }, 5000));
    // Once: a failure sent from node 1 afterwards comes behind any second copy.
    int delivered = 0, marker = 0;
    EXPECT_TRUE(eventually([&] {
        delivered += failed_events(sub2, 52);
        return delivered > 0;
    }));
    fail_a_service(m, 1, 53);
    EXPECT_TRUE(eventually([&] {
        delivered += failed_events(sub2, 52, nullptr, &marker, 53);
        return marker > 0;
    }));
    EXPECT_EQ(delivered, 1);

    // The node beats on and the hub watches it.
    auto before = hub_status(m.hub_status());
    EXPECT_TRUE(eventually([&] { return hub_status(m.hub_status())[1].beat > before[1].beat; }));
}

} // namespace
