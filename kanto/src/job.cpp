/*
 * Carries out the library's calls as ioctls on /proc/job. A wrapper starts from a zeroed record,
 * copies its arguments in, passes it to job_ioctl and then returns either its own failure value or
 * what the driver left in the record. job_ioctl opens the node on first use and keeps the
 * descriptor in job_fd. That descriptor and the transport pointer are process-wide and taken
 * without a lock, so the transport must not be switched while another call is running.
 */
#include "job_internal.h"

#include "job/jobctl.h"
#include "sysroot/sysroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace
{

// Gives the open step the exact two-argument signature that job_transport asks for.
int sys_open(const char *path, int flags)
{
    return sr_open(path, flags);
}

const job_transport sys_transport = {sys_open, sr_ioctl, sr_close};

const job_transport *transport = &sys_transport;

/* -2: not opened yet; afterwards what the one open attempt gave (-1 when it failed). */
int job_fd = -2;

} // namespace

void job_use_transport(const job_transport *t)
{
    // The descriptor belongs to the transport that opened it, so it is closed through the old
    // pointer before that pointer is replaced.
    if (job_fd >= 0)
        transport->close(job_fd);
    job_fd = -2;
    transport = t ? t : &sys_transport;
}

int job_ioctl(unsigned nr, void *record)
{
    if (job_fd == -2) {
        char path[32];
        snprintf(path, sizeof path, "/proc/%s", JOB_PROC_NAME);
        job_fd = transport->open(path, O_RDONLY);
        if (job_fd < 0) {
            // Printing may change errno, so the cause is saved first and then used for both errno
            // and the result.
            int e = errno;
            fprintf(stderr, "Can't open proc file %s\n", path);
            errno = e;
            return -e;
        }
        if (fcntl(job_fd, F_SETFD, FD_CLOEXEC) < 0) {
            int e = errno;
            fprintf(stderr, "Can't set close on exec for proc file %s\n", path);
            errno = e;
            return -e;
        }
    }
    /* The open is never retried: every call after a failed one is refused here. */
    if (job_fd < 0) {
        // The original cause is not kept: if the open failed with ENOENT, the first call returns
        // -ENOENT and later ones -EBADF.
        errno = EBADF;
        return -EBADF;
    }
    // Results travel in the record, so a non-negative ioctl return counts as success and its value
    // is dropped.
    if (transport->ioctl(job_fd, JOB_IOCTL(nr), record) < 0)
        return -errno;
    return 0;
}

jid_t job_create(jid_t jid, int user, int options)
{
    job_create_rec rec{};
    rec.jid = jid;
    rec.user = user;
    rec.options = options;
    return job_ioctl(JOB_CREATE, &rec) ? (jid_t)-1 : rec.r;
}

jid_t job_create_halvern(jid_t jid, uint64_t pagg, int user, int options)
{
    job_create_halvern_rec rec{};
    rec.jid = jid;
    rec.user = user;
    rec.options = options;
    rec.pagg = pagg;
    return job_ioctl(JOB_CREATE_HALVERN, &rec) ? (jid_t)-1 : rec.r;
}

jid_t job_getjid(pid_t pid)
{
    job_getjid_rec rec{};
    rec.pid = pid;
    return job_ioctl(JOB_GETJID, &rec) ? (jid_t)-1 : rec.r;
}

jid_t job_waitjid(jid_t jid, int *status, int options)
{
    job_waitjid_rec rec{};
    rec.jid = jid;
    rec.options = options;
    if (job_ioctl(JOB_WAITJID, &rec))
        return (jid_t)-1;
    // Written only after a successful wait; a caller that does not want the status may pass NULL.
    if (status)
        *status = rec.status;
    return rec.r;
}

jid_t job_detachpid(pid_t pid)
{
    job_detachpid_rec rec{};
    rec.pid = pid;
    return job_ioctl(JOB_DETACHPID, &rec) ? (jid_t)-1 : rec.r;
}

uint64_t job_getacctid(pid_t pid)
{
    job_procid_rec rec{};
    rec.pid = pid;
    return job_ioctl(JOB_GETACCTID, &rec) ? (uint64_t)-1 : rec.r;
}

jid_t job_getapjid(uint64_t apid)
{
    job_idquery_rec rec{};
    rec.id = apid;
    return job_ioctl(JOB_GETAPJID, &rec) ? (jid_t)-1 : rec.r;
}

