// What a process of the sample application learns at start-up: its rank,
// the size of the application, every rank's node, and a barrier across the
// ranks. Until zlinit launches applications, the machine's start-up shim
// gives these in the environment (appstart.cpp reads them); zlinit's launch
// replaces that file alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace appstart {

struct Identity {
    int rank = -1;
    int size = 0;
    std::vector<uint32_t> nids; // rank -> nid
};

// Fills *id; false with *why when the start-up left something out.
bool identity(Identity *id, std::string *why);

// Waits until every rank has reached the barrier of this name, and the
// launcher has let it go when it holds it; false after timeout_ms.
bool barrier(const Identity &id, const std::string &name, int timeout_ms);

// The environment the shim sets for the process of `rank`; `hold` names a
// barrier the launcher lets go itself (release()), empty for none.
std::vector<std::string> environment(int rank, const std::vector<uint32_t> &nids, const std::string &sync_dir,
                                     const std::string &hold = "");

// The launcher's side: whether every rank has reached the barrier, and
// letting a held barrier go.
bool reached(const std::string &sync_dir, int size, const std::string &name);
void release(const std::string &sync_dir, const std::string &name);

} // namespace appstart
