// The machine launcher: nodes up with their roots, addresses and init, and
// nothing left running once it stops, whether the start worked or not.
#include "jobfs/cgroups.h"
#include "kanto/kanto.h"
#include "left_behind.h"
#include "machine.h"
#include "netblock.h"
#include "node_memory.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

using testsupport::TempDir;

pid_t read_pid(const std::string &file)
{
    pid_t pid = -1;
    std::ifstream(file) >> pid;
    return pid;
}

bool gone(pid_t pid)
{
    return kill(pid, 0) < 0 && errno == ESRCH;
}

// The file a running node's memory is, which must be in memory, not on a disk.
std::string memory_file(const std::string &root)
{
    std::error_code ec;
    std::string f = fs::canonical(root + SR_MEM_FILE, ec).string();
    EXPECT_EQ(f.rfind("/dev/shm/", 0), 0u) << root << ": " << f;
    return f;
}

TEST(Machine, FourNodesStartAndStopCleanly)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {0, 1, 2, 300};
    cfg.host_args = {"--mem", "64M", "dummy", "numdummies=1"};
    sim::Machine m(cfg);
    ASSERT_TRUE(m.start()) << m.error();

    std::vector<pid_t> procs;
    for (int nid : cfg.nids) {
        std::string root = m.root(nid);
        setenv(SR_ROOT_ENV, root.c_str(), 1);
        EXPECT_EQ(sr_node_nid(), nid);
        EXPECT_EQ(sr_init_pid(), m.init_pid(nid));
        in_addr a{};
        ASSERT_EQ(sr_host_lookup("nid00300", &a), 0);
        EXPECT_EQ(a.s_addr, m.addr(300).s_addr);
        EXPECT_EQ(sr_node_addr().s_addr, m.addr(nid).s_addr);
        EXPECT_TRUE(fs::exists(root + "/.simnode/memory"));
        procs.push_back(m.init_pid(nid));
        procs.push_back(read_pid(root + "/.simnode/ready"));
    }
    unsetenv(SR_ROOT_ENV);
    EXPECT_TRUE(m.stop());
    for (pid_t p : procs)
        EXPECT_TRUE(p > 0 && gone(p)) << p;
    for (int nid : cfg.nids)
        EXPECT_FALSE(fs::exists(m.root(nid) + SR_INIT_FILE));
}

TEST(Machine, NodeThatCannotLoadItsModulesFailsTheStartAndStopsTheRest)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {0, 1};
    cfg.host_args = {"--mem", "64M", "no_such_module"};
    sim::Machine m(cfg);
    EXPECT_FALSE(m.start());
    EXPECT_NE(m.error(), "");
    EXPECT_EQ(m.init_pid(0), -1);
    EXPECT_EQ(m.init_pid(1), -1);
}

TEST(Machine, ANidBeyondTheMachineIsRefusedAtStart)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {0, 40000};
    sim::Machine m(cfg);
    EXPECT_FALSE(m.start());
    EXPECT_EQ(m.error(), "nid 40000 is no nid of the machine (0 to 32767)");
    EXPECT_EQ(m.init_pid(0), -1);
}

// Orphans of the node are adopted by its init, and go when the node goes.
TEST(Machine, NodeInitAdoptsOrphansAndStopsThemAtTheEnd)
{
    TempDir dir;
    std::string root = dir.path().string() + "/nid0";
    fs::create_directories(root + "/.simnode");
    std::string orphan_file = dir.path().string() + "/orphan";
    std::string script = "sh -c 'sleep 30 & echo $! > " + orphan_file + "'; exec sleep 30";
    pid_t init = fork();
    if (init == 0) {
        execl(SIM_NODEINIT, "nodeinit", root.c_str(), "sh", "-c", script.c_str(), (char *)nullptr);
        _exit(127);
    }
    pid_t orphan = -1;
    for (int i = 0; i < 500 && orphan <= 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        orphan = read_pid(orphan_file);
    }
    ASSERT_GT(orphan, 0);
    // The init writes its file once the command is started, which may be after the orphan's.
    for (int i = 0; i < 500 && read_pid(root + SR_INIT_FILE) != init; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_pid(root + SR_INIT_FILE), init);
    pid_t ppid = -1;
    for (int i = 0; i < 500 && ppid != init; i++) {
        std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state >> ppid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ppid, init);
    kill(init, SIGTERM);
    int st;
    ASSERT_EQ(waitpid(init, &st, 0), init);
    EXPECT_TRUE(gone(orphan));
}

