// The machine of the main job, phase by phase: the front blade.h shows, the
// run from start to end, and how each phase is waited for and shown.
#include "blade.h"
#include "blade_run.h"

#include "kanto/kanto.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim
{

std::atomic<int> blade_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void blade_take_signals()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {
    };
    sa.sa_handler = [](int sig) { blade_stop_signal = sig; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Becomes a process of the node at root: its root for the seam, and a job
// container of its own. Returns only on failure (after saying why).
void become_node_process(const std::string &root)
{
    setenv(SR_ROOT_ENV, root.c_str(), 1);
    if (job_create(0, (int)getuid(), 0) == (jid_t)-1) {
        fprintf(stderr, "simblade: job_create on %s: %s\n", root.c_str(), strerror(errno));
        _exit(125);
    }
}

[[noreturn]] void exec_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    fprintf(stderr, "simblade: %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

} // namespace sim

namespace sim::mainjob
{

BladeRun::BladeRun(BladeOptions o) : o_(std::move(o)), progress_(isatty(1)) {}

bool BladeRun::prepare(std::string *why)
{
    if (o_.dir.empty()) {
        char tmpl[] = "/tmp/wyrmblade.XXXXXX";
        if (!mkdtemp(tmpl)) {
            *why = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        o_.dir = tmpl;
    }
    o_.dir = fs::absolute(o_.dir).lexically_normal().string();
    logs_ = o_.dir + "/logs";
    std::error_code ec;
    fs::create_directories(logs_, ec);
    fs::create_directories(o_.dir + "/fabric", ec);
    fs::create_directories(o_.dir + "/ipc", ec);
    if (ec) {
        *why = o_.dir + ": " + ec.message();
        return false;
    }
    return true;
}

// Runs the whole job; its exit status.
int BladeRun::run()
{
    printf("simblade: a machine of %d node%s; logs under %s\n", o_.nodes, o_.nodes == 1 ? "" : "s",
           logs_.c_str());
    bool ok = power_on() && boot_services() && beat() && show_vdx() && ping() && run_app() &&
              (!o_.checkpoint || checkpoint_restart());
    if (ok && o_.keep)
        ok = keep_running();
    int status = ok ? 0 : 1;
    if (stop_signal) {
        printf("simblade: stopping on %s\n", sigabbrev_np(stop_signal.load()));
        status = 128 + stop_signal;
    }
    if (!shut_down() && status == 0)
        status = 1;
    printf("simblade: %s; logs under %s\n", status == 0 ? "done" : "failed", logs_.c_str());
    return status;
}

// How long a step that takes base seconds on a blade may take here: the
// work grows with the nodes, and a sanitizer build is slower.
std::chrono::seconds BladeRun::limit(int base) const
{
    return std::chrono::seconds(base * (64 + n()) / 64 * sim::slow_build_factor());
}

// Runs one phase until count() reaches total; false on a stop, a failure
// that failed() names, or the limit (late() says what it waited for).
bool BladeRun::phase(const std::string &name, int total, std::chrono::seconds limit,
                     const std::function<int()> &count, const std::function<std::string()> &failed,
                     const std::function<std::string()> &late)
{
    progress_.begin(name, total);
    auto end = Clock::now() + limit;
    for (;;) {
        int done = count();
        progress_.show(done);
        if (done >= total) {
            progress_.end(true);
            return true;
        }
        if (stop_signal) {
            progress_.end(false, "interrupted");
            return false;
        }
        if (failed) {
            std::string why = failed();
            if (!why.empty()) {
                progress_.end(false, why);
                return false;
            }
        }
        if (Clock::now() > end) {
            std::string why = late ? late() : "";
            progress_.end(false, "not done in " + std::to_string(limit.count()) + " s" +
                                     (why.empty() ? "" : ": ") + why);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

int BladeRun::count_nodes(const std::function<bool(int)> &done) const
{
    int k = 0;
    for (int nid = 0; nid < n(); nid++)
        k += done(nid);
    return k;
}

bool BladeRun::keep_running()
{
    printf("\nThe machine keeps running until Ctrl-C. To reach node N:\n"
           "  its root:           %s/nidN\n"
           "  its programs:       %s=%s/nidN PROGRAM  (vdxstat: %s)\n"
           "  a shell on it:      %s --on %s/nidN /bin/bash\n",
           o_.dir.c_str(), SR_ROOT_ENV, o_.dir.c_str(), SIM_VDXSTAT, self_.c_str(), o_.dir.c_str());
    fflush(stdout);
    while (!stop_signal) {
        std::string why = casualties();
        if (!why.empty()) {
            printf("simblade: %s\n", why.c_str());
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    // The way a kept machine is meant to end.
    printf("simblade: stopping the kept machine on %s\n", sigabbrev_np(stop_signal.load()));
    stop_signal = 0;
    return true;
}

} // namespace sim::mainjob

namespace sim
{

struct Blade::Impl : mainjob::BladeRun {
    using BladeRun::BladeRun;
};

Blade::Blade(BladeOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {}
Blade::~Blade() = default;
bool Blade::prepare(std::string *why)
{
    return impl_->prepare(why);
}
void Blade::set_self(const std::string &self)
{
    impl_->self_ = self;
}
int Blade::run()
{
    return impl_->run();
}
bool Blade::boot()
{
    return impl_->boot();
}
std::string Blade::launch(uint64_t apid, const std::string &program, const std::vector<int> &pe_nid,
                          std::string *out)
{
    return impl_->launch(apid, program, pe_nid, out);
}
bool Blade::shut_down()
{
    return impl_->shut_down();
}

} // namespace sim
