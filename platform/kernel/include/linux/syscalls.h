/*
 * The system-call entry points that kernel code calls (directly or through
 * the exported sys_call_table, indexed by the x86-64 call numbers) and that
 * the node host calls on behalf of a task. Each runs in the context of the
 * current task: its descriptor table and its memory (__user pointers).
 */
#ifndef NK_LINUX_SYSCALLS_H
#define NK_LINUX_SYSCALLS_H

#include <linux/types.h>
#include <linux/compiler.h>
#include <sys/syscall.h>

struct pollfd;

long sys_open(const char __user *filename, int flags, int mode);
long sys_close(unsigned int fd);
ssize_t sys_read(unsigned int fd, char __user *buf, size_t count);
ssize_t sys_write(unsigned int fd, const char __user *buf, size_t count);
long sys_lseek(unsigned int fd, off_t offset, unsigned int origin);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
/* The same ioctl from a 32-bit caller: the driver's compat_ioctl. */
long compat_sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_poll(struct pollfd __user *ufds, unsigned int nfds,
	      long timeout_msecs);
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot,
	      unsigned long flags, unsigned long fd, unsigned long off);
long sys_munmap(unsigned long addr, size_t len);

extern void *sys_call_table[];

#endif
