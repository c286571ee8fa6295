/*
 * The job-container driver stand-in: /proc/job and its ioctl calls.
 *
 * Containers live in this node host only, so every node keeps its own. Which
 * processes belong to a container is left to the host machine where it can:
 * as root, each container is a directory of the pids cgroup hierarchy, under
 * one directory named after the machine and node, and Linux keeps children (forked,
 * exec'd or re-parented) in it. Without that, membership follows parent links
 * read from /proc, and a scanner thread remembers every descendant it has seen,
 * so one that re-parents to init stays in. What the driver keeps besides is
 * small: owner, launcher link, per-process apid and account id, recorded CPU
 * bindings and an abort text that tests set through /proc/job_abort.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/delay.h>
#include <asm/uaccess.h>

#include "job/jobctl.h"
#include "jobfs/cgroups.h"
#include "nk/task.h"
#include "sysroot/sysroot.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("job containers behind /proc/job");

static int node = -1;
module_param(node, int, 0444);
MODULE_PARM_DESC(node, "the node's nid, carried in job ids and cgroup names");
static char *cgroup_root = "/sys/fs/cgroup/pids";
module_param(cgroup_root, charp, 0444);
MODULE_PARM_DESC(cgroup_root,
                 "a cgroup v1 hierarchy for membership (\"none\": follow /proc instead)");

namespace
{

/* Largest CPU list a set_affinity call may hand in. */
constexpr int max_cpu_entries = CPU_SETSIZE;

struct container {
    uint64_t jid;
    int uid;
    uint64_t pagg;
    pid_t prime;
    uint64_t apid;
    std::string abort_text;
};

struct proc_info {
    uint64_t apid = 0;
    uint64_t acctid = 0;
    bool has_apid = false;
    int aff_mode = -1; /* none recorded */
    std::vector<int32_t> aff_cpus;
    bool saved = false;
    cpu_set_t saved_mask;
};

std::map<uint64_t, container> containers;
std::map<pid_t, proc_info> procs;
uint64_t next_seq = 1;
DEFINE_MUTEX(job_lock);

/* ---- what a process is, read from /proc ---- */

struct proc_stat {
    pid_t ppid;
    unsigned long long start;
    char state;
};

bool read_stat(pid_t pid, proc_stat *st)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    /* The command name may hold anything, spaces and parentheses included. */
    char *p = strrchr(buf, ')');
    if (!p)
        return false;
    int ppid;
    unsigned long long start;
    char state;
    if (sscanf(p + 2,
               "%c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &ppid, &start) != 3)
        return false;
    st->ppid = ppid;
    st->start = start;
    st->state = state;
    return true;
}

/* A zombie has left every container already: it only waits to be reaped. */
bool alive(pid_t pid)
{
    proc_stat st;
    return read_stat(pid, &st) && st.state != 'Z' && st.state != 'X';
}

/* ---- membership ---- */

class membership
{
  public:
    virtual ~membership() = default;
    virtual int attach(uint64_t jid, pid_t pid) = 0;
    virtual std::vector<pid_t> members(uint64_t jid) = 0;
    virtual uint64_t jid_of(pid_t pid) = 0;
    virtual void drop(uint64_t jid) = 0;
    virtual void scan() {}
};

/* Linux does the work: a cgroup directory per container. */
class cgroup_membership : public membership
{
  public:
    explicit cgroup_membership(std::string base) : base_(std::move(base))
    {
        name_ = base_.substr(base_.rfind('/') + 1);
        root_procs_ = base_.substr(0, base_.rfind('/')) + "/cgroup.procs";
    }
    const std::string &base() const { return base_; }
    /* What a node host of this node left when it died goes first. */
    int make_base()
    {
        struct stat st;
        if (stat(base_.c_str(), &st) == 0) {
            printk(KERN_INFO "jobfs: sweeping %s, left by an earlier run of this node\n",
                   base_.c_str());
            report(jobfs::remove_cgroup_tree(base_));
        }
        if (mkdir(base_.c_str(), 0755) < 0 && errno != EEXIST)
            return -errno;
        return 0;
    }
    void remove_base() { report(jobfs::remove_cgroup_tree(base_)); }
    int attach(uint64_t jid, pid_t pid) override
    {
        std::string dir = dir_of(jid);
        if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
            return -errno;
        FILE *f = fopen((dir + "/cgroup.procs").c_str(), "we");
        if (!f)
            return -errno;
        int ok = fprintf(f, "%d\n", pid) > 0;
        ok = (fclose(f) == 0) && ok;
        return ok ? 0 : -(errno ? errno : EIO);
    }
    std::vector<pid_t> members(uint64_t jid) override
    {
        std::vector<pid_t> out;
        std::ifstream in(dir_of(jid) + "/cgroup.procs");
        pid_t p;
        while (in >> p)
            out.push_back(p);
        return out;
    }
    uint64_t jid_of(pid_t pid) override
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/cgroup", pid);
        std::ifstream in(path);
        std::string line, tail = "/" + name_ + "/j";
        while (std::getline(in, line)) {
            size_t colon = line.find(':'), second = line.find(':', colon + 1);
            if (colon == std::string::npos || second == std::string::npos)
                continue;
            std::string ctrls = "," + line.substr(colon + 1, second - colon - 1) + ",";
            if (ctrls.find(",pids,") == std::string::npos &&
                ctrls.find(",freezer,") == std::string::npos)
                continue;
            size_t at = line.rfind(tail);
            if (at == std::string::npos || at < second)
                continue;
            return strtoull(line.c_str() + at + tail.size(), nullptr, 10);
        }
        return 0;
    }
    void drop(uint64_t jid) override
    {
        /* Its members are gone or going; one still leaving is waited for
         * briefly, else the directory goes with the base at unload. */
        jobfs::remove_cgroup(dir_of(jid), root_procs_, 100);
    }

  private:
    static void report(const std::vector<std::string> &stays)
    {
        for (const std::string &line : stays)
            printk(KERN_WARNING "jobfs: cannot remove %s\n", line.c_str());
    }
    std::string dir_of(uint64_t jid) const { return base_ + "/j" + std::to_string(jid); }
    std::string base_, name_, root_procs_;
};

