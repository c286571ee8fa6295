// A node host with the test module, driven by this process (and its children)
// as a real program of the node, through the seam.
#include "one_node.h"
#include "sysroot/devproto.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nhtest.h"

namespace
{

class NodeHost : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // ordinary users' processes reach the node too
        node_ = new sim::OneNode({NHTEST_HOST,
                                  {"--max-conns-per-uid", "8", "--file", "/proc/nhtest", "--fifo",
                                   "/proc/nhtest_note", "nhtest"},
                                  true});
        ASSERT_TRUE(node_->start()) << node_->error();
    }
    static void TearDownTestSuite()
    {
        EXPECT_TRUE(node_->stop());
        delete node_;
    }

    static std::string cat_proc()
    {
        std::string cmd = "cat " + node_->root() + "/proc/nhtest", out;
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
        return testsupport::wait_until(
            [&] { return cat_proc().compare(0, text.size(), text) == 0; }, 3000);
    }

    static sim::OneNode *node_;
};

sim::OneNode *NodeHost::node_;

void on_alarm(int) {}

// Waits for a child: its exit code, or -1 when it did not exit.
int exit_code(pid_t child)
{
    int st = 0;
    return waitpid(child, &st, 0) == child && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The node host's pid, from its ready file.
pid_t host_pid(const std::string &root)
{
    FILE *f = fopen((root + "/.simnode/ready").c_str(), "r");
    int pid = 0;
    if (f) {
        if (fscanf(f, "%d", &pid) != 1)
            pid = 0;
        fclose(f);
    }
    return pid;
}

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

// An argument on the caller's stack travels with the call; one elsewhere,
// or a copy that reaches past what the command names, goes to the
// caller's memory. Each way the caller sees the driver's result, and
// nothing beside it is touched.
TEST_F(NodeHost, IoctlArgumentsOnAndOffTheStackSeeTheSameCopies)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct Fenced {
        unsigned int before;
        nhtest_sum s;
        unsigned int after;
    };
    auto check = [fd](Fenced *f, unsigned long cmd, unsigned int a) {
        *f = {0xfeedu, {a, 2, 0}, 0xbeefu};
        EXPECT_EQ(sr_ioctl(fd, cmd, &f->s), 0) << strerror(errno);
        EXPECT_EQ(f->s.sum, a + 2);
        EXPECT_EQ(f->before, 0xfeedu);
        EXPECT_EQ(f->after, 0xbeefu);
    };
    for (unsigned long cmd : {NHTEST_SUM, NHTEST_SUM_SHORT}) {
        SCOPED_TRACE(cmd == NHTEST_SUM ? "whole" : "short");
        Fenced on_stack;
        check(&on_stack, cmd, 1);
        auto on_heap = std::make_unique<Fenced>();
        check(on_heap.get(), cmd, 2);
        std::thread([&] {
            Fenced on_thread_stack;
            check(&on_thread_stack, cmd, 3);
        }).join();
    }
    sr_close(fd);
}

