// rykd_svcs as a process of a node with the agent and the controller hub:
// services started from svinfod's records, restarted by their policy,
// stopped by stop records, a critical failure, the record stream resyncing
// after garbage, the shutdown event and the node heartbeat.
#include "svinfo.h"
#include "testnode.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace testnode;

namespace
{

constexpr int kNid = 5;

class RykdSvcs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!can_run_programs())
            GTEST_SKIP() << "programs on a node need root and the pids cgroup";
        ASSERT_TRUE(m.start()) << m.error();
        ear = std::make_unique<Listener>(m, kNid);
        ASSERT_TRUE(ear->ok());
        for (int code : {ec_service_started, ec_service_failed})
            ASSERT_EQ(ear->subscribe(code), 0);
    }

    // The configuration file, and the -P text that has svinfod read it.
    std::string config(const std::string &text)
    {
        std::ofstream(m.file("svc.conf")) << text;
        return std::string(SVINFOD) + " -f " + m.file("svc.conf");
    }
    std::string service(const std::string &file, const std::string &args)
    {
        return std::string(RYK_TESTSVC) + " " + m.file(file) + " " + args;
    }
    std::unique_ptr<Program> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), {RYKD_SVCS, "-d", "-b", "1"});
        return std::make_unique<Program>(m, kNid, args);
    }
    // Whether the manager has registered (and subscribed): it makes its two
    // pipes only after that.
    bool manager_registered(const Program &fm)
    {
        return eventually([&] {
            int pipes = 0;
            std::error_code ec;
            for (const auto &e :
                 fs::directory_iterator("/proc/" + std::to_string(fm.pid()) + "/fd", ec))
                pipes += fs::read_symlink(e.path(), ec).string().rfind("pipe:", 0) == 0;
            return pipes >= 4;
        });
    }
    // The "<pid> <type> <inst> <register result>" lines a test service wrote.
    std::vector<std::string> starts(const std::string &file)
    {
        return lines(read_file(m.file(file)));
    }
    // The manager's svinfod, 0 when it has none.
    pid_t infod_of(const Program &fm);
    // Has the manager's svinfod send one record more, the start of a probe
    // service, and waits for the manager's start event for it. The manager
    // takes records, exits and events in one loop and sends its events in
    // order, so whatever it was to do before (a restart, a failure report)
    // has been done, and reported, by then.
    bool past(const Program &fm)
    {
        pid_t infod = infod_of(fm);
        config("probe 0 -1 0 0x10f 1 " + service("probe", "wait") + "\n");
        return infod > 0 && kill(infod, SIGHUP) == 0 &&
               ear->wait_count(ec_service_started, 0x10f, 1);
    }

    Machine m{{kNid}};
    std::unique_ptr<Listener> ear;
};

// The pids of a process's children.
std::vector<pid_t> children(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> v;
    for (pid_t c; in >> c;)
        v.push_back(c);
    return v;
}

std::string comm(pid_t pid)
{
    std::string c;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> c;
    return c;
}

pid_t RykdSvcs::infod_of(const Program &fm)
{
    for (pid_t c : children(fm.pid()))
        if (comm(c) == "svinfod")
            return c;
    return 0;
}

// Reaped by its parent: not even a zombie left.
bool reaped(pid_t pid)
{
    return !fs::exists("/proc/" + std::to_string(pid));
}

bool gone(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s))
        return true;
    size_t paren = s.rfind(')');
    return paren != std::string::npos && s.size() > paren + 2 && s[paren + 2] == 'Z';
}

TEST_F(RykdSvcs, QuickFailuresAreRestartedFourteenTimesThenReported)
{
    auto fm = start({"-P", config("quick 0 0 0 0x100 7 " + service("q", "exit 0") + "\n")});
    ASSERT_TRUE(ear->wait_count(ec_service_failed, 0x100, 1, 30s)) << fm->out() << fm->err();
    // svinfod first, then fifteen starts of the service: each pre-registered
    // under its record's id, which it then registered under.
    EXPECT_EQ(ear->of(ec_service_started, RYK_SVC_INFOD).size(), 1u);
    EXPECT_EQ(ear->of(ec_service_started, 0x100).size(), 15u);
    auto s = starts("q");
    ASSERT_EQ(s.size(), 15u);
    for (const std::string &l : s)
        EXPECT_NE(l.find(" 256 7 0"), std::string::npos) << l;
    vk_event_t failed = ear->of(ec_service_failed, 0x100)[0];
    EXPECT_EQ(failed.ev_gen.svid_inst, 7u);
    EXPECT_EQ(std::string((char *)failed.ev_data, failed.ev_len), "quick");
    EXPECT_NE(fm->out().find("Failed to restart service quick\n"), std::string::npos) << fm->out();
    ASSERT_TRUE(past(*fm));
    EXPECT_EQ(ear->of(ec_service_started, 0x100).size(), 15u);
    EXPECT_EQ(ear->of(ec_service_failed, 0x100).size(), 1u);
    EXPECT_TRUE(fm->running());
}

