/* The placement file: its bytes as laid down, the reader's view of them, and what either refuses.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apinfo.h"
#include "lz.h"
#include "placement.h"
#include "zllog.h"

namespace fs = std::filesystem;

namespace
{

/* Little-endian bytes written down field by field from the file format. */
struct Bytes {
    // The appending methods return the object itself, so that a file can be written as one chain
    // in the order of its fields.
    std::string s;
    Bytes &u64(uint64_t v)
    {
        // The lowest byte goes first whatever the byte order of the host: 200 becomes C8 followed
        // by seven zero bytes.
        for (int i = 0; i < 8; i++)
            s += static_cast<char>(v >> (8 * i));
        return *this;
    }
    Bytes &i32(int32_t v)
    {
        for (int i = 0; i < 4; i++)
            s += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
        return *this;
    }
    Bytes &ip(const char *dotted)
    {
        in_addr a;
        inet_pton(AF_INET, dotted, &a);
        s.append(reinterpret_cast<const char *>(&a), 4);
        return *this;
    }
    Bytes &i32s(std::initializer_list<int32_t> v)
    {
        for (int32_t x : v)
            i32(x);
        return *this;
    }
};

class Placement : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The directory must be there before a placement file can be created in it.
        fs::create_directories(root_.path() / "var/spool/zorl");
        zlLog.toStdout = 1;
    }
    void TearDown() override { freeApInfo(ap_); }

    /* This node's record of a launch of the given lists, as the launch handler leaves it. */
    struct apInfo *app(uint64_t apid, std::vector<int> nid, std::vector<int> cmd,
                       std::vector<int> cpus)
    {
        // Takes the place of the previous record without freeing it; a test that calls app() twice
        // frees the first one in between.
        ap_ = newApInfo();
        ap_->apid = apid;
        XMLRPC_REQUEST m = lz_createMsg("launch");
        int f;
        lz_setIntArray(m, "pe_nid", nid.data(), static_cast<int>(nid.size()), &f);
        lz_setIntArray(m, "pe_cmd", cmd.data(), static_cast<int>(cmd.size()), &f);
        lz_setIntArray(m, "pe_cpus", cpus.data(), static_cast<int>(cpus.size()), &f);
        /* As received: the request the shepherd holds was parsed from the wire. */
        int len = 0;
        char *xml = lz_msgToXML(m, &len);
        lz_freeMsg(m);
        ap_->launchReq = lz_parseMsg(xml, len);
        free(xml);
        ap_->totalPEs = static_cast<int>(nid.size());
        ap_->controllerNid = 3;
        ap_->peer.sin_family = AF_INET;
        inet_pton(AF_INET, "127.1.0.3", &ap_->peer.sin_addr);
        return ap_;
    }
    std::string file(uint64_t apid)
    {
        return root_.read("var/spool/zorl/places" + std::to_string(apid));
    }
    // The name as the reader is given it, without the test root; file() reads the same file
    // through root_.
    std::string path(uint64_t apid) { return "/var/spool/zorl/places" + std::to_string(apid); }

    testsupport::NodeRoot root_;
    struct apInfo *ap_ = nullptr;
};

