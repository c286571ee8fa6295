// rykd_svcs: the node's service failover manager. Starts svinfod (-P) and
// the services whose records it writes, restarts them by their policy,
// reports their start and failure through the agent, and with -D shuts the
// node down when the controller asks.
//
// Child exits are reaped in the main loop: SIGCHLD stays blocked except
// while the loop waits, so a service that dies at once is never reaped
// before its pid is recorded, and the service list changes in one place.
#include "svcs.h"
#include "svinfo.h"

#include "ryklib.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

// Supervises the node's services from a single thread. main registers with the agent, opens a pipe
// for service records and one for children's output, starts the information daemon and enters
// main_loop. There a record read from the pipe passes through add_service, start_service and
// spawn, while a child's exit sets a flag that leads to reap_children and then process_exits,
// which restarts or drops the service. The services list, the pipes and the options are globals
// shared by all of these steps.
const char kUsage[] =
    "-b <heartbeat>  defaults to 2 sec.\n"
    "-d              defaults to no daemon.\n"
    "-h              print help\n"
    "-l              log children's output. defaults to no log\n"
    "-P <path+arg>   service info daemon path and its arguments\n"
    "-s              Use syslog for children's output.\n"
    "-D              Down node when ec_ryk_shutdown event received.\n"
    "-S <cmd>        Optional command to shutdown node.(default: /sbin/shutdown)\n";

// Counts failures in a row: the 31st ends the program, and a good or merely interrupted wait
// starts the count again.
constexpr int kSelectFailuresMax = 30;
// The count goes up before it is tested, so exits 1 to 14 bring a restart and the 15th does not. A
// run longer than the window sets it back to zero.
constexpr int kQuickRestartsMax = 14;
// How long a record may take to arrive once it has begun.
constexpr int kRecordWaitMs = 1000;

// Written by parse_options before the daemon step and only read afterwards.
struct Options {
    int heartbeat = 2;
    bool foreground = false;
    bool log_output = false;
    bool use_syslog = false;
    bool down = false;
    std::string shutdown_cmd;
    // Seconds a run must exceed for the quick restart count to be forgotten.
    int window = 60;
    // Points into argv, which lasts as long as the process.
    const char *infod_cmd = nullptr;
};

// One running service with its record. The list owns it from a successful start until
// process_exits erases it. restarts can be set back, while failures only grows and serves the log.
struct Service {
    int restarts = 0;
    bool exited = false;
    int status = 0;
    // Set when a stop record has matched, so that the next exit is taken as wanted: no restart and
    // no failure event.
    bool stopping = false;
    pid_t pid = 0;
    time_t start = 0;
    std::vector<unsigned char> bytes; // the svinfo record
    int failures = 0;
    bool infod = false;

    // Valid only while bytes holds a whole record. Moving the vector keeps its buffer, so the
    // reference survives a move but not a resize.
    svinfo &rec() { return *reinterpret_cast<svinfo *>(bytes.data()); }
};

const char *prog = "unknown";
Options opt;
vk_node_t own_node;
unsigned own_nid;
vk_service_id_t log_target;
// The manager keeps both ends of both pipes open. Later children can thus inherit the write ends,
// and the read ends don't report end of file when a child dies.
int svc_pipe[2] = {-1, -1};
int log_pipe[2] = {-1, -1};
// A list, so that adding or erasing one service leaves references and iterators to the others
// valid.
std::list<Service> services;
sigset_t wait_mask; // the mask while the main loop waits: SIGCHLD let in
// This type can be set from a signal handler; the handler does nothing more, and all other work
// waits for the main loop.
volatile sig_atomic_t child_pending;

void on_child(int)
{
    child_pending = 1;
}

// Gives log events a defined target until the agent has told the node id.
vk_service_id_t empty_id()
{
    vk_service_id_t id{};
    id.svid_node.vk_node_flat = VK_NODE_EMPTY_FLAT;
    return id;
}

