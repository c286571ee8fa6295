// The dispatcher's configuration, its name matching and the environment a
// command is given.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace
{

// Feeds text to read_config through a pipe. The whole text is written before anything reads, so it
// has to fit in the pipe's buffer or write would block. The entries come back in reverse file
// order.
std::vector<dispatch::Entry> config(const std::string &text)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], text.data(), text.size()), (ssize_t)text.size());
    // read_config stops at end of file, which a pipe reports only once its write end is closed;
    // left open, the read would wait forever.
    close(p[1]);
    std::vector<dispatch::Entry> e;
    EXPECT_TRUE(dispatch::read_config(p[0], &e));
    close(p[0]);
    return e;
}

// The name runs to the first colon that is neither escaped nor quoted, which is how "a:b" and
// "q:n" keep theirs. Blanks inside a name stay and those around it are trimmed. An unquoted #
// starts a comment even within a word, so a#b yields the argument "a", while "c#d" in quotes stays
// whole. A line with an empty name or no words makes no entry.
TEST(DispatchConfig, Lines)
{
    struct {
        std::string line;
        bool entry;
        std::string name;
        std::vector<std::string> argv;
    } cases[] = {
        {"restart: /sbin/svc -r now", true, "restart", {"/sbin/svc", "-r", "now"}},
        {"  two words \t:\t/bin/x", true, "two words", {"/bin/x"}},
        {"e: /bin/echo 'a b' \"c#d\" # the rest", true, "e", {"/bin/echo", "a b", "c#d"}},
        {"a\\:b: /bin/x a\\ b", true, "a:b", {"/bin/x", "a b"}},
        {"'q:n': /bin/x", true, "q:n", {"/bin/x"}},
        {"n: /bin/x #a comment", true, "n", {"/bin/x"}},
        {"n: /bin/x a#b", true, "n", {"/bin/x", "a"}},
        {"# n: /bin/x", false, "", {}},
        {"n: # nothing to run", false, "", {}},
        {"n:", false, "", {}},
        {": /bin/x", false, "", {}},
        {"no colon /bin/x", false, "", {}},
        {"", false, "", {}},
    };
    for (const auto &c : cases) {
        dispatch::Entry e;
        EXPECT_EQ(dispatch::parse_line(c.line, &e), c.entry) << c.line;
        // parse_line fills the entry only when it succeeds, so a refused line has nothing to
        // compare.
        if (c.entry) {
            EXPECT_EQ(e.name, c.name) << c.line;
            EXPECT_EQ(e.argv, c.argv) << c.line;
        }
    }
}

TEST(DispatchConfig, FileOrderContinuationsAndBlocks)
{
    // 5000 characters exceed read_config's 4096-byte buffer, so this line has to be carried over
    // from one read to the next.
    std::string big(5000, 'x'); // an entry across the read blocks
    // The backslash before the newline becomes a blank, so "a" and "b" end up as two arguments and
    // not as "ab". The last line has no newline and is taken at end of file.
    auto e = config("restart: /sbin/svc\n"
                    "joined: /bin/echo a\\\nb\n"
                    "long: /bin/" +
                    big +
                    "\n"
                    "restart: /sbin/svc2\n"
                    "last: /bin/true");
    // Both restart entries are kept. Each entry is inserted at the front, so match meets the later
    // one first and answers svc2.
    ASSERT_EQ(e.size(), 5u);
    const unsigned char restart[] = "restart";
    // Length 7 leaves out the literal's NUL, so the name ends at the payload's end here.
    const dispatch::Entry *r = dispatch::match(e, restart, 7);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->argv, std::vector<std::string>{"/sbin/svc2"});
    const unsigned char joined[] = "joined";
    ASSERT_NE(dispatch::match(e, joined, 6), nullptr);
    EXPECT_EQ(dispatch::match(e, joined, 6)->argv,
              (std::vector<std::string>{"/bin/echo", "a", "b"}));
    const unsigned char lng[] = "long";
    // "/bin/" and the 5000 characters make 5005.
    EXPECT_EQ(dispatch::match(e, lng, 4)->argv[0].size(), 5005u);
    EXPECT_NE(dispatch::match(e, reinterpret_cast<const unsigned char *>("last"), 4), nullptr);
}

