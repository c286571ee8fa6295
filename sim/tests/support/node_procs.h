// Node processes of a machine test: the test program runs itself again once
// for each node (main() sends the words it was given to the node's part),
// the nodes take turns through files in a shared directory, and the test
// waits for every node, bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sim
{

// Waits for a file another node makes (true), or ms milliseconds (false).
bool wait_file(const std::string &path, int ms);

// In a node's part: says which check failed, with the node's kernel log.
void node_failed(unsigned nid, const std::string &what);

// In a node's part (with its nid in `nid`): ends the part with 1 unless cond holds.
#define NODE_CHECK(cond, what)                                                                     \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::sim::node_failed(nid, what);                                                         \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

// The running nodes of one test, each this program under the name given with
// its words; none outlives the test, however the test ends.
class NodeProcs
{
  public:
    // Every wait ends by `limit` from now.
    explicit NodeProcs(std::chrono::seconds limit);
    ~NodeProcs();
    NodeProcs(const NodeProcs &) = delete;
    NodeProcs &operator=(const NodeProcs &) = delete;

    // Starts node `nid`; false (a failure added) when it cannot.
    bool start(unsigned nid, const char *name, const std::vector<std::string> &words);
    // Waits for the node started k-th (from 0) and expects it to exit 0.
    // False when the time ran out: every node is then killed and waited for,
    // and a failure added.
    bool wait(size_t k);
    // Waits for every node not yet waited for, in the order started, until
    // one runs out of time.
    void wait_all();

  private:
    struct Proc {
        unsigned nid;
        pid_t pid;
    };
    void kill_all();
    std::chrono::steady_clock::time_point deadline_;
    std::vector<Proc> procs_;
};

} // namespace sim
