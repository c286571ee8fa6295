/*
 * The /proc/job control file: ioctl numbers and argument records.
 *
 * These records are the format shared between libkanto and the job-container
 * driver, so their offsets are binding: little-endian, packed, zero-filled by the
 * caller before the inputs are written. Each call is one ioctl whose command is
 * the read-write encoding with type 'A', the call's number and a size field of
 * 8; the driver must not trust that size and copies job_record_size(nr) bytes.
 */
#ifndef JOB_JOBCTL_H
#define JOB_JOBCTL_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define JOB_PROC_NAME "job" /* the control file is "/proc/" JOB_PROC_NAME */

/* Read from the top: the two direction bits for read and write, the size 8, the type 0x41 ('A')
   and an empty low byte for the call's number. JOB_CREATE thus becomes 0xC0084101. */
#define JOB_IOCTL_BASE 0xC0084100u
/* The sum is made in unsigned and then widened, so the set top bit is not sign-extended in a
   64-bit command. */
#define JOB_IOCTL(nr) ((unsigned long)(JOB_IOCTL_BASE + (unsigned)(nr)))

/* These values are part of the shared format: each fills the low byte of the command and selects
   the record in job_record_size(). Renumbering one breaks the library and the driver against each
   other. The gaps, such as 0x02 and 0x07, are not calls. */
enum job_ioctl_nr {
    JOB_CREATE = 0x01,
    JOB_GETJID = 0x04,
    JOB_WAITJID = 0x05,
    JOB_KILLJID = 0x06,
    JOB_GETJIDCNT = 0x09,
    JOB_GETJIDLIST = 0x0A,
    JOB_GETPIDCNT = 0x0B,
    JOB_GETPIDLIST = 0x0C,
    JOB_GETUID = 0x11,
    JOB_GETPRIMEPID = 0x12,
    JOB_SETHID = 0x13,
    JOB_DETACHJID = 0x14,
    JOB_DETACHPID = 0x15,
    JOB_ATTACHPID = 0x16,
    JOB_GETACCTID = 0x17,
    JOB_GETAPID = 0x18,
    JOB_GETAPJID = 0x19,
    JOB_GETPJID = 0x1A,
    JOB_SETACCTID = 0x1B,
    JOB_SETAPID = 0x1C,
    JOB_SETPJID = 0x1D,
    JOB_CREATE_HALVERN = 0x1E,
    JOB_GET_ABORT_INFO = 0x1F,
    JOB_SET_AFFINITY = 0x20,
    JOB_RESET_AFFINITY = 0x21,
    JOB_CPUS_AVAILABLE = 0x22,
};

/* Affinity modes of job_set_affinity_rec.mode. */
enum job_affinity_mode {
    /* The mode crosses to the driver as a plain int32_t, so these values are as binding as the
       offsets. */
    JOB_AFFINITY_NUMA_NODE = 0,
    JOB_AFFINITY_CPU = 1,
    JOB_AFFINITY_NONE = 2,
    JOB_AFFINITY_LIST = 3,
};

/* With the 12 bytes before the text this makes a record of 144 bytes, so changing it changes the
   format and trips the size assert. */
#define JOB_ABORT_TEXT_LEN 132

/* r: out; the rest in. */
struct job_create_rec {
    uint64_t r;
    uint64_t jid;
    int32_t user;
    int32_t options;
} __attribute__((packed));
/* Packed records get no tail padding from the compiler. The explicit pad brings the 12 bytes of r
   and pid up to 16. */
struct job_getjid_rec {
    uint64_t r;
    int32_t pid;
    uint32_t pad;
} __attribute__((packed));
struct job_waitjid_rec {
    uint64_t r;
    uint64_t jid;
    int32_t status;
    int32_t options;
} __attribute__((packed));
/* Here r has 32 bits, not the 64 of job_create_rec, so pad is what puts jid at offset 8. pad2
   rounds the 20 bytes up to 24. */
struct job_killjid_rec {
    int32_t r;
    uint32_t pad;
    uint64_t jid;
    int32_t sig;
    uint32_t pad2;
} __attribute__((packed));
/* The smallest record, 4 bytes, although the command's size field says 8. Copying by that field
   would run 4 bytes past its end, which is why the copy goes by job_record_size(). */
