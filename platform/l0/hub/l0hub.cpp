// The controller hub as a process: one for the machine, one connection per
// node. Nodes' l0chan modules connect to the Unix socket, say their nid and
// get their node word; the hub maps <dir>/nid<N>/.simnode/memory for the
// node's heartbeat word and mesh buffer, and keeps <dir>/hub.status current
// (what it sees of every node) for whoever watches the machine. The mesh it
// gives the nodes is that of the machine's nodes, NIDS ("0-3,7"); only they
// may connect.
//
//   l0hub --socket PATH --dir DIR --nodes NIDS [--keep N]
//
// --keep: heartbeat samples and received events kept per node (default 1024).
//
// The controller side acts on the running hub through its control socket,
// <dir>/hub.ctl (this user only), with
//
//   l0hub ctl [--dir DIR] VERB ARGS...      (DIR: $SIMMACHINE_DIR by default)
//
//   inject-node-failed NID... [--to NID]    the node-failed event over NIDs
//   inject-event CODE SVC... [--to NID] [--payload TEXT]
//                                           any event; SVC is NID[:TYPE[:INST]]
//   inject-raw NID HEX                      324 bytes as given (zero-filled)
//   cut-link NID [MS]                       drops the node's link and turns
//                                           the node away for MS ms
//
// Without --to an event goes where the controllers would route it: to every
// node that asked for it to be forwarded. With --to it goes to that node.
//
// SIGTERM or SIGINT ends it. Nothing a node or a control client sends ends
// it: a frame it cannot take is refused and counted, and a stream it can no
// longer follow ends that connection only.
#include "l0hub/hub.h"
#include "l0ch/wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace wire = l0ch::wire;

namespace
{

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

// One node's connection. The hub holds it while a batch to it is on its way,
// so a batch routed to it after it went finds a closed link, not freed memory.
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
    bool read(uint64_t phys, void *buf, size_t len) override
    {
        return mem && mem->read(phys, buf, len);
    }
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

// "0-3,7" -> {0, 1, 2, 3, 7}; false on anything else.
bool parse_nids(const std::string &list, std::set<unsigned> &out)
{
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned a, b;
        char dash, extra;
        std::stringstream one(item);
        if (item.find('-') == std::string::npos) {
            if (!(one >> a) || one >> extra)
                return false;
            b = a;
        } else if (!(one >> a >> dash >> b) || dash != '-' || one >> extra || a > b) {
            return false;
        }
        if (b >= RYK_MAX_SYSNODES || item.find_first_not_of("0123456789-") != std::string::npos)
            return false;
        for (unsigned n = a; n <= b; n++)
            out.insert(n);
    }
    return !out.empty();
}

