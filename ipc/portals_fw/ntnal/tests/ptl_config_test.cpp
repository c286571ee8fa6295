// The run-time configuration table under /proc/portals/config, against the
// chip stand-in: clamping, the set operations, reset order, the Q7 range,
// the summary and the reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/wait.h"
#include "nautrel/chip.h"
#include "nk/files.h"
#include "nk/modules.h"
#include "nk/node.h"

#include <nautrel_fw.h>

#include "../ntnal.h"
#include "ptl_module.h"

namespace
{

// Writes text to configuration rows and checks three things: the byte count the write returns, the
// driver global behind the row, and in places the text read back. row() turns a row name into a
// path and put() writes to it. The fixture loads the module afresh around each test, so the tests
// start from the load values, and several save those first to compare against later. Within a test
// the writes build on one another, so their order matters.
std::string row(const char *name)
{
	return std::string("/proc/portals/config/") + name;
}

// Returns the bytes taken, or a negative value when the row refuses writes. A positive count does
// not mean the value was stored: "five" written to the Q7 row returns 4 and changes nothing.
long put(const char *name, const std::string &text)
{
	return nk::write_file(row(name).c_str(), text);
}

class ConfigTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	}
	void TearDown() override
	{
		nk::module_unload("wyrmnet");
	}
	// As a member, the node exists before SetUp loads the module and outlives the unload in
	// TearDown.
	nk::NodeScope node_{[] {
		nk::NodeConfig c;
		c.nid = 4;
		return c;
	}()};
};

TEST_F(ConfigTest, WritesAreClampedIntoTheRowsRange)
{
	// The rows run in order on the same globals. "70000" leaves 65536 behind, so the 64 after "no
	// digits" shows that the minimum was really written.
	struct {
		const char *row, *text;
		unsigned *global;
		unsigned want;
	} cases[] = {
		{"user_tx_credits", "100", &portals_user_tx_credits,
		 16}, // never above the load value
		{"messages", "0x20", &portals_msgs, 64},
		{"messages", "70000", &portals_msgs, 65536},
		{"messages", "no digits", &portals_msgs, 64},
		{"messages", "0100\n", &portals_msgs, 64}, // octal 64
		{"messages", "-5", &portals_msgs, 64},
		{"messages", "4096\n", &portals_msgs, 4096},
		{"rx_pendings", "0", &portals_rx_pendings, 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.row) + " <- " + c.text);
		EXPECT_EQ(put(c.row, c.text),
			  static_cast<long>(std::string(c.text).size()));
		EXPECT_EQ(*c.global, c.want);
	}
	// At most 255 bytes are taken, whatever is written.
	EXPECT_EQ(put("messages", "1000" + std::string(296, ' ')), 255);
	// 300 bytes were offered; the digits lie within the 255 taken.
	EXPECT_EQ(portals_msgs, 1000u);
	// The read-only rows refuse writes.
	EXPECT_LT(put("eq_size", "1024"), 0);
	EXPECT_LT(put("k_memd_size", "1"), 0);
}

TEST_F(ConfigTest, LoweringCreditsTakesOnlyFreeOnes)
{
	ASSERT_EQ(portals_user_tx_credits, 16u);
	// down_trylock returns 0 when it gets the credit, so six of the sixteen stay free.
	for (int i = 0; i < 10; i++) // ten credits in use
		ASSERT_EQ(down_trylock(&credit_sem), 0);
	EXPECT_EQ(put("user_tx_credits", "4"), 1);
	// Going down to 4 would take twelve credits, but only the six free ones can go: 16 - 6 = 10.
	EXPECT_EQ(portals_user_tx_credits, 10u); // six were free
	EXPECT_NE(nk::read_file(row("user_tx_credits").c_str())
			  .find("    Credits Used:                  10\n"),
		  std::string::npos);
	for (int i = 0; i < 10; i++)
		up(&credit_sem);
	EXPECT_EQ(put("user_tx_credits", "16"), 2);
	EXPECT_EQ(portals_user_tx_credits, 16u);
	// The count was 0 after the lowering, 10 after the ups, and raising the limit adds the other
	// six.
	EXPECT_EQ(atomic_read(&credit_sem.count), 16);
}

TEST_F(ConfigTest, TransmitPendingsParkAndComeBack)
{
	fwapi_state *st = ntnal_nic_rec.fwapi;
	ASSERT_NE(st, nullptr);
	unsigned load = portals_tx_pendings, free_before = st->tx_free_count;
	EXPECT_EQ(put("tx_pendings", "100"), 3);
	EXPECT_EQ(portals_tx_pendings, 100u);
	EXPECT_EQ(st->tx_free_count, free_before - (load - 100));
	EXPECT_EQ(put("tx_pendings", "99999"),
		  5); // back to the load value, no further
	EXPECT_EQ(portals_tx_pendings, load);
	EXPECT_EQ(st->tx_free_count, free_before);
	// The semaphore has to follow the free count both ways.
	EXPECT_EQ(atomic_read(&st->tx_free_sem.count),
		  static_cast<int>(free_before));
}

