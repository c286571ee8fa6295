// The job-container driver in a node host, used as zlinit and zlrestart use it:
// through libkanto from real processes of the node.
#include "job/jobctl.h"
#include "jobfs/cgroups.h"
#include "kanto/kanto.h"
#include "machine.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

class JobFs : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Double-forked grandchildren come back to us, so nothing is left behind.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        dir_ = new testsupport::TempDir("jobfs");
        sim::MachineConfig cfg;
        cfg.dir = dir_->path().string();
        cfg.nids = {0, 1};
        cfg.host_args = {"jobfs"};
        // The same calls without cgroups: membership followed through /proc.
        if (getenv("JOBFS_FOLLOW_PROC"))
            cfg.host_args.push_back("cgroup_root=none");
        machine_ = new sim::Machine(cfg);
        ASSERT_TRUE(machine_->start()) << machine_->error();
        setenv(SR_ROOT_ENV, machine_->root(0).c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        std::vector<std::string> cgroups = cgroup_dirs();
        EXPECT_EQ(cgroups.empty(), getenv("JOBFS_FOLLOW_PROC") != nullptr);
        EXPECT_TRUE(machine_->stop());
        for (const std::string &d : cgroups)
            EXPECT_FALSE(std::filesystem::exists(d)) << d << " outlived its node";
        delete machine_;
        delete dir_;
    }

    // The cgroup directories of our node hosts (none when the driver follows /proc).
    static std::vector<std::string> cgroup_dirs()
    {
        std::vector<std::string> out;
        for (int nid : {0, 1}) {
            std::string d = jobfs::cgroup_base("/sys/fs/cgroup/pids", machine_->root(nid), nid);
            if (std::filesystem::exists(d))
                out.push_back(d);
        }
        return out;
    }

    static testsupport::TempDir *dir_;
    static sim::Machine *machine_;
};

testsupport::TempDir *JobFs::dir_;
sim::Machine *JobFs::machine_;

