/*
 * Runs vdx_sb as a child process and checks its exit status, its output and the superblock file in
 * the fixture's NodeRoot. After a write, the tests decode the file's bytes as a vdx_superblock;
 * for reads, they also plant short or odd files by hand and compare what is printed. Usage and the
 * final error lines are expected on standard output, warnings on standard error.
 */
#include "tool_paths.h"
#include "vdx/superblock.h"
#include "vdx_test_support.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace vdxtest;

namespace
{

const char usage[] = "Usage: vdx_sb -r|-w [-d directory] [-b blocksize] [-n number of nodes]\n"
                     "       [-o ordinal] [-l nodename,nodename,...] [-c cookie]\n";

class VdxSb : public testing::Test
{
  protected:
    std::string dir() const { return root.path().string(); }
    // Relies on the test and the tool sharing one struct layout. A wrong size fails the test
    // without stopping it, so the copy is bounded by the shorter length and the rest of sb stays
    // zero.
    vdx_superblock stored() const
    {
        vdx_superblock sb{};
        std::string bytes = root.read("...vdx_sb");
        EXPECT_EQ(bytes.size(), sizeof sb);
        memcpy(&sb, bytes.data(), std::min(bytes.size(), sizeof sb));
        return sb;
    }
    NodeRoot root;
};

TEST_F(VdxSb, WriteThenReadBack)
{
    // Options work with one dash or two. Three names with -n 2 store only a and b, and the
    // blocksize 5000 is kept as given, where vdxconfig would round it.
    auto r = run_child(vdx_sb_path, {"vdx_sb", "-w", "--o", "3", "-d", dir(), "--l", "a,b,c", "-n",
                                     "2", "-c", "77", "-b", "5000"});
    ASSERT_EQ(r.status, 0) << r.out;
    vdx_superblock sb = stored();
    EXPECT_EQ(sb.magic, VDX_SB_MAGIC);
    EXPECT_EQ(sb.cookie, 77u);
    EXPECT_EQ(sb.version, 0x100u);
    EXPECT_EQ(sb.blocksize, 5000);
    EXPECT_EQ(sb.nord, 3);
    EXPECT_EQ(sb.nnodes, 2);
    EXPECT_EQ(sb.flags, 0u);
    EXPECT_STREQ(sb.nodes[1], "b");
    EXPECT_EQ(sb.nodes[2][0], '\0'); /* beyond the count */
    EXPECT_EQ(sb.dir[0], '\0');

    r = run_child(vdx_sb_path, {"vdx_sb", "--r", "--d", dir()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VDX Superblock:\n"
                     "    Magic #:        0x20040708\n"
                     "    Cookie:         0x000000000000004d (77)\n"
                     "    Version:        0.00.01-00 (0x00000100)\n"
                     "    Blocksize:      5000\n"
                     "    Nord:           3\n"
                     "    # of nodes:     2\n"
                     "    Flags:          0x00000000\n"
                     "    Node[0]:        a\n"
                     "    Node[1]:        b\n");

    // A refused write must leave the earlier file alone: nord is still 3, not the 0 asked for
    // here.
    r = run_child(vdx_sb_path, {"vdx_sb", "-w", "-o", "0", "-d", dir()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Cannot write superblock\n");
    EXPECT_EQ(stored().nord, 3);
}

TEST_F(VdxSb, DefaultsAndTheCurrentDirectory)
{
    // Without -d the tool uses its current directory, which the child inherits from this process.
    // The old one is restored before the ASSERT, because a failing ASSERT returns at once and
    // would leave later tests in root.
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    auto r = run_child(vdx_sb_path, {"vdx_sb", "-w", "-o", "0", "-l", "x"});
    std::filesystem::current_path(cwd);
    ASSERT_EQ(r.status, 0) << r.out;
    vdx_superblock sb = stored();
    EXPECT_EQ(sb.blocksize, 16384);
    // The default count is 4 and does not follow the list, which has one name.
    EXPECT_EQ(sb.nnodes, 4);
    EXPECT_EQ(sb.cookie, 0u);
    EXPECT_STREQ(sb.nodes[0], "x");
    EXPECT_EQ(sb.nodes[1][0], '\0');
}

TEST_F(VdxSb, BadFilesAreRefused)
{
    // 100 bytes are too few for a superblock. A short read is no system error, so the warning
    // shows errno 0.
    root.write("...vdx_sb", std::string(100, '\0'));
    auto r = run_child(vdx_sb_path, {"vdx_sb", "-r", "-d", dir()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Cannot read superblock\n");
    EXPECT_EQ(r.err, "Warning: Error reading superblock, errno = 0\n");

    /* A count beyond the name slots shows the slots there are. */
    vdx_superblock sb{};
    sb.magic = VDX_SB_MAGIC;
    sb.nnodes = 100000;
    // 300 characters overfill the slot, so the copy takes 256 bytes and leaves no terminator. The
    // reader has to stop at the slot's end, which the exact run of 256 q's checks.
    std::string name(300, 'q');
    memcpy(sb.nodes[127], name.data(), sizeof sb.nodes[127]);
    root.write("...vdx_sb", std::string((const char *)&sb, sizeof sb));
    r = run_child(vdx_sb_path, {"vdx_sb", "-r", "-d", dir()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Warning: node count 100000"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("    Node[127]:        " + std::string(256, 'q') + "\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("Node[128]"), std::string::npos);

    r = run_child(vdx_sb_path, {"vdx_sb", "-r", "-d", dir() + "/missing"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Cannot read superblock\n");
}

TEST_F(VdxSb, CommandLine)
{
    // Asking for help or giving an unknown option ends with status 0, a missing or contradictory
    // mode with 255. 129 is one more than the 128 name slots.
    struct {
        std::vector<std::string> argv;
        int status;
        std::string out;
    } cases[] = {
        {{"vdx_sb"}, 255, std::string("Must supply either read or write argument\n") + usage},
        {{"vdx_sb", "-r", "-w"},
         255,
         std::string("Must supply either read or write argument\n") + usage},
        {{"vdx_sb", "-w"}, 255, std::string("Must supply nord argument\n") + usage},
        {{"vdx_sb", "-h"}, 0, usage},
        {{"vdx_sb", "--bogus", "-w"}, 0, usage},
        {{"vdx_sb", "-w", "-o", "0", "-n", "129"},
         255,
         "Number of nodes must be 0 to 128\nCannot write superblock\n"},
        /* Parsing stops at the first word that is not an option. */
        {{"vdx_sb", "stray", "-r"},
         255,
         std::string("Must supply either read or write argument\n") + usage},
    };
    for (auto &c : cases) {
        auto r = run_child(vdx_sb_path, c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv.size();
        EXPECT_EQ(r.out, c.out) << c.argv.size();
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "...vdx_sb"));
}

} // namespace
