// The C++ library first: the kernel annotations take names it uses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/sched.h>

#include "nk/files.h"
#include "nk/inject.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "vdx/ssi_proc.h"
#include "vdxsib/vdxsib.h"

namespace
{

// Loads the node map module into a simulated node and checks it through its proc files and
// exported calls. A map text goes in through an open file, collects in a buffer of that file, and
// is parsed and installed only at close, so the tests look at the listing after the close and at
// the close's own result. Each installed map also lowers the slot count to its number of entries,
// and only a reload raises it again. The fixture therefore loads the modules afresh for every
// test, and the order of the maps within a test matters.
const char kMap[] = "/proc/wmt/ssi-map";

class Vdxproc : public testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("vdxklib"), 0);
		ASSERT_EQ(nk::module_load("vdxproc", "ssiproc_max_nodes=8"), 0);
	}
	void TearDown() override
	{
		EXPECT_EQ(nk::module_unload("vdxproc"), 0);
		EXPECT_EQ(nk::module_unload("vdxklib"), 0);
	}
	static std::string listing()
	{
		return nk::read_file(kMap);
	}
	static int max_nodes()
	{
		return std::stoi(nk::read_file("/proc/wmt/max-nodes"));
	}
	nk::NodeScope node_;
};

/* One line of the listing as the module prints it. */
std::string row(int id, const std::string &name, const char *addr)
{
	// Pads as the module's show routine does: id to 5, name to 10, address to 20. A row without an
	// address still keeps the blank after the name. snprintf returns the length it wanted, so name
	// and address must be short enough for buf.
	char buf[128];
	int n = snprintf(buf, sizeof buf, "%5d %10s ", id, name.c_str());
	if (addr)
		n += snprintf(buf + n, sizeof buf - n, "%20s", addr);
	snprintf(buf + n, sizeof buf - n, "\n");
	return buf;
}

/* A file held open as a writer's or a reader's. */
struct Open {
	explicit Open(int flags)
	{
		err = nk::file_open(kMap, flags, &f);
	}
	~Open()
	{
		if (f)
			nk::file_release(f);
	}
	long write(const std::string &s)
	{
		return nk::file_write(f, s.data(), s.size());
	}
	// The result is that of the parse at close. Clearing f keeps the destructor from releasing the
	// file a second time.
	long close()
	{
		long r = nk::file_release(f);
		f = nullptr;
		return r;
	}
	struct file *f = nullptr;
	int err;
};

TEST(VdxprocLoad, NoSlotsRefusesTheLoadAndCreatesNothing)
{
	// Without the parameter the slot count is 0, which the load refuses before it makes the
	// directory, so neither proc path may exist.
	nk::NodeScope node;
	ASSERT_EQ(nk::module_load("vdxklib"), 0);
	EXPECT_EQ(nk::module_load("vdxproc"), -EINVAL);
	long err = 0;
	nk::read_file("/proc/wmt/max-nodes", 4096, &err);
	EXPECT_EQ(err, -ENOENT);
	nk::read_file("/proc/sys/wmt/nodeid", 4096, &err);
	EXPECT_EQ(err, -ENOENT);
	EXPECT_EQ(nk::module_unload("vdxklib"), 0);
}

TEST(VdxprocLoad, AFailedProcEntryUndoesWhatTheLoadMade)
{
	nk::NodeScope node;
	ASSERT_EQ(nk::module_load("vdxklib"), 0);
	// The directory is the first entry the load makes, its three files the
	// others.
	for (unsigned skip = 0; skip < 4; skip++) {
		SCOPED_TRACE(skip);
		{
			// With skip 2, for example, the directory and ssi-map succeed and max-nodes fails; the
			// load must then remove ssi-map and the directory again.
			nk::InjectScope fail("create_proc_entry", 1, skip);
			EXPECT_EQ(nk::module_load("vdxproc",
						  "ssiproc_max_nodes=8"),
				  -ENOMEM);
		}
		long err = 0;
		nk::read_file("/proc/wmt/max-nodes", 4096, &err);
		EXPECT_EQ(err, -ENOENT);
		// A leftover entry would stand in the way of the next load.
		ASSERT_EQ(nk::module_load("vdxproc", "ssiproc_max_nodes=8"), 0);
		EXPECT_EQ(nk::module_unload("vdxproc"), 0);
	}
	EXPECT_EQ(nk::module_unload("vdxklib"), 0);
}

