// Starts a user's program as one rank of an application that `simblade
// --launch` sent through zlinit, telling it where it runs: the launch gives
// every node the same environment, so what differs per node and rank is put
// in the environment here before the program replaces this process (its
// pid, descriptors and job container stay the rank's):
//
//   SIMNODE_ROOT  the node's root, taken from the shepherd's environment
//   WYRM_NID      the node's nid, as the node says it
//   WYRM_RANK     the rank, and WYRM_SIZE the number of ranks
//
// The identity descriptor is read here to learn the rank, so it is handed
// on refilled: a program that does the start-up itself (the sample
// application) finds it as the shepherd left it. The rank's exit is
// announced before the program runs, so a program that knows nothing of
// the shepherd ends its own rank only, with its own exit code, instead of
// the shepherd taking its exit for a crash and killing every rank.
//
//   launchpe PROGRAM [ARG]...
#include "appstart.h"

#include <zorl/appif.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "launchpe: %s\n", why.c_str());
    _exit(127);
}

// Puts the identity back on its descriptor, as a pipe holding the record.
void refill_identity(const vyxIdentity &me)
{
    int p[2];
    if (pipe(p) < 0)
        fail(std::string("pipe: ") + strerror(errno));
    if (write(p[1], &me, sizeof me) != ssize_t(sizeof me))
        fail(std::string("refilling the identity: ") + strerror(errno));
    close(p[1]);
    if (p[0] != VYXAPI_FD_IDENTITY) {
        if (dup2(p[0], VYXAPI_FD_IDENTITY) < 0)
            fail(std::string("refilling the identity: ") + strerror(errno));
        close(p[0]);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: launchpe PROGRAM [ARG]...\n");
        return 2;
    }
    appstart::adopt_node_root();
    std::string why;
    uint32_t nid = 0;
    if (!appstart::node_nid(&nid, &why))
        fail(why);
    vyxIdentity me{};
    if (lliReadAll(VYXAPI_FD_IDENTITY, &me, sizeof me) < 0)
        fail(std::string("no identity on descriptor 100: ") + strerror(errno));
    close(VYXAPI_FD_IDENTITY);
    refill_identity(me);
    setenv("WYRM_NID", std::to_string(nid).c_str(), 1);
    setenv("WYRM_RANK", std::to_string(me.rank).c_str(), 1);
    setenv("WYRM_SIZE", std::to_string(me.totalPes).c_str(), 1);
    if (!appstart::announce_exit(&why))
        fail(why);
    execvp(argv[1], argv + 1);
    fprintf(stderr, "launchpe: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