// simmachine run as a child, its stderr read back as it comes.
class SimMachineRun
{
  public:
    explicit SimMachineRun(std::vector<std::string> args)
    {
        int fds[2];
        if (pipe(fds) < 0)
            return;
        args.insert(args.begin(), SIMMACHINE);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        err_ = fds[0];
    }
    ~SimMachineRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }
    // True once what simmachine said includes `what`, within ms.
    bool says(const std::string &what, int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text_.find(what) == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            pollfd p{err_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char buf[512];
            ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0)
                return false;
            text_.append(buf, (size_t)n);
        }
        return true;
    }
    // Its exit status once it has ended (within 10 s), else -1.
    int wait()
    {
        for (int i = 0; i < 1000; i++) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    pid_t pid() const { return pid_; }
    const std::string &text() const { return text_; }

  private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string text_;
};

// A dead node is reported within a second; sanitized processes (the host's
// several GB of shadow memory) take longer to tear down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int report_ms = 5000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int report_ms = 5000;
#else
constexpr int report_ms = 1000;
#endif
#else
constexpr int report_ms = 1000;
#endif

// A process of node 1 that made a job container there and stays in it.
pid_t container_member(const std::string &root)
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        setenv(SR_ROOT_ENV, root.c_str(), 1);
        char ok = job_create(0, (int)getuid(), 0) != (jid_t)-1;
        if (write(fds[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(fds[1]);
    char ok = 0;
    if (read(fds[0], &ok, 1) != 1 || !ok) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(fds[0]);
    return pid;
}

// The readiness deadline is the caller's: one too short fails the start and
// leaves nothing running; a value that is not a time is refused outright.
TEST(Machine, ReadinessDeadlineIsAnOption)
{
    TempDir dir;
    {
        // The hosts wait for a boot hand-off that never comes: a host can
        // be ready within the launcher's first poll, and the deadline must
        // be what ends the start.
        SimMachineRun run({"-n", "2", "-d", dir.path().string(), "-t", "0.001", "--", "--mem",
                           "64M", "--wait-boot", "30"});
        EXPECT_TRUE(run.says("not ready in time", 20000)) << run.text();
        EXPECT_EQ(run.wait(), 1);
    }
    for (const char *bad : {"0", "-1", "soon", "5s", ""}) {
        SimMachineRun run({"-n", "1", "-d", dir.path().string(), "-t", bad});
        EXPECT_EQ(run.wait(), 2) << bad;
        EXPECT_TRUE(run.says("-t wants", 1000)) << bad << ": " << run.text();
    }
    EXPECT_GT(sim::default_ready_timeout_ms(1024), sim::default_ready_timeout_ms(1));
}

// Sixty-four nodes come up and go down together; no host or init is left
// afterwards.
TEST(Machine, SixtyFourNodesStartAndStopTogether)
{
    TempDir dir;
    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    for (int nid = 0; nid < 64; nid++)
        cfg.nids.push_back(nid);
    cfg.host_args = {"--mem", "64M"};
    sim::Machine m(cfg);
    ASSERT_TRUE(m.start()) << m.error();
    std::vector<pid_t> procs;
    std::vector<std::string> memory;
    for (int nid : cfg.nids) {
        procs.push_back(m.init_pid(nid));
        procs.push_back(read_pid(m.root(nid) + "/.simnode/ready"));
        memory.push_back(memory_file(m.root(nid)));
    }
    EXPECT_TRUE(m.stop());
    for (pid_t p : procs)
        EXPECT_TRUE(p > 0 && gone(p)) << p;
    for (int nid : cfg.nids) {
        EXPECT_FALSE(fs::exists(m.root(nid) + SR_INIT_FILE)) << nid;
        EXPECT_FALSE(fs::exists(fs::symlink_status(m.root(nid) + SR_MEM_FILE))) << nid;
    }
    for (const std::string &f : memory)
        EXPECT_FALSE(fs::exists(f)) << f;
}

// A node host killed outright: simmachine names the node and the signal at
// once, takes its ready file away, reaps its init and removes the job
// containers the host left, then stops the machine or keeps the rest running.
TEST(Machine, ANodeHostThatDiesIsReportedAndLeavesNothingBehind)
{
    for (bool keep_running : {true, false}) {
        SCOPED_TRACE(keep_running ? "-k" : "default");
        TempDir dir;
        std::vector<std::string> args = {"-n", "2", "-d", dir.path().string()};
        if (keep_running)
            args.push_back("-k");
        for (const char *a : {"--", "--mem", "64M", "jobfs"})
            args.push_back(a);
        SimMachineRun sim(args);
        ASSERT_TRUE(sim.says("2 nodes ready", 10000)) << sim.text();
        std::string root1 = dir.path().string() + "/nid1", root0 = dir.path().string() + "/nid0";
        pid_t member = container_member(root1);
        ASSERT_GT(member, 0);
        std::string cgroup = jobfs::cgroup_base("/sys/fs/cgroup/pids", root1, 1);
        if (geteuid() == 0) {
            EXPECT_TRUE(fs::exists(cgroup));
        }
        pid_t host = read_pid(root1 + "/.simnode/ready"), init = read_pid(root1 + SR_INIT_FILE);
        pid_t host0 = read_pid(root0 + "/.simnode/ready");
        std::string memory1 = memory_file(root1);
        ASSERT_GT(host, 0);
        ASSERT_GT(host0, 0);
        ASSERT_GT(init, 0);

        ASSERT_EQ(kill(host, SIGKILL), 0);
        EXPECT_TRUE(sim.says("node 1 died: node host killed by SIGKILL", report_ms)) << sim.text();
        EXPECT_FALSE(fs::exists(root1 + "/.simnode/ready"));
        EXPECT_FALSE(fs::exists(memory1)) << memory1;
        EXPECT_TRUE(gone(init)) << "the node's init was not reaped";
        EXPECT_FALSE(fs::exists(cgroup));
        EXPECT_FALSE(fs::exists(root1 + jobfs::cgroup_marker));
        EXPECT_FALSE(gone(member)); // taken out of the container, not killed

        if (keep_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(gone(host0));
            kill(sim.pid(), SIGTERM);
            EXPECT_EQ(sim.wait(), 128 + SIGTERM);
        } else {
            EXPECT_EQ(sim.wait(), 1);
        }
        EXPECT_TRUE(gone(host0));
        EXPECT_FALSE(fs::exists(jobfs::cgroup_base("/sys/fs/cgroup/pids", root0, 0)));
        kill(member, SIGKILL);
        waitpid(member, nullptr, 0);
    }
}

// A node host that crashed left a container with a live member: the node's
// next load of jobfs takes the member out and removes the directory.
TEST(Machine, TheNextLoadOnANodeSweepsTheContainersACrashedHostLeft)
{
    ASSERT_EQ(geteuid(), 0u) << "this test makes cgroup directories: run it as root";
    TempDir dir;
    std::string base = jobfs::cgroup_base("/sys/fs/cgroup/pids", dir.path().string() + "/nid0", 0);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0) << base << ": " << strerror(errno);
    ASSERT_EQ(mkdir((base + "/j99").c_str(), 0755), 0);
    pid_t member = fork();
    if (member == 0) {
        alarm(20);
        for (;;)
            pause();
    }
    std::ofstream(base + "/j99/cgroup.procs") << member << "\n";

    sim::MachineConfig cfg;
    cfg.dir = dir.path().string();
    cfg.nids = {0};
    cfg.host_args = {"--mem", "64M", "jobfs"};
    sim::Machine m(cfg);
    EXPECT_TRUE(m.start()) << m.error();
    EXPECT_FALSE(fs::exists(base + "/j99"));
    EXPECT_TRUE(fs::exists(base)); // the new run's
    EXPECT_FALSE(gone(member));
    EXPECT_TRUE(m.stop());
    EXPECT_FALSE(fs::exists(base));
    kill(member, SIGKILL);
    waitpid(member, nullptr, 0);
    rmdir((base + "/j99").c_str());
    rmdir(base.c_str());
}

} // namespace

