// The node host: one node's kernel as a process. Boots the node kernel with its
// nid, root and memory, loads the modules named on the command line in order,
// serves the node's devices and /proc to the node's programs, and on SIGTERM
// unloads the modules in reverse and halts.
//
//   nodehost --nid N --root DIR [--mem SIZE[K|M|G]] [--wait-boot SECONDS]
//            [--fabric DIR] [--max-conns-per-uid N] [--file /proc/PATH]... [--fifo /proc/PATH]...
//            [--ip NODES] [MODULE [name=value]...]...
//
// With --fabric the node's chip joins the machine's fabric: its endpoint
// address is published in DIR, where its peers find it (a host built
// without the chip refuses the option). The fabric's counts per peer, lost
// messages by cause among them, are kept in <root>/.simnode/fabric; losses
// are also reported on stderr, at most once a second.
//
// With --wait-boot the kernel starts only once the blade controller's boot
// hand-off has recorded the entry and core mask in <root>/.simnode/boot, and
// gets as many CPUs as the mask has cores.
//
// Every device node with a driver behind it is served, and every /proc file
// but those below, as they come and go (a module loaded later, an entry a
// driver makes at open time). One ordinary uid may have the host hold at most
// --max-conns-per-uid sockets for it, open files and reply channels together
// (512 by default). <root>/.simnode/memsrv (SR_MEM_SOCKET) takes the node
// memory requests that concern no open file (sr_node_memory_bind, sr_munmap).
//
// The node's processes are its init's descendants (<root>/.simnode/init.pid)
// and the members of its job containers: the kernel knows each of them, even
// one that has not called in yet.
//
// "%n" in a parameter's value is the node's nid, so every node of a machine
// can be given the same arguments (l0chan hub=DIR/hub.sock nid=%n).
//
// With --ip the interconnect's IP device "nt" goes up once the modules are
// loaded, holding 10.128.0.0 with the nid in the low bits, with a static ARP
// entry for each of nids 0 .. NODES-1 (a node's hardware address is its nid).
// The node then pings on request: "NID LEN" written to <root>/.simnode/ping
// pings that node with LEN data bytes, and <root>/.simnode/ping.out says
// "NID LEN ok" or "NID LEN unanswered" (each file appears whole, by rename).
//
// --file keeps a regular file current with the entry's text and --fifo takes
// what is written into a FIFO as one write of the entry, for programs that use
// plain tools (cat, shell redirection) where a socket cannot serve.
#include "devserver.h"
#include "fabric_hook.h"
#include "node_memory.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nk/files.h"
#include "nk/mem.h"
#include "nk/modules.h"
#include "nk/net.h"
#include "nk/node.h"
#include "nk/task.h"
#include "sysroot/sysroot.h"

namespace fs = std::filesystem;

sim::FabricAttach &sim::fabric_attach()
{
    static FabricAttach attach = nullptr;
    return attach;
}

namespace
{

struct Module {
    std::string name;
    std::string params;
};

struct Options {
    int nid = -1;
    std::string root;
    unsigned long mem = 1UL << 30;
    int wait_boot = 0; // seconds to wait for the controller's boot hand-off, 0 none
    int max_conns_per_uid = 512;
    std::string fabric; // machine directory of the chips' fabric, none: no fabric
    int ip_nodes = 0;   // --ip: nodes of the machine, 0: the IP device stays down
    std::vector<std::string> files, fifos;
    std::vector<Module> modules;
};

[[noreturn]] void usage(const char *why)
{
    fprintf(stderr,
            "nodehost: %s\nusage: nodehost --nid N --root DIR [--mem SIZE] "
            "[--wait-boot SECONDS] [--fabric DIR] [--max-conns-per-uid N] [--file PATH]... [--fifo "
            "PATH]... "
            "[--ip NODES] [MODULE [name=value]...]...\n",
            why);
    exit(2);
}

unsigned long parse_size(const char *s)
{
    char *end;
    unsigned long v = strtoul(s, &end, 0);
    switch (*end) {
    case 'G':
        v <<= 10;
        [[fallthrough]];
    case 'M':
        v <<= 10;
        [[fallthrough]];
    case 'K':
        v <<= 10;
        end++;
    }
    if (*end || v == 0)
        usage("bad memory size");
    return v;
}

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (++i >= argc)
                usage(("missing value of " + a).c_str());
            return argv[i];
        };
        if (a == "--nid")
            o.nid = atoi(value());
        else if (a == "--root")
            o.root = fs::absolute(value()).lexically_normal().string();
        else if (a == "--mem")
            o.mem = parse_size(value());
        else if (a == "--wait-boot")
            o.wait_boot = atoi(value());
        else if (a == "--fabric")
            o.fabric = fs::absolute(value()).lexically_normal().string();
        else if (a == "--max-conns-per-uid")
            o.max_conns_per_uid = atoi(value());
        else if (a == "--file")
            o.files.push_back(value());
        else if (a == "--fifo")
            o.fifos.push_back(value());
        else if (a == "--ip") {
            o.ip_nodes = atoi(value());
            if (o.ip_nodes <= 0)
                usage("bad --ip");
        } else if (a.find('=') != std::string::npos) {
            if (o.modules.empty())
                usage("a parameter before any module");
            // insmod's argument s="two words" reaches us unquoted.
            size_t eq = a.find('=');
            std::string v = a.substr(eq + 1);
            if (v.find_first_of(" \t") != std::string::npos && v.front() != '"')
                v = '"' + v + '"';
            std::string &p = o.modules.back().params;
            p += (p.empty() ? "" : " ") + a.substr(0, eq + 1) + v;
        } else if (a.rfind("--", 0) == 0)
            usage(("unknown option " + a).c_str());
        else
            o.modules.push_back({a, ""});
    }
    if (o.nid < 0 || o.root.empty())
        usage("--nid and --root are required");
    if (o.nid > SR_NID_MAX)
        usage(("--nid " + std::to_string(o.nid) + " is no nid of the machine (0 to " +
               std::to_string(SR_NID_MAX) + ")")
                  .c_str());
    if (o.max_conns_per_uid <= 0)
        usage("bad --max-conns-per-uid");
    for (Module &m : o.modules)
        for (size_t at; (at = m.params.find("%n")) != std::string::npos;)
            m.params.replace(at, 2, std::to_string(o.nid));
    return o;
}

