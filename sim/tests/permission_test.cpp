// What an ordinary user of a node may do to root's processes and files, and
// what root may: real processes (root, and uid 65534 made with setresuid)
// against a node host carrying the job containers, the Portals module and
// the resiliency agent.
#include "kanto/kanto.h"
#include "one_node.h"
#include "ryk/ryk_ioctl.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr uid_t nobody = 65534;

enum class Op { Create, Attach, KillJob, AbortText, Open, Write, RykRegister, RykSend, Alive };

struct Request {
    Op op;
    uint64_t jid;
    pid_t pid;
    int value; // signal, open flags or service type
    char path[96];
    char text[64];
};

Request make(Op op, uint64_t jid = 0, pid_t pid = 0, int value = 0, const std::string &path = "",
             const std::string &text = "")
{
    Request r{};
    r.op = op;
    r.jid = jid;
    r.pid = pid;
    r.value = value;
    snprintf(r.path, sizeof r.path, "%s", path.c_str());
    snprintf(r.text, sizeof r.text, "%s", text.c_str());
    return r;
}

struct Reply {
    int err; // 0 or the errno the call failed with
    uint64_t value;
};

// A process of the node with its own uid, doing one call at a time for the test.
class Agent
{
  public:
    // A process of `uid`. With `dies_of_usr1` it keeps SIGUSR1's default
    // action, so whether a container's signal reached it shows.
    Agent(uid_t uid, bool dies_of_usr1 = false)
    {
        int req[2], rep[2];
        if (pipe(req) < 0 || pipe(rep) < 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(req[1]);
            close(rep[0]);
            alarm(60);
            if (!dies_of_usr1)
                signal(SIGUSR1, SIG_IGN);
            if (uid != 0 && (setgroups(0, nullptr) < 0 || setresgid(uid, uid, uid) < 0 ||
                             setresuid(uid, uid, uid) < 0))
                _exit(3);
            // Ids changed: the kernel made the process undumpable, which puts
            // its /proc files in root's hands; the node host reads them.
            prctl(PR_SET_DUMPABLE, 1);
            Request r;
            while (read(req[0], &r, sizeof r) == sizeof r) {
                Reply out = serve(r);
                if (write(rep[1], &out, sizeof out) != sizeof out)
                    break;
            }
            _exit(0);
        }
        close(req[0]);
        close(rep[1]);
        req_ = req[1];
        rep_ = rep[0];
    }
    ~Agent()
    {
        close(req_);
        close(rep_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    pid_t pid() const { return pid_; }
    // Whether the process is still there wait_ms after a signal may have
    // been sent to it (it is reaped here when it died). A death expected
    // asks for a long wait: it returns as soon as the process has gone.
    bool alive(int wait_ms = 200)
    {
        for (int i = 0; i < wait_ms / 5; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(5000);
        }
        return call(make(Op::Alive)).err == 0;
    }

    Reply call(Request r)
    {
        Reply out{EPIPE, 0};
        if (write(req_, &r, sizeof r) != sizeof r || read(rep_, &out, sizeof out) != sizeof out)
            out = {EPIPE, 0};
        return out;
    }
    int create(uint64_t *jid)
    {
        Reply r = call(make(Op::Create));
        *jid = r.value;
        return r.err;
    }
    int attach(pid_t pid, uint64_t jid) { return call(make(Op::Attach, jid, pid)).err; }
    int kill_job(uint64_t jid, int sig) { return call(make(Op::KillJob, jid, 0, sig)).err; }
    int open(const std::string &path, int flags)
    {
        return call(make(Op::Open, 0, 0, flags, path)).err;
    }
    int write_text(const std::string &path, const std::string &text)
    {
        return call(make(Op::Write, 0, 0, 0, path, text)).err;
    }
    int ryk(Op op, int svc_type = 0) { return call(make(op, 0, 0, svc_type)).err; }

  private:
    static Reply serve(const Request &r)
    {
        auto result = [](long rc) { return Reply{rc < 0 ? errno : 0, 0}; };
        switch (r.op) {
        case Op::Alive:
            return {0, 0};
        case Op::Create: {
            jid_t j = job_create(0, (int)geteuid(), 0);
            return {j == (jid_t)-1 ? errno : 0, j};
        }
        case Op::Attach:
            return result(job_attachpid(r.pid, r.jid) == (jid_t)-1 ? -1 : 0);
        case Op::KillJob:
            return result(job_killjid(r.jid, r.value));
        case Op::AbortText: {
            char *text = nullptr;
            int err = job_get_abort_info(r.jid, &text);
            Reply out{-err, 0};
            if (!err && strcmp(text, r.text) != 0)
                out.err = EBADMSG;
            free(text);
            return out;
        }
        case Op::Open: {
            int fd = sr_open(r.path, r.value);
            Reply out = result(fd);
            if (fd >= 0)
                sr_close(fd);
            return out;
        }
        case Op::Write: {
            int fd = sr_open(r.path, O_WRONLY);
            if (fd < 0)
                return result(-1);
            Reply out = result(sr_write(fd, r.text, strlen(r.text)));
            sr_close(fd);
            return out;
        }
        case Op::RykRegister:
        case Op::RykSend: {
            int fd = sr_open("/dev/ryk", O_RDWR);
            if (fd < 0)
                return result(-1);
            long rc;
            if (r.op == Op::RykRegister) {
                ryk_reg_req reg{};
                reg.svc_type = r.value;
                reg.svc_inst = 7;
                reg.pid = getpid();
                rc = sr_ioctl(fd, RYK_IOC_REGISTER, &reg);
            } else {
                vk_event_t ev{};
                rc = sr_ioctl(fd, RYK_IOC_SEND, &ev);
            }
            Reply out = result(rc);
            sr_close(fd);
            return out;
        }
        }
        return {EINVAL, 0};
    }

    pid_t pid_ = -1;
    int req_ = -1, rep_ = -1;
};

class Permissions : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        // An agent that died answers EPIPE instead of ending the test.
        signal(SIGPIPE, SIG_IGN);
        // Other users reach the node's files through the machine's directory;
        // bringing the chip up is slow under the sanitizers.
        node_ = new sim::OneNode(
            {SIM_NODEHOST, {"--mem", "256M", "jobfs", "wyrmnet", "l0chan", "ryk"}, true, 60000});
        ASSERT_TRUE(node_->start()) << node_->error();
    }
    static void TearDownTestSuite()
    {
        if (!node_)
            return;
        EXPECT_TRUE(node_->stop());
        delete node_;
        node_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u)
            << "this test runs processes as root and as uid 65534: run it as root";
        ASSERT_NE(node_, nullptr);
    }

    static sim::OneNode *node_;
};

