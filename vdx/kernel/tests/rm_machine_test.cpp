// The resource manager on four simulated nodes: bring-up, the configuration
// calls as node programs make them, and the RM moving by SET_RM and by the
// backup taking over.
#include "machine.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>
#include <testsupport/child.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using testsupport::run_child;

const char kMap[] = "n0 127.1.0.0\nn1 127.1.0.1\nn2 127.1.0.2\nn3 127.1.0.3\n";

/* Writes text into one of a node's files as a program of the node would. */
long node_write(const std::string &root, const std::string &path,
		const std::string &text)
{
	setenv(SR_ROOT_ENV, root.c_str(), 1);
	int fd = sr_open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t w = sr_write(fd, text.data(), text.size());
	long r = w < 0 ? -errno : (long)w;
	if (sr_close(fd) < 0 && r >= 0)
		r = -errno;
	unsetenv(SR_ROOT_ENV);
	return r;
}

class RmMachine : public testing::Test
{
      protected:
	void SetUp() override
	{
		std::filesystem::create_directories(dir_.path() / "ipc");
		sim::MachineConfig cfg;
		cfg.dir = dir_.path().string();
		cfg.nids = {0, 1, 2, 3};
		cfg.host_args = {"--mem",
				 "64M",
				 "vdxklib",
				 "vdxproc",
				 "ssiproc_max_nodes=4",
				 "vdxipc",
				 "node=%n",
				 "nodes=4",
				 "rm=0",
				 "backup=1",
				 "dir=" + (dir_.path() / "ipc").string(),
				 "vdxrmclient",
				 "vdxrmserver"};
		machine_ = std::make_unique<sim::Machine>(cfg);
		ASSERT_TRUE(machine_->start()) << machine_->error();
		unsetenv(SR_ROOT_ENV);
		for (int n = 0; n < 4; n++) {
			std::string root = machine_->root(n);
			std::filesystem::create_directories(root + "/etc/rmx");
			FILE *f = fopen((root + "/etc/rmx/node-map").c_str(),
					"w");
			ASSERT_NE(f, nullptr);
			fputs(kMap, f);
			fclose(f);
			ASSERT_EQ(node_write(root, "/proc/wmt/ssi-map", kMap),
				  (long)strlen(kMap));
			ASSERT_EQ(node_write(root, "/proc/sys/wmt/nodeid",
					     std::to_string(n)),
				  1);
		}
		/* Every node is up now, with its modules loaded: each learns of
		 * the others. */
		for (int n = 0; n < 4; n++)
			for (int k = 0; k < 4; k++)
				if (k != n)
					event("up " + std::to_string(n), {k});
	}
	void TearDown() override
	{
		unsetenv(SR_ROOT_ENV);
		EXPECT_TRUE(machine_->stop());
	}

	/* Runs the call helper (or a tool) as a program of node n. */
	testsupport::ChildResult on(int n, const std::string &path,
				    const std::vector<std::string> &argv)
	{
		setenv(SR_ROOT_ENV, machine_->root(n).c_str(), 1);
		auto r = run_child(path, argv);
		unsetenv(SR_ROOT_ENV);
		return r;
	}
	std::string call(int n, std::vector<std::string> args)
	{
		args.insert(args.begin(), "vdx_rmcall");
		auto r = on(n, VDX_RMCALL, args);
		return r.out + r.err;
	}
	/* The first line: result and errno. */
	std::string result(int n, const std::vector<std::string> &args)
	{
		std::string out = call(n, args);
		return out.substr(0, out.find('\n'));
	}
	/* The harness's event on every node still up. */
	void event(const std::string &what, const std::vector<int> &nodes)
	{
		for (int n : nodes)
			ASSERT_EQ(node_write(machine_->root(n),
					     "/proc/vdxsib/control", what),
				  (long)what.size())
				<< n;
	}
	bool all_ready(int n, const std::string &rows)
	{
		return call(n, {"get_sys", "4"}) == "4 0\n" + rows;
	}

	testsupport::TempDir dir_;
	std::unique_ptr<sim::Machine> machine_;
};

const char kAllReady[] = "0 0 1 1 1\n1 1 1 0 1\n2 2 1 0 1\n3 3 1 0 1\n";