struct job_getjidcnt_rec {
    int32_t r;
} __attribute__((packed));
/* r: in the capacity of ids in entries, out the number written. */
struct job_getjidlist_rec {
    int32_t r;
    uint32_t pad;
    /* The record carries just the address of the caller's array. The entries are outside the bytes
       that job_record_size() counts and need a copy of their own, bounded by the capacity in r. */
    uint64_t *ids;
} __attribute__((packed));
/* Shared by getpidcnt, getuid, getprimepid and detachjid. */
struct job_jid_query_rec {
    /* One layout serves four calls, so a change made for one of them changes the other three. */
    int32_t r;
    uint32_t pad;
    uint64_t jid;
} __attribute__((packed));
/* r: in the capacity of pids in entries, out the number written. */
struct job_getpidlist_rec {
    int32_t r;
    uint32_t pad;
    /* The pointer comes before jid, which therefore lies at 16 here and not at 8 as in
       job_jid_query_rec. */
    pid_t *pids;
    uint64_t jid;
} __attribute__((packed));
struct job_sethid_rec {
    uint64_t zero;
    uint64_t hid;
} __attribute__((packed));
struct job_detachpid_rec {
    uint64_t r;
    int32_t pid;
    uint32_t pad;
} __attribute__((packed));
/* Same shape as job_detachpid_rec, but the first eight bytes hold the jid where that record has r. */
struct job_attachpid_rec {
    uint64_t jid;
    int32_t pid;
    uint32_t pad;
} __attribute__((packed));
/* Shared by getacctid and getapid (r out) and by setacctid and setapid (r in). */
struct job_procid_rec {
    uint64_t r;
    /* This pid is 64 bits wide, while job_getjid_rec has a 32-bit one at the same offset 8. The
       two records have equal sizes but cannot stand in for each other. */
    int64_t pid;
} __attribute__((packed));
/* Shared by getapjid (id = apid) and getpjid (id = jid). */
struct job_idquery_rec {
    uint64_t r;
    uint64_t id;
} __attribute__((packed));
/* Both fields are 64-bit ids, so the compiler cannot notice a swap: pjid is first, jid second. */
struct job_setpjid_rec {
    uint64_t pjid;
    uint64_t jid;
} __attribute__((packed));
/* The first 24 bytes match job_create_rec field for field, and pagg is appended at 24. */
struct job_create_halvern_rec {
    uint64_t r;
    uint64_t jid;
    int32_t user;
    int32_t options;
    uint64_t pagg;
} __attribute__((packed));
/* The driver answers a NUL-terminated text, but the library bounds it anyway. */
struct job_abort_info_rec {
    uint64_t jid;
    /* Holds its four bytes so that text starts at 12; the driver and the library must both keep
       it. */
    uint32_t unused;
    char text[JOB_ABORT_TEXT_LEN];
} __attribute__((packed));
struct job_set_affinity_rec {
    uint64_t jid;
    int32_t pid;
    int32_t mode;
    uint32_t strict_mem;
    uint32_t pesPerSeg;
    uint32_t depth;
    /* Five 32-bit fields follow pid at 8 and end at 28. This pad moves the cpus pointer to 32, a
       multiple of 8, and pad2 likewise rounds 44 up to 48. */
    uint32_t pad;
    int32_t *cpus; /* -1 entries are placeholders */
    int32_t cpus_bytes;
    uint32_t pad2;
} __attribute__((packed));
struct job_reset_affinity_rec {
    uint64_t jid;
    int32_t pid;
    uint32_t pad;
} __attribute__((packed));
/* Unlike the other records with an r, this one has it last, at offset 4 after pid. */
struct job_cpus_available_rec {
    int32_t pid;
    int32_t r;
} __attribute__((packed));

/* The asserts stop the build of either side when a record drifts. Size alone is not enough:
   swapping user and options would leave 24 bytes, and only the offset checks catch it. */
static_assert(sizeof(struct job_create_rec) == 24, "job_create_rec");
static_assert(offsetof(struct job_create_rec, jid) == 8 &&
                  offsetof(struct job_create_rec, user) == 16 &&
                  offsetof(struct job_create_rec, options) == 20,
              "job_create_rec");
static_assert(sizeof(struct job_getjid_rec) == 16 && offsetof(struct job_getjid_rec, pid) == 8,
              "job_getjid_rec");
static_assert(sizeof(struct job_waitjid_rec) == 24 && offsetof(struct job_waitjid_rec, jid) == 8 &&
                  offsetof(struct job_waitjid_rec, status) == 16 &&
                  offsetof(struct job_waitjid_rec, options) == 20,
              "job_waitjid_rec");
static_assert(sizeof(struct job_killjid_rec) == 24 && offsetof(struct job_killjid_rec, jid) == 8 &&
                  offsetof(struct job_killjid_rec, sig) == 16,
              "job_killjid_rec");
static_assert(sizeof(struct job_getjidcnt_rec) == 4, "job_getjidcnt_rec");
/* A size of 16 needs 8-byte pointers, so this header does not compile for a 32-bit target. */
static_assert(sizeof(struct job_getjidlist_rec) == 16 &&
                  offsetof(struct job_getjidlist_rec, ids) == 8,
              "job_getjidlist_rec");
static_assert(sizeof(struct job_jid_query_rec) == 16 &&
                  offsetof(struct job_jid_query_rec, jid) == 8,
              "job_jid_query_rec");
/* pid_t is checked too, because the array behind pids is made of them and its element size is part
   of the format. */
static_assert(sizeof(struct job_getpidlist_rec) == 24 &&
                  offsetof(struct job_getpidlist_rec, pids) == 8 &&
                  offsetof(struct job_getpidlist_rec, jid) == 16 && sizeof(pid_t) == 4,
              "job_getpidlist_rec");
static_assert(sizeof(struct job_sethid_rec) == 16 && offsetof(struct job_sethid_rec, hid) == 8,
              "job_sethid_rec");
