// The start-up shim's side of the sample application: identity from the
// environment, and a barrier of marker files in a directory every rank sees.
#include "appstart.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace appstart {

namespace {

constexpr const char *kRank = "WYRM_APP_RANK";
constexpr const char *kNids = "WYRM_APP_NIDS";
constexpr const char *kSync = "WYRM_APP_SYNC";
constexpr const char *kHold = "WYRM_APP_HOLD";

std::string marker(const std::string &dir, const std::string &name, int rank)
{
    return dir + "/" + name + "." + std::to_string(rank);
}

std::string go(const std::string &dir, const std::string &name) { return dir + "/" + name + ".go"; }

} // namespace

bool identity(Identity *id, std::string *why)
{
    const char *rank = getenv(kRank), *nids = getenv(kNids), *sync = getenv(kSync);
    if (!rank || !nids || !sync) {
        *why = std::string("started without ") + kRank + ", " + kNids + " and " + kSync;
        return false;
    }
    id->nids.clear();
    std::istringstream in(nids);
    for (std::string word; std::getline(in, word, ',');) {
        char *end;
        unsigned long v = strtoul(word.c_str(), &end, 10);
        if (word.empty() || *end || v > 0xffffffffUL) {
            *why = std::string("bad ") + kNids + ": " + nids;
            return false;
        }
        id->nids.push_back(uint32_t(v));
    }
    char *end;
    long r = strtol(rank, &end, 10);
    id->size = int(id->nids.size());
    if (*end || r < 0 || r >= id->size) {
        *why = std::string("bad ") + kRank + ": " + rank;
        return false;
    }
    id->rank = int(r);
    return true;
}

bool barrier(const Identity &id, const std::string &name, int timeout_ms)
{
    const std::string dir = getenv(kSync) ? getenv(kSync) : "";
    const char *hold = getenv(kHold);
    std::ofstream(marker(dir, name, id.rank)).put('1');
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reached(dir, id.size, name) || (hold && name == hold && !fs::exists(go(dir, name)))) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool reached(const std::string &sync_dir, int size, const std::string &name)
{
    for (int r = 0; r < size; r++)
        if (!fs::exists(marker(sync_dir, name, r)))
            return false;
    return true;
}

void release(const std::string &sync_dir, const std::string &name) { std::ofstream(go(sync_dir, name)).put('1'); }

std::vector<std::string> environment(int rank, const std::vector<uint32_t> &nids, const std::string &sync_dir,
                                     const std::string &hold)
{
    std::string list;
    for (uint32_t nid : nids)
        list += (list.empty() ? "" : ",") + std::to_string(nid);
    std::vector<std::string> env = {std::string(kRank) + "=" + std::to_string(rank), std::string(kNids) + "=" + list,
                                    std::string(kSync) + "=" + sync_dir};
    if (!hold.empty())
        env.push_back(std::string(kHold) + "=" + hold);
    return env;
}

} // namespace appstart
