/* See <asm/timex.h>. The system's <linux/timex.h> clashes with the C
 * library's <sys/timex.h> and is not included. */
#ifndef NK_LINUX_TIMEX_H
#define NK_LINUX_TIMEX_H

#include <linux/param.h>
#include <linux/time.h>
#include <asm/timex.h>

#endif
