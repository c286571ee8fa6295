/*
 * Fuzz target: the /proc/job driver taking calls from a process it cannot
 * trust. An input is a run of operations on one open of /proc/job, each
 * [kind][length][bytes]:
 *   kind % 4 == 0  ioctl JOB_IOCTL(bytes[0]) with bytes[1..] as the record
 *   kind % 4 == 1  ioctl with the first four bytes as the whole command
 *   kind % 4 == 2  a write of the bytes to /proc/job_abort
 *   kind % 4 == 3  ioctl JOB_IOCTL(bytes[0]) with bytes[1..8] as the record's
 *                  address, outside the caller's memory (the fault paths)
 * The caller is a process of the node whose memory is node memory, so record
 * pointers the input makes up land there or fault. Calls that act on real
 * processes are kept on the harness itself: attach takes the harness's own
 * pid, the affinity calls 0 (the caller), container signals are 0, and the harness's
 * own CPU mask is put back after every input. Each input starts with the
 * driver freshly loaded.
 */
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "nk/files.h"
#include "nk/modules.h"
#include "nk/node.h"
#include "nk/task.h"

#include "job/jobctl.h"

namespace
{

constexpr unsigned long kUserBase = 0x10000000;
constexpr size_t kUserLen = 65536;

struct Node {
    task_struct *caller = nullptr;
    cpu_set_t mask;
    Node()
    {
        nk::NodeConfig cfg;
        cfg.death = nk::DeathMode::Exit;
        cfg.clock = nk::ClockMode::RealTime; /* the driver's scanner sleeps between passes */
        nk::node_boot(cfg);
        /* the node's view of this very process: its pid is ours, its memory the node's */
        caller = nk::task_spawn("jobfuzz", getpid());
        if (!caller ||
            nk::task_mmap(caller, kUserBase, kUserLen, PROT_READ | PROT_WRITE) != (long)kUserBase)
            abort();
        sched_getaffinity(0, sizeof mask, &mask);
    }
};

Node &node()
{
    static Node n;
    return n;
}

/* Keeps a call from reaching a real process other than the harness. */
void confine(unsigned nr, unsigned char *rec)
{
    static const int32_t none = 0;
    const int32_t self = getpid();
    switch (nr) {
    case JOB_KILLJID:
        memcpy(rec + offsetof(job_killjid_rec, sig), &none, sizeof none);
        break;
    case JOB_ATTACHPID:
        memcpy(rec + offsetof(job_attachpid_rec, pid), &self, sizeof self);
        break;
    case JOB_SET_AFFINITY:
        memcpy(rec + offsetof(job_set_affinity_rec, pid), &none, sizeof none);
        break;
    case JOB_RESET_AFFINITY:
        memcpy(rec + offsetof(job_reset_affinity_rec, pid), &none, sizeof none);
        break;
    }
}

void ioctlWithRecord(struct file *f, unsigned cmd, const uint8_t *bytes, size_t len)
{
    unsigned char rec[256] = {};
    memcpy(rec, bytes, len < sizeof rec ? len : sizeof rec);
    if ((cmd & ~0xffu) == JOB_IOCTL_BASE)
        confine(cmd & 0xff, rec);
    nk::task_poke(node().caller, kUserBase, rec, sizeof rec);
    nk::file_ioctl(f, cmd, kUserBase);
}

void runOps(struct file *job, const uint8_t *data, size_t size)
{
    while (size >= 2) {
        unsigned kind = data[0] % 4;
        size_t len = data[1] < size - 2 ? data[1] : size - 2;
        const uint8_t *b = data + 2;
        data += 2 + len;
        size -= 2 + len;
        if (kind == 0 && len >= 1) {
            ioctlWithRecord(job, JOB_IOCTL(b[0]), b + 1, len - 1);
        } else if (kind == 1 && len >= 4) {
            uint32_t cmd;
            memcpy(&cmd, b, sizeof cmd);
            ioctlWithRecord(job, cmd, b + 4, len - 4);
        } else if (kind == 2) {
            struct file *abort_file;
            if (nk::file_open("/proc/job_abort", O_WRONLY, &abort_file) == 0) {
                nk::task_poke(node().caller, kUserBase, b, len);
                nk::file_write(abort_file, reinterpret_cast<void *>(kUserBase), len);
                nk::file_release(abort_file);
            }
        } else if (kind == 3 && len >= 9) {
            uint64_t addr;
            memcpy(&addr, b + 1, sizeof addr);
            /* records in the caller's memory are only ever the confined ones */
            if (addr >= kUserBase + kUserLen || addr + 256 <= kUserBase)
                nk::file_ioctl(job, JOB_IOCTL(b[0]), addr);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Node &n = node();
    if (nk::module_load("jobfs", "cgroup_root=none node=3") != 0)
        abort();
    {
        nk::AsTask as(n.caller);
        struct file *job;
        if (nk::file_open("/proc/job", O_RDWR, &job) != 0)
            abort();
        runOps(job, data, size);
        nk::file_release(job);
    }
    if (nk::module_unload("jobfs") != 0)
        abort();
    sched_setaffinity(0, sizeof n.mask, &n.mask);
    return 0;
}
