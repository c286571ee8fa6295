// The main job's phases at several machine sizes, each phase's time per
// node beside a flat start of as many processes on this host, measured in
// the same run. Per-node work (cold start, node map, services, shut down)
// should cost about the same per node at every size; the sample
// application's all-to-all sends N^2 messages, so its time is also shown
// per message. Runs the main job (simblade) once per size and reads the
// phase table it ends with; prints, never fails on the figures.
//
// What each run cost: the CPU time and the peak memory of every process the
// main job started, from a memory and a cpuacct cgroup of its own (so that
// what daemons leave to init still counts; the memory is what the cgroup was
// charged at most: resident pages, the nodes' memories on /dev/shm and the
// page cache of the logs), and the messages the nodes' chips sent over the
// fabric, summed from each node's counts.
//
//   phase_bench [N]...     (default: 4 64 256; 1024 on request, long)
//
// Each machine it boots takes a block of loopback addresses of its own, so
// it runs beside the main job and the machine tests; but each run occupies
// the host (256 nodes for about half a minute, 1,024 for several): run it
// alone, or its figures are the other work's too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// n processes of /bin/true forked and exec'd from this one and reaped.
double flat_start(int n)
{
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", nullptr);
            _exit(127);
        }
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    return seconds_since(t0);
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A cgroup of its own in the memory and cpuacct hierarchies; whatever runs
// in it and all it starts are charged there. Empty names when there is none
// (no rights, no such hierarchy): the cost is then not measured.
class CostGroup
{
  public:
    CostGroup()
    {
        std::string name = "wyrm-phase-bench-" + std::to_string(getpid());
        for (const char *h : {"memory", "cpuacct"}) {
            fs::path d = fs::path("/sys/fs/cgroup") / h / name;
            std::error_code ec;
            if (!fs::create_directory(d, ec)) {
                why_ = d.string() + ": " + (ec ? ec.message() : "already there");
                return;
            }
            dirs_.push_back(d);
        }
    }
    ~CostGroup()
    {
        // Its processes have all ended by now; an empty cgroup goes with rmdir.
        std::error_code ec;
        for (const fs::path &d : dirs_)
            fs::remove(d, ec);
    }
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // For the child about to run the job: joins it.
    void join() const
    {
        for (const fs::path &d : dirs_)
            std::ofstream(d / "cgroup.procs") << getpid() << "\n";
    }
    // Everything charged since the start, then clears the peak for the next run.
    double cpu_seconds() const { return atof(read_file(dirs_[1] / "cpuacct.usage").c_str()) / 1e9; }
    double peak_mb() const
    {
        return atof(read_file(dirs_[0] / "memory.max_usage_in_bytes").c_str()) / (1 << 20);
    }
    void reset() const
    {
        std::ofstream(dirs_[0] / "memory.max_usage_in_bytes") << "0\n";
        std::ofstream(dirs_[1] / "cpuacct.usage") << "0\n";
    }

  private:
    std::vector<fs::path> dirs_;
    std::string why_;
};

// Messages the chips of the machine in dir sent over the fabric: the "sent"
// column of each node's counts (.simnode/fabric, a line per peer).
unsigned long long fabric_messages(const fs::path &dir)
{
    unsigned long long sent = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::istringstream in(read_file(e.path() / ".simnode/fabric"));
        std::string line;
        std::getline(in, line); // the header
        for (unsigned long long peer, n; in >> peer >> n;) {
            sent += n;
            std::getline(in, line);
        }
    }
    return sent;
}

struct Run {
    int status = -1;
    double total = 0;
    std::vector<std::pair<std::string, double>> phases; // in order
    double cpu = 0, peak_mb = 0;
    unsigned long long messages = 0;
    std::string kept; // the machine's directory, kept when the run failed
};

