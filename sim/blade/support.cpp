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
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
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

void NodeProgram::kill_group()
{
    if (running())
        kill(-pid_, SIGKILL);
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

namespace
{

// A process's start time and whether it still runs, from its stat line.
bool running_since(pid_t pid, unsigned long long *start)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return false;
    std::istringstream in(stat.substr(paren + 1));
    std::string field, state;
    in >> state;
    // The start time is the 22nd field; the state was the 3rd.
    for (int i = 4; i < 22 && in >> field;)
        i++;
    return (in >> *start) && state != "Z" && state != "X";
}

} // namespace

void ProcessSet::add(pid_t pid)
{
    unsigned long long start;
    if (running_since(pid, &start))
        known_.emplace(pid, start);
}

std::vector<pid_t> ProcessSet::alive()
{
    std::vector<pid_t> now;
    for (size_t seen = 0; seen != known_.size();) {
        seen = known_.size();
        now.clear();
        std::vector<pid_t> found;
        for (auto [pid, start] : known_) {
            unsigned long long s;
            if (!running_since(pid, &s) || s != start)
                continue;
            now.push_back(pid);
            std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                  std::to_string(pid) + "/children"));
            for (pid_t child; children >> child;)
                found.push_back(child);
        }
        for (pid_t child : found)
            if (!known_.count(child))
                add(child);
    }
    return now;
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

int pool_size()
{
    return 4 * int(std::max(1u, std::thread::hardware_concurrency()));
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

Listeners tcp_listeners()
{
    // A local address is the address's bytes read as a host word, the port
    // a plain number; state 0A is LISTEN.
    Listeners found;
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned a = 0, p = 0, state = 0;
        unsigned long inode = 0;
        if (sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &a, &p,
                   &state, &inode) == 4 &&
            state == 0x0A)
            found[{a, int(p)}].insert(inode);
    }
    return found;
}

bool listens(const Listeners &l, pid_t pid, in_addr addr, int port)
{
    auto it = l.find({addr.s_addr, port});
    if (pid <= 0 || it == l.end())
        return false;
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = fs::read_symlink(fd.path(), ec).string();
        unsigned long inode;
        if (!ec && sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 && it->second.count(inode))
            return true;
    }
    return false;
}

namespace
{

constexpr size_t kShortDetail = 24; // a longer detail shows only its head on the screen
constexpr size_t kDetailHead = 8;
constexpr std::chrono::milliseconds kRedraw = 250ms, kLineEvery = 1s, kQuietLine = 10s;

std::string vformat(const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        vsnprintf(s.data(), s.size() + 1, fmt, again);
    va_end(again);
    return s;
}

std::string seconds(double s)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

} // namespace

Console::~Console()
{
    if (file_)
        fclose(file_);
}

bool Console::open_transcript(const std::string &path, std::string *why)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    setvbuf(f, nullptr, _IOLBF, 0);
    if (file_)
        fclose(file_);
    file_ = f;
    path_ = path;
    return true;
}

void Console::screen(const std::string &text)
{
    if (active_ && tty_)
        fputs("\r\033[K", stdout);
    fputs(text.c_str(), stdout);
    if (active_ && tty_)
        fputs(progress_line().c_str(), stdout);
    fflush(stdout);
}

void Console::record(const std::string &text)
{
    if (file_)
        fputs(text.c_str(), file_);
}

void Console::say(const std::string &line)
{
    screen(line + "\n");
    record(line + "\n");
}

void Console::sayf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    say(line);
}

void Console::detail(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back("        " + line + "\n");
    std::string shown;
    for (size_t i = 0; i < lines.size(); i++) {
        record(lines[i]);
        if (lines.size() <= kShortDetail || i < kDetailHead)
            shown += lines[i];
    }
    if (lines.size() > kShortDetail)
        shown += "        ... " + std::to_string(lines.size() - kDetailHead) + " more lines in " +
                 (path_.empty() ? "the transcript" : path_) + "\n";
    screen(shown);
}

std::string Console::progress_line() const
{
    char buf[160];
    snprintf(buf, sizeof buf, "  ..  %-46s %3d/%-3d %6.1f of %lld s", name_.c_str(),
             std::max(done_, 0), total_,
             std::chrono::duration<double>(Clock::now() - start_).count(),
             (long long)limit_.count());
    return buf;
}

void Console::begin(const std::string &name, int total, std::chrono::seconds limit)
{
    name_ = name;
    total_ = total;
    limit_ = limit;
    done_ = 0;
    start_ = Clock::now();
    std::string line = progress_line();
    record(line + "\n");
    fputs((tty_ ? line : line + "\n").c_str(), stdout);
    fflush(stdout);
    active_ = true;
    drawn_ = lined_ = start_;
    pending_ = false;
    if (rows_.empty())
        first_ = start_;
}

void Console::show(int done)
{
    auto now = Clock::now();
    bool changed = done != done_;
    pending_ = pending_ || changed;
    done_ = done;
    if (tty_ && (changed || now - drawn_ >= kRedraw)) {
        printf("\r\033[K%s", progress_line().c_str());
        fflush(stdout);
        drawn_ = now;
    }
    // The transcript (and a screen that is no terminal) gets a line at most
    // each second while nodes come in, and one now and then while none
    // does, so that it shows the phase alive.
    if ((pending_ && now - lined_ >= kLineEvery) || now - lined_ >= kQuietLine) {
        std::string line = progress_line() + "\n";
        record(line);
        if (!tty_) {
            fputs(line.c_str(), stdout);
            fflush(stdout);
        }
        lined_ = now;
        pending_ = false;
    }
}

void Console::end(bool ok, const std::string &why)
{
    double s = std::chrono::duration<double>(Clock::now() - start_).count();
    char buf[160];
    snprintf(buf, sizeof buf, "  %s  %-46s %3d/%-3d %8s", ok ? "ok" : "!!", name_.c_str(),
             std::max(done_, 0), total_, seconds(s).c_str());
    std::string line = buf + (why.empty() ? "" : "  " + why) + "\n";
    if (tty_ && active_)
        fputs("\r\033[K", stdout);
    active_ = false;
    fputs(line.c_str(), stdout);
    fflush(stdout);
    record(line);
    rows_.push_back({name_, std::max(done_, 0), total_, s, ok});
}

void Console::summary()
{
    if (rows_.empty())
        return;
    char head[160];
    snprintf(head, sizeof head, "\n      %-46s  nodes      time\n", "phase");
    std::string text = head;
    for (const Row &r : rows_) {
        char buf[160];
        snprintf(buf, sizeof buf, "  %s  %-46s %3d/%-3d %8s\n", r.ok ? "ok" : "!!", r.name.c_str(),
                 r.done, r.total, seconds(r.seconds).c_str());
        text += buf;
    }
    double all = std::chrono::duration<double>(Clock::now() - first_).count();
    char buf[160];
    snprintf(buf, sizeof buf, "      %-46s %7s %8s\n", "in all", "", seconds(all).c_str());
    text += buf;
    screen(text);
    record(text);
}

} // namespace sim::mainjob
