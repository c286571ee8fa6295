/*
 * Tests vdxconfig from the command line down to the requests it makes, and the node-list helpers
 * directly. The Vdxconfig fixture maps a, b and c to nodes 0, 1 and 2 and installs handlers on a
 * fake device; these copy each request's struct out of the child's memory and keep it for the test
 * to inspect. Handlers run on the device's threads, so the kept data is guarded by a mutex and
 * read through accessors that return copies. The NodeLists fixture needs no device: it writes its
 * own node map and calls the helpers in this process.
 */
#include "tool_paths.h"
#include "vdxconfig_nodes.h"
#include "vdx/rm_config.h"
#include "vdx/ssiproc.h"
#include "vdx/superblock.h"
#include "vdx/wmt.h"
#include "vdx_test_support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <unistd.h>

using namespace vdxtest;

namespace
{

class Vdxconfig : public testing::Test
{
  protected:
    void SetUp() override
    {
        root.node(4, 0, "a 1.0.0.1\nb 1.0.0.2\nc 1.0.0.3\n");
        // The pointer in w1 belongs to the child's address space, so the struct is fetched with
        // peek and the pid. The injected error is checked first, so a failing request records
        // nothing in written. Errors go back as negative errno values.
        wmt.on(RQ_MKFS_IOCTL, [this](const WmtCall &c) -> int64_t {
            if (mkfs_error)
                return -mkfs_error;
            vdx_superblock got;
            if (!FakeWmt::peek(c.pid, c.w1, &got, sizeof got))
                return -EFAULT;
            std::lock_guard<std::mutex> g(mu);
            written.push_back(got);
            return 0;
        });
        // Only the latest failover request is kept, as peek writes straight into the member; the
        // lock therefore has to be held during the copy.
        wmt.on(RQ_VDX_FAILOVER_IOCTL, [this](const WmtCall &c) -> int64_t {
            std::lock_guard<std::mutex> g(mu);
            return FakeWmt::peek(c.pid, c.w1, &failover, sizeof failover) ? 0 : -EFAULT;
        });
        // A deletion is recorded before its result is chosen, so failed ones count too. Node 0
        // succeeds, node 1 reports that it is still up and node 2 is not permitted, which gives
        // one command line three different outcomes.
        wmt.on(RQ_CONFIG_IOCTL, [this](const WmtCall &c) -> int64_t {
            rm_delete_node rec;
            if (c.w1 != DELETE_NODE || !FakeWmt::peek(c.pid, c.w2, &rec, sizeof rec))
                return -EINVAL;
            std::lock_guard<std::mutex> g(mu);
            deleted.push_back(rec);
            return rec.node == 1 ? -EHOSTDOWN : rec.node == 2 ? -EPERM : 0;
        });
    }
    // Returns a copy made under the lock, so the caller can look at it while the device's threads
    // go on. A reference taken from the result lasts only as long as that copy.
    std::vector<vdx_superblock> superblocks()
    {
        std::lock_guard<std::mutex> g(mu);
        return written;
    }
    vdx_failover failover_seen()
    {
        std::lock_guard<std::mutex> g(mu);
        return failover;
    }
    std::vector<rm_delete_node> deletions()
    {
        std::lock_guard<std::mutex> g(mu);
        return deleted;
    }
    // The state the fake device's threads touch outlives them: the device is
    // declared last, so it is stopped first.
    NodeRoot root;
    std::mutex mu;
    std::vector<vdx_superblock> written;
    vdx_failover failover{};
    std::vector<rm_delete_node> deleted;
    // Set by the test body and read by the device's threads outside the mutex, hence atomic. Zero
    // means that writes succeed.
    std::atomic<int> mkfs_error{0};
    FakeWmt wmt{root};
};

TEST_F(Vdxconfig, SuperblockCarriesTheCommandLine)
{
    // The block size is rounded up: 5000 becomes 8192, while 4096 stays and the default is 16384.
    // Names may be split by commas, by arguments or both and end up in one list in order. Adding
    // -c turns flags 1 into 5, that is 1 | 4.
    struct {
        std::vector<std::string> argv;
        int blocksize;
        uint32_t flags;
        std::vector<std::string> names;
    } cases[] = {
        {{"vdxconfig", "-f", "-b", "5000", "/vdx", "a,b", "c"}, 8192, 1, {"a", "b", "c"}},
        {{"vdxconfig", "-f", "-b", "4096", "/vdx", "n1"}, 4096, 1, {"n1"}},
        {{"vdxconfig", "-c", "-f", "/vdx", "a,b", "c"}, 16384, 5, {"a", "b", "c"}},
    };
    // Taken before the first child starts, so a cookie made from the current time in seconds
    // cannot be smaller.
    time_t before = time(nullptr);
    for (auto &c : cases) {
        auto r = run_child(vdxconfig_path, c.argv);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string plural = c.names.size() > 1 ? "s" : "";
        EXPECT_EQ(r.out, "Superblock written to " + std::to_string(c.names.size()) + " node" +
                             plural + ".\n");
        auto sbs = superblocks();
        // An ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(sbs.empty());
        const vdx_superblock &sb = sbs.back();
        EXPECT_EQ(sb.magic, VDX_SB_MAGIC);
        EXPECT_EQ(sb.version, 0x01000100u);
        EXPECT_GE((time_t)sb.cookie, before);
        EXPECT_EQ(sb.blocksize, c.blocksize);
        EXPECT_EQ(sb.nord, -1);
        EXPECT_EQ(sb.flags, c.flags);
        EXPECT_STREQ(sb.dir, "/vdx");
        ASSERT_EQ(sb.nnodes, (int)c.names.size());
        for (size_t i = 0; i < c.names.size(); i++)
            EXPECT_EQ(sb.nodes[i], c.names[i]);
        // The slot after the last name must be empty. Reading it is in range because these cases
        // use at most three of the 128 slots.
        EXPECT_EQ(sb.nodes[c.names.size()][0], '\0');
    }

    /* What vdxconfig hands the kernel is what vdx_sb reads from a file. */
    root.write("fs/...vdx_sb",
               std::string((const char *)&superblocks().back(), sizeof(vdx_superblock)));
    auto r = run_child(vdx_sb_path, {"vdx_sb", "-r", "-d", (root.path() / "fs").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("    Version:        1.00.01-00 (0x01000100)\n"), std::string::npos)
        << r.out;
}

TEST_F(Vdxconfig, TheLimitOfNamesHoldsBeforeTheKernelIsAsked)
{
    // The list runs from n0 to n127, exactly 128 names, and fills the last slot. Adding n128 as a
    // separate argument makes 129, so the limit covers all arguments together and not each comma
    // list alone. The call count stays at 1 because the second run stops before it reaches the
    // device.
    std::vector<std::string> argv{"vdxconfig", "-f", "/vdx"};
    std::string list;
    for (int i = 0; i < 128; i++)
        list += (i ? "," : "") + std::string("n") + std::to_string(i);
    argv.push_back(list);
    auto r = run_child(vdxconfig_path, argv);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(superblocks().size(), 1u);
    EXPECT_STREQ(superblocks()[0].nodes[127], "n127");

    argv.push_back("n128");
    r = run_child(vdxconfig_path, argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Too many nodes specified\n");
    EXPECT_EQ(wmt.calls().size(), 1u);
}

TEST_F(Vdxconfig, PromptWritesOnlyOnYes)
{
    const std::string prompt = "\nAbout to initialize VDX filesystem with config:\n\n"
                               "Blocksize: 16384\n"
                               "Path:\t   /vdx\n"
                               "Node  0:\ta\n"
                               "Node  1:\tb\n"
                               "\nWARNING: Writing the superblocks of a VDX filesystem can make\n"
                               "any existing VDX data inaccessible.\n\n"
                               "Are you sure? [n] \n";
    // A plain n, an empty line and end of input all cancel; an answer that merely starts with y is
    // accepted. Of the four runs only that last one writes, so one superblock is expected
    // afterwards.
    for (const char *answer : {"n\n", "\n", "", "yes-not-really\n"}) {
        auto r = run_child(vdxconfig_path, {"vdxconfig", "/vdx", "a", "b"}, answer);
        if (answer[0] == 'y') {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, prompt + "Superblock written to 2 nodes.\n");
        } else {
            EXPECT_EQ(r.status, 1) << answer;
            EXPECT_EQ(r.out, prompt + "Canceled - no write performed.\n") << answer;
        }
    }
    EXPECT_EQ(superblocks().size(), 1u);

    // A failed write ends with status 2, which sets it apart from the 1 of a canceled run.
    mkfs_error = EIO;
    auto r = run_child(vdxconfig_path, {"vdxconfig", "-f", "/vdx", "a"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "write superblock: Input/output error\n");
}

TEST_F(Vdxconfig, DeleteGoesOnPastANodeThatIsUp)
{
    // The failure on b does not keep c from being tried, and the exit status still reports it.
    // EHOSTDOWN gets the tool's own words, "Node not down", while EPERM shows the system's text.
    auto r = run_child(vdxconfig_path, {"vdxconfig", "-d", "a,b", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Deleting VDX node a\nDeleting VDX node b\nDeleting VDX node c\n");
    EXPECT_EQ(r.err, "vdxconfig: Node b: Could not delete node: Node not down\n"
                     "vdxconfig: Node c: Could not delete node: Operation not permitted\n");
    // The three records must arrive in command-line order, carrying the map's ids 0, 1 and 2
    // instead of names.
    const std::vector<rm_delete_node> got = deletions();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].kind, 2u);
        EXPECT_EQ(got[i].node, i);
    }

    // One success does not hide one failure: a is deleted, b is refused and the status is 1. With
    // a alone it is 0.
    r = run_child(vdxconfig_path, {"vdxconfig", "-d", "a,b"});
    EXPECT_EQ(r.status, 1);
    r = run_child(vdxconfig_path, {"vdxconfig", "-d", "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Deleting VDX node a\n");

    // Names are resolved before anything is deleted. Although a is valid, the unknown zz stops the
    // run, so the number of device calls must not change.
    size_t calls = wmt.calls().size();
    r = run_child(vdxconfig_path, {"vdxconfig", "-d", "a,zz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid node zz\n");
    EXPECT_EQ(wmt.calls().size(), calls);
}

TEST_F(Vdxconfig, FailoverNamesThisHost)
{
    char host[256] = {};
    // The size passed is one less than the array, so the zeroed last byte still ends the string if
    // the host name is cut off, a case where gethostname need not write a terminator.
    gethostname(host, sizeof host - 1);
    auto r = run_child(vdxconfig_path, {"vdxconfig", "-o", "b", "/vdx"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Failed over filesystem /vdx from node b to node " + std::string(host) + "\n");
    const vdx_failover seen = failover_seen();
    EXPECT_STREQ(seen.from, "b");
    EXPECT_STREQ(seen.dir, "/vdx");
}

TEST_F(Vdxconfig, CommandLineErrors)
{
    // 256 characters are already refused, whether for the directory, a node or the -o name: with
    // its terminator such a string needs 257 bytes.
    std::string long_name(256, 'x');
    struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"vdxconfig", "-o", "b", "/vdx", "c"},
         "Failover option requires no additional node arguments\n"},
        {{"vdxconfig", "-o", long_name, "/vdx"}, "Node name too long (>256)\n"},
        {{"vdxconfig", long_name, "a"}, "Directory name too long (>256)\n"},
        {{"vdxconfig", "/vdx", "a," + long_name}, "Node name too long (>256)\n"},
        {{"vdxconfig", "-f"}, "No directory specified\n"},
        {{"vdxconfig", "/vdx"}, "Not enough nodes specified\n"},
        /* 2147483647 rounds past INT_MAX: refused, never a negative stripe. */
        {{"vdxconfig", "-f", "-b", "2147483647", "/vdx", "a"}, "Invalid blocksize 2147483647\n"},
        {{"vdxconfig", "-f", "-b", "0", "/vdx", "a"}, "Invalid blocksize 0\n"},
        {{"vdxconfig", "-f", "-b", "-4096", "/vdx", "a"}, "Invalid blocksize -4096\n"},
        {{"vdxconfig", "-f", "-b", "16k", "/vdx", "a"}, "Invalid blocksize 16k\n"},
    };
    for (auto &c : cases) {
        auto r = run_child(vdxconfig_path, c.argv);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // No arguments and -h both give the usage with status 1. Only its first line is compared, as a
    // prefix, so the text after it can change freely.
    for (std::vector<std::string> argv :
         {std::vector<std::string>{"vdxconfig"}, {"vdxconfig", "-h", "/vdx", "a"}}) {
        auto r = run_child(vdxconfig_path, argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.err.rfind("Usage: vdxconfig [-b blocksize] [-f] directory hostname1 hostname2 ...\n",
                        0),
            0u);
    }
    // None of the runs above may have reached the device, -h with otherwise valid arguments
    // included.
    EXPECT_TRUE(wmt.calls().empty());
}

/* The node-list helpers run in this process against the test's node map. */
class NodeLists : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The helpers run inside the test process, where their state outlives a single test.
        // Clearing the flag before the map is written keeps an earlier test's setup from being
        // reused.
        ssiproc_initialized = 0;
        // Ids follow the order of the lines: n1r0 is 0, n0r1 is 1, n0r0 is 2, login is 3 and n2r0
        // is 5. The @ line takes up id 4 without giving it a name.
        root.node(8, 0,
                  "n1r0 1.0.0.1\nn0r1 1.0.0.2\nn0r0 1.0.0.3\nlogin 1.0.0.4\n@\nn2r0 1.0.0.6\n");
    }
    NodeRoot root;
};

TEST_F(NodeLists, KeysAndLookups)
{
    // The number after r goes into the upper 16 bits and the one after n into the lower: n3r2
    // gives 2 * 65536 + 3 = 131075. Either number above 65535, trailing characters or another form
    // of name gives -1.
    struct {
        const char *name;
        long key;
    } keys[] = {{"n3r2", 2L << 16 | 3}, {"n0r0", 0},   {"n65535r65535", 65535L << 16 | 65535},
                {"n65536r0", -1},       {"n1r2x", -1}, {"login", -1}};
    for (auto &k : keys)
        EXPECT_EQ(node_sort_key(k.name), k.key) << k.name;
    EXPECT_EQ(node_name_to_id("n2r0"), 5);
    EXPECT_EQ(node_name_to_id("nope"), -1);
    char *name = node_id_to_name(2);
    EXPECT_STREQ(name, "n0r0");
    // The name is allocated for the caller, who has to free it.
    free(name);
    EXPECT_EQ(node_id_to_name(4), nullptr);
    // Ordered by key, not by id: login has -1, n0r0 0, n1r0 1, n2r0 2 and n0r1 65536. Id 4 has no
    // name and is left out.
    EXPECT_EQ(nodes_sorted(), (std::vector<int>{3, 2, 0, 5, 1}));
}

TEST_F(NodeLists, ParseAndFormat)
{
    // A range follows the sorted order, so n0r0..n2r0 passes n1r0 and yields 2, 0, 5. The list
    // itself keeps the order of the text, and a repeated node stays at its first place. An unknown
    // name fails the parse, even as the end of a range.
    struct {
        const char *text;
        int rc;
        std::vector<int> ids;
    } cases[] = {
        {"n0r0..n2r0", 0, {2, 0, 5}},
        {"login,n0r0,login", 0, {3, 2}},
        {"n1r0..n0r1,n0r0", 0, {0, 5, 1, 2}},
        {"bogus", -1, {}},
        {"n0r0..bogus", -1, {}},
    };
    for (auto &c : cases) {
        std::vector<int> list;
        EXPECT_EQ(node_list_parse(c.text, list), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(list, c.ids) << c.text;
        }
    }
    std::vector<int> list;
    // Starts at node 0 and takes three nodes in sorted order, the first included: 0, 5, 1. Node 4
    // has no place in that order, so starting there fails.
    EXPECT_EQ(node_list_add_count(list, 0, 3), 0);
    EXPECT_EQ(list, (std::vector<int>{0, 5, 1}));
    EXPECT_EQ(node_list_add_count(list, 4, 1), -1);

    // The full text has 14 characters and needs 15 bytes with its terminator. At 14 the last name
    // gives way to "...", which makes 13 characters plus the terminator. Four bytes hold just the
    // dots, and three hold not even those, so the result is empty.
    struct {
        size_t len;
        const char *text;
    } formats[] = {
        {64, "n1r0,n2r0,n0r1"}, {15, "n1r0,n2r0,n0r1"}, {14, "n1r0,n2r0,..."}, {4, "..."}, {3, ""}};
    for (auto &f : formats) {
        char buf[64];
        // Filled with a nonzero byte so that a missing terminator shows up in the comparison.
        memset(buf, 'z', sizeof buf);
        EXPECT_EQ(node_list_format(list, buf, f.len), strlen(f.text)) << f.len;
        EXPECT_STREQ(buf, f.text) << f.len;
    }
}

} // namespace