TEST_F(NodeHost, BlockedCallEndsWithEintrOnASignalAndTheFileGoesOn)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    struct sigaction sa {
    }, old;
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
    std::string path = node_->root() + "/dev/nhtest";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    struct Case {
        const char *what;
        sr_request req;
    } cases[] = {
        {"bad magic", {0x12345678, SR_OP_OPEN, getpid(), 1, {}, 0, -1}},
        {"a pid that is not the sender", {SR_PROTO_MAGIC, SR_OP_OPEN, getppid(), 1, {}, 0, -1}},
        {"a call before open",
         {SR_PROTO_MAGIC, SR_OP_IOCTL, getpid(), 1, {NHTEST_WHO, 0, 0}, 0, -1}},
        {"a channel with no socket", {SR_PROTO_MAGIC, SR_OP_CHANNEL, getpid(), 1, {}, 7, -1}},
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

// A call area is the caller's to write at any time: the host takes only plain
// calls from it, always as the process that set it up.
TEST_F(NodeHost, ACallAreaTakesOnlyPlainCallsAsItsOwnProcess)
{
    std::string path = node_->root() + "/dev/nhtest";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    sr_request open_req{SR_PROTO_MAGIC, SR_OP_OPEN, getpid(), 1, {O_RDWR, 0, 0}, 0, -1};
    sr_reply rep{};
    ASSERT_EQ(send(s, &open_req, sizeof open_req, 0), (ssize_t)sizeof open_req);
    ASSERT_EQ(recv(s, &rep, sizeof rep, MSG_WAITALL), (ssize_t)sizeof rep);
    ASSERT_EQ(rep.result, 0);
    ASSERT_TRUE(rep.aux & SR_HOST_AREAS);

    // The channel and its area: the area's descriptor comes with the reply.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sr_request chan_req{SR_PROTO_MAGIC, SR_OP_CHANNEL, getpid(), 2, {SR_CHANNEL_AREA, 0, 0}, 5, -1};
    iovec iov{&chan_req, sizeof chan_req};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &sv[1], sizeof(int));
    ASSERT_EQ(sendmsg(s, &msg, 0), (ssize_t)sizeof chan_req);
    close(sv[1]);
    iov = {&rep, sizeof rep};
    msg.msg_controllen = sizeof ctl;
    ASSERT_EQ(recvmsg(sv[0], &msg, MSG_WAITALL), (ssize_t)sizeof rep);
    ASSERT_EQ(rep.result, 0);
    cm = CMSG_FIRSTHDR(&msg);
    ASSERT_TRUE(cm && cm->cmsg_type == SCM_RIGHTS);
    int memfd;
    memcpy(&memfd, CMSG_DATA(cm), sizeof memfd);
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    close(memfd);
    ASSERT_NE(p, MAP_FAILED);
    auto *area = static_cast<sr_area *>(p);
    EXPECT_EQ(area->magic, SR_AREA_MAGIC);

    struct Case {
        const char *what;
        sr_request req;
        int64_t result;
    } cases[] = {
        {"a plain call",
         {SR_PROTO_MAGIC, SR_OP_IOCTL, getpid(), 3, {NHTEST_WHO, 0, 0}, 5, -1},
         getpid()},
        {"another pid named",
         {SR_PROTO_MAGIC, SR_OP_IOCTL, getppid(), 4, {NHTEST_WHO, 0, 0}, 5, -1},
         getpid()},
        {"bad magic", {0x12345678, SR_OP_IOCTL, getpid(), 5, {NHTEST_WHO, 0, 0}, 5, -1}, -EINVAL},
        {"an open", {SR_PROTO_MAGIC, SR_OP_OPEN, getpid(), 6, {O_RDWR, 0, 0}, 5, -1}, -EINVAL},
        {"a descriptor named",
         {SR_PROTO_MAGIC, SR_OP_IOCTL, getpid(), 7, {NHTEST_WHO, 0, 0}, 5, 0},
         -EINVAL},
        {"no op at all", {SR_PROTO_MAGIC, 999, getpid(), 8, {}, 5, -1}, -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(&area->req, &c.req, sizeof c.req);
        sr_area_post(&area->state, &area->host_sleeps, SR_AREA_REQUEST);
        unsigned spin = 10;
        uint32_t st = SR_AREA_REQUEST;
        for (int i = 0; i < 50 && st == SR_AREA_REQUEST; i++)
            st = sr_area_wait(&area->state, &area->caller_sleeps, SR_AREA_REQUEST, &spin, 10, 100,
                              nullptr);
        ASSERT_EQ(st, (uint32_t)SR_AREA_REPLY);
        EXPECT_EQ(area->rep.seq, c.req.seq);
        EXPECT_EQ(area->rep.result, c.result);
    }
    munmap(p, 4096);
    close(sv[0]);
    close(s);
    int fd = sr_open("/dev/nhtest", O_RDWR);
    EXPECT_GE(fd, 0);
    sr_close(fd);
}

TEST_F(NodeHost, DeviceNodesAreServedWhenADriverIsBehindThem)
{
    struct stat st;
    ASSERT_EQ(stat((node_->root() + "/dev/nhtest").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The node's fixed bridge node leads nowhere in this host.
    EXPECT_NE(stat((node_->root() + "/dev/ukbridge").c_str(), &st), 0);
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

// Each holder's close runs the driver's flush as that holder and answers its
// result, as a kernel's close does; the file stays open while another holds
// it, and the last close releases it without flushing twice.
TEST_F(NodeHost, EveryCloseAnswersTheDriversFlush)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(proc_says("nhtest open files 1\n")) << cat_proc();
    int before = sr_ioctl(fd, NHTEST_FLUSHES, nullptr);
    ASSERT_EQ(sr_ioctl(fd, NHTEST_FLUSH_RESULT, reinterpret_cast<void *>(-(intptr_t)EINVAL)), 0);
    pid_t child = fork();
    if (child == 0) {
        errno = 0;
        int r = sr_close(fd);
        _exit(r == -1 && errno == EINVAL ? 0 : 1);
    }
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_FLUSHER, nullptr), child);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_FLUSHES, nullptr), before + 1);
    EXPECT_TRUE(proc_says("nhtest open files 1\n")) << cat_proc();

    int other = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(other, 0);
    errno = 0;
    EXPECT_EQ(sr_close(fd), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(proc_says("nhtest open files 1\n")) << cat_proc();
    EXPECT_EQ(sr_ioctl(other, NHTEST_FLUSHER, nullptr), getpid());
    EXPECT_EQ(sr_ioctl(other, NHTEST_FLUSHES, nullptr), before + 2);
    ASSERT_EQ(sr_ioctl(other, NHTEST_FLUSH_RESULT, nullptr), 0);
    EXPECT_EQ(sr_close(other), 0);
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
    // Made readable only once the child is asleep in the device's poll.
    EXPECT_TRUE(testsupport::wait_until([&] { return sr_ioctl(fd, NHTEST_WAITERS, nullptr) > 0; }));
    EXPECT_EQ(sr_ioctl(fd, NHTEST_READABLE, reinterpret_cast<void *>(1)), 0);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(sr_poll(&p, 1, 0), 1);
    sr_ioctl(fd, NHTEST_READABLE, nullptr);
    sr_close(fd);
}

