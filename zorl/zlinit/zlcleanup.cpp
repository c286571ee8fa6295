/* The clean-up pass: reaps the daemon's children and removes what exited applications left on the
 * node. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kanto/kanto.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include <string>

#include "comblock.h"
#include "zldaemon.h"
#include "zlinit.h"
#include "zllog.h"
#include "zlsetup.h"

namespace
{

bool exists(const char *platformPath, int *err)
{
    struct stat st;
    if (stat(sysroot::path(platformPath).c_str(), &st) == 0)
        return true;
    *err = errno;
    return false;
}

void unlinkSpoolFile(uint64_t apid, const char *path)
{
    if (unlink(sysroot::path(path).c_str()) < 0 && errno != ENOENT)
        LOGERR(errno, "Apid %llu: Error unlinking %s\n", (unsigned long long)apid, path);
}

/*
 * Removes the entry name of the directory dfd, and everything below it when
 * it is a directory. Never follows a symbolic link: the tree may belong to
 * the application's user, who could otherwise point the daemon elsewhere.
 */
void removeAt(int dfd, const char *name, const std::string &shown)
{
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT)
            LOGERR(errno, "stat of %s\n", shown.c_str());
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        int sub = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            LOGERR(errno, "Error opening directory %s\n", shown.c_str());
            return;
        }
        DIR *d = fdopendir(sub);
        if (!d) {
            close(sub);
            LOGERR(errno, "Error opening directory %s\n", shown.c_str());
            return;
        }
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            removeAt(dirfd(d), e->d_name, shown + "/" + e->d_name);
        }
        closedir(d);
        if (unlinkat(dfd, name, AT_REMOVEDIR) < 0 && errno != ENOENT)
            LOGERR(errno, "Error removing %s\n", shown.c_str());
        return;
    }
    if (unlinkat(dfd, name, 0) < 0) {
        if (errno == EISDIR && unlinkat(dfd, name, AT_REMOVEDIR) == 0)
            return;
        if (errno != ENOENT)
            LOGERR(errno, "Error removing %s\n", shown.c_str());
    }
}

void reapChildren(void)
{
    if (!zd.reapNeeded)
        return;
    zd.reapNeeded = 0;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        appDeleteMarker(pid, status);
}

/*
 * A tool helper goes with everything it started: once it has become the
 * command's shell, killing its pid alone would leave the command running as
 * the application's user. Its container holds them all.
 */
void killToolHelper(struct apInfo *ap, struct toolInfo *ti)
{
    /* The helper made its container after the fork: only the driver knows its id. */
    jid_t jid = job_getjid(ti->pid);
    if (jid != static_cast<jid_t>(-1) && jid != 0) {
        ti->jid = jid;
        if (job_killjid(jid, SIGKILL) < 0) {
            LOGERR(errno, "Apid %llu: Error sending SIGKILL to tool helper PAGG job id %llu\n",
                   (unsigned long long)ap->apid, (unsigned long long)jid);
            kill(ti->pid, SIGKILL);
        }
    } else {
        LOGERR(errno, "Apid %llu: Error sending SIGKILL to tool helper PAGG job id %llu\n",
               (unsigned long long)ap->apid, (unsigned long long)ti->jid);
        kill(ti->pid, SIGKILL);
    }
    LOG("Killed helper pid %d PAGG job id %llu on application exit\n", ti->pid,
        (unsigned long long)ti->jid);
    ti->pid = 0;
}

/*
 * The presence check of an application whose shepherd has gone: what is left
 * in its container gets the pending signal, and the live processes are
 * counted. The shepherd made the container after the fork, so the daemon's
 * copy of the record never learned its id: it is found again by apid on every
 * pass. A container the driver no longer knows holds nothing. The daemon is
 * not the parent of what is left (that was the shepherd), so zombies are
 * init's to reap and do not count.
 */
