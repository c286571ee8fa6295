#include "hostidle/hostidle.h"

#include <gtest/gtest.h>

namespace
{

struct Case {
    unsigned runnable, cores;
    bool poll;
};

TEST(HostIdle, PollsOnlyWhileACoreIsIdle)
{
    const Case cases[] = {
        {1, 8, true},     // a quiet host: the caller alone
        {7, 8, true},     // one core still free
        {8, 8, false},    // every core taken
        {9, 8, false},    // more runnable than cores
        {2100, 8, false}, // hundreds of nodes on eight cores
        {1, 1, false},    // one core: the caller is the one runnable thread
        {0, 0, false},    // no cores known
    };
    for (const Case &c : cases)
        EXPECT_EQ(hostidle::may_poll(c.runnable, c.cores), c.poll)
            << c.runnable << " runnable on " << c.cores << " cores";
}

TEST(HostIdle, ReadsTheRunnableCount)
{
    unsigned r = 0;
    EXPECT_TRUE(hostidle::parse_loadavg("0.52 0.58 0.59 3/1234 5678\n", &r));
    EXPECT_EQ(r, 3u);
    EXPECT_TRUE(hostidle::parse_loadavg("2100.00 1800.13 900.00 2117/40000 99", &r));
    EXPECT_EQ(r, 2117u);
    for (const char *bad :
         {"", "0.52 0.58", "0.52 0.58 0.59 x/1", "0.52 0.58 0.59 3 1", "garbage"}) {
        r = 77;
        EXPECT_FALSE(hostidle::parse_loadavg(bad, &r)) << bad;
        EXPECT_EQ(r, 77u);
    }
}

} // namespace