jid_t job_getpjid(jid_t jid)
{
    job_idquery_rec rec{};
    rec.id = jid;
    return job_ioctl(JOB_GETPJID, &rec) ? (jid_t)-1 : rec.r;
}

jid_t job_attachpid(pid_t pid, jid_t jid)
{
    job_attachpid_rec rec{};
    rec.jid = jid;
    rec.pid = pid;
    // The answer is the jid the caller passed in; the record is not read back.
    return job_ioctl(JOB_ATTACHPID, &rec) ? (jid_t)-1 : jid;
}

int job_killjid(jid_t jid, int sig)
{
    job_killjid_rec rec{};
    rec.jid = jid;
    rec.sig = sig;
    return job_ioctl(JOB_KILLJID, &rec) ? -1 : rec.r;
}

int job_getjidcnt(void)
{
    job_getjidcnt_rec rec{};
    return job_ioctl(JOB_GETJIDCNT, &rec) ? -1 : rec.r;
}

int job_getjidlist(jid_t *ids, int bytes)
{
    job_getjidlist_rec rec{};
    // r carries the capacity in and the count out. The capacity is in entries, so a 32-byte buffer
    // is announced as 4 ids. The cast keeps the division signed, so a negative size stays
    // negative.
    rec.r = bytes / (int)sizeof *ids;
    rec.ids = ids;
    return job_ioctl(JOB_GETJIDLIST, &rec) ? -1 : rec.r;
}

namespace
{

// Serves the calls that send only a jid and get an int back; they differ in nothing but the
// request number.
int jid_query(unsigned nr, jid_t jid)
{
    job_jid_query_rec rec{};
    rec.jid = jid;
    return job_ioctl(nr, &rec) ? -1 : rec.r;
}

} // namespace

int job_getpidcnt(jid_t jid)
{
    return jid_query(JOB_GETPIDCNT, jid);
}

int job_getuid(jid_t jid)
{
    return jid_query(JOB_GETUID, jid);
}

int job_getprimepid(jid_t jid)
{
    return jid_query(JOB_GETPRIMEPID, jid);
}

int job_detachjid(jid_t jid)
{
    return jid_query(JOB_DETACHJID, jid);
}

int job_getpidlist(jid_t jid, pid_t *pids, int bytes)
{
    job_getpidlist_rec rec{};
    // Whole entries only: 14 bytes are announced as 3 pids and the remainder goes unused.
    rec.r = bytes / (int)sizeof *pids;
    rec.pids = pids;
    rec.jid = jid;
    return job_ioctl(JOB_GETPIDLIST, &rec) ? -1 : rec.r;
}

uint64_t job_getapid(pid_t pid)
{
    job_procid_rec rec{};
    rec.pid = pid;
    // 0 stands for failure as well as for a pid without an apid.
    return job_ioctl(JOB_GETAPID, &rec) ? 0 : rec.r;
}

int job_sethid(unsigned int hid)
{
    job_sethid_rec rec{};
    rec.hid = hid;
    return job_ioctl(JOB_SETHID, &rec);
}

int job_setacctid(pid_t pid, uint64_t acctid)
{
    job_procid_rec rec{};
    // For the setters r is an input: it holds the new value in the field where the getters find
    // their answer.
    rec.r = acctid;
    rec.pid = pid;
    return job_ioctl(JOB_SETACCTID, &rec);
}

int job_setapid(pid_t pid, uint64_t apid)
{
    job_procid_rec rec{};
    rec.r = apid;
    rec.pid = pid;
    return job_ioctl(JOB_SETAPID, &rec);
}

int job_setpjid(jid_t jid, jid_t pjid)
{
    job_setpjid_rec rec{};
    rec.pjid = pjid;
    rec.jid = jid;
    return job_ioctl(JOB_SETPJID, &rec);
}

int job_reset_affinity(jid_t jid, pid_t pid)
{
    job_reset_affinity_rec rec{};
    rec.jid = jid;
    rec.pid = pid;
    return job_ioctl(JOB_RESET_AFFINITY, &rec);
}

int job_get_abort_info(jid_t jid, char **text)
{
    // Refused before the record is built, so the driver sees no call.
    if (!text)
        return -EFAULT;
    job_abort_info_rec rec{};
    rec.jid = jid;
    int r = job_ioctl(JOB_GET_ABORT_INFO, &rec);
    if (r)
        return r;
    /* The record is all the driver gives us; a text filling it has no NUL. */
    *text = strndup(rec.text, sizeof rec.text);
    return *text ? 0 : -ENOMEM;
}
