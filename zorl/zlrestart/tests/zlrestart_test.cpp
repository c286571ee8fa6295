/*
 * The restart tree on three simulated nodes: nid 10 (the application's
 * first node, the launcher's child) with nids 11 and 12 below it, each
 * node a root of its own with zlrestart run as its PEs, the cr_restart
 * stand-in and the test playing the launcher and the shepherds' pipe
 * channel.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "placement.h"
#include "sysroot/sysroot.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;

namespace
{

// Upper bound in milliseconds for one wait on a process or a peer. The waits end as soon as their
// condition holds, so the full 30 seconds are spent only when something has gone wrong.
constexpr int kWaitMs = 30000;

/* A descriptor that closes itself. */
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    // The swap hands the old descriptor to the temporary on the right, whose destructor closes it
    // at the end of the statement. The Node destructor relies on this: lliReq[1] = Fd() closes the
    // pipe's write end right there.
    Fd &operator=(Fd &&o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Reads exactly n bytes or fails. The deadline is set once at entry, so a peer that sends a byte
// at a time can't stretch it. End of file, a timeout and an error all give false, and bytes
// already read are then lost to the caller.
bool readAll(int fd, void *buf, size_t n, int ms)
{
    char *p = static_cast<char *>(buf);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        struct pollfd p1 = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p1, 1, left) <= 0)
            return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

/* One simulated node: its root, placement file and context directory. */
struct Node {
    int nid;
    int firstPe;
    testsupport::TempDir root{"zlrestart"};
    std::vector<pid_t> pids; /* each a process group of its own */
    // Atomic because the lli thread counts while the test thread compares.
    std::atomic<int> exitNotices{0}, rebinds{0};
    Fd lliReq[2], lliRep[2];
    std::thread lli;

    // Lays out the root that zlrestart sees through SIMNODE_ROOT: its nid, its context file and
    // links to the two programs. The context text is what the tests use to choose the outcome,
    // "ok" or "fail". The file is named by the node's first PE, as zlrestart builds the name
    // itself.
    Node(int n, int first, const std::string &context) : nid(n), firstPe(first)
    {
        root.write(".simnode/nid", std::to_string(nid) + "\n");
        root.write("proc/halvern_vyx/nid", std::to_string(nid) + "\n");
        root.write("ctx/context." + std::to_string(firstPe), context + "\n");
        fs::create_directories(root.path() / "usr/sbin");
        fs::create_symlink(ZLRESTART_PATH, root.path() / "usr/sbin/zlrestart");
        fs::create_directories(root.path() / "bin");
        fs::create_symlink(CR_RESTART_STANDIN, root.path() / "bin/cr_restart");
        fs::create_directories(root.path() / "tmp");
        int a[2], b[2];
        // Close-on-exec keeps these ends out of the programs started later. A PE gets just the
        // copies that start() makes at 108 and 110, so no PE of another node can hold this
        // channel's write end open.
        if (pipe2(a, O_CLOEXEC) == 0 && pipe2(b, O_CLOEXEC) == 0) {
            lliReq[0] = Fd(a[0]);
            lliReq[1] = Fd(a[1]);
            lliRep[0] = Fd(b[0]);
            lliRep[1] = Fd(b[1]);
        }
        /* The shepherd's end of the pipe channel: every request answered with status 0. */
        lli = std::thread([this, r = lliReq[0].fd, w = lliRep[1].fd] {
            // Must keep the layout of the request in lli_request: two 32-bit values and a 64-bit
            // length, 16 bytes in all. Codes 2 and 6 are LLI_REQ_EXIT and LLI_REQ_REBIND there.
            struct {
                int32_t code, pid;
                uint64_t len;
            } req;
            while (readAll(r, &req, sizeof req, 60000)) {
                // The counters rise before the reply is written. A process that has its reply has
                // therefore been counted, and a test may compare the counts once that process has
                // ended, without waiting again.
                if (req.code == 2)
                    exitNotices++;
                if (req.code == 6)
                    rebinds++;
                struct {
                    int32_t status, pad;
                    uint64_t len;
                } rep = {0, 0, 0};
                if (write(w, &rep, sizeof rep) != sizeof rep)
                    break;
            }
        });
    }
    // The order matters. The whole groups are killed first, because a forked collector shares its
    // PE's group and holds a copy of the request pipe's write end. Once they are gone and this
    // node's own end is closed, the lli thread reads end of file and the join returns at once
    // instead of after the 60 second read limit.
    ~Node()
    {
        for (pid_t p : pids)
            kill(-p, SIGKILL);
        for (pid_t p : pids)
            waitpid(p, nullptr, 0);
        lliReq[1] = Fd();
        lli.join();
    }