TEST_F(Vdxproc, MapTextsParseIntoIdsAndAddresses)
{
	struct {
		const char *text;
		std::string listing;
		int max;
	} cases[] = {
		{"a 10.0.0.1\nb 10.0.0.2\n",
		 row(0, "a", "10.0.0.1") + row(1, "b", "10.0.0.2"), 2},
		/* empty lines are skipped and take no id */
		{"a 1.1.1.1\n\n\nb 2.2.2.2\n",
		 row(0, "a", "1.1.1.1") + row(1, "b", "2.2.2.2"), 2},
		/* the address is the rest of the line, blanks and all */
		{"a  1.1.1.1\nb 2.2.2.2 extra\n",
		 row(0, "a", " 1.1.1.1") + row(1, "b", "2.2.2.2 extra"), 2},
		/* a bare name at the very end is dropped */
		{"a 1.1.1.1\nb", row(0, "a", "1.1.1.1"), 1},
		/* a name that ends its line keeps its id and has no address */
		{"a 1.1.1.1\n@\nc 3.3.3.3\n",
		 row(0, "a", "1.1.1.1") + row(1, "@", nullptr) +
			 row(2, "c", "3.3.3.3"),
		 3},
		{"a\nb 2.2.2.2\n",
		 row(0, "a", nullptr) + row(1, "b", "2.2.2.2"), 2},
		{"@ x\nb 2.2.2.2\n", row(0, "@", "x") + row(1, "b", "2.2.2.2"),
		 2},
	};
	for (const auto &c : cases) {
		// A reload brings back 8 slots and an empty map. Without it the fourth case would leave
		// one slot, and the three entries of the fifth would be refused.
		ASSERT_EQ(nk::module_unload("vdxproc"), 0);
		ASSERT_EQ(nk::module_load("vdxproc", "ssiproc_max_nodes=8"), 0);
		EXPECT_EQ(listing(), "") << c.text;
		EXPECT_EQ(nk::write_file(kMap, c.text), (long)strlen(c.text))
			<< c.text;
		EXPECT_EQ(listing(), c.listing) << c.text;
		EXPECT_EQ(max_nodes(), c.max) << c.text;
		/* a read of one byte at a time gives the same listing */
		EXPECT_EQ(nk::read_file(kMap, 1), c.listing) << c.text;
	}
}

TEST_F(Vdxproc, ARefusedMapKeepsTheOldOne)
{
	// Five entries shrink the table from 8 slots to 5, so the six-line text below is one too many.
	std::string five = "n0 1\nn1 2\nn2 3\nn3 4\nn4 5\n";
	ASSERT_EQ(nk::write_file(kMap, five), (long)five.size());
	EXPECT_EQ(max_nodes(), 5);
	std::string old = listing();

	const char *refused[] = {
		"n0 1\nn1 2\nn2 3\nn3 4\nn4 5\nn5 6\n", /* more entries than
							   slots */
		"",					/* nothing at all */
		"\n\n  \n",				/* blanks only */
		"bare",					/* no entry */
	};
	for (const char *text : refused) {
		Open w(O_WRONLY);
		ASSERT_EQ(w.err, 0);
		// A zero byte stands for the empty text: the parser ends there with no entry. Something
		// has to be written, because a close with no pending buffer returns 0 without parsing.
		if (*text)
			EXPECT_EQ(w.write(text), (long)strlen(text));
		else
			EXPECT_EQ(w.write(std::string(1, '\0')), 1);
		EXPECT_EQ(w.close(), -EINVAL) << text;
		EXPECT_EQ(listing(), old) << text;
		EXPECT_EQ(max_nodes(), 5) << text;
	}
	// The number logged is the count that did not fit, 5 + 1 = 6, not the limit of 5.
	EXPECT_TRUE(nk::printk_wait_for("<3>WMT: ssiproc_parse_mapfile: node "
					"map exceeds ssiproc_max_nodes (6)",
					0));
	EXPECT_TRUE(nk::printk_wait_for(
		"<3>WMT: ssiproc_release: siproc_parse_mapfile failure\n", 0));
}

