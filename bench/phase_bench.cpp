// The main job's phases at several machine sizes, each phase's time per
// node beside a flat start of as many processes on this host, measured in
// the same run. Per-node work (cold start, node map, services, shut down)
// should cost about the same per node at every size; the sample
// application's all-to-all sends N^2 messages, so its time is also shown
// per message. Runs the main job (simblade) once per size and reads the
// phase table it ends with; prints, never fails on the figures.
//
//   phase_bench [N]...     (default: 4 64 256; 1024 on request, long)
//
// Each machine it boots takes a block of loopback addresses of its own, so
// it runs beside the main job and the machine tests; its figures then share
// the host's cores with them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

struct Run {
    int status = -1;
    double total = 0;
    std::vector<std::pair<std::string, double>> phases; // in order
};

// The job's closing table: a header line "phase ... nodes ... time", then
// "ok|!!  <name>  <k>/<n>  <t> s" lines up to "in all".
Run run_job(int nodes)
{
    Run r;
    std::string cmd = std::string(PHASE_BENCH_JOB) + " --nodes " + std::to_string(nodes) + " 2>&1";
    auto t0 = Clock::now();
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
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
    int st = pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.total = seconds_since(t0);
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
    std::map<std::string, std::map<int, double>> per_node;
    std::vector<std::string> order;
    for (int n : sizes) {
        if (n < 2) {
            fprintf(stderr, "phase_bench: %d nodes: at least two\n", n);
            return 2;
        }
        double flat = flat_start(n);
        Run r = run_job(n);
        printf(
            "\n%d nodes: status %d, %.1f s in all; flat start of %d processes %.1f ms (%.0f us a "
            "process)\n",
            n, r.status, r.total, n, flat * 1e3, flat * 1e6 / n);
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