// A line longer than one event carries goes out in pieces.
void send_log(int priority, const char *text)
{
    size_t len = strlen(text);
    size_t off = 0;
    // The body runs at least once, so an empty text still sends one event. A text of two payloads
    // and 10 bytes goes out in three pieces.
    do {
        size_t n = len - off < VK_MAX_NODE_PAYLOAD ? len - off : VK_MAX_NODE_PAYLOAD;
        std::string piece(text + off, n);
        ryk_send_str(ec_log_msg, piece.c_str(), priority, log_target);
        off += n;
    } while (off < len);
}

// Cuts the text at 1023 bytes and sends it at priority 3; relayed output goes through send_log at
// 6.
__attribute__((format(printf, 1, 2))) void logf(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    send_log(3, buf);
}

// Reads errno, so call it straight after the failed step with nothing between that could change
// it.
void log_error(const char *step)
{
    logf("%s: %s: %s", prog, step, strerror(errno));
}

[[noreturn]] void error_exit(const char *step)
{
    log_error(step);
    exit(1);
}

vk_service_id_t target_of(Service &s)
{
    vk_service_id_t id{};
    id.svid_inst = (uint32_t)s.rec().svc_inst;
    id.svid_type = (uint32_t)s.rec().svc_type;
    id.svid_node = own_node;
    return id;
}

// Sends the service's name under its own id. start_service fills in the instance before the start
// is announced.
void send_service_event(int code, Service &s)
{
    ryk_send_str(code, s.rec().name, 3, target_of(s));
}

void run_shutdown_command()
{
    // Waits until the command has ended. rc is a wait status, so a command that exits with 1 is
    // reported as 256.
    int rc = system(opt.shutdown_cmd.c_str());
    if (rc != 0) {
        printf("Warning: shutdown command returned non-zero: %d\n", rc);
        fflush(stdout);
    }
}

// Runs in the forked child and never returns to the code it was forked from.
[[noreturn]] void exec_child(const svinfo &rec, bool infod, svcs::CmdWords &w)
{
    // A blocked signal stays blocked across exec, so without this the service would start with
    // SIGCHLD blocked.
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    if (infod) {
        // The information daemon finds the write end of the record pipe at descriptor 3.
        if (svc_pipe[1] != 3)
            dup2(svc_pipe[1], 3);
        // pipe2 set close-on-exec. dup2 clears it on a copy, but if the end already was 3 there
        // was no copy and exec would close it.
        fcntl(3, F_SETFD, 0);
        close_range(4, ~0U, 0);
    } else {
        // start_service makes the same choice in the parent with fork's result, so both sides name
        // the same instance.
        int inst = rec.svc_inst ? rec.svc_inst : (int)getpid();
        dup2(log_pipe[1], 1);
        dup2(log_pipe[1], 2);
        // Comes after the dup2 calls, since it also closes the pipes' original descriptors.
        close_range(3, ~0U, 0);
        char id[64];
        snprintf(id, sizeof id, "%llx:%d:%d", (unsigned long long)own_node.vk_node_flat,
                 rec.svc_type, inst);
        // Set after the fork, so only this child sees it. For type 5 and instance 1234 the value
        // ends in ":5:1234".
        setenv("RYKD_SVCS_SVCID", id, 1);
    }
    // There is no PATH search, so the command's first word must be a path.
    execv(w.argv[0], w.argv);
    // _exit skips the parent's exit handlers and copied stdio buffers. The manager sees this like
    // any service that exits with 1.
    _exit(1);
}

// Starts the command of rec; the child's pid, or the negated error.
pid_t spawn(const svinfo &rec, bool infod)
{
    static svcs::CmdWords w;
    // Split before the fork so that a bad command comes back as an error and not as a dead child.
    int rc = svcs::split_command(rec.cmd, &w);
    if (rc < 0)
        return rc;
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0)
        exec_child(rec, infod, w);
    return pid;
}

