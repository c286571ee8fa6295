// ryk_dispatcher: runs the command /etc/ryk_dispatcher.conf binds to the name
// an ec_run_command event carries, with the event's source node and further
// strings in its environment. Runs until one of the stop signals.
#include "dispatch.h"

#include "ryklib.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

volatile sig_atomic_t stop_flag;

void on_stop(int)
{
    stop_flag = 1;
}

std::vector<dispatch::Entry> entries;

void run_command(const unsigned char *payload, size_t len, vk_node_t src)
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("ryk_dispatcher: fork()");
        return;
    }
    if (pid > 0)
        return;
    // An ignored SIGCHLD would pass to the command through exec, and a
    // command that waits for its own children would not get them.
    signal(SIGCHLD, SIG_DFL);
    const dispatch::Entry *e = dispatch::match(entries, payload, len);
    if (!e) {
        fprintf(stderr, "ryk_dispatcher: unknown command '%.*s'\n",
                (int)strnlen(reinterpret_cast<const char *>(payload), len), payload);
        _exit(0);
    }
    std::vector<std::string> refused;
    std::vector<std::string> env = dispatch::build_env(src, payload, len, &refused);
    for (const std::string &r : refused)
        fprintf(stderr, "ryk_dispatcher: refused environment entry '%.64s'\n", r.c_str());
    std::vector<char *> argv, envp;
    for (const std::string &a : e->argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &v : env)
        envp.push_back(const_cast<char *>(v.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    perror("ryk_dispatcher: execv()");
    _exit(0);
}

void usage(FILE *to)
{
    fprintf(to,
            "Usage: ryk_dispatcher\n"
            "Runs the command /etc/ryk_dispatcher.conf binds to the name an ec_run_command\n"
            "event carries. Takes no options (-h prints this text); ends on SIGHUP, SIGINT,\n"
            "SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2 or SIGPROF.\n\n%s",
            dispatch::env_rule().c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // The daemon has nothing to set, but the rule for what an event may put
    // in a command's environment has to be findable where the program is.
    if (argc > 1) {
        bool help = argc == 2 && strcmp(argv[1], "-h") == 0;
        usage(help ? stdout : stderr);
        return help ? 0 : 1;
    }
    const struct {
        int sig;
        const char *msg;
    } stops[] = {
        {SIGHUP, "ryk_dispatcher: sigaction(SIGHUP)"},
        {SIGINT, "ryk_dispatcher: sigaction(SIGINT)"},
        {SIGQUIT, "ryk_dispatcher: sigaction(SIGQUIT)"},
        {SIGTERM, "ryk_dispatcher: sigaction(SIGTERM)"},
        {SIGUSR1, "ryk_dispatcher: sigaction(SIGUSR1)"},
        {SIGUSR2, "ryk_dispatcher: sigaction(SIGUSR2)"},
        {SIGPROF, "ryk_dispatcher: sigaction(SIGPROF)"},
    };
    struct sigaction sa {
    };
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (const auto &s : stops) {
        if (sigaction(s.sig, &sa, nullptr) < 0) {
            perror(s.msg);
            return 1;
        }
    }
    struct sigaction chld {
    };
    chld.sa_handler = SIG_IGN;
    chld.sa_flags = SA_NOCLDWAIT;
    sigemptyset(&chld.sa_mask);
    if (sigaction(SIGCHLD, &chld, nullptr) < 0) {
        perror("ryk_dispatcher: cannot set SA_NOCLDWAIT for SIGCHLD");
        return 1;
    }
    uint64_t node;
    if (ryk_get_nodeid(&node) < 0) {
        perror("ryk_dispatcher: ryk_get_nodeid()");
        return 1;
    }
    int fd = open(sysroot::path("/etc/ryk_dispatcher.conf").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror("ryk_dispatcher: cannot open configuration file");
        return 1;
    }
    if (!dispatch::read_config(fd, &entries))
        perror("ryk_dispatcher: read(config_file)");
    close(fd);
    vk_service_id_t any{VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, {}};
    any.svid_node.vk_node_flat = VK_NODE_ANY_FLAT;
    uint64_t handle = 0;
    if (ryk_subscribe(ec_run_command, &handle, any) < 0) {
        perror("ryk_dispatcher: ryk_subscribe()");
        return 1;
    }

    vk_event_t ev{};
    while (!stop_flag) {
        if (ryk_get_message(&ev) == 0) {
            if (stop_flag)
                break;
            // The name follows four bytes nobody reads; a payload shorter
            // than those is empty.
            int32_t len = ev.ev_len > VK_EV_DATA ? VK_EV_DATA : ev.ev_len;
            size_t plen = len < 4 ? 0 : (size_t)(len - 4);
            run_command(ev.ev_data + 4, plen, ev.ev_src.svid_node);
            memset(&ev, 0, sizeof ev);
        } else if (stop_flag || errno == EINTR) {
            printf("Interrupted\n");
            fflush(stdout);
        } else {
            perror("ryk_dispatcher: ryk_get_message()");
            return 1;
        }
    }
    ryk_unsubscribe(handle);
    return 0;
}
