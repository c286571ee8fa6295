/*
 * Fuzz target: the daemon's request dispatcher on any payload, as if it came
 * on a request connection from a privileged port. Forking the shepherd fails
 * on purpose, so a launch that passes every check ends as a launch whose
 * shepherd could not start; the clean-up pass then removes what it made.
 * Requests to connect back (authopen) are left out: they would open
 * connections to whatever listens on this host.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"

namespace
{

pid_t noFork(void)
{
    errno = EAGAIN;
    return -1;
}

std::string nodeRoot;

void removeRoot(void)
{
    if (!nodeRoot.empty())
        std::filesystem::remove_all(nodeRoot);
}

bool setUp(void)
{
    char dir[] = "/tmp/zlinit_fuzz.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    std::filesystem::path root(dir);
    for (const char *d : {"etc", "dev/cpuset", "var/spool/zorl", "var/log"})
        std::filesystem::create_directories(root / d);
    std::ofstream(root / "etc/hosts")
        << "127.0.0.1 localhost\n127.1.0.5 nid00005\n127.1.0.6 nid00006\n";
    nodeRoot = dir;
    setenv(SR_ROOT_ENV, dir, 1);
    atexit(removeRoot);
    zlDaemonDefaults();
    zd.forkFn = noFork;
    zd.acctPid = 1; /* the accounting program is never started */
    zlLog.nid = 5;
    zlLog.toStdout = 1;
    zlLog.stream = fopen("/dev/null", "w");
    lz_limits.frameMs = 50;
    lz_limits.writeMs = 50;
    initSharedMem();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setUp();
    (void)ready;
    if (size > 1 << 20 || memmem(data, size, "authopen", 8))
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return 0;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    zd.msgFd = sv[0];
    memset(&zd.msgPortAddr, 0, sizeof zd.msgPortAddr);
    zd.msgPortAddr.sin_family = AF_INET;
    zd.msgPortAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    zd.msgPortAddr.sin_port = htons(600);
    char *payload = static_cast<char *>(malloc(size ? size : 1));
    memcpy(payload, data, size);
    newMessage(payload, static_cast<int>(size));
    char sink[4096];
    while (read(sv[1], sink, sizeof sink) > 0) {
    }
    /* Whatever the request left open is the test's to close. */
    if (zd.msgFd == sv[0])
        close(sv[0]);
    zd.msgFd = -1;
    close(sv[1]);
    for (struct apInfo *ap = apList.first; ap; ap = ap->next)
        markAppExited(ap->apid);
    cleanUpApps();
    for (int i = 0; i < comPage->count; i++) {
        if (comPage->blocks[i].replyFd > 0)
            close(comPage->blocks[i].replyFd);
        memset(&comPage->blocks[i], 0, sizeof comPage->blocks[i]);
    }
    while (struct apInfo *ap = apList.first) {
        unlinkApInfo(ap);
        freeApInfo(ap);
    }
    return 0;
}
