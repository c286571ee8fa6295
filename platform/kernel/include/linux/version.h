/* The modules are written against 2.6.16; the system's header names the host's
 * kernel, so its definitions are replaced. */
#ifndef NK_LINUX_VERSION_H
#define NK_LINUX_VERSION_H

#include_next <linux/version.h>

#undef LINUX_VERSION_CODE
#undef KERNEL_VERSION
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#define LINUX_VERSION_CODE KERNEL_VERSION(2, 6, 16)
#define UTS_RELEASE "2.6.16-nk"

#endif