    /* This node's placement file: the parent (nid, address) and its children. */
    void place(int parentNid, in_addr parentIp, const std::vector<int> &children)
    {
        placeHeader h{};
        h.apid = 0; /* no job container here: the application is unknown, as job_getapid says */
        h.controllerNid = parentNid;
        h.controllerIp = parentIp.s_addr;
        h.firstPeHere = firstPe;
        h.pesHere = 1;
        h.totalPes = 3;
        h.numTargets = static_cast<int32_t>(children.size());
        // The values are pushed in the order in which the offsets are handed out, and the two must
        // stay in step. With children 11 and 12 the arrays start 0, 12, 20, 28 and 36 bytes after
        // the header and end at 44, which is the 11 values of 4 bytes each. Without children only
        // the three nids follow, and the target offsets stay 0.
        std::vector<int32_t> arr = {10, 11, 12};
        uint64_t at = sizeof h;
        h.offNidList = at;
        at += 12;
        if (!children.empty()) {
            h.offTargetNid = at;
            for (int c : children)
                arr.push_back(c);
            at += 4 * children.size();
            h.offTargetPe = at;
            // Child i gets first PE i + 1, which agrees with build(), where nid 11 starts at PE 1
            // and nid 12 at PE 2.
            for (size_t i = 0; i < children.size(); i++)
                arr.push_back(static_cast<int32_t>(i + 1));
            at += 4 * children.size();
            h.offTargetLen = at;
            for (size_t i = 0; i < children.size(); i++)
                arr.push_back(1);
            at += 4 * children.size();
            h.offTargetIp = at;
            for (int c : children)
                arr.push_back(static_cast<int32_t>(sr_nid_addr(c).s_addr));
            at += 4 * children.size();
        }
        h.totLength = at;
        std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
        bytes.append(reinterpret_cast<const char *>(arr.data()), arr.size() * 4);
        root.write("var/spool/zorl/places0", bytes);
    }

