#ifndef NK_LINUX_IRQFLAGS_H
#define NK_LINUX_IRQFLAGS_H
#include <asm/system.h>
#endif