namespace
{

// The processes started with the machine's block or one of its roots in
// their environment.
std::vector<pid_t> machine_processes(const std::string &net, const std::string &dir)
{
    std::vector<pid_t> pids;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        char *end;
        long pid = strtol(name.c_str(), &end, 10);
        if (*end || pid == getpid())
            continue;
        std::ifstream in(e.path() / "environ", std::ios::binary);
        for (std::string v; std::getline(in, v, '\0');)
            if (v == std::string(SR_NET_ENV) + "=" + net ||
                v.rfind(std::string(SR_ROOT_ENV) + "=" + dir + "/", 0) == 0) {
                pids.push_back(pid_t(pid));
                break;
            }
    }
    return pids;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Two machines up at once each own a block: their nodes' names and addresses
// differ, and what one binds leaves the other's free.
TEST(Machine, TwoMachinesAtOnceOwnTheirAddresses)
{
    TempDir dir1, dir2;
    sim::MachineConfig cfg;
    cfg.nids = {0, 1};
    cfg.host_args = {"--mem", "64M"};
    cfg.dir = dir1.path().string();
    sim::Machine m1(cfg);
    cfg.dir = dir2.path().string();
    sim::Machine m2(cfg);
    ASSERT_TRUE(m1.start()) << m1.error();
    ASSERT_TRUE(m2.start()) << m2.error();
    ASSERT_NE(m1.net(), "");
    ASSERT_NE(m1.net(), m2.net());
    EXPECT_EQ(slurp(dir1.path().string() + "/net"), m1.net() + "\n");

    int bound[2];
    for (int i = 0; i < 2; i++) {
        sim::Machine &m = i ? m2 : m1;
        setenv(SR_ROOT_ENV, m.root(1).c_str(), 1);
        in_addr a{};
        ASSERT_EQ(sr_host_lookup("nid00001", &a), 0);
        EXPECT_EQ(a.s_addr, m.addr(1).s_addr);
        // The node's own programs find their address without the launcher's variable.
        std::string had = getenv(SR_NET_ENV) ? getenv(SR_NET_ENV) : "";
        unsetenv(SR_NET_ENV);
        EXPECT_EQ(sr_node_addr().s_addr, m.addr(1).s_addr);
        if (!had.empty())
            setenv(SR_NET_ENV, had.c_str(), 1);
        bound[i] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As the daemons do: connections an earlier machine of the block closed may linger.
        int on = 1;
        setsockopt(bound[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(607);
        sa.sin_addr = m.addr(1);
        EXPECT_EQ(bind(bound[i], reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0)
            << inet_ntoa(sa.sin_addr) << ": " << strerror(errno);
        EXPECT_EQ(listen(bound[i], 1), 0);
    }
    unsetenv(SR_ROOT_ENV);
    close(bound[0]);
    close(bound[1]);
    EXPECT_TRUE(m1.stop());
    EXPECT_TRUE(m2.stop());
}

// Whatever kills the launcher, what the machine started goes with it: here a
// program of a node that left the launcher's process group, as the main job's
// service managers do.
TEST(Machine, LauncherKilledLeavesNothingOfTheMachine)
{
    TempDir dir;
    std::string d = dir.path().string();
    SimMachineRun run({"-n", "2", "-d", d, "-c",
                       "SIMNODE_ROOT=$SIMMACHINE_DIR/nid0 setsid sleep 600 </dev/null "
                       ">/dev/null 2>&1 & echo started >&2; sleep 600"});
    ASSERT_TRUE(run.says("started", 30000)) << run.text();
    std::string net = slurp(d + "/net");
    while (!net.empty() && net.back() == '\n')
        net.pop_back();
    ASSERT_NE(net, "");
    std::vector<pid_t> before = machine_processes(net, d);
    EXPECT_GE(before.size(), 5u) << "two inits, two hosts, the command and its daemon";
    ASSERT_EQ(kill(run.pid(), SIGKILL), 0);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);

    // By what names the machine's directory: once the keeper has freed the
    // block another run may take it, and its processes carry the block.
    std::vector<std::string> left;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            left = sim::left_behind(d);
            return left.empty();
        },
        5000))
        << left.size() << " left, first " << left[0];
    // The block is free again once its keeper is done, and the keeper says what it ended.
    std::string lock = std::string(sim::kNetLockDir) + "/" + net;
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return slurp(lock).find("dir " + d + "\n") == std::string::npos; }, 5000))
        << slurp(lock);
    for (int nid : {0, 1})
        EXPECT_FALSE(fs::exists(d + "/nid" + std::to_string(nid) + SR_MEM_FILE));
    std::string log = slurp(d + "/keeper.log");
    EXPECT_NE(log.find("(sleep)"), std::string::npos) << log;
}

