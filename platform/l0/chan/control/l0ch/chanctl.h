// The controller channel's node side as tests and the controller hub drive
// it: what went up, what comes down, and the answers the channel gives.
#ifndef L0CH_CHANCTL_H
#define L0CH_CHANCTL_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace l0ch
{

using Event = std::array<unsigned char, 324>;

// Takes one event going up. 0: taken; positive: full; negative: link down.
// Runs with the sender's spinlocks held: it must not block for long and
// must not call back into the node.
using Uplink = std::function<int(const Event &)>;

// Forgets everything: node word 0, registrations answer 0, the recording
// uplink taking every event, nothing recorded.
void reset();

void set_node_word(uint64_t word);
// What the next register_ch_down / register_ch_up answer (0 registers).
void set_register_results(int down, int up);
bool down_registered();
bool up_registered();

// Replaces the uplink; an empty function brings back the recording one.
void set_uplink(Uplink up);
// The recording uplink's answer. Going back to 0 after a full answer gives
// the node the up callback, as a channel that has room again would.
void set_up_answer(int answer);
// Events the recording uplink took, oldest first; clears the record.
std::vector<Event> take_sent();

// The up channel has room: queue the up callback.
void room();
// A batch from the controller, handed to the down callback on the channel
// thread (dropped when nothing is registered).
void deliver(std::vector<Event> batch);
// Wakes ryk_wqs now, as the periodic tick does.
void tick();
// Waits until the channel thread has run everything queued before the call.
void sync();
// Up and down callbacks run so far.
unsigned up_callbacks();
unsigned down_batches();

} // namespace l0ch

#endif
