/* A tool's request checked by the daemon, the entries it records and the command line its helper
 * runs. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "apinfo.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zltest_util.h"
#include "zltool.h"

namespace
{

// A positive pid sends doLaunchAssist down the parent's path, so no helper process runs and the
// recorded pid is known.
pid_t fakeFork()
{
    return 4242;
}

// Calls doLaunchAssist in this process, with fork replaced and the reply link in the test's hands.
// Application 21 of uid 7 is the one the requests refer to.
class Tool : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zlLog.toStdout = 1;
        zlLog.nid = 9;
        // The daemon state is a global shared with other tests; a whole copy is kept and put back
        // in TearDown.
        saved_ = zd;
        zd.forkFn = fakeFork;
        zd.msgFd = link_.near;
        ap_ = newApInfo();
        ap_->apid = 21;
        ap_->uid = 7;
        ap_->controlFd = -1;
        ap_->spoolDir = strdup("/var/spool/zorl/21");
        // Requests name the application by apid, so it has to be in the list to be found.
        linkApInfo(&apList, ap_);
    }
    void TearDown() override
    {
        // Unlinked before it is freed, or apList would keep a pointer to released memory.
        unlinkApInfo(ap_);
        freeApInfo(ap_);
        zd = saved_;
        zlLog.nid = -1;
    }

    /* A whole toolhelp request; edit changes it before it is sent. */
    void request(const std::function<void(XMLRPC_REQUEST)> &edit = nullptr,
                 const char *cmd0 = "/opt/tool/dbgd -p 5", int flags = 0)
    {
        XMLRPC_REQUEST m = lz_createMsg(ZORLMSG_TOOLHELP);
        int f;
        lz_setU64(m, "apid", 21, &f);
        lz_setInt(m, "flags", flags, &f);
        lz_setInt(m, "cmdcount", 1, &f);
        XMLRPC_VALUE c = lz_setStruct(m, "cmd", &f);
        lz_structSetString(c, "cmd0", cmd0);
        lz_setU64(m, "account", 3, &f);
        lz_setU64(m, "pagg", 77, &f);
        lz_setInt(m, "uid", 7, &f);
        // Runs after the defaults are in place, so an edit replaces a valid member and the rest of
        // the request stays good.
        if (edit)
            edit(m);
        int len = 0;
        char *xml = lz_msgToXML(m, &len);
        lz_freeMsg(m);
        XMLRPC_REQUEST parsed = lz_parseMsg(xml, len);
        // Gets both the parsed request and its text. Both are freed right after, yet the tests
        // read the tool entry later, so the entry has to hold its own copies.
        doLaunchAssist(parsed, xml, len);
        lz_freeMsg(parsed);
        free(xml);
    }
    /* The refusal sent back, "" when none came. */
    std::string reply()
    {
        // doLaunchAssist has returned by now, so a refusal is already in the socket; the 200 ms
        // are spent just when there is none.
        zltest::Msg m = zltest::recvMsg(link_.far, 200);
        if (!m)
            return "";
        EXPECT_EQ(m.type(), ZORLMSG_TOOLHELPREP);
        return m.text("msgtext");
    }

    struct zlDaemon saved_;
    zltest::Link link_;
    struct apInfo *ap_ = nullptr;
};

void drop(XMLRPC_REQUEST m, const char *name)
{
    /* An empty text is no id, as a missing member is. */
    int f;
    lz_setString(m, name, "", &f);
}