TEST_F(ConfigTest, AnUnchangedCamLengthPostsNoCommand)
{
	nautrel::Chip &chip = nautrel::chip();
	unsigned before = chip.commands(COMMAND_SET_CAM_LEN);
	// The expected 3 is the text's length, so this needs a three-digit load value, and one other
	// than 100 for the next write to be a change.
	EXPECT_EQ(put("camlen", std::to_string(portals_cam_len)), 3);
	EXPECT_EQ(chip.commands(COMMAND_SET_CAM_LEN), before);
	EXPECT_EQ(put("camlen", "100"), 3);
	// The chip takes up the command in its own time, so wait before counting.
	EXPECT_TRUE(testsupport::wait_until(
		[&] { return chip.cam_len() == 100u; }));
	EXPECT_EQ(chip.commands(COMMAND_SET_CAM_LEN), before + 1);
}

TEST_F(ConfigTest, ResetRestoresRowsInTableOrder)
{
	unsigned credits = portals_user_tx_credits,
		 pendings = portals_tx_pendings, msgs = portals_msgs;
	// 10 must be below the credits' load value of 16, or the order of the reset would not show.
	ASSERT_GT(put("tx_pendings", "10"), 0);
	ASSERT_GT(put("user_tx_credits", "4"), 0);
	ASSERT_GT(put("messages", "100"), 0);
	EXPECT_EQ(put("reset", "anything"), 8);
	// Credits come back first, while the pendings are still lowered.
	EXPECT_EQ(portals_user_tx_credits, credits < 10u ? credits : 10u);
	EXPECT_EQ(portals_tx_pendings, pendings);
	EXPECT_EQ(portals_msgs, msgs);
}

TEST_F(ConfigTest, TheQ7RangeTakesFourForms)
{
	for (const char *text : {"5:10", "5,10", "0x5:0xa", "0x5,0xa"}) {
		SCOPED_TRACE(text);
		// Cleared so that each form must store both bounds itself.
		portals_hash_q7_nid_range[0] = portals_hash_q7_nid_range[1] = 0;
		EXPECT_EQ(put("hash_q7_nid_range", text),
			  static_cast<long>(std::string(text).size()));
		EXPECT_EQ(portals_hash_q7_nid_range[0], 5u);
		EXPECT_EQ(portals_hash_q7_nid_range[1], 10u);
	}
	// The upper bound must stay below portals_max_nodes, so this range is refused.
	std::string top = "1:" + std::to_string(portals_max_nodes);
	for (const std::string &bad :
	     {std::string("10:5"), top, std::string("five")}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(put("hash_q7_nid_range", bad),
			  static_cast<long>(bad.size()));
		EXPECT_TRUE(nk::printk_contains("ptl_hash_q7_nid_range_write_"
						"proc: Bad nid range format: " +
						bad + " \n"));
		// A refused range leaves the earlier one in place.
		EXPECT_EQ(portals_hash_q7_nid_range[0], 5u);
	}
	EXPECT_EQ(nk::read_file(row("hash_q7_nid_range").c_str()),
		  "Q7 NID Hash:     min   max\n                   5    10\n");
}

TEST_F(ConfigTest, TheSummaryListsEightRowsFiveModifiable)
{
	std::string text = nk::read_file(row("config").c_str());
	std::vector<std::string> lines;
	for (size_t pos = 0, end;
	     (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
		lines.push_back(text.substr(pos, end - pos));
	// Heading, eight rows and legend; fewer lines would make the indexing below invalid.
	ASSERT_EQ(lines.size(), 10u);
	EXPECT_EQ(lines.front(),
		  "Current Portals Config:      cur   min   max  orig");
	EXPECT_EQ(lines.back(), " (*) = Modifiable at runtime");
	int marked = 0;
	// Skips the heading and the legend, which contains "(*)" itself and would make the count six.
	for (size_t i = 1; i + 1 < lines.size(); i++)
		marked += lines[i].find("(*)") != std::string::npos;
	EXPECT_EQ(marked, 5);
	EXPECT_EQ(lines[1],
		  "  User Transmit Credits(*)    16     0    16    16");

	for (const char *r : {"config", "user_tx_credits", "camlen",
			      "tx_pendings", "k_memd_size", "uk_memd_size"}) {
		SCOPED_TRACE(r);
		std::string whole = nk::read_file(row(r).c_str(), 1 << 16);
		// Small reads must resume where the last one stopped, with nothing lost or repeated.
		for (size_t chunk : {1ul, 7ul, 100ul})
			EXPECT_EQ(nk::read_file(row(r).c_str(), chunk), whole);
	}
}

} // namespace
