// The ryk user library against a stand-in /dev/ryk served on the node root's
// socket, as the node host serves it. The stand-in answers like the agent for
// the calls these tests make and records every ioctl it sees.
#include "ryklib.h"
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Runs the library calls against a fake device on a Unix socket in a temporary root directory and
// checks results, errno, buffers and the ioctls that reached the device. One thread accepts
// connections and starts another for each, which answers open, close and ioctl requests from an
// event queue and a few fixed answers. mu_ guards the queue and the records, which the test thread
// fills and takes. The fixture makes one device for its suite, and SetUp empties the ioctl and
// opener records before a test. The last test runs with no device at all.
class FakeRyk
{
  public:
    explicit FakeRyk(const fs::path &sock)
    {
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, sock.c_str());
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(lfd_, 8), 0);
        // Started last, once the socket listens, so that the library can connect as soon as the
        // constructor returns.
        th_ = std::thread([this] { serve(); });
    }
    ~FakeRyk()
    {
        // Wakes accept4 with an error and so ends serve. After the join no connection can be
        // added, so conns_ and conn_threads_ are complete when they are walked.
        shutdown(lfd_, SHUT_RDWR);
        th_.join();
        close(lfd_);
        std::lock_guard<std::mutex> g(mu_);
        for (int c : conns_)
            shutdown(c, SHUT_RDWR);
        for (auto &t : conn_threads_)
            t.join();
        // Closed only after the threads are gone, so that none can read from a descriptor number
        // already reused.
        for (int c : conns_)
            close(c);
    }

    void queue(int code)
    {
        vk_event_t ev{};
        ev.ev_id = code;
        std::lock_guard<std::mutex> g(mu_);
        events_.push_back(ev);
    }
    std::vector<uint32_t> take_ioctls()
    {
        std::lock_guard<std::mutex> g(mu_);
        return std::exchange(ioctls_, {});
    }
    std::vector<pid_t> take_openers()
    {
        std::lock_guard<std::mutex> g(mu_);
        return std::exchange(openers_, {});
    }
    vk_event_t last_sent()
    {
        std::lock_guard<std::mutex> g(mu_);
        return sent_;
    }
    std::atomic<int> num_sysnodes{0};

  private:
    int lfd_;
    std::thread th_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> conn_threads_;
    std::deque<vk_event_t> events_;
    std::vector<uint32_t> ioctls_;
    std::vector<pid_t> openers_;
    vk_event_t sent_{};

    void serve()
    {
        for (;;) {
            int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::lock_guard<std::mutex> g(mu_);
            conns_.push_back(c);
            conn_threads_.emplace_back([this, c] { conn(c); });
        }
    }

    void conn(int c)
    {
        sr_request r{};
        // Belongs to this connection: set by its open and compared with the sender of later
        // ioctls. Until an open arrives it is -1, which matches no process.
        pid_t opener = -1;
        while (sr_host_recv(c, &r)) {
            if (r.op == SR_OP_OPEN) {
                opener = r.pid;
                std::lock_guard<std::mutex> g(mu_);
                openers_.push_back(opener);
                sr_host_reply(c, r.seq, 0, 0, -1);
                continue;
            }
            if (r.op == SR_OP_CLOSE) { // the agent does nothing at close
                sr_host_reply(c, r.seq, 0, 0, -1);
                continue;
            }
            if (r.op != SR_OP_IOCTL) {
                sr_host_reply(c, r.seq, -ENOTTY, 0, -1);
                continue;
            }
            if (r.pid != opener) { // the agent refuses an inherited descriptor
                sr_host_reply(c, r.seq, -ESRCH, 0, -1);
                continue;
            }
            // The caller is this process: its addresses are plain pointers here.
            void *arg = reinterpret_cast<void *>(r.arg[1]);
            std::unique_lock<std::mutex> g(mu_);
            ioctls_.push_back((uint32_t)r.arg[0]);
            int64_t res = 0;
            switch ((uint32_t)r.arg[0]) {
            case RYK_IOC_CHECK_MESSAGE:
                res = events_.empty() ? 0 : 1;
                break;
            case RYK_IOC_GET_MESSAGE:
                if (events_.empty()) { // blocks until the caller gives up
                    // Released so that the test thread and other connections can go on while this
                    // one waits. The next request on this socket is taken for the cancel, whatever
                    // it holds, and the reply goes out under the get's own seq.
                    g.unlock();
                    sr_request cancel{};
                    if (!sr_host_recv(c, &cancel))
                        return;
                    res = -EINTR;
                    break;
                }
                memcpy(arg, &events_.front(), sizeof(vk_event_t));
                events_.pop_front();
                break;
            case RYK_IOC_SEND:
                memcpy(&sent_, arg, sizeof sent_);
                res = sent_.ev_len > VK_MAX_NODE_PAYLOAD ? -EOVERFLOW : 0;
                break;
            case RYK_IOC_GET_MESHCOORD: {
                auto *mc = static_cast<ryk_meshcoord *>(arg);
                // Nid 5 is the only one with coordinates; the rest get the three 0xFFFF values
                // that the library turns into ERANGE.
                if (mc->x == 5)
                    *mc = {1, 2, 3};
                else
                    *mc = {0xFFFF, 0xFFFF, 0xFFFF};
                break;
            }
            case RYK_IOC_GET_NUM_SYSNODES:
                *static_cast<int32_t *>(arg) = num_sysnodes;
                break;
            case RYK_IOC_GET_SYSNODES:
                res = -EINVAL; // the controller has not filled the mesh buffer
                break;
            }
            sr_host_reply(c, r.seq, res, 0, -1);
        }
    }
};

