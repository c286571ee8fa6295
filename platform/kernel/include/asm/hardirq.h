#ifndef NK_ASM_HARDIRQ_H
#define NK_ASM_HARDIRQ_H
#include <linux/hardirq.h>
#endif
