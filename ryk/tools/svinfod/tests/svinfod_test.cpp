// The configuration parser, the record stream's bytes and the daemon itself.
#include "svinfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// table is filled even when rc is -1, since records built before an error stay.
struct Parsed {
    int rc;
    std::string out;
    std::vector<SvRecord> table;
};

// Runs the parser on memory streams, so a case needs no files and its messages can be compared as
// text.
Parsed parse(const std::string &text)
{
    Parsed p;
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    p.table.resize(3); // a parse starts from an empty table
    p.rc = svinfo_parse(in, out, p.table);
    // open_memstream brings buf and len up to date only on a flush or close, so out is closed
    // before they are read. The buffer then belongs to the caller and is freed below.
    fclose(out);
    fclose(in);
    p.out.assign(buf, len);
    free(buf);
    return p;
}

std::vector<std::string> names(const std::vector<SvRecord> &t)
{
    std::vector<std::string> v;
    for (const auto &r : t)
        v.push_back(r.rec().name);
    return v;
}

TEST(SvinfoParse, Cases)
{
    // One entry more than SVINFO_MAX_RECORDS. The two strings after it are likewise one character
    // over their limits.
    std::string entries33;
    for (int i = 0; i < 33; i++)
        entries33 += "s" + std::to_string(i) + " 1 0 0 1 0 /bin/s\n";
    const std::string n65(65, 'n'), c1025(1025, 'c');
    // names lists the records that must be left in the table, also after a failure: when the
    // second entry is bad, the first one is still expected.
    struct {
        const char *what;
        std::string text;
        int rc;
        std::string out;
        std::vector<std::string> names;
    } cases[] = {
        {"two services", "a 1 0 0 1 0 /bin/a\nb 2 0 0 1 0 /bin/b\n", 0, "", {"a", "b"}},
        {"33rd never read", entries33, 0, "", {}},
        {"bad hrtbt first", "svcA x 0 4 1 0 /bin/a\n", -1, "Error: @1th config <hrtbt>x\n", {}},
        {"bad react keeps earlier",
         "a 1 0 0 1 0 /bin/a\nb 1 7q 0 1 0 /bin/b\n",
         -1,
         "Error: @2th config <react>q\n",
         {"a"}},
        {"bad svc_inst", "a 1 0 0 1 0z /bin/a\n", -1, "Error: @1th config <svc_inst>z\n", {}},
        {"stop record, then next line",
         "stop 0 0 2 5 0\nb 1 0 0 1 0 /bin/b\n",
         0,
         "",
         {"stop", "b"}},
        {"empty command refused", "a 1 0 0 1 0\nb 1 0 0 1 0 /bin/b\n", -1, "Error@ svc-cmd\n", {}},
        {"comment instead of command", "a 1 0 2 1 0 # none\n", 0, "", {"a"}},
        {"name of 65",
         "a 1 0 0 1 0 /bin/a\n" + n65 + " 1 0 0 1 0 /bin/x\n",
         -1,
         "Error: buffer too small\nBuffer size error\n",
         {"a"}},
        {"name of 64", std::string(64, 'n') + " 1 0 0 1 0 /bin/x\n", 0, "", {std::string(64, 'n')}},
        {"command of 1025",
         "a 1 0 0 1 0 " + c1025 + "\nb 1 0 0 1 0 /bin/b\n",
         -1,
         "Error: buffer too small\nBuffer size error\n",
         {}},
        {"escaped space in name", "sv\\ c 1 0 0 1 0 /bin/x\n", 0, "", {"sv c"}},
        {"fields across lines", "# head\n\na\n1\n0 0 1 0 /bin/a\n", 0, "", {"a"}},
        {"missing flags at end", "a 1 0 0 1 0 /bin/a\nb 1 0\n", 0, "Error@ flags\n", {"a"}},
        {"missing hrtbt at end", "b\n", 0, "Error@ svc pre-reg\n", {}},
        {"byte above 0x7f", "a 1 0 0 1 0 /bin/a\nb\xc3\xa9 1 0 0 1 0 /bin/b\n", -1, "", {"a"}},
    };
    for (auto &c : cases) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, c.rc) << c.what;
        // The message for a byte above 0x7F goes to stderr through perror, so that case expects an
        // empty out.
        EXPECT_EQ(p.out, c.out) << c.what;
        // This case checks only the number of records, so its names list is left empty.
        if (std::string(c.what) == "33rd never read")
            EXPECT_EQ(p.table.size(), 32u);
        else
            EXPECT_EQ(names(p.table), c.names) << c.what;
    }
}

TEST(SvinfoParse, FieldValues)
{
    // The text order is hrtbt, react, flag, svc_type, svc_inst. The second line covers negative,
    // hex and octal input: 0x10 becomes 16 and 017 becomes 15.
    Parsed p = parse("svcA 5 0 4 117440532 0 /usr/sbin/svcA -v\n"
                     "svcB -1 -1 0x2 0x10 017 /bin/b # a comment\n");
    ASSERT_EQ(p.rc, 0) << p.out;
    ASSERT_EQ(p.table.size(), 2u);
    const svinfo &a = p.table[0].rec();
    EXPECT_EQ(a.hrtbt, 5);
    EXPECT_EQ(a.react, 0);
    EXPECT_EQ(a.flag, SVINFO_FLAG_CRITICAL);
    EXPECT_EQ(a.svc_type, 117440532);
    EXPECT_EQ(a.svc_inst, 0);
    EXPECT_STREQ(a.cmd, "/usr/sbin/svcA -v");
    const svinfo &b = p.table[1].rec();
    EXPECT_EQ(b.hrtbt, -1);
    EXPECT_EQ((uint32_t)b.react, 0xFFFFFFFFu);
    EXPECT_EQ(b.svc_type, 16);
    EXPECT_EQ(b.svc_inst, 15);
    // The blank before the '#' belongs to the command; only the comment is cut off.
    EXPECT_STREQ(b.cmd, "/bin/b ");
}

