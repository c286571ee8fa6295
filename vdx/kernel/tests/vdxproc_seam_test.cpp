// The node map as a program of the node writes it, over the seam to a node
// host: the module parses a map when its writer closes the file, so a refused
// map reaches the program as that close's result and nowhere else.
#include "one_node.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const char kMap[] = "/proc/wmt/ssi-map";

class VdxprocSeam : public testing::Test
{
      protected:
	static void SetUpTestSuite()
	{
		node_ = new sim::OneNode(
			{SIM_NODEHOST,
			 {"vdxklib", "vdxproc", "ssiproc_max_nodes=8"}});
		ASSERT_TRUE(node_->start()) << node_->error();
	}
	static void TearDownTestSuite()
	{
		EXPECT_TRUE(node_->stop());
		delete node_;
	}
	static sim::OneNode *node_;
};

sim::OneNode *VdxprocSeam::node_;

std::string read_node(const char *path)
{
	std::string out;
	int fd = sr_open(path, O_RDONLY);
	if (fd < 0)
		return "open: " + std::to_string(errno);
	char buf[4096];
	for (ssize_t n; (n = sr_read(fd, buf, sizeof buf)) > 0;)
		out.append(buf, (size_t)n);
	sr_close(fd);
	return out;
}

/* A whole map written and closed: 0, or -errno of the call that failed. */
long write_map(const std::string &text)
{
	int fd = sr_open(kMap, O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = 0;
	if (sr_write(fd, text.data(), text.size()) != (ssize_t)text.size())
		r = -errno;
	if (sr_close(fd) < 0 && r == 0)
		r = -errno;
	return r;
}

std::string lines(int n)
{
	std::string text;
	for (int i = 0; i < n; i++)
		text += "n" + std::to_string(i) + " 127.1.0." +
			std::to_string(i) + "\n";
	return text;
}

TEST_F(VdxprocSeam, ARefusedMapIsTheWritersCloseResult)
{
	ASSERT_EQ(write_map(lines(5)), 0);
	EXPECT_EQ(read_node("/proc/wmt/max-nodes"), "5\n");
	std::string kept = read_node(kMap);

	/* The map shrank the table to 5: a 6-line map is refused at close. */
	EXPECT_EQ(write_map(lines(6)), -EINVAL);
	EXPECT_EQ(read_node("/proc/wmt/max-nodes"), "5\n");
	EXPECT_EQ(read_node(kMap), kept);

	/* The same from a process of its own, which learns it only by its
	 * close. */
	pid_t child = fork();
	if (child == 0)
		_exit(write_map(lines(6)) == -EINVAL ? 0 : 1);
	int st = 0;
	ASSERT_EQ(waitpid(child, &st, 0), child);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	/* A map that fits still closes with 0 and takes over. */
	EXPECT_EQ(write_map("a 1\nb 2\n"), 0);
	EXPECT_EQ(read_node("/proc/wmt/max-nodes"), "2\n");
}

} // namespace
