// Starts a simulated machine of N nodes and stops it again: after COMMAND has
// run (its exit status is ours), or on SIGINT / SIGTERM when none is given.
//
//   simmachine [-n NODES] [-d DIR] [-H] [-c COMMAND] [-- NODEHOST-ARGS...]
//
// -H starts the controller hub first, at DIR/hub.sock: nodes reach it with
// "l0chan hub=DIR/hub.sock nid=%n" among their host arguments.
//
// COMMAND runs under sh with SIMMACHINE_DIR set to the directory of the roots.
#include "machine.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    sim::MachineConfig cfg;
    cfg.dir = "run";
    int nodes = 1;
    const char *command = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "n:d:c:H")) != -1) {
        if (opt == 'n')
            nodes = atoi(optarg);
        else if (opt == 'd')
            cfg.dir = optarg;
        else if (opt == 'c')
            command = optarg;
        else if (opt == 'H')
            cfg.hub = SIM_L0HUB;
        else
            return 2;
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
        int st;
        if (child > 0 && waitpid(child, &st, WNOHANG) == child) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            child = -1;
            break;
        }
    }
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    if (!machine.stop() && status == 0)
        status = 1;
    return status;
}