TEST_F(NodeHost, ADescriptorSharedAfterForkServesEveryProcessAtOnce)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    // One child sleeps in a call on the shared file the whole time.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        sr_ioctl(fd, NHTEST_BLOCK, nullptr);
        _exit(0);
    }
    std::vector<pid_t> kids;
    for (unsigned k = 0; k < 3; k++) {
        pid_t child = fork();
        if (child == 0) {
            alarm(30); // a lost reply shows as a failed child, not a hung suite
            std::thread other([fd, k] {
                for (unsigned i = 0; i < 50; i++) {
                    nhtest_sum s{k * 1000, i, 0};
                    if (sr_ioctl(fd, NHTEST_SUM, &s) != 0 || s.sum != k * 1000 + i)
                        _exit(3);
                }
            });
            bool ok = true;
            for (unsigned i = 0; i < 50 && ok; i++) {
                nhtest_sum s{k, i, 0};
                ok = sr_ioctl(fd, NHTEST_SUM, &s) == 0 && s.sum == k + i &&
                     sr_ioctl(fd, NHTEST_WHO, nullptr) == getpid();
            }
            other.join();
            _exit(ok ? 0 : 1);
        }
        kids.push_back(child);
    }
    for (unsigned i = 0; i < 50; i++) {
        nhtest_sum s{7, i, 0};
        ASSERT_EQ(sr_ioctl(fd, NHTEST_SUM, &s), 0);
        EXPECT_EQ(s.sum, 7 + i);
    }
    for (pid_t child : kids)
        EXPECT_EQ(exit_code(child), 0);
    // The sleeper's call ends with the sleeper.
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_WHO, nullptr), getpid());
    sr_close(fd);
    EXPECT_TRUE(proc_says("nhtest open files 0\n")) << cat_proc();
}

