// The test module's device interface, shared with the test that drives it.
#pragma once

#include <linux/ioctl.h>

struct nhtest_sum {
    unsigned int a, b, sum;
};

#define NHTEST_SUM _IOWR('n', 1, struct nhtest_sum)
/* NHTEST_SUM under a command that names only the first field's size: the
 * driver reaches past what the command says */
#define NHTEST_SUM_SHORT _IOWR('n', 17, unsigned int)
#define NHTEST_WHO _IO('n', 2)      /* the caller's pid as the node sees it */
#define NHTEST_BLOCK _IO('n', 3)    /* sleeps until a signal */
#define NHTEST_FLUSHES _IO('n', 4)  /* how many flushes the device has seen */
#define NHTEST_READABLE _IO('n', 5) /* arg: the device polls readable (1) or not (0) */
#define NHTEST_ADMIN _IO('n', 6)    /* 0 for a caller with CAP_SYS_ADMIN, else -EPERM */
#define NHTEST_FIND _IO('n', 7)     /* arg: a pid; 0 when the node knows that task */
#define NHTEST_TAKEFD _IO('n', 8)   /* arg: the caller's descriptor; the device keeps its file */
#define NHTEST_WRITEFD _IO('n', 9)  /* writes "hello" into the kept file */
#define NHTEST_DROPFD _IO('n', 10)  /* lets the kept file go */
#define NHTEST_MKPROC _IO('n', 11)  /* makes /proc/nhtest_late/value */
#define NHTEST_RMPROC _IO('n', 12)  /* removes /proc/nhtest_late */
#define NHTEST_WAITERS _IO('n', 16) /* arg 0: callers asleep in poll, 1: in NHTEST_BLOCK */
#define NHTEST_POLLFD                                                                              \
    _IO('n', 13) /* arg: the caller's struct pollfd, its descriptor passed: sys_poll, 10 s */
#define NHTEST_FLUSH_RESULT _IO('n', 14) /* arg: what every later flush returns (an int) */
#define NHTEST_FLUSHER _IO('n', 15)      /* the pid the last flush ran as, as the node saw it */
