// Command splitting, record checks and the shutdown event's node selection.
#include "svcs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns the split result into strings so that EXPECT_EQ can compare and print it. It trusts argc,
// so call it only after a split that returned 0.
std::vector<std::string> words(const svcs::CmdWords &w)
{
    std::vector<std::string> v;
    for (int i = 0; i < w.argc; i++)
        v.push_back(w.argv[i]);
    // An accepted split must leave a null pointer after its last word, as the exec functions need
    // to find the end of argv.
    EXPECT_EQ(w.argv[w.argc], nullptr);
    return v;
}

TEST(SplitCommand, Cases)
{
    struct {
        std::string cmd;
        int rc;
        std::vector<std::string> words;
    } cases[] = {
        {"/usr/sbin/svcA -v", 0, {"/usr/sbin/svcA", "-v"}},
        {"/bin/a  \t b   ", 0, {"/bin/a", "b"}},
        {"/bin/a my\\ file", 0, {"/bin/a", "my\\ file"}},
        {"/bin/sh -c \"echo  two\"x", 0, {"/bin/sh", "-c", "echo  two", "x"}},
        {"/bin/a\"b c", 0, {"/bin/a", "b c"}},
        {"", -3, {}},
        {" /bin/a", -3, {}},
        {"\"/bin/a\"", -3, {}},
        {"/bin/a " + std::string(1020, 'x'), -E2BIG, {}},
        {"/bin/a " + std::string(1015, 'x'), 0, {"/bin/a", std::string(1015, 'x')}},
    };
    for (const auto &c : cases) {
        svcs::CmdWords w;
        EXPECT_EQ(svcs::split_command(c.cmd.c_str(), &w), c.rc) << c.cmd;
        // The words are compared only on success, because a refused command promises nothing about
        // w.
        if (c.rc == 0) {
            EXPECT_EQ(words(w), c.words) << c.cmd;
        }
    }
    // The path and 62 more words make argc 63, the most that is accepted; one further word gives
    // -E2BIG.
    std::string many = "/bin/a";
    for (int i = 0; i < 62; i++)
        many += " w";
    svcs::CmdWords w;
    EXPECT_EQ(svcs::split_command(many.c_str(), &w), 0);
    EXPECT_EQ(w.argc, 63);
    EXPECT_EQ(svcs::split_command((many + " w").c_str(), &w), -E2BIG);
}

// Builds a record of 104 head bytes, the command and its NUL, so "/bin/a" takes 111 bytes. Filling
// with 'n' leaves the name without a terminator. A size_field of 0 means the true size; another
// value makes the head disagree with the buffer.
std::vector<unsigned char> record(const std::string &cmd, int32_t size_field = 0)
{
    std::vector<unsigned char> b(sizeof(svinfo) + cmd.size() + 1, 'n');
    auto &r = *reinterpret_cast<svinfo *>(b.data());
    r.size = size_field ? size_field : (int32_t)b.size();
    memcpy(r.cmd, cmd.c_str(), cmd.size() + 1);
    return b;
}

TEST(CheckRecord, SizeBoundsAndTermination)
{
    auto ok = record("/bin/a");
    EXPECT_TRUE(svcs::check_record(ok.data(), (int32_t)ok.size()));
    // The name arrived as 65 letters 'n', so a length of 64 shows that check_record itself wrote a
    // NUL into its last byte.
    EXPECT_EQ(strlen(reinterpret_cast<svinfo *>(ok.data())->name), (size_t)SVINFO_NAME_MAX);

    auto stop = record("");
    // 105 is the size with an empty command: the 104-byte head and one NUL.
    EXPECT_TRUE(svcs::check_record(stop.data(), 105));

    auto unterminated = record("/bin/a");
    // The last byte is the command's NUL. The size field still matches, so only the missing
    // terminator can cause the refusal.
    unterminated.back() = 'x';
    EXPECT_FALSE(svcs::check_record(unterminated.data(), (int32_t)unterminated.size()));

    auto lying = record("/bin/a", 200);
    EXPECT_FALSE(svcs::check_record(lying.data(), (int32_t)lying.size()));

    auto longest = record(std::string(SVINFO_CMD_MAX, 'c'));
    EXPECT_TRUE(svcs::check_record(longest.data(), (int32_t)longest.size()));
    auto longer = record(std::string(SVINFO_CMD_MAX + 1, 'c'));
    EXPECT_FALSE(svcs::check_record(longer.data(), (int32_t)longer.size()));
}