TEST_F(RmMachine, BringUpAndConfiguration)
{
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return all_ready(2, kAllReady); }, 30000))
		<< call(2, {"get_sys", "4"});

	/* The kernel's parse of the map and the library's agree on ids and
	 * addresses. */
	setenv(SR_ROOT_ENV, machine_->root(2).c_str(), 1);
	std::string kernel;
	int fd = sr_open("/proc/wmt/ssi-map", O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[4096];
	for (ssize_t n; (n = sr_read(fd, buf, sizeof buf)) > 0;)
		kernel.append(buf, (size_t)n);
	sr_close(fd);
	unsetenv(SR_ROOT_ENV);
	std::istringstream rows(kernel);
	std::string listed;
	for (std::string id, name, addr; rows >> id >> name >> addr;)
		listed += id + " " + name + " " + addr + "\n";
	EXPECT_EQ(listed, "0 n0 127.1.0.0\n1 n1 127.1.0.1\n2 n2 127.1.0.2\n3 "
			  "n3 127.1.0.3\n");
	EXPECT_EQ(call(2, {"map"}), listed);

	auto stat = on(2, VDXSTAT, {"rmxstat"});
	EXPECT_EQ(stat.status, 0) << stat.err;
	EXPECT_EQ(stat.out, "node   name         role   state\n"
			    "0      n0           R      Ready\n"
			    "1      n1           ?      Ready\n"
			    "2      n2           ?      Ready\n"
			    "3      n3           ?      Ready\n");

	const struct {
		std::vector<std::string> args;
		std::string result;
	} calls[] = {
		{{"get_sys", "3"}, "-1 12"}, /* fewer rows than nodes */
		{{"get_sys", "0"}, "-1 22"},
		{{"get_sys", "100000"},
		 "4 0"}, /* more rows than nodes: the nodes' rows come back */
		{{"-u", "config_set", "1", "8"}, "-1 1"},
		{{"-u", "delete", "2", "1"}, "-1 1"},
		{{"-u", "config_get", "1"},
		 "0 0"}, /* reading needs no privilege */
		{{"get_rm"}, "0 0"},
		{{"config_test", "3"}, "0 0"},
		{{"config_test", "4"}, "-1 22"},
		{{"delete", "3", "1"}, "-1 22"},     /* kinds are 2 and 32 */
		{{"delete", "2", "1"}, "-1 112"},    /* the node is up */
		{{"config_set", "0", "8"}, "-1 22"}, /* the RM's own row */
		{{"config_set", "1", "1"}, "-1 22"}, /* the R role */
		{{"config_set", "3", "2"}, "0 0"},
		{{"config_set", "3", "32"}, "0 0"},
		{{"fs_set", "/vdx"}, "0 0"},
		{{"fs_get", "/nope"}, "-1 22"},
	};
	for (const auto &c : calls)
		EXPECT_EQ(result(2, c.args), c.result)
			<< c.args[0] << " "
			<< (c.args.size() > 1 ? c.args[1] : "");
	EXPECT_EQ(call(1, {"fs_get", "/vdx"}), "0 0\n/vdx z\n");
	EXPECT_EQ(call(1, {"get_rm"}), "0 0\n0 1\n");
	EXPECT_EQ(call(2, {"config_get", "3"}), "0 0\n3 1 34 1\n");

	/* Node 3 goes down: its row can lose its roles, D first, then the rest.
	 */
	event("down 3", {0, 1, 2});
	EXPECT_EQ(call(2, {"config_get", "3"}), "0 0\n3 2 34 1\n");
	EXPECT_EQ(result(2, {"config_set", "3", "8"}), "-1 112");
	EXPECT_EQ(result(2, {"delete", "2", "3"}), "0 0");
	EXPECT_EQ(call(2, {"config_get", "3"}), "0 0\n3 2 32 1\n");
	EXPECT_EQ(result(2, {"delete", "32", "3"}), "0 0");
	EXPECT_EQ(call(2, {"config_get", "3"}), "0 0\n3 2 0 0\n");
}

/*
 * A REGISTER as a peer could write it onto the RM node's IPC socket: frame
 * {u32 kind 2 (no reply), u32 length, u64 0, u64 0}, then the request cut to
 * `size` bytes, its header claiming `claimed` bytes and `from` as sender.
 */