// Used for the first start and for restarts. On failure the pid stays as it was and a negative
// error is returned, with no event sent.
int start_service(Service &s)
{
    s.start = time(nullptr);
    pid_t pid = spawn(s.rec(), s.infod);
    if (pid < 0)
        return pid;
    s.pid = pid;
    svinfo &r = s.rec();
    // The first pid becomes the instance and stays in the record: a service started as 1234 and
    // restarted as 1300 still goes by 1234.
    if (r.svc_inst == 0)
        r.svc_inst = pid;
    if (r.flag & SVINFO_FLAG_STOP)
        return 0;
    // A negative hrtbt skips the registration; zero is still registered. It is made here with the
    // child's pid, and its result does not affect the start.
    if (r.hrtbt >= 0) {
        ryk_reg_req req{};
        req.svc_type = r.svc_type;
        req.svc_inst = r.svc_inst;
        req.hrtbt = r.hrtbt;
        req.pid = pid;
        snprintf(req.svc_name, sizeof req.svc_name, "%s", r.name);
        rykd_if_ioctl(RYK_IOC_PRE_REGISTER, &req);
    }
    send_service_event(ec_service_started, s);
    return 0;
}

// Takes a record from the stream: 0 when it was acted on (a started service
// keeps it), else the negated error.
int add_service(std::vector<unsigned char> &bytes, bool infod = false)
{
    auto &rec = *reinterpret_cast<svinfo *>(bytes.data());
    bool stop = rec.flag & SVINFO_FLAG_STOP;
    if (!rec.cmd[0])
        return stop ? 0 : -EINVAL; // a stop record with nothing to run is no request
    // Type and name together identify a service; the instance plays no part, so a second one under
    // another instance is refused as busy.
    for (Service &s : services) {
        if (s.rec().svc_type != rec.svc_type ||
            strncmp(s.rec().name, rec.name, SVINFO_NAME_MAX + 1))
            continue;
        if (!stop)
            return -EBUSY;
        // The record's command is what stops the service. A command beginning with '-' does
        // nothing and leaves the service unmarked. The stopping child is not listed, so its exit
        // is reaped without matching a service.
        if (rec.cmd[0] != '-') {
            s.stopping = true;
            spawn(rec, false);
        }
        return 0;
    }
    if (stop)
        return -EINVAL;
    Service &s = services.emplace_back();
    // The record moves into the list before the start, because start_service writes the instance
    // into it. After success the caller's vector must not be read.
    s.bytes = std::move(bytes);
    s.infod = infod;
    int rc = start_service(s);
    if (rc < 0) {
        // Gives the record back before the failed entry is dropped, so the list holds only
        // services that were started.
        bytes = std::move(s.bytes);
        services.pop_back();
    }
    return rc;
}

