// A node host with the test module, driven by this process (and its children)
// as a real program of the node, through the seam.
#include "machine.h"
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "nhtest.h"

namespace {

class NodeHost : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir("nh");
        sim::MachineConfig cfg;
        cfg.dir = dir_->path().string();
        cfg.nids = {0};
        cfg.host = NHTEST_HOST;
        cfg.host_args = {"--file", "/proc/nhtest", "--fifo", "/proc/nhtest_note", "nhtest"};
        machine_ = new sim::Machine(cfg);
        ASSERT_TRUE(machine_->start()) << machine_->error();
        setenv(SR_ROOT_ENV, machine_->root(0).c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(machine_->stop());
        delete machine_;
        delete dir_;
    }

    static std::string cat_proc()
    {
        std::string cmd = "cat " + machine_->root(0) + "/proc/nhtest", out;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[256];
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        if (p)
            pclose(p);
        return out;
    }
    /* /proc/nhtest begins with its open-file count; a note written into
       /proc/nhtest_note follows it. */
    static bool proc_says(const std::string &text)
    {
        for (int i = 0; i < 300; i++) {
            if (cat_proc().compare(0, text.size(), text) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static testsupport::TempDir *dir_;
    static sim::Machine *machine_;
};

testsupport::TempDir *NodeHost::dir_;
sim::Machine *NodeHost::machine_;

void on_alarm(int) {}

TEST_F(NodeHost, IoctlReadsAndWritesTheCallersMemory)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(sr_is_remote(fd));
    nhtest_sum s{40, 2, 0};
    EXPECT_EQ(sr_ioctl(fd, NHTEST_SUM, &s), 0);
    EXPECT_EQ(s.sum, 42u);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_SUM, reinterpret_cast<void *>(16)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(sr_ioctl(fd, _IO('n', 99), nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    sr_close(fd);
}

TEST_F(NodeHost, BlockedCallEndsWithEintrOnASignalAndTheFileGoesOn)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    struct sigaction sa {}, old;
    sa.sa_handler = on_alarm; // no SA_RESTART: the call must end
    sigaction(SIGALRM, &sa, &old);
    itimerval t{{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &t, nullptr);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_BLOCK, nullptr), -1);
    EXPECT_EQ(errno, EINTR);
    sigaction(SIGALRM, &old, nullptr);
    nhtest_sum s{1, 2, 0};
    EXPECT_EQ(sr_ioctl(fd, NHTEST_SUM, &s), 0);
    EXPECT_EQ(s.sum, 3u);
    sr_close(fd);
}

TEST_F(NodeHost, InheritedDescriptorIsSeenFromTheProcessUsingIt)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_WHO, nullptr), getpid());
    pid_t child = fork();
    if (child == 0)
        _exit(sr_ioctl(fd, NHTEST_WHO, nullptr) == getpid() ? 0 : 1);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    sr_close(fd);
}

TEST_F(NodeHost, ProcFileServedOverTheSeamIsReadByTheCaller)
{
    int fd = sr_open("/proc/nhtest_pid", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(sr_is_remote(fd));
    char buf[32] = {};
    ASSERT_GT(sr_read(fd, buf, sizeof buf - 1), 0);
    EXPECT_EQ(atoi(buf), getpid());
    EXPECT_EQ(sr_read(fd, buf, sizeof buf), 0);
    EXPECT_EQ(sr_read(fd, reinterpret_cast<void *>(16), 8), 0); // at the end: nothing to copy
    EXPECT_EQ(sr_lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(sr_read(fd, reinterpret_cast<void *>(16), 8), -1);
    EXPECT_EQ(errno, EFAULT);
    sr_close(fd);
}

TEST_F(NodeHost, CatShowsTheProcFileAndAClientDyingInACallReleasesItsFile)
{
    ASSERT_TRUE(proc_says("nhtest open files 0\n")) << cat_proc();
    pid_t child = fork();
    if (child == 0) {
        int fd = sr_open("/dev/nhtest", O_RDWR);
        sr_ioctl(fd, NHTEST_BLOCK, nullptr);
        _exit(1);
    }
    EXPECT_TRUE(proc_says("nhtest open files 1\n")) << cat_proc();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(proc_says("nhtest open files 0\n")) << cat_proc();
}

TEST_F(NodeHost, MalformedRequestsEndOnlyTheirConnection)
{
    std::string path = machine_->root(0) + "/dev/nhtest";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    struct Case {
        const char *what;
        sr_request req;
    } cases[] = {
        {"bad magic", {0x12345678, SR_OP_OPEN, getpid(), 1, {}}},
        {"a pid that is no process", {SR_PROTO_MAGIC, SR_OP_OPEN, 0x3fffffff, 1, {}}},
        {"a call before open", {SR_PROTO_MAGIC, SR_OP_IOCTL, getpid(), 1, {NHTEST_WHO, 0, 0}}},
    };
    for (const Case &c : cases) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(send(s, &c.req, sizeof c.req, 0), (ssize_t)sizeof c.req);
        sr_reply rep{};
        ssize_t n = recv(s, &rep, sizeof rep, MSG_WAITALL);
        EXPECT_TRUE(n == 0 || rep.result < 0) << c.what;
        close(s);
    }
    int fd = sr_open("/dev/nhtest", O_RDWR);
    EXPECT_GE(fd, 0);
    sr_close(fd);
}

TEST_F(NodeHost, DeviceNodesAreServedWhenADriverIsBehindThem)
{
    struct stat st;
    ASSERT_EQ(stat((machine_->root(0) + "/dev/nhtest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The node's fixed bridge node leads nowhere in this host.
    EXPECT_NE(stat((machine_->root(0) + "/dev/ukbridge").c_str(), &st), 0);
}

TEST_F(NodeHost, OpenDoesNotFlushAndTheLastCloseDoes)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    // Earlier tests' files are gone, flushes included.
    ASSERT_TRUE(proc_says("nhtest open files 1\n")) << cat_proc();
    int before = sr_ioctl(fd, NHTEST_FLUSHES, nullptr);
    int other = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(other, 0);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_FLUSHES, nullptr), before);
    sr_close(other);
    ASSERT_TRUE(proc_says("nhtest open files 1\n")) << cat_proc();
    EXPECT_EQ(sr_ioctl(fd, NHTEST_FLUSHES, nullptr), before + 1);
    sr_close(fd);
}

TEST_F(NodeHost, PollWaitsUntilTheDeviceIsReadyOrTheCallerGivesUp)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(sr_poll(&p, 1, 50), 0);
    EXPECT_EQ(p.revents, 0);
    pid_t child = fork();
    if (child == 0) {
        int own = sr_open("/dev/nhtest", O_RDWR);
        pollfd q{own, POLLIN, 0};
        _exit(sr_poll(&q, 1, 10000) == 1 && q.revents == POLLIN ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sr_ioctl(fd, NHTEST_READABLE, reinterpret_cast<void *>(1)), 0);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(sr_poll(&p, 1, 0), 1);
    sr_ioctl(fd, NHTEST_READABLE, nullptr);
    sr_close(fd);
}

TEST_F(NodeHost, ShellRedirectIntoAProcFileIsOneWriteOfTheEntry)
{
    std::string cmd = "echo hello > " + machine_->root(0) + "/proc/nhtest_note";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_TRUE(proc_says("nhtest open files 0\nhello\n")) << cat_proc();
}

} // namespace
