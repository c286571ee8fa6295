/* A real zlinit on one simulated node, driven by the test launcher. */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "zlnode.h"
#include "zlpeer.h"

namespace
{

/* Generous: a slow build (sanitizers) on a loaded machine forks daemons, shepherds and 26
 * applications slowly. */
constexpr int kWaitMs = 90000;

using zlpeer::Link;
using zlpeer::Msg;

// Below 1024, so binding it takes root, and the tests meet the daemon at this same number unless
// they start it with another setting.
constexpr int kPort = 607;

// One daemon on one simulated node. The fixture only builds the node; each test starts it itself,
// so that it can first put files under the root or choose environment settings, and each test
// stops it at its end.
class Daemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip here leaves node_ null. That is harmless because gtest does not run a test's body
        // once SetUp has skipped.
        if (geteuid() != 0)
            GTEST_SKIP()
                << "zlinit binds port 607 and takes requests from reserved ports: root only";
        // The node is told of three nids but only base_ gets a daemon. The other two serve as
        // names for wrong targets and forwarding.
        base_ = zltest::nidBase(3);
        node_ = std::make_unique<zltest::ZlNode>(dir_.path(), base_,
                                                 std::vector<int>{base_, base_ + 1, base_ + 2});
    }

    std::string prefix() const
    {
        // The nid is padded to five digits, so nid 42 gives "[NID 00042] ". The tests compare
        // whole message texts, so the trailing space counts.
        char p[32];
        snprintf(p, sizeof p, "[NID %05d] ", base_);
        return p;
    }

    Link connect()
    {
        // The ASSERT macros need a void function, so a failed connection is recorded with EXPECT
        // and the caller gets a Link on descriptor -1.
        std::string err;
        auto l = Link::connect(node_->addr(), kPort, &err);
        EXPECT_TRUE(l) << err;
        return l ? std::move(*l) : Link(-1);
    }

    /* The apids the node reports by TCP status. */
    std::optional<std::vector<std::string>> status()
    {
        // No value means that no proper answer came; an empty list means that the daemon answered
        // and holds no application. Waiting loops must test both, as in "s && s->empty()", or a
        // failed request would pass for an idle node.
        Link l = connect();
        if (!l.send(zlpeer::status_request()))
            return std::nullopt;
        auto r = l.next(kWaitMs);
        if (!r || r->msg.type() != "statusrep")
            return std::nullopt;
        return r->msg.get_strings("apid").value_or(std::vector<std::string>{});
    }

    zlpeer::LaunchDescription app(uint64_t apid) const
    {
        // The smallest launch that works: one PE on this node, running command 0 on the CPU of
        // mask 0x1, as an ordinary user. Tests change single fields of it, so a refusal can be
        // traced to the field that was changed.
        zlpeer::LaunchDescription d;
        d.apid = apid;
        d.uid = 1000;
        d.gid = 1000;
        d.pe_nid = {base_};
        d.pe_cmd = {0};
        d.pe_cpus = {0x1};
        d.cmds = {{ZL_APPROBE, "approbe", sleepArg()}}; /* lives until it is signalled */
        return d;
    }

    /* The applications' one argument, this test process's own, so their processes can be found. */
    std::string sleepArg() const { return "sleep=" + std::to_string(60000 + base_); }

    /* Sends a request on a fresh connection and reads the one answer. */
    std::optional<zlpeer::Received> ask(const Msg &m)
    {
        // The link closes on return, which suits requests that end with one answer. A launch that
        // is meant to run needs a Link held by the test, since the application ends when its
        // launcher's connection goes.
        Link l = connect();
        if (!l.send(m))
            return std::nullopt;
        return l.next(kWaitMs);
    }

    // Declared before node_, and so destroyed after it: the directory must outlast the node that
    // works in it.
    testsupport::TempDir dir_{"zlinit"};
    int base_ = 0;
    std::unique_ptr<zltest::ZlNode> node_;
};