// A whole number in [lo, hi], decimal or 0x hexadecimal.
bool parse_num(const std::string &s, long lo, long hi, long &out)
{
    if (s.empty())
        return false;
    errno = 0;
    char *end;
    long v = strtol(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

struct Server {
    std::string dir;
    l0hub::Hub hub;
    std::set<unsigned> nids; // the machine's nodes
    std::mutex mu;           // conns, links, away
    std::list<std::shared_ptr<Conn>> conns;
    std::map<unsigned, unsigned> links;                             // connections each node made
    std::map<unsigned, std::chrono::steady_clock::time_point> away; // turned away until

    explicit Server(size_t keep) : hub(keep) {}

    // Hello: the node's memory mapped, the node known to the hub, its word
    // sent. A node that went may come back; one connection per node.
    bool hello(const std::shared_ptr<Conn> &c, uint32_t nid, uint32_t flags)
    {
        if (!nids.count(nid))
            return false;
        {
            std::lock_guard g(mu);
            auto a = away.find(nid);
            if (a != away.end() && std::chrono::steady_clock::now() < a->second)
                return false;
            for (auto &o : conns)
                if (o != c && o->nid == (int)nid && !o->dead)
                    return false;
            c->nid = (int)nid;
        }
        std::string path = dir + "/nid" + std::to_string(nid) + "/.simnode/memory";
        c->mem = std::make_unique<l0hub::MemoryFile>(path);
        if (!c->mem->ok()) {
            fprintf(stderr, "l0hub: nid %u: cannot map %s\n", nid, path.c_str());
            return false;
        }
        vk_node_t word = l0hub::node_word(nid);
        {
            // The word first: the node takes nothing else before it.
            std::lock_guard g(c->mu);
            if (!send_all(c->fd, frame(wire::Welcome, &word, sizeof word)))
                return false;
        }
        hub.connect(nid, c, flags & wire::kResume);
        std::lock_guard g(mu);
        links[nid]++;
        return true;
    }

    void serve(const std::shared_ptr<Conn> &c)
    {
        bool known = false;
        for (;;) {
            wire::Header h;
            if (!recv_all(c->fd, &h, sizeof h))
                break;
            if (h.magic != wire::kMagic || h.len > wire::kMaxPayload) {
                g_refused++; // the stream cannot be followed past this
                break;
            }
            std::string payload(h.len, '\0');
            if (!recv_all(c->fd, payload.data(), h.len))
                break;
            if (h.type == wire::Hello && !known && h.len == sizeof(wire::HelloBody)) {
                wire::HelloBody hi;
                memcpy(&hi, payload.data(), sizeof hi);
                if (!hello(c, hi.nid, hi.flags)) {
                    g_refused++;
                    break;
                }
                known = true;
            } else if (h.type == wire::Up && known && h.len == wire::kEventLen) {
                l0hub::Event ev;
                memcpy(ev.data(), payload.data(), ev.size());
                c->ups++;
                hub.up((unsigned)c->nid, ev);
            } else {
                g_refused++;
            }
        }
        if (known)
            hub.disconnect((unsigned)c->nid);
        std::lock_guard g(c->mu);
        c->dead = true;
        ::shutdown(c->fd, SHUT_RDWR);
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
        // Connections that ended go; the hub may still hold one for a batch
        // under way, which then finds it closed.
        for (auto i = conns.begin(); i != conns.end();) {
            if ((*i)->dead) {
                (*i)->reader.join();
                i = conns.erase(i);
            } else {
                ++i;
            }
        }
        auto c = std::make_shared<Conn>(fd);
        conns.push_back(c);
        c->reader = std::thread([this, c] { serve(c); });
    }

    std::shared_ptr<Conn> live(unsigned nid)
    {
        std::lock_guard g(mu);
        for (auto &c : conns)
            if (c->nid == (int)nid && !c->dead)
                return c;
        return nullptr;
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
                char line[200];
                snprintf(line, sizeof line, "nid %d beat %u rate %.2f up %lu down %lu links %u\n",
                         c->nid, hub.heartbeat((unsigned)c->nid), hub.rate((unsigned)c->nid),
                         c->ups.load(), c->downs.load(), links[(unsigned)c->nid]);
                s += line;
            }
        }
        std::string path = dir + "/hub.status";
        std::ofstream(path + ".new", std::ios::trunc) << s;
        rename((path + ".new").c_str(), path.c_str());
    }

    // ---- the control socket ----

    bool nid_arg(const std::string &a, unsigned &nid, std::string &err)
    {
        long v;
        if (!parse_num(a, 0, RYK_MAX_SYSNODES - 1, v)) {
            err = "bad nid '" + a + "'";
            return false;
        }
        nid = (unsigned)v;
        return true;
    }

    // NID[:TYPE[:INST]]: a service of a node (type and instance 0 if not given).
    bool svc_arg(const std::string &a, vk_service_id_t &id, std::string &err)
    {
        std::vector<std::string> f;
        std::stringstream in(a);
        std::string part;
        while (std::getline(in, part, ':'))
            f.push_back(part);
        long type = 0, inst = 0;
        unsigned nid;
        if (f.empty() || f.size() > 3 || !nid_arg(f[0], nid, err) ||
            (f.size() > 1 && !parse_num(f[1], 0, UINT32_MAX, type)) ||
            (f.size() > 2 && !parse_num(f[2], 0, UINT32_MAX, inst))) {
            err = "bad service '" + a + "' (NID[:TYPE[:INST]])";
            return false;
        }
        id = vk_service_id_t{};
        id.svid_inst = (uint32_t)inst;
        id.svid_type = (uint32_t)type;
        id.svid_node = l0hub::node_word(nid);
        return true;
    }

    // Runs one control command; the answer's first line says ok or error.
    std::string control(const std::vector<std::string> &args)
    {
        std::string err;
        auto fail = [&](const std::string &why) { return "error: " + why + "\n"; };
        if (args.empty())
            return fail("no command");
        const std::string &verb = args[0];
        std::vector<std::string> rest;
        long to = -1;
        std::string payload;
        for (size_t i = 1; i < args.size(); i++) {
            unsigned n;
            if (args[i] == "--to" && i + 1 < args.size()) {
                if (!nid_arg(args[++i], n, err))
                    return fail(err);
                to = n;
            } else if (args[i] == "--payload" && i + 1 < args.size() && verb == "inject-event") {
                payload = args[++i];
            } else {
                rest.push_back(args[i]);
            }
        }
        // An event either to one node, or routed as the controllers would.
        auto send = [&](int code, const std::vector<vk_service_id_t> &ids) {
            if (to < 0)
                return "ok: to " + std::to_string(hub.publish(code, ids, payload)) + " nodes\n";
            if (!live((unsigned)to))
                return fail("node " + std::to_string(to) + " is not connected");
            hub.inject((unsigned)to, code, ids, payload);
            return std::string("ok: to node ") + std::to_string(to) + "\n";
        };
        if (verb == "inject-node-failed" || verb == "inject-event") {
            long code = ec_node_failed;
            size_t first = 0;
            if (verb == "inject-event") {
                if (rest.empty() || !parse_num(rest[0], INT32_MIN, UINT32_MAX, code))
                    return fail("inject-event CODE SVC... [--to NID] [--payload TEXT]");
                first = 1;
            }
            std::vector<vk_service_id_t> ids;
            for (size_t i = first; i < rest.size(); i++) {
                vk_service_id_t id;
                unsigned n;
                if (verb == "inject-event" ? !svc_arg(rest[i], id, err) : !nid_arg(rest[i], n, err))
                    return fail(err);
                if (verb == "inject-node-failed")
                    id = vk_service_id_t{0, 0, l0hub::node_word(n)};
                ids.push_back(id);
            }
            if (ids.empty() || ids.size() > VK_SVC_GEN_MAX)
                return fail("between 1 and " + std::to_string(VK_SVC_GEN_MAX) + " ids");
            return send((int)code, ids);
        }
        if (verb == "inject-raw") {
            unsigned n;
            if (rest.size() != 2 || !nid_arg(rest[0], n, err))
                return fail(err.empty() ? "inject-raw NID HEX" : err);
            const std::string &hex = rest[1];
            l0hub::Event ev{};
            if (hex.size() % 2 || hex.size() > 2 * ev.size() ||
                hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return fail("HEX: at most " + std::to_string(ev.size()) + " bytes in hex digits");
            for (size_t i = 0; i < hex.size() / 2; i++)
                ev[i] = (unsigned char)std::stoul(hex.substr(2 * i, 2), nullptr, 16);
            if (!live(n))
                return fail("node " + std::to_string(n) + " is not connected");
            hub.inject_raw(n, ev);
            return "ok: to node " + std::to_string(n) + "\n";
        }
        if (verb == "cut-link") {
            unsigned n;
            long ms = 0;
            if (rest.empty() || rest.size() > 2 || !nid_arg(rest[0], n, err) ||
                (rest.size() == 2 && !parse_num(rest[1], 0, 3600 * 1000, ms)))
                return fail(err.empty() ? "cut-link NID [MS]" : err);
            std::shared_ptr<Conn> c = live(n);
            if (!c)
                return fail("node " + std::to_string(n) + " is not connected");
            {
                std::lock_guard g(mu);
                away[n] = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            }
            ::shutdown(c->fd, SHUT_RDWR); // its reader sees the end and lets go
            return "ok\n";
        }
        return fail("unknown command '" + verb + "'");
    }

    // One control client: its arguments, each ended by a NUL, then the end
    // of its sending side. Only this user (or root) may control the hub.
    void control_one(int cfd)
    {
        int fd = ::accept4(cfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cr{};
        socklen_t len = sizeof cr;
        std::string answer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0 ||
            (cr.uid != geteuid() && cr.uid != 0)) {
            answer = "error: not allowed\n";
        } else {
            timeval tv{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::string req;
            char buf[4096];
            ssize_t n;
            while (req.size() <= 65536 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                req.append(buf, (size_t)n);
            if (n != 0 || req.empty() || req.back() != '\0') {
                answer = "error: incomplete or too long request\n";
            } else {
                std::vector<std::string> args;
                for (size_t at = 0; at < req.size();) {
                    size_t end = req.find('\0', at);
                    args.push_back(req.substr(at, end - at));
                    at = end + 1;
                }
                answer = control(args);
            }
        }
        send_all(fd, answer);
        ::close(fd);
    }
};

// A listening Unix socket at path, or -1.
int listen_at(const std::string &path, mode_t mode)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "l0hub: socket path too long: %s\n", path.c_str());
        return -1;
    }
    strcpy(a.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) < 0 || chmod(path.c_str(), mode) < 0 ||
        listen(fd, 64) < 0) {
        perror(path.c_str());
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// l0hub ctl: hands the arguments to the running hub and prints its answer.
int ctl_main(int argc, char **argv)
{
    const char *env = getenv("SIMMACHINE_DIR");
    std::string dir = env ? env : "";
    int i = 0;
    if (i + 1 < argc && std::string(argv[i]) == "--dir") {
        dir = argv[i + 1];
        i += 2;
    }
    if (dir.empty() || i >= argc) {
        fprintf(stderr, "usage: l0hub ctl [--dir DIR] VERB ARGS...\n"
                        "  (DIR: $SIMMACHINE_DIR by default; see l0hub's source for the verbs)\n");
        return 2;
    }
    std::string req;
    for (; i < argc; i++)
        req.append(argv[i]).push_back('\0');
    std::string path = dir + "/hub.ctl";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        fprintf(stderr, "l0hub ctl: path too long: %s\n", path.c_str());
        return 2;
    }
    strcpy(a.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, (sockaddr *)&a, sizeof a) < 0) {
        fprintf(stderr, "l0hub ctl: no hub at %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    std::string answer;
    if (send_all(fd, req) && ::shutdown(fd, SHUT_WR) == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            answer.append(buf, (size_t)n);
    }
    ::close(fd);
    bool ok = answer.rfind("ok", 0) == 0;
    fputs(answer.empty() ? "l0hub ctl: no answer from the hub\n" : answer.c_str(),
          ok ? stdout : stderr);
    return ok ? 0 : 1;
}

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr,
            "l0hub: %s\nusage: l0hub --socket PATH --dir DIR --nodes NIDS [--keep N]\n"
            "       l0hub ctl [--dir DIR] VERB ARGS...\n",
            why);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::string(argv[1]) == "ctl")
        return ctl_main(argc - 2, argv + 2);
    std::string sock, dir, nodes;
    long keep = (long)l0hub::kDefaultKeep;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage(("missing value of " + a).c_str());
        if (a == "--socket")
            sock = argv[++i];
        else if (a == "--dir")
            dir = argv[++i];
        else if (a == "--nodes")
            nodes = argv[++i];
        else if (a == "--keep") {
            if (!parse_num(argv[++i], 1, 1 << 20, keep))
                usage("--keep wants a number from 1 to 1048576");
        } else
            usage(("unknown option " + a).c_str());
    }
    if (sock.empty() || dir.empty() || nodes.empty())
        usage("--socket, --dir and --nodes are required");
    Server srv((size_t)keep);
    srv.dir = dir;
    if (!parse_nids(nodes, srv.nids))
        usage("--nodes wants nids below 32768 as a list of N and N-M");
    srv.hub.set_mesh(l0hub::machine_mesh({srv.nids.begin(), srv.nids.end()}));

    // The hub goes when whatever started it goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    std::string ctl = dir + "/hub.ctl";
    int lfd = listen_at(sock, 0666);
    int cfd = lfd < 0 ? -1 : listen_at(ctl, 0600);
    if (cfd < 0)
        return 1;
    // The acceptor sleeps until a node or a control client connects, or the
    // hub stops (stop_fd becomes readable).
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        perror("l0hub: eventfd");
        return 1;
    }
    srv.write_status(); // the status file says the hub serves

    std::thread acceptor([&] {
        while (!g_stop) {
            pollfd p[3] = {{lfd, POLLIN, 0}, {cfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (poll(p, 3, -1) <= 0)
                continue;
            if (p[0].revents & POLLIN)
                srv.accept_one(lfd);
            if (p[1].revents & POLLIN)
                srv.control_one(cfd);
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
    uint64_t one = 1;
    if (write(stop_fd, &one, sizeof one) != sizeof one)
        perror("l0hub: eventfd write");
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
    ::close(cfd);
    ::close(stop_fd);
    unlink(sock.c_str());
    unlink(ctl.c_str());
    unlink((srv.dir + "/hub.status").c_str());
    return 0;
}