TEST_F(RykdSvcs, ARestartPolicyOfNSecondsRestartsOnlyWhatRanLonger)
{
    // "short" ends at once and may be restarted only after 10 s (a slow
    // build can take more than a second to start it); "long" runs 2 s, past
    // its 1 s.
    auto fm = start({"-P", config("short 0 10 0 0x101 0 " + service("short", "exit 0") + "\n" +
                                  "long 0 1 0 0x102 0 " + service("long", "exit 2") + "\n")});
    ASSERT_TRUE(ear->wait_count(ec_service_failed, 0x101, 1));
    EXPECT_TRUE(eventually([&] { return starts("long").size() >= 2; }));
    EXPECT_EQ(starts("short").size(), 1u);
    EXPECT_TRUE(ear->of(ec_service_failed, 0x102).empty());
    // Instance 0 is the first pid, and stays so across restarts.
    auto l = starts("long");
    ASSERT_GE(l.size(), 2u);
    pid_t first = atoi(l[0].c_str());
    for (const std::string &line : l)
        EXPECT_NE(line.find(" 258 " + std::to_string(first) + " 0"), std::string::npos) << line;
}

TEST_F(RykdSvcs, RepeatedRecordsAndStopRecords)
{
    const std::string start_rec = "svc 0 -1 0 0x103 1 " + service("svc", "wait") + "\n";
    auto fm = start({"-P", config(start_rec)});
    ASSERT_TRUE(ear->wait_count(ec_service_started, 0x103, 1));
    ASSERT_TRUE(eventually([&] { return starts("svc").size() == 1; }));
    pid_t infod = infod_of(*fm);
    ASSERT_GT(infod, 0);

    // Read again: the running service is not started twice; a stop record
    // with "-" or with no command stops nothing; the last one stops it.
    config(start_rec + "svc 0 -1 2 0x103 1 -\n" + "svc 0 -1 2 0x103 1\n" +
           "svc 0 -1 2 0x103 1 /bin/touch " + m.file("svc.stop") + "\n");
    ASSERT_EQ(kill(infod, SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(m.file("svc.stop")); }));
    pid_t svc = atoi(starts("svc").at(0).c_str());
    ASSERT_TRUE(eventually([&] { return reaped(svc); }));
    ASSERT_TRUE(past(*fm));
    EXPECT_EQ(starts("svc").size(), 1u);
    EXPECT_EQ(ear->of(ec_service_started, 0x103).size(), 1u);
    EXPECT_TRUE(ear->of(ec_service_failed, 0x103).empty());
    EXPECT_TRUE(fm->running());
}

TEST_F(RykdSvcs, ACriticalFailureEndsEveryServiceAndTheManager)
{
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "with -D" : "without -D");
        const std::string tag = down ? "d" : "n";
        std::vector<std::string> args = {
            "-S", "/bin/touch " + m.file("down" + tag), "-P",
            config("keeper 0 -1 0 0x104 1 " + service("keep" + tag, "wait") + "\n" +
                   "crit 0 -1 4 0x105 1 " + service("crit" + tag, "exit 1") + "\n")};
        if (down)
            args.insert(args.begin(), "-D");
        auto fm = start(args);
        ASSERT_TRUE(eventually([&] { return starts("keep" + tag).size() == 1; }));
        pid_t keeper = atoi(starts("keep" + tag)[0].c_str());
        // Killed by the manager, which then takes its time to go: not
        // merely gone with it.
        ASSERT_TRUE(eventually([&] { return gone(keeper); }, 20s));
        EXPECT_TRUE(fm->running());
        EXPECT_EQ(fm->wait(20s), 1) << fm->out() << fm->err();
        EXPECT_EQ(fs::exists(m.file("down" + tag)), down);
    }
}

TEST_F(RykdSvcs, ServicesOutputGoesToSyslogOnlyWhenAskedTo)
{
    const std::string messages = m.root(kNid) + "/var/log/messages";
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "-s" : "no -l or -s");
        const std::string tag = logged ? "s" : "n";
        std::vector<std::string> args = {
            "-P", config("talker 0 -1 0 0x107 1 " + service("talk" + tag, "wait") + "\n")};
        if (logged)
            args.insert(args.begin(), "-s");
        auto fm = start(args);
        ASSERT_TRUE(eventually([&] { return starts("talk" + tag).size() == 1; }));
        pid_t svc = atoi(starts("talk" + tag)[0].c_str());
        const std::string line = "RYKD_SVC_LOGGER[" + std::to_string(fm->pid()) + "]: svc " +
                                 std::to_string(svc) + " up";
        if (logged) {
            EXPECT_TRUE(eventually([&] {
                return read_file(messages).find(line) != std::string::npos;
            })) << read_file(messages);
        }
        std::ofstream(m.file("talk" + tag + ".stop"));
        // The manager relays what is waiting in the output pipe before it
        // reaps: once the service is reaped, its line has been dealt with.
        EXPECT_TRUE(eventually([&] { return reaped(svc); }));
        if (!logged) {
            EXPECT_FALSE(fs::exists(messages));
        }
    }
}

