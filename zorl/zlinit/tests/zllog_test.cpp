/*
 * Runs the logger in forked children and judges it by what they leave behind: a wait status, the
 * captured standard output and the files under var/log/zorl in a temporary root. A case hands
 * inChild a body that sets zlLog's fields and usually the fake clock before it logs, and the
 * parent reads the results once the child has ended. Since fork copies memory, what a body changes
 * in zlLog or clockNow reaches neither the parent nor the next child.
 */
#include "zllog.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

time_t clockNow;
time_t fakeClock()
{
    return clockNow;
}

// tm_year counts from 1900 and tm_mon from 0, so at(0, 5, 10, 11, 12) falls on the 5th of January
// and shows up as 0105 in a file name. timegm reads the fields as UTC, which matches the TZ set in
// inChild; otherwise the expected times would shift with the machine's zone.
time_t at(int mon, int mday, int h, int m, int s)
{
    struct tm tm {
    };
    tm.tm_year = 126;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return timegm(&tm);
}

std::string slurp(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1))
        n++;
    return n;
}

/*
 * The facility takes over standard output and ends processes, so every case runs
 * in a child whose standard output goes to a file.
 */
class Log : public ::testing::Test
{
  protected:
    testsupport::TempDir dir{"zllog"};
    fs::path root = dir.path();
    fs::path out = root / "stdout";
    void SetUp() override { fs::create_directories(root / "var/log"); }

