// Node memory as the node host publishes it: a file on /dev/shm, never on
// disk, reached through <root>/.simnode/memory (SR_MEM_FILE), where the
// controller, the chip model and the node's programs open and map it.
#pragma once

#include <string>
#include <vector>

namespace sim
{

// Where node memory files are made, and the start of their names.
inline constexpr const char *kNodeMemoryDir = "/dev/shm";
inline constexpr const char *kNodeMemoryPrefix = "wyrm-node-";

// Makes sure the root's node memory is there, at least `size` bytes long. A
// file already there (one a controller laid out, one an earlier host of the
// node left) is kept as it is. Otherwise a new file on /dev/shm is made and
// linked in; true is returned with *made set, and it is the caller's to
// remove. False with a message in *error when neither works.
bool node_memory_publish(const std::string &root, unsigned long size, bool *made,
                         std::string *error);

// Removes node memory made by node_memory_publish: the link and the file on
// /dev/shm (and the note beside it that names its root). Anything else at the path (a plain file a
// controller laid out) is left alone. Processes that still map the memory keep their pages until
// they unmap them.
void node_memory_remove(const std::string &root);

// Removes the node memory files on /dev/shm that nothing can reach any more:
// each one whose root (named in the note beside it) no longer links to it,
// as when a killed run's directory was removed. Files whose note was
// written in the last ten seconds are left, as their links may still be on
// the way, and so are files without a note. One line for each file removed.
std::vector<std::string> node_memory_sweep_unreachable();

} // namespace sim
