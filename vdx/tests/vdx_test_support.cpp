#include "vdx_test_support.h"

#include "vdx/wmt.h"

#include <sysroot/devproto.h>
#include <sysroot/sysroot.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vdxtest {

NodeRoot::NodeRoot()
{
    char tmpl[] = "/tmp/vdx-test-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "dev");
    setenv(SR_ROOT_ENV, dir.c_str(), 1);
}

NodeRoot::~NodeRoot()
{
    unsetenv(SR_ROOT_ENV);
    fs::remove_all(dir);
}

void NodeRoot::write(const std::string &rel, const std::string &text) const
{
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string NodeRoot::read(const std::string &rel) const
{
    std::ifstream f(dir / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void NodeRoot::node(int max_nodes, int nodeid, const std::string &map) const
{
    write("proc/wmt/max-nodes", std::to_string(max_nodes) + "\n");
    write("proc/sys/wmt/nodeid", std::to_string(nodeid) + "\n");
    write("etc/rmx/node-map", map);
}

FakeWmt::FakeWmt(const NodeRoot &root)
{
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = (root.dir / "dev/wmt").string();
    strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(lfd_, 16), 0);
    th_ = std::thread([this] { serve(); });
}

FakeWmt::~FakeWmt()
{
    shutdown(lfd_, SHUT_RDWR);
    th_.join();
    close(lfd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int c : conns_)
            shutdown(c, SHUT_RDWR);
        threads.swap(conn_threads_);
    }
    for (auto &t : threads)
        t.join();
    for (int c : conns_)
        close(c);
}

void FakeWmt::on(unsigned long code, Handler h)
{
    std::lock_guard<std::mutex> g(mu_);
    handlers_[code] = std::move(h);
}

std::vector<WmtCall> FakeWmt::calls()
{
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
}

int FakeWmt::opens()
{
    std::lock_guard<std::mutex> g(mu_);
    return opens_;
}

bool FakeWmt::peek(pid_t pid, uint64_t addr, void *buf, size_t len)
{
    iovec local{buf, len};
    iovec remote{(void *)(uintptr_t)addr, len};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == (ssize_t)len;
}

bool FakeWmt::poke(pid_t pid, uint64_t addr, const void *buf, size_t len)
{
    iovec local{const_cast<void *>(buf), len};
    iovec remote{(void *)(uintptr_t)addr, len};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == (ssize_t)len;
}

void FakeWmt::serve()
{
    for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        conn_threads_.emplace_back([this, c] { serve_conn(c); });
    }
}

void FakeWmt::serve_conn(int fd)
{
    sr_request req;
    while (sr_host_recv(fd, &req)) {
        if (req.op == SR_OP_CANCEL)
            continue;
        int64_t result = -EINVAL;
        if (req.op == SR_OP_OPEN) {
            std::lock_guard<std::mutex> g(mu_);
            opens_++;
            result = 0;
        } else if (req.op == SR_OP_IOCTL) {
            rq_ioctl_args a{};
            if (!peek(req.pid, req.arg[1], &a, sizeof a)) {
                result = -EFAULT;
            } else {
                WmtCall call{(unsigned long)req.arg[0], a.word1, a.word2, a.word3, req.pid};
                Handler h;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    calls_.push_back(call);
                    auto it = handlers_.find(call.code);
                    if (it != handlers_.end())
                        h = it->second;
                }
                result = h ? h(call) : 0;
            }
        }
        if (!sr_host_reply(fd, req.seq, result, 0, -1))
            return;
    }
}

namespace {

std::string slurp(int fd)
{
    std::string s;
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    return s;
}

int temp_file()
{
    char tmpl[] = "/tmp/vdx-run-XXXXXX";
    int fd = mkstemp(tmpl);
    unlink(tmpl);
    return fd;
}

} // namespace

RunResult run(const std::string &path, const std::vector<std::string> &argv, const std::string &in)
{
    int fin = temp_file(), fout = temp_file(), ferr = temp_file();
    EXPECT_EQ(write(fin, in.data(), in.size()), (ssize_t)in.size());
    lseek(fin, 0, SEEK_SET);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fin, 0);
        dup2(fout, 1);
        dup2(ferr, 2);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        alarm(20);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    RunResult r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(fout), slurp(ferr)};
    close(fin);
    close(fout);
    close(ferr);
    return r;
}

} // namespace vdxtest
