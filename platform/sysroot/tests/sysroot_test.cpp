/*
 * Checks the sysroot calls by their results, their errno values and the files they leave in a
 * temporary node root. The root is looked up in the environment at each call, so a test moves
 * between the plain system and a node by clearing the variable or by creating a NodeRoot. Device
 * tests also put a FakeHost on a socket under that root: a call such as sr_read reaches
 * FakeHost::call as a request, and the reply becomes the call's result. The NodeRoot has to come
 * before the FakeHost, whose socket path lies inside it.
 */
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <testsupport/fake_device.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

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
#include <syslog.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using testsupport::NodeRoot;

TEST(SysrootPaths, IdentityWithoutRoot)
{
    // The test's environment may already name a root. Unset and empty both count as no root, and
    // then sr_map_path copies its input unchanged.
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
    const std::string r = root.path().string();
    // A prefix matches only up to a slash or the end of the string, so "/proc" moves but
    // "/procfs/x" stays. "/tmp" paths stay here because sr_map_tmp_path handles them, and
    // "relative/dev" stays because it does not start with a slash.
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
    // "/dev/ryk" alone needs nine bytes with its terminator, so eight are too few even before the
    // root is put in front. The length snprintf returns shows the cut, and the call fails instead
    // of giving a shortened path.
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
    // Names match without regard to case: the file spells this one in lower case.
    ASSERT_EQ(sr_host_lookup("NID00258", &a), 0);
    EXPECT_STREQ(inet_ntoa(a), "127.1.1.2");
    /* Not listed in the root: the system's resolver answers. */
    ASSERT_EQ(sr_host_lookup("127.0.0.9", &a), 0);
    EXPECT_STREQ(inet_ntoa(a), "127.0.0.9");
    // The .invalid domain is reserved so that it never resolves, which keeps this result the same
    // on any network.
    errno = 0;
    EXPECT_EQ(sr_host_lookup("nid99999.invalid", &a), -1);
    EXPECT_EQ(errno, ENOENT);
    /* A node's name not in the root is no node of this machine, whatever a resolver would say. */
    errno = 0;
    EXPECT_EQ(sr_host_lookup("nid00077", &a), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysrootHosts, NameByAddressTakesTheFirstNameOfTheLine)
{
    NodeRoot root;
    root.write("etc/hosts", "127.1.0.3\tnid00003 c0-0c0s0n3\n127.1.0.4\n");
    in_addr a{};
    inet_pton(AF_INET, "127.1.0.3", &a);
    char name[64];
    ASSERT_EQ(sr_host_name(a, name, sizeof name), 0);
    EXPECT_STREQ(name, "nid00003");
    // The name needs nine bytes with its terminator. A buffer that is too small gives an error,
    // not a cut name that could pass for another node's.
    char small[4];
    errno = 0;
    EXPECT_EQ(sr_host_name(a, small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    inet_pton(AF_INET, "127.1.0.4", &a);
    errno = 0;
    EXPECT_EQ(sr_host_name(a, name, sizeof name), -1) << "a line without a name names nothing";
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysrootCpuset, MkdirMakesControlFilesAndRmdirWaitsForTheTasks)
{
    NodeRoot root;
    fs::create_directories(root.path() / "dev/cpuset");
    ASSERT_EQ(sr_mkdir("/dev/cpuset/42", 0755), 0);
    for (const char *f :
         {"tasks", "cpus", "mems", "cpu_exclusive", "mem_exclusive", "notify_on_release"})
        EXPECT_TRUE(fs::exists(root.path() / "dev/cpuset/42" / f)) << f;
    EXPECT_EQ(sr_mkdir("/dev/cpuset/42", 0755), -1);
    EXPECT_EQ(errno, EEXIST);

    // The child only sleeps: it supplies a live pid for the tasks file, which the test itself
    // writes below.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    root.write("dev/cpuset/42/tasks", std::to_string(child) + "\n");
    errno = 0;
    EXPECT_EQ(sr_rmdir("/dev/cpuset/42"), -1);
    EXPECT_EQ(errno, EBUSY) << "a live task keeps its cpuset";
    kill(child, SIGKILL);
    // A killed child keeps its pid as a zombie until it is reaped, so the wait has to come before
    // the cpuset is tried again.
    waitpid(child, nullptr, 0);
    // The control files are still in the directory at this point, where a plain rmdir would fail
    // with ENOTEMPTY.
    EXPECT_EQ(sr_rmdir("/dev/cpuset/42"), 0) << "a task that has gone does not";
    EXPECT_FALSE(fs::exists(root.path() / "dev/cpuset/42"));
    EXPECT_EQ(sr_rmdir("/dev/cpuset/42"), -1);
    EXPECT_EQ(errno, ENOENT);

    /* Anywhere else they are the plain calls. */
    ASSERT_EQ(sr_mkdir("/var", 0755), 0);
    EXPECT_TRUE(fs::is_empty(root.path() / "var"));
    EXPECT_EQ(sr_rmdir("/var"), 0);
}

TEST(SysrootNode, AddressFollowsTheNid)
{
    NodeRoot root;
    // With no nid file the address is the wildcard one. A file with an unusable value, tried
    // further down, gives INADDR_NONE instead, so a broken node does not end up listening on every
    // address.
    EXPECT_EQ(sr_node_nid(), -1);
    EXPECT_EQ(sr_node_addr().s_addr, htonl(INADDR_ANY));
    root.write(".simnode/nid", "258\n");
    EXPECT_EQ(sr_node_nid(), 258);
    EXPECT_STREQ(inet_ntoa(sr_node_addr()), "127.1.1.2");
    EXPECT_STREQ(inet_ntoa(sr_nid_addr(32767)), "127.1.127.255");
    /* Beyond the machine's nids there is no address: neither another node's nor every node's. */
    for (int beyond : {-1, 32768, 40000, 65536 + 3, 99998})
        EXPECT_EQ(sr_nid_addr(beyond).s_addr, htonl(INADDR_NONE)) << beyond;
    // One value too large, one negative, one that is no number and one that overflows a 64-bit
    // integer: each counts as having no nid.
    for (const char *bad : {"40000\n", "-4\n", "nid\n", "99999999999999999999\n"}) {
        root.write(".simnode/nid", bad);
        EXPECT_EQ(sr_node_nid(), -1) << bad;
        EXPECT_EQ(sr_node_addr().s_addr, htonl(INADDR_NONE)) << bad;
    }
    root.write(".simnode/init.pid", "4321\n");
    EXPECT_EQ(sr_init_pid(), 4321);
}

/* Each machine owns a block: the launcher's variable names it, else the root's file does. */
TEST(SysrootNode, AddressFollowsTheMachinesBlock)
{
    NodeRoot root;
    // The variable takes precedence over the root's file, so a value left in the environment would
    // hide the file's block.
    unsetenv(SR_NET_ENV);
    root.write(".simnode/nid", "258\n");
    root.write(".simnode/net", "127.9.0.0\n");
    EXPECT_STREQ(inet_ntoa(sr_node_addr()), "127.9.1.2");
    setenv(SR_NET_ENV, "127.33.0.0", 1);
    EXPECT_STREQ(inet_ntoa(sr_nid_addr(3)), "127.33.0.3");
    root.write("etc/hosts", "127.33.0.3 nid00003\n");
    char name[32];
    in_addr other{};
    inet_pton(AF_INET, "127.33.0.4", &other);
    EXPECT_EQ(sr_host_name(other, name, sizeof name), -1) << "a node of the block with no name";
    EXPECT_EQ(errno, ENOENT);
    // A variable that does not parse is passed over and the file's 127.9 block applies again. Once
    // the file is empty too, the default 127.1 block is used.
    setenv(SR_NET_ENV, "nonsense", 1);
    EXPECT_STREQ(inet_ntoa(sr_nid_addr(3)), "127.9.0.3");
    unsetenv(SR_NET_ENV);
    root.write(".simnode/net", "");
    EXPECT_STREQ(inet_ntoa(sr_nid_addr(3)), "127.1.0.3");
}

TEST(SysrootNodeCalls, ActOnTheNodeUnderARoot)
{
    NodeRoot root;
    timeval tv{1234, 56};
    ASSERT_EQ(sr_settimeofday(&tv), 0);
    // The microseconds are padded to six digits: 56 has to read as .000056, not as .56.
    EXPECT_EQ(root.read(".simnode/clock"), "1234.000056\n");

    EXPECT_EQ(sr_mlockall(MCL_CURRENT | MCL_FUTURE), 0);

    sr_openlog("sr_test", LOG_PID, LOG_USER);
    // "% u" would be a conversion in a printf format. The line comes out unchanged, so the message
    // is taken as text and needs no escaping.
    sr_syslog(LOG_NOTICE, "100% up");
    EXPECT_EQ(root.read("var/log/messages"),
              "sr_test[" + std::to_string(getpid()) + "]: 100% up\n");
}

/* No process may raise its open-file limit past the system's ceiling: the
 * host refuses, a node runs within the hard limit it was given. */
TEST(SysrootNodeCalls, LimitsAboveTheHardOneStopAtItUnderARoot)
{
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit all{RLIM_INFINITY, RLIM_INFINITY};

    unsetenv(SR_ROOT_ENV);
    errno = 0;
    EXPECT_EQ(sr_setrlimit(RLIMIT_NOFILE, &all), -1);
    EXPECT_EQ(errno, EPERM);

    {
        NodeRoot root;
        ASSERT_EQ(sr_setrlimit(RLIMIT_NOFILE, &all), 0);
        rlimit now;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        // The hard limit stays as it was and the soft one rises to meet it, although the call
        // asked for no limit at all.
        EXPECT_EQ(now.rlim_max, before.rlim_max);
        EXPECT_EQ(now.rlim_cur, before.rlim_max);
    }
    // Limits belong to the whole process, so without this the tests that run later would inherit
    // the raised soft limit.
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST(SysrootDevices, PlainFilesAreSystemCalls)
{
    NodeRoot root;
    fs::create_directories(root.path() / "proc/halvern_vyx");
    root.write("proc/halvern_vyx/nid", "17\n");
    int fd = sr_open("/proc/halvern_vyx/nid", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(sr_is_remote(fd));
    char buf[16] = {};
    EXPECT_EQ(sr_read(fd, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "17\n");
    EXPECT_EQ(sr_lseek(fd, 1, SEEK_SET), 1);
    // Poll reports a regular file as readable at once, so a timeout of zero is enough.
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
struct FakeHost {
    // Members are initialised in the order they are declared and dev is the last, so the script's
    // settings hold their values before a first request can reach call.
    explicit FakeHost(const fs::path &sock)
        : dev(sock,
              [this](testsupport::FakeDevice::Conn &c, const sr_request &r) { return call(c, r); })
    {
    }
    bool released() const { return dev.released() > 0; }

    // The answer to an open: 0 accepts it, a negative errno refuses it. A test has to set it
    // before calling sr_open.
    std::atomic<int> open_result{0};
    std::atomic<int> last_pid{0};
    std::atomic<unsigned> last_flags{0};
    std::atomic<int> cancels{0};
    /* When set, a blocking read answers with this many bytes even if cancelled. */
    std::atomic<bool> read_ignores_cancel{false};
    std::atomic<bool> readable{false};

    // Answers one request with a result or -errno; the mmap reply also carries a descriptor. Read
    // and poll may take a second request from the same connection before they answer, since that
    // is where the client's cancel arrives.
    testsupport::DeviceReply call(testsupport::FakeDevice::Conn &c, const sr_request &r)
    {
        last_pid = r.pid;
        switch (r.op) {
        case SR_OP_OPEN:
            last_flags = (unsigned)r.arg[0];
            return {open_result};
        case SR_OP_IOCTL:
            /* Writes the command's low byte into the caller's int. */
            *reinterpret_cast<int *>(r.arg[1]) = (int)(r.arg[0] & 0xff);
            return {7};
        case SR_OP_READ: {
            /* Blocks until cancelled. */
            sr_request cancel{};
            if (c.next(cancel) && cancel.op == SR_OP_CANCEL)
                cancels++;
            // The client waits for this answer even after its cancel, so the script decides
            // whether the read ends as interrupted or still delivers its bytes.
            if (!read_ignores_cancel)
                return {-EINTR};
            memcpy(reinterpret_cast<void *>(r.arg[0]), "done", 4);
            return {4};
        }
        case SR_OP_WRITE:
            return {(int64_t)r.arg[1]};
        case SR_OP_POLL: {
            // A readable device answers at once. Otherwise the poll stays open until the client
            // sends something more, which is counted as a cancel, and then reports no events.
            if (readable)
                return {POLLIN};
            sr_request cancel{};
            if (c.next(cancel))
                cancels++;
            return {0};
        }
        case SR_OP_MMAP: {
            // The file has two pages with the text in the second, and the frame list below names
            // offset 4096. A client that mapped the file from offset 0 instead of from the frame
            // it was given would read an empty string.
            int m = memfd_create("fakehost", MFD_CLOEXEC);
            EXPECT_EQ(ftruncate(m, 8192), 0);
            void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
            strcpy(static_cast<char *>(p) + 4096, "shared page");
            munmap(p, 8192);
            /* The caller is this process: its frame list is at hand. */
            auto *req = reinterpret_cast<sr_map *>(r.arg[0]);
            EXPECT_EQ(req->len, 4096u);
            reinterpret_cast<uint64_t *>(req->frames)[0] = 4096;
            return {0, 0, m};
        }
        default:
            return {-ENOTTY};
        }
    }

    testsupport::FakeDevice dev; /* last: it stops before the rest goes */
};

// The handler has nothing to do but must exist: the default action of SIGALRM ends the process,
// while a handler merely interrupts the blocked call.
void on_alarm(int) {}

struct AlarmHandler {
    struct sigaction old {
    };
    AlarmHandler()
    {
        struct sigaction sa {
        };
        // The structure starts zeroed, so SA_RESTART is not set and a blocked system call returns
        // EINTR when the alarm fires instead of resuming.
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, &old);
    }
    ~AlarmHandler() { sigaction(SIGALRM, &old, nullptr); }
};

TEST(SysrootDevices, ASocketIsADeviceOnlyUnderARoot)
{
    testsupport::TempDir dir;
    const std::string sock = (dir.path() / "sock").string();
    // Binding creates the socket's file, which gives the checks without a root a real socket to
    // refuse.
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    dir.write("plain", "x");

    unsetenv(SR_ROOT_ENV);
    EXPECT_TRUE(sr_is_device("/dev/null"));
    struct {
        std::string path;
        int err;
    } refused[] = {
        {sock, ENODEV},
        {(dir.path() / "plain").string(), ENODEV},
        {(dir.path() / "absent").string(), ENOENT},
    };
    for (auto &c : refused) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_FALSE(sr_is_device(c.path.c_str()));
        EXPECT_EQ(errno, c.err);
    }
    close(s);

    // From here the paths are looked up under the root, where the socket serves as the device and
    // a plain file is still refused.
    NodeRoot root;
    FakeHost host(root.path() / "dev/fake");
    root.write("dev/plain", "x");
    EXPECT_TRUE(sr_is_device("/dev/fake"));
    errno = 0;
    EXPECT_FALSE(sr_is_device("/dev/plain"));
    EXPECT_EQ(errno, ENODEV);
    errno = 0;
    EXPECT_FALSE(sr_is_device("/dev/absent"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysrootDevices, HostServedDeviceCalls)
{
    NodeRoot root;
    FakeHost host(root.path() / "dev/fake");

    int fd = sr_open("/dev/fake", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(sr_is_remote(fd));
    EXPECT_EQ(host.last_flags & O_ACCMODE, (unsigned)O_RDWR);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    int arg = 0;
    // The host writes the low byte of the command, 0x05, through the pointer and returns 7, so
    // both the argument and the result are seen to make the trip.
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
        // The host runs in the parent and writes through this address in the parent's memory. The
        // child's own variable does not change, so only the call's result is checked.
        int a = 0;
        _exit(sr_ioctl(fd, 1, &a) == 7 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(host.last_pid, child);

    // The child's exit closed its copy of the descriptor, but the parent's still holds the
    // connection open. The host notices the last close in its own time, hence the wait after
    // sr_close.
    EXPECT_FALSE(host.released());
    sr_close(fd);
    EXPECT_TRUE(testsupport::wait_until([&] { return host.released(); }, 1000));
}

TEST(SysrootDevices, OpenRefusedByTheDriver)
{
    NodeRoot root;
    FakeHost host(root.path() / "dev/fake");
    host.open_result = -EBUSY;
    errno = 0;
    EXPECT_EQ(sr_open("/dev/fake", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST(SysrootDevices, SignalCancelsABlockedCall)
{
    NodeRoot root;
    AlarmHandler h;
    FakeHost host(root.path() / "dev/fake");
    int fd = sr_open("/dev/fake", O_RDWR);
    ASSERT_GE(fd, 0);

    char buf[8] = {};
    // One alarm after 50 ms, with no repeat. The read has no data to return, so the signal is what
    // ends it: the client sends a cancel and the host answers -EINTR.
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
    FakeHost host(root.path() / "dev/fake");
    int fd = sr_open("/dev/fake", O_RDWR);
    ASSERT_GE(fd, 0);
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);

    // Neither side is ready, so the 20 ms run out and the poll pending at the host has to be
    // cancelled.
    pollfd set[2] = {{fd, POLLIN, 0}, {pp[0], POLLIN, 0}};
    EXPECT_EQ(sr_poll(set, 2, 20), 0);
    EXPECT_EQ(host.cancels, 1);

    // The pipe alone ends this poll. The request at the host is withdrawn all the same, which
    // brings the count to 2, and its entry reports no events.
    ASSERT_EQ(write(pp[1], "x", 1), 1);
    EXPECT_EQ(sr_poll(set, 2, 1000), 1);
    EXPECT_EQ(set[0].revents, 0);
    EXPECT_EQ(set[1].revents, POLLIN);
    EXPECT_EQ(host.cancels, 2);

    // The byte in the pipe was never read, so now both entries are ready and the result is 2.
    host.readable = true;
    EXPECT_EQ(sr_poll(set, 2, 1000), 2);
    EXPECT_EQ(set[0].revents, POLLIN);
    close(pp[0]);
    close(pp[1]);
    sr_close(fd);
}

} // namespace
