/*
 * Checks how the node map, the node count and the node's own id are read from files under a
 * temporary root, and how the map is copied to the kernel side. A test writes its files through
 * NodeRoot and then calls a getter, which parses them into the global node_map. The fixture clears
 * ssiproc_initialized first, since a parse done for an earlier root would otherwise still count.
 */
#include "vdx/ssiproc.h"
#include "vdx_test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

using namespace vdxtest;

namespace
{

class Ssiproc : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The threadsafe style runs the test binary again for a death test, so the dying process
        // starts with fresh globals instead of a forked copy of these.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ssiproc_initialized = 0;
    }
    NodeRoot root;
};

// A slot may have a null name, and building a std::string from null is undefined, so empty ids
// read as (none).
std::string name_of(int id)
{
    return node_map[id].name ? node_map[id].name : "(none)";
}

TEST_F(Ssiproc, AtLineKeepsItsIdEmpty)
{
    // Ids are line positions counted from 0: the @ line uses up id 2 without filling it, so d gets
    // id 3. Ids 4 to 7 have no line and stay null. Text after the second field is dropped.
    root.node(8, 3, "a 10.0.0.1 extra\nb\t10.0.0.2\n@ 10.0.0.3\nd 10.0.0.4\n");
    EXPECT_EQ(ssiproc_get_max_nodes(), 8);
    EXPECT_EQ(ssiproc_get_my_nodeid(), 3);
    EXPECT_EQ(name_of(0), "a");
    EXPECT_STREQ(node_map[0].tok, "10.0.0.1");
    EXPECT_EQ(name_of(1), "b");
    EXPECT_EQ(node_map[2].name, nullptr);
    EXPECT_EQ(node_map[2].tok, nullptr);
    EXPECT_EQ(name_of(3), "d");
    EXPECT_EQ(node_map[4].name, nullptr);
}

TEST_F(Ssiproc, LongFieldsAreCutAt256)
{
    // Both fields exceed 256 characters; the 44 cut from the name must not run into the address.
    std::string name(300, 'n'), addr(280, '1');
    root.node(2, 0, name + " " + addr + "\n");
    ASSERT_EQ(ssiproc_get_max_nodes(), 2);
    EXPECT_EQ(std::string(node_map[0].name), name.substr(0, 256));
    EXPECT_EQ(std::string(node_map[0].tok), addr.substr(0, 256));
}

TEST_F(Ssiproc, MapLongerThanTheKernelTableIsCut)
{
    root.node(2, 1, "a 1.1.1.1\nb 1.1.1.2\nc 1.1.1.3\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ssiproc_get_max_nodes(), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("more lines than max_nodes[2]"), std::string::npos) << err;
    EXPECT_EQ(name_of(1), "b");
}

TEST_F(Ssiproc, BadInputEndsTheProgramWithStatus1)
{
    // The messages are regular expressions, hence the escaped brackets. The number in the format
    // error tells the cases apart: 1 for a line with a single field, -1 for an empty line. Node
    // ids must lie in 0 to max-nodes minus 1, so with 4 nodes both -1 and 4 are refused.
    struct {
        int max;
        const char *nodeid;
        const char *map; /* none: no map file at all */
        const char *message;
    } cases[] = {
        {4, "0", "a 1.1.1.1\nb\nc 1.1.1.3\n",
         "ssiproc_parse_userland: Improper kernel ssi-map file format \\(1\\).\nb\n \n"
         "ssiproc_init: parsing kernel proc map file failed: 1"},
        {4, "0", "a 1.1.1.1\n\nc 1.1.1.3\n", "format \\(-1\\)"},
        {4, "-1", "a 1.1.1.1\n", "invalid nodeid value\\[-1\\] ssiproc_max_nodes\\[4\\]"},
        {4, "4", "a 1.1.1.1\n", "invalid nodeid value\\[4\\] ssiproc_max_nodes\\[4\\]"},
        {4, "x", "a 1.1.1.1\n",
         "Improper kernel nodeid file format.\nssiproc_init: parsing kernel /proc nodeid file "
         "failed: 1"},
        /* max-nodes 0 fails before the map is opened: a missing map would abort. */
        {0, "0", nullptr, "ssiproc_init: parsing kernel proc map file failed: 1"},
    };
    for (auto &c : cases) {
        root.write("proc/wmt/max-nodes", std::to_string(c.max) + "\n");
        root.write("proc/sys/wmt/nodeid", std::string(c.nodeid) + "\n");
        // The file left by the previous case has to go, or the case without a map would find one.
        std::filesystem::remove(root.path() / "etc/rmx/node-map");
        if (c.map)
            root.write("etc/rmx/node-map", c.map);
        EXPECT_EXIT(ssiproc_get_max_nodes(), testing::ExitedWithCode(1), c.message) << c.message;
    }
}

TEST_F(Ssiproc, MissingFileAbortsWithTheThreeLines)
{
    for (const char *missing : {"proc/wmt/max-nodes", "etc/rmx/node-map", "proc/sys/wmt/nodeid"}) {
        // All three files are written again in each round, so exactly one is missing when the call
        // runs.
        root.node(4, 0, "a 1.1.1.1\n");
        std::filesystem::remove(root.path() / missing);
        EXPECT_EXIT(ssiproc_get_my_nodeid(), testing::KilledBySignal(SIGABRT),
                    "This node cannot run this program.  Either this node does not perform\n"
                    "the role required to run this program, or if it can run this program, a\n"
                    "required service is not running.  Please contact your administrator.\n")
            << missing;
    }
}

TEST_F(Ssiproc, AddNodesCopiesTheMapAndSeesARefusal)
{
    const std::string map = "a 1.1.1.1\nb 1.1.1.2\n@ x\n";
    root.node(8, 0, map);
    root.write("proc/wmt/ssi-map", "");
    ASSERT_EQ(ssiproc_get_max_nodes(), 8);

    /* The kernel took the map and shrank its table to the three entries. */
    root.write("proc/wmt/max-nodes", "3\n");
    EXPECT_EQ(ssiproc_add_nodes(), 0);
    EXPECT_EQ(root.read("proc/wmt/ssi-map"), map);
    EXPECT_EQ(ssiproc_initialized, 0);
    EXPECT_EQ(ssiproc_get_max_nodes(), 3);

    /* A four-line map cannot fit a three-slot kernel table: max-nodes stays 3. */
    root.write("etc/rmx/node-map", map + "d 1.1.1.4\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ssiproc_add_nodes(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kernel refused"), std::string::npos) << err;

    std::filesystem::remove(root.path() / "proc/wmt/ssi-map");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ssiproc_add_nodes(), -1);
    testing::internal::GetCapturedStderr();
}

