/*
 * Runs linkhalt as a child against a fake device and checks three outcomes in turn: a single
 * shutdown request with zero arguments, exit 1 with the system's error text when the device
 * refuses, and an abort once dev/wmt is gone.
 */
#include "tool_paths.h"
#include "vdx/wmt.h"
#include "vdx_test_support.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace vdxtest;

namespace
{

TEST(Linkhalt, ShutsTheTransportDownAndReportsRefusal)
{
    NodeRoot root;
    {
        FakeWmt wmt(root);
        auto r = run_child(linkhalt_path, {"linkhalt", "ignored"});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(wmt.calls().size(), 1u);
        EXPECT_EQ(wmt.calls()[0], (WmtCall{RQ_SHUTDOWN_IOCTL, 0, 0, 0, 0}));

        wmt.on(RQ_SHUTDOWN_IOCTL, [](const WmtCall &) { return -EBUSY; });
        r = run_child(linkhalt_path, {"linkhalt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "linkhalt: Device or resource busy\n");
    }
    // Leaving the inner block has destroyed the fake device, so nothing serves the node any more.
    std::filesystem::remove(root.path() / "dev/wmt");
    auto r = run_child(linkhalt_path, {"linkhalt"});
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_EQ(r.err.rfind("This node cannot run this program.", 0), 0u) << r.err;
}

} // namespace
