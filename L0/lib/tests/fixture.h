/* A blade controller with four nodes, an applet directory and captured libtorvik logs. */
#ifndef TORVIK_TEST_FIXTURE_H
#define TORVIK_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <testsupport/temp_dir.h>
#include <string>
#include <vector>

#include "l0ctl/standin.h"
#include "libtorvik.h"

class blade : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    l0sim::control_program &cp = l0sim::control_program::get();
    l0sim::ctl_node &node(int n) { return cp.node(n); }
    l0sim::preboot &pre(int n) { return *cp.node(n).pre; }
    std::string memory_path(int n) const;
    void add_applet(const std::string &name);
    void remove_applet(const std::string &name);
    void script(int n, const std::string &applet, l0sim::applet_script s)
    {
        pre(n).set_script(applet, std::move(s));
    }
    void signature(int n, uint32_t sig);
    /* The names of the applets the node ran, in order. */
    std::vector<std::string> ran(int n) const;

    bool logged(const std::string &text) const;
    int count(const std::string &text) const;
    std::vector<std::string> logs;

    testsupport::TempDir dir{"l0blade"};
    std::string root;
    l0_sysid_t sysid{};
};

#endif
