/* zlinit: the application launch daemon of a compute node. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include <string>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"

namespace
{

// Saves errno first, because fprintf can change it. fmt must hold three %s conversions, filled in
// the order program name, what, error text. The process ends in abort(), so callers carry on
// without a failure branch.
[[noreturn]] void startFailed(const char *fmt, const char *what)
{
    int err = errno;
    fprintf(stderr, fmt, zlLog.progName, what, strerror(err));
    fprintf(stderr, "errno: %s\n", strerror(err));
    fflush(stderr);
    abort();
}

// Raises the soft and hard limits together, so processes forked later inherit them unlimited.
// Raising a hard limit needs privilege, and a refusal ends the daemon at startup.
void setLimits(void)
{
    const int limits[] = {RLIMIT_CPU,   RLIMIT_FSIZE, RLIMIT_DATA,
                          RLIMIT_STACK, RLIMIT_CORE,  RLIMIT_NPROC};
    for (int i = 0; i < 6; i++) {
        // Relies on checkQvsim() having run already; on a simulated machine the inherited core
        // limit stays as it is.
        if (limits[i] == RLIMIT_CORE && zd.simMachine)
            continue;
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        int rc = sr_setrlimit(limits[i], &rl);
        if (rc < 0) {
            int err = errno;
            // The number printed is the index in limits, not the RLIMIT_ constant: 5 stands for
            // RLIMIT_NPROC.
            fprintf(stderr, "%s: setrlimit %d failed\n", zlLog.progName, i);
            fprintf(stderr, "errno: %s\n", strerror(err));
            abort();
        }
    }
}

void runFiles(void)
{
    // With a zero mask, open() and mkdir() apply exactly the modes given. The mask belongs to the
    // whole process and is inherited by children, so the old one is put back at the end.
    mode_t mask = umask(0);
    std::string pidPath = sysroot::path(ZL_PID_FILE);
    int fd = open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        startFailed("%s Cannot create %s %s\n", ZL_PID_FILE);
    if (fchown(fd, 0, 0) < 0)
        startFailed("%s Cannot chown pid file %s %s\n", ZL_PID_FILE);
    if (fchmod(fd, 0644) < 0)
        startFailed("%s Cannot fchmod pid file %s %s\n", ZL_PID_FILE);
    char line[32];
    int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
    if (write(fd, line, n) != n)
        startFailed("%s Cannot create %s %s\n", ZL_PID_FILE);
    close(fd);
    std::string run = sysroot::path(ZL_RUN_DIR);
    // A directory left by an earlier run is accepted, and the chown below then applies to it as
    // well.
    if (mkdir(run.c_str(), 0755) < 0 && errno != EEXIST)
        startFailed("%s Cannot create running directory %s %s\n", ZL_RUN_DIR);
    if (chown(run.c_str(), 0, 0) < 0)
        startFailed("%s Cannot chown running directory %s %s\n", ZL_RUN_DIR);
    if (chdir(run.c_str()) < 0)
        startFailed("%s Cannot start - chdir to %s failed: %s\n", ZL_RUN_DIR);
    /* Applications' spool directories are made below this one. */
    std::string spool = sysroot::path(ZL_SPOOL_DIR);
    if (mkdir(spool.c_str(), 0755) < 0 && errno != EEXIST)
        startFailed("%s Cannot create spool directory %s %s\n", ZL_SPOOL_DIR);
    umask(mask);
}

} // namespace

int main(int argc, char **argv)
{
    zlLog.stream = stdout;
    const char *slash = strrchr(argv[0], '/');
    zlLog.progName = slash ? slash + 1 : argv[0];
    // Defaults come before getopt(), so that the options can override them.
    zlDaemonDefaults();
    int opt;
    while ((opt = getopt(argc, argv, "D:S:anrt")) != -1) {
        switch (opt) {
        case 'D':
            zlLog.debugMask = static_cast<unsigned>(strtoul(optarg, nullptr, 0));
            break;
        case 'S':
            zd.diagSignal = atoi(optarg);
            break;
        case 'a':
            zd.affinity = 1;
            break;
        case 'n':
            zd.noAbort = 1;
            break;
        case 'r':
            zd.foreground = 1;
            break;
        case 't':
            zlLog.toStdout = 1;
            break;
        default:
            fprintf(stderr, "Usage %s: [-D flags][-S signal][-n][-r][-t]\n", argv[0]);
            return 1;
        }
    }
    // Must precede setLimits(), which reads simMachine.
    checkQvsim();
    setLimits();
    // Text still buffered at fork() would be written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    if (!zd.foreground) {
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "%s: fork() failed %s\n", zlLog.progName, strerror(errno));
            abort();
        }
        setsid();
        if (pid > 0)
            return 0;
        // Frees descriptor 0, so the open() of /dev/null below takes it as the lowest free number
        // and later sockets cannot land on standard input.
        close(0);
    }
    int devnull = open("/dev/null", O_RDONLY);
    (void)devnull;
    // Taken again because the child's pid differs from the one zlDaemonDefaults() stored before
    // the fork.
    zd.daemonPid = getpid();
    installDaemonSignals();
    runFiles();
    openZorlPort();
    // openZorlPort() has no return value; it shows a bind failure by leaving both descriptors at
    // -1.
    if (zd.tcpFd < 0 || zd.udpFd < 0) {
        fprintf(stderr, "%s Another instance of zlinit may be running\n", zlLog.progName);
        abort();
    }
    LOG("%s begins: node %d name nid%5.5d pid %d debug 0x%x %stimeout abort %sRyk startup %sCPU "
        "affinity\n",
        zlLog.progName, zlLog.nid, zlLog.nid, static_cast<int>(getpid()), zlLog.debugMask,
        zd.noAbort ? "no " : "", zd.foreground ? "" : "no ", zd.affinity ? "" : "no ");
    LOG("%s poll timeout %d ms, alarm timeout %d seconds\n", zlLog.progName, zd.pollMs,
        zd.alarmSecs);
    // Runs after installDaemonSignals(), because get_seginfo() arms an alarm that counts on the
    // SIGALRM handler.
    if (readNodeFacts() < 0)
        abort();
    checkAppCpusets();
    initSharedMem();
    zd.running = 1;
    LOG("Configured. Starting main loop running in directory %s\n", ZL_RUN_DIR);
    while (zd.running)
        mainLoopIteration();
    int apps = 0;
    // Records with apid 0 are bare launcher links, so they are left out of the count.
    for (struct apInfo *ap = apList.first; ap; ap = ap->next)
        if (ap->apid)
            apps++;
    LOG("There are %d apps running on this node\n", apps);
    LOG("Daemon terminated by a termination signal\n");
    closePorts();
    fflush(zlLog.stream);
    return 0;
}