std::string node_root;

// The parent of pid as the host says, or 0.
pid_t parent_of(pid_t pid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    const char *paren = strrchr(buf, ')');
    int ppid = 0;
    return paren && sscanf(paren + 1, " %*c %d", &ppid) == 1 ? ppid : 0;
}

// A process of this node: its init or one of init's descendants (the init
// adopts the node's orphans).
bool init_descendant(pid_t pid)
{
    static std::atomic<pid_t> init{0};
    if (!init) {
        if (FILE *f = fopen((node_root + SR_INIT_FILE).c_str(), "re")) {
            int v = 0;
            if (fscanf(f, "%d", &v) == 1 && v > 1)
                init = v;
            fclose(f);
        }
        if (!init)
            return false;
    }
    for (int hops = 0; pid > 1 && hops < 64; hops++, pid = parent_of(pid))
        if (pid == init)
            return true;
    return false;
}

// A file standing for a node entry lets through whom the entry would: its
// owner and group, and the entry's bits among `bits` (read for a kept copy,
// write for a FIFO). The host itself reads and writes as root.
void give_entry_mode(const std::string &file, const std::string &entry, mode_t bits)
{
    std::vector<nk::NodeFile> files = nk::node_files();
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const nk::NodeFile &f) { return f.path == entry; });
    nk::NodeFile m = it != files.end() ? *it : nk::NodeFile{entry, 0, 0, 0, false};
    if ((geteuid() == 0 && chown(file.c_str(), m.uid, m.gid) < 0) ||
        chmod(file.c_str(), m.mode & bits) < 0)
        perror(file.c_str());
}