// Each refused case spoils one member of a good request and expects the text for that member.
// Wrong type, zero pagg and negative numbers are reported as "not present", like a missing member.
TEST_F(Tool, RequestsAreCheckedBeforeAHelperStarts)
{
    struct Case {
        const char *name;
        std::function<void(XMLRPC_REQUEST)> edit;
        const char *text;
    } cases[] = {
        {"no apid", [](XMLRPC_REQUEST m) { drop(m, "apid"); },
         "apid field is not present in ZORLMSG_TOOLHELP"},
        {"unknown apid",
         [](XMLRPC_REQUEST m) {
             int f;
             lz_setU64(m, "apid", 22, &f);
         },
         "Apid 22 is not present\n"},
        {"negative cmdcount",
         [](XMLRPC_REQUEST m) {
             int f;
             lz_setInt(m, "cmdcount", -1, &f);
         },
         "cmdcount field is not present in ZORLMSG_TOOLHELP"},
        {"cmd not a struct",
         [](XMLRPC_REQUEST m) {
             int f;
             lz_setString(m, "cmd", "x", &f);
         },
         "cmd field is not present in ZORLMSG_TOOLHELP"},
        {"no cmd0",
         [](XMLRPC_REQUEST m) {
             int f;
             // A new struct takes the place of "cmd", so cmd1 is there and cmd0 is not.
             lz_structSetString(lz_setStruct(m, "cmd", &f), "cmd1", "x");
         },
         "cmd0 field is not present in ZORLMSG_TOOLHELP"},
        {"no account", [](XMLRPC_REQUEST m) { drop(m, "account"); },
         "account field is not present in ZORLMSG_TOOLHELP"},
        {"pagg 0",
         [](XMLRPC_REQUEST m) {
             int f;
             lz_setU64(m, "pagg", 0, &f);
         },
         "pagg field is not present in ZORLMSG_TOOLHELP"},
        {"uid -1",
         [](XMLRPC_REQUEST m) {
             int f;
             lz_setInt(m, "uid", -1, &f);
         },
         "uid field is not present in ZORLMSG_TOOLHELP"},
        {"another user",
         [](XMLRPC_REQUEST m) {
             int f;
             lz_setInt(m, "uid", 5, &f);
         },
         "Apid 21 uid does not match the uid of the requestor\n"},
    };
    for (const auto &c : cases) {
        request(c.edit);
        EXPECT_EQ(reply(), c.text) << c.name;
    }
    EXPECT_EQ(ap_->toolInUse, 0) << "no refused request keeps an entry";

    // The application's uid is 7, so without the exception for 0 this would be refused like uid 5.
    request([](XMLRPC_REQUEST m) {
        int f;
        lz_setInt(m, "uid", 0, &f);
    });
    EXPECT_EQ(reply(), "") << "uid 0 stands for any user";
    request([](XMLRPC_REQUEST m) {
        int f;
        // A different pagg tells the second entry from the first, and the plain integer type must
        // be read as well as the 64-bit one.
        lz_setInt(m, "pagg", 78, &f);
        lz_setInt(m, "apid", 21, &f);
    });
    EXPECT_EQ(reply(), "") << "ids given as plain integers";
    // Just the two accepted requests left entries, in the order they came.
    ASSERT_EQ(ap_->toolInUse, 2);
    EXPECT_EQ(ap_->tool[0].pid, 4242);
    EXPECT_EQ(ap_->tool[0].pagg, 77u);
    EXPECT_EQ(ap_->tool[0].account, 3u);
    EXPECT_STREQ(ap_->tool[0].cmd, "/opt/tool/dbgd -p 5");
    EXPECT_EQ(ap_->tool[0].xfer.path, nullptr) << "flags 0 sends no executable";
    EXPECT_EQ(ap_->tool[1].pagg, 78u);
}

// Three entries do not fit in two, so the third request brings the capacity to 4 and leaves one
// entry unused to look at.
TEST_F(Tool, EntriesGrowByDoubling)
{
    for (int i = 0; i < 3; i++)
        request(nullptr, "/opt/tool/dbgd -p 5", TOOLHELP_SEND_AOUT | TOOLHELP_EXEC);
    EXPECT_EQ(ap_->toolInUse, 3);
    EXPECT_EQ(ap_->toolCap, 4);
    // Made of the spool directory, a toolhelper directory and the last part of the command's path;
    // the argument "-p 5" is left out.
    EXPECT_STREQ(ap_->tool[2].xfer.path, "/var/spool/zorl/21/toolhelper21/dbgd");
    EXPECT_EQ(ap_->tool[2].flags, static_cast<uint32_t>(TOOLHELP_SEND_AOUT | TOOLHELP_EXEC));
    EXPECT_EQ(ap_->tool[3].pid, 0) << "the new half is zeroed";
    EXPECT_EQ(ap_->tool[3].cmd, nullptr);
}

// The local name is the last path part of the first word. A leading blank, a closing slash and
// ".." give no name. A slash in the arguments does not matter: "-o /tmp/x/out" still gives dbgd.
TEST(ToolCommand, LocalNameAndTheShellsLine)
{
    struct Case {
        const char *cmd;
        const char *name; /* none: no local path */
        const char *line; /* with "/spool/t/<name>" as the local path */
    } cases[] = {
        {"/opt/tool/dbgd -p 5", "dbgd", "/spool/t/dbgd  -p 5"},
        {"dbgd", "dbgd", "/spool/t/dbgd "},
        {"/opt/tool/dbgd -o /tmp/x/out", "dbgd", "/spool/t/dbgd  -o /tmp/x/out"},
        {" /opt/tool/dbgd", nullptr, nullptr},
        {"/opt/tool/", nullptr, nullptr},
        {"/opt/.. -x", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char *name = toolLocalName(c.cmd);
        EXPECT_STREQ(name, c.name) << c.cmd;
        if (name) {
            std::string path = std::string("/spool/t/") + name;
            // The local path and a blank replace the first word, and the rest follows with its own
            // blank. That is why the expected lines have two blanks before "-p", and one at the
            // end when there are no arguments.
            char *line = toolCommandLine(c.cmd, path.c_str());
            EXPECT_STREQ(line, c.line) << c.cmd;
            free(line);
        }
        free(name);
    }
    // Without a local path the command comes back as it was, leading blank included.
    char *plain = toolCommandLine(" /opt/tool/dbgd -p 5", nullptr);
    EXPECT_STREQ(plain, " /opt/tool/dbgd -p 5");
    free(plain);
}

} // namespace
