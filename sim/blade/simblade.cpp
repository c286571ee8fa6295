// Powers on a simulated machine of blades and shows what happens, phase by
// phase: the blade controllers cold-start the nodes and hand off to boot,
// every node host loads its modules and joins the fabric, the node map reaches
// the Vdx modules, rykd_svcs starts each node's services from the node's
// configuration (zlinit among them), the node heartbeats beat, the sample
// application runs across the nodes, and the machine shuts down.
//
//   simblade [--nodes N] [--keep] [--fail NID] [--checkpoint [--bad-context NID]] [--dir DIR]
//   simblade --on NODE_ROOT COMMAND [ARG]...
//   simblade --launch MACHINE_DIR [-n NIDS] [-t SECONDS] PROGRAM [ARG]...
//
// Everything it starts is stopped again at the end, on Ctrl-C and on a
// failure; the logs stay under one directory, named at the start and the end.
// --keep leaves the machine running until Ctrl-C and says how to reach a node.
// --fail fails a node while the application runs: the controller hub reports
// it to the other nodes, the node's host and processes die, and zlinit kills
// the application; when all that happens the run has gone as planned.
// --checkpoint then runs a second application, checkpoints it while it runs,
// ends it and restarts it through zlinit and zlrestart; --bad-context spoils
// one node's context so that its restart fails and every node holds.
//
// --on runs COMMAND as a process of the node whose root is NODE_ROOT (in a
// job container of its own, so the node knows it and its children), and
// ends it when the node stops.
// --launch runs PROGRAM across a kept machine as an application launched
// through zlinit, each rank told its node's root, nid and rank.
#include "blade.h"

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <getopt.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sysroot/sysroot.h"

namespace fs = std::filesystem;

namespace
{

volatile sig_atomic_t terminated = 0;

void on_term(int)
{
    terminated = 1;
}

int pidfd_of(pid_t pid)
{
    return pid > 1 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
}

// --on: the command runs as a child of this process, which watches the
// node's init: when the node stops (with its machine, or failed) the
// command, a shell most often, is hung up and killed a second later, so
// that nothing run on a node outlives it: a machine that stops sends its
// nodes' processes SIGTERM, which an interactive shell ignores, so SIGTERM
// here ends the command the same way. The status is the command's.
int run_on_node(const std::string &root, const std::vector<std::string> &cmd)
{
    setenv(SR_ROOT_ENV, root.c_str(), 1);
    int init = pidfd_of(sr_init_pid());
    if (init < 0) {
        fprintf(stderr, "simblade: no node runs at %s\n", root.c_str());
        return 125;
    }
    sim::become_node_process(root);
    // Ctrl-C and Ctrl-\ are the command's to take.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction sa {
    };
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(init);
        sim::exec_argv(cmd);
    }
    int self = pidfd_of(child);
    if (child < 0 || self < 0) {
        fprintf(stderr, "simblade: starting %s: %s\n", cmd[0].c_str(), strerror(errno));
        return 125;
    }
    pollfd p[2] = {{self, POLLIN, 0}, {init, POLLIN, 0}};
    while (!terminated && poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    if (terminated || !(p[0].revents & POLLIN)) {
        fprintf(stderr, "\nsimblade: the node at %s %s: ending %s\n", root.c_str(),
                terminated ? "is stopping" : "stopped", cmd[0].c_str());
        kill(child, SIGHUP);
        kill(child, SIGCONT);
        pollfd last{self, POLLIN, 0};
        if (poll(&last, 1, 1000) <= 0) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
        }
    }
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void usage(FILE *to)
{
    fprintf(to,
            "usage: simblade [--nodes N] [--keep] [--fail NID] [--checkpoint [--bad-context NID]] "
            "[--dir DIR]\n"
            "       simblade --on NODE_ROOT COMMAND [ARG]...\n"
            "       simblade --launch MACHINE_DIR [-n NIDS] [-t SECONDS] PROGRAM [ARG]...\n"
            "  -n, --nodes N   nodes nid 0 .. N-1, four to a blade (default 4)\n"
            "  -k, --keep      leave the machine running until Ctrl-C; say how to reach a node\n"
            "  -f, --fail NID  fail node NID while the application runs: zlinit kills it, as\n"
            "                  planned (not with --checkpoint)\n"
            "  -c, --checkpoint  then checkpoint another application while it runs, end it and\n"
            "                  restart it through zlinit and zlrestart\n"
            "  --bad-context NID  with --checkpoint: spoil NID's context, so its restart fails\n"
            "  -d, --dir DIR   the machine's directory: node roots and logs (default: a new\n"
            "                  /tmp/wyrmblade.XXXXXX)\n"
            "  --on ROOT CMD   run CMD as a process of the node at ROOT\n"
            "  --launch DIR PROGRAM  launch PROGRAM through zlinit on the kept machine in DIR,\n"
            "                  one rank a node (-n 0,2 or 0-3 chooses), for -t SECONDS at most\n"
            "                  (60); each line it prints comes headed by its rank, its exit\n"
            "                  status is the application's; a rank finds its node's root,\n"
            "                  nid, rank and size in SIMNODE_ROOT, WYRM_NID, WYRM_RANK and\n"
            "                  WYRM_SIZE\n");
}