// Lengths are given where a payload holds a NUL, since std::string would otherwise stop at the
// first one. "dumper" begins with the name but has 'p' where a NUL or the end must come; "dum"
// with its NUL is four bytes long, yet differs in the fourth. The empty payload is shorter than
// the name, so nothing is compared.
TEST(DispatchMatch, NameEndsAtANulOrThePayloadsEnd)
{
    auto e = config("dump: /bin/dump\n");
    struct {
        std::string payload;
        bool match;
    } cases[] = {
        {std::string("dump\0FOO=1\0", 11), true}, {"dump", true}, {"dumper", false},
        {std::string("dum\0", 4), false},         {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dispatch::match(e, reinterpret_cast<const unsigned char *>(c.payload.data()),
                                  c.payload.size()) != nullptr,
                  c.match)
            << c.payload;
}

TEST(DispatchEnv, FixedPartsThenThePayloadsWellFormedStrings)
{
    vk_node_t src{};
    src.vk_node_s._node_id = 25;
    src.vk_node_s._node_x = 3;
    src.vk_node_s._node_row = 1;
    src.vk_node_s._node_cage = 2;
    src.vk_node_s._node_slot = 5;
    src.vk_node_s._node_modcomp = 1;
    // The 133 bytes leave out the literal's closing NUL, so TAIL=cut is ended by the payload's end
    // and must still be taken whole.
    std::string payload(
        "dump\0FOO=1\0LD_PRELOAD=/x.so\0PATH=/tmp\0noequals\0BASH_ENV=/x\0=v\0"
        "IFS=x\0ENV=x\0SHELLOPTS=x\0LD_LIBRARY_PATH=/x\0A-B=1\0BAR=two words\0TAIL=cut",
        133);
    std::vector<std::string> refused;
    auto env = dispatch::build_env(src, reinterpret_cast<const unsigned char *>(payload.data()),
                                   payload.size(), &refused);
    // The order counts: the eight fixed entries come first, then the accepted strings as they
    // stood in the payload.
    EXPECT_EQ(env, (std::vector<std::string>{
                       "PATH=/bin:/usr/bin:/usr/sbin:/sbin", "_SRC_CNAME=c3-1c2s5n1", "_SRC_NID=25",
                       "_SRC_CAB=3", "_SRC_ROW=1", "_SRC_CAGE=2", "_SRC_SLOT=5", "_SRC_MCOMP=1",
                       "FOO=1", "BAR=two words", "TAIL=cut"}));
    // Thirteen strings follow the name and three are accepted. The ten others fail for different
    // reasons: "noequals" has no '=', "=v" has an empty name, A-B is no identifier, PATH is fixed,
    // and the rest are control names, such as SHELLOPTS by its OPTS ending.
    EXPECT_EQ(refused.size(), 10u);
    // A name that fills the payload leaves nothing more.
    EXPECT_EQ(dispatch::build_env(src, reinterpret_cast<const unsigned char *>("dump"), 4, nullptr)
                  .size(),
              8u);
}

// What an event sends must not override the source the agent stamped, nor
// choose how the command's interpreter loads code.
TEST(DispatchEnv, NoForgedSourceNoRepeatsNoInterpreterControls)
{
    vk_node_t src{};
    src.vk_node_s._node_id = 25;
    std::string payload("dump\0_SRC_NID=0\0_SRC_CNAME=c0-0c0s0n0\0FOO=1\0FOO=2\0PERL5OPT=-d\0BAR=3",
                        67);
    std::vector<std::string> refused;
    auto env = dispatch::build_env(src, reinterpret_cast<const unsigned char *>(payload.data()),
                                   payload.size(), &refused);
    // Skips the eight fixed entries, so just what the payload added is compared.
    EXPECT_EQ(std::vector<std::string>(env.begin() + 8, env.end()),
              (std::vector<std::string>{"FOO=1", "BAR=3"}));
    EXPECT_EQ(env[2], "_SRC_NID=25");
    // FOO=2 passes env_allowed and is refused only because FOO is already set. The _SRC_CNAME sent
    // here equals the stamped one, as the source's other fields are 0, so this list is what shows
    // its refusal.
    EXPECT_EQ(refused, (std::vector<std::string>{"_SRC_NID=0", "_SRC_CNAME=c0-0c0s0n0", "FOO=2",
                                                 "PERL5OPT=-d"}));

    // Each string is judged alone, without an environment built before it. Most fall to a family
    // rule rather than a listed name: PERL5DB by its PERL prefix, LOCPATH by its PATH suffix,
    // RES_OPTIONS by OPTIONS. HOSTALIASES and PS4 are refused as single names.
    for (const char *bad : {"_SRC_NID=0",
                            "_SRC_OTHER=1",
                            "PATH=/tmp",
                            "PERL5OPT=-Mx",
                            "PERL5LIB=/x",
                            "PERLLIB=/x",
                            "PERL5DB=x",
                            "PYTHONPATH=/x",
                            "PYTHONSTARTUP=/x",
                            "PYTHONHOME=/x",
                            "RUBYOPT=-rx",
                            "RUBYLIB=/x",
                            "GEM_HOME=/x",
                            "NODE_OPTIONS=--require=/x",
                            "NODE_PATH=/x",
                            "JAVA_TOOL_OPTIONS=x",
                            "_JAVA_OPTIONS=x",
                            "JDK_JAVA_OPTIONS=x",
                            "CLASSPATH=/x",
                            "LUA_INIT=@/x",
                            "TCLLIBPATH=/x",
                            "PHPRC=/x",
                            "AWKPATH=/x",
                            "OPENSSL_CONF=/x",
                            "LD_AUDIT=/x",
                            "GCONV_PATH=/x",
                            "GLIBC_TUNABLES=x",
                            "MALLOC_CHECK_=3",
                            "HOSTALIASES=/x",
                            "LOCPATH=/x",
                            "NLSPATH=/x",
                            "RES_OPTIONS=x",
                            "TMPDIR=/x",
                            "BASH_ENV=/x",
                            "BASHOPTS=x",
                            "SHELLOPTS=xtrace",
                            "ENV=/x",
                            "IFS=x",
                            "CDPATH=/x",
                            "PS4=$(x)",
                            "GLOBIGNORE=x",
                            "HOME=/tmp/x",
                            "JAVA_HOME=/x",
                            "XDG_CONFIG_HOME=/x",
                            "GIT_CONFIG_COUNT=1"})
        EXPECT_FALSE(dispatch::env_allowed(bad)) << bad;
    // Near misses that must pass: HOMER only starts with HOME, which is a suffix rule; NODE lacks
    // the underscore of the NODE_ prefix; SRC_NID lacks the leading one of _SRC_. The value is not
    // examined, so it may be empty or contain blanks.
    for (const char *good : {"FOO=1", "TARGET_NID=5", "NODE=3", "LANG=C", "HOMER=1",
                             "MODE=", "REASON=two words", "SRC_NID=5"})
        EXPECT_TRUE(dispatch::env_allowed(good)) << good;
}

} // namespace