    /* Starts zlrestart as the PE of the given rank with args before the context directory. */
    void start(int rank, std::vector<std::string> args)
    {
        std::string ctx = (root.path() / "ctx").string();
        args.push_back(ctx);
        int id[2];
        ASSERT_EQ(pipe(id), 0);
        // What zlrestart reads from descriptor 100. It compares the second value with the
        // placement file's firstPeHere to learn whether it is the node's first PE. The eight bytes
        // fit in the pipe, so they can be written before there is a reader.
        int32_t ident[2] = {3, rank};
        ASSERT_EQ(write(id[1], ident, sizeof ident), static_cast<ssize_t>(sizeof ident));
        close(id[1]);
        std::string rootDir = root.path().string();
        std::string path = rootDir + "/bin:/usr/bin:/bin";
        pid_t pid = fork();
        if (pid == 0) {
            // Both the child and the parent set the group, so it exists whichever of them runs
            // first. The destructor's kill of the negative pid depends on it.
            setpgid(0, 0);
            // dup2 leaves the copies without close-on-exec, so they survive the exec at the
            // numbers zlrestart.cpp has fixed for the identity, the request and the reply.
            dup2(id[0], 100);
            dup2(lliReq[1].fd, 108);
            dup2(lliRep[0].fd, 110);
            setenv("SIMNODE_ROOT", rootDir.c_str(), 1);
            // The root's bin comes first in the path, so zlrestart's execvp finds the cr_restart
            // linked there.
            setenv("PATH", path.c_str(), 1);
            setenv("ZLRESTART_PAUSE_MS", "200",
                   1); /* a refused connection is retried without the 5 s wait */
            std::vector<char *> av;
            av.push_back(const_cast<char *>("zlrestart"));
            for (auto &a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            execv(ZLRESTART_PATH, av.data());
            _exit(127);
        }
        close(id[0]);
        setpgid(pid, pid);
        pids.push_back(pid);
    }

    /* How the PE ended (exit code), or none while it runs at the deadline. */
    std::optional<int> ended(size_t ix, int ms = kWaitMs)
    {
        int st = 0;
        pid_t p = pids[ix];
        bool done = testsupport::wait_until([&] { return waitpid(p, &st, WNOHANG) == p; }, ms);
        if (!done)
            return std::nullopt;
        // A reaped pid is dropped so that the destructor can't signal a group that is no longer
        // ours. Later entries move down by one: three processes are collected by calling ended(0)
        // three times. A death by signal comes back as 128 plus its number, 137 for SIGKILL.
        pids.erase(pids.begin() + static_cast<long>(ix));
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::string log() const { return root.read("tmp/zlrestart.log"); }
    std::string file(const std::string &rel) const { return root.read(rel); }
};

/* The launcher's side of the tree: the first node's connection, the barrier and the final answer.
 */
struct Launcher {
    Fd lfd;
    int port = 0;
    Launcher()
    {
        lfd = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(lfd.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            listen(lfd.fd, 4) == 0 &&
            getsockname(lfd.fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    /* Runs the exchange: the aggregate the tree sent up, or none when it broke off. */
    std::optional<int> serve(int *firstNid)
    {
        struct pollfd p = {lfd.fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0)
            return std::nullopt;
        Fd c(accept4(lfd.fd, nullptr, nullptr, SOCK_CLOEXEC));
        int32_t v = -1, zero = 0;
        if (!readAll(c.fd, firstNid, 4, kWaitMs) || !readAll(c.fd, &v, 4, kWaitMs) || v != 0 ||
            write(c.fd, &zero, 4) != 4 || !readAll(c.fd, &v, 4, kWaitMs))
            return std::nullopt;
        int32_t answer = v == 0 ? 0 : 1;
        if (write(c.fd, &answer, 4) != 4)
            return std::nullopt;
        return v;
    }
};

/* A port free on every node's address, for the tree. */
int treePort()
{
    for (int tries = 0; tries < 50; tries++) {
        // The pid spreads test processes that run at once over the range 20000 to 49999. Pid 1000
        // tries 27000 first, then 27131. Each probing socket closes at the end of its step, which
        // frees the port for the tree's own listener.
        int port = 20000 + static_cast<int>((getpid() * 7 + tries * 131) % 30000);
        bool free = true;
        for (int nid : {10, 11, 12}) {
            Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr = sr_nid_addr(nid);
            free = free && bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        }
        if (free)
            return port;
    }
    return 0;
}

/* A socket listens at addr:port (the host's table is every node's). */
bool listening(in_addr addr, int port)
{
    std::ifstream tcp("/proc/net/tcp");
    char want[32];
    snprintf(want, sizeof want, "%08X:%04X", addr.s_addr, port);
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state;
        if (in >> sl >> local >> remote >> state && local == want && state == "0A")
            return true;
    }
    return false;
}

class RestartTree : public ::testing::Test
{
  protected:
    void build(const char *ctx10, const char *ctx11, const char *ctx12)
    {
        n10 = std::make_unique<Node>(10, 0, ctx10);
        n11 = std::make_unique<Node>(11, 1, ctx11);
        n12 = std::make_unique<Node>(12, 2, ctx12);
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        n10->place(-1, lo, {11, 12});
        n11->place(10, sr_nid_addr(10), {});
        n12->place(10, sr_nid_addr(10), {});
        port = treePort();
        ASSERT_NE(port, 0);
        ASSERT_NE(launcher.port, 0);
        std::vector<std::string> args = {
            "-I", "127.0.0.1", "-P", std::to_string(launcher.port), "-p", std::to_string(port)};
        // All three nodes get the same arguments. The node whose first PE is 0 takes the
        // launcher's port from -P; the others go to the address in their placement file at the
        // port from -p. Node 10 must be first, since a refused child tries just once more before
        // it gives up.
        n10->start(0, args);
        /* The children come once their parent listens, as the launch order makes it on the machine.
         */
        ASSERT_TRUE(
            testsupport::wait_until([&] { return listening(sr_nid_addr(10), port); }, kWaitMs));
        n11->start(1, args);
        n12->start(2, args);
    }
    Launcher launcher;
    int port = 0;
    std::unique_ptr<Node> n10, n11, n12;
};

TEST_F(RestartTree, EveryNodeRestartsWhenAllSucceed)
{
    build("ok", "ok", "ok");
    int first = -1;
    EXPECT_EQ(launcher.serve(&first), 0);
    EXPECT_EQ(first, 10);
    for (Node *n : {n10.get(), n11.get(), n12.get()}) {
        // The PE's pid stays the same when zlrestart becomes cr_restart, so this is cr_restart's
        // own exit code. It can come only after the hook has had its acknowledgement from the
        // collector.
        EXPECT_EQ(n->ended(0), 0) << "nid " << n->nid << ": cr_restart completes\n" << n->log();
        EXPECT_EQ(n->rebinds, 1) << n->nid;
        std::string args = n->file("ctx/context." + std::to_string(n->firstPe) + ".args");
        EXPECT_NE(args.find("--run-on-success\n/usr/sbin/zlrestart -p "), std::string::npos)
            << args;
        EXPECT_NE(args.find("--run-on-failure\n"), std::string::npos) << args;
        EXPECT_NE(n->log().find("zlrestart+: restart ack 0"), std::string::npos) << n->log();
        // The newline on both sides asks for a whole line. A line that one process had written
        // over or split with another's text would not match.
        for (const char *line :
             {"\nzlrestart+: sending restart result 0\n", "\nzlrestart: local restart result 0\n"})
            EXPECT_NE(n->log().find(line), std::string::npos)
                << "the helper and the collector write the one log\n"
                << n->log();
        EXPECT_TRUE(n->file("ctx/zlrestart.log." + std::to_string(n->firstPe)).empty());
    }
}

TEST_F(RestartTree, AnExtraProcessOnEachNodeLeavesTheFirstOnesLogWhole)
{
    /* Each node's second PE starts once the node's first has logged its tree. */
    build("ok", "ok", "ok");
    // The awaited line is logged after the first process has started the log afresh, so from here
    // on the extra process finds a log that already has an owner.
    for (Node *n : {n10.get(), n11.get(), n12.get()})
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return n->log().find("cr_inet: network nid ") != std::string::npos; }, kWaitMs))
            << n->log();
    std::vector<std::string> args = {"-I", "127.0.0.1",         "-P", std::to_string(launcher.port),
                                     "-p", std::to_string(port)};
    for (Node *n : {n10.get(), n11.get(), n12.get()}) {
        n->start(n->firstPe + 10, args);
        EXPECT_EQ(n->ended(1), 0) << "nid " << n->nid << ": the extra process leaves";
    }
    // The launcher answers only now. Until then the first processes are still held in the start
    // barrier, so the extra ones come and go while the log is in use.
    int first = -1;
    EXPECT_EQ(launcher.serve(&first), 0);
    for (Node *n : {n10.get(), n11.get(), n12.get()}) {
        // Taken before ended(0), which removes the entry.
        pid_t firstPid = n->pids[0];
        EXPECT_EQ(n->ended(0), 0) << "nid " << n->nid << "\n" << n->log();
        EXPECT_EQ(n->exitNotices, 1) << n->nid;
        std::string log = n->log();
        /* The first process's lines from before the extra one are all there, in order. */
        size_t at = 0;
        const std::vector<std::string> lines = {
            "zlrestart: log started\n", "zlrestart: apid 0 pid " + std::to_string(firstPid),
            "cr_inet: network nid " + std::to_string(n->nid), "zlrestart+: restart ack 0"};
        for (const std::string &line : lines) {
            size_t next = log.find(line, at);
            EXPECT_NE(next, std::string::npos) << "nid " << n->nid << " lost " << line << "\n"
                                               << log;
            // Each search starts where the last hit was, which checks the order as well as the
            // presence. After a miss the position stays, so the remaining lines are still checked.
            at = next == std::string::npos ? at : next;
        }
        EXPECT_EQ(log.find('\0'), std::string::npos) << "no hole where lines were cut";
        EXPECT_NE(log.find("zlrestart: extra process "), std::string::npos) << log;
    }
}

TEST_F(RestartTree, OneFailedNodeHoldsEveryRestartAndKeepsTwoLogs)
{
    build("ok", "ok", "fail");
    int first = -1;
    // Node 12's failure hook reports 2362, its collector sends that to node 10, and node 10 passes
    // it to the launcher as the aggregate. The answer 1 then travels down to the three collectors.
    EXPECT_EQ(launcher.serve(&first), 2362);
    // Two nodes keep a copy: node 12 because its local restart failed, and node 10 because its
    // first PE is 0. The copies are made after the answer has come down, hence the wait.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return !n10->file("ctx/zlrestart.log.0").empty() &&
                   !n12->file("ctx/zlrestart.log.2").empty();
        },
        kWaitMs))
        << n10->log() << n12->log();
    EXPECT_NE(n12->file("ctx/zlrestart.log.2").find("zlrestart: local restart result 2362"),
              std::string::npos);
    EXPECT_NE(n10->file("ctx/zlrestart.log.0").find("zlrestart: remote restart result 2362"),
              std::string::npos);
    EXPECT_TRUE(n11->file("ctx/zlrestart.log.1").empty()) << "a node that restarted keeps no copy";
    /* Every node's hook reported and waits for an acknowledgement that does not come. */
    for (Node *n : {n10.get(), n11.get(), n12.get()}) {
        std::string result = n == n12.get() ? "2362" : "0";
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return n->log().find("zlrestart+: sending restart result " + result + "\n") !=
                       std::string::npos;
            },
            kWaitMs))
            << n->log();
        // On a nonzero answer the collector stays in pause() with its sockets open. The hook's
        // read therefore neither succeeds nor fails, and the line that follows it is not written.
        EXPECT_EQ(n->log().find("zlrestart+: restart ack"), std::string::npos) << n->log();
    }
    // Here running out of time is the expected result, so the wait is cut to 300 milliseconds.
    for (Node *n : {n10.get(), n11.get(), n12.get()})
        EXPECT_EQ(n->ended(0, 300), std::nullopt) << "nid " << n->nid << " holds its restart";
}

