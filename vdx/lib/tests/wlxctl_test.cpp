/*
 * Checks the words that the control wrappers put into a call to /dev/wmt, and how the one device
 * connection is opened, kept and closed on exec. FakeWmt records the ioctls, and the tests compare
 * that record with what the wrappers were given. Since the connection outlives a test, root and
 * device are shared by the suite, and a test must count from the current end of the record.
 */
#include "vdx/rm_config.h"
#include "vdx/wmt.h"
#include "vdx_test_support.h"

#include <sysroot/sysroot.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vdxtest;

namespace
{

uint64_t a(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

/* The library keeps its /dev/wmt open for the whole process, so one device serves the suite. */
class Wlxctl : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The device is made under the root's directory, so the root comes first here and goes
        // last in TearDownTestSuite.
        root = new NodeRoot;
        wmt = new FakeWmt(*root);
    }
    static void TearDownTestSuite()
    {
        delete wmt;
        delete root;
    }
    static NodeRoot *root;
    static FakeWmt *wmt;
};
NodeRoot *Wlxctl::root;
FakeWmt *Wlxctl::wmt;

TEST_F(Wlxctl, EachWrapperSendsItsWords)
{
    rm_node_config cfg{};
    int pair[2];
    char sys[64];
    char fs[840];
    rm_delete_node del{2, 3};
    uint32_t rmv = 1;
    // The expected values are the request code and the three words; the last 0 is the pid, which
    // operator== ignores. ssi_config_test(5), for instance, must arrive as code 7 with words 9, 5
    // and 0, and pointers must arrive as plain addresses.
    struct {
        std::function<int()> call;
        WmtCall want;
    } cases[] = {
        {[] { return ssi_shutdown(); }, {18, 0, 0, 0, 0}},
        {[] { return ssi_config_test(5); }, {7, 9, 5, 0, 0}},
        {[&] { return ssi_config_get(&cfg); }, {7, 1, a(&cfg), 0, 0}},
        {[&] { return ssi_config_set(&cfg); }, {7, 0, a(&cfg), 0, 0}},
        {[&] { return ssi_get_rm_node(pair); }, {7, 13, a(pair), 0, 0}},
        {[&] { return ssi_config_get_sys(4, sys); }, {7, 12, 4, a(sys), 0}},
        {[] { return ssi_set_rm(6); }, {7, 2, 6, 0, 0}},
        {[&] { return ssi_config_fs_set(fs); }, {7, 5, a(fs), 0, 0}},
        {[&] { return ssi_delete_node(&del); }, {7, 17, a(&del), 0, 0}},
        {[&] { return ssi_config_rm(&rmv); }, {7, 15, a(&rmv), 0, 0}},
        {[] { return ssi_fetch_mpi1(0x11); }, {3, 0x11, 0, 0, 0}},
        {[] { return ssi_fetch_mpi2(0x22); }, {3, 0, 0x22, 0, 0}},
        {[&] { return ssi_fetch_mpi3(fs); }, {3, 0, 0, a(fs), 0}},
        {[] { return wlxctl(RQ_SEND_IOCTL, 1, 2, 3); }, {0, 1, 2, 3, 0}},
    };
    size_t before = wmt->calls().size();
    for (auto &c : cases)
        EXPECT_EQ(c.call(), 0);
    auto calls = wmt->calls();
    ASSERT_EQ(calls.size(), before + std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(calls[before + i], cases[i].want) << "case " << i;
        EXPECT_EQ(calls[before + i].pid, getpid());
    }
}

TEST_F(Wlxctl, ResultsAndErrnoComeBackUnchanged)
{
    // A negative result from the handler is a negated errno: a first word of 0 gives -EHOSTDOWN,
    // which the caller sees as -1 with errno set.
    wmt->on(RQ_VDX_PING_IOCTL, [](const WmtCall &c) { return c.w1 ? (int64_t)c.w1 : -EHOSTDOWN; });
    EXPECT_EQ(wlxctl(RQ_VDX_PING_IOCTL, 7, 0, 0), 7);
    errno = 0;
    EXPECT_EQ(wlxctl(RQ_VDX_PING_IOCTL, 0, 0, 0), -1);
    EXPECT_EQ(errno, EHOSTDOWN);
}

/* The descriptor connected to our /dev/wmt, found among this process's files. */
int wmt_descriptor(const std::string &path)
{
    int found = -1;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        sockaddr_un sa{};
        socklen_t sl = sizeof sa;
        // atoi turns . and .. into 0, so without the first test descriptor 0 would be looked at in
        // their place.
        if (e->d_name[0] != '.' && getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &sl) == 0 &&
            sa.sun_family == AF_UNIX && path == sa.sun_path)
            found = fd;
    }
    closedir(d);
    return found;
}

TEST_F(Wlxctl, OpensOnceAndNotAcrossExec)
{
    ASSERT_EQ(ssi_shutdown(), 0);
    ASSERT_EQ(ssi_set_rm(1), 0);
    // Counts opens over the whole suite, so it stays 1 whichever tests ran before.
    EXPECT_EQ(wmt->opens(), 1);
    int fd = wmt_descriptor((root->path() / "dev/wmt").string());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The shell looks in its own /proc/self/fd; an inherited descriptor would keep its number
    // there and make the check fail.
    std::string check = "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]";
    EXPECT_EQ(run_child("/bin/sh", {"sh", "-c", check}).status, 0);
}

TEST(WlxctlDeath, MissingDeviceAborts)
{
    // The threadsafe style starts the binary afresh, so the child has no open device even when
    // Wlxctl tests ran earlier in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A root that does not exist: the dying process leaves no directory behind.
    setenv(SR_ROOT_ENV, "/nonexistent/node-root", 1);
    EXPECT_EXIT(ssi_shutdown(), testing::KilledBySignal(SIGABRT),
                "This node cannot run this program.  Either this node does not perform\n"
                "the role required to run this program, or if it can run this program, a\n"
                "required service is not running.  Please contact your administrator.\n");
    unsetenv(SR_ROOT_ENV);
}

} // namespace
