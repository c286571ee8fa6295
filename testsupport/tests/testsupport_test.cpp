// The runner and the temporary directory are what other tests trust to
// bound and clean up after them.
#include <testsupport/child.h>
#include <testsupport/temp_dir.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace
{

using namespace std::chrono_literals;

TEST(RunChild, CapturesOutputAndStatus)
{
    auto r = testsupport::run_child("/bin/sh", {"sh", "-c", "cat; echo err >&2; exit 3"}, "in\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "in\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(testsupport::run_child("/nonexistent", {"x"}).status, 127);
    EXPECT_EQ(testsupport::run_child("/bin/sh", {"sh", "-c", "kill -TERM $$"}).status,
              128 + SIGTERM);
}

TEST(RunChild, DeadlineKillsTheChildAndWhatItStarted)
{
    testsupport::TempDir dir;
    auto mark = dir.path() / "late";
    auto start = std::chrono::steady_clock::now();
    // The grandchild would write the mark after the deadline, were it not killed with the group.
    auto r = testsupport::run_child(
        "/bin/sh", {"sh", "-c", "(sleep 1; touch " + mark.string() + ") & sleep 30"}, "", 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(TempDir, GoesWithEverythingInIt)
{
    std::filesystem::path p;
    {
        testsupport::TempDir dir("tstest");
        p = dir.path();
        dir.write("a/b/c", "text");
        EXPECT_EQ(dir.read("a/b/c"), "text");
        EXPECT_EQ(p.filename().string().rfind("tstest-", 0), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(p));
}

} // namespace
