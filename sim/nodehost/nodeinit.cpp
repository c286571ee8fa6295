// The node's init: a subreaper that runs the node host and adopts the node's
// orphaned processes, as the real node's init does. Its pid is recorded in
// <root>/.simnode/init.pid for programs that look for init through the seam.
// When the node host ends, every process left in the node is stopped.
//
//   nodeinit ROOT COMMAND [ARG]...
#include "sysroot/sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t stop_signal;

void on_stop(int sig)
{
    stop_signal = sig;
}

// Reaps whatever has ended; true while children remain.
bool reap(pid_t host, int *host_status)
{
    for (;;) {
        int st;
        pid_t p = waitpid(-1, &st, WNOHANG);
        if (p == host)
            *host_status = st;
        if (p <= 0)
            return !(p < 0 && errno == ECHILD);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: nodeinit ROOT COMMAND [ARG]...\n");
        return 2;
    }
    std::string pidfile = std::string(argv[1]) + SR_INIT_FILE;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction sa {
    };
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGINT);
    sigaddset(&wake, SIGCHLD);
    sigprocmask(SIG_BLOCK, &wake, &old);

    pid_t host = fork();
    if (host == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // The node's processes are one group, stopped together at the end.
        setpgid(0, 0);
        setenv(SR_ROOT_ENV, argv[1], 1);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    setpgid(host, host);
    // Whoever sees the file sees it whole.
    std::ofstream(pidfile + ".new") << getpid() << "\n";
    rename((pidfile + ".new").c_str(), pidfile.c_str());

    int host_status = -1;
    bool forwarded = false;
    while (host_status == -1) {
        if (stop_signal && stop_signal != SIGCHLD && !forwarded) {
            kill(host, SIGTERM);
            forwarded = true;
        }
        stop_signal = 0;
        reap(host, &host_status);
        if (host_status == -1 && !stop_signal)
            sigsuspend(&old);
    }

    // The node host has gone: so does everything else of the node.
    kill(-host, SIGTERM);
    for (int i = 0; i < 100 && reap(host, &host_status); i++)
        usleep(20000);
    kill(-host, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    unlink(pidfile.c_str());
    if (WIFEXITED(host_status))
        return WEXITSTATUS(host_status);
    return 128 + WTERMSIG(host_status);
}
