/*
 * Measures reference figures for the benchmarks: UCX's own ucx_perftest, run as a server child and
 * a client whose output is parsed, and a timed memcpy loop. A perftest that yields no result line
 * returns 0, so callers check for that before dividing.
 */
#include "baseline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace baseline
{

double perftest(const std::string &test, size_t size, int iters, int port)
{
    std::string s = std::to_string(size), n = std::to_string(iters), p = std::to_string(port);
    pid_t server = fork();
    if (server == 0) {
        setenv("UCX_TLS", "sm,self", 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("ucx_perftest", "ucx_perftest", "-p", p.c_str(), nullptr);
        // Reached only if exec fails; _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    usleep(300000);
    std::string cmd = "UCX_TLS=sm,self timeout 60 ucx_perftest 127.0.0.1 -p " + p + " -t " + test +
                      " -s " + s + " -n " + n + " 2>/dev/null";
    double value = 0;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f)) {
            if (std::strncmp(line, "Final:", 6))
                continue;
            std::istringstream in(line + 6);
            double v[8] = {};
            for (double &x : v)
                in >> x;
            // Picks the fourth number for latency and the sixth otherwise; fields missing from a
            // short line read as 0.
            value = test == "tag_lat" ? v[3] : v[5];
        }
        pclose(f);
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return value;
}

double memcpy_gbs(size_t size)
{
    std::vector<char> a(size, 'x'), b(size);
    // Copies about 256 MiB in total but at least 16 times: 1 MiB gives 256 rounds, 64 MiB gives 16
    // instead of 4. size must not be 0.
    int reps = int(std::max<size_t>(16, (256u << 20) / size));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        std::memcpy(b.data(), a.data(), size);
        // Makes the compiler treat b as read, so it can't drop the copies.
        asm volatile("" ::"r"(b.data()) : "memory");
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(size) * reps / secs / 1e9;
}

} // namespace baseline