/*
 * No cgroup to use: a process belongs where its nearest known ancestor does.
 * Each process seen is remembered (with its start time, against pid reuse), so
 * it keeps its container after its parent dies.
 */
class parent_link_membership : public membership
{
  public:
    int attach(uint64_t jid, pid_t pid) override
    {
        proc_stat st;
        if (!read_stat(pid, &st))
            return -ESRCH;
        known_[pid] = {jid, st.start};
        return 0;
    }
    std::vector<pid_t> members(uint64_t jid) override
    {
        scan();
        std::vector<pid_t> out;
        for (auto &[pid, k] : known_)
            if (k.jid == jid)
                out.push_back(pid);
        return out;
    }
    uint64_t jid_of(pid_t pid) override
    {
        scan();
        auto it = known_.find(pid);
        return it == known_.end() ? 0 : it->second.jid;
    }
    void drop(uint64_t jid) override
    {
        std::erase_if(known_, [jid](auto &kv) { return kv.second.jid == jid; });
    }
    void scan() override
    {
        std::map<pid_t, proc_stat> all;
        if (DIR *d = opendir("/proc")) {
            while (dirent *e = readdir(d)) {
                pid_t pid = atoi(e->d_name);
                proc_stat st;
                if (pid > 0 && read_stat(pid, &st))
                    all[pid] = st;
            }
            closedir(d);
        }
        std::erase_if(known_, [&](auto &kv) {
            auto it = all.find(kv.first);
            return it == all.end() || it->second.start != kv.second.start ||
                   it->second.state == 'Z';
        });
        for (auto &[pid, st] : all)
            resolve(pid, all, 0);
    }

  private:
    struct link {
        uint64_t jid;
        unsigned long long start;
    };
    uint64_t resolve(pid_t pid, const std::map<pid_t, proc_stat> &all, int depth)
    {
        auto k = known_.find(pid);
        if (k != known_.end())
            return k->second.jid;
        auto it = all.find(pid);
        if (it == all.end() || it->second.state == 'Z' || it->second.ppid <= 1 || depth > 64)
            return 0;
        uint64_t jid = resolve(it->second.ppid, all, depth + 1);
        if (jid)
            known_[pid] = {jid, it->second.start};
        return jid;
    }
    std::map<pid_t, link> known_;
};

membership *backend;
cgroup_membership *cgroups; /* backend, when it is the cgroup one */
task_struct *scanner;

int scanner_thread(void *)
{
    while (!kthread_should_stop()) {
        mutex_lock(&job_lock);
        backend->scan();
        mutex_unlock(&job_lock);
        msleep(20);
    }
    return 0;
}

/* ---- helpers under job_lock ---- */

/* Containers whose last member has gone disappear, and so do records of processes no longer in one.
 */
