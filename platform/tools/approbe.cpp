/*
 * The application-runtime probe: started as a PE by a shepherd, it plays the
 * application's side of the identity descriptors and the pipe channel and
 * reports what it was given. Each argument is one step, run in order:
 *
 *   out=DIR      report into DIR/pe<rank> (appended, one "key value" a line)
 *   report       argv, environment, signal mask, umask, groups, cwd, limits,
 *                descriptors 0-2 and CPU affinity
 *   identity     descriptor 100: "identity <total> <rank> <bytes after>"
 *   nidpid=N     writes {N, own pid} on 102 (N,M,...: the rank's entry);
 *                nidpid-short=N writes 4 bytes
 *   list         reads total entries from 104: "list nid:pid:pe ..."
 *   lli=CODE[,I]...  a pipe-channel request with the ints as payload:
 *                "lli <code> <result> <errno> <status> <payload hex>"
 *   lli-half=CODE  writes the first 8 bytes of a request header on 108,
 *                without the lock, and nothing more: "lli-half <code>"
 *   lli-pad=CODE,BYTES  a pipe-channel request with BYTES zero bytes of payload,
 *                reported as lli= is
 *   only=R       the steps after it run on rank R alone; only=all ends that
 *   burst=BYTES  writes BYTES of a counting pattern to standard output
 *   sleep=MS     sleeps; pause waits for a signal
 *   daemon       forks a grandchild that outlives this process and sleeps
 *   exit=CODE    exits; signal=SIG raises it with its default action
 *   end=A,B,...  ends as its rank's entry says: a number exits with it, sN
 *                dies of signal N
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zorl/appif.h>

#include <string>
#include <vector>

extern char **environ;

namespace
{

std::string outDir;

/* The entry of a comma list for this PE's rank (the last one when the list is shorter). */
std::string pick(std::string list, int r)
{
    for (int k = 0; k < r && list.find(',') != std::string::npos; k++)
        list = list.substr(list.find(',') + 1);
    return list.substr(0, list.find(','));
}
int total = -1, rank = -1;

