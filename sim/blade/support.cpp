// What the main job's phases run with: programs on the nodes and on this
// host, writes into a node's files, and the lines that show the phases.
#include "blade_run.h"

#include "sysroot/sysroot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim::mainjob
{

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

NodeProgram::NodeProgram(const std::string &root, const std::vector<std::string> &argv,
                         const std::string &log, const std::vector<std::string> &env)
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

// True while it runs; once it has ended, status() says how.
bool NodeProgram::running()
{
    if (pid_ <= 0 || status_ != -1)
        return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) != pid_)
        return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

// SIGTERM to the group, so that several can end side by side.
void NodeProgram::terminate()
{
    if (running())
        kill(-pid_, SIGTERM);
}

// SIGTERM to the group, SIGKILL after grace; true when it ended on the first.
bool NodeProgram::stop(std::chrono::milliseconds grace)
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

NodeWriter::NodeWriter(const std::string &root, const std::string &path,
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
        if (!why.empty() && write(fds[1], why.data(), std::min(why.size(), size_t(PIPE_BUF))) < 0)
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

NodeWriter::~NodeWriter()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (said_ >= 0)
        close(said_);
}

// Whether it has ended; *why then says what went wrong, empty when
// everything went in.
bool NodeWriter::ended(std::string *why)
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

void Progress::begin(const std::string &name, int total)
{
    name_ = name;
    total_ = total;
    done_ = -1;
    start_ = Clock::now();
    show(0);
}

void Progress::show(int done)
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
void Progress::note(const std::string &line)
{
    if (tty_)
        printf("\r\033[K%s\n  ..  %-46s %3d/%d", line.c_str(), name_.c_str(), done_, total_);
    else
        printf("%s\n", line.c_str());
    fflush(stdout);
}

void Progress::end(bool ok, const std::string &why)
{
    double s = std::chrono::duration<double>(Clock::now() - start_).count();
    printf("%s  %s  %-46s %3d/%d  %.1f s%s%s\n", tty_ ? "\r\033[K" : "", ok ? "ok" : "!!",
           name_.c_str(), done_, total_, s, why.empty() ? "" : "  ", why.c_str());
    fflush(stdout);
}

// Indented detail lines under a phase.
void detail(const std::string &text)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        printf("        %s\n", line.c_str());
    fflush(stdout);
}

} // namespace sim::mainjob