TEST_F(Placement, NodeWithOneBranchWritesTheLaidDownBytes)
{
    // PEs 0 and 1 are on node 10 with command 0, PEs 2 and 3 on node 11 with command 1. This
    // record is node 10's, so node 11 is its one branch.
    struct apInfo *ap = app(77, {10, 10, 11, 11}, {0, 0, 1, 1}, {1, 2, 1, 2});
    ap->firstPeHere = 0;
    ap->pesHere = 2;
    ap->peWidth = 1;
    ap->cmdIndex = 0;
    ap->branch[0] = {11, 9, 2, 2, 0, 0, 0, 0, 0, {}};
    ap->branch[0].addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.1.0.11", &ap->branch[0].addr.sin_addr);
    ASSERT_EQ(writePlacementFile(ap), 0);

    Bytes want;
    // The header takes 136 bytes, so the four nids start at 136 and end at 152. Four branch arrays
    // of one entry follow at 152, 156, 160 and 164, then four command arrays of two entries at
    // 168, 176, 184 and 192. The last one ends at 200, the size in the first field.
    want.u64(200).u64(77).i32(3).ip("127.1.0.3").i32s({0, 2, 3, 1, 0, 4}).u64(136).i32(1).i32(0);
    want.u64(152).u64(156).u64(160).u64(164).i32(2).i32(0).u64(168).u64(176).u64(184).u64(192);
    want.i32s({10, 10, 11, 11}).i32s({11, 2, 2}).ip("127.1.0.11");
    want.i32s({0, 2}).i32s({2, 2}).i32s({2, 2}).i32s({1, 1});
    EXPECT_EQ(file(77), want.s);
    EXPECT_EQ(fs::status(root_.path() / "var/spool/zorl/places77").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    struct placeInfo p;
    ASSERT_EQ(readPlacementFile(path(77).c_str(), &p), 0);
    EXPECT_EQ(p.hdr.numTargets, 1);
    EXPECT_EQ(p.targetNid[0], 11);
    EXPECT_EQ(p.targetPe[0], 2);
    EXPECT_EQ(p.targetLen[0], 2);
    EXPECT_EQ(p.targetIp[0], ap->branch[0].addr.sin_addr.s_addr);
    EXPECT_EQ(std::vector<int>(p.nids, p.nids + 4), (std::vector<int>{10, 10, 11, 11}));
    EXPECT_EQ(std::vector<int>(p.perNode, p.perNode + 2), (std::vector<int>{2, 2}));
    freePlaceInfo(&p);
}

TEST_F(Placement, LeafHasNoBranchArraysAndItsCommandsFollowTheNids)
{
    // The same launch seen from node 11, which has PEs 2 and 3 and nobody below it.
    struct apInfo *ap = app(78, {10, 10, 11, 11}, {0, 0, 1, 1}, {1, 2, 1, 2});
    ap->firstPeHere = 2;
    ap->pesHere = 2;
    ap->peWidth = 1;
    ap->cmdIndex = 1;
    ASSERT_EQ(writePlacementFile(ap), 0);

    Bytes want;
    // Without a branch the four branch offsets are 0 and their 16 bytes drop out, so the command
    // arrays start at 152, right behind the nids, and the size falls from 200 to 184.
    want.u64(184).u64(78).i32(3).ip("127.1.0.3").i32s({2, 2, 3, 1, 1, 4}).u64(136).i32(0).i32(0);
    want.u64(0).u64(0).u64(0).u64(0).i32(2).i32(0).u64(152).u64(160).u64(168).u64(176);
    want.i32s({10, 10, 11, 11}).i32s({0, 2}).i32s({2, 2}).i32s({2, 2}).i32s({1, 1});
    EXPECT_EQ(file(78), want.s);
}

TEST_F(Placement, CommandRunsAreCountedNotDistinctValues)
{
    // Command 0 comes back after command 1, which makes three runs out of two commands. Slot 0
    // holds the start of its later run, PE 2, and a count of 2 that covers both runs; slot 2
    // belongs to no command and stays 0.
    struct apInfo *ap = app(79, {5, 5, 5}, {0, 1, 0}, {1, 1, 3});
    ap->pesHere = 3;
    ASSERT_EQ(writePlacementFile(ap), 0);
    struct placeInfo p;
    ASSERT_EQ(readPlacementFile(path(79).c_str(), &p), 0);
    ASSERT_EQ(p.hdr.numCmds, 3);
    EXPECT_EQ(std::vector<int>(p.startPe, p.startPe + 3), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(std::vector<int>(p.numPes, p.numPes + 3), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(std::vector<int>(p.depth, p.depth + 3), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(p.hdr.cpus, 3);
    freePlaceInfo(&p);
}

TEST_F(Placement, RefusesACommandIndexWithoutASlotAndAnExistingFile)
{
    // Two runs give slots 0 and 1, so command 3 has nowhere to go. The refusal must not leave a
    // file behind.
    struct apInfo *ap = app(80, {5, 6}, {0, 3}, {1, 1});
    EXPECT_EQ(writePlacementFile(ap), -1);
    EXPECT_FALSE(fs::exists(root_.path() / "var/spool/zorl/places80"));
    freeApInfo(ap_);

    ap = app(81, {5, 6}, {0, 1}, {1, 1});
    // A file that is already there must make the write fail with its contents untouched.
    root_.write("var/spool/zorl/places81", "earlier");
    EXPECT_EQ(writePlacementFile(ap), -1);
    EXPECT_EQ(file(81), "earlier");
}

TEST_F(Placement, ReaderRefusesUnfinishedAndInconsistentFiles)
{
    struct apInfo *ap = app(82, {5, 5}, {0, 0}, {1, 1});
    ASSERT_EQ(writePlacementFile(ap), 0);
    const std::string good = file(82);

    // Byte 48 holds the offset of the nid list. A header in which it is still zero counts as not
    // yet finished, and the reader reports EAGAIN, apart from the EINVAL it gives for damage.
    std::string unfinished = good.substr(0, 136);
    memset(&unfinished[48], 0, 8);
    std::string tooManyPes = good;
    // The low byte of the PE count: 100 nids of 4 bytes from offset 136 would end at 536, far past
    // the end of this small file.
    tooManyPes[44] = 100;
    std::string offsetOutside = good;
    // The low byte of the first command array's offset. It moves from 144 to 240, while the file
    // is 160 bytes long.
    offsetOutside[104] = static_cast<char>(0xF0);
    struct Case {
        const char *name;
        std::string bytes;
        int err;
    } cases[] = {
        {"header only, offsets zero", unfinished, EAGAIN},
        {"cut short", good.substr(0, good.size() - 4), EINVAL},
        {"shorter than a header", good.substr(0, 100), EINVAL},
        {"nid list past the end", tooManyPes, EINVAL},
        {"command array past the end", offsetOutside, EINVAL},
    };
    for (const auto &c : cases) {
        root_.write("var/spool/zorl/bad", c.bytes);
        // Left uninitialised on purpose of the last check: the reader itself has to set buf to
        // null when it fails.
        struct placeInfo p;
        // Cleared so that a value left from the previous case can't pass for this one's.
        errno = 0;
        EXPECT_EQ(readPlacementFile("/var/spool/zorl/bad", &p), -1) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(p.buf, nullptr) << c.name;
    }
}

} // namespace