void send_register(const std::string &sock, int from, size_t size,
		   uint32_t claimed, int32_t suspended, uint32_t roles)
{
	std::vector<char> req(std::max<size_t>(size, 2384));
	auto put = [&](size_t at, const void *v, size_t n) {
		memcpy(req.data() + at, v, n);
	};
	uint32_t code = 264;
	int32_t dest = 0, state = 1, present = 1;
	put(8, &code, 4);
	put(12, &claimed, 4);
	put(16, &from, 4);
	put(20, &dest, 4);
	put(864, &from, 4);	    /* the record: node */
	put(864 + 4, &roles, 4);    /* roles */
	put(864 + 8, &state, 4);    /* state */
	put(864 + 28, &present, 4); /* present */
	put(1640, &suspended, 4);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	ASSERT_LT(sock.size(), sizeof sa.sun_path);
	memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::connect(fd, (sockaddr *)&sa, sizeof sa), 0);
	struct {
		uint32_t kind, len;
		uint64_t handle, addr;
	} frame{2, (uint32_t)size, 0, 0};
	EXPECT_EQ(::send(fd, &frame, sizeof frame, MSG_NOSIGNAL),
		  (ssize_t)sizeof frame);
	EXPECT_EQ(::send(fd, req.data(), size, MSG_NOSIGNAL), (ssize_t)size);
	::close(fd);
}

TEST_F(RmMachine, AHostilePeerLeavesTheRmServing)
{
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return all_ready(2, kAllReady); }, 30000))
		<< call(2, {"get_sys", "4"});
	std::string sock = (dir_.path() / "ipc" / "node0.sock").string();
	/* A size and a count far past what arrived, and requests cut short. */
	send_register(sock, 1, 2384, 0xFFFFFFFF, 0x7fffffff, 8);
	send_register(sock, 2, 852, 852, 0, 8);
	send_register(sock, 2, 900, 900, 0, 8);
	/* A whole one, once taken, shows the node got that far. */
	send_register(sock, 3, 2384, 2384, 0, 32);
	ASSERT_TRUE(testsupport::wait_until(
		[&] {
			return call(2, {"get_sys", "4"}) ==
			       "4 0\n0 0 1 1 1\n1 1 1 0 1\n2 2 1 0 1\n3 3 1 "
			       "32 1\n";
		},
		30000))
		<< call(2, {"get_sys", "4"});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(call(2, {"config_get", "1"}), "0 0\n1 1 0 1\n");
	EXPECT_EQ(call(1, {"config_get", "2"}), "0 0\n2 1 0 1\n");
}

TEST_F(RmMachine, TheRmMoves)
{
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return all_ready(3, kAllReady); }, 30000))
		<< call(3, {"get_sys", "4"});
	EXPECT_EQ(result(3, {"set_rm", "1"}),
		  "-1 22"); /* the backup is not moved onto */

	/* Node 2 takes over, rebuilds the table and inquires every node. */
	EXPECT_EQ(result(3, {"set_rm", "2"}), "0 0");
	/* Once node 0 has seen the move, it refuses to take over too soon after
	 * it. */
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return call(0, {"get_rm"}) == "0 0\n2 1\n"; }, 30000));
	auto moved = std::chrono::steady_clock::now();
	EXPECT_EQ(result(3, {"set_rm", "0"}), "-1 11");
	const char *rows = "0 0 1 1 1\n1 1 1 0 1\n2 2 1 1 1\n3 3 1 0 1\n";
	ASSERT_TRUE(testsupport::wait_until([&] { return all_ready(3, rows); },
					    30000))
		<< call(3, {"get_sys", "4"});

	/* Once more than 4 seconds have passed, taken. */
	std::this_thread::sleep_until(moved + std::chrono::milliseconds(5200));
	EXPECT_EQ(result(3, {"set_rm", "0"}), "0 0");
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return call(3, {"get_rm"}) == "0 0\n0 1\n"; }, 30000));

	/* The RM node goes down: the backup takes over by itself. */
	event("down 0", {1, 2, 3});
	ASSERT_TRUE(testsupport::wait_until(
		[&] { return call(3, {"get_rm"}) == "0 0\n1 1\n"; }, 30000))
		<< call(3, {"get_rm"});
	ASSERT_TRUE(testsupport::wait_until(
		[&] {
			return call(2, {"get_sys", "4"}) ==
			       "4 0\n0 0 0 0 0\n1 1 1 1 1\n2 2 1 1 1\n3 3 1 0 "
			       "1\n";
		},
		30000))
		<< call(2, {"get_sys", "4"});

	/* The transport stops once. */
	auto halt = on(2, LINKHALT, {"linkhalt"});
	EXPECT_EQ(halt.status, 0) << halt.err;
	halt = on(2, LINKHALT, {"linkhalt"});
	EXPECT_EQ(halt.status, 1);
}

} // namespace
