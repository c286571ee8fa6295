// The test module's device interface, shared with the test that drives it.
#pragma once

#include <linux/ioctl.h>

struct nhtest_sum {
    unsigned int a, b, sum;
};

#define NHTEST_SUM _IOWR('n', 1, struct nhtest_sum)
#define NHTEST_WHO _IO('n', 2)   /* the caller's pid as the node sees it */
#define NHTEST_BLOCK _IO('n', 3) /* sleeps until a signal */
#define NHTEST_FLUSHES _IO('n', 4)  /* how many flushes the device has seen */
#define NHTEST_READABLE _IO('n', 5) /* arg: the device polls readable (1) or not (0) */