vk_service_id_t node_id(unsigned nid, unsigned type)
{
    vk_service_id_t id{};
    id.svid_node.vk_node_s._node_id = nid & 0xffff;
    id.svid_node.vk_node_s._node_type = type;
    return id;
}

// Lays out a 4-byte count followed by 16-byte ids; two ids give an ev_len of 36. The count is
// passed separately from ids so that a case can make the two disagree.
vk_event_t shutdown_event(int32_t count, const std::vector<vk_service_id_t> &ids)
{
    vk_event_t ev{};
    ev.ev_id = ec_ryk_shutdown;
    memcpy(ev.ev_data, &count, 4);
    for (size_t i = 0; i < ids.size(); i++)
        memcpy(ev.ev_data + 4 + 16 * i, &ids[i], 16);
    ev.ev_len = (int32_t)(4 + 16 * ids.size());
    return ev;
}

TEST(ShutdownSelects, Table)
{
    // on7 is the expected answer for node 7: 1 for selected, 0 for not selected, -1 when the count
    // is zero. word and count differ where the upper bytes are dropped: 257 is stored as 01 01 00
    // 00, so its first byte gives 1.
    struct {
        const char *what;
        int32_t word; // the 4 bytes the sender puts before the ids
        std::vector<vk_service_id_t> ids;
        int on7;
        int count; // what the event's first byte says
    } cases[] = {
        {"this node", 1, {node_id(7, rt_node)}, 1, 1},
        {"another node", 1, {node_id(8, rt_node)}, 0, 1},
        {"the whole system", 1, {node_id(0, rt_smw)}, 1, 1},
        {"an smw that is not the system", 1, {node_id(3, rt_smw)}, 0, 1},
        // The first node id decides: a later one does not add its node.
        {"this node after another", 2, {node_id(8, rt_node), node_id(7, rt_node)}, 0, 2},
        {"the system after an smw", 2, {node_id(2, rt_smw), node_id(0, rt_smw)}, 0, 2},
        {"the system after another node", 2, {node_id(8, rt_node), node_id(0, rt_smw)}, 0, 2},
        {"this node after an smw", 2, {node_id(3, rt_smw), node_id(7, rt_node)}, 0, 2},
        {"this node first", 2, {node_id(7, rt_node), node_id(8, rt_node)}, 1, 2},
        {"other node types are skipped", 2, {node_id(7, rt_l0), node_id(7, rt_cage)}, 0, 2},
        {"this node after skipped types",
         3,
         {node_id(8, rt_l0), node_id(8, rt_cage), node_id(7, rt_node)},
         1,
         3},
        {"an id past the count", 1, {node_id(8, rt_node), node_id(7, rt_node)}, 0, 1},
        {"a count of nothing", 0, {node_id(7, rt_node)}, -1, 0},
        // Only the first byte counts, and it is signed.
        {"a count of 256 is none", 256, {node_id(7, rt_node)}, -1, 0},
        {"a count of 257 is one", 257, {node_id(7, rt_node)}, 1, 1},
        {"a negative count names nothing", -1, {node_id(7, rt_node)}, 0, -1},
        {"a count byte of 0x80", 0x80, {node_id(7, rt_node)}, 0, -128},
    };
    for (const auto &c : cases) {
        // No case expects 99, so a call that leaves count unset fails the check below.
        int count = 99;
        EXPECT_EQ(svcs::shutdown_selects(shutdown_event(c.word, c.ids), 7, &count), c.on7)
            << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    // A count larger than the event holds reads only what is there (the
    // zero bytes after it would name node 0).
    vk_event_t big = shutdown_event(100, {node_id(8, rt_l0)});
    int count;
    // The only id has a type that is skipped, so the search does not stop there, and asking about
    // node 0 makes a read beyond ev_len show up as 1.
    EXPECT_EQ(svcs::shutdown_selects(big, 0, &count), 0);
    EXPECT_EQ(count, 100);
}

} // namespace
