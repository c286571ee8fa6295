/*
 * Makes a uniquely named directory that lives as long as its object, and a variant that also
 * points SR_ROOT_ENV at itself for that time.
 */
#include "testsupport/temp_dir.h"

#include <sysroot/sysroot.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport
{

TempDir::TempDir(const std::string &prefix)
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset: prefix "node-root" then gives /tmp/node-root-XXXXXX, whose
    // X's mkdtemp replaces in place.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                                 strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, which would end the program from a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec)
        ADD_FAILURE() << "cannot remove " << path_ << ": " << ec.message();
}

void TempDir::write(const std::string &rel, const std::string &text) const
{
    fs::path p = path_ / rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing flushes the buffer, so a late write error shows in the check below.
    f.close();
    if (ec || !f)
        ADD_FAILURE() << "cannot write " << p;
}

std::string TempDir::read(const std::string &rel) const
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(path_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

NodeRoot::NodeRoot() : TempDir("node-root")
{
    for (const char *d : {"dev", "etc", ".simnode"})
        fs::create_directories(path() / d);
    setenv(SR_ROOT_ENV, path().c_str(), 1);
}

NodeRoot::~NodeRoot()
{
    // Runs before the base destructor removes the tree.
    unsetenv(SR_ROOT_ENV);
}

} // namespace testsupport
