// The runner and the temporary directory are what other tests trust to
// bound and clean up after them.
#include <testsupport/child.h>
#include <testsupport/temp_dir.h>
#include <testsupport/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    auto mark = dir.path() / "late", pidfile = dir.path() / "pid";
    auto start = std::chrono::steady_clock::now();
    // The grandchild would write the mark after the deadline, were it not killed with the group.
    auto r = testsupport::run_child("/bin/sh",
                                    {"sh", "-c",
                                     "sh -c 'echo $$ > " + pidfile.string() + "; sleep 1; touch " +
                                         mark.string() + "' & sleep 30"},
                                    "", 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Dead (or a zombie left to whoever adopted it), it writes nothing more;
    // without its pid it was killed before it began.
    pid_t grandchild = atoi(dir.read("pid").c_str());
    EXPECT_TRUE(grandchild <= 0 || testsupport::wait_until([&] {
                    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
                    std::string pid, comm, state;
                    return !(stat >> pid >> comm >> state) || state == "Z";
                }));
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
