// The controller hub as a process: one for the machine, one connection per
// node. Nodes' l0chan modules connect to the Unix socket, say their nid and
// get their node word; the hub maps <dir>/nid<N>/.simnode/memory for the
// node's heartbeat word and mesh buffer, and keeps <dir>/hub.status current
// (what it sees of every node) for whoever watches the machine.
//
//   l0hub --socket PATH --dir DIR
//
// SIGTERM or SIGINT ends it. Nothing a node sends ends it: a frame it cannot
// take is refused and counted, and a stream it can no longer follow ends
// that node's connection only.
#include "l0hub/hub.h"
#include "l0ch/wire.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace wire = l0ch::wire;

namespace {

std::atomic<bool> g_stop{false};
std::atomic<unsigned long> g_refused{0};

bool send_all(int fd, const std::string &buf)
{
    size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::send(fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

bool recv_all(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::recv(fd, static_cast<char *>(buf) + done, len - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

std::string frame(uint32_t type, const void *payload, size_t len)
{
    wire::Header h{wire::kMagic, type, (uint32_t)len};
    std::string f(reinterpret_cast<const char *>(&h), sizeof h);
    f.append(static_cast<const char *>(payload), len);
    return f;
}

// One node's connection. It outlives its reader, so a batch another reader
// routes to it after it went finds a closed link rather than freed memory.
struct Conn : l0hub::NodeLink {
    explicit Conn(int f) : fd(f) {}
    ~Conn() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    void down(const std::vector<l0hub::Event> &batch) override
    {
        std::string payload;
        for (auto &e : batch)
            payload.append(reinterpret_cast<const char *>(e.data()), e.size());
        std::lock_guard g(mu);
        if (dead)
            return;
        if (send_all(fd, frame(wire::Down, payload.data(), payload.size())))
            downs += batch.size();
    }
    bool read(uint64_t phys, void *buf, size_t len) override { return mem && mem->read(phys, buf, len); }
    bool write(uint64_t phys, const void *buf, size_t len) override
    {
        return mem && mem->write(phys, buf, len);
    }

    std::mutex mu; // writes to fd, dead
    int fd;
    std::atomic<bool> dead{false};
    int nid = -1;
    std::unique_ptr<l0hub::MemoryFile> mem;
    std::atomic<unsigned long> ups{0}, downs{0};
    std::thread reader;
};

struct Server {
    std::string dir;
    l0hub::Hub hub;
    std::mutex mu; // conns, mesh
    std::list<std::unique_ptr<Conn>> conns;
    l0hub::MeshData mesh;

    // Hello: the node's memory mapped, the node known to the hub, its word sent.
    bool hello(Conn &c, uint32_t nid)
    {
        if (nid > 0xFFFF)
            return false;
        {
            std::lock_guard g(mu);
            for (auto &o : conns) {
                if (o.get() == &c || o->nid != (int)nid)
                    continue;
                if (!o->dead)
                    return false; // one connection per node; a node that went may come back
            }
            c.nid = (int)nid;
            if (mesh.coords.size() <= nid)
                mesh.coords.resize(nid + 1);
            mesh.coords[nid] = {uint16_t(nid), 0, 0};
            hub.set_mesh(mesh);
        }
        std::string path = dir + "/nid" + std::to_string(nid) + "/.simnode/memory";
        c.mem = std::make_unique<l0hub::MemoryFile>(path);
        if (!c.mem->ok()) {
            fprintf(stderr, "l0hub: nid %u: cannot map %s\n", nid, path.c_str());
            return false;
        }
        vk_node_t word{};
        word.vk_node_s._node_type = rt_node;
        word.vk_node_s._node_id = nid;
        // Four nodes a blade, eight blades a cage, three cages a cabinet.
        word.vk_node_s._node_modcomp = nid % 4;
        word.vk_node_s._node_slot = nid / 4 % 8;
        word.vk_node_s._node_cage = nid / 32 % 3;
        word.vk_node_s._node_x = nid / 96 % 64;
        {
            // The word first: the node takes nothing else before it.
            std::lock_guard g(c.mu);
            if (!send_all(c.fd, frame(wire::Welcome, &word, sizeof word)))
                return false;
        }
        hub.connect(nid, &c);
        return true;
    }

    void serve(Conn &c)
    {
        for (;;) {
            wire::Header h;
            if (!recv_all(c.fd, &h, sizeof h))
                break;
            if (h.magic != wire::kMagic || h.len > wire::kMaxPayload) {
                g_refused++; // the stream cannot be followed past this
                break;
            }
            std::string payload(h.len, '\0');
            if (!recv_all(c.fd, payload.data(), h.len))
                break;
            if (h.type == wire::Hello && c.nid < 0 && h.len == 4) {
                uint32_t nid;
                memcpy(&nid, payload.data(), 4);
                if (!hello(c, nid)) {
                    g_refused++;
                    break;
                }
            } else if (h.type == wire::Up && c.nid >= 0 && h.len == wire::kEventLen) {
                l0hub::Event ev;
                memcpy(ev.data(), payload.data(), ev.size());
                c.ups++;
                hub.up((unsigned)c.nid, ev);
            } else {
                g_refused++;
            }
        }
        if (c.nid >= 0)
            hub.disconnect((unsigned)c.nid);
        std::lock_guard g(c.mu);
        c.dead = true;
        ::shutdown(c.fd, SHUT_RDWR);
    }

    void accept_one(int lfd)
    {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A node that stops reading must not hold up the others for long.
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard g(mu);
        conns.push_back(std::make_unique<Conn>(fd));
        Conn *c = conns.back().get();
        c->reader = std::thread([this, c] { serve(*c); });
    }

    // What the hub sees, rewritten whole so a reader never sees half of it.
    void write_status()
    {
        std::string s = "refused " + std::to_string(g_refused.load()) + "\n";
        {
            std::lock_guard g(mu);
            for (auto &c : conns) {
                if (c->nid < 0 || c->dead)
                    continue;
                char line[160];
                snprintf(line, sizeof line, "nid %d beat %u rate %.2f up %lu down %lu\n", c->nid,
                         hub.heartbeat((unsigned)c->nid), hub.rate((unsigned)c->nid), c->ups.load(),
                         c->downs.load());
                s += line;
            }
        }
        std::string path = dir + "/hub.status";
        std::ofstream(path + ".new", std::ios::trunc) << s;
        rename((path + ".new").c_str(), path.c_str());
    }
};

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "l0hub: %s\nusage: l0hub --socket PATH --dir DIR\n", why);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    std::string sock;
    Server srv;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage(("missing value of " + a).c_str());
        if (a == "--socket")
            sock = argv[++i];
        else if (a == "--dir")
            srv.dir = argv[++i];
        else
            usage(("unknown option " + a).c_str());
    }
    if (sock.empty() || srv.dir.empty())
        usage("--socket and --dir are required");

    // The hub goes when whatever started it goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (sock.size() >= sizeof a.sun_path)
        usage("socket path too long");
    strcpy(a.sun_path, sock.c_str());
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(sock.c_str());
    if (lfd < 0 || bind(lfd, (sockaddr *)&a, sizeof a) < 0 || listen(lfd, 64) < 0) {
        perror(sock.c_str());
        return 1;
    }
    srv.write_status(); // the status file says the hub serves

    std::thread acceptor([&] {
        while (!g_stop) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                srv.accept_one(lfd);
        }
    });
    std::thread watcher([&] {
        auto t0 = std::chrono::steady_clock::now();
        while (!g_stop) {
            auto now = std::chrono::steady_clock::now();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count();
            timeval tv;
            gettimeofday(&tv, nullptr);
            srv.hub.set_time(tv.tv_sec, tv.tv_usec);
            srv.hub.sample((uint64_t)ms);
            srv.write_status();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int sig;
    sigwait(&stop_set, &sig);
    g_stop = true;
    acceptor.join();
    watcher.join();
    {
        std::lock_guard g(srv.mu);
        for (auto &c : srv.conns)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto &c : srv.conns)
        c->reader.join();
    ::close(lfd);
    unlink(sock.c_str());
    unlink((srv.dir + "/hub.status").c_str());
    return 0;
}
