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
// job container of its own, so the node knows it and its children), with the
// node's /proc and /dev in its /proc and /dev (and under NODE_ROOT/view) as
// plain files where FUSE allows, and ends it when the node stops.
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
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The node view (sim/nodeview): the node's /proc and /dev as plain files,
// mounted at <root>/view in the command's own mount namespace (a user
// namespace of its own too when not root, mapping only the caller's ids),
// and from there over the command's /proc and /dev, with the host's own
// under their ".host" for what the node lacks: plain tools read the node's
// entries where the node's programs find them, while nothing changes for
// the host or for other shells. The command finds the view in SIMNODE_VIEW.
constexpr const char *kViewEnv = "SIMNODE_VIEW";

// Sends the mounted /dev/fuse descriptor, or why there is none, to the
// process that serves the view.
void send_view(int sock, int fuse_fd, const std::string &why)
{
    iovec iov{const_cast<char *>(why.c_str()), why.size() + 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fuse_fd >= 0) {
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fuse_fd, sizeof(int));
    }
    while (sendmsg(sock, &msg, 0) < 0 && errno == EINTR) {
    }
}

// The mounted descriptor, or -1 with why not.
int recv_view(int sock, std::string *why)
{
    char text[512] = {};
    iovec iov{text, sizeof text - 1};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    int fd = -1;
    for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    *why = n > 0 ? text : "the command ended before its view was mounted";
    return fd;
}

bool write_proc(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// In the command's process before it starts: its own mount namespace with
// the view mounted at `at`. The /dev/fuse descriptor, or -1 with why not
// (the command then runs as it would without a view).
int mount_view(const std::string &at, std::string *why)
{
    auto fail = [&](const std::string &what) {
        *why = what + ": " + strerror(errno);
        return -1;
    };
    if (access("/dev/fuse", R_OK | W_OK) < 0)
        return fail("/dev/fuse");
    if (mkdir(at.c_str(), 0755) < 0 && errno != EEXIST)
        return fail("making " + at);
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) < 0)
            return fail("a mount namespace of its own");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) < 0)
            return fail("a user and mount namespace of its own");
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return fail("mapping the user's ids");
    }
    // Mounts of the host still reach the command; its own stay with it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) < 0)
        return fail("a mount namespace of its own");
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail("/dev/fuse");
    std::string opts = "fd=" + std::to_string(fd) +
                       ",rootmode=40000,user_id=" + std::to_string(uid) +
                       ",group_id=" + std::to_string(gid) + ",default_permissions,allow_other";
    if (mount("nodeview", at.c_str(), "fuse.nodeview", MS_NOSUID | MS_NODEV, opts.c_str()) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return fail("mounting the view");
    }
    return fd;
}

// In the command's process once the view is served: the host's /proc and
// /dev under the view's ".host", and the view over them. Empty, or why the
// view stays only at `at` (then nothing is over /proc or /dev).
std::string mount_view_over(const std::string &at)
{
    for (const char *top : {"/proc", "/dev"}) {
        std::string host = at + top + "/.host";
        if (mount(top, host.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            return std::string("the host's ") + top + " under the view: " + strerror(errno);
    }
    for (const char *top : {"/proc", "/dev"}) {
        if (mount((at + top).c_str(), top, nullptr, MS_BIND | MS_REC, nullptr) < 0) {
            std::string why = std::string("the view over ") + top + ": " + strerror(errno);
            umount2("/proc", MNT_DETACH);
            return why;
        }
    }
    return "";
}

// Serves the view mounted on fuse_fd: nodeview, in a process group of its
// own (the terminal's Ctrl-C is the command's), a process of the node.
pid_t serve_view(const std::string &root, int fuse_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(fuse_fd, 3) != 3)
            _exit(126);
        close_range(4, ~0U, 0);
        execl(SIM_NODEVIEW, "nodeview", root.c_str(), "/dev/fd/3", (char *)nullptr);
        _exit(127);
    }
    return pid;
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
    const std::string view = root + "/view";
    int link[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) < 0) {
        fprintf(stderr, "simblade: starting %s: %s\n", cmd[0].c_str(), strerror(errno));
        return 125;
    }
    pid_t child = fork();
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(init);
        close(link[0]);
        std::string why;
        int fuse_fd = mount_view(view, &why);
        if (fuse_fd >= 0)
            setenv(kViewEnv, view.c_str(), 1);
        else
            unsetenv(kViewEnv);
        send_view(link[1], fuse_fd, why);
        if (fuse_fd >= 0) {
            close(fuse_fd);
            send_view(link[1], -1, mount_view_over(view));
        }
        close(link[1]);
        sim::exec_argv(cmd);
    }
    close(link[1]);
    int self = pidfd_of(child);
    if (child < 0 || self < 0) {
        fprintf(stderr, "simblade: starting %s: %s\n", cmd[0].c_str(), strerror(errno));
        return 125;
    }
    std::string why, why_not_over;
    int fuse_fd = recv_view(link[0], &why);
    pid_t server = fuse_fd >= 0 ? serve_view(root, fuse_fd) : -1;
    if (fuse_fd >= 0) {
        close(fuse_fd);
        close(recv_view(link[0], &why_not_over));
    }
    close(link[0]);
    // What a person at the shell is told; a command run for its output is
    // left alone.
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        if (server > 0 && why_not_over.empty())
            fprintf(stderr,
                    "simblade: /proc and /dev here are the node's (cat /proc/halvern_vyx/nid),\n"
                    "  its kernel's entries plain files; what the node lacks is the host's\n"
                    "  (processes, /dev/null, /dev/pts), the host's own under /proc/.host and\n"
                    "  /dev/.host\n");
        else if (server > 0)
            fprintf(stderr,
                    "simblade: /proc and /dev here are the host's (%s);\n"
                    "  the node's are plain files under %s ($%s): cat %s/proc/halvern_vyx/nid\n",
                    why_not_over.c_str(), view.c_str(), kViewEnv, view.c_str());
        else
            fprintf(
                stderr,
                "simblade: no view of the node (%s): plain tools see the host's /proc\n"
                "  and /dev; the node's kernel entries are readable by the system's tools only\n",
                why.c_str());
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
    if (server > 0) {
        kill(server, SIGTERM);
        int view_self = pidfd_of(server);
        pollfd last{view_self, POLLIN, 0};
        if (view_self < 0 || poll(&last, 1, 1000) <= 0)
            kill(server, SIGKILL);
        if (view_self >= 0)
            close(view_self);
        while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
        }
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
            "  --on ROOT CMD   run CMD as a process of the node at ROOT, its /proc and /dev\n"
            "                  the node's as plain files (also under ROOT/view, $SIMNODE_VIEW)\n"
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
