// Links the fabric into a node host: --fabric then puts the chip on it.
#include "fabric.h"
#include "fabric_hook.h"

namespace
{

const bool plugged = [] {
    sim::fabric_attach() = [](int nid, const std::string &dir) -> std::shared_ptr<void> {
        return std::make_shared<fabric::ChipLink>(static_cast<uint32_t>(nid), dir);
    };
    return true;
}();

} // namespace
