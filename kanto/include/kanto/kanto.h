/*
 * libkanto: job containers through /proc/job.
 *
 * Every call is one ioctl on /proc/job, opened by the first call and kept open
 * (close-on-exec) for the life of the process. Results come in fixed shapes:
 * id-returning calls answer the id or -1, counting calls the count or -1, the
 * setters 0 or the negative errno, job_getapid the apid or 0; errno is left as
 * the failed call set it.
 */
#ifndef KANTO_KANTO_H
#define KANTO_KANTO_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KANTO_API __attribute__((visibility("default")))

typedef uint64_t jid_t;

/* What job_set_affinity is asked to do. */
typedef struct affinity_info {
    uint32_t strict_mem;
    uint32_t pesPerSeg;
    uint32_t depth;
    const char *cpu_list;       /* "none", "cpu", "numa_node" or a CPU list */
    const char *placement_file; /* not supported; set only to be told so */
    char *message;              /* out: heap text the caller frees, or NULL */
} affinity_info;

static_assert(offsetof(affinity_info, depth) == 8 && offsetof(affinity_info, cpu_list) == 16 &&
                  offsetof(affinity_info, placement_file) == 24 &&
                  offsetof(affinity_info, message) == 32 && sizeof(affinity_info) == 40,
              "affinity_info");

/* Return the id, or (jid_t)-1 with errno. */
KANTO_API jid_t job_create(jid_t jid, int user, int options);
KANTO_API jid_t job_create_halvern(jid_t jid, uint64_t pagg, int user, int options);
KANTO_API jid_t job_getjid(pid_t pid);
KANTO_API jid_t job_waitjid(jid_t jid, int *status, int options);
KANTO_API jid_t job_detachpid(pid_t pid);
KANTO_API uint64_t job_getacctid(pid_t pid);
KANTO_API jid_t job_getapjid(uint64_t apid);
KANTO_API jid_t job_getpjid(jid_t jid);
KANTO_API jid_t job_attachpid(pid_t pid, jid_t jid);

/* Return the result, or -1 with errno. The list calls take the buffer size in bytes. */
KANTO_API int job_killjid(jid_t jid, int sig);
KANTO_API int job_getjidcnt(void);
KANTO_API int job_getjidlist(jid_t *ids, int bytes);
KANTO_API int job_getpidcnt(jid_t jid);
KANTO_API int job_getpidlist(jid_t jid, pid_t *pids, int bytes);
KANTO_API int job_getuid(jid_t jid);
KANTO_API int job_getprimepid(jid_t jid);
KANTO_API int job_detachjid(jid_t jid);

/* The application id of pid, or 0 when it has none. */
KANTO_API uint64_t job_getapid(pid_t pid);

/* Return 0, or the negative errno. */
KANTO_API int job_sethid(unsigned int hid);
KANTO_API int job_setacctid(pid_t pid, uint64_t acctid);
KANTO_API int job_setapid(pid_t pid, uint64_t apid);
KANTO_API int job_setpjid(jid_t jid, jid_t pjid);
KANTO_API int job_reset_affinity(jid_t jid, pid_t pid);

/* 0 and *text a heap copy of the container's abort text (empty when none), or the negative errno.
 */
KANTO_API int job_get_abort_info(jid_t jid, char **text);

/*
 * Binds pid's CPUs within container jid as the request says. 0 on success, where
 * request->message may still carry a warning; -1 with errno and a message when
 * the request is refused; the negative errno (message "jobctl failed") when the
 * driver refuses it.
 */
KANTO_API int job_set_affinity(jid_t jid, pid_t pid, affinity_info *request);

#ifdef __cplusplus
}
#endif

#endif
