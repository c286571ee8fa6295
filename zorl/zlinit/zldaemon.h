/*
 * The daemon's process frame: start-up, the two sockets on the daemon port,
 * the intake of requests, the request handlers and the clean-up pass that
 * removes what an exited application left on the node.
 */
#ifndef ZORL_ZLDAEMON_H
#define ZORL_ZLDAEMON_H

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "apinfo.h"
#include "lz.h"

#define ZL_POLL_SET 64
#define ZL_ORPHANS 128
#define ZL_EXIT_RING 128
/* Link records the poll set can hold beside the two sockets. */
#define ZL_MAX_LINKS (ZL_POLL_SET - 2)
#define ZL_MAX_CPUS 8
/* How long a launcher has to take the connection back of an authopen. */
#define ZL_CONNECT_BACK_MS 3000

#define ZL_PID_FILE "/var/run/zlinit.pid"
#define ZL_RUN_DIR "/var/run/zlinit"
#define ZL_SPOOL_DIR "/var/spool/zorl"
#define ZL_CPUSET_DIR "/dev/cpuset"
#define ZL_ACCT_PROG "/usr/sbin/csanodeacct"

struct zlDaemon {
    int pollMs;
    int alarmSecs;
    int port;
    int tcpFd, udpFd;
    int simMachine;
    volatile sig_atomic_t running;
    volatile sig_atomic_t reapNeeded;
    int daemonPid;
    int msgFd;                      /* the socket of the request being handled */
    struct sockaddr_in msgPortAddr; /* its sender */
    /* Options. */
    int diagSignal; /* -S */
    int affinity;   /* -a */
    int noAbort;    /* -n */
    int foreground; /* -r */
    /* Node facts read at start. */
    int memMiB;
    long memTotalKb;
    int numaCount, cpuCount;
    char *numaList, *cpuList;
    int memPerNumaMiB;
    int hugeNuma;
    /*
     * Applications whose shepherd has gone (or never started), kept until
     * the clean-up pass has removed everything of them; 0 is a free slot.
     * The ring grows when every slot is taken, so no exit is ever lost.
     */
    uint64_t *exited;
    int exitedSize;
    uint64_t orphans[ZL_ORPHANS];
    int acctPid;
    int acctOwed;
    int headMark;
    int errIterations;
    int lastPeerErr;
    pid_t (*forkFn)(void); /* fork(2); the fuzz target replaces it */
};
extern struct zlDaemon zd;

/* Start-up and intake. */
void zlDaemonDefaults(void);
void checkQvsim(void);
long get_meminfo(const char *key);
char *get_seginfo(const char *path, int *count);
int parse_cpuset_str(const char *text);
int readNodeFacts(void);
void openZorlPort(void);
void closePorts(void);
void checkZorlPort(void);
void checkZorlPortUdp(void);
void checkZlrunPort(int fd);
void mainLoopIteration(void);
void installDaemonSignals(void);

/* Clean-up. */
void markAppExited(uint64_t apid);
void appDeleteMarker(int pid, int status);
void cleanUpApps(void);
void checkAppCpusets(void);
void rmOrphanCpusets(void);
void recursiveRmdir(const char *path);
int appacct(void);

/* Request handlers. */
int newMessage(char *payload, int len);
void doAuth(XMLRPC_REQUEST req);
const char *doLaunch(XMLRPC_REQUEST req);
void refuseKillapid(XMLRPC_REQUEST req);
void doStatus(XMLRPC_REQUEST req);
const char *doAdmin(XMLRPC_REQUEST req, int *keep);
const char *fanOutSetup(struct apInfo *ap);
int startLaunch(struct apInfo *ap);
void adminReplyNow(int fd, int code);
void releaseMatchingLink(int fd);

/*
 * TCP connection to an address from a reserved local port (priv), optionally
 * close-on-exec; -1 with *err set to a text (or none) on failure.
 */
int openSocket(const struct sockaddr_in *to, int cloexec, int priv, const char **err);
/*
 * The same; with nonblock the socket is non-blocking and a connection still
 * being made is returned with *inProgress set (poll it for POLLOUT, then read
 * SO_ERROR).
 */
int openSocketStart(const struct sockaddr_in *to, int cloexec, int priv, int nonblock,
                    int *inProgress, const char **err);

/*
 * Connect-backs of authopen requests still being made. The main loop polls
 * them after the links (addConnectBackPolls also shortens its poll time-out
 * to the nearest deadline) and hands the result to checkConnectBacks, which
 * turns each made one into a link record and refuses each failed or
 * timed-out one. A forked child drops its copies (dropConnectBacks).
 */
int connectBacksPending(void);
int addConnectBackPolls(struct pollfd *fds, int n, int max, int *timeoutMs);
void checkConnectBacks(const struct pollfd *fds, int n);
void dropConnectBacks(void);

/* The shepherd the daemon forks for each application. */
[[noreturn]] void startLaunchShepherd(struct apInfo *ap, int rootNid);
int forwardLaunch(struct apInfo *ap, int rootNid);
int sendFanoutMsg(struct apInfo *ap, int ix, XMLRPC_REQUEST req, const char *buf, int len);
const char *shepherdExitText(int code);

#endif
