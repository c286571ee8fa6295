#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

/* A node root in a fresh temporary directory, set as the process's root. */
struct NodeRoot {
    fs::path dir;
    NodeRoot()
    {
        char tmpl[] = "/tmp/sysroot-test-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "dev");
        fs::create_directories(dir / "etc");
        fs::create_directories(dir / ".simnode");
        setenv(SR_ROOT_ENV, dir.c_str(), 1);
    }
    ~NodeRoot()
    {
        unsetenv(SR_ROOT_ENV);
        fs::remove_all(dir);
    }
    void write(const std::string &rel, const std::string &text) const
    {
        std::ofstream(dir / rel) << text;
    }
};

TEST(SysrootPaths, IdentityWithoutRoot)
{
    unsetenv(SR_ROOT_ENV);
    char buf[256];
    ASSERT_EQ(sr_map_path("/dev/ryk", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/dev/ryk");
    EXPECT_EQ(sr_root(), nullptr);
    EXPECT_EQ(sr_node_nid(), -1);
    EXPECT_EQ(sr_node_addr().s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(sr_init_pid(), 1);
    EXPECT_EQ(sysroot::path("/var/log/zorl"), "/var/log/zorl");
}

TEST(SysrootPaths, PlatformPathsMoveUnderTheRoot)
{
    NodeRoot root;
    const std::string r = root.dir.string();
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"/dev/ryk", r + "/dev/ryk"},
        {"/proc/halvern_vyx/nid", r + "/proc/halvern_vyx/nid"},
        {"/etc/rmx/node-map", r + "/etc/rmx/node-map"},
        {"/var/spool/zorl/places12", r + "/var/spool/zorl/places12"},
        {"/usr/sbin/csanodeacct", r + "/usr/sbin/csanodeacct"},
        {"/proc", r + "/proc"},
        {"/procfs/x", "/procfs/x"},
        {"/usr/bin/cat", "/usr/bin/cat"},
        {"/tmp/zlrestart.log", "/tmp/zlrestart.log"},
        {"relative/dev", "relative/dev"},
    };
    for (auto &c : cases) {
        char buf[PATH_MAX];
        ASSERT_EQ(sr_map_path(c.in, buf, sizeof buf), 0) << c.in;
        EXPECT_EQ(buf, c.out) << c.in;
        EXPECT_EQ(sysroot::path(c.in), c.out) << c.in;
    }
    char small[8];
    errno = 0;
    EXPECT_EQ(sr_map_path("/dev/ryk", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(SysrootHosts, RootHostsFileComesFirst)
{
    NodeRoot root;
    root.write("etc/hosts", "# simulated machine\n"
                            "127.1.0.3\tnid00003 c0-0c0s0n3\n"
                            "127.0.0.1 localhost  # not this one\n"
                            "garbage line\n"
                            "127.1.1.2 nid00258\n");
    in_addr a{};
    ASSERT_EQ(sr_host_lookup("nid00003", &a), 0);
    EXPECT_STREQ(inet_ntoa(a), "127.1.0.3");
    ASSERT_EQ(sr_host_lookup("c0-0c0s0n3", &a), 0);
    EXPECT_STREQ(inet_ntoa(a), "127.1.0.3");
    ASSERT_EQ(sr_host_lookup("NID00258", &a), 0);
    EXPECT_STREQ(inet_ntoa(a), "127.1.1.2");
    /* Not listed in the root: the system's resolver answers. */
    ASSERT_EQ(sr_host_lookup("127.0.0.9", &a), 0);
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.9");
    errno = 0;
    EXPECT_EQ(sr_host_lookup("nid99999.invalid", &a), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysrootNode, AddressFollowsTheNid)
{
    NodeRoot root;
    EXPECT_EQ(sr_node_nid(), -1);
    EXPECT_EQ(sr_node_addr().s_addr, htonl(INADDR_ANY));
    root.write(".simnode/nid", "258\n");
    EXPECT_EQ(sr_node_nid(), 258);
    EXPECT_STREQ(inet_ntoa(sr_node_addr()), "127.1.1.2");
    EXPECT_STREQ(inet_ntoa(sr_nid_addr(32767)), "127.1.127.255");
    root.write(".simnode/nid", "40000\n");
    EXPECT_EQ(sr_node_nid(), -1);
    root.write(".simnode/init.pid", "4321\n");
    EXPECT_EQ(sr_init_pid(), 4321);
}

TEST(SysrootDevices, PlainFilesAreSystemCalls)
{
    NodeRoot root;
    fs::create_directories(root.dir / "proc/halvern_vyx");
    root.write("proc/halvern_vyx/nid", "17\n");
    int fd = sr_open("/proc/halvern_vyx/nid", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(sr_is_remote(fd));
    char buf[16] = {};
    EXPECT_EQ(sr_read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "17\n");
    EXPECT_EQ(sr_lseek(fd, 1, SEEK_SET), 1);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(sr_poll(&p, 1, 0), 1);
    EXPECT_EQ(sr_close(fd), 0);
    errno = 0;
    EXPECT_EQ(sr_open("/dev/missing", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

/*
 * A stand-in node host for one socket: it records the requests it sees and
 * answers by a small script. Memory is this process's own, so addresses in
 * requests are plain pointers here.
 */
class FakeHost {
  public:
    explicit FakeHost(const fs::path &sock)
    {
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, sock.c_str());
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(lfd_, 8), 0);
        th_ = std::thread([this] { serve(); });
    }
    ~FakeHost()
    {
        shutdown(lfd_, SHUT_RDWR);
        th_.join();
        close(lfd_);
        std::lock_guard<std::mutex> g(mu_);
        for (int c : conns_)
            shutdown(c, SHUT_RDWR);
        for (auto &t : conn_threads_)
            t.join();
        for (int c : conns_)
            close(c);
    }
    std::atomic<int> open_result{0};
    std::atomic<int> last_pid{0};
    std::atomic<unsigned> last_flags{0};
    std::atomic<int> cancels{0};
    std::atomic<bool> released{false};
    /* When set, a blocking read answers with this many bytes even if cancelled. */
    std::atomic<bool> read_ignores_cancel{false};
    std::atomic<bool> readable{false};

  private:
    int lfd_;
    std::thread th_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> conn_threads_;

    static bool recv_req(int fd, sr_request &r) { return sr_host_recv(fd, &r); }
    static void reply(int fd, uint32_t seq, int64_t result, uint64_t aux = 0, int pass = -1)
    {
        sr_host_reply(fd, seq, result, aux, pass);
    }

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
        while (recv_req(c, r)) {
            last_pid = r.pid;
            switch (r.op) {
            case SR_OP_OPEN:
                last_flags = (unsigned)r.arg[0];
                reply(c, r.seq, open_result);
                break;
            case SR_OP_IOCTL:
                /* Writes the command's low byte into the caller's int. */
                *reinterpret_cast<int *>(r.arg[1]) = (int)(r.arg[0] & 0xff);
                reply(c, r.seq, 7);
                break;
            case SR_OP_READ: {
                /* Blocks until cancelled. */
                sr_request cancel{};
                if (!recv_req(c, cancel))
                    break;
                if (cancel.op == SR_OP_CANCEL)
                    cancels++;
                if (read_ignores_cancel) {
                    memcpy(reinterpret_cast<void *>(r.arg[0]), "done", 4);
                    reply(c, r.seq, 4);
                } else {
                    reply(c, r.seq, -EINTR);
                }
                break;
            }
            case SR_OP_WRITE:
                reply(c, r.seq, (int64_t)r.arg[1]);
                break;
            case SR_OP_POLL: {
                if (readable) {
                    reply(c, r.seq, POLLIN);
                    break;
                }
                sr_request cancel{};
                if (!recv_req(c, cancel))
                    break;
                cancels++;
                reply(c, r.seq, 0);
                break;
            }
            case SR_OP_MMAP: {
                int m = memfd_create("fakehost", MFD_CLOEXEC);
                EXPECT_EQ(ftruncate(m, 8192), 0);
                void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
                strcpy(static_cast<char *>(p) + 4096, "shared page");
                munmap(p, 8192);
                /* The caller is this process: its frame list is at hand. */
                auto *req = reinterpret_cast<sr_map *>(r.arg[0]);
                EXPECT_EQ(req->len, 4096u);
                reinterpret_cast<uint64_t *>(req->frames)[0] = 4096;
                reply(c, r.seq, 0, 0, m);
                close(m);
                break;
            }
            default:
                reply(c, r.seq, -ENOTTY);
            }
        }
        released = true;
    }
};

void on_alarm(int) {}

struct AlarmHandler {
    struct sigaction old {};
    AlarmHandler()
    {
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, &old);
    }
    ~AlarmHandler() { sigaction(SIGALRM, &old, nullptr); }
};

TEST(SysrootDevices, HostServedDeviceCalls)
{
    NodeRoot root;
    FakeHost host(root.dir / "dev/fake");

    int fd = sr_open("/dev/fake", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(sr_is_remote(fd));
    EXPECT_EQ(host.last_flags & O_ACCMODE, (unsigned)O_RDWR);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    int arg = 0;
    EXPECT_EQ(sr_ioctl(fd, 0x72796b05, &arg), 7);
    EXPECT_EQ(arg, 0x05);
    EXPECT_EQ(host.last_pid, getpid());
    EXPECT_EQ(sr_write(fd, "abc", 3), 3);
    errno = 0;
    EXPECT_EQ(sr_lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ENOTTY);

    void *p = sr_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_STREQ(static_cast<char *>(p), "shared page");
    munmap(p, 4096);

    /* A forked child using the inherited descriptor is seen with its own pid. */
    pid_t child = fork();
    if (child == 0) {
        int a = 0;
        _exit(sr_ioctl(fd, 1, &a) == 7 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(host.last_pid, child);

    EXPECT_FALSE(host.released);
    sr_close(fd);
    for (int i = 0; i < 200 && !host.released; i++)
        usleep(5000);
    EXPECT_TRUE(host.released);
}

TEST(SysrootDevices, OpenRefusedByTheDriver)
{
    NodeRoot root;
    FakeHost host(root.dir / "dev/fake");
    host.open_result = -EBUSY;
    errno = 0;
    EXPECT_EQ(sr_open("/dev/fake", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST(SysrootDevices, SignalCancelsABlockedCall)
{
    NodeRoot root;
    AlarmHandler h;
    FakeHost host(root.dir / "dev/fake");
    int fd = sr_open("/dev/fake", O_RDWR);
    ASSERT_GE(fd, 0);

    char buf[8] = {};
    ualarm(50000, 0);
    errno = 0;
    EXPECT_EQ(sr_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(host.cancels, 1);

    /* A result the host produced despite the cancel is returned, not lost. */
    host.read_ignores_cancel = true;
    ualarm(50000, 0);
    EXPECT_EQ(sr_read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "done");
    sr_close(fd);
}

TEST(SysrootDevices, PollMixesHostFilesAndLocalDescriptors)
{
    NodeRoot root;
    FakeHost host(root.dir / "dev/fake");
    int fd = sr_open("/dev/fake", O_RDWR);
    ASSERT_GE(fd, 0);
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);

    pollfd set[2] = {{fd, POLLIN, 0}, {pp[0], POLLIN, 0}};
    EXPECT_EQ(sr_poll(set, 2, 20), 0);
    EXPECT_EQ(host.cancels, 1);

    ASSERT_EQ(write(pp[1], "x", 1), 1);
    EXPECT_EQ(sr_poll(set, 2, 1000), 1);
    EXPECT_EQ(set[0].revents, 0);
    EXPECT_EQ(set[1].revents, POLLIN);
    EXPECT_EQ(host.cancels, 2);

    host.readable = true;
    EXPECT_EQ(sr_poll(set, 2, 1000), 2);
    EXPECT_EQ(set[0].revents, POLLIN);
    close(pp[0]);
    close(pp[1]);
    sr_close(fd);
}

} // namespace