TEST(Restart, LeafWithoutItsParentGivesUp)
{
    Node leaf(11, 1, "ok");
    leaf.place(10, sr_nid_addr(10), {});
    int port = treePort();
    ASSERT_NE(port, 0);
    // Both ports must be given for zlrestart to join the tree at all. The launcher's port 1 is not
    // used here, because the leaf's first PE is 1 and it turns to its parent instead. Nothing
    // listens there: one try and one retry make the two attempts in the log.
    leaf.start(1, {"-P", "1", "-p", std::to_string(port)});
    EXPECT_EQ(leaf.ended(0), 1);
    EXPECT_NE(leaf.log().find("inet_connect: connect failed after 2 attempts"), std::string::npos)
        << leaf.log();
    EXPECT_NE(leaf.log().find("zlrestart: helper_init_network failed"), std::string::npos)
        << leaf.log();
}

TEST(Restart, ExtraProcessesLeaveAndAPlainRestartRelocates)
{
    Node n(10, 0, "ok");
    in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    n.place(-1, lo, {});
    for (int rank : {1, 2, 3})
        n.start(rank, {"-a", "100"});
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(n.ended(0), 0);
    EXPECT_EQ(n.exitNotices, 3) << "each extra PE announced its exit";
    // Without -P and -p there is no tree and so no hooks. The unknown -x takes "word" with it,
    // "--" ends zlrestart's own options, and --kmsg is handed on to cr_restart. Old apid 100 and
    // the present apid 0 give the relocation of /var/spool/zorl/100 to /var/spool/zorl/0.
    n.start(0, {"-a", "100", "-x", "word", "--", "--kmsg"});
    EXPECT_EQ(n.ended(0), 0);
    std::string ctx = (n.root.path() / "ctx").string();
    EXPECT_EQ(n.file("ctx/context.0.args"),
              "--kmsg\n--relocate\n/var/spool/zorl/100=/var/spool/zorl/0\n" + ctx + "/context.0\n")
        << "no hooks without the tree; an unknown option is dropped with its word";
}

} // namespace