static_assert(sizeof(struct job_detachpid_rec) == 16 &&
                  offsetof(struct job_detachpid_rec, pid) == 8,
              "job_detachpid_rec");
static_assert(sizeof(struct job_attachpid_rec) == 16 &&
                  offsetof(struct job_attachpid_rec, pid) == 8,
              "job_attachpid_rec");
static_assert(sizeof(struct job_procid_rec) == 16 && offsetof(struct job_procid_rec, pid) == 8,
              "job_procid_rec");
static_assert(sizeof(struct job_idquery_rec) == 16 && offsetof(struct job_idquery_rec, id) == 8,
              "job_idquery_rec");
static_assert(sizeof(struct job_setpjid_rec) == 16 && offsetof(struct job_setpjid_rec, jid) == 8,
              "job_setpjid_rec");
static_assert(sizeof(struct job_create_halvern_rec) == 32 &&
                  offsetof(struct job_create_halvern_rec, jid) == 8 &&
                  offsetof(struct job_create_halvern_rec, user) == 16 &&
                  offsetof(struct job_create_halvern_rec, options) == 20 &&
                  offsetof(struct job_create_halvern_rec, pagg) == 24,
              "job_create_halvern_rec");
static_assert(sizeof(struct job_abort_info_rec) == 144 &&
                  offsetof(struct job_abort_info_rec, text) == 12,
              "job_abort_info_rec");
/* The checks on cpus and on the total size also pin the two pads, which have no check of their
   own. */
static_assert(sizeof(struct job_set_affinity_rec) == 48 &&
                  offsetof(struct job_set_affinity_rec, pid) == 8 &&
                  offsetof(struct job_set_affinity_rec, mode) == 12 &&
                  offsetof(struct job_set_affinity_rec, strict_mem) == 16 &&
                  offsetof(struct job_set_affinity_rec, pesPerSeg) == 20 &&
                  offsetof(struct job_set_affinity_rec, depth) == 24 &&
                  offsetof(struct job_set_affinity_rec, cpus) == 32 &&
                  offsetof(struct job_set_affinity_rec, cpus_bytes) == 40,
              "job_set_affinity_rec");
static_assert(sizeof(struct job_reset_affinity_rec) == 16 &&
                  offsetof(struct job_reset_affinity_rec, pid) == 8,
              "job_reset_affinity_rec");
static_assert(sizeof(struct job_cpus_available_rec) == 8 &&
                  offsetof(struct job_cpus_available_rec, r) == 4,
              "job_cpus_available_rec");

/* Bytes of the record of call nr, or 0 for a number that is not a call. */
static inline size_t job_record_size(unsigned nr)
{
    /* Takes the bare call number, not the encoded command: 0xC0084101 matches no case and gives 0,
       where 0x01 gives 24. A new call needs its case here as well as its enum value. */
    switch (nr) {
    case JOB_CREATE:
        return sizeof(struct job_create_rec);
    case JOB_GETJID:
        return sizeof(struct job_getjid_rec);
    case JOB_WAITJID:
        return sizeof(struct job_waitjid_rec);
    case JOB_KILLJID:
        return sizeof(struct job_killjid_rec);
    case JOB_GETJIDCNT:
        return sizeof(struct job_getjidcnt_rec);
    case JOB_GETJIDLIST:
        return sizeof(struct job_getjidlist_rec);
    case JOB_GETPIDCNT:
    case JOB_GETUID:
    case JOB_GETPRIMEPID:
    case JOB_DETACHJID:
        return sizeof(struct job_jid_query_rec);
    case JOB_GETPIDLIST:
        return sizeof(struct job_getpidlist_rec);
    case JOB_SETHID:
        return sizeof(struct job_sethid_rec);
    case JOB_DETACHPID:
        return sizeof(struct job_detachpid_rec);
    case JOB_ATTACHPID:
        return sizeof(struct job_attachpid_rec);
    /* Getting and setting share a record, and just the direction of r differs. */
    case JOB_GETACCTID:
    case JOB_GETAPID:
    case JOB_SETACCTID:
    case JOB_SETAPID:
        return sizeof(struct job_procid_rec);
    case JOB_GETAPJID:
    case JOB_GETPJID:
        return sizeof(struct job_idquery_rec);
    case JOB_SETPJID:
        return sizeof(struct job_setpjid_rec);
    case JOB_CREATE_HALVERN:
        return sizeof(struct job_create_halvern_rec);
    case JOB_GET_ABORT_INFO:
        return sizeof(struct job_abort_info_rec);
    case JOB_SET_AFFINITY:
        return sizeof(struct job_set_affinity_rec);
    case JOB_RESET_AFFINITY:
        return sizeof(struct job_reset_affinity_rec);
    case JOB_CPUS_AVAILABLE:
        return sizeof(struct job_cpus_available_rec);
    /* No record has size 0, so 0 is free to mean an unknown call, and a caller must test for it
       before copying. */
    default:
        return 0;
    }
}

#ifdef __cplusplus
}
#endif

#endif
