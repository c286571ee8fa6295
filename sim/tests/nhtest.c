/*
 * A small module for the node host's tests: a misc device /dev/nhtest, a
 * /proc/nhtest file that reports how many files are open on the device and the
 * last note written into /proc/nhtest_note, and /proc/nhtest_pid that names
 * its reader. The device counts its flushes, notes whom each ran as and makes
 * them answer what an ioctl set; it is readable (poll) while a flag set by
 * ioctl is up. Other ioctls check the caller's rights, look a
 * task up, keep a file the caller passed in, poll one it passes (for ten
 * seconds at most), and make a /proc directory late.
 */
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/syscalls.h>
#include <linux/wait.h>
#include <asm/atomic.h>
#include <asm/uaccess.h>

#include "../include/nhtest.h"

/* Keeps a few counters and settings in atomics that the device's file operations update and its
   ioctls read or set, and shows some module state through /proc. An ioctl is tried in nhtest_ioctl
   first, and commands unknown there go on to nhtest_fd_ioctl, which holds one file between calls:
   it must be taken before it can be written. Setting the readable flag wakes pollers to look
   again. Unloading drops the kept file and the late directory if they remain. */
MODULE_LICENSE("GPL");

static atomic_t nhtest_opens = ATOMIC_INIT(0);
static char nhtest_note[64];
static DEFINE_SPINLOCK(nhtest_note_lock);
/* Nothing wakes this queue, and the condition its sleepers wait for is constantly 0, so they leave
   only on a signal. */
static DECLARE_WAIT_QUEUE_HEAD(nhtest_never);
static atomic_t nhtest_flushes = ATOMIC_INIT(0);
static atomic_t nhtest_flusher = ATOMIC_INIT(0);
static atomic_t nhtest_flush_result = ATOMIC_INIT(0);
static atomic_t nhtest_readable = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(nhtest_readq);
/* Owns one file reference while not NULL. Whoever takes the pointer out under nhtest_kept_lock
   takes over that reference and must fput it. */
static struct file *nhtest_kept;
static DEFINE_SPINLOCK(nhtest_kept_lock);
static struct proc_dir_entry *nhtest_late;

static int nhtest_read_late(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    *eof = 1;
    return sprintf(page, "late\n");
}

static long nhtest_fd_ioctl(unsigned int cmd, unsigned long arg)
{
    struct file *f, *old;
    mm_segment_t fs;
    long n;

    switch (cmd) {
    case NHTEST_TAKEFD:
        /* fget takes a reference of its own, so the file stays open even after the caller closes
           the descriptor. */
        f = fget(arg);
        if (!f)
            return -EBADF;
        spin_lock(&nhtest_kept_lock);
        old = nhtest_kept;
        nhtest_kept = f;
        spin_unlock(&nhtest_kept_lock);
        /* Done after unlocking, since the last fput runs the file's release, which may sleep. */
        if (old)
            fput(old);
        return 0;
    case NHTEST_WRITEFD:
        spin_lock(&nhtest_kept_lock);
        f = nhtest_kept;
        /* A second reference, taken under the lock, keeps the file alive through the write even if
           another caller drops or replaces the kept one. */
        if (f)
            get_file(f);
        spin_unlock(&nhtest_kept_lock);
        if (!f)
            return -EBADF;
        fs = get_fs();
        /* The write method expects a user pointer, but "hello" lies in kernel memory; raising the
           address limit lets it pass the access check. The old limit must be restored before
           returning to the caller. */
        set_fs(KERNEL_DS);
        n = f->f_op->write(f, "hello", 5, &f->f_pos);
        set_fs(fs);
        fput(f);
        return n;
    case NHTEST_DROPFD:
        spin_lock(&nhtest_kept_lock);
        f = nhtest_kept;
        nhtest_kept = NULL;
        spin_unlock(&nhtest_kept_lock);
        if (f)
            fput(f);
        return 0;
    }
    return -ENOTTY;
}

static int nhtest_open(struct inode *inode, struct file *file)
{
    atomic_inc(&nhtest_opens);
    return 0;
}

static int nhtest_release(struct inode *inode, struct file *file)
{
    /* Release runs once, when the last reference to an open file goes, so duplicated descriptors
       count as one open. */
    atomic_dec(&nhtest_opens);
    return 0;
}

/* Runs at each close of a descriptor, not just the last, and its return value becomes the result
   of close. */
static int nhtest_flush(struct file *file)
{
    atomic_inc(&nhtest_flushes);
    atomic_set(&nhtest_flusher, current->pid);
    return atomic_read(&nhtest_flush_result);
}

/* How many wait on q: a test's sign that a caller is asleep in the node. */
static int nhtest_waiters(wait_queue_head_t *q)
{
    struct list_head *pos;
    unsigned long flags;
    int n = 0;

    /* The queue's own lock keeps entries from being added or removed during the walk; interrupts
       are off because a wake-up may take it from an interrupt. */
    spin_lock_irqsave(&q->lock, flags);
    list_for_each(pos, &q->task_list) n++;
    spin_unlock_irqrestore(&q->lock, flags);
    return n;
}

static unsigned int nhtest_poll(struct file *file, poll_table *wait)
{
    /* Only registers the caller on the queue and does not sleep. Registering before reading the
       flag means a wake-up arriving in between is not lost. */
    poll_wait(file, &nhtest_readq, wait);
    return atomic_read(&nhtest_readable) ? POLLIN | POLLRDNORM : 0;
}

