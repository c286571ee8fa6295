// The chip's address decoding and DMA engine: host windows, descriptor
// lists, gathering a send from node memory and scattering an arrival into it.
#include "chip_impl.h"

namespace nautrel
{

// Turns a range of node physical memory into a host pointer, or null when any part lies past the
// end of the memory file. Callers treat null as a refused address.
uint8_t *Chip::Impl::phys(uint64_t addr, uint64_t len) const
{
    uint64_t size = nk::mem_file_size();
    // The length is compared with what remains after addr, since addr + len could wrap round and
    // pass. A range ending exactly at size is accepted.
    if (addr > size || len > size - addr)
        return nullptr;
    return static_cast<uint8_t *>(nk_va(addr));
}

// Bit 28 of the address picks one of two window registers, whose low 15 bits supply the address
// from bit 28 up. A register value of 3 and an offset of 0x10 give 0x30000010. The result is not
// checked against node memory; callers pass it to phys().
bool Chip::Impl::host_window(uint32_t addr, uint64_t &out) const
{
    if ((addr & 0xE0000000u) != NT_HOSTWIN_BASE)
        return false;
    uint32_t reg = ld<uint32_t>(dmaw() + NT_DMA_HOSTWIN0 + 4 * ((addr >> 28) & 1));
    if (!(reg & NT_HOSTWIN_ENABLE))
        return false;
    out = (uint64_t(reg & 0x7FFF) << 28) | (addr & 0x0FFFFFFFu);
    return true;
}

// The tests depend on their order: the first two keep both subtractions in the third from wrapping
// below zero.
bool Chip::Impl::fwstruct(uint32_t addr, uint64_t len) const
{
    return addr >= NT_FWSTRUCT_PHYS && len <= NT_FWSTRUCT_SIZE &&
           addr - NT_FWSTRUCT_PHYS <= NT_FWSTRUCT_SIZE - len;
}

// Finds a list of 8-byte descriptors either in the chip's descriptor region, where the whole list
// must fit, or through a host window. Use out only on true: a window address that decodes but runs
// past memory has already been stored there.
bool Chip::Impl::list_phys(uint32_t addr, uint32_t count, uint64_t &out) const
{
    uint64_t len = 8ull * count;
    if (addr >= NT_CHIP_LOCAL_BASE && addr - NT_CHIP_LOCAL_BASE < NT_CHIP_SIZE) {
        uint64_t off = addr - NT_CHIP_LOCAL_BASE;
        if (off < NT_DESC_REGION || off + len > NT_DESC_REGION + NT_DESC_REGION_SIZE)
            return false;
        out = NT_CHIP_PHYS + off;
        return true;
    }
    return host_window(addr, out) && phys(out, len);
}

// The terminating kind must appear on the final descriptor and nowhere else. With count 3, entries
// 0 and 1 must be of a continuing kind and entry 2 of a last kind.
bool Chip::Impl::list_entry(uint32_t i, uint32_t count, bool last_kind)
{
    if (last_kind && i + 1 != count) {
        violation("descriptor %u of %u ends the list early", i, count);
        return false;
    }
    if (!last_kind && i + 1 == count) {
        violation("descriptor list of %u not terminated", count);
        return false;
    }
    return true;
}

// Collects pointers into node memory without copying, so the words are read only when the ranges
// are taken. After a bad descriptor, out still holds the ranges before it.
bool Chip::Impl::gather_ranges(uint32_t list, uint32_t count, std::vector<Range> &out)
{
    uint64_t lp;
    if (count == 0 || !list_phys(list, count, lp)) {
        violation("send descriptor list %#x (%u) out of range", list, count);
        return false;
    }
    out.clear();
    const uint8_t *l = phys(lp, 8ull * count);
    for (uint32_t i = 0; i < count; i++) {
        uint64_t d = ld<uint64_t>(l + 8 * i);
        unsigned kind = NT_DESC_KIND(d);
        if ((kind != NT_DK_MORE && kind != NT_DK_SEND_LAST) || (d & NT_DESC_RSVD_MASK) ||
            NT_DESC_SHIFTOF(d)) {
            violation("send descriptor %u: bad descriptor %#llx", i, (unsigned long long)d);
            return false;
        }
        if (!list_entry(i, count, kind == NT_DK_SEND_LAST))
            return false;
        // The field holds the word count less one: 0 means 4 bytes and 7 means 32, so no
        // descriptor is empty.
        uint64_t bytes = 4ull * (NT_DESC_FIELD(d) + 1);
        const uint8_t *src = phys(NT_DESC_WORD(d) << 2, bytes);
        if (!src) {
            violation("send descriptor %u: words beyond node memory", i);
            return false;
        }
        out.push_back({src, bytes});
    }
    return true;
}

bool Chip::Impl::gather(uint32_t list, uint32_t count, std::vector<uint8_t> &out)
{
    std::vector<Range> ranges;
    if (!gather_ranges(list, count, ranges))
        return false;
    uint64_t total = 0;
    for (const Range &r : ranges)
        total += r.bytes;
    out.clear();
    take_ranges(ranges, 0, total, out);
    return true;
}

// Descriptors take effect as they are read, so a failure part way leaves earlier words already
// written. pos counts the words taken and stays at or below nwords, which keeps nwords - pos from
// wrapping.
bool Chip::Impl::scatter(uint32_t list, uint32_t count, const Stream &in)
{
    uint64_t lp;
    if (count == 0 || !list_phys(list, count, lp)) {
        violation("receive descriptor list %#x (%u) out of range", list, count);
        return false;
    }
    const uint8_t *l = phys(lp, 8ull * count);
    // Words are taken in order; `carry` is always the word before the
    // next one (zeros before the first), so a shifted run of whole
    // words is one copy from the stream, `sh` bytes back.
    uint64_t nwords = in.words, pos = 0;
    auto short_of = [&](uint32_t i) {
        violation("receive descriptor %u: more words asked than arrive (%llu)", i,
                  (unsigned long long)nwords);
        return false;
    };
    for (uint32_t i = 0; i < count; i++) {
        uint64_t d = ld<uint64_t>(l + 8 * i);
        unsigned kind = NT_DESC_KIND(d), sh = NT_DESC_SHIFTOF(d), field = NT_DESC_FIELD(d);
        uint64_t word = NT_DESC_WORD(d);
        if (d & NT_DESC_RSVD_MASK) {
            violation("receive descriptor %u: reserved bits set", i);
            return false;
        }
        bool last = kind == NT_DK_RECV_LAST || kind == NT_DK_PART_LAST || kind == NT_DK_SKIP_LAST;
        if (!list_entry(i, count, last))
            return false;
        switch (kind) {
        case NT_DK_SKIP_MORE:
        case NT_DK_SKIP_LAST:
            if (nwords - pos < uint64_t(field) + 1) {
                pos = nwords;
                return short_of(i);
            }
            pos += uint64_t(field) + 1;
            break;
        case NT_DK_MORE:
        case NT_DK_RECV_LAST: {
            uint8_t *dst = phys(word << 2, 4ull * (field + 1));
            if (!dst) {
                violation("receive descriptor %u: words beyond node memory", i);
                return false;
            }
            // A run longer than the stream still stores what there is: 8 words asked with 5 left
            // copies 20 bytes, then fails.
            uint64_t n = std::min<uint64_t>(uint64_t(field) + 1, nwords - pos);
            // With pos 2 and sh 1 the copy starts at stream byte 7, so the first byte stored is
            // the last one of the carry word.
            in.copy(dst, int64_t(4 * pos) - sh, 4 * n);
            pos += n;
            if (n < uint64_t(field) + 1)
                return short_of(i);
            break;
        }
        case NT_DK_PART_MORE:
        case NT_DK_PART_LAST: {
            unsigned mask = field;
            if (mask > 0x1F) {
                violation("receive descriptor %u: byte mask %#x", i, mask);
                return false;
            }
            if (kind == NT_DK_PART_MORE && mask == 0 && word == 0) {
                // shift adjust: the first incoming word is only held
                if (pos >= nwords)
                    return short_of(i);
                // Taking a word without storing it lets a following shifted run drop leading
                // bytes: pos 1 with sh 2 starts at stream byte 2.
                pos++;
                break;
            }
            if (!(mask & 0xF)) {
                violation("receive descriptor %u: empty byte mask", i);
                return false;
            }
            uint8_t *dst = phys(word << 2, 4);
            if (!dst) {
                violation("receive descriptor %u: word beyond node memory", i);
                return false;
            }
            // With the carry flag no new word is taken, so the tail of a shifted message can still
            // be stored once the stream is used up.
            bool held_only = mask & NT_DESC_MASK_CARRY;
            if (!held_only && pos >= nwords)
                return short_of(i);
            // Byte p is the stream's at 4 * pos - sh + p: from the word
            // taken (the one at pos) or, below sh, the carry before it.
            uint8_t bytes[4];
            in.copy(bytes, int64_t(4 * pos) - sh, 4);
            for (unsigned p = 0; p < 4; p++) {
                if (!(mask & (1u << p)))
                    continue;
                // With sh 2, bytes 0 and 1 come from the carry, but byte 2 would be the first byte
                // of the word at pos, which this descriptor does not take.
                if (p >= sh && held_only) {
                    violation("receive descriptor %u: byte %u needs a word not taken", i, p);
                    return false;
                }
                dst[p] = bytes[p];
            }
            if (!held_only)
                pos++;
            break;
        }
        default:
            violation("receive descriptor %u: kind %#x", i, kind);
            return false;
        }
    }
    // The list must account for the stream exactly; words the driver does not want have to be
    // skipped by a descriptor.
    if (pos != nwords) {
        violation("receive descriptors take %llu of %llu incoming words", (unsigned long long)pos,
                  (unsigned long long)nwords);
        return false;
    }
    return true;
}

} // namespace nautrel
