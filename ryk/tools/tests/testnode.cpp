/*
 * Runs a simulated machine for tests, starts programs against one of its nodes and exchanges
 * events through that node's /dev/ryk. Machine fills in its configuration, hands it to
 * sim::Machine and reads the hub's status file to learn how the nodes are doing. Program and
 * Listener both take a node's root path from Machine and pass it on in the environment: Program
 * sets it in its child, Listener in the test process before each device call. Program's output
 * goes to files, which can be read while it runs or afterwards.
 */
#include "testnode.h"

#include "kanto/kanto.h"
#include "sysroot/sysroot.h"

#include "testsupport/child.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testnode
{

// The path is where the pids controller of cgroup v1 is usually mounted, so a host with only
// cgroup v2 normally gives false even for root.
bool can_run_programs()
{
    return geteuid() == 0 && fs::exists("/sys/fs/cgroup/pids");
}

Machine::Machine(std::vector<int> nids) : tmp_("rykn")
{
    // cfg_ has to be complete before m_ is built from it below. It also keeps the node list, whose
    // size start compares with the hub's report.
    cfg_.dir = dir();
    cfg_.nids = std::move(nids);
    cfg_.hub = L0HUB;
    cfg_.host_args = {"--mem",
                      "64M",
                      "--file",
                      "/proc/halvern_vyx/nid",
                      "jobfs",
                      "l0chan",
                      "hub=" + dir() + "/hub.sock",
                      "nid=%n",
                      "ryk"};
    m_ = std::make_unique<sim::Machine>(cfg_);
}

Machine::~Machine()
{
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a destructor.
    EXPECT_TRUE(m_->stop());
}

bool Machine::start()
{
    if (!m_->start())
        return false;
    // Ready once the hub has every node's node word given and mesh filled.
    return eventually([&] { return heartbeats().size() == cfg_.nids.size(); });
}

// Returns the exit status of the control command. said, if given, receives its stderr first and
// then its stdout.
int Machine::hub_ctl(const std::string &args, std::string *said) const
{
    auto r = testsupport::run_words(L0HUB, "ctl --dir " + dir() + " " + args);
    if (said)
        *said = r.err + r.out;
    return r.status;
}

std::map<int, unsigned> Machine::heartbeats() const
{
    std::map<int, unsigned> beats;
    std::ifstream in(m_->hub_status());
    std::string word;
    // Skips word by word to each "nid", then takes the number, one label and the count: "nid 3
    // beat 12" stores 12 under 3.
    while (in >> word) {
        if (word != "nid")
            continue;
        int nid;
        std::string w;
        unsigned beat;
        in >> nid >> w >> beat;
        beats[nid] = beat;
    }
    return beats;
}

std::map<int, unsigned long> Machine::frames_up() const
{
    std::map<int, unsigned long> ups;
    std::ifstream in(m_->hub_status());
    for (std::string line; std::getline(in, line);) {
        int nid;
        unsigned long up;
        // The starred fields must match but are neither stored nor counted, so a result of 2 means
        // that both nid and up were read. Other lines are passed over.
        if (sscanf(line.c_str(), "nid %d beat %*u rate %*f up %lu", &nid, &up) == 2)
            ups[nid] = up;
    }
    return ups;
}

Program::Program(const Machine &m, int nid, const std::vector<std::string> &argv,
                 const std::vector<std::string> &env)
{
    // Shared by all Program objects in the process, so no two of them write to the same files.
    static int seq;
    int n = seq++;
    out_ = m.file("prog" + std::to_string(n) + ".out");
    err_ = m.file("prog" + std::to_string(n) + ".err");
    std::string root = m.root(nid);
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        setenv(SR_ROOT_ENV, root.c_str(), 1);
        // putenv keeps the pointer it is given, hence the copy. These entries come after the root
        // is set, so one of them may replace it.
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Must follow the dup2 calls: it closes the three originals along with everything
        // inherited from the test, leaving 0 to 2.
        close_range(3, ~0U, 0);
        // A blocked-signal mask survives fork and exec, so it is cleared to keep the test's mask
        // from reaching the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (job_create(0, (int)getuid(), 0) == (jid_t)-1) {
            fprintf(stderr, "job_create: %s\n", strerror(errno));
            // 125 means that no job could be made and 127 that the exec failed; the reason is in
            // the err file, as stderr is already redirected.
            _exit(125);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror(args[0]);
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and the destructor
    // can signal it.
    setpgid(pid_, pid_);
}

Program::~Program()
{
    if (pid_ > 0) {
        // The negative number reaches the whole group, including children that outlived the
        // program. waitpid is only for a program that wait has not reaped yet.
        kill(-pid_, SIGKILL);
        if (status_ == -1)
            waitpid(pid_, nullptr, 0);
    }
}

// Returns the exit code, 128 plus the signal number (137 for SIGKILL), or -1 if the program still
// runs at the limit. The status is kept because a process can be reaped only once.
int Program::wait(std::chrono::milliseconds limit)
{
    if (status_ != -1)
        return status_;
    bool done = eventually(
        [&] {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return r == pid_;
        },
        limit);
    return done ? status_ : -1;
}

bool Program::running()
{
    // A call that finds the program ended also reaps it and stores the status, so a later wait
    // still returns it.
    return wait(0ms) == -1;
}

std::string Program::out() const
{
    return read_file(out_);
}

std::string Program::err() const
{
    return read_file(err_);
}

vk_service_id_t any_filter()
{
    vk_service_id_t f{};
    f.svid_inst = VK_SVID_INST_ANY;
    f.svid_type = VK_SVID_TYPE_ANY;
    f.svid_node.vk_node_flat = VK_NODE_ANY_FLAT;
    return f;
}

vk_service_id_t svid(uint32_t inst, uint32_t type, uint64_t node)
{
    vk_service_id_t id{};
    id.svid_inst = inst;
    id.svid_type = type;
    id.svid_node.vk_node_flat = node;
    return id;
}

// Each call names the node root again: this process may talk to several.
Listener::Listener(const Machine &m, int nid) : root_(m.root(nid))
{
    setenv(SR_ROOT_ENV, root_.c_str(), 1);
    fd_ = sr_open("/dev/ryk", O_RDWR);
}

Listener::~Listener()
{
    if (fd_ >= 0) {
        setenv(SR_ROOT_ENV, root_.c_str(), 1);
        sr_close(fd_);
    }
}

int Listener::ioctl(unsigned long cmd, void *arg)
{
    setenv(SR_ROOT_ENV, root_.c_str(), 1);
    return sr_ioctl(fd_, cmd, arg);
}

int Listener::subscribe(int code, vk_service_id_t filter)
{
    ryk_sub_req req{};
    req.code = code;
    req.filter = filter;
    return ioctl(RYK_IOC_SUBSCRIBE, &req);
}

int Listener::send(int code, vk_service_id_t target, const std::string &data)
{
    vk_event_t ev{};
    ev.ev_id = code;
    ev.ev_gen = target;
    ev.ev_src.svid_node.vk_node_flat = VK_NODE_EMPTY_FLAT;
    ev.ev_len = (int32_t)data.size();
    memcpy(ev.ev_data, data.data(), data.size());
    return ioctl(RYK_IOC_SEND, &ev);
}

uint64_t Listener::node()
{
    uint64_t n = 0;
    ioctl(RYK_IOC_GET_NODEID, &n);
    return n;
}

// Moves what is queued into seen_ and returns everything received so far, so looking for one code
// does not lose events with another.
const std::vector<vk_event_t> &Listener::events()
{
    while (ioctl(RYK_IOC_CHECK_MESSAGE, nullptr) > 0) {
        vk_event_t ev{};
        if (ioctl(RYK_IOC_GET_MESSAGE, &ev) != 0)
            break;
        seen_.push_back(ev);
    }
    return seen_;
}

std::vector<vk_event_t> Listener::of(int code, uint32_t type)
{
    std::vector<vk_event_t> got;
    // A type of 0 matches every type.
    for (const vk_event_t &ev : events())
        if (ev.ev_id == code && (type == 0 || ev.ev_gen.svid_type == type))
            got.push_back(ev);
    return got;
}

bool Listener::wait_count(int code, uint32_t type, size_t n, std::chrono::milliseconds limit)
{
    // Counts from the creation of the Listener, not from this call: with n = 2, one earlier event
    // and one new one are enough.
    return eventually([&] { return of(code, type).size() >= n; }, limit);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two entries.
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

} // namespace testnode
