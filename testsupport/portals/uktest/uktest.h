// The bridge test module's device (/dev/uktest), for tests whose client is a
// real process: what the chip and the interrupt path would do to its
// interfaces.
#pragma once

#include <linux/ioctl.h>
#include <stdint.h>

struct uktest_req {
	uint16_t pid;	 /* the interface's Portals process id */
	uint32_t handle; /* an event queue or memory descriptor of it */
	uint32_t type;	 /* UKTEST_EVENT: the event's kind */
	uint64_t buf;	 /* UKTEST_MD_*: the caller's buffer */
	uint64_t len;
} __attribute__((packed));

/* One event into the queue (as a completed message writes it): 0 or the
 * library's code. */
#define UKTEST_EVENT _IOW('u', 1, struct uktest_req)
/* The descriptor's bytes as the kernel reaches them (its physical list),
 * copied into buf, or written from it: bytes done or -errno. */
#define UKTEST_MD_READ _IOW('u', 2, struct uktest_req)
#define UKTEST_MD_WRITE _IOW('u', 3, struct uktest_req)
/* The receive FIFO overflowed: ptl_kill_app. */
#define UKTEST_KILL_APP _IO('u', 4)
/* The node's free page frames. */
#define UKTEST_FREE_PAGES _IO('u', 5)
