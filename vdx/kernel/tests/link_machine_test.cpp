// tcplinkd on three simulated nodes: the kernel transport's connect
// commands, the links it is handed and their tokens, the daemon's refusals,
// the map copied again when it changes, and the transport's shutdown; and
// the whole single-system image brought up on them.
#include "machine.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/child.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using testsupport::run_child;
using testsupport::wait_until;

/* Ids are line numbers: 40 to 42 are the nodes, 43 an empty id, 44 a node
 * that never answers. */
/* A node's address in the machine's block (the test process's, named by its
 * machine). */
std::string ip(int nid)
{
	return inet_ntoa(sr_nid_addr(nid));
}

std::string node_map(bool fill_43 = false)
{
	std::string m;
	for (int i = 0; i < 40; i++)
		m += "@\n";
	for (int i = 40; i <= 44; i++)
		m += i == 43 && !fill_43
			     ? "@\n"
			     : "n" + std::to_string(i) + " " + ip(i) + "\n";
	return m;
}

std::string node_io(const std::string &root, const std::string &path,
		    const std::string *text)
{
	setenv(SR_ROOT_ENV, root.c_str(), 1);
	int fd = sr_open(path.c_str(), text ? O_WRONLY : O_RDONLY);
	std::string out;
	if (fd >= 0) {
		if (text) {
			out = sr_write(fd, text->data(), text->size()) ==
					      (ssize_t)text->size()
				      ? "ok"
				      : "failed";
		} else {
			char buf[4096];
			ssize_t n;
			while ((n = sr_read(fd, buf, sizeof buf)) > 0)
				out.append(buf, (size_t)n);
		}
		sr_close(fd);
	}
	unsetenv(SR_ROOT_ENV);
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

bool has(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

int count(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = 0; (at = text.find(what, at)) != std::string::npos;
	     at += what.size())
		n++;
	return n;
}

/* A loopback socket bound to addr:port, or -1. */
int bound_socket(const char *addr, int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons((in_port_t)port);
	inet_pton(AF_INET, addr, &sa.sin_addr);
	if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

void connect_to(int fd, const char *addr, int port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons((in_port_t)port);
	inet_pton(AF_INET, addr, &sa.sin_addr);
	connect(fd, (sockaddr *)&sa, sizeof sa);
}

class LinkMachine : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(geteuid(), 0u) << "tcplinkd binds the privileged "
					    "ports 853 and 854: run as root";
		std::filesystem::create_directories(dir_.path() / "ipc");
		sim::MachineConfig cfg;
		cfg.dir = dir_.path().string();
		cfg.nids = {40, 41, 42};
		cfg.host_args = {"--mem",
				 "64M",
				 "vdxklib",
				 "vdxproc",
				 "ssiproc_max_nodes=45",
				 "vdxipc",
				 "node=%n",
				 "nodes=45",
				 "rm=40",
				 "backup=41",
				 "dir=" + (dir_.path() / "ipc").string(),
				 "vdxrmclient",
				 "vdxrmserver"};
		machine_ = std::make_unique<sim::Machine>(cfg);
		ASSERT_TRUE(machine_->start()) << machine_->error();
		for (int n : cfg.nids) {
			std::filesystem::create_directories(root(n) +
							    "/etc/rmx");
			std::ofstream(root(n) + "/etc/rmx/node-map")
				<< node_map();
			std::string id = std::to_string(n);
			ASSERT_EQ(node_io(root(n), "/proc/sys/wmt/nodeid", &id),
				  "ok");
		}
	}
	void TearDown() override
	{
		for (pid_t pid : daemons_)
			stop(pid);
		EXPECT_TRUE(machine_->stop());
	}
	std::string root(int n) const
	{
		return machine_->root(n);
	}
	std::string log(int n) const
	{
		return read_file(root(n) + "/tcplinkd.log");
	}
	std::string state(int n)
	{
		return node_io(root(n), "/proc/vdxsib/state", nullptr);
	}
	void event(int n, const std::string &what)
	{
		ASSERT_EQ(node_io(root(n), "/proc/vdxsib/control", &what),
			  "ok");
	}

	/* tcplinkd in the foreground on node n, in a process group of its own.
	 */
	pid_t start_daemon(int n, std::vector<std::string> args)
	{
		args.insert(args.begin(), "tcplinkd");
		pid_t pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			setenv(SR_ROOT_ENV, root(n).c_str(), 1);
			int out = open((root(n) + "/tcplinkd.log").c_str(),
				       O_WRONLY | O_CREAT | O_APPEND, 0644);
			dup2(out, 1);
			dup2(out, 2);
			std::vector<char *> argv;
			for (std::string &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			execv(TCPLINKD, argv.data());
			_exit(127);
		}
		setpgid(pid, pid);
		daemons_.push_back(pid);
		return pid;
	}
	static void stop(pid_t group)
	{
		kill(-group, SIGKILL);
		waitpid(group, nullptr, 0);
	}

	testsupport::TempDir dir_;
	std::unique_ptr<sim::Machine> machine_;
	std::vector<pid_t> daemons_;
};