int leftInContainer(struct apInfo *ap)
{
    int sig = ap->pendingSignal;
    ap->pendingSignal = 0;
    jid_t jid = job_getapjid(ap->apid);
    if (jid == static_cast<jid_t>(-1) || jid == 0) {
        if (errno != ENODATA && errno != ESRCH)
            LOGERR(errno, "Apid %llu: job_getapjid\n", (unsigned long long)ap->apid);
        return 0;
    }
    ap->jid = jid;
    int n = job_getpidcnt(jid);
    if (n <= 0)
        return 0;
    /* Room for a few forked while the list is taken: they get the signal from the container. */
    n += 16;
    pid_t *pids = static_cast<pid_t *>(calloc(n, sizeof *pids));
    if (!pids)
        PANIC("No memory\n");
    int got = job_getpidlist(jid, pids, n * static_cast<int>(sizeof *pids));
    if (got < 0)
        LOGERR(errno, "job_getpidlist\n");
    int present = 0;
    for (int i = 0; i < got && i < n; i++) {
        char state;
        int ppid;
        if (pids[i] == getpid() || !readProcStat(pids[i], &state, &ppid, nullptr, nullptr) ||
            state == 'Z' || state == 'X')
            continue;
        present++;
        if (!sig)
            continue;
        if (ppid == 1 || ppid == sr_init_pid())
            DEBUG(DBG_DETAIL, "Apid %llu pid %d uid %d reparented to init -- killed\n",
                  (unsigned long long)ap->apid, pids[i], ap->uid);
        LOG("Apid %llu uid %d sending %s to pid %d\n", (unsigned long long)ap->apid, ap->uid,
            strsignal(sig), pids[i]);
    }
    free(pids);
    /*
     * One signal to the whole container, so that a process forked after the
     * list was taken cannot slip through; the pids are the fallback when the
     * driver refuses it.
     */
    if (present && sig && job_killjid(jid, sig) < 0) {
        LOGERR(errno, "Apid %llu: job_killjid of PAGG job id %llu\n", (unsigned long long)ap->apid,
               (unsigned long long)jid);
        pid_t again[256];
        int m = job_getpidlist(jid, again, static_cast<int>(sizeof again));
        for (int i = 0; i < m && i < 256; i++)
            if (again[i] != getpid())
                kill(again[i], sig);
    }
    DEBUG(DBG_PROCESS, "isAppPresent() returns %d\n", present);
    return present;
}

/* Removes everything of one exited application; false while something of it must stay for a later
 * pass. */
bool removeApp(uint64_t apid, int *removed)
{
    struct apInfo *ap = findApInfo(&apList, apid);
    if (!ap)
        return true;
    int ix = ap->comBlockIx;
    if (ix >= 0 && comPage && ix < comPage->count) {
        if (isReplyPresent(ix)) {
            DEBUG(DBG_GENERAL, "cleanup apid %llu: admin reply present in block %d\n",
                  (unsigned long long)apid, ix);
            shepReply(ix);
        } else if (struct comBlock *cb = isRequestPresent(ix)) {
            uint32_t cmd = cb->command;
            cb->reply = COM_REPLY_COMPLETE;
            DEBUG(DBG_GENERAL, "cleanup apid %llu: admin cmd %d present in block %d\n",
                  (unsigned long long)apid, cmd, ix);
            shepReply(ix);
        }
    }
    for (int t = 0; ap->tool && t < ap->toolCap; t++)
        if (ap->tool[t].pid > 0)
            killToolHelper(ap, &ap->tool[t]);
    ap->pendingSignal = SIGKILL;
    if (leftInContainer(ap))
        return false;
    if (ap->cpusetDir) {
        sr_rmdir(ap->cpusetDir);
        int err = 0;
        if (exists(ap->cpusetDir, &err)) {
            LOG("Apid %llu: Unable to remove directory %s\n", (unsigned long long)apid,
                ap->cpusetDir);
            return false;
        }
    }
    char path[256];
    snprintf(path, sizeof path, ZL_SPOOL_DIR "/places%llu", (unsigned long long)apid);
    unlinkSpoolFile(apid, path);
    if (zlLog.debugMask == 0 && !zlLog.toStdout) {
        snprintf(path, sizeof path, ZL_SPOOL_DIR "/zlinit%llu.%05d", (unsigned long long)apid,
                 zlLog.nid);
        unlinkSpoolFile(apid, path);
    }
    if (ap->spoolDir)
        recursiveRmdir(ap->spoolDir);
    LOG("Apid %llu master daemon marked app exited\n", (unsigned long long)apid);
    if (ap->controlFd > 0 && ap->controlFd != zd.udpFd)
        close(ap->controlFd);
    ap->controlFd = -1;
    (*removed)++;
    if (ix >= 0) {
        DEBUG(DBG_COMBLOCK, "Releasing comm comBlockIx %d for apid %llu\n", ix,
              (unsigned long long)apid);
        releaseComBlock(ix, apid);
    }
    while ((ap = findApInfo(&apList, apid))) {
        unlinkApInfo(ap);
        freeApInfo(ap);
    }
    return true;
}

} // namespace

void markAppExited(uint64_t apid)
{
    if (!apid)
        return;
    int freeSlot = -1;
    for (int i = 0; i < zd.exitedSize; i++) {
        if (zd.exited[i] == apid)
            return;
        if (!zd.exited[i] && freeSlot < 0)
            freeSlot = i;
    }
    if (freeSlot < 0) {
        /* Every slot waits for an application still being removed: make room rather than lose one.
         */
        int size = zd.exitedSize * 2;
        uint64_t *grown = static_cast<uint64_t *>(realloc(zd.exited, size * sizeof(uint64_t)));
        if (!grown)
            PANIC("No memory\n");
        memset(grown + zd.exitedSize, 0, (size - zd.exitedSize) * sizeof(uint64_t));
        freeSlot = zd.exitedSize;
        zd.exited = grown;
        zd.exitedSize = size;
    }
    zd.exited[freeSlot] = apid;
}