sim::OneNode *Permissions::node_;

TEST_F(Permissions, JobContainersActOnlyOnProcessesTheCallerCouldSignal)
{
    Agent root_owner(0), user(nobody);
    Agent root_target(0, true), user_target(nobody, true), user_member(nobody, true);
    uint64_t root_jid = 0, user_jid = 0;
    ASSERT_EQ(root_owner.create(&root_jid), 0);
    ASSERT_EQ(user.create(&user_jid), 0);

    const struct {
        const char *what;
        Agent &caller;
        pid_t target;
        uint64_t jid;
        int err;
    } attaches[] = {
        {"user attaches root's process", user, root_target.pid(), user_jid, EPERM},
        {"user attaches its own process", user, user_member.pid(), user_jid, 0},
        {"user attaches to root's container", user, user_target.pid(), root_jid, EPERM},
        {"root attaches a user's process", root_owner, user_target.pid(), root_jid, 0},
        {"root attaches its process to the user's container", root_owner, root_target.pid(),
         user_jid, 0},
    };
    for (const auto &a : attaches)
        EXPECT_EQ(a.caller.attach(a.target, a.jid), a.err) << a.what;

    // The user's container now holds a root process that root put there: the
    // user's signal reaches its own members and not that one.
    EXPECT_EQ(user.kill_job(root_jid, SIGUSR1), EPERM);
    EXPECT_EQ(user.kill_job(user_jid, SIGUSR1), 0);
    EXPECT_FALSE(user_member.alive(10000));
    EXPECT_TRUE(root_target.alive());
    EXPECT_TRUE(user.alive()); // ignores it
    // Root's signal reaches every member of its container.
    EXPECT_EQ(root_owner.kill_job(root_jid, SIGUSR1), 0);
    EXPECT_FALSE(user_target.alive(10000));
    EXPECT_TRUE(root_owner.alive());
}