// Reads len bytes, waiting at most kRecordWaitMs for each part to come.
bool read_full(int fd, void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        // The limit applies to each part, so a slow but steady writer can take longer in total. On
        // a timeout the bytes already taken are lost.
        int r = poll(&pfd, 1, kRecordWaitMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = read(fd, p + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    return true;
}

// Takes one record from the stream: cookie, two version digits, a 32-bit size, then the rest. Any
// failure drops what was read, and the next call looks for a cookie again.
void record_intake()
{
    int fd = svc_pipe[0];
    static const char cookie[] = SVINFO_COOKIE;
    const size_t clen = sizeof cookie - 1;
    size_t matched = 0;
    int skipped = 0;
    while (matched < clen) {
        unsigned char c;
        if (!read_full(fd, &c, 1)) {
            logf("ERROR:RYKD: could not find start cookie\n");
            return;
        }
        if (c == (unsigned char)cookie[matched]) {
            matched++;
        } else if (c == '!') {
            // The byte that breaks a match may itself begin a cookie, so a cut-off cookie directly
            // followed by a whole one is still found.
            matched = 1;
        } else {
            skipped++;
            matched = 0;
        }
    }
    // The third byte stays zero and ends the string for the log. The digits are checked only for
    // being digits; their value changes nothing.
    char version[3] = {};
    if (!read_full(fd, version, 2)) {
        logf("ERROR:RYKD: could not find start cookie version\n");
        return;
    }
    if (version[0] < '0' || version[0] > '9' || version[1] < '0' || version[1] > '9') {
        logf("ERROR:RYKD: read bad start cookie version:%s\n", version);
        return;
    }
    if (skipped)
        logf("ERROR:RYKD: skipped %d characters when reading from _FailoverManager.\n", skipped);
    int32_t size;
    if (!read_full(fd, &size, sizeof size)) {
        logf("ERROR:RYKD: could not find service header data\n");
        return;
    }
    if (size < svcs::kMinRecord || size > svcs::kMaxRecord) {
        // Nothing of it is read: the next cookie finds the stream again.
        logf("ERROR:RYKD: bad service record size %d\n", size);
        return;
    }
    // The size counts its own four bytes, which are already read. They are put back in front and
    // only the rest is fetched: 196 more for a size of 200.
    std::vector<unsigned char> bytes((size_t)size);
    memcpy(bytes.data(), &size, sizeof size);
    if (!read_full(fd, bytes.data() + sizeof size, (size_t)size - sizeof size)) {
        logf("ERROR:RYKD: could not find start service data\n");
        return;
    }
    // Must pass before the name or command is used as a C string.
    if (!svcs::check_record(bytes.data(), size)) {
        logf("ERROR:RYKD: service record not terminated\n");
        return;
    }
    auto &rec = *reinterpret_cast<svinfo *>(bytes.data());
    // Copied now because add_service may move the record away, and the messages below still need
    // these values.
    std::string name = rec.name;
    int inst = rec.svc_inst, type = rec.svc_type;
    const char *what = rec.flag & SVINFO_FLAG_STOP ? "stop" : "start";
    int rc = add_service(bytes);
    if (rc == 0)
        return;
    // A duplicate start is only noted: the running service has not failed, so no failure event
    // goes out.
    if (rc == -EBUSY) {
        logf("NOTE:RYKD: start %s(%d:%d:%d): service is already running.\n", name.c_str(), inst,
             type, own_nid);
    } else if (rc == -ENOMEM) {
        logf("ERROR:RYKD: could not %s %s(%d:%d:%d) ENOMEM shutdown node\n", what, name.c_str(),
             inst, type, own_nid);
        sleep(2);
        exit(1);
    } else {
        logf("ERROR:RYKD: could not %s %s(%d:%d:%d) %d\n", what, name.c_str(), inst, type, own_nid,
             rc);
        // Uses the instance as the record gave it, which may be 0, since no child lent it a pid.
        vk_service_id_t t{(uint32_t)inst, (uint32_t)type, own_node};
        ryk_send_str(ec_service_failed, name.c_str(), 3, t);
    }
}

void output_relay()
{
    char buf[1024];
    // Read even when logging is off: an undrained pipe would fill up and block the services on
    // their next write. Output is cut by reads of up to 1023 bytes, not by lines.
    ssize_t n = read(log_pipe[0], buf, sizeof buf - 1);
    if (n <= 0) {
        log_error("rykd_svcs_logger()");
        return;
    }
    if (!opt.log_output)
        return;
    buf[n] = '\0';
    if (opt.use_syslog)
        sr_syslog(LOG_NOTICE, buf);
    else
        send_log(6, buf);
}

void reap_children()
{
    int st;
    pid_t pid;
    // Several exits can merge into one SIGCHLD, so it goes on until no dead child is left. It only
    // marks services; process_exits changes the list.
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        for (Service &s : services) {
            if (s.pid == pid) {
                s.exited = true;
                s.status = st;
                break;
            }
        }
    }
}

// A child killed by SIGKILL gives "sig" 9, and one that called exit(3) gives "xit" 3.
void describe(int st, const char **how, int *num)
{
    if (WIFSIGNALED(st)) {
        *how = "sig";
        *num = WTERMSIG(st);
    } else if (WIFEXITED(st)) {
        *how = "xit";
        *num = WEXITSTATUS(st);
    } else {
        *how = "?";
        *num = st;
    }
}

// Never returns. name must not refer into the services list, which is cleared before the name is
// logged.
[[noreturn]] void critical_failure(const std::string &name, int inst, int type)
{
    for (Service &s : services)
        s.rec().react = -1;
    // The pid test matters: kill with 0 would signal the manager's own process group.
    for (Service &s : services)
        if (s.pid > 0 && !s.exited)
            kill(s.pid, SIGKILL);
    services.clear();
    logf("RYKD: %s(%d:%d:%d) failed: shutdown node\n", name.c_str(), inst, type, own_nid);
    sleep(2);
    if (opt.down)
        run_shutdown_command();
    exit(1);
}

// Settles each marked service: a requested stop is erased, a failure is restarted or reported and
// erased. reap_children must have run first.
void process_exits()
{
    for (auto it = services.begin(); it != services.end();) {
        Service &s = *it;
        if (!s.exited) {
            ++it;
            continue;
        }
        s.restarts++;
        s.failures++;
        svinfo &r = s.rec();
        const char *how;
        int num;
        describe(s.status, &how, &num);
        if (r.flag & SVINFO_FLAG_STOP) {
            it = services.erase(it);
            continue;
        }
        if (s.stopping) {
            logf("shutdown:%s SIGCHLD %d %s %d ", r.name, s.pid, how, num);
            it = services.erase(it);
            continue;
        }
        logf("%s SIGCHLD %d %s %d failure %d", r.name, s.pid, how, num, s.failures);
        s.exited = false;
        s.status = 0;
        // The pid is already reaped and the system may reuse it, so it must no longer match this
        // service.
        s.pid = 0;

        bool restart = false;
        time_t now = time(nullptr);
        // react chooses the policy: all ones never restarts, 0 restarts up to the quick limit, and
        // another value is a run time in seconds.
        if ((uint32_t)r.react == 0xFFFFFFFFu) {
            restart = false;
        } else if (r.react == 0) {
            // start is set anew at each start, so this measures the last run, not the time since
            // the first failure. With a window of 60, a run of 61 seconds clears the count.
            if (now - s.start > opt.window) {
                s.restarts = 0;
                s.start = now;
            }
            if (s.restarts > kQuickRestartsMax) {
                printf("%s: Failed to restart service %s\n", prog, r.name);
                fflush(stdout);
            } else {
                restart = true;
            }
        } else {
            // With react 30 a run of 31 seconds is restarted and one of 30 is not. The cast makes
            // other negative values huge, so those in effect never restart.
            restart = now - s.start > (time_t)(uint32_t)r.react;
        }
        // A restart that cannot be started falls through and is reported as a failure.
        if (restart && start_service(s) == 0) {
            ++it;
            continue;
        }
        send_service_event(ec_service_failed, s);
        if (r.flag & SVINFO_FLAG_CRITICAL) {
            // These are copied because the erase frees the record. critical_failure does not
            // return, so the erased iterator is not used again.
            std::string name = r.name;
            int inst = r.svc_inst, type = r.svc_type;
            services.erase(it);
            critical_failure(name, inst, type);
        }
        it = services.erase(it);
    }
}

// A malformed event ends the manager with 1, and one that selects other nodes is ignored.
void shutdown_event(const vk_event_t &ev)
{
    int count;
    int sel = svcs::shutdown_selects(ev, own_nid, &count);
    if (sel < 0) {
        fprintf(stderr, "%s: Error: received event with count=%d svc IDs\n", prog, count);
        exit(1);
    }
    if (!sel)
        return;
    logf("RYKDSVCS : shutdown");
    // No heartbeat is sent while the shutdown command runs, so the manager leaves the agent first.
    ryk_unregister();
    run_shutdown_command();
    exit(0);
}

void main_loop()
{
    int failures = 0;
    for (;;) {
        // pselect overwrites the set, so it is built afresh on each pass.
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(svc_pipe[0], &rfds);
        FD_SET(log_pipe[0], &rfds);
        int maxfd = svc_pipe[0] > log_pipe[0] ? svc_pipe[0] : log_pipe[0];
        // Limits the wait so that a quiet node still sends its heartbeat on time.
        timespec ts{opt.heartbeat, 0};
        // Changes the mask and waits in one step, so an exit that comes just before the wait still
        // interrupts it.
        int n = pselect(maxfd + 1, &rfds, nullptr, nullptr, &ts, &wait_mask);
        if (n < 0 && errno != EINTR) {
            if (++failures > kSelectFailuresMax) {
                int err = errno;
                fprintf(stderr, "%s: Error: select failed repeatedly.  Latest error: %d (%s).\n",
                        prog, err, strerror(err));
                exit(0);
            }
        } else {
            // A child's exit that cut the wait short is a wake-up like any.
            failures = 0;
            ryk_heartbeat();
        }
        // After an error or interruption the set says nothing about the pipes, so it is read only
        // for n above 0.
        if (n > 0) {
            if (FD_ISSET(svc_pipe[0], &rfds))
                record_intake();
            if (FD_ISSET(log_pipe[0], &rfds))
                output_relay();
        }
        // The agent is polled and not part of the wait, so with a heartbeat of 2 a message may lie
        // for about two seconds. One is taken per pass.
        if (ryk_check_message() > 0) {
            vk_event_t ev;
            if (ryk_get_message(&ev) != 0)
                log_error("RYKD:ryk_get_message()");
            else if (ev.ev_id == ec_ryk_shutdown && opt.down)
                shutdown_event(ev);
            else
                logf("Received event <%d> %d:%d:%d: unknown.\n", ev.ev_id, own_nid,
                     RYK_SVC_FAILOVER, (int)getpid());
        }
        if (child_pending) {
            // SIGCHLD is blocked here, so an exit during the work below stays pending and sets the
            // flag again at the next wait.
            child_pending = 0;
            reap_children();
            process_exits();
        }
    }
}

// Takes decimal, 0x and leading-zero octal; text without a number gives 0.
int number(const char *s)
{
    return (int)strtol(s, nullptr, 0);
}

void parse_options(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "b:dhlP:sDS:z:")) != -1) {
        switch (c) {
        case 'b':
            opt.heartbeat = number(optarg);
            break;
        case 'd':
            opt.foreground = true;
            break;
        case 'h':
            fputs(kUsage, stdout);
            exit(0);
        case 'l':
            opt.log_output = true;
            break;
        case 'P':
            opt.infod_cmd = optarg;
            break;
        case 's':
            // Syslog implies logging, because output_relay drops everything while log_output is
            // off.
            opt.use_syslog = opt.log_output = true;
            break;
        case 'D':
            opt.down = true;
            break;
        case 'S':
            opt.shutdown_cmd = optarg;
            break;
        case 'z':
            opt.window = number(optarg);
            break;
        default:
            fputs(kUsage, stdout);
            exit(1);
        }
    }
    // Zero would make the main loop spin without waiting, and pselect refuses a negative time.
    if (opt.heartbeat < 1)
        opt.heartbeat = 1;
    if (opt.shutdown_cmd.empty())
        opt.shutdown_cmd = sysroot::path("/sbin/shutdown");
}

