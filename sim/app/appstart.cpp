// The application's side of the shepherd's start-up: the identity
// descriptors and the exit notice of the pipe channel.
#include "appstart.h"

#include "sysroot/sysroot.h"

#include <zorl/appif.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <poll.h>

namespace appstart
{

void adopt_node_root()
{
    if (sr_root())
        return;
    // Through the stream, not a buffer iterator: a parent that ends while
    // this reads makes the read fail with ESRCH, which the buffer throws and
    // the stream catches (what was read so far is kept).
    std::ifstream in("/proc/" + std::to_string(getppid()) + "/environ");
    std::stringstream text;
    text << in.rdbuf();
    std::string env = text.str();
    const std::string key = std::string(SR_ROOT_ENV) + "=";
    // The block is NAME=value entries, each ended by a NUL. Going entry by entry lets the key
    // match only at the start of one, not inside another variable's value.
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(at, key.size(), key) == 0) {
            // The key's length counts its "=". With at 10, end 25 and a key of 8 characters, the
            // value is the 7 characters from 18.
            setenv(SR_ROOT_ENV, env.substr(at + key.size(), end - at - key.size()).c_str(), 1);
            return;
        }
        at = end + 1;
    }
}

bool node_nid(uint32_t *nid, std::string *why)
{
    // Opened through the seam, so the answer depends on the node's root: adopt_node_root() has to
    // run first in a process whose environment lacks it.
    int fd = sr_open("/proc/halvern_vyx/nid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("/proc/halvern_vyx/nid: ") + strerror(errno);
        return false;
    }
    char buf[32];
    ssize_t n = sr_read(fd, buf, sizeof buf - 1);
    sr_close(fd);
    if (n <= 0) {
        *why = "/proc/halvern_vyx/nid: cannot read";
        return false;
    }
    buf[n] = '\0';
    char *end;
    long v = strtol(buf, &end, 10);
    // end stays at buf when there are no digits; text after the number, such as a newline, is
    // accepted.
    if (end == buf || v < 0) {
        *why = "/proc/halvern_vyx/nid: not a nid";
        return false;
    }
    *nid = uint32_t(v);
    return true;
}

bool identity(Identity *id, std::string *why)
{
    vyxIdentity me{};
    if (lliReadAll(VYXAPI_FD_IDENTITY, &me, sizeof me) < 0) {
        *why = std::string("no identity on descriptor 100: ") + strerror(errno);
        return false;
    }
    // The record is taken once: a second call would find the descriptor closed.
    close(VYXAPI_FD_IDENTITY);
    // join() sizes its table by this total, so a bad one is refused before *id is touched.
    if (me.totalPes < 1 || me.rank < 0 || me.rank >= me.totalPes) {
        *why = "identity out of range: rank " + std::to_string(me.rank) + " of " +
               std::to_string(me.totalPes);
        return false;
    }
    id->rank = me.rank;
    id->size = me.totalPes;
    return true;
}

// Needs id->size from identity(); id->nids is set only on success.
bool join(uint32_t nid, Identity *id, int timeout_ms, std::string *why)
{
    vyxNidPid pair{int32_t(nid), int32_t(getpid())};
    int written = lliWriteAll(VYXAPI_FD_MYNIDPID, &pair, sizeof pair);
    close(VYXAPI_FD_MYNIDPID);
    if (written < 0) {
        *why = std::string("registering on descriptor 102: ") + strerror(errno);
        return false;
    }
    const int size = id->size;
    // The list comes once every process has registered; no end of file
    // follows, so the wait is bounded here.
    std::vector<uint32_t> nids(size_t(size), ~0u);
    // One deadline covers the whole list: with 60000 ms, a first entry after 59 s leaves the
    // others 1 s together.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int k = 0; k < size; k++) {
        pollfd p{VYXAPI_FD_NIDPIDS, POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        // left is tested before poll, which would take a negative timeout as no limit at all.
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            *why = "the list of processes did not come (" + std::to_string(k) + " of " +
                   std::to_string(size) + ")";
            return false;
        }
        vyxNidPidPe e{};
        if (lliReadAll(VYXAPI_FD_NIDPIDS, &e, sizeof e) < 0) {
            *why = std::string("reading the list on descriptor 104: ") + strerror(errno);
            return false;
        }
        if (e.pe < 0 || e.pe >= size || e.nid < 0) {
            *why = "bad entry in the list: pe " + std::to_string(e.pe) + " nid " +
                   std::to_string(e.nid);
            return false;
        }
        // Entries are placed by rank, so they may come in any order.
        nids[size_t(e.pe)] = uint32_t(e.nid);
    }
    // A repeated rank uses up another's turn: with size 3 and entries 0, 1, 1, slot 2 still holds
    // ~0u. No accepted entry looks like that mark, as negative nids were refused.
    for (int r = 0; r < size; r++)
        if (nids[size_t(r)] == ~0u) {
            *why = "rank " + std::to_string(r) + " never registered";
            return false;
        }
    id->nids = std::move(nids);
    return true;
}

bool announce_exit(std::string *why)
{
    // The request has no payload; the caller should make it its last step before ending.
    if (lliRequest(ZORL_APP_LLI_ZORL_REQ_EXIT, nullptr, 0) == 0)
        return true;
    *why = std::string("announcing the exit: ") + strerror(errno);
    return false;
}

} // namespace appstart