// The host's threads for a file that stays open, from its ready file's pid.
int host_threads(const std::string &root)
{
    std::string path = "/proc/" + std::to_string(host_pid(root)) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    char line[256];
    int n = -1;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "Threads: %d", &n) == 1)
            break;
    if (f)
        fclose(f);
    return n;
}

// Every calling thread has its own way to the host; what the host keeps for
// a thread goes once the thread has, though the file stays open.
TEST_F(NodeHost, WhatTheHostKeepsForACallingThreadGoesWithIt)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    nhtest_sum s{1, 1, 0};
    ASSERT_EQ(sr_ioctl(fd, NHTEST_SUM, &s), 0);
    int before = host_threads(node_->root());
    ASSERT_GT(before, 0);
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (unsigned k = 0; k < 16; k++)
        callers.emplace_back([&, k] {
            nhtest_sum mine{k, 100, 0};
            if (sr_ioctl(fd, NHTEST_SUM, &mine) == 0 && mine.sum == k + 100)
                right++;
        });
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(right, 16);
    EXPECT_TRUE(testsupport::wait_until([&] { return host_threads(node_->root()) <= before; }))
        << host_threads(node_->root()) << " host threads, " << before << " before";
    sr_close(fd);
}

TEST_F(NodeHost, CredentialsAreTheCallersAtEachCall)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop from";
    pid_t child = fork();
    if (child == 0) {
        int fd = sr_open("/dev/nhtest", O_RDWR);
        if (fd < 0 || sr_ioctl(fd, NHTEST_ADMIN, nullptr) != 0)
            _exit(1);
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(2);
        // The file opened as root stays open; its rights do not, on it or on
        // a file opened now.
        if (sr_ioctl(fd, NHTEST_ADMIN, nullptr) != -1 || errno != EPERM)
            _exit(3);
        int again = sr_open("/dev/nhtest", O_RDWR);
        _exit(again >= 0 && sr_ioctl(again, NHTEST_ADMIN, nullptr) == -1 && errno == EPERM ? 0 : 4);
    }
    EXPECT_EQ(exit_code(child), 0);
}

// A root process that gives up a capability but keeps its ids loses what
// the capability allowed at its next call, on the file it holds.
TEST_F(NodeHost, ACapabilityDroppedIsGoneAtTheNextCall)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop from";
    pid_t child = fork();
    if (child == 0) {
        int fd = sr_open("/dev/nhtest", O_RDWR);
        if (fd < 0 || sr_ioctl(fd, NHTEST_ADMIN, nullptr) != 0)
            _exit(1);
        // capget/capset version 3: two words per set.
        struct {
            uint32_t version;
            int pid;
        } head{0x20080522, 0};
        struct {
            uint32_t effective, permitted, inheritable;
        } caps[2]{};
        if (syscall(SYS_capget, &head, caps) < 0)
            _exit(2);
        caps[0].effective &= ~(1u << 21); // CAP_SYS_ADMIN
        if (syscall(SYS_capset, &head, caps) < 0 || getuid() != 0)
            _exit(2);
        if (sr_ioctl(fd, NHTEST_ADMIN, nullptr) != -1 || errno != EPERM)
            _exit(3);
        // Raised again, it is there again.
        caps[0].effective |= 1u << 21;
        if (syscall(SYS_capset, &head, caps) < 0)
            _exit(2);
        _exit(sr_ioctl(fd, NHTEST_ADMIN, nullptr) == 0 ? 0 : 4);
    }
    EXPECT_EQ(exit_code(child), 0);
}