// Appends the low byte first, so 122 becomes 7A 00 00 00.
void le32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s += (char)(v >> (8 * i));
}

// The stream bytes of svcA 5 0 4 117440532 0 /usr/sbin/svcA -v, written out by hand.
std::string svca_golden()
{
    std::string g = "!<RYK_SVC>01";
    // The command has 17 characters, which gives a size of 122 and, with the 12 bytes before it,
    // 134 bytes in all.
    le32(g, 17 + 105);
    le32(g, 0);         // svc_inst
    le32(g, 117440532); // svc_type
    le32(g, 5);         // hrtbt
    le32(g, 0);         // react
    le32(g, 4);         // flag
    g += "svcA";
    // The 65-byte name field has 61 bytes left after "svcA", and the 3 pad bytes follow, so 64
    // zeros in a row.
    g.append(65 - 4 + 3, '\0');
    for (int i = 0; i < 3; i++)
        le32(g, 0xFFFFFFFFu);
    g += "/usr/sbin/svcA -v";
    g += '\0';
    return g;
}

TEST(SvinfoStream, GoldenBytes)
{
    Parsed p = parse("svcA 5 0 4 117440532 0 /usr/sbin/svcA -v\n");
    ASSERT_EQ(p.table.size(), 1u);
    EXPECT_EQ(svinfo_stream(p.table[0]), svca_golden());
}

// svinfod as rykd_svcs runs it: the stream on descriptor 3, stdout captured.
class Svinfod : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/svinfod-XXXXXX";
        dir = mkdtemp(tmpl);
        conf = dir / "services.conf";
    }
    void TearDown() override
    {
        // The daemon never exits by itself once it has a config file, so it is killed and reaped
        // here. The test on pid matters because kill(-1) would signal every process it may reach.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {stream, out})
            if (fd >= 0)
                close(fd);
        fs::remove_all(dir);
    }
    // The child gets the write ends as descriptors 3 and 1. The originals are close-on-exec, while
    // copies made by dup2 are not, so the daemon keeps just the copies.
    void start(std::vector<std::string> args)
    {
        int s[2], o[2];
        ASSERT_EQ(pipe2(s, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(o, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(s[1], 3);
            dup2(o[1], 1);
            std::vector<char *> argv{const_cast<char *>(SVINFOD)};
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(SVINFOD, argv.data());
            // _exit skips the exit handlers and stdio buffers that the child copied from the test
            // process.
            _exit(127);
        }
        // The parent drops its write ends; otherwise its own copies would keep the pipes open and
        // read_n would not see the end when the daemon dies.
        close(s[1]);
        close(o[1]);
        stream = s[0];
        out = o[0];
    }
    // Reads exactly n bytes, or what came within a few seconds.
    static std::string read_n(int fd, size_t n)
    {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            // The short poll timeout lets the loop look at its deadline again even if no data
            // comes.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            // Asks for no more than is missing, so bytes of a later round stay in the pipe for the
            // next call.
            ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.append(buf, (size_t)r);
        }
        return got;
    }
    fs::path dir, conf;
    pid_t pid = -1;
    int stream = -1, out = -1;
};

TEST_F(Svinfod, WritesEveryRecordAgainOnHangup)
{
    std::ofstream(conf) << "svcA 5 0 4 117440532 0 /usr/sbin/svcA -v\nstop 0 0 2 5 0\n";
    start({"-f", conf.string()});
    const std::string golden = svca_golden();
    // The stop record has an empty command, so it adds a 12-byte cookie and version and 105 record
    // bytes: 134 + 117 = 251.
    std::string first = read_n(stream, golden.size() + 12 + 105);
    ASSERT_EQ(first.size(), golden.size() + 12 + 105);
    EXPECT_EQ(first.substr(0, golden.size()), golden);
    EXPECT_EQ(first.substr(golden.size(), 12), "!<RYK_SVC>01");

    // The daemon blocks SIGHUP except while it waits in sigsuspend, so a signal sent while it is
    // still finishing the first round stays pending and is not lost.
    kill(pid, SIGHUP);
    EXPECT_EQ(read_n(stream, first.size()), first);

    // An unreadable file leaves the records in force.
    fs::remove(conf);
    kill(pid, SIGHUP);
    // The daemon's open fails, so svinfo_parse, which would empty the table, is not called and the
    // old records are sent again.
    EXPECT_EQ(read_n(stream, first.size()), first);
}

TEST_F(Svinfod, PrintsTheConfiguration)
{
    // The second entry is bad, yet the listing still appears with size=1: the daemon prints the
    // table whatever the parser returned.
    std::ofstream(conf) << "svcA 5 0 4 117440532 0 /usr/sbin/svcA -v\nsvcB x 0 0 1 0 /bin/b\n";
    start({"-p", "-f", conf.string()});
    const std::string want = "Error: @2th config <hrtbt>x\n"
                             "Configuration: size=1\n"
                             "conf[0]: <svcA>\ti<0>\tt<117440532>\th<5>\tr<0x0>\tf<0x4>"
                             "\tc</usr/sbin/svcA -v>\n";
    EXPECT_EQ(read_n(out, want.size()), want);
}

// Without -f the daemon returns 1 before its signal loop, so the blocking waitpid comes back.
TEST_F(Svinfod, NeedsAConfigFile)
{
    start({"-p"});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Already reaped, so TearDown must not signal this number, which the system may give to
    // another process.
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