void say(const std::string &line)
{
    std::string path =
        outDir.empty() ? "/dev/null" : outDir + "/pe" + std::to_string(rank < 0 ? getpid() : rank);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

void readIdentity()
{
    if (rank >= 0)
        return;
    struct vyxIdentity id;
    if (lliReadAll(VYXAPI_FD_IDENTITY, &id, sizeof id) < 0)
        return;
    total = id.totalPes;
    rank = id.rank;
    char more[8];
    ssize_t extra = read(VYXAPI_FD_IDENTITY, more, sizeof more);
    say("identity " + std::to_string(total) + " " + std::to_string(rank) + " " +
        std::to_string(extra));
}

std::string fdState(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return "closed";
    char link[256] = "";
    std::string p = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    if (n > 0)
        link[n] = 0;
    return std::string(isatty(fd) ? "tty:" : "") + link;
}

void report(int argc, char **argv)
{
    std::string a = "argv";
    for (int i = 0; i < argc; i++)
        a += std::string(" ") + argv[i];
    say(a);
    for (char **e = environ; *e; e++)
        say(std::string("env ") + *e);
    sigset_t m;
    sigprocmask(SIG_SETMASK, nullptr, &m);
    unsigned long long bits = 0;
    for (int s = 1; s <= 64; s++)
        if (sigismember(&m, s) == 1)
            bits |= 1ull << (s - 1);
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", bits);
    say(std::string("sigmask ") + hex);
    mode_t um = umask(0);
    umask(um);
    snprintf(hex, sizeof hex, "%o", um);
    say(std::string("umask ") + hex);
    gid_t g[64];
    int ng = getgroups(64, g);
    std::string gs = "groups";
    for (int i = 0; i < ng; i++)
        gs += " " + std::to_string(g[i]);
    say(gs);
    say("ids " + std::to_string(getuid()) + " " + std::to_string(getgid()));
    char cwd[512];
    say(std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
    const struct {
        const char *name;
        int res;
    } lims[] = {{"cpu", RLIMIT_CPU},
                {"rss", RLIMIT_RSS},
                {"memlock", RLIMIT_MEMLOCK},
                {"nofile", RLIMIT_NOFILE}};
    for (const auto &l : lims) {
        struct rlimit rl;
        getrlimit(l.res, &rl);
        say(std::string("limit ") + l.name + " " + std::to_string((long long)rl.rlim_cur) + " " +
            std::to_string((long long)rl.rlim_max));
    }
    for (int fd = 0; fd < 3; fd++)
        say("fd" + std::to_string(fd) + " " + fdState(fd));
    std::string open = "fixed";
    for (int fd = 100; fd < 112; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            open += " " + std::to_string(fd);
    say(open);
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        std::string c = "affinity";
        for (int i = 0; i < 64; i++)
            if (CPU_ISSET(i, &set))
                c += " " + std::to_string(i);
        say(c);
    }
}

void report(int code, int r, int e, int status, const unsigned char *reply)
{
    std::string hex;
    char b[4];
    for (int i = 0; i < 8; i++) {
        snprintf(b, sizeof b, "%02x", reply[i]);
        hex += b;
    }
    say("lli " + std::to_string(code) + " " + std::to_string(r) + " " + std::to_string(r ? e : 0) +
        " " + std::to_string(status) + " " + hex);
}

void lliPad(const std::string &arg)
{
    int code = atoi(arg.c_str());
    size_t n = strtoul(arg.substr(arg.find(',') + 1).c_str(), nullptr, 10);
    std::string pad(n, 0);
    unsigned char reply[ZORL_APP_LLI_CPUSET_BYTES] = {0};
    int status = -1;
    errno = 0;
    int r = lliRequestReply(code, pad.data(), n, reply, sizeof reply, &status);
    report(code, r, errno, status, reply);
}

void lli(const std::string &arg)
{
    std::vector<int32_t> v;
    size_t at = 0;
    while (at <= arg.size()) {
        size_t comma = arg.find(',', at);
        v.push_back(static_cast<int32_t>(strtol(arg.substr(at, comma - at).c_str(), nullptr, 10)));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    int code = v[0];
    unsigned char reply[ZORL_APP_LLI_CPUSET_BYTES] = {0};
    int status = -1;
    errno = 0;
    int r = lliRequestReply(code, v.size() > 1 ? &v[1] : nullptr, (v.size() - 1) * 4, reply,
                            sizeof reply, &status);
    report(code, r, errno, status, reply);
}

} // namespace

int main(int argc, char **argv)
{
    std::string only = "all";
    for (int i = 1; i < argc; i++) {
        std::string s = argv[i];
        auto val = [&](const char *key) { return s.substr(strlen(key)); };
        if (s.rfind("only=", 0) == 0) {
            readIdentity();
            only = val("only=");
            continue;
        }
        if (only != "all" && only != std::to_string(rank))
            continue;
        if (s.rfind("out=", 0) == 0) {
            outDir = val("out=");
            readIdentity();
        } else if (s == "report") {
            report(argc, argv);
        } else if (s == "identity") {
            readIdentity();
        } else if (s.rfind("nidpid", 0) == 0) {
            bool shortWrite = s.rfind("nidpid-short=", 0) == 0;
            readIdentity();
            struct vyxNidPid p = {atoi(pick(s.substr(s.find('=') + 1), rank).c_str()),
                                  static_cast<int32_t>(getpid())};
            ssize_t w = write(VYXAPI_FD_MYNIDPID, &p, shortWrite ? 4 : sizeof p);
            (void)w;
            close(VYXAPI_FD_MYNIDPID);
        } else if (s == "list") {
            std::string l = "list";
            for (int k = 0; k < total; k++) {
                struct vyxNidPidPe e;
                if (lliReadAll(VYXAPI_FD_NIDPIDS, &e, sizeof e) < 0)
                    break;
                l += " " + std::to_string(e.nid) + ":" + std::to_string(e.pid) + ":" +
                     std::to_string(e.pe);
            }
            say(l);
        } else if (s.rfind("lli-half=", 0) == 0) {
            struct lliRequestHdr h = {atoi(val("lli-half=").c_str()), (int32_t)getpid(), 0};
            if (lliWriteAll(ZORL_APP_LLI_REQ_WRITE, &h, 8) == 0)
                say("lli-half " + val("lli-half="));
        } else if (s.rfind("lli-pad=", 0) == 0) {
            lliPad(val("lli-pad="));
        } else if (s.rfind("lli=", 0) == 0) {
            lli(val("lli="));
        } else if (s.rfind("burst=", 0) == 0) {
            size_t n = strtoul(val("burst=").c_str(), nullptr, 10);
            std::string data(n, 0);
            for (size_t k = 0; k < n; k++)
                data[k] = static_cast<char>('a' + (k / 64) % 26);
            size_t put = 0;
            while (put < n) {
                ssize_t w = write(1, data.data() + put, n - put);
                if (w <= 0)
                    break;
                put += static_cast<size_t>(w);
            }
        } else if (s.rfind("sleep=", 0) == 0) {
            long ms = atol(val("sleep=").c_str());
            struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
            while (nanosleep(&t, &t) < 0 && errno == EINTR) {
            }
        } else if (s == "pause") {
            pause();
        } else if (s == "daemon") {
            /* The grandchild's pid is told by this process: the grandchild may be killed at once.
             */
            int p[2];
            if (pipe(p) < 0)
                continue;
            if (fork() == 0) {
                setsid();
                pid_t g = fork();
                if (g == 0) {
                    for (;;)
                        pause();
                }
                ssize_t w = write(p[1], &g, sizeof g);
                (void)w;
                _exit(0);
            }
            close(p[1]);
            pid_t g = 0;
            if (lliReadAll(p[0], &g, sizeof g) == sizeof g)
                say("daemon " + std::to_string(g));
            close(p[0]);
        } else if (s.rfind("exit=", 0) == 0) {
            exit(atoi(val("exit=").c_str()));
        } else if (s.rfind("signal=", 0) == 0 || s.rfind("end=", 0) == 0) {
            std::string how = s.substr(s.find('=') + 1);
            if (s[0] == 'e') {
                how = pick(how, rank);
                if (how.empty() || how[0] != 's') {
                    say("done");
                    exit(atoi(how.c_str()));
                }
                how = how.substr(1);
            }
            say("done");
            int sig = atoi(how.c_str());
            signal(sig, SIG_DFL);
            sigset_t u;
            sigemptyset(&u);
            sigaddset(&u, sig);
            sigprocmask(SIG_UNBLOCK, &u, nullptr);
            raise(sig);
        }
    }
    say("done");
    return 0;
}
