/*
 * Runs the vdxstat binary under different program names and compares its tables, warnings and
 * errors with exact text. The fixture writes a map of six nodes and a fake device that answers two
 * requests: one for the whole node table, one for the resource manager's node. Both answers are
 * written into the child's memory. Tests change them through two atomics, while the rows are
 * filled in before any child starts and then only read, so they need no lock.
 */
#include "tool_paths.h"
#include "vdx/rm_config.h"
#include "vdx/wmt.h"
#include "vdx_test_support.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

using namespace vdxtest;

namespace
{

class Vdxstat : public testing::Test
{
  protected:
    void SetUp() override
    {
        root.node(6, 0,
                  "alpha 1.0.0.1\nbeta 1.0.0.2\n@ 1.0.0.3\ngamma-long-name 1.0.0.4\ndelta "
                  "1.0.0.5\neps 1.0.0.6\n");
        auto row = [](int id, uint32_t roles, int state, int ncpus, int inuse, int serial,
                      int launch) {
            rm_node_config c{};
            c.node = id;
            c.roles = roles;
            c.state = state;
            c.ncpus = ncpus;
            c.inuse = inuse;
            c.serial = serial;
            c.launch = (uint8_t)launch;
            c.present = 1;
            return c;
        };
        // Each row serves a filter or a format: 0 is an ordinary ready node, 1 is down with two
        // roles, 3 has neither a role nor a known state, and 4 is rebooting. Row 5 would look
        // ready in the tables but is marked absent, so it must not appear.
        rows = {
            row(0, RM_ROLE_R | RM_ROLE_D, RM_STATE_READY, 4, 1, 7, 1),
            row(1, RM_ROLE_P | RM_ROLE_L, RM_STATE_DOWN, 0, 0, 0, 0),
            row(2, RM_ROLE_D, RM_STATE_READY, 2, 0, 0, 0), /* no name in the map */
            row(3, 0, 9, 0, 0, 0, 0),
            row(4, RM_ROLE_P, RM_STATE_REBOOT, 2, 0, 0, 0),
            row(5, RM_ROLE_D, RM_STATE_READY, 2, 0, 0, 0),
        };
        rows[5].present = 0;
        wmt.on(RQ_CONFIG_IOCTL, [this](const WmtCall &c) -> int64_t {
            if (c.w1 == CONFIG_GET_SYS) {
                if (sys_error)
                    return -sys_error;
                // The caller passes the number of nodes it has room for. Only 6, the size of the
                // map, is accepted, so a wrong count turns into an error.
                if ((int)c.w2 != 6)
                    return -ENOMEM;
                // The reply is a header followed by the rows. The buffer starts zeroed and the
                // rows are copied in after RM_SYS_HEADER bytes, so the header goes out as zeros.
                std::vector<char> buf(rm_sys_size(6));
                memcpy(buf.data() + RM_SYS_HEADER, rows.data(),
                       rows.size() * sizeof(rm_node_config));
                return FakeWmt::poke(c.pid, c.w3, buf.data(), buf.size()) ? 0 : -EFAULT;
            }
            if (c.w1 == GET_RM) {
                // A negative rm_node makes this request alone fail; the node table is still
                // served.
                if (rm_node < 0)
                    return -EIO;
                int pair[2] = {rm_node, 5};
                return FakeWmt::poke(c.pid, c.w2, pair, sizeof pair) ? 0 : -EFAULT;
            }
            return -EINVAL;
        });
    }
    // The device is declared last, so its threads stop before the state they read goes.
    NodeRoot root;
    std::vector<rm_node_config> rows;
    std::atomic<int> sys_error{0};
    std::atomic<int> rm_node{0};
    FakeWmt wmt{root};
};

// Only nodes with RM_ROLE_D belong here. Rows 0, 2 and 5 have it, but 2 has no name and 5 is
// absent, which leaves alpha.
const char vdx_view[] = "node   name         ncpus  state\n"
                        "0      alpha        4      Ready\n";
// Row 3 is missing because it has no role. Beta has both P and L and is shown as L.
const char pqx_view[] = "node   name         role   ncpus  inuse  serial launch state\n"
                        "0      alpha        RD     4      1      7      1      Ready\n"
                        "1      beta         L      0      0      0      0      Down\n"
                        "4      delta        P      2      0      0      0      Reboot\n";
// Nodes without a role are listed here, with a question mark. Names are cut to 12 characters, so
// gamma-long-name ends at gamma-long-n.
const char rmx_view[] = "node   name         role   state\n"
                        "0      alpha        RD     Ready\n"
                        "1      beta         L      Down\n"
                        "3      gamma-long-n ?      UKNOWN\n"
                        "4      delta        P      Reboot\n";
const char vdx_usage[] = "Usage: vdxstat [-h] [-n]\n"
                         "        -h show this help information\n"
                         "        -n show not-ready (down) nodes only\n";
const char rmx_usage[] = "Usage: rmxstat [-d | -p] [-h] [-n]\n"
                         "        -d display status in vdxstat format\n"
                         "        -p display status in pqxstat format\n"
                         "        -h show this help information\n"
                         "        -n show not-ready (down) nodes only\n";

TEST_F(Vdxstat, ViewsFollowTheProgramNameAndOptions)
{
    // The first argument selects the view and is compared whole: /usr/bin/vdxstat does not count
    // as vdxstat and gets the rmxstat table. With -n, ready nodes drop out and so does the
    // rebooting delta, while the unknown state stays. Asking for two views, or for -p under the
    // name vdxstat, gives that name's usage on standard error with status 1.
    struct {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    } cases[] = {
        {{"vdxstat"}, 0, vdx_view, ""},
        {{"pqxstat"}, 0, pqx_view, ""},
        {{"zavurod", "-D"}, 0, pqx_view, ""},
        {{"/usr/bin/vdxstat"}, 0, rmx_view, ""},
        {{"rmxstat", "-d"}, 0, vdx_view, ""},
        {{"rmxstat", "-p"}, 0, pqx_view, ""},
        {{"rmxstat", "-n"},
         0,
         "node   name         role   state\n"
         "1      beta         L      Down\n"
         "3      gamma-long-n ?      UKNOWN\n",
         ""},
        {{"pqxstat", "-n"},
         0,
         "node   name         role   ncpus  inuse  serial launch state\n"
         "1      beta         L      0      0      0      0      Down\n",
         ""},
        {{"rmxstat", "-d", "-p"}, 1, "", rmx_usage},
        {{"vdxstat", "-h"}, 1, "", vdx_usage},
        {{"vdxstat", "-p"}, 1, "", vdx_usage},
    };
    for (auto &c : cases) {
        auto r = run_child(vdxstat_path, c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv[0] << " " << c.argv.size();
        EXPECT_EQ(r.out, c.out) << c.argv[0] << " " << c.argv.size();
        EXPECT_EQ(r.err, c.err) << c.argv[0] << " " << c.argv.size();
    }
}

TEST_F(Vdxstat, MissingResourceManager)
{
    // Losing the resource manager's node is not fatal: the table is printed, a warning follows and
    // the status stays 0. With -n just the header is expected, without the warning.
    rm_node = -1;
    auto r = run_child(vdxstat_path, {"vdxstat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(vdx_view) + "\nWarning: currentRM not found\n");
    EXPECT_EQ(r.err, "ssi_get_rm_node failed with -1\n");
    r = run_child(vdxstat_path, {"vdxstat", "-n"});
    EXPECT_EQ(r.out, "node   name         ncpus  state\n");

    // Failing to get the node table is fatal and leaves standard output empty. EHOSTDOWN has its
    // own wording, EINVAL the system's. Since rm_node is still -1 and no message about it is
    // expected, the run must end before reporting that.
    struct {
        int error;
        std::string err;
    } cases[] = {
        {EHOSTDOWN, "Unable to contact the Vantaq Resource Manager. \n"
                    "Please contact your system administrator : RM node down\n"},
        {EINVAL, "Unable to contact the Vantaq Resource Manager.\n"
                 "Please contact your system administrator  : Invalid argument\n"},
    };
    for (auto &c : cases) {
        sys_error = c.error;
        r = run_child(vdxstat_path, {"vdxstat"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The runs that failed must have asked with the map's count as well.
    for (auto &call : wmt.calls()) {
        if (call.w1 == CONFIG_GET_SYS) {
            EXPECT_EQ(call.w2, 6u);
        }
    }
}

} // namespace
