// The chip's trace: every command, arrival, event and handler run, for
// finding where time goes, also between nodes.
#include "chip_impl.h"

namespace nautrel
{

void Trace::open(unsigned nid)
{
    close();
    if (const char *d = getenv("WYRM_CHIP_TRACE"))
        f = std::fopen((std::string(d) + "/chip." + std::to_string(nid)).c_str(), "w");
}

void Trace::close()
{
    if (f)
        std::fclose(f);
    f = nullptr;
}

void Trace::operator()(const char *what, unsigned long a, unsigned long b)
{
    if (!f)
        return;
    // The monotonic clock, whose stamps the node processes share.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::lock_guard g(mu);
    std::fprintf(f, "%lld %s %lu %lu\n", (long long)us.count(), what, a, b);
}

void Trace::message(const char *what, const WireMsg &m, unsigned peer, bool dropped)
{
    if (!f)
        return;
    uint32_t w0;
    std::memcpy(&w0, m.image.data() + NT_PEND_WORD0, 4);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::lock_guard g(mu);
    std::fprintf(f, "%lld %s nid %u kind %u type %u seq %u/%u len %zu%s\n", (long long)us.count(),
                 what, peer, unsigned(m.kind), unsigned(m.image[NT_PEND_TYPE]), NT_PEND_SEQ0(w0),
                 NT_PEND_SEQ1(w0), m.payload.size(), dropped ? " dropped" : "");
}

} // namespace nautrel
