/*
 * A simulated node running a real zlinit: a node root laid out as the daemon
 * expects it (nid files, /proc/meminfo, /proc/cmdline, the top cpuset, hosts
 * of every node, the accounting program's stand-in) and the daemon started in
 * the foreground on it, logging to <root>/zlinit.out, beside a node host
 * that serves the node's job containers. Stopping it (or the fixture going)
 * ends the daemon; the fixture going ends the node host and every process
 * left on the node. On a node of a simulated machine (ownHost false) the
 * machine's node host serves the root and outlives the fixture.
 */
#ifndef ZORL_ZLNODE_H
#define ZORL_ZLNODE_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <netblock.h>
#include <sysroot/sysroot.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zltest
{

/*
 * Nids for one test process: tests running side by side each bind their own
 * loopback addresses on port 607, so each process takes a block of addresses
 * of its own (its machine's, when it has one) and its own range in it.
 */
inline int nidBase(int count)
{
    static std::unique_ptr<sim::NetBlock> block = [] {
        std::unique_ptr<sim::NetBlock> b;
        if (getenv(SR_NET_ENV))
            return b;
        std::string why;
        std::vector<std::string> swept;
        b = sim::NetBlock::claim("", "", &why, &swept);
        if (b)
            setenv(SR_NET_ENV, b->base().c_str(), 1);
        return b;
    }();
    static int next = 1000 + (getpid() % 2000) * 12;
    int base = next;
    next += count;
    return base;
}

inline std::string nidName(int nid)
{
    char name[16];
    snprintf(name, sizeof name, "nid%05d", nid);
    return name;
}

/*
 * A /proc file of a process that may be gone as it is read: "" then (a
 * stream's read of a vanished process throws).
 */
inline std::string procFile(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? std::string() : out;
}

/*
 * Live processes (zombies are dead already) that carry arg among their
 * arguments: what of an application or a tool's command still runs.
 */
inline std::vector<int> livePidsWithArg(const std::string &arg)
{
    std::vector<int> out;
    DIR *d = opendir("/proc");
    while (d) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        int pid = atoi(e->d_name);
        if (pid <= 1 || pid == getpid())
            continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string cmd = procFile(base + "/cmdline");
        bool has = false;
        for (size_t at = 0; at < cmd.size() && !has;) {
            size_t end = cmd.find('\0', at);
            if (end == std::string::npos)
                end = cmd.size();
            has = cmd.compare(at, end - at, arg) == 0;
            at = end + 1;
        }
        if (!has)
            continue;
        std::string stat = procFile(base + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
            stat[close + 2] != 'X')
            out.push_back(pid);
    }
    if (d)
        closedir(d);
    return out;
}

class ZlNode
{
  public:
    ZlNode(const std::filesystem::path &root, int nid, const std::vector<int> &machine,
           bool ownHost = true)
        : root_(root), nid_(nid), ownHost_(ownHost)
    {
        namespace fs = std::filesystem;
        for (const char *d : {".simnode", "proc/halvern_vyx", "proc/sys/vm", "dev/cpuset", "etc",
                              "usr/sbin", "var/log", "var/run", "var/spool"})
            fs::create_directories(root_ / d);
        write(".simnode/nid", std::to_string(nid) + "\n");
        write("proc/halvern_vyx/nid", std::to_string(nid) + "\n");
        write("proc/meminfo", "MemTotal:        8388608 kB\nMemFree:         4194304 kB\n");
        write("proc/cmdline", "console=ttyS0 qvsim=1\n");
        write("dev/cpuset/cpus", "0-7\n");
        write("dev/cpuset/mems", "0\n");
        write("proc/sys/vm/nr_hugepages", "0\n");
        write("proc/sys/vm/drop_caches", "0\n");
        std::string hosts = "127.0.0.1 localhost\n";
        for (int n : machine)
            hosts += std::string(inet_ntoa(sr_nid_addr(n))) + " " + nidName(n) + "\n";
        write("etc/hosts", hosts);
        fs::copy_file(ZL_ACCT_STANDIN, root_ / "usr/sbin/csanodeacct");
        fs::permissions(root_ / "usr/sbin/csanodeacct", fs::perms::owner_all);
    }
    ~ZlNode()
    {
        stop();
        stopHost();
        killLeftovers();
    }
    ZlNode(const ZlNode &) = delete;
    ZlNode &operator=(const ZlNode &) = delete;

