/*
 * The wire protocol between a device client (sr_open and friends) and the node
 * host that serves a node's devices and /proc files over Unix sockets.
 *
 * One connection is one open file. The client sends fixed-size requests and
 * reads one reply per request. The host acts on the caller's memory directly
 * (process_vm_readv / process_vm_writev on the pid in the request), so buffers
 * and ioctl arguments travel as addresses. A holder that closes its descriptor
 * says so first (SR_OP_CLOSE): the file's flush runs as that process and its
 * result is what the close returns, as a kernel's close returns it; that is
 * where a driver reports what it does at close. The connection closing (every
 * holder's descriptor gone) is the last close of the file and releases it.
 *
 * A blocking call is cancelled by sending SR_OP_CANCEL while it runs; the call's
 * own reply still follows, with -EINTR if the cancel won, or with its result if
 * the call had already finished.
 *
 * The host takes the caller from the credentials the host kernel attaches to
 * each request (SCM_CREDENTIALS), never from the connection: a descriptor
 * shared after fork serves each process as itself. Calls on one connection may
 * run at once. Replies go back on the connection to the thread that opened the
 * file; any other thread (a forked child's included) first hands the host a
 * socket of its own with SR_OP_CHANNEL and reads its replies there, since a
 * stream shared by several readers cannot say whose a reply is. The open's
 * reply says (aux SR_HOST_CHANNELS) that the host does this.
 *
 * A reply with seq 0 is a refusal of the connection itself (the host is at a
 * limit); its result answers whatever call was made.
 *
 * The call area. A thread that asks for one with its reply channel
 * (SR_OP_CHANNEL, arg0 SR_CHANNEL_AREA) gets a page of shared memory (struct
 * sr_area, its descriptor passed with the channel's reply) where its plain
 * calls (read, write, ioctl and lseek without a descriptor passed) go without
 * the socket: the request is written there, `state` says who has the turn,
 * and each side spins a short while before it sleeps on `state` (a futex),
 * saying so in its `*_sleeps` word so that the other side wakes it. The
 * host's thread spins only while the host has an idle core, and a caller
 * only when its request found the host's thread awake. Such a
 * call runs as the process that set the channel up, with the credentials it
 * has at the call. A call that is about to sleep in the node turns the area
 * to SR_AREA_BLOCKED and its reply comes on the channel, so that the caller
 * waits where a signal ends the wait and can cancel it (SR_OP_CANCEL on the
 * connection, as for any call). SR_AREA_RESEND asks the caller to send the
 * same request on the socket instead (its credentials changed). The open's
 * reply says (aux SR_HOST_AREAS) that the host offers areas.
 *
 * An ioctl made in the area may bring the bytes of its argument along
 * (arg_len > 0: the caller's bytes at arg_addr, at most SR_AREA_ARG_MAX, in
 * arg): the driver's copies within that range are made there rather than in
 * the caller's memory, which saves the host a system call for each. With the
 * reply (in the area or on the channel) the host leaves what the driver
 * wrote there in arg[arg_lo, arg_hi), which the caller copies back to its
 * memory. A caller sends only bytes it can read and write without a fault
 * (its own stack, below its frame), so a bad address still fails as EFAULT
 * in the host.
 */
#ifndef SYSROOT_DEVPROTO_H
#define SYSROOT_DEVPROTO_H

#include <stddef.h>
#include <stdint.h>

#define SR_PROTO_MAGIC 0x53524456u /* "SRDV" */

