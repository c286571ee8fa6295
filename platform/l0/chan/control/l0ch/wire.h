// The controller channel on a socket: what a node's l0chan and the controller
// hub say to each other. Every frame is a header and `len` bytes of payload;
// everything is little-endian host order (one machine, loopback only).
//
//   node -> hub   Hello  {uint32 nid, uint32 flags}  first frame, once
//   hub  -> node  Welcome {8-byte node word}  the answer to Hello
//
// A node whose link dropped connects again with kResume in its Hello: the
// hub then keeps what the node asked of it before (its forwardings); without
// it the node's channel is newly loaded and starts with none. A hub that will
// not take the node ends the connection instead of answering.
//   node -> hub   Up     one 324-byte event
//   hub  -> node  Down   n x 324-byte events, one batch
#ifndef L0CH_WIRE_H
#define L0CH_WIRE_H

#include <cstddef>
#include <cstdint>

namespace l0ch::wire
{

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

constexpr uint32_t kResume = 1;

struct HelloBody {
    uint32_t nid;
    uint32_t flags;
};
static_assert(sizeof(HelloBody) == 8 && offsetof(HelloBody, flags) == 4);

} // namespace l0ch::wire

#endif