// The stream bytes of the records of a configuration text.
std::string stream_of(const std::string &text)
{
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    std::vector<SvRecord> table;
    svinfo_parse(in, stderr, table);
    fclose(in);
    std::string s;
    for (const SvRecord &r : table)
        s += svinfo_stream(r);
    return s;
}

TEST_F(RykdSvcs, TheStreamIsFoundAgainAfterGarbageAndBadSizes)
{
    std::string bad_size =
        std::string(SVINFO_COOKIE) + "01" + std::string("\x32\0\0\0", 4) + "junk!<RYK";
    std::string huge_size = std::string(SVINFO_COOKIE) + "01" + std::string("\0\0\1\0", 4);
    std::string bytes = "garbage!<RYK" + bad_size + huge_size +
                        stream_of("after 0 -1 0 0x106 1 " + service("after", "wait") + "\n");
    std::ofstream(m.file("stream"), std::ios::binary) << bytes;
    // The service-information daemon here is a shell that writes those bytes.
    auto fm = start({"-P", "/bin/sh -c \"cat " + m.file("stream") + " >&3; exec sleep 60\""});
    EXPECT_TRUE(ear->wait_count(ec_service_started, 0x106, 1)) << fm->out() << fm->err();
    EXPECT_TRUE(eventually([&] { return starts("after").size() == 1; }));
    EXPECT_TRUE(fm->running());
}

vk_service_id_t node_id(unsigned nid, unsigned type)
{
    vk_service_id_t id{};
    id.svid_node.vk_node_s._node_id = nid & 0xffff;
    id.svid_node.vk_node_s._node_type = type;
    return id;
}

std::string shutdown_payload(const std::vector<vk_service_id_t> &ids, int32_t n = -1)
{
    if (n < 0)
        n = (int32_t)ids.size();
    std::string p((const char *)&n, 4);
    for (const auto &id : ids)
        p.append((const char *)&id, sizeof id);
    return p;
}

TEST_F(RykdSvcs, TheShutdownEventEndsTheManagerOnlyForThisNode)
{
    // An event sent before the manager has subscribed is lost to it, so the
    // ones that must end it are sent until it ends.
    auto send_until_it_ends = [&](Program &p, const std::string &payload, vk_service_id_t target) {
        return eventually(
            [&] {
                EXPECT_EQ(ear->send(ec_ryk_shutdown, target, payload), 0);
                return p.wait(500ms) != -1;
            },
            30s);
    };
    vk_service_id_t target = svid(1, 0x200, ear->node());

    // Events that name another node first are passed over: the first node id
    // decides, so a later id of this node or of the whole system does not
    // count. The manager takes its events in order, so when an event that
    // names no node (its count is the first byte: 256 says none, whatever
    // ids follow) ends it with status 1, none of those before had ended it.
    auto fm = start({"-D", "-S", "/bin/touch " + m.file("down")});
    ASSERT_TRUE(manager_registered(*fm)) << fm->err();
    for (auto ids : {std::vector{node_id(kNid + 1, rt_node)},
                     std::vector{node_id(kNid + 1, rt_node), node_id(kNid, rt_node)},
                     std::vector{node_id(kNid + 1, rt_node), node_id(0, rt_smw)}})
        ASSERT_EQ(ear->send(ec_ryk_shutdown, target, shutdown_payload(ids)), 0);
    ASSERT_TRUE(send_until_it_ends(*fm, shutdown_payload({node_id(kNid, rt_node)}, 256), target));
    EXPECT_EQ(fm->wait(), 1);
    EXPECT_NE(fm->err().find("received event with count=0 svc IDs"), std::string::npos)
        << fm->err();
    EXPECT_FALSE(fs::exists(m.file("down")));

    // A list whose first deciding id names the whole system ends it, after
    // the shutdown command (ids of other node types are skipped).
    auto again = start({"-D", "-S", "/bin/touch " + m.file("down2")});
    ASSERT_TRUE(send_until_it_ends(
        *again, shutdown_payload({node_id(kNid, rt_l0), node_id(0, rt_smw)}), target));
    EXPECT_EQ(again->wait(), 0) << again->out() << again->err();
    EXPECT_TRUE(fs::exists(m.file("down2")));
}

TEST_F(RykdSvcs, TheNodeHeartbeatRunsWhileAManagerIsRegistered)
{
    auto beat = [&] { return m.heartbeats()[kNid]; };
    auto advances = [&] {
        unsigned from = beat();
        return eventually([&] { return beat() > from; }, 10s);
    };
    auto fm = start({});
    // The node beats from load on: only a registered manager's end stops it.
    ASSERT_TRUE(manager_registered(*fm)) << fm->err();
    EXPECT_TRUE(advances());
    kill(fm->pid(), SIGKILL);
    fm->wait();
    // Stopped: once the node has seen the manager go, the word holds still
    // for longer than the agent's one-second beat and the hub's 100 ms
    // sampling. The first window may still see the last beat.
    EXPECT_TRUE(eventually(
        [&] {
            unsigned held = beat();
            std::this_thread::sleep_for(1300ms);
            return beat() == held;
        },
        30s));
    auto next = start({});
    ASSERT_TRUE(manager_registered(*next)) << next->err();
    EXPECT_TRUE(advances());
}

} // namespace
