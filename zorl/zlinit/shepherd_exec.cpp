/*
 * Process creation: a local PE from fork to exec. The child becomes a session
 * of its own, takes its identity descriptors, its signal mask, umask,
 * groups, limits, descriptors, job and account, CPU binding and user, and
 * executes the command section of its node; a set-up that fails is reported
 * up the shepherd's link and ends the child with a code of the exit-code
 * table.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <kanto/kanto.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <unistd.h>
#include <zorl/appif.h>

#include <string>
#include <vector>

#include "comblock.h"
#include "shepherd.h"
#include "vyx.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlmsg.h"
#include "zlsetup.h"

using namespace shep;

/* The base64 entries of "env", empty ones left out; false when it is no such list. */
bool environmentOf(XMLRPC_REQUEST req, std::vector<const char *> &env)
{
    /* The message's struct is its first parameter. */
    XMLRPC_VALUE data = XMLRPC_RequestGetData(req);
    XMLRPC_VALUE st = data && XMLRPC_GetVectorType(data) == xmlrpc_vector_array
                          ? XMLRPC_VectorRewind(data)
                          : data;
    XMLRPC_VALUE arr = st ? XMLRPC_VectorGetValueWithID(st, "env") : nullptr;
    if (!arr || XMLRPC_GetValueTypeEasy(arr) != xmlrpc_type_array)
        return false;
    for (XMLRPC_VALUE e = XMLRPC_VectorRewind(arr); e; e = XMLRPC_VectorNext(arr)) {
        XMLRPC_VALUE_TYPE t = XMLRPC_GetValueType(e);
        if (t == xmlrpc_base64 && XMLRPC_GetValueStringLen(e) > 0)
            env.push_back(XMLRPC_GetValueBase64(e));
        else if (!((t == xmlrpc_base64 || t == xmlrpc_string) && XMLRPC_GetValueStringLen(e) == 0))
            return false;
    }
    return true;
}

namespace
{

/* The command section of this node: argv from its path on, up to the empty entry that ends it. */
const char **commandSection(const char **argv, int count, int cmd)
{
    int i = 0;
    for (int nulls = 0; i < count && nulls < cmd; i++)
        if (!argv[i])
            nulls++;
    return i < count ? argv + i : nullptr;
}

} // namespace