    int inChild(const std::function<void()> &body)
    {
        // Text still buffered here would be copied into the child and end up in its captured
        // output as well.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TZ", "UTC", 1);
            tzset();
            setenv("SIMNODE_ROOT", root.c_str(), 1);
            // O_TRUNC gives a second child in the same test an empty file, so earlier output must
            // be read before the next inChild.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            close(fd);
            zlLog.now = fakeClock;
            zlLog.progName = "zlinit";
            body();
            // _exit skips stdio's flushing, along with the exit handlers inherited from the test
            // program, so the buffers are written out by hand first.
            fflush(nullptr);
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(Log, StdoutLinesAndBanner)
{
    int status = inChild([] {
        zlLog.toStdout = 1;
        clockNow = at(0, 5, 10, 11, 12);
        logMsg("before the nid\n");
        zlLog.nid = 42;
        LOG("hello %d\n", 5);
        // With func cleared, the line carries the nid and the time but no function name.
        zlLog.func = nullptr;
        zlLog.err = 0;
        logMsg("plain\n");
        LOGERR(ENOENT, "open %s\n", "x");
        clockNow = at(0, 6, 0, 0, 1);
        LOG("next day\n");
    });
    ASSERT_EQ(status, 0);
    std::string s = slurp(out);
    // Position 0 shows that nothing precedes the first line: with no nid set it prints as -0001,
    // and the banner waits until a nid is known.
    EXPECT_EQ(s.find("-0001 10:11:12: before the nid\n"), 0u) << s;
    EXPECT_EQ(count(s, "*** NID 42: zlinit build: "), 1) << s;
    EXPECT_EQ(count(s, " stdout log\n"), 1);
    EXPECT_NE(s.find("00042 10:11:12 ...operator():"), std::string::npos) << s;
    EXPECT_NE(s.find("]: hello 5\n"), std::string::npos) << s;
    EXPECT_NE(s.find("00042 10:11:12: plain\n"), std::string::npos) << s;
    EXPECT_NE(s.find("]: open x: No such file or directory\n00042"), std::string::npos) << s;
    EXPECT_NE(s.find("00042 00:00:01 ...operator():"), std::string::npos) << s;
    EXPECT_FALSE(fs::exists(root / "var/log/zorl"));
}

TEST_F(Log, DailyFileSwitchesAtMidnight)
{
    int status = inChild([] {
        zlLog.nid = 7;
        zlLog.port = 6070;
        clockNow = at(0, 5, 23, 59, 59);
        LOG("last of the day\n");
        // Plain printf output must land in the log file too, which shows that standard output
        // itself has been redirected.
        printf("printed\n");
        clockNow = at(0, 6, 0, 0, 1);
        LOG("first of the next\n");
    });
    ASSERT_EQ(status, 0);
    // The name is made of zlinit, port 6070, month and day 0105, and the nid in five digits.
    fs::path day1 = root / "var/log/zorl/zlinit60700105.00007";
    fs::path day2 = root / "var/log/zorl/zlinit60700106.00007";
    std::string first = slurp(day1), second = slurp(day2), console = slurp(out);
    EXPECT_NE(console.find("7 23:59:59: Switching pid "), std::string::npos) << console;
    EXPECT_NE(console.find(" to log file " + day1.string() + "\n"), std::string::npos) << console;
    EXPECT_NE(first.find("*** zlinit opening log file " + day1.string() + " pid "),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("*** zlinit build: "), std::string::npos);
    EXPECT_NE(first.find("]: last of the day\n"), std::string::npos) << first;
    EXPECT_NE(first.find("printed\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Switching pid "), std::string::npos) << first;
    EXPECT_NE(first.find(" to log file " + day2.string()), std::string::npos) << first;
    EXPECT_NE(second.find("]: first of the next\n"), std::string::npos) << second;
    EXPECT_EQ(first.find("first of the next"), std::string::npos);
    EXPECT_EQ(fs::status(day1).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST_F(Log, ApplicationProcessKeepsItsFile)
{
    int status = inChild([] {
        zlLog.nid = 7;
        clockNow = at(2, 1, 12, 0, 0);
        LOG("daemon\n");
        // With an apid set, a new day no longer opens a new file: the line of March 2 goes to the
        // 0301 file.
        zlLog.apid = 99;
        clockNow = at(2, 2, 12, 0, 0);
        LOG("shepherd\n");
    });
    ASSERT_EQ(status, 0);
    EXPECT_NE(slurp(root / "var/log/zorl/zlinit0301.00007").find("]: shepherd\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root / "var/log/zorl/zlinit0302.00007"));
}

TEST_F(Log, FatalForms)
{
    int stop = inChild([] {
        zlLog.toStdout = 1;
        zlLog.nid = 3;
        STOP("no way on %d\n", 1);
    });
    EXPECT_TRUE(WIFEXITED(stop) && WEXITSTATUS(stop) == 9);
    EXPECT_NE(slurp(out).find("STOP: 00003 "), std::string::npos) << slurp(out);
    int panic = inChild([] {
        signal(SIGABRT, SIG_DFL);
        zlLog.toStdout = 1;
        zlLog.nid = 3;
        PANIC("No memory\n");
    });
    EXPECT_TRUE(WIFSIGNALED(panic) && WTERMSIG(panic) == SIGABRT);
    EXPECT_NE(slurp(out).find("PANIC: 00003 "), std::string::npos);
    EXPECT_NE(slurp(out).find("]: No memory\n"), std::string::npos);
}

TEST_F(Log, MissingLogDirectoryParentEndsTheProcess)
{
    fs::remove_all(root / "var/log");
    int status = inChild([] {
        zlLog.nid = 3;
        LOG("x\n");
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // The logger makes the zorl directory but not its parents, and the message names the path
    // without the simulated root.
    EXPECT_NE(slurp(out).find("Cannot create /var/log/zorl No such file or directory\n"),
              std::string::npos);
}

TEST_F(Log, LongLinesFromConcurrentProcessesStayWhole)
{
    constexpr int kProcs = 4, kLines = 100, kLen = 6000;
    int status = inChild([] {
        zlLog.nid = 5;
        clockNow = at(4, 1, 8, 0, 0);
        // Opens the file before the forks, so that the children write through one inherited
        // descriptor.
        LOG("start\n");
        std::vector<pid_t> kids;
        for (int p = 0; p < kProcs; p++) {
            pid_t pid = fork();
            if (pid == 0) {
                std::string body(kLen, static_cast<char>('a' + p));
                for (int i = 0; i < kLines; i++)
                    LOG("<%s>\n", body.c_str());
                // _exit drops unflushed text, so the final count of 400 also shows that each LOG
                // had written its line out.
                _exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t k : kids)
            waitpid(k, nullptr, 0);
    });
    ASSERT_EQ(status, 0);
    std::ifstream in(root / "var/log/zorl/zlinit0501.00005");
    std::string line;
    int whole = 0;
    while (std::getline(in, line)) {
        size_t open = line.find('<');
        if (open == std::string::npos)
            continue;
        std::string body = line.substr(open);
        ASSERT_EQ(body.size(), static_cast<size_t>(kLen + 2)) << "a line was split";
        // Each process writes a single letter, so the first different character after '<' must be
        // the closing '>' at index 6001.
        EXPECT_EQ(body.find_first_not_of(body[1], 1), body.size() - 1) << "lines interleaved";
        whole++;
    }
    EXPECT_EQ(whole, kProcs * kLines);
}

} // namespace
