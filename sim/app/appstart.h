// What a process of the sample application learns at start-up, from what the
// node's shepherd hands every process it starts: its rank and the size of the
// application (descriptor 100), every rank's node once all have registered
// (its own pair on 102, the list on 104), and the application's start barrier
// over the pipe channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace appstart
{

struct Identity {
    int rank = -1;
    int size = 0;
    std::vector<uint32_t> nids; // rank -> nid
};

// Takes the node's root for the seam from the process that started this one
// when the environment lacks it: the shepherd gives its processes the
// launch's environment, which is the same on every node.
void adopt_node_root();

// The node this process runs on, as the node says it; false with *why when
// the node does not say.
bool node_nid(uint32_t *nid, std::string *why);

// Reads this process's rank and the application's size into *id; false
// with *why when the start-up left something out.
bool identity(Identity *id, std::string *why);

// Registers as this process (its pid) of node `nid` and waits, up to
// timeout_ms, for every rank's node: the list comes once every process of
// the application has registered, so it is also the start barrier (register
// only when ready to be sent to).
bool join(uint32_t nid, Identity *id, int timeout_ms, std::string *why);

// Tells the shepherd this process is about to end of its own accord: an
// exit it was not told of ends the whole application.
bool announce_exit(std::string *why);

} // namespace appstart
