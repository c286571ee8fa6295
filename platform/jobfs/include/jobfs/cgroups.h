// Where the job-container driver keeps its containers on the host: one cgroup
// directory per node, <cgroup root>/jobfs-<machine>-n<nid>, holding a j<jid>
// directory per container. The name follows from the machine's directory and
// the nid alone, so whatever a crashed node host left is found again: by the
// node's next load of the driver, or by the machine launcher when it marks the
// node down (through the marker file the driver keeps in the node root).
#pragma once

#include <string>
#include <vector>

namespace jobfs
{

// The node root's file naming the node's cgroup directory while the driver holds it.
inline constexpr const char *cgroup_marker = "/.simnode/jobfs.cgroup";

// The node's cgroup directory under `cgroup_root` for the node whose root is
// `node_root` (its parent is the machine's directory; empty outside a
// simulated machine).
std::string cgroup_base(const std::string &cgroup_root, const std::string &node_root, int nid);

// Removes one cgroup directory: its members go back to the hierarchy's root
// (`root_procs`, its cgroup.procs) and the rmdir is tried again while the
// kernel still counts a member that is leaving, for up to `ms`. 0 or the
// errno of the last failed rmdir (ENOENT counts as done).
int remove_cgroup(const std::string &dir, const std::string &root_procs, int ms = 2000);

// Removes `base` and every container directory in it, as remove_cgroup does.
// What stays (with why) is returned, one line each; empty when all went.
std::vector<std::string> remove_cgroup_tree(const std::string &base, int ms = 2000);

// The processes in the containers of the node whose root is node_root (the
// cgroup directory its marker names); none when it has no marker.
std::vector<int> node_members(const std::string &node_root);

// After a node host died: removes the cgroup directory the node root's marker
// names (only a jobfs- directory), and the marker. What stays, as
// remove_cgroup_tree.
std::vector<std::string> sweep_node(const std::string &node_root);

} // namespace jobfs
