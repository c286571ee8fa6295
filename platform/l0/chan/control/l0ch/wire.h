// The controller channel on a socket: what a node's l0chan and the controller
// hub say to each other. Every frame is a header and `len` bytes of payload;
// everything is little-endian host order (one machine, loopback only).
//
//   node -> hub   Hello  {uint32 nid}        first frame, once
//   hub  -> node  Welcome {8-byte node word}  the answer to Hello
//   node -> hub   Up     one 324-byte event
//   hub  -> node  Down   n x 324-byte events, one batch
#ifndef L0CH_WIRE_H
#define L0CH_WIRE_H

#include <cstdint>

namespace l0ch::wire {

constexpr uint32_t kMagic = 0x4C304348; // "L0CH"
constexpr uint32_t kEventLen = 324;
// A batch larger than this is not a batch a hub sends: the frame is refused.
constexpr uint32_t kMaxPayload = 64 * kEventLen;

enum Type : uint32_t { Hello = 1, Welcome = 2, Up = 3, Down = 4 };

struct Header {
    uint32_t magic;
    uint32_t type;
    uint32_t len;
};
static_assert(sizeof(Header) == 12);

} // namespace l0ch::wire

#endif
