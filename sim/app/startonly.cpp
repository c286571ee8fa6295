// The launch benchmark's application: each process learns its rank and its
// node, registers, passes the start barrier (every rank registered) and
// ends, announced. Exit status 0 when all of that went through.
//
//   startonly
#include "appstart.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

constexpr int kWaitMs = 60000;

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "startonly: %s\n", why.c_str());
    exit(1);
}

} // namespace

int main()
{
    appstart::adopt_node_root();
    appstart::Identity id;
    std::string why;
    uint32_t nid = 0;
    if (!appstart::node_nid(&nid, &why) || !appstart::identity(&id, &why) ||
        !appstart::join(nid, &id, kWaitMs, &why) || !appstart::announce_exit(&why))
        fail(why);
    return 0;
}