bool gone(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    size_t p = s.rfind(')');
    return s.empty() || (p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z');
}

void write_all(int fd, const void *p, size_t n)
{
    if (write(fd, p, n) != (ssize_t)n)
        _exit(90);
}

// A launcher child: creates a container, forks a member and a double-forked
// grandchild, reports {jid, pids...} on the pipe and waits to be killed.
struct Family {
    jid_t jid = 0;
    pid_t leader = 0, child = 0, grandchild = 0;

    bool start(uint64_t pagg)
    {
        int fds[2];
        if (pipe(fds) < 0)
            return false;
        leader = fork();
        if (leader == 0) {
            close(fds[0]);
            alarm(20); // never outlive the test
            jid_t j = job_create_halvern(0, pagg, (int)getuid(), 0);
            if (j == (jid_t)-1)
                _exit(2);
            pid_t c = fork();
            if (c == 0) {
                for (;;)
                    pause();
            }
            int g[2];
            if (pipe(g) < 0)
                _exit(3);
            pid_t mid = fork();
            if (mid == 0) {
                pid_t gc = fork();
                if (gc == 0) {
                    for (;;)
                        pause();
                }
                write_all(g[1], &gc, sizeof gc);
                // Following /proc, the node sees a descendant only if it looked
                // while the parent link stood: a question makes it look.
                if (job_getjid(gc) != j)
                    _exit(5);
                _exit(0);
            }
            pid_t gc = 0;
            if (read(g[0], &gc, sizeof gc) != sizeof gc)
                _exit(4);
            waitpid(mid, nullptr, 0);
            pid_t me = getpid();
            write_all(fds[1], &j, sizeof j);
            write_all(fds[1], &me, sizeof me);
            write_all(fds[1], &c, sizeof c);
            write_all(fds[1], &gc, sizeof gc);
            for (;;)
                pause();
        }
        close(fds[1]);
        pid_t me;
        bool ok = read(fds[0], &jid, sizeof jid) == sizeof jid &&
                  read(fds[0], &me, sizeof me) == sizeof me &&
                  read(fds[0], &child, sizeof child) == sizeof child &&
                  read(fds[0], &grandchild, sizeof grandchild) == sizeof grandchild;
        close(fds[0]);
        return ok;
    }
    // Ends whatever is left and reaps it; the grandchild came to us as subreaper.
    void stop()
    {
        for (pid_t p : {leader, child, grandchild})
            if (p > 0)
                kill(p, SIGKILL);
        // The child comes to us once the leader has gone.
        for (pid_t p : {leader, child, grandchild})
            if (p > 0)
                waitpid(p, nullptr, 0);
        leader = child = grandchild = 0;
    }
    ~Family() { stop(); }
};

std::vector<pid_t> pidlist(jid_t jid)
{
    std::vector<pid_t> pids(16);
    int n = job_getpidlist(jid, pids.data(), (int)(pids.size() * sizeof(pid_t)));
    pids.resize(n < 0 ? 0 : n);
    std::sort(pids.begin(), pids.end());
    return pids;
}

TEST_F(JobFs, ContainerHoldsForkedAndReparentedDescendantsUntilKilled)
{
    Family f;
    ASSERT_TRUE(f.start(77));
    ASSERT_NE(f.jid, (jid_t)-1);
    std::vector<pid_t> want{f.leader, f.child, f.grandchild};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(pidlist(f.jid), want);
    EXPECT_EQ(job_getpidcnt(f.jid), 3);
    for (pid_t p : want)
        EXPECT_EQ(job_getjid(p), f.jid) << p;
    EXPECT_EQ(job_getprimepid(f.jid), f.leader);
    EXPECT_EQ(job_getuid(f.jid), (int)getuid());
    EXPECT_EQ(job_getpjid(f.jid), 77u);
    char *text = nullptr;
    ASSERT_EQ(job_get_abort_info(f.jid, &text), 0);
    EXPECT_STREQ(text, "");
    free(text);

    // A list shorter than the container gets what fits.
    pid_t one[1] = {};
    EXPECT_EQ(job_getpidlist(f.jid, one, sizeof one), 1);

    EXPECT_EQ(job_killjid(f.jid, SIGKILL), 0);
    for (pid_t p : want)
        EXPECT_TRUE(testsupport::wait_until([p] { return gone(p); }, 3000)) << p;
    f.stop();
    // The container went with its last member.
    EXPECT_EQ(job_getpidcnt(f.jid), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(job_getpidlist(f.jid, one, sizeof one), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(job_getjid(f.leader), (jid_t)-1);
}

TEST_F(JobFs, ApidAndAccountIdArePerProcessAndTheApidSurvivesExec)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t leader = fork();
    if (leader == 0) {
        alarm(20);
        if (job_create(0, (int)getuid(), 0) == (jid_t)-1)
            _exit(2);
        pid_t c = fork();
        if (c == 0) {
            // The child labels itself, as each application process does, then becomes its program.
            if (job_setacctid(getpid(), 500) || job_setapid(getpid(), 4242))
                _exit(3);
            dup2(out[1], 1);
            execl(PRINT_APID, PRINT_APID, (char *)nullptr);
            _exit(4);
        }
        int st;
        waitpid(c, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st))
            _exit(5);
        // The leader's own ids stay apart from its child's.
        if (job_setapid(getpid(), 17) || job_setacctid(getpid(), 9) ||
            job_getapid(getpid()) != 17 || job_getacctid(getpid()) != 9 ||
            job_getapjid(17) != job_getjid(getpid()))
            _exit(6);
        _exit(0);
    }
    close(out[1]);
    char buf[64] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    int st;
    ASSERT_EQ(waitpid(leader, &st, 0), leader);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "4242\n");

    // This process is in no container.
    errno = 0;
    EXPECT_EQ(job_getapid(getpid()), 0u);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(job_setapid(getpid(), 1), -ESRCH);
    EXPECT_EQ(job_getapjid(987654), (jid_t)-1);
}

TEST_F(JobFs, AbortTextAffinityAndCpuCountOfAMember)
{
    Family f;
    ASSERT_TRUE(f.start(0));
    int fd = sr_open("/proc/job_abort", O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string note = std::to_string(f.jid) + " node 0 lost its link\n";
    EXPECT_EQ(sr_write(fd, note.data(), note.size()), (ssize_t)note.size());
    sr_close(fd);
    char *text = nullptr;
    ASSERT_EQ(job_get_abort_info(f.jid, &text), 0);
    EXPECT_STREQ(text, "node 0 lost its link");
    free(text);

    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(f.child, sizeof before, &before), 0);
    int ncpus = CPU_COUNT(&before);
    affinity_info req{};
    req.cpu_list = "0";
    ASSERT_EQ(job_set_affinity(f.jid, f.child, &req), 0) << (req.message ? req.message : "");
    free(req.message);
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(f.child, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(0, &now));
    // Bound to one CPU, the member may still be given any of the node's.
    job_cpus_available_rec avail{f.child, 0};
    fd = sr_open("/proc/job", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sr_ioctl(fd, JOB_IOCTL(JOB_CPUS_AVAILABLE), &avail), 0);
    EXPECT_EQ(avail.r, ncpus);
    sr_close(fd);
    EXPECT_EQ(job_reset_affinity(f.jid, f.child), 0);
    ASSERT_EQ(sched_getaffinity(f.child, sizeof now, &now), 0);
    EXPECT_TRUE(CPU_EQUAL(&now, &before));
    // Not a member of this container.
    EXPECT_EQ(job_reset_affinity(f.jid, getpid()), -ESRCH);
}

