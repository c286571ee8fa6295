// Processes: credentials and capabilities, simulated processes (spawn, fork,
// exit) and the records of real processes that the node host serves.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "../core/internal.h"
#include "../fs/vfs.h"
#include "host/hostops.h"
#include "proc.h"
#include "nk/task.h"

#include <asm/uaccess.h>
#include <linux/capability.h>
#include <linux/file.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <sys/mman.h> // the mmap flags and protections, which the kernel shares

using namespace nk::core;

int capable(int cap)
{
    struct task_struct *t = current;
    if (!cap_raised(t->cap_effective, cap))
        return 0;
    __atomic_or_fetch(&t->flags, PF_SUPERPRIV, __ATOMIC_RELAXED);
    return 1;
}

void put_group_info(struct group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        delete gi;
}

static int in_groups(struct task_struct *t, gid_t grp)
{
    for (int i = 0; i < t->group_info->ngroups; i++)
        if (GROUP_AT(t->group_info, i) == grp)
            return 1;
    return 0;
}

int in_group_p(gid_t grp)
{
    struct task_struct *t = current;
    return grp == t->fsgid || in_groups(t, grp);
}

int in_egroup_p(gid_t grp)
{
    struct task_struct *t = current;
    return grp == t->egid || in_groups(t, grp);
}

