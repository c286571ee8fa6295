/*
 * Error numbers: the system's, which the C library also includes through this
 * name, plus the ones only the kernel uses.
 */
#ifndef NK_LINUX_ERRNO_H
#define NK_LINUX_ERRNO_H

#include_next <linux/errno.h>

#ifndef ERESTARTSYS
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#endif

#endif
