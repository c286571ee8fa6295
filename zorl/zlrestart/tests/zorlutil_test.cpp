/* The restart helper's reading of a placement file, whole or broken. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"
#include "zorlutil.h"

namespace
{

/* A placement file for apid 21: 3 PEs, 2 targets, 1 command. */
std::string placement(const std::function<void(placeHeader &)> &edit = nullptr, bool cmds = true)
{
    placeHeader h{};
    h.apid = 21;
    h.totalPes = 3;
    h.numTargets = 2;
    h.numCmds = cmds ? 1 : 0;
    std::vector<int32_t> arrays = {5,
                                   6,
                                   7,
                                   /* nids */ 6,
                                   7,
                                   /* target nids */ 1,
                                   2,
                                   /* first PEs */ 1,
                                   1,
                                   /* lengths */ 0x0601017f,
                                   0x0701017f /* addresses */};
    if (cmds)
        arrays.insert(arrays.end(), {0, 3, 1, 1});
    uint64_t at = sizeof h;
    // Hands out offsets in the order the values stand in the arrays list. The nids begin right
    // after the header, the target arrays at 12, 20, 28 and 36 bytes past it, and the four command
    // arrays at 44, 48, 52 and 56. The total is the header plus 60, or plus 44 without commands.
    auto place = [&](int n) {
        uint64_t off = at;
        at += static_cast<uint64_t>(n) * 4;
        return off;
    };
    h.offNidList = place(3);
    h.offTargetNid = place(2);
    h.offTargetPe = place(2);
    h.offTargetLen = place(2);
    h.offTargetIp = place(2);
    if (cmds) {
        h.offStartPe = place(1);
        h.offNumPes = place(1);
        h.offPerNode = place(1);
        h.offDepth = place(1);
    }
    h.totLength = at;
    // The edit comes after the layout is complete, so a case can spoil one field while the rest of
    // the file stays consistent.
    if (edit)
        edit(h);
    std::string file(reinterpret_cast<const char *>(&h), sizeof h);
    file.append(reinterpret_cast<const char *>(arrays.data()), arrays.size() * 4);
    return file;
}

// Owns the nine arrays the reader hands out and releases them with free. They start as null, so
// none() can tell whether a refused read has left anything behind.
struct Outs {
    int32_t *a[9] = {};
    ~Outs()
    {
        for (auto *p : a)
            free(p);
    }
    int read(uint64_t apid, placeHeader *h)
    {
        return zorl_get_placement_info(apid, h, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6],
                                       &a[7], &a[8]);
    }
    bool none() const
    {
        for (auto *p : a)
            if (p)
                return false;
        return true;
    }
};

class Reader : public ::testing::Test
{
  protected:
    void put(const std::string &bytes) { root_.write("var/spool/zorl/places21", bytes); }
    testsupport::NodeRoot root_;
};

TEST_F(Reader, WholeFileGivesEveryArray)
{
    put(placement());
    placeHeader h{};
    Outs o;
    ASSERT_EQ(o.read(21, &h), 1);
    EXPECT_EQ(h.numTargets, 2);
    // The entries are picked from different arrays and positions: the third nid, the second
    // target's nid, the first target's address and the single command's PE count. An offset that
    // is off by one array or one element shows up.
    EXPECT_EQ(o.a[0][2], 7);
    EXPECT_EQ(o.a[1][1], 7);
    EXPECT_EQ(static_cast<uint32_t>(o.a[4][0]), 0x0601017fu);
    EXPECT_EQ(o.a[6][0], 3);

    placeHeader only{};
    EXPECT_EQ(zorl_get_placement_info(21, &only, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
              1)
        << "the header alone, as the restart helper asks";
    EXPECT_EQ(only.totalPes, 3);

    put(placement(nullptr, false));
    Outs n;
    ASSERT_EQ(n.read(21, &h), 1);
    EXPECT_NE(n.a[4], nullptr);
    EXPECT_EQ(n.a[5], nullptr) << "no commands leaves the per-command arrays none";
    EXPECT_EQ(n.a[8], nullptr);
}

TEST_F(Reader, BrokenFilesAreRefusedWithNothingHandedOut)
{
    std::string whole = placement();
    // The offset 1 << 20 lies far beyond the small file, and 1 << 28 PEs would need a gigabyte of
    // nids. The offset ~0ull - 3 is the hard one: adding the 12 bytes of the nid list wraps it
    // round to 8, which would pass a plain comparison with the file's length. The request for
    // application 22 must fail although a whole file for 21 is there.
    struct Case {
        const char *name;
        std::string bytes; /* empty: no file */
        uint64_t apid;
    } cases[] = {
        {"no file", "", 21},
        {"another application's", whole, 22},
        {"shorter than a header", whole.substr(0, 100), 21},
        {"cut inside the arrays", whole.substr(0, whole.size() - 4), 21},
        {"an offset past the end", placement([](placeHeader &h) { h.offDepth = 1 << 20; }), 21},
        {"a count past the end", placement([](placeHeader &h) { h.totalPes = 1 << 28; }), 21},
        {"a count that wraps", placement([](placeHeader &h) { h.offNidList = ~0ull - 3; }), 21},
        {"negative targets", placement([](placeHeader &h) { h.numTargets = -1; }), 21},
    };
    for (const auto &c : cases) {
        // Removed before each case, so that the one without bytes really has no file and doesn't
        // read what the case before it left.
        unlink((root_.path() / "var/spool/zorl/places21").c_str());
        if (!c.bytes.empty())
            put(c.bytes);
        placeHeader h{};
        // A marker value: if a refused read had touched the caller's header, 99 would be gone.
        h.apid = 99;
        Outs o;
        EXPECT_EQ(o.read(c.apid, &h), -1) << c.name;
        EXPECT_TRUE(o.none()) << c.name;
        EXPECT_EQ(h.apid, 99u) << c.name << ": the header is written only for a good file";
    }
}

} // namespace
