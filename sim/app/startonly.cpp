// The launch benchmark's application: each process learns its rank and its
// node, registers, passes the start barrier (every rank registered) and
// ends, announced. Exit status 0 when all of that went through.
//
//   startonly
#include "appstart.h"
#include "sysroot/sysroot.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace {

constexpr int kWaitMs = 60000;

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "startonly: %s\n", why.c_str());
    exit(1);
}

// The node this process runs on, as the node says it.
uint32_t own_nid()
{
    int fd = sr_open("/proc/halvern_vyx/nid", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("/proc/halvern_vyx/nid: cannot open");
    char buf[32];
    ssize_t n = sr_read(fd, buf, sizeof buf - 1);
    sr_close(fd);
    if (n <= 0)
        fail("/proc/halvern_vyx/nid: cannot read");
    buf[n] = '\0';
    char *end;
    long nid = strtol(buf, &end, 10);
    if (end == buf || nid < 0)
        fail("/proc/halvern_vyx/nid: not a nid");
    return uint32_t(nid);
}

} // namespace

int main()
{
    appstart::adopt_node_root();
    appstart::Identity id;
    std::string why;
    if (!appstart::identity(&id, &why) || !appstart::join(own_nid(), &id, kWaitMs, &why) ||
        !appstart::announce_exit(&why))
        fail(why);
    return 0;
}