static long nhtest_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct nhtest_sum s;

    switch (cmd) {
    case NHTEST_SUM:
    case NHTEST_SUM_SHORT:
        if (copy_from_user(&s, (void __user *)arg, sizeof s))
            return -EFAULT;
        s.sum = s.a + s.b;
        if (copy_to_user((void __user *)arg, &s, sizeof s))
            return -EFAULT;
        return 0;
    case NHTEST_WHO:
        return current->pid;
    case NHTEST_BLOCK:
        return wait_event_interruptible(nhtest_never, 0);
    case NHTEST_POLLFD:
        return sys_poll((struct pollfd __user *)arg, 1, 10000);
    case NHTEST_FLUSHES:
        return atomic_read(&nhtest_flushes);
    case NHTEST_WAITERS:
        return nhtest_waiters(arg ? &nhtest_never : &nhtest_readq);
    case NHTEST_FLUSH_RESULT:
        atomic_set(&nhtest_flush_result, (int)arg);
        return 0;
    case NHTEST_FLUSHER:
        return atomic_read(&nhtest_flusher);
    case NHTEST_READABLE:
        /* The flag is set before the wake-up so that woken pollers read the new value. Clearing it
           wakes them too, and they find nothing ready. */
        atomic_set(&nhtest_readable, (int)arg);
        wake_up_interruptible(&nhtest_readq);
        return 0;
    case NHTEST_ADMIN:
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    case NHTEST_FIND: {
        struct task_struct *t;

        /* The lock keeps the task list steady during the lookup. After it is released t is only
           compared with NULL, never followed, as the task may be gone. */
        read_lock(&tasklist_lock);
        t = find_task_by_pid((pid_t)arg);
        read_unlock(&tasklist_lock);
        return t ? 0 : -ESRCH;
    }
    case NHTEST_MKPROC:
        if (nhtest_late)
            return -EEXIST;
        nhtest_late = proc_mkdir("nhtest_late", NULL);
        if (!nhtest_late)
            return -ENOMEM;
        /* On failure the directory is taken away again and the pointer cleared, so a later
           NHTEST_MKPROC can start afresh. */
        if (!create_proc_read_entry("value", 0444, nhtest_late, nhtest_read_late, NULL)) {
            remove_proc_entry("nhtest_late", NULL);
            nhtest_late = NULL;
            return -ENOMEM;
        }
        return 0;
    case NHTEST_RMPROC:
        if (!nhtest_late)
            return -ENOENT;
        remove_proc_entry("nhtest_late", NULL);
        nhtest_late = NULL;
        return 0;
    }
    return nhtest_fd_ioctl(cmd, arg);
}

static struct file_operations nhtest_fops = {
    .owner = THIS_MODULE,
    .poll = nhtest_poll,
    .unlocked_ioctl = nhtest_ioctl,
    .open = nhtest_open,
    .flush = nhtest_flush,
    .release = nhtest_release,
};

static struct miscdevice nhtest_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "nhtest",
    .fops = &nhtest_fops,
};

static int nhtest_read_proc(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    int len;

    *eof = 1;
    /* Keeps a writer from changing the note while it is being printed. The note holds at most 63
       characters, so the text fits easily in the page. */
    spin_lock(&nhtest_note_lock);
    len = sprintf(page, "nhtest open files %d\n%s", atomic_read(&nhtest_opens), nhtest_note);
    spin_unlock(&nhtest_note_lock);
    return len;
}

static int nhtest_read_pid(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    *eof = 1;
    return sprintf(page, "%d\n", current->pid);
}

static int nhtest_write_note(struct file *file, const char __user *buffer, unsigned long count,
                             void *data)
{
    /* Filled before the lock is taken, because copy_from_user may sleep on a page fault and must
       not do so under a spinlock. */
    char note[sizeof nhtest_note];

    /* Leaves room for the terminator: 63 bytes are accepted, 64 are refused. */
    if (count >= sizeof note)
        return -EINVAL;
    if (copy_from_user(note, buffer, count))
        return -EFAULT;
    note[count] = 0;
    spin_lock(&nhtest_note_lock);
    /* The extra byte carries the terminator, so writing "hi" copies three bytes and hides the tail
       of a longer earlier note. */
    memcpy(nhtest_note, note, count + 1);
    spin_unlock(&nhtest_note_lock);
    return count;
}

static int __init nhtest_init(void)
{
    struct proc_dir_entry *note;
    int err = misc_register(&nhtest_dev);

    if (err)
        return err;
    if (!create_proc_read_entry("nhtest", 0444, NULL, nhtest_read_proc, NULL))
        goto out_misc;
    note = create_proc_entry("nhtest_note", 0200, NULL);
    if (!note)
        goto out_proc;
    note->write_proc = nhtest_write_note;
    if (!create_proc_read_entry("nhtest_pid", 0444, NULL, nhtest_read_pid, NULL))
        goto out_note;
    return 0;
/* The labels fall through, undoing the finished steps in reverse: a failure on nhtest_pid removes
   the note entry, then nhtest, then the device. */
out_note:
    remove_proc_entry("nhtest_note", NULL);
out_proc:
    remove_proc_entry("nhtest", NULL);
out_misc:
    misc_deregister(&nhtest_dev);
    return -ENOMEM;
}

static void __exit nhtest_exit(void)
{
    if (nhtest_late)
        remove_proc_entry("nhtest_late", NULL);
    /* Does nothing when no file is kept; otherwise the reference would never be dropped once the
       module is gone. */
    nhtest_fd_ioctl(NHTEST_DROPFD, 0);
    remove_proc_entry("nhtest_pid", NULL);
    remove_proc_entry("nhtest_note", NULL);
    remove_proc_entry("nhtest", NULL);
    misc_deregister(&nhtest_dev);
}

module_init(nhtest_init);
module_exit(nhtest_exit);