// The job's closing table: a header line "phase ... nodes ... time", then
// "ok|!!  <name>  <k>/<n>  <t> s" lines up to "in all".
Run run_job(int nodes, const CostGroup &cost)
{
    Run r;
    char tmpl[] = "/tmp/phase_bench.XXXXXX";
    if (!mkdtemp(tmpl))
        return r;
    const fs::path dir = tmpl;
    int fds[2];
    if (pipe(fds) < 0)
        return r;
    if (cost.ok())
        cost.reset();
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (cost.ok())
            cost.join();
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::string n = std::to_string(nodes), m = (dir / "m").string();
        execl(PHASE_BENCH_JOB, PHASE_BENCH_JOB, "--nodes", n.c_str(), "--dir", m.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE *f = fdopen(fds[0], "r");
    if (pid < 0 || !f)
        return r;
    bool table = false;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.find("phase") != std::string::npos && s.find("nodes") != std::string::npos &&
            s.find("time") != std::string::npos) {
            table = true;
            continue;
        }
        if (!table)
            continue;
        if (s.find("in all") != std::string::npos) {
            table = false;
            continue;
        }
        // "  ok  name ...   k/n   t s"
        size_t slash = s.rfind('/');
        size_t unit = s.rfind(" s");
        if (s.size() < 6 || slash == std::string::npos || unit == std::string::npos)
            continue;
        size_t count = s.rfind(' ', slash);
        std::string name = s.substr(6, count - 6);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        size_t num = s.rfind(' ', unit - 1);
        r.phases.emplace_back(name, atof(s.c_str() + num + 1));
    }
    fclose(f);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.total = seconds_since(t0);
    if (cost.ok()) {
        r.cpu = cost.cpu_seconds();
        r.peak_mb = cost.peak_mb();
    }
    r.messages = fabric_messages(dir / "m");
    // A failed run's logs stay to say why.
    std::error_code ec;
    if (r.status == 0)
        fs::remove_all(dir, ec);
    else
        r.kept = dir.string();
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; i++)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {4, 64, 256};
    printf("phase_bench: the main job's phases per node, against a flat start of N processes\n");
    CostGroup cost;
    if (!cost.ok())
        printf("(CPU time and peak memory not measured: %s)\n", cost.why().c_str());
    std::map<std::string, std::map<int, double>> per_node;
    std::vector<std::string> order;
    for (int n : sizes) {
        if (n < 2) {
            fprintf(stderr, "phase_bench: %d nodes: at least two\n", n);
            return 2;
        }
        double flat = flat_start(n);
        Run r = run_job(n, cost);
        printf(
            "\n%d nodes: status %d, %.1f s in all; flat start of %d processes %.1f ms (%.0f us a "
            "process)\n",
            n, r.status, r.total, n, flat * 1e3, flat * 1e6 / n);
        if (!r.kept.empty())
            printf("  the run failed: its logs are in %s/m/logs\n", r.kept.c_str());
        if (cost.ok())
            printf("  cost: %.1f CPU s (%.2f a node), peak memory %.0f MB (%.1f a node), ", r.cpu,
                   r.cpu / n, r.peak_mb, r.peak_mb / n);
        else
            printf("  cost: ");
        printf("%llu messages over the fabric\n", r.messages);
        printf("  %-50s %9s %12s %10s\n", "phase", "time s", "per node ms", "x flat");
        for (auto &[name, t] : r.phases) {
            double pn = t / n;
            printf("  %-50s %9.1f %12.2f %10.0f", name.c_str(), t, pn * 1e3, pn / (flat / n));
            if (name.find("all-to-all") != std::string::npos)
                printf("   %.0f us a message", t * 1e6 / (double(n) * (n - 1)));
            printf("\n");
            if (!per_node.count(name))
                order.push_back(name);
            per_node[name][n] = pn;
        }
    }
    if (sizes.size() < 2)
        return 0;
    // Per-node work grows linearly when its per-node time stays flat.
    printf("\nper-node time at the largest size against the smallest (1.0: linear in N)\n");
    int lo = sizes.front(), hi = sizes.back();
    for (auto &name : order) {
        auto &m = per_node[name];
        if (!m.count(lo) || !m.count(hi) || m[lo] <= 0)
            continue;
        printf("  %-50s %6.1fx\n", name.c_str(), m[hi] / m[lo]);
    }
    return 0;
}
