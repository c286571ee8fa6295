/*
 * Capabilities: one 32-bit set each for effective, permitted and
 * inheritable, in the task.
 */
#ifndef NK_LINUX_CAPABILITY_H
#define NK_LINUX_CAPABILITY_H

#include <linux/types.h>

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24

#define CAP_TO_MASK(x) (1U << (x))
#define cap_raised(c, flag) ((c)&CAP_TO_MASK(flag))
#define cap_raise(c, flag) ((c) |= CAP_TO_MASK(flag))
#define cap_lower(c, flag) ((c) &= ~CAP_TO_MASK(flag))
#define CAP_FULL_SET (~0U)
#define CAP_EMPTY_SET 0U

/* True when the current task holds cap (and marks it as having used a
 * privilege, PF_SUPERPRIV). */
int capable(int cap);

#endif
