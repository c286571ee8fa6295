// Payload memory: large blocks are kept for reuse, a few megabytes at most.
#include "nautrel/chip.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace nautrel
{

namespace
{

// Large blocks by size, rounded up to a page: a vector asks for its exact
// size, and the rounding lets a block come back for a payload of nearly
// the same length.
size_t block_size(size_t bytes)
{
    return (bytes + 4095) & ~size_t(4095);
}

struct Kept {
    std::mutex mu;
    std::map<size_t, std::vector<void *>> free; // by block size
    size_t bytes = 0;
};

// Never destroyed: payloads may go after static destructors have run.
Kept &kept()
{
    static Kept *k = new Kept;
    return *k;
}

} // namespace

void *payload_alloc(size_t bytes)
{
    if (bytes >= kPayloadKept) {
        size_t b = block_size(bytes);
        Kept &k = kept();
        std::lock_guard g(k.mu);
        auto it = k.free.find(b);
        if (it != k.free.end() && !it->second.empty()) {
            void *p = it->second.back();
            it->second.pop_back();
            k.bytes -= b;
            return p;
        }
        bytes = b;
    }
    void *p = std::malloc(bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void payload_free(void *p, size_t bytes) noexcept
{
    if (!p)
        return;
    if (bytes >= kPayloadKept) {
        size_t b = block_size(bytes);
        Kept &k = kept();
        std::lock_guard g(k.mu);
        if (k.bytes + b <= kPayloadKeptMax) {
            try {
                k.free[b].push_back(p);
                k.bytes += b;
                return;
            } catch (const std::bad_alloc &) {
            }
        }
    }
    std::free(p);
}

size_t payload_kept()
{
    Kept &k = kept();
    std::lock_guard g(k.mu);
    return k.bytes;
}

} // namespace nautrel
