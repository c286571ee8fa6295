/*
 * Checks the list of application records and its lookups by application id, shepherd pid, peer
 * address and tool pid, along with the bit counter. The list tests build their records through a
 * List on the stack, which links each new record at the head and, when it goes out of scope,
 * unlinks and frees those still linked. A test that unlinks a record by hand must therefore free
 * it too.
 */
#include "apinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace
{

TEST(ApInfo, FreshRecordDefaults)
{
    apInfo *ap = newApInfo();
    ASSERT_NE(ap, nullptr);
    for (const auto &b : ap->branch) {
        EXPECT_EQ(b.targ, -1);
        EXPECT_EQ(b.fd, -1);
    }
    EXPECT_EQ(ap->uid, -1);
    EXPECT_EQ(ap->controlFd, -1);
    EXPECT_EQ(ap->comBlockIx, -1);
    EXPECT_EQ(ap->pipeFd, -1);
    EXPECT_EQ(ap->apid, 0u);
    freeApInfo(ap);
}

struct List {
    apInfoList head{};
    ~List()
    {
        // Unlinking moves head.first on to the next record, which is what ends the loop, so it has
        // to come before the free.
        while (head.first) {
            apInfo *ap = head.first;
            unlinkApInfo(ap);
            freeApInfo(ap);
        }
    }
    apInfo *add(uint64_t apid, int shepherd = 0, const char *addr = "10.0.0.1", int port = 700)
    {
        apInfo *ap = newApInfo();
        ap->apid = apid;
        ap->shepherdPid = shepherd;
        ap->peer.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &ap->peer.sin_addr);
        ap->peer.sin_port = htons(port);
        linkApInfo(&head, ap);
        return ap;
    }
};

TEST(ApInfo, ListLinksAndLookups)
{
    List l;
    apInfo *a = l.add(1, 100);
    apInfo *b = l.add(2, 200, "10.0.0.2", 701);
    apInfo *c = l.add(3, 300);
    // New records go in at the head, so the list reads 3, 2, 1.
    EXPECT_EQ(l.head.first, c);
    EXPECT_EQ(findApInfo(&l.head, 2), b);
    EXPECT_EQ(findApInfo(&l.head, 9), nullptr);
    EXPECT_EQ(findApInfoByShepherd(&l.head, 100), a);
    EXPECT_EQ(findApInfoByShepherd(&l.head, 5), nullptr);

    unlinkApInfo(b);
    EXPECT_EQ(findApInfo(&l.head, 2), nullptr);
    EXPECT_EQ(c->next, a);
    unlinkApInfo(c);
    EXPECT_EQ(l.head.first, a);
    freeApInfo(b);
    freeApInfo(c);
}

TEST(ApInfo, PeerMatchNeedsAddressAndPort)
{
    List l;
    apInfo *a = l.add(0, 0, "10.0.0.1", 700);
    sockaddr_in peer{};
    inet_pton(AF_INET, "10.0.0.1", &peer.sin_addr);
    peer.sin_port = htons(700);
    EXPECT_EQ(findApInfoByPeer(&l.head, &peer), a);
    peer.sin_port = htons(701);
    EXPECT_EQ(findApInfoByPeer(&l.head, &peer), nullptr);
    inet_pton(AF_INET, "10.0.0.2", &peer.sin_addr);
    // With port 700 back in place, only the address differs, so this miss comes from the address
    // alone.
    peer.sin_port = htons(700);
    EXPECT_EQ(findApInfoByPeer(&l.head, &peer), nullptr);
}

TEST(ApInfo, ToolLookupClearsTheFirstMatchOnly)
{
    List l;
    apInfo *a = l.add(7);
    a->toolCap = 4;
    a->tool = static_cast<toolInfo *>(calloc(a->toolCap, sizeof(toolInfo)));
    a->tool[3].pid = 55; /* beyond the entries in use: every slot up to the capacity counts */
    a->tool[1].cmd = strdup("gdbserver");
    EXPECT_EQ(findApInfoByTool(&l.head, 55), 7u);
    EXPECT_EQ(a->tool[3].pid, 0);
    EXPECT_EQ(findApInfoByTool(&l.head, 55), 0u);
    // The calloc'ed slots have pid 0 as well, so a lookup of 0 must not take an empty slot for a
    // match and return 7.
    EXPECT_EQ(findApInfoByTool(&l.head, 0), 0u);
}

TEST(ApInfo, BitCount)
{
    EXPECT_EQ(bitCount(0xFF, 8), 8);
    // 0x1FF has nine bits set; the width of 8 leaves out the top one.
    EXPECT_EQ(bitCount(0x1FF, 8), 8);
    EXPECT_EQ(bitCount(0x5, 8), 2);
    EXPECT_EQ(bitCount(0xFFFFFFFF, 32), 32);
    EXPECT_EQ(bitCount(0, 8), 0);
}

} // namespace