    void write(const std::string &rel, const std::string &text) const
    {
        std::ofstream(root_ / rel) << text;
    }
    std::string read(const std::string &rel) const
    {
        std::ifstream f(root_ / rel);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool exists(const std::string &rel) const { return std::filesystem::exists(root_ / rel); }

    /* Starts the daemon; env holds NAME=VALUE settings for it. True once it serves. */
    bool start(const std::vector<std::string> &env = {}, const std::string &debug = "0x801")
    {
        if (!startHost())
            return false;
        std::filesystem::remove(root_ / "zlinit.out");
        pid_ = fork();
        if (pid_ == 0) {
            setenv(SR_ROOT_ENV, root_.c_str(), 1);
            for (const auto &e : env)
                putenv(strdup(e.c_str()));
            int out = open((root_ / "zlinit.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            execl(ZLINIT_PATH, "zlinit", "-r", "-t", "-D", debug.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return testsupport::wait_until(
                   [&] {
                       return log().find("Starting main loop") != std::string::npos || !alive();
                   },
                   30000) &&
               alive();
    }

    bool alive()
    {
        if (pid_ <= 0)
            return false;
        if (waitpid(pid_, &status_, WNOHANG) == 0)
            return true;
        pid_ = -1;
        return false;
    }

    /* Ends the daemon; true when it ended by itself on SIGTERM. */
    bool stop()
    {
        if (pid_ <= 0)
            return true;
        kill(pid_, SIGTERM);
        bool clean = testsupport::wait_until(
            [&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, 15000);
        if (!clean) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        pid_ = -1;
        return clean && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

    std::string log() const { return read("zlinit.out"); }
    in_addr addr() const { return sr_nid_addr(nid_); }
    int nid() const { return nid_; }
    const std::filesystem::path &root() const { return root_; }

  private:
    /* The node host with the job-container driver, under the node's init. */
    bool startHost()
    {
        if (host_ > 0 || !ownHost_)
            return true;
        std::filesystem::remove(root_ / ".simnode/ready");
        host_ = fork();
        if (host_ == 0) {
            std::string nid = std::to_string(nid_);
            execl(ZL_NODEINIT, "nodeinit", root_.c_str(), ZL_NODEHOST, "--nid", nid.c_str(),
                  "--root", root_.c_str(), "jobfs", static_cast<char *>(nullptr));
            _exit(127);
        }
        return host_ > 0 &&
               testsupport::wait_until([&] { return exists(".simnode/ready"); }, 30000);
    }

    void stopHost()
    {
        if (host_ <= 0)
            return;
        kill(host_, SIGTERM);
        int st;
        if (!testsupport::wait_until([&] { return waitpid(host_, &st, WNOHANG) == host_; },
                                     15000)) {
            kill(host_, SIGKILL);
            waitpid(host_, &st, 0);
        }
        host_ = -1;
    }

    /* Whatever still runs with this node's root: applications whose shepherd was killed. */
    void killLeftovers() const
    {
        std::string mark = std::string(SR_ROOT_ENV) + "=" + root_.string();
        /* A machine's node host runs under the node's init, which is not ours to end. */
        int init = -1;
        if (!ownHost_)
            std::ifstream(root_.string() + SR_INIT_FILE) >> init;
        DIR *d = opendir("/proc");
        while (d) {
            struct dirent *e = readdir(d);
            if (!e)
                break;
            int pid = atoi(e->d_name);
            if (pid <= 1 || pid == getpid() || (init > 0 && parentOf(pid) == init))
                continue;
            std::string env = readProc("/proc/" + std::string(e->d_name) + "/environ");
            size_t at = env.find(mark);
            if (at != std::string::npos && (at == 0 || env[at - 1] == 0) &&
                (at + mark.size() == env.size() || env[at + mark.size()] == 0))
                kill(pid, SIGKILL);
        }
        if (d)
            closedir(d);
    }

    /* A file of /proc, or what of it was read before its process ended. Read
     * through the stream, not a buffer iterator: reading a process that has
     * just ended fails with ESRCH, which the buffer throws and only the
     * stream catches. */
    static std::string readProc(const std::string &path)
    {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static int parentOf(int pid)
    {
        std::string stat = readProc("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        int ppid = -1;
        char state;
        if (close != std::string::npos)
            std::istringstream(stat.substr(close + 1)) >> state >> ppid;
        return ppid;
    }

    std::filesystem::path root_;
    int nid_;
    bool ownHost_;
    pid_t host_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
};

} // namespace zltest

#endif