int startAp(struct apInfo *ap, int j)
{
    pid_t pid = fork();
    if (pid < 0)
        return 111;
    if (pid > 0) {
        setsid();
        return 0;
    }
    setsid();
    setpgrp();
    /* Descriptors 0-2 become the PE's: a log on one of them moves out of the way first. */
    if (zlLog.stream && fileno(zlLog.stream) >= 0 && fileno(zlLog.stream) <= 2) {
        fflush(zlLog.stream);
        int fd = fcntl(fileno(zlLog.stream), F_DUPFD_CLOEXEC, VYXAPI_FD_FIRST_FREE);
        FILE *moved = fd >= 0 ? fdopen(fd, "a") : nullptr;
        if (moved) {
            setvbuf(moved, nullptr, _IOLBF, 0);
            zlLog.stream = moved;
        }
    }
    int rank = ap->firstPeHere + j;
    LOG("Apid %llu local PE %d starting%s\n", (unsigned long long)ap->apid, j,
        zd.headMark ? ". Head shepherd" : "");
    int errors = 0;
    int argc = 0, envc;
    const char **argv = lz_getStringArray(ap->launchReq, "argv", &argc, 1);
    if (!argv) {
        LOG("Missing application argv\n");
        errors++;
    }
    /*
     * exec gets lists that end where they must, whether or not the launch kept
     * the empty entry that ends them; an empty entry may come back from a
     * forwarding as an empty string.
     */
    std::vector<const char *> env;
    if (!environmentOf(ap->launchReq, env)) {
        LOG("Missing application env\n");
        errors++;
    }
    env.push_back(nullptr);
    envc = static_cast<int>(env.size()) - 1;
    const char **found =
        argv ? commandSection(argv, argc, static_cast<int>(ap->cmdIndex)) : nullptr;
    std::vector<const char *> sectionList;
    for (const char **p = found; p && p < argv + argc && *p; p++)
        sectionList.push_back(*p);
    sectionList.push_back(nullptr);
    const char **section = found ? sectionList.data() : nullptr;
    if (argv && (!section || sectionList.size() < 3)) {
        LOG("Missing command argument section in argv\n");
        errors++;
    }
    if (connectIdentityFds(&ap->pipes[j], ap->totalPEs, rank, ap->pipes, ap->pesHere) != 0) {
        LOG("Cannot connect pipes\n");
        errors++;
    }
    close(ZORL_APP_LLI_REQ_READ);
    close(ZORL_APP_LLI_REPLY_WRITE);
    if (comPage) {
        DEBUG(DBG_COMBLOCK, "munmap of 0x%llx, size %d\n", (unsigned long long)(uintptr_t)comPage,
              static_cast<int>(sysconf(_SC_PAGESIZE)));
        munmap(comPage, sysconf(_SC_PAGESIZE));
        comPage = nullptr;
    }
    DEBUG(DBG_GENERAL, "application will exec %s (argv[0] %s) from pid %d (err %d)\n",
          section && section[0] ? section[0] : "",
          section && section[0] && section[1] ? section[1] : "", static_cast<int>(getpid()),
          errors);
    if (errors)
        _exit(108);

    DEBUG(DBG_GENERAL, "starting user identity setup\n");
    defaultSignals();
    const char *failed = nullptr, *arg = "";
    int err = 0;
    char cause[64] = "";
    int nMask = 0;
    const char **mask = lz_getStringArray(ap->launchReq, "sigmask", &nMask, 0);
    sigset_t set;
    sigfillset(&set);
    if (mask && nMask > 0 && mask[0]) {
        unsigned long long bits = strtoull(mask[0], nullptr, 10);
        sigemptyset(&set);
        for (int s = 1; s <= 64; s++)
            if (bits & (1ull << (s - 1)))
                sigaddset(&set, s);
    } else {
        /* Without a mask, or with an empty one, everything is blocked. */
        DEBUG(DBG_DETAIL, "Setting default sigmask\n");
    }
    free(mask);
    if (sigprocmask(SIG_SETMASK, &set, nullptr) < 0) {
        failed = "sigprocmask";
        err = errno;
    }
    int f;
    int um = lz_getInt(ap->launchReq, "umask", &f);
    if (f == 1)
        umask(static_cast<mode_t>(um));
    else if (!failed) {
        LOG("Missing application umask\n");
        failed = "setup error";
    }
    int nGroups = 0;
    int *groups = lz_getIntArray(ap->launchReq, "groups", &nGroups);
    if (!failed) {
        if (nGroups > 65536) {
            LOG("Incorrect application groups\n");
            failed = "setgroups";
            snprintf(cause, sizeof cause, "incorrect groups information from zlrun");
        } else {
            gid_t one = static_cast<gid_t>(ap->gid);
            gid_t *list = &one;
            int count = 1;
            if (groups && nGroups > 0) {
                list = reinterpret_cast<gid_t *>(groups);
                count = nGroups;
            }
            if (setgroups(count, list) < 0) {
                LOGERR(errno, "setgroups\n");
                failed = "setgroups";
                err = errno;
            }
        }
    }
    free(groups);
    DEBUG(DBG_GENERAL, "UID/GID will be set to %d/%d\n", ap->uid, ap->gid);
    const char *cwd = lz_getString(ap->launchReq, "cwd", &f);
    DEBUG(DBG_GENERAL, "chdir %s\n", f == 1 && cwd ? cwd : "No directory");
    if (!failed && (f != 1 || !cwd)) {
        LOG("Missing application cwd\n");
        failed = "setup error";
    }
    if (!failed) {
        struct limitPair lim[ZL_RLIMITS];
        if (userLimitPairs(ap, lim) < 0) {
            failed = "setup error";
        } else {
            for (int i = 0; i < ZL_RLIMITS; i++)
                if (lim[i].given) {
                    uint64_t pair[2] = {lim[i].soft, lim[i].hard};
                    setUserLimit(pair, rlimitNames[i].resource, ap);
                }
        }
    }
    if (!failed && !matchFds(ap))
        failed = "setup error";
    if (j != 0) {
        close(0);
        int in = open("/dev/null", O_RDONLY);
        if (in > 0) {
            dup2(in, 0);
            close(in);
        }
    }
    if (!failed) {
        if (job_setapid(getpid(), ap->apid) < 0)
            LOG("job_setapid\n");
        if (job_setacctid(getpid(), static_cast<uint64_t>(ap->account)) < 0)
            LOG("job_setacctid\n");
    }
    if (zd.affinity) {
        int n = 0;
        int *cpus = lz_getIntArray(ap->launchReq, "pe_cpus", &n);
        if (cpus && rank < n)
            vyxSetCpuAffinity(cpus[rank] & 0xffff);
        free(cpus);
    }
    if (!failed && setgid(static_cast<gid_t>(ap->gid)) < 0) {
        failed = "setgid";
        err = errno;
    }
    if (!failed && setuid(static_cast<uid_t>(ap->uid)) < 0) {
        failed = "setuid";
        err = errno;
    }
    if (!failed && chdir(cwd) < 0) {
        failed = "chdir";
        arg = cwd;
        err = errno;
    }
    if (zlLog.stream)
        fflush(zlLog.stream);
    if (!failed) {
        bool restart = (ap->placementFlags & (PLACE_RESTART | PLACE_SEND_AOUT)) ==
                       (PLACE_RESTART | PLACE_SEND_AOUT);
        /* A sent executable lies in the node's spool, a platform path. */
        std::string stored =
            (ap->placementFlags & PLACE_SEND_AOUT) ? sysroot::path(ap->aout.path) : "";
        const char *file = restart ? section[0] : stored.empty() ? ap->aout.path : stored.c_str();
        DEBUG(DBG_GENERAL, "Execing file %s argv[0] %s env 0x%x\n", file,
              section[1] ? section[1] : "", envc);
        execve(file, const_cast<char *const *>(section + 1), const_cast<char *const *>(env.data()));
        int e = errno;
        dprintf(2, "execve error: %s\n", strerror(e));
        if (e == ENOMEM)
            _exit(100);
        LOGERR(e, "execve error\n");
        _exit(107);
    }
    LOG("Apid %llu failed to start\n", (unsigned long long)ap->apid);
    /* The PE's own descriptor 0-2 may be the user's now: the message goes up the shepherd's link.
     */
    msgFatal(ap, "Exec %s failed: %s %s %s", section[0], failed, arg,
             *cause ? cause
             : err  ? strerror(err)
                    : "");
    _exit(108);
}