namespace
{

std::mutex remote_mu;
std::map<pid_t, task_struct *> remotes; // each holds a reference, keyed by host pid
std::atomic<nk::RemoteGrant> remote_grant{nk::RemoteGrant::None};

void copy_creds(task_struct *to, const task_struct *from)
{
    to->uid = from->uid, to->euid = from->euid, to->suid = from->suid, to->fsuid = from->fsuid;
    to->gid = from->gid, to->egid = from->egid, to->sgid = from->sgid, to->fsgid = from->fsgid;
    put_group_info(to->group_info);
    to->group_info = from->group_info;
    get_group_info(to->group_info);
    to->cap_effective = from->cap_effective;
    to->cap_permitted = from->cap_permitted;
    to->cap_inheritable = from->cap_inheritable;
    to->keep_capabilities = from->keep_capabilities;
}

// The task's end as seen by others: out of the task list, no more signals.
void leave(task_struct *t)
{
    __atomic_or_fetch(&t->flags, PF_EXITING, __ATOMIC_ACQ_REL);
    task_unregister(t);
    task_exit_barrier(t);
}

// What the host kernel says of a process now (/proc/<pid>/status).
struct HostCreds {
    char name[TASK_COMM_LEN] = {};
    unsigned long uid[4] = {}, gid[4] = {};
    gid_t groups[NGROUPS_SMALL] = {};
    int ngroups = 0;
    unsigned long long inh = 0, prm = 0, eff = 0;
    long umask = -1;
    long tgid = 0;
};

// Reads the status file open at fd afresh. -ESRCH once the process is gone.
int read_status(int fd, HostCreds *c)
{
    char buf[8192];
    long n = nk::host::ops.fd_pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return -ESRCH;
    buf[n] = 0;
    bool uids = false, gids = false;
    for (char *line = buf; line && *line;) {
        char *next = std::strchr(line, '\n');
        if (next)
            *next++ = 0;
        char *v = std::strchr(line, ':');
        if (v) {
            *v++ = 0;
            v += std::strspn(v, " \t");
            if (!std::strcmp(line, "Name"))
                std::snprintf(c->name, sizeof c->name, "%s", v);
            else if (!std::strcmp(line, "Umask"))
                c->umask = std::strtol(v, nullptr, 8);
            else if (!std::strcmp(line, "Tgid"))
                c->tgid = std::strtol(v, nullptr, 10);
            else if (!std::strcmp(line, "Uid"))
                uids = std::sscanf(v, "%lu %lu %lu %lu", &c->uid[0], &c->uid[1], &c->uid[2],
                                   &c->uid[3]) == 4;
            else if (!std::strcmp(line, "Gid"))
                gids = std::sscanf(v, "%lu %lu %lu %lu", &c->gid[0], &c->gid[1], &c->gid[2],
                                   &c->gid[3]) == 4;
            else if (!std::strcmp(line, "Groups"))
                for (char *end; c->ngroups < NGROUPS_SMALL; v = end) {
                    unsigned long g = std::strtoul(v, &end, 10);
                    if (end == v)
                        break;
                    c->groups[c->ngroups++] = static_cast<gid_t>(g);
                }
            else if (!std::strcmp(line, "CapInh"))
                c->inh = std::strtoull(v, nullptr, 16);
            else if (!std::strcmp(line, "CapPrm"))
                c->prm = std::strtoull(v, nullptr, 16);
            else if (!std::strcmp(line, "CapEff"))
                c->eff = std::strtoull(v, nullptr, 16);
        }
        line = next;
    }
    return uids && gids ? 0 : -ESRCH;
}

template <typename T, typename V> void set_if_changed(T &field, V value)
{
    if (field != static_cast<T>(value))
        field = static_cast<T>(value);
}

// The record takes the process's credentials as they are at this call; only
// what changed is written, so concurrent calls of one process that changed
// nothing do not disturb each other.
void apply_creds(task_struct *t, const HostCreds &c)
{
    unsigned long uid[4] = {c.uid[0], c.uid[1], c.uid[2], c.uid[3]};
    // The host's sets are 64 bits wide; this kernel knows the first 32.
    kernel_cap_t eff = static_cast<kernel_cap_t>(c.eff), prm = static_cast<kernel_cap_t>(c.prm);
    switch (remote_grant.load()) {
    case nk::RemoteGrant::Root:
        uid[0] = uid[1] = uid[2] = uid[3] = 0;
        eff = prm = CAP_FULL_SET;
        break;
    case nk::RemoteGrant::SysAdmin:
        cap_raise(eff, CAP_SYS_ADMIN);
        cap_raise(prm, CAP_SYS_ADMIN);
        break;
    case nk::RemoteGrant::None:
        break;
    }
    task_lock(t);
    set_if_changed(t->uid, uid[0]), set_if_changed(t->euid, uid[1]);
    set_if_changed(t->suid, uid[2]), set_if_changed(t->fsuid, uid[3]);
    set_if_changed(t->gid, c.gid[0]), set_if_changed(t->egid, c.gid[1]);
    set_if_changed(t->sgid, c.gid[2]), set_if_changed(t->fsgid, c.gid[3]);
    struct group_info *gi = t->group_info;
    if (gi->ngroups != c.ngroups || !std::equal(c.groups, c.groups + c.ngroups, gi->small_block)) {
        std::copy(c.groups, c.groups + c.ngroups, gi->small_block);
        gi->ngroups = c.ngroups;
    }
    set_if_changed(t->cap_effective, eff);
    set_if_changed(t->cap_permitted, prm);
    set_if_changed(t->cap_inheritable, static_cast<kernel_cap_t>(c.inh));
    if (c.umask >= 0)
        set_if_changed(t->fs->umask, c.umask);
    task_unlock(t);
}

// The process's real ids are those its socket vouched for.
bool check_vouched(task_struct *t, uid_t uid, gid_t gid)
{
    if (remote_grant.load() == nk::RemoteGrant::Root)
        return t->gid == gid;
    return t->uid == uid && t->gid == gid;
}

std::vector<bool (*)(pid_t)> member_queries;

// Drops a record whose process has gone (its pid may be someone else's now).
void drop_stale(pid_t pid)
{
    nk::remote_task_gone(pid);
}

// How long the rights a call cannot check cheaply (supplementary groups, the
// umask) may go without a look at the status file.
constexpr int64_t kStatusReadEvery_ns = 10'000'000;

// Whether the record's credentials still stand: the process's ids and
// capabilities (a few system calls) are those of the last status read, that
// read is recent and the node's grant has not changed since. A process that
// drops or gains a right changes one of these, so its next call reads the
// status file afresh.
bool creds_current(task_struct *t)
{
    nk_task *n = t->nk;
    nk::host::ProcessIds now;
    if (n->ids_fd < 0 || nk::host::ops.process_ids(n->host_pid, n->ids_fd, &now) != 0)
        return false;
    int64_t at = nk::host::ops.monotonic_ns();
    std::lock_guard g(n->creds_mu);
    return n->creds_known && now == n->creds_seen && at - n->creds_read_ns < kStatusReadEvery_ns &&
           n->creds_grant == static_cast<int>(remote_grant.load());
}

// Reads the status file and takes what it says; false once the process is gone.
// What the cheap check sees is taken before the read, so a change that falls
// between the two makes the next call read again.
bool refresh_creds(task_struct *t, HostCreds *c)
{
    nk_task *n = t->nk;
    nk::host::ProcessIds before;
    int64_t at = nk::host::ops.monotonic_ns();
    int grant = static_cast<int>(remote_grant.load());
    bool cheap = n->ids_fd >= 0 && nk::host::ops.process_ids(n->host_pid, n->ids_fd, &before) == 0;
    if (read_status(n->status_fd, c) != 0)
        return false;
    apply_creds(t, *c);
    std::lock_guard g(n->creds_mu);
    n->creds_known = cheap;
    n->creds_seen = before;
    n->creds_read_ns = at;
    n->creds_grant = grant;
    return true;
}

// The record of host process pid, its credentials taken from the process as
// it is now; one reference for the caller. Caller does not hold remote_mu.
// The status read runs outside the lock: calls of many processes at once
// must not queue behind each other's reads.
task_struct *remote_get(pid_t pid, int *err)
{
    // Pids from PID_MAX_LIMIT up are the node's own tasks, never a host process.
    if (pid <= 0 || pid >= PID_MAX_LIMIT) {
        *err = -ESRCH;
        return nullptr;
    }
    for (int tries = 0; tries < 3; tries++) {
        task_struct *t = nullptr;
        {
            std::lock_guard g(remote_mu);
            auto it = remotes.find(pid);
            if (it != remotes.end())
                get_task_struct(t = it->second);
        }
        HostCreds c;
        if (t) {
            // The descriptors live as long as the record.
            if (creds_current(t) || refresh_creds(t, &c))
                return t;
            put_task_struct(t);
            drop_stale(pid);
            continue;
        }
        int fd = nk::host::ops.process_status_open(pid);
        if (fd < 0) {
            *err = fd == -EMFILE || fd == -ENFILE || fd == -ENOMEM ? fd : -ESRCH;
            return nullptr;
        }
        if (read_status(fd, &c) < 0) {
            nk::host::ops.fd_close(fd);
            *err = -ESRCH;
            return nullptr;
        }
        std::lock_guard g(remote_mu);
        if (remotes.count(pid)) {
            nk::host::ops.fd_close(fd); // another call made it meanwhile
            continue;
        }
        if (task_struct *other = task_get_by_pid(pid)) {
            put_task_struct(other);
            nk::host::ops.fd_close(fd);
            *err = -EEXIST;
            return nullptr;
        }
        // Empty until the process puts node memory in it (nk::remote_bind).
        struct mm_struct *mm = nk::proc::mm_alloc();
        if (!mm) {
            nk::host::ops.fd_close(fd);
            *err = -ENOMEM;
            return nullptr;
        }
        mm->nk_host_pid = pid;
        t = task_alloc(c.name, pid);
        t->nk->host_pid = pid;
        t->nk->status_fd = fd;
        // Without a handle every call reads the status file.
        int handle = nk::host::ops.process_handle_open(pid);
        t->nk->ids_fd = handle >= 0 ? handle : -1;
        t->mm = t->active_mm = mm;
        t->addr_limit = USER_DS;
        t->files = new files_struct;
        t->tgid = static_cast<pid_t>(c.tgid);
        apply_creds(t, c); // the next call reads again, with its cheap check beside
        task_register(t);
        remotes[pid] = t;
        get_task_struct(t);
        return t;
    }
    *err = -ESRCH;
    return nullptr;
}

} // namespace