TEST_F(LinkMachine, LinksCommandsAndShutdown)
{
	for (int n : {40, 41, 42})
		start_daemon(n, {"-f", "-v", "-t", "2"});
	for (int n : {40, 41, 42})
		ASSERT_TRUE(wait_until(
			[&] {
				return has(log(n),
					   "calling clone for recv thread");
			},
			30000))
			<< log(n);
	/* The daemon copied the map into the kernel: the kernel lists the named
	 * ids. */
	std::string listing = node_io(root(40), "/proc/wmt/ssi-map", nullptr);
	std::string addr41 = ip(41);
	EXPECT_TRUE(has(listing, "   41        n41 " +
					 std::string(20 - addr41.size(), ' ') +
					 addr41 + "\n"))
		<< listing;

	/* A connect command: node 40 connects, node 41 is handed the link and
	 * reads node 40's token on it. */
	event(40, "connect 41");
	EXPECT_TRUE(wait_until(
		[&] { return has(state(41), "token from 40\n"); }, 30000))
		<< state(41) << log(41);
	EXPECT_TRUE(has(state(40), "status 3 node 41\n")) << state(40);

	/* Node 2048 is beyond any map: refused without a child. */
	event(40, "command 1 2048");
	EXPECT_TRUE(wait_until(
		[&] { return has(state(40), "status 4 node 2048\n"); }, 5000))
		<< state(40);
	/* An empty id: the child reports the failure. */
	event(40, "connect 43");
	EXPECT_TRUE(wait_until(
		[&] { return has(state(40), "status 6 node 43\n"); }, 5000))
		<< state(40);

	/* A node whose listener never accepts: the alarm ends the attempt. */
	int deaf = bound_socket(ip(44).c_str(), 853);
	ASSERT_GE(deaf, 0);
	ASSERT_EQ(listen(deaf, 0), 0);
	std::vector<int> fillers;
	for (int i = 0; i < 3; i++) {
		int f = socket(AF_INET,
			       SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		connect_to(f, ip(44).c_str(), 853);
		fillers.push_back(f);
	}
	event(40, "connect 44");
	EXPECT_TRUE(wait_until(
		[&] { return has(state(40), "status 6 node 44\n"); }, 8000))
		<< state(40);
	EXPECT_TRUE(has(log(40), "Connection timeout for node 44\n"))
		<< log(40);
	for (int f : fillers)
		close(f);
	close(deaf);

	/* Links from a port other than 854, or from outside the map, are
	 * closed. */
	int wrong_port = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	connect_to(wrong_port, ip(41).c_str(), 853);
	/* Outside the map, inside the machine's block: another run's strangers
	 * are in theirs. */
	int stranger = bound_socket(ip(45).c_str(), 854);
	ASSERT_GE(stranger, 0);
	connect_to(stranger, ip(41).c_str(), 853);
	EXPECT_TRUE(wait_until(
		[&] {
			return has(log(41), "Illegal source port") &&
			       has(log(41), "not in the node map");
		},
		5000))
		<< log(41);
	char c;
	EXPECT_EQ(recv(wrong_port, &c, 1, 0), 0);
	EXPECT_EQ(recv(stranger, &c, 1, 0), 0);
	close(wrong_port);
	close(stranger);
	EXPECT_EQ(count(state(41), "accepted link"), 1);

	/* A changed map is copied into the kernel before the next connection.
	 */
	std::ofstream(root(40) + "/etc/rmx/node-map") << node_map(true);
	timespec later[2] = {{0, UTIME_NOW}, {time(nullptr) + 5, 0}};
	utimensat(AT_FDCWD, (root(40) + "/etc/rmx/node-map").c_str(), later, 0);
	event(40, "connect 42");
	EXPECT_TRUE(wait_until(
		[&] { return has(state(42), "token from 40\n"); }, 30000))
		<< state(42);
	EXPECT_TRUE(has(node_io(root(40), "/proc/wmt/ssi-map", nullptr),
			"   43        n43 "))
		<< node_io(root(40), "/proc/wmt/ssi-map", nullptr);

	/* Shutdown: the send daemon is told to exit, and does. */
	std::string l = log(40);
	size_t at = l.find("main: send daemon pid: ");
	ASSERT_NE(at, std::string::npos);
	pid_t send_daemon =
		atoi(l.c_str() + at + strlen("main: send daemon pid: "));
	setenv(SR_ROOT_ENV, root(40).c_str(), 1);
	auto halt = run_child(LINKHALT, {"linkhalt"});
	unsetenv(SR_ROOT_ENV);
	EXPECT_EQ(halt.status, 0) << halt.err;
	EXPECT_TRUE(wait_until(
		[&] { return kill(send_daemon, 0) < 0 && errno == ESRCH; },
		5000));
}

/* The map loaded by the link daemons, the RM brought up, the status tool
 * listing every node, the RM moved, and the transport stopped. */
TEST_F(LinkMachine, EndToEnd)
{
	for (int n : {40, 41, 42})
		start_daemon(n, {"-f"});
	for (int n : {40, 41, 42})
		ASSERT_TRUE(wait_until(
			[&] {
				return has(node_io(root(n), "/proc/wmt/ssi-map",
						   nullptr),
					   "n42");
			},
			30000));
	for (int n : {40, 41, 42})
		for (int k : {40, 41, 42})
			if (k != n)
				event(k, "up " + std::to_string(n));

	auto rmxstat = [&](int n) {
		setenv(SR_ROOT_ENV, root(n).c_str(), 1);
		auto r = run_child(VDXSTAT, {"rmxstat"});
		unsetenv(SR_ROOT_ENV);
		return r.out + r.err;
	};
	const std::string header = "node   name         role   state\n";
	std::string all = header + "40     n40          R      Ready\n"
				   "41     n41          ?      Ready\n"
				   "42     n42          ?      Ready\n";
	EXPECT_TRUE(wait_until([&] { return rmxstat(42) == all; }, 30000))
		<< rmxstat(42);

	setenv(SR_ROOT_ENV, root(41).c_str(), 1);
	auto moved = run_child(VDX_RMCALL, {"vdx_rmcall", "set_rm", "42"});
	unsetenv(SR_ROOT_ENV);
	EXPECT_EQ(moved.out, "0 0\n");
	EXPECT_TRUE(wait_until(
		[&] {
			return has(rmxstat(41),
				   "42     n42          R      Ready\n");
		},
		30000))
		<< rmxstat(41);

	/* The file-system records reach the dispatcher, and its refusal the
	 * tool. */
	setenv(SR_ROOT_ENV, root(41).c_str(), 1);
	auto mkfs =
		run_child(VDXCONFIG, {"vdxconfig", "-f", "/vdx", "n40,n41"});
	EXPECT_EQ(mkfs.status, 0) << mkfs.err;
	auto failover =
		run_child(VDXCONFIG, {"vdxconfig", "-o", "n40", "/vdx"});
	EXPECT_EQ(failover.status, 0) << failover.err;
	unsetenv(SR_ROOT_ENV);
	EXPECT_TRUE(has(state(41), "mkfs /vdx\nfailover /vdx\n")) << state(41);
	event(41, "wmt-errno 5");
	setenv(SR_ROOT_ENV, root(41).c_str(), 1);
	mkfs = run_child(VDXCONFIG, {"vdxconfig", "-f", "/vdx", "n40"});
	unsetenv(SR_ROOT_ENV);
	EXPECT_EQ(mkfs.status, 2);
	EXPECT_EQ(mkfs.err, "write superblock: Input/output error\n");

	for (int n : {40, 41, 42}) {
		setenv(SR_ROOT_ENV, root(n).c_str(), 1);
		auto halt = run_child(LINKHALT, {"linkhalt"});
		unsetenv(SR_ROOT_ENV);
		EXPECT_EQ(halt.status, 0) << halt.err;
		EXPECT_TRUE(wait_until(
			[&] { return has(state(n), "transport stopped\n"); },
			5000));
		EXPECT_TRUE(wait_until(
			[&] {
				return has(log(n),
					   "do_rcv: receive thread done?!?\n");
			},
			5000))
			<< log(n);
	}
}

TEST_F(LinkMachine, ParentWaitsForTheDaemonUnderW)
{
	setenv(SR_ROOT_ENV, root(42).c_str(), 1);
	/* A daemon still alive after the wait: the parent ends with 0. */
	auto r = run_child(TCPLINKD, {"tcplinkd", "-v", "-w", "2"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	size_t at = r.out.find(" - child is ");
	ASSERT_NE(at, std::string::npos) << r.out;
	pid_t daemon = atoi(r.out.c_str() + at + strlen(" - child is "));
	daemons_.push_back(daemon);
	/* The daemon made itself a session (and group) of its own. */
	ASSERT_TRUE(
		wait_until([&] { return getpgid(daemon) == daemon; }, 3000));
	stop(daemon);
	ASSERT_TRUE(wait_until([&] { return kill(daemon, 0) < 0; }, 5000));

	/* A daemon that dies while the parent waits: its status, 10 for none.
	 */
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	pid_t parent = fork();
	if (parent == 0) {
		dup2(pipefd[1], 1);
		close(pipefd[0]);
		execl(TCPLINKD, "tcplinkd", "-v", "-w", "5", (char *)nullptr);
		_exit(127);
	}
	close(pipefd[1]);
	unsetenv(SR_ROOT_ENV);
	std::string out;
	char buf[256];
	ssize_t n;
	while (!has(out, " - child is ") ||
	       out.find('\n', out.find(" - child is ")) == std::string::npos) {
		n = read(pipefd[0], buf, sizeof buf);
		if (n <= 0)
			break;
		out.append(buf, (size_t)n);
	}
	at = out.find(" - child is ");
	ASSERT_NE(at, std::string::npos) << out;
	daemon = atoi(out.c_str() + at + strlen(" - child is "));
	daemons_.push_back(daemon);
	/* Once it has made its own session, end it and all it started. */
	ASSERT_TRUE(
		wait_until([&] { return getpgid(daemon) == daemon; }, 3000));
	kill(-daemon, SIGKILL);
	int st = 0;
	ASSERT_EQ(waitpid(parent, &st, 0), parent);
	EXPECT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 10);
	close(pipefd[0]);
}

TEST(Tcplinkd, CommandLineErrors)
{
	const struct {
		std::vector<std::string> argv;
		std::string err;
	} cases[] = {
		{{"tcplinkd", "-p", "2000"}, "Invalid port number 2000\n"},
		{{"tcplinkd", "-P", "1025"}, "Invalid port number 1025\n"},
		{{"tcplinkd", "-f", "-w", "3"},
		 "-f and -w options cannot be combined\n"},
		{{"tcplinkd", "-x"},
		 "Illegal argument x\n"
		 "usage: tcplinkd [-t timeout] [-w wait_secs] [-P server port] "
		 "[-p client port] [-r] [-v] [-f]\n"},
	};
	for (const auto &c : cases) {
		auto r = run_child(TCPLINKD, c.argv);
		EXPECT_EQ(r.status, 22) << c.err;
		EXPECT_EQ(r.err, c.err);
	}
}

} // namespace