void reap()
{
    for (auto it = containers.begin(); it != containers.end();) {
        bool any = false;
        for (pid_t p : backend->members(it->first))
            if (alive(p)) {
                any = true;
                break;
            }
        if (any) {
            ++it;
        } else {
            backend->drop(it->first);
            it = containers.erase(it);
        }
    }
    std::erase_if(procs, [](auto &kv) { return containers.count(backend->jid_of(kv.first)) == 0; });
}

pid_t caller()
{
    return current->tgid;
}

bool privileged()
{
    return current->euid == 0;
}

/*
 * kill(2)'s rule: the caller's real or effective uid is the target's real or
 * saved uid, or the caller holds CAP_KILL. 0, -EPERM or -ESRCH.
 */
int may_signal(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    std::ifstream in(path);
    std::string line;
    long ruid = -1, suid = -1;
    while (std::getline(in, line))
        if (line.compare(0, 4, "Uid:") == 0) {
            sscanf(line.c_str() + 4, "%ld %*d %ld", &ruid, &suid);
            break;
        }
    if (ruid < 0 || suid < 0)
        return -ESRCH;
    long uid = current->uid, euid = current->euid;
    if (euid == suid || euid == ruid || uid == suid || uid == ruid)
        return 0;
    return capable(CAP_KILL) ? 0 : -EPERM;
}

/*
 * Sends sig to pid with the rights of the caller, not the node host's: the
 * process is held by a pidfd while its owner is checked, so a pid reused in
 * between cannot receive it.
 */
int signal_as_caller(pid_t pid, int sig)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return -ESRCH;
    int err = may_signal(pid);
    if (!err && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) < 0)
        err = -errno;
    close(fd);
    return err;
}

/* May the caller act on container c (signal it, rebind or relabel its processes)? */
bool owns(const container &c)
{
    return privileged() || (int)current->euid == c.uid;
}

container *find(uint64_t jid)
{
    auto it = containers.find(jid);
    return it == containers.end() ? nullptr : &it->second;
}

container *job_of_pid(pid_t pid)
{
    uint64_t jid = backend->jid_of(pid);
    return jid ? find(jid) : nullptr;
}

std::vector<pid_t> live_members(uint64_t jid)
{
    std::vector<pid_t> out;
    for (pid_t p : backend->members(jid))
        if (alive(p))
            out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

int cpu_count(const cpu_set_t *m)
{
    return CPU_COUNT(m);
}

/* ---- the calls ---- */

long do_create(uint64_t want, int user, uint64_t pagg, uint64_t &r)
{
    if (user < 0)
        return -EINVAL;
    if (!privileged() && user != (int)current->euid)
        return -EPERM;
    uint64_t jid = want;
    if (jid) {
        if (containers.count(jid))
            return -EBUSY;
    } else {
        do
            jid = ((uint64_t)(node < 0 ? 0 : node) << 32) | next_seq++;
        while (containers.count(jid));
    }
    pid_t me = caller();
    container c{jid, user, pagg, me, 0, {}};
    containers[jid] = c;
    int err = backend->attach(jid, me);
    if (err) {
        backend->drop(jid);
        containers.erase(jid);
        return err;
    }
    /* A process starts afresh in a new container. */
    procs.erase(me);
    r = jid;
    return 0;
}

long do_set_affinity(job_set_affinity_rec *rec)
{
    container *c = find(rec->jid);
    if (!c)
        return -ENODATA;
    pid_t pid = rec->pid ? rec->pid : caller();
    if (backend->jid_of(pid) != rec->jid)
        return -ESRCH;
    if (!owns(*c))
        return -EPERM;
    if (rec->mode < JOB_AFFINITY_NUMA_NODE || rec->mode > JOB_AFFINITY_LIST)
        return -EINVAL;
    std::vector<int32_t> cpus;
    if (rec->mode == JOB_AFFINITY_LIST) {
        if (!rec->cpus || rec->cpus_bytes <= 0 || rec->cpus_bytes % 4 ||
            rec->cpus_bytes / 4 > max_cpu_entries)
            return -EINVAL;
        cpus.resize(rec->cpus_bytes / 4);
        if (copy_from_user(cpus.data(), (const void __user *)rec->cpus, rec->cpus_bytes))
            return -EFAULT;
    }
    proc_info &pi = procs[pid];
    if (!pi.saved) {
        CPU_ZERO(&pi.saved_mask);
        if (sched_getaffinity(pid, sizeof pi.saved_mask, &pi.saved_mask) == 0)
            pi.saved = true;
    }
    pi.aff_mode = rec->mode;
    pi.aff_cpus = cpus;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int32_t v : cpus)
        if (v >= 0 && v < CPU_SETSIZE)
            CPU_SET(v, &mask);
    /* Recorded either way; bound only where this machine lets us. */
    if (CPU_COUNT(&mask))
        sched_setaffinity(pid, sizeof mask, &mask);
    return 0;
}

