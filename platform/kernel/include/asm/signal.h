/* See <linux/signal.h>: the system's <asm/signal.h> is for user space and is
 * not used. */
#ifndef NK_ASM_SIGNAL_H
#define NK_ASM_SIGNAL_H
#include <linux/signal.h>
#endif