namespace nk
{

AsTask::AsTask(task_struct *t) : saved_(ctx().task)
{
    task_set_current(t);
}

AsTask::~AsTask()
{
    task_set_current(saved_);
}

task_struct *task_spawn(const char *comm, pid_t pid)
{
    struct mm_struct *mm = proc::mm_alloc();
    if (!mm)
        return nullptr;
    task_struct *t = task_alloc(comm, pid);
    t->mm = t->active_mm = mm;
    t->addr_limit = USER_DS;
    t->files = new files_struct;
    t->parent = t->real_parent = current;
    task_register(t);
    return t;
}

task_struct *task_fork(task_struct *parent)
{
    struct mm_struct *mm = nullptr;
    if (parent->mm) {
        // The notifiers' fork runs as the parent, which is forking.
        AsTask as(parent);
        mm = proc::dup_mm(parent->mm);
        if (!mm)
            return nullptr;
    }
    task_struct *c = task_alloc(parent->comm, 0);
    copy_creds(c, parent);
    *c->signal = *parent->signal;
    atomic_set(&c->signal->count, 1);
    c->signal->leader = 0;
    c->fs->umask = parent->fs->umask;
    c->blocked = parent->blocked;
    c->addr_limit = parent->addr_limit;
    c->prio = parent->prio;
    c->static_prio = parent->static_prio;
    c->mm = c->active_mm = mm;
    task_lock(parent);
    c->files = parent->files ? fs::files_dup(parent->files) : new files_struct;
    task_unlock(parent);
    c->parent = c->real_parent = parent;
    task_register(c);
    return c;
}

void task_exit(task_struct *t, int code)
{
    t->exit_code = code;
    {
        // Exit runs in the exiting task: the address space goes first (its
        // notifiers' release), then the files.
        AsTask as(t);
        task_lock(t);
        struct mm_struct *mm = t->mm;
        t->mm = t->active_mm = nullptr;
        task_unlock(t);
        if (mm)
            mmput(mm);
        exit_files(t);
    }
    leave(t);
    put_task_struct(t);
}

long task_mmap(task_struct *t, unsigned long addr, size_t len, int prot)
{
    down_write(&t->mm->mmap_sem);
    long ret = static_cast<long>(do_mmap_pgoff(
        t->mm, nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | (addr ? MAP_FIXED : 0), 0));
    up_write(&t->mm->mmap_sem);
    return ret;
}

long task_mmap_huge(task_struct *t, unsigned long addr, size_t len, int prot)
{
    down_write(&t->mm->mmap_sem);
    long ret = static_cast<long>(
        do_mmap_pgoff(t->mm, nullptr, addr, len, prot,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (addr ? MAP_FIXED : 0), 0));
    up_write(&t->mm->mmap_sem);
    return ret;
}

size_t task_poke(task_struct *t, unsigned long addr, const void *buf, size_t len)
{
    return proc::access(t->mm, addr, const_cast<void *>(buf), len, true, true);
}

size_t task_peek(task_struct *t, unsigned long addr, void *buf, size_t len)
{
    return proc::access(t->mm, addr, buf, len, false, true);
}

bool task_swap_out(task_struct *t, unsigned long addr)
{
    return proc::swap_out(t->mm, addr);
}

void set_remote_grant(RemoteGrant g)
{
    remote_grant = g;
}

task_struct *remote_task_get(pid_t pid, uid_t uid, gid_t gid, int *err)
{
    int e = 0;
    task_struct *t = remote_get(pid, &e);
    if (t && !check_vouched(t, uid, gid)) {
        put_task_struct(t);
        t = nullptr;
        e = -EPERM;
    }
    if (!t && err)
        *err = e;
    return t;
}

bool remote_task_current(task_struct *t, uid_t uid, gid_t gid, int *err)
{
    HostCreds c;
    if ((__atomic_load_n(&t->flags, __ATOMIC_ACQUIRE) & PF_EXITING) ||
        (!creds_current(t) && !refresh_creds(t, &c))) {
        *err = -ESRCH;
        return false;
    }
    if (!check_vouched(t, uid, gid)) {
        *err = -EPERM;
        return false;
    }
    return true;
}

bool task_is_remote(const task_struct *t)
{
    return t->nk->host_pid != 0;
}

void remote_task_gone(pid_t pid)
{
    task_struct *t;
    {
        std::lock_guard g(remote_mu);
        auto it = remotes.find(pid);
        if (it == remotes.end())
            return;
        t = it->second;
        remotes.erase(it);
    }
    {
        // As exit: the address space first (its notifiers' release and the
        // drivers' close of its areas), then the files.
        AsTask as(t);
        task_lock(t);
        struct mm_struct *mm = t->mm;
        t->mm = t->active_mm = nullptr;
        task_unlock(t);
        if (mm) {
            // No process takes changes to this space any more.
            down_write(&mm->mmap_sem);
            mm->nk_host_pid = 0;
            up_write(&mm->mmap_sem);
            mmput(mm);
        }
        proc::remote_pages_release(t);
        exit_files(t);
    }
    leave(t);
    put_task_struct(t);
}

std::vector<pid_t> remote_task_pids()
{
    std::lock_guard g(remote_mu);
    std::vector<pid_t> out;
    for (auto &kv : remotes)
        out.push_back(kv.first);
    return out;
}

void add_member_query(bool (*is_member)(pid_t))
{
    std::lock_guard g(remote_mu);
    member_queries.push_back(is_member);
}

void remove_member_query(bool (*is_member)(pid_t))
{
    std::lock_guard g(remote_mu);
    std::erase(member_queries, is_member);
}

} // namespace nk

namespace nk::core
{

task_struct *remote_task_find(pid_t pid)
{
    {
        // Queries run under the lock, so one removed is no longer running.
        std::lock_guard g(remote_mu);
        auto it = remotes.find(pid);
        if (it != remotes.end())
            return it->second;
        if (pid <= 0 || pid >= PID_MAX_LIMIT ||
            std::none_of(member_queries.begin(), member_queries.end(),
                         [pid](auto q) { return q(pid); }))
            return nullptr;
    }
    int err;
    task_struct *t = remote_get(pid, &err);
    if (!t)
        return nullptr;
    // The record stays while the process lives, as found tasks do.
    put_task_struct(t);
    return t;
}

} // namespace nk::core