long do_reset_affinity(uint64_t jid, pid_t pid)
{
    container *c = find(jid);
    if (!c)
        return -ENODATA;
    pid = pid ? pid : caller();
    if (backend->jid_of(pid) != jid)
        return -ESRCH;
    if (!owns(*c))
        return -EPERM;
    auto it = procs.find(pid);
    if (it != procs.end()) {
        if (it->second.saved)
            sched_setaffinity(pid, sizeof it->second.saved_mask, &it->second.saved_mask);
        it->second.aff_mode = -1;
        it->second.aff_cpus.clear();
        it->second.saved = false;
    }
    return 0;
}

long do_cpus_available(pid_t pid, int32_t &r)
{
    pid = pid ? pid : caller();
    auto it = procs.find(pid);
    if (it != procs.end() && it->second.saved) {
        r = cpu_count(&it->second.saved_mask);
        return 0;
    }
    cpu_set_t m;
    CPU_ZERO(&m);
    if (sched_getaffinity(pid, sizeof m, &m) < 0)
        return -ESRCH;
    r = cpu_count(&m);
    return 0;
}

/* One call: rec is the record read from the caller; what it answers is copied back. */
long job_call(unsigned nr, void *recp, void __user *user)
{
    reap();
    switch (nr) {
    case JOB_CREATE: {
        auto *rec = static_cast<job_create_rec *>(recp);
        uint64_t r = 0;
        long err = do_create(rec->jid, rec->user, 0, r);
        rec->r = r;
        return err;
    }
    case JOB_CREATE_HALVERN: {
        auto *rec = static_cast<job_create_halvern_rec *>(recp);
        uint64_t r = 0;
        long err = do_create(rec->jid, rec->user, rec->pagg, r);
        rec->r = r;
        return err;
    }
    case JOB_GETJID: {
        auto *rec = static_cast<job_getjid_rec *>(recp);
        container *c = job_of_pid(rec->pid ? rec->pid : caller());
        if (!c)
            return -ENODATA;
        rec->r = c->jid;
        return 0;
    }
    case JOB_KILLJID: {
        auto *rec = static_cast<job_killjid_rec *>(recp);
        container *c = find(rec->jid);
        if (!c)
            return -ENODATA;
        if (rec->sig < 0 || rec->sig >= NSIG)
            return -EINVAL;
        if (!owns(*c))
            return -EPERM;
        /* As kill(2) of a process group: done when any member took it, else
         * the last refusal. */
        long err = -ESRCH;
        bool any = false;
        for (pid_t p : live_members(rec->jid)) {
            int r = signal_as_caller(p, rec->sig);
            any = any || r == 0;
            err = r;
        }
        if (!any)
            return err;
        rec->r = 0;
        return 0;
    }
    case JOB_GETJIDCNT: {
        static_cast<job_getjidcnt_rec *>(recp)->r = (int32_t)containers.size();
        return 0;
    }
    case JOB_GETJIDLIST: {
        auto *rec = static_cast<job_getjidlist_rec *>(recp);
        if (rec->r < 0)
            return -EINVAL;
        int n = 0;
        for (auto &[jid, c] : containers) {
            if (n == rec->r)
                break;
            if (copy_to_user((char __user *)rec->ids + n * sizeof(uint64_t), &jid, sizeof jid))
                return -EFAULT;
            n++;
        }
        rec->r = n;
        return 0;
    }
    case JOB_GETPIDCNT:
    case JOB_GETUID:
    case JOB_GETPRIMEPID: {
        auto *rec = static_cast<job_jid_query_rec *>(recp);
        container *c = find(rec->jid);
        if (!c)
            return -ENODATA;
        if (nr == JOB_GETUID)
            rec->r = c->uid;
        else if (nr == JOB_GETPRIMEPID)
            rec->r = c->prime;
        else
            rec->r = (int32_t)live_members(rec->jid).size();
        return 0;
    }
    case JOB_GETPIDLIST: {
        auto *rec = static_cast<job_getpidlist_rec *>(recp);
        if (rec->r < 0)
            return -EINVAL;
        if (!find(rec->jid))
            return -ENODATA;
        std::vector<pid_t> pids = live_members(rec->jid);
        int n = rec->r < (int)pids.size() ? rec->r : (int)pids.size();
        if (n && copy_to_user((void __user *)rec->pids, pids.data(), n * sizeof(pid_t)))
            return -EFAULT;
        rec->r = n;
        return 0;
    }
    case JOB_ATTACHPID: {
        auto *rec = static_cast<job_attachpid_rec *>(recp);
        container *c = find(rec->jid);
        if (!c)
            return -ENODATA;
        if (!owns(*c))
            return -EPERM;
        if (!alive(rec->pid))
            return -ESRCH;
        /* A container's owner signals its members: only a process the caller
         * could signal itself may join. */
        if (int err = may_signal(rec->pid))
            return err;
        return backend->attach(rec->jid, rec->pid);
    }
    case JOB_GETACCTID:
    case JOB_GETAPID: {
        auto *rec = static_cast<job_procid_rec *>(recp);
        pid_t pid = rec->pid ? (pid_t)rec->pid : caller();
        container *c = job_of_pid(pid);
        if (!c)
            return -ESRCH;
        auto it = procs.find(pid);
        if (nr == JOB_GETACCTID)
            rec->r = it == procs.end() ? 0 : it->second.acctid;
        else
            rec->r = it != procs.end() && it->second.has_apid ? it->second.apid : c->apid;
        return 0;
    }
    case JOB_SETACCTID:
    case JOB_SETAPID: {
        auto *rec = static_cast<job_procid_rec *>(recp);
        pid_t pid = rec->pid ? (pid_t)rec->pid : caller();
        container *c = job_of_pid(pid);
        if (!c)
            return -ESRCH;
        if (pid != caller() && !owns(*c))
            return -EPERM;
        proc_info &pi = procs[pid];
        if (nr == JOB_SETACCTID) {
            pi.acctid = rec->r;
        } else {
            pi.apid = rec->r;
            pi.has_apid = true;
            c->apid = rec->r;
        }
        return 0;
    }
    case JOB_GETAPJID: {
        auto *rec = static_cast<job_idquery_rec *>(recp);
        for (auto &[jid, c] : containers)
            if (c.apid == rec->id && rec->id) {
                rec->r = jid;
                return 0;
            }
        return -ENODATA;
    }
    case JOB_GETPJID: {
        auto *rec = static_cast<job_idquery_rec *>(recp);
        container *c = find(rec->id);
        if (!c)
            return -ENODATA;
        rec->r = c->pagg;
        return 0;
    }
    case JOB_SETPJID: {
        auto *rec = static_cast<job_setpjid_rec *>(recp);
        container *c = find(rec->jid);
        if (!c)
            return -ENODATA;
        if (!owns(*c))
            return -EPERM;
        c->pagg = rec->pjid;
        return 0;
    }
    case JOB_GET_ABORT_INFO: {
        auto *rec = static_cast<job_abort_info_rec *>(recp);
        container *c = find(rec->jid);
        if (!c)
            return -ENODATA;
        memset(rec->text, 0, sizeof rec->text);
        size_t len = c->abort_text.size();
        memcpy(rec->text, c->abort_text.data(),
               len < sizeof rec->text ? len : sizeof rec->text - 1);
        return 0;
    }
    case JOB_SET_AFFINITY:
        return do_set_affinity(static_cast<job_set_affinity_rec *>(recp));
    case JOB_RESET_AFFINITY: {
        auto *rec = static_cast<job_reset_affinity_rec *>(recp);
        return do_reset_affinity(rec->jid, rec->pid);
    }
    case JOB_CPUS_AVAILABLE: {
        auto *rec = static_cast<job_cpus_available_rec *>(recp);
        int32_t r = 0;
        long err = do_cpus_available(rec->pid, r);
        rec->r = r;
        return err;
    }
    default:
        /* waitjid, sethid and the detach calls have no caller here. */
        (void)user;
        return -ENOSYS;
    }
}