void appDeleteMarker(int pid, int status)
{
    if (struct apInfo *ap = findApInfoByShepherd(&apList, pid)) {
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        DEBUG(DBG_GENERAL, "Apid %llu: daemon caught SIGCHLD pid %d %s cfd %d\n",
              (unsigned long long)ap->apid, pid, shepherdExitText(code), ap->controlFd);
        /* The pid may be reused from now on: nothing may signal it again. */
        ap->shepherdPid = 0;
        if (ap->comBlockIx >= 0 && comPage && ap->comBlockIx < comPage->count)
            clearComShepherd(ap->comBlockIx);
        markAppExited(ap->apid);
        return;
    }
    if (uint64_t apid = findApInfoByTool(&apList, pid)) {
        DEBUG(DBG_GENERAL, "Apid %llu: daemon caught SIGCHLD from tool helper pid %d %s\n",
              (unsigned long long)apid, pid,
              WIFEXITED(status) ? shepherdExitText(WEXITSTATUS(status)) : "signalled");
        return;
    }
    if (pid == zd.acctPid)
        zd.acctPid = 0;
}

void cleanUpApps(void)
{
    /* Everything but SIGALRM: the guard of a slow /dev/cpuset read must still be able to fire. */
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &all, &old) < 0) {
        LOGERR(errno, "sigprocmask\n");
        PANIC("sigprocmask\n");
    }
    reapChildren();
    int removed = 0;
    for (int i = 0; i < zd.exitedSize; i++) {
        uint64_t apid = zd.exited[i];
        if (apid && removeApp(apid, &removed))
            zd.exited[i] = 0;
    }
    if (removed || zd.acctOwed) {
        DEBUG(DBG_ACCOUNTING, "writeAppAcctPid %d, found %d, writeAppAcctPend %d\n", zd.acctPid,
              removed, zd.acctOwed);
        if (zd.acctPid > 0) {
            zd.acctOwed++;
        } else {
            int pid = appacct();
            if (pid > 0) {
                zd.acctPid = pid;
                zd.acctOwed = 0;
            } else {
                zd.acctOwed++;
            }
        }
    }
    rmOrphanCpusets();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

int appacct(void)
{
    std::string prog = sysroot::path(ZL_ACCT_PROG);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: fork failed\n", "appacct()");
        return -1;
    }
    if (pid == 0) {
        char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
        char *envp[] = {nullptr};
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(prog.c_str(), argv, envp);
        fprintf(stderr, "%s: failed to exec: %s, %s.\n", "appacct()", ZL_ACCT_PROG,
                strerror(errno));
        _exit(255);
    }
    return pid;
}

void checkAppCpusets(void)
{
    alarm(zd.alarmSecs);
    DIR *d = opendir(sysroot::path(ZL_CPUSET_DIR).c_str());
    if (!d) {
        alarm(0);
        LOGERR(errno, "Open of /dev/cpuset failed\n");
        return;
    }
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(st.st_mode))
            continue;
        char *end;
        errno = 0;
        unsigned long long apid = strtoull(e->d_name, &end, 10);
        if (errno || *end || end == e->d_name || e->d_name[0] < '0' || e->d_name[0] > '9') {
            LOGERR(errno ? errno : EINVAL, "%s strtoull of %s set error\n", ZL_CPUSET_DIR,
                   e->d_name);
            continue;
        }
        if (n >= ZL_ORPHANS) {
            LOG("orphanCpusets index %d maximum %d entries exceeded\n", n, ZL_ORPHANS);
            break;
        }
        zd.orphans[n++] = apid;
        LOG("Apid %llu cpuset /dev/cpuset/%s found at zlinit startup\n", apid, e->d_name);
    }
    closedir(d);
    alarm(0);
}

void rmOrphanCpusets(void)
{
    for (int i = 0; i < ZL_ORPHANS; i++) {
        if (!zd.orphans[i])
            continue;
        char path[64];
        snprintf(path, sizeof path, ZL_CPUSET_DIR "/%llu", (unsigned long long)zd.orphans[i]);
        sr_rmdir(path);
        int err = 0;
        if (exists(path, &err))
            continue;
        if (err == ENOENT)
            LOG("Apid %llu cpuset %s removed\n", (unsigned long long)zd.orphans[i], path);
        else
            LOGERR(err, "stat of %s\n", path);
        zd.orphans[i] = 0;
    }
}

void recursiveRmdir(const char *path)
{
    std::string mapped = sysroot::path(path);
    size_t slash = mapped.find_last_of('/');
    std::string parent = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : mapped.substr(0, slash);
    std::string name = slash == std::string::npos ? mapped : mapped.substr(slash + 1);
    int dfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        if (errno != ENOENT)
            LOGERR(errno, "Error opening directory %s\n", path);
        return;
    }
    removeAt(dfd, name.c_str(), path);
    close(dfd);
}
