#include "netblock.h"
#include "node_memory.h"

#include "jobfs/cgroups.h"
#include "sysroot/sysroot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim
{

namespace
{

// 127.1/16 is the block of lone test nodes that name none; machines take
// the others.
constexpr int kFirstBlock = 2;
constexpr int kLastBlock = 254;

std::string block_name(int b)
{
    return "127." + std::to_string(b) + ".0.0";
}

// The block a first address names, or -1.
int block_of(const std::string &base)
{
    in_addr a{};
    if (base.empty() || inet_pton(AF_INET, base.c_str(), &a) != 1)
        return -1;
    uint32_t h = ntohl(a.s_addr);
    int b = int(h >> 16 & 0xff);
    if ((h >> 24) != 127 || (h & 0xffff) != 0 || b < kFirstBlock || b > kLastBlock)
        return -1;
    return b;
}

std::string read_fd(int fd)
{
    std::string text;
    char buf[512];
    for (off_t off = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, off);
        if (n <= 0)
            break;
        text.append(buf, size_t(n));
        off += n;
    }
    return text;
}

// The value of "key VALUE" on a line of text, or "".
std::string field(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

std::string comm_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Whether pid was started with one of the entries (or an entry with the prefix).
bool environ_has(int pid, const std::string &entry, const std::string &prefix)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string e; std::getline(in, e, '\0');)
        if (e == entry || (!prefix.empty() && e.rfind(prefix, 0) == 0))
            return true;
    return false;
}

// Ends what the owner named in a block's lock left, when it is gone: the
// lock is ours (flocked) and still names it. The lock is emptied after.
void sweep_left(int fd, const std::string &base, std::vector<std::string> *swept)
{
    std::string owner = read_fd(fd);
    if (owner.empty())
        return;
    // Its owner never gave it back: it died, maybe with its nodes.
    std::string was = field(owner, "dir");
    swept->push_back("block " + base + " was left by pid " + field(owner, "pid") + " (machine " +
                     was + ")");
    for (const std::string &line : sweep_machine(base, was))
        swept->push_back(line);
    if (ftruncate(fd, 0) < 0)
        swept->push_back("cannot free the lock of block " + base + ": " + strerror(errno));
}

// Every block whose owner died without giving it back, swept, whichever
// block this machine takes: what a dead machine left goes with the next one.
void sweep_dead_blocks(std::vector<std::string> *swept)
{
    for (int b = kFirstBlock; b <= kLastBlock; b++) {
        std::string base = block_name(b);
        std::string path = std::string(kNetLockDir) + "/" + base;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            sweep_left(fd, base, swept);
        close(fd);
    }
}

} // namespace

std::unique_ptr<NetBlock> NetBlock::claim(const std::string &dir, const std::string &prefer,
                                          std::string *error, std::vector<std::string> *swept)
{
    mode_t old = umask(0);
    mkdir(kNetLockDir, 01777);
    umask(old);
    sweep_dead_blocks(swept);
    for (const std::string &line : node_memory_sweep_unreachable())
        swept->push_back(line);
    std::vector<int> order;
    if (int b = block_of(prefer); b > 0)
        order.push_back(b);
    for (int b = kFirstBlock; b <= kLastBlock; b++)
        order.push_back(b);
    for (int b : order) {
        std::string base = block_name(b);
        std::string path = std::string(kNetLockDir) + "/" + base;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        fchmod(fd, 0666); // whoever comes next may be another user
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            close(fd);
            continue;
        }
        // A block whose owner died since the sweep above.
        sweep_left(fd, base, swept);
        std::string me = "pid " + std::to_string(getpid()) + "\ndir " + dir + "\n";
        if (ftruncate(fd, 0) < 0 || pwrite(fd, me.data(), me.size(), 0) != ssize_t(me.size())) {
            *error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            return nullptr;
        }
        return std::unique_ptr<NetBlock>(new NetBlock(fd, base));
    }
    *error = "no free block of loopback addresses (locks in " + std::string(kNetLockDir) + ")";
    return nullptr;
}

NetBlock::~NetBlock()
{
    // Empty is free: a lock that still names us after we are gone means we died.
    if (ftruncate(fd_, 0) < 0)
        perror("simmachine: releasing the address block");
    close(fd_);
}

in_addr NetBlock::addr(int nid) const
{
    in_addr a{};
    inet_pton(AF_INET, base_.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + (unsigned(nid) & 0xffffu));
    return a;
}

bool machine_holds_block(const std::string &base, const std::string &dir)
{
    if (block_of(base) < 0)
        return false;
    std::string path = std::string(kNetLockDir) + "/" + base;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string owner = read_fd(fd);
    // A lock we can take has no owner alive; give it straight back.
    bool held = flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    close(fd);
    return held && field(owner, "dir") == dir;
}

std::vector<std::string> sweep_machine(const std::string &base, const std::string &dir)
{
    std::vector<std::string> out;
    std::string entry = std::string(SR_NET_ENV) + "=" + base;
    // A relative or root directory would name more than one machine.
    std::string prefix =
        dir.size() > 1 && dir[0] == '/' ? std::string(SR_ROOT_ENV) + "=" + dir + "/" : "";
    std::set<int> killed;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int found = 0;
        if (DIR *d = opendir("/proc")) {
            while (dirent *e = readdir(d)) {
                char *end;
                long pid = strtol(e->d_name, &end, 10);
                if (*end || pid <= 1 || pid == getpid() || !environ_has(int(pid), entry, prefix))
                    continue;
                std::string name = comm_of(int(pid));
                if (kill(pid_t(pid), SIGKILL) == 0) {
                    found++;
                    if (killed.insert(int(pid)).second)
                        out.push_back("killed pid " + std::to_string(pid) + " (" + name + ")");
                }
            }
            closedir(d);
        }
        // What forks while we look is found on the next pass.
        if (!found || std::chrono::steady_clock::now() > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (prefix.empty())
        return out;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("nid", 0) != 0 || !e.is_directory(ec))
            continue;
        std::string root = e.path().string();
        if (fs::is_symlink(root + SR_MEM_FILE, ec)) {
            node_memory_remove(root);
            out.push_back("removed the node memory of " + root);
        }
        if (fs::exists(root + jobfs::cgroup_marker, ec)) {
            for (const std::string &line : jobfs::sweep_node(root))
                out.push_back("cannot remove " + line);
            out.push_back("removed the job containers of " + root);
        }
        fs::remove(root + "/.simnode/ready", ec);
    }
    return out;
}

} // namespace sim
