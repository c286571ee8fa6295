// simblade --launch: a user's program launched across a running machine
// through zlinit on its first node, as the launcher launches: one rank on
// each node named (every node by default), each started by launchpe, which
// tells it its node's root, nid and rank. What the ranks print comes back
// here line by line, each line headed by its rank, stdout to stdout and
// stderr to stderr; the exit status is the application's.
#include "blade.h"
#include "netblock.h"

#include "blade_run.h"
#include "zlpeer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <map>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace sim
{

namespace
{

constexpr int kZlinitPort = 607;

std::atomic<int> interrupted{0};

void on_signal(int sig)
{
    interrupted = sig;
}

int usage()
{
    fprintf(stderr,
            "usage: simblade --launch MACHINE_DIR [-n NIDS] [-t SECONDS] PROGRAM [ARG]...\n"
            "  -n NIDS     one rank on each of these nodes, e.g. 0,2 or 0-3 (default: every node)\n"
            "  -t SECONDS  kill the application if it has not ended by then (default 60)\n");
    return 2;
}

// "0,2,5-7" as nids in that order; empty when it is not such a list.
std::vector<int> parse_nids(const std::string &text, int nodes)
{
    std::vector<int> nids;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        char *rest = nullptr;
        long lo = strtol(item.c_str(), &rest, 10), hi = lo;
        if (rest == item.c_str())
            return {};
        if (*rest == '-') {
            const char *from = rest + 1;
            hi = strtol(from, &rest, 10);
            if (rest == from)
                return {};
        }
        if (*rest || lo < 0 || hi < lo || hi >= nodes)
            return {};
        for (long nid = lo; nid <= hi; nid++)
            nids.push_back(int(nid));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return nids;
}

// A program named without a slash is looked for on PATH, as a shell would:
// the shepherd runs the path it is given.
std::string resolve(const std::string &program)
{
    if (program.find('/') != std::string::npos)
        return fs::absolute(program).lexically_normal().string();
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return fs::absolute(candidate).lexically_normal().string();
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

// What the ranks print, a whole line at a time with its rank in front, so
// that the lines of ranks printing at once do not mix.
class Relay
{
  public:
    explicit Relay(const std::vector<int> &pe_nid)
    {
        // The output of a node's ranks comes as the node's: a node named
        // twice heads its lines with its nid.
        for (size_t r = 0; r < pe_nid.size(); r++)
            label_[pe_nid[r]] =
                label_.count(pe_nid[r]) ? "nid" + std::to_string(pe_nid[r]) : std::to_string(r);
    }
    void take(int nid, bool err, const std::string &text)
    {
        std::string &held = held_[{nid, err}];
        held += text;
        size_t nl;
        while ((nl = held.find('\n')) != std::string::npos) {
            emit(nid, err, held.substr(0, nl + 1));
            held.erase(0, nl + 1);
        }
    }
    // A last line without its newline still goes out.
    void flush()
    {
        for (auto &[key, held] : held_)
            if (!held.empty())
                emit(key.first, key.second, held + "\n");
        held_.clear();
    }

  private:
    void emit(int nid, bool err, const std::string &line)
    {
        auto l = label_.find(nid);
        std::string head = l != label_.end() ? l->second : "nid" + std::to_string(nid);
        FILE *to = err ? stderr : stdout;
        fprintf(to, "%s: %s", head.c_str(), line.c_str());
        fflush(to);
    }
    std::map<int, std::string> label_; // nid -> rank
    std::map<std::pair<int, bool>, std::string> held_;
};

} // namespace

int launch_command(int argc, char **argv)
{
    // argv: simblade --launch MACHINE_DIR [options] PROGRAM [ARG]...
    if (argc < 4)
        return usage();
    const std::string dir = fs::absolute(argv[2]).lexically_normal().string();
    int nodes = 0;
    while (fs::is_directory(dir + "/nid" + std::to_string(nodes)))
        nodes++;
    if (nodes == 0) {
        fprintf(stderr, "simblade: %s holds no machine (no nid0 in it)\n", dir.c_str());
        return 2;
    }
    std::string nid_list;
    int seconds = 60;
    optind = 3;
    int c;
    while ((c = getopt(argc, argv, "+n:t:")) != -1) {
        if (c == 'n')
            nid_list = optarg;
        else if (c == 't' && atoi(optarg) > 0)
            seconds = atoi(optarg);
        else
            return usage();
    }
    if (optind >= argc)
        return usage();
    std::vector<int> pe_nid;
    if (nid_list.empty()) {
        for (int nid = 0; nid < nodes; nid++)
            pe_nid.push_back(nid);
    } else if ((pe_nid = parse_nids(nid_list, nodes)).empty()) {
        fprintf(stderr, "simblade: -n %s: not a list of nids; the machine has nids 0 to %d\n",
                nid_list.c_str(), nodes - 1);
        return 2;
    }
    std::string program = resolve(argv[optind]);
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        fprintf(stderr, "simblade: %s: no such program\n", argv[optind]);
        return 127;
    }

    zlpeer::LaunchDescription app;
    // Unique among the launches of one host's users at a time.
    app.apid = 0x100000000ull + uint64_t(getpid());
    app.uid = int(getuid());
    app.gid = int(getgid());
    app.pe_nid = pe_nid;
    app.pe_cmd.assign(pe_nid.size(), 0);
    app.pe_cpus.assign(pe_nid.size(), 1);
    std::vector<std::string> cmd{SIM_LAUNCHPE, "launchpe", program};
    for (int i = optind + 1; i < argc; i++)
        cmd.emplace_back(argv[i]);
    app.cmds = {cmd};
    app.env = {"PATH=/usr/bin:/bin"};
    std::error_code ec;
    app.cwd = fs::current_path(ec).string();
    if (ec)
        app.cwd = "/";
    app.file_contexts = {1, 2};

    // The launch goes to zlinit on the first node of the list, which sends it
    // down the control tree, at its address in the machine's block. A machine
    // that died may have left its block to another: what answers there is
    // not this machine.
    std::string base = mainjob::read_file(dir + "/net");
    base = base.substr(0, base.find_first_of(" \t\n"));
    if (!machine_holds_block(base, dir)) {
        fprintf(stderr, "simblade: the machine at %s is not running: start it with --keep\n",
                dir.c_str());
        return 1;
    }
    in_addr addr{};
    inet_pton(AF_INET, base.c_str(), &addr);
    addr.s_addr = htonl(ntohl(addr.s_addr) + unsigned(pe_nid.front()));
    const std::string first = "nid" + std::to_string(pe_nid.front());
    std::string why;
    std::optional<zlpeer::Link> link = zlpeer::Link::connect(addr, kZlinitPort, &why);
    if (!link) {
        fprintf(stderr, "simblade: no zlinit on %s of %s (%s): is the machine kept running?\n",
                first.c_str(), dir.c_str(), why.c_str());
        return 1;
    }
    if (!link->send(zlpeer::launch_request(app))) {
        fprintf(stderr, "simblade: the launch request was not taken\n");
        return 1;
    }

    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    Clock::time_point kill_sent{};
    std::string ended_by;
    Relay relay(pe_nid);
    std::vector<int> nid, pe, pid, codes, signals;
    bool fatal = false, exited = false;
    while (!exited) {
        // Out of time, or told to stop: the application is killed, and its
        // exit still comes back.
        if (kill_sent == Clock::time_point{} && (interrupted || Clock::now() >= deadline)) {
            ended_by = interrupted ? std::string("killed on ") + sigabbrev_np(interrupted)
                                   : "killed after " + std::to_string(seconds) + " s";
            link->send(zlpeer::killapid_request(app.apid, SIGKILL, 3));
            kill_sent = Clock::now();
        }
        if (kill_sent != Clock::time_point{} && Clock::now() - kill_sent > std::chrono::seconds(15))
            break;
        pollfd p{link->fd(), POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        std::optional<zlpeer::Received> r = link->next(10000);
        if (!r)
            break;
        const zlpeer::Msg &m = r->msg;
        const std::string &type = m.type();
        if (type == "stdout" || type == "stderr") {
            relay.take(m.get_int("nid").value_or(-1), type == "stderr",
                       m.get_base64("msgtext").value_or(""));
        } else if (type == "msgfatal" || type == "msgwarn" || type == "msginfo") {
            std::string text = m.get_string("msgtext").value_or("");
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            fprintf(stderr, "simblade: zlinit %s: %s\n", type.c_str() + 3, text.c_str());
            fatal |= type == "msgfatal";
        } else if (type == "nidpid") {
            const std::pair<const char *, std::vector<int> *> lists[] = {
                {"nid", &nid}, {"pe", &pe}, {"pid", &pid}};
            for (auto [key, list] : lists) {
                std::vector<int> got = m.get_ints(key).value_or(std::vector<int>{});
                list->insert(list->end(), got.begin(), got.end());
            }
            zlpeer::Msg conf("nidpidconf");
            conf.set_ints("nid", nid).set_ints("pe", pe).set_ints("pid", pid);
            link->send(conf);
        } else if (type == "exported") {
            link->send(zlpeer::Msg("exportready"));
        } else if (type == "exit") {
            codes = m.get_ints("exitarray").value_or(std::vector<int>{});
            signals = m.get_ints("sigarray").value_or(std::vector<int>{});
            exited = true;
        }
    }
    relay.flush();
    link->close();
    if (!ended_by.empty())
        fprintf(stderr, "simblade: application %llu %s\n", (unsigned long long)app.apid,
                ended_by.c_str());
    if (!exited) {
        fprintf(stderr, "simblade: no exit came back from zlinit on %s\n", first.c_str());
        return 1;
    }
    for (int sig : signals)
        if (sig)
            return 128 + sig;
    for (int code : codes)
        if (code)
            return code;
    return fatal || !ended_by.empty() ? 1 : 0;
}

} // namespace sim