TEST_F(Permissions, FilesAndDevicesOpenAsTheirModesSay)
{
    Agent root(0), user(nobody);
    // ryk keeps one entry per process, torn down a little after its file
    // closes: each ryk call is made by a process of its own.
    Agent registrant(nobody), would_be_manager(nobody), sender(nobody), manager(0);
    uint64_t jid = 0;
    ASSERT_EQ(root.create(&jid), 0);
    std::string abort_text = std::to_string(jid) + " lost a link";
    const struct {
        const char *what;
        Agent &caller;
        int err;
        int (*call)(Agent &, const std::string &);
    } cases[] = {
        {"user writes an abort text (0600)", user, EACCES,
         [](Agent &a, const std::string &t) { return a.write_text("/proc/job_abort", t); }},
        {"root writes an abort text", root, 0,
         [](Agent &a, const std::string &t) { return a.write_text("/proc/job_abort", t); }},
        {"user writes the trace mask (0644)", user, EACCES,
         [](Agent &a, const std::string &) {
             return a.write_text("/proc/sys/portals/trace/trace_mask", "3");
         }},
        {"user reads the trace mask", user, 0,
         [](Agent &a, const std::string &) {
             return a.open("/proc/sys/portals/trace/trace_mask", O_RDONLY);
         }},
        {"root writes the trace mask", root, 0,
         [](Agent &a, const std::string &) {
             return a.write_text("/proc/sys/portals/trace/trace_mask", "3");
         }},
        {"root writes the read-only trace size (0444)", root, EACCES,
         [](Agent &a, const std::string &) {
             return a.write_text("/proc/sys/portals/trace/num_trace_entries", "1");
         }},
        {"user writes test_config (0666)", user, 0,
         [](Agent &a, const std::string &) {
             return a.write_text("/proc/ukbridge/test_config", "abcd");
         }},
        {"user opens /proc/job", user, 0,
         [](Agent &a, const std::string &) { return a.open("/proc/job", O_RDWR); }},
        {"user opens /dev/ryk", user, 0,
         [](Agent &a, const std::string &) { return a.open("/dev/ryk", O_RDWR); }},
        {"user opens /dev/ukbridge", user, 0,
         [](Agent &a, const std::string &) { return a.open("/dev/ukbridge", O_RDWR); }},
        {"user registers a service", registrant, 0,
         [](Agent &a, const std::string &) { return a.ryk(Op::RykRegister, 0x77); }},
        {"user registers as failover manager", would_be_manager, EPERM,
         [](Agent &a, const std::string &) { return a.ryk(Op::RykRegister, RYK_SVC_FAILOVER); }},
        {"user sends an event", sender, EPERM,
         [](Agent &a, const std::string &) { return a.ryk(Op::RykSend); }},
        {"root registers as failover manager", manager, 0,
         [](Agent &a, const std::string &) { return a.ryk(Op::RykRegister, RYK_SVC_FAILOVER); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(c.caller, abort_text), c.err) << c.what;

    // Anyone may read it back. (Asked by an agent: this process keeps no
    // node file open for the agents it forks to inherit.)
    EXPECT_EQ(user.call(make(Op::AbortText, jid, 0, 0, "", "lost a link")).err, 0);
}

} // namespace