// The service-information daemon's own record.
std::vector<unsigned char> infod_record(const char *cmd)
{
    size_t len = strlen(cmd);
    // Zero-filled, with room for the command and its final zero: a command of 10 characters adds
    // 11 bytes.
    std::vector<unsigned char> bytes(sizeof(svinfo) + len + 1);
    auto &r = *reinterpret_cast<svinfo *>(bytes.data());
    r.size = (int32_t)(len + sizeof(svinfo) + 1);
    r.svc_inst = 1;
    r.svc_type = RYK_SVC_INFOD;
    // Zero still gets the daemon registered with the agent, and react 0 gives it the counted quick
    // restarts.
    r.hrtbt = 0;
    r.react = 0;
    r.flag = 1;
    snprintf(r.name, sizeof r.name, "%s", "_FailoverManager");
    r.reserved[0] = r.reserved[1] = r.reserved[2] = -1;
    memcpy(r.cmd, cmd, len + 1);
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (sr_mlockall(MCL_CURRENT | MCL_FUTURE) < 0) {
        fprintf(stderr, "%s: Failed to lock pages. %s\n", prog, strerror(errno));
        return 1;
    }
    own_node.vk_node_flat = VK_NODE_EMPTY_FLAT;
    log_target = empty_id();
    prog = argv[0];

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Blocked before any child exists. The call also saves the original mask, from which wait_mask
    // is made.
    if (sigprocmask(SIG_BLOCK, &chld, &wait_mask) < 0) {
        printf("failed to set signal mask\n");
        return 1;
    }
    sigdelset(&wait_mask, SIGCHLD);
    struct sigaction sa {
    };
    sa.sa_handler = on_child;
    // SA_RESTART does not apply to pselect, which still returns EINTR, so the main loop handles an
    // exit at once. SA_NOCLDSTOP leaves out children that merely stop.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) < 0) {
        printf("failed to install SIGCHLD handler\n");
        return 1;
    }

    parse_options(argc, argv);
    // Must come before the registration, since daemon forks and the pid changes. It also moves to
    // /, so a relative path given to -P is resolved from there.
    if (!opt.foreground && daemon(0, 0) < 0)
        error_exit("daemon()");

    // The agent is given three times the loop's interval, 6 for the default of 2, so one late pass
    // is within the limit.
    if (ryk_register(RYK_SVC_FAILOVER, (int)getpid(), 3 * opt.heartbeat) < 0) {
        // Saved because fprintf may change errno, and put back below for error_exit.
        int err = errno;
        if (err == EPERM)
            fprintf(stderr, "%s: %s: %s", prog,
                    "FAILED: root priviledges required to run rykd_svcs\n", strerror(err));
        else if (err == EBUSY)
            fprintf(stderr, "%s: %s: %s", prog,
                    "FAILED: an instance of rykd_svcs already running\n", strerror(err));
        errno = err;
        error_exit("ryk_register");
    }
    uint64_t node;
    if (ryk_get_nodeid(&node) < 0)
        error_exit("rykd_svcs:ryk_get_nodeid()");
    own_node.vk_node_flat = node;
    own_nid = own_node.vk_node_s._node_id;
    log_target.svid_inst = (uint32_t)getpid();
    log_target.svid_type = RYK_SVC_FAILOVER;
    log_target.svid_node = own_node;

    if (opt.down) {
        vk_service_id_t any{VK_SVID_INST_ANY, VK_SVID_TYPE_ANY, {}};
        any.svid_node.vk_node_flat = VK_NODE_ANY_FLAT;
        if (ryk_subscribe(ec_ryk_shutdown, nullptr, any) < 0)
            error_exit("rykd_svcs:ryk_subscribe()");
    }
    if (opt.use_syslog)
        sr_openlog("RYKD_SVC_LOGGER", LOG_PID | LOG_CONS, LOG_USER);
    // Close-on-exec keeps both pipes out of the shutdown command; exec_child hands each service
    // just the end it needs.
    if (pipe2(log_pipe, O_CLOEXEC) < 0)
        error_exit("pipe: log");
    if (pipe2(svc_pipe, O_CLOEXEC) < 0) {
        log_error("pipe: service");
        return 1;
    }
    ryk_heartbeat();
    if (opt.infod_cmd) {
        std::vector<unsigned char> rec = infod_record(opt.infod_cmd);
        // A failed start is logged only, and the manager runs on without its information daemon.
        int rc = add_service(rec, true);
        if (rc < 0)
            logf("ERROR:RYKD: could not start _FailoverManager(1:%d:%d) %d\n", RYK_SVC_INFOD,
                 own_nid, rc);
    }
    main_loop();
}