TEST_F(Vdxproc, WritesAreBoundedByTheBuffer)
{
	/* Exactly 1 MiB: blanks and one entry at its end. */
	std::string mib(1 << 20, ' ');
	mib.replace(mib.size() - 4, 4, "a b\n");
	{
		Open w(O_WRONLY);
		EXPECT_EQ(w.write(mib), 1 << 20);
		EXPECT_EQ(w.close(), 0);
	}
	EXPECT_EQ(listing(), row(0, "a", "b"));

	{
		// One byte over the limit in a first write is refused before a buffer is made.
		Open w(O_WRONLY);
		EXPECT_EQ(w.write(mib + "x"), -EFBIG);
	}
	{
		/* One byte past the end drops the text written so far. */
		Open w(O_WRONLY);
		// This fills the buffer to its last byte, so the next write has no room and frees it. The
		// close then finds nothing to parse, returns 0, and z never shows up.
		EXPECT_EQ(w.write("z 1\n" + mib.substr(4)), 1 << 20);
		EXPECT_EQ(w.write("y"), -EFBIG);
		EXPECT_EQ(w.close(), 0);
	}
	EXPECT_EQ(listing(), row(0, "a", "b"));
	{
		/* A later write starts a new buffer. */
		Open w(O_WRONLY);
		EXPECT_EQ(w.write("c d\n"), 4);
		EXPECT_EQ(w.close(), 0);
	}
	EXPECT_EQ(listing(), row(0, "c", "d"));
}

TEST_F(Vdxproc, WritingNeedsSysAdmin)
{
	// The capability is checked at the write, not at the open, so the file is opened first. The
	// refused write leaves no buffer, hence the close result of 0.
	Open w(O_WRONLY);
	ASSERT_EQ(w.err, 0);
	kernel_cap_t saved = current->cap_effective;
	cap_lower(current->cap_effective, CAP_SYS_ADMIN);
	EXPECT_EQ(w.write("a b\n"), -EACCES);
	current->cap_effective = saved;
	EXPECT_EQ(w.close(), 0);
	EXPECT_EQ(listing(), "");
}

TEST_F(Vdxproc, AppendsFollowTheirOwnBuffer)
{
	// The earlier text is 5012 bytes long, but an append starts at the end of its own new buffer:
	// b lands at 0 and c at 4. Starting further on would leave zero bytes in front, which end the
	// text at once.
	std::string big = std::string(5000, ' ') + "a 1\nz 2\nz 3\n";
	ASSERT_EQ(nk::write_file(kMap, big), (long)big.size());
	Open w(O_WRONLY | O_APPEND);
	EXPECT_EQ(w.write("b 2\n"), 4);
	EXPECT_EQ(w.write("c 3\n"), 4);
	EXPECT_EQ(w.close(), 0);
	EXPECT_EQ(listing(), row(0, "b", "2") + row(1, "c", "3"));
}