enum sr_op {
    SR_OP_OPEN = 1,      /* arg0 open flags; result 0 or -errno */
    SR_OP_READ = 2,      /* arg0 buffer address, arg1 count; result bytes or -errno */
    SR_OP_WRITE = 3,     /* arg0 buffer address, arg1 count; result bytes or -errno */
    SR_OP_IOCTL = 4,     /* arg0 command, arg1 argument; result as the driver returns */
    SR_OP_LSEEK = 5,     /* arg0 offset, arg1 whence; result new position or -errno */
    SR_OP_POLL = 6,      /* arg0 events, arg1 timeout in ms (-1 none); result revents */
    SR_OP_MMAP = 7,      /* arg0 address of a struct sr_map in the caller: the
                            file's mmap at the range the caller reserved; result 0
                            or -errno, the node memory file passed with the reply */
    SR_OP_CANCEL = 8,    /* no reply of its own */
    SR_OP_CHANNEL = 9,   /* a socket passed with it (SCM_RIGHTS) takes the replies
                            to this process's requests naming `chan`; its own
                            reply comes there: 0 or -errno, with arg0
                            SR_CHANNEL_AREA the call area passed with it */
    SR_OP_MEMBIND = 10,  /* arg0 address of a struct sr_map in the caller: fresh
                            node memory for the range (no open file needed);
                            result 0 or -errno, the node memory file passed
                            with the reply */
    SR_OP_MUNMAP = 11,   /* arg0 address, arg1 length: the caller has unmapped
                            the range; result 0 or -errno */
    SR_OP_MAPSYNC = 12,  /* arg0 address of a struct sr_map in the caller whose
                            len is the room of its frame list: the oldest change
                            kernel code made to the caller's mappings, written
                            into it (addr, len, prot, flags: SR_MAP_UNMAP, or
                            MAP_SHARED with MAP_FIXED when it replaced what was
                            there, the node memory file passed with the reply);
                            result 1, 0 when none is left, -ENOSPC with len
                            set to the room needed, or -errno */
    SR_OP_NODEPOLL = 13, /* arg0 events, arg1 timeout in ms (-1 none), arg2 a
                            descriptor kernel code opened in the caller (its
                            number in the node); result revents */
    SR_OP_CLOSE = 14,    /* the caller is about to close its descriptor: the
                            file's flush; result 0 or -errno, what the close
                            returns. The release follows when the connection
                            ends, without a second flush when this was its
                            last call. */
};

/* flags of a change SR_OP_MAPSYNC hands out: the range is unmapped. */
#define SR_MAP_UNMAP 0x80000000u
/* aux of a call's reply: kernel code changed the caller's mappings during
 * the call; SR_OP_MAPSYNC brings the changes. */
#define SR_REPLY_MAPS 2u

/*
 * Node memory in a process. The host fills `frames` with the physical address
 * of every page of the range, which is the page's offset in the node memory
 * file (SR_MEM_FILE under the node root); the caller maps the file there at
 * those offsets (MAP_FIXED), so the node kernel and the process share the
 * bytes.
 */
struct __attribute__((packed)) sr_map {
    uint64_t addr;   /* page aligned */
    uint64_t len;    /* a multiple of the page size */
    uint64_t pgoff;  /* SR_OP_MMAP: the file offset in pages */
    uint32_t prot;   /* PROT_* */
    uint32_t flags;  /* SR_OP_MMAP: MAP_SHARED or MAP_PRIVATE */
    uint64_t frames; /* address of len / page size uint64_t the host fills */
};

#define SR_HOST_CHANNELS 1u /* aux of an open's reply: replies follow channels */
#define SR_HOST_AREAS 2u    /* aux of an open's reply: channels may have call areas */
#define SR_CHANNEL_AREA 1u  /* arg0 of SR_OP_CHANNEL: a call area with the channel */

struct __attribute__((packed)) sr_request {
    uint32_t magic;
    uint32_t op;
    int32_t pid; /* the calling process at the time of the call */
    uint32_t seq;
    uint64_t arg[3];
    uint32_t chan; /* the reply channel (0: the connection itself) */
    int32_t fd;    /* the caller's number of a descriptor passed with the
                      request (SCM_RIGHTS), -1 none: the call sees it there */
};

struct __attribute__((packed)) sr_reply {
    uint32_t magic;
    uint32_t seq; /* the request's */
    int64_t result;
    uint64_t aux;
};

#define SR_AREA_MAGIC 0x53524341u /* "SRCA" */
#define SR_AREA_ARG_MAX 2048u     /* argument bytes an area call may bring */

