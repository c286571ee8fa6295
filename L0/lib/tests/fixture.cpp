/*
 * Gives each test a simulated blade rooted in its own temporary directory: applet images, one
 * memory file per node, and default scripts for the two applets that must answer with data. The
 * control program comes from a global accessor, so SetUp resets it before attaching and scripting
 * nodes, and TearDown stops it. Messages logged under libtorvik are collected in logs, which
 * logged() and count() search.
 */
#include "fixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <unistd.h>

#include "l0_mailbox.h"

namespace fs = std::filesystem;

namespace
{

void capture(const gchar *, GLogLevelFlags, const gchar *message, gpointer data)
{
    static_cast<std::vector<std::string> *>(data)->push_back(message);
}

/* Every applet a cold start may look for. */
const char *const applets[] = {"dispatch",  "ht_setup",         "multicore",    "fidvid",
                               "microcode", "meminit_ddr1_cfg", "meminit_ddr2", "meminit_dual",
                               "ramquell",  "cacheset",         "pcitables",    "mptable",
                               "cache",     "cmdline",          "waitboot"};

} // namespace

void blade::SetUp()
{
    root = dir.path().string();
    fs::create_directories(root + "/applets");
    cp.reset(root, root + "/applets");
    for (const char *a : applets)
        add_applet(a);
    for (int n = 0; n < 4; n++) {
        fs::create_directories(root + "/node" + std::to_string(n) + "/.simnode");
        int fd = open(memory_path(n).c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The file must span the whole 32-bit address range, because the mailbox words sit just
        // below 4 GiB (0xFFFFFFE0 and up). The cast comes before the shift, since shifting a plain
        // int by 32 is undefined.
        ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);
        close(fd);
        cp.attach_node(n, memory_path(n));
        /* The multicore applet reports two cores; wait-for-boot leaves speed and count. */
        script(n, "multicore", [](const l0sim::applet_ctx &c) {
            // The & binds tighter than ?:, so the flag alone picks 1 core over 2.
            return std::vector<l0sim::action>{l0sim::act_data(c.data & L0_CS_CORE0_ONLY ? 1 : 2)};
        });
        script(n, "waitboot", [](const l0sim::applet_ctx &) {
            return std::vector<l0sim::action>{l0sim::act_call([](l0sim::node_memory &m, uint32_t) {
                m.store32(DRAMAPI_ADDR + offsetof(dramAPI_t, cpuspeed), 0x0A28);
                m.store32(DRAMAPI_ADDR + offsetof(dramAPI_t, numcpus), 2);
                return 0u;
            })};
        });
    }
    sysid.board_type = 1;
    libtorvik_debug_level(0);
    libtorvik_test_mode(0);
    memset(&hwinv, 0, sizeof hwinv);
    g_log_set_handler("libtorvik",
                      GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      capture, &logs);
}

void blade::TearDown()
{
    // The capture handler holds a pointer to this fixture's logs, so later messages must go
    // elsewhere before the fixture is destroyed.
    g_log_set_handler("libtorvik", G_LOG_LEVEL_MASK, g_log_default_handler, nullptr);
    cp.stop();
    unsetenv("SIMNODE_ROOT");
}

std::string blade::memory_path(int n) const
{
    return root + "/node" + std::to_string(n) + "/.simnode/memory";
}

void blade::add_applet(const std::string &name)
{
    l0sim::make_applet_image(root + "/applets/" + name);
}

void blade::remove_applet(const std::string &name)
{
    fs::remove(root + "/applets/" + name);
}

void blade::signature(int n, uint32_t sig)
{
    // sig is captured by value because the callback runs after this call has returned.
    pre(n).set_dispatch([sig](int) {
        l0sim::dispatch_report r;
        r.signature = sig;
        return r;
    });
}

std::vector<std::string> blade::ran(int n) const
{
    std::vector<std::string> v;
    // Core 0 gives the bare name; a run on core 3 gives "fidvid.3".
    for (auto &r : cp.node(n).pre->history())
        v.push_back(r.name + (r.core ? "." + std::to_string(r.core) : ""));
    return v;
}

bool blade::logged(const std::string &text) const
{
    return count(text) > 0;
}

// Counts matching lines, not occurrences, so a line holding the text twice adds one.
int blade::count(const std::string &text) const
{
    int n = 0;
    for (auto &l : logs)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}
