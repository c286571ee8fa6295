// The machine of the main job, phase by phase (see blade.h).
#include "blade.h"
#include "machine.h"
#include "zlpeer.h"

#include "jobfs/cgroups.h"
#include "kanto/kanto.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace sim
{

std::atomic<int> blade_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void blade_take_signals()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {
    };
    sa.sa_handler = [](int sig) { blade_stop_signal = sig; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Becomes a process of the node at root: its root for the seam, and a job
// container of its own. Returns only on failure (after saying why).
void become_node_process(const std::string &root)
{
    setenv(SR_ROOT_ENV, root.c_str(), 1);
    if (job_create(0, (int)getuid(), 0) == (jid_t)-1) {
        fprintf(stderr, "simblade: job_create on %s: %s\n", root.c_str(), strerror(errno));
        _exit(125);
    }
}

[[noreturn]] void exec_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    fprintf(stderr, "simblade: %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

namespace
{

// Read by the phases on either thread.
std::atomic<int> &stop_signal = blade_stop_signal;

constexpr int kBladeNodes = 4;
constexpr int kZlinitPort = 607;
constexpr uint64_t kApid = 1;           // the sample application's
constexpr uint64_t kCheckpointApid = 2; // the checkpointed application's
constexpr uint64_t kRestartApid = 3;    // and its restart's

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A program in its own process group with its output in a log: a process of
// the node at root, or of this host when root is empty. Whatever of its group
// is left goes with it.
class NodeProgram
{
  public:
    NodeProgram(const std::string &root, const std::vector<std::string> &argv,
                const std::string &log, const std::vector<std::string> &env = {})
    {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            int in = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                _exit(126);
            close_range(3, ~0U, 0);
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            if (!root.empty())
                become_node_process(root);
            exec_argv(argv);
        }
        if (pid_ > 0)
            setpgid(pid_, pid_);
    }
    ~NodeProgram() { stop(); }
    NodeProgram(const NodeProgram &) = delete;
    NodeProgram &operator=(const NodeProgram &) = delete;

    pid_t pid() const { return pid_; }
    // True while it runs; once it has ended, status() says how.
    bool running()
    {
        if (pid_ <= 0 || status_ != -1)
            return false;
        int st;
        if (waitpid(pid_, &st, WNOHANG) != pid_)
            return true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    int status() const { return status_; }
    // SIGTERM to the group, so that several can end side by side.
    void terminate()
    {
        if (running())
            kill(-pid_, SIGTERM);
    }
    // SIGTERM to the group, SIGKILL after grace; true when it ended on the first.
    bool stop(std::chrono::milliseconds grace = 5s)
    {
        if (pid_ <= 0)
            return true;
        bool clean = true;
        if (running()) {
            kill(-pid_, SIGTERM);
            auto end = Clock::now() + grace;
            while (running() && Clock::now() < end)
                std::this_thread::sleep_for(20ms);
            if (running()) {
                clean = false;
                kill(-pid_, SIGKILL);
                int st;
                waitpid(pid_, &st, 0);
                status_ = 128 + SIGKILL;
            }
        }
        kill(-pid_, SIGKILL); // what it left in its group
        pid_ = -1;
        return clean;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs argv as a plain program with the node's root (a tool: vdxstat), or
// of this host when root is empty, and returns its output; *status gets its
// exit status.
std::string run_tool(const std::string &root, const std::vector<std::string> &argv, int *status)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (!root.empty())
            setenv(SR_ROOT_ENV, root.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // argv[0] names the tool's mode; the program is the first word.
        execv(argv[0].c_str(), args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

// Writes each of texts into one of a node's files as one write of its own,
// on one open of the file, as a node's program does. Empty when all went in,
// else what went wrong.
std::string node_write(const std::string &root, const std::string &path,
                       const std::vector<std::string> &texts)
{
    setenv(SR_ROOT_ENV, root.c_str(), 1);
    std::string why;
    int fd = sr_open(path.c_str(), O_WRONLY);
    if (fd < 0)
        why = "open " + path + ": " + strerror(errno);
    for (size_t i = 0; fd >= 0 && why.empty() && i < texts.size(); i++)
        if (sr_write(fd, texts[i].data(), texts[i].size()) != ssize_t(texts[i].size()))
            why = "write " + path + " \"" + texts[i] + "\": " + strerror(errno);
    if (fd >= 0 && sr_close(fd) < 0 && why.empty())
        why = "close " + path + ": " + strerror(errno);
    unsetenv(SR_ROOT_ENV);
    return why;
}

// node_write in a process of its own (the seam's root is a process's), so
// that many nodes take their lines side by side. Killed if it still runs
// when it goes.
class NodeWriter
{
  public:
    NodeWriter(const std::string &root, const std::string &path,
               const std::vector<std::string> &texts)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0) {
            why_ = std::string("pipe: ") + strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            std::string why = node_write(root, path, texts);
            if (!why.empty() &&
                write(fds[1], why.data(), std::min(why.size(), size_t(PIPE_BUF))) < 0)
                _exit(2);
            _exit(why.empty() ? 0 : 1);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            why_ = std::string("fork: ") + strerror(errno);
            return;
        }
        said_ = fds[0];
    }
    ~NodeWriter()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (said_ >= 0)
            close(said_);
    }
    NodeWriter(const NodeWriter &) = delete;
    NodeWriter &operator=(const NodeWriter &) = delete;

    // Whether it has ended; *why then says what went wrong, empty when
    // everything went in.
    bool ended(std::string *why)
    {
        if (pid_ > 0) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) != pid_)
                return false;
            pid_ = -1;
            char buf[PIPE_BUF];
            ssize_t n = read(said_, buf, sizeof buf);
            if (n > 0)
                why_.assign(buf, size_t(n));
            else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
                why_ = "its writer ended with status " + std::to_string(st);
        }
        *why = why_;
        return true;
    }

  private:
    pid_t pid_ = -1;
    int said_ = -1;
    std::string why_;
};

// Whether something accepts connections on the port at the node's address.
bool serves(int nid, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr = sr_nid_addr(nid);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// One line per phase with the nodes done out of N: rewritten in place on a
// terminal, a plain line at each change otherwise.
class Progress
{
  public:
    explicit Progress(bool tty) : tty_(tty) {}

    void begin(const std::string &name, int total)
    {
        name_ = name;
        total_ = total;
        done_ = -1;
        start_ = Clock::now();
        show(0);
    }
    void show(int done)
    {
        if (done == done_)
            return;
        done_ = done;
        if (tty_)
            printf("\r\033[K  ..  %-46s %3d/%d", name_.c_str(), done, total_);
        else
            printf("  ..  %-46s %3d/%d\n", name_.c_str(), done, total_);
        fflush(stdout);
    }
    // A line said in the middle of a phase, above its progress line.
    void note(const std::string &line)
    {
        if (tty_)
            printf("\r\033[K%s\n  ..  %-46s %3d/%d", line.c_str(), name_.c_str(), done_, total_);
        else
            printf("%s\n", line.c_str());
        fflush(stdout);
    }
    void end(bool ok, const std::string &why = "")
    {
        double s = std::chrono::duration<double>(Clock::now() - start_).count();
        printf("%s  %s  %-46s %3d/%d  %.1f s%s%s\n", tty_ ? "\r\033[K" : "", ok ? "ok" : "!!",
               name_.c_str(), done_, total_, s, why.empty() ? "" : "  ", why.c_str());
        fflush(stdout);
    }

  private:
    bool tty_;
    std::string name_;
    int total_ = 0, done_ = -1;
    Clock::time_point start_;
};

// Indented detail lines under a phase.
void detail(const std::string &text)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        printf("        %s\n", line.c_str());
    fflush(stdout);
}

// Why an application failed, from its exit: the processes' exit codes and
// signals, else the first fatal message; empty when it ended well.
std::string ended_badly(const std::vector<int> &codes, const std::vector<int> &signals,
                        const std::string &fatal)
{
    std::string why;
    for (int code : codes)
        if (code)
            why += (why.empty() ? "" : ", ") + ("exit code " + std::to_string(code));
    for (int sig : signals)
        if (sig)
            why += (why.empty() ? "" : ", ") + ("killed by signal " + std::to_string(sig));
    if (why.empty() && !fatal.empty())
        why = fatal;
    return why.empty() ? "" : "the application ended with " + why;
}

// Whether every rank registered once, from the node it was placed on
// (pe_nid[rank]): empty when so, else what was amiss.
std::string misplaced(const std::vector<int> &pe_nid, const zlpeer::Transcript &t)
{
    std::vector<int> from(pe_nid.size(), -1);
    for (size_t i = 0; i < t.pe.size() && i < t.nid.size(); i++) {
        int pe = t.pe[i];
        if (pe < 0 || size_t(pe) >= pe_nid.size() || from[size_t(pe)] != -1)
            return "rank " + std::to_string(pe) +
                   " registered twice or is no rank of the application";
        from[size_t(pe)] = t.nid[i];
    }
    for (size_t r = 0; r < pe_nid.size(); r++)
        if (from[r] != pe_nid[r])
            return "rank " + std::to_string(r) +
                   (from[r] < 0 ? " never registered"
                                : " registered from nid " + std::to_string(from[r])) +
                   ", placed on nid " + std::to_string(pe_nid[r]);
    return "";
}

// The launcher's end of one application's link to the node it was launched
// on: everything the daemons send up until the exit.
class Launch
{
  public:
    explicit Launch(zlpeer::Link link, uint64_t apid = kApid) : link_(std::move(link)), apid_(apid)
    {
    }

    // Takes what has arrived, without waiting for more. Once every process
    // has registered (its inbox up) the list of them goes back down, which
    // lets them go: at once when release is true, else it is held.
    void pump(bool release)
    {
        while (!exited_ && link_.fd() >= 0) {
            if (held_ && release) {
                held_ = false;
                zlpeer::Msg conf("nidpidconf");
                conf.set_ints("nid", nid_).set_ints("pe", pe_).set_ints("pid", pid_);
                link_.send(conf);
            }
            pollfd p{link_.fd(), POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return;
            std::optional<zlpeer::Received> r = link_.next(10000);
            if (!r) {
                link_.close();
                failure_ = "the launch link to nid0 closed before the exit";
                return;
            }
            take(r->msg);
        }
    }
    bool held() const { return held_; }
    bool exited() const { return exited_; }
    // N once every process ended well; before, the processes that have
    // reported what they received (never N).
    int done(int n) const
    {
        if (exited_ && failure().empty())
            return n;
        int k = 0;
        for (size_t at = 0; (at = out_.find(" received:\n", at)) != std::string::npos; at++)
            k++;
        return std::min(k, n - 1);
    }
    // Why the application failed; empty while it runs or when it ended well.
    std::string failure() const
    {
        if (!failure_.empty() || !exited_)
            return failure_;
        return ended_badly(codes_, signals_, fatal_);
    }
    void kill() { link_.send(zlpeer::killapid_request(apid_, SIGKILL, 3)); }
    // Every process that registered: its nid, rank and pid.
    struct Pe {
        int nid, rank, pid;
    };
    std::vector<Pe> pes() const
    {
        std::vector<Pe> pes;
        for (size_t i = 0; i < nid_.size() && i < pe_.size() && i < pid_.size(); i++)
            pes.push_back({nid_[i], pe_[i], pid_[i]});
        return pes;
    }
    // What the processes printed, then what the daemons said.
    std::string said() const { return out_ + err_ + notes_; }

  private:
    void take(const zlpeer::Msg &m)
    {
        const std::string &type = m.type();
        if (type == "stdout" || type == "stderr") {
            (type == "stdout" ? out_ : err_) += m.get_base64("msgtext").value_or("");
        } else if (type == "msgfatal" || type == "msgwarn" || type == "msginfo") {
            std::string text = m.get_string("msgtext").value_or("");
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            notes_ += type + ": " + text + "\n";
            if (type == "msgfatal" && fatal_.empty())
                fatal_ = text;
        } else if (type == "nidpid") {
            const std::pair<const char *, std::vector<int> *> lists[] = {
                {"nid", &nid_}, {"pe", &pe_}, {"pid", &pid_}};
            for (auto [key, list] : lists) {
                std::vector<int> got = m.get_ints(key).value_or(std::vector<int>{});
                list->insert(list->end(), got.begin(), got.end());
            }
            held_ = true;
        } else if (type == "exported") {
            link_.send(zlpeer::Msg("exportready"));
        } else if (type == "exit") {
            codes_ = m.get_ints("exitarray").value_or(std::vector<int>{});
            signals_ = m.get_ints("sigarray").value_or(std::vector<int>{});
            exited_ = true;
            link_.close();
        }
    }

    zlpeer::Link link_;
    uint64_t apid_;
    bool held_ = false, exited_ = false;
    std::string out_, err_, notes_, fatal_, failure_;
    std::vector<int> nid_, pe_, pid_, codes_, signals_;
};

// The launcher's end of the restart tree: the first node's zlrestart
// connects and sends its nid, passes the start barrier (0 up, 0 back), and
// later sends up the tree's aggregate restart result. The answer goes back
// down the tree: 0 lets every node's restart go on, anything else (the
// aggregate itself is sent back) holds them all. Only the first node (from
// its own address) is taken.
class RestartParent
{
  public:
    explicit RestartParent(in_addr first_node) : first_node_(first_node)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listen_, 4) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RestartParent()
    {
        for (int fd : {listen_, conn_})
            if (fd >= 0)
                close(fd);
    }
    RestartParent(const RestartParent &) = delete;
    RestartParent &operator=(const RestartParent &) = delete;

    int port() const { return port_; } // 0 when it could not listen
    // Takes what has arrived, without waiting; why the tree broke off, or
    // empty.
    std::string pump()
    {
        if (!failure_.empty() || answered_)
            return failure_;
        while (conn_ < 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return "";
            if (peer.sin_addr.s_addr == first_node_.s_addr)
                conn_ = fd;
            else
                close(fd);
        }
        char buf[64];
        ssize_t r;
        while ((r = recv(conn_, buf, sizeof buf, 0)) > 0)
            in_.append(buf, size_t(r));
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            failure_ = "the first node's zlrestart left the restart tree";
        while (in_.size() >= sizeof(int32_t) && !answered_) {
            int32_t v;
            memcpy(&v, in_.data(), sizeof v);
            in_.erase(0, sizeof v);
            if (first_nid_ < 0) {
                first_nid_ = v;
            } else if (!barrier_) {
                if (v != 0)
                    return failure_ =
                               "the restart tree's start barrier came up with " + std::to_string(v);
                barrier_ = send_int(0);
            } else {
                aggregate_ = v;
                answered_ = send_int(v);
            }
        }
        if (answered_)
            failure_.clear(); // the tree closes its end once answered
        return failure_;
    }
    int first_nid() const { return first_nid_; }
    bool barrier_passed() const { return barrier_; }
    // The tree's aggregate result, once it came and was answered.
    std::optional<int> result() const
    {
        return answered_ ? std::optional<int>(aggregate_) : std::nullopt;
    }

  private:
    bool send_int(int32_t v)
    {
        if (send(conn_, &v, sizeof v, MSG_NOSIGNAL) == ssize_t(sizeof v))
            return true;
        failure_ = std::string("answering the restart tree: ") + strerror(errno);
        return false;
    }

    in_addr first_node_;
    int listen_ = -1, conn_ = -1, port_ = 0;
    std::string in_, failure_;
    int first_nid_ = -1, aggregate_ = 0;
    bool barrier_ = false, answered_ = false;
};

using Options = BladeOptions;

class BladeRun
{
  public:
    explicit BladeRun(Options o) : o_(std::move(o)), progress_(isatty(1)) {}
    ~BladeRun() { shut_down(); }

    // Runs the whole job; its exit status.
    int run()
    {
        printf("simblade: a machine of %d node%s; logs under %s\n", o_.nodes,
               o_.nodes == 1 ? "" : "s", logs_.c_str());
        bool ok = power_on() && boot_services() && beat() && show_vdx() && ping() && run_app() &&
                  (!o_.checkpoint || checkpoint_restart());
        if (ok && o_.keep)
            ok = keep_running();
        int status = ok ? 0 : 1;
        if (stop_signal) {
            printf("simblade: stopping on %s\n", sigabbrev_np(stop_signal.load()));
            status = 128 + stop_signal;
        }
        if (!shut_down() && status == 0)
            status = 1;
        printf("simblade: %s; logs under %s\n", status == 0 ? "done" : "failed", logs_.c_str());
        return status;
    }

    // The machine up and ready for launches: the nodes booted, their
    // services started and their heartbeats beating.
    bool boot() { return power_on() && boot_services() && beat(); }

    std::string launch(uint64_t apid, const std::string &program, const std::vector<int> &pe_nid,
                       std::string *out)
    {
        std::string why;
        std::optional<zlpeer::Link> link = zlpeer::Link::connect(sr_nid_addr(0), kZlinitPort, &why);
        if (!link)
            return "launching on nid0: " + why;
        if (!link->send(zlpeer::launch_request(describe(apid, program, pe_nid))))
            return "launching on nid0: the launch request was not taken";
        std::chrono::seconds wait = limit(120);
        zlpeer::Transcript t = link->run_to_exit(int(std::chrono::milliseconds(wait).count()));
        if (out)
            *out = t.out;
        if (!t.exited)
            return "no exit came back within " + std::to_string(wait.count()) + " s";
        auto fatal = t.texts.find("msgfatal");
        why = ended_badly(t.exit_codes, t.signals,
                          fatal == t.texts.end() || fatal->second.empty() ? ""
                                                                          : fatal->second.front());
        if (!why.empty())
            return why + (t.err.empty() ? "" : ": " + t.err);
        return misplaced(pe_nid, t);
    }

    bool prepare(std::string *why)
    {
        if (o_.dir.empty()) {
            char tmpl[] = "/tmp/wyrmblade.XXXXXX";
            if (!mkdtemp(tmpl)) {
                *why = std::string("mkdtemp: ") + strerror(errno);
                return false;
            }
            o_.dir = tmpl;
        }
        o_.dir = fs::absolute(o_.dir).lexically_normal().string();
        logs_ = o_.dir + "/logs";
        std::error_code ec;
        fs::create_directories(logs_, ec);
        fs::create_directories(o_.dir + "/fabric", ec);
        fs::create_directories(o_.dir + "/ipc", ec);
        if (ec) {
            *why = o_.dir + ": " + ec.message();
            return false;
        }
        return true;
    }

  private:
    int n() const { return o_.nodes; }
    // How long a step that takes base seconds on a blade may take here: the
    // work grows with the nodes, and a sanitizer build is slower.
    std::chrono::seconds limit(int base) const
    {
        return std::chrono::seconds(base * (64 + n()) / 64 * sim::slow_build_factor());
    }
    std::string root(int nid) const { return o_.dir + "/nid" + std::to_string(nid); }

    // Runs one phase until count() reaches total; false on a stop, a failure
    // that failed() names, or the limit (late() says what it waited for).
    bool phase(const std::string &name, int total, std::chrono::seconds limit,
               const std::function<int()> &count, const std::function<std::string()> &failed = {},
               const std::function<std::string()> &late = {})
    {
        progress_.begin(name, total);
        auto end = Clock::now() + limit;
        for (;;) {
            int done = count();
            progress_.show(done);
            if (done >= total) {
                progress_.end(true);
                return true;
            }
            if (stop_signal) {
                progress_.end(false, "interrupted");
                return false;
            }
            if (failed) {
                std::string why = failed();
                if (!why.empty()) {
                    progress_.end(false, why);
                    return false;
                }
            }
            if (Clock::now() > end) {
                std::string why = late ? late() : "";
                progress_.end(false, "not done in " + std::to_string(limit.count()) + " s" +
                                         (why.empty() ? "" : ": ") + why);
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    int count_nodes(const std::function<bool(int)> &done) const
    {
        int k = 0;
        for (int nid = 0; nid < n(); nid++)
            k += done(nid);
        return k;
    }

    // One process of program on each node of pe_nid, in rank order.
    static zlpeer::LaunchDescription describe(uint64_t apid, const std::string &program,
                                              const std::vector<int> &pe_nid)
    {
        zlpeer::LaunchDescription app;
        app.apid = apid;
        app.uid = int(getuid());
        app.gid = int(getgid());
        app.pe_nid = pe_nid;
        app.pe_cmd.assign(pe_nid.size(), 0);
        app.pe_cpus.assign(pe_nid.size(), 1);
        app.cmds = {{program, fs::path(program).filename().string()}};
        // The process takes its node's root for the seam from its shepherd:
        // the environment is the same on every node.
        app.env = {"PATH=/usr/bin:/bin"};
        app.file_contexts = {1, 2};
        return app;
    }

    // A node host or rykd_svcs that ended says so.
    std::string casualties()
    {
        std::string why;
        if (machine_)
            for (const sim::NodeDown &d : machine_->reap_down())
                why += (why.empty() ? "" : "; ") +
                       ("node " + std::to_string(d.nid) + " died: " + d.how);
        for (size_t nid = 0; nid < managers_.size(); nid++)
            if (managers_[nid] && !managers_[nid]->running())
                why += (why.empty() ? "" : "; ") +
                       ("rykd_svcs on node " + std::to_string(nid) + " ended with status " +
                        std::to_string(managers_[nid]->status()));
        return why;
    }

    std::vector<std::string> host_args() const
    {
        std::string last = std::to_string(n() - 1), count = std::to_string(n());
        // A node host waits for its controller's hand-off a little longer
        // than the cold start is given.
        return {"--wait-boot",
                std::to_string((limit(90) + 30s).count()),
                "--mem",
                "256M",
                "--fabric",
                o_.dir + "/fabric",
                "--ip",
                count,
                "--file",
                "/proc/halvern_vyx/nid",
                "--file",
                "/proc/halvern_vyx/cname",
                "jobfs",
                "l0chan",
                "hub=" + o_.dir + "/hub.sock",
                "nid=%n",
                "ryk",
                "wyrmnet",
                "maxnid=" + last,
                "vdxklib",
                "vdxproc",
                "ssiproc_max_nodes=" + count,
                "vdxipc",
                "node=%n",
                "nodes=" + count,
                "rm=0",
                "backup=" + std::to_string(n() > 1 ? 1 : 0),
                "dir=" + o_.dir + "/ipc",
                "vdxrmclient",
                "vdxrmserver"};
    }

    // The blade controllers cold-start the nodes; the node hosts boot on the
    // hand-off and load their modules.
    bool power_on()
    {
        sim::MachineConfig cfg;
        cfg.dir = o_.dir;
        for (int nid = 0; nid < n(); nid++)
            cfg.nids.push_back(nid);
        cfg.hub = SIM_L0HUB;
        cfg.host_args = host_args();
        cfg.log_dir = logs_;
        cfg.ready_timeout_ms = int(std::chrono::milliseconds(limit(120)).count());
        cfg.abandon = [this] { return stop_signal != 0 || abandon_; };
        machine_ = std::make_unique<sim::Machine>(cfg);

        // The command line, an option or a module with its parameters a line.
        printf("node host of each node: nodehost --nid N --root %s/nidN", o_.dir.c_str());
        for (size_t i = 0; i < cfg.host_args.size(); i++) {
            const std::string &a = cfg.host_args[i];
            bool value = i > 0 && cfg.host_args[i - 1].rfind("--", 0) == 0;
            printf("%s%s", value || a.find('=') != std::string::npos ? " " : "\n    ", a.c_str());
        }
        printf("\n");

        // The controllers wait for the node memories the hosts make.
        for (int b = 0; b * kBladeNodes < n(); b++) {
            std::vector<std::string> argv = {SIM_L0BLADE, "--dir",
                                             o_.dir + "/l0/blade" + std::to_string(b), "--images",
                                             SIM_APPLETS};
            for (int nid = b * kBladeNodes; nid < n() && nid < (b + 1) * kBladeNodes; nid++)
                argv.push_back(root(nid));
            blades_.push_back(std::make_unique<NodeProgram>(
                "", argv, logs_ + "/l0blade" + std::to_string(b) + ".log"));
        }
        // The start forks the node inits, which end with the thread that
        // forked them: it runs here, and the phases are watched beside it.
        std::atomic<int> started{-1};
        std::thread watcher([&] {
            auto failed = [&]() -> std::string {
                for (size_t b = 0; b < blades_.size(); b++)
                    if (!blades_[b]->running() && blades_[b]->status() != 0)
                        return "blade controller " + std::to_string(b) + " failed (status " +
                               std::to_string(blades_[b]->status()) + ")";
                return started == 0 ? "the nodes did not start" : "";
            };
            bool ok = phase(
                "cold start by the blade controller", n(), limit(90),
                [&] {
                    return count_nodes(
                        [&](int nid) { return fs::exists(root(nid) + "/.simnode/boot"); });
                },
                failed);
            if (ok) {
                std::string said;
                for (size_t b = 0; b < blades_.size(); b++)
                    said += read_file(logs_ + "/l0blade" + std::to_string(b) + ".log");
                detail(said);
            }
            ok = ok && phase(
                           "node kernels booted, modules loaded", n(), limit(90),
                           [&] {
                               return started == 1 ? n() : count_nodes([&](int nid) {
                                   return fs::exists(root(nid) + "/.simnode/ready");
                               });
                           },
                           [&]() -> std::string {
                               return started == 0 ? "the nodes did not start" : "";
                           });
            if (!ok)
                abandon_ = true;
        });
        started = machine_->start() ? 1 : 0;
        watcher.join();
        if (started != 1 || abandon_) {
            if (!started)
                printf("simblade: %s\n", machine_->error().c_str());
            return false;
        }
        std::string said;
        for (int nid = 0; nid < n(); nid++) {
            std::string r = root(nid);
            std::string nidtext = read_file(r + "/proc/halvern_vyx/nid"),
                        cname = read_file(r + "/proc/halvern_vyx/cname");
            while (!nidtext.empty() && nidtext.back() == '\n')
                nidtext.pop_back();
            while (!cname.empty() && cname.back() == '\n')
                cname.pop_back();
            said += "nid" + std::to_string(nid) + ": nid " + nidtext + ", cname " + cname +
                    ", on the fabric at " + inet_ntoa(sr_nid_addr(nid)) + "\n";
        }
        detail(said);
        return true;
    }

    // The node map to the Vdx modules, then each node's service manager.
    bool boot_services()
    {
        std::string map;
        for (int nid = 0; nid < n(); nid++)
            map += "n" + std::to_string(nid) + " " + inet_ntoa(sr_nid_addr(nid)) + "\n";
        // Each node takes its map and id once; then every node, up with its
        // modules loaded, learns of the others: a node's lines go in on one
        // open of its control file, the nodes side by side (n - 1 lines
        // each, so one after the other they would take n^2 calls' time).
        std::string why, refused;
        int given = 0, step = 0; // the node being given its map, and what it has had
        auto give = [&](int nid) {
            write_file(root(nid) + "/etc/rmx/node-map", map);
            for (; step < 2; step++) {
                why = step == 0
                          ? node_write(root(nid), "/proc/wmt/ssi-map", {map})
                          : node_write(root(nid), "/proc/sys/wmt/nodeid", {std::to_string(nid)});
                if (!why.empty())
                    return false;
            }
            step = 0;
            return true;
        };
        std::vector<std::unique_ptr<NodeWriter>> ups;
        // The entries appear as the node host comes to serve them.
        bool ok = phase(
            "node map given to the Vdx modules", n(), limit(30),
            [&] {
                while (given < n() && give(given))
                    given++;
                if (given < n())
                    return 0;
                for (int nid = int(ups.size()); nid < n(); nid++) {
                    std::vector<std::string> lines;
                    for (int other = 0; other < n(); other++)
                        if (other != nid)
                            lines.push_back("up " + std::to_string(other));
                    ups.push_back(
                        std::make_unique<NodeWriter>(root(nid), "/proc/vdxsib/control", lines));
                }
                int k = 0;
                for (int nid = 0; nid < n(); nid++) {
                    std::string w;
                    if (!ups[nid]->ended(&w))
                        continue;
                    if (w.empty())
                        k++;
                    else if (refused.empty())
                        refused = "nid" + std::to_string(nid) + ": " + w;
                }
                return k;
            },
            [&] { return refused.empty() ? casualties() : refused; }, [&] { return why; });
        if (!ok)
            return false;

        for (int nid = 0; nid < n(); nid++) {
            lay_out_node(nid);
            managers_.push_back(std::make_unique<NodeProgram>(
                root(nid),
                std::vector<std::string>{SIM_RYKD_SVCS, "-d", "-b", "1", "-P",
                                         std::string(SIM_SVINFOD) + " -f /etc/rykd_svcs.conf"},
                logs_ + "/nid" + std::to_string(nid) + "-rykd_svcs.log"));
        }
        ok = phase(
            "rykd_svcs started the services, zlinit serves", n(), limit(60),
            [&] {
                return count_nodes(
                    [&](int nid) { return zlinit_pid(nid) > 0 && serves(nid, kZlinitPort); });
            },
            [&] { return casualties(); });
        if (!ok)
            return false;
        std::string said;
        for (int nid = 0; nid < n(); nid++)
            said += "nid" + std::to_string(nid) + ": rykd_svcs pid " +
                    std::to_string(managers_[nid]->pid()) + " started zlinit pid " +
                    std::to_string(zlinit_pid(nid)) + ", serving " + inet_ntoa(sr_nid_addr(nid)) +
                    ":" + std::to_string(kZlinitPort) + "\n";
        detail(said);
        return true;
    }

    // What a node's root holds for its programs beyond what the node host
    // serves: the services' configuration and what zlinit reads at start.
    void lay_out_node(int nid)
    {
        std::string r = root(nid);
        write_file(r + "/etc/rykd_svcs.conf",
                   "# name  heartbeat  restart  flags  type  instance  command\n"
                   "zlinit  0  0  0  0x500  1  " SIM_ZLINIT " -r -D 0x801\n");
        write_file(r + "/proc/meminfo",
                   "MemTotal:         262144 kB\nMemFree:          131072 kB\n");
        write_file(r + "/proc/cmdline", "console=ttyS0 qvsim=1\n");
        write_file(r + "/dev/cpuset/cpus", "0-1\n");
        write_file(r + "/dev/cpuset/mems", "0\n");
        // What a launch touches: the huge-page count and the page-cache drop.
        write_file(r + "/proc/sys/vm/nr_hugepages", "0\n");
        write_file(r + "/proc/sys/vm/drop_caches", "0\n");
        for (const char *d : {"/var/log", "/var/run", "/var/spool", "/usr/sbin"})
            fs::create_directories(r + d);
        fs::copy_file(SIM_CSANODEACCT, r + "/usr/sbin/csanodeacct",
                      fs::copy_options::overwrite_existing);
        fs::permissions(r + "/usr/sbin/csanodeacct", fs::perms::owner_all);
    }

    pid_t zlinit_pid(int nid) const
    {
        int pid = 0;
        std::istringstream(read_file(root(nid) + "/var/run/zlinit.pid")) >> pid;
        return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
    }

    std::map<int, unsigned> heartbeats() const
    {
        std::map<int, unsigned> beats;
        std::istringstream in(read_file(o_.dir + "/hub.status"));
        for (std::string word; in >> word;) {
            if (word != "nid")
                continue;
            int nid;
            std::string w;
            unsigned beat;
            if (in >> nid >> w >> beat)
                beats[nid] = beat;
        }
        return beats;
    }

    bool beat()
    {
        std::map<int, unsigned> first = heartbeats();
        bool ok = phase(
            "node heartbeats beating at the hub", n(), limit(30),
            [&] {
                int k = 0;
                for (auto [nid, beat] : heartbeats())
                    k += first.count(nid) && beat != first[nid];
                return k;
            },
            [&] { return casualties(); });
        if (ok)
            detail(read_file(o_.dir + "/hub.status"));
        return ok;
    }

    bool show_vdx()
    {
        std::string out;
        bool ok = phase("vdxstat lists every node", n(), limit(30), [&] {
            int status = -1;
            out = run_tool(root(0), {SIM_VDXSTAT}, &status);
            int k = 0;
            for (int nid = 0; nid < n(); nid++)
                k += out.find("\n" + std::to_string(nid) + " ") != std::string::npos;
            return status == 0 ? k : 0;
        });
        detail(out);
        return ok;
    }

    // IPv4 over the interconnect: the first node pings the second through its
    // IP device, with a small packet and an Ethernet-sized one.
    bool ping()
    {
        if (n() < 2)
            return true;
        const unsigned lens[] = {56, 1472};
        const std::string request = root(0) + "/.simnode/ping", answer = request + ".out";
        std::string said, why;
        size_t done = 0;
        bool asked = false;
        bool ok = phase(
            "IP ping nid0 -> nid1 over the interconnect", 2, limit(30),
            [&] {
                if (done < std::size(lens) && !asked) {
                    std::error_code ec;
                    fs::remove(answer, ec);
                    std::ofstream(request + ".new") << "1 " << lens[done] << "\n";
                    fs::rename(request + ".new", request, ec);
                    asked = true;
                }
                std::string got = read_file(answer);
                if (asked && !got.empty()) {
                    asked = false;
                    if (got != "1 " + std::to_string(lens[done]) + " ok\n") {
                        why = "nid1 did not answer " + std::to_string(lens[done]) + " data bytes";
                    } else {
                        said += "nid0 (10.128.0.0) pinged nid1 (10.128.0.1) over nt: " +
                                std::to_string(lens[done]) + " data bytes, answered\n";
                        done++;
                    }
                }
                return int(done);
            },
            [&] { return why.empty() ? casualties() : why; });
        detail(said);
        return ok;
    }

    // The sample application, launched through zlinit on the first node as
    // the launcher does: the launch goes down the control tree and each
    // node's shepherd starts the node's process of it. This side answers the
    // start-up exchange, relays what the processes print and takes the exit.
    // With --fail the node goes down once every process has its inbox up and
    // waits at the start barrier, before any sends: the barrier (the list of
    // the processes) is held here until then.
    bool run_app()
    {
        std::vector<int> pe_nid;
        for (int nid = 0; nid < n(); nid++)
            pe_nid.push_back(nid);
        zlpeer::LaunchDescription app = describe(kApid, SIM_PTLRING, pe_nid);
        std::string why;
        std::optional<zlpeer::Link> link = zlpeer::Link::connect(sr_nid_addr(0), kZlinitPort, &why);
        if (link && !link->send(zlpeer::launch_request(app)))
            why = "the launch request was not taken";
        if (!link || !why.empty()) {
            printf("simblade: launching on nid0: %s\n", why.c_str());
            return false;
        }
        Launch launch(std::move(*link));
        bool failed_yet = o_.fail < 0;
        bool ok = phase(
            "sample application: ring and all-to-all", n(), limit(60),
            [&] {
                launch.pump(o_.fail < 0 || failed_yet);
                if (!failed_yet && launch.held()) {
                    failed_yet = true;
                    why = fail_node();
                }
                return launch.done(n());
            },
            [&] {
                std::string w = why.empty() ? launch.failure() : why;
                return w.empty() ? casualties() : w;
            });
        if (!launch.exited()) {
            // Whatever of it is left goes, and the exit still comes back.
            launch.kill();
            auto end = Clock::now() + 15s;
            while (!launch.exited() && launch.failure().find("closed") == std::string::npos &&
                   Clock::now() < end) {
                launch.pump(true);
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!ok && o_.fail >= 0 && failed_yet)
            printf("simblade: application killed: node %d failed while it ran\n", o_.fail);
        detail(launch.said());
        if (o_.fail >= 0 && failed_yet)
            detail(read_file(o_.dir + "/hub.status"));
        return ok;
    }

    // Node o_.fail fails: the hub tells the other nodes' agents, and the
    // node's host and everything on it end at once. Says how it ended.
    std::string fail_node()
    {
        int status = -1;
        std::string said = run_tool(
            "", {SIM_L0HUB, "ctl", "--dir", o_.dir, "inject-node-failed", std::to_string(o_.fail)},
            &status);
        while (!said.empty() && said.back() == '\n')
            said.pop_back();
        progress_.note("simblade: failing node " + std::to_string(o_.fail) + ": the hub says " +
                       (said.empty() ? "nothing" : said));
        // The node host is its init's child: it dies at once, as a node
        // does, and its init ends what was left of the node.
        pid_t init = machine_->init_pid(o_.fail);
        std::istringstream children(read_file("/proc/" + std::to_string(init) + "/task/" +
                                              std::to_string(init) + "/children"));
        for (int pid; children >> pid;)
            kill(pid, SIGKILL);
        auto end = Clock::now() + 30s;
        std::vector<sim::NodeDown> down;
        while (down.empty() && Clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            down = machine_->reap_down();
        }
        std::string how = "node " + std::to_string(o_.fail) + " failed";
        for (const sim::NodeDown &d : down)
            how = "node " + std::to_string(d.nid) + " died: " + d.how;
        progress_.note("simblade: " + how);
        return how;
    }

    // With --checkpoint: a second application (one counting process a node)
    // is checkpointed while it runs, each process's context written by the
    // checkpoint package into a directory every node sees, and ended. Then
    // it restarts through zlinit as the launcher restarts an application:
    // zlrestart is every process's program, the first process of each node
    // joins the restart tree (mirroring the launch's fan-out, the launcher at
    // its top) and runs cr_restart on the node's context; the tree carries
    // every node's result up here and the answer back down, and the restored
    // processes count on from their saved steps and exit. With --bad-context
    // a node's context is spoilt: its restart fails, the result says so, and
    // every node holds its restart until the application is killed.
    bool checkpoint_restart()
    {
        const std::string contexts = o_.dir + "/ckpt";
        std::string why = lay_out_restart(contexts);
        if (!why.empty()) {
            printf("simblade: preparing the checkpoint: %s\n", why.c_str());
            return false;
        }
        std::vector<int> pe_nid;
        for (int nid = 0; nid < n(); nid++)
            pe_nid.push_back(nid);
        std::optional<Launch> app =
            start_launch(describe(kCheckpointApid, SIM_CKPTCOUNT, pe_nid), &why);
        if (!app) {
            printf("simblade: launching on nid0: %s\n", why.c_str());
            return false;
        }
        auto count_said = [](const std::string &text, const std::string &what) {
            int k = 0;
            for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
                k++;
            return k;
        };
        auto app_failed = [&](Launch &l) {
            std::string w =
                l.exited() && l.failure().empty() ? "the application ended of itself" : l.failure();
            return w.empty() ? casualties() : w;
        };
        bool ok = phase(
            "checkpointed application: every process counting", n(), limit(60),
            [&] {
                app->pump(true);
                return std::min(count_said(app->said(), ": counting\n"), n());
            },
            [&] { return app_failed(*app); });

        // One process at a time, each on its node, while the others count on.
        std::vector<Launch::Pe> pes = app->pes();
        size_t saved = 0;
        ok = ok &&
             phase(
                 "checkpoint of every process by cr_checkpoint", n(), limit(60),
                 [&] {
                     app->pump(true);
                     if (saved < pes.size() && why.empty()) {
                         const Launch::Pe &pe = pes[saved];
                         int status = -1;
                         std::string said =
                             run_tool(root(pe.nid),
                                      {SIM_CR_CHECKPOINT, "-f", context_file(contexts, pe.rank),
                                       std::to_string(pe.pid)},
                                      &status);
                         if (status != 0)
                             why = "cr_checkpoint of rank " + std::to_string(pe.rank) + " on nid " +
                                   std::to_string(pe.nid) + ": " + (said.empty() ? "failed" : said);
                         else
                             saved++;
                     }
                     return int(saved);
                 },
                 [&] { return why.empty() ? app_failed(*app) : why; });
        // The checkpointed application ends as the launcher ends one.
        bool killed = false;
        ok = ok && phase(
                       "application ended after its checkpoint", n(), limit(30),
                       [&] {
                           if (!killed) {
                               app->kill();
                               killed = true;
                           }
                           app->pump(true);
                           return app->exited() ? n() : 0;
                       },
                       [&]() -> std::string {
                           std::string w = app->exited() ? "" : app->failure();
                           return w.empty() ? casualties() : w;
                       });
        if (!ok) {
            end_launch(*app);
            detail(app->said());
            return false;
        }
        std::string said;
        for (const Launch::Pe &pe : pes) {
            std::string state = read_file(context_file(contexts, pe.rank));
            said += fs::path(context_file(contexts, pe.rank)).filename().string() + ": " +
                    state.substr(state.rfind("rank ") == std::string::npos ? state.size()
                                                                           : state.rfind("rank "));
        }
        detail(app->said() + said);
        app.reset();
        if (o_.bad_context >= 0) {
            for (const Launch::Pe &pe : pes)
                if (pe.nid == o_.bad_context) {
                    std::string file = context_file(contexts, pe.rank), text = read_file(file);
                    write_file(file, "fail" + text.substr(std::min(text.find('\n'), text.size())));
                }
            printf("simblade: the context of nid%d is spoilt: its restart fails\n", o_.bad_context);
        }
        return restart_through_zlrestart(contexts, pe_nid);
    }

    // The restart itself (see checkpoint_restart).
    bool restart_through_zlrestart(const std::string &contexts, const std::vector<int> &pe_nid)
    {
        RestartParent parent(sr_nid_addr(pe_nid.front()));
        int tree_port = free_tree_port();
        if (parent.port() == 0 || tree_port == 0) {
            printf("simblade: no port for the restart tree\n");
            return false;
        }
        zlpeer::LaunchDescription how = describe(kRestartApid, SIM_NODEPE, pe_nid);
        how.cmds = {{SIM_NODEPE, "nodepe", SIM_ZLRESTART, "-I", "127.0.0.1", "-P",
                     std::to_string(parent.port()), "-p", std::to_string(tree_port), "-a",
                     std::to_string(kCheckpointApid), contexts}};
        // cr_restart is the checkpoint package's, found by PATH.
        how.env = {"PATH=" + o_.dir + "/bin:/usr/bin:/bin"};
        std::string why;
        std::optional<Launch> restart = start_launch(how, &why);
        if (!restart) {
            printf("simblade: launching the restart on nid0: %s\n", why.c_str());
            return false;
        }
        auto log_has = [&](int nid, const std::string &what) {
            return read_file(root(nid) + "/tmp/zlrestart.log").find(what) != std::string::npos;
        };
        auto broke = [&]() -> std::string {
            std::string w = parent.pump();
            if (w.empty())
                w = restart->exited() ? "the restart ended early: " + restart->failure()
                                      : restart->failure();
            return w.empty() ? casualties() : w;
        };
        // A node is in once its first process has passed the tree's start
        // barrier and become cr_restart; the barrier needs the launcher's 0.
        bool ok = phase(
            "restart: zlrestart tree up to the launcher", n(), limit(60),
            [&] {
                restart->pump(true);
                parent.pump();
                return count_nodes(
                    [&](int nid) { return log_has(nid, "zlrestart: cr_restart file"); });
            },
            broke);
        ok = ok && phase(
                       "restart results up the tree, the answer down", 1, limit(60),
                       [&] {
                           restart->pump(true);
                           parent.pump();
                           return parent.result() ? 1 : 0;
                       },
                       broke);
        if (!ok) {
            end_launch(*restart);
            detail(restart->said());
            return false;
        }
        int result = *parent.result();
        printf("simblade: the launcher received restart result %d from nid%d and answered %d\n",
               result, parent.first_nid(), result);
        if (result != 0)
            return hold_failed_restart(*restart, contexts, result);

        ok = phase(
            "restarted application counts on and exits", n(), limit(60),
            [&] {
                restart->pump(true);
                if (restart->exited() && restart->failure().empty())
                    return n();
                std::string said = restart->said();
                return std::min(count_nodes([&](int nid) {
                                    return said.find("on nid " + std::to_string(nid) +
                                                     ": counted on to step") != std::string::npos;
                                }),
                                n() - 1);
            },
            [&] {
                std::string w = restart->failure();
                return w.empty() ? casualties() : w;
            });
        if (!ok)
            end_launch(*restart);
        detail(restart->said() +
               (ok ? "the exit came back through the launcher: every process ended with status 0\n"
                   : ""));
        return ok;
    }

    // Where a node's restart stands, from its zlrestart log: whether its own
    // restart failed, and whether it holds: its hook has reported and has no
    // acknowledgement, and (on the first node and where its own restart
    // failed) the log is kept beside the contexts.
    struct RestartHold {
        bool failed_here = false;
        bool holds = false;
    };
    RestartHold restart_hold(int nid) const
    {
        std::string log = read_file(root(nid) + "/tmp/zlrestart.log");
        const std::string local = "zlrestart: local restart result ";
        size_t at = log.find(local);
        RestartHold h;
        h.failed_here = at != std::string::npos && log.compare(at + local.size(), 2, "0\n") != 0;
        bool kept = log.find(" bytes copied to ") != std::string::npos ||
                    log.find("cr_inet: creat failed") != std::string::npos;
        h.holds = log.find("zlrestart+: sending restart result") != std::string::npos &&
                  log.find("zlrestart+: restart ack") == std::string::npos &&
                  (kept || !(h.failed_here || nid == 0));
        return h;
    }

    // A failed restart: shown held on every node, then the application is
    // killed.
    bool hold_failed_restart(Launch &restart, const std::string &contexts, int result)
    {
        phase(
            "failed restart held on every node", n(), limit(60),
            [&] {
                restart.pump(true);
                return count_nodes([&](int nid) { return restart_hold(nid).holds; });
            },
            [&] {
                std::string w = restart.exited() ? "the restart ended: " + restart.failure() : "";
                return w.empty() ? casualties() : w;
            });
        std::string where, kept;
        for (int nid = 0; nid < n(); nid++)
            if (restart_hold(nid).failed_here)
                where += (where.empty() ? "nid" : ", nid") + std::to_string(nid);
        std::error_code ec;
        std::vector<std::string> logs;
        for (const auto &e : fs::directory_iterator(contexts, ec))
            if (e.path().filename().string().rfind("zlrestart.log.", 0) == 0)
                logs.push_back(e.path().filename().string());
        std::sort(logs.begin(), logs.end());
        for (const std::string &log : logs)
            kept += " " + log;
        printf("simblade: restart failed (result %d) on %s; logs kept:%s\n", result,
               where.empty() ? "no node known" : where.c_str(),
               kept.empty() ? " none" : kept.c_str());
        end_launch(restart);
        printf("simblade: the held restart was killed%s\n",
               restart.exited() ? "" : " (no exit came back)");
        detail(restart.said());
        return false;
    }

    // Kills what is left of an application and waits a while for its exit.
    static void end_launch(Launch &l)
    {
        if (!l.exited())
            l.kill();
        auto end = Clock::now() + 15s;
        while (!l.exited() && l.failure().find("closed") == std::string::npos &&
               Clock::now() < end) {
            l.pump(true);
            std::this_thread::sleep_for(20ms);
        }
    }

    static std::string context_file(const std::string &contexts, int rank)
    {
        return contexts + "/context." + std::to_string(rank);
    }

    // What a restart needs beyond a launch: the contexts' directory, the
    // checkpoint package's restart command, and zlrestart where its hooks
    // name it on every node, with the node's /tmp for its log.
    std::string lay_out_restart(const std::string &contexts)
    {
        std::error_code ec;
        fs::create_directories(contexts, ec);
        fs::create_directories(o_.dir + "/bin", ec);
        fs::remove(o_.dir + "/bin/cr_restart", ec);
        fs::create_symlink(SIM_CR_RESTART, o_.dir + "/bin/cr_restart", ec);
        for (int nid = 0; nid < n() && !ec; nid++) {
            fs::create_directories(root(nid) + "/usr/sbin", ec);
            fs::create_directories(root(nid) + "/tmp", ec);
            fs::remove(root(nid) + "/usr/sbin/zlrestart", ec);
            fs::create_symlink(SIM_ZLRESTART, root(nid) + "/usr/sbin/zlrestart", ec);
        }
        return ec ? ec.message() : "";
    }

    // A port every node's address has free, for the restart tree.
    int free_tree_port() const
    {
        for (int port = 6170; port < 6270; port++) {
            bool free = true;
            for (int nid = 0; nid < n() && free; nid++) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(uint16_t(port));
                a.sin_addr = sr_nid_addr(nid);
                free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                if (fd >= 0)
                    close(fd);
            }
            if (free)
                return port;
        }
        return 0;
    }

    // Sends a launch to zlinit on nid0; the link it goes on, or none with *why.
    std::optional<Launch> start_launch(const zlpeer::LaunchDescription &app, std::string *why)
    {
        std::optional<zlpeer::Link> link = zlpeer::Link::connect(sr_nid_addr(0), kZlinitPort, why);
        if (!link)
            return std::nullopt;
        if (!link->send(zlpeer::launch_request(app))) {
            *why = "the launch request was not taken";
            return std::nullopt;
        }
        return std::optional<Launch>(std::in_place, std::move(*link), app.apid);
    }

    bool keep_running()
    {
        printf("\nThe machine keeps running until Ctrl-C. To reach node N:\n"
               "  its root:           %s/nidN\n"
               "  its programs:       %s=%s/nidN PROGRAM  (vdxstat: %s)\n"
               "  a shell on it:      %s --on %s/nidN /bin/bash\n",
               o_.dir.c_str(), SR_ROOT_ENV, o_.dir.c_str(), SIM_VDXSTAT, self_.c_str(),
               o_.dir.c_str());
        fflush(stdout);
        while (!stop_signal) {
            std::string why = casualties();
            if (!why.empty()) {
                printf("simblade: %s\n", why.c_str());
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        // The way a kept machine is meant to end.
        printf("simblade: stopping the kept machine on %s\n", sigabbrev_np(stop_signal.load()));
        stop_signal = 0;
        return true;
    }

  public:
    // Stops everything in the reverse of its start; true when all ended cleanly.
    bool shut_down()
    {
        if (down_)
            return clean_;
        down_ = true;
        bool clean = true;
        if (machine_) {
            progress_.begin("shut down", n());
            std::vector<bool> was_running;
            for (auto &m : managers_) {
                was_running.push_back(m->running());
                m->terminate();
            }
            for (size_t i = 0; i < managers_.size(); i++)
                clean = managers_[i]->stop(limit(5)) && was_running[i] && clean;
            std::string ended = end_node_processes();
            if (!ended.empty())
                progress_.note("simblade: " + ended);
            clean = machine_->stop() && clean;
            // The logs stay; the nodes' memories (tens of MB each) go.
            std::error_code ec;
            for (int nid = 0; nid < n(); nid++)
                fs::remove(root(nid) + "/.simnode/memory", ec);
            progress_.show(n());
            progress_.end(clean, clean ? "" : "not every part ended cleanly (see the logs)");
        }
        for (auto &b : blades_)
            b->stop(1s);
        clean_ = clean;
        return clean;
    }

    std::string self_;

  private:
    // What is still in the nodes' job containers a while after their
    // services have stopped (a shepherd winding up after its application,
    // say) ends as it would when the node's power goes: SIGTERM, then SIGKILL
    // to what stays. Says what it ended; empty when nothing was left.
    std::string end_node_processes()
    {
        auto members = [&] {
            std::vector<std::pair<int, int>> left; // nid, pid
            for (int nid = 0; nid < n(); nid++)
                for (int pid : jobfs::node_members(root(nid)))
                    left.emplace_back(nid, pid);
            return left;
        };
        std::vector<std::pair<int, int>> left;
        for (auto end = Clock::now() + limit(2); !(left = members()).empty() && Clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        if (left.empty())
            return "";
        std::string said =
            std::to_string(left.size()) + " process" + (left.size() == 1 ? "" : "es");
        constexpr size_t kNamed = 8;
        for (size_t i = 0; i < left.size() && i < kNamed; i++) {
            auto [nid, pid] = left[i];
            std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            said += (i ? ", " : ": ") +
                    ("nid" + std::to_string(nid) + " " + comm + " " + std::to_string(pid));
        }
        if (left.size() > kNamed)
            said += ", ...";
        for (int sig : {SIGTERM, SIGKILL}) {
            for (auto [nid, pid] : members())
                kill(pid, sig);
            auto end = Clock::now() + limit(5);
            while (!members().empty() && Clock::now() < end)
                std::this_thread::sleep_for(20ms);
            if (members().empty())
                break;
        }
        return "ended what was left on the nodes: " + said;
    }

    Options o_;
    Progress progress_;
    std::string logs_;
    std::unique_ptr<sim::Machine> machine_;
    std::vector<std::unique_ptr<NodeProgram>> blades_;
    std::vector<std::unique_ptr<NodeProgram>> managers_;
    std::atomic<bool> abandon_{false};
    bool down_ = false, clean_ = true;
};

} // namespace

struct Blade::Impl : BladeRun {
    using BladeRun::BladeRun;
};

Blade::Blade(BladeOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}
Blade::~Blade() = default;
bool Blade::prepare(std::string *why)
{
    return impl_->prepare(why);
}
void Blade::set_self(const std::string &self)
{
    impl_->self_ = self;
}
int Blade::run()
{
    return impl_->run();
}
bool Blade::boot()
{
    return impl_->boot();
}
std::string Blade::launch(uint64_t apid, const std::string &program, const std::vector<int> &pe_nid,
                          std::string *out)
{
    return impl_->launch(apid, program, pe_nid, out);
}
bool Blade::shut_down()
{
    return impl_->shut_down();
}

} // namespace sim