enum sr_area_state {
    SR_AREA_IDLE = 0,    /* the caller's turn */
    SR_AREA_REQUEST = 1, /* a request waits for the host */
    SR_AREA_REPLY = 2,   /* the reply is in `rep` */
    SR_AREA_BLOCKED = 3, /* the call sleeps in the node: its reply comes on the channel */
    SR_AREA_RESEND = 4,  /* not taken here: send the request on the socket */
    SR_AREA_CLOSED = 5,  /* the host has let the area go */
};

/* Not packed: the futex words keep their natural alignment. */
struct sr_area {
    uint32_t magic;
    uint32_t state;         /* enum sr_area_state; the futex both sides sleep on */
    uint32_t host_sleeps;   /* the host sleeps on `state` */
    uint32_t caller_sleeps; /* the caller sleeps on `state` */
    struct sr_request req;
    struct sr_reply rep;
    uint64_t arg_addr;
    uint32_t arg_len;
    uint32_t arg_lo, arg_hi; /* written by the call: arg[arg_lo, arg_hi) */
    uint32_t arg_pad;
    uint8_t arg[SR_AREA_ARG_MAX];
};

#ifdef __cplusplus
extern "C" {
#endif

/* The host's side. Reads one whole request; 0 at end of stream, on an error or
 * on a request without the magic (the connection is then beyond repair). */
int sr_host_recv(int fd, struct sr_request *req);
/* The same for a host that set SO_PASSCRED on the connection: also the
 * sender's credentials as the host kernel gives them (pid 0 when it gave none)
 * and the descriptor passed with the request (*passed_fd, -1 none). */
struct ucred;
int sr_host_recv_msg(int fd, struct sr_request *req, struct ucred *cred, int *passed_fd);
/* Sends one reply, passing pass_fd with it (SCM_RIGHTS) when it is >= 0.
 * Returns 0 when the peer has gone. */
int sr_host_reply(int fd, uint32_t seq, int64_t result, uint64_t aux, int pass_fd);

/* Both sides of a call area. sr_area_post sets `state` to `value` and wakes
 * the other side if it sleeps (`other_sleeps`); 1 when it did. sr_area_wait
 * waits until `state` is no longer `seen`: it spins for up to *spin_us
 * microseconds (giving the core away now and then, so that the other side
 * runs when both share one), then sleeps on the futex (saying so in
 * `my_sleeps`) for up to timeout_ms; it returns the state then (still `seen`
 * when the time ran out, or when a signal handler ran during the sleep:
 * *interrupted, when given, is then set). The spin adapts: *spin_us is all of
 * max_spin_us after a wait that ended within it, spun or slept, and halves
 * after one that did not, so a side whose waits are long stops spinning and
 * spins again once they are short. */
int sr_area_post(uint32_t *state, uint32_t *other_sleeps, uint32_t value);
uint32_t sr_area_wait(uint32_t *state, uint32_t *my_sleeps, uint32_t seen, unsigned *spin_us,
                      unsigned max_spin_us, int timeout_ms, int *interrupted);

#ifdef __cplusplus
}

static_assert(sizeof(sr_request) == 48);
static_assert(offsetof(sr_request, arg) == 16);
static_assert(offsetof(sr_request, chan) == 40);
static_assert(offsetof(sr_request, fd) == 44);
static_assert(sizeof(sr_reply) == 24);
static_assert(offsetof(sr_reply, result) == 8);
static_assert(sizeof(sr_map) == 40);
static_assert(offsetof(sr_area, state) == 4);
static_assert(offsetof(sr_area, req) == 16);
static_assert(offsetof(sr_area, rep) == 64);
static_assert(offsetof(sr_area, arg_addr) == 88);
static_assert(offsetof(sr_area, arg) == 112);
static_assert(sizeof(sr_area) == 112 + SR_AREA_ARG_MAX);
static_assert(offsetof(sr_map, prot) == 24);
static_assert(offsetof(sr_map, frames) == 32);
#endif

#endif
