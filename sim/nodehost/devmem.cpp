// Node memory in real processes: what a process binds or maps of the node
// becomes areas of its remote task over node frames, and the process maps the
// node memory file at those frames. The pages stay the node's until the process
// unmaps them through the seam or ends (the janitor's remote_task_gone).
#include "devmem.h"
#include "sysroot/sysroot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <linux/sched.h>
#include <asm/page.h>
#include <asm/uaccess.h>

#include "nk/mem.h"
#include "nk/task.h"

namespace sim
{

namespace
{

// The node memory file, opened once; every reply passes a copy.
int memory_fd(const std::string &root)
{
    static std::once_flag once;
    static int fd = -1;
    std::call_once(once, [&] { fd = open((root + SR_MEM_FILE).c_str(), O_RDWR | O_CLOEXEC); });
    return fd;
}

// Which node pages the process maps now, anywhere, from its /proc/<pid>/maps.
nk::StillMapped still_mapped(pid_t pid, int memfd)
{
    struct stat mem;
    auto ranges = std::make_shared<std::vector<std::pair<unsigned long, unsigned long>>>();
    if (fstat(memfd, &mem) == 0) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
        std::string line;
        while (std::getline(in, line)) {
            unsigned long lo, hi, ino;
            unsigned long long off;
            unsigned maj, min;
            char perms[5];
            if (sscanf(line.c_str(), "%lx-%lx %4s %llx %x:%x %lu", &lo, &hi, perms, &off, &maj,
                       &min, &ino) == 7 &&
                ino == mem.st_ino && maj == major(mem.st_dev) && min == minor(mem.st_dev))
                ranges->push_back(
                    {static_cast<unsigned long>(off), static_cast<unsigned long>(off) + (hi - lo)});
        }
    }
    return [ranges](unsigned long phys) {
        return std::any_of(ranges->begin(), ranges->end(),
                           [phys](const auto &r) { return phys >= r.first && phys < r.second; });
    };
}

// The oldest change kernel code made to the caller's mappings, into the
// caller's sr_map at uaddr (and its frame list).
int64_t next_change(struct task_struct *t, pid_t pid, int memfd, uint64_t uaddr, int *pass_fd)
{
    sr_map m;
    if (copy_from_user(&m, reinterpret_cast<const void *>(uaddr), sizeof m))
        return -EFAULT;
    size_t cap = std::min<uint64_t>(m.len, nk::mem_file_size()) / PAGE_SIZE;
    std::vector<unsigned long> phys(cap);
    nk::RemoteChange c{};
    long r = nk::remote_next_change(t, &c, phys.data(), cap, still_mapped(pid, memfd));
    if (r != 1 && r != -ENOSPC)
        return r;
    m.addr = c.addr;
    m.len = c.len;
    m.prot = static_cast<uint32_t>(c.prot);
    m.flags = c.map ? MAP_SHARED | (c.fixed ? MAP_FIXED : 0) : SR_MAP_UNMAP;
    if (copy_to_user(reinterpret_cast<void *>(uaddr), &m, sizeof m))
        return -EFAULT;
    if (r < 0 || !c.map)
        return r;
    std::vector<uint64_t> frames(phys.begin(), phys.begin() + c.len / PAGE_SIZE);
    if (copy_to_user(reinterpret_cast<void *>(m.frames), frames.data(),
                     frames.size() * sizeof(uint64_t)))
        return -EFAULT;
    if ((*pass_fd = fcntl(memfd, F_DUPFD_CLOEXEC, 0)) < 0)
        return -errno;
    return 1;
}

} // namespace

int64_t devmem_call(const std::string &root, struct file *file, const sr_request &req,
                    const ucred &cred, int *pass_fd)
{
    // Node memory holds the kernel's data too: only the node host's own user
    // (or root) may map it.
    if (cred.uid != 0 && cred.uid != geteuid())
        return -EPERM;
    int memfd = memory_fd(root);
    if (memfd < 0)
        return -ENODEV;
    struct task_struct *t = current;
    pid_t pid = req.pid;
    if (req.op == SR_OP_MUNMAP)
        return nk::remote_unmap(t, req.arg[0], req.arg[1], still_mapped(pid, memfd));
    if (req.op == SR_OP_MAPSYNC)
        return next_change(t, pid, memfd, req.arg[0], pass_fd);
    if (req.op == SR_OP_MMAP && !file)
        return -EBADF;

    sr_map m;
    if (copy_from_user(&m, reinterpret_cast<const void *>(req.arg[0]), sizeof m))
        return -EFAULT;
    if (!m.len || m.len % PAGE_SIZE || m.len > nk::mem_file_size())
        return -EINVAL;
    std::vector<unsigned long> phys(m.len / PAGE_SIZE);
    nk::StillMapped mapped = still_mapped(pid, memfd);
    long r = req.op == SR_OP_MEMBIND
                 ? nk::remote_bind(t, m.addr, m.len, static_cast<int>(m.prot), mapped, phys.data())
                 : nk::remote_map_file(t, file, m.addr, m.len, static_cast<int>(m.prot),
                                       static_cast<int>(m.flags), m.pgoff, mapped, phys.data());
    if (r < 0)
        return r;
    std::vector<uint64_t> frames(phys.begin(), phys.end());
    int fd = -1;
    if (copy_to_user(reinterpret_cast<void *>(m.frames), frames.data(),
                     frames.size() * sizeof(uint64_t)))
        r = -EFAULT;
    else if ((fd = fcntl(memfd, F_DUPFD_CLOEXEC, 0)) < 0)
        r = -errno;
    if (r < 0) {
        nk::remote_unmap(t, m.addr, m.len, mapped);
        return r;
    }
    *pass_fd = fd;
    return 0;
}

} // namespace sim
