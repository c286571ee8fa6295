// Processes: credentials and capabilities, simulated processes (spawn, fork,
// exit) and the records of real processes that the node host serves.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "../core/internal.h"
#include "../fs/vfs.h"
#include "proc.h"
#include "nk/task.h"

#include <asm/uaccess.h>
#include <linux/capability.h>
#include <linux/file.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <sys/mman.h>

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

namespace {

std::mutex remote_mu;
std::map<pid_t, task_struct *> remotes; // each holds a reference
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

// The fields of /proc/<pid>/status, by name.
std::map<std::string, std::string> proc_status(pid_t pid)
{
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return fields;
}

} // namespace

namespace nk {

AsTask::AsTask(task_struct *t) : saved_(ctx().task) { task_set_current(t); }

AsTask::~AsTask() { task_set_current(saved_); }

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
    long ret = static_cast<long>(do_mmap_pgoff(t->mm, nullptr, addr, len, prot,
                                               MAP_PRIVATE | MAP_ANONYMOUS | (addr ? MAP_FIXED : 0), 0));
    up_write(&t->mm->mmap_sem);
    return ret;
}

long task_mmap_huge(task_struct *t, unsigned long addr, size_t len, int prot)
{
    down_write(&t->mm->mmap_sem);
    long ret = static_cast<long>(do_mmap_pgoff(
        t->mm, nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (addr ? MAP_FIXED : 0), 0));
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

bool task_swap_out(task_struct *t, unsigned long addr) { return proc::swap_out(t->mm, addr); }

void set_remote_grant(RemoteGrant g) { remote_grant = g; }

task_struct *remote_task_get(pid_t pid, uid_t uid, gid_t gid, int *err)
{
    std::lock_guard g(remote_mu);
    auto it = remotes.find(pid);
    if (it != remotes.end()) {
        get_task_struct(it->second);
        return it->second;
    }
    auto fail = [err](int e) -> task_struct * {
        if (err)
            *err = e;
        return nullptr;
    };
    auto status = proc_status(pid);
    if (status.empty())
        return fail(-ESRCH);
    if (task_struct *other = task_get_by_pid(pid)) {
        put_task_struct(other);
        return fail(-EEXIST);
    }
    // Empty until the process puts node memory in it (nk::remote_bind).
    struct mm_struct *mm = proc::mm_alloc();
    if (!mm)
        return fail(-ENOMEM);
    std::string comm = status["Name"];
    comm.erase(0, comm.find_first_not_of(" \t"));
    task_struct *t = task_alloc(comm.c_str(), pid);
    t->nk->host_pid = pid;
    t->mm = t->active_mm = mm;
    t->addr_limit = USER_DS;
    t->files = new files_struct;
    // The socket's credentials are the effective ones at connect time;
    // the rest come from the process as it is now.
    unsigned long ids[4] = {uid, uid, uid, uid};
    std::sscanf(status["Uid"].c_str(), "%lu %*u %lu", &ids[0], &ids[2]);
    t->uid = static_cast<uid_t>(ids[0]), t->euid = t->fsuid = uid, t->suid = static_cast<uid_t>(ids[2]);
    unsigned long gids[4] = {gid, gid, gid, gid};
    std::sscanf(status["Gid"].c_str(), "%lu %*u %lu", &gids[0], &gids[2]);
    t->gid = static_cast<gid_t>(gids[0]), t->egid = t->fsgid = gid, t->sgid = static_cast<gid_t>(gids[2]);
    std::istringstream groups(status["Groups"]);
    for (unsigned long g; t->group_info->ngroups < NGROUPS_SMALL && groups >> g;)
        t->group_info->small_block[t->group_info->ngroups++] = static_cast<gid_t>(g);
    // The host's sets are 64 bits wide; this kernel knows the first 32.
    auto caps = [&status](const char *name) {
        unsigned long long v = 0;
        std::sscanf(status[name].c_str(), "%llx", &v);
        return static_cast<kernel_cap_t>(v);
    };
    t->cap_effective = caps("CapEff");
    t->cap_permitted = caps("CapPrm");
    t->cap_inheritable = caps("CapInh");
    t->tgid = static_cast<pid_t>(std::atoi(status["Tgid"].c_str()));
    if (!status["Umask"].empty())
        t->fs->umask = static_cast<int>(std::stoul(status["Umask"], nullptr, 8));
    switch (remote_grant.load()) {
    case RemoteGrant::Root:
        t->uid = t->euid = t->suid = t->fsuid = 0;
        t->cap_effective = t->cap_permitted = CAP_FULL_SET;
        break;
    case RemoteGrant::SysAdmin:
        cap_raise(t->cap_effective, CAP_SYS_ADMIN);
        cap_raise(t->cap_permitted, CAP_SYS_ADMIN);
        break;
    case RemoteGrant::None:
        break;
    }
    task_register(t);
    remotes[pid] = t;
    get_task_struct(t);
    return t;
}

bool task_is_remote(const task_struct *t) { return t->nk->host_pid != 0; }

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
        if (mm)
            mmput(mm);
        proc::remote_pages_release(t);
        exit_files(t);
    }
    leave(t);
    put_task_struct(t);
}

} // namespace nk