TEST_F(NodeHost, NodeSocketsCarryTheirEntrysModeAndOwner)
{
    struct stat st;
    ASSERT_EQ(stat((node_->root() + "/proc/nhtest_pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u); // 0444: everyone may connect to read
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(stat((node_->root() + "/dev/nhtest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(NodeHost, AProcessThatNeverCalledIsKnownOnlyWhenItIsTheNodes)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    // This test process is no descendant of the node's init.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_EQ(sr_ioctl(fd, NHTEST_FIND, reinterpret_cast<void *>(static_cast<long>(child))), -1);
    EXPECT_EQ(errno, ESRCH);
    // The node's init is one of the node's processes.
    pid_t init = sr_init_pid();
    ASSERT_GT(init, 1);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_FIND, reinterpret_cast<void *>(static_cast<long>(init))), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    sr_close(fd);
}

TEST_F(NodeHost, ADescriptorPassedInACallReachesTheDriverAsAFile)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(sr_ioctl_passing(fd, NHTEST_TAKEFD,
                               reinterpret_cast<void *>(static_cast<long>(sv[0])), sv[0]),
              0);
    close(sv[0]);
    EXPECT_EQ(sr_ioctl(fd, NHTEST_WRITEFD, nullptr), 5);
    char buf[8] = {};
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    // Released by the driver: the host's copy closes, the peer sees the end.
    EXPECT_EQ(sr_ioctl(fd, NHTEST_DROPFD, nullptr), 0);
    pollfd p{sv[1], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 0);
    // A number the caller did not pass is no file of the caller's.
    EXPECT_EQ(sr_ioctl(fd, NHTEST_TAKEFD, reinterpret_cast<void *>(static_cast<long>(sv[1]))), -1);
    EXPECT_EQ(errno, EBADF);
    close(sv[1]);
    sr_close(fd);
}

// The node's poll on a passed socket wakes when the peer writes, well within
// the poll's own ten seconds.
TEST_F(NodeHost, APollOnAPassedDescriptorWakesWhenItIsReady)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(write(sv[1], "x", 1), 1);
    });
    pollfd p{sv[0], POLLIN, 0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sr_ioctl_passing(fd, NHTEST_POLLFD, &p, sv[0]), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(p.revents, POLLIN);
    peer.join();
    close(sv[0]);
    close(sv[1]);
    sr_close(fd);
}

TEST_F(NodeHost, ProcEntriesMadeLaterAreServedAtOnceAndGoWithTheirRemoval)
{
    int fd = sr_open("/dev/nhtest", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string late = node_->root() + "/proc/nhtest_late/value";
    struct stat st;
    EXPECT_NE(stat(late.c_str(), &st), 0);
    ASSERT_EQ(sr_ioctl(fd, NHTEST_MKPROC, nullptr), 0);
    ASSERT_EQ(stat(late.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    int v = sr_open("/proc/nhtest_late/value", O_RDONLY);
    ASSERT_GE(v, 0) << strerror(errno);
    char buf[16] = {};
    EXPECT_EQ(sr_read(v, buf, sizeof buf - 1), 5);
    EXPECT_STREQ(buf, "late\n");
    sr_close(v);
    ASSERT_EQ(sr_ioctl(fd, NHTEST_RMPROC, nullptr), 0);
    EXPECT_NE(stat(late.c_str(), &st), 0);
    sr_close(fd);
}

TEST_F(NodeHost, AnOrdinaryUserHoldsABoundedNumberOfOpenFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop from";
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(2);
        // Connections of earlier processes of this uid count until the host
        // has let them go: start once eight opens fit.
        std::vector<int> fds;
        for (int tries = 0; fds.size() < 8; tries++) {
            int fd = sr_open("/dev/nhtest", O_RDWR);
            if (fd >= 0) {
                fds.push_back(fd);
                continue;
            }
            if (errno != EMFILE || tries > 200)
                _exit(3);
            for (int open_fd : fds)
                sr_close(open_fd);
            fds.clear();
            usleep(25000);
        }
        if (sr_open("/dev/nhtest", O_RDWR) != -1 || errno != EMFILE)
            _exit(4);
        // Another thread's reply channel counts as well.
        int r = 0, e = 0;
        std::thread([&] {
            r = sr_ioctl(fds[0], NHTEST_WHO, nullptr);
            e = errno;
        }).join();
        if (r != -1 || e != EMFILE)
            _exit(6);
        sr_close(fds.back());
        // The host counts the file gone once it has let it go.
        _exit(testsupport::wait_until([] { return sr_open("/dev/nhtest", O_RDWR) >= 0; }, 2000)
                  ? 0
                  : 5);
    }
    EXPECT_EQ(exit_code(child), 0);
}

TEST_F(NodeHost, AtItsDescriptorLimitTheHostAnswersAndGoesOn)
{
    pid_t host = host_pid(node_->root());
    ASSERT_GT(host, 0);
    rlimit old{};
    ASSERT_EQ(prlimit(host, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit low{64, old.rlim_max};
    ASSERT_EQ(prlimit(host, RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> fds;
    int refused = 0, err = 0;
    for (int i = 0; i < 100 && !refused; i++) {
        int fd = sr_open("/dev/nhtest", O_RDWR);
        if (fd >= 0)
            fds.push_back(fd);
        else
            refused++, err = errno;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(err == ENFILE || err == EMFILE) << strerror(err);
    for (int fd : fds)
        sr_close(fd);
    ASSERT_EQ(prlimit(host, RLIMIT_NOFILE, &old, nullptr), 0);
    int fd = -1;
    testsupport::wait_until([&] { return (fd = sr_open("/dev/nhtest", O_RDWR)) >= 0; }, 3000);
    ASSERT_GE(fd, 0) << strerror(errno);
    nhtest_sum s{2, 3, 0};
    EXPECT_EQ(sr_ioctl(fd, NHTEST_SUM, &s), 0);
    EXPECT_EQ(s.sum, 5u);
    sr_close(fd);
}

// A node of its own: stopping it must end a call that sleeps in it.
TEST(NodeHostStop, StopEndsACallInProgressAndTheHostEndsCleanly)
{
    char tmpl[] = "/tmp/nhstopXXXXXX";
    std::string dir = mkdtemp(tmpl);
    sim::MachineConfig cfg;
    cfg.dir = dir;
    cfg.nids = {0};
    cfg.host = NHTEST_HOST;
    cfg.host_args = {"nhtest"};
    sim::Machine m(cfg);
    ASSERT_TRUE(m.start()) << m.error();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        setenv(SR_ROOT_ENV, m.root(0).c_str(), 1);
        int fd = sr_open("/dev/nhtest", O_RDWR);
        if (fd < 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        // The call sleeps until the node stops under it.
        _exit(sr_ioctl(fd, NHTEST_BLOCK, nullptr) == -1 ? 0 : 2);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Stopped only once the call is asleep in the node. The seam takes a
    // descriptor for the node's only while the root names that node.
    const char *saved = getenv(SR_ROOT_ENV);
    std::string outer = saved ? saved : "";
    setenv(SR_ROOT_ENV, m.root(0).c_str(), 1);
    int fd = sr_open("/dev/nhtest", O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return sr_ioctl(fd, NHTEST_WAITERS, reinterpret_cast<void *>(1)) == 1; }));
    sr_close(fd);
    if (saved)
        setenv(SR_ROOT_ENV, outer.c_str(), 1);
    else
        unsetenv(SR_ROOT_ENV);
    EXPECT_TRUE(m.stop());
    EXPECT_EQ(exit_code(child), 0);
    close(ready[0]);
    close(ready[1]);
    std::filesystem::remove_all(dir);
}

// Last: the note shows in /proc/nhtest from here on.
TEST_F(NodeHost, ShellRedirectIntoAProcFileIsOneWriteOfTheEntry)
{
    std::string cmd = "echo hello > " + node_->root() + "/proc/nhtest_note";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_TRUE(proc_says("nhtest open files 0\nhello\n")) << cat_proc();
}

} // namespace