// The library keeps one descriptor for the whole process, so one device
// serves the suite; each test leaves the device and the FIFO empty.
class RykLib : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/ryklib-XXXXXX";
        dir = new fs::path(mkdtemp(tmpl));
        fs::create_directories(*dir / "dev");
        // Must precede rykd_if_open, which looks for /dev/ryk under this root.
        setenv(SR_ROOT_ENV, dir->c_str(), 1);
        ryk = new FakeRyk(*dir / "dev/ryk");
        // A descriptor left from an earlier suite points at a device gone.
        ASSERT_EQ(rykd_if_open(), 0);
    }
    static void TearDownTestSuite()
    {
        delete ryk;
        unsetenv(SR_ROOT_ENV);
        fs::remove_all(*dir);
        delete dir;
    }
    void SetUp() override
    {
        // Proves that the last test left no event behind. It comes before the two takes so that
        // its own ioctl is not in the record the test sees.
        ASSERT_EQ(ryk_check_message(), 0);
        ryk->take_ioctls();
        ryk->take_openers();
    }
    static vk_service_id_t one_service()
    {
        vk_service_id_t id{};
        id.svid_inst = 7;
        id.svid_type = RYK_SVC_PROCESS;
        id.svid_node.vk_node_s._node_type = rt_none;
        id.svid_node.vk_node_s._node_id = 3;
        return id;
    }
    static fs::path *dir;
    static FakeRyk *ryk;
};
fs::path *RykLib::dir;
FakeRyk *RykLib::ryk;

TEST_F(RykLib, FifoKeepsDrainedEventsInOrder)
{
    ryk->queue(0x11);
    ryk->queue(0x22);
    // A send drains the kernel first; the events wait in the FIFO.
    ASSERT_EQ(ryk_send_str(0x33, "hello", 2, one_service()), 0);
    EXPECT_EQ(ryk_check_message(), 1); // the kernel holds nothing now
    vk_event_t ev{};
    ASSERT_EQ(ryk_get_message(&ev), 0);
    EXPECT_EQ(ev.ev_id, 0x11);
    // Queued while 0x22 still waits in the FIFO: the next get drains 0x44 behind it and returns
    // 0x22.
    ryk->queue(0x44);
    ASSERT_EQ(ryk_get_message(&ev), 0);
    EXPECT_EQ(ev.ev_id, 0x22);
    ASSERT_EQ(ryk_get_message(&ev), 0);
    EXPECT_EQ(ev.ev_id, 0x44);

    vk_event_t sent = ryk->last_sent();
    EXPECT_EQ(sent.ev_id, 0x33);
    EXPECT_EQ(sent.ev_len, 5);
    // Six bytes against a length of 5: the byte after the text must be zero, though it is not part
    // of the payload.
    EXPECT_EQ(memcmp(sent.ev_data, "hello\0", 6), 0);
    EXPECT_EQ(sent.ev_priority, 2u);
    EXPECT_EQ(sent.ev_gen.svid_inst, 7u);
    EXPECT_EQ(sent.ev_src.svid_node.vk_node_flat, VK_NODE_EMPTY_FLAT);
}

// Needed although it is empty: the default action of SIGALRM would end the process instead of
// interrupting the call.
void on_alarm(int) {}

TEST_F(RykLib, InterruptedGetLeavesTheBufferAlone)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_alarm; // no SA_RESTART: the call must end
    sigaction(SIGALRM, &sa, &old);
    vk_event_t ev;
    // A pattern that shows a stray write, zeros included; the loop at the end looks at the whole
    // struct.
    memset(&ev, 0xA5, sizeof ev);
    // 100000 microseconds: a tenth of a second for the drain to find nothing and the get to block.
    ualarm(100000, 0);
    errno = 0;
    EXPECT_EQ(ryk_get_message(&ev), -1);
    EXPECT_EQ(errno, EINTR);
    sigaction(SIGALRM, &old, nullptr);
    const auto *b = reinterpret_cast<const unsigned char *>(&ev);
    for (size_t i = 0; i < sizeof ev; i++)
        ASSERT_EQ(b[i], 0xA5) << "byte " << i;
}

