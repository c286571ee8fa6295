// Starts a simulated machine of N nodes and stops it again: after COMMAND has
// run (its exit status is ours), or on SIGINT / SIGTERM when none is given.
//
//   simmachine [-n NODES] [-d DIR] [-t SECONDS] [-H] [-k] [-c COMMAND] [-- NODEHOST-ARGS...]
//
// -H starts the controller hub first, at DIR/hub.sock: nodes reach it with
// "l0chan hub=DIR/hub.sock nid=%n" among their host arguments.
//
// A node whose host dies is reported at once (which node, and the signal or
// exit status that ended it) and marked down. The machine then stops (exit
// status 1) unless -k keeps the other nodes running.
//
// COMMAND runs under sh with SIMMACHINE_DIR set to the directory of the roots.
#include "machine.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

void usage(FILE *to)
{
    fprintf(to, "usage: simmachine [-n NODES] [-d DIR] [-t SECONDS] [-H] [-k] [-c COMMAND] [-- "
                "NODEHOST-ARGS...]\n"
                "  -n, --nodes NODES       nodes nid 0 .. NODES-1 (default 1)\n"
                "  -d, --dir DIR           directory of the node roots (default run)\n"
                "  -t, --ready-timeout SECONDS\n"
                "                          how long the nodes have to become ready (default\n"
                "                          10 s and 0.1 s more for each node)\n"
                "  -H, --hub               start the controller hub at DIR/hub.sock first\n"
                "  -k, --keep-running      when a node host dies, report it and keep the other\n"
                "                          nodes running (default: stop the machine, exit 1)\n"
                "  -c, --command COMMAND   run COMMAND under sh, then stop; its status is ours\n"
                "  -h, --help              this text\n"
                "Without COMMAND the machine runs until SIGINT or SIGTERM.\n");
}

} // namespace

int main(int argc, char **argv)
{
    sim::MachineConfig cfg;
    cfg.dir = "run";
    int nodes = 1;
    bool keep_running = false;
    const char *command = nullptr;
    static const option longopts[] = {
        {"nodes", required_argument, nullptr, 'n'},
        {"dir", required_argument, nullptr, 'd'},
        {"command", required_argument, nullptr, 'c'},
        {"hub", no_argument, nullptr, 'H'},
        {"keep-running", no_argument, nullptr, 'k'},
        {"help", no_argument, nullptr, 'h'},
        {"ready-timeout", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "n:d:c:t:Hkh", longopts, nullptr)) != -1) {
        if (opt == 'n')
            nodes = atoi(optarg);
        else if (opt == 'd')
            cfg.dir = optarg;
        else if (opt == 'c')
            command = optarg;
        else if (opt == 't') {
            char *end;
            double secs = strtod(optarg, &end);
            if (end == optarg || *end || !(secs > 0) || secs > 86400) {
                fprintf(
                    stderr,
                    "simmachine: -t wants a number of seconds, more than 0 and at most a day\n");
                return 2;
            }
            cfg.ready_timeout_ms = std::max(1, static_cast<int>(secs * 1000));
        } else if (opt == 'H')
            cfg.hub = SIM_L0HUB;
        else if (opt == 'k')
            keep_running = true;
        else if (opt == 'h') {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (nodes < 1) {
        fprintf(stderr, "simmachine: -n wants at least one node\n");
        return 2;
    }
    for (int i = 0; i < nodes; i++)
        cfg.nids.push_back(i);
    cfg.host_args.assign(argv + optind, argv + argc);

    sigset_t stop_set, none;
    sigemptyset(&stop_set);
    sigemptyset(&none);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &stop_set, nullptr);

    sim::Machine machine(cfg);
    if (!machine.start()) {
        fprintf(stderr, "simmachine: %s\n", machine.error().c_str());
        return 1;
    }
    fprintf(stderr, "simmachine: %d nodes ready under %s\n", nodes, cfg.dir.c_str());
    int status = 0;
    pid_t child = -1;
    if (command) {
        child = fork();
        if (child == 0) {
            sigprocmask(SIG_SETMASK, &none, nullptr);
            setenv("SIMMACHINE_DIR", cfg.dir.c_str(), 1);
            execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
            _exit(127);
        }
    }
    for (;;) {
        int sig;
        sigwait(&stop_set, &sig);
        if (sig != SIGCHLD) {
            status = 128 + sig;
            break;
        }
        bool stop = false;
        for (const sim::NodeDown &d : machine.reap_down()) {
            fprintf(stderr, "simmachine: node %d died: %s%s\n", d.nid, d.how.c_str(),
                    keep_running ? "; the other nodes keep running" : "");
            stop = stop || !keep_running;
        }
        if (machine.nodes_up() == 0) {
            fprintf(stderr, "simmachine: no node is left\n");
            stop = true;
        }
        if (stop)
            status = 1;
        int st;
        if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
            if (!stop)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            child = -1;
            break;
        }
        if (stop)
            break;
    }
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    if (!machine.stop() && status == 0)
        status = 1;
    return status;
}