// A nid of a machine of nodes nodes from an option's text; false after
// saying why not.
bool nid_arg(const char *option, const std::string &text, int nodes, int *nid)
{
    char *end;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    bool number = !text.empty() && !*end && errno == 0;
    if (number && v >= 0 && v < nodes) {
        *nid = int(v);
        return true;
    }
    fprintf(stderr, "simblade: --%s %s: %sthe machine has nids 0 to %d\n", option, text.c_str(),
            number ? "" : "not a nid; ", nodes - 1);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "--on") == 0)
        return run_on_node(fs::absolute(argv[2]).lexically_normal().string(),
                           std::vector<std::string>(argv + 3, argv + argc));
    if (argc >= 2 && strcmp(argv[1], "--launch") == 0)
        return sim::launch_command(argc, argv);
    sim::BladeOptions o;
    const char *fail = nullptr, *bad_context = nullptr;
    static const option longopts[] = {
        {"nodes", required_argument, nullptr, 'n'},
        {"keep", no_argument, nullptr, 'k'},
        {"dir", required_argument, nullptr, 'd'},
        {"fail", required_argument, nullptr, 'f'},
        {"checkpoint", no_argument, nullptr, 'c'},
        {"bad-context", required_argument, nullptr, 'B'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "n:kd:f:ch", longopts, nullptr)) != -1) {
        if (opt == 'n') {
            char *end;
            long v = strtol(optarg, &end, 10);
            if (*end || v < 1 || v > 1024) {
                fprintf(stderr, "simblade: --nodes wants a number from 1 to 1024\n");
                return 2;
            }
            o.nodes = int(v);
        } else if (opt == 'f' || opt == 'B') {
            // Checked once --nodes is known.
            (opt == 'f' ? fail : bad_context) = optarg;
        } else if (opt == 'c')
            o.checkpoint = true;
        else if (opt == 'k')
            o.keep = true;
        else if (opt == 'd')
            o.dir = optarg;
        else if (opt == 'h') {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (optind != argc) {
        usage(stderr);
        return 2;
    }
    if (fail && !nid_arg("fail", fail, o.nodes, &o.fail))
        return 2;
    if (bad_context && !o.checkpoint) {
        fprintf(stderr, "simblade: --bad-context wants --checkpoint\n");
        return 2;
    }
    if (bad_context && !nid_arg("bad-context", bad_context, o.nodes, &o.bad_context))
        return 2;
    if (fail && o.checkpoint) {
        // The failed node would be one of the checkpointed application's.
        fprintf(stderr, "simblade: --fail ends the run's applications: it does not go with "
                        "--checkpoint\n");
        return 2;
    }
    sim::blade_take_signals();

    setenv("NK_PRINTK_ECHO", "1", 0);
    sim::Blade blade(o);
    blade.set_self(fs::read_symlink("/proc/self/exe").string());
    std::string why;
    if (!blade.prepare(&why)) {
        fprintf(stderr, "simblade: %s\n", why.c_str());
        return 1;
    }
    return blade.run();
}
