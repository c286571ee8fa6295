// An application checkpointed while it runs, ended, and restarted through
// zlinit with zlrestart as its processes; a restart that fails on one node is
// held on every node until the application is killed.
#include "blade_run.h"

#include "sysroot/sysroot.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim::mainjob
{

namespace
{

// The launcher's end of the restart tree: the first node's zlrestart
// connects and sends its nid, passes the start barrier (0 up, 0 back), and
// later sends up the tree's aggregate restart result. The answer goes back
// down the tree: 0 lets every node's restart go on, anything else (the
// aggregate itself is sent back) holds them all. Only the first node (from
// its own address) is taken.
class RestartParent
{
  public:
    explicit RestartParent(in_addr first_node) : first_node_(first_node)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listen_, 4) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RestartParent()
    {
        for (int fd : {listen_, conn_})
            if (fd >= 0)
                close(fd);
    }
    RestartParent(const RestartParent &) = delete;
    RestartParent &operator=(const RestartParent &) = delete;

    int port() const { return port_; } // 0 when it could not listen
    // Takes what has arrived, without waiting; why the tree broke off, or
    // empty.
    std::string pump()
    {
        if (!failure_.empty() || answered_)
            return failure_;
        while (conn_ < 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(listen_, reinterpret_cast<sockaddr *>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return "";
            if (peer.sin_addr.s_addr == first_node_.s_addr)
                conn_ = fd;
            else
                close(fd);
        }
        char buf[64];
        ssize_t r;
        while ((r = recv(conn_, buf, sizeof buf, 0)) > 0)
            in_.append(buf, size_t(r));
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            failure_ = "the first node's zlrestart left the restart tree";
        while (in_.size() >= sizeof(int32_t) && !answered_) {
            int32_t v;
            memcpy(&v, in_.data(), sizeof v);
            in_.erase(0, sizeof v);
            if (first_nid_ < 0) {
                first_nid_ = v;
            } else if (!barrier_) {
                if (v != 0)
                    return failure_ =
                               "the restart tree's start barrier came up with " + std::to_string(v);
                barrier_ = send_int(0);
            } else {
                aggregate_ = v;
                answered_ = send_int(v);
            }
        }
        if (answered_)
            failure_.clear(); // the tree closes its end once answered
        return failure_;
    }
    int first_nid() const { return first_nid_; }
    bool barrier_passed() const { return barrier_; }
    // The tree's aggregate result, once it came and was answered.
    std::optional<int> result() const
    {
        return answered_ ? std::optional<int>(aggregate_) : std::nullopt;
    }

  private:
    bool send_int(int32_t v)
    {
        if (send(conn_, &v, sizeof v, MSG_NOSIGNAL) == ssize_t(sizeof v))
            return true;
        failure_ = std::string("answering the restart tree: ") + strerror(errno);
        return false;
    }

    in_addr first_node_;
    int listen_ = -1, conn_ = -1, port_ = 0;
    std::string in_, failure_;
    int first_nid_ = -1, aggregate_ = 0;
    bool barrier_ = false, answered_ = false;
};

} // namespace

// With --checkpoint: a second application (one counting process a node)
// is checkpointed while it runs, each process's context written by the
// checkpoint package into a directory every node sees, and ended. Then
// it restarts through zlinit as the launcher restarts an application:
// zlrestart is every process's program, the first process of each node
// joins the restart tree (mirroring the launch's fan-out, the launcher at
// its top) and runs cr_restart on the node's context; the tree carries
// every node's result up here and the answer back down, and the restored
// processes count on from their saved steps and exit. With --bad-context
// a node's context is spoilt: its restart fails, the result says so, and
// every node holds its restart until the application is killed.
bool BladeRun::checkpoint_restart()
{
    const std::string contexts = o_.dir + "/ckpt";
    std::string why = lay_out_restart(contexts);
    if (!why.empty()) {
        console_.sayf("simblade: preparing the checkpoint: %s", why.c_str());
        return false;
    }
    std::vector<int> pe_nid;
    for (int nid = 0; nid < n(); nid++)
        pe_nid.push_back(nid);
    std::optional<Launch> app =
        start_launch(describe(kCheckpointApid, SIM_CKPTCOUNT, pe_nid), &why);
    if (!app) {
        console_.sayf("simblade: launching on nid0: %s", why.c_str());
        return false;
    }
    app->log_output(logs_ + "/app" + std::to_string(kCheckpointApid) + "-ckptcount", pe_nid);
    auto count_said = [](const std::string &text, const std::string &what) {
        int k = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
            k++;
        return k;
    };
    auto app_failed = [&](Launch &l) {
        std::string w =
            l.exited() && l.failure().empty() ? "the application ended of itself" : l.failure();
        return w.empty() ? casualties() : w;
    };
    bool ok = phase(
        "checkpointed application: every process counting", n(), limit(60),
        [&] {
            app->pump(true);
            return std::min(count_said(app->said(), ": counting\n"), n());
        },
        [&] { return app_failed(*app); });

    // One process at a time, each on its node, while the others count on.
    std::vector<Launch::Pe> pes = app->pes();
    size_t saved = 0;
    ok = ok && phase(
                   "checkpoint of every process by cr_checkpoint", n(), limit(60),
                   [&] {
                       app->pump(true);
                       if (saved < pes.size() && why.empty()) {
                           const Launch::Pe &pe = pes[saved];
                           int status = -1;
                           std::string said =
                               run_tool(root(pe.nid),
                                        {SIM_CR_CHECKPOINT, "-f", context_file(contexts, pe.rank),
                                         std::to_string(pe.pid)},
                                        &status);
                           if (status != 0)
                               why = "cr_checkpoint of rank " + std::to_string(pe.rank) +
                                     " on nid " + std::to_string(pe.nid) + ": " +
                                     (said.empty() ? "failed" : said);
                           else
                               saved++;
                       }
                       return int(saved);
                   },
                   [&] { return why.empty() ? app_failed(*app) : why; });
    // The checkpointed application ends as the launcher ends one.
    bool killed = false;
    ok = ok && phase(
                   "application ended after its checkpoint", n(), limit(30),
                   [&] {
                       if (!killed) {
                           app->kill();
                           killed = true;
                       }
                       app->pump(true);
                       return app->exited() ? n() : 0;
                   },
                   [&]() -> std::string {
                       std::string w = app->exited() ? "" : app->failure();
                       return w.empty() ? casualties() : w;
                   });
    if (!ok) {
        end_launch(*app);
        console_.detail(app->said());
        return false;
    }
    std::string said;
    for (const Launch::Pe &pe : pes) {
        std::string state = read_file(context_file(contexts, pe.rank));
        said += fs::path(context_file(contexts, pe.rank)).filename().string() + ": " +
                state.substr(state.rfind("rank ") == std::string::npos ? state.size()
                                                                       : state.rfind("rank "));
    }
    console_.detail(app->said() + said);
    app.reset();
    if (o_.bad_context >= 0) {
        for (const Launch::Pe &pe : pes)
            if (pe.nid == o_.bad_context) {
                std::string file = context_file(contexts, pe.rank), text = read_file(file);
                write_file(file, "fail" + text.substr(std::min(text.find('\n'), text.size())));
            }
        console_.sayf("simblade: the context of nid%d is spoilt: its restart fails",
                      o_.bad_context);
    }
    return restart_through_zlrestart(contexts, pe_nid);
}

// The restart itself (see checkpoint_restart).
bool BladeRun::restart_through_zlrestart(const std::string &contexts,
                                         const std::vector<int> &pe_nid)
{
    RestartParent parent(sr_nid_addr(pe_nid.front()));
    int tree_port = free_tree_port();
    if (parent.port() == 0 || tree_port == 0) {
        console_.sayf("simblade: no port for the restart tree");
        return false;
    }
    zlpeer::LaunchDescription how = describe(kRestartApid, SIM_NODEPE, pe_nid);
    how.cmds = {{SIM_NODEPE, "nodepe", SIM_ZLRESTART, "-I", "127.0.0.1", "-P",
                 std::to_string(parent.port()), "-p", std::to_string(tree_port), "-a",
                 std::to_string(kCheckpointApid), contexts}};
    // cr_restart is the checkpoint package's, found by PATH.
    how.env = {"PATH=" + o_.dir + "/bin:/usr/bin:/bin"};
    std::string why;
    std::optional<Launch> restart = start_launch(how, &why);
    if (!restart) {
        console_.sayf("simblade: launching the restart on nid0: %s", why.c_str());
        return false;
    }
    restart->log_output(logs_ + "/app" + std::to_string(kRestartApid) + "-restart", pe_nid);
    auto log_has = [&](int nid, const std::string &what) {
        return read_file(root(nid) + "/tmp/zlrestart.log").find(what) != std::string::npos;
    };
    auto broke = [&]() -> std::string {
        std::string w = parent.pump();
        if (w.empty())
            w = restart->exited() ? "the restart ended early: " + restart->failure()
                                  : restart->failure();
        return w.empty() ? casualties() : w;
    };
    // A node is in once its first process has passed the tree's start
    // barrier and become cr_restart; the barrier needs the launcher's 0.
    bool ok = phase(
        "restart: zlrestart tree up to the launcher", n(), limit(60),
        [&] {
            restart->pump(true);
            parent.pump();
            return count_nodes([&](int nid) { return log_has(nid, "zlrestart: cr_restart file"); });
        },
        broke);
    ok = ok && phase(
                   "restart results up the tree, the answer down", 1, limit(60),
                   [&] {
                       restart->pump(true);
                       parent.pump();
                       return parent.result() ? 1 : 0;
                   },
                   broke);
    if (!ok) {
        end_launch(*restart);
        console_.detail(restart->said());
        return false;
    }
    int result = *parent.result();
    console_.sayf("simblade: the launcher received restart result %d from nid%d and answered %d",
                  result, parent.first_nid(), result);
    if (result != 0)
        return hold_failed_restart(*restart, contexts, result);

    ok = phase(
        "restarted application counts on and exits", n(), limit(60),
        [&] {
            restart->pump(true);
            if (restart->exited() && restart->failure().empty())
                return n();
            std::string said = restart->said();
            return std::min(count_nodes([&](int nid) {
                                return said.find("on nid " + std::to_string(nid) +
                                                 ": counted on to step") != std::string::npos;
                            }),
                            n() - 1);
        },
        [&] {
            std::string w = restart->failure();
            return w.empty() ? casualties() : w;
        });
    if (!ok)
        end_launch(*restart);
    console_.detail(
        restart->said() +
        (ok ? "the exit came back through the launcher: every process ended with status 0\n" : ""));
    return ok;
}

BladeRun::RestartHold BladeRun::restart_hold(int nid) const
{
    std::string log = read_file(root(nid) + "/tmp/zlrestart.log");
    const std::string local = "zlrestart: local restart result ";
    size_t at = log.find(local);
    RestartHold h;
    h.failed_here = at != std::string::npos && log.compare(at + local.size(), 2, "0\n") != 0;
    bool kept = log.find(" bytes copied to ") != std::string::npos ||
                log.find("cr_inet: creat failed") != std::string::npos;
    h.holds = log.find("zlrestart+: sending restart result") != std::string::npos &&
              log.find("zlrestart+: restart ack") == std::string::npos &&
              (kept || !(h.failed_here || nid == 0));
    return h;
}

// A failed restart: shown held on every node, then the application is
// killed. True when it failed as --bad-context planned.
bool BladeRun::hold_failed_restart(Launch &restart, const std::string &contexts, int result)
{
    bool held = phase(
        "failed restart held on every node", n(), limit(60),
        [&] {
            restart.pump(true);
            return count_nodes([&](int nid) { return restart_hold(nid).holds; });
        },
        [&] {
            std::string w = restart.exited() ? "the restart ended: " + restart.failure() : "";
            return w.empty() ? casualties() : w;
        });
    std::string where, kept;
    for (int nid = 0; nid < n(); nid++)
        if (restart_hold(nid).failed_here)
            where += (where.empty() ? "nid" : ", nid") + std::to_string(nid);
    std::error_code ec;
    std::vector<std::string> logs;
    for (const auto &e : fs::directory_iterator(contexts, ec))
        if (e.path().filename().string().rfind("zlrestart.log.", 0) == 0)
            logs.push_back(e.path().filename().string());
    std::sort(logs.begin(), logs.end());
    for (const std::string &log : logs)
        kept += " " + log;
    console_.sayf("simblade: restart failed (result %d) on %s; logs kept:%s", result,
                  where.empty() ? "no node known" : where.c_str(),
                  kept.empty() ? " none" : kept.c_str());
    end_launch(restart);
    console_.sayf("simblade: the held restart was killed%s",
                  restart.exited() ? "" : " (no exit came back)");
    console_.detail(restart.said());
    // A context spoilt on purpose: the restart failed where it was meant to
    // and was held everywhere, as designed.
    return held && o_.bad_context >= 0 && where == "nid" + std::to_string(o_.bad_context);
}

std::string BladeRun::context_file(const std::string &contexts, int rank)
{
    return contexts + "/context." + std::to_string(rank);
}

// What a restart needs beyond a launch: the contexts' directory, the
// checkpoint package's restart command, and zlrestart where its hooks
// name it on every node, with the node's /tmp for its log.
std::string BladeRun::lay_out_restart(const std::string &contexts)
{
    std::error_code ec;
    fs::create_directories(contexts, ec);
    fs::create_directories(o_.dir + "/bin", ec);
    fs::remove(o_.dir + "/bin/cr_restart", ec);
    fs::create_symlink(SIM_CR_RESTART, o_.dir + "/bin/cr_restart", ec);
    for (int nid = 0; nid < n() && !ec; nid++) {
        fs::create_directories(root(nid) + "/usr/sbin", ec);
        fs::create_directories(root(nid) + "/tmp", ec);
        fs::remove(root(nid) + "/usr/sbin/zlrestart", ec);
        fs::create_symlink(SIM_ZLRESTART, root(nid) + "/usr/sbin/zlrestart", ec);
    }
    return ec ? ec.message() : "";
}

// A port every node's address has free, for the restart tree.
int BladeRun::free_tree_port() const
{
    for (int port = 6170; port < 6270; port++) {
        bool free = true;
        for (int nid = 0; nid < n() && free; nid++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr = sr_nid_addr(nid);
            free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (fd >= 0)
                close(fd);
        }
        if (free)
            return port;
    }
    return 0;
}

} // namespace sim::mainjob
