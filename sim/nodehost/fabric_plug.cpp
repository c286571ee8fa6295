// Links the fabric into a node host: --fabric then puts the chip on it, and
// keeps the fabric's counts in <root>/.simnode/fabric.
#include "fabric.h"
#include "fabric_hook.h"
#include "sysroot/sysroot.h"

#include <cstdlib>

namespace
{

const bool plugged = [] {
    sim::fabric_attach() = [](int nid, const std::string &dir) -> std::shared_ptr<void> {
        const char *root = std::getenv(SR_ROOT_ENV);
        return std::make_shared<fabric::ChipLink>(static_cast<uint32_t>(nid), dir,
                                                  root ? std::string(root) + "/.simnode/fabric"
                                                       : std::string());
    };
    return true;
}();

} // namespace