// A block whose lock still names its owner was left by a launcher whose
// keeper died too: the next machine, whichever block it takes, ends what is
// left and says so.
TEST(Machine, ABlockLeftByADeadOwnerIsSweptWhenTaken)
{
    TempDir dir;
    std::string base;
    {
        std::string why;
        std::vector<std::string> swept;
        // A high block of this process's own: others take the lowest free one,
        // so it stays free meanwhile, and a run beside this one picks another.
        std::string high = "127." + std::to_string(200 + getpid() % 50) + ".0.0";
        auto b = sim::NetBlock::claim(dir.path().string(), high, &why, &swept);
        ASSERT_TRUE(b) << why;
        base = b->base();
    }
    // What a dead owner leaves: a process with its block, and the lock naming
    // it. The process is seen first: once the lock names a dead owner, any
    // machine started on this host meanwhile may sweep the block.
    pid_t left = fork();
    if (left == 0) {
        std::string env = std::string(SR_NET_ENV) + "=" + base;
        char *envp[] = {env.data(), nullptr};
        execle("/bin/sleep", "sleep", "600", (char *)nullptr, envp);
        _exit(127);
    }
    ASSERT_GT(left, 0);
    if (!testsupport::wait_until(
            [&] { return !machine_processes(base, dir.path().string()).empty(); }, 5000)) {
        kill(left, SIGKILL);
        waitpid(left, nullptr, 0);
        FAIL() << "the process left on block " << base << " never showed";
    }
    std::ofstream(std::string(sim::kNetLockDir) + "/" + base)
        << "pid 999999\ndir " << dir.path().string() << "\n";

    std::string why;
    std::vector<std::string> swept;
    auto b = sim::NetBlock::claim(dir.path().string(), "", &why, &swept);
    ASSERT_TRUE(b) << why;
    // Whoever takes a block next ends what was left on this one.
    int st;
    ASSERT_EQ(waitpid(left, &st, 0), left);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    std::string said;
    for (const std::string &line : swept)
        said += line + "\n";
    if (said.find("block " + base + " ") == std::string::npos)
        GTEST_SKIP() << "another run on this host swept " << base << " first";
    EXPECT_EQ(slurp(std::string(sim::kNetLockDir) + "/" + base).find("999999"), std::string::npos);
    EXPECT_NE(said.find("was left by pid 999999"), std::string::npos) << said;
    EXPECT_NE(said.find("killed pid " + std::to_string(left) + " (sleep)"), std::string::npos)
        << said;
}