/* Which calls answer something in their record. */
bool writes_back(unsigned nr)
{
    switch (nr) {
    case JOB_ATTACHPID:
    case JOB_SETACCTID:
    case JOB_SETAPID:
    case JOB_SETPJID:
    case JOB_SET_AFFINITY:
    case JOB_RESET_AFFINITY:
    case JOB_SETHID:
        return false;
    default:
        return true;
    }
}

} // namespace

static long job_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    if ((cmd & ~0xffu) != JOB_IOCTL_BASE)
        return -ENOTTY;
    unsigned nr = cmd & 0xff;
    size_t size = job_record_size(nr);
    if (!size)
        return -EINVAL;
    union {
        unsigned char bytes[256];
        uint64_t align;
    } rec;
    static_assert(sizeof(job_abort_info_rec) <= sizeof rec.bytes);
    void __user *user = (void __user *)arg;
    if (copy_from_user(rec.bytes, user, size))
        return -EFAULT;
    mutex_lock(&job_lock);
    long r = job_call(nr, rec.bytes, user);
    mutex_unlock(&job_lock);
    if (r == 0 && writes_back(nr) && copy_to_user(user, rec.bytes, size))
        return -EFAULT;
    return r;
}

static struct file_operations job_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = job_ioctl,
};

/* "<jid> <text>": the abort text of a container, for tests of what reads it. */
static int job_abort_write(struct file *, const char __user *buffer, unsigned long count, void *)
{
    char buf[256];
    if (count >= sizeof buf)
        return -EINVAL;
    if (copy_from_user(buf, buffer, count))
        return -EFAULT;
    buf[count] = 0;
    char *end;
    uint64_t jid = strtoull(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    if (*end == ' ')
        end++;
    std::string text(end);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    mutex_lock(&job_lock);
    container *c = find(jid);
    if (c)
        c->abort_text = text;
    mutex_unlock(&job_lock);
    return c ? (int)count : -ENODATA;
}

/* The node root's note of the cgroup directory, for whoever finds the node dead. */
static std::string marker_path()
{
    const char *root = sr_root();
    return root ? std::string(root) + jobfs::cgroup_marker : std::string();
}

static void remove_cgroups(void)
{
    if (!cgroups)
        return;
    cgroups->remove_base();
    std::string marker = marker_path();
    if (!marker.empty())
        unlink(marker.c_str());
}

/* A member of one of this node's containers is a process of the node, even
 * before it calls in (a launcher registers it right after fork). The cgroup's
 * own record answers without the driver's lock. */
static bool job_member(pid_t pid)
{
    return cgroups && cgroups->jid_of(pid) != 0;
}

static int __init job_init(void)
{
    if (cgroup_root && *cgroup_root && strcmp(cgroup_root, "none") && geteuid() == 0) {
        const char *root = sr_root();
        int nid = node >= 0 ? node : sr_node_nid();
        auto *cg = new cgroup_membership(jobfs::cgroup_base(cgroup_root, root ? root : "", nid));
        if (cg->make_base() == 0) {
            backend = cgroups = cg;
            std::string marker = marker_path();
            if (!marker.empty())
                std::ofstream(marker) << cg->base() << "\n";
        } else {
            printk(KERN_INFO "jobfs: no cgroup at %s, following /proc\n", cgroup_root);
            delete cg;
        }
    }
    if (!backend) {
        backend = new parent_link_membership;
        scanner = kthread_run(scanner_thread, NULL, "jobfs_scan");
        if (IS_ERR(scanner)) {
            long err = PTR_ERR(scanner);
            scanner = NULL;
            delete backend;
            backend = NULL;
            return err;
        }
    }
    struct proc_dir_entry *de = create_proc_entry(JOB_PROC_NAME, 0666, NULL);
    struct proc_dir_entry *ab = de ? create_proc_entry("job_abort", 0600, NULL) : NULL;
    if (!ab) {
        if (de)
            remove_proc_entry(JOB_PROC_NAME, NULL);
        if (scanner)
            kthread_stop(scanner);
        remove_cgroups();
        delete backend;
        backend = cgroups = NULL;
        scanner = NULL;
        return -ENOMEM;
    }
    de->proc_fops = &job_fops;
    de->owner = THIS_MODULE;
    ab->write_proc = job_abort_write;
    ab->owner = THIS_MODULE;
    if (cgroups)
        nk::add_member_query(job_member);
    return 0;
}

static void __exit job_exit(void)
{
    nk::remove_member_query(job_member);
    remove_proc_entry("job_abort", NULL);
    remove_proc_entry(JOB_PROC_NAME, NULL);
    if (scanner)
        kthread_stop(scanner);
    scanner = NULL;
    remove_cgroups();
    delete backend;
    backend = cgroups = NULL;
    containers.clear();
    procs.clear();
}

module_init(job_init);
module_exit(job_exit);
