// wyrmnet's load and unload as insmod and rmmod see them, its parameters,
// and the /proc/ukbridge files.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/uaccess.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/syscalls.h>

#include "nk/files.h"
#include "nk/inject.h"
#include "nk/mem.h"
#include "nk/modules.h"
#include "nk/node.h"

#include "ptl_module.h"
#include "ptl_trace.h"
#include "ukbridge_stats.h"

namespace
{

bool contains(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

// Any result other than -ENOENT counts as present, so a file that exists but cannot be read is
// still reported.
bool exists(const char *path)
{
	long err = 0;
	nk::read_file(path, 4096, &err);
	return err != -ENOENT;
}

// Everything a load creates; none may be left after an unload or a failed load.
const char *const kLoadPaths[] = {
	"/proc/ukbridge",
	"/proc/ukbridge/nal",
	"/proc/ukbridge/debug",
	"/proc/ukbridge/test_config",
	"/proc/portals",
	"/proc/portals/meminfo",
	"/proc/portals/trace",
	"/proc/portals/config",
	"/proc/sys/portals/trace/trace_mask",
};

// Baseline for expect_nothing_left. A test must set it after one load and unload, because the
// first load takes some pages for good.
unsigned long g_free_pages_unloaded;

// Uses EXPECT throughout, so one leftover does not hide the others; why names the step in each
// message.
void expect_nothing_left(const std::string &why)
{
	EXPECT_EQ(nk::mem_free_pages(), g_free_pages_unloaded) << why;
	for (const char *p : kLoadPaths)
		EXPECT_FALSE(exists(p)) << p << " after " << why;
	EXPECT_FALSE(nk::module_loaded("wyrmnet")) << why;
}

class ModuleTest : public ::testing::Test
{
      protected:
	void TearDown() override
	{
		// Cleared first so that a failure still armed by the test cannot strike during the unload.
		nk::inject_clear();
		if (nk::module_loaded("wyrmnet"))
			nk::module_unload("wyrmnet");
	}
	nk::NodeScope node_;
};

struct ParamCase {
	const char *params;
	unsigned max_nodes, tx_credits, msgs, k_mds;
	int hashing;
	const char *printed;   // a line the load prints, or nullptr
	const char *unprinted; // a line it must not print, or nullptr
};

TEST_F(ModuleTest, ParametersAreClampedIntoTheGlobals)
{
	const char *malformed =
		"Malformed q7 hash range, using default nid mapping\n";
	// maxnid is the highest nid, so the node count is one more, kept within 128 to 32768: 127
	// gives 128, 128 gives 129 and 40000 gives 32768. Credits stop at 256 and msgs at 65536. The
	// hash range needs two values in rising order, so 5 alone and 9,3 leave hashing off while 3,9
	// turns it on.
	const ParamCase cases[] = {
		{"maxnid=0", 128, 16, 2048, 65534, 0,
		 "    system configured for 128 nodes\n", malformed},
		{"maxnid=127", 128, 16, 2048, 65534, 0, nullptr, nullptr},
		{"maxnid=128", 129, 16, 2048, 65534, 0,
		 "    system configured for 129 nodes\n", nullptr},
		{"maxnid=32767", 32768, 16, 2048, 65534, 0, nullptr, nullptr},
		{"maxnid=40000", 32768, 16, 2048, 65534, 0,
		 "    system configured for 32768 nodes\n", nullptr},
		{"user_tx_credits=1000", 16384, 256, 2048, 65534, 0, nullptr,
		 nullptr},
		{"msgs=65536", 16384, 16, 65536, 65534, 0, nullptr, nullptr},
		{"msgs=65537", 16384, 16, 65536, 65534, 0, nullptr, nullptr},
		{"hash_q7_nid_range=5", 16384, 16, 2048, 65534, 0, malformed,
		 "hashing q7"},
		{"hash_q7_nid_range=9,3", 16384, 16, 2048, 65534, 0, malformed,
		 "hashing q7"},
		{"hash_q7_nid_range=3,9", 16384, 16, 2048, 65534, 1,
		 "    hashing q7 targets [3..9]\n", malformed},
		{"k_max_memds=100", 16384, 16, 2048, 65534, 0, nullptr,
		 nullptr},
		{"test_sd_msg_drop=1", 16384, 16, 2048, 65534, 0,
		 "Portals shutdown message drop active\n", nullptr},
	};
	for (const ParamCase &c : cases) {
		SCOPED_TRACE(c.params);
		// The log accumulates over all loads, so only the text added by this one is examined;
		// otherwise a line from an earlier case could satisfy or break a check.
		size_t mark = nk::printk_log().size();
		ASSERT_EQ(nk::module_load("wyrmnet", c.params), 0);
		std::string log = nk::printk_log().substr(mark);
		EXPECT_EQ(portals_max_nodes, c.max_nodes);
		EXPECT_EQ(portals_user_tx_credits, c.tx_credits);
		EXPECT_EQ(portals_msgs, c.msgs);
		EXPECT_EQ(k_bridge_max_mds, c.k_mds);
		EXPECT_EQ(k_bridge_max_mes, 65534u);
		EXPECT_EQ(uk_bridge_max_mds, 65534u);
		EXPECT_EQ(portals_hash_q7_nids, c.hashing);
		// Derived from the parameter string, as just one case sets this switch.
		EXPECT_EQ(portals_sd_msg_drop,
			  std::strstr(c.params, "test_sd_msg_drop") ? 1 : 0);
		EXPECT_TRUE(contains(
			log,
			"User Kernel bridge module inserted and registered\n"));
		if (c.printed) {
			EXPECT_TRUE(contains(log, c.printed)) << log;
		}
		if (c.unprinted) {
			EXPECT_FALSE(contains(log, c.unprinted)) << log;
		}
		// Each case needs its own load, since parameters are given at load time.
		ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
	}
}

// A load that fails at any allocation or registration returns the step's
// errno and leaves nothing behind; a later load still works. Every call a
// good load makes at each point is failed in turn.
TEST_F(ModuleTest, FailedLoadLeavesNothingBehind)
{
	struct Point {
		const char *name;
		std::vector<int>
			allowed; // results a failure at this point may give
	};
	// A result of 0 in a list means the load may carry on without that resource; such a load must
	// then unload as completely as any other.
	const Point points[] = {
		{"alloc_pages",
		 {-ENOMEM, -ENOSPC, 0}}, // 0: the trace ring made do with less
		{"kmalloc",
		 {-ENOMEM, 0}}, // 0: the messaging heap fell back to vmalloc
		{"alloc_percpu", {-ENOMEM}},
		{"register_chrdev", {-EIO, 0}},
		{"create_proc_entry", {-ENOMEM, 0}},
		{"register_sysctl_table", {0}},
	};
	// Node memory the first load takes for good (kmalloc's class pages).
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
	// Measured after a complete load and unload, so the pages that stay taken are already part of
	// the baseline.
	g_free_pages_unloaded = nk::mem_free_pages();
	for (const Point &pt : points) {
		// Clearing before a good load makes the count read below cover that load alone.
		nk::inject_clear();
		ASSERT_EQ(nk::module_load("wyrmnet"), 0);
		unsigned calls = nk::inject_calls(pt.name);
		ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
		expect_nothing_left("an unload");
		// Fails one call per round: with 3 calls counted, skip takes 0, 1 and 2 and so hits the
		// first, second and third.
		for (unsigned skip = 0; skip < calls; skip++) {
			SCOPED_TRACE(std::string(pt.name) + " skip " +
				     std::to_string(skip));
			nk::inject_clear();
			nk::inject_fail(pt.name, 1, skip);
			int rc = nk::module_load("wyrmnet");
			// Disarmed at once, so that the unload and the file checks below run without injected
			// failures.
			nk::inject_clear();
			bool allowed = false;
			for (int a : pt.allowed)
				allowed |= rc == a;
			EXPECT_TRUE(allowed) << "load gave " << rc;
			// A load that survived the failure is still in place and has to be removed before the
			// check for leftovers.
			if (rc == 0) {
				ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
			}
			expect_nothing_left("a failed load");
		}
	}
	// After all the failed rounds, a plain load must still succeed.
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	EXPECT_TRUE(exists("/proc/portals/meminfo"));
}

TEST_F(ModuleTest, SelfTestDeviceThatFailedToRegisterIsNotUnregistered)
{
	// The first register_chrdev is the bridge's major 62, the second the
	// self-test device's major 61.
	nk::inject_fail("register_chrdev", 1, 1);
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	nk::inject_clear();
	EXPECT_TRUE(contains(nk::printk_log(),
			     "kbridge_test_driver_init: unable "
			     "to get major_device_num = 61\n"));
	// Everything logged before this point is left out, so the check concerns the unload alone.
	size_t mark = nk::printk_log().size();
	ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
	EXPECT_FALSE(contains(nk::printk_log().substr(mark),
			      "callout_kbridge_test_driver_fini()"));
	// The counterpart: with both devices registered the same message does appear, so its absence
	// above is meaningful.
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	mark = nk::printk_log().size();
	ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
	std::string log = nk::printk_log().substr(mark);
	EXPECT_TRUE(contains(log, "callout_kbridge_test_driver_fini()\n"));
	EXPECT_TRUE(contains(log, "UKBRIDGE module removed\n"));
}

TEST_F(ModuleTest, ChipBringUpFailureFailsTheLoad)
{
	// The last step of the bring-up fails; what the steps before it set up
	// goes with the failed load.
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	ASSERT_EQ(nk::module_unload("wyrmnet"), 0);
	// The failure is armed only after this measurement, which needs a good load and unload before
	// it.
	g_free_pages_unloaded = nk::mem_free_pages();
	nk::inject_fail("register_nautrel_interrupt");
	EXPECT_EQ(nk::module_load("wyrmnet"), -ENOMEM);
	EXPECT_TRUE(contains(nk::printk_log(),
			     "Unable to register NTNAL interrupt handler\n"));
	EXPECT_TRUE(contains(
		nk::printk_log(),
		"UKBRIDGE init_module(): unable to init ntnal hardware\n"));
	// Covers memory as well as the proc entries, so each earlier bring-up step has to be undone.
	expect_nothing_left("a failed chip bring-up");
	nk::inject_clear();
	EXPECT_EQ(nk::module_load("wyrmnet"), 0);
}

// Reads in small chunks give the same text as one large read.
TEST_F(ModuleTest, ChunkedProcReadsMatchWholeReads)
{
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	unsigned char hdr[80] = {};
	hdr[24] = 1; // PUT
	// Forty records take the error index through 0 to 20 and start over, giving lines with varied
	// error texts.
	for (int i = 0; i < 40; i++)
		ukbridge_debug_add(
			1, reinterpret_cast<const struct ptl_hdr *>(hdr), 0,
			i % 21);
	// No header is passed, so these appear as DATA entries. The casts are required because
	// ptl_trace fetches its values as u64.
	for (unsigned long i = 0; i < 200; i++)
		ptl_trace(nullptr, "chunk", 2, (u64)i, (u64)~i);
	for (const char *path :
	     {"/proc/ukbridge/nal", "/proc/ukbridge/debug",
	      "/proc/portals/meminfo", "/proc/portals/trace"}) {
		SCOPED_TRACE(path);
		std::string whole = nk::read_file(path, 1 << 20);
		EXPECT_GT(whole.size(), 100u);
		// Chunks of 7 bytes split every longer line many times, while 3000 takes in many lines at
		// once, so both ways of resuming a read are exercised.
		for (size_t chunk : {7ul, 100ul, 3000ul})
			EXPECT_EQ(nk::read_file(path, chunk), whole)
				<< "chunk " << chunk;
	}
}

TEST_F(ModuleTest, FreshLoadShowsEmptyLogAndZeroStatistics)
{
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	EXPECT_EQ(nk::read_file("/proc/ukbridge/debug"),
		  "Portals 3 Message Protocol Log\n"
		  "msg ID    milis ago action        type  src gid/rid  ( "
		  "nid/pid ) dst nid/pid  error\n");
	std::string nal = nk::read_file("/proc/ukbridge/nal");
	EXPECT_EQ(nal.rfind("Network Abstraction Layer (NAL) statistics for "
			    "UKBRIDGE module:\nptlNIInit()\n",
			    0),
		  0u);
	// A minimum starts at a huge value so that the first real sample replaces it.
	EXPECT_TRUE(contains(
		nal,
		"    Min fwd argument list length            999999999\n"));
	EXPECT_TRUE(contains(
		nal,
		"    Min fwd return argument list length     999999999\n"));
	EXPECT_TRUE(contains(
		nal,
		"    Disptach cmd out of range                       0\n"));
	EXPECT_TRUE(contains(nal, "Dispatch\n"));
	int nonzero = 0, lines = 0;
	for (size_t pos = 0; pos < nal.size();) {
		size_t end = nal.find('\n', pos);
		std::string line = nal.substr(pos, end - pos);
		pos = end + 1;
		lines++;
		// Counts lines whose last number is not zero. Comparing the last two characters with a
		// blank and 0 keeps a value such as 10 from passing as zero; the untouched minimums are
		// exempt.
		if (!line.empty() &&
		    std::isdigit(static_cast<unsigned char>(line.back())) &&
		    line.find("999999999") == std::string::npos &&
		    line.substr(line.size() - 2) != " 0")
			nonzero++;
	}
	EXPECT_EQ(nonzero, 0) << nal;
	// One term for each block of the report, 71 lines in total; a statistic added to the report
	// has to be added here too.
	EXPECT_EQ(lines, 1 + 3 + 3 + 5 + 10 + 4 + 3 + 1 + 41);
}

TEST_F(ModuleTest, LogShowsTheLatest255Records)
{
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	// Numbering starts at 1 so that the source nid equals the record's position; nid 0 is never
	// used.
	for (unsigned k = 1; k <= 300; k++) {
		unsigned char hdr[80] = {};
		hdr[24] = 1;
		std::memcpy(hdr + 4, &k, 4); // source nid names the record
		ukbridge_debug_add(
			1, reinterpret_cast<const struct ptl_hdr *>(hdr), 0, 0);
	}
	std::string log = nk::read_file("/proc/ukbridge/debug");
	size_t records = 0;
	for (size_t pos = 0;
	     (pos = log.find("type:put", pos)) != std::string::npos; pos++)
		records++;
	// 300 records less 255 leaves 45 overwritten, so the oldest one shown is number 46, 2e in
	// hexadecimal, and 2d must be gone.
	EXPECT_EQ(records, 255u);
	size_t first = log.find("    type:put source (");
	ASSERT_NE(first, std::string::npos);
	EXPECT_EQ(log.substr(first, 30),
		  "    type:put source (2e,0) des");  // the 46th
	EXPECT_TRUE(contains(log, "source (12c,0)")); // the 300th
	EXPECT_FALSE(contains(log, "source (2d,0)"));
}

TEST_F(ModuleTest, LogKeepsABadErrorIndexInsideTheTable)
{
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	// A zeroed header is enough, as only the error index differs between the two records.
	unsigned char hdr[80] = {};
	ukbridge_debug_add(1, reinterpret_cast<const struct ptl_hdr *>(hdr), 0,
			   7);
	ukbridge_debug_add(1, reinterpret_cast<const struct ptl_hdr *>(hdr), 0,
			   1000000);
	std::string log = nk::read_file("/proc/ukbridge/debug");
	EXPECT_TRUE(contains(log, "     offset 0\nMCP not loaded\n"));
	// An index far beyond the table must still print a fixed text and not read past the end.
	EXPECT_TRUE(contains(log, "     offset 0\nInvalid dest nid\n"));
}

TEST_F(ModuleTest, TestConfigWordIsWrittenBytewise)
{
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	EXPECT_EQ(nk::read_file("/proc/ukbridge/test_config"),
		  "IP Addr: 0x0 0.0.0.0\n");
	// The length is passed explicitly and the bytes are stored from the low end of the word: 0a 01
	// becomes 0x10a, shown as 0.0.1.10.
	EXPECT_EQ(nk::write_file("/proc/ukbridge/test_config",
				 std::string("\x0a\x01", 2)),
		  2);
	EXPECT_EQ(nk::read_file("/proc/ukbridge/test_config"),
		  "IP Addr: 0x10a 0.0.1.10\n");
	// Only the first four bytes fit the word, giving 0x4030201, yet the call reports all six as
	// written so that a caller does not retry the rest.
	EXPECT_EQ(nk::write_file("/proc/ukbridge/test_config",
				 "\x01\x02\x03\x04\x05\x06"),
		  6);
	EXPECT_EQ(nk::read_file("/proc/ukbridge/test_config"),
		  "IP Addr: 0x4030201 4.3.2.1\n");

	// Counts beyond what one call moves: cut to it (and reported whole), or
	// refused when no signed result could carry them.
	mm_segment_t fs = get_fs();
	// The buffer passed to sys_write below belongs to the test itself, so the address limit is
	// raised for the calls and restored afterwards.
	set_fs(KERNEL_DS);
	long fd = sys_open("/proc/ukbridge/test_config", O_WRONLY, 0);
	ASSERT_GE(fd, 0);
	const char word[4] = {9, 0, 0, 0};
	EXPECT_EQ(sys_write(fd, word, (1UL << 32) + 3), MAX_RW_COUNT);
	EXPECT_EQ(sys_write(fd, word, 1UL << 63), -EINVAL);
	// With this count, the address plus the length wraps around, so the buffer range itself is
	// refused.
	EXPECT_EQ(sys_write(fd, word, ~0UL), -EFAULT);
	sys_close(fd);
	set_fs(fs);
	// The value 9 comes from the one accepted write; the two refused ones changed nothing.
	EXPECT_EQ(nk::read_file("/proc/ukbridge/test_config"),
		  "IP Addr: 0x9 0.0.0.9\n");
}

TEST_F(ModuleTest, SysctlEntriesReadAsIntegers)
{
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	// The count follows from a 64-page ring of 262144 bytes, so it changes with the slot size. The
	// log prints the same number in hexadecimal, f0f.
	EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/num_trace_entries"),
		  "3855\n");
	EXPECT_EQ(nk::read_file("/proc/sys/portals/trace/trace_mask"), "-1\n");
	EXPECT_TRUE(contains(nk::printk_log(),
			     "<6>portals message trace interface "
			     "initialized (f0f entries)\n"));
}

} // namespace