TEST_F(JobFs, ARootProcessThatDroppedToNobodyCannotMakeRootsContainers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop from";
    pid_t child = fork();
    if (child == 0) {
        alarm(20);
        // The first call opens /proc/job as root; the descriptor stays.
        if (job_getjid(getpid()) != (jid_t)-1)
            _exit(1);
        if (setgroups(0, nullptr) < 0 || setgid(65534) < 0 || setuid(65534) < 0)
            _exit(2);
        _exit(job_create_halvern(0, 0, 0, 0) == (jid_t)-1 && errno == EPERM ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(JobFs, BadCallsAreRefusedAndTheNodeGoesOn)
{
    int fd = sr_open("/proc/job", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    job_getpidlist_rec list{};
    list.r = -1;
    struct Case {
        const char *what;
        unsigned long cmd;
        void *arg;
        int err;
    } cases[] = {
        {"another driver's command", 0x5401, nullptr, ENOTTY},
        {"a number that is no call", JOB_IOCTL(0x02), nullptr, EINVAL},
        {"a record at a bad address", JOB_IOCTL(JOB_GETJID), reinterpret_cast<void *>(16), EFAULT},
        {"a negative capacity", JOB_IOCTL(JOB_GETPIDLIST), &list, EINVAL},
        {"an unknown container", JOB_IOCTL(JOB_GETPIDCNT), &list, ENODATA},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(sr_ioctl(fd, c.cmd, c.arg), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    sr_close(fd);

    // A list buffer the caller cannot write, behind a good record.
    Family f;
    ASSERT_TRUE(f.start(0));
    EXPECT_EQ(job_getpidlist(f.jid, reinterpret_cast<pid_t *>(16), 64), -1);
    EXPECT_EQ(errno, EFAULT);
    affinity_info req{};
    req.cpu_list = "0";
    EXPECT_EQ(job_set_affinity(f.jid + 1000, f.child, &req), -ENODATA);
    free(req.message);
    EXPECT_EQ(job_getpidcnt(f.jid), 3);
}

TEST_F(JobFs, NodesKeepTheirOwnContainers)
{
    Family f;
    ASSERT_TRUE(f.start(0));
    // The seam serves the node its root names; ask node 1 for a while.
    std::string saved = getenv(SR_ROOT_ENV);
    setenv(SR_ROOT_ENV, machine_->root(1).c_str(), 1);
    struct Restore {
        std::string root;
        ~Restore() { setenv(SR_ROOT_ENV, root.c_str(), 1); }
    } restore{saved};
    int fd = sr_open("/proc/job", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    job_getjid_rec q{};
    q.pid = f.leader;
    EXPECT_EQ(sr_ioctl(fd, JOB_IOCTL(JOB_GETJID), &q), -1);
    EXPECT_EQ(errno, ENODATA);
    job_jid_query_rec cnt{};
    cnt.jid = f.jid;
    EXPECT_EQ(sr_ioctl(fd, JOB_IOCTL(JOB_GETPIDCNT), &cnt), -1);
    EXPECT_EQ(errno, ENODATA);
    sr_close(fd);
    setenv(SR_ROOT_ENV, saved.c_str(), 1);
    EXPECT_EQ(job_getjid(f.leader), f.jid);
    // The host's view of the same, where the containers are cgroups.
    if (!cgroup_dirs().empty()) {
        std::vector<int> on0 = jobfs::node_members(machine_->root(0)),
                         on1 = jobfs::node_members(machine_->root(1));
        for (pid_t p : {f.leader, f.child, f.grandchild}) {
            EXPECT_NE(std::find(on0.begin(), on0.end(), p), on0.end()) << p;
            EXPECT_EQ(std::find(on1.begin(), on1.end(), p), on1.end()) << p;
        }
    }
}

} // namespace