// Regular files the host rewrites whenever the entry's text changes. An
// entry's text is made when it is read, so the host reads the entries ten
// times a second; with no entries kept there is no thread at all.
class KeptFiles
{
  public:
    KeptFiles(std::string root, std::vector<std::string> paths)
        : root_(std::move(root)), paths_(std::move(paths))
    {
        texts_.resize(paths_.size());
        refresh();
        if (paths_.empty())
            return;
        thread_ = std::thread([this] {
            std::unique_lock lk(mu_);
            while (!cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stop_; }))
                refresh();
        });
    }
    ~KeptFiles()
    {
        {
            std::lock_guard g(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
        for (const std::string &p : paths_)
            unlink((root_ + p).c_str());
    }

  private:
    void refresh()
    {
        for (size_t i = 0; i < paths_.size(); i++) {
            std::string text = nk::read_file(paths_[i].c_str());
            if (text == texts_[i] && fs::exists(root_ + paths_[i]))
                continue;
            texts_[i] = text;
            // A reader sees the old text or the new, never half of one.
            std::string full = root_ + paths_[i], tmp = full + ".new";
            fs::create_directories(fs::path(full).parent_path());
            std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
            give_entry_mode(tmp, paths_[i], 0444);
            rename(tmp.c_str(), full.c_str());
        }
    }

    std::string root_;
    std::vector<std::string> paths_, texts_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// A FIFO whose writers' text, up to their close, is one write of the entry.
class WriteFifo
{
  public:
    WriteFifo(std::string root, std::string path) : path_(std::move(path)), full_(root + path_)
    {
        fs::create_directories(fs::path(full_).parent_path());
        unlink(full_.c_str());
        if (mkfifo(full_.c_str(), 0600) < 0)
            perror(full_.c_str());
        give_entry_mode(full_, path_, 0222);
        stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0)
            perror("nodehost: eventfd");
        thread_ = std::thread([this] { run(); });
    }
    ~WriteFifo()
    {
        stop_ = true;
        uint64_t one = 1;
        if (stop_fd_ >= 0 && write(stop_fd_, &one, sizeof one) < 0)
            perror("nodehost: stop");
        thread_.join();
        if (stop_fd_ >= 0)
            close(stop_fd_);
        unlink(full_.c_str());
    }

  private:
    void run()
    {
        while (!stop_) {
            int fd = open(full_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return;
            std::string text;
            bool writer_left = false;
            while (!stop_ && !writer_left) {
                // Without the stop descriptor, look at stop_ now and then.
                pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                if (poll(p, 2, stop_fd_ >= 0 ? -1 : 100) <= 0 ||
                    !(p[0].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0)
                    text.append(buf, (size_t)n);
                else if (n == 0)
                    writer_left = true;
            }
            close(fd);
            if (!text.empty()) {
                long r = nk::write_file(path_.c_str(), text);
                if (r < 0)
                    fprintf(stderr, "nodehost: write of %s: %s\n", path_.c_str(),
                            strerror((int)-r));
            }
        }
    }

    std::string path_, full_;
    std::atomic<bool> stop_{false};
    int stop_fd_ = -1; // readable once the FIFO's thread is to end
    std::thread thread_;
};

// The interconnect's IP device, up with the node's address, and the pings
// asked of it. Pings run on the node's main thread (process context).
class IpPing
{
  public:
    static uint32_t addr_of(int nid) { return htonl(0x0A800000u | uint32_t(nid)); }

    IpPing(const std::string &root, int nid, int nodes)
        : request_(root + "/.simnode/ping"), answer_(request_ + ".out")
    {
        dev_ = nk::dev_by_name("nt");
        if (!dev_ || nk::dev_open(dev_) != 0) {
            fprintf(stderr, "nodehost: nid %d: the IP device nt does not come up\n", nid);
            dev_ = nullptr;
            return;
        }
        nk::inet_add(dev_, addr_of(nid));
        for (int peer = 0; peer < nodes; peer++) {
            const unsigned char ha[6] = {uint8_t(uint32_t(peer) >> 24),
                                         uint8_t(peer >> 16),
                                         uint8_t(peer >> 8),
                                         uint8_t(peer),
                                         0,
                                         0};
            if (peer != nid)
                nk::arp_add(dev_, addr_of(peer), ha);
        }
    }
    ~IpPing()
    {
        if (dev_)
            nk::dev_close(dev_);
        nk::arp_clear();
    }
    IpPing(const IpPing &) = delete;
    IpPing &operator=(const IpPing &) = delete;

    // Answers a waiting request, if any.
    void serve()
    {
        std::ifstream in(request_);
        if (!in)
            return;
        int peer = -1;
        unsigned len = 0;
        in >> peer >> len;
        in.close();
        unlink(request_.c_str());
        // The peer's device may come up a moment later than ours.
        bool ok = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dev_ && peer >= 0 && len <= 65535 - 28 && !ok &&
               std::chrono::steady_clock::now() < end)
            ok = nk::ping(dev_, addr_of(peer), len, 2000);
        std::ofstream(answer_ + ".new")
            << peer << " " << len << (ok ? " ok" : " unanswered") << "\n";
        rename((answer_ + ".new").c_str(), answer_.c_str());
    }

  private:
    std::string request_, answer_;
    struct net_device *dev_ = nullptr;
};

// The lines printk logged after `from` characters, for a failure report.
void print_log_since(size_t from)
{
    std::string log = nk::printk_log();
    if (from < log.size())
        fprintf(stderr, "%s", log.substr(from).c_str());
}

// Waits for the boot hand-off record ("entry=0x%X cores=0x%X"); false on a
// stop signal, at the deadline, or on a record that does not read.
bool wait_for_boot(const std::string &path, int seconds, const sigset_t &stop_set, unsigned *entry,
                   unsigned *cores)
{
    for (int tick = 0; tick < seconds * 100; tick++) {
        if (FILE *f = fopen(path.c_str(), "re")) {
            int n = fscanf(f, "entry=0x%X cores=0x%X", entry, cores);
            fclose(f);
            if (n == 2)
                return true;
            fprintf(stderr, "nodehost: %s does not read as a boot record\n", path.c_str());
            return false;
        }
        timespec ten_ms{0, 10 * 1000 * 1000};
        if (sigtimedwait(&stop_set, nullptr, &ten_ms) > 0)
            return false;
    }
    fprintf(stderr, "nodehost: no boot hand-off within %d s\n", seconds);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    // Message payloads (a megabyte each, made and freed per message on the
    // chip's and the fabric's threads) reuse freed memory: fresh pages from
    // the host cost a fault each, which made a 1 MiB send take milliseconds.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    Options o = parse(argc, argv);
    node_root = o.root;
    nk::add_member_query(init_descendant);
    // The node goes when whatever started it goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    // What the node's own code asks of the seam (its root, its nid) holds for
    // a host started without its init too.
    setenv(SR_ROOT_ENV, o.root.c_str(), 0);
    fs::create_directories(o.root + "/.simnode");
    nk::MemConfig mem;
    mem.path = o.root + SR_MEM_FILE;
    mem.size = o.mem;
    // Node memory lives on /dev/shm: what the node writes is never written
    // back to a disk. The host removes what it made when it ends.
    bool made_memory = false;
    std::string why;
    if (!sim::node_memory_publish(o.root, std::max(1UL << 32, mem.base + mem.size), &made_memory,
                                  &why)) {
        fprintf(stderr, "nodehost: %s\n", why.c_str());
        return 1;
    }
    struct MemoryGoes {
        const std::string &root;
        bool made;
        ~MemoryGoes()
        {
            if (made)
                sim::node_memory_remove(root);
        }
    } memory_goes{o.root, made_memory};
    if (int r = nk::mem_boot(mem)) {
        fprintf(stderr, "nodehost: node memory %s: %s\n", mem.path.c_str(), strerror(-r));
        return 1;
    }
    nk::NodeConfig cfg;
    if (o.wait_boot > 0) {
        // The blade controller cold-starts the node through its memory and
        // then hands the kernel its entry and the cores it brought up.
        unsigned entry = 0, cores = 0;
        if (!wait_for_boot(o.root + "/.simnode/boot", o.wait_boot, stop_set, &entry, &cores))
            return 1;
        cfg.cpus = std::max(1, __builtin_popcount(cores));
        printf("nodehost: nid %d booted by its controller at entry 0x%08X with cores 0x%02X\n",
               o.nid, entry, cores);
        fflush(stdout);
    }
    cfg.nid = o.nid;
    cfg.clock = nk::ClockMode::RealTime;
    cfg.death = nk::DeathMode::Exit;
    nk::node_boot(cfg);
    std::shared_ptr<void> fabric_link;
    if (!o.fabric.empty()) {
        if (!sim::fabric_attach()) {
            fprintf(stderr, "nodehost: this host has no chip to put on a fabric\n");
            return 2;
        }
        fabric_link = sim::fabric_attach()(o.nid, o.fabric);
    }

    int status = 0;
    std::vector<std::string> loaded;
    for (const Module &m : o.modules) {
        size_t mark = nk::printk_log().size();
        int r = nk::module_load(m.name, m.params);
        if (r) {
            fprintf(stderr, "nodehost: nid %d: insmod %s failed: %s\n", o.nid, m.name.c_str(),
                    strerror(-r));
            print_log_since(mark);
            status = 1;
            break;
        }
        loaded.push_back(m.name);
    }

    if (status == 0) {
        sim::DevServerOptions so;
        so.exclude = o.files;
        so.exclude.insert(so.exclude.end(), o.fifos.begin(), o.fifos.end());
        so.max_conns_per_uid = o.max_conns_per_uid;
        sim::DevServer server(o.root, so);
        server.start();
        KeptFiles kept(o.root, o.files);
        std::vector<std::unique_ptr<WriteFifo>> fifos;
        for (const std::string &p : o.fifos)
            fifos.push_back(std::make_unique<WriteFifo>(o.root, p));

        std::unique_ptr<IpPing> ip;
        if (o.ip_nodes > 0)
            ip = std::make_unique<IpPing>(o.root, o.nid, o.ip_nodes);
        // Whoever sees the file sees it whole.
        std::string ready = o.root + "/.simnode/ready";
        std::ofstream(ready + ".new") << getpid() << "\n";
        rename((ready + ".new").c_str(), ready.c_str());
        for (;;) {
            timespec tick{0, 100 * 1000 * 1000};
            if (!ip) {
                int sig;
                sigwait(&stop_set, &sig);
                break;
            }
            if (sigtimedwait(&stop_set, nullptr, &tick) > 0)
                break;
            ip->serve();
        }
        ip.reset();
        unlink(ready.c_str());
        if (!server.stop())
            status = 1;
    }
    // Nothing arrives from other nodes once the driver starts going away.
    fabric_link.reset();

    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        size_t mark = nk::printk_log().size();
        if (int r = nk::module_unload(*it)) {
            fprintf(stderr, "nodehost: nid %d: rmmod %s failed: %s\n", o.nid, it->c_str(),
                    strerror(-r));
            print_log_since(mark);
            status = 1;
        }
    }
    nk::node_halt();
    return status;
}