TEST_F(Daemon, TakesRequestsOnlyFromReservedPortsAndAnswersStatusBothWays)
{
    ASSERT_TRUE(node_->start());

    /* An ordinary port: closed without a word. */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // This socket is not bound before connecting, so the kernel gives it an ephemeral port, which
    // lies outside the reserved range. The frame sent on it is a valid status request, which
    // leaves the port as the one reason to turn it away.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = node_->addr();
    to.sin_port = htons(kPort);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    std::string frame = zlpeer::frame_xml(zlpeer::status_request().to_xml());
    // The result is not checked because the daemon may already have closed the connection;
    // MSG_NOSIGNAL turns the SIGPIPE of that case into a plain error.
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // A close makes the socket readable just as data would, so the poll returns 1 either way and
    // the recv tells the two apart.
    ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
    char c;
    // An orderly close gives 0 and a reset gives -1. Both are accepted, since closing a socket
    // with unread data can reset the connection; a single byte of answer would give 1 and fail.
    EXPECT_LE(recv(fd, &c, 1, 0), 0) << "no answer to an unprivileged port";
    close(fd);
    EXPECT_NE(node_->log().find("Authentication failed for TCP connection"), std::string::npos);

    auto tcp = status();
    ASSERT_TRUE(tcp);
    EXPECT_TRUE(tcp->empty());

    std::string err;
    // A datagram request takes the same message as the TCP one and must get the same type of
    // reply.
    auto udp = zlpeer::udp_request(node_->addr(), kPort, zlpeer::status_request(), kWaitMs, &err);
    ASSERT_TRUE(udp) << err;
    EXPECT_EQ(udp->msg.type(), "statusrep");

    /* Only status comes by datagram: a launch is dropped and the socket still serves. */
    EXPECT_FALSE(
        zlpeer::udp_request(node_->addr(), kPort, zlpeer::launch_request(app(5)), 500, &err));
    EXPECT_TRUE(zlpeer::udp_request(node_->addr(), kPort, zlpeer::status_request(), kWaitMs, &err))
        << err;
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, MalformedRequestsAreRefusedAndTheDaemonRunsOn)
{
    ASSERT_TRUE(node_->start());
    // In the second case the length of 10 is spelled out because the payload holds a zero byte:
    // built from the literal alone, the string would stop after two bytes.
    struct Case {
        std::string payload;
        std::string text; /* the msgfatal expected, or "" for none */
        std::string type = "msgfatal";
    } cases[] = {
        {"<methodCall><methodName>launch</methodName><params>", "XMLRPC_REQUEST_FromXML error: "},
        {std::string("\xff\xfe\x00garbage", 10), "XMLRPC_REQUEST_FromXML error: "},
        {Msg("nosuchtype").to_xml(), ""},
        {Msg("authopen").to_xml(), "Missing XML authentication field authport"},
        {Msg("admin").to_xml(), "Administrative request must be authenticated"},
        {Msg("toolhelp").to_xml(), "apid field is not present in ZORLMSG_TOOLHELP", "toolhelprep"},
    };
    // Each case has its own connection, so one refusal cannot disturb the next.
    for (const auto &c : cases) {
        Link l = connect();
        // The frame around the payload is correct even where the payload is not, so the request
        // gets past the framing and fails in the parser or the dispatcher. It goes out by a bare
        // send because not every payload can be expressed as a Msg.
        std::string frame = zlpeer::frame_xml(c.payload);
        ASSERT_EQ(send(l.fd(), frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
        auto r = l.next(kWaitMs);
        if (c.text.empty()) {
            // Either a close or a silence of kWaitMs satisfies this.
            EXPECT_FALSE(r) << c.payload;
            continue;
        }
        ASSERT_TRUE(r) << c.payload;
        EXPECT_EQ(r->msg.type(), c.type);
        /* A tool's refusal is its reply's text alone. */
        std::string want = c.type == "msgfatal" ? prefix() + c.text : c.text;
        // Searching backwards from position 0 is a test for a prefix. The parser adds its own
        // detail after "error: ", so the whole text cannot be compared.
        EXPECT_EQ(r->msg.get_string("msgtext").value_or("").rfind(want, 0), 0u)
            << r->msg.get_string("msgtext").value_or("");
    }
    EXPECT_TRUE(status());
    EXPECT_TRUE(node_->stop());
}

// Refused launches come first and the full table after them: a block that a refusal kept would
// leave too few for the 26 applications that follow.
TEST_F(Daemon, LaunchRefusalsLeaveTheBlockFreeAndTheTwentySeventhFindsNone)
{
    ASSERT_TRUE(node_->start());
    struct Case {
        const char *name;
        Msg msg;
        std::string text;
    };
    // Builds a valid launch, lets the caller spoil one thing in it and makes the message, so that
    // each case differs from a good launch by just its own fault.
    auto with = [&](uint64_t apid, auto change) {
        zlpeer::LaunchDescription d = app(apid);
        change(d);
        return zlpeer::launch_request(d);
    };
    char cpus[96], target[64], range[96];
    // The texts are compared in full, so they carry the numbers that the cases below produce.
    snprintf(cpus, sizeof cpus, "CPUs requested (9) exceed available (8) on node %d", base_);
    snprintf(target, sizeof target, "target node %d this node %d", base_ + 1, base_);
    snprintf(range, sizeof range, "placement range 5 + 1 is outside pe_nid of 1 entries");
    std::vector<Case> cases;
    // A uid of -1 is answered as a missing field, and so is an apid or a pagg of 0 in the next
    // cases.
    cases.push_back(
        {"uid", with(10, [](auto &d) { d.uid = -1; }), "missing launch message field: uid"});
    cases.push_back({"apid", with(0, [](auto &) {}), "missing launch message field: apid"});
    cases.push_back(
        {"pagg", with(11, [](auto &d) { d.pagg = 0; }), "missing launch message field: pagg"});
    cases.push_back({"cpus",
                     with(12,
                          [&](auto &d) {
                              // Two PEs on this node. The masks 0xff and 0x101 share bit 0, so
                              // together they cover 0x1ff, which is 9 CPUs and not 8 + 2 = 10.
                              // That is one more than the 8 the node has.
                              d.pe_nid = {base_, base_};
                              d.pe_cmd = {0, 0};
                              d.pe_cpus = {0xff, 0x100 | 0x1};
                          }),
                     cpus});
    // The message goes to this node while its placement list starts with the neighbour, as after a
    // wrong delivery.
    cases.push_back({"target", with(13, [&](auto &d) { d.pe_nid = {base_ + 1}; }), target});
    // The range is overwritten in the finished message. With one entry in pe_nid only index 0
    // exists, so a start of 5 points outside the list.
    Msg outside = with(14, [](auto &) {});
    outside.set_int("_tfStart", 5).set_int("_tfEnts", 1);
    cases.push_back({"range", outside, range});
    // Flag 1 says that the executable comes with the launch, so it would be stored under the last
    // part of its path. Here that part is "..", which would name the parent directory.
    Msg dotdot = with(15, [](auto &d) {
        d.flags = 1;
        d.cmds = {{"/tmp/..", ".."}};
    });
    cases.push_back({"dotdot", dotdot, "executable name \"..\" names no file"});
    for (const auto &c : cases) {
        auto r = ask(c.msg);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->msg.type(), "msgfatal") << c.name;
        EXPECT_EQ(r->msg.get_string("msgtext").value_or(""), prefix() + c.text) << c.name;
    }
    // These two are the cases that come closest to leaving something: 15 asks for a stored file
    // and 12 for CPUs.
    EXPECT_FALSE(node_->exists("var/spool/zorl/15")) << "nothing of a refused launch stays";
    EXPECT_FALSE(node_->exists("dev/cpuset/12"));

    /* Every block came back: 26 applications run at once, the 27th finds none. */
    std::vector<Link> links;
    // The links stay in the vector because each one keeps its application alive. Apids 100 to 125
    // make 26.
    for (uint64_t apid = 100; apid < 126; apid++) {
        links.push_back(connect());
        Msg m = zlpeer::launch_request(app(apid));
        if (apid == 125)
            m.set_string("account", "-5"); /* an account is a signed value */
        ASSERT_TRUE(links.back().send(m));
    }
    // A launch that succeeds sends no answer to wait for, so the count in the status reply shows
    // when all have been taken in.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->size() == 26;
        },
        kWaitMs));
    EXPECT_TRUE(node_->exists("dev/cpuset/100/tasks")) << "a cpuset is made with its control files";
    EXPECT_TRUE(node_->exists("var/spool/zorl/100/toolhelper100"));
    // A new apid, so the lack of a block is the one thing wrong with it.
    auto r = ask(zlpeer::launch_request(app(126)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.get_string("msgtext").value_or(""),
              prefix() + "no space for communications block");
    // The table is still full, yet the answer names the duplicate: the apid is looked up before a
    // block is sought.
    r = ask(zlpeer::launch_request(app(100)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.get_string("msgtext").value_or(""),
              prefix() + "Apid 100 is already present on nid " + std::to_string(base_));

    /* The launcher goes: every shepherd ends and the clean-up pass removes all they left. */
    links.clear();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->empty();
        },
        kWaitMs));
    // These checks do not wait. They hold the daemon to removing the cpuset and the spool
    // directory before the apid leaves the status reply.
    EXPECT_FALSE(node_->exists("dev/cpuset/100"));
    EXPECT_FALSE(node_->exists("var/spool/zorl/100"));
    // The accounting run is a separate program and may leave its trace after the status is empty,
    // so this one is waited for.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return !node_->read("var/log/csanodeacct.runs").empty(); }, kWaitMs));
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, AForwardingFailureReachesTheLauncherAndLeavesNothing)
{
    ASSERT_TRUE(node_->start());
    zlpeer::LaunchDescription d = app(50);
    // The list starts with this node, so the launch itself is accepted here; it fails when the
    // daemon looks up the name of nid base_ + 7 to pass the launch on.
    d.pe_nid = {base_, base_ + 7, base_ + 2}; /* the middle node is no host of this machine */
    d.pe_cmd = {0, 0, 0};
    d.pe_cpus = {1, 1, 1};
    Link l = connect();
    ASSERT_TRUE(l.send(zlpeer::launch_request(d)));
    auto r = l.next(kWaitMs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.type(), "msgfatal");
    char text[96];
    snprintf(text, sizeof text, "sendFanoutMsg: Apid 50: node nid%05d is not a host name",
             base_ + 7);
    EXPECT_EQ(r->msg.get_string("msgtext").value_or(""), prefix() + text);
    // The spool directory is part of the condition because status and clean-up are only required
    // to agree in the end here.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->empty() && !node_->exists("var/spool/zorl/50");
        },
        kWaitMs));
    EXPECT_NE(node_->log().find("forwarding error"), std::string::npos)
        << "the shepherd's exit is known";
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, AdministrationGoesThroughAnAuthenticatedLink)
{
    ASSERT_TRUE(node_->start());
    // This link must stay open for most of the test: it keeps application 42 alive and later
    // receives the context switch and the exit.
    Link launch = connect();
    ASSERT_TRUE(launch.send(zlpeer::launch_request(app(42))));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->size() == 1;
        },
        kWaitMs));

    // Sends one administrative request the way the daemon demands. The test listens on a port,
    // names that port in an authopen, and accepts the daemon's connection back; the request and
    // its answer then travel over that second connection. Every call makes a new pair, and both
    // ends live until the answer has been read.
    auto viaLink = [&](const Msg &m) -> std::optional<zlpeer::Received> {
        zlpeer::ConnectBack back;
        Link req = connect();
        if (!req.send(zlpeer::authopen_request(back.port_net_order())))
            return std::nullopt;
        auto link = back.accept(kWaitMs);
        if (!link || !link->send(m))
            return std::nullopt;
        return link->next(kWaitMs);
    };

    {
        /* The request connection of an authopen is done with once the link is made. */
        zlpeer::ConnectBack back;
        Link req = connect();
        ASSERT_TRUE(req.send(zlpeer::authopen_request(back.port_net_order())));
        ASSERT_TRUE(back.accept(kWaitMs));
        pollfd p{req.fd(), POLLIN, 0};
        // A readable socket that yields 0 bytes is an orderly close: nothing is said on the first
        // connection when the link succeeds.
        ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
        char c;
        EXPECT_EQ(recv(req.fd(), &c, 1, 0), 0);
    }

    // The sender's reserved port is not enough for administration: the same request that succeeds
    // over a link below is refused on a plain connection.
    auto r = ask(zlpeer::admin_request(1, 42, 0, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg.get_string("msgtext").value_or(""),
              prefix() + "Administrative request must be authenticated");

    // The fields run action, signal, apid, while admin_request takes the apid second and the
    // signal last. Apid 43 does not run: action 1 fails for it, but action 3 is still answered as
    // complete. For action 2 a signal of 0 counts as no signal at all.
    struct Case {
        int action, signal;
        uint64_t apid;
        const char *type, *text;
    } cases[] = {
        {1, 0, 42, "msginfo", "Request complete"},
        {1, 0, 43, "msgfatal", "Apid 43 is not present"},
        {3, 0, 43, "msginfo", "Request complete"},
        {7, 0, 42, "msgfatal", "Admin action 7 is not supported"},
        {2, 0, 42, "msgfatal", "signal field is missing"},
        {4, 0, 42, "msginfo", "Request complete"},
    };
    for (const auto &c : cases) {
        auto a = viaLink(zlpeer::admin_request(c.action, c.apid, 0, c.signal));
        ASSERT_TRUE(a) << c.action;
        EXPECT_EQ(a->msg.type(), c.type) << c.action;
        EXPECT_EQ(a->msg.get_string("msgtext").value_or(""), prefix() + c.text) << c.action;
    }
    /* The switch-out went up to the launcher as a ctxsw request. */
    auto up = launch.next(kWaitMs);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->msg.type(), "ctxsw");
    EXPECT_EQ(up->msg.get_int("action").value_or(0), 2);

    /* A signal goes to the application through its shepherd, which then reports the exit. */
    auto a = viaLink(zlpeer::admin_request(2, 42, 0, 15));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msg.get_string("msgtext").value_or(""), prefix() + "Request complete");
    zlpeer::Transcript t = launch.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited);
    EXPECT_EQ(t.signals.at(0), 15);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->empty();
        },
        kWaitMs));

    /*
     * Signal 9 kills the shepherd itself and is answered at once. The PE holds
     * back what the shepherd's going would send it, as a hostile one would:
     * only the daemon's clean-up can end it.
     */
    zlpeer::LaunchDescription stubborn = app(44);
    // Signal s is bit s - 1, so signals 1, 2, 13 and 15 give the mask 0x5003. SIGKILL cannot be
    // blocked, which leaves the daemon a way to end the PE.
    for (int s : {SIGHUP, SIGPIPE, SIGTERM, SIGINT})
        stubborn.sigmask |= 1ull << (s - 1);
    Link second = connect();
    ASSERT_TRUE(second.send(zlpeer::launch_request(stubborn)));
    // The PE must be running before its shepherd is killed, or there would be nothing to outlive
    // it. Application 42 used the same argument, so a count of one also shows that its process has
    // gone.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return zltest::livePidsWithArg(sleepArg()).size() == 1; }, kWaitMs))
        << node_->log();
    a = viaLink(zlpeer::admin_request(2, 44, 0, 9));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msg.get_string("msgtext").value_or(""), prefix() + "Request complete");
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->empty();
        },
        kWaitMs));
    // Silence is expected, so the wait is short.
    EXPECT_FALSE(second.next(2000)) << "the killed shepherd's link closes without an exit";
    // Looked up once, with no wait: the PE has to be dead by the time its application leaves the
    // status reply.
    auto left = zltest::livePidsWithArg(sleepArg());
    EXPECT_TRUE(left.empty()) << "the application's PE outlived its record\n" << node_->log();
    // Runs only after a failure, so that a surviving process does not upset later tests.
    for (int pid : left)
        kill(pid, SIGKILL);
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, AToolsCommandGoesWithItsApplication)
{
    ASSERT_TRUE(node_->start());
    zlpeer::LaunchDescription d = app(46);
    // The shell that runs the tool's command needs a PATH to find sleep.
    d.env = {"PATH=/usr/bin:/bin"};
    Link launch = connect();
    ASSERT_TRUE(launch.send(zlpeer::launch_request(d)));
    // The tool request needs the application's helper directory, so it is sent only once that
    // exists.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return node_->exists("var/spool/zorl/46/toolhelper46"); }, kWaitMs));

    /* The helper becomes the shell; what the shell starts in the background is no child of the
     * daemon's. */
    std::string secs = std::to_string(100000 + base_);
    Link tool = connect();
    ASSERT_TRUE(tool.send(
        zlpeer::toolhelp_request(46, 2, "sleep " + secs + " & sleep " + secs, 5, 77, 1000)));
    auto r = tool.next(kWaitMs);
    ASSERT_TRUE(r) << node_->log();
    EXPECT_EQ(r->msg.type(), "toolhelprep");
    // Both sleeps have to be seen alive first; otherwise the empty list at the end would prove
    // nothing.
    ASSERT_TRUE(
        testsupport::wait_until([&] { return zltest::livePidsWithArg(secs).size() == 2; }, kWaitMs))
        << node_->log();

    ASSERT_TRUE(launch.send(zlpeer::killapid_request(46, 9, 0)));
    EXPECT_TRUE(launch.run_to_exit(kWaitMs).exited);
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto s = status();
            return s && s->empty();
        },
        kWaitMs));
    EXPECT_NE(node_->log().find("Killed helper pid"), std::string::npos) << node_->log();
    // The sleeps would last for more than a day, so their end within 5 seconds can only come from
    // the clean-up.
    EXPECT_TRUE(
        testsupport::wait_until([&] { return zltest::livePidsWithArg(secs).empty(); }, 5000))
        << "the tool's command outlived its helper\n"
        << node_->log();
    for (int pid : zltest::livePidsWithArg(secs))
        kill(pid, SIGKILL);
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, AConnectBackThatHangsIsRefusedInTime)
{
    ASSERT_TRUE(node_->start());
    /* A launcher whose accept queue is full: the kernel drops the daemon's handshake. */
    int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(full, 0), 0);
    // The bind left the port to the kernel, so it is read back here. This overwrites the address
    // too, which is why the loopback address is set afterwards.
    ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr *>(&at), &len), 0);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);

    auto began = std::chrono::steady_clock::now();
    Link req = connect();
    ASSERT_TRUE(req.send(zlpeer::authopen_request(at.sin_port)));
    /* Meanwhile the daemon serves everyone else at once. */
    for (int i = 0; i < 3; i++) {
        // A main loop that blocked in the connection attempt would hold these requests up until it
        // timed out; the limit of 1.5 seconds catches that.
        auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(status());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    }
    // Longer than the 10 seconds allowed below, so an answer that is merely late is still received
    // and reported as late.
    auto r = req.next(15000);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << "the daemon still waits for the connection\n" << node_->log();
    EXPECT_EQ(r->msg.type(), "msgfatal");
    EXPECT_EQ(
        r->msg.get_string("msgtext").value_or("").rfind(prefix() + "Unable to connect to ", 0), 0u)
        << r->msg.get_string("msgtext").value_or("");
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(node_->log().find("timed out after"), std::string::npos);
    EXPECT_TRUE(status()) << "the daemon serves on";
    close(queued);
    close(full);

    /* A port where nobody listens is refused as soon as the launcher's host says so. */
    int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    // The structure still holds the earlier port; 0 asks the kernel for a new one.
    at.sin_port = 0;
    len = sizeof at;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&at), &len), 0);
    Link again = connect();
    ASSERT_TRUE(again.send(zlpeer::authopen_request(at.sin_port)));
    // A refusal is known at once, so the wait is far shorter than the one for the hanging port.
    r = again.next(2000);
    ASSERT_TRUE(r) << node_->log();
    EXPECT_EQ(
        r->msg.get_string("msgtext").value_or("").rfind(prefix() + "Unable to connect to ", 0), 0u);
    close(closed);
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, ASentExecutableIsStoredAndRun)
{
    ASSERT_TRUE(node_->start());
    std::string gz;
    {
        FILE *p = popen("gzip -c " ZL_APPROBE, "r");
        ASSERT_TRUE(p);
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            gz.append(buf, n);
        // A status of 0 shows that gzip succeeded; a cut-off stream would otherwise look like a
        // fault of the daemon.
        ASSERT_EQ(pclose(p), 0);
    }
    chmod(node_->root().c_str(), 0755); /* the user runs the file from the node's spool */
    zlpeer::LaunchDescription d = app(60);
    d.flags = 1; /* the executable comes with the launch */
    // The program is a bare name with no directory, so it runs only if the daemon finds the copy
    // it stored.
    d.cmds = {{"probe", "probe", "nidpid=" + std::to_string(base_), "exit=4"}};
    Link l = connect();
    ASSERT_TRUE(l.send(zlpeer::launch_request(d)));
    // The file follows its launch on the same connection, so the order of these two sends matters.
    ASSERT_TRUE(l.send_executable(gz, 0, 16384));
    zlpeer::Transcript t = l.run_to_exit(kWaitMs);
    ASSERT_TRUE(t.exited) << node_->log();
    EXPECT_EQ(t.exit_codes, std::vector<int>({4, 0, 0, 0})) << "the stored file ran";
    // The text after << is evaluated only when the check fails, so at(0) is never reached on an
    // empty list.
    EXPECT_TRUE(t.texts["msgfatal"].empty()) << t.texts["msgfatal"].at(0);
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, OrphanCpusetsGoOnceTheirTasksHaveGone)
{
    // Made before the start, so the daemon finds cpusets that belong to no application it knows.
    for (const char *d : {"dev/cpuset/777", "dev/cpuset/778", "dev/cpuset/notanapid"})
        std::filesystem::create_directories(node_->root() / d);
    node_->write("dev/cpuset/777/tasks", "");
    // This test's own pid stands for a task that is certainly alive.
    node_->write("dev/cpuset/778/tasks", std::to_string(getpid()) + "\n");
    ASSERT_TRUE(node_->start());
    ASSERT_TRUE(status()); /* the clean-up pass follows every request */
    EXPECT_TRUE(testsupport::wait_until([&] { return !node_->exists("dev/cpuset/777"); }, kWaitMs));
    // Checked once 777 has gone, so a clean-up pass has run and has left this one alone.
    EXPECT_TRUE(node_->exists("dev/cpuset/778")) << "a cpuset with a live task stays";
    EXPECT_TRUE(node_->exists("dev/cpuset/notanapid"));
    node_->write("dev/cpuset/778/tasks", "");
    ASSERT_TRUE(status()); /* one more pass of the main loop */
    EXPECT_TRUE(testsupport::wait_until([&] { return !node_->exists("dev/cpuset/778"); }, kWaitMs));
    EXPECT_TRUE(node_->stop());
}

TEST_F(Daemon, BadPortSettingsKeepPort607)
{
    // One value below and one above the valid range of 1 to 65535.
    for (const char *value : {"0", "70000"}) {
        ASSERT_TRUE(node_->start({std::string("ZORL_ZLINIT_PORT=") + value})) << value;
        // The request goes to kPort, so an answer shows that the daemon fell back to 607.
        EXPECT_TRUE(status()) << value;
        EXPECT_NE(node_->log().find("ZORL_ZLINIT_PORT has a bad port number. Ignored."),
                  std::string::npos);
        EXPECT_TRUE(node_->stop());
    }
}

} // namespace
