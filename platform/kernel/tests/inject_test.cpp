/*
 * Arms one named point to skip one call and fail the next two, and checks that another point is
 * counted but left alone.
 */
#include "nk/inject.h"

#include <gtest/gtest.h>

TEST(Inject, FailsExactlyTheCallsAsked)
{
    nk::InjectScope s("kmalloc", 2, 1);
    bool seen[5];
    for (bool &b : seen)
        b = nk::inject_should_fail("kmalloc");
    EXPECT_FALSE(seen[0]);
    EXPECT_TRUE(seen[1]);
    EXPECT_TRUE(seen[2]);
    EXPECT_FALSE(seen[3]);
    EXPECT_FALSE(seen[4]);
    EXPECT_FALSE(nk::inject_should_fail("vmalloc"));
    EXPECT_EQ(nk::inject_calls("kmalloc"), 5u);
    EXPECT_EQ(nk::inject_calls("vmalloc"), 1u);
}