void free_table(ssi_node_map_entry *t, int n)
{
    for (int i = 0; i < n; i++) {
        free(t[i].name);
        free(t[i].tok);
    }
    free(t);
}

TEST_F(Ssiproc, ParseMapfileFillsButNeverRenames)
{
    root.node(4, 0, "a 1.1.1.1\n@ x\nc 1.1.1.3\n");
    ASSERT_EQ(ssiproc_get_max_nodes(), 4);
    struct {
        const char *text;
        int error; /* 0: parses */
    } cases[] = {
        {"a 1.1.1.1\nb 1.1.1.2\n", 0},          /* fills the empty id 1 */
        {"  a\t1.1.1.1 more\n@\nc 1.1.1.3", 0}, /* blanks, an empty id and no final newline */
        {"a 1.1.1.1\nb 1.1.1.2\nz 1.1.1.3\n", -EINVAL},     /* renames id 2 */
        {"a 9.9.9.9\n", -EINVAL},                           /* readdresses id 0 */
        {"a 1.1.1.1\nb 2\nc 1.1.1.3\nd 4\ne 5\n", -EINVAL}, /* beyond max_nodes */
        {"", -EINVAL},
    };
    for (auto &c : cases) {
        ssiproc_max_nodes = 4;
        // A marker value: on success the parser must leave the error variable alone.
        int err = 12345;
        testing::internal::CaptureStderr();
        ssi_node_map_entry *t = ssiproc_parse_mapfile(c.text, strlen(c.text), &err);
        testing::internal::GetCapturedStderr();
        if (c.error) {
            EXPECT_EQ(t, nullptr) << c.text;
            EXPECT_EQ(err, c.error) << c.text;
            EXPECT_EQ(ssiproc_max_nodes, 4);
        } else {
            ASSERT_NE(t, nullptr) << c.text;
            EXPECT_EQ(err, 12345) << c.text;
            EXPECT_STREQ(t[0].name, "a");
            EXPECT_STREQ(t[0].tok, "1.1.1.1");
            // The returned table has ssiproc_max_nodes slots and belongs to the caller, strings
            // included.
            free_table(t, 4);
        }
    }
    // The parses above worked on tables of their own: id 1 is still empty here although the first
    // case filled it.
    EXPECT_EQ(name_of(2), "c");
    EXPECT_EQ(node_map[1].name, nullptr);
    ssiproc_max_nodes = 4;
}

TEST_F(Ssiproc, NodeNamesIsACopy)
{
    root.node(3, 0, "a 1.1.1.1\n@\n");
    ssi_node_map_entry *copy = ssiproc_node_names();
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0].name, "a");
    // Different pointers with equal text show that the strings were duplicated, so freeing the
    // copy leaves node_map usable.
    EXPECT_NE(copy[0].name, node_map[0].name);
    EXPECT_STREQ(copy[0].tok, "1.1.1.1");
    EXPECT_EQ(copy[1].name, nullptr);
    EXPECT_EQ(copy[2].tok, nullptr);
    free_table(copy, 3);
}

} // namespace
