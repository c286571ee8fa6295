// How a node host with a chip puts it on the machine's fabric: the host's
// main asks the hook, which the fabric's plug fills when it is linked in.
#pragma once

#include <memory>
#include <string>

namespace sim
{

// Joins this node's chip to the fabric of the machine directory `dir`; the
// link lasts as long as the returned handle.
using FabricAttach = std::shared_ptr<void> (*)(int nid, const std::string &dir);
FabricAttach &fabric_attach();

} // namespace sim