// Node memory that no root links to any more (its run was killed and its
// directory removed) is swept by the next machine, which names it; memory a
// root still links to is left, however old.
TEST(Machine, NodeMemoryNoRootReachesIsSweptByTheNextMachine)
{
    TempDir dir;
    std::map<std::string, std::string> file; // by root
    for (const char *name : {"gone", "kept"}) {
        std::string root = dir.path().string() + "/" + name;
        fs::create_directories(root + "/.simnode");
        bool made = false;
        std::string why;
        ASSERT_TRUE(sim::node_memory_publish(root, 1 << 20, &made, &why)) << why;
        ASSERT_TRUE(made);
        file[name] = fs::read_symlink(root + SR_MEM_FILE).string();
        // Made a while ago: a young file's link may still be on its way.
        timeval old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimes((file[name] + ".root").c_str(), old), 0);
    }
    fs::remove_all(dir.path() / "gone");

    sim::MachineConfig cfg;
    cfg.nids = {0};
    cfg.dir = (dir.path() / "m").string();
    sim::Machine m(cfg);
    std::string said;
    for (const std::string &line : m.swept())
        said += line + "\n";
    EXPECT_FALSE(fs::exists(file["gone"]));
    EXPECT_FALSE(fs::exists(file["gone"] + ".root"));
    // Another run on this host may have swept it first.
    if (said.find(file["gone"]) != std::string::npos) {
        EXPECT_NE(said.find("removed the node memory " + file["gone"] + " of " +
                            dir.path().string() + "/gone"),
                  std::string::npos)
            << said;
    }
    EXPECT_TRUE(fs::exists(file["kept"]));
    EXPECT_EQ(said.find(file["kept"]), std::string::npos) << said;
    sim::node_memory_remove(dir.path().string() + "/kept");
    EXPECT_FALSE(fs::exists(file["kept"] + ".root"));
}