TEST_F(Vdxproc, AReadersCloseLeavesAWritersTextAlone)
{
	ASSERT_EQ(nk::write_file(kMap, "a 1\nb 2\n"), 8);
	Open w(O_WRONLY);
	// The text stops in the middle of an entry. Were it parsed at the reader's close, y would be
	// lost as a bare name.
	EXPECT_EQ(w.write("x 9\ny"), 5);
	{
		Open r(O_RDONLY);
		EXPECT_EQ(r.close(), 0);
	}
	EXPECT_EQ(listing(), row(0, "a", "1") + row(1, "b", "2"));
	EXPECT_EQ(w.write(" 8\n"), 3);
	EXPECT_EQ(w.close(), 0);
	EXPECT_EQ(listing(), row(0, "x", "9") + row(1, "y", "8"));
}

TEST_F(Vdxproc, ListingsSeeOneMapWhileWritersSwapThem)
{
	// Both maps have three entries, so the slot count settles at 3 and neither is refused later.
	std::string a = "a0 1.1.1.1\na1 1.1.1.2\na2 1.1.1.3\n",
		    b = "b0 2.2.2.1\nb1 2.2.2.2\nb2 2.2.2.3\n";
	ASSERT_EQ(nk::write_file(kMap, a), (long)a.size());
	std::string la = listing();
	ASSERT_EQ(nk::write_file(kMap, b), (long)b.size());
	std::string lb = listing();

	std::atomic<bool> stop{false};
	std::atomic<int> bad{0};
	std::thread reader([&] {
		while (!stop) {
			std::string l = listing();
			if (l != la && l != lb)
				bad++;
		}
	});
	for (int i = 0; i < 100; i++) {
		const std::string &t = i % 2 ? a : b;
		ASSERT_EQ(nk::write_file(kMap, t), (long)t.size());
	}
	stop = true;
	reader.join();
	EXPECT_EQ(bad, 0);
}

TEST_F(Vdxproc, DebugMaskAndNodeId)
{
	// The base follows the prefix: 010 is octal 8, and 12 is decimal and reads back as 0xc. The
	// refused last text leaves the mask at 12.
	struct {
		const char *text;
		long result;
		unsigned long mask;
	} writes[] = {
		{"0x80", 4, 0x80},
		{"010", 3, 8},
		{"12\n", 3, 12},
		{"0x1234567890abcd", -EINVAL, 12}, /* 16 characters */
	};
	for (const auto &w : writes) {
		EXPECT_EQ(nk::write_file("/proc/wmt/debug", w.text), w.result)
			<< w.text;
		EXPECT_EQ(vdx_debug_mask, w.mask) << w.text;
	}
	EXPECT_EQ(nk::read_file("/proc/wmt/debug"), "0xc\n");
	EXPECT_TRUE(nk::printk_wait_for(
		"<6>ssiproc_debug_write: setting vdx_debug_mask to 0xc\n", 0));

	EXPECT_EQ(nk::read_file("/proc/sys/wmt/nodeid"), "-1\n");
	// An id is accepted only while the current one is -1, so 3 stays and 4 is refused.
	EXPECT_EQ(nk::write_file("/proc/sys/wmt/nodeid", "3"), 1);
	EXPECT_EQ(nk::write_file("/proc/sys/wmt/nodeid", "4"), -EINVAL);
	EXPECT_EQ(nk::read_file("/proc/sys/wmt/nodeid"), "3\n");
	EXPECT_EQ(ssiproc_get_my_nodeid(), 3);
}

TEST_F(Vdxproc, ExportsLockAndShowTheMap)
{
	ASSERT_EQ(nk::write_file(kMap, "a 1\nb 2\n"), 8);
	EXPECT_EQ(ssiproc_lock_node_map(SSIPROC_LOCK_READ), 0);
	ASSERT_NE(node_map, nullptr);
	EXPECT_STREQ(node_map[1].name, "b");
	EXPECT_STREQ(node_map[1].address, "2");
	EXPECT_EQ(ssiproc_unlock_node_map(SSIPROC_LOCK_READ), 0);
	// With neither mode bit the call returns 1 and takes no lock, so no unlock follows.
	EXPECT_EQ(ssiproc_lock_node_map(0), 1);
	EXPECT_EQ(ssiproc_get_max_nodes(), 2);
}

} // namespace
