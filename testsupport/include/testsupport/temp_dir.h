/*
 * A temporary directory under $TMPDIR (or /tmp), removed with everything in it
 * when it goes. Failing to make it throws, which fails the test; failing to
 * remove it fails the test too.
 */
#pragma once

#include <filesystem>
#include <string>

namespace testsupport
{

class TempDir
{
  public:
    explicit TempDir(const std::string &prefix = "wyrm");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    /* Writes a file below the directory, making its parent directories. */
    void write(const std::string &rel, const std::string &text) const;
    /* A file below the directory; empty when it cannot be read. */
    std::string read(const std::string &rel) const;

  private:
    std::filesystem::path path_;
};

/*
 * A node root: a temporary directory with dev/, etc/ and .simnode/, made this
 * process's root (SIMNODE_ROOT) for as long as it lives.
 */
class NodeRoot : public TempDir
{
  public:
    NodeRoot();
    ~NodeRoot();
};

} // namespace testsupport