TEST_F(RykLib, SendArgumentsCheckedBeforeTheKernel)
{
    std::string t236(236, 'a'), t237(237, 'a');
    // Each copy gets one wildcard, so a refusal can be put down to that field alone.
    vk_service_id_t any_type = one_service(), any_node = one_service(), any_inst = one_service();
    any_type.svid_type = VK_SVID_TYPE_ANY;
    any_node.svid_node.vk_node_flat = VK_NODE_ANY_FLAT;
    any_inst.svid_inst = VK_SVID_INST_ANY;
    char data[4] = {};
    struct {
        const char *what;
        std::function<int()> call;
        int err;
    } refused[] = {
        {"237 characters", [&] { return ryk_send_str(1, t237.c_str(), 0, one_service()); },
         EOVERFLOW},
        {"any code", [&] { return ryk_send_str(VK_EC_ANY, "x", 0, one_service()); }, EINVAL},
        {"any type", [&] { return ryk_send_str(1, "x", 0, any_type); }, EINVAL},
        {"any node", [&] { return ryk_send_str(1, "x", 0, any_node); }, EINVAL},
        {"any instance", [&] { return ryk_send_str(1, "x", 0, any_inst); }, EINVAL},
        {"negative length", [&] { return ryk_send_data(1, data, -1, 0, one_service()); }, EINVAL},
        {"log of 256", [&] { return ryk_send_log(1, std::string(256, 'l').c_str()); }, EOVERFLOW},
        {"log level 8", [&] { return ryk_send_log(8, "x"); }, EINVAL},
    };
    for (auto &c : refused) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        // The drain's check ioctls are expected here, so only a send is ruled out.
        for (uint32_t cmd : ryk->take_ioctls())
            EXPECT_NE(cmd, RYK_IOC_SEND) << c.what;
    }

    // 236 bytes pass the library's check; the kernel refuses them.
    errno = 0;
    EXPECT_EQ(ryk_send_str(1, t236.c_str(), 0, one_service()), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    std::vector<uint32_t> seen = ryk->take_ioctls();
    ASSERT_FALSE(seen.empty());
    // A send as the last ioctl shows that the library let the 236 bytes through and the error came
    // from the device.
    EXPECT_EQ(seen.back(), RYK_IOC_SEND);
}

TEST_F(RykLib, MeshQueries)
{
    ryk_meshcoord c{9, 9, 9};
    errno = 0;
    EXPECT_EQ(ryk_get_meshcoord(40000, &c), -1); // negative as a 16-bit nid
    EXPECT_EQ(errno, ERANGE);
    // No ioctl at all: this query does not drain, and the nid is refused before the device is
    // asked.
    EXPECT_TRUE(ryk->take_ioctls().empty());

    errno = 0;
    EXPECT_EQ(ryk_get_meshcoord(6, &c), -1); // no coordinates for this nid
    EXPECT_EQ(errno, ERANGE);
    // Still the 9 from above, as the caller's struct is written only on success.
    EXPECT_EQ(c.x, 9);

    ASSERT_EQ(ryk_get_meshcoord(5, &c), 0);
    EXPECT_EQ(c.x, 1);
    EXPECT_EQ(c.y, 2);
    EXPECT_EQ(c.z, 3);

    // The -5 is a mark: the run with a count of 0 fails before the list is touched, while the run
    // with 4 allocates, fails in the second ioctl and must leave 0 and null.
    ryk_sysnodes_t list{-5, nullptr};
    ryk->num_sysnodes = 0;
    errno = 0;
    EXPECT_EQ(ryk_get_sysnodes(&list), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    ryk->num_sysnodes = 4;
    errno = 0;
    EXPECT_EQ(ryk_get_sysnodes(&list), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.nodes, nullptr);
}

TEST_F(RykLib, ForkedChildOpensItsOwnDescriptor)
{
    ryk->queue(0x55);
    ASSERT_EQ(ryk_check_message(), 1); // in the parent's FIFO now
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's events are not the child's; the kernel holds none.
        _exit(ryk_check_message() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // One open, by the child: its first ioctl sees a foreign pid, drops the inherited descriptor
    // and FIFO and opens the device again.
    EXPECT_EQ(ryk->take_openers(), std::vector<pid_t>{child});

    // The parent's descriptor and FIFO are untouched.
    vk_event_t ev{};
    ASSERT_EQ(ryk_get_message(&ev), 0);
    EXPECT_EQ(ev.ev_id, 0x55);
    EXPECT_TRUE(ryk->take_openers().empty());
}

TEST(RykLibNoDevice, EveryCallFails)
{
    char tmpl[] = "/tmp/ryklib-none-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    setenv(SR_ROOT_ENV, dir.c_str(), 1);
    // The explicit open also drops a descriptor left by an earlier suite; otherwise the next call
    // would still use it.
    EXPECT_EQ(rykd_if_open(), -1);
    uint64_t node = 0;
    EXPECT_EQ(ryk_get_nodeid(&node), -1);
    unsetenv(SR_ROOT_ENV);
    fs::remove_all(dir);
}

} // namespace
