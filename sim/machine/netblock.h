// What a machine owns on its host beside its directory: a block of loopback
// addresses (127.B.0.0/16: every nid's address and every port on it), found
// free when the machine starts and held with a lock file that names the
// owner. A block whose lock names an owner that is gone was left by a machine
// that died: whatever of it still runs is ended before the block is reused.
#pragma once

#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace sim
{

// Where the blocks' lock files are, one per block, named by its first address.
inline constexpr const char *kNetLockDir = "/dev/shm/wyrm-net";

class NetBlock
{
  public:
    // Takes a free block for the machine at dir: `prefer` (a first address)
    // when it is free, else the lowest. What a dead owner left is ended and
    // described in *swept, a line each. Null with *error when none is free.
    static std::unique_ptr<NetBlock> claim(const std::string &dir, const std::string &prefer,
                                           std::string *error, std::vector<std::string> *swept);
    ~NetBlock();
    NetBlock(const NetBlock &) = delete;
    NetBlock &operator=(const NetBlock &) = delete;

    const std::string &base() const { return base_; }
    in_addr addr(int nid) const;
    // The lock, for a keeper that holds it after us.
    int lock_fd() const { return fd_; }

  private:
    NetBlock(int fd, std::string base) : fd_(fd), base_(std::move(base)) {}
    int fd_;
    std::string base_;
};

// Whether the machine at dir is up and owns the block `base`: its lock is
// held (by the machine's launcher or its keeper) and names dir. A machine
// that died may have had its block taken by another since.
bool machine_holds_block(const std::string &base, const std::string &dir);

// Ends what is left of the machine whose block is `base` and directory is
// `dir`: every process (but ours) started with that block or a node root
// under dir in its environment, then each node's job containers and memory.
// One line for each thing ended or removed.
std::vector<std::string> sweep_machine(const std::string &base, const std::string &dir);

} // namespace sim
